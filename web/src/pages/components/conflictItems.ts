// The items of the mods folder check, in the order the card lists them.
import type { Catalog, ConflictReport } from "../../api/schemas";
import type { Locale } from "../../i18n/dictionaries";
import { localizedText } from "../../shell/text";
import { componentTitle } from "./componentRows";

export type ConflictKind =
  | "missing"
  | "replaced"
  | "duplicate"
  | "duplicateOurs"
  | "foreign"
  | "override"
  | "overrideResMods";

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
 * mod and override. Titles come from the catalog; an id it lacks is shown as itself.
 */
export function conflictItems(
  report: ConflictReport,
  catalog: Catalog | null | undefined,
  locale: Locale,
): ConflictItem[] {
  const title = (id: string) => componentTitle(catalog, id, locale);
  const items: ConflictItem[] = [];
  if (report.missing.length > 0) {
    items.push({
      key: "missing",
      kind: "missing",
      subject: "",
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
  return items;
}

/** Missing and replaced packages that a snapshot holds a copy of. */
export function restorableCount(report: ConflictReport): number {
  return [...report.missing, ...report.replaced].filter((entry) => entry.snapshot !== null).length;
}

/** Whether any package of the mod pack is missing or replaced. */
export function hasMissing(report: ConflictReport): boolean {
  return report.missing.length + report.replaced.length > 0;
}
