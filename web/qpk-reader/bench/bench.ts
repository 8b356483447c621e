// Prints, for a cell-like and a portal-like sample archive, the time to the first
// entry and the entries/s and MB/s decoded by this reader in Node and in headless
// Chromium (over HTTP from a loopback server), next to the C++ reader on the same
// archive; then the two zstd decoders on the same frames, and their bundle sizes.
//
//   npm run bench                          (QPK_BIN_DIR: where dat2qpk, qpk and
//                                          make_sample_dats are; QPK_BENCH_SCALE=N
//                                          divides the entry counts by N)
import { execFile, execFileSync, spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { gzipSync } from 'node:zlib';
import { build } from 'esbuild';

import { bin, launchChromium, listEntries, serveFiles, tempDir } from 'qpk-testing';

import { decoders, type DecoderRow, type ReaderRow } from './measure.js';

// The package's folder, from test-dist/bench where this runs.
const root = fileURLToPath(new URL('../..', import.meta.url));
const run = promisify(execFile);
const scale = Number(process.env['QPK_BENCH_SCALE'] ?? 1);
const work = tempDir();

// Cell-like: many entries of a few hundred bytes; portal-like: fewer of ~11 KiB.
interface Sample {
  name: string;
  dat: string;
  args: string[];
  archive: string;
  bytes: Uint8Array;
}
const samples: Sample[] = [
  {
    name: 'cell-like',
    dat: 'client_cell_1.dat',
    args: ['--portal-entries', '0', '--cell-entries', String(Math.round(100_000 / scale))],
  },
  {
    name: 'portal-like',
    dat: 'client_portal.dat',
    args: ['--portal-entries', String(Math.round(4_000 / scale)), '--cell-entries', '0'],
  },
].map((sample) => ({ ...sample, archive: '', bytes: new Uint8Array(0) }));
for (const sample of samples) {
  const dir = join(work, sample.name);
  execFileSync(bin('make_sample_dats'), ['--seed', '1', ...sample.args, dir], { stdio: 'ignore' });
  sample.archive = join(dir, 'full.qpk');
  execFileSync(bin('dat2qpk'), ['--profile', 'full', join(dir, sample.dat), sample.archive], { stdio: 'ignore' });
  sample.bytes = new Uint8Array(readFileSync(sample.archive));
}

// Runs `args` → the best wall time of `rounds` runs, in ms.
function timeProcess(args: string[], rounds: number): number {
  let best = Infinity;
  for (let i = 0; i < rounds; ++i) {
    const start = performance.now();
    const run = spawnSync(args[0]!, args.slice(1), { stdio: 'ignore' });
    if (run.status !== 0) throw new Error(`${args.join(' ')} failed`);
    best = Math.min(best, performance.now() - start);
  }
  return best;
}

// The C++ reader: `qpk extract` of the first entry in index order (start, open,
// check, read) and `qpk verify` (open, check, decode every entry).
function cpp(sample: Sample): ReaderRow {
  const first = listEntries(sample.archive)[0]!;
  const firstEntryMs = timeProcess(
    [bin('qpk'), 'extract', '-o', '/dev/null', sample.archive, first.namespace, first.file_id],
    5,
  );
  const verifyMs = timeProcess([bin('qpk'), 'verify', sample.archive], 3);
  const archive = listEntries(sample.archive);
  const bytes = archive.reduce((sum, e) => sum + e.uncompressed_size, 0);
  return {
    firstEntryMs,
    entriesPerSecond: archive.length / (verifyMs / 1000),
    mbPerSecond: bytes / 1048576 / (verifyMs / 1000),
    requests: '-',
  };
}

// Bundles `code` for the browser → its minified size and gzip size.
async function bundled(code: string, outfile?: string): Promise<{ min: number; gzip: number }> {
  const result = await build({
    stdin: { contents: code, resolveDir: root, sourcefile: 'entry.ts', loader: 'ts' },
    bundle: true,
    minify: true,
    format: 'esm',
    platform: 'browser',
    target: 'es2022',
    write: Boolean(outfile),
    ...(outfile ? { outfile } : { outdir: work }),
    logLevel: 'error',
  });
  const bytes = outfile ? readFileSync(outfile) : result.outputFiles![0]!.contents;
  return { min: bytes.length, gzip: gzipSync(bytes, { level: 9 }).length };
}

const measureBundle = join(work, 'measure.js');
await bundled(`export * from './bench/measure.ts';`, measureBundle);
const files: Record<string, string | Uint8Array> = {
  '/index.html': Buffer.from('<!doctype html><title>bench</title>'),
  '/measure.js': measureBundle,
};
for (const sample of samples) files[`/${sample.name}.qpk`] = sample.archive;
const server = await serveFiles(files);
const browser = await launchChromium(tempDir());

const rows: [string, string, ReaderRow][] = [];
const decoderRows: [string, string, DecoderRow][] = [];
try {
  for (const sample of samples) {
    const url = `${server.base}/${sample.name}.qpk`;
    const label = `${sample.name} (${listEntries(sample.archive).length} entries, ${(sample.bytes.length / 1048576).toFixed(1)} MiB)`;
    rows.push([label, 'C++ qpk extract / verify', cpp(sample)]);
    // A fresh Node process for each archive, so that its open is as cold as a page's.
    const first = listEntries(sample.archive)[0]!;
    const call = `reader('${url}', '${first.namespace}', ${first.file_id})`;
    const script = `import { reader } from './test-dist/bench/measure.js'; console.log(JSON.stringify(await ${call}));`;
    const child = await run(process.execPath, ['--input-type=module', '-e', script], { cwd: root });
    rows.push([label, 'Node', JSON.parse(child.stdout) as ReaderRow]);
    // A fresh page for each archive, so that its first open is a cold one.
    const page = await browser.newPage();
    await page.goto(`${server.base}/index.html`);
    const inPage = (url: string, namespace: string, fileId: number) =>
      page.evaluate(
        `(async () => (await import('/measure.js')).reader(${JSON.stringify(url)}, ${JSON.stringify(namespace)}, ${fileId}))()`,
      ) as Promise<ReaderRow>;
    rows.push([label, 'Chromium', await inPage(url, first.namespace, Number(first.file_id))]);
    for (const row of await decoders(sample.bytes)) decoderRows.push([sample.name, 'Node', row]);
    const fetched = `new Uint8Array(await (await fetch('${url}')).arrayBuffer())`;
    const browserDecoders = (await page.evaluate(
      `(async () => (await import('/measure.js')).decoders(${fetched}))()`,
    )) as DecoderRow[];
    for (const row of browserDecoders) decoderRows.push([sample.name, 'Chromium', row]);
    await page.close();
  }
} finally {
  await browser.close();
  await server.close();
}

const pad = (text: unknown, width: number) => String(text).padEnd(width);
const num = (value: number | string | undefined, digits = 0) =>
  typeof value === 'number' ? value.toFixed(digits) : value;
console.log(
  `${pad('archive', 40)}${pad('reader', 26)}${pad('first entry ms', 16)}${pad('entries/s', 12)}${pad('MB/s', 8)}requests`,
);
for (const [label, who, r] of rows) {
  console.log(
    `${pad(label, 40)}${pad(who, 26)}${pad(num(r.firstEntryMs, 1), 16)}${pad(num(r.entriesPerSecond), 12)}${pad(num(r.mbPerSecond, 1), 8)}${r.requests}`,
  );
}
console.log('\nzstd decoders on every compressed entry (best of 3)');
console.log(
  `${pad('archive', 14)}${pad('runtime', 10)}${pad('decoder', 10)}${pad('frames', 8)}${pad('frames/s', 10)}MB/s`,
);
for (const [name, runtime, r] of decoderRows) {
  console.log(
    `${pad(name, 14)}${pad(runtime, 10)}${pad(r.decoder, 10)}${pad(r.frames, 8)}${pad(num(r.framesPerSecond), 10)}${num(r.mbPerSecond, 1)}`,
  );
}
console.log('\nbundle sizes (minified, esbuild; gzip -9)');
for (const [what, code] of <[string, string][]>[
  ['zstddec alone', `export { ZSTDDecoder } from 'zstddec';`],
  ['fzstd alone', `export { decompress } from 'fzstd';`],
  ['qpk-reader with zstddec', `export * from 'qpk-reader';`],
]) {
  const size = await bundled(code);
  console.log(`${pad(what, 26)}${pad(`${size.min} B`, 12)}${size.gzip} B gzip`);
}
