// The archive's index held as columns of typed arrays: a hundred thousand records
// cost a few megabytes and no objects until a caller asks for entries. The open
// check fills it and proves it sound; reads and lookups then trust it.

// The stored bytes are one zstd frame.
export const QPK_FLAG_ZSTD = 0x01;
// The entry was added as a pruned re-encoding.
export const QPK_FLAG_PRUNED = 0x04;

// One row of the namespace table: the run of index records that carry `name`.
export interface NamespaceRow {
  name: string;
  bytes: Uint8Array;
  firstEntry: number;
  entryCount: number;
}

// One index record: where an entry's stored bytes are and how to turn them back
// into its data.
export interface QpkEntry {
  readonly namespace: string;
  readonly fileId: number;
  readonly fileType: number;
  readonly dataOffset: number;
  readonly uncompressedSize: number;
  readonly storedSize: number;
  readonly flags: number;
  readonly compressed: boolean;
  readonly pruned: boolean;
}

// `entries` objects are made once per record, on first request.
export class EntryIndex {
  readonly fileIds: Uint32Array;
  readonly fileTypes: Uint32Array;
  readonly dataOffsets: Float64Array;
  readonly uncompressedSizes: Uint32Array;
  readonly storedSizes: Uint32Array;
  readonly flags: Uint8Array;
  private readonly objects: (QpkEntry | undefined)[];

  // Holds records `base` to `base + count - 1` of the index: the whole index, or one
  // page of it.
  constructor(
    readonly rows: NamespaceRow[],
    readonly count: number,
    readonly base = 0,
  ) {
    this.fileIds = new Uint32Array(count);
    this.fileTypes = new Uint32Array(count);
    this.dataOffsets = new Float64Array(count);
    this.uncompressedSizes = new Uint32Array(count);
    this.storedSizes = new Uint32Array(count);
    this.flags = new Uint8Array(count);
    this.objects = new Array<QpkEntry | undefined>(count);
  }

  compressed(at: number): boolean {
    return (this.flags[at]! & QPK_FLAG_ZSTD) !== 0;
  }

  // The record in slot `at` (index position `base + at`) of the run of `row`, as a
  // frozen object shared by every caller.
  entry(at: number, row: NamespaceRow = this.rowOf(this.base + at)): QpkEntry {
    let entry = this.objects[at];
    if (!entry) {
      const flags = this.flags[at]!;
      entry = Object.freeze({
        namespace: row.name,
        fileId: this.fileIds[at]!,
        fileType: this.fileTypes[at]!,
        dataOffset: this.dataOffsets[at]!,
        uncompressedSize: this.uncompressedSizes[at]!,
        storedSize: this.storedSizes[at]!,
        flags,
        compressed: (flags & QPK_FLAG_ZSTD) !== 0,
        pruned: (flags & QPK_FLAG_PRUNED) !== 0,
      });
      this.objects[at] = entry;
    }
    return entry;
  }

  // The records of `row`, or of the whole index, in index order.
  run(row?: NamespaceRow): QpkEntry[] {
    const rows = row ? [row] : this.rows;
    const out: QpkEntry[] = [];
    for (const r of rows) {
      for (let at = r.firstEntry; at < r.firstEntry + r.entryCount; ++at) out.push(this.entry(at, r));
    }
    return out;
  }

  // The position of `fileId` in the run of `row`, which the open check proved
  // sorted, or undefined.
  search(row: NamespaceRow, fileId: number): number | undefined {
    let low = row.firstEntry;
    let high = row.firstEntry + row.entryCount;
    while (low < high) {
      const mid = (low + high) >>> 1;
      const id = this.fileIds[mid]!;
      if (id === fileId) return mid;
      if (id < fileId) low = mid + 1;
      else high = mid;
    }
    return undefined;
  }

  // The positions sorted by (data offset, stored size). The writer appends each
  // input's entries in id order, so the index is a few ascending runs, merged here
  // in linear time; anything else is sorted.
  byOffset(): Uint32Array {
    const offsets = this.dataOffsets;
    const sizes = this.storedSizes;
    const before = (a: number, b: number) =>
      offsets[a]! < offsets[b]! || (offsets[a] === offsets[b] && sizes[a]! < sizes[b]!);
    const starts: number[] = [];
    for (let at = 0; at < this.count && starts.length <= 16; ++at) {
      if (at === 0 || before(at, at - 1)) starts.push(at);
    }
    const order = new Uint32Array(this.count);
    if (starts.length > 16) {
      for (let at = 0; at < this.count; ++at) order[at] = at;
      return order.sort((a, b) => offsets[a]! - offsets[b]! || sizes[a]! - sizes[b]!);
    }
    const heads = starts.slice();
    const ends = starts.slice(1).concat(this.count);
    for (let out = 0; out < this.count; ++out) {
      let pick = -1;
      for (let run = 0; run < heads.length; ++run) {
        if (heads[run]! < ends[run]! && (pick < 0 || before(heads[run]!, heads[pick]!))) pick = run;
      }
      order[out] = heads[pick]!++;
    }
    return order;
  }

  private rowOf(at: number): NamespaceRow {
    let low = 0;
    let high = this.rows.length - 1;
    while (low < high) {
      const mid = (low + high + 1) >>> 1;
      if (this.rows[mid]!.firstEntry <= at) low = mid;
      else high = mid - 1;
    }
    return this.rows[low]!;
  }
}
