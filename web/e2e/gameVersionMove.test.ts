// A game-version move on the home page against the host and the test release
// service: the game updated itself from 1.36.0.1 to 1.36.0.2, the mod pack still
// lies in the previous version's folder and automatic moving is off. The mods
// folder check points to Move instead of blaming a cleaning program, and after
// Move it has nothing left to report.
import { readFile } from "node:fs/promises";
import { join } from "node:path";

import { answeredSettings, expect, test } from "./fixtures";
import { put } from "./files";
import { addClient, writeCachedCatalog, writeClientFolder, writeManifest } from "./gameClients";

const previous = "1.36.0.1";
const current = "1.36.0.2";

test.use({
  savedSettings: { ...answeredSettings, autoMigrate: false },
  releaseGames: [
    {
      game: current,
      modpackVersion: "2.4.0",
      components: [{ id: "crosshair", entry: { category: "battle", title: { ru: "Прицел", en: "Crosshair" } } }],
      catalog: { categories: [{ id: "battle", title: { ru: "Бой", en: "Battle" } }] },
    },
  ],
});

test("while the client waits to be moved the check points to Move, and after it the check is clean", async ({
  harness,
}) => {
  const { page } = harness;
  const folder = join(harness.roots.base, "Games", "Tanki");
  await writeClientFolder(folder, `v.${current} #1234`);
  const client = await addClient(harness.host, folder);
  expect(client.version).toBe(current);
  const oldMods = join(folder, "mods", previous);
  const oldPackage = join(oldMods, "velkaro.crosshair_1.0.mtmod");
  await writeCachedCatalog(harness.roots);
  await put(oldPackage, "crosshair package");
  await writeManifest(harness.roots, client, ["battle\\crosshair"], [oldPackage], { version: previous, mods: oldMods });

  await harness.open();
  const updates = page.getByRole("region", { name: "Обновления" });
  const check = page.getByRole("region", { name: "Проверка папки модов" });
  await updates.getByRole("button", { name: "Проверить сейчас" }).click();
  await expect(updates.getByText(`Модпак можно перенести под клиент ${current}`)).toBeVisible();

  await expect(
    check.getByText(
      `Файлы модпака пока в папке клиента ${previous} (1): в новую папку их перенесёт карточка «Обновления»`,
    ),
  ).toBeVisible();
  await expect(check.getByText(/программа очистки/)).toHaveCount(0);
  await expect(check.getByRole("button", { name: /Восстановить/ })).toHaveCount(0);

  await updates.getByRole("button", { name: "Перенести в новую папку" }).click();
  await expect(page.locator("[data-sonner-toast]").filter({ hasText: "Модпак перенесён" })).toBeVisible();
  await expect(page.getByRole("region", { name: "Модпак" }).getByText("Включено компонентов: 1 из 1")).toBeVisible();
  // The check is fetched again with the installation: nothing is missing any more.
  await expect(check).toHaveCount(0);
  expect(harness.callsOf("get_conflicts").length).toBeGreaterThanOrEqual(2);
  expect(await readFile(join(client.modsDir, "velkaro.crosshair_1.0.mtmod"), "utf8")).toBe("crosshair package");
});
