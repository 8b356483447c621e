// The viewer away from its own archive: named with ?archive= to an archive on
// another origin (nginx with the CORS block of docs/cors.md), and served as static
// files by nginx. The table shows that archive, the title is its file name, and
// the 3D pane says why there is no scene instead of drawing another archive's or
// an empty canvas.
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import type { Browser, Page } from 'puppeteer-core';

import {
  launchChromium,
  listEntries,
  makeArchives,
  serveArchive,
  startNginx,
  tempDir,
  type ListedEntry,
  type Nginx,
  type QpkServer,
} from 'qpk-testing';

import { assertEmbedsBuiltViewer, newPage, openViewer, pickEntry } from './page.js';

const viewerDir = fileURLToPath(new URL('..', import.meta.url));
let served: string;
let other: string;
let server: QpkServer;
let nginx: Nginx;
let browser: Browser;

before(async () => {
  const dir = tempDir();
  const datArgs = ['--portal-entries', '300', '--cell-entries', '500'];
  served = makeArchives(join(dir, 'a'), ['--seed', '6', ...datArgs], ['full'])['full']!;
  // Another archive, with other entries, under a name of its own.
  other = makeArchives(join(dir, 'b'), ['--seed', '8', ...datArgs], ['pruned'])['pruned']!;
  const root = join(dir, 'static');
  mkdirSync(root);
  copyFileSync(other, join(root, 'other-portal.qpk'));
  copyFileSync(served, join(root, 'archive.qpk'));
  // The viewer's files as `qpk serve` serves them, for a static host.
  for (const file of ['index.html', 'viewer.css', 'dist/viewer.js']) {
    copyFileSync(join(viewerDir, file), join(root, file.replace('dist/', '')));
  }
  const cors = /```nginx\n([\s\S]*?)```/.exec(readFileSync(join(viewerDir, '../../docs/cors.md'), 'utf8'))![1]!;
  nginx = await startNginx(join(dir, 'nginx'), root, cors);
  server = await serveArchive(served);
  await assertEmbedsBuiltViewer(server.url);
  // No GPU here: WebGL runs on the software renderer.
  browser = await launchChromium(join(dir, 'profile'), ['--use-angle=swiftshader', '--enable-unsafe-swiftshader']);
});

after(async () => {
  await browser?.close();
  await nginx?.stop();
  await server?.stop();
});

// The first graphics object of `archive`.
function firstObject(archive: string): ListedEntry {
  return listEntries(archive, '--type', '0x01')[0]!;
}

// What the page shows: title, entry count, and the 3D pane's state and note, and
// whether a canvas is there to be seen.
function shown(page: Page) {
  return page.evaluate(() => ({
    title: document.title,
    name: document.getElementById('archive-name')!.textContent,
    entries: document.getElementById('shown')!.textContent,
    scene: document.getElementById('scene')!.dataset['state'],
    note: document.getElementById('scene-counts')!.textContent!,
    canvas: [...document.querySelectorAll('#scene-view canvas')].some((c) => c.checkVisibility()),
    wireframe: document.getElementById('wireframe-toggle')!.checkVisibility(),
  }));
}

const cases: { name: string; url: () => string; archive: () => string; title: string; note: RegExp }[] = [
  {
    name: '?archive= names an archive on another origin',
    url: () => `${server.url}?archive=${encodeURIComponent(`${nginx.base}/other-portal.qpk`)}`,
    archive: () => other,
    title: 'other-portal.qpk',
    note: /^No 3D view for this archive: scenes are made by qpk serve, only of the archive it serves/,
  },
  {
    name: 'a static host serves the page and archive.qpk',
    url: () => `${nginx.base}/index.html`,
    archive: () => served,
    title: 'archive.qpk',
    note: /^No 3D view: scenes are made by qpk serve, and this page's host is not it \(\/api\/info answered 404 Not Found\)$/,
  },
  {
    name: 'a static host serves the page, ?archive= another file of it',
    url: () => `${nginx.base}/index.html?archive=other-portal.qpk`,
    archive: () => other,
    title: 'other-portal.qpk',
    note: /^No 3D view for this archive/,
  },
];

for (const { name, url, archive, title, note } of cases) {
  test(`${name}: the page shows that archive by its name and says why there is no 3D view`, async () => {
    const { page, errors } = await newPage(browser);
    const requested: string[] = [];
    page.on('request', (request) => requested.push(request.url()));
    await openViewer(page, url());
    const entries = listEntries(archive());
    const object = firstObject(archive());
    await pickEntry(page, object.namespace, object.file_id);
    await page.waitForSelector('#scene[data-state="unavailable"]');
    await page.waitForFunction(() => document.getElementById('hexdump')!.textContent!.startsWith('00000000'));
    const seen = await shown(page);
    assert.equal(seen.title, title);
    assert.equal(seen.name, title);
    assert.equal(seen.entries, `1 of ${entries.length.toLocaleString('en-US')} entries`);
    assert.match(seen.note, note);
    assert.equal(seen.canvas, false, 'no canvas');
    assert.equal(seen.wireframe, false, 'no wireframe toggle');
    assert.deepEqual(
      requested.filter((r) => r.includes('/api/export/')),
      [],
      'no scene asked of a server that cannot make it',
    );
    assert.deepEqual(errors, []);
    await page.close();
  });
}

test('with the archive qpk serve serves, named with ?archive= too, the 3D view is drawn', async () => {
  const { page, errors } = await newPage(browser);
  await openViewer(page, `${server.url}?archive=archive.qpk`);
  const object = firstObject(served);
  await pickEntry(page, object.namespace, object.file_id);
  await page.waitForSelector('#scene[data-state="shown"]', { timeout: 60000 });
  assert.equal((await shown(page)).title, served.split('/').pop());
  assert.deepEqual(errors, []);
});
