// The project's programs and the sample archives they write: dat2qpk, qpk and
// make_sample_dats from $QPK_BIN_DIR, else the repository's Release build.
import { execFile, execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);
const repo = resolve(fileURLToPath(new URL('../../..', import.meta.url)));

export const binDir = process.env['QPK_BIN_DIR'] ?? join(repo, 'build/release');

export function bin(name: string): string {
  const path = join(binDir, name);
  if (!existsSync(path)) {
    throw new Error(`${path} is missing: build the programs first (scripts/test does) or set QPK_BIN_DIR`);
  }
  return path;
}

// A temporary directory removed when the process exits.
export function tempDir(): string {
  const dir = mkdtempSync(join(tmpdir(), 'qpk-web-test-'));
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// `qpk ARGS...` → its standard output.
export function qpk(...args: string[]): string {
  return execFileSync(bin('qpk'), args, { encoding: 'utf8', maxBuffer: 1 << 30 });
}

// Writes sample DATs with `datArgs` and converts them under each profile →
// { profile: archive path }. `profiles` items are a profile name or
// [name, ...extra dat2qpk arguments]; `dats` names the DATs converted.
export function makeArchives(
  dir: string,
  datArgs: string[],
  profiles: (string | string[])[],
  dats = ['client_portal.dat', 'client_cell_1.dat'],
): Record<string, string> {
  execFileSync(bin('make_sample_dats'), [...datArgs, join(dir, 'dats')], { stdio: 'ignore' });
  const archives: Record<string, string> = {};
  for (const item of profiles) {
    const [profile, ...extra] = [item].flat() as [string, ...string[]];
    const out = join(dir, `${profile}.qpk`);
    const inputs = dats.map((name) => join(dir, 'dats', name));
    execFileSync(bin('dat2qpk'), ['--profile', profile, ...extra, ...inputs, out], { stdio: 'ignore' });
    archives[profile] = out;
  }
  return archives;
}

// An index record as `qpk list --json` prints it.
export interface ListedEntry {
  namespace: string;
  file_id: string;
  file_type: string;
  uncompressed_size: number;
  stored_size: number;
  data_offset: number;
  flags: string[];
}

// One line of `qpk list --json`; a qpk that still prints the short field names
// (id, type, size, stored, offset) is read as well.
function listedEntry(record: Record<string, unknown>): ListedEntry {
  const pick = (name: string, short: string) => record[name] ?? record[short];
  return {
    namespace: record['namespace'] as string,
    file_id: pick('file_id', 'id') as string,
    file_type: pick('file_type', 'type') as string,
    uncompressed_size: pick('uncompressed_size', 'size') as number,
    stored_size: pick('stored_size', 'stored') as number,
    data_offset: pick('data_offset', 'offset') as number,
    flags: record['flags'] as string[],
  };
}

// The index as `qpk list --json ...extra ARCHIVE` prints it.
export function listEntries(archive: string, ...extra: string[]): ListedEntry[] {
  return qpk('list', '--json', ...extra, archive)
    .split('\n')
    .filter((line) => line !== '')
    .map((line) => listedEntry(JSON.parse(line) as Record<string, unknown>));
}

export function hexId(id: number): string {
  return `0x${id.toString(16).toUpperCase().padStart(8, '0')}`;
}

// What `qpk extract` gives for each listed entry (or for `only`), keyed
// "namespace:0xID"; four extractions run at once.
export async function extractAll(
  archive: string,
  only?: { namespace: string; file_id: string }[],
): Promise<Map<string, Uint8Array>> {
  const dir = tempDir();
  const entries = only ?? listEntries(archive);
  const data = new Map<string, Uint8Array>();
  let next = 0;
  const worker = async () => {
    for (let i = next++; i < entries.length; i = next++) {
      const { namespace, file_id } = entries[i]!;
      const out = join(dir, `${i}.bin`);
      await run(bin('qpk'), ['extract', '-o', out, archive, namespace, file_id]);
      data.set(`${namespace}:${file_id}`, new Uint8Array(readFileSync(out)));
    }
  };
  await Promise.all([worker(), worker(), worker(), worker()]);
  return data;
}

export interface QpkServer {
  // The address it printed, ending in '/'.
  url: string;
  child: ChildProcess;
  // Sends SIGTERM → how the program ended.
  stop(): Promise<{ code: number | null; signal: NodeJS.Signals | null }>;
}

// Starts `qpk serve ARCHIVE` on a free loopback port.
export function serveArchive(archive: string): Promise<QpkServer> {
  const child = spawn(bin('qpk'), ['serve', archive, '--host', '127.0.0.1', '--port', '0'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const exited = new Promise<{ code: number | null; signal: NodeJS.Signals | null }>((done) =>
    child.on('exit', (code, signal) => done({ code, signal })),
  );
  const stop = () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    return exited;
  };
  return new Promise((resolvePromise, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`no "Serving" line from qpk serve: ${out}`)), 10000);
    child.stdout!.on('data', (chunk: Buffer) => {
      out += chunk.toString();
      const match = /^Serving .* at (http:\/\/127\.0\.0\.1:\d+\/)\n/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolvePromise({ url: match[1]!, child, stop });
      }
    });
    void exited.then(({ code }) => reject(new Error(`qpk serve exited with ${code}: ${out}`)));
  });
}
