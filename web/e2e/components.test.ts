// The components page against the host: a client with five installed
// components, previews beside the catalog, switching components and restoring
// packages from a snapshot.
import { createHash } from "node:crypto";
import { readFile, rm, writeFile } from "node:fs/promises";
import { join } from "node:path";

import { answeredSettings, expect, test, type Harness } from "./fixtures";
import {
  addClient,
  clientStateDir,
  writeCachedCatalog,
  writeClientFolder,
  writeManifest,
  type ListedClient,
} from "./gameClients";
import type { HostRoots } from "./host";
import { exists, put } from "./files";

test.use({ savedSettings: answeredSettings });

const sha256 = (content: string) => createHash("sha256").update(content).digest("hex");
const l = (ru: string, en: string) => ({ ru, en });

interface Fixture {
  id: string;
  category: string;
  title: ReturnType<typeof l>;
  description?: ReturnType<typeof l>;
  required?: boolean;
  perf?: "low" | "medium" | "high" | null;
  dependencies?: string[];
  preview?: { image: string | null; video: string | null; audio: string | null };
}

// Catalog order: a component that needs another, a heavy one with another
// author's library, the base it needs, a required one and one whose preview
// reaches out of the previews folder.
const components: Fixture[] = [
  {
    id: "sight",
    category: "battle",
    title: l("Прицел", "Crosshair"),
    description: l("Круг сведения", "Aim circle"),
    perf: "low",
    dependencies: ["base"],
    preview: { image: "previews/sight.png", video: "https://www.youtube.com/watch?v=sight", audio: null },
  },
  {
    id: "minimap",
    category: "battle",
    title: l("Миникарта", "Minimap"),
    description: l("Зона засвета", "Spotting range"),
    perf: "high",
  },
  { id: "base", category: "interface", title: l("База", "Base"), description: l("Общие шрифты", "Shared fonts"), perf: "low" },
  { id: "core", category: "interface", title: l("Ядро", "Core"), required: true },
  {
    id: "clock",
    category: "interface",
    title: l("Часы", "Clock"),
    description: l("Время до конца", "Time left"),
    perf: "medium",
    preview: { image: "../outside.png", video: null, audio: null },
  },
];

const packageName = (id: string) => `velkaro.${id}_1.0.mtmod`;
const packageContent = (id: string) => `${id} package`;

interface Installed {
  client: ListedClient;
  stateDir: string;
  previewsDir: string;
  /** The component's package in the mods folder. */
  inMods(id: string): string;
  /** The component's package where a switched-off component is parked. */
  parked(id: string): string;
}

/** The catalog with its previews folder, every package in the mods folder and manifest.ini. */
async function writeInstallation(roots: HostRoots, client: ListedClient): Promise<Installed> {
  const managerDir = join(roots.state, "manager");
  const catalog = {
    schemaVersion: 1,
    modpackVersion: "2.4.0",
    categories: [
      { id: "battle", title: l("Бой", "Battle") },
      { id: "interface", title: l("Интерфейс", "Interface") },
      { id: "sound", title: l("Звук", "Sound") },
    ],
    components: components.map((c) => ({
      packageId: `velkaro.${c.id}`,
      version: "1.0",
      file: packageName(c.id),
      sha256: sha256(packageContent(c.id)),
      ...c,
    })),
    dependencies: [
      {
        id: "modslist",
        kind: "dependency",
        packageId: "poliroid.modslist",
        version: "1.6.0",
        file: "poliroid.modslist_1.6.0.wotmod",
        title: l("Список модов", "Mods list"),
        author: { name: "Poliroid", url: "https://gitlab.com/wot-public-mods" },
        licence: { name: "MIT", url: "https://gitlab.com/wot-public-mods/licence", sha256: "ab".repeat(32) },
        sourceUrl: "https://gitlab.com/wot-public-mods/modslist.wotmod",
        sha256: "cd".repeat(32),
        size: 1024,
        requiredBy: ["minimap"],
      },
    ],
    conflicts: [
      {
        id: "other-minimaps",
        title: l("Чужие миникарты", "Other minimaps"),
        patterns: ["*minimap*"],
        components: ["minimap"],
        note: l("Оставьте одну миникарту", "Keep one minimap"),
      },
    ],
  };
  await put(join(managerDir, "components.json"), JSON.stringify(catalog, null, 2));
  await put(join(managerDir, "previews", "sight.png"), Buffer.from("not really a png"));

  const stateDir = clientStateDir(roots, client);
  const inMods = (id: string) => join(client.modsDir, packageName(id));
  for (const c of components) await put(inMods(c.id), packageContent(c.id));
  await writeManifest(
    roots,
    client,
    components.map((c) => `${c.category}\\${c.id}`),
    components.map((c) => inMods(c.id)),
  );
  return {
    client,
    stateDir,
    previewsDir: managerDir,
    inMods,
    parked: (id) => join(stateDir, "disabled", packageName(id)),
  };
}

async function installedClient(harness: Harness): Promise<Installed> {
  const folder = join(harness.roots.base, "Games", "Tanki");
  await writeClientFolder(folder);
  return writeInstallation(harness.roots, await addClient(harness.host, folder));
}

async function openComponents(harness: Harness) {
  await harness.open();
  await harness.page.getByRole("navigation", { name: "Разделы" }).getByRole("button", { name: "Компоненты" }).click();
  await expect(harness.page.getByRole("heading", { level: 1, name: "Компоненты" })).toBeVisible();
}

const toast = (harness: Harness, text: string) => harness.page.locator("[data-sonner-toast]").filter({ hasText: text });
const card = (harness: Harness, title: string) => harness.page.getByRole("article", { name: title, exact: true });
const shownIds = (harness: Harness) =>
  harness.page.getByRole("article").evaluateAll((cards) => cards.map((c) => c.getAttribute("data-component")));

test("the list is filtered by category, light only and search, with previews from the previews folder", async ({
  harness,
}) => {
  const installed = await installedClient(harness);
  const { page } = harness;
  await openComponents(harness);

  await expect(page.getByRole("article")).toHaveCount(5);
  const chips = page.getByRole("group", { name: "Категории" });
  await expect(chips.getByRole("button")).toHaveText(["Все5", "Бой2", "Интерфейс3", "Звук0"]);
  await expect(chips.getByRole("button", { name: /^Все/ })).toHaveAttribute("aria-pressed", "true");

  // What a row shows.
  const sight = card(harness, "Прицел");
  await expect(sight.getByText("Включён")).toBeVisible();
  await expect(sight.getByText("FPS: лёгкий")).toBeVisible();
  await expect(sight.getByText("Требует: База")).toBeVisible();
  await expect(sight.getByRole("link", { name: "Видео" })).toHaveAttribute("href", "https://www.youtube.com/watch?v=sight");
  await expect(sight.locator("img")).toHaveAttribute(
    "src",
    `asset://localhost/${encodeURIComponent(join(installed.previewsDir, "previews", "sight.png"))}`,
  );
  await expect(card(harness, "Часы").locator("img")).toHaveCount(0);
  await expect(card(harness, "Миникарта").getByText(/^Сторонние библиотеки: Список модов\./)).toBeVisible();
  await expect(card(harness, "Ядро").getByText("Обязательный")).toBeVisible();
  await expect(card(harness, "Ядро").getByRole("switch")).toBeDisabled();
  await expect(sight.getByRole("switch", { name: "Прицел" })).toBeChecked();

  await chips.getByRole("button", { name: /^Бой/ }).click();
  expect(await shownIds(harness)).toEqual(["sight", "minimap"]);
  await page.getByRole("switch", { name: "Только лёгкие" }).click();
  expect(await shownIds(harness)).toEqual(["sight"]);
  const search = page.getByRole("searchbox", { name: "Поиск" });
  await search.fill("  МИНИКАРТА ");
  await expect(page.getByText("Ничего не найдено")).toBeVisible();
  await expect(chips).toBeVisible();
  await page.getByRole("switch", { name: "Только лёгкие" }).click();
  expect(await shownIds(harness)).toEqual(["minimap"]);

  // Descriptions count, category names do not.
  await chips.getByRole("button", { name: /^Все/ }).click();
  await search.fill("шрифты");
  expect(await shownIds(harness)).toEqual(["base"]);
  await search.fill("интерфейс");
  await expect(page.getByText("Ничего не найдено")).toBeVisible();

  // Coming back to the page starts with no filter.
  await page.getByRole("navigation", { name: "Разделы" }).getByRole("button", { name: "Главная" }).click();
  await page.getByRole("navigation", { name: "Разделы" }).getByRole("button", { name: "Компоненты" }).click();
  await expect(page.getByRole("searchbox", { name: "Поиск" })).toHaveValue("");
  await expect(page.getByRole("article")).toHaveCount(5);
});

test("a component switched off is parked with what depends on it, and switched on brings back what it needs", async ({
  harness,
}) => {
  const installed = await installedClient(harness);
  const { page } = harness;
  await openComponents(harness);

  await card(harness, "База").getByRole("switch", { name: "База" }).click();
  // The toast names both.
  await expect(toast(harness, "Выключены: База, Прицел")).toBeVisible();
  expect(harness.callsOf("set_component_enabled")).toEqual([
    { clientPath: installed.client.path, componentId: "base", enabled: false },
  ]);
  // The sight needs the base, so it went along.
  for (const [title, id] of [
    ["База", "base"],
    ["Прицел", "sight"],
  ]) {
    await expect(card(harness, title).getByText("Выключен")).toBeVisible();
    await expect(card(harness, title).getByRole("switch")).not.toBeChecked();
    expect(await exists(installed.inMods(id))).toBe(false);
    expect(await readFile(installed.parked(id), "utf8")).toBe(packageContent(id));
  }
  await expect(card(harness, "Миникарта").getByText("Включён")).toBeVisible();

  await card(harness, "Прицел").getByRole("switch", { name: "Прицел" }).click();
  await expect(toast(harness, "Включены: Прицел, База")).toBeVisible();
  for (const [title, id] of [
    ["База", "base"],
    ["Прицел", "sight"],
  ]) {
    await expect(card(harness, title).getByText("Включён")).toBeVisible();
    expect(await readFile(installed.inMods(id), "utf8")).toBe(packageContent(id));
    expect(await exists(installed.parked(id))).toBe(false);
  }
  await expect(page.getByRole("article").filter({ hasText: "Выключен" })).toHaveCount(0);
});

test("a missing and a replaced package come back from the latest snapshot; other mods stay reported", async ({
  harness,
}) => {
  const installed = await installedClient(harness);
  const { page } = harness;
  const taken = await harness.host.invoke("create_snapshot", { clientPath: installed.client.path });
  expect(taken.ok).toBe(true);
  await rm(installed.inMods("sight"));
  await writeFile(installed.inMods("minimap"), "another build");
  await put(join(installed.client.modsDir, "someone.minimap_2.0.wotmod"), "not a zip");
  await openComponents(harness);

  const check = page.getByRole("region", { name: "Проверка папки модов" });
  await expect(check.getByText(/^Пропали файлы модпака \(1\)/)).toBeVisible();
  // The mod pack's own components are named as such; another author's mod overlaps its own.
  await expect(check.getByText("Компоненты: Прицел")).toBeVisible();
  await expect(check.getByText("Пересекается с: Миникарта")).toBeVisible();
  await expect(check.getByText(/^Пересекается с: Прицел/)).toHaveCount(0);
  await expect(check.getByText("Файлы модпака подменены другой сборкой (1)")).toBeVisible();
  await expect(check.getByText(packageName("minimap"), { exact: true })).toBeVisible();
  await expect(check.getByText("Сторонний мод: Чужие миникарты")).toBeVisible();
  await expect(check.getByText("Оставьте одну миникарту")).toBeVisible();
  await expect(card(harness, "Прицел").getByText("Не установлен")).toBeVisible();

  await check.getByRole("button", { name: "Восстановить набор (2)" }).click();
  const confirm = page.getByRole("alertdialog", { name: "Восстановить 2 файла из последнего снимка?" });
  await confirm.getByRole("button", { name: "Восстановить" }).click();
  await expect(toast(harness, "Набор восстановлен")).toBeVisible();
  expect(harness.callsOf("restore_missing")).toEqual([{ clientPath: installed.client.path }]);

  expect(await readFile(installed.inMods("sight"), "utf8")).toBe(packageContent("sight"));
  expect(await readFile(installed.inMods("minimap"), "utf8")).toBe(packageContent("minimap"));
  await expect(card(harness, "Прицел").getByText("Включён")).toBeVisible();
  // Restoring repairs the mod pack only; the other author's minimap is still there.
  await expect(check.getByText(/^Пропали файлы модпака/)).toHaveCount(0);
  await expect(check.getByText(/^Файлы модпака подменены/)).toHaveCount(0);
  await expect(check.getByText("Сторонний мод: Чужие миникарты")).toBeVisible();
  await expect(check.getByRole("button", { name: /^Восстановить набор/ })).toHaveCount(0);
  await expect(confirm).toBeHidden();
  // The restore button went: the card's Check holds focus.
  await expect(check.getByRole("button", { name: "Проверить" })).toBeFocused();
});

test("switching a component off checks the mods folder again", async ({ harness }) => {
  const installed = await installedClient(harness);
  const { page } = harness;
  await writeFile(installed.inMods("minimap"), "another build");
  await put(join(installed.client.modsDir, "someone.minimap_2.0.wotmod"), "not a zip");
  await openComponents(harness);

  const check = page.getByRole("region", { name: "Проверка папки модов" });
  await expect(check.getByText("Файлы модпака подменены другой сборкой (1)")).toBeVisible();
  await expect(check.getByText("Сторонний мод: Чужие миникарты")).toBeVisible();

  // Parked, the replaced package is no longer the mod pack's trouble, and the rule
  // about other minimaps has no enabled component left.
  await card(harness, "Миникарта").getByRole("switch", { name: "Миникарта" }).click();
  await expect(toast(harness, "Выключено: Миникарта")).toBeVisible();
  await expect(check.getByText(/^Файлы модпака подменены/)).toHaveCount(0);
  await expect(check.getByText("Сторонний мод: Чужие миникарты")).toHaveCount(0);
  await expect(check.getByRole("button", { name: /^Восстановить набор/ })).toHaveCount(0);
  expect(harness.callsOf("get_conflicts")).toHaveLength(2);
});

test("a package deleted while the page is open shows on Check in the folder check and in its card", async ({
  harness,
}) => {
  const installed = await installedClient(harness);
  const { page } = harness;
  await openComponents(harness);
  const check = page.getByRole("region", { name: "Проверка папки модов" });
  await expect(check.getByText("В папке модов всё в порядке")).toBeVisible();
  await expect(card(harness, "Прицел").getByText("Включён")).toBeVisible();

  await rm(installed.inMods("sight"));
  await check.getByRole("button", { name: "Проверить" }).click();
  await expect(check.getByText(/^Пропали файлы модпака \(1\)/)).toBeVisible();
  await expect(card(harness, "Прицел").getByText("Не установлен")).toBeVisible();
  await expect(card(harness, "Прицел").getByRole("switch", { name: "Прицел" })).toHaveAttribute("aria-checked", "false");
});

test.describe("in English", () => {
  test.use({ savedSettings: { ...answeredSettings, language: "en" } });

  test("without a snapshot the advice names the home page's button as it reads", async ({ harness }) => {
    const installed = await installedClient(harness);
    const { page } = harness;
    await rm(installed.inMods("sight"));
    await harness.open();
    const home = page.getByRole("region", { name: "Modpack" });
    await expect(home.getByRole("button", { name: "Change the selection" })).toBeVisible();
    await expect(
      page
        .getByRole("region", { name: "Mods folder check" })
        .getByText("No snapshot has them: reinstall the modpack with «Change the selection» on the home page."),
    ).toBeVisible();
  });
});

// The restore takes back what a snapshot holds; a package that no snapshot holds stays
// missing, and the card says so once the question is gone.
for (const lang of [
  {
    language: "ru",
    nav: ["Разделы", "Компоненты"],
    check: "Проверка папки модов",
    restore: "Восстановить набор (1)",
    title: "Восстановить 1 файл из последнего снимка?",
    confirm: "Восстановить",
    restored: "Набор восстановлен",
    stillMissing: /^Пропали файлы модпака \(1\)/,
    left: "Компоненты: Часы",
    noSnapshot: "Подходящего снимка нет: переустановите модпак через «Изменить набор» на главной.",
    none: "Восстановить набор (0)",
    recheck: "Проверить",
  },
  {
    language: "en",
    nav: ["Sections", "Components"],
    check: "Mods folder check",
    restore: "Restore the set (1)",
    title: "Restore 1 file from the latest snapshot?",
    confirm: "Restore",
    restored: "The set is restored",
    stillMissing: /^Modpack files are missing \(1\)/,
    left: "Components: Clock",
    noSnapshot: "No snapshot has them: reinstall the modpack with «Change the selection» on the home page.",
    none: "Restore the set (0)",
    recheck: "Check",
  },
] as const) {
  test.describe(`in ${lang.language}`, () => {
    test.use({ savedSettings: { ...answeredSettings, language: lang.language } });

    test("the restore question closes on success and the card shows what no snapshot has", async ({ harness }) => {
      const installed = await installedClient(harness);
      const { page } = harness;
      await rm(installed.inMods("clock"));
      expect((await harness.host.invoke("create_snapshot", { clientPath: installed.client.path })).ok).toBe(true);
      await rm(installed.inMods("sight"));
      await harness.open();
      await page.getByRole("navigation", { name: lang.nav[0] }).getByRole("button", { name: lang.nav[1] }).click();

      const check = page.getByRole("region", { name: lang.check });
      await check.getByRole("button", { name: lang.restore }).click();
      const confirm = page.getByRole("alertdialog", { name: lang.title });
      await confirm.getByRole("button", { name: lang.confirm }).click();
      await expect(toast(harness, lang.restored)).toBeVisible();
      await expect(page.getByRole("alertdialog")).toHaveCount(0);
      expect(await readFile(installed.inMods("sight"), "utf8")).toBe(packageContent("sight"));

      await expect(check.getByText(lang.stillMissing)).toBeVisible();
      await expect(check.getByText(lang.left)).toBeVisible();
      await expect(check.getByText(lang.noSnapshot)).toBeVisible();
      await expect(check.getByRole("button", { name: lang.none })).toBeDisabled();
      // Nothing left to restore: the card's Check holds focus.
      await expect(check.getByRole("button", { name: lang.recheck })).toBeFocused();
      expect(harness.callsOf("restore_missing")).toHaveLength(1);
    });
  });
}

// A client without the mod pack: the page says once why nothing can be switched, and
// its button leads to the install.
for (const lang of [
  {
    language: "ru",
    nav: ["Разделы", "Компоненты"],
    card: "Модпак",
    text: "Модпак не установлен в этом клиенте: компоненты можно будет включать и выключать после установки.",
    state: "Не установлен",
    install: "Установить модпак",
    wizard: "Установка модпака",
  },
  {
    language: "en",
    nav: ["Sections", "Components"],
    card: "Modpack",
    text: "The modpack is not installed in this client: its components can be switched on and off once it is installed.",
    state: "Not installed",
    install: "Install the modpack",
    wizard: "Install the modpack",
  },
] as const) {
  test.describe(`in ${lang.language}`, () => {
    test.use({ savedSettings: { ...answeredSettings, language: lang.language } });

    test("without the mod pack the page says why the switches are off and leads to the install", async ({
      harness,
    }) => {
      const { page, roots } = harness;
      const folder = join(roots.base, "Games", "Tanki");
      await writeClientFolder(folder);
      await addClient(harness.host, folder);
      await writeCachedCatalog(roots);
      await harness.open();
      await page.getByRole("navigation", { name: lang.nav[0] }).getByRole("button", { name: lang.nav[1] }).click();

      const notice = page.getByRole("region", { name: lang.card });
      await expect(notice.getByText(lang.text)).toBeVisible();
      const cards = page.getByRole("article");
      await expect(cards).toHaveCount(1);
      await expect(cards.getByText(lang.state)).toBeVisible();
      await expect(cards.getByRole("switch")).toBeDisabled();

      await notice.getByRole("button", { name: lang.install }).click();
      await expect(page.getByRole("heading", { level: 1, name: lang.wizard })).toBeVisible();
    });
  });
}
