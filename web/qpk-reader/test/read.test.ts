// Every entry of archives that dat2qpk writes reads back as `qpk extract` gives
// it, with the index `qpk list` shows; lookups, filters and missing entries.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { before, describe, test } from 'node:test';

import { QpkArchive, QpkError, type QpkEntry } from 'qpk-reader';
import { extractAll, hexId, listEntries, makeArchives, tempDir, type ListedEntry } from 'qpk-testing';

const PROFILES = ['full', 'pruned'];
let archives: Record<string, string>;

before(() => {
  archives = makeArchives(tempDir(), ['--seed', '5', '--portal-entries', '40', '--cell-entries', '150'], PROFILES);
});

for (const profile of PROFILES) {
  describe(`a ${profile} archive`, () => {
    let archive: QpkArchive;
    let listed: ListedEntry[];
    before(async () => {
      archive = await QpkArchive.open(new Uint8Array(readFileSync(archives[profile]!)));
      listed = listEntries(archives[profile]!);
    });

    test('has the index qpk list shows, in its order', () => {
      assert.equal(archive.version, 2);
      assert.equal(archive.entryCount, listed.length);
      const mine: ListedEntry[] = archive.entries().map((e) => ({
        namespace: e.namespace,
        file_id: hexId(e.fileId),
        file_type: `0x${e.fileType.toString(16).toUpperCase().padStart(2, '0')}`,
        uncompressed_size: e.uncompressedSize,
        stored_size: e.storedSize,
        data_offset: e.dataOffset,
        flags: [...(e.compressed ? ['zstd'] : []), ...(e.pruned ? ['pruned'] : [])],
      }));
      assert.deepEqual(mine, listed);
      if (profile === 'pruned') assert.ok(listed.some((e) => e.flags.includes('pruned')));
      assert.ok(
        listed.some((e) => !e.flags.includes('zstd')),
        'some entry is stored raw',
      );
    });

    test('reads every entry as qpk extract gives it, alone and with readMany', async () => {
      const expected = await extractAll(archives[profile]!);
      const entries = archive.entries();
      const many = await archive.readMany(entries);
      for (const [i, entry] of entries.entries()) {
        const want = expected.get(`${entry.namespace}:${hexId(entry.fileId)}`);
        assert.deepEqual(await archive.read(entry.namespace, entry.fileId), want, `${entry.namespace}:${entry.fileId}`);
        assert.deepEqual(many[i], want);
      }
    });

    test('lists namespaces as runs of the index and filters by namespace and type', () => {
      const names = [...new Set(listed.map((e) => e.namespace))];
      assert.deepEqual(
        archive.namespaces(),
        names.map((name) => ({
          name,
          firstEntry: listed.findIndex((e) => e.namespace === name),
          entryCount: listed.filter((e) => e.namespace === name).length,
        })),
      );
      const cases: [{ namespace?: string; fileType?: number }, (e: ListedEntry) => boolean][] = [
        [{ namespace: 'eor/cell' }, (e) => e.namespace === 'eor/cell'],
        [{ fileType: 0xfd }, (e) => e.file_type === '0xFD'],
        [{ namespace: 'eor/portal', fileType: 0x01 }, (e) => e.namespace === 'eor/portal' && e.file_type === '0x01'],
        [{ namespace: 'eor/none' }, () => false],
        [{}, () => true],
      ];
      for (const [filter, keep] of cases) {
        const want = listed.filter(keep).map((e) => `${e.namespace}:${e.file_id}`);
        assert.deepEqual(
          archive.entries(filter).map((e) => `${e.namespace}:${hexId(e.fileId)}`),
          want,
          JSON.stringify(filter),
        );
        if (Object.keys(filter).length === 1 && filter.namespace !== 'eor/none') assert.ok(want.length > 0);
      }
    });

    test('finds present entries and rejects absent ones with QpkError', async () => {
      const some = listed[Math.floor(listed.length / 2)]!;
      assert.equal(hexId((await archive.find(some.namespace, Number(some.file_id)))!.fileId), some.file_id);
      const absent: [string, number][] = [
        ['eor/cell', 0x12345678],
        ['eor/nothing', Number(some.file_id)],
        [some.namespace, Number(some.file_id) + 0.5],
        [some.namespace, -1],
      ];
      for (const [namespace, id] of absent) {
        assert.equal(await archive.find(namespace, id), undefined);
        await assert.rejects(archive.read(namespace, id), (e) => e instanceof QpkError && /no entry/.test(e.message));
      }
      const made: QpkEntry = { ...(await archive.find(some.namespace, Number(some.file_id)))!, fileId: 0x12345678 };
      await assert.rejects(archive.readEntry(made), QpkError);
      await assert.rejects(archive.readMany([archive.entries()[0]!, made]), QpkError);
    });
  });
}

test('an archive without entries opens, and opens from an ArrayBuffer and a Blob alike', async () => {
  const dir = tempDir();
  const { micro } = makeArchives(
    dir,
    ['--seed', '1', '--portal-entries', '0', '--cell-entries', '4'],
    ['micro'],
    ['client_cell_1.dat'],
  );
  const bytes = readFileSync(micro!);
  assert.equal(bytes.length, 28);
  for (const source of [bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + 28), new Blob([bytes])]) {
    const archive = await QpkArchive.open(source as ArrayBuffer | Blob);
    assert.equal(archive.entryCount, 0);
    assert.deepEqual(archive.namespaces(), []);
    assert.deepEqual(archive.entries(), []);
  }
});

test("results are the caller's own: changing one changes no later read", async () => {
  const archive = await QpkArchive.open(new Uint8Array(readFileSync(archives['full']!)));
  const entry = archive.entries().find((e) => e.uncompressedSize > 0)!;
  const first = await archive.readEntry(entry);
  const copy = first.slice();
  first.fill(0xee);
  assert.deepEqual(await archive.readEntry(entry), copy);
  const [a, b] = await archive.readMany([entry, entry]);
  a!.fill(0xee);
  assert.deepEqual(b, copy);
  assert.deepEqual(await archive.readEntry(entry), copy);
});
