// The install flow against the host and the test release service: add a client,
// open the wizard from an install link, choose a preset, untick a library, tick
// another author's mod for removal, install, and find the packages on disk and
// the mod gone. It skips itself while the release service program is not built
// or the host does not answer the install commands yet.
//
// What it expects of ./releaseService (the launcher of that program):
//   startReleaseService({ releases }: { releases: ReleaseFolder[] }): Promise<ReleaseService>
//   ReleaseFolder: { gameVersion: "1.36.0.1" (the four numbers the host asks for),
//                    version: the release's own version,
//                    catalog: components.json as the release serves it,
//                    packages: file name -> bytes }
//   ReleaseService: { url: the base address for VELKARO_API_URL,
//                     publicKeyFile: the key file for the host's --release-public-key,
//                     stop(): Promise<void> }
// The program is VELKARO_RELEASE_SERVICE, else build/tests/velkaro-test-release-service.
import { createHash } from "node:crypto";
import { access, mkdir, readFile, writeFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

import { answeredSettings, expect, test, type Harness } from "./fixtures";
import { clientStateDir, missingCommands, writeClientFolder, type ListedClient } from "./gameClients";

interface ReleaseFolder {
  gameVersion: string;
  version: string;
  catalog: object;
  packages: Record<string, Buffer>;
}

interface ReleaseService {
  url: string;
  publicKeyFile: string;
  stop(): Promise<void>;
}

type ReleaseServiceModule = {
  startReleaseService(options: { releases: ReleaseFolder[] }): Promise<ReleaseService>;
};

const here = dirname(fileURLToPath(import.meta.url));

function releaseServiceProgram(): string {
  const named = process.env.VELKARO_RELEASE_SERVICE;
  if (named) return resolve(process.env.INIT_CWD ?? process.cwd(), named);
  return join(here, "..", "..", "build", "tests", "velkaro-test-release-service");
}

/** The launcher module, or null while it or its program is not there. */
async function releaseServiceModule(): Promise<ReleaseServiceModule | null> {
  const launcher = join(here, "releaseService.ts");
  if (!existsSync(launcher) || !existsSync(releaseServiceProgram())) return null;
  // Loaded by address so that this file also loads where the launcher is absent.
  return (await import(pathToFileURL(launcher).href)) as ReleaseServiceModule;
}

const exists = (path: string) =>
  access(path).then(
    () => true,
    () => false,
  );

async function put(path: string, content: string | Buffer): Promise<void> {
  await mkdir(dirname(path), { recursive: true });
  await writeFile(path, content);
}

const l = (ru: string, en: string) => ({ ru, en });
const gameVersion = "1.36.0.1";
const packageName = (id: string) => `velkaro.${id}_1.0.mtmod`;
const packageBytes = (id: string) => Buffer.from(`${id} package of the release`);
const sha256 = (bytes: Buffer) => createHash("sha256").update(bytes).digest("hex");

// "full" brings the minimap, which needs another author's library.
const components = [
  { id: "core", category: "interface", title: l("Ядро", "Core"), required: true, presets: [] },
  { id: "sight", category: "battle", title: l("Прицел", "Crosshair"), presets: ["base", "full"] },
  { id: "minimap", category: "battle", title: l("Миникарта", "Minimap"), presets: ["full"] },
  { id: "clock", category: "interface", title: l("Часы", "Clock"), presets: [] },
];
const libraryFile = "poliroid.modslist_1.6.0.wotmod";

const release: ReleaseFolder = {
  gameVersion,
  version: "2.5.0",
  catalog: {
    schemaVersion: 1,
    modpackVersion: "2.5.0",
    categories: [
      { id: "battle", title: l("Бой", "Battle") },
      { id: "interface", title: l("Интерфейс", "Interface") },
    ],
    presets: [
      { id: "base", title: l("База", "Base") },
      { id: "full", title: l("Полный", "Full") },
    ],
    components: components.map((c) => ({
      ...c,
      packageId: `velkaro.${c.id}`,
      version: "1.0",
      file: packageName(c.id),
      sha256: sha256(packageBytes(c.id)),
      size: packageBytes(c.id).length,
    })),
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
  packages: Object.fromEntries(components.map((c) => [packageName(c.id), packageBytes(c.id)])),
};

test.use({
  savedSettings: answeredSettings,
  hostLaunch: async ({}, use, testInfo) => {
    const launcher = await releaseServiceModule();
    testInfo.skip(launcher === null, "the test release service is not built");
    const service = await (launcher as ReleaseServiceModule).startReleaseService({ releases: [release] });
    try {
      await use({ args: ["--release-public-key", service.publicKeyFile], env: { VELKARO_API_URL: service.url } });
    } finally {
      await service.stop();
    }
  },
});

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

/** Opens the wizard the way an application link install?preset= does. */
async function followInstallLink(harness: Harness, preset: string | null) {
  let pending: unknown = { kind: "install", preset };
  harness.answer("take_deep_link", () => {
    const link = pending;
    pending = null;
    return { ok: true, value: link };
  });
  await harness.deliver("deep-link", { kind: "install", preset });
  await expect(harness.page.getByRole("heading", { level: 1, name: "Установка модпака" })).toBeVisible();
}

test("a preset installs into a new client without the unticked library, and the ticked mod is removed", async ({
  harness,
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
  const confirm = page.getByRole("alertdialog", { name: "Удалить 1 чужих модов?" });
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
  for (const id of ["core", "minimap", "sight"]) {
    expect(await readFile(join(client.modsDir, packageName(id)))).toEqual(packageBytes(id));
  }
  expect(await exists(join(client.modsDir, packageName("clock")))).toBe(false);
  expect(await exists(join(client.modsDir, libraryFile))).toBe(false);
  expect(await exists(ticked)).toBe(false);
  expect(await readFile(kept, "utf8")).toBe("<settings/>");
  expect(await exists(join(clientStateDir(harness.roots, client), "manifest.ini"))).toBe(true);
});
