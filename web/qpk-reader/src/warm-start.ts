// Reopening an archive kept from a past session: what that session read is made
// ready while the request that tells whether the archive changed is on its way.
// Besides index pages and stored bytes, the cache keeps the index records of the
// entries each batch read ("found" records), so that the same entries are found
// again without a search and decoded before they are asked for.
import { QPK_FLAG_PRUNED, QPK_FLAG_ZSTD, type QpkEntry } from './entry-index.js';
import { KeptRecords, cut, partsOf, type Kept } from './kept-records.js';
import type { Preloaded } from './persistent-cache.js';
import type { FrameDecoder } from './zstd.js';

// What reopening found ready: valid only if the archive is still `validator`.
export interface WarmStart {
  validator: string;
  // Index records by `entryKey`.
  found: Map<string, QpkEntry>;
  // Decoded data by data offset.
  decoded: Map<number, Uint8Array>;
}

export function entryKey(namespace: string, fileId: number): string {
  return `${namespace}\n${fileId}`;
}

const utf8 = new TextEncoder();

// Entries one found record holds at most, and the most a batch keeps in found
// records: a bulk read is no scene to reload, and would only crowd the cache.
const FOUND_PER_RECORD = 2048;
const MOST_FOUND = 16 * 1024;

// The records that keep the index records of `entries`: each one's name, unique
// enough (a record of the same name holds the same entries, or is replaced), and
// its bytes. None for a batch larger than MOST_FOUND.
export function foundRecords(entries: QpkEntry[]): { name: string; value: Uint8Array }[] {
  if (entries.length > MOST_FOUND) return [];
  const records: { name: string; value: Uint8Array }[] = [];
  for (let at = 0; at < entries.length; at += FOUND_PER_RECORD) {
    const some = entries.slice(at, at + FOUND_PER_RECORD);
    let [first, last] = [Infinity, -Infinity];
    for (const { dataOffset } of some) [first, last] = [Math.min(first, dataOffset), Math.max(last, dataOffset)];
    const fields = some.map(({ namespace, fileId, fileType, dataOffset, uncompressedSize, storedSize, flags }) => [
      namespace,
      fileId,
      fileType,
      dataOffset,
      uncompressedSize,
      storedSize,
      flags,
    ]);
    records.push({ name: `found ${some.length}@${first}-${last}`, value: utf8.encode(JSON.stringify(fields)) });
  }
  return records;
}

const isU32 = (value: unknown): value is number =>
  Number.isInteger(value) && (value as number) >= 0 && (value as number) < 2 ** 32;

// The index records a found record holds, or none when it does not read as one.
function readFound(bytes: Uint8Array): QpkEntry[] {
  let fields: unknown;
  try {
    fields = JSON.parse(new TextDecoder().decode(bytes));
  } catch {
    return [];
  }
  if (!Array.isArray(fields)) return [];
  const entries: QpkEntry[] = [];
  for (const item of fields as unknown[]) {
    if (!Array.isArray(item) || item.length !== 7) return [];
    const [namespace, fileId, fileType, dataOffset, uncompressedSize, storedSize, flags] = item as unknown[];
    if (typeof namespace !== 'string' || !isU32(fileId) || !isU32(fileType) || !isU32(uncompressedSize)) return [];
    if (!isU32(storedSize) || !Number.isSafeInteger(dataOffset) || !isU32(flags) || flags > 0xff) return [];
    entries.push(
      Object.freeze({
        namespace,
        fileId,
        fileType,
        dataOffset: dataOffset as number,
        uncompressedSize,
        storedSize,
        flags,
        compressed: (flags & QPK_FLAG_ZSTD) !== 0,
        pruned: (flags & QPK_FLAG_PRUNED) !== 0,
      }),
    );
  }
  return entries;
}

// Reads the found records among `preloaded`, and decodes the entries they name
// from the stored bytes preloaded with them, up to `decodeBytes` of data; `archive`
// names it in messages. An entry that does not decode is left to be read again.
export async function warmStart(
  preloaded: Preloaded,
  decoderReady: Promise<FrameDecoder>,
  decodeBytes: number,
  archive: string,
): Promise<WarmStart> {
  const found = new Map<string, QpkEntry>();
  for (const [name, bytes] of preloaded.records) {
    if (!name.startsWith('found ')) continue;
    for (const entry of readFound(bytes)) found.set(entryKey(entry.namespace, entry.fileId), entry);
  }
  const decoded = new Map<number, Uint8Array>();
  if (found.size === 0 || decodeBytes <= 0) return { validator: preloaded.validator, found, decoded };
  const decoder = await decoderReady;
  const spans = new KeptRecords([...preloaded.records.keys()].filter((name) => name.startsWith('spans ')));
  const parts = new Map<Kept, Uint8Array[] | undefined>();
  let total = 0;
  for (const entry of found.values()) {
    const place = spans.holding(entry.dataOffset, entry.dataOffset + entry.storedSize);
    if (!place || total + entry.uncompressedSize > decodeBytes) continue;
    const { record } = place;
    if (!parts.has(record)) parts.set(record, partsOf(record, preloaded.records.get(record.name)!));
    const kept = parts.get(record);
    if (!kept) continue;
    try {
      const data = decoder.decodeEntry(entry, cut(kept, place, entry.dataOffset, entry.storedSize), archive);
      decoded.set(entry.dataOffset, data);
      total += data.length;
    } catch {
      // Read again, and its fault reported, when asked for.
    }
  }
  return { validator: preloaded.validator, found, decoded };
}
