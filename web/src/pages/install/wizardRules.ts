// The install wizard's selection rules: the selection closed over required components
// and dependencies (catalogClosure), the refusal to untick what a required component needs, the preset
// a selection shows, the libraries with their states and what blocks an install.
import type { ManagerError } from "../../api/errors";
import type {
  Catalog,
  CatalogComponent,
  DependencyComponent,
  DependencyStatus,
  InstallPlan,
} from "../../api/schemas";
import { closeSelection, componentIndex } from "../catalogClosure";

export const steps = ["client", "components", "otherMods", "review"] as const;
export type Step = (typeof steps)[number];

/** The preset id shown when no preset matches and the catalog has no custom preset. */
export const customPreset = "custom";

/** The file filter of the installer-profile dialog. */
export const profileExtensions = ["ini"];

/**
 * The text of a profile file that could not be read as one: an INI file without the
 * installer's component list, or one that does not read as INI at all (the INI
 * reader's failure, reason "ini_syntax"). Null for any other failure, which keeps its
 * code's text.
 */
export function profileFailureKey(error: ManagerError): "install.profileNotInstaller" | "install.profileMalformed" | null {
  if (error.code === "profile_code") return "install.profileNotInstaller";
  if (error.code === "io" && error.reason === "ini_syntax") return "install.profileMalformed";
  return null;
}

export type DependencyState = DependencyStatus["state"];

/** Library states the user cannot change. */
export const lockedDependencyStates: readonly DependencyState[] = ["ours", "user"];

export type Selection = ReadonlySet<string>;

/**
 * What an installer profile's names give: the distinct names that are components of
 * this catalog, and how many distinct names are not.
 */
export function profileMatch(
  components: readonly CatalogComponent[],
  names: readonly string[],
): { known: string[]; unknown: number } {
  const index = componentIndex(components);
  const distinct = [...new Set(names)];
  const known = distinct.filter((name) => index.has(name));
  return { known, unknown: distinct.length - known.length };
}

/** The closure of the components that list the preset; with no preset only the required closure. */
export function presetSelection(components: readonly CatalogComponent[], presetId: string | null): Set<string> {
  const listed = presetId === null ? [] : components.filter((c) => c.presets.includes(presetId)).map((c) => c.id);
  return closeSelection(components, listed);
}

/** `id` and every component that needs it, directly or through others. */
export function dependentsOf(components: readonly CatalogComponent[], id: string): Set<string> {
  const found = new Set([id]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const component of components) {
      if (!found.has(component.id) && component.dependencies.some((d) => found.has(d))) {
        found.add(component.id);
        grew = true;
      }
    }
  }
  return found;
}

/**
 * Ticking adds the component with what it needs; unticking removes it with
 * everything that needs it, unless a required component is among those, in
 * which case nothing changes.
 */
export function toggleSelection(
  components: readonly CatalogComponent[],
  selection: Selection,
  id: string,
  ticked: boolean,
): Selection {
  if (ticked) return closeSelection(components, [...selection, id]);
  const dependents = dependentsOf(components, id);
  if (components.some((c) => c.required && dependents.has(c.id))) return selection;
  return new Set([...selection].filter((x) => !dependents.has(x)));
}

export const sameSet = (a: Selection, b: Selection) => a.size === b.size && [...a].every((x) => b.has(x));

/** The preset a selection shows: the first non-custom one that yields it, else the first custom one, else "custom". */
export function matchingPresetId(catalog: Catalog | null, selection: Selection): string {
  const presets = catalog?.presets ?? [];
  const components = catalog?.components ?? [];
  const matching = presets.find((p) => !p.custom && sameSet(presetSelection(components, p.id), selection));
  if (matching) return matching.id;
  return presets.find((p) => p.custom)?.id ?? customPreset;
}

export const isReinstall = (plan: InstallPlan) => plan.installed && plan.currentComponents.length > 0;

/**
 * The selection the wizard starts from, first that applies: the user's own, the
 * components the page was opened with, on an installed client the ones its
 * installation chose (also those whose packages went missing, so that clicking
 * through does not drop them), the start preset (the asked one, else the first
 * catalog preset, else none).
 */
export function initialSelection(
  plan: InstallPlan,
  params: { preset?: string | null; components?: readonly string[] | null },
  own: Selection | null,
): Selection {
  if (own !== null) return own;
  const components = plan.catalog?.components ?? [];
  if (params.components) return closeSelection(components, params.components);
  if (plan.installed && plan.chosenComponents.length > 0) return closeSelection(components, plan.chosenComponents);
  const presets = plan.catalog?.presets ?? [];
  const start = presets.find((p) => p.id === params.preset) ?? presets[0];
  return presetSelection(components, start?.id ?? null);
}

export interface LibraryRow {
  dependency: DependencyComponent;
  state: DependencyState;
  file: string | null;
  locked: boolean;
  ticked: boolean;
}

/**
 * The catalog's libraries that a selected component requires, in catalog order,
 * with their state in the client. The manager's own copy is ticked and locked,
 * the user's own copy unticked and locked, a missing or outdated one ticked
 * unless the user unticked it.
 */
export function libraryRows(
  catalog: Catalog | null,
  statuses: readonly DependencyStatus[],
  selection: Selection,
  excluded: ReadonlySet<string>,
): LibraryRow[] {
  return (catalog?.dependencies ?? [])
    .filter((dependency) => dependency.requiredBy.some((id) => selection.has(id)))
    .map((dependency) => {
      const status = statuses.find((s) => s.id === dependency.id);
      const state = status?.state ?? "missing";
      const locked = lockedDependencyStates.includes(state);
      return {
        dependency,
        state,
        file: status?.file ?? null,
        locked,
        ticked: state === "ours" || (!locked && !excluded.has(dependency.id)),
      };
    });
}

/** The libraries to download: rows ticked and not locked. */
export const dependencyCount = (rows: readonly LibraryRow[]) => rows.filter((r) => r.ticked && !r.locked).length;

/** A library that makes the game restart once will be installed for the first time. */
export const needsRestart = (rows: readonly LibraryRow[]) =>
  rows.some((r) => r.ticked && !r.locked && r.state === "missing" && r.dependency.restartRequired);

export type InstallBlocker = "client" | "offline" | "unavailable" | "noCatalog";

/** Why the plan cannot be installed, or null when it can. */
export function installBlocker(plan: InstallPlan): InstallBlocker | null {
  if (plan.client.problem !== null) return "client";
  if (plan.source !== "release") return plan.source;
  if (plan.catalog === null || plan.catalog.components.length === 0) return "noCatalog";
  return null;
}
