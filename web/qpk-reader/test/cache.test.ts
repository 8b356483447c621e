// The persistent cache: reopening an unchanged archive costs one request and reads
// from the cache, a changed archive drops what was kept of it, the byte budget
// drops the least recently used records, and damaged records are fetched again.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';

import { MemoryCacheStore, QpkArchive, type QpkEntry, type QpkOpenOptions } from 'qpk-reader';
import { makeArchives, serveFiles, tempDir, type FileServer } from 'qpk-testing';

import { etagFetch } from './helpers.js';

let paths: Record<string, string>;
let server: FileServer;
let multi: FileServer;
let memory: QpkArchive;
let etag = '"one"';

// Opened paged (ten records a page) or with the whole index, as a small archive is.
const MODES: [string, QpkOpenOptions][] = [
  ['paged', { wholeIndexBytes: 0, indexPageBytes: 600 }],
  ['whole index', {}],
];

before(async () => {
  const dir = tempDir();
  paths = {
    one: makeArchives(`${dir}/one`, ['--seed', '4', '--portal-entries', '200', '--cell-entries', '2000'], ['pruned'])[
      'pruned'
    ]!,
    two: makeArchives(`${dir}/two`, ['--seed', '5', '--portal-entries', '200', '--cell-entries', '2000'], ['pruned'])[
      'pruned'
    ]!,
  };
  memory = await QpkArchive.open(new Uint8Array(readFileSync(paths['one']!)));
  server = await serveFiles({ '/a.qpk': paths['one']! });
  multi = await serveFiles({ '/a.qpk': paths['one']! }, { multiRange: true });
});
after(async () => {
  await server.close();
  await multi.close();
});

function some(archive: QpkArchive, every: number): QpkEntry[] {
  return archive.entries().filter((_, i) => i % every === 0);
}

test('reopening an unchanged archive costs one request, and reads from the cache', async () => {
  const entries = some(memory, 37);
  const want = await memory.readMany(entries);
  // Where the server answers several ranges a request, pages spread over the index
  // come at open, and the searches start from them: kept too.
  const modes: [string, QpkOpenOptions, FileServer][] = [
    ...MODES.map(([mode, options]): [string, QpkOpenOptions, FileServer] => [mode, options, server]),
    ['paged, several ranges a request', { wholeIndexBytes: 0 }, multi],
  ];
  for (const [mode, options, { base }] of modes) {
    const cache = new MemoryCacheStore();
    const first = etagFetch(() => etag);
    const cold = await QpkArchive.open(`${base}/a.qpk`, { ...options, cache, fetch: first });
    assert.deepEqual(await cold.readMany(entries), want, mode);
    assert.ok(first.calls.length > 2, mode);

    const again = etagFetch(() => etag);
    const warm = await QpkArchive.open(`${base}/a.qpk`, { ...options, cache, fetch: again });
    assert.deepEqual(await warm.readMany(entries), want, mode);
    assert.deepEqual(await warm.find(entries[3]!.namespace, entries[3]!.fileId), entries[3], mode);
    assert.deepEqual(again.calls, ['bytes=0-23'], mode);
  }
});

test('a changed archive drops what was kept of it and reads the new one', async () => {
  const cache = new MemoryCacheStore();
  const entries = some(memory, 23);
  try {
    await (await QpkArchive.open(`${server.base}/a.qpk`, { cache, fetch: etagFetch(() => etag) })).readMany(entries);
    assert.ok([...cache.records.keys()].some((key) => key.includes('"one"')));

    server.put('/a.qpk', paths['two']!);
    etag = '"two"';
    const changed = await QpkArchive.open(new Uint8Array(readFileSync(paths['two']!)));
    const fetch = etagFetch(() => etag);
    const reopened = await QpkArchive.open(`${server.base}/a.qpk`, { cache, fetch });
    assert.equal(reopened.entryCount, changed.entryCount);
    const now = some(changed, 23);
    assert.deepEqual(await reopened.readMany(now), await changed.readMany(now));
    assert.ok(fetch.calls.length > 2, 'the new archive is fetched');
    assert.deepEqual(
      [...cache.records.keys()].filter((key) => key.includes('"one"')),
      [],
      'nothing of the old archive is kept',
    );

    // An archive that changes while open: the next read refuses to mix versions.
    server.put('/a.qpk', paths['one']!);
    etag = '"one"';
    await assert.rejects(reopened.readMany(some(changed, 7)), /changed on the server since it was opened/);
  } finally {
    server.put('/a.qpk', paths['one']!);
    etag = '"one"';
  }
});

test('the budget holds the records under it, dropping the least recently used', async () => {
  const cache = new MemoryCacheStore();
  const portal = memory.entries({ namespace: 'eor/portal' }).filter((e) => e.storedSize > 1000);
  const [a, b, c] = portal;
  // A third of what the entries read take: most must be dropped on the way.
  const budget = Math.floor(portal.reduce((sum, e) => sum + e.storedSize, 0) / 3);
  assert.ok(budget > 4 * a!.storedSize + 4 * b!.storedSize + 4 * c!.storedSize + 50_000, `budget ${budget}`);
  const stored = () =>
    [...cache.records].filter(([key]) => key.includes('\n')).reduce((sum, [, value]) => sum + value.length, 0);
  const open = (fetch = etagFetch(() => etag)) =>
    QpkArchive.open(`${server.base}/a.qpk`, { cache, cacheBudget: budget, cacheBytes: 0, fetch });
  const archive = await open();
  // Many entries, then a, b, c: the early ones must go first, and a, b, c stay.
  for (const entry of portal.slice(3)) {
    await archive.readEntry(entry);
    assert.ok(stored() <= budget, `${stored()} bytes stored, budget ${budget}`);
  }
  for (const entry of [a!, b!, c!]) await archive.readEntry(entry);
  assert.ok(stored() <= budget);

  const fetch = etagFetch(() => etag);
  const reopened = await open(fetch);
  const requestsFor = async (entry: QpkEntry) => {
    const before = fetch.calls.length;
    assert.deepEqual(await reopened.readEntry(entry), await memory.readEntry(entry));
    return fetch.calls.length - before;
  };
  assert.deepEqual([await requestsFor(c!), await requestsFor(b!), await requestsFor(a!)], [0, 0, 0]);
  assert.equal(await requestsFor(portal[3]!), 1, 'the least recently used entry was dropped');
});

test('a damaged, cut-short or misplaced record is fetched again, never returned', async () => {
  const entries = some(memory, 41);
  const want = await memory.readMany(entries);
  const damages: [string, (records: Map<string, Uint8Array>, keys: string[]) => void][] = [
    [
      'a flipped byte',
      (records, keys) =>
        keys.forEach((k) => {
          const record = records.get(k)!;
          record[40] = record[40]! ^ 0x55;
        }),
    ],
    ['cut short', (records, keys) => keys.forEach((k) => records.set(k, records.get(k)!.subarray(0, 20)))],
    [
      'swapped between keys',
      (records, keys) => {
        const first = records.get(keys[0]!)!;
        for (let i = 0; i + 1 < keys.length; ++i) records.set(keys[i]!, records.get(keys[i + 1]!)!);
        records.set(keys.at(-1)!, first);
      },
    ],
    ['a damaged manifest', (records) => records.set('qpk-reader manifest', new Uint8Array(50))],
  ];
  for (const [name, damage] of damages) {
    for (const [mode, options] of MODES) {
      const cache = new MemoryCacheStore();
      const open = (fetch = etagFetch(() => etag)) =>
        QpkArchive.open(`${server.base}/a.qpk`, { ...options, cache, fetch, cacheBytes: 0 });
      await (await open()).readMany(entries);
      damage(
        cache.records,
        [...cache.records.keys()].filter((key) => key.includes('\n')),
      );
      const fetch = etagFetch(() => etag);
      assert.deepEqual(await (await open(fetch)).readMany(entries), want, `${name}, ${mode}`);
      if (name !== 'a damaged manifest') assert.ok(fetch.calls.length > 1, `${name}, ${mode}: refetched`);
    }
  }
});
