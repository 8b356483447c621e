// Bundles the viewer with qpk-reader, its zstd decoder and three.js into one
// minified script: `node build.js [OUTFILE]`, dist/viewer.js by default. The build
// of qpk runs it and embeds the result; the 3D view's module is in it too, run only
// when a scene is first opened.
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
  logLevel: 'warning',
});
