// A loopback HTTP server over a few files, for tests that need a plain static host.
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

// Serves `files` ({ url path: absolute path or bytes }) on 127.0.0.1, honouring
// single byte ranges unless `ignoreRange`, and keeps a log of requests. No
// validators and no CORS headers: what a bare static host sends.
export async function serveFiles(
  files: Record<string, string | Uint8Array>,
  { ignoreRange = false } = {},
): Promise<FileServer> {
  const log: LoggedRequest[] = [];
  const bodies = new Map<string, Uint8Array>();
  const put = (path: string, file: string | Uint8Array) =>
    bodies.set(path, typeof file === 'string' ? readFileSync(file) : file);
  for (const [path, file] of Object.entries(files)) put(path, file);
  const server = createServer((req: IncomingMessage, res: ServerResponse) => {
    const path = new URL(req.url ?? '/', 'http://127.0.0.1').pathname;
    log.push({ path, range: req.headers.range, ifRange: req.headers['if-range'] as string | undefined });
    const body = bodies.get(path);
    if (body === undefined) {
      res.writeHead(404).end();
      return;
    }
    const type = TYPES.find(([pattern]) => pattern.test(path))?.[1] ?? 'application/octet-stream';
    const range = /^bytes=(\d+)-(\d+)?$/.exec(req.headers.range ?? '');
    if (!range || ignoreRange) {
      res.writeHead(200, {
        'Content-Type': type,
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
      'Content-Type': type,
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
