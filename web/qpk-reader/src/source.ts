// Where an archive's bytes come from: memory, a Blob, or a URL read with HTTP range
// requests. Each source knows its size and reads byte ranges; every failure,
// including an abort, rejects with QpkError naming the source and the range.
import { QpkError } from './error.js';

export interface ByteSource {
  // Names the source in messages: the URL, or what kind of object it is.
  readonly name: string;
  readonly size: number;
  // → exactly the `length` bytes at `offset`; the range lies inside the source.
  read(offset: number, length: number, signal?: AbortSignal): Promise<Uint8Array>;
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
    if (cause instanceof QpkError) throw cause;
    throwIfAborted(signal, what);
    const hint =
      cause instanceof TypeError && crossOrigin(url) ? ` (the server may not send CORS headers: ${CORS_NEEDS})` : '';
    throw new QpkError(`${what} failed: ${String(cause)}${hint}`, { cause });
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

// Reads a URL with one ranged GET per read, each asking for the version the first
// response described (If-Range) and refusing any other.
export class HttpSource implements ByteSource {
  readonly size: number;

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
}
