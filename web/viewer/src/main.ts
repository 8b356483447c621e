// The viewer page: opens the archive through HTTP range requests with qpk-reader
// (archive.qpk beside the page, or the URL in ?archive=), then shows its figures
// per namespace and per type, a table of every entry, and the bytes of the one
// picked. Reads only the archive, so any static host that serves it will do; the
// 3D view needs `qpk serve` serving that same archive, and says so otherwise.
//
// A large archive opens without its whole index: the table then shows rows from
// the index pages it scrolls to (each namespace, or all, in index order or
// reversed, which is id order within a namespace), and an id is found with a paged
// lookup. Meanwhile the whole index loads in the background, with its progress in
// the status line; the figures, the filter by type and the other sort orders come
// when it is in.
import { QpkArchive, QpkError, type QpkEntry } from 'qpk-reader';

import { count, hexDump, hexId, hexType, parseHexId, ratio, size } from './format.js';
import { describeHost, fileName, type ArchiveHost } from './host.js';
import type { SceneView } from './scene.js';
import { PagedRows } from './paged-rows.js';
import { ArrayRows, EntryTable, sortEntries, type RowSource, type SortKey } from './table.js';

// The hex dump shows at most this much of an entry.
const DUMP_BYTES = 64 * 1024;

interface Totals {
  entries: number;
  pruned: number;
  stored: number;
  uncompressed: number;
}

function element<T extends HTMLElement>(id: string): T {
  const found = document.getElementById(id);
  if (!found) throw new Error(`the page has no #${id}`);
  return found as T;
}

function cell(row: HTMLTableRowElement, text: string, className = 'num', title?: string): void {
  const td = row.insertCell();
  td.className = className;
  td.textContent = text;
  if (title !== undefined) td.title = title;
}

function totalsRow(
  body: HTMLTableSectionElement,
  name: string,
  totals: Totals,
  nameClass: string,
): HTMLTableRowElement {
  const row = body.insertRow();
  cell(row, name, nameClass);
  cell(row, count(totals.entries));
  cell(row, count(totals.pruned));
  cell(row, size(totals.stored), 'num', `${count(totals.stored)} bytes`);
  cell(row, size(totals.uncompressed), 'num', `${count(totals.uncompressed)} bytes`);
  cell(row, ratio(totals.uncompressed, totals.stored));
  return row;
}

function add(totals: Totals, entry: QpkEntry): void {
  totals.entries += 1;
  totals.pruned += entry.pruned ? 1 : 0;
  totals.stored += entry.storedSize;
  totals.uncompressed += entry.uncompressedSize;
}

const empty = (): Totals => ({ entries: 0, pruned: 0, stored: 0, uncompressed: 0 });

function showSummary(archive: QpkArchive, all: QpkEntry[]): number[] {
  const byNamespace = new Map<string, Totals>(archive.namespaces().map((ns) => [ns.name, empty()]));
  const byType = new Map<number, Totals>();
  const total = empty();
  for (const entry of all) {
    add(byNamespace.get(entry.namespace)!, entry);
    let group = byType.get(entry.fileType);
    if (!group) byType.set(entry.fileType, (group = empty()));
    add(group, entry);
    add(total, entry);
  }
  const namespaces = element<HTMLTableElement>('summary-namespaces').tBodies[0]!;
  for (const [name, totals] of byNamespace) totalsRow(namespaces, name, totals, 'name').dataset['namespace'] = name;
  totalsRow(namespaces, 'total', total, 'name').classList.add('total');
  const types = [...byType.keys()].sort((a, b) => a - b);
  const typeBody = element<HTMLTableElement>('summary-types').tBodies[0]!;
  for (const type of types)
    totalsRow(typeBody, hexType(type), byType.get(type)!, 'name mono').dataset['type'] = hexType(type);

  element('archive-facts').textContent =
    `version ${archive.version} · ${count(archive.entryCount)} entries · ` +
    `${count(byNamespace.size)} namespaces · ${size(total.stored)} stored, ${size(total.uncompressed)} uncompressed`;
  return types;
}

// Graphics objects and setup models, which `qpk serve` exports as GLB scenes.
const SCENE_TYPES = new Set([0x01, 0x02]);

// Made on the first entry with a scene: three.js is loaded then and not before.
let sceneView: Promise<SceneView> | undefined;

function showScene(host: ArchiveHost, entry: QpkEntry | undefined, token: { current: number }): void {
  const section = element('scene');
  const counts = element('scene-counts');
  const wireframe = element<HTMLInputElement>('wireframe');
  const mine = token.current;
  if (entry === undefined || !SCENE_TYPES.has(entry.fileType)) {
    section.hidden = true;
    void sceneView?.then((view) => view.clear());
    return;
  }
  section.hidden = false;
  const exportBase = host.exportBase;
  // No canvas at all rather than an empty one: the pane says why there is none.
  element('scene-view').hidden = exportBase === undefined;
  element('wireframe-toggle').hidden = exportBase === undefined;
  if (exportBase === undefined) {
    section.dataset['state'] = 'unavailable';
    counts.textContent = host.noScenes;
    return;
  }
  section.dataset['state'] = 'loading';
  counts.textContent = 'Loading the 3D view…';
  sceneView ??= import('./scene.js').then(({ SceneView }) => {
    const view = new SceneView(element('scene-view'));
    wireframe.addEventListener('change', () => view.setWireframe(wireframe.checked));
    return view;
  });
  const url = new URL(`${encodeURIComponent(entry.namespace)}/${hexId(entry.fileId)}.glb`, exportBase).href;
  sceneView
    .then((view) => {
      view.setWireframe(wireframe.checked);
      return view.show(url);
    })
    .then(
      (shown) => {
        if (mine !== token.current) return;
        counts.textContent =
          `${count(shown.vertices)} vertices · ${count(shown.triangles)} triangles · ` +
          `${count(shown.parts)} ${shown.parts === 1 ? 'part' : 'parts'}`;
        section.dataset['state'] = 'shown';
      },
      (error: unknown) => {
        if (mine !== token.current) return;
        counts.textContent = `No 3D view: ${error instanceof Error ? error.message : String(error)}`;
        section.dataset['state'] = 'failed';
        void sceneView?.then((view) => view.clear());
      },
    );
}

// The parts of the entry pane that show an entry, as against the note that there is none.
function showPaneParts(entry: boolean): void {
  element('entry-pane').hidden = false;
  for (const id of ['entry-facts', 'dump-head', 'hexdump']) element(id).hidden = !entry;
  element('entry-note').hidden = entry;
}

// Empties the pane (and cancels what it was reading) and says why: no entry matches.
function showNoEntry(host: ArchiveHost, note: string, token: { current: number }): void {
  token.current += 1;
  showPaneParts(false);
  element('entry-title').textContent = 'No match';
  element('entry-note').textContent = note;
  showScene(host, undefined, token);
}

function showEntry(archive: QpkArchive, host: ArchiveHost, entry: QpkEntry, token: { current: number }): void {
  showPaneParts(true);
  element('entry-title').textContent = `${entry.namespace} ${hexId(entry.fileId)}`;
  const facts: [string, string][] = [
    ['type', hexType(entry.fileType)],
    ['size', `${count(entry.uncompressedSize)} bytes`],
    ['stored', `${count(entry.storedSize)} bytes`],
    ['ratio', ratio(entry.uncompressedSize, entry.storedSize)],
    ['offset', count(entry.dataOffset)],
    ['flags', [entry.compressed ? 'zstd' : '', entry.pruned ? 'pruned' : ''].filter(Boolean).join(', ') || 'none'],
  ];
  const list = element('entry-facts');
  list.replaceChildren(
    ...facts.flatMap(([name, value]) => {
      const dt = document.createElement('dt');
      dt.textContent = name;
      const dd = document.createElement('dd');
      dd.textContent = value;
      return [dt, dd];
    }),
  );
  const dump = element('hexdump');
  const note = element('dump-note');
  const download = element<HTMLAnchorElement>('download');
  dump.textContent = 'Reading…';
  note.textContent = '';
  download.hidden = true;
  const mine = ++token.current;
  showScene(host, entry, token);
  archive.readEntry(entry).then(
    (bytes) => {
      if (mine !== token.current) return;
      dump.textContent = hexDump(bytes.subarray(0, DUMP_BYTES));
      note.textContent =
        bytes.length > DUMP_BYTES
          ? `first ${count(DUMP_BYTES)} of ${count(bytes.length)} bytes`
          : `${count(bytes.length)} bytes`;
      // The bytes are already here: the link hands them over without asking any
      // server for them again, so it works from a static host too.
      if (download.href.startsWith('blob:')) URL.revokeObjectURL(download.href);
      download.href = URL.createObjectURL(
        new Blob([bytes as Uint8Array<ArrayBuffer>], { type: 'application/octet-stream' }),
      );
      download.download = `${entry.namespace.replaceAll('/', '_')}_${hexId(entry.fileId).slice(2)}.bin`;
      download.hidden = false;
    },
    (error: unknown) => {
      if (mine !== token.current) return;
      dump.textContent = error instanceof QpkError ? error.message : String(error);
    },
  );
}

async function main(): Promise<void> {
  const status = element('status');
  const source = new URL(new URLSearchParams(location.search).get('archive') ?? 'archive.qpk', location.href);
  const showName = (name: string) => {
    element('archive-name').textContent = name;
    document.title = name;
  };
  showName(fileName(source));
  status.textContent = `Opening ${source.href}…`;
  // Asked while the archive opens; it may name the archive's file better than its URL.
  const hostKnown = describeHost(source, new URL(location.href));
  let archive: QpkArchive;
  let host: ArchiveHost;
  try {
    archive = await QpkArchive.open(source.href);
    host = await hostKnown;
    showName(host.name);
  } catch (error) {
    status.textContent = error instanceof QpkError ? error.message : `Cannot open ${source.href}: ${String(error)}`;
    status.classList.add('error');
    return;
  }
  status.textContent = '';
  // Until the whole index is in, `all` is undefined and the table pages.
  let all: QpkEntry[] | undefined;
  let types: number[] = [];

  const namespaceFilter = element<HTMLSelectElement>('filter-namespace');
  for (const ns of archive.namespaces())
    namespaceFilter.add(new Option(`${ns.name} (${count(ns.entryCount)})`, ns.name));
  const typeFilter = element<HTMLSelectElement>('filter-type');
  const search = element<HTMLInputElement>('search');
  const shown = element('shown');
  const headers = [...document.querySelectorAll<HTMLElement>('#entry-head [data-sort]')];

  const token = { current: 0 };
  const table = new EntryTable(element('entry-scroll'), (entry) => showEntry(archive, host, entry, token));
  let sortKey: SortKey = 'index';
  let descending = false;
  const reportError = (error: unknown) => {
    status.textContent = error instanceof QpkError ? error.message : String(error);
    status.classList.add('error');
  };
  const indexLoaded = () => {
    all = archive.entries();
    types = showSummary(archive, all);
    for (const type of types) typeFilter.add(new Option(hexType(type), String(type)));
    typeFilter.disabled = false;
    for (const header of headers) header.classList.remove('waiting');
    document.body.dataset['index'] = 'loaded';
  };

  // Each refresh supersedes the ones before it, whose lookups may still be out.
  let generation = 0;
  const refresh = async () => {
    const mine = ++generation;
    const namespace = namespaceFilter.value || undefined;
    const fileType = typeFilter.value === '' ? undefined : Number(typeFilter.value);
    const query = search.value.trim();
    search.classList.remove('invalid');
    const id = query === '' ? undefined : parseHexId(query);
    if (query !== '' && id === undefined) search.classList.add('invalid');
    const total = archive.entryCount;
    let rows: RowSource;
    if (all) {
      let entries = namespace === undefined && fileType === undefined ? all : archive.entries({ namespace, fileType });
      if (query !== '') entries = id === undefined ? [] : entries.filter((e) => e.fileId === id);
      rows = new ArrayRows(sortEntries(entries, sortKey, descending));
    } else if (query !== '') {
      // A lookup in each namespace shown: a few index pages, not the whole index.
      const names = archive.namespaces().filter((ns) => namespace === undefined || ns.name === namespace);
      const found =
        id === undefined ? [] : await archive.findMany(names.map((ns) => ({ namespace: ns.name, fileId: id })));
      if (mine !== generation) return;
      rows = new ArrayRows(found.filter((e): e is QpkEntry => e !== undefined));
    } else {
      const names = archive.namespaces().filter((ns) => namespace === undefined || ns.name === namespace);
      // Id order is index order only within one namespace.
      if (sortKey !== 'index' && !(sortKey === 'id' && namespace !== undefined)) sortKey = 'index';
      rows = new PagedRows(archive, names, descending, reportError);
    }
    shown.textContent =
      rows.length === total ? `${count(total)} entries` : `${count(rows.length)} of ${count(total)} entries`;
    for (const header of headers) {
      const active = header.dataset['sort'] === sortKey;
      header.setAttribute('aria-sort', active ? (descending ? 'descending' : 'ascending') : 'none');
    }
    table.setRows(rows);
    const only = rows.length === 1 ? rows.at(0) : undefined;
    if (query !== '' && only) table.select(only, false, 0);
    if (query !== '' && rows.length === 0) {
      const filtered = namespace !== undefined || fileType !== undefined;
      showNoEntry(
        host,
        id === undefined
          ? `“${query}” is not a file id: ids are up to 8 hex digits, such as 0x06000001.`
          : `No entry has the id ${hexId(id)}${filtered ? ' among those the namespace and type filters keep' : ''}.`,
        token,
      );
    }
  };

  if (archive.indexLoaded) {
    indexLoaded();
  } else {
    // Sorting by anything but index order (id order within a namespace) waits for
    // the whole index, as the filter by type does.
    typeFilter.disabled = true;
    for (const header of headers) {
      if (header.dataset['sort'] !== 'index' && header.dataset['sort'] !== 'id') header.classList.add('waiting');
    }
    status.textContent = 'Reading the index in the background…';
    archive
      .loadIndex({
        onProgress: (records, total) => {
          status.textContent = `Reading the index in the background: ${Math.floor((100 * records) / total)}%`;
        },
      })
      .then(() => {
        status.textContent = '';
        indexLoaded();
        void refresh();
      }, reportError);
  }
  const update = () => void refresh();
  namespaceFilter.addEventListener('change', update);
  typeFilter.addEventListener('change', update);
  let typing = 0;
  search.addEventListener('input', () => {
    clearTimeout(typing);
    typing = window.setTimeout(update, 150);
  });
  search.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      clearTimeout(typing);
      update();
    }
  });
  for (const header of headers) {
    const sortBy = () => {
      const key = header.dataset['sort'] as SortKey;
      // Without the whole index, only index order pages (forwards or backwards);
      // id order is index order within a namespace.
      const paged = !all && !(key === 'index' || (key === 'id' && namespaceFilter.value !== ''));
      if (paged) return;
      descending = key === sortKey ? !descending : false;
      sortKey = key;
      update();
    };
    header.addEventListener('click', sortBy);
    header.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' && event.key !== ' ') return;
      event.preventDefault();
      sortBy();
    });
  }
  // A click on a type in the summary filters the table by it.
  element('summary-types').addEventListener('click', (event) => {
    const row = (event.target as HTMLElement).closest<HTMLElement>('tr[data-type]');
    if (!row) return;
    const type = types.find((t) => hexType(t) === row.dataset['type']);
    if (type === undefined) return;
    typeFilter.value = String(type);
    update();
  });
  await refresh();
  document.body.dataset['ready'] = 'true';
}

void main();
