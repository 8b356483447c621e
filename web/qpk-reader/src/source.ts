// Where an archive's bytes come from: memory, a Blob, or a URL read with HTTP range
// requests. Each source knows its size and reads byte ranges; every failure,
// including an abort, rejects with QpkError naming the source and the range.
import { ByteCursor } from './cursor.js';
import { QpkError } from './error.js';
import { inParallel } from './parallel.js';
import { firstAbove } from './sorted.js';

// `length` bytes at `offset`.
export interface ByteRange {
  offset: number;
  length: number;
}

export interface ByteSource {
  // Names the source in messages: the URL, or what kind of object it is.
  readonly name: string;
  readonly size: number;
  // → exactly the `length` bytes at `offset`; the range lies inside the source.
  read(offset: number, length: number, signal?: AbortSignal): Promise<Uint8Array>;
  // → the bytes of each range, in the order given, with as few requests as the
  // source allows.
  readRanges(ranges: ByteRange[], signal?: AbortSignal): Promise<Uint8Array[]>;
}

export type FetchFunction = typeof fetch;

function throwIfAborted(signal: AbortSignal | undefined, what: string): void {
  if (signal?.aborted) throw new QpkError(`${what} was aborted`, { cause: signal.reason });
}

function rangeText(offset: number, length: number): string {
  return `bytes ${offset}-${offset + length - 1}`;
}

export class MemorySource implements ByteSource {
  readonly size: number;

  constructor(
    private readonly bytes: Uint8Array,
    readonly name: string,
  ) {
    this.size = bytes.length;
  }

  // The bytes are not copied: the caller's buffer must stay as it is.
  read(offset: number, length: number, signal?: AbortSignal): Promise<Uint8Array> {
    try {
      throwIfAborted(signal, `${this.name}: reading ${rangeText(offset, length)}`);
    } catch (error) {
      return Promise.reject(error);
    }
    return Promise.resolve(this.bytes.subarray(offset, offset + length));
  }

  readRanges(ranges: ByteRange[], signal?: AbortSignal): Promise<Uint8Array[]> {
    return Promise.all(ranges.map(({ offset, length }) => this.read(offset, length, signal)));
  }
}

export class BlobSource implements ByteSource {
  readonly size: number;
  readonly name: string;

  constructor(private readonly blob: Blob) {
    this.size = blob.size;
    this.name = `Blob of ${blob.size} bytes`;
  }

  async read(offset: number, length: number, signal?: AbortSignal): Promise<Uint8Array> {
    const what = `${this.name}: reading ${rangeText(offset, length)}`;
    throwIfAborted(signal, what);
    let bytes: Uint8Array;
    try {
      bytes = new Uint8Array(await this.blob.slice(offset, offset + length).arrayBuffer());
    } catch (cause) {
      throw new QpkError(`${what} failed: ${String(cause)}`, { cause });
    }
    throwIfAborted(signal, what);
    if (bytes.length !== length) {
      throw new QpkError(`${what} gave ${bytes.length} bytes`);
    }
    return bytes;
  }

  readRanges(ranges: ByteRange[], signal?: AbortSignal): Promise<Uint8Array[]> {
    return inParallel(ranges, ({ offset, length }) => this.read(offset, length, signal));
  }
}

// The version of the file that the first response described: its strong ETag,
// else its Last-Modified date, and its size. Every later response must describe
// the same version, or its bytes would be read against another file's index.
interface Validators {
  etag: string | undefined;
  lastModified: string | undefined;
  size: number;
}

// What one ranged GET brought back: the asked-for part (206) and the version it
// came from, or the whole file from a server that ignores `Range` (200).
type RangeReply = { kind: 'part'; bytes: Uint8Array; validators: Validators } | { kind: 'whole'; bytes: Uint8Array };

const CONTENT_RANGE = /^bytes (\d+)-(\d+)\/(\d+)$/;
const UNSATISFIED_RANGE = /^bytes \*\/(\d+)$/;

// What a server must send for a page on another origin to read the archive.
export const CORS_NEEDS =
  'Access-Control-Allow-Origin, Access-Control-Expose-Headers with Content-Range, Content-Length and ETag, ' +
  'and Access-Control-Allow-Headers with Range and If-Range for the preflight';

// True in a page (or worker) whose origin is not the URL's: there a missing CORS
// header shows only as a failed fetch.
function crossOrigin(url: string): boolean {
  const here = (globalThis as { location?: { href: string; origin: string } }).location;
  if (here === undefined) return false;
  try {
    return new URL(url, here.href).origin !== here.origin;
  } catch {
    return false;
  }
}

// Why a request for `what` of `url` failed, as the package's error: its own error as
// it is, an abort as such, and a failed fetch from another origin with what CORS
// headers the server must send.
function fetchFailure(cause: unknown, what: string, url: string, signal: AbortSignal | undefined): QpkError {
  if (cause instanceof QpkError) return cause;
  if (signal?.aborted) return new QpkError(`${what} was aborted`, { cause: signal.reason });
  const hint =
    cause instanceof TypeError && crossOrigin(url) ? ` (the server may not send CORS headers: ${CORS_NEEDS})` : '';
  return new QpkError(`${what} failed: ${String(cause)}${hint}`, { cause });
}

function validatorsOf(response: Response, size: number): Validators {
  const etag = response.headers.get('ETag') ?? undefined;
  return {
    // A weak tag may stay the same while bytes change: it proves nothing here.
    etag: etag !== undefined && !etag.startsWith('W/') ? etag : undefined,
    lastModified: response.headers.get('Last-Modified') ?? undefined,
    size,
  };
}

// What differs between the version opened and the one a response came from, or
// undefined when nothing does.
function difference(opened: Validators, now: Validators): string | undefined {
  if (now.size !== opened.size) return `its size went from ${opened.size} to ${now.size} bytes`;
  if (opened.etag !== undefined) {
    if (now.etag !== undefined && now.etag !== opened.etag) return `its ETag went from ${opened.etag} to ${now.etag}`;
  } else if (opened.lastModified !== undefined && now.lastModified !== undefined) {
    if (now.lastModified !== opened.lastModified) {
      return `its Last-Modified went from ${opened.lastModified} to ${now.lastModified}`;
    }
  }
  return undefined;
}

function changed(url: string, why: string): QpkError {
  return new QpkError(`${url}: the archive changed on the server since it was opened; open it again (${why})`);
}

// Sends `GET url` for the `length` bytes at `offset`. With `shortOk`, a part that
// ends early at the end of the file is accepted (the header of a tiny file). With
// `opened`, the request carries If-Range, and only a part of that same version is
// accepted.
async function getRange(
  fetchFn: FetchFunction,
  url: string,
  offset: number,
  length: number,
  signal: AbortSignal | undefined,
  shortOk: boolean,
  opened?: Validators,
): Promise<RangeReply> {
  const what = `${url}: GET ${rangeText(offset, length)}`;
  throwIfAborted(signal, what);
  let response: Response;
  let bytes: Uint8Array;
  try {
    const headers: Record<string, string> = { Range: `bytes=${offset}-${offset + length - 1}` };
    const ifRange = opened?.etag ?? opened?.lastModified;
    // The server sends the whole file instead of a part of another version.
    if (ifRange !== undefined) headers['If-Range'] = ifRange;
    const init: RequestInit = { headers };
    // The first request tells whether the file changed since a past session: a
    // browser's HTTP cache must not answer it. Node's fetch has no such cache.
    if (opened === undefined && typeof caches !== 'undefined') init.cache = 'no-store';
    if (signal) init.signal = signal;
    response = await fetchFn(url, init);
    if (response.status === 416 && shortOk) {
      // Nothing at offset 0: the file is empty, and says its size in Content-Range.
      await response.body?.cancel();
      const total = UNSATISFIED_RANGE.exec(response.headers.get('Content-Range') ?? '');
      if (total?.[1] !== undefined) {
        return { kind: 'part', bytes: new Uint8Array(0), validators: validatorsOf(response, Number(total[1])) };
      }
    }
    if (response.status !== 200 && response.status !== 206) {
      await response.body?.cancel();
      throw new QpkError(`${what} answered ${response.status} ${response.statusText}`.trimEnd());
    }
    if (response.status === 200 && opened) {
      await response.body?.cancel();
      throw changed(url, `${rangeText(offset, length)} were answered with the whole file`);
    }
    bytes = new Uint8Array(await response.arrayBuffer());
  } catch (cause) {
    throw fetchFailure(cause, what, url, signal);
  }
  if (response.status === 200) return { kind: 'whole', bytes };

  const header = response.headers.get('Content-Range');
  const range = CONTENT_RANGE.exec(header ?? '');
  if (!range) {
    throw new QpkError(
      `${what} answered 206 with Content-Range ${JSON.stringify(header)}, not "bytes first-last/size"` +
        (header === null && crossOrigin(url) ? ` (a server on another origin must send ${CORS_NEEDS})` : ''),
    );
  }
  const [first, last, total] = [Number(range[1]), Number(range[2]), Number(range[3])];
  const validators = validatorsOf(response, total);
  const why = opened && difference(opened, validators);
  if (why) throw changed(url, why);
  const fullLength = first === offset && last === offset + length - 1;
  const shortAtEnd = shortOk && first === offset && last === total - 1 && last < offset + length;
  if (!fullLength && !shortAtEnd) {
    throw new QpkError(`${what} answered with ${header}`);
  }
  if (bytes.length !== last - first + 1) {
    throw new QpkError(`${what} gave ${bytes.length} bytes for ${header}`);
  }
  return { kind: 'part', bytes, validators };
}

// Ranges one request asks for at most, and the longest Range header it sends:
// servers refuse longer headers (nginx at 8 KiB a line by default) or more ranges
// than they allow (nginx's max_ranges, unbounded by default).
export const MAX_RANGES_PER_REQUEST = 200;
export const MAX_RANGE_HEADER = 4096;

const BOUNDARY = /boundary=(?:"([^"]+)"|([^;\s]+))/i;

function rangeSpec(ranges: ByteRange[]): string {
  return `bytes=${ranges.map(({ offset, length }) => `${offset}-${offset + length - 1}`).join(',')}`;
}

// Splits `ranges` into the groups one request each can carry.
function requestGroups(ranges: ByteRange[]): ByteRange[][] {
  const groups: ByteRange[][] = [];
  let group: ByteRange[] = [];
  let header = 'bytes='.length;
  for (const range of ranges) {
    const text = `${range.offset}-${range.offset + range.length - 1},`.length;
    if (group.length > 0 && (group.length === MAX_RANGES_PER_REQUEST || header + text > MAX_RANGE_HEADER)) {
      groups.push(group);
      group = [];
      header = 'bytes='.length;
    }
    group.push(range);
    header += text;
  }
  if (group.length > 0) groups.push(group);
  return groups;
}

// One part of a 206 answer: `bytes` from offset `first` of a file of `total` bytes.
interface Part {
  first: number;
  bytes: Uint8Array;
  total: number;
}

function partOf(header: string | null, bytes: Uint8Array, what: string): Part {
  const range = CONTENT_RANGE.exec(header ?? '');
  if (!range) throw new QpkError(`${what} answered a part with Content-Range ${JSON.stringify(header)}`);
  const [first, last, total] = [Number(range[1]), Number(range[2]), Number(range[3])];
  if (last < first || bytes.length !== last - first + 1) {
    throw new QpkError(`${what} gave ${bytes.length} bytes for ${header}`);
  }
  return { first, bytes, total };
}

// The parts of a multipart/byteranges body: each a few header lines, among them its
// Content-Range, then as many bytes as that says, between boundary lines.
function multipartParts(body: Uint8Array, boundary: string, what: string): Part[] {
  const cursor = new ByteCursor(body, 0, `${what}: multipart answer`);
  const delimiter = `--${boundary}`;
  const close = new TextEncoder().encode(`${delimiter}--`);
  while (cursor.line('the line before the first part') !== delimiter);
  const parts: Part[] = [];
  for (;;) {
    let contentRange: string | null = null;
    for (let line = cursor.line('a part header'); line !== ''; line = cursor.line('a part header')) {
      const colon = line.indexOf(':');
      if (colon > 0 && line.slice(0, colon).trim().toLowerCase() === 'content-range') {
        contentRange = line.slice(colon + 1).trim();
      }
    }
    const range = CONTENT_RANGE.exec(contentRange ?? '');
    if (!range) throw new QpkError(`${what} answered a part with Content-Range ${JSON.stringify(contentRange)}`);
    const length = Number(range[2]) - Number(range[1]) + 1;
    parts.push(partOf(contentRange, cursor.bytes(Math.max(0, length), 'a part'), what));
    if (cursor.line('the end of a part') !== '') throw new QpkError(`${what}: a part runs past its Content-Range`);
    if (cursor.startsWith(close)) return parts;
    if (cursor.line('the boundary between parts') !== delimiter) {
      throw new QpkError(`${what}: a part is not followed by the boundary`);
    }
  }
}

// Sends one GET for several ranges of the version `opened` → the bytes of each, or
// undefined when the server does not answer several ranges at once: the whole file
// of the same version (200), one part that leaves ranges out, or a refusal of the
// header (400, 413, 416, 431). Parts may come in any order, and joined when they
// touch; a part outside every range asked for is a fault.
async function getRanges(
  fetchFn: FetchFunction,
  url: string,
  ranges: ByteRange[],
  signal: AbortSignal | undefined,
  opened: Validators,
): Promise<Uint8Array[] | undefined> {
  const spec = rangeSpec(ranges);
  const what = `${url}: GET ${spec.replace('=', ' ')}`;
  throwIfAborted(signal, what);
  let response: Response;
  let body: Uint8Array;
  try {
    const headers: Record<string, string> = { Range: spec };
    const ifRange = opened.etag ?? opened.lastModified;
    if (ifRange !== undefined) headers['If-Range'] = ifRange;
    const init: RequestInit = { headers };
    if (signal) init.signal = signal;
    response = await fetchFn(url, init);
    if (response.status !== 206) {
      await response.body?.cancel();
      if ([400, 413, 416, 431].includes(response.status)) return undefined;
      if (response.status !== 200) {
        throw new QpkError(`${what} answered ${response.status} ${response.statusText}`.trimEnd());
      }
      const length = response.headers.get('Content-Length');
      const why = difference(opened, validatorsOf(response, length === null ? opened.size : Number(length)));
      if (why) throw changed(url, why);
      return undefined;
    }
    body = new Uint8Array(await response.arrayBuffer());
  } catch (cause) {
    throw fetchFailure(cause, what, url, signal);
  }
  const type = response.headers.get('Content-Type') ?? '';
  const boundary = BOUNDARY.exec(type);
  const multipart = /^\s*multipart\/byteranges/i.test(type);
  if (multipart && !boundary) throw new QpkError(`${what} answered ${type} without a boundary`);
  const parts = multipart
    ? multipartParts(body, boundary![1] ?? boundary![2]!, what)
    : [partOf(response.headers.get('Content-Range'), body, what)];
  // Hundreds of parts a request: checked with a sort and binary searches.
  const bySize = new Map<number, string | undefined>();
  const asked = ranges.slice().sort((a, b) => a.offset - b.offset);
  // The furthest end among the ranges asked up to each one, by offset.
  const reach: number[] = [];
  asked.forEach(({ offset, length }, i) => reach.push(Math.max(reach[i - 1] ?? 0, offset + length)));
  for (const part of parts) {
    if (!bySize.has(part.total)) bySize.set(part.total, difference(opened, validatorsOf(response, part.total)));
    const why = bySize.get(part.total);
    if (why) throw changed(url, why);
    const end = part.first + part.bytes.length;
    // The last range asked that starts before the part ends.
    const before = firstAbove(asked, (range) => range.offset, end - 1) - 1;
    if (before < 0 || reach[before]! <= part.first) {
      throw new QpkError(`${what} answered with bytes ${part.first}-${end - 1}, which were not asked for`);
    }
  }
  const sorted = parts.slice().sort((a, b) => a.first - b.first);
  const out: Uint8Array[] = [];
  for (const { offset, length } of ranges) {
    const holds = (p: Part) => p.first <= offset && offset + length <= p.first + p.bytes.length;
    const nearest = sorted[firstAbove(sorted, (p) => p.first, offset) - 1];
    const part = nearest && holds(nearest) ? nearest : sorted.find(holds);
    if (!part) {
      if (!multipart) return undefined;
      throw new QpkError(`${what} left out ${rangeText(offset, length)}`);
    }
    out.push(part.bytes.subarray(offset - part.first, offset - part.first + length));
  }
  return out;
}

// Reads a URL with ranged GETs, one range each or several where the server answers
// them with multipart/byteranges, each asking for the version the first response
// described (If-Range) and refusing any other.
export class HttpSource implements ByteSource {
  readonly size: number;
  private answersSeveral: boolean | undefined;

  private constructor(
    private readonly fetchFn: FetchFunction,
    readonly name: string,
    private readonly validators: Validators,
  ) {
    this.size = validators.size;
  }

  // Fetches the first `headLength` bytes → the head and the source for the rest; a
  // server that ignores `Range` gives the whole file at once, held in memory.
  static async open(
    fetchFn: FetchFunction,
    url: string,
    headLength: number,
    signal: AbortSignal | undefined,
  ): Promise<{ source: ByteSource; head: Uint8Array }> {
    const reply = await getRange(fetchFn, url, 0, headLength, signal, true);
    if (reply.kind === 'whole') {
      return { source: new MemorySource(reply.bytes, url), head: reply.bytes };
    }
    return { source: new HttpSource(fetchFn, url, reply.validators), head: reply.bytes };
  }

  // Names the version opened, for keeping its bytes across sessions: undefined when
  // the server sent no strong ETag and no Last-Modified, which could not tell it
  // from the next one.
  get version(): string | undefined {
    const { etag, lastModified, size } = this.validators;
    const tag = etag ?? (lastModified === undefined ? undefined : `modified ${lastModified}`);
    return tag === undefined ? undefined : `${tag} ${size}`;
  }

  async read(offset: number, length: number, signal?: AbortSignal): Promise<Uint8Array> {
    if (length === 0) return new Uint8Array(0);
    const reply = await getRange(this.fetchFn, this.name, offset, length, signal, false, this.validators);
    return reply.bytes;
  }

  // Whether the server answers several ranges in one request; undefined until a
  // request told. Once it did not, every range takes a request of its own.
  get multiRange(): boolean | undefined {
    return this.answersSeveral;
  }

  // Asks for `ranges` (at least two, as many as one request carries: see
  // `requestGroups`) in one request, unless the server is known not to answer
  // several at once → their bytes, or undefined when it does not answer them so.
  // Either answer is kept: later reads use several ranges a request or one.
  async probeMultiRange(ranges: ByteRange[], signal?: AbortSignal): Promise<Uint8Array[] | undefined> {
    if (this.answersSeveral === false) return undefined;
    const parts = await getRanges(this.fetchFn, this.name, ranges, signal, this.validators);
    this.answersSeveral = parts !== undefined;
    return parts;
  }

  // Tells what a past session learnt of the server, so that it is not asked again.
  assumeMultiRange(answersSeveral: boolean): void {
    this.answersSeveral ??= answersSeveral;
  }

  // Several ranges a request, a few requests at once, while the server answers
  // them so; else (and from the first answer that shows it does not) one range a
  // request.
  async readRanges(ranges: ByteRange[], signal?: AbortSignal): Promise<Uint8Array[]> {
    const reads = ranges.filter(({ length }) => length > 0);
    if (reads.length < 2 || this.answersSeveral === false) {
      const bytes = await inParallel(reads, ({ offset, length }) => this.read(offset, length, signal));
      return this.inOrder(ranges, reads, bytes);
    }
    const groups = await inParallel(requestGroups(reads), async (group) => {
      if (group.length > 1 && this.answersSeveral !== false) {
        const parts = await getRanges(this.fetchFn, this.name, group, signal, this.validators);
        if (parts) {
          this.answersSeveral = true;
          return parts;
        }
        this.answersSeveral = false;
      }
      return inParallel(group, ({ offset, length }) => this.read(offset, length, signal));
    });
    return this.inOrder(ranges, reads, groups.flat());
  }

  // The bytes of `ranges`, given those of its non-empty `reads`.
  private inOrder(ranges: ByteRange[], reads: ByteRange[], bytes: Uint8Array[]): Uint8Array[] {
    let next = 0;
    return ranges.map((range) => (range === reads[next] ? bytes[next++]! : new Uint8Array(0)));
  }
}
