// The package as a user gets it: `npm pack`, installed into a scratch project,
// imported in Node and bundled by esbuild for the browser; both read an archive
// as `qpk extract` gives it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, test } from 'node:test';
import { build } from 'esbuild';

import { extractAll, listEntries, makeArchives, tempDir } from 'qpk-testing';

const packageDir = fileURLToPath(new URL('../..', import.meta.url));
let scratch: string;
let tarball: string[];
let archive: string;

// What the scratch project runs: the first and the last entry of an archive, as
// hex SHA-256 digests keyed "namespace:0xID".
const READ_TWO = `
import { QpkArchive } from 'qpk-reader';
const hex = (digest) => [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
export async function readTwo(bytes) {
  const archive = await QpkArchive.open(bytes);
  const all = archive.entries();
  const out = {};
  for (const entry of [all[0], all.at(-1)]) {
    const data = await archive.readEntry(entry);
    const digest = await crypto.subtle.digest('SHA-256', data);
    const id = '0x' + entry.fileId.toString(16).toUpperCase().padStart(8, '0');
    out[entry.namespace + ':' + id] = hex(digest);
  }
  return out;
}
`;

before(() => {
  const dir = tempDir();
  archive = makeArchives(dir, ['--seed', '4', '--portal-entries', '30', '--cell-entries', '100'], ['full'])['full']!;
  // The prepack script (version check, build) prints before the JSON does.
  const output = execFileSync('npm', ['pack', '--json', '--pack-destination', dir], {
    cwd: packageDir,
    encoding: 'utf8',
  });
  const packed = JSON.parse(output.slice(output.indexOf('[\n'))) as { filename: string; files: { path: string }[] }[];
  tarball = packed[0]!.files.map((f) => f.path).sort();
  scratch = join(dir, 'scratch');
  mkdirSync(scratch);
  writeFileSync(join(scratch, 'package.json'), JSON.stringify({ name: 'scratch', private: true, type: 'module' }));
  execFileSync('npm', ['install', '--no-audit', '--no-fund', '--prefer-offline', join(dir, packed[0]!.filename)], {
    cwd: scratch,
    stdio: 'ignore',
  });
  writeFileSync(join(scratch, 'read-two.js'), READ_TWO);
});

test('the tarball holds the module, its types, the browser bundle, the sources, the license and the README', () => {
  for (const path of [
    'LICENSE',
    'README.md',
    'package.json',
    'dist/index.js',
    'dist/index.d.ts',
    'dist/qpk-reader.browser.js',
    'src/index.ts',
  ]) {
    assert.ok(tarball.includes(path), `${path} in ${tarball.join(' ')}`);
  }
  const strays = tarball.filter((path) => !/^(LICENSE|README\.md|package\.json|dist\/.+|src\/.+\.ts)$/.test(path));
  assert.deepEqual(strays, []);
  const manifest = JSON.parse(readFileSync(join(scratch, 'node_modules/qpk-reader/package.json'), 'utf8')) as {
    private?: boolean;
  };
  assert.equal(manifest.private, undefined, 'publishable');
});

test('a scratch project imports it in Node and bundles it for the browser, and both read as qpk extract', async () => {
  const listed = listEntries(archive);
  const picked = [listed[0]!, listed.at(-1)!];
  const extracted = await extractAll(archive, picked);
  const want = Object.fromEntries(
    picked.map((e) => {
      const key = `${e.namespace}:${e.file_id}`;
      return [key, createHash('sha256').update(extracted.get(key)!).digest('hex')];
    }),
  );
  const run = `import { readFileSync } from 'node:fs';
import { readTwo } from './MODULE';
console.log(JSON.stringify(await readTwo(new Uint8Array(readFileSync(${JSON.stringify(archive)})))));`;

  // Node resolves the package from the scratch project's node_modules.
  writeFileSync(join(scratch, 'node.js'), run.replace('MODULE', 'read-two.js'));
  assert.deepEqual(JSON.parse(execFileSync(process.execPath, ['node.js'], { cwd: scratch, encoding: 'utf8' })), want);

  // esbuild for the browser: one file, the installed package in it, nothing of Node's.
  const bundled = await build({
    absWorkingDir: scratch,
    entryPoints: ['read-two.js'],
    bundle: true,
    format: 'esm',
    platform: 'browser',
    outfile: join(scratch, 'bundle.js'),
    metafile: true,
    logLevel: 'error',
  });
  const inputs = Object.keys(bundled.metafile.inputs);
  assert.ok(inputs.includes('node_modules/qpk-reader/dist/archive.js'), inputs.join(' '));
  assert.ok(
    inputs.some((path) => path.startsWith('node_modules/zstddec/')),
    inputs.join(' '),
  );
  assert.deepEqual(
    inputs.filter((path) => !path.startsWith('node_modules/') && path !== 'read-two.js'),
    [],
    'nothing from outside the scratch project',
  );
  writeFileSync(join(scratch, 'bundled.js'), run.replace('MODULE', 'bundle.js'));
  assert.deepEqual(
    JSON.parse(execFileSync(process.execPath, ['bundled.js'], { cwd: scratch, encoding: 'utf8' })),
    want,
  );
});
