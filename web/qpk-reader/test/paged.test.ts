// Reading an archive without its whole index: lookups that fetch index pages on
// demand, the bound on the pages a search fetches however the ids lie, the
// requests of readMany, and listing by pages.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { QpkArchive, type QpkEntry, type QpkOpenOptions } from 'qpk-reader';
import { listEntries, makeArchives, serveFiles, tempDir, type FileServer } from 'qpk-testing';

import { countingFetch, craftArchive, indexPagesOf } from './helpers.js';

// Ten records a page: a few thousand entries make hundreds of pages.
const PAGE = 10 * 60;
const paged = { wholeIndexBytes: 0, indexPageBytes: PAGE, cache: null } satisfies QpkOpenOptions;

let path: string;
let bytes: Uint8Array<ArrayBuffer>;
let whole: QpkArchive;
let server: FileServer;

before(async () => {
  path = makeArchives(tempDir(), ['--seed', '3', '--portal-entries', '300', '--cell-entries', '3000'], ['pruned'])[
    'pruned'
  ]!;
  bytes = new Uint8Array(readFileSync(path));
  whole = await QpkArchive.open(bytes);
  server = await serveFiles({ '/a.qpk': path });
});
after(() => server.close());

describe('a paged index', () => {
  test('opens with the header, then the namespace table and the first page', async () => {
    const fetch = countingFetch();
    const archive = await QpkArchive.open(`${server.base}/a.qpk`, { ...paged, fetch });
    const view = new DataView(bytes.buffer);
    const tableStart = Number(view.getBigUint64(12, true)) - view.getUint32(20, true);
    assert.deepEqual(fetch.calls, [
      'bytes=0-23',
      `bytes=${tableStart}-${tableStart + view.getUint32(20, true) + PAGE - 1}`,
    ]);
    assert.equal(archive.indexLoaded, false);
    assert.throws(() => archive.entries(), /loadIndex\(\)/);
  });

  test('finds present and absent ids at the edges of each namespace and reads them', async () => {
    const archive = await QpkArchive.open(`${server.base}/a.qpk`, paged);
    const namespaces = whole.namespaces();
    assert.ok(
      namespaces.some((ns) => ns.entryCount === 1),
      'the fixture has a namespace of one entry',
    );
    for (const ns of namespaces) {
      const run = whole.entries({ namespace: ns.name });
      const [low, high] = [run[0]!, run.at(-1)!];
      const present = [low, high, run[run.length >> 1]!, run[Math.min(1, run.length - 1)]!];
      // Below the first id, above the last, and in each gap between neighbours.
      const absent = [low.fileId - 1, high.fileId + 1, ...run.slice(1).map((e) => e.fileId - 1)].filter(
        (id) => id >= 0 && id < 2 ** 32 && !run.some((e) => e.fileId === id),
      );
      for (const entry of present) {
        assert.deepEqual(await archive.find(ns.name, entry.fileId), entry, `${ns.name} ${entry.fileId}`);
        assert.deepEqual(await archive.read(ns.name, entry.fileId), await whole.read(ns.name, entry.fileId));
      }
      const found = await archive.findMany(absent.slice(0, 40).map((fileId) => ({ namespace: ns.name, fileId })));
      assert.deepEqual(
        found,
        found.map(() => undefined),
        ns.name,
      );
    }
    // Ids of one namespace are not found in another.
    const cell = whole.entries({ namespace: 'eor/cell' })[5]!;
    assert.equal(await archive.find('eor/portal', cell.fileId), undefined);
  });

  test('readMany fetches its pages, then its data, in merged ranges', async () => {
    const indexOffset = Number(new DataView(bytes.buffer).getBigUint64(12, true));
    const cells = whole.entries({ namespace: 'eor/cell' });
    const pages = Math.ceil(whole.entryCount / (PAGE / 60));
    // The searches advance together: each step asks for at most three pages a
    // search, the steps are as many as one search takes (the first two without the
    // middle page), and then the data.
    const steps = Math.ceil(Math.log2(pages)) + 4;
    const cases: { name: string; pick: QpkEntry[]; most: number }[] = [
      // One landblock's records lie on a few neighbouring pages and next to each
      // other in the data: the searches share their pages, and the data is one span.
      { name: 'a run of neighbours', pick: cells.slice(400, 460), most: 3 * steps + 1 },
      // Every entry of the archive: the index in runs of 64 pages, the data in
      // spans of a few MiB, after a search of a few steps.
      {
        name: 'every entry',
        pick: whole.entries(),
        most: 3 * steps + Math.ceil(pages / 64) + Math.ceil(indexOffset / (4 << 20)) + 1,
      },
    ];
    for (const { name, pick, most } of cases) {
      const fetch = countingFetch();
      const archive = await QpkArchive.open(`${server.base}/a.qpk`, { ...paged, fetch, indexCacheBytes: 1 << 20 });
      fetch.calls.length = 0;
      assert.deepEqual(await archive.readMany(pick), await whole.readMany(pick), name);
      assert.ok(fetch.calls.length <= most, `${name}: ${fetch.calls.length} requests for ${pick.length} entries`);
      const dataRequests = fetch.calls.filter((range) => Number(/bytes=(\d+)/.exec(range!)![1]) < indexOffset);
      assert.ok(dataRequests.length <= Math.ceil(pick.length / 4), `${name}: ${dataRequests.length} data requests`);
    }
  });

  test('lists every record by pages, and loadIndex loads and checks the whole index', async () => {
    const archive = await QpkArchive.open(`${server.base}/a.qpk`, paged);
    const listed: QpkEntry[] = [];
    for await (const batch of archive.list()) listed.push(...batch);
    assert.deepEqual(listed, whole.entries());
    const portal: QpkEntry[] = [];
    for await (const batch of archive.list({ namespace: 'eor/portal' })) portal.push(...batch);
    assert.deepEqual(portal, whole.entries({ namespace: 'eor/portal' }));
    assert.deepEqual(await archive.entriesAt('eor/portal', 7, 30), portal.slice(7, 37));

    const progress: number[] = [];
    await archive.loadIndex({ onProgress: (records) => progress.push(records) });
    assert.equal(progress.at(-1), whole.entryCount);
    assert.deepEqual(archive.entries({ fileType: 0x02 }), whole.entries({ fileType: 0x02 }));
    assert.deepEqual(listEntries(path).length, archive.entries().length);
  });
});

// Ids that interpolation guesses badly: the search must still end within the bound
// of its bisection steps. Each case is an ascending id list of one namespace.
const SKEWED: [string, number[]][] = [
  ['dense, then one id at the top', [...Array.from({ length: 3999 }, (_, i) => i), 0xffffffff]],
  [
    'one id at the bottom, then dense at the top',
    [0, ...Array.from({ length: 3999 }, (_, i) => 0xffffffff - 3998 + i)],
  ],
  ['growing exponentially', Array.from({ length: 4000 }, (_, i) => i + Math.floor(2 ** ((31 * i) / 3999)))],
  [
    'dense runs with huge gaps between them',
    Array.from({ length: 4000 }, (_, i) => ((i >> 4) * 0x01000000 + (i & 15)) % 2 ** 32).sort((a, b) => a - b),
  ],
];

describe('interpolation over skewed ids', () => {
  for (const [name, ids] of SKEWED) {
    test(`${name}: every search fetches a logarithmic number of pages`, async () => {
      assert.equal(new Set(ids).size, ids.length);
      const archive = craftArchive([{ name: 'skewed', ids }]);
      const pages = Math.ceil(ids.length / (PAGE / 60));
      // A step fetches at most three pages (two guesses and, after the first two
      // steps, the middle one), and the middle one halves the range; the last step
      // fetches the range whole.
      const bound = 3 * (Math.ceil(Math.log2(pages)) + 3) + 2;
      // Where several ranges go in one request, pages are 4 records, a step is one
      // request that cuts the ranges left into at most 64 pieces (66 pages with
      // the ends of a lone one), and a blind first step fetches 64 pages spread
      // over the run and the middle one.
      const smallPages = Math.ceil(ids.length / 4);
      const steps = Math.ceil(Math.log2(smallPages)) + 3;
      const smallBound = 65 + 66 * steps + 2;
      const crafted = await serveFiles({ '/s.qpk': archive });
      const multi = await serveFiles({ '/s.qpk': archive }, { multiRange: true });
      try {
        const targets = [
          ...[0, 1, 2, 100, 1234, 2000, 3333, 3998, 3999].map((i) => ({ id: ids[i]!, present: true })),
          ...[1, 1500, 3999].map((i) => ({ id: ids[i]! - 1, present: false })).filter((t) => !ids.includes(t.id)),
        ];
        for (const { id, present } of targets) {
          const fetch = countingFetch();
          const opened = await QpkArchive.open(`${crafted.base}/s.qpk`, { ...paged, fetch });
          fetch.calls.length = 0;
          const entry = await opened.find('skewed', id);
          assert.equal(entry?.fileId, present ? id : undefined, `id ${id}`);
          const fetched = indexPagesOf(fetch.calls, archive, PAGE);
          assert.ok(fetched <= bound, `id ${id}: ${fetched} pages fetched, bound ${bound}`);

          const several = countingFetch();
          const small = await QpkArchive.open(`${multi.base}/s.qpk`, {
            wholeIndexBytes: 0,
            cache: null,
            fetch: several,
          });
          several.calls.length = 0;
          assert.equal((await small.find('skewed', id))?.fileId, present ? id : undefined, `id ${id}`);
          assert.ok(several.calls.length <= steps, `id ${id}: ${several.calls.length} requests, bound ${steps}`);
          const smallFetched = indexPagesOf(
            several.calls.flatMap((range) =>
              range!
                .slice('bytes='.length)
                .split(',')
                .map((r) => `bytes=${r}`),
            ),
            archive,
            240,
          );
          assert.ok(smallFetched <= smallBound, `id ${id}: ${smallFetched} pages fetched, bound ${smallBound}`);
        }
      } finally {
        await crafted.close();
        await multi.close();
      }
    });
  }
});
