export { QpkArchive } from './archive.js';
export type { QpkNamespace, QpkOpenOptions, QpkReadOptions, QpkSource } from './archive.js';
export { QpkError } from './error.js';
export type { QpkEntry } from './format.js';
