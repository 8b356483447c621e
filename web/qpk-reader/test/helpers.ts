// What the reader's tests share beyond the workspace's test helpers: a fetch that
// records the ranges it asks for.
export interface CountingFetch {
  (input: string | URL | Request, init?: RequestInit): Promise<Response>;
  // The Range header of each call, null for a call without one.
  calls: (string | null)[];
}

export function countingFetch(): CountingFetch {
  const counted = ((input: string | URL | Request, init?: RequestInit) => {
    const headers = new Headers(init?.headers);
    counted.calls.push(headers.get('Range'));
    return fetch(input, init);
  }) as CountingFetch;
  counted.calls = [];
  return counted;
}

// An archive of `namespaces` (in ascending order of name), each entry one raw byte,
// laid out as the format says: for ids no sample DAT can hold.
export function craftArchive(namespaces: { name: string; ids: number[] }[]): Uint8Array<ArrayBuffer> {
  const count = namespaces.reduce((sum, ns) => sum + ns.ids.length, 0);
  const tableSize = 4 + 40 * namespaces.length;
  const indexOffset = 24 + count + tableSize;
  const bytes = new Uint8Array(indexOffset + 60 * count);
  const view = new DataView(bytes.buffer);
  bytes.set([0x51, 0x50, 0x4b, 0x00]);
  view.setUint32(4, 2, true);
  view.setUint32(8, count, true);
  view.setBigUint64(12, BigInt(indexOffset), true);
  view.setUint32(20, tableSize, true);
  const encoder = new TextEncoder();
  let table = 24 + count;
  view.setUint32(table, namespaces.length, true);
  table += 4;
  let at = 0;
  for (const ns of namespaces) {
    const name = encoder.encode(ns.name);
    bytes.set(name, table);
    view.setUint32(table + 32, at, true);
    view.setUint32(table + 36, ns.ids.length, true);
    table += 40;
    for (const id of ns.ids) {
      const record = indexOffset + 60 * at;
      bytes.set(name, record);
      view.setUint32(record + 32, id, true);
      view.setUint32(record + 36, 0x01, true);
      view.setBigUint64(record + 40, BigInt(24 + at), true);
      view.setUint32(record + 48, 1, true);
      view.setUint32(record + 52, 1, true);
      bytes[24 + at] = id & 0xff;
      at += 1;
    }
  }
  return bytes;
}

// How many distinct index pages of `pageBytes` the ranges `calls` cover in
// `archive`.
export function indexPagesOf(calls: (string | null)[], archive: Uint8Array, pageBytes: number): number {
  const indexOffset = Number(new DataView(archive.buffer, archive.byteOffset).getBigUint64(12, true));
  const pages = new Set<number>();
  for (const range of calls) {
    const [, first, last] = /bytes=(\d+)-(\d+)/.exec(range ?? '') ?? [];
    if (first === undefined || Number(first) < indexOffset) continue;
    for (
      let page = Math.floor((Number(first) - indexOffset) / pageBytes);
      page * pageBytes + indexOffset <= Number(last);
      ++page
    ) {
      pages.add(page);
    }
  }
  return pages.size;
}

// A fetch to a server that sends no validators, made to behave as a static host
// that does: each answer carries the ETag `etag()` gives, and a request whose
// If-Range names another gets the whole file (200), as a changed file would.
export function etagFetch(etag: () => string): CountingFetch {
  const counted = (async (input: string | URL | Request, init?: RequestInit) => {
    const headers = new Headers(init?.headers);
    counted.calls.push(headers.get('Range'));
    const ifRange = headers.get('If-Range');
    if (ifRange !== null && ifRange !== etag()) headers.delete('Range');
    headers.delete('If-Range');
    const response = await fetch(input, { ...init, headers });
    const out = new Headers(response.headers);
    out.set('ETag', etag());
    return new Response(response.body, { status: response.status, headers: out });
  }) as CountingFetch;
  counted.calls = [];
  return counted;
}
