import { describe, expect, it } from "vitest";

import type { Catalog, ConflictReport } from "../../api/schemas";
import { catalog as baseCatalog, catalogComponent, localized } from "../../test/fixtures";
import { componentsLabel, conflictItems, hasMissing, restorableCount, type ConflictKind } from "./conflictItems";

const catalog = {
  ...baseCatalog,
  components: [
    catalogComponent,
    { ...catalogComponent, id: "minimap", title: localized("Миникарта", "Minimap") },
  ],
  conflicts: [
    {
      id: "aim-mods",
      title: localized("Чужие прицелы", "Other crosshairs"),
      patterns: ["*aim*"],
      components: ["crosshair"],
      note: localized("Оставьте один прицел", "Keep one crosshair"),
    },
  ],
} as Catalog;

const empty: ConflictReport = { missing: [], replaced: [], duplicates: [], foreign: [], overrides: [], leftovers: [] };

const report: ConflictReport = {
  missing: [
    { id: "crosshair", snapshot: "20250115-120000" },
    { id: "retired", snapshot: null },
  ],
  replaced: [{ id: "minimap", file: "velkaro.minimap_1.0.mtmod", snapshot: null }],
  duplicates: [
    { packageId: "velkaro.crosshair", files: ["velkaro.crosshair_1.0.mtmod", "old/velkaro.crosshair_0.9.mtmod"], ours: true },
    { packageId: "someone.mod", files: ["a/someone.mod_1.wotmod", "someone.mod_2.wotmod"], ours: false },
  ],
  foreign: [
    { rule: "aim-mods", file: "aimbot_1.0.wotmod", packageId: "aimbot", components: ["crosshair", "ghost"] },
    { rule: "dropped-rule", file: "aimbot_1.0.wotmod", packageId: "aimbot", components: ["minimap"] },
  ],
  overrides: [
    { file: "big.pack_1.wotmod", location: "mods", paths: ["gui/a.swf", "gui/b.swf"], count: 7 },
    { file: "res_mods/1.36.0.0", location: "res_mods", paths: ["gui/c.swf"], count: 1 },
  ],
  leftovers: ["mods/1.36.0.1/oldmod.vrk-old"],
};

describe("conflictItems", () => {
  it("lists every kind in its order with catalog titles in the page language", () => {
    expect(conflictItems(report, catalog, "ru")).toEqual([
      {
        key: "missing",
        kind: "missing",
        subject: "",
        components: ["Прицел", "retired"],
        files: [],
        count: 2,
        note: null,
      },
      {
        key: "replaced",
        kind: "replaced",
        subject: "",
        components: ["Миникарта"],
        files: ["velkaro.minimap_1.0.mtmod"],
        count: 1,
        note: null,
      },
      {
        key: "duplicate:velkaro.crosshair",
        kind: "duplicateOurs",
        subject: "velkaro.crosshair",
        components: [],
        files: ["velkaro.crosshair_1.0.mtmod", "old/velkaro.crosshair_0.9.mtmod"],
        count: 2,
        note: null,
      },
      {
        key: "duplicate:someone.mod",
        kind: "duplicate",
        subject: "someone.mod",
        components: [],
        files: ["a/someone.mod_1.wotmod", "someone.mod_2.wotmod"],
        count: 2,
        note: null,
      },
      {
        key: "foreign:aimbot_1.0.wotmod:aim-mods",
        kind: "foreign",
        subject: "Чужие прицелы",
        components: ["Прицел", "ghost"],
        files: ["aimbot_1.0.wotmod"],
        count: 1,
        note: "Оставьте один прицел",
      },
      // A rule the catalog no longer has: its id, no note.
      {
        key: "foreign:aimbot_1.0.wotmod:dropped-rule",
        kind: "foreign",
        subject: "dropped-rule",
        components: ["Миникарта"],
        files: ["aimbot_1.0.wotmod"],
        count: 1,
        note: null,
      },
      {
        key: "override:big.pack_1.wotmod",
        kind: "override",
        subject: "big.pack_1.wotmod",
        components: [],
        files: ["gui/a.swf", "gui/b.swf"],
        count: 7,
        note: null,
      },
      {
        key: "override:res_mods/1.36.0.0",
        kind: "overrideResMods",
        subject: "res_mods/1.36.0.0",
        components: [],
        files: ["gui/c.swf"],
        count: 1,
        note: null,
      },
      {
        key: "leftover",
        kind: "leftover",
        subject: "",
        components: [],
        files: ["mods/1.36.0.1/oldmod.vrk-old"],
        count: 1,
        note: null,
      },
    ]);
  });

  it("shows ids without a catalog and nothing for a clean report", () => {
    const [missing, , , , foreign] = conflictItems(report, null, "en");
    expect(missing.components).toEqual(["crosshair", "retired"]);
    expect([foreign.subject, foreign.note, foreign.components]).toEqual(["aim-mods", null, ["crosshair", "ghost"]]);
    expect(conflictItems(empty, catalog, "en")).toEqual([]);
  });

  it("names the previous version's folder for the missing packages of a client waiting to be moved", () => {
    const [missing, replaced] = conflictItems(report, catalog, "en", "1.36.0.1");
    expect(missing).toMatchObject({ key: "missing", kind: "awaitingMove", subject: "1.36.0.1", count: 2 });
    expect(missing.components).toEqual(["Crosshair", "retired"]);
    expect(replaced.kind).toBe("replaced");
  });
});

describe("restorableCount and hasMissing", () => {
  it.each<[string, Partial<ConflictReport>, number, boolean]>([
    ["clean", {}, 0, false],
    ["the full report", report, 1, true],
    ["only replaced, with a copy", { replaced: [{ id: "minimap", file: "m.mtmod", snapshot: "1" }] }, 1, true],
    ["missing without any copy", { missing: [{ id: "a", snapshot: null }, { id: "b", snapshot: null }] }, 0, true],
    ["only other mods", { duplicates: report.duplicates, overrides: report.overrides }, 0, false],
  ])("%s", (_, parts, count, missing) => {
    const value = { ...empty, ...parts };
    expect(restorableCount(value)).toBe(count);
    expect(hasMissing(value)).toBe(missing);
  });

  it("leave out the missing packages of a client waiting to be moved: its Move brings them", () => {
    const missingOnly = { ...empty, missing: [{ id: "crosshair", snapshot: "1" }] };
    expect([restorableCount(missingOnly, true), hasMissing(missingOnly, true)]).toEqual([0, false]);
    const withReplaced = { ...missingOnly, replaced: [{ id: "minimap", file: "m.mtmod", snapshot: "1" }] };
    expect([restorableCount(withReplaced, true), hasMissing(withReplaced, true)]).toEqual([1, true]);
  });
});

describe("componentsLabel", () => {
  it.each<[ConflictKind, string]>([
    ["foreign", "conflicts.components"],
    ["missing", "conflicts.ownComponents"],
    ["awaitingMove", "conflicts.ownComponents"],
    ["replaced", "conflicts.ownComponents"],
  ])("of a %s item is %s", (kind, key) => {
    expect(componentsLabel(kind)).toBe(key);
  });
});
