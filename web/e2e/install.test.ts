// The install flow against the host and the test release service: add a client,
// open the wizard from an install link, choose a preset, untick a library, tick
// another author's mod for removal, install, and find the packages on disk and
// the mod gone. It skips itself while the release service program is not built
// or the host does not answer the install commands yet.
import { readFile } from "node:fs/promises";
import { join } from "node:path";

import { answeredSettings, expect, test, type Harness } from "./fixtures";
import { addClient, clientStateDir, missingCommands, writeClientFolder, type ListedClient } from "./gameClients";
import { packageFile, type ReleaseComponent, type ReleaseGame } from "./releaseService";
import { exists, put } from "./files";

const l = (ru: string, en: string) => ({ ru, en });
const gameVersion = "1.36.0.1";

// "full" brings the minimap, which needs another author's library.
const components: ReleaseComponent[] = [
  { id: "core", required: true, entry: { category: "interface", title: l("Ядро", "Core"), presets: [] } },
  { id: "sight", entry: { category: "battle", title: l("Прицел", "Crosshair"), presets: ["base", "full"] } },
  { id: "minimap", entry: { category: "battle", title: l("Миникарта", "Minimap"), presets: ["full"] } },
  { id: "clock", entry: { category: "interface", title: l("Часы", "Clock"), presets: [] } },
];
const component = (id: string) => components.find((c) => c.id === id) as ReleaseComponent;
const libraryFile = "poliroid.modslist_1.6.0.wotmod";

const release: ReleaseGame = {
  game: gameVersion,
  modpackVersion: "2.5.0",
  components,
  catalog: {
    categories: [
      { id: "battle", title: l("Бой", "Battle") },
      { id: "interface", title: l("Интерфейс", "Interface") },
    ],
    presets: [
      { id: "base", title: l("База", "Base") },
      { id: "full", title: l("Полный", "Full") },
    ],
    dependencies: [
      {
        id: "modslist",
        kind: "dependency",
        packageId: "poliroid.modslist",
        version: "1.6.0",
        file: libraryFile,
        title: l("Список модов", "Mods list"),
        author: { name: "Poliroid", url: "https://gitlab.com/wot-public-mods" },
        licence: { name: "MIT", url: "https://gitlab.com/wot-public-mods/licence", sha256: "ab".repeat(32) },
        sourceUrl: "https://gitlab.com/wot-public-mods/modslist.wotmod",
        sha256: "cd".repeat(32),
        size: 1024,
        requiredBy: ["minimap"],
        restartRequired: true,
      },
    ],
  },
};

test.use({ savedSettings: answeredSettings, releaseGames: [release] });

const toast = (harness: Harness, text: string) => harness.page.locator("[data-sonner-toast]").filter({ hasText: text });

async function addClientFromSettings(harness: Harness, folder: string): Promise<ListedClient> {
  const { page } = harness;
  harness.answer("plugin:dialog|open", () => ({ ok: true, value: folder }));
  await page.getByRole("navigation", { name: "Разделы" }).getByRole("button", { name: "Настройки" }).click();
  await page.getByRole("button", { name: "Выбрать папку…" }).click();
  await expect(toast(harness, "Клиент добавлен")).toBeVisible();
  const listed = await harness.host.invoke("list_clients", {});
  if (!listed.ok) throw new Error(`list_clients failed: ${JSON.stringify(listed.error)}`);
  const client = (listed.value as { clients: ListedClient[] }).clients.find((c) => c.path === folder);
  if (!client) throw new Error(`${folder} is not listed`);
  return client;
}

/** Opens the wizard the way an application link install?preset= does; `title` is its heading. */
async function followInstallLink(harness: Harness, preset: string | null, title = "Установка модпака") {
  let pending: unknown = { kind: "install", preset };
  harness.answer("take_deep_link", () => {
    const link = pending;
    pending = null;
    return { ok: true, value: link };
  });
  await harness.deliver("deep-link", { kind: "install", preset });
  await expect(harness.page.getByRole("heading", { level: 1, name: title })).toBeVisible();
}

test("a preset installs into a new client without the unticked library, and the ticked mod is removed", async ({
  harness,
  releaseService,
}) => {
  const missing = await missingCommands(harness.host, ["prepare_install", "install_modpack"]);
  test.skip(missing.length > 0, `the host does not answer ${missing.join(", ")} yet`);
  const { page } = harness;
  const folder = join(harness.roots.base, "Games", "Tanki");
  await writeClientFolder(folder);

  await harness.open();
  const client = await addClientFromSettings(harness, folder);
  expect(client.version).toBe(gameVersion);
  const ticked = join(client.modsDir, "someone.minimap_2.0.wotmod");
  const kept = join(client.resModsDir, "gui", "settings.xml");
  await put(ticked, "another author's minimap");
  await put(kept, "<settings/>");

  await followInstallLink(harness, null);
  const steps = page.getByRole("navigation", { name: "Шаги установки" });
  await expect(steps.getByRole("button", { name: /Клиент$/ })).toHaveAttribute("aria-current", "step");
  await expect(page.getByText("Пакеты версии 2.5.0 скачаются с сервера, каждый проверяется по sha256")).toBeVisible();
  await page.getByRole("button", { name: "Далее" }).click();

  // The first preset is the start; the full one brings the minimap and its library.
  const preset = page.getByRole("combobox", { name: "Пресет" });
  await expect(preset).toHaveValue("base");
  await preset.selectOption("full");
  await expect(page.getByText("Выбрано 3 из 4")).toBeVisible();
  const library = page.getByRole("checkbox", { name: /^Список модов/ });
  await expect(library).toHaveAttribute("aria-checked", "true");
  await library.click();
  await expect(library).toHaveAttribute("aria-checked", "false");
  await page.getByRole("button", { name: "Далее" }).click();

  await page.getByRole("checkbox", { name: /^someone\.minimap_2\.0\.wotmod/ }).click();
  await expect(page.getByRole("checkbox", { name: /^gui/ })).toHaveAttribute("aria-checked", "false");
  await page.getByRole("button", { name: "Далее" }).click();

  await expect(page.getByText("Удалить других модов: 1")).toBeVisible();
  await expect(page.getByRole("checkbox", { name: "Сделать снимок перед установкой" })).toBeDisabled();
  await page.getByRole("button", { name: "Установить" }).click();
  const confirm = page.getByRole("alertdialog", { name: "Удалить 1 чужой мод?" });
  await confirm.getByRole("button", { name: "Установить" }).click();
  await expect(toast(harness, "Модпак установлен")).toBeVisible({ timeout: 20_000 });
  await expect(page.getByRole("heading", { level: 1, name: "Установка модпака" })).toBeHidden();

  const [{ request }] = harness.callsOf("install_modpack") as [{ request: { components: string[] } }];
  expect({ ...request, components: [...request.components].sort() }).toEqual({
    clientPath: client.path,
    components: ["core", "minimap", "sight"],
    removeOthers: [ticked],
    takeSnapshot: true,
    excludedDependencies: ["modslist"],
  });
  const served = join(releaseService!.root, gameVersion, "packages");
  for (const id of ["core", "minimap", "sight"]) {
    const file = packageFile(component(id));
    expect(await readFile(join(client.modsDir, file))).toEqual(await readFile(join(served, file)));
  }
  expect(await exists(join(client.modsDir, packageFile(component("clock"))))).toBe(false);
  expect(await exists(join(client.modsDir, libraryFile))).toBe(false);
  expect(await exists(ticked)).toBe(false);
  expect(await readFile(kept, "utf8")).toBe("<settings/>");
  expect(await exists(join(clientStateDir(harness.roots, client), "manifest.ini"))).toBe(true);
});

test("a toast stands in the sidebar's column and never covers the wizard's buttons", async ({ harness }) => {
  const missing = await missingCommands(harness.host, ["prepare_install", "read_installer_profile"]);
  test.skip(missing.length > 0, `the host does not answer ${missing.join(", ")} yet`);
  const { page } = harness;
  // Low enough that the footer of the components step comes down to the window's bottom.
  await page.setViewportSize({ width: 1120, height: 640 });
  const folder = join(harness.roots.base, "Games", "Tanki");
  await writeClientFolder(folder);
  await harness.open();
  await addClientFromSettings(harness, folder);
  await followInstallLink(harness, null);
  await page.getByRole("button", { name: "Далее" }).click();
  await expect(page.getByRole("combobox", { name: "Пресет" })).toBeVisible();

  // An installer profile that is not there: its error toast comes up.
  harness.answer("plugin:dialog|open", () => ({ ok: true, value: join(harness.roots.base, "missing.ini") }));
  await page.getByRole("button", { name: "Загрузить профиль установщика…" }).click();
  const shown = page.locator('[data-sonner-toast][data-type="error"]');
  await expect(shown).toBeVisible();
  const sidebar = (await page.locator(".sidebar").boundingBox())!;
  const box = (await shown.boundingBox())!;
  expect(box.x).toBeGreaterThanOrEqual(sidebar.x);
  expect(box.x + box.width).toBeLessThanOrEqual(sidebar.x + sidebar.width);

  // Every button of the page takes its own click while the toast is up.
  const covered = await page.locator("main button").evaluateAll((buttons) =>
    buttons
      .filter((button) => {
        const r = button.getBoundingClientRect();
        const x = r.x + r.width / 2;
        const y = r.y + r.height / 2;
        return y < window.innerHeight && !button.contains(document.elementFromPoint(x, y));
      })
      .map((button) => button.textContent),
  );
  expect(covered).toEqual([]);
  await page.getByRole("button", { name: "Далее" }).click();
  await expect(
    page.getByRole("navigation", { name: "Шаги установки" }).getByRole("button", { name: /Чужие моды$/ }),
  ).toHaveAttribute("aria-current", "step");
});

test("an .ini that is no installer profile, and one that is no INI file, are named as such", async ({ harness }) => {
  const { page } = harness;
  const folder = join(harness.roots.base, "Games", "Tanki");
  await writeClientFolder(folder);
  await harness.open();
  await addClientFromSettings(harness, folder);
  await followInstallLink(harness, null);
  await page.getByRole("button", { name: "Далее" }).click();
  await expect(page.getByRole("combobox", { name: "Пресет" })).toBeVisible();

  const notProfile = join(harness.roots.base, "settings.ini");
  const broken = join(harness.roots.base, "broken.ini");
  await put(notProfile, "[Window]\r\nWidth=800\r\n");
  await put(broken, "[Setup\r\nComponents=core\r\n");
  let picked = notProfile;
  harness.answer("plugin:dialog|open", () => ({ ok: true, value: picked }));
  const toast = (text: string) => page.locator('[data-sonner-toast][data-type="error"]').filter({ hasText: text });
  const load = page.getByRole("button", { name: "Загрузить профиль установщика…" });

  await load.click();
  await expect(toast("Это не профиль установщика: в файле нет списка компонентов [Setup] Components")).toBeVisible();
  await expect(toast("Это не код профиля «Дурневаро»")).toHaveCount(0);
  picked = broken;
  await load.click();
  await expect(toast("Файл профиля повреждён: он не читается как INI-файл")).toBeVisible();
  await expect(toast("Ошибка при работе с файлами")).toHaveCount(0);
  expect(harness.callsOf("read_installer_profile")).toEqual([{ path: notProfile }, { path: broken }]);
});

test("an install link with no client asks for one and goes on once it is added", async ({ harness }) => {
  const missing = await missingCommands(harness.host, ["prepare_install"]);
  test.skip(missing.length > 0, `the host does not answer ${missing.join(", ")} yet`);
  const { page } = harness;
  const folder = join(harness.roots.base, "Games", "Tanki");
  await writeClientFolder(folder);
  await harness.open();
  await followInstallLink(harness, null);

  const main = page.getByRole("main");
  await expect(main.getByText("Клиент не выбран")).toBeVisible();
  await expect(main.getByText("Загрузка…")).toHaveCount(0);
  expect(harness.callsOf("prepare_install")).toEqual([]);

  harness.answer("plugin:dialog|open", () => ({ ok: true, value: folder }));
  // The check that follows an added client is held until the plan is shown, as it comes
  // on a quiet machine: it only read the client, so taking it asks for no plan again.
  let planShown!: () => void;
  const shown = new Promise<void>((resolve) => (planShown = resolve));
  harness.answer("check_now", async (args) => {
    await shown;
    return harness.host.invoke("check_now", args);
  });
  await main.getByRole("button", { name: "Выбрать папку…" }).click();
  await expect(toast(harness, "Клиент добавлен")).toBeVisible();
  await expect(page.getByText("Пакеты версии 2.5.0 скачаются с сервера, каждый проверяется по sha256")).toBeVisible();
  await expect(main.getByText("Клиент не выбран")).toHaveCount(0);
  planShown();
  await harness.answersTaken("check_now", 1);
  expect(harness.callsOf("prepare_install")).toEqual([{ clientPath: folder }]);
  await page.getByRole("button", { name: "Далее" }).click();
  await expect(page.getByRole("combobox", { name: "Пресет" })).toHaveValue("base");
});

// An installer profile is matched against this catalog: its known names become the
// selection with the count of both kinds, and a profile of another mod pack keeps it.
for (const lang of [
  {
    language: "ru",
    wizard: "Установка модпака",
    next: "Далее",
    load: "Загрузить профиль установщика…",
    loaded: "Выбор загружен из профиля",
    counts: "Взято из профиля: 2 компонента; неизвестных этому модпаку: 1",
    noMatch: "В профиле нет ни одного компонента этого модпака: выбор остался прежним",
    selected: (count: number) => `Выбрано ${count} из 4`,
    minimap: "Миникарта",
    sight: "Прицел",
  },
  {
    language: "en",
    wizard: "Install the modpack",
    next: "Next",
    load: "Load an installer profile…",
    loaded: "The selection is loaded from the profile",
    counts: "Taken from the profile: 2 components; unknown to this modpack: 1",
    noMatch: "The profile names no component of this modpack: the selection stays as it was",
    selected: (count: number) => `${count} of 4 selected`,
    minimap: "Minimap",
    sight: "Crosshair",
  },
] as const) {
  test.describe(`in ${lang.language}`, () => {
    test.use({ savedSettings: { ...answeredSettings, language: lang.language } });

    test("an installer profile says what it took, and one naming none of ours keeps the selection", async ({
      harness,
    }) => {
      const { page, roots } = harness;
      const folder = join(roots.base, "Games", "Tanki");
      await writeClientFolder(folder);
      await addClient(harness.host, folder);
      const ours = join(roots.base, "ours.ini");
      const foreign = join(roots.base, "foreign.ini");
      await put(ours, "[Setup]\r\nComponents=!Interface\\core,battle\\minimap,extra\\ghost,minimap\r\n");
      await put(foreign, "[Setup]\r\nComponents=alpha,beta\\gamma\r\n");
      let picked = ours;
      harness.answer("plugin:dialog|open", () => ({ ok: true, value: picked }));
      await harness.open();
      await followInstallLink(harness, null, lang.wizard);
      await page.getByRole("button", { name: lang.next }).click();
      await expect(page.getByText(lang.selected(2))).toBeVisible();
      const load = page.getByRole("button", { name: lang.load });

      await load.click();
      const loaded = toast(harness, lang.loaded);
      await expect(loaded).toBeVisible();
      await expect(loaded.getByText(lang.counts)).toBeVisible();
      await expect(page.getByRole("checkbox", { name: lang.minimap })).toHaveAttribute("aria-checked", "true");
      await expect(page.getByRole("checkbox", { name: lang.sight })).toHaveAttribute("aria-checked", "false");

      picked = foreign;
      await load.click();
      await expect(page.locator('[data-sonner-toast][data-type="warning"]').filter({ hasText: lang.noMatch })).toBeVisible();
      await expect(page.getByRole("checkbox", { name: lang.minimap })).toHaveAttribute("aria-checked", "true");
      await expect(page.getByText(lang.selected(2))).toBeVisible();
      expect(harness.callsOf("read_installer_profile")).toEqual([{ path: ours }, { path: foreign }]);
    });
  });
}
