import type { CacheTarget } from "../../api/schemas";

/** The chosen targets: those whose id is not unticked, in scan order. */
export function chosenTargets(targets: CacheTarget[], unticked: ReadonlySet<string>): CacheTarget[] {
  return targets.filter((target) => !unticked.has(target.id));
}

export function chosenSize(targets: CacheTarget[]): number {
  return targets.reduce((sum, target) => sum + target.sizeBytes, 0);
}

/** The set with the id ticked (removed) or unticked (added). */
export function withTicked(unticked: ReadonlySet<string>, id: string, ticked: boolean): Set<string> {
  const next = new Set(unticked);
  if (ticked) next.delete(id);
  else next.add(id);
  return next;
}
