// Binary search over items sorted by a numeric key.

// The first place in [from, to) of `sorted` (ascending by `key`) whose key is above
// `value`, or `to`: the items before it have keys of `value` or less.
export function firstAbove<T>(
  sorted: readonly T[],
  key: (item: T) => number,
  value: number,
  from = 0,
  to = sorted.length,
): number {
  let [low, high] = [from, to];
  while (low < high) {
    const mid = (low + high) >>> 1;
    if (key(sorted[mid]!) <= value) low = mid + 1;
    else high = mid;
  }
  return low;
}
