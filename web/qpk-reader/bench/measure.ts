// What the benchmark measures, the same code in Node and (bundled) in Chromium.
import { decompress } from 'fzstd';
import { ZSTDDecoder } from 'zstddec';

import { QpkArchive } from 'qpk-reader';

const MB = 1024 * 1024;

// Decodes every compressed entry of the archive in `bytes` with each decoder,
// best of three rounds → per decoder: frames, frames/s, MB/s of decoded output.
export interface DecoderRow {
  decoder: string;
  frames: number;
  framesPerSecond: number;
  mbPerSecond: number;
}

export interface ReaderRow {
  firstEntryMs: number;
  entries?: number;
  entriesPerSecond: number;
  mbPerSecond: number;
  requests: number | string;
}

export async function decoders(bytes: Uint8Array): Promise<DecoderRow[]> {
  const archive = await QpkArchive.open(bytes, { cacheBytes: 0 });
  const frames = archive
    .entries()
    .filter((e) => e.compressed)
    .map((e): [Uint8Array, number] => [bytes.subarray(e.dataOffset, e.dataOffset + e.storedSize), e.uncompressedSize]);
  const total = frames.reduce((sum, [, size]) => sum + size, 0);
  const zstddec = new ZSTDDecoder();
  await zstddec.init();
  const candidates: Record<string, (stored: Uint8Array, size: number) => Uint8Array> = {
    zstddec: (stored, size) => zstddec.decode(stored, size),
    fzstd: (stored) => decompress(stored),
  };
  const results: DecoderRow[] = [];
  for (const [name, decode] of Object.entries(candidates)) {
    let best = Infinity;
    for (let round = 0; round < 3; ++round) {
      const start = performance.now();
      for (const [stored, size] of frames) {
        if (decode(stored, size).length !== size) throw new Error(`${name} decoded a frame wrongly`);
      }
      best = Math.min(best, performance.now() - start);
    }
    results.push({
      decoder: name,
      frames: frames.length,
      framesPerSecond: frames.length / (best / 1000),
      mbPerSecond: total / MB / (best / 1000),
    });
  }
  return results;
}

// Opens the archive at `url` and reads the entry (namespace, fileId), as a client
// that knows what it wants first (the time to first entry), then reads every entry
// with readMany → times and counts.
export async function reader(url: string, namespace: string, fileId: number): Promise<ReaderRow> {
  let requests = 0;
  const counting = (input: string | URL | Request, init?: RequestInit) => {
    ++requests;
    return fetch(input, init);
  };
  const start = performance.now();
  const archive = await QpkArchive.open(url, { fetch: counting, cacheBytes: 0 });
  await archive.read(namespace, fileId);
  const firstEntryMs = performance.now() - start;
  const before = performance.now();
  const entries = archive.entries();
  const data = await archive.readMany(entries);
  const allMs = performance.now() - before;
  const bytes = data.reduce((sum, d) => sum + d.length, 0);
  return {
    firstEntryMs,
    entries: entries.length,
    entriesPerSecond: entries.length / (allMs / 1000),
    mbPerSecond: bytes / MB / (allMs / 1000),
    requests,
  };
}
