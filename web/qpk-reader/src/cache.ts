// A least-recently-used cache of decoded entries, bounded by their total size.
export class EntryCache {
  private readonly items = new Map<number, Uint8Array>();
  private bytes = 0;

  constructor(private readonly limit: number) {}

  get(key: number): Uint8Array | undefined {
    const value = this.items.get(key);
    if (value) {
      // Map iterates in insertion order: re-inserting makes this the newest.
      this.items.delete(key);
      this.items.set(key, value);
    }
    return value;
  }

  // Keeps `value` unless it alone is larger than the limit, evicting the oldest.
  set(key: number, value: Uint8Array): void {
    if (value.length > this.limit || this.items.has(key)) return;
    this.items.set(key, value);
    this.bytes += value.length;
    for (const [oldKey, old] of this.items) {
      if (this.bytes <= this.limit) break;
      this.items.delete(oldKey);
      this.bytes -= old.length;
    }
  }

  // Whether a decoded entry of `size` bytes would be kept.
  accepts(size: number): boolean {
    return size <= this.limit && this.limit > 0;
  }
}
