export { QpkArchive } from './archive.js';
export type { QpkEntryName, QpkNamespace, QpkOpenOptions, QpkReadOptions, QpkSource } from './archive.js';
export { CacheApiStore, MemoryCacheStore, type QpkCacheStore } from './persistent-cache.js';
export { QpkError } from './error.js';
export type { QpkEntry } from './entry-index.js';
