import { describe, expect, it } from "vitest";

import { ManagerError, type ErrorCode } from "../../api/errors";
import type { Catalog, DependencyStatus, InstallPlan, Preset } from "../../api/schemas";
import { catalog as baseCatalog, component, dependencyComponent, gameClient, localized } from "../../test/fixtures";
import { closeSelection } from "../catalogClosure";
import {
  dependencyCount,
  initialSelection,
  installBlocker,
  libraryRows,
  matchingPresetId,
  needsRestart,
  presetSelection,
  profileFailureKey,
  toggleSelection,
} from "./wizardRules";

const preset = (id: string, custom = false): Preset => ({
  id,
  title: localized(id, id),
  description: localized("", ""),
  custom,
});

// core is required and needs ui, which needs fonts; clock needs sight, which needs base.
const components = [
  component("core", { required: true, dependencies: ["ui"] }),
  component("ui", { dependencies: ["fonts"] }),
  component("fonts"),
  component("sight", { dependencies: ["base"], presets: ["full"] }),
  component("base"),
  component("clock", { dependencies: ["sight", "ghost"], presets: ["full"] }),
  component("minimap", { presets: ["full", "light", "mine"] }),
  component("loopA", { dependencies: ["loopB"] }),
  component("loopB", { dependencies: ["loopA"] }),
];
const required = ["core", "ui", "fonts"];

const catalogOf = (extra: Partial<Catalog> = {}): Catalog => ({
  ...(baseCatalog as Catalog),
  components,
  presets: [preset("full"), preset("light")],
  dependencies: [],
  ...extra,
});

const sorted = (ids: Iterable<string>) => [...ids].sort();

describe("toggleSelection", () => {
  const all = closeSelection(components, ["clock", "minimap"]);
  it.each([
    ["unticking what a required component needs directly", all, "ui", false, sorted(all)],
    ["unticking what it needs through another", all, "fonts", false, sorted(all)],
    ["unticking removes every dependent", all, "base", false, ["minimap", ...required]],
    ["unticking a leaf", all, "clock", false, ["sight", "base", "minimap", ...required]],
    [
      "ticking again brings only it and what it needs",
      closeSelection(components, ["minimap"]),
      "sight",
      true,
      ["sight", "base", "minimap", ...required],
    ],
    ["ticking an id outside the catalog adds nothing", all, "ghost", true, sorted(all)],
  ])("%s", (_, selection, id, ticked, expected) => {
    expect(sorted(toggleSelection(components, selection, id, ticked))).toEqual(sorted(expected));
  });

  it("gives the same selection back when an untick is refused", () => {
    expect(toggleSelection(components, all, "fonts", false)).toBe(all);
  });
});

describe("matchingPresetId", () => {
  it.each([
    ["the first non-custom preset that yields it", ["light", "full"], presetSelection(components, "full"), "full"],
    ["a custom preset never matches by content", ["mine!", "light"], presetSelection(components, "light"), "light"],
    ["else the first custom preset", ["full", "first!", "second!"], new Set(required), "first!"],
    ["a non-custom preset nobody lists yields the required closure", ["mine!", "bare"], new Set(required), "bare"],
    ["else custom", ["full", "light"], new Set([...required, "base"]), "custom"],
  ])("%s", (_, presets, selection, expected) => {
    const list = presets.map((id) => (id.endsWith("!") ? preset(id.slice(0, -1), true) : preset(id)));
    expect(matchingPresetId(catalogOf({ presets: list }), selection)).toBe(expected.replace("!", ""));
  });

  it("is custom without a catalog", () => {
    expect(matchingPresetId(null, new Set())).toBe("custom");
  });
});

const planOf = (extra: Partial<InstallPlan> = {}): InstallPlan => ({
  client: gameClient as InstallPlan["client"],
  catalog: catalogOf(),
  release: { version: "2.4.0", notes: null },
  source: "release",
  otherMods: [],
  installed: false,
  releaseError: null,
  currentComponents: [],
  chosenComponents: [],
  parkedComponents: [],
  dependencies: [],
  ...extra,
});

describe("initialSelection", () => {
  const installedPlan = planOf({ installed: true, currentComponents: ["clock"], chosenComponents: ["clock"] });
  const withMissing = planOf({ installed: true, currentComponents: ["clock"], chosenComponents: ["clock", "minimap"] });
  it.each([
    ["the own selection first", installedPlan, { components: ["minimap"] }, new Set(["base"]), ["base"]],
    ["then the set's components, unknown ids dropped", installedPlan, { components: ["minimap", "ghost"] }, null, ["minimap", ...required]],
    ["then the installed components", installedPlan, { preset: "light" }, null, ["clock", "sight", "base", ...required]],
    ["missing ones included", withMissing, {}, null, ["clock", "sight", "base", "minimap", ...required]],
    ["all of them missing", planOf({ installed: true, chosenComponents: ["minimap"] }), { preset: "full" }, null, ["minimap", ...required]],
    ["then the asked preset", planOf(), { preset: "light" }, null, ["minimap", ...required]],
    ["an installation without components counts as none", planOf({ installed: true }), { preset: "light" }, null, ["minimap", ...required]],
    ["an unknown preset gives the first one", planOf(), { preset: "nope" }, null, ["clock", "sight", "base", "minimap", ...required]],
    ["no preset gives the required closure", planOf({ catalog: catalogOf({ presets: [] }) }), {}, null, required],
    ["a first custom preset nobody lists gives the required closure", planOf({ catalog: catalogOf({ presets: [preset("x", true)] }) }), {}, null, required],
  ])("%s", (_, plan, params, own, expected) => {
    expect(sorted(initialSelection(plan, params, own))).toEqual(sorted(expected));
  });
});

describe("libraryRows", () => {
  const library = (id: string, requiredBy: string[], restartRequired = false) =>
    ({ ...dependencyComponent, id, requiredBy, restartRequired }) as Catalog["dependencies"][number];
  const catalog = catalogOf({
    dependencies: [
      library("outdatedLib", ["minimap"], true),
      library("missingLib", ["sight"], true),
      library("oursLib", ["sight", "ghost"]),
      library("userLib", ["base"]),
      library("unusedLib", ["loopA"]),
    ],
  });
  const statuses: DependencyStatus[] = [
    { id: "oursLib", state: "ours", file: "ours.wotmod" },
    { id: "userLib", state: "user", file: "mine.wotmod" },
    { id: "outdatedLib", state: "outdated", file: "old.wotmod" },
  ];
  const selection = closeSelection(components, ["sight", "minimap"]);
  const row = (id: string, state: string, file: string | null, locked: boolean, ticked: boolean) => ({
    id,
    state,
    file,
    locked,
    ticked,
  });
  const shape = (excluded: string[]) =>
    libraryRows(catalog, statuses, selection, new Set(excluded)).map((r) =>
      row(r.dependency.id, r.state, r.file, r.locked, r.ticked),
    );

  it.each([
    [
      "nothing excluded",
      [],
      [
        row("outdatedLib", "outdated", "old.wotmod", false, true),
        row("missingLib", "missing", null, false, true),
        row("oursLib", "ours", "ours.wotmod", true, true),
        row("userLib", "user", "mine.wotmod", true, false),
      ],
      2,
      true,
    ],
    [
      "excluded ones, locked rows keep their tick",
      ["missingLib", "oursLib", "userLib"],
      [
        row("outdatedLib", "outdated", "old.wotmod", false, true),
        row("missingLib", "missing", null, false, false),
        row("oursLib", "ours", "ours.wotmod", true, true),
        row("userLib", "user", "mine.wotmod", true, false),
      ],
      1,
      // An outdated library is an update, not a first install.
      false,
    ],
  ])("%s", (_, excluded, expected, count, restart) => {
    expect(shape(excluded)).toEqual(expected);
    const rows = libraryRows(catalog, statuses, selection, new Set(excluded));
    expect(dependencyCount(rows)).toBe(count);
    expect(needsRestart(rows)).toBe(restart);
  });

  it("has no rows without a catalog", () => {
    expect(libraryRows(null, statuses, selection, new Set())).toEqual([]);
  });
});

describe("installBlocker", () => {
  const unsupported = { ...gameClient, problem: "old_version" } as InstallPlan["client"];
  it.each([
    ["a client problem comes first", planOf({ client: unsupported, source: "offline", catalog: null }), "client"],
    ["then an offline source", planOf({ source: "offline", catalog: null }), "offline"],
    ["then no release", planOf({ source: "unavailable" }), "unavailable"],
    ["then no catalog", planOf({ catalog: null }), "noCatalog"],
    ["or a catalog without components", planOf({ catalog: catalogOf({ components: [] }) }), "noCatalog"],
    ["else nothing", planOf(), null],
  ])("%s", (_, plan, expected) => {
    expect(installBlocker(plan)).toBe(expected);
  });
});

describe("profileFailureKey", () => {
  it.each<[ErrorCode, string, string | null, string | null]>([
    ["profile_code", "not an installer profile", null, "install.profileNotInstaller"],
    ["io", 'ini: 3:7 expecting "=" or ":" after a key', "ini_syntax", "install.profileMalformed"],
    // A file that cannot be read keeps the text of its code, whatever its message says.
    ["io", "open /home/u/p.ini: permission denied", null, null],
    ["io", "ini: looks like the reader's but names no reason", null, null],
    ["profile_missing", "no file /home/u/p.ini", null, null],
  ])("of %s %j is %s", (code, message, reason, key) => {
    expect(profileFailureKey(new ManagerError(code, message, null, reason))).toBe(key);
  });
});
