// Several byte ranges in one request: the multipart/byteranges answers the reader
// accepts and those it refuses, and the request counts against servers that answer
// several ranges at once and against those that do not, which the reader must
// notice once and then read one range a request.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { QpkArchive, QpkError, type QpkEntry } from 'qpk-reader';
import { makeArchives, serveArchive, serveFiles, tempDir, type FileServer } from 'qpk-testing';

import { countingFetch, type CountingFetch } from './helpers.js';

let bytes: Uint8Array<ArrayBuffer>;
let path: string;
let whole: QpkArchive;

before(async () => {
  path = makeArchives(tempDir(), ['--seed', '5', '--portal-entries', '300', '--cell-entries', '3000'], ['pruned'])[
    'pruned'
  ]!;
  bytes = new Uint8Array(readFileSync(path));
  whole = await QpkArchive.open(bytes);
});

interface PartSpec {
  first: number;
  last: number;
}

interface Shape {
  // The parts sent for the ranges asked, in the order asked.
  parts?: (asked: PartSpec[]) => PartSpec[];
  // The body as sent, from the body as built.
  body?: (body: Buffer) => Buffer;
  contentType?: string;
  etag?: string;
}

// A fetch over the archive in memory, as a static host that answers several
// ranges with a multipart body: `shape` bends that answer.
function multipartFetch(shape: Shape): CountingFetch {
  const boundary = 'QPK_part-boundary';
  const counted = ((_input: string | URL | Request, init?: RequestInit) => {
    const range = new Headers(init?.headers).get('Range')!;
    counted.calls.push(range);
    const asked = range
      .slice('bytes='.length)
      .split(',')
      .map((spec) => {
        const [first, last] = spec.split('-').map(Number) as [number, number];
        return { first, last: Math.min(last, bytes.length - 1) };
      });
    const headers: Record<string, string> = { ETag: '"one"' };
    if (asked.length === 1) {
      const { first, last } = asked[0]!;
      headers['Content-Range'] = `bytes ${first}-${last}/${bytes.length}`;
      return Promise.resolve(new Response(bytes.slice(first, last + 1), { status: 206, headers }));
    }
    const chunks: Buffer[] = [Buffer.from('a preamble that the reader passes over\r\n')];
    for (const { first, last } of (shape.parts ?? ((p) => p))(asked)) {
      chunks.push(
        Buffer.from(
          `\r\n--${boundary}\r\ncontent-type: application/octet-stream\r\n` +
            `content-range: bytes ${first}-${last}/${bytes.length}\r\n\r\n`,
        ),
        Buffer.from(bytes.subarray(first, last + 1)),
      );
    }
    chunks.push(Buffer.from(`\r\n--${boundary}--`));
    const body = (shape.body ?? ((b) => b))(Buffer.concat(chunks));
    headers['Content-Type'] = shape.contentType ?? `multipart/byteranges; boundary="${boundary}"`;
    if (shape.etag) headers['ETag'] = shape.etag;
    return Promise.resolve(new Response(new Uint8Array(body), { status: 206, headers }));
  }) as CountingFetch;
  counted.calls = [];
  return counted;
}

describe('a multipart answer', () => {
  test('is read whatever the order or joining of its parts, and refused when it does not hold what was asked', async () => {
    // Three entries far apart in the data: three ranges in one request.
    const byOffset = whole.entries().sort((a, b) => a.dataOffset - b.dataOffset);
    const picks = [byOffset[0]!, byOffset[byOffset.length >> 1]!, byOffset.at(-1)!];
    const want = await whole.readMany(picks);
    const cases: { name: string; shape: Shape; refused?: RegExp }[] = [
      { name: 'parts in the order asked', shape: {} },
      { name: 'parts in another order', shape: { parts: (p) => p.slice().reverse() } },
      {
        name: 'parts joined into one that covers all',
        shape: { parts: (p) => [{ first: p[0]!.first, last: p.at(-1)!.last }] },
      },
      { name: 'an unquoted boundary', shape: { contentType: 'multipart/byteranges; boundary=QPK_part-boundary' } },
      {
        name: 'a part outside what was asked',
        shape: { parts: (p) => [...p, { first: 0, last: 9 }] },
        refused: /bytes 0-9, which were not asked for/,
      },
      { name: 'a part left out', shape: { parts: (p) => p.slice(0, -1) }, refused: /left out bytes \d+-\d+/ },
      {
        name: 'a truncated body',
        shape: { body: (b) => b.subarray(0, b.length - 40) },
        refused: /multipart answer: .*(needs \d+ bytes|no CRLF)/,
      },
      {
        name: 'a part longer than its Content-Range',
        shape: { body: (b) => Buffer.from(b.toString('latin1').replace(/\r\n--QPK/g, 'x\r\n--QPK'), 'latin1') },
        refused: /runs past its Content-Range|not followed by the boundary|Content-Range/,
      },
      { name: 'no boundary', shape: { contentType: 'multipart/byteranges' }, refused: /without a boundary/ },
      {
        name: 'another version of the file',
        shape: { etag: '"two"' },
        refused: /the archive changed on the server since it was opened; .*ETag went from "one" to "two"/,
      },
    ];
    for (const { name, shape, refused } of cases) {
      const fetch = multipartFetch(shape);
      const archive = await QpkArchive.open('http://archive.test/a.qpk', { fetch, cache: null, cacheBytes: 0 });
      const reading = archive.readMany(picks);
      if (refused) {
        await assert.rejects(reading, (e) => e instanceof QpkError && refused.test(e.message), name);
      } else {
        assert.deepEqual(await reading, want, name);
        assert.equal(fetch.calls.filter((range) => range!.split(',').length === 3).length, 1, name);
      }
    }
  });
});

describe('against servers with and without several ranges a request', () => {
  let multi: FileServer;
  let single: FileServer;
  before(async () => {
    multi = await serveFiles({ '/a.qpk': path }, { multiRange: true, validators: 'strong' });
    single = await serveFiles({ '/a.qpk': path }, { validators: 'strong' });
  });
  after(async () => {
    await multi.close();
    await single.close();
  });

  // Answers a request for several ranges with the first of them alone, as some
  // servers do.
  const firstRangeOnly = (): CountingFetch => {
    const counted = ((input: string | URL | Request, init?: RequestInit) => {
      const headers = new Headers(init?.headers);
      const range = headers.get('Range');
      counted.calls.push(range);
      if (range) headers.set('Range', range.split(',')[0]!);
      return fetch(input, { ...init, headers });
    }) as CountingFetch;
    counted.calls = [];
    return counted;
  };

  test('lookups and readMany take one request a step, or fall back to single ranges once told', async () => {
    const qpkServe = await serveArchive(path);
    try {
      // Forty entries spread over both namespaces: the searches touch pages all
      // over the index, and the data lies in forty places.
      const all = whole.entries();
      const picks: QpkEntry[] = Array.from({ length: 40 }, (_, i) => all[Math.floor((i * all.length) / 40)]!);
      const want = await whole.readMany(picks);
      const cases: { name: string; url: string; fetch: CountingFetch; several: boolean }[] = [
        { name: 'multipart answers', url: `${multi.base}/a.qpk`, fetch: countingFetch(), several: true },
        { name: 'the whole file for several', url: `${single.base}/a.qpk`, fetch: countingFetch(), several: false },
        { name: 'the first range alone', url: `${multi.base}/a.qpk`, fetch: firstRangeOnly(), several: false },
        { name: 'qpk serve', url: `${qpkServe.url}archive.qpk`, fetch: countingFetch(), several: true },
      ];
      for (const { name, url, fetch, several } of cases) {
        const archive = await QpkArchive.open(url, { fetch, cache: null, cacheBytes: 0, wholeIndexBytes: 0 });
        // The header, then the namespace table beside a probe for several ranges:
        // index pages spread over the whole index.
        assert.equal(fetch.calls.length, 3, name);
        const opening = fetch.calls.length;
        assert.deepEqual(await archive.readMany(picks), want, name);
        const reads = fetch.calls.slice(opening);
        const multiple = reads.filter((range) => range?.includes(','));
        if (several) {
          // Pages of 4 records: each search step of all forty lookups is one
          // request, and so is the data of the entries each step finds.
          const pages = Math.ceil(whole.entryCount / 4);
          const steps = Math.ceil(Math.log2(pages)) + 3;
          assert.ok(reads.length <= 2 * steps, `${name}: ${reads.length} requests`);
          assert.equal(multiple.length, reads.length, `${name}: every read asks for several ranges`);
        } else {
          // Told by the probe: no request for several ranges again, and pages of
          // 16 KiB, so that a request fetches as much as one at a time should.
          assert.deepEqual(multiple, [], name);
          assert.ok(reads.length > 1, name);
          const indexOffset = Number(new DataView(bytes.buffer).getBigUint64(12, true));
          for (const range of reads) {
            const [first, last] = /bytes=(\d+)-(\d+)/.exec(range!)!.slice(1).map(Number) as [number, number];
            if (first < indexOffset) continue;
            const records = (last - first + 1) / 60;
            assert.ok(records % 273 === 0 || last === bytes.length - 1, `${name}: ${range} is whole pages`);
          }
        }
      }
    } finally {
      await qpkServe.stop();
    }
  });

  test('a server found to answer single ranges only is asked for several no more', async () => {
    // The whole index at open: no probe, so the first readMany finds out.
    const fetch = countingFetch();
    const archive = await QpkArchive.open(`${single.base}/a.qpk`, { fetch, cache: null, cacheBytes: 0 });
    const byOffset = whole.entries().sort((a, b) => a.dataOffset - b.dataOffset);
    for (const picks of [
      [byOffset[0]!, byOffset.at(-1)!],
      [byOffset[1]!, byOffset.at(-2)!],
    ]) {
      assert.deepEqual(await archive.readMany(picks), await whole.readMany(picks));
    }
    assert.equal(fetch.calls.filter((range) => range?.includes(',')).length, 1);
    assert.equal(fetch.calls.length, 2 + 1 + 4);
  });
});
