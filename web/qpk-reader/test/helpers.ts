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
