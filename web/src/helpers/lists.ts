/** The entries of `after` whose id `before` does not hold, in the order of `after`. */
export function newById<T extends { id: string }>(before: readonly { id: string }[], after: readonly T[]): T[] {
  const had = new Set(before.map((entry) => entry.id));
  return after.filter((entry) => !had.has(entry.id));
}
