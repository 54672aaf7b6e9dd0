// How components need one another: the ids a component or a selection brings with it.
import type { CatalogComponent } from "../api/schemas";

/** The components by id; the first of an id that is listed twice wins. */
export function componentIndex(components: readonly CatalogComponent[]): Map<string, CatalogComponent> {
  const index = new Map<string, CatalogComponent>();
  for (const component of components) if (!index.has(component.id)) index.set(component.id, component);
  return index;
}

/**
 * The ids reachable from `ids` through the dependencies lists. Ids that are no
 * catalog component never enter and their dependencies are not followed; cycles
 * end because a seen id adds nothing.
 */
function reachable(components: readonly CatalogComponent[], ids: Iterable<string>): Set<string> {
  const index = componentIndex(components);
  const seen = new Set<string>();
  const work = [...ids];
  while (work.length > 0) {
    const id = work.pop() as string;
    const component = index.get(id);
    if (!component || seen.has(id)) continue;
    seen.add(id);
    work.push(...component.dependencies);
  }
  return seen;
}

/** What `id` needs, directly or through others, `id` included when it is a component. */
export function componentClosure(components: readonly CatalogComponent[], id: string): Set<string> {
  return reachable(components, [id]);
}

/** What `ids` need together with every required component and what those need. */
export function closeSelection(components: readonly CatalogComponent[], ids: Iterable<string>): Set<string> {
  return reachable(components, [...ids, ...components.filter((c) => c.required).map((c) => c.id)]);
}
