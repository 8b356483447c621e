export { chromiumPath, launchChromium } from './chromium.js';
export { nginxPath, startNginx, type Nginx } from './nginx.js';
export { serveFiles, type FileServer, type FileServerOptions, type LoggedRequest } from './file-server.js';
export {
  bin,
  binDir,
  extractAll,
  hexId,
  listEntries,
  makeArchives,
  qpk,
  serveArchive,
  tempDir,
  type ListedEntry,
  type QpkServer,
} from './programs.js';
