// The home page against the host and the test release service: a client with
// modpack 2.4.0 installed, the service offering 2.5.0 for its game version; the
// check finds it, Update installs it and the card turns current. It skips itself
// while the release service program is not built or the host does not answer
// the update commands yet.
import { readFile } from "node:fs/promises";
import { join } from "node:path";

import { answeredSettings, expect, test, type Harness } from "./fixtures";
import { addClient, missingCommands, writeClientFolder, writeInstalledModpack } from "./gameClients";
import { packageFile, type ReleaseComponent } from "./releaseService";
import { exists } from "./files";

const gameVersion = "1.36.0.1";

// The installed 2.4.0 carries the crosshair 1.0; the release brings its 1.1.
const crosshair: ReleaseComponent = {
  id: "crosshair",
  version: "1.1",
  entry: { category: "battle", title: { ru: "Прицел", en: "Crosshair" } },
};

test.use({
  savedSettings: answeredSettings,
  releaseGames: [
    {
      game: gameVersion,
      modpackVersion: "2.5.0",
      components: [crosshair],
      catalog: { categories: [{ id: "battle", title: { ru: "Бой", en: "Battle" } }] },
    },
  ],
});

const toast = (harness: Harness, text: string) => harness.page.locator("[data-sonner-toast]").filter({ hasText: text });

test("a newer release is found, Update installs it and the card turns current", async ({ harness, releaseService }) => {
  const missing = await missingCommands(harness.host, ["get_patch_report", "update_modpack"]);
  test.skip(missing.length > 0, `the host does not answer ${missing.join(", ")} yet`);
  const { page } = harness;
  const folder = join(harness.roots.base, "Games", "Tanki");
  await writeClientFolder(folder);
  const client = await addClient(harness.host, folder);
  expect(client.version).toBe(gameVersion);
  const installed = await writeInstalledModpack(harness.roots, client);

  await harness.open();
  await expect(page.getByRole("heading", { level: 1, name: "Главная" })).toBeVisible();
  const updates = page.getByRole("region", { name: "Обновления" });
  const modpack = page.getByRole("region", { name: "Модпак" });
  await expect(modpack.getByText("Версия модпака 2.4.0")).toBeVisible();

  await updates.getByRole("button", { name: "Проверить сейчас" }).click();
  await expect(updates.getByText("Доступна версия модпака 2.5.0")).toBeVisible();
  await expect(updates.getByText(/^Проверено /)).toBeVisible();

  await updates.getByRole("button", { name: "Обновить модпак" }).click();
  await expect(toast(harness, "Модпак обновлён")).toBeVisible();
  expect(harness.callsOf("update_modpack")).toEqual([{ clientPath: client.path }]);
  await expect(updates.getByText("Всё актуально")).toBeVisible();
  await expect(updates.getByText(`Модпак 2.5.0 работает с клиентом ${gameVersion}.`)).toBeVisible();
  await expect(updates.getByRole("button", { name: "Обновить модпак" })).toHaveCount(0);
  await expect(modpack.getByText("Версия модпака 2.5.0")).toBeVisible();

  // The release's package replaced the installed one of the same component.
  const file = packageFile(crosshair);
  expect(await readFile(join(client.modsDir, file))).toEqual(
    await readFile(join(releaseService!.root, gameVersion, "packages", file)),
  );
  expect(await exists(installed.packageFile)).toBe(false);
});

test("a client added on Home is checked at once", async ({ harness }) => {
  const { page } = harness;
  const folder = join(harness.roots.base, "Games", "Tanki");
  await writeClientFolder(folder);
  harness.answer("plugin:dialog|open", () => ({ ok: true, value: folder }));
  await harness.open();
  const updates = page.getByRole("region", { name: "Обновления" });
  await updates.getByRole("button", { name: "Проверить сейчас" }).click();
  await expect(updates.getByText("Клиент игры не найден")).toBeVisible();

  await page.getByRole("button", { name: "Выбрать папку…" }).click();
  await expect(toast(harness, "Клиент добавлен")).toBeVisible();
  await expect(updates.getByText("Модпак не установлен")).toBeVisible();
  expect(harness.callsOf("check_now")).toEqual([{}, {}]);
});
