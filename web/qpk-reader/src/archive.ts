// Opens a QPK archive from a URL, a Blob or memory, checks its whole structure at
// the door, and reads entries by (namespace, file id). Over HTTP, opening costs two
// range requests (the header, then the namespace table and index together) and each
// read one more; `readMany` merges neighbouring entries into few requests.
import { EntryCache } from './cache.js';
import { QpkError } from './error.js';
import type { EntryIndex, NamespaceRow, QpkEntry } from './entry-index.js';
import { QPK_HEADER_SIZE, describeEntry, readHeader, readTables } from './format.js';
import { BlobSource, HttpSource, MemorySource, type ByteSource, type FetchFunction } from './source.js';
import { FrameDecoder } from './zstd.js';

export type QpkSource = string | URL | Blob | ArrayBuffer | Uint8Array;

export interface QpkOpenOptions {
  signal?: AbortSignal | undefined;
  // Bound of the cache of decoded entries, in bytes; 0 turns it off.
  cacheBytes?: number | undefined;
  // Used for every request instead of the global fetch.
  fetch?: typeof fetch | undefined;
}

export interface QpkReadOptions {
  signal?: AbortSignal | undefined;
}

export interface QpkNamespace {
  name: string;
  firstEntry: number;
  entryCount: number;
}

const DEFAULT_CACHE_BYTES = 4 * 1024 * 1024;
// `readMany` reads two entries in one request when at most this many bytes lie
// between them: cheaper than a second round trip on any real connection.
const MERGE_GAP = 64 * 1024;
// ... and lets one request grow to at most this many bytes.
const MERGE_SPAN = 4 * 1024 * 1024;
// Requests of one `readMany` in flight at once.
const PARALLEL_REQUESTS = 4;

// A run of entries read with one request.
interface Span {
  start: number;
  end: number;
  entries: number[];
}

export class QpkArchive {
  readonly version: number;
  readonly entryCount: number;
  private readonly byName = new Map<string, NamespaceRow>();
  private readonly cache: EntryCache;

  private constructor(
    private readonly source: ByteSource,
    version: number,
    private readonly index: EntryIndex,
    private readonly decoder: FrameDecoder,
    cacheBytes: number,
  ) {
    this.version = version;
    this.entryCount = index.count;
    for (const row of index.rows) this.byName.set(row.name, row);
    this.cache = new EntryCache(cacheBytes);
  }

  // Opens and checks the archive → the archive, or a QpkError naming the first
  // fault found or the request that failed.
  static async open(source: QpkSource, options: QpkOpenOptions = {}): Promise<QpkArchive> {
    const cacheBytes = options.cacheBytes ?? DEFAULT_CACHE_BYTES;
    if (!Number.isFinite(cacheBytes) || cacheBytes < 0) {
      throw new QpkError(`cacheBytes must be a size in bytes, not ${cacheBytes}`);
    }
    const decoderReady = FrameDecoder.load();
    // Awaited only once the archive proved sound; until then a failure must not go
    // unhandled.
    decoderReady.catch(() => undefined);
    let bytes: ByteSource;
    let head: Uint8Array;
    if (typeof source === 'string' || source instanceof URL) {
      const fetchFn: FetchFunction | undefined = options.fetch ?? globalThis.fetch?.bind(globalThis);
      if (!fetchFn) throw new QpkError(`${String(source)}: no fetch function to read it with`);
      ({ source: bytes, head } = await HttpSource.open(fetchFn, String(source), QPK_HEADER_SIZE, options.signal));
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
    const tail = await bytes.read(tables.tableStart, tables.end - tables.tableStart, options.signal);
    const index = readTables(header, tables, tail, bytes.name);
    return new QpkArchive(bytes, header.version, index, await decoderReady, cacheBytes);
  }

  // The namespace table's rows, in index order.
  namespaces(): QpkNamespace[] {
    return this.index.rows.map((row) => ({
      name: row.name,
      firstEntry: row.firstEntry,
      entryCount: row.entryCount,
    }));
  }

  // The index records, in index order, of one namespace and/or one type code.
  entries(filter: { namespace?: string | undefined; fileType?: number | undefined } = {}): QpkEntry[] {
    let run: QpkEntry[];
    if (filter.namespace !== undefined) {
      const row = this.byName.get(filter.namespace);
      run = row ? this.index.run(row) : [];
    } else {
      run = this.index.run();
    }
    const fileType = filter.fileType;
    return fileType === undefined ? run : run.filter((e) => e.fileType === fileType);
  }

  // The index record of (namespace, fileId), or undefined when the archive has none.
  find(namespace: string, fileId: number): QpkEntry | undefined {
    const at = this.position(namespace, fileId);
    return at === undefined ? undefined : this.index.entry(at);
  }

  // The data of (namespace, fileId), decoded to exactly its size.
  async read(namespace: string, fileId: number, options: QpkReadOptions = {}): Promise<Uint8Array> {
    return this.readAt(this.require(namespace, fileId), options.signal);
  }

  // The data of an entry of this archive (as given by `entries` or `find`).
  async readEntry(entry: QpkEntry, options: QpkReadOptions = {}): Promise<Uint8Array> {
    return this.read(entry.namespace, entry.fileId, options);
  }

  // The data of each entry, in the order given; entries whose stored bytes are near
  // each other are fetched together.
  async readMany(entries: QpkEntry[], options: QpkReadOptions = {}): Promise<Uint8Array[]> {
    const positions = entries.map((e) => this.require(e.namespace, e.fileId));
    const decoded = new Map<number, Uint8Array>();
    const wanted: number[] = [];
    for (const at of new Set(positions)) {
      const hit = this.cache.get(at);
      if (hit) decoded.set(at, hit);
      else wanted.push(at);
    }
    const spans = this.spans(wanted);
    let next = 0;
    const worker = async () => {
      try {
        for (let span = spans[next++]; span; span = spans[next++]) {
          const bytes = await this.source.read(span.start, span.end - span.start, options.signal);
          for (const at of span.entries) {
            const from = this.index.dataOffsets[at]! - span.start;
            decoded.set(at, this.decode(at, bytes.subarray(from, from + this.index.storedSizes[at]!)));
          }
        }
      } catch (error) {
        // The first failure decides; the other workers start no further request.
        next = spans.length;
        throw error;
      }
    };
    await Promise.all(Array.from({ length: Math.min(PARALLEL_REQUESTS, spans.length) }, worker));
    // Each result is the caller's own: a copy when the cache keeps the data or the
    // same entry was asked for twice.
    const handedOut = new Set<number>();
    return positions.map((at) => {
      const data = decoded.get(at)!;
      const own = !handedOut.has(at) && !this.cache.accepts(data.length);
      handedOut.add(at);
      return own ? data : data.slice();
    });
  }

  // Groups entries into spans read by one request each, in file order.
  private spans(positions: number[]): Span[] {
    const offsets = this.index.dataOffsets;
    const sorted = positions.slice().sort((a, b) => offsets[a]! - offsets[b]!);
    const spans: Span[] = [];
    let span: Span | undefined;
    for (const at of sorted) {
      const start = offsets[at]!;
      const end = start + this.index.storedSizes[at]!;
      if (span && start - span.end <= MERGE_GAP && end - span.start <= MERGE_SPAN) {
        span.end = Math.max(span.end, end);
        span.entries.push(at);
      } else {
        span = { start, end, entries: [at] };
        spans.push(span);
      }
    }
    return spans;
  }

  private async readAt(at: number, signal: AbortSignal | undefined): Promise<Uint8Array> {
    const hit = this.cache.get(at);
    if (hit) return hit.slice();
    const stored = await this.source.read(this.index.dataOffsets[at]!, this.index.storedSizes[at]!, signal);
    const data = this.decode(at, stored);
    return this.cache.accepts(data.length) ? data.slice() : data;
  }

  // Decodes the stored bytes of the entry at `at` and caches the result.
  private decode(at: number, stored: Uint8Array): Uint8Array {
    let data: Uint8Array;
    if (this.index.compressed(at)) {
      const entry = this.index.entry(at);
      const where = `${this.source.name}: entry ${describeEntry(entry.namespace, entry.fileId)}`;
      data = this.decoder.decode(stored, entry.uncompressedSize, entry.dataOffset, where);
    } else {
      // A copy, so that no caller holds a view into the source's buffer.
      data = stored.slice();
    }
    this.cache.set(at, data);
    return data;
  }

  // The index position of (namespace, fileId) → it, or a QpkError.
  private require(namespace: string, fileId: number): number {
    const at = this.position(namespace, fileId);
    if (at === undefined) {
      const id = Number.isInteger(fileId) ? describeEntry(namespace, fileId) : `${namespace}:${fileId}`;
      throw new QpkError(`${this.source.name}: no entry ${id} in the archive`);
    }
    return at;
  }

  // The position of (namespace, fileId) in the index, or undefined.
  private position(namespace: string, fileId: number): number | undefined {
    const row = this.byName.get(namespace);
    if (!row || !Number.isInteger(fileId)) return undefined;
    return this.index.search(row, fileId);
  }
}
