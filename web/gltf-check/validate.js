// Runs the Khronos glTF validator over .glb and .gltf files, given one by one or as
// directories, prints each error (and, with --verbose, each warning) with its file,
// then one summary line. Exits 1 when any file has an error, when the validator
// refuses a file, or when there was nothing to check.
//
//   node validate.js [--verbose] PATH...
import { readdir, readFile, stat } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { extname, join } from 'node:path';

const validator = createRequire(import.meta.url)('gltf-validator');
const EXTENSIONS = new Set(['.glb', '.gltf']);

async function collect(path) {
  if (!(await stat(path)).isDirectory()) return [path];
  const names = (await readdir(path)).filter((name) => EXTENSIONS.has(extname(name))).sort();
  return names.map((name) => join(path, name));
}

function describe(issue) {
  return `${issue.code} at ${issue.pointer ?? issue.offset ?? '-'}: ${issue.message}`;
}

async function main(args) {
  const verbose = args.includes('--verbose');
  const files = [];
  for (const arg of args.filter((a) => a !== '--verbose')) files.push(...(await collect(arg)));

  const totals = { errors: 0, warnings: 0, infos: 0, hints: 0, refused: 0 };
  const warningCodes = new Map();
  for (const file of files) {
    let report;
    try {
      report = await validator.validateBytes(new Uint8Array(await readFile(file)), {
        uri: file,
        maxIssues: 0,
        writeTimestamp: false,
      });
    } catch (error) {
      totals.refused += 1;
      console.error(`${file}: refused by the validator: ${error}`);
      continue;
    }
    const { numErrors, numWarnings, numInfos, numHints, messages } = report.issues;
    totals.errors += numErrors;
    totals.warnings += numWarnings;
    totals.infos += numInfos;
    totals.hints += numHints;
    for (const issue of messages) {
      if (issue.severity === 0) console.error(`${file}: error ${describe(issue)}`);
      if (issue.severity === 1) {
        warningCodes.set(issue.code, (warningCodes.get(issue.code) ?? 0) + 1);
        if (verbose) console.error(`${file}: warning ${describe(issue)}`);
      }
    }
  }

  const codes = [...warningCodes].map(([code, count]) => `${code} ×${count}`).join(', ');
  console.log(
    `glTF validator ${validator.version()}: ${files.length} files checked, ` +
      `${totals.errors} errors, ${totals.warnings} warnings${codes ? ` (${codes})` : ''}, ` +
      `${totals.infos} infos, ${totals.hints} hints` +
      (totals.refused ? `, ${totals.refused} refused` : ''),
  );
  if (files.length === 0) {
    console.error('no .glb or .gltf file to check');
    return 1;
  }
  return totals.errors > 0 || totals.refused > 0 ? 1 : 0;
}

process.exitCode = await main(process.argv.slice(2));
