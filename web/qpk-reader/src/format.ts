// The archive's records and the structural checks made when it is opened. A QPK
// file is a 24-byte header, the entries' stored bytes back to back, a namespace
// table and an index sorted by (namespace bytes, file id) that runs to the end of
// the file. The checks are those of the C++ reader, with its wording, so that both
// readers refuse the same archives for the same reasons.
import { ByteCursor } from './cursor.js';
import { EntryIndex, QPK_FLAG_PRUNED, QPK_FLAG_ZSTD, type NamespaceRow } from './entry-index.js';
import { QpkError } from './error.js';

export const QPK_MAGIC = [0x51, 0x50, 0x4b, 0x00] as const;
export const QPK_VERSION = 2;

const QPK_KNOWN_FLAGS = QPK_FLAG_ZSTD | QPK_FLAG_PRUNED;

export const QPK_HEADER_SIZE = 24;
export const QPK_NAMESPACE_RANGE_SIZE = 40;
export const QPK_INDEX_ENTRY_SIZE = 60;
// The namespace table starts with its u32 row count.
const QPK_TABLE_COUNT_SIZE = 4;
const NAMESPACE_SIZE = 32;
// Where a record's file id lies in it.
export const QPK_FILE_ID_OFFSET = NAMESPACE_SIZE;

export interface QpkHeader {
  magic: Uint8Array;
  version: number;
  entryCount: number;
  indexOffset: number;
  namespaceTableSize: number;
}

// The byte range of the namespace table and index, which a client fetches in one
// request once it has the header.
export interface TablesRange {
  tableStart: number;
  end: number;
}

const utf8 = new TextDecoder('utf-8');

// `namespace:0xXXXXXXXX`, as the C++ tools print an entry.
export function describeEntry(namespace: string, fileId: number): string {
  return `${namespace}:0x${fileId.toString(16).toUpperCase().padStart(8, '0')}`;
}

function hexBytes(bytes: Uint8Array): string {
  return Array.from(bytes, (b) => b.toString(16).toUpperCase().padStart(2, '0')).join(' ');
}

// The label of a stored namespace array: its bytes up to the first zero.
function labelLength(bytes: Uint8Array): number {
  const zero = bytes.indexOf(0);
  return zero < 0 ? bytes.length : zero;
}

// A stored namespace holds a label of 1 to 32 bytes and nothing but zeros after it.
function validNamespace(bytes: Uint8Array): boolean {
  const length = labelLength(bytes);
  return length > 0 && bytes.subarray(length).every((b) => b === 0);
}

function labelOf(bytes: Uint8Array): string {
  return utf8.decode(bytes.subarray(0, labelLength(bytes)));
}

// Compares two namespace arrays as unsigned bytes, first difference decides.
function compareNamespaces(a: Uint8Array, b: Uint8Array): number {
  for (let i = 0; i < NAMESPACE_SIZE; ++i) {
    const d = (a[i] ?? 0) - (b[i] ?? 0);
    if (d !== 0) return d;
  }
  return 0;
}

// Reads the 24-byte header at the start of `bytes`, whose file is `fileSize`
// bytes long, and checks that the tables can be located from it → the header and
// the range of the namespace table and index.
export function readHeader(
  bytes: Uint8Array,
  fileSize: number,
  where: string,
): { header: QpkHeader; tables: TablesRange } {
  const fail = (what: string): never => {
    throw new QpkError(`${where}: ${what}`);
  };
  if (fileSize < QPK_HEADER_SIZE) {
    fail(`truncated archive: ${fileSize} bytes, shorter than the ${QPK_HEADER_SIZE}-byte header`);
  }
  const r = new ByteCursor(bytes.subarray(0, QPK_HEADER_SIZE), 0, `${where}: QpkHeader`);
  const header: QpkHeader = {
    magic: r.bytes(4, 'magic'),
    version: r.u32('version'),
    entryCount: r.u32('entry_count'),
    indexOffset: r.u64('index_offset'),
    namespaceTableSize: r.u32('namespace_table_size'),
  };
  if (!QPK_MAGIC.every((b, i) => header.magic[i] === b)) {
    fail(`QPK archive expected, found ${hexBytes(header.magic)}`);
  }
  if (header.version !== QPK_VERSION) {
    fail(`unsupported archive version ${header.version}, this reader knows ${QPK_VERSION}`);
  }
  if (header.indexOffset === 0) {
    fail(
      'unfinished archive: the header is still the provisional one written before the first ' +
        'entry (index offset 0); the conversion that wrote it did not finish',
    );
  }
  const tableSize = header.namespaceTableSize;
  if (tableSize < QPK_TABLE_COUNT_SIZE || (tableSize - QPK_TABLE_COUNT_SIZE) % QPK_NAMESPACE_RANGE_SIZE !== 0) {
    fail(`namespace table size ${tableSize} is not 4 plus a multiple of 40 bytes`);
  }
  if (header.indexOffset > fileSize) {
    fail(`index offset ${header.indexOffset} lies beyond the end of the ${fileSize}-byte archive`);
  }
  if (header.indexOffset < QPK_HEADER_SIZE + tableSize) {
    fail(
      `index offset ${header.indexOffset} leaves no room for the header and a ` + `${tableSize}-byte namespace table`,
    );
  }
  // Checked before anything is allocated for the index: a huge count cannot fit.
  const indexSize = header.entryCount * QPK_INDEX_ENTRY_SIZE;
  if (fileSize - header.indexOffset !== indexSize) {
    fail(
      `an index of ${header.entryCount} entries needs ${indexSize} bytes, but ` +
        `${fileSize - header.indexOffset} bytes follow the index offset`,
    );
  }
  return { header, tables: { tableStart: header.indexOffset - tableSize, end: fileSize } };
}

// Reads and checks the namespace table from `bytes`, which hold the archive from
// `tables.tableStart` on → its rows, which cover the index.
export function readNamespaceTable(
  header: QpkHeader,
  tables: TablesRange,
  bytes: Uint8Array,
  where: string,
): NamespaceRow[] {
  const fail = (what: string): never => {
    throw new QpkError(`${where}: ${what}`);
  };
  const tableSize = header.namespaceTableSize;
  const table = new ByteCursor(bytes.subarray(0, tableSize), tables.tableStart, `${where}: namespace table`);
  const rowCount = table.u32('row_count');
  const room = (tableSize - QPK_TABLE_COUNT_SIZE) / QPK_NAMESPACE_RANGE_SIZE;
  if (rowCount !== room) {
    fail(`namespace table declares ${rowCount} rows, but its size holds ${room}`);
  }
  const rows: NamespaceRow[] = [];
  for (let i = 0; i < room; ++i) {
    // A copy: the row outlives the buffer it came in, which may be large.
    const nsBytes = table.bytes(NAMESPACE_SIZE, 'namespace').slice();
    rows.push({
      name: labelOf(nsBytes),
      bytes: nsBytes,
      firstEntry: table.u32('first_entry'),
      entryCount: table.u32('entry_count'),
    });
  }
  checkTable(rows, header.entryCount, fail);
  return rows;
}

// Reads and checks the namespace table and the whole index from `bytes`, which
// hold the archive from `tables.tableStart` to its end → the index. The first
// fault found rejects, as the C++ reader's `open` does.
export function readTables(header: QpkHeader, tables: TablesRange, bytes: Uint8Array, where: string): EntryIndex {
  const fail = (what: string): never => {
    throw new QpkError(`${where}: ${what}`);
  };
  const rows = readNamespaceTable(header, tables, bytes, where);
  const tableSize = header.namespaceTableSize;
  const index = new EntryIndex(rows, header.entryCount);
  readRecords(index, 0, bytes.subarray(tableSize), 0, header.entryCount, tables.tableStart, where);
  checkOverlaps(index, fail);
  return index;
}

// Reads and checks `count` index records from `bytes`, which hold the index from
// record `first` on, into `into` from its slot `slot` on. Each record must carry
// the namespace of the row whose run holds it, follow its predecessor within the
// run (when that predecessor is among these records), use only known flags and
// zero reserved fields, and keep its stored bytes inside the data region
// [24, dataEnd). The table check made the rows ascend and cover the index, so
// ascending ids within each run sort the whole index.
export function readRecords(
  into: EntryIndex,
  slot: number,
  bytes: Uint8Array,
  first: number,
  count: number,
  dataEnd: number,
  where: string,
): void {
  const fail = (what: string): never => {
    throw new QpkError(`${where}: ${what}`);
  };
  const rows = into.rows;
  const cursor = new ByteCursor(bytes, dataEnd + tableBytes(rows) + first * QPK_INDEX_ENTRY_SIZE, `${where}: index`);
  let r = rowIndexOf(rows, first);
  for (let i = first; i < first + count; ++i) {
    while (i >= rows[r]!.firstEntry + rows[r]!.entryCount) ++r;
    const row = rows[r]!;
    const at = slot + i - first;
    if (!cursor.startsWith(row.bytes)) {
      const nsBytes = cursor.bytes(NAMESPACE_SIZE, 'namespace');
      fail(
        `index record ${i} (${describeEntry(labelOf(nsBytes), cursor.u32('file_id'))}) lies in ` +
          `the run of namespace '${row.name}'`,
      );
    }
    cursor.skip(NAMESPACE_SIZE, 'namespace');
    const fileId = cursor.u32('file_id');
    const fileType = cursor.u32('file_type');
    const dataOffset = cursor.u64('data_offset');
    const uncompressedSize = cursor.u32('uncompressed_size');
    const storedSize = cursor.u32('stored_size');
    const flags = cursor.u8('flags');
    const reservedU8 = cursor.u8('reserved');
    const reservedU16 = cursor.u16('reserved');
    const follows = i > row.firstEntry && i > first;
    let fault: string | undefined;
    if (follows && into.fileIds[at - 1] === fileId) {
      fault = 'same namespace and id as the record before it';
    } else if (follows && fileId < into.fileIds[at - 1]!) {
      fault = 'out of order: sorts before the record before it';
    } else if ((flags & ~QPK_KNOWN_FLAGS) !== 0) {
      fault = `unknown flags 0x${flags.toString(16).toUpperCase().padStart(2, '0')}`;
    } else if (reservedU8 !== 0 || reservedU16 !== 0) {
      fault = 'reserved fields are not zero';
    } else if ((flags & QPK_FLAG_ZSTD) === 0 && storedSize !== uncompressedSize) {
      fault = `stored raw, but its stored size ${storedSize} differs from its size ${uncompressedSize}`;
    } else if (!storedInside(dataOffset, storedSize, dataEnd)) {
      fault =
        `stored bytes ${dataOffset}+${storedSize} lie outside the data region ` + `[${QPK_HEADER_SIZE}, ${dataEnd})`;
    }
    if (fault !== undefined) {
      fail(`index record ${i} (${describeEntry(row.name, fileId)}): ${fault}`);
    }
    into.fileIds[at] = fileId;
    into.fileTypes[at] = fileType;
    into.dataOffsets[at] = dataOffset;
    into.uncompressedSizes[at] = uncompressedSize;
    into.storedSizes[at] = storedSize;
    into.flags[at] = flags;
  }
}

function tableBytes(rows: NamespaceRow[]): number {
  return QPK_TABLE_COUNT_SIZE + rows.length * QPK_NAMESPACE_RANGE_SIZE;
}

// The index in `rows` of the row whose run holds record `at`.
export function rowIndexOf(rows: NamespaceRow[], at: number): number {
  let low = 0;
  let high = rows.length - 1;
  while (low < high) {
    const mid = (low + high + 1) >>> 1;
    if (rows[mid]!.firstEntry <= at) low = mid;
    else high = mid - 1;
  }
  return low;
}

// Whether the stored bytes lie inside the data region [24, dataEnd).
function storedInside(dataOffset: number, storedSize: number, dataEnd: number): boolean {
  return dataOffset >= QPK_HEADER_SIZE && dataOffset <= dataEnd && storedSize <= dataEnd - dataOffset;
}

// Rows must name distinct valid namespaces in ascending order and cover the index
// in contiguous, non-empty runs.
function checkTable(rows: NamespaceRow[], entryCount: number, fail: (what: string) => never) {
  let nextEntry = 0;
  rows.forEach((row, i) => {
    if (!validNamespace(row.bytes)) {
      fail(`namespace table row ${i} holds no valid namespace label`);
    }
    if (i > 0 && compareNamespaces(rows[i - 1]!.bytes, row.bytes) >= 0) {
      fail(`namespace table row ${i} ('${row.name}') is not after the row before it`);
    }
    if (row.entryCount === 0 || row.firstEntry !== nextEntry) {
      fail(
        `namespace table row ${i} ('${row.name}') covers entries ` +
          `${row.firstEntry}+${row.entryCount}, expected a non-empty run from ${nextEntry}`,
      );
    }
    nextEntry = row.firstEntry + row.entryCount;
  });
  if (nextEntry !== entryCount) {
    fail(`namespace table covers ${nextEntry} entries, but the index holds ${entryCount}`);
  }
}

// No two entries' stored bytes may overlap. In order of their start, each range
// is compared with the one reaching furthest before it.
function checkOverlaps(index: EntryIndex, fail: (what: string) => never) {
  let furthest = -1;
  let furthestEnd = 0;
  for (const at of index.byOffset()) {
    if (furthest >= 0 && furthestEnd > index.dataOffsets[at]!) {
      const [a, b] = [index.entry(furthest), index.entry(at)];
      fail(
        `stored bytes of ${describeEntry(a.namespace, a.fileId)} and ` +
          `${describeEntry(b.namespace, b.fileId)} overlap`,
      );
    }
    const end = index.dataOffsets[at]! + index.storedSizes[at]!;
    if (furthest < 0 || end > furthestEnd) {
      furthest = at;
      furthestEnd = end;
    }
  }
}

// Checks what records read in separate pieces cannot show alone: that ids ascend
// across the pieces' edges within each namespace, and that no two entries' stored
// bytes overlap.
export function checkWholeIndex(index: EntryIndex, where: string): void {
  const fail = (what: string): never => {
    throw new QpkError(`${where}: ${what}`);
  };
  for (const row of index.rows) {
    for (let i = row.firstEntry + 1; i < row.firstEntry + row.entryCount; ++i) {
      if (index.fileIds[i]! <= index.fileIds[i - 1]!) {
        const fault =
          index.fileIds[i] === index.fileIds[i - 1]
            ? 'same namespace and id as the record before it'
            : 'out of order: sorts before the record before it';
        fail(`index record ${i} (${describeEntry(row.name, index.fileIds[i]!)}): ${fault}`);
      }
    }
  }
  checkOverlaps(index, fail);
}
