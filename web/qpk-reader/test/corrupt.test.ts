// Damaged archives: with any one byte inverted, or cut short, an archive either
// reads correct data or rejects with QpkError; nothing else is thrown and nothing
// hangs.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { before, test } from 'node:test';

import { QpkArchive, QpkError, type QpkEntry } from 'qpk-reader';
import { makeArchives, tempDir } from 'qpk-testing';

let archives: Record<string, string>;

before(() => {
  // boot: 8 entries in 7 KiB, three namespaces; pruned: raw and pruned entries too.
  archives = makeArchives(
    tempDir(),
    ['--seed', '3', '--portal-entries', '29', '--portal-mib', '0.01', '--cell-entries', '6'],
    [['boot', '--boot-landblock', '0x7F7F'], 'pruned'],
  );
});

function onlyQpkErrors(error: unknown, what: string): void {
  if (!(error instanceof QpkError)) {
    const name = error instanceof Error ? error.constructor.name : typeof error;
    assert.fail(`${what}: ${name} thrown instead of QpkError: ${error instanceof Error ? error.stack : String(error)}`);
  }
}

interface EntryResult {
  entry: QpkEntry;
  data?: Uint8Array;
  error?: unknown;
}

// Opens `bytes` and reads each entry → null when opening rejects, else per entry
// its data or its QpkError.
async function readAll(bytes: Uint8Array, what: string): Promise<EntryResult[] | null> {
  let archive: QpkArchive;
  try {
    archive = await QpkArchive.open(bytes, { cacheBytes: 0 });
  } catch (error) {
    onlyQpkErrors(error, what);
    return null;
  }
  const results: EntryResult[] = [];
  for (const entry of archive.entries()) {
    try {
      results.push({ entry, data: await archive.readEntry(entry) });
    } catch (error) {
      onlyQpkErrors(error, `${what}, entry ${entry.namespace}:${entry.fileId}`);
      results.push({ entry, error });
    }
  }
  return results;
}

// Inverts each byte for which `pick(offset)` holds, and checks what reads back.
async function invertEach(path: string, pick: (at: number, sound: EntryResult[]) => boolean) {
  const original = new Uint8Array(readFileSync(path));
  const sound = (await readAll(original, 'the sound archive'))!;
  assert.ok(
    sound.every((r) => r.data),
    'the sound archive reads',
  );
  const seen = { rejected: 0, opened: 0, entryErrors: 0 };
  for (let at = 0; at < original.length; ++at) {
    if (!pick(at, sound)) continue;
    const bytes = original.slice();
    bytes[at] = bytes[at]! ^ 0xff;
    const what = `byte ${at} inverted`;
    const results = await readAll(bytes, what);
    if (!results) {
      ++seen.rejected;
      continue;
    }
    ++seen.opened;
    assert.equal(results.length, sound.length, what);
    for (const [i, { entry, data, error }] of results.entries()) {
      if (error) {
        ++seen.entryErrors;
        continue;
      }
      const before = sound[i]!.entry;
      const hit = at >= before.dataOffset && at < before.dataOffset + before.storedSize;
      if (hit) {
        // Neither format keeps a checksum: a changed byte inside a frame or a raw
        // entry can read as other bytes, but never as another size.
        assert.equal(data!.length, entry.uncompressedSize, what);
      } else {
        assert.deepEqual(data, sound[i]!.data, `${what}: ${entry.namespace}:${entry.fileId}`);
      }
    }
  }
  return seen;
}

test(
  'every inverted byte of a small archive reads correct data or rejects with QpkError',
  { timeout: 120_000 },
  async () => {
    const seen = await invertEach(archives['boot']!, () => true);
    // Both outcomes occur: the header and index reject, a changed type code reads.
    assert.ok(seen.rejected > 0 && seen.opened > 0 && seen.entryErrors > 0, JSON.stringify(seen));
  },
);

test(
  'inverted bytes of an archive with raw and pruned entries: its index and tables, a spread of its data',
  { timeout: 120_000 },
  async () => {
    const seen = await invertEach(archives['pruned']!, (at, sound) => {
      const stored = sound.some(({ entry }) => at >= entry.dataOffset && at < entry.dataOffset + entry.storedSize);
      return !stored || at % 47 === 0;
    });
    assert.ok(seen.rejected > 0 && seen.opened > 0, JSON.stringify(seen));
  },
);

test('every truncation rejects with QpkError, from memory and from a Blob', async () => {
  for (const path of Object.values(archives)) {
    const original = new Uint8Array(readFileSync(path));
    for (let length = 0; length < original.length; length += length < 4096 ? 1 : 61) {
      const cut = original.subarray(0, length);
      await assert.rejects(QpkArchive.open(cut), QpkError, `cut to ${length} bytes`);
      if (length % 97 === 0) await assert.rejects(QpkArchive.open(new Blob([cut])), QpkError);
    }
  }
});

test('each fault is named: a table of hand-made damage', async () => {
  const original = new Uint8Array(readFileSync(archives['boot']!));
  const view = new DataView(original.buffer);
  const indexOffset = Number(view.getBigUint64(12, true));
  const tableStart = indexOffset - view.getUint32(20, true);
  const record = (i: number, field: number) => indexOffset + i * 60 + field;
  // [what, offset, new u8/u32 bytes, message]
  const cases: [string, number, number[], RegExp][] = [
    ['magic', 0, [0x51, 0x50, 0x4b, 0x01], /QPK archive expected, found 51 50 4B 01/],
    ['version', 4, [3, 0, 0, 0], /unsupported archive version 3/],
    ['unfinished', 12, [0, 0, 0, 0, 0, 0, 0, 0], /unfinished archive/],
    ['table size', 20, [5, 0, 0, 0], /namespace table size 5 is not 4 plus a multiple of 40 bytes/],
    ['entry count', 8, [9, 0, 0, 0], /an index of 9 entries needs 540 bytes, but 480 bytes follow/],
    ['row count', tableStart, [2, 0, 0, 0], /namespace table declares 2 rows, but its size holds 3/],
    [
      'row order',
      tableStart + 4,
      [0x7a],
      /namespace table row 0 \('zor\/cell'\) is not after the row before it|row 1 .* is not after/,
    ],
    [
      'row run',
      tableStart + 4 + 32,
      [1, 0, 0, 0],
      /row 0 \('eor\/cell'\) covers entries 1\+2, expected a non-empty run from 0/,
    ],
    [
      'record namespace',
      record(2, 0),
      [0x66],
      /index record 2 \(for\/portal:0x0E000002\) lies in the run of namespace 'eor\/portal'/,
    ],
    [
      'record order',
      record(3, 32),
      [0x01, 0x00, 0x00, 0x0e],
      /index record 3 \(eor\/portal:0x0E000001\): out of order/,
    ],
    [
      'duplicate',
      record(3, 32),
      [0x02, 0x00, 0x00, 0x0e],
      /index record 3 \(eor\/portal:0x0E000002\): same namespace and id/,
    ],
    ['flags', record(0, 56), [0x03], /index record 0 \(eor\/cell:0x7F7FFFFE\): unknown flags 0x03/],
    ['reserved', record(0, 58), [1], /reserved fields are not zero/],
    ['raw size', record(0, 56), [0x00], /stored raw, but its stored size 200 differs from its size 252/],
    [
      'outside',
      record(0, 40),
      [0xff, 0xff, 0xff, 0],
      /stored bytes 16777215\+200 lie outside the data region \[24, \d+\)/,
    ],
    ['overlap', record(1, 40), [24, 0, 0, 0], /stored bytes of .* overlap/],
  ];
  for (const [what, offset, patch, message] of cases) {
    const bytes = original.slice();
    bytes.set(patch, offset);
    await assert.rejects(
      QpkArchive.open(bytes),
      (e) => e instanceof QpkError && message.test(e.message),
      `${what}: ${message}`,
    );
  }
});

test('a frame that disagrees with its index record is refused before decoding', async () => {
  const original = new Uint8Array(readFileSync(archives['boot']!));
  const sound = await QpkArchive.open(original);
  const entry = sound.entries().find((e) => e.compressed && e.storedSize > 32)!;
  const record = new DataView(original.buffer).getUint32(12, true) + sound.entries().indexOf(entry) * 60;
  const cases: [string, (bytes: Uint8Array, view: DataView) => void, RegExp][] = [
    [
      'declared size',
      (_, v) => v.setUint32(record + 48, entry.uncompressedSize + 1, true),
      /zstd frame declares \d+ bytes, the index \d+/,
    ],
    ['not a frame', (b) => b.set([0, 0, 0, 0], entry.dataOffset), /stored bytes are not a zstd frame/],
    [
      'frame cut',
      (_, v) => v.setUint32(record + 52, entry.storedSize - 1, true),
      /zstd frame: field '.*' at offset \d+ needs/,
    ],
    [
      'more than the decoder holds',
      (_, v) => v.setUint32(record + 48, 2 ** 30, true),
      /1073741824 bytes from a \d+-byte zstd frame are more than the 1073741824 bytes this reader decodes at once/,
    ],
  ];
  for (const [what, damage, message] of cases) {
    const bytes = original.slice();
    damage(bytes, new DataView(bytes.buffer));
    const archive = await QpkArchive.open(bytes);
    await assert.rejects(
      archive.readEntry(entry),
      (e) => e instanceof QpkError && message.test(e.message) && e.message.includes('entry eor/'),
      what,
    );
  }
});
