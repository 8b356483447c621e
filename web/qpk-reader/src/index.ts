export { QpkArchive } from './archive.js';
export type { QpkNamespace, QpkOpenOptions, QpkReadOptions, QpkSource } from './archive.js';
export { QpkError } from './error.js';
export type { QpkEntry } from './entry-index.js';
