// A loopback HTTP server over a few files, for tests that need a plain static host.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer, type IncomingMessage, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';

export interface LoggedRequest {
  path: string;
  range: string | undefined;
  ifRange: string | undefined;
}

export interface FileServer {
  base: string;
  log: LoggedRequest[];
  // Puts `body` (a path or bytes) at `path`, in place of what was there.
  put(path: string, body: string | Uint8Array): void;
  close(): Promise<void>;
}

const TYPES: [RegExp, string][] = [
  [/\.html$/, 'text/html'],
  [/\.js$/, 'text/javascript'],
  [/\.css$/, 'text/css'],
];

export interface FileServerOptions {
  // Answers every request with the whole file.
  ignoreRange?: boolean;
  // The validators each response carries: a strong or a weak ETag (both with
  // Last-Modified), only Last-Modified, or none.
  validators?: 'strong' | 'weak' | 'date' | 'none';
  // Sends the whole file when If-Range names another version (as static hosts do).
  honourIfRange?: boolean;
  // Answers several ranges in one request with a multipart/byteranges body, as
  // nginx does; without it a request for several ranges gets the whole file.
  multiRange?: boolean;
}

interface Body {
  bytes: Uint8Array;
  etag: string;
  lastModified: string;
}

// Serves `files` ({ url path: absolute path or bytes }) on 127.0.0.1, honouring
// single byte ranges unless `ignoreRange`, and keeps a log of requests. By default
// no validators and no CORS headers: what a bare static host sends.
export async function serveFiles(
  files: Record<string, string | Uint8Array>,
  { ignoreRange = false, validators = 'none', honourIfRange = true, multiRange = false }: FileServerOptions = {},
): Promise<FileServer> {
  const log: LoggedRequest[] = [];
  const bodies = new Map<string, Body>();
  let version = 0;
  const put = (path: string, file: string | Uint8Array) => {
    const bytes = typeof file === 'string' ? readFileSync(file) : file;
    // Each file put is a new version, a second later than the one before.
    version += 1;
    bodies.set(path, {
      bytes,
      etag: `"${createHash('sha256').update(bytes).digest('hex').slice(0, 16)}"`,
      lastModified: new Date(Date.UTC(2026, 0, 1) + version * 1000).toUTCString(),
    });
  };
  for (const [path, file] of Object.entries(files)) put(path, file);
  const server = createServer((req: IncomingMessage, res: ServerResponse) => {
    const path = new URL(req.url ?? '/', 'http://127.0.0.1').pathname;
    log.push({ path, range: req.headers.range, ifRange: req.headers['if-range'] as string | undefined });
    const file = bodies.get(path);
    if (file === undefined) {
      res.writeHead(404).end();
      return;
    }
    const body = file.bytes;
    const headers: Record<string, string | number> = {
      'Content-Type': TYPES.find(([pattern]) => pattern.test(path))?.[1] ?? 'application/octet-stream',
    };
    if (validators === 'strong' || validators === 'weak') {
      headers['ETag'] = validators === 'weak' ? `W/${file.etag}` : file.etag;
    }
    if (validators !== 'none') headers['Last-Modified'] = file.lastModified;
    const ifRange = req.headers['if-range'];
    const sameVersion =
      ifRange === undefined ||
      !honourIfRange ||
      (validators === 'strong' && ifRange === file.etag) ||
      (validators !== 'none' && ifRange === file.lastModified);
    const several = /^bytes=\d+-\d+(,\d+-\d+)+$/.test(req.headers.range ?? '');
    if (several && multiRange && !ignoreRange && sameVersion) {
      const boundary = '0123456789abcdef';
      const chunks: Uint8Array[] = [];
      for (const spec of req.headers.range!.slice('bytes='.length).split(',')) {
        const [first, last] = spec.split('-').map(Number) as [number, number];
        const end = Math.min(last, body.length - 1);
        chunks.push(
          Buffer.from(
            `\r\n--${boundary}\r\nContent-Type: application/octet-stream\r\n` +
              `Content-Range: bytes ${first}-${end}/${body.length}\r\n\r\n`,
          ),
          body.subarray(first, end + 1),
        );
      }
      chunks.push(Buffer.from(`\r\n--${boundary}--\r\n`));
      const multipart = Buffer.concat(chunks);
      res.writeHead(206, {
        ...headers,
        'Content-Type': `multipart/byteranges; boundary=${boundary}`,
        'Content-Length': multipart.length,
      });
      res.end(multipart);
      return;
    }
    const range = /^bytes=(\d+)-(\d+)?$/.exec(req.headers.range ?? '');
    if (!range || ignoreRange || !sameVersion) {
      res.writeHead(200, {
        ...headers,
        'Content-Length': body.length,
        'Accept-Ranges': ignoreRange ? 'none' : 'bytes',
      });
      res.end(body);
      return;
    }
    const first = Number(range[1]);
    const last = Math.min(range[2] === undefined ? body.length - 1 : Number(range[2]), body.length - 1);
    if (first >= body.length) {
      res.writeHead(416, { 'Content-Range': `bytes */${body.length}` }).end();
      return;
    }
    res.writeHead(206, {
      ...headers,
      'Content-Length': last - first + 1,
      'Content-Range': `bytes ${first}-${last}/${body.length}`,
    });
    res.end(body.subarray(first, last + 1));
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  return {
    base,
    log,
    put,
    close: () => new Promise((done) => server.close(() => done())),
  };
}
