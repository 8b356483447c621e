// The reader in a real browser: headless Chromium loads a page from a loopback
// server that honours Range, opens a sample archive by URL and from a Blob, reads a
// spread of entries and hashes them; the hashes must match what `qpk extract`
// gives. Prints how many requests the archive took.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { copyFileSync, mkdirSync, readFileSync, renameSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import type { Browser } from 'puppeteer-core';

import type * as Qpk from 'qpk-reader';
import {
  extractAll,
  launchChromium,
  listEntries,
  makeArchives,
  serveFiles,
  startNginx,
  tempDir,
  type FileServer,
} from 'qpk-testing';

// The bundle for pages without a bundler.
const bundle = fileURLToPath(new URL('../../dist/qpk-reader.browser.js', import.meta.url));
const page = `<!doctype html><meta charset="utf-8"><title>qpk-reader test</title>
<script type="module">
  import * as qpk from './qpk-reader.js';
  window.qpk = qpk;
</script>`;

// In the page: opens `source` (a URL, or 'blob:' + URL to fetch whole into a Blob),
// reads `picks` with readMany and the first few again one by one, and tries a
// missing entry → hashes and what was seen.
async function readInPage(source: string, picks: [string, number][]) {
  const { QpkArchive, QpkError } = (window as unknown as { qpk: typeof Qpk }).qpk;
  const hex = async (bytes: Uint8Array) =>
    Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes as Uint8Array<ArrayBuffer>)), (b) =>
      b.toString(16).padStart(2, '0'),
    ).join('');
  const opened = source.startsWith('blob:')
    ? QpkArchive.open(await (await fetch(source.slice(5))).blob())
    : QpkArchive.open(source);
  const archive = await opened;
  const wanted = await Promise.all(picks.map(async ([ns, id]) => (await archive.find(ns, id))!));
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

let archivePath: string;
let server: FileServer;
let browser: Browser;

before(async () => {
  archivePath = makeArchives(tempDir(), ['--seed', '11', '--portal-entries', '80', '--cell-entries', '3000'], ['full'])[
    'full'
  ]!;
  server = await serveFiles({ '/index.html': Buffer.from(page), '/qpk-reader.js': bundle, '/a.qpk': archivePath });
  browser = await launchChromium(tempDir());
});

after(async () => {
  await browser?.close();
  await server?.close();
});

test(
  'Chromium reads a spread of entries by URL and from a Blob as qpk extract gives them',
  { timeout: 120_000 },
  async (t) => {
    const listed = listEntries(archivePath);
    // Every 40th entry, so that each namespace and both ends of the index are read.
    const spread = listed.filter((_, i) => i % 40 === 0 || i === listed.length - 1);
    assert.ok(new Set(spread.map((e) => e.namespace)).size >= 2);
    const expected = await extractAll(archivePath, spread);
    const hashes = spread.map((e) =>
      createHash('sha256')
        .update(expected.get(`${e.namespace}:${e.file_id}`)!)
        .digest('hex'),
    );
    const picks = spread.map((e): [string, number] => [e.namespace, Number(e.file_id)]);

    const tab = await browser.newPage();
    const errors: Error[] = [];
    tab.on('pageerror', (e) => errors.push(e as Error));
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
        assert.deepEqual(
          requests.slice(0, 2).map((r) => r.range),
          ['bytes=0-23', `bytes=${tableStart}-${file.length - 1}`],
        );
        assert.ok(requests.length < 2 + spread.length, `${requests.length} requests`);
        assert.ok(
          requests.every((r) => r.range),
          'every request asks for a range',
        );
      } else {
        assert.deepEqual(
          requests.map((r) => r.range),
          [undefined],
          'the Blob is fetched once, whole',
        );
      }
      const line = `${source}: ${spread.length} entries read with ${requests.length} requests (${requests.map((r) => r.range ?? 'whole file').join(', ')})`;
      t.diagnostic(line);
    }
    assert.deepEqual(errors, []);
  },
);

// The nginx block that docs/cors.md gives for archives on another origin.
function documentedNginxBlock(): string {
  const doc = readFileSync(fileURLToPath(new URL('../../../../docs/cors.md', import.meta.url)), 'utf8');
  const block = /```nginx\n([\s\S]*?)```/.exec(doc);
  assert.ok(block, 'docs/cors.md has an nginx block');
  return block[1]!;
}

// In the page: opens the archive at `url` and keeps it as window.opened → its
// entry count, or the message it was refused with.
async function openInPage(url: string): Promise<string> {
  const { QpkArchive } = (window as unknown as { qpk: typeof Qpk }).qpk;
  try {
    const archive = await QpkArchive.open(url);
    (window as unknown as { opened: Qpk.QpkArchive }).opened = archive;
    return `${archive.entryCount} entries`;
  } catch (error) {
    return `${(error as Error).name}: ${(error as Error).message}`;
  }
}

// In the page: reads (namespace, id) from window.opened → its length, or the message.
async function readOpened(namespace: string, id: number): Promise<string> {
  const archive = (window as unknown as { opened: Qpk.QpkArchive }).opened;
  try {
    return `${(await archive.read(namespace, id)).length} bytes`;
  } catch (error) {
    return `${(error as Error).name}: ${(error as Error).message}`;
  }
}

// In the page: opens `url` without its whole index and reads `picks` with readMany
// → each entry's length and the Range of each request.
async function readManyInPage(url: string, picks: [string, number][]) {
  const { QpkArchive } = (window as unknown as { qpk: typeof Qpk }).qpk;
  const ranges: string[] = [];
  const counting = (input: RequestInfo | URL, init?: RequestInit) => {
    ranges.push(new Headers(init?.headers).get('Range') ?? 'whole file');
    return fetch(input, init);
  };
  const archive = await QpkArchive.open(url, { fetch: counting, wholeIndexBytes: 0, cache: null });
  const data = await archive.readMany(picks.map(([namespace, fileId]) => ({ namespace, fileId })));
  return { lengths: data.map((d) => d.length), ranges };
}

test(
  'from a page on another origin: nginx without CORS headers is named as the likely cause; with the documented ones the archive reads, and a replaced file is refused',
  { timeout: 120_000 },
  async (t) => {
    const dir = tempDir();
    const root = join(dir, 'root');
    mkdirSync(root);
    copyFileSync(archivePath, join(root, 'a.qpk'));
    const listed = listEntries(archivePath);
    const [first, last] = [listed[0]!, listed.at(-1)!];

    const tab = await browser.newPage();
    await tab.goto(`${server.base}/index.html`);
    await tab.waitForFunction('window.qpk !== undefined', { timeout: 30_000 });

    const bare = await startNginx(join(dir, 'bare'), root);
    try {
      const refused = await tab.evaluate(openInPage, `${bare.base}/a.qpk`);
      assert.match(
        refused,
        /^QpkError: .*a\.qpk: GET bytes 0-23 failed: TypeError: Failed to fetch \(the server may not send CORS headers: /,
      );
      for (const header of ['Access-Control-Allow-Origin', 'Content-Range', 'Content-Length', 'ETag']) {
        assert.ok(refused.includes(header), `${refused} names ${header}`);
      }
      t.diagnostic(refused);
    } finally {
      await bare.stop();
    }

    const cors = await startNginx(join(dir, 'cors'), root, documentedNginxBlock());
    try {
      assert.equal(await tab.evaluate(openInPage, `${cors.base}/a.qpk`), `${listed.length} entries`);
      assert.equal(
        await tab.evaluate(readOpened, first.namespace, Number(first.file_id)),
        `${first.uncompressed_size} bytes`,
      );
      // nginx answers several ranges in one request, through the preflight.
      const spread = listed.filter((_, i) => i % 97 === 0);
      const many = await tab.evaluate(
        readManyInPage,
        `${cors.base}/a.qpk`,
        spread.map((e): [string, number] => [e.namespace, Number(e.file_id)]),
      );
      assert.deepEqual(
        many.lengths,
        spread.map((e) => e.uncompressed_size),
      );
      const several = many.ranges.filter((range) => range.includes(','));
      assert.ok(several.length >= 2, `requests for several ranges: ${several.length}`);
      assert.ok(many.ranges.length < spread.length, `${many.ranges.length} requests for ${spread.length} entries`);
      t.diagnostic(`${spread.length} entries in ${many.ranges.length} requests, ${several.length} of several ranges`);
      // Another file of the same size takes its place, as a deployment would put it.
      const other = readFileSync(archivePath);
      for (let at = last.data_offset; at < last.data_offset + last.stored_size; at += 1) other[at] = other[at]! ^ 0x5a;
      writeFileSync(join(root, 'next.qpk'), other);
      const later = new Date(Date.now() + 10_000);
      utimesSync(join(root, 'next.qpk'), later, later);
      renameSync(join(root, 'next.qpk'), join(root, 'a.qpk'));
      const swapped = await tab.evaluate(readOpened, last.namespace, Number(last.file_id));
      assert.match(
        swapped,
        /^QpkError: .*a\.qpk: the archive changed on the server since it was opened; open it again \(/,
      );
      t.diagnostic(swapped);
    } finally {
      await cors.stop();
    }
  },
);
