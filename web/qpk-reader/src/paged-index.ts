// The archive's index read a page at a time. Records are 60 bytes, sorted by
// namespace and then id, and the namespace table gives each namespace's run, so an
// entry is found by searching its run: each step fetches the pages that two
// guesses from the ids point at (one of them right at once when ids are spread
// evenly) and the page in the middle of the range, which halves it however the
// ids lie; so a search of a run of P pages takes at most ⌈log2 P⌉ + 1 steps and
// fetches at most 3(⌈log2 P⌉ + 1) + FINAL_PAGES pages. Many lookups advance
// together, so that each step of all of them is one batch of page fetches.
import type { EntryIndex, NamespaceRow, QpkEntry } from './entry-index.js';

// Fetches the pages asked for (each a page number) and hands each to `add`; pages
// already held are not asked for.
export type PageLoader = (pages: number[], signal: AbortSignal | undefined) => Promise<void>;

// A range this many pages long or shorter is fetched whole, in one request, and
// searched in memory: cheaper than a round trip per step.
export const FINAL_PAGES = 2;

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
  // The pages the last step asked for.
  asked: number[];
  found: QpkEntry | undefined;
}

export class PagedIndex {
  // Pages held, oldest use first (a Map iterates in insertion order).
  private readonly pages = new Map<number, EntryIndex>();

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
  ) {}

  pageOf(at: number): number {
    return Math.floor(at / this.recordsPerPage);
  }

  // The records of page `page`: how many, and the first one's position.
  pageSpan(page: number): { first: number; count: number } {
    const first = page * this.recordsPerPage;
    return { first, count: Math.min(this.recordsPerPage, this.entryCount - first) };
  }

  // Keeps a page just read; the bound is enforced once its batch is in.
  add(page: number, records: EntryIndex): void {
    this.pages.delete(page);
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
      asked: [],
      found: undefined,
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
      const wanted = new Set<number>();
      const found: { at: number; entry: QpkEntry }[] = [];
      searches.forEach((search, at) => {
        for (const page of this.advance(search)) wanted.add(page);
        if (search.done && !told.has(at)) {
          told.add(at);
          if (search.found) found.push({ at, entry: search.found });
        }
      });
      if (found.length > 0) onFound?.(found);
      if (wanted.size === 0) break;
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
    }
  }

  private held(page: number): EntryIndex {
    const records = this.pages.get(page);
    if (!records) throw new Error(`index page ${page} is not held`);
    return records;
  }

  private idAt(at: number): number {
    const records = this.held(this.pageOf(at));
    return records.fileIds[at - records.base]!;
  }

  // Moves `search` on with the pages held → the pages it needs next (none once it
  // is done). Each step asks for the page that interpolation points at and the one
  // in the middle of the range, together: the middle one halves the range, which
  // bounds the steps, and the other usually ends the search.
  private advance(search: Search): number[] {
    for (const page of search.asked) {
      if (!search.done && this.pages.has(page) && this.overlaps(search, page)) this.narrow(search, page);
    }
    search.asked = [];
    while (!search.done) {
      if (search.low > search.high) {
        search.done = true;
        break;
      }
      const firstPage = this.pageOf(search.low);
      const lastPage = this.pageOf(search.high);
      if (lastPage - firstPage < FINAL_PAGES) {
        const missing: number[] = [];
        for (let page = firstPage; page <= lastPage; ++page) {
          if (!this.pages.has(page)) missing.push(page);
        }
        if (missing.length > 0) return missing;
        this.settle(search, this.bisect(search.low, search.high, search.fileId));
        break;
      }
      // Held pages cost nothing: the range's ends first, whose ids sharpen the
      // guesses, then the guessed pages and the middle one.
      const middle = this.pageOf(search.low + ((search.high - search.low) >>> 1));
      // Until the ids at both ends of the run are known, a guess from them is
      // blind: the first step fetches those ends and pages spread between them
      // instead, shared by every lookup in the run.
      const blind = search.idBelow === BELOW_IDS || search.idAbove === ABOVE_IDS;
      const guessed = blind ? this.spread(firstPage, lastPage) : this.guesses(search).map((at) => this.pageOf(at));
      const probes = new Set([...guessed, middle]);
      const held = [firstPage, lastPage, ...probes].find((page) => this.pages.has(page));
      if (held !== undefined) {
        this.narrow(search, held);
        continue;
      }
      search.asked = [...probes];
      return search.asked;
    }
    return [];
  }

  // `firstStepPages` pages from `first` to `last`, evenly apart, both included.
  private spread(first: number, last: number): number[] {
    const gaps = Math.max(1, this.firstStepPages - 1);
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

  private overlaps(search: Search, page: number): boolean {
    const { first, count } = this.pageSpan(page);
    return first <= search.high && first + count > search.low;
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
