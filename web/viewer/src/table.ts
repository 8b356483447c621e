// The entry table: only the rows in view (and a few beyond) exist in the page, so
// that 800,000 entries scroll as smoothly as 80. Rows have one fixed height; a
// spacer gives the scroll area the height of all of them.
import type { QpkEntry } from 'qpk-reader';

import { count, hexId, hexType, ratio } from './format.js';

export const ROW_HEIGHT = 26;
// Rows drawn above and below the visible ones, so that a fast scroll shows no gap.
const OVERSCAN = 12;

export type SortKey = 'index' | 'id' | 'size' | 'type';

// The rows of the table: all in memory, or fetched a stretch at a time (from the
// pages of an index too large to load at once). A row not fetched yet is drawn as
// a placeholder until `fetch` brings it.
export interface RowSource {
  readonly length: number;
  at(index: number): QpkEntry | undefined;
  // Makes rows [first, last) available; resolves when they are.
  fetch(first: number, last: number): Promise<void>;
}

export class ArrayRows implements RowSource {
  constructor(readonly rows: QpkEntry[]) {}

  get length(): number {
    return this.rows.length;
  }

  at(index: number): QpkEntry | undefined {
    return this.rows[index];
  }

  fetch(): Promise<void> {
    return Promise.resolve();
  }
}

export class EntryTable {
  private rows: RowSource = new ArrayRows([]);
  private selected: QpkEntry | undefined;
  private selectedAt = -1;
  private readonly spacer: HTMLDivElement;
  private readonly body: HTMLDivElement;
  private drawn = { first: -1, last: -1 };
  private frame = 0;

  constructor(
    private readonly scroller: HTMLElement,
    private readonly onSelect: (entry: QpkEntry) => void,
  ) {
    this.spacer = document.createElement('div');
    this.spacer.className = 'spacer';
    this.body = document.createElement('div');
    this.body.className = 'rows';
    this.spacer.append(this.body);
    scroller.append(this.spacer);
    scroller.addEventListener('scroll', () => this.schedule());
    new ResizeObserver(() => this.schedule()).observe(scroller);
    this.body.addEventListener('click', (event) => {
      const row = (event.target as HTMLElement).closest<HTMLElement>('.row');
      const at = row ? Number(row.dataset['at']) : -1;
      const entry = this.rows.at(at);
      if (entry) this.select(entry, false, at);
    });
    scroller.addEventListener('keydown', (event) => this.onKey(event));
  }

  // Shows `rows` from the top, keeping the selection highlighted if it is among them.
  setRows(rows: RowSource): void {
    this.rows = rows;
    this.selectedAt = -1;
    this.spacer.style.height = `${rows.length * ROW_HEIGHT}px`;
    this.scroller.scrollTop = 0;
    this.drawn = { first: -1, last: -1 };
    this.draw();
  }

  // Selects `entry`, the row at `at` when known.
  select(entry: QpkEntry, reveal = false, at = -1): void {
    this.selected = entry;
    this.selectedAt = at;
    if (reveal && at >= 0) this.scrollTo(at);
    this.drawn = { first: -1, last: -1 };
    this.draw();
    this.onSelect(entry);
  }

  private scrollTo(at: number): void {
    const top = at * ROW_HEIGHT;
    const view = this.scroller.clientHeight;
    if (top < this.scroller.scrollTop) this.scroller.scrollTop = top;
    else if (top + ROW_HEIGHT > this.scroller.scrollTop + view) this.scroller.scrollTop = top + ROW_HEIGHT - view;
  }

  private onKey(event: KeyboardEvent): void {
    const step = { ArrowDown: 1, ArrowUp: -1, PageDown: 20, PageUp: -20 }[event.key];
    if (step === undefined || this.rows.length === 0) return;
    event.preventDefault();
    const at = Math.max(0, Math.min(this.rows.length - 1, this.selectedAt + step));
    const next = this.rows.at(at);
    if (next) this.select(next, true, at);
  }

  private schedule(): void {
    if (this.frame === 0) {
      this.frame = requestAnimationFrame(() => {
        this.frame = 0;
        this.draw();
      });
    }
  }

  private draw(): void {
    const top = this.scroller.scrollTop;
    const height = this.scroller.clientHeight;
    const first = Math.max(0, Math.floor(top / ROW_HEIGHT) - OVERSCAN);
    const last = Math.min(this.rows.length, Math.ceil((top + height) / ROW_HEIGHT) + OVERSCAN);
    if (first === this.drawn.first && last === this.drawn.last) return;
    this.drawn = { first, last };
    // Rows not fetched yet are drawn empty and redrawn when they come.
    const rows = this.rows;
    let missing = false;
    for (let at = first; at < last && !missing; at += 1) missing = rows.at(at) === undefined;
    if (missing) {
      // A failure leaves the placeholders: the source reports it.
      void rows.fetch(first, last).then(
        () => {
          if (rows !== this.rows) return;
          this.drawn = { first: -1, last: -1 };
          this.draw();
        },
        () => undefined,
      );
    }
    const fragment = document.createDocumentFragment();
    for (let at = first; at < last; at += 1) fragment.append(this.row(at));
    this.body.replaceChildren(fragment);
    this.body.style.transform = `translateY(${first * ROW_HEIGHT}px)`;
  }

  private row(at: number): HTMLElement {
    const entry = this.rows.at(at);
    const row = document.createElement('div');
    if (!entry) {
      row.className = 'row pending';
      row.dataset['at'] = String(at);
      row.textContent = '…';
      return row;
    }
    const selected = this.selected;
    const same = selected !== undefined && selected.namespace === entry.namespace && selected.fileId === entry.fileId;
    row.className = same ? 'row selected' : 'row';
    row.dataset['at'] = String(at);
    const flags = [entry.compressed ? 'zstd' : '', entry.pruned ? 'pruned' : ''].filter(Boolean).join(' ');
    const cells: [string, string][] = [
      ['ns', entry.namespace],
      ['id mono', hexId(entry.fileId)],
      ['type mono', hexType(entry.fileType)],
      ['num', count(entry.uncompressedSize)],
      ['num', count(entry.storedSize)],
      ['num', ratio(entry.uncompressedSize, entry.storedSize)],
      ['flags', flags || '–'],
    ];
    for (const [className, text] of cells) {
      const cell = document.createElement('span');
      cell.className = className;
      cell.textContent = text;
      row.append(cell);
    }
    return row;
  }
}

// The rows in the order of `key`, ties in index order; `index` is the archive's
// own order (namespace, then id).
export function sortEntries(rows: QpkEntry[], key: SortKey, descending: boolean): QpkEntry[] {
  if (key === 'index') return descending ? rows.slice().reverse() : rows;
  const value: (e: QpkEntry) => number =
    key === 'id' ? (e) => e.fileId : key === 'size' ? (e) => e.uncompressedSize : (e) => e.fileType;
  // Sorting positions over a typed column is several times faster at 800,000 rows
  // than sorting the objects.
  const keys = Float64Array.from(rows, value);
  const sign = descending ? -1 : 1;
  const order = Uint32Array.from(rows, (_, at) => at).sort((a, b) => sign * (keys[a]! - keys[b]!) || a - b);
  return Array.from(order, (at) => rows[at]!);
}
