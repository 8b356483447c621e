// The reader in a real browser: headless Chromium loads a page from a loopback
// server that honours Range, opens a sample archive by URL and from a Blob, reads a
// spread of entries and hashes them; the hashes must match what `qpk extract`
// gives. Prints how many requests the archive took.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import puppeteer from 'puppeteer-core';

import { chromiumLaunchOptions } from '../../testing/chromium.mjs';
import { extractAll, listEntries, makeArchives, serveFiles, tempDir } from './helpers.mjs';

const bundle = fileURLToPath(new URL('../dist/qpk-reader.browser.js', import.meta.url));
const page = `<!doctype html><meta charset="utf-8"><title>qpk-reader test</title>
<script type="module">
  import * as qpk from './qpk-reader.js';
  window.qpk = qpk;
</script>`;

// In the page: opens `source` (a URL, or 'blob:' + URL to fetch whole into a Blob),
// reads `picks` with readMany and the first few again one by one, and tries a
// missing entry → hashes and what was seen.
async function readInPage(source, picks) {
  const { QpkArchive, QpkError } = window.qpk;
  const hex = async (bytes) =>
    Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes)), (b) => b.toString(16).padStart(2, '0')).join('');
  const opened = source.startsWith('blob:')
    ? QpkArchive.open(await (await fetch(source.slice(5))).blob())
    : QpkArchive.open(source);
  const archive = await opened;
  const wanted = picks.map(([ns, id]) => archive.find(ns, id));
  const many = await archive.readMany(wanted);
  const single = await Promise.all(wanted.slice(0, 5).map((e) => archive.readEntry(e)));
  const missing = await archive.read('eor/cell', 0x0badf00d).then(
    () => 'read',
    (e) => (e instanceof QpkError ? `QpkError: ${e.message}` : `other: ${e}`),
  );
  return {
    entryCount: archive.entryCount,
    hashes: await Promise.all(many.map(hex)),
    singleHashes: await Promise.all(single.map(hex)),
    missing,
  };
}

let archivePath;
let server;
let browser;

before(async () => {
  ({ full: archivePath } = makeArchives(tempDir(), ['--seed', '11', '--portal-entries', '80', '--cell-entries', '3000'], ['full']));
  server = await serveFiles({ '/index.html': Buffer.from(page), '/qpk-reader.js': bundle, '/a.qpk': archivePath });
  browser = await puppeteer.launch(chromiumLaunchOptions(tempDir()));
});

after(async () => {
  await browser?.close();
  await server?.close();
});

test('Chromium reads a spread of entries by URL and from a Blob as qpk extract gives them', { timeout: 120_000 }, async (t) => {
  const listed = listEntries(archivePath);
  // Every 40th entry, so that each namespace and both ends of the index are read.
  const spread = listed.filter((e, i) => i % 40 === 0 || i === listed.length - 1);
  assert.ok(new Set(spread.map((e) => e.namespace)).size >= 2);
  const expected = await extractAll(archivePath, spread);
  const hashes = spread.map((e) => createHash('sha256').update(expected.get(`${e.namespace}:${e.id}`)).digest('hex'));
  const picks = spread.map((e) => [e.namespace, Number(e.id)]);

  const tab = await browser.newPage();
  const errors = [];
  tab.on('pageerror', (e) => errors.push(e));
  await tab.goto(`${server.base}/index.html`);
  await tab.waitForFunction('window.qpk !== undefined', { timeout: 30_000 });

  for (const source of ['/a.qpk', 'blob:/a.qpk']) {
    const before = server.log.filter((r) => r.path === '/a.qpk').length;
    const seen = await tab.evaluate(readInPage, source.replace('/a.qpk', `${server.base}/a.qpk`), picks);
    const requests = server.log.filter((r) => r.path === '/a.qpk').slice(before);
    assert.equal(seen.entryCount, listed.length);
    assert.deepEqual(seen.hashes, hashes, source);
    assert.deepEqual(seen.singleHashes, hashes.slice(0, 5));
    assert.match(seen.missing, /^QpkError: .*no entry eor\/cell:0x0BADF00D/);
    if (source === '/a.qpk') {
      // The header, the tables, then the spread in merged ranges; single reads hit the cache.
      const file = readFileSync(archivePath);
      const tableStart = Number(file.readBigUInt64LE(12)) - file.readUInt32LE(20);
      assert.deepEqual(requests.slice(0, 2).map((r) => r.range), ['bytes=0-23', `bytes=${tableStart}-${file.length - 1}`]);
      assert.ok(requests.length < 2 + spread.length, `${requests.length} requests`);
      assert.ok(requests.every((r) => r.range), 'every request asks for a range');
    } else {
      assert.deepEqual(requests.map((r) => r.range), [undefined], 'the Blob is fetched once, whole');
    }
    const line = `${source}: ${spread.length} entries read with ${requests.length} requests (${requests.map((r) => r.range ?? 'whole file').join(', ')})`;
    t.diagnostic(line);
  }
  assert.deepEqual(errors, []);
});
