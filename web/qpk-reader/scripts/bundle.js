// Bundles the package with its zstd decoder into one minified ES module,
// dist/qpk-reader.browser.js, for pages that load it without a bundler.
import { build } from 'esbuild';
import { statSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('..', import.meta.url));
const outfile = `${root}dist/qpk-reader.browser.js`;
await build({
  entryPoints: [`${root}src/index.ts`],
  bundle: true,
  minify: true,
  format: 'esm',
  platform: 'browser',
  target: 'es2022',
  outfile,
  logLevel: 'warning',
});
// On standard error: `npm pack --json` runs this and its output must stay JSON.
console.error(`${outfile}: ${statSync(outfile).size} bytes`);
