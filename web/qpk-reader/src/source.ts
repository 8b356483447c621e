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

// What one ranged GET brought back: the asked-for part (206), or the whole file
// from a server that ignores `Range` (200).
type RangeReply = ({ kind: 'part'; bytes: Uint8Array; total: number } | { kind: 'whole'; bytes: Uint8Array }) & {
  validator: string | undefined;
};

// What tells one version of a file from the next: a strong ETag, else
// Last-Modified; undefined when the server sends neither.
function validatorOf(headers: Headers): string | undefined {
  const etag = headers.get('ETag');
  if (etag && !etag.startsWith('W/')) return etag;
  const modified = headers.get('Last-Modified');
  return modified ? `modified ${modified}` : undefined;
}

const CONTENT_RANGE = /^bytes (\d+)-(\d+)\/(\d+)$/;
const UNSATISFIED_RANGE = /^bytes \*\/(\d+)$/;

// Sends `GET url` for the `length` bytes at `offset`. With `shortOk`, a part that
// ends early at the end of the file is accepted (the header of a tiny file).
async function getRange(
  fetchFn: FetchFunction,
  url: string,
  offset: number,
  length: number,
  signal: AbortSignal | undefined,
  shortOk: boolean,
  ifRange?: string,
): Promise<RangeReply> {
  const what = `${url}: GET ${rangeText(offset, length)}`;
  throwIfAborted(signal, what);
  let response: Response;
  let bytes: Uint8Array;
  try {
    const headers: Record<string, string> = { Range: `bytes=${offset}-${offset + length - 1}` };
    // A changed file then comes back whole (200), not as a part of another version.
    if (ifRange !== undefined) headers['If-Range'] = ifRange;
    const init: RequestInit = { headers };
    // The first request tells whether the file changed: the browser's cache must
    // not answer it. Node's fetch has no such cache.
    if (shortOk && typeof caches !== 'undefined') init.cache = 'no-store';
    if (signal) init.signal = signal;
    response = await fetchFn(url, init);
    if (response.status === 416 && shortOk) {
      // Nothing at offset 0: the file is empty, and says its size in Content-Range.
      await response.body?.cancel();
      const total = UNSATISFIED_RANGE.exec(response.headers.get('Content-Range') ?? '');
      if (total?.[1] !== undefined) {
        return {
          kind: 'part',
          bytes: new Uint8Array(0),
          total: Number(total[1]),
          validator: validatorOf(response.headers),
        };
      }
    }
    if (response.status !== 200 && response.status !== 206) {
      await response.body?.cancel();
      throw new QpkError(`${what} answered ${response.status} ${response.statusText}`.trimEnd());
    }
    bytes = new Uint8Array(await response.arrayBuffer());
  } catch (cause) {
    if (cause instanceof QpkError) throw cause;
    throwIfAborted(signal, what);
    throw new QpkError(`${what} failed: ${String(cause)}`, { cause });
  }
  const validator = validatorOf(response.headers);
  if (response.status === 200) return { kind: 'whole', bytes, validator };

  const header = response.headers.get('Content-Range');
  const range = CONTENT_RANGE.exec(header ?? '');
  if (!range) {
    throw new QpkError(
      `${what} answered 206 with Content-Range ${JSON.stringify(header)}, not "bytes first-last/size"` +
        ' (a cross-origin server must expose Content-Range)',
    );
  }
  const [first, last, total] = [Number(range[1]), Number(range[2]), Number(range[3])];
  const fullLength = first === offset && last === offset + length - 1;
  const shortAtEnd = shortOk && first === offset && last === total - 1 && last < offset + length;
  if (!fullLength && !shortAtEnd) {
    throw new QpkError(`${what} answered with ${header}`);
  }
  if (bytes.length !== last - first + 1) {
    throw new QpkError(`${what} gave ${bytes.length} bytes for ${header}`);
  }
  return { kind: 'part', bytes, total, validator };
}

// Reads a URL with one ranged GET per read. When the server answers a read with the
// whole file instead, that copy serves every read after it.
export class HttpSource implements ByteSource {
  private whole: Uint8Array | undefined;

  private constructor(
    private readonly fetchFn: FetchFunction,
    readonly name: string,
    readonly size: number,
    // The first answer's validator, sent as If-Range with every later read.
    readonly validator: string | undefined,
  ) {}

  // Fetches the first `headLength` bytes → the head and the source for the rest; a
  // server that ignores `Range` gives the whole file at once, held in memory.
  static async open(
    fetchFn: FetchFunction,
    url: string,
    headLength: number,
    signal: AbortSignal | undefined,
  ): Promise<{ source: ByteSource; head: Uint8Array; validator: string | undefined }> {
    const reply = await getRange(fetchFn, url, 0, headLength, signal, true);
    if (reply.kind === 'whole') {
      return { source: new MemorySource(reply.bytes, url), head: reply.bytes, validator: undefined };
    }
    return {
      source: new HttpSource(fetchFn, url, reply.total, reply.validator),
      head: reply.bytes,
      validator: reply.validator,
    };
  }

  async read(offset: number, length: number, signal?: AbortSignal): Promise<Uint8Array> {
    if (this.whole) return this.whole.subarray(offset, offset + length);
    if (length === 0) return new Uint8Array(0);
    const reply = await getRange(this.fetchFn, this.name, offset, length, signal, false, this.validator);
    if (reply.kind === 'whole' && this.validator !== undefined) {
      throw new QpkError(`${this.name}: the archive changed on the server since it was opened; open it again`);
    }
    if (reply.kind === 'whole') {
      if (reply.bytes.length !== this.size) {
        throw new QpkError(`${this.name}: the archive changed from ${this.size} to ${reply.bytes.length} bytes`);
      }
      this.whole = reply.bytes;
      return reply.bytes.subarray(offset, offset + length);
    }
    if (this.validator !== undefined && reply.validator !== undefined && reply.validator !== this.validator) {
      throw new QpkError(`${this.name}: the archive changed on the server since it was opened; open it again`);
    }
    if (reply.total !== this.size) {
      throw new QpkError(`${this.name}: the archive changed from ${this.size} to ${reply.total} bytes`);
    }
    return reply.bytes;
  }
}
