// The paged reader and its persistent cache in Chromium, from nginx on loopback
// (which sends a strong ETag): a reload reopens an unchanged archive with one
// request and reads every entry from the Cache API; damaged records are fetched
// again; a replaced archive is read anew.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { copyFileSync, mkdirSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import type { Browser, Page } from 'puppeteer-core';

import type * as Qpk from 'qpk-reader';
import {
  extractAll,
  launchChromium,
  listEntries,
  makeArchives,
  startNginx,
  tempDir,
  type ListedEntry,
  type Nginx,
} from 'qpk-testing';

const bundle = fileURLToPath(new URL('../../dist/qpk-reader.browser.js', import.meta.url));
const html = `<!doctype html><meta charset="utf-8"><title>qpk-reader cache test</title>
<script type="module">import * as qpk from './qpk-reader.js'; window.qpk = qpk;</script>`;

// In the page: opens the archive paged (ten records a page) with the Cache API as
// its store, reads `picks` → their SHA-256s and the entry count.
async function readInPage(url: string, picks: [string, number][]) {
  const { QpkArchive } = (window as unknown as { qpk: typeof Qpk }).qpk;
  const archive = await QpkArchive.open(url, { wholeIndexBytes: 0, indexPageBytes: 600 });
  const data = await archive.readMany(picks.map(([namespace, fileId]) => ({ namespace, fileId })));
  const hashes = await Promise.all(
    data.map(async (bytes) =>
      Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes as Uint8Array<ArrayBuffer>)), (b) =>
        b.toString(16).padStart(2, '0'),
      ).join(''),
    ),
  );
  return { hashes, entryCount: archive.entryCount };
}

// In the page: replaces every record of the cache but the manifest with `garbage`
// bytes → how many were replaced.
async function damageCache() {
  const cache = await caches.open('qpk-reader');
  const keys = (await cache.keys()).filter((request) => !request.url.includes('manifest'));
  await Promise.all(keys.map((request) => cache.put(request, new Response(new Uint8Array(64).fill(7)))));
  return keys.length;
}

let root: string;
let archives: Record<string, string>;
let nginx: Nginx;
let browser: Browser;

before(async () => {
  const dir = tempDir();
  archives = {
    one: makeArchives(
      join(dir, 'one'),
      ['--seed', '6', '--portal-entries', '120', '--cell-entries', '3000'],
      ['pruned'],
    )['pruned']!,
    two: makeArchives(
      join(dir, 'two'),
      ['--seed', '7', '--portal-entries', '120', '--cell-entries', '3000'],
      ['pruned'],
    )['pruned']!,
  };
  root = join(dir, 'www');
  mkdirSync(root);
  writeFileSync(join(root, 'index.html'), html);
  copyFileSync(bundle, join(root, 'qpk-reader.js'));
  copyFileSync(archives['one']!, join(root, 'a.qpk'));
  nginx = await startNginx(join(dir, 'nginx'), root);
  browser = await launchChromium(tempDir());
});

after(async () => {
  await browser?.close();
  await nginx?.stop();
});

// Every 50th entry of `archive` → the picks and the SHA-256s `qpk extract` gives.
async function spread(archive: string): Promise<{ picks: [string, number][]; hashes: string[] }> {
  const listed: ListedEntry[] = listEntries(archive).filter((_, i) => i % 50 === 0);
  const extracted = await extractAll(archive, listed);
  return {
    picks: listed.map((e) => [e.namespace, Number(e.file_id)]),
    hashes: listed.map((e) =>
      createHash('sha256')
        .update(extracted.get(`${e.namespace}:${e.file_id}`)!)
        .digest('hex'),
    ),
  };
}

// Loads the page afresh and reads `picks` → what the page saw and its requests for
// the archive.
async function session(tab: Page, picks: [string, number][]) {
  const requests: string[] = [];
  const count = (request: { url(): string; headers(): Record<string, string> }) => {
    if (request.url().endsWith('/a.qpk')) requests.push(request.headers()['range'] ?? 'whole');
  };
  tab.on('request', count);
  try {
    await tab.goto(`${nginx.base}/index.html`);
    await tab.waitForFunction('window.qpk !== undefined', { timeout: 30_000 });
    const seen = await tab.evaluate(readInPage, `${nginx.base}/a.qpk`, picks);
    return { ...seen, requests };
  } finally {
    tab.off('request', count);
  }
}

test('Chromium keeps pages and entries in the Cache API across reloads', { timeout: 180_000 }, async () => {
  const one = await spread(archives['one']!);
  const tab = await browser.newPage();
  const errors: Error[] = [];
  tab.on('pageerror', (e) => errors.push(e as Error));

  const cold = await session(tab, one.picks);
  assert.deepEqual(cold.hashes, one.hashes);
  assert.ok(cold.requests.length > 2, `${cold.requests.length} requests when cold`);

  const warm = await session(tab, one.picks);
  assert.deepEqual(warm.hashes, one.hashes);
  assert.deepEqual(warm.requests, ['bytes=0-23']);

  // Damaged records are not returned: they are fetched again, and then kept.
  assert.ok((await tab.evaluate(damageCache)) > 0);
  const mended = await session(tab, one.picks);
  assert.deepEqual(mended.hashes, one.hashes);
  assert.ok(mended.requests.length > 1, 'the damaged records are fetched again');
  assert.deepEqual((await session(tab, one.picks)).requests, ['bytes=0-23']);

  // The archive replaced on the server: what was kept of the old one is dropped.
  const two = await spread(archives['two']!);
  copyFileSync(archives['two']!, join(root, 'a.qpk.new'));
  renameSync(join(root, 'a.qpk.new'), join(root, 'a.qpk'));
  const replaced = await session(tab, two.picks);
  assert.deepEqual(replaced.hashes, two.hashes);
  assert.equal(replaced.entryCount, listEntries(archives['two']!).length);
  assert.ok(replaced.requests.length > 2);
  assert.deepEqual(errors, []);
});
