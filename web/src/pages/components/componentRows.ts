// The components page's rows: one per catalog component with its state in the
// installation, its needs, the other authors' libraries it brings and its previews.
import type { BadgeTone } from "../../components";
import type { Catalog, CatalogComponent, InstalledComponent, Installation, Perf } from "../../api/schemas";
import { assetUrl } from "../../bridge";
import type { Locale } from "../../i18n/dictionaries";
import { platformSeparator, previewSource } from "../../helpers/previews";
import { localizedText } from "../../helpers/text";
import { componentClosure } from "../catalogClosure";

/**
 * A component's state as the page shows it: the installation's, or "awaitingMove" for a
 * package that is not in the mods folder of a client waiting to be moved, which lies in
 * the previous game version's folder until Move.
 */
export type ComponentState = InstalledComponent["state"] | "awaitingMove";

/** The shown state of an installation's component; the wire state unless the client waits to be moved. */
export function shownState(installation: Installation, component: InstalledComponent): ComponentState {
  return installation.needsMigration && component.state === "missing" ? "awaitingMove" : component.state;
}

export interface ComponentRow {
  id: string;
  category: string;
  required: boolean;
  perf: Perf | null;
  title: string;
  description: string;
  fairPlay: string;
  state: ComponentState;
  /** Titles of the components it needs. */
  dependencies: string[];
  /** Titles of the other authors' libraries that it or anything it needs requires. */
  libraries: string[];
  image: string | null;
  video: string | null;
  audio: string | null;
  /** Asset-protocol addresses of the image and the sound; a video stays a web address. */
  previewSrc: string | null;
  audioSrc: string | null;
}

export const stateTones: Record<ComponentState, BadgeTone> = {
  enabled: "success",
  disabled: "neutral",
  missing: "warning",
  awaitingMove: "accent",
};

export const perfTones: Record<Perf, BadgeTone> = { low: "success", medium: "warning", high: "danger" };

/** The perf level that "light only" keeps. */
export const lightPerf: Perf = "low";

/** The category value of the chip that shows every row. */
export const allCategories = "all";

function findComponent(components: CatalogComponent[], id: string): CatalogComponent | undefined {
  return components.find((component) => component.id === id);
}

/** The catalog title of a component id in the locale, or the id itself when the catalog lacks it. */
export function componentTitle(catalog: Catalog | null | undefined, id: string, locale: Locale): string {
  const component = catalog ? findComponent(catalog.components, id) : undefined;
  return component ? localizedText(component.title, locale) : id;
}

/** The local file of a preview turned into the address the web view may load, or null. */
function previewAddress(previewsDir: string | null, file: string | null, separator: "/" | "\\"): string | null {
  const path = previewSource(previewsDir, file, separator);
  return path === null ? null : assetUrl(path);
}

/**
 * One row per catalog component, in catalog order, in its shown state. Without an
 * installation every row is "missing".
 */
export function componentRows(
  catalog: Catalog,
  installation: Installation | undefined,
  locale: Locale,
  separator: "/" | "\\" = platformSeparator(),
): ComponentRow[] {
  const states = new Map(installation?.components.map((c) => [c.id, shownState(installation, c)]));
  return catalog.components.map((component) => {
    const closure = componentClosure(catalog.components, component.id);
    const { image, video, audio } = component.preview;
    return {
      id: component.id,
      category: component.category,
      required: component.required,
      perf: component.perf,
      title: localizedText(component.title, locale),
      description: localizedText(component.description, locale),
      fairPlay: localizedText(component.fairPlay, locale),
      state: states.get(component.id) ?? "missing",
      dependencies: component.dependencies.map((id) => componentTitle(catalog, id, locale)),
      libraries: catalog.dependencies
        .filter((library) => library.requiredBy.some((id) => closure.has(id)))
        .map((library) => localizedText(library.title, locale)),
      image,
      video,
      audio,
      previewSrc: previewAddress(catalog.previewsDir, image, separator),
      audioSrc: previewAddress(catalog.previewsDir, audio, separator),
    };
  });
}

export interface RowFilter {
  category: string;
  query: string;
  lightOnly: boolean;
}

export const initialFilter: RowFilter = { category: allCategories, query: "", lightOnly: false };

/** The rows that pass the category, the light-only switch and the search text. */
export function filterRows(rows: ComponentRow[], filter: RowFilter): ComponentRow[] {
  const needle = filter.query.trim().toLocaleLowerCase();
  return rows.filter(
    (row) =>
      (filter.category === allCategories || row.category === filter.category) &&
      (!filter.lightOnly || row.perf === lightPerf) &&
      (needle === "" || `${row.title} ${row.description}`.toLocaleLowerCase().includes(needle)),
  );
}

export interface CategoryChip {
  value: string;
  label: string;
  count: number;
}

/** "All" with every row, then each catalog category in catalog order with its own rows, zero counts kept. */
export function categoryChips(
  catalog: Catalog,
  rows: ComponentRow[],
  locale: Locale,
  allLabel: string,
): CategoryChip[] {
  return [
    { value: allCategories, label: allLabel, count: rows.length },
    ...catalog.categories.map((category) => ({
      value: category.id,
      label: localizedText(category.title, locale),
      count: rows.filter((row) => row.category === category.id).length,
    })),
  ];
}
