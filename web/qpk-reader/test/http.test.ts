// Reading over HTTP: the request budget of opening and reading, range merging,
// a server that ignores Range, and servers and networks that misbehave.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { QpkArchive, QpkError, type QpkEntry } from 'qpk-reader';
import { makeArchives, serveFiles, tempDir, type FileServer, type FileServerOptions } from 'qpk-testing';

import { countingFetch } from './helpers.js';

let path: string;
let bytes: Uint8Array<ArrayBuffer>;
let memory: QpkArchive;
let server: FileServer;

before(async () => {
  path = makeArchives(tempDir(), ['--seed', '9', '--portal-entries', '60', '--cell-entries', '2000'], ['full'])[
    'full'
  ]!;
  bytes = new Uint8Array(readFileSync(path));
  memory = await QpkArchive.open(bytes);
  server = await serveFiles({ '/a.qpk': path });
});
after(() => server.close());

// The archive's own copy of every entry, to compare reads over HTTP with.
async function expectedOf(entries: QpkEntry[]): Promise<Uint8Array[]> {
  return Promise.all(entries.map((e) => memory.readEntry(e)));
}

describe('over a server that honours Range', () => {
  test('opening takes the header, then the namespace table and index in one range', async () => {
    const fetch = countingFetch();
    const archive = await QpkArchive.open(`${server.base}/a.qpk`, { fetch });
    const tableStart = new DataView(bytes.buffer).getUint32(12, true) - new DataView(bytes.buffer).getUint32(20, true);
    assert.deepEqual(fetch.calls, ['bytes=0-23', `bytes=${tableStart}-${bytes.length - 1}`]);
    assert.equal(archive.entryCount, memory.entryCount);
    assert.deepEqual(archive.entries(), memory.entries());
  });

  test('a read takes one request, a cached read none, and none without the cache', async () => {
    for (const [cacheBytes, requests] of [
      [undefined, 1],
      [0, 2],
    ] as const) {
      const fetch = countingFetch();
      const archive = await QpkArchive.open(`${server.base}/a.qpk`, {
        fetch,
        ...(cacheBytes === undefined ? {} : { cacheBytes }),
      });
      const entry = archive.entries({ namespace: 'eor/portal' })[3]!;
      const [want] = await expectedOf([entry]);
      for (let i = 0; i < 2; ++i) assert.deepEqual(await archive.readEntry(entry), want);
      assert.equal(fetch.calls.length - 2, requests, `cacheBytes ${cacheBytes}`);
    }
  });

  test('the cache holds at most cacheBytes of decoded entries and drops the least recently used', async () => {
    // c is no larger than b, so that dropping b alone makes room for it.
    const [a, b, c] = memory
      .entries({ namespace: 'eor/portal' })
      .filter((e) => e.uncompressedSize > 1000)
      .sort((x, y) => y.uncompressedSize - x.uncompressedSize) as [QpkEntry, QpkEntry, QpkEntry];
    const fetch = countingFetch();
    // Room for a and b together, not for all three.
    const archive = await QpkArchive.open(`${server.base}/a.qpk`, {
      fetch,
      cacheBytes: a.uncompressedSize + b.uncompressedSize,
    });
    const requestsFor = async (entry: QpkEntry) => {
      const before = fetch.calls.length;
      assert.deepEqual(await archive.readEntry(entry), (await expectedOf([entry]))[0]);
      return fetch.calls.length - before;
    };
    // a, b, a (a is now the newest), c evicts b, then a is still there and b is not.
    const steps: [QpkEntry, number][] = [
      [a, 1],
      [b, 1],
      [a, 0],
      [c, 1],
      [a, 0],
      [b, 1],
    ];
    const seen: number[] = [];
    for (const [entry] of steps) seen.push(await requestsFor(entry));
    assert.deepEqual(
      seen,
      steps.map(([, requests]) => requests),
    );
  });

  test('readMany merges neighbouring entries into few requests and keeps distant ones apart', async () => {
    const cases: { pick: (all: QpkEntry[]) => QpkEntry[]; most?: number; exactly?: number }[] = [
      // Every entry: the data region in spans of a few MiB.
      { pick: (all) => all, most: Math.ceil(bytes.length / (4 << 20)) + 1 },
      // Every tenth cell entry: a few hundred bytes apart.
      { pick: (all) => all.filter((e, i) => e.namespace === 'eor/cell' && i % 10 === 0), most: 1 },
      // The first and last entry of the data region.
      {
        pick: (all) => {
          const byOffset = all.slice().sort((a, b) => a.dataOffset - b.dataOffset);
          return [byOffset.at(-1)!, byOffset[0]!];
        },
        exactly: 2,
      },
    ];
    for (const { pick, most, exactly } of cases) {
      const fetch = countingFetch();
      const archive = await QpkArchive.open(`${server.base}/a.qpk`, { fetch, cacheBytes: 0 });
      const entries = pick(archive.entries());
      assert.deepEqual(await archive.readMany(entries), await expectedOf(entries));
      // This server answers one range a request: the reader tries several at once
      // no more than once, then asks for each range alone.
      const several = fetch.calls.filter((range) => range?.includes(','));
      assert.ok(several.length <= 1, `${several.length} requests for several ranges`);
      const requests = fetch.calls.length - 2 - several.length;
      if (exactly !== undefined) assert.equal(requests, exactly);
      else
        assert.ok(requests <= most! && requests < entries.length, `${requests} requests for ${entries.length} entries`);
    }
  });

  test('reads from a Blob as from the URL', async () => {
    const archive = await QpkArchive.open(new Blob([bytes]));
    const entries = archive.entries().filter((_, i) => i % 7 === 0);
    assert.deepEqual(await archive.readMany(entries), await expectedOf(entries));
  });
});

test('a server that ignores Range is asked once, and its whole answer serves every read', async () => {
  const plain = await serveFiles({ '/a.qpk': path }, { ignoreRange: true });
  try {
    const archive = await QpkArchive.open(`${plain.base}/a.qpk`, { cacheBytes: 0 });
    const entries = archive.entries();
    assert.deepEqual(await archive.readMany(entries.slice(0, 50)), await expectedOf(entries.slice(0, 50)));
    const last = entries.at(-2)!;
    assert.deepEqual(await archive.read('eor/portal', last.fileId), (await expectedOf([last]))[0]);
    assert.equal(plain.log.length, 1);
  } finally {
    await plain.close();
  }
});

test('an archive swapped on the server for another of the same size is never read against the old index', async () => {
  const entries = memory.entries({ namespace: 'eor/portal' });
  const [before, after] = [entries[1]!, entries.at(-1)!];
  // The other file: the same bytes but for the stored data of `after`.
  const other = bytes.slice();
  for (let at = after.dataOffset; at < after.dataOffset + after.storedSize; at += 1) other[at] = other[at]! ^ 0x5a;
  const changed = /a\.qpk: the archive changed on the server since it was opened; open it again \((.*)\)$/;
  const cases: [string, FileServerOptions, RegExp][] = [
    // A static host: the new version's ETag does not match If-Range, so it sends the whole file.
    ['strong ETag, If-Range honoured', { validators: 'strong' }, /were answered with the whole file/],
    [
      'strong ETag, If-Range ignored',
      { validators: 'strong', honourIfRange: false },
      /its ETag went from "\w+" to "\w+"/,
    ],
    ['Last-Modified only', { validators: 'date' }, /were answered with the whole file/],
    ['weak ETag: Last-Modified decides', { validators: 'weak', honourIfRange: false }, /its Last-Modified went from/],
  ];
  for (const [name, options, why] of cases) {
    const host = await serveFiles({ '/a.qpk': bytes }, options);
    try {
      const archive = await QpkArchive.open(`${host.base}/a.qpk`, { cacheBytes: 0 });
      assert.deepEqual(await archive.readEntry(before), (await expectedOf([before]))[0], name);
      host.put('/a.qpk', other);
      await assert.rejects(
        archive.readEntry(after),
        (e) => e instanceof QpkError && changed.test(e.message) && why.test(e.message),
        name,
      );

      // Every request after the first named the version first opened.
      const [first, ...later] = host.log;
      assert.equal(first!.ifRange, undefined, name);
      const version = options.validators === 'strong' ? /^"\w+"$/ : /GMT$/;
      for (const request of later) assert.match(request.ifRange ?? '', version, `${name}: ${request.range}`);
    } finally {
      await host.close();
    }
  }
});

// What a fake server answers to one request, before `tweak` changes it.
interface FakeReply {
  first: number;
  status: number;
  headers: Record<string, string>;
  body: Uint8Array | null;
  ifRange: string | null;
}

// A fetch over `body` whose answers `tweak(range, response fields)` may change.
function fakeFetch(body: Uint8Array, tweak: (r: FakeReply & { body: Uint8Array }) => FakeReply | Error = (r) => r) {
  return async (_url: string | URL | Request, init?: RequestInit): Promise<Response> => {
    const headers = new Headers(init?.headers);
    const range = /bytes=(\d+)-(\d+)/.exec(headers.get('Range') ?? '')!;
    const [first, last] = [Number(range[1]), Math.min(Number(range[2]), body.length - 1)];
    const reply = tweak({
      first,
      status: 206,
      headers: { 'Content-Range': `bytes ${first}-${last}/${body.length}` },
      body: body.subarray(first, last + 1),
      ifRange: headers.get('If-Range'),
    });
    if (reply instanceof Error) throw reply;
    return new Response(reply.body as BodyInit | null, { status: reply.status, headers: reply.headers });
  };
}

test('every failing request or answer rejects with a QpkError that says what and where', async () => {
  const entry = memory.entries({ namespace: 'eor/portal' })[0]!;
  const cases: [string, ReturnType<typeof fakeFetch>, RegExp][] = [
    [
      'not found',
      fakeFetch(bytes, (r) => ({ ...r, status: 404, body: null, headers: {} })),
      /a\.qpk: GET bytes 0-23 answered 404/,
    ],
    [
      'network error',
      fakeFetch(bytes, () => new TypeError('connection refused')),
      /GET bytes 0-23 failed: TypeError: connection refused/,
    ],
    ['no Content-Range', fakeFetch(bytes, (r) => ({ ...r, headers: {} })), /answered 206 with Content-Range null/],
    [
      'another range',
      fakeFetch(bytes, (r) => ({ ...r, headers: { 'Content-Range': `bytes 1-24/${bytes.length}` } })),
      /answered with bytes 1-24/,
    ],
    ['short body', fakeFetch(bytes, (r) => ({ ...r, body: r.body.subarray(1) })), /gave \d+ bytes for bytes/],
    [
      'empty file',
      fakeFetch(bytes, (r) => ({ ...r, status: 416, body: null, headers: { 'Content-Range': 'bytes */0' } })),
      /truncated archive: 0 bytes/,
    ],
    [
      'file shorter than the header',
      fakeFetch(bytes.subarray(0, 10)),
      /truncated archive: 10 bytes, shorter than the 24-byte header/,
    ],
    [
      'not an archive',
      fakeFetch(new TextEncoder().encode('<!doctype html><title>404</title>')),
      /QPK archive expected, found 3C 21 64 6F/,
    ],
    [
      'the archive changes between requests',
      fakeFetch(bytes, (r) =>
        r.first === 0 ? r : { ...r, headers: { 'Content-Range': `bytes ${r.first}-${r.first}/1` } },
      ),
      /changed on the server since it was opened; open it again \(its size went from \d+ to 1 bytes\)/,
    ],
    [
      'the archive grows before a read',
      fakeFetch(bytes, (r) =>
        r.first !== entry.dataOffset
          ? r
          : { ...r, headers: { 'Content-Range': r.headers['Content-Range']!.replace(/\/\d+$/, '/99999999') } },
      ),
      /changed on the server since it was opened; open it again \(its size went from \d+ to 99999999 bytes\)/,
    ],
    [
      'a read answered with the whole file, whatever its size',
      fakeFetch(bytes, (r) => (r.first !== entry.dataOffset ? r : { ...r, status: 200, headers: {}, body: bytes })),
      /changed on the server since it was opened; open it again \(bytes \d+-\d+ were answered with the whole file\)/,
    ],
  ];
  for (const [name, fetch, message] of cases) {
    const reading = QpkArchive.open('http://127.0.0.1:9/a.qpk', { fetch }).then((a) => a.readEntry(entry));
    await assert.rejects(reading, (e) => e instanceof QpkError && message.test(e.message), name);
  }
});

test('an abort before or during a request rejects with QpkError', async () => {
  const aborted = AbortSignal.abort();
  await assert.rejects(
    QpkArchive.open(`${server.base}/a.qpk`, { signal: aborted }),
    (e) => e instanceof QpkError && /aborted/.test(e.message),
  );
  const archive = await QpkArchive.open(`${server.base}/a.qpk`);
  await assert.rejects(archive.readEntry(archive.entries()[0]!, { signal: aborted }), /aborted/);

  // A server that never answers: only the abort ends the read.
  const stalled = new AbortController();
  const never = (_url: string | URL | Request, init?: RequestInit) =>
    new Promise<Response>((_, reject) => init!.signal!.addEventListener('abort', () => reject(init!.signal!.reason)));
  const opening = QpkArchive.open('http://127.0.0.1:9/a.qpk', { fetch: never, signal: stalled.signal });
  stalled.abort();
  await assert.rejects(opening, (e) => e instanceof QpkError && /GET bytes 0-23 was aborted/.test(e.message));
});
