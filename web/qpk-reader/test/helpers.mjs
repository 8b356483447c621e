// Shared by the tests: the project's programs, sample archives they write into a
// temporary directory, the bytes `qpk extract` gives, and a loopback file server.
import { execFile, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);
const repo = resolve(fileURLToPath(new URL('../../..', import.meta.url)));

// The directory of dat2qpk, qpk and make_sample_dats: $QPK_BIN_DIR, else the
// repository's Release build.
export const binDir = process.env.QPK_BIN_DIR ?? join(repo, 'build/release');

export function bin(name) {
  const path = join(binDir, name);
  if (!existsSync(path)) {
    throw new Error(`${path} is missing: build the programs first (scripts/test does) or set QPK_BIN_DIR`);
  }
  return path;
}

// A temporary directory removed when the process exits.
export function tempDir() {
  const dir = mkdtempSync(join(tmpdir(), 'qpk-reader-test-'));
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Writes sample DATs with `datArgs` and converts them under each profile →
// { profile: archive path }. `profiles` items are a profile name or
// [name, ...extra dat2qpk arguments]; `dats` names the DATs converted.
export function makeArchives(dir, datArgs, profiles, dats = ['client_portal.dat', 'client_cell_1.dat']) {
  execFileSync(bin('make_sample_dats'), [...datArgs, join(dir, 'dats')], { stdio: 'ignore' });
  const archives = {};
  for (const item of profiles) {
    const [profile, ...extra] = [item].flat();
    const out = join(dir, `${profile}.qpk`);
    const inputs = dats.map((name) => join(dir, 'dats', name));
    execFileSync(bin('dat2qpk'), ['--profile', profile, ...extra, ...inputs, out], { stdio: 'ignore' });
    archives[profile] = out;
  }
  return archives;
}

// The index as `qpk list --json` prints it.
export function listEntries(archive) {
  const out = execFileSync(bin('qpk'), ['list', '--json', archive], { encoding: 'utf8', maxBuffer: 1 << 28 });
  return out
    .trim()
    .split('\n')
    .map((line) => JSON.parse(line));
}

export function hexId(id) {
  return `0x${id.toString(16).toUpperCase().padStart(8, '0')}`;
}

// What `qpk extract` gives for each listed entry (or for `only`), keyed
// "namespace:0xID"; four extractions run at once.
export async function extractAll(archive, only) {
  const dir = tempDir();
  const entries = only ?? listEntries(archive).map((e) => ({ namespace: e.namespace, id: e.id }));
  const data = new Map();
  let next = 0;
  const worker = async () => {
    for (let i = next++; i < entries.length; i = next++) {
      const { namespace, id } = entries[i];
      const out = join(dir, `${i}.bin`);
      await run(bin('qpk'), ['extract', '-o', out, archive, namespace, id]);
      data.set(`${namespace}:${id}`, new Uint8Array(readFileSync(out)));
    }
  };
  await Promise.all([worker(), worker(), worker(), worker()]);
  return data;
}

// Serves the files of `files` ({ url path: absolute path or bytes }) on 127.0.0.1,
// honouring single byte ranges unless `ignoreRange`, and keeps a log of requests.
export async function serveFiles(files, { ignoreRange = false } = {}) {
  const log = [];
  const bodies = new Map(Object.entries(files).map(([path, file]) => [path, typeof file === 'string' ? readFileSync(file) : file]));
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    log.push({ path, range: req.headers.range });
    const body = bodies.get(path);
    if (body === undefined) {
      res.writeHead(404).end();
      return;
    }
    const type = path.endsWith('.html') ? 'text/html' : path.endsWith('.js') ? 'text/javascript' : 'application/octet-stream';
    const range = /^bytes=(\d+)-(\d+)?$/.exec(req.headers.range ?? '');
    if (!range || ignoreRange) {
      res.writeHead(200, { 'Content-Type': type, 'Content-Length': body.length, 'Accept-Ranges': ignoreRange ? 'none' : 'bytes' });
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
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const base = `http://127.0.0.1:${server.address().port}`;
  return { base, log, close: () => new Promise((done) => server.close(done)) };
}

// A fetch that counts its calls, for the request budget of each operation.
export function countingFetch() {
  const counted = (input, init) => {
    counted.calls.push(init?.headers?.Range ?? null);
    return fetch(input, init);
  };
  counted.calls = [];
  return counted;
}
