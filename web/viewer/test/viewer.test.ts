// The viewer as a person uses it: `qpk serve` on a sample archive on a loopback
// port, the page in headless Chromium. The figures shown must be `qpk info`'s;
// filtering by a type, searching an id and opening the entry must show that
// entry's bytes as `qpk extract` gives them. Opening a graphics object and a setup
// must draw them in 3D: pixels on the canvas other than its background, and the
// counts of the scene served. Saves screenshots of the page ($QPK_VIEWER_SCREENSHOT
// and $QPK_VIEWER_3D_SCREENSHOT, else temporary files).
//
// With QPK_VIEWER_ENTRIES=N the sample has about N entries and the times taken to
// open, filter, sort and scroll are printed (800000 shows the page at full scale).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import type { Browser, HTTPRequest } from 'puppeteer-core';

import { bin, launchChromium, listEntries, qpk, serveArchive, tempDir, type QpkServer } from 'qpk-testing';

import {
  assertEmbedsBuiltViewer,
  clearSearch,
  cutCells,
  newPage,
  openViewer,
  pickEntry,
  search,
  waitForTitle,
} from './page.js';

const cellEntries = Number(process.env['QPK_VIEWER_ENTRIES'] ?? 20000);
const digits = (text: string) => Number(text.replaceAll(',', ''));

// `qpk info`'s two tables → { namespaces: {name: entries}, types: {0xNN: entries}, total }.
function infoCounts(archive: string) {
  const counts = { namespaces: {} as Record<string, number>, types: {} as Record<string, number>, total: 0 };
  for (const line of qpk('info', archive).split('\n')) {
    const words = line.trim().split(/\s+/);
    if (words.length !== 6 || !/^\d+$/.test(words[1]!)) continue;
    const [name, entries] = [words[0]!, Number(words[1])];
    if (name === 'total') counts.total = entries;
    else if (name.startsWith('0x')) counts.types[name] = entries;
    else counts.namespaces[name] = entries;
  }
  return counts;
}

let dir: string;
let archive: string;
let server: QpkServer;
let browser: Browser;

before(async () => {
  dir = tempDir();
  execFileSync(
    bin('make_sample_dats'),
    ['--seed', '5', '--portal-entries', '2000', '--cell-entries', String(cellEntries), dir],
    {
      stdio: 'ignore',
    },
  );
  archive = join(dir, 'sample.qpk');
  execFileSync(bin('dat2qpk'), [join(dir, 'client_portal.dat'), join(dir, 'client_cell_1.dat'), archive], {
    stdio: 'ignore',
  });
  rmSync(join(dir, 'client_cell_1.dat'));
  server = await serveArchive(archive);
  await assertEmbedsBuiltViewer(server.url);
  // No GPU here: WebGL runs on the software renderer.
  browser = await launchChromium(join(dir, 'profile'), ['--use-angle=swiftshader', '--enable-unsafe-swiftshader']);
});

after(async () => {
  await browser?.close();
  if (server) assert.deepEqual(await server.stop(), { code: 0, signal: null }, 'qpk serve stops cleanly on SIGTERM');
});

test("the page shows qpk info's figures, filters, finds an entry and dumps its bytes", async () => {
  const { page, errors } = await newPage(browser);
  let started = performance.now();
  await openViewer(page, server.url);
  const opened = performance.now() - started;

  // Named by the archive's file, not by the URL qpk serve gives it.
  assert.deepEqual(await page.evaluate(() => [document.title, document.getElementById('archive-name')!.textContent]), [
    'sample.qpk',
    'sample.qpk',
  ]);

  // The summary's counts are qpk info's, row for row, once the whole index is in.
  await page.waitForSelector('body[data-index="loaded"]', { timeout: 120000 });
  const info = infoCounts(archive);
  const shown = await page.evaluate(() => {
    const rows = (selector: string) =>
      Object.fromEntries(
        [...document.querySelectorAll<HTMLTableRowElement>(selector)].map((tr) => [
          tr.cells[0]!.textContent,
          tr.cells[1]!.textContent,
        ]),
      );
    return {
      namespaces: rows('#summary-namespaces tbody tr:not(.total)'),
      total: document.querySelector<HTMLTableRowElement>('#summary-namespaces tr.total')!.cells[1]!.textContent,
      types: rows('#summary-types tbody tr'),
      count: document.getElementById('shown')!.textContent,
    };
  });
  assert.deepEqual(
    Object.fromEntries(Object.entries(shown.namespaces).map(([k, v]) => [k, digits(v)])),
    info.namespaces,
  );
  assert.deepEqual(Object.fromEntries(Object.entries(shown.types).map(([k, v]) => [k, digits(v)])), info.types);
  assert.equal(digits(shown.total), info.total);
  assert.equal(shown.count, `${info.total.toLocaleString('en-US')} entries`);

  // Filter by a type with a few dozen entries: every row shown has it.
  const [type, typeCount] = Object.entries(info.types).find(([, n]) => n >= 20 && n <= 200)!;
  started = performance.now();
  await page.select('#filter-type', String(Number.parseInt(type, 16)));
  await page.waitForFunction(
    (n: number) => document.getElementById('shown')!.textContent!.startsWith(`${n.toLocaleString('en-US')} of `),
    {},
    typeCount,
  );
  const filtered = performance.now() - started;
  const types = await page.$$eval('#entry-scroll .row .type', (cells) => cells.map((c) => c.textContent));
  assert.ok(types.length > 0 && types.every((t) => t === type), `rows of ${type} only: ${types}`);

  // Search an id of that type (lower case, without 0x): the one entry opens.
  const entries = listEntries(archive, '--type', type);
  const picked = entries[Math.floor(entries.length / 2)]!;
  await search(page, picked.file_id.slice(2).toLowerCase());
  await waitForTitle(page, `${picked.namespace} ${picked.file_id}`);
  await page.waitForFunction(() => document.getElementById('hexdump')!.textContent!.startsWith('00000000'));
  assert.equal(await page.$eval('#shown', (e) => e.textContent), `1 of ${info.total.toLocaleString('en-US')} entries`);

  // The first bytes shown are the entry's, as qpk extract gives them.
  const bytes = execFileSync(bin('qpk'), ['extract', archive, picked.namespace, picked.file_id]);
  const firstLine = (await page.$eval('#hexdump', (e) => e.textContent!)).split('\n')[0]!;
  const expected = [...bytes.subarray(0, 16)].map((b) => b.toString(16).padStart(2, '0'));
  const hex = firstLine
    .slice(10, 10 + 49)
    .trim()
    .split(/\s+/);
  assert.deepEqual(hex, expected, firstLine);
  const facts = await page.$eval('#entry-facts', (e) => e.textContent);
  assert.ok(facts.includes(`${bytes.length.toLocaleString('en-US')} bytes`), facts);
  const download = await page.$eval('#download', (a) => {
    const link = a as HTMLAnchorElement;
    return { hidden: link.hidden, href: link.href, name: link.download };
  });
  assert.equal(download.hidden, false);
  assert.ok(download.href.startsWith('blob:') && download.name.endsWith('.bin'), JSON.stringify(download));

  // A search that matches nothing empties the pane and says so; one that is no id says why.
  const noMatch: [string, RegExp][] = [
    ['0badf00d', /^No entry has the id 0x0BADF00D among those the namespace and type filters keep\.$/],
    ['0x12345678z', /^“0x12345678z” is not a file id: ids are up to 8 hex digits/],
  ];
  for (const [query, note] of noMatch) {
    await search(page, query);
    await waitForTitle(page, 'No match');
    const pane = await page.evaluate(() => ({
      note: document.getElementById('entry-note')!.textContent!,
      visible: ['entry-note', 'entry-facts', 'dump-head', 'hexdump', 'scene'].filter((id) =>
        document.getElementById(id)!.checkVisibility(),
      ),
      shown: document.getElementById('shown')!.textContent,
    }));
    assert.match(pane.note, note);
    assert.deepEqual(pane.visible, ['entry-note'], query);
    assert.equal(pane.shown, `0 of ${info.total.toLocaleString('en-US')} entries`);
  }

  // Back to every entry, sorted by size, largest first: the table stays in order.
  await clearSearch(page);
  await page.focus('#search');
  await page.keyboard.press('Enter');
  await page.select('#filter-type', '');
  started = performance.now();
  await page.click('#entry-head [data-sort="size"]');
  await page.click('#entry-head [data-sort="size"]');
  await page.waitForSelector('#entry-head [data-sort="size"][aria-sort="descending"]');
  const sorted = performance.now() - started;
  const sizes = await page.$$eval('#entry-scroll .row span:nth-child(4)', (cells) =>
    cells.map((c) => Number(c.textContent!.replaceAll(',', ''))),
  );
  assert.ok(sizes.length > 10);
  assert.deepEqual(
    sizes,
    sizes.slice().sort((a, b) => b - a),
  );

  // Scrolling to the middle draws the rows there, and only about a screenful.
  started = performance.now();
  const drawn = await page.$eval('#entry-scroll', async (scroller) => {
    scroller.scrollTop = scroller.scrollHeight / 2;
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    return scroller.querySelectorAll('.row').length;
  });
  const scrolled = performance.now() - started;
  assert.ok(drawn > 10 && drawn < 120, `${drawn} rows in the page`);

  // Leave an entry open for the picture.
  await page.click('#entry-scroll .row:nth-child(15)');
  await page.waitForFunction(() => document.getElementById('hexdump')!.textContent!.startsWith('00000000'));
  // At 1280 pixels with the pane open, no cell of the table is cut, the largest sizes included.
  assert.deepEqual(await cutCells(page), []);
  await page.$eval('#entry-scroll', (scroller) => {
    scroller.scrollTop = 0;
  });
  await page.waitForFunction(() => document.querySelector('#entry-scroll .row')!.getAttribute('data-at') === '0');
  assert.deepEqual(await cutCells(page), []);
  const screenshot = process.env['QPK_VIEWER_SCREENSHOT'] ?? join(dir, 'viewer.png');
  await page.screenshot({ path: screenshot as `${string}.png` });
  assert.deepEqual(errors, []);
  console.log(
    `viewer with ${info.total} entries: opened in ${opened.toFixed(0)} ms, type filter ${filtered.toFixed(0)} ms, ` +
      `sort by size ${sorted.toFixed(0)} ms, scroll ${scrolled.toFixed(0)} ms; screenshot ${screenshot}`,
  );
});

// The number of nodes that show a mesh in a GLB file.
function meshNodes(glb: Buffer): number {
  const jsonLength = glb.readUInt32LE(12);
  const json = JSON.parse(glb.subarray(20, 20 + jsonLength).toString('utf8')) as { nodes?: { mesh?: number }[] };
  return (json.nodes ?? []).filter((node) => node.mesh !== undefined).length;
}

test('a graphics object and a setup model are drawn in 3D', async () => {
  const { page, errors } = await newPage(browser);
  await openViewer(page, server.url);

  // The canvas copied onto a 2D one → how many of its pixels are not the background
  // colour, and all of them as a data URL.
  const picture = () =>
    page.$eval('#scene-view canvas', (canvas) => {
      const copy = document.createElement('canvas');
      copy.width = (canvas as HTMLCanvasElement).width;
      copy.height = (canvas as HTMLCanvasElement).height;
      const context = copy.getContext('2d')!;
      context.drawImage(canvas as HTMLCanvasElement, 0, 0);
      const { data } = context.getImageData(0, 0, copy.width, copy.height);
      let drawn = 0;
      for (let i = 0; i < data.length; i += 4) {
        const distance = Math.abs(data[i]! - 0x1f) + Math.abs(data[i + 1]! - 0x2a) + Math.abs(data[i + 2]! - 0x37);
        if (distance > 24) drawn += 1;
      }
      return { drawn, total: data.length / 4, url: copy.toDataURL() };
    });
  // One frame drawn after `before` frames were.
  const nextFrame = (before: number) =>
    page.waitForFunction(
      (n: number) => Number(document.querySelector<HTMLElement>('#scene-view canvas')!.dataset['drawn']) > n,
      {},
      before,
    );
  const frames = () => page.$eval('#scene-view canvas', (canvas) => Number((canvas as HTMLElement).dataset['drawn']));

  for (const type of ['0x01', '0x02']) {
    const entries = listEntries(archive, '--type', type);
    // The largest of its type, so that it fills some of the view.
    const picked = entries.reduce((a, b) => (b.uncompressed_size > a.uncompressed_size ? b : a));
    const response = await fetch(
      `${server.url}api/export/${encodeURIComponent(picked.namespace)}/${picked.file_id}.glb`,
    );
    assert.equal(response.status, 200, `${picked.namespace} ${picked.file_id}`);
    const glb = Buffer.from(await response.arrayBuffer());
    assert.equal(glb.subarray(0, 4).toString('latin1'), 'glTF', `${picked.namespace} ${picked.file_id}`);

    await page.select('#filter-type', String(Number.parseInt(type, 16)));
    await pickEntry(page, picked.namespace, picked.file_id);
    await page.waitForSelector('#scene[data-state="shown"]', { timeout: 60000 });
    const counts = await page.$eval('#scene-counts', (e) => e.textContent!);
    const match = /^([\d,]+) vertices · ([\d,]+) triangles · (\d+) parts?$/.exec(counts);
    assert.ok(match, counts);
    assert.ok(digits(match[1]!) > 0 && digits(match[2]!) > 0, counts);
    assert.equal(Number(match[3]), meshNodes(glb), counts);

    await nextFrame(0);
    const solid = await picture();
    assert.ok(solid.drawn > solid.total / 200, `${type}: ${solid.drawn} of ${solid.total} pixels drawn`);

    // The wireframe is another picture of the same model; unchecked, the solid one is back.
    let before = await frames();
    await page.click('#wireframe');
    await nextFrame(before);
    const wire = await picture();
    assert.ok(wire.drawn > 0 && wire.url !== solid.url, `${type}: wireframe ${wire.drawn} pixels`);
    before = await frames();
    await page.click('#wireframe');
    await nextFrame(before);
    assert.equal((await picture()).url, solid.url, `${type}: solid again`);
    // The hex dump is there as for any entry.
    await page.waitForFunction(() => document.getElementById('hexdump')!.textContent!.startsWith('00000000'));
    console.log(
      `${type} ${picked.namespace} ${picked.file_id}: ${counts}; ${solid.drawn} of ${solid.total} pixels drawn`,
    );
  }

  const screenshot = process.env['QPK_VIEWER_3D_SCREENSHOT'] ?? join(dir, 'viewer-3d.png');
  await page.screenshot({ path: screenshot as `${string}.png` });

  // An entry of another type has no 3D view.
  const other = listEntries(archive, '--type', '0x03')[0]!;
  await page.select('#filter-type', '');
  await pickEntry(page, other.namespace, other.file_id);
  assert.equal(await page.$eval('#scene', (e) => (e as HTMLElement).hidden), true);
  assert.deepEqual(errors, []);
  console.log(`3D screenshot ${screenshot}`);
});

test('an archive too large to load at once shows its table and finds ids from index pages', async () => {
  const page = await browser.newPage();
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push((error as Error).message));
  await page.setViewport({ width: 1440, height: 900 });
  // The requests that load the whole index (far longer than a page) are held back
  // until the table has been used without it.
  await page.setRequestInterception(true);
  const held: HTTPRequest[] = [];
  let holding = true;
  let pageBytes = 0;
  page.on('request', (request) => {
    const range = /bytes=(\d+)-(\d+)/.exec(request.headers()['range'] ?? '');
    const length = range ? Number(range[2]) - Number(range[1]) + 1 : 0;
    if (holding && length > 256 * 1024) {
      held.push(request);
      return;
    }
    if (holding) pageBytes += length;
    void request.continue();
  });
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="true"]', { timeout: 120000 });
  await page.waitForSelector('#entry-scroll .row:not(.pending)');
  assert.ok(held.length > 0, 'the whole index is asked for in the background');
  const listed = listEntries(archive);
  const rowIds = () =>
    page.$$eval('#entry-scroll .row:not(.pending)', (rows) =>
      rows.map((r) => `${r.querySelector('.ns')!.textContent} ${r.querySelector('.id')!.textContent}`),
    );
  assert.equal((await rowIds())[0], `${listed[0]!.namespace} ${listed[0]!.file_id}`);

  // Half way down: the rows there come from the pages they lie on.
  await page.$eval('#entry-scroll', (scroller) => {
    scroller.scrollTop = scroller.scrollHeight / 2;
  });
  await page.waitForFunction(() => {
    const rows = document.querySelectorAll('#entry-scroll .row');
    return rows.length > 10 && document.querySelectorAll('#entry-scroll .row.pending').length === 0;
  });
  const middle = await rowIds();
  const at = listed.findIndex((e) => `${e.namespace} ${e.file_id}` === middle[0]);
  assert.ok(at > listed.length / 3, `row ${at} of ${listed.length} shown half way down`);
  assert.deepEqual(
    middle,
    listed.slice(at, at + middle.length).map((e) => `${e.namespace} ${e.file_id}`),
  );

  // An id is found by a lookup; the filter by type waits for the whole index.
  const picked = listed[Math.floor(listed.length * 0.7)]!;
  await page.type('#search', picked.file_id);
  await page.keyboard.press('Enter');
  await waitForTitle(page, `${picked.namespace} ${picked.file_id}`);
  assert.equal(await page.$eval('#filter-type', (e) => (e as HTMLSelectElement).disabled), true);
  assert.ok(pageBytes < (listed.length * 60) / 4, `${pageBytes} bytes of index pages and entries`);

  holding = false;
  for (const request of held) void request.continue();
  await page.waitForSelector('body[data-index="loaded"]', { timeout: 120000 });
  assert.equal(await page.$eval('#filter-type', (e) => (e as HTMLSelectElement).disabled), false);
  assert.deepEqual(errors, []);
});
