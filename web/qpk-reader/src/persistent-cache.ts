// Index pages and entries kept across page loads, so that reopening an archive
// that did not change costs one request. Records live in a store (the Cache API in
// browsers, any get/put/delete store elsewhere) under the archive's URL and its
// validator; a manifest in the same store lists each record with its size in order
// of use, which bounds the total and tells which records to drop when an archive
// changes. Every record carries a SHA-256 of its key and bytes, so a damaged or
// cut-short record, or one stored under another key, is dropped and fetched again.
import { QpkError } from './error.js';

// Where the cache keeps its records. Keys are strings; a store may lose records at
// any time (a browser evicting storage), which costs only refetching them.
export interface QpkCacheStore {
  get(key: string): Promise<Uint8Array | undefined>;
  put(key: string, value: Uint8Array): Promise<void>;
  delete(key: string): Promise<void>;
}

// A store in the memory of this process: for Node and tests.
export class MemoryCacheStore implements QpkCacheStore {
  readonly records = new Map<string, Uint8Array>();

  get(key: string): Promise<Uint8Array | undefined> {
    return Promise.resolve(this.records.get(key)?.slice());
  }

  put(key: string, value: Uint8Array): Promise<void> {
    this.records.set(key, value.slice());
    return Promise.resolve();
  }

  delete(key: string): Promise<void> {
    this.records.delete(key);
    return Promise.resolve();
  }
}

const opened = new Map<string, Promise<CacheApiStore | undefined>>();

// A store in a browser's Cache API, one cache named `name`; the keys become URLs
// of a host that cannot exist, so that no record is mistaken for a real response.
export class CacheApiStore implements QpkCacheStore {
  private constructor(private readonly cache: Cache) {}

  // → the store, or undefined where the Cache API is missing (outside secure
  // contexts) or refuses to open. Archives opened in one page share the store, and
  // so the manifest that keeps its records under the budget.
  static open(name = 'qpk-reader'): Promise<CacheApiStore | undefined> {
    if (typeof caches === 'undefined') return Promise.resolve(undefined);
    let store = opened.get(name);
    if (!store) {
      store = caches.open(name).then(
        (cache) => new CacheApiStore(cache),
        () => undefined,
      );
      opened.set(name, store);
    }
    return store;
  }

  private static url(key: string): string {
    return `https://qpk-cache.invalid/${encodeURIComponent(key)}`;
  }

  async get(key: string): Promise<Uint8Array | undefined> {
    const response = await this.cache.match(CacheApiStore.url(key));
    return response ? new Uint8Array(await response.arrayBuffer()) : undefined;
  }

  async put(key: string, value: Uint8Array): Promise<void> {
    await this.cache.put(CacheApiStore.url(key), new Response(value as Uint8Array<ArrayBuffer>));
  }

  async delete(key: string): Promise<void> {
    await this.cache.delete(CacheApiStore.url(key));
  }
}

const DIGEST_SIZE = 32;
const MANIFEST_KEY = 'qpk-reader manifest';
const utf8 = new TextEncoder();

// The manifest: each archive's validator, and every record's key, archive and size
// from least to most recently used.
interface Manifest {
  archives: Record<string, string>;
  records: [key: string, archive: string, bytes: number][];
}

async function digest(key: string, value: Uint8Array): Promise<Uint8Array> {
  const keyBytes = utf8.encode(key);
  const message = new Uint8Array(4 + keyBytes.length + value.length);
  new DataView(message.buffer).setUint32(0, keyBytes.length, true);
  message.set(keyBytes, 4);
  message.set(value, 4 + keyBytes.length);
  return new Uint8Array(await crypto.subtle.digest('SHA-256', message));
}

function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  return a.length === b.length && a.every((byte, i) => byte === b[i]);
}

// The state of each store, shared by every archive opened on it in this process.
const states = new WeakMap<QpkCacheStore, Promise<StoreState>>();

// What the cache knows of the store: shared by every archive opened on it.
class StoreState {
  manifest: Manifest = { archives: {}, records: [] };
  // key → [archive, bytes], in order of use.
  readonly order = new Map<string, [string, number]>();
  total = 0;
  private saving: Promise<void> | undefined;
  private dirty = false;
  // Whether records came or went since the manifest was last written, not only
  // their order of use.
  recordsChanged = false;

  constructor(
    readonly store: QpkCacheStore,
    public budget: number,
  ) {}

  static async load(store: QpkCacheStore, budget: number): Promise<StoreState> {
    const state = new StoreState(store, budget);
    const bytes = await state.getChecked(MANIFEST_KEY);
    if (bytes) {
      try {
        const manifest = JSON.parse(new TextDecoder().decode(bytes)) as Manifest;
        state.manifest = { archives: manifest.archives ?? {}, records: [] };
        for (const [key, archive, size] of manifest.records ?? []) {
          state.order.set(key, [archive, size]);
          state.total += size;
        }
      } catch {
        // A manifest that does not parse is as good as none.
      }
    }
    return state;
  }

  // The bytes stored under `key` when their digest holds; a record that fails it
  // is deleted.
  async getChecked(key: string): Promise<Uint8Array | undefined> {
    let record: Uint8Array | undefined;
    try {
      record = await this.store.get(key);
    } catch {
      return undefined;
    }
    if (!record) return undefined;
    const value = record.subarray(DIGEST_SIZE);
    if (record.length >= DIGEST_SIZE && sameBytes(record.subarray(0, DIGEST_SIZE), await digest(key, value))) {
      return value;
    }
    await this.forget(key);
    return undefined;
  }

  async putChecked(key: string, value: Uint8Array): Promise<void> {
    // Writing costs the page's thread a while (the Cache API copies the record):
    // after the task that asked, which usually goes on to send a request, so that
    // the write overlaps the wait for its answer.
    await new Promise((done) => setTimeout(done, 0));
    const record = new Uint8Array(DIGEST_SIZE + value.length);
    record.set(await digest(key, value));
    record.set(value, DIGEST_SIZE);
    await this.store.put(key, record);
  }

  markDirty(): void {
    this.dirty = true;
    this.recordsChanged = true;
  }

  touch(key: string): void {
    const item = this.order.get(key);
    if (!item) return;
    this.order.delete(key);
    this.order.set(key, item);
    this.dirty = true;
  }

  // Records `key` as stored, then drops the least recently used records beyond the
  // budget.
  async added(key: string, archive: string, size: number): Promise<void> {
    const old = this.order.get(key);
    if (old) this.total -= old[1];
    this.order.delete(key);
    this.order.set(key, [archive, size]);
    this.total += size;
    this.markDirty();
    const drop: string[] = [];
    for (const [oldKey, [, bytes]] of this.order) {
      if (this.total <= this.budget) break;
      drop.push(oldKey);
      this.total -= bytes;
      this.order.delete(oldKey);
    }
    await Promise.all(drop.map((k) => this.store.delete(k).catch(() => undefined)));
  }

  async forget(key: string): Promise<void> {
    const item = this.order.get(key);
    if (item) {
      this.total -= item[1];
      this.order.delete(key);
      this.markDirty();
    }
    await this.store.delete(key).catch(() => undefined);
  }

  // Drops every record of `archive`.
  async forgetArchive(archive: string): Promise<void> {
    const keys = [...this.order].filter(([, [owner]]) => owner === archive).map(([key]) => key);
    await Promise.all(keys.map((key) => this.forget(key)));
  }

  // Writes the manifest when it changed; writes never overlap.
  async save(): Promise<void> {
    while (this.saving) await this.saving;
    if (!this.dirty) return;
    this.dirty = false;
    this.recordsChanged = false;
    this.manifest.records = [...this.order].map(([key, [archive, bytes]]) => [key, archive, bytes]);
    const json = utf8.encode(JSON.stringify(this.manifest));
    this.saving = this.putChecked(MANIFEST_KEY, json).finally(() => (this.saving = undefined));
    await this.saving;
  }
}

// The records of an archive read ahead, while the request that tells whether it
// changed is on its way: under the validator the store knew it by.
export interface Preloaded {
  validator: string;
  records: Map<string, Uint8Array>;
}

function loadState(store: QpkCacheStore, budget: number): Promise<StoreState> {
  let loading = states.get(store);
  if (!loading) {
    loading = StoreState.load(store, budget);
    states.set(store, loading);
  }
  return loading;
}

// The records of one archive, as it is on the server now: `url` and `validator`
// (a strong ETag, or Last-Modified, with the size).
export class ArchiveCache {
  private constructor(
    private readonly state: StoreState,
    private readonly url: string,
    private readonly prefix: string,
    // Whether the store held nothing of this version of the archive.
    readonly fresh: boolean,
    // Records read ahead at open, by name.
    private readonly preloaded: Map<string, Uint8Array>,
  ) {}

  // Reads the most recently used records of `url`, up to `bytes`, under the
  // validator the store knows it by → them, or undefined when it knows none. A
  // record that fails its digest is left out (and deleted).
  static async preload(
    store: QpkCacheStore,
    budget: number,
    url: string,
    bytes: number,
  ): Promise<Preloaded | undefined> {
    const state = await loadState(store, budget);
    const validator = state.manifest.archives[url];
    if (validator === undefined) return undefined;
    const prefix = `${url}\n${validator}\n`;
    const keys: string[] = [];
    let total = 0;
    for (const [key, [, size]] of [...state.order].reverse()) {
      if (!key.startsWith(prefix)) continue;
      if (total + size > bytes) break;
      total += size;
      keys.push(key);
    }
    const records = new Map<string, Uint8Array>();
    await Promise.all(
      keys.map(async (key) => {
        const value = await state.getChecked(key);
        if (value) records.set(key.slice(prefix.length), value);
      }),
    );
    return { validator, records };
  }

  // Opens the cache of `url` in `store`. When the manifest knows the archive under
  // another validator, its records are dropped first: the archive changed.
  // Records `preloaded` under the same validator are served from memory.
  static async open(
    store: QpkCacheStore,
    budget: number,
    url: string,
    validator: string,
    preloaded?: Preloaded,
  ): Promise<ArchiveCache> {
    if (!Number.isFinite(budget) || budget < 0) {
      throw new QpkError(`cacheBudget must be a size in bytes, not ${budget}`);
    }
    const state = await loadState(store, budget);
    state.budget = budget;
    const known = state.manifest.archives[url];
    if (known !== undefined && known !== validator) await state.forgetArchive(url);
    const fresh = known !== validator;
    if (fresh) {
      // Written with the first records of this version, whose operation waits for
      // it: opening need not.
      state.manifest.archives[url] = validator;
      state.markDirty();
    }
    const kept = preloaded?.validator === validator ? preloaded.records : new Map<string, Uint8Array>();
    return new ArchiveCache(state, url, `${url}\n${validator}\n`, fresh, kept);
  }

  // The names of the records whose name starts with `${kind} `.
  names(kind: string): string[] {
    const head = `${this.prefix}${kind} `;
    return [...this.state.order.keys()]
      .filter((key) => key.startsWith(head))
      .map((key) => key.slice(this.prefix.length));
  }

  // The bytes kept as `name`, or undefined (missing, damaged or evicted).
  async get(name: string): Promise<Uint8Array | undefined> {
    const key = this.prefix + name;
    if (!this.state.order.has(key)) return undefined;
    const value = this.preloaded.get(name) ?? (await this.state.getChecked(key));
    if (value) this.state.touch(key);
    return value;
  }

  // Keeps `value` as `name` unless it alone exceeds the budget; a store that fails
  // only loses the record.
  async put(name: string, value: Uint8Array): Promise<void> {
    this.preloaded.delete(name);
    if (DIGEST_SIZE + value.length > this.state.budget) return;
    const key = this.prefix + name;
    try {
      await this.state.putChecked(key, value);
      await this.state.added(key, this.url, DIGEST_SIZE + value.length);
    } catch {
      await this.state.forget(key);
    }
  }

  // The bytes of `name` when it was read ahead at open (and is still kept), at once.
  preloadedRecord(name: string): Uint8Array | undefined {
    const key = this.prefix + name;
    const value = this.state.order.has(key) ? this.preloaded.get(name) : undefined;
    if (value) this.state.touch(key);
    return value;
  }

  // Writes what changed in the manifest; called after each operation. A change in
  // the order of use alone is written without waiting for it: lost, it costs only
  // a less apt eviction. Records that came or went are written before the
  // operation ends, or the store could hold records no manifest names.
  async flush(): Promise<void> {
    const wait = this.state.recordsChanged;
    const saving = this.state.save().catch(() => undefined);
    if (wait) await saving;
  }
}
