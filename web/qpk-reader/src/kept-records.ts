// Which records of the persistent cache an archive knows of, of one kind (index
// pages, or stored bytes), and the ranges each holds. A record's bytes are those of
// its ranges one after another, and its name lists them: `${kind}
// first-end,first-end,...`. A session keeps hundreds of ranges, so the one that
// holds a range is found by a binary search.
import { firstAbove } from './sorted.js';

// [first, end) of pages or bytes.
export type Range = [number, number];

export interface Kept {
  name: string;
  ranges: Range[];
}

// Where a range lies in a record: the record, and which of its ranges holds it.
export interface KeptPlace {
  record: Kept;
  range: number;
}

export class KeptRecords {
  private readonly records = new Set<Kept>();
  // Every range of every record, by its first value once sorted.
  private places: (KeptPlace & { first: number; end: number })[] = [];
  private sorted = true;
  // Names not read yet: a reopened archive whose reads all come from memory
  // never needs them.
  private unread: string[];

  // The records named by `names` (those of one kind); a name that lists no valid
  // ranges is passed over.
  constructor(names: string[] = []) {
    this.unread = names;
  }

  add(record: Kept): void {
    this.read();
    this.records.add(record);
    record.ranges.forEach(([first, end], range) => this.places.push({ record, range, first, end }));
    this.sorted = false;
  }

  // Forgets a record whose bytes did not come back.
  drop(record: Kept): void {
    this.read();
    if (this.records.delete(record)) this.places = this.places.filter((place) => place.record !== record);
  }

  [Symbol.iterator](): IterableIterator<Kept> {
    this.read();
    return this.records.values();
  }

  // The place of a range that holds all of [first, end), or undefined.
  holding(first: number, end: number): KeptPlace | undefined {
    this.read();
    if (!this.sorted) {
      this.places.sort((a, b) => a.first - b.first);
      this.sorted = true;
    }
    // The last range to start at `first` or before: the one that holds it, unless
    // ranges of two records overlap, which a scan settles.
    const near = this.places[firstAbove(this.places, (place) => place.first, first) - 1];
    if (near && end <= near.end) return near;
    return this.places.find((place) => place.first <= first && end <= place.end);
  }

  private read(): void {
    const names = this.unread;
    if (names.length === 0) return;
    this.unread = [];
    for (const name of names) {
      const ranges = name
        .slice(name.indexOf(' ') + 1)
        .split(',')
        .map((text) => text.split('-').map(Number) as Range);
      if (ranges.every((r) => r.length === 2 && r.every(Number.isSafeInteger) && r[0] < r[1])) {
        this.add({ name, ranges });
      }
    }
  }
}

// The parts of a record's `bytes`, one for each of its ranges, each `length` long
// (by default the range's own length), or undefined when they do not add up to it.
export function partsOf(
  record: Kept,
  bytes: Uint8Array,
  length: (range: Range) => number = ([first, end]) => end - first,
): Uint8Array[] | undefined {
  const lengths = record.ranges.map(length);
  if (lengths.reduce((sum, n) => sum + n, 0) !== bytes.length) return undefined;
  let at = 0;
  return lengths.map((n) => bytes.subarray(at, (at += n)));
}

// The `length` bytes at `offset` from the parts of the record of `place`, whose
// range holds them.
export function cut(parts: Uint8Array[], place: KeptPlace, offset: number, length: number): Uint8Array {
  const from = offset - place.record.ranges[place.range]![0];
  return parts[place.range]!.subarray(from, from + length);
}
