// Where the install wizard starts, against the host and the test release service:
// on a client whose packages partly went missing, "Change the selection" starts
// from every component the installation chose, not only those still on disk; and
// a release that fails its signature check is named as such on the first step, and
// is asked for again by Retry and by the next opening of the wizard.
import { spawn } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { answeredSettings, expect, test, type Harness } from "./fixtures";
import { put } from "./files";
import { addClient, writeClientFolder, writeManifest } from "./gameClients";
import {
  makeKeyPair,
  packageFile,
  releaseServiceBuilt,
  releaseServicePath,
  startReleaseService,
  type ReleaseComponent,
  type ReleaseGame,
  type ReleaseService,
} from "./releaseService";

const gameVersion = "1.36.0.1";
const l = (ru: string, en: string) => ({ ru, en });
const components: ReleaseComponent[] = [
  { id: "crosshair", entry: { title: l("Прицел", "Crosshair") } },
  { id: "minimap", entry: { title: l("Миникарта", "Minimap") } },
  { id: "sound", entry: { title: l("Озвучка", "Voice-over") } },
];

const games: ReleaseGame[] = [
  { game: gameVersion, components, catalog: { categories: [{ id: "main", title: l("Основное", "Main") }] } },
];

test.use({ savedSettings: answeredSettings, releaseGames: games });

test("Change the selection after missing packages starts from every chosen component", async ({ harness }) => {
  const { page } = harness;
  const folder = join(harness.roots.base, "Games", "Tanki");
  await writeClientFolder(folder);
  const client = await addClient(harness.host, folder);
  // The plan caches the release's catalog, which the installation view reads.
  const planned = await harness.host.invoke("prepare_install", { clientPath: client.path });
  expect(planned.ok).toBe(true);
  const kept = join(client.modsDir, packageFile(components[0]));
  await put(kept, "crosshair package");
  await writeManifest(harness.roots, client, ["main\\crosshair", "main\\minimap", "main\\sound"], [kept]);

  await harness.open();
  await expect(
    page.getByRole("region", { name: "Проверка папки модов" }).getByText(/^Пропали файлы модпака \(2\)/),
  ).toBeVisible();
  await page.getByRole("region", { name: "Модпак" }).getByRole("button", { name: "Изменить набор" }).click();
  await expect(page.getByRole("heading", { level: 1, name: "Установка модпака" })).toBeVisible();
  await page.getByRole("button", { name: "Далее" }).click();
  await expect(page.getByText("Выбрано 3 из 3")).toBeVisible();
  for (const name of ["Прицел", "Миникарта", "Озвучка"]) {
    await expect(page.getByRole("checkbox", { name })).toHaveAttribute("aria-checked", "true");
  }
});

test.describe("with a release signed by another key", () => {
  let keys = "";
  test.beforeAll(async () => {
    keys = await mkdtemp(join(tmpdir(), "velkaro-stranger-"));
    await new Promise<void>((done, fail) => {
      const child = spawn(releaseServicePath(), ["--make-key", keys], { stdio: "ignore" });
      child.on("error", fail);
      child.on("exit", (code) => (code === 0 ? done() : fail(new Error(`--make-key ended with ${code}`))));
    });
  });
  test.afterAll(async () => {
    await rm(keys, { recursive: true, force: true });
  });
  test.use({
    hostLaunch: async ({ releaseService }, use) => {
      await use({
        args: ["--release-public-key", join(keys, "release.pub")],
        env: { VELKARO_API_URL: releaseService?.url ?? "" },
      });
    },
  });

  test("the first step names the failed signature check", async ({ harness }) => {
    const { page } = harness;
    const folder = join(harness.roots.base, "Games", "Tanki");
    await writeClientFolder(folder);
    await addClient(harness.host, folder);

    await harness.open();
    await page.getByRole("region", { name: "Модпак" }).getByRole("button", { name: "Установить модпак" }).click();
    await expect(page.getByText("Выпуск модпака не прошёл проверку подписи — установка отменена")).toBeVisible();
    await expect(page.getByText("Для этой версии клиента ещё нет подходящего выпуска модпака")).toHaveCount(0);
    await expect(page.getByRole("button", { name: "Далее" })).toBeDisabled();
  });
});

/**
 * The host trusts one key while the service first signs with another; `signRight`
 * restarts the service on the same address with the trusted key.
 */
const keyTest = test.extend<{ keys: { trusted: string; stranger: string }; service: { current: ReleaseService } }>({
  keys: async ({}, use, testInfo) => {
    testInfo.skip(!releaseServiceBuilt(), "the test release service is not built");
    const folder = await mkdtemp(join(tmpdir(), "velkaro-keys-"));
    const keys = { trusted: join(folder, "trusted"), stranger: join(folder, "stranger") };
    await makeKeyPair(keys.trusted);
    await makeKeyPair(keys.stranger);
    await use(keys);
    await rm(folder, { recursive: true, force: true });
  },
  service: async ({ keys }, use) => {
    const service = { current: await startReleaseService({ games, keys: keys.stranger }) };
    await use(service);
    await service.current.stop();
  },
  hostLaunch: async ({ keys, service }, use) => {
    await use({
      args: ["--release-public-key", join(keys.trusted, "release.pub")],
      env: { VELKARO_API_URL: service.current.url },
    });
  },
});

async function signRight(keys: { trusted: string }, service: { current: ReleaseService }) {
  const port = Number(new URL(service.current.url).port);
  await service.current.stop();
  service.current = await startReleaseService({ games, keys: keys.trusted, port });
}

async function openWizardOnFailure(harness: Harness) {
  const { page } = harness;
  await page.getByRole("region", { name: "Модпак" }).getByRole("button", { name: "Установить модпак" }).click();
  await expect(page.getByText("Выпуск модпака не прошёл проверку подписи — установка отменена")).toBeVisible();
  await expect(page.getByRole("button", { name: "Далее" })).toBeDisabled();
}

keyTest.describe("with a release that fails its signature check and then passes it", () => {
  // Two services start and one stops within each flow.
  keyTest.describe.configure({ timeout: 60_000 });

  keyTest("Retry on the first step asks for the release again", async ({ harness, keys, service }) => {
    const { page } = harness;
    const folder = join(harness.roots.base, "Games", "Tanki");
    await writeClientFolder(folder);
    await addClient(harness.host, folder);
    await harness.open();
    await openWizardOnFailure(harness);

    await signRight(keys, service);
    await page.getByRole("button", { name: "Повторить" }).click();
    await expect(page.getByRole("button", { name: "Далее" })).toBeEnabled();
    await expect(page.getByText("Выпуск модпака не прошёл проверку подписи — установка отменена")).toHaveCount(0);
    await expect(page.getByRole("button", { name: "Повторить" })).toHaveCount(0);
  });

  keyTest("opening the wizard again asks for the release again", async ({ harness, keys, service }) => {
    const { page } = harness;
    const folder = join(harness.roots.base, "Games", "Tanki");
    await writeClientFolder(folder);
    await addClient(harness.host, folder);
    await harness.open();
    await openWizardOnFailure(harness);
    await page.getByRole("navigation", { name: "Разделы" }).getByRole("button", { name: "Главная" }).click();

    await signRight(keys, service);
    await page.getByRole("region", { name: "Модпак" }).getByRole("button", { name: "Установить модпак" }).click();
    await expect(page.getByRole("button", { name: "Далее" })).toBeEnabled();
    await expect(page.getByText("Выпуск модпака не прошёл проверку подписи — установка отменена")).toHaveCount(0);
    expect(harness.callsOf("prepare_install")).toHaveLength(2);
  });
});
