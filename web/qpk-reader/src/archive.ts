// Opens a QPK archive from a URL, a Blob or memory and reads entries by
// (namespace, file id) without fetching the whole index: opening costs two round
// trips (the header, then the namespace table with the first index page, beside
// index pages spread over the whole index), a lookup a few index pages, fetched on
// demand and kept in a bounded cache, and `readMany` merges its pages and its
// entries into few requests: several ranges a request where the server answers
// them so (asked with the spread pages at open), one range a request elsewhere. A
// small index is fetched whole at open instead. Over HTTP, a persistent cache (the
// Cache API in browsers) keeps pages and entries across page loads: reopening an
// archive that did not change costs one request, and what it kept is read while
// that request is on its way.
import { EntryCache } from './cache.js';
import { EntryIndex, type NamespaceRow, type QpkEntry } from './entry-index.js';
import { QpkError } from './error.js';
import {
  QPK_HEADER_SIZE,
  checkWholeIndex,
  QPK_INDEX_ENTRY_SIZE,
  describeEntry,
  readHeader,
  readNamespaceTable,
  readRecords,
  readTables,
  type QpkHeader,
} from './format.js';
import { PagedIndex, UnreadPage } from './paged-index.js';
import { ArchiveCache, CacheApiStore, type QpkCacheStore } from './persistent-cache.js';
import { KeptRecords, cut, partsOf, type Kept, type KeptPlace, type Range } from './kept-records.js';
import { inParallel } from './parallel.js';
import { BlobSource, HttpSource, MemorySource, type ByteSource, type FetchFunction } from './source.js';
import { entryKey, foundRecords, warmStart, type WarmStart } from './warm-start.js';
import { FrameDecoder } from './zstd.js';

export type QpkSource = string | URL | Blob | ArrayBuffer | Uint8Array;

export interface QpkOpenOptions {
  signal?: AbortSignal | undefined;
  // Bound of the cache of decoded entries in memory, in bytes; 0 turns it off.
  cacheBytes?: number | undefined;
  // Used for every request instead of the global fetch.
  fetch?: typeof fetch | undefined;
  // Where index pages and entries read over HTTP are kept across page loads: by
  // default the Cache API in browsers and nothing in Node; null turns it off.
  cache?: QpkCacheStore | null | undefined;
  // Bound of the persistent cache, in bytes, over every archive kept in the store.
  cacheBudget?: number | undefined;
  // Bytes of an index page: the unit of index reads. By default small when the
  // server answers several ranges in one request, larger when each range costs a
  // request.
  indexPageBytes?: number | undefined;
  // Bound of the index pages held in memory, in bytes.
  indexCacheBytes?: number | undefined;
  // An index no larger than this is fetched whole at open.
  wholeIndexBytes?: number | undefined;
}

export interface QpkReadOptions {
  signal?: AbortSignal | undefined;
}

export interface QpkNamespace {
  name: string;
  firstEntry: number;
  entryCount: number;
}

// An entry named by its namespace and id; a `QpkEntry` is one.
export interface QpkEntryName {
  readonly namespace: string;
  readonly fileId: number;
}

const DEFAULT_CACHE_BYTES = 4 * 1024 * 1024;
const DEFAULT_CACHE_BUDGET = 256 * 1024 * 1024;
const DEFAULT_PAGE_BYTES = 16 * 1024;
// With several ranges a request, a page costs its bytes and a part's headers
// (about a hundred bytes), and no round trip of its own: pages of 4 records keep a
// search's steps to a few KiB. On the benchmark's archive, its scene of 300
// lookups fetched about 0.4 MB of index with them and 0.55 MB with pages of 8
// records, in as many steps.
const MULTI_RANGE_PAGE_BYTES = 256;
const MULTI_RANGE_PAGE_RECORDS = Math.floor(MULTI_RANGE_PAGE_BYTES / QPK_INDEX_ENTRY_SIZE);
// ... and a search that finds no page of its run held (pages spread over the
// index come at open) fetches this many pages spread over the run first, shared
// by every lookup in the run: their guesses then start from ids close by.
const MULTI_RANGE_FIRST_STEP_PAGES = 64;
// ... and a step of a search cuts its range into this many pieces, more than its
// guesses alone where several lookups share the range (records of one landblock)
// or few ranges are left: with a range each piece, a step costs a round trip
// whatever its pages.
const MULTI_RANGE_PIECES = 16;
// What a past session kept of an archive is read into memory at open, the most
// recently used first, up to this many bytes.
const PRELOAD_BYTES = 8 * 1024 * 1024;
// Pages spread over the whole index that opening fetches beside the namespace
// table, where the server answers several ranges in one request.
const SAMPLE_PAGES = 128;
const DEFAULT_INDEX_CACHE_BYTES = 8 * 1024 * 1024;
// Measured in Chromium at 40 ms and 20 Mbit/s (npm run bench:browser): a whole
// index reaches one looked-up entry sooner up to 128 KiB, paging from 512 KiB on;
// for 50 more entries spread over the index the whole one stays ahead up to 2 MiB.
// A whole index also brings the full check and `entries` at once.
const DEFAULT_WHOLE_INDEX_BYTES = 256 * 1024;
// `readMany` reads two entries in one range when at most this many bytes lie
// between them: cheaper than a second round trip on any real connection.
const MERGE_GAP = 16 * 1024;
// ... or, when a request carries several ranges, cheaper than the headers of
// another part (about a hundred bytes).
const MULTI_RANGE_MERGE_GAP = 128;
// ... and lets one request grow to at most this many bytes.
const MERGE_SPAN = 4 * 1024 * 1024;
// Index pages fetched by one request at most.
const PAGES_PER_REQUEST = 64;
// Bytes of the index fetched by one request of `loadIndex`.
const LOAD_CHUNK_BYTES = 4 * 1024 * 1024;

// Pages of `recordsPerPage` records spread evenly over an index of `entryCount`
// records, the last one among them, the first (read with the tables) not: at most
// `count`.
function spreadPages(entryCount: number, recordsPerPage: number, count: number) {
  const last = Math.ceil(entryCount / recordsPerPage) - 1;
  const pages = new Set<number>();
  for (let j = 1; j <= count && last > 0; ++j) pages.add(Math.round((j * last) / count));
  return [...pages].map((page) => ({
    page,
    first: page * recordsPerPage,
    count: Math.min(recordsPerPage, entryCount - page * recordsPerPage),
  }));
}

// Each operation's pages, and each batch of its entries, make one record of the
// persistent cache: hundreds of small ones would cost more to write and read back
// than the requests they save.
// Ranges one record holds at most: its name stays a few KiB.
const RANGES_PER_RECORD = 200;

// A run of entries read with one request.
interface Span {
  start: number;
  end: number;
  entries: QpkEntry[];
}

function sizeOption(name: string, value: number | undefined, fallback: number, least = 0): number {
  const size = value ?? fallback;
  if (!Number.isFinite(size) || size < least) {
    throw new QpkError(`${name} must be a size in bytes${least > 0 ? ` of at least ${least}` : ''}, not ${size}`);
  }
  return size;
}

export class QpkArchive {
  readonly version: number;
  readonly entryCount: number;
  private readonly byName = new Map<string, NamespaceRow>();
  private readonly cache: EntryCache;
  // The whole index once fetched and checked: at open when it is small, else by
  // `loadIndex`.
  private whole: EntryIndex | undefined;
  private readonly index: PagedIndex;
  // What the persistent cache keeps: runs of index pages [first, end) and spans of
  // stored bytes [start, end), one record each.
  private keptRuns = new KeptRecords();
  private keptSpans = new KeptRecords();
  // Index records of entries a past session read, found again without a search.
  private found = new Map<string, QpkEntry>();
  // Whether the index pages kept by a past session were handed to the index: at
  // the first search, which entries found again may spare.
  private keptPagesAdded = false;
  private loadingWhole: Promise<EntryIndex> | undefined;
  private putting: Promise<unknown>[] = [];

  private constructor(
    private readonly source: ByteSource,
    private readonly header: QpkHeader,
    private readonly rows: NamespaceRow[],
    private readonly persistent: ArchiveCache | undefined,
    private readonly decoder: FrameDecoder,
    cacheBytes: number,
    pages: { recordsPerPage: number; maxPages: number; firstStepPages: number; rangePieces: number },
  ) {
    this.index = new PagedIndex(
      rows,
      header.entryCount,
      pages.recordsPerPage,
      pages.maxPages,
      (wanted, signal) => this.loadPages(wanted, signal),
      pages.firstStepPages,
      pages.rangePieces,
    );
    this.version = header.version;
    this.entryCount = header.entryCount;
    for (const row of rows) this.byName.set(row.name, row);
    this.cache = new EntryCache(cacheBytes);
    if (persistent) {
      this.keptRuns = new KeptRecords(persistent.names(this.pagesKind));
      this.keptSpans = new KeptRecords(persistent.names('spans'));
    }
  }

  // Opens the archive and checks its header and namespace table (and its whole
  // index when that is fetched at open) → the archive, or a QpkError naming the
  // first fault found or the request that failed. Index pages are checked when
  // they arrive.
  static async open(source: QpkSource, options: QpkOpenOptions = {}): Promise<QpkArchive> {
    const cacheBytes = sizeOption('cacheBytes', options.cacheBytes, DEFAULT_CACHE_BYTES);
    const budget = sizeOption('cacheBudget', options.cacheBudget, DEFAULT_CACHE_BUDGET);
    const pageOption =
      options.indexPageBytes === undefined
        ? undefined
        : sizeOption('indexPageBytes', options.indexPageBytes, DEFAULT_PAGE_BYTES, QPK_INDEX_ENTRY_SIZE);
    const indexCacheBytes = sizeOption('indexCacheBytes', options.indexCacheBytes, DEFAULT_INDEX_CACHE_BYTES);
    const wholeBytes = sizeOption('wholeIndexBytes', options.wholeIndexBytes, DEFAULT_WHOLE_INDEX_BYTES);
    const url = typeof source === 'string' || source instanceof URL ? String(source) : undefined;
    const fetchFn: FetchFunction | undefined = options.fetch ?? globalThis.fetch?.bind(globalThis);
    if (url !== undefined && !fetchFn) throw new QpkError(`${url}: no fetch function to read it with`);
    // The first request goes out before anything else starts.
    const opening = url !== undefined ? HttpSource.open(fetchFn!, url, QPK_HEADER_SIZE, options.signal) : undefined;
    const decoderReady = FrameDecoder.load();
    // Awaited only once the archive proved sound; until then a failure must not go
    // unhandled.
    decoderReady.catch(() => undefined);
    let bytes: ByteSource;
    let head: Uint8Array;
    let persistent: ArchiveCache | undefined;
    let warmed: WarmStart | undefined;
    if (url !== undefined && opening) {
      // While the first request tells whether the archive changed, what a past
      // session kept of it is read into memory: unchanged, it is all there.
      const storing = options.cache === undefined ? CacheApiStore.open() : Promise.resolve(options.cache ?? undefined);
      const preloading = storing
        .then((store) => store && ArchiveCache.preload(store, budget, url, PRELOAD_BYTES))
        .catch(() => undefined);
      const warming = preloading
        .then((preloaded) => preloaded && warmStart(preloaded, decoderReady, cacheBytes, url))
        .catch(() => undefined);
      ({ source: bytes, head } = await opening);
      const version = bytes instanceof HttpSource ? bytes.version : undefined;
      const store = await storing;
      // Without a validator a changed archive could not be told from the one kept.
      if (store && version !== undefined) {
        persistent = await ArchiveCache.open(store, budget, url, version, await preloading);
        const ready = await warming;
        if (ready?.validator === version) warmed = ready;
      }
    } else {
      if (source instanceof Uint8Array) {
        bytes = new MemorySource(source, `buffer of ${source.length} bytes`);
      } else if (source instanceof ArrayBuffer) {
        bytes = new MemorySource(new Uint8Array(source), `buffer of ${source.byteLength} bytes`);
      } else if (typeof Blob !== 'undefined' && source instanceof Blob) {
        bytes = new BlobSource(source);
      } else {
        throw new QpkError('an archive opens from a URL, a Blob, an ArrayBuffer or a Uint8Array');
      }
      head = await bytes.read(0, Math.min(QPK_HEADER_SIZE, bytes.size), options.signal);
    }
    const { header, tables } = readHeader(head, bytes.size, bytes.name);
    const indexBytes = header.entryCount * QPK_INDEX_ENTRY_SIZE;
    const isWhole = indexBytes <= wholeBytes;
    // The namespace table comes with the index's first records (a page of the
    // larger size), or the whole index.
    const tailRecords = isWhole
      ? Math.max(1, header.entryCount)
      : Math.floor((pageOption ?? DEFAULT_PAGE_BYTES) / QPK_INDEX_ENTRY_SIZE);
    const tableSize = header.namespaceTableSize;
    const firstRecords = Math.min(header.entryCount, tailRecords);
    const tailLength = tableSize + firstRecords * QPK_INDEX_ENTRY_SIZE;
    const tailKey = `tables ${tailRecords}`;
    // Whether the server answers several ranges at once sets the page size: asked
    // beside the namespace table, so that it costs no round trip, with pages spread
    // over the whole index, which start every search close to its id. The answer
    // is kept, and a session that kept the tables kept what its searches read.
    const http = bytes instanceof HttpSource ? bytes : undefined;
    const keeping: Promise<unknown>[] = [];
    let tail = await persistent?.get(tailKey);
    if (tail?.length !== tailLength) tail = undefined;
    let sampling: Promise<Uint8Array[] | undefined> | undefined;
    const samplePages = spreadPages(header.entryCount, MULTI_RANGE_PAGE_RECORDS, SAMPLE_PAGES);
    if (http && !isWhole && pageOption === undefined) {
      const known = await persistent?.get('ranges');
      if (known?.length === 1) http.assumeMultiRange(known[0] === 1);
      if (!tail || http.multiRange === undefined) {
        sampling = http.probeMultiRange(
          samplePages.map(({ first, count }) => ({
            offset: header.indexOffset + first * QPK_INDEX_ENTRY_SIZE,
            length: count * QPK_INDEX_ENTRY_SIZE,
          })),
          options.signal,
        );
        // Awaited once the namespace table is in; a failure there comes first.
        sampling.catch(() => undefined);
      }
    }
    if (!tail) {
      tail = await bytes.read(tables.tableStart, tailLength, options.signal);
      if (persistent) keeping.push(persistent.put(tailKey, tail));
    }
    const sampled = await sampling;
    const multiRange = http?.multiRange ?? false;
    if (sampling && persistent) keeping.push(persistent.put('ranges', Uint8Array.of(multiRange ? 1 : 0)));
    const recordsPerPage = isWhole
      ? tailRecords
      : Math.floor((pageOption ?? (multiRange ? MULTI_RANGE_PAGE_BYTES : DEFAULT_PAGE_BYTES)) / QPK_INDEX_ENTRY_SIZE);
    const rows = readNamespaceTable(header, tables, tail, bytes.name);
    const whole = isWhole ? readTables(header, tables, tail, bytes.name) : undefined;
    const maxPages = Math.max(1, Math.floor(indexCacheBytes / (recordsPerPage * QPK_INDEX_ENTRY_SIZE)));
    const archive = new QpkArchive(bytes, header, rows, persistent, await decoderReady, cacheBytes, {
      recordsPerPage,
      maxPages,
      firstStepPages: multiRange ? MULTI_RANGE_FIRST_STEP_PAGES : 2,
      rangePieces: multiRange ? MULTI_RANGE_PIECES : 0,
    });
    if (whole) {
      if (header.entryCount > 0) archive.index.add(0, whole);
    } else {
      // The pages that the records read with the table fill.
      const pages =
        firstRecords === header.entryCount
          ? Math.ceil(firstRecords / recordsPerPage)
          : Math.floor(firstRecords / recordsPerPage);
      const records = Math.min(header.entryCount, pages * recordsPerPage);
      if (pages > 0) archive.addPages([0, pages], tail.subarray(tableSize, tableSize + records * QPK_INDEX_ENTRY_SIZE));
      if (sampled && archive.index.recordsPerPage === MULTI_RANGE_PAGE_RECORDS) {
        const runs = samplePages.map(({ page }): Range => [page, page + 1]);
        runs.forEach((run, i) => archive.addPages(run, sampled[i]!));
        archive.keep(archive.pagesKind, runs, sampled, archive.keptRuns);
      }
    }
    archive.whole = whole;
    if (warmed) {
      archive.found = warmed.found;
      for (const [offset, data] of warmed.decoded) archive.cache.set(offset, data);
    }
    // What opening kept is written while the first operation starts, which waits
    // for it at its end.
    archive.putting.push(...keeping);
    void archive.flush();
    return archive;
  }

  // The namespace table's rows, in index order.
  namespaces(): QpkNamespace[] {
    return this.rows.map((row) => ({
      name: row.name,
      firstEntry: row.firstEntry,
      entryCount: row.entryCount,
    }));
  }

  // Whether every index record is in memory, so that `entries` answers.
  get indexLoaded(): boolean {
    return this.whole !== undefined;
  }

  // Fetches and checks the whole index, in large ranges a few at a time, telling
  // `onProgress` the records read so far. Opening fetches it for a small archive.
  async loadIndex(
    options: QpkReadOptions & { onProgress?: (records: number, total: number) => void } = {},
  ): Promise<void> {
    if (this.whole) return;
    this.loadingWhole ??= this.fetchWholeIndex(options).finally(() => (this.loadingWhole = undefined));
    this.whole = await this.loadingWhole;
  }

  // The index records, in index order, of one namespace and/or one type code; the
  // whole index must be loaded (see `loadIndex` and `list`).
  entries(filter: { namespace?: string | undefined; fileType?: number | undefined } = {}): QpkEntry[] {
    const whole = this.whole;
    if (!whole) {
      throw new QpkError(
        `${this.source.name}: the index of ${this.entryCount} entries is read a page at a time; ` +
          'load it whole with loadIndex() or page through it with list()',
      );
    }
    let run: QpkEntry[];
    if (filter.namespace !== undefined) {
      const row = this.byName.get(filter.namespace);
      run = row ? whole.run(row) : [];
    } else {
      run = whole.run();
    }
    const fileType = filter.fileType;
    return fileType === undefined ? run : run.filter((e) => e.fileType === fileType);
  }

  // The records at positions [first, first + count) of the run of `namespace`
  // (clipped to it), fetching only the index pages they lie on.
  async entriesAt(namespace: string, first: number, count: number, options: QpkReadOptions = {}): Promise<QpkEntry[]> {
    const row = this.byName.get(namespace);
    if (!row || first >= row.entryCount || count <= 0) return [];
    const start = row.firstEntry + Math.max(0, first);
    const end = Math.min(row.firstEntry + row.entryCount, start + count);
    if (this.whole) return Array.from({ length: end - start }, (_, i) => this.whole!.entry(start + i));
    return this.index.entries(start, end - start, options.signal);
  }

  // Every index record in index order, of one namespace or all, a batch of pages
  // at a time.
  async *list(filter: { namespace?: string | undefined } & QpkReadOptions = {}): AsyncGenerator<QpkEntry[]> {
    const named = filter.namespace === undefined ? undefined : this.byName.get(filter.namespace);
    const rows = filter.namespace === undefined ? this.rows : named ? [named] : [];
    const batch = PAGES_PER_REQUEST * this.index.recordsPerPage;
    for (const row of rows) {
      for (let at = 0; at < row.entryCount; at += batch) {
        yield await this.entriesAt(row.name, at, batch, filter);
      }
    }
  }

  // The index record of (namespace, fileId), or undefined when the archive has none.
  async find(namespace: string, fileId: number, options: QpkReadOptions = {}): Promise<QpkEntry | undefined> {
    return (await this.findMany([{ namespace, fileId }], options))[0];
  }

  // The index record of each name, or undefined where the archive has none; the
  // lookups share their page fetches.
  async findMany(names: QpkEntryName[], options: QpkReadOptions = {}): Promise<(QpkEntry | undefined)[]> {
    return this.lookUp(names, options.signal);
  }

  // findMany, telling `onFound` of the entries found as each step finds them.
  private async lookUp(
    names: QpkEntryName[],
    signal: AbortSignal | undefined,
    onFound?: (entries: QpkEntry[]) => void,
  ): Promise<(QpkEntry | undefined)[]> {
    const found: (QpkEntry | undefined)[] = names.map(() => undefined);
    const lookups: { row: NamespaceRow; fileId: number }[] = [];
    const slots: number[] = [];
    names.forEach(({ namespace, fileId }, i) => {
      const row = this.byName.get(namespace);
      if (!row || !Number.isInteger(fileId) || fileId < 0 || fileId >= 2 ** 32) return;
      if (this.whole) {
        const at = this.whole.search(row, fileId);
        found[i] = at === undefined ? undefined : this.whole.entry(at, row);
      } else {
        const again = this.found.get(entryKey(namespace, fileId));
        if (again) {
          found[i] = again;
        } else {
          lookups.push({ row, fileId });
          slots.push(i);
        }
      }
    });
    const known = found.filter((entry) => entry !== undefined);
    if (known.length > 0) onFound?.(known);
    if (lookups.length > 0) {
      if (!this.keptPagesAdded) {
        // The pages a past session kept, read ahead: its searches, and others
        // near them, then start where they ended.
        this.keptPagesAdded = true;
        this.addKeptPages();
      }
      const located = await this.index.locate(
        lookups,
        signal,
        onFound && ((step) => onFound(step.map(({ entry }) => entry))),
      );
      located.forEach((entry, j) => (found[slots[j]!] = entry));
      await this.flush();
    }
    return found;
  }

  // The data of (namespace, fileId), decoded to exactly its size.
  async read(namespace: string, fileId: number, options: QpkReadOptions = {}): Promise<Uint8Array> {
    return (await this.readMany([{ namespace, fileId }], options))[0]!;
  }

  // The data of an entry of this archive (as given by `entries` or `find`).
  async readEntry(entry: QpkEntryName, options: QpkReadOptions = {}): Promise<Uint8Array> {
    return this.read(entry.namespace, entry.fileId, options);
  }

  // The data of each entry, in the order given: the index pages they need are
  // fetched together, then their stored bytes in merged ranges.
  async readMany(names: QpkEntryName[], options: QpkReadOptions = {}): Promise<Uint8Array[]> {
    const decoded = new Map<number, Uint8Array>();
    // The data of the entries each lookup step finds is fetched while the
    // searches left go on, so that the last few searches do not hold it up.
    const fetching: Promise<void>[] = [];
    const found = await this.lookUp(names, options.signal, (entries) => {
      const fetched = this.fetchData(entries, decoded, options.signal);
      // Awaited below; a failure must not go unhandled if a lookup fails first.
      fetched.catch(() => undefined);
      fetching.push(fetched);
    });
    const entries = found.map((entry, i) => {
      if (entry) return entry;
      const { namespace, fileId } = names[i]!;
      const id = Number.isInteger(fileId) ? describeEntry(namespace, fileId) : `${namespace}:${fileId}`;
      throw new QpkError(`${this.source.name}: no entry ${id} in the archive`);
    });
    await Promise.all(fetching);
    await this.flush();
    // Each result is the caller's own: a copy when the cache keeps the data or the
    // same entry was asked for twice.
    const handedOut = new Set<number>();
    return entries.map(({ dataOffset }) => {
      const data = decoded.get(dataOffset)!;
      const own = !handedOut.has(dataOffset) && !this.cache.accepts(data.length);
      handedOut.add(dataOffset);
      return own ? data : data.slice();
    });
  }

  // Decodes `entries` into `decoded`: from the cache in memory, the spans kept,
  // or the source, their stored bytes fetched in merged ranges.
  private async fetchData(entries: QpkEntry[], decoded: Map<number, Uint8Array>, signal: AbortSignal | undefined) {
    const wanted = new Map<number, QpkEntry>();
    for (const entry of entries) {
      const hit = this.cache.get(entry.dataOffset);
      if (hit) decoded.set(entry.dataOffset, hit);
      else wanted.set(entry.dataOffset, entry);
    }
    if (this.persistent) {
      // Entries come from the spans kept, one record for all those its spans hold.
      const byRecord = new Map<Kept, { entry: QpkEntry; place: KeptPlace }[]>();
      for (const entry of wanted.values()) {
        const place = this.keptSpans.holding(entry.dataOffset, entry.dataOffset + entry.storedSize);
        if (!place) continue;
        const inside = byRecord.get(place.record) ?? [];
        byRecord.set(place.record, inside);
        inside.push({ entry, place });
      }
      await Promise.all(
        [...byRecord].map(async ([record, inside]) => {
          const bytes = await this.persistent!.get(record.name);
          const parts = bytes && partsOf(record, bytes);
          if (!parts) {
            this.keptSpans.drop(record);
            return;
          }
          for (const { entry, place } of inside) {
            decoded.set(entry.dataOffset, this.decode(entry, cut(parts, place, entry.dataOffset, entry.storedSize)));
            wanted.delete(entry.dataOffset);
          }
        }),
      );
    }
    const spans = this.spans([...wanted.values()]);
    const got = await this.source.readRanges(
      spans.map((span) => ({ offset: span.start, length: span.end - span.start })),
      signal,
    );
    spans.forEach((span, i) => {
      for (const entry of span.entries) {
        const from = entry.dataOffset - span.start;
        decoded.set(entry.dataOffset, this.decode(entry, got[i]!.subarray(from, from + entry.storedSize)));
      }
    });
    const kept: Range[] = spans.map((span) => [span.start, span.end]);
    this.keep('spans', kept, got, this.keptSpans);
    const read = spans.flatMap((span) => span.entries);
    if (this.persistent) {
      for (const { name, value } of foundRecords(read)) this.putting.push(this.persistent.put(name, value));
    }
  }

  // Groups entries into spans read by one request each, in file order.
  private spans(entries: QpkEntry[]): Span[] {
    const sorted = entries.slice().sort((a, b) => a.dataOffset - b.dataOffset);
    const spans: Span[] = [];
    let span: Span | undefined;
    const gap = this.source instanceof HttpSource && this.source.multiRange ? MULTI_RANGE_MERGE_GAP : MERGE_GAP;
    for (const entry of sorted) {
      const start = entry.dataOffset;
      const end = start + entry.storedSize;
      if (span && start - span.end <= gap && end - span.start <= MERGE_SPAN) {
        span.end = Math.max(span.end, end);
        span.entries.push(entry);
      } else {
        span = { start, end, entries: [entry] };
        spans.push(span);
      }
    }
    return spans;
  }

  // Decodes the stored bytes of `entry` and caches the result.
  private decode(entry: QpkEntry, stored: Uint8Array): Uint8Array {
    const data = this.decoder.decodeEntry(entry, stored, this.source.name);
    this.cache.set(entry.dataOffset, data);
    return data;
  }

  // Fetches index pages, from the persistent cache where it has them, else in runs
  // of neighbouring pages, one request per run, and hands them to the index.
  private async loadPages(pages: number[], signal: AbortSignal | undefined): Promise<void> {
    const missing = new Set(pages);
    if (this.persistent) {
      // A record comes back whole: the pages not asked for as well.
      const records = new Set<Kept>();
      for (const page of pages) {
        const place = this.keptRuns.holding(page, page + 1);
        if (place) records.add(place.record);
      }
      await Promise.all(
        [...records].map(async (record) => {
          const bytes = await this.persistent!.get(record.name);
          const parts = bytes && partsOf(record, bytes, (run) => this.runBytes(run));
          if (!parts) {
            this.keptRuns.drop(record);
            return;
          }
          record.ranges.forEach((run, i) => {
            this.addPages(run, parts[i]!);
            for (let page = run[0]; page < run[1]; ++page) missing.delete(page);
          });
        }),
      );
    }
    // Neighbouring pages come in one request. Pages between those asked for are
    // not fetched with them: a search's page count stays what it asked for.
    const runs: Range[] = [];
    for (const page of [...missing].sort((a, b) => a - b)) {
      const run = runs.at(-1);
      if (run && run[1] === page && run[1] - run[0] < PAGES_PER_REQUEST) run[1] = page + 1;
      else runs.push([page, page + 1]);
    }
    const got = await this.source.readRanges(
      runs.map((run) => ({
        offset: this.header.indexOffset + this.index.pageSpan(run[0]).first * QPK_INDEX_ENTRY_SIZE,
        length: this.runBytes(run),
      })),
      signal,
    );
    runs.forEach((run, i) => this.addPages(run, got[i]!));
    this.keep(this.pagesKind, runs, got, this.keptRuns);
  }

  // Hands the records of kept pages read ahead at open to the index.
  private addKeptPages(): void {
    for (const record of this.keptRuns) {
      const bytes = this.persistent?.preloadedRecord(record.name);
      const parts = bytes && partsOf(record, bytes, (run) => this.runBytes(run));
      // Read when a search first needs them: a session keeps more pages than the
      // next one's searches touch.
      if (parts) record.ranges.forEach((run, i) => this.addPages(run, parts[i]!, true));
    }
  }

  // Bytes of the index pages [first, end).
  private runBytes([first, end]: Range): number {
    const last = this.index.pageSpan(end - 1);
    return (last.first + last.count - this.index.pageSpan(first).first) * QPK_INDEX_ENTRY_SIZE;
  }

  // Starts putting `ranges` with their bytes into the persistent cache, a record
  // for each RANGES_PER_RECORD of them; `flush` waits for it.
  private keep(kind: string, ranges: Range[], bytes: Uint8Array[], kept: KeptRecords): void {
    const persistent = this.persistent;
    if (!persistent) return;
    for (let at = 0; at < ranges.length; at += RANGES_PER_RECORD) {
      const some = ranges.slice(at, at + RANGES_PER_RECORD);
      const record = { name: `${kind} ${some.map(([first, end]) => `${first}-${end}`).join(',')}`, ranges: some };
      const parts = bytes.slice(at, at + RANGES_PER_RECORD);
      const value = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
      parts.reduce((offset, part) => (value.set(part, offset), offset + part.length), 0);
      this.putting.push(persistent.put(record.name, value));
      kept.add(record);
    }
  }

  // Waits for the records being put, then writes the order of use: called at the
  // end of each operation, so that the puts do not hold up its requests.
  private async flush(): Promise<void> {
    if (!this.persistent) return;
    const putting = this.putting;
    this.putting = [];
    await Promise.all(putting);
    await this.persistent.flush();
  }

  private get pagesKind(): string {
    return `pages${this.index.recordsPerPage}`;
  }

  // Hands the pages [first, end) held in `bytes` to the index, checked now or,
  // `lazily`, when first needed → whether `bytes` is as long as they are.
  private addPages([first, end]: Range, bytes: Uint8Array, lazily = false): boolean {
    const start = this.index.pageSpan(first).first;
    const last = this.index.pageSpan(end - 1);
    if (bytes.length !== (last.first + last.count - start) * QPK_INDEX_ENTRY_SIZE) return false;
    for (let page = first; page < end; ++page) {
      const span = this.index.pageSpan(page);
      const from = (span.first - start) * QPK_INDEX_ENTRY_SIZE;
      const records = bytes.subarray(from, from + span.count * QPK_INDEX_ENTRY_SIZE);
      const read = () => this.parsePage(records, span.first, span.count);
      this.index.add(page, lazily ? new UnreadPage(span.first, records, read) : read());
    }
    return true;
  }

  private parsePage(bytes: Uint8Array, first: number, count: number): EntryIndex {
    const records = new EntryIndex(this.rows, count, first);
    readRecords(records, 0, bytes, first, count, this.tableStart, this.source.name);
    return records;
  }

  private get tableStart(): number {
    return this.header.indexOffset - this.header.namespaceTableSize;
  }

  private async fetchWholeIndex(options: {
    signal?: AbortSignal | undefined;
    onProgress?: (records: number, total: number) => void;
  }): Promise<EntryIndex> {
    const total = this.entryCount;
    const whole = new EntryIndex(this.rows, total, 0);
    const perChunk = Math.max(1, Math.floor(LOAD_CHUNK_BYTES / QPK_INDEX_ENTRY_SIZE));
    const chunks: number[] = [];
    for (let first = 0; first < total; first += perChunk) chunks.push(first);
    let done = 0;
    await inParallel(chunks, async (first) => {
      const count = Math.min(perChunk, total - first);
      const bytes = await this.source.read(
        this.header.indexOffset + first * QPK_INDEX_ENTRY_SIZE,
        count * QPK_INDEX_ENTRY_SIZE,
        options.signal,
      );
      readRecords(whole, first, bytes, first, count, this.tableStart, this.source.name);
      done += count;
      options.onProgress?.(done, total);
    });
    // Order across chunk boundaries, and overlaps, need the whole index.
    checkWholeIndex(whole, this.source.name);
    return whole;
  }
}
