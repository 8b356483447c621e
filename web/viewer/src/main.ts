// The viewer page: opens the archive through HTTP range requests with qpk-reader
// (archive.qpk beside the page, or the URL in ?archive=), then shows its figures
// per namespace and per type, a table of every entry, and the bytes of the one
// picked. Reads only the archive, so any static host that serves it will do.
import { QpkArchive, QpkError, type QpkEntry } from 'qpk-reader';

import { count, hexDump, hexId, hexType, parseHexId, ratio, size } from './format.js';
import type { SceneView } from './scene.js';
import { EntryTable, sortEntries, type SortKey } from './table.js';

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

function showScene(entry: QpkEntry, token: { current: number }): void {
  const section = element('scene');
  const counts = element('scene-counts');
  const wireframe = element<HTMLInputElement>('wireframe');
  const mine = token.current;
  if (!SCENE_TYPES.has(entry.fileType)) {
    section.hidden = true;
    void sceneView?.then((view) => view.clear());
    return;
  }
  section.hidden = false;
  section.dataset['state'] = 'loading';
  counts.textContent = 'Loading the 3D view…';
  sceneView ??= import('./scene.js').then(({ SceneView }) => {
    const view = new SceneView(element('scene-view'));
    wireframe.addEventListener('change', () => view.setWireframe(wireframe.checked));
    return view;
  });
  // The page may be served from elsewhere than `qpk serve`: the URL is relative.
  const url = `api/export/${encodeURIComponent(entry.namespace)}/${hexId(entry.fileId)}.glb`;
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

function showEntry(archive: QpkArchive, entry: QpkEntry, token: { current: number }): void {
  const pane = element('entry-pane');
  pane.hidden = false;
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
  showScene(entry, token);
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
  element('archive-name').textContent = decodeURIComponent(source.pathname.split('/').pop() ?? source.href);
  status.textContent = `Opening ${source.href}…`;
  let archive: QpkArchive;
  try {
    archive = await QpkArchive.open(source.href);
  } catch (error) {
    status.textContent = error instanceof QpkError ? error.message : `Cannot open ${source.href}: ${String(error)}`;
    status.classList.add('error');
    return;
  }
  status.textContent = '';
  const all = archive.entries();
  const types = showSummary(archive, all);

  const namespaceFilter = element<HTMLSelectElement>('filter-namespace');
  for (const ns of archive.namespaces())
    namespaceFilter.add(new Option(`${ns.name} (${count(ns.entryCount)})`, ns.name));
  const typeFilter = element<HTMLSelectElement>('filter-type');
  for (const type of types) typeFilter.add(new Option(hexType(type), String(type)));
  const search = element<HTMLInputElement>('search');
  const shown = element('shown');
  const headers = [...document.querySelectorAll<HTMLElement>('#entry-head [data-sort]')];

  const token = { current: 0 };
  const table = new EntryTable(element('entry-scroll'), (entry) => showEntry(archive, entry, token));
  let sortKey: SortKey = 'index';
  let descending = false;

  const refresh = () => {
    const namespace = namespaceFilter.value || undefined;
    const fileType = typeFilter.value === '' ? undefined : Number(typeFilter.value);
    let rows = namespace === undefined && fileType === undefined ? all : archive.entries({ namespace, fileType });
    const query = search.value.trim();
    search.classList.remove('invalid');
    if (query !== '') {
      const id = parseHexId(query);
      if (id === undefined) search.classList.add('invalid');
      rows = id === undefined ? [] : rows.filter((e) => e.fileId === id);
    }
    rows = sortEntries(rows, sortKey, descending);
    shown.textContent =
      rows.length === all.length
        ? `${count(all.length)} entries`
        : `${count(rows.length)} of ${count(all.length)} entries`;
    for (const header of headers) {
      const active = header.dataset['sort'] === sortKey;
      header.setAttribute('aria-sort', active ? (descending ? 'descending' : 'ascending') : 'none');
    }
    table.setRows(rows);
    if (query !== '' && rows.length === 1) table.select(rows[0]!);
  };

  namespaceFilter.addEventListener('change', refresh);
  typeFilter.addEventListener('change', refresh);
  let typing = 0;
  search.addEventListener('input', () => {
    clearTimeout(typing);
    typing = window.setTimeout(refresh, 150);
  });
  search.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      clearTimeout(typing);
      refresh();
    }
  });
  for (const header of headers) {
    const sortBy = () => {
      const key = header.dataset['sort'] as SortKey;
      descending = key === sortKey ? !descending : false;
      sortKey = key;
      refresh();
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
    refresh();
  });
  refresh();
  document.body.dataset['ready'] = 'true';
}

void main();
