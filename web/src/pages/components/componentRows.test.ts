import { describe, expect, it } from "vitest";

import type { Catalog, CatalogComponent, Installation } from "../../api/schemas";
import {
  catalog as baseCatalog,
  component,
  dependencyComponent,
  installation as baseInstallation,
  localized,
} from "../../test/fixtures";
import { categoryChips, componentRows, filterRows, initialFilter } from "./componentRows";

function library(id: string, requiredBy: string[]) {
  return { ...dependencyComponent, id, title: localized(`${id} ru`, `${id} en`), requiredBy } as Catalog["dependencies"][number];
}

const catalogOf = (components: CatalogComponent[], extra: Partial<Catalog> = {}): Catalog => ({
  ...(baseCatalog as Catalog),
  components,
  dependencies: [],
  ...extra,
});

describe("componentRows", () => {
  it("reads state, needs, libraries of the whole closure and previews", () => {
    const catalog = catalogOf(
      [
        component("hud", {
          category: "interface",
          dependencies: ["core", "retired"],
          preview: { image: "img/hud.png", video: "https://video.example/hud", audio: "snd/hud.ogg" },
          fairPlay: localized("Разрешён", ""),
          perf: "medium",
        }),
        component("core", { required: true, dependencies: ["fonts"] }),
        component("fonts"),
        component("sounds", { preview: { image: "../escape.png", video: null, audio: "a..b.ogg" } }),
      ],
      {
        // Libraries in catalog order; one needed only by a component deep in the closure.
        dependencies: [library("lib-fonts", ["fonts"]), library("lib-other", ["sounds"]), library("lib-hud", ["hud"])],
        previewsDir: "/data/manager/",
      },
    );
    const installation: Installation = {
      ...(baseInstallation as Installation),
      components: [
        { id: "core", state: "enabled", file: "velkaro.core_1.0.mtmod", version: "1.0" },
        { id: "hud", state: "disabled", file: "velkaro.hud_1.0.mtmod", version: "1.0" },
      ],
    };
    const [hud, core, fonts, sounds] = componentRows(catalog, installation, "en", "/");

    expect(hud).toEqual({
      id: "hud",
      category: "interface",
      required: false,
      perf: "medium",
      title: "hud en",
      description: "",
      fairPlay: "Разрешён",
      state: "disabled",
      dependencies: ["core en", "retired"],
      libraries: ["lib-fonts en", "lib-hud en"],
      image: "img/hud.png",
      video: "https://video.example/hud",
      audio: "snd/hud.ogg",
      previewSrc: `asset://localhost/${encodeURIComponent("/data/manager/img/hud.png")}`,
      audioSrc: `asset://localhost/${encodeURIComponent("/data/manager/snd/hud.ogg")}`,
    });
    expect([core.state, core.required, core.libraries]).toEqual(["enabled", true, ["lib-fonts en"]]);
    // Not in the installation at all.
    expect([fonts.state, fonts.dependencies]).toEqual(["missing", []]);
    expect([sounds.previewSrc, sounds.audioSrc, sounds.libraries]).toEqual([null, null, ["lib-other en"]]);
  });

  it("shows a package missing from a client that waits to be moved as waiting, parked ones as off", () => {
    const catalog = catalogOf([component("hud"), component("core"), component("fonts")]);
    const installation: Installation = {
      ...(baseInstallation as Installation),
      gameVersion: "1.36.0.2",
      manifestGameVersion: "1.36.0.1",
      needsMigration: true,
      components: [
        { id: "hud", state: "missing", file: null, version: null },
        { id: "core", state: "disabled", file: "velkaro.core_1.0.mtmod", version: "1.0" },
      ],
    };
    expect(componentRows(catalog, installation, "en", "/").map((row) => row.state)).toEqual([
      "awaitingMove",
      "disabled",
      // Not in the installation at all: nothing of it waits anywhere.
      "missing",
    ]);
    const settled = { ...installation, needsMigration: false };
    expect(componentRows(catalog, settled, "en", "/").map((row) => row.state)).toEqual(["missing", "disabled", "missing"]);
  });

  it("joins previews with the separator it is given and makes none without a previews folder", () => {
    const hud = component("hud", { preview: { image: "img/sub/hud.png", video: null, audio: null } });
    const [windows] = componentRows(catalogOf([hud], { previewsDir: "C:\\data\\manager\\" }), undefined, "ru", "\\");
    expect(windows.previewSrc).toBe(`asset://localhost/${encodeURIComponent("C:\\data\\manager\\img\\sub\\hud.png")}`);
    expect(windows.state).toBe("missing");
    const [none] = componentRows(catalogOf([hud], { previewsDir: null }), undefined, "ru", "/");
    expect(none.previewSrc).toBeNull();
  });
});

describe("filters", () => {
  const catalog = catalogOf(
    [
      component("crosshair", {
        category: "battle",
        title: localized("Прицел", "Crosshair"),
        description: localized("Сведение по кругу", "Aim circle"),
        perf: "low",
      }),
      component("minimap", {
        category: "battle",
        title: localized("Миникарта", "Minimap"),
        description: localized("Зона засвета", "Spotting range"),
        perf: "high",
      }),
      component("clock", { category: "interface", title: localized("Часы", "Clock"), perf: null }),
    ],
    {
      categories: [
        { id: "battle", title: localized("Бой", "Battle"), description: localized("", "") },
        { id: "interface", title: localized("Интерфейс", "Interface"), description: localized("", "") },
        { id: "sound", title: localized("Звук", "Sound"), description: localized("", "") },
      ],
    },
  );
  const rows = componentRows(catalog, undefined, "ru", "/");
  const ids = (filter: Partial<typeof initialFilter>) => filterRows(rows, { ...initialFilter, ...filter }).map((r) => r.id);

  it.each([
    [{}, ["crosshair", "minimap", "clock"]],
    [{ category: "battle" }, ["crosshair", "minimap"]],
    [{ category: "sound" }, []],
    [{ lightOnly: true }, ["crosshair"]],
    [{ category: "interface", lightOnly: true }, []],
    [{ query: "  ПРИЦЕЛ " }, ["crosshair"]],
    [{ query: "прицел" }, ["crosshair"]],
    // Title and description are searched as one text with a space between.
    [{ query: "миникарта зона" }, ["minimap"]],
    [{ query: "засвета" }, ["minimap"]],
    // A category's name is not searched.
    [{ query: "бой" }, []],
    [{ query: "   " }, ["crosshair", "minimap", "clock"]],
  ])("%j", (filter, expected) => {
    expect(ids(filter)).toEqual(expected);
  });

  it("offers every category with its count, empty ones too", () => {
    expect(categoryChips(catalog, rows, "ru", "Все")).toEqual([
      { value: "all", label: "Все", count: 3 },
      { value: "battle", label: "Бой", count: 2 },
      { value: "interface", label: "Интерфейс", count: 1 },
      { value: "sound", label: "Звук", count: 0 },
    ]);
  });
});
