// Where the install wizard starts, against the host and the test release service:
// on a client whose packages partly went missing, "Change the selection" starts
// from every component the installation chose, not only those still on disk; and
// a release that fails its signature check is named as such on the first step.
import { spawn } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { answeredSettings, expect, test } from "./fixtures";
import { put } from "./files";
import { addClient, writeClientFolder, writeManifest } from "./gameClients";
import { packageFile, releaseServicePath, type ReleaseComponent } from "./releaseService";

const gameVersion = "1.36.0.1";
const l = (ru: string, en: string) => ({ ru, en });
const components: ReleaseComponent[] = [
  { id: "crosshair", entry: { title: l("Прицел", "Crosshair") } },
  { id: "minimap", entry: { title: l("Миникарта", "Minimap") } },
  { id: "sound", entry: { title: l("Озвучка", "Voice-over") } },
];

test.use({
  savedSettings: answeredSettings,
  releaseGames: [
    { game: gameVersion, components, catalog: { categories: [{ id: "main", title: l("Основное", "Main") }] } },
  ],
});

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
