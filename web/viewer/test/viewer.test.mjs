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
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import puppeteer from 'puppeteer-core';

import { chromiumLaunchOptions } from '../../testing/chromium.mjs';

const repo = resolve(fileURLToPath(new URL('../../..', import.meta.url)));
const binDir = process.env.QPK_BIN_DIR ?? join(repo, 'build/release');
const cellEntries = Number(process.env.QPK_VIEWER_ENTRIES ?? 20000);

function bin(name) {
  const path = join(binDir, name);
  if (!existsSync(path)) throw new Error(`${path} is missing: build the programs first or set QPK_BIN_DIR`);
  return path;
}

function tempDir() {
  const dir = mkdtempSync(join(tmpdir(), 'qpk-viewer-test-'));
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

const qpk = (...args) => execFileSync(bin('qpk'), args, { encoding: 'utf8', maxBuffer: 1 << 30 });
const digits = (text) => Number(text.replaceAll(',', ''));

// `qpk info`'s two tables → { namespaces: {name: entries}, types: {0xNN: entries}, total }.
function infoCounts(archive) {
  const counts = { namespaces: {}, types: {}, total: undefined };
  for (const line of qpk('info', archive).split('\n')) {
    const words = line.trim().split(/\s+/);
    if (words.length !== 6 || !/^\d+$/.test(words[1])) continue;
    const [name, entries] = [words[0], Number(words[1])];
    if (name === 'total') counts.total = entries;
    else if (name.startsWith('0x')) counts.types[name] = entries;
    else counts.namespaces[name] = entries;
  }
  return counts;
}

// Starts `qpk serve` on a free loopback port → { url, child }.
function serve(archive) {
  const child = spawn(bin('qpk'), ['serve', archive, '--host', '127.0.0.1', '--port', '0'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolvePromise, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`no "Serving" line from qpk serve: ${out}`)), 10000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = /^Serving .* at (http:\/\/127\.0\.0\.1:\d+\/)\n/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolvePromise({ url: match[1], child });
      }
    });
    child.on('exit', (code) => reject(new Error(`qpk serve exited with ${code}: ${out}`)));
  });
}

let dir;
let archive;
let server;
let browser;

before(async () => {
  dir = tempDir();
  execFileSync(bin('make_sample_dats'), ['--seed', '5', '--portal-entries', '2000', '--cell-entries', String(cellEntries), dir], {
    stdio: 'ignore',
  });
  archive = join(dir, 'sample.qpk');
  execFileSync(bin('dat2qpk'), [join(dir, 'client_portal.dat'), join(dir, 'client_cell_1.dat'), archive], { stdio: 'ignore' });
  rmSync(join(dir, 'client_cell_1.dat'));
  server = await serve(archive);
  // No GPU here: WebGL runs on the software renderer.
  browser = await puppeteer.launch(
    chromiumLaunchOptions(join(dir, 'profile'), ['--use-angle=swiftshader', '--enable-unsafe-swiftshader']),
  );
});

after(async () => {
  await browser?.close();
  if (server && server.child.exitCode === null) {
    const exited = new Promise((done) => server.child.on('exit', (code, signal) => done({ code, signal })));
    server.child.kill('SIGTERM');
    assert.deepEqual(await exited, { code: 0, signal: null }, 'qpk serve stops cleanly on SIGTERM');
  }
});

test('the page shows qpk info\'s figures, filters, finds an entry and dumps its bytes', async () => {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.setViewport({ width: 1440, height: 900 });

  let started = performance.now();
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="true"]', { timeout: 120000 });
  await page.waitForSelector('#entry-scroll .row');
  const opened = performance.now() - started;

  // The summary's counts are qpk info's, row for row.
  const info = infoCounts(archive);
  const shown = await page.evaluate(() => {
    const rows = (selector) =>
      Object.fromEntries(
        [...document.querySelectorAll(selector)].map((tr) => [tr.cells[0].textContent, tr.cells[1].textContent]),
      );
    return {
      namespaces: rows('#summary-namespaces tbody tr:not(.total)'),
      total: document.querySelector('#summary-namespaces tr.total').cells[1].textContent,
      types: rows('#summary-types tbody tr'),
      count: document.getElementById('shown').textContent,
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
  const [type, typeCount] = Object.entries(info.types).find(([, n]) => n >= 20 && n <= 200);
  started = performance.now();
  await page.select('#filter-type', String(Number.parseInt(type, 16)));
  await page.waitForFunction(
    (n) => document.getElementById('shown').textContent.startsWith(`${n.toLocaleString('en-US')} of `),
    {},
    typeCount,
  );
  const filtered = performance.now() - started;
  const types = await page.$$eval('#entry-scroll .row .type', (cells) => cells.map((c) => c.textContent));
  assert.ok(types.length > 0 && types.every((t) => t === type), `rows of ${type} only: ${types}`);

  // Search an id of that type (lower case, without 0x): the one entry opens.
  const entries = qpk('list', '--json', '--type', type, archive).trim().split('\n').map((line) => JSON.parse(line));
  const picked = entries[Math.floor(entries.length / 2)];
  await page.type('#search', picked.id.slice(2).toLowerCase());
  await page.keyboard.press('Enter');
  await page.waitForFunction(
    (title) => document.getElementById('entry-title').textContent === title,
    {},
    `${picked.namespace} ${picked.id}`,
  );
  await page.waitForFunction(() => document.getElementById('hexdump').textContent.startsWith('00000000'));
  assert.equal(await page.$eval('#shown', (e) => e.textContent), `1 of ${info.total.toLocaleString('en-US')} entries`);

  // The first bytes shown are the entry's, as qpk extract gives them.
  const bytes = execFileSync(bin('qpk'), ['extract', archive, picked.namespace, picked.id]);
  const firstLine = (await page.$eval('#hexdump', (e) => e.textContent)).split('\n')[0];
  const expected = [...bytes.subarray(0, 16)].map((b) => b.toString(16).padStart(2, '0'));
  const hex = firstLine.slice(10, 10 + 49).trim().split(/\s+/);
  assert.deepEqual(hex, expected, firstLine);
  const facts = await page.$eval('#entry-facts', (e) => e.textContent);
  assert.ok(facts.includes(`${bytes.length.toLocaleString('en-US')} bytes`), facts);
  const download = await page.$eval('#download', (a) => ({ hidden: a.hidden, href: a.href, name: a.download }));
  assert.equal(download.hidden, false);
  assert.ok(download.href.startsWith('blob:') && download.name.endsWith('.bin'), JSON.stringify(download));

  // Back to every entry, sorted by size, largest first: the table stays in order.
  await page.$eval('#search', (e) => {
    e.value = '';
  });
  await page.focus('#search');
  await page.keyboard.press('Enter');
  await page.select('#filter-type', '');
  started = performance.now();
  await page.click('#entry-head [data-sort="size"]');
  await page.click('#entry-head [data-sort="size"]');
  await page.waitForSelector('#entry-head [data-sort="size"][aria-sort="descending"]');
  const sorted = performance.now() - started;
  const sizes = await page.$$eval('#entry-scroll .row span:nth-child(4)', (cells) =>
    cells.map((c) => Number(c.textContent.replaceAll(',', ''))),
  );
  assert.ok(sizes.length > 10);
  assert.deepEqual(sizes, sizes.slice().sort((a, b) => b - a));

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
  await page.waitForFunction(() => document.getElementById('hexdump').textContent.startsWith('00000000'));
  const screenshot = process.env.QPK_VIEWER_SCREENSHOT ?? join(dir, 'viewer.png');
  await page.screenshot({ path: screenshot });
  assert.deepEqual(errors, []);
  console.log(
    `viewer with ${info.total} entries: opened in ${opened.toFixed(0)} ms, type filter ${filtered.toFixed(0)} ms, ` +
      `sort by size ${sorted.toFixed(0)} ms, scroll ${scrolled.toFixed(0)} ms; screenshot ${screenshot}`,
  );
});

// The number of nodes that show a mesh in a GLB file.
function meshNodes(glb) {
  const jsonLength = glb.readUInt32LE(12);
  const json = JSON.parse(glb.subarray(20, 20 + jsonLength).toString('utf8'));
  return (json.nodes ?? []).filter((node) => node.mesh !== undefined).length;
}

test('a graphics object and a setup model are drawn in 3D', async () => {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.setViewport({ width: 1440, height: 900 });
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="true"]', { timeout: 120000 });

  // The canvas copied onto a 2D one → how many of its pixels are not the background
  // colour, and all of them as a data URL.
  const picture = () =>
    page.$eval('#scene-view canvas', (canvas) => {
      const copy = document.createElement('canvas');
      copy.width = canvas.width;
      copy.height = canvas.height;
      const context = copy.getContext('2d');
      context.drawImage(canvas, 0, 0);
      const { data } = context.getImageData(0, 0, copy.width, copy.height);
      let drawn = 0;
      for (let i = 0; i < data.length; i += 4) {
        const distance = Math.abs(data[i] - 0x1f) + Math.abs(data[i + 1] - 0x2a) + Math.abs(data[i + 2] - 0x37);
        if (distance > 24) drawn += 1;
      }
      return { drawn, total: data.length / 4, url: copy.toDataURL() };
    });
  // One frame drawn after `before` frames were.
  const nextFrame = (before) =>
    page.waitForFunction((n) => Number(document.querySelector('#scene-view canvas').dataset.drawn) > n, {}, before);
  const frames = () => page.$eval('#scene-view canvas', (canvas) => Number(canvas.dataset.drawn));

  for (const type of ['0x01', '0x02']) {
    const entries = qpk('list', '--json', '--type', type, archive).trim().split('\n').map((line) => JSON.parse(line));
    // The largest of its type, so that it fills some of the view.
    const picked = entries.reduce((a, b) => (b.size > a.size ? b : a));
    const response = await fetch(`${server.url}api/export/${encodeURIComponent(picked.namespace)}/${picked.id}.glb`);
    assert.equal(response.status, 200, `${picked.namespace} ${picked.id}`);
    const glb = Buffer.from(await response.arrayBuffer());
    assert.equal(glb.subarray(0, 4).toString('latin1'), 'glTF', `${picked.namespace} ${picked.id}`);

    await page.select('#filter-type', String(Number.parseInt(type, 16)));
    await page.$eval('#search', (e) => {
      e.value = '';
    });
    await page.type('#search', picked.id);
    await page.keyboard.press('Enter');
    await page.waitForFunction(
      (title) => document.getElementById('entry-title').textContent === title,
      {},
      `${picked.namespace} ${picked.id}`,
    );
    await page.waitForSelector('#scene[data-state="shown"]', { timeout: 60000 });
    const counts = await page.$eval('#scene-counts', (e) => e.textContent);
    const match = /^([\d,]+) vertices · ([\d,]+) triangles · (\d+) parts?$/.exec(counts);
    assert.ok(match, counts);
    assert.ok(digits(match[1]) > 0 && digits(match[2]) > 0, counts);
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
    await page.waitForFunction(() => document.getElementById('hexdump').textContent.startsWith('00000000'));
    console.log(`${type} ${picked.namespace} ${picked.id}: ${counts}; ${solid.drawn} of ${solid.total} pixels drawn`);
  }

  const screenshot = process.env.QPK_VIEWER_3D_SCREENSHOT ?? join(dir, 'viewer-3d.png');
  await page.screenshot({ path: screenshot });

  // An entry of another type has no 3D view.
  const other = JSON.parse(qpk('list', '--json', '--type', '0x03', archive).split('\n')[0]);
  await page.select('#filter-type', '');
  await page.$eval('#search', (e) => {
    e.value = '';
  });
  await page.type('#search', other.id);
  await page.keyboard.press('Enter');
  await page.waitForFunction(
    (title) => document.getElementById('entry-title').textContent === title,
    {},
    `${other.namespace} ${other.id}`,
  );
  assert.equal(await page.$eval('#scene', (e) => e.hidden), true);
  assert.deepEqual(errors, []);
  console.log(`3D screenshot ${screenshot}`);
});
