// Requests of one operation in flight at once.
export const PARALLEL_REQUESTS = 6;

// Runs `task` over `items` with at most PARALLEL_REQUESTS at once → the results in
// the order of `items`; the first failure rejects and starts no further task.
export async function inParallel<T, R>(items: T[], task: (item: T) => Promise<R>): Promise<R[]> {
  const results: R[] = new Array<R>(items.length);
  let next = 0;
  const worker = async () => {
    try {
      for (let at = next++; at < items.length; at = next++) results[at] = await task(items[at]!);
    } catch (error) {
      next = items.length;
      throw error;
    }
  };
  await Promise.all(Array.from({ length: Math.min(PARALLEL_REQUESTS, items.length) }, worker));
  return results;
}
