// Bundles the viewer with the qpk-reader package (from its sources), its zstd
// decoder and three.js into one minified script: `node build.mjs [OUTFILE]`,
// dist/viewer.js by default. The build of qpk runs it and embeds the result; the
// 3D view's module is in it too, run only when a scene is first opened.
import { build } from 'esbuild';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('.', import.meta.url));
await build({
  entryPoints: [`${root}src/main.ts`],
  bundle: true,
  minify: true,
  format: 'esm',
  platform: 'browser',
  target: 'es2022',
  outfile: process.argv[2] ?? `${root}dist/viewer.js`,
  alias: { 'qpk-reader': `${root}../qpk-reader/src/index.ts` },
  // The reader's own dependencies resolve from here when its folder has none.
  nodePaths: [`${root}node_modules`],
  logLevel: 'warning',
});
