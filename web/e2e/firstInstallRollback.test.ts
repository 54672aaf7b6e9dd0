// A rollback to the snapshot taken before the first installation: the restore keeps
// manifest.ini with no component and no package of the mod pack behind it, and the
// client reads as not installed again. Against the host and the test release service.
import { join } from "node:path";

import { answeredSettings, expect, test } from "./fixtures";
import { addClient, missingCommands, writeClientFolder } from "./gameClients";
import { packageFile, type ReleaseComponent } from "./releaseService";
import { exists, put } from "./files";

const l = (ru: string, en: string) => ({ ru, en });
const components: ReleaseComponent[] = [
  { id: "core", required: true, entry: { category: "battle", title: l("Ядро", "Core"), presets: [] } },
  { id: "sight", entry: { category: "battle", title: l("Прицел", "Crosshair"), presets: ["base"] } },
];

test.use({
  savedSettings: answeredSettings,
  releaseGames: [
    {
      game: "1.36.0.1",
      modpackVersion: "2.0.0",
      components,
      catalog: { categories: [{ id: "battle", title: l("Бой", "Battle") }], presets: [{ id: "base", title: l("База", "Base") }] },
    },
  ],
});

test("after rolling back the first installation Home offers the install and Sets has nothing to save", async ({
  harness,
}) => {
  const missing = await missingCommands(harness.host, ["prepare_install", "install_modpack", "restore_snapshot", "check_now"]);
  test.skip(missing.length > 0, `the host does not answer ${missing.join(", ")} yet`);
  const { page, host } = harness;
  const folder = join(harness.roots.base, "Games", "Tanki");
  await writeClientFolder(folder);
  const client = await addClient(host, folder);
  // Another author's mod removed by the first installation makes it take a snapshot first.
  const other = join(client.modsDir, "someone.minimap_2.0.wotmod");
  await put(other, "another author's minimap");
  // The plan fetches the release's catalog, as the wizard's first step does.
  expect((await host.invoke("prepare_install", { clientPath: client.path })).ok).toBe(true);
  const installed = await host.invoke("install_modpack", {
    request: {
      clientPath: client.path,
      components: ["core", "sight"],
      removeOthers: [other],
      takeSnapshot: true,
      excludedDependencies: [],
    },
  });
  expect(installed.ok, JSON.stringify(installed)).toBe(true);
  expect((await host.invoke("check_now", {})).ok).toBe(true);

  await harness.open();
  await expect(page.getByText("Всё актуально")).toBeVisible();
  await page.getByRole("navigation", { name: "Разделы" }).getByRole("button", { name: "Бэкапы" }).click();
  const row = page.getByRole("region", { name: "Бэкапы" }).getByRole("listitem");
  await expect(row).toHaveCount(1);
  await row.getByRole("button", { name: "Откатить" }).click();
  await page
    .getByRole("alertdialog", { name: /^Откатить к снимку от .+\?$/ })
    .getByRole("button", { name: "Откатить" })
    .click();
  await expect(page.getByText("Откат выполнен")).toBeVisible();
  expect(await exists(join(client.modsDir, packageFile(components[1])))).toBe(false);
  expect(await exists(other)).toBe(true);

  await page.getByRole("navigation", { name: "Разделы" }).getByRole("button", { name: "Главная" }).click();
  await expect(page.getByRole("button", { name: "Установить модпак" })).toBeEnabled();
  await expect(page.getByText("Модпак не установлен", { exact: true })).toBeVisible();
  await expect(page.getByText("Всё актуально")).toHaveCount(0);
  await expect(page.getByText(/^Включено компонентов/)).toHaveCount(0);

  await page.getByRole("navigation", { name: "Разделы" }).getByRole("button", { name: "Сборки" }).click();
  await expect(page.getByText("В выбранном клиенте модпак не установлен: сохранять пока нечего")).toBeVisible();
  await expect(page.getByText(/^В сборку попадут/)).toHaveCount(0);
});
