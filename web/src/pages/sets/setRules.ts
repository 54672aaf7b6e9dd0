// The sets page's own rules: its constants, the default file name of an exported set,
// the form validation, the current set and the texts of a row.
import { z } from "zod";

import type { ComponentSet, Installation, SetList } from "../../api/schemas";
import type { MessageKey } from "../../i18n/dictionaries";
import { fromUnixSeconds } from "../../helpers/dates";
import { newById } from "../../helpers/lists";
import { shownState } from "../components/componentRows";
import type { MessageValues } from "../../helpers/text";

export const setsPageConstants = {
  nameMaxLength: 40,
  codePrefix: "DS1.",
  codeMaxLength: 16_384,
  fileExtension: "dvset",
  libraryExtension: "json",
  fileNameReplacement: "_",
  fileNameFallback: "set",
} as const;

// Control characters (category Cc) and the characters Windows refuses in file names.
const fileNameUnsafe = /[\u0000-\u001f\u007f-\u009f\\/:*?"<>|]/gu;
const fileNameTrailing = /[. ]+$/u;
// Unicode White_Space, as the native side trims.
const whiteSpaceAtEnds =
  /^[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+|[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/gu;

/** Trims Unicode white space at both ends. */
export function trimWhiteSpace(text: string): string {
  return text.replace(whiteSpaceAtEnds, "");
}

/** Characters as the native side counts them: code points, not UTF-16 units. */
export function characterCount(text: string): number {
  return [...text].length;
}

/** The first `count` characters (code points). */
export function firstCharacters(text: string, count: number): string {
  return [...text].slice(0, count).join("");
}

/** The file name offered for a set: unsafe characters replaced, trailing dots and spaces cut. */
export function setFileName(name: string, extension: string): string {
  const { fileNameReplacement, fileNameFallback } = setsPageConstants;
  const safe = trimWhiteSpace(name.replace(fileNameUnsafe, fileNameReplacement)).replace(fileNameTrailing, "");
  return `${safe === "" ? fileNameFallback : safe}.${extension}`;
}

const nameMessage: MessageKey = "sets.validation.name";
const codeMessage: MessageKey = "sets.validation.code";

/** A set name: trimmed, 1 to 40 characters. */
export const setNameSchema = z
  .string()
  .transform(trimWhiteSpace)
  .refine((name) => {
    const count = characterCount(name);
    return count >= 1 && count <= setsPageConstants.nameMaxLength;
  }, nameMessage);

export const nameFormSchema = z.object({ name: setNameSchema });

/** An import form: a trimmed share code with its prefix, and an optional name sent as null when empty. */
export function importCodeSchema(
  limits: { codePrefix: string; codeMaxLength: number; nameMaxLength: number },
  messages: { code: MessageKey; name: MessageKey },
) {
  return z.object({
    code: z
      .string()
      .transform(trimWhiteSpace)
      .refine(
        (code) => code.startsWith(limits.codePrefix) && characterCount(code) <= limits.codeMaxLength,
        messages.code,
      ),
    name: z
      .string()
      .transform(trimWhiteSpace)
      .refine((name) => characterCount(name) <= limits.nameMaxLength, messages.name)
      .transform((name) => (name === "" ? null : name)),
  });
}

/** The import form: a code starting with DS1. */
export const importFormSchema = importCodeSchema(setsPageConstants, { code: codeMessage, name: nameMessage });

/**
 * The ids of the installation's components that are on, in installation order; those
 * waiting to be moved are on as well, as the home page counts them.
 */
export function currentSet(installation: Installation | undefined): string[] {
  if (!installation) return [];
  return installation.components
    .filter((c) => {
      const state = shownState(installation, c);
      return state === "enabled" || state === "awaitingMove";
    })
    .map((c) => c.id);
}

type Text = (key: MessageKey, values?: MessageValues) => string;

/**
 * The hint under the name of a new set: how many components it gets, or, where the
 * selected client has no mod pack, that there is nothing to save from it.
 */
export function saveHint(t: Text, installation: Installation | undefined): string {
  if (installation !== undefined && !installation.installed) return t("sets.saveNotInstalled");
  return t("sets.saveHint", { count: currentSet(installation).length });
}

/** The name the duplicate dialog proposes: "{name} (copy)" cut to 40 characters. */
export function copyName(t: Text, name: string): string {
  return firstCharacters(t("sets.copyName", { name }), setsPageConstants.nameMaxLength);
}

/** The second line of a row: the component count and the time of the last change. */
export function setDetails(t: Text, formatDate: (date: Date) => string, set: ComponentSet): string {
  const parts = [t("sets.components", { count: set.components.length })];
  const updated = fromUnixSeconds(set.updated);
  if (updated) parts.push(t("sets.updated", { date: formatDate(updated) }));
  return parts.join(" · ");
}

/** The sets of `before` that `after` no longer holds: what a merge drops (a full library, deletions in the file). */
export function setsGone(before: SetList, after: SetList): ComponentSet[] {
  return newById(after.sets, before.sets);
}

/** What an import did to the library, as the toast tells it. */
export interface ImportOutcome {
  added: ComponentSet[];
  removed: ComponentSet[];
  /** Sets of the import that the library had before (a merge may have taken a newer copy). */
  hereAlready: number;
  /** Sets of a library file the merge did not take: deleted here, or older than every set kept. */
  leftOut: ComponentSet[];
}

/**
 * Compares the library before and after an import by set id. `incoming` is the file's
 * library, or null for one set (a code or a set file), which is there already when
 * nothing was added.
 */
export function importOutcome(before: SetList, after: SetList, incoming: ComponentSet[] | null): ImportOutcome {
  const had = new Set(before.sets.map((set) => set.id));
  const has = new Set(after.sets.map((set) => set.id));
  const added = newById(before.sets, after.sets);
  const removed = setsGone(before, after);
  if (incoming === null) return { added, removed, hereAlready: added.length === 0 ? 1 : 0, leftOut: [] };
  return {
    added,
    removed,
    hereAlready: incoming.filter((set) => had.has(set.id)).length,
    leftOut: incoming.filter((set) => !had.has(set.id) && !has.has(set.id)),
  };
}

/** Set names as the texts list them: «one», «two». */
export function setNames(sets: readonly ComponentSet[]): string {
  return sets.map((set) => `«${set.name}»`).join(", ");
}

/** The toast after an import: a title, and how many sets were removed or left out. */
export function importToast(
  t: Text,
  outcome: ImportOutcome,
  single: boolean,
): { tone: "success" | "warning"; title: string; description?: string } {
  const { added, removed, hereAlready, leftOut } = outcome;
  if (single) {
    return { tone: "success", title: added.length > 0 ? t("sets.imported", { count: 1 }) : t("sets.alreadyThere") };
  }
  let title: string;
  if (added.length > 0) title = t("sets.imported", { count: added.length });
  else if (leftOut.length === 0 && hereAlready > 0) title = t("sets.imported", { count: 0 });
  else title = t("sets.noneAdded");
  const counts: string[] = [];
  if (removed.length > 0) counts.push(t("sets.removedCount", { count: removed.length }));
  if (leftOut.length > 0) counts.push(t("sets.leftOutCount", { count: leftOut.length }));
  return {
    tone: leftOut.length > 0 ? "warning" : "success",
    title,
    ...(counts.length > 0 ? { description: counts.join(" ") } : {}),
  };
}

/** The sets a library import added, removed or left out, by name: too long for a toast. */
export function importNames(t: Text, outcome: ImportOutcome, max: number): string[] {
  const { added, removed, leftOut } = outcome;
  const names: string[] = [];
  if (added.length > 0) names.push(t("sets.addedList", { list: setNames(added) }));
  if (removed.length > 0) names.push(t("sets.removedList", { list: setNames(removed) }));
  if (leftOut.length > 0) names.push(t("sets.leftOut", { list: setNames(leftOut), max }));
  return names;
}
