// The archive's index read a page at a time. Records are 60 bytes, sorted by
// namespace and then id, and the namespace table gives each namespace's run, so an
// entry is found by searching its run: each step fetches the pages that two
// guesses from the ids point at (one of them right at once when ids are spread
// evenly), and every step after the first TRUSTED_STEPS the page in the middle of
// the range too, which halves it however the ids lie; so a search of a run of P
// pages takes at most ⌈log2 P⌉ + 1 + TRUSTED_STEPS steps and fetches at most
// 3(⌈log2 P⌉ + 1 + TRUSTED_STEPS) + FINAL_PAGES pages. Many lookups advance
// together, so that each step of all of them is one batch of page fetches.
import type { EntryIndex, NamespaceRow, QpkEntry } from './entry-index.js';
import { QPK_FILE_ID_OFFSET, QPK_INDEX_ENTRY_SIZE } from './format.js';
import { firstAbove } from './sorted.js';

// A page known to be sound (kept from an earlier session, where it was checked),
// read into records when one of them is first needed. A search only compares ids
// until it lands, so those are read straight from its bytes.
export class UnreadPage {
  // The records from position `first` held in `bytes`, and how to read them.
  constructor(
    private readonly first: number,
    private readonly bytes: Uint8Array,
    readonly read: () => EntryIndex,
  ) {}

  // A little-endian u32, read by hand: a DataView a page would cost more than the
  // few ids a search reads from it.
  fileId(at: number): number {
    const b = this.bytes;
    const o = (at - this.first) * QPK_INDEX_ENTRY_SIZE + QPK_FILE_ID_OFFSET;
    return (b[o]! | (b[o + 1]! << 8) | (b[o + 2]! << 16) | (b[o + 3]! << 24)) >>> 0;
  }
}

// Fetches the pages asked for (each a page number) and hands each to `add`; pages
// already held are not asked for.
export type PageLoader = (pages: number[], signal: AbortSignal | undefined) => Promise<void>;

// A range this many pages long or shorter is fetched whole, in one request, and
// searched in memory: cheaper than a round trip per step.
export const FINAL_PAGES = 2;

// Steps of a search that fetch only the guessed pages: the guesses nearly always
// land closer than the middle page would, which is there to bound the worst case
// and costs a third of a step's bytes.
export const TRUSTED_STEPS = 2;

// Ids lie in [0, 2^32): these bound a run whose ends are not known yet.
const BELOW_IDS = -1;
const ABOVE_IDS = 2 ** 32;

// Where one lookup stands: the range [low, high] of positions that can still hold
// `fileId`, and the ids known just outside it.
interface Search {
  row: NamespaceRow;
  fileId: number;
  low: number;
  high: number;
  idBelow: number;
  idAbove: number;
  // Ids per record on the pages that set idBelow and idAbove, when known.
  slopeBelow: number | undefined;
  slopeAbove: number | undefined;
  done: boolean;
  found: QpkEntry | undefined;
  // Steps this search has asked pages for.
  steps: number;
}

export class PagedIndex {
  // Pages held, oldest use first (a Map iterates in insertion order).
  private readonly pages = new Map<number, EntryIndex | UnreadPage>();
  // The numbers of the pages held, ascending; made again once pages came or went.
  private heldOrder: number[] | undefined;

  // `recordsPerPage` records make a page (the last one may hold fewer); at most
  // `maxPages` pages are held, the least recently used dropped first.
  constructor(
    readonly rows: NamespaceRow[],
    readonly entryCount: number,
    readonly recordsPerPage: number,
    private readonly maxPages: number,
    private readonly load: PageLoader,
    // Pages spread evenly over a run that its first step fetches, both ends among
    // them: many when pages are cheap to fetch together, so that the guesses of
    // the next step start from ids close by.
    private readonly firstStepPages = 2,
    // Pieces a step cuts a range that several lookups share into, where pages
    // cost no request of their own: its lookups' guesses and its middle page,
    // then pages spread over it; a step cuts all its ranges into 4 times as
    // many. 0 leaves a step at the guesses and the middle page.
    private readonly rangePieces = 0,
  ) {}

  pageOf(at: number): number {
    return Math.floor(at / this.recordsPerPage);
  }

  // The records of page `page`: how many, and the first one's position.
  pageSpan(page: number): { first: number; count: number } {
    const first = page * this.recordsPerPage;
    return { first, count: Math.min(this.recordsPerPage, this.entryCount - first) };
  }

  // Keeps a page just read, or one to read when first needed; the bound is enforced
  // once its batch is in.
  add(page: number, records: EntryIndex | UnreadPage): void {
    if (!this.pages.delete(page)) this.heldOrder = undefined;
    this.pages.set(page, records);
  }

  // The record of each (row, fileId), undefined for those the index lacks.
  // `onFound` hears of the records found by each step, by their place in `lookups`,
  // while the searches that are left go on.
  async locate(
    lookups: { row: NamespaceRow; fileId: number }[],
    signal?: AbortSignal,
    onFound?: (found: { at: number; entry: QpkEntry }[]) => void,
  ): Promise<(QpkEntry | undefined)[]> {
    const searches: Search[] = lookups.map(({ row, fileId }) => ({
      row,
      fileId,
      low: row.firstEntry,
      high: row.firstEntry + row.entryCount - 1,
      idBelow: BELOW_IDS,
      idAbove: ABOVE_IDS,
      slopeBelow: undefined,
      slopeAbove: undefined,
      done: false,
      found: undefined,
      steps: 0,
    }));
    // Lookups as many as half the pages of their run will touch most of its pages
    // anyway: the run comes whole, in long ranges, instead of step by step.
    const perRow = new Map<NamespaceRow, number>();
    for (const { row } of lookups) perRow.set(row, (perRow.get(row) ?? 0) + 1);
    const whole: number[] = [];
    for (const [row, count] of perRow) {
      const first = this.pageOf(row.firstEntry);
      const last = this.pageOf(row.firstEntry + row.entryCount - 1);
      if (2 * count >= last - first + 1 && whole.length + last - first + 1 <= this.maxPages) {
        for (let page = first; page <= last; ++page) whole.push(page);
      }
    }
    if (whole.length > 0) await this.fetch(whole, signal);
    const told = new Set<number>();
    for (;;) {
      const found: { at: number; entry: QpkEntry }[] = [];
      const open: Search[] = [];
      searches.forEach((search, at) => {
        this.narrowByHeld(search);
        if (!search.done) open.push(search);
        else if (!told.has(at)) {
          told.add(at);
          if (search.found) found.push({ at, entry: search.found });
        }
      });
      if (found.length > 0) onFound?.(found);
      if (open.length === 0) break;
      // Lookups left with the same range share the pages fetched in it: their
      // guesses and its middle page cut it into pieces, and when those are fewer
      // than the lookups (records of one landblock, say, whose guesses fall
      // together), pages spread over it make up the rest. A step cuts the ranges
      // left into 4 × rangePieces pieces in all, so that a few ranges, or one, are
      // cut finer: a step costs a round trip, its pages hardly anything more.
      const groups = new Map<string, Search[]>();
      for (const search of open) {
        const key = `${search.low} ${search.high}`;
        const group = groups.get(key);
        if (group) group.push(search);
        else groups.set(key, [search]);
      }
      const wanted = new Set<number>();
      for (const sharing of groups.values()) {
        const pages = new Set<number>();
        for (const search of sharing) for (const page of this.probes(search, sharing.length)) pages.add(page);
        const { low, high } = sharing[0]!;
        const shared = Math.min(sharing.length, this.rangePieces);
        const pieces = Math.min(
          4 * this.rangePieces,
          Math.max(shared, Math.floor((4 * this.rangePieces) / groups.size)),
        );
        const more = pieces - pages.size;
        if (more > 0) for (const page of this.spread(this.pageOf(low), this.pageOf(high), more + 2)) pages.add(page);
        for (const page of pages) wanted.add(page);
      }
      await this.fetch([...wanted], signal);
    }
    return searches.map((s) => s.found);
  }

  // The records at positions [first, first + count), fetching the pages they lie on.
  async entries(first: number, count: number, signal?: AbortSignal): Promise<QpkEntry[]> {
    const end = Math.min(first + count, this.entryCount);
    const pages: number[] = [];
    for (let page = this.pageOf(first); first < end && page <= this.pageOf(end - 1); ++page) {
      pages.push(page);
    }
    await this.fetch(pages, signal);
    const out: QpkEntry[] = [];
    for (let at = first; at < end; ++at) out.push(this.entry(at));
    return out;
  }

  // The record at `at`, whose page is held.
  entry(at: number): QpkEntry {
    const records = this.held(this.pageOf(at));
    return records.entry(at - records.base);
  }

  // Fetches those of `pages` not held, then drops the least recently used pages
  // beyond the bound, never one of `pages`: a batch larger than the bound stays
  // held until the next one comes in.
  private async fetch(pages: number[], signal: AbortSignal | undefined): Promise<void> {
    const missing = pages.filter((page) => !this.pages.has(page));
    if (missing.length > 0)
      await this.load(
        missing.sort((a, b) => a - b),
        signal,
      );
    for (const page of pages) {
      const records = this.pages.get(page);
      if (!records) throw new Error(`index page ${page} was not loaded`);
      this.pages.delete(page);
      this.pages.set(page, records);
    }
    const keep = Math.max(this.maxPages, pages.length);
    for (const old of this.pages.keys()) {
      if (this.pages.size <= keep) break;
      this.pages.delete(old);
      this.heldOrder = undefined;
    }
  }

  private held(page: number): EntryIndex {
    let records = this.pages.get(page);
    if (!records) throw new Error(`index page ${page} is not held`);
    if (records instanceof UnreadPage) {
      records = records.read();
      this.pages.set(page, records);
    }
    return records;
  }

  private idAt(at: number): number {
    const records = this.pages.get(this.pageOf(at));
    if (records instanceof UnreadPage) return records.fileId(at);
    if (!records) throw new Error(`index page ${this.pageOf(at)} is not held`);
    return records.fileIds[at - records.base]!;
  }

  // The pages the next step of `search` asks for, no held page lying in its range,
  // while `sharing` lookups have the same range. A range of a few pages, or of no
  // more pages than the lookups in it, comes whole. Otherwise the step asks for
  // the pages that the ids known around the range point at, and after the first
  // TRUSTED_STEPS the one in the middle: the middle one halves the range, which
  // bounds the steps, and the others usually end the search.
  private probes(search: Search, sharing: number): number[] {
    const firstPage = this.pageOf(search.low);
    const lastPage = this.pageOf(search.high);
    if (lastPage - firstPage < Math.max(FINAL_PAGES, sharing)) {
      return Array.from({ length: lastPage - firstPage + 1 }, (_, i) => firstPage + i);
    }
    const middle = this.pageOf(search.low + ((search.high - search.low) >>> 1));
    // Until the ids at both ends of the run are known, a guess from them is
    // blind: the step fetches pages spread over the range instead, shared by every
    // lookup in the run.
    const blind = search.idBelow === BELOW_IDS || search.idAbove === ABOVE_IDS;
    if (blind) return [...this.spread(firstPage, lastPage, this.firstStepPages), middle];
    const guessed = this.guesses(search).map((at) => this.pageOf(at));
    search.steps += 1;
    return search.steps > TRUSTED_STEPS ? [...guessed, middle] : guessed;
  }

  // Narrows `search` with the held pages inside its range nearest to its id on
  // either side, until none is left inside it or the search is done: pages read
  // for other lookups, or spread over the index at open, cost nothing.
  private narrowByHeld(search: Search): void {
    while (!search.done) {
      if (search.low > search.high) {
        search.done = true;
        return;
      }
      const order = (this.heldOrder ??= [...this.pages.keys()].sort((a, b) => a - b));
      // The held pages from the range's first page to its last: [from, to).
      const page = (p: number) => p;
      const from = firstAbove(order, page, this.pageOf(search.low) - 1);
      const to = firstAbove(order, page, this.pageOf(search.high));
      if (from === to) return;
      // The first of them whose first id in the range lies above the id sought.
      const firstId = (p: number) => this.idAt(Math.max(this.pageSpan(p).first, search.low));
      const low = firstAbove(order, firstId, search.fileId, from, to);
      if (low > from) this.narrow(search, order[low - 1]!);
      if (!search.done && low < to && search.low <= search.high) this.narrow(search, order[low]!);
    }
  }

  // `count` pages from `first` to `last`, evenly apart, both included.
  private spread(first: number, last: number, count: number): number[] {
    const gaps = Math.max(1, count - 1);
    return Array.from({ length: gaps + 1 }, (_, j) => first + Math.round((j * (last - first)) / gaps));
  }

  // The positions where the ids known around the range put `fileId`. Ids often run
  // dense within a stretch and jump between stretches (a type's ids, a landblock's
  // cells), so one guess extends the slope of the page nearer in ids; the other
  // spreads the ids evenly between the range's ends.
  private guesses(search: Search): number[] {
    const { low, high, idBelow, idAbove, fileId, slopeBelow, slopeAbove } = search;
    const guesses = [low + ((fileId - idBelow) / (idAbove - idBelow)) * (high - low + 1)];
    if (slopeBelow !== undefined && (fileId - idBelow <= idAbove - fileId || slopeAbove === undefined)) {
      guesses.push(low - 1 + (fileId - idBelow) / slopeBelow);
    } else if (slopeAbove !== undefined) {
      guesses.push(high + 1 - (idAbove - fileId) / slopeAbove);
    }
    return guesses.map((guess) => Math.min(high, Math.max(low, Math.floor(guess))));
  }

  // Cuts the range of `search` with the held page `page`, which overlaps it.
  private narrow(search: Search, page: number): void {
    const { first, count } = this.pageSpan(page);
    const a = Math.max(first, search.low);
    const b = Math.min(first + count - 1, search.high);
    const [idA, idB] = [this.idAt(a), this.idAt(b)];
    const slope = b > a ? (idB - idA) / (b - a) : undefined;
    if (search.fileId < idA) {
      search.high = a - 1;
      search.idAbove = idA;
      search.slopeAbove = slope;
    } else if (search.fileId > idB) {
      search.low = b + 1;
      search.idBelow = idB;
      search.slopeBelow = slope;
    } else {
      this.settle(search, this.bisect(a, b, search.fileId));
    }
  }

  private settle(search: Search, at: number | undefined): void {
    search.found = at === undefined ? undefined : this.entry(at);
    search.done = true;
  }

  // Binary search of held positions [low, high] for `fileId` → its position.
  private bisect(low: number, high: number, fileId: number): number | undefined {
    while (low <= high) {
      const mid = low + ((high - low) >>> 1);
      const id = this.idAt(mid);
      if (id === fileId) return mid;
      if (id < fileId) low = mid + 1;
      else high = mid - 1;
    }
    return undefined;
  }
}
