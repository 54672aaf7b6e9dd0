// The items of the mods folder check, in the order the card lists them.
import type { Catalog, ConflictReport } from "../../api/schemas";
import type { Locale } from "../../i18n/dictionaries";
import { localizedText } from "../../helpers/text";
import { componentTitle } from "./componentRows";

export type ConflictKind =
  | "missing"
  | "awaitingMove"
  | "replaced"
  | "duplicate"
  | "duplicateOurs"
  | "foreign"
  | "override"
  | "overrideResMods"
  | "leftover";

export interface ConflictItem {
  key: string;
  kind: ConflictKind;
  subject: string;
  /** Component titles. */
  components: string[];
  files: string[];
  count: number;
  note: string | null;
}

/**
 * Missing and replaced packages as one item each, then every duplicate, foreign
 * mod and override, and last what a finished change could not remove yet. Titles come from the catalog; an id it lacks is shown as itself.
 * `movingFrom` is the game version the client still waits to be moved from: its
 * packages are then in that version's folder, not lost.
 */
export function conflictItems(
  report: ConflictReport,
  catalog: Catalog | null | undefined,
  locale: Locale,
  movingFrom: string | null = null,
): ConflictItem[] {
  const title = (id: string) => componentTitle(catalog, id, locale);
  const items: ConflictItem[] = [];
  if (report.missing.length > 0) {
    items.push({
      key: "missing",
      kind: movingFrom === null ? "missing" : "awaitingMove",
      subject: movingFrom ?? "",
      components: report.missing.map((entry) => title(entry.id)),
      files: [],
      count: report.missing.length,
      note: null,
    });
  }
  if (report.replaced.length > 0) {
    items.push({
      key: "replaced",
      kind: "replaced",
      subject: "",
      components: report.replaced.map((entry) => title(entry.id)),
      files: report.replaced.map((entry) => entry.file),
      count: report.replaced.length,
      note: null,
    });
  }
  for (const duplicate of report.duplicates) {
    items.push({
      key: `duplicate:${duplicate.packageId}`,
      kind: duplicate.ours ? "duplicateOurs" : "duplicate",
      subject: duplicate.packageId,
      components: [],
      files: duplicate.files,
      count: duplicate.files.length,
      note: null,
    });
  }
  for (const foreign of report.foreign) {
    const rule = catalog?.conflicts.find((candidate) => candidate.id === foreign.rule);
    items.push({
      key: `foreign:${foreign.file}:${foreign.rule}`,
      kind: "foreign",
      subject: rule ? localizedText(rule.title, locale) : foreign.rule,
      components: foreign.components.map(title),
      files: [foreign.file],
      count: 1,
      note: rule ? localizedText(rule.note, locale) : null,
    });
  }
  for (const override of report.overrides) {
    items.push({
      key: `override:${override.file}`,
      kind: override.location === "res_mods" ? "overrideResMods" : "override",
      subject: override.file,
      components: [],
      files: override.paths,
      count: override.count,
      note: null,
    });
  }
  if (report.leftovers.length > 0) {
    items.push({
      key: "leftover",
      kind: "leftover",
      subject: "",
      components: [],
      files: report.leftovers,
      count: report.leftovers.length,
      note: null,
    });
  }
  return items;
}

/**
 * The label of an item's component list: the components another author's mod gets in
 * the way of, or the mod pack's own components whose packages the item is about.
 */
export function componentsLabel(kind: ConflictKind): "conflicts.components" | "conflicts.ownComponents" {
  return kind === "foreign" ? "conflicts.components" : "conflicts.ownComponents";
}

/**
 * The packages a restore is for: the missing and the replaced ones, but not those
 * of a client waiting to be moved, whose Move (on the patch card) brings them.
 */
function restorable(report: ConflictReport, awaitingMove: boolean) {
  return awaitingMove ? report.replaced : [...report.missing, ...report.replaced];
}

/** Packages to restore that a snapshot holds a copy of. */
export function restorableCount(report: ConflictReport, awaitingMove = false): number {
  return restorable(report, awaitingMove).filter((entry) => entry.snapshot !== null).length;
}

/** Whether any package of the mod pack calls for a restore. */
export function hasMissing(report: ConflictReport, awaitingMove = false): boolean {
  return restorable(report, awaitingMove).length > 0;
}
