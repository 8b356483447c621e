// The web packages carry the project's version, which CMakeLists.txt states once:
// `node scripts/project-version.js` writes it into every package.json of the
// workspace, `--check` only says which ones differ and exits 1 if any does.
import { readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const web = fileURLToPath(new URL('..', import.meta.url));
const cmake = readFileSync(`${web}../CMakeLists.txt`, 'utf8');
const version = /^project\(\s*\S+\s+VERSION\s+(\d+\.\d+\.\d+)\b/m.exec(cmake)?.[1];
if (version === undefined) {
  console.error('CMakeLists.txt: no project(NAME VERSION X.Y.Z) line');
  process.exit(1);
}

const check = process.argv.includes('--check');
const root = JSON.parse(readFileSync(`${web}package.json`, 'utf8'));
let differing = 0;
for (const folder of ['.', ...root.workspaces]) {
  const path = `${web}${folder}/package.json`;
  const manifest = JSON.parse(readFileSync(path, 'utf8'));
  if (manifest.version === version) continue;
  if (check) {
    console.error(
      `${path}: version ${manifest.version}, the project's is ${version} (run node scripts/project-version.js)`,
    );
    differing += 1;
  } else {
    manifest.version = version;
    writeFileSync(path, `${JSON.stringify(manifest, null, 2)}\n`);
  }
}
process.exitCode = differing === 0 ? 0 : 1;
