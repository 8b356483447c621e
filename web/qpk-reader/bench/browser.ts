// Loads the same entries three ways in headless Chromium with an emulated network
// (40 ms latency, 20 Mbit/s down), all from nginx on loopback, and prints the time,
// the requests and the bytes of each:
//   - qpk-reader on one archive (over HTTP/1.1 and over HTTP/2);
//   - every entry in a file of its own over HTTP/1.1;
//   - the same over HTTP/2 with TLS (a throwaway self-signed certificate the browser
//     is told to trust), with Cache-Control so that the browser cache keeps them.
// Workloads: the first entry after opening (the first in index order, as the other
// benchmark reads); one entry the index must be searched for; a scene of 300 entries (a landblock's
// cell records and 200 graphics objects and setups); the same scene after a reload.
// Every entry read is checked against `qpk extract` by SHA-256. Each workload runs
// QPK_BENCH_ROUNDS times (5), and the median run is printed.
//
//   npm run bench:browser     (QPK_BIN_DIR: where dat2qpk, qpk and make_sample_dats
//                              are; QPK_BENCH_CACHE: where the sample archive and the
//                              extracted files are kept between runs, by default
//                              ~/.cache/dat2qpk-bench; needs nginx and openssl)
import { execFile, execFileSync, spawn } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, renameSync, symlinkSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { homedir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import type { CDPSession, Page } from 'puppeteer-core';

import { bin, hexId, launchChromium, listEntries, tempDir } from 'qpk-testing';

import type * as Qpk from 'qpk-reader';

const run = promisify(execFile);
// The package's folder, from test-dist/bench where this runs.
const root = fileURLToPath(new URL('../..', import.meta.url));
const cacheDir = process.env['QPK_BENCH_CACHE'] ?? join(homedir(), '.cache', 'dat2qpk-bench');
const LATENCY_MS = 40;
const DOWN_BYTES_PER_S = (20 * 1000 * 1000) / 8;
const SCENE_SIZE = 300;
// Each workload runs this many times, the ways taking turns, and its median run
// is printed: one run of a workload on this loaded machine varies by tens of ms.
const ROUNDS = Number(process.env['QPK_BENCH_ROUNDS'] ?? 5);
const SCENE_OBJECTS = 200;

interface Name {
  namespace: string;
  fileId: number;
}

// The sample archive and the entries the workloads read, made once into the cache
// directory: the 80k-entry portal and 800k-entry cell samples converted `pruned`.
async function prepare(): Promise<{ archive: string; files: string; first: Name; scene: Name[] }> {
  mkdirSync(cacheDir, { recursive: true });
  const archive = join(cacheDir, 'pruned.qpk');
  if (!existsSync(archive)) {
    const dats = join(cacheDir, 'dats');
    console.log(`making the sample archive in ${cacheDir} (once)...`);
    execFileSync(
      bin('make_sample_dats'),
      ['--seed', '1', '--portal-entries', '80000', '--cell-entries', '800000', dats],
      {
        stdio: 'ignore',
      },
    );
    const inputs = ['client_portal.dat', 'client_cell_1.dat'].map((name) => join(dats, name));
    execFileSync(bin('dat2qpk'), ['--profile', 'pruned', ...inputs, `${archive}.part`], { stdio: 'ignore' });
    renameSync(`${archive}.part`, archive);
  }
  const workloadPath = join(cacheDir, 'workload.json');
  if (!existsSync(workloadPath)) {
    const listed = listEntries(archive);
    const first = { namespace: listed[0]!.namespace, fileId: Number(listed[0]!.file_id) };
    // The landblock whose cells and records number closest to a hundred, then
    // graphics objects and setups (three to one) spread evenly over their ids, as
    // the objects a landblock places are.
    const landblocks = new Map<number, Name[]>();
    for (const e of listed) {
      if (e.namespace !== 'eor/cell') continue;
      const id = Number(e.file_id);
      const block = id >>> 16;
      if (block === 0xffff) continue;
      if (!landblocks.has(block)) landblocks.set(block, []);
      landblocks.get(block)!.push({ namespace: e.namespace, fileId: id });
    }
    const cells = [...landblocks.values()].reduce((best, b) =>
      Math.abs(b.length - (SCENE_SIZE - SCENE_OBJECTS)) < Math.abs(best.length - (SCENE_SIZE - SCENE_OBJECTS))
        ? b
        : best,
    );
    const ofType = (type: string) =>
      listed.filter((e) => e.namespace === 'eor/portal' && e.file_type === type).map((e) => Number(e.file_id));
    const [objects, setups] = [ofType('0x01'), ofType('0x02')];
    const wanted = SCENE_SIZE - cells.length;
    const spread = (ids: number[], n: number) =>
      Array.from({ length: n }, (_, i) => ({
        namespace: 'eor/portal',
        fileId: ids[Math.floor((i * ids.length) / n)]!,
      }));
    const objectCount = Math.round((wanted * 3) / 4);
    const scene = [...cells, ...spread(objects, objectCount), ...spread(setups, wanted - objectCount)];
    writeFileSync(workloadPath, JSON.stringify({ first, scene }));
  }
  const { first, scene } = JSON.parse(readFileSync(workloadPath, 'utf8')) as { first: Name; scene: Name[] };
  // Each entry the workloads read, as `qpk extract` writes it, two at a time.
  const files = join(cacheDir, 'files');
  const names = [first, ...scene];
  let next = 0;
  const worker = async () => {
    for (let i = next++; i < names.length; i = next++) {
      const { namespace, fileId } = names[i]!;
      const out = join(files, filePath({ namespace, fileId }));
      if (existsSync(out)) continue;
      mkdirSync(dirname(out), { recursive: true });
      await run(bin('qpk'), ['extract', '-o', `${out}.part`, archive, namespace, hexId(fileId)]);
      renameSync(`${out}.part`, out);
    }
  };
  await Promise.all([worker(), worker()]);
  return { archive, files, first, scene };
}

function filePath({ namespace, fileId }: Name): string {
  return `${namespace}/${hexId(fileId)}`;
}

function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const server = createServer();
    server.on('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address() as { port: number };
      server.close(() => done(port));
    });
  });
}

// nginx on loopback from a temporary directory: HTTP/1.1 on one port, HTTP/2 with
// TLS on another → the two base URLs, the certificate's SPKI hash, and a stop.
async function startNginx(archive: string, files: string, extra: Record<string, string>) {
  const dir = tempDir();
  const www = join(dir, 'www');
  mkdirSync(www);
  symlinkSync(archive, join(www, 'archive.qpk'));
  symlinkSync(files, join(www, 'files'));
  for (const [name, path] of Object.entries(extra)) symlinkSync(path, join(www, name));
  writeFileSync(
    join(www, 'bench.html'),
    '<!doctype html><meta charset="utf-8"><title>bench</title><script type="module">' +
      "import * as qpk from './qpk-reader.browser.js'; window.qpk = qpk; window.ready = true;</script>",
  );
  symlinkSync(join(root, 'dist', 'qpk-reader.browser.js'), join(www, 'qpk-reader.browser.js'));
  execFileSync(
    'openssl',
    [
      'req',
      '-x509',
      '-newkey',
      'ec',
      '-pkeyopt',
      'ec_paramgen_curve:prime256v1',
      '-nodes',
      '-days',
      '1',
      '-subj',
      '/CN=127.0.0.1',
      '-addext',
      'subjectAltName=IP:127.0.0.1',
      '-keyout',
      join(dir, 'key.pem'),
      '-out',
      join(dir, 'cert.pem'),
    ],
    { stdio: 'ignore' },
  );
  const spki = createHash('sha256')
    .update(new X509Certificate(readFileSync(join(dir, 'cert.pem'))).publicKey.export({ type: 'spki', format: 'der' }))
    .digest('base64');
  const [h1, h2] = [await freePort(), await freePort()];
  const site = `
    root ${www};
    disable_symlinks off;
    location /files/ { add_header Cache-Control "public, max-age=31536000, immutable"; }`;
  writeFileSync(
    join(dir, 'nginx.conf'),
    `daemon off;
     worker_processes 1;
     ${process.getuid?.() === 0 ? 'user root;' : ''}
     pid ${dir}/nginx.pid;
     error_log ${dir}/error.log;
     events { worker_connections 512; }
     http {
       access_log off;
       client_body_temp_path ${dir}/body; proxy_temp_path ${dir}/proxy; fastcgi_temp_path ${dir}/fastcgi;
       uwsgi_temp_path ${dir}/uwsgi; scgi_temp_path ${dir}/scgi;
       types { text/html html; text/javascript js; }
       default_type application/octet-stream;
       keepalive_requests 100000;
       server { listen 127.0.0.1:${h1}; ${site} }
       server {
         listen 127.0.0.1:${h2} ssl http2;
         ssl_certificate ${dir}/cert.pem; ssl_certificate_key ${dir}/key.pem;
         ${site}
       }
     }`,
  );
  const nginx = spawn('nginx', ['-p', dir, '-c', join(dir, 'nginx.conf'), '-e', join(dir, 'error.log')], {
    stdio: 'inherit',
  });
  const exited = new Promise((done) => nginx.on('exit', done));
  // Ready when both ports answer.
  for (let tries = 0; ; ++tries) {
    const ok = await fetch(`http://127.0.0.1:${h1}/bench.html`).then(
      (r) => r.ok,
      () => false,
    );
    if (ok) break;
    if (tries > 100) throw new Error(`nginx did not start: ${readFileSync(join(dir, 'error.log'), 'utf8')}`);
    await new Promise((done) => setTimeout(done, 50));
  }
  return {
    http1: `http://127.0.0.1:${h1}`,
    http2: `https://127.0.0.1:${h2}`,
    spki,
    stop: async () => {
      nginx.kill('SIGQUIT');
      await exited;
    },
  };
}

// Requests that went to the network for the archive or the files, and their bytes
// on the wire (headers included), counted from `start()`.
function watchNetwork(session: CDPSession) {
  const wanted = new Set<string>();
  const fromCache = new Set<string>();
  let requests = 0;
  let bytes = 0;
  const protocols = new Set<string>();
  session.on('Network.requestWillBeSent', (e) => {
    if (/\/(archive\.qpk|files\/|crossover-)/.test(e.request.url)) wanted.add(e.requestId);
  });
  session.on('Network.requestServedFromCache', (e) => fromCache.add(e.requestId));
  session.on('Network.responseReceived', (e) => {
    if (!wanted.has(e.requestId)) return;
    if (e.response.fromDiskCache || e.response.fromPrefetchCache || e.response.fromServiceWorker) {
      fromCache.add(e.requestId);
    }
    if (e.response.protocol) protocols.add(e.response.protocol);
  });
  session.on('Network.loadingFinished', (e) => {
    if (!wanted.has(e.requestId) || fromCache.has(e.requestId)) return;
    requests += 1;
    bytes += e.encodedDataLength;
  });
  return {
    start() {
      requests = 0;
      bytes = 0;
      protocols.clear();
    },
    read: () => ({ requests, bytes, protocols: [...protocols].join(',') }),
  };
}

type Method = 'qpk-reader' | 'files';

// In the page: loads `names` with `method` from `base` → the time taken and the
// SHA-256 of each entry.
async function loadInPage(method: Method, base: string, names: Name[]) {
  const { QpkArchive } = (window as unknown as { qpk: typeof Qpk }).qpk;
  const hex = async (bytes: Uint8Array) =>
    Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes as Uint8Array<ArrayBuffer>)), (b) =>
      b.toString(16).padStart(2, '0'),
    ).join('');
  const start = performance.now();
  let data: Uint8Array[];
  if (method === 'qpk-reader') {
    const archive = await QpkArchive.open(`${base}/archive.qpk`);
    data = await archive.readMany(names);
  } else {
    const path = (n: Name) => `${n.namespace}/0x${n.fileId.toString(16).toUpperCase().padStart(8, '0')}`;
    data = await Promise.all(
      names.map(async (n) => {
        const response = await fetch(`${base}/files/${path(n)}`);
        if (!response.ok) throw new Error(`${path(n)}: ${response.status}`);
        return new Uint8Array(await response.arrayBuffer());
      }),
    );
  }
  const ms = performance.now() - start;
  return { ms, hashes: await Promise.all(data.map(hex)) };
}

// Cell-only archives whose index is about each of these sizes, for where fetching
// the whole index at open starts to cost more than paging it.
const CROSSOVER_INDEX_KIB = [128, 256, 512, 1024, 2048, 4096];
const CROSSOVER_READS = 50;

function crossoverArchives(): Record<string, string> {
  const out: Record<string, string> = {};
  for (const kib of CROSSOVER_INDEX_KIB) {
    const path = join(cacheDir, `crossover-${kib}.qpk`);
    if (!existsSync(path)) {
      const dats = join(cacheDir, `crossover-${kib}`);
      const entries = Math.round((kib * 1024) / 60);
      execFileSync(
        bin('make_sample_dats'),
        ['--seed', '2', '--portal-entries', '0', '--cell-entries', String(entries), dats],
        {
          stdio: 'ignore',
        },
      );
      execFileSync(bin('dat2qpk'), ['--profile', 'pruned', join(dats, 'client_cell_1.dat'), `${path}.part`], {
        stdio: 'ignore',
      });
      renameSync(`${path}.part`, path);
    }
    out[`crossover-${kib}.qpk`] = path;
  }
  return out;
}

// In the page: opens `url` with the index whole or paged, and reads `names`, one
// then the rest together → the time of each.
async function openAndRead(url: string, whole: boolean, names: Name[]) {
  const { QpkArchive } = (window as unknown as { qpk: typeof Qpk }).qpk;
  const start = performance.now();
  const archive = await QpkArchive.open(url, { cache: null, wholeIndexBytes: whole ? Number.MAX_SAFE_INTEGER : 0 });
  await archive.readMany(names.slice(0, 1));
  const first = performance.now() - start;
  await archive.readMany(names.slice(1));
  return { first, all: performance.now() - start };
}

interface CrossoverRow {
  name: string;
  entries: number;
  whole: { first: number; all: number };
  paged: { first: number; all: number };
}

interface Row {
  way: string;
  workload: string;
  ms: number;
  requests: number;
  bytes: number;
  protocols: string;
}

async function main() {
  const { archive, files, first, scene } = await prepare();
  const expected = new Map<string, string>();
  for (const name of [first, ...scene]) {
    expected.set(
      filePath(name),
      createHash('sha256')
        .update(readFileSync(join(files, filePath(name))))
        .digest('hex'),
    );
  }
  const crossover = crossoverArchives();
  const server = await startNginx(archive, files, crossover);
  const browser = await launchChromium(join(tempDir(), 'profile'), [
    `--ignore-certificate-errors-spki-list=${server.spki}`,
  ]);
  const runs: Row[] = [];
  const crossoverRows: CrossoverRow[] = [];
  let mismatches = 0;
  try {
    const ways: { way: string; method: Method; base: string }[] = [
      { way: 'qpk-reader, HTTP/1.1', method: 'qpk-reader', base: server.http1 },
      { way: 'qpk-reader, HTTP/2', method: 'qpk-reader', base: server.http2 },
      { way: 'per-file, HTTP/1.1', method: 'files', base: server.http1 },
      { way: 'per-file, HTTP/2', method: 'files', base: server.http2 },
    ];
    for (let round = 0; round < ROUNDS; ++round) {
      for (const { way, method, base } of ways) {
        // Each workload but the warm one starts in a browser context of its own, with
        // empty caches; the warm one reloads the page of the cold scene.
        const measure = async (page: Page, watch: ReturnType<typeof watchNetwork>, workload: string, names: Name[]) => {
          await page.waitForFunction(() => (window as unknown as { ready?: boolean }).ready === true);
          watch.start();
          const { ms, hashes } = await page.evaluate(loadInPage, method, base, names);
          // Let the last loadingFinished events arrive.
          await new Promise((done) => setTimeout(done, 200));
          hashes.forEach((hash, i) => {
            if (hash !== expected.get(filePath(names[i]!))) {
              mismatches += 1;
              console.error(`${way}, ${workload}: ${filePath(names[i]!)} differs from qpk extract`);
            }
          });
          runs.push({ way, workload, ms, ...watch.read() });
        };
        const fresh = async () => {
          const context = await browser.createBrowserContext();
          const page = await context.newPage();
          const session = await page.createCDPSession();
          await session.send('Network.enable');
          const watch = watchNetwork(session);
          await page.emulateNetworkConditions({
            offline: false,
            latency: LATENCY_MS,
            download: DOWN_BYTES_PER_S,
            upload: -1,
          });
          await page.goto(`${base}/bench.html`);
          return { context, page, watch };
        };
        {
          const { context, page, watch } = await fresh();
          await measure(page, watch, 'first entry', [first]);
          await context.close();
        }
        {
          // An entry the index must be searched for: the scene's first cell record.
          const { context, page, watch } = await fresh();
          await measure(page, watch, 'one looked-up entry', [scene[0]!]);
          await context.close();
        }
        {
          const { context, page, watch } = await fresh();
          await measure(page, watch, `scene of ${scene.length}, cold`, scene);
          await page.reload();
          await measure(page, watch, `scene of ${scene.length}, warm`, scene);
          await context.close();
        }
      }
    }
    // Whole index at open against paged, on HTTP/1.1: one entry from the middle of
    // the index, then 50 spread over it.
    for (const [name, path] of Object.entries(crossover)) {
      const listed = listEntries(path);
      const pick = (i: number) => ({ namespace: listed[i]!.namespace, fileId: Number(listed[i]!.file_id) });
      const names = [
        pick(listed.length >> 1),
        ...Array.from({ length: CROSSOVER_READS }, (_, i) => pick(Math.floor((i * listed.length) / CROSSOVER_READS))),
      ];
      const row: CrossoverRow = {
        name,
        entries: listed.length,
        whole: { first: 0, all: 0 },
        paged: { first: 0, all: 0 },
      };
      for (const mode of ['whole', 'paged'] as const) {
        const context = await browser.createBrowserContext();
        const page = await context.newPage();
        await page.emulateNetworkConditions({
          offline: false,
          latency: LATENCY_MS,
          download: DOWN_BYTES_PER_S,
          upload: -1,
        });
        await page.goto(`${server.http1}/bench.html`);
        await page.waitForFunction(() => (window as unknown as { ready?: boolean }).ready === true);
        row[mode] = await page.evaluate(openAndRead, `${server.http1}/${name}`, mode === 'whole', names);
        await context.close();
      }
      crossoverRows.push(row);
    }
  } finally {
    await browser.close();
    await server.stop();
  }

  // The median run of each way and workload, in the order first run.
  const rows: Row[] = [];
  for (const { way, workload } of runs.slice(0, runs.length / ROUNDS)) {
    const all = runs.filter((r) => r.way === way && r.workload === workload).sort((a, b) => a.ms - b.ms);
    rows.push(all[Math.floor(all.length / 2)]!);
  }
  console.log(
    `\n${archive}: ${readFileSync(archive).length} bytes; ${LATENCY_MS} ms latency, ` +
      `${(DOWN_BYTES_PER_S * 8) / 1e6} Mbit/s down; the median of ${ROUNDS} runs each\n`,
  );
  const pad = (text: string, width: number) => text.padEnd(width);
  console.log(
    `${pad('way', 24)}${pad('workload', 24)}${'ms'.padStart(9)}${'requests'.padStart(10)}${'bytes'.padStart(12)}  protocol`,
  );
  for (const r of rows) {
    console.log(
      `${pad(r.way, 24)}${pad(r.workload, 24)}${r.ms.toFixed(0).padStart(9)}${String(r.requests).padStart(10)}` +
        `${String(r.bytes).padStart(12)}  ${r.protocols}`,
    );
  }
  const get = (way: string, workload: string) => rows.find((r) => r.way === way && r.workload.startsWith(workload))!;
  console.log('');
  for (const reader of ['qpk-reader, HTTP/1.1', 'qpk-reader, HTTP/2']) {
    const firstEntry = get(reader, 'first entry');
    const cold = get(reader, 'scene of');
    const warm = rows.find((r) => r.way === reader && r.workload.endsWith('warm'))!;
    const h1 = get('per-file, HTTP/1.1', 'scene of');
    const h2 = get('per-file, HTTP/2', 'scene of');
    const lookup = get(reader, 'one looked-up');
    console.log(`${reader}:`);
    console.log(
      `  first entry: ${firstEntry.requests} requests (goal ≤ 4 round trips), ` +
        `${(firstEntry.bytes / 1024).toFixed(1)} KiB (goal ≤ 256 KiB)`,
    );
    console.log(`  one looked-up entry: ${lookup.requests} requests, ${(lookup.bytes / 1024).toFixed(1)} KiB`);
    console.log(`  cold scene vs per-file HTTP/2: ${(h2.ms / cold.ms).toFixed(2)}× as fast (goal ≥ 1)`);
    console.log(`  cold scene vs per-file HTTP/1.1: ${(h1.ms / cold.ms).toFixed(2)}× as fast (goal ≥ 3)`);
    console.log(
      `  warm scene: ${warm.requests} requests (goal ≤ 1), ${(cold.ms / warm.ms).toFixed(1)}× as fast as cold (goal ≥ 10)`,
    );
  }
  console.log(`\nwhole index at open against paged (HTTP/1.1): ms to the first entry / to ${CROSSOVER_READS} more`);
  for (const r of crossoverRows) {
    const kib = ((r.entries * 60) / 1024).toFixed(0);
    console.log(
      `  index ${kib.padStart(5)} KiB (${String(r.entries).padStart(6)} entries): ` +
        `whole ${r.whole.first.toFixed(0).padStart(5)} / ${r.whole.all.toFixed(0).padStart(5)}   ` +
        `paged ${r.paged.first.toFixed(0).padStart(5)} / ${r.paged.all.toFixed(0).padStart(5)}`,
    );
  }
  console.log(`\nentries differing from qpk extract: ${mismatches}`);
  if (mismatches > 0) process.exitCode = 1;
}

await main();
