// The rows of an index too large to load at open: a run of index positions (the
// whole index, or one namespace's run), in index order or reversed, fetched a
// block at a time from the index pages as the table scrolls to them.
import type { QpkArchive, QpkEntry, QpkNamespace } from 'qpk-reader';

import type { RowSource } from './table.js';

// Rows fetched together, and blocks kept.
const BLOCK = 256;
const KEPT_BLOCKS = 400;

export class PagedRows implements RowSource {
  readonly length: number;
  private readonly start: number;
  private readonly blocks = new Map<number, QpkEntry[]>();
  private readonly loading = new Map<number, Promise<void>>();

  // The rows of `namespaces` (consecutive rows of the namespace table); `onError`
  // hears of a fetch that failed.
  constructor(
    private readonly archive: QpkArchive,
    private readonly namespaces: QpkNamespace[],
    private readonly descending: boolean,
    private readonly onError: (error: unknown) => void,
  ) {
    this.start = namespaces[0]?.firstEntry ?? 0;
    this.length = namespaces.reduce((sum, ns) => sum + ns.entryCount, 0);
  }

  at(index: number): QpkEntry | undefined {
    if (index < 0 || index >= this.length) return undefined;
    const position = this.position(index);
    return this.blocks.get(Math.floor(position / BLOCK))?.[position % BLOCK];
  }

  async fetch(first: number, last: number): Promise<void> {
    const positions = [first, last - 1].map((i) => this.position(Math.max(0, Math.min(this.length - 1, i))));
    const [low, high] = [Math.min(...positions), Math.max(...positions)];
    const pending: Promise<void>[] = [];
    for (let block = Math.floor(low / BLOCK); block <= Math.floor(high / BLOCK); ++block) {
      const kept = this.blocks.get(block);
      if (kept) {
        // Recently used: to the back of the line.
        this.blocks.delete(block);
        this.blocks.set(block, kept);
        continue;
      }
      let load = this.loading.get(block);
      if (!load) {
        load = this.load(block).finally(() => this.loading.delete(block));
        this.loading.set(block, load);
      }
      pending.push(load);
    }
    try {
      await Promise.all(pending);
    } catch (error) {
      this.onError(error);
      throw error;
    }
  }

  // The offset from the run's start of the row shown at `index`.
  private position(index: number): number {
    return this.descending ? this.length - 1 - index : index;
  }

  private async load(block: number): Promise<void> {
    const from = block * BLOCK;
    const to = Math.min(this.length, from + BLOCK);
    const rows: QpkEntry[] = [];
    // A block may straddle namespaces: a read from each.
    for (const ns of this.namespaces) {
      const nsFrom = Math.max(from, ns.firstEntry - this.start);
      const nsTo = Math.min(to, ns.firstEntry - this.start + ns.entryCount);
      if (nsFrom >= nsTo) continue;
      rows.push(...(await this.archive.entriesAt(ns.name, nsFrom - (ns.firstEntry - this.start), nsTo - nsFrom)));
    }
    this.blocks.set(block, rows);
    for (const old of this.blocks.keys()) {
      if (this.blocks.size <= KEPT_BLOCKS) break;
      this.blocks.delete(old);
    }
  }
}
