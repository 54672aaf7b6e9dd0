// A game-version move on the home page against the host and the test release
// service: the game updated itself from 1.36.0.1 to 1.36.0.2, the mod pack still
// lies in the previous version's folder and automatic moving is off. The mods
// folder check points to Move instead of blaming a cleaning program, and after
// Move it has nothing left to report.
import { readFile } from "node:fs/promises";
import { join } from "node:path";

import { answeredSettings, expect, test, type Harness } from "./fixtures";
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

/** A client whose game moved to the current version while the mod pack still lies in the previous one's folder. */
async function clientAwaitingMove(harness: Harness) {
  const folder = join(harness.roots.base, "Games", "Tanki");
  await writeClientFolder(folder, `v.${current} #1234`);
  const client = await addClient(harness.host, folder);
  const oldMods = join(folder, "mods", previous);
  const oldPackage = join(oldMods, "velkaro.crosshair_1.0.mtmod");
  await writeCachedCatalog(harness.roots);
  await put(oldPackage, "crosshair package");
  await writeManifest(harness.roots, client, ["battle\\crosshair"], [oldPackage], { version: previous, mods: oldMods });
  return { folder, client, oldMods, oldPackage };
}

test("while the client waits to be moved the check points to Move, and after it the check is clean", async ({
  harness,
}) => {
  const { page } = harness;
  const { client } = await clientAwaitingMove(harness);
  expect(client.version).toBe(current);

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

test("while the client waits to be moved its components read as on, waiting to be moved", async ({ harness }) => {
  const { page } = harness;
  await clientAwaitingMove(harness);

  await harness.open();
  const modpack = page.getByRole("region", { name: "Модпак" });
  await expect(modpack.getByText("Включено компонентов: 1 из 1")).toBeVisible();
  await expect(
    modpack.getByText(`1 компонент ждёт переноса из папки клиента ${previous}: перенос — в карточке «Обновления»`),
  ).toBeVisible();

  await page.getByRole("navigation", { name: "Разделы" }).getByRole("button", { name: "Компоненты" }).click();
  const crosshair = page.getByRole("article", { name: "Прицел" });
  await expect(crosshair.getByText("Ждёт переноса")).toBeVisible();
  await expect(crosshair.getByText("Не установлен")).toHaveCount(0);
  const toggle = crosshair.getByRole("switch", { name: "Прицел" });
  await expect(toggle).toHaveAttribute("aria-checked", "true");
  await expect(toggle).toBeDisabled();

  await page.getByRole("navigation", { name: "Разделы" }).getByRole("button", { name: "Главная" }).click();
  const updates = page.getByRole("region", { name: "Обновления" });
  await updates.getByRole("button", { name: "Проверить сейчас" }).click();
  await updates.getByRole("button", { name: "Перенести в новую папку" }).click();
  await expect(page.locator("[data-sonner-toast]").filter({ hasText: "Модпак перенесён" })).toBeVisible();
  await expect(modpack.getByText(/ждёт переноса/)).toHaveCount(0);
  await page.getByRole("navigation", { name: "Разделы" }).getByRole("button", { name: "Компоненты" }).click();
  await expect(crosshair.getByText("Включён")).toBeVisible();
  await expect(toggle).toBeEnabled();
});

test("a set saved while the client waits to be moved holds the components waiting", async ({ harness }) => {
  const { page } = harness;
  await clientAwaitingMove(harness);

  await harness.open();
  await page.getByRole("navigation", { name: "Разделы" }).getByRole("button", { name: "Сборки" }).click();
  const save = page.getByRole("region", { name: "Сохранить текущий набор" });
  await save.getByRole("textbox", { name: "Название" }).fill("До переноса");
  await save.getByRole("button", { name: "Сохранить сборку" }).click();
  await expect(page.locator("[data-sonner-toast]").filter({ hasText: "Сборка сохранена" })).toBeVisible();
  expect(harness.callsOf("save_set")).toEqual([{ name: "До переноса", components: ["crosshair"] }]);
});

test.describe("a client that moved while the page was open", () => {
  /** A client installed at the previous version, shown on the home page before its game moves. */
  async function openBeforeTheMove(harness: Harness) {
    const { page } = harness;
    const folder = join(harness.roots.base, "Games", "Tanki");
    await writeClientFolder(folder, `v.${previous} #1234`);
    const client = await addClient(harness.host, folder);
    await writeCachedCatalog(harness.roots);
    const installed = join(client.modsDir, "velkaro.crosshair_1.0.mtmod");
    await put(installed, "crosshair package");
    await writeManifest(harness.roots, client, ["battle\\crosshair"], [installed]);

    await harness.open();
    const card = page.getByRole("region", { name: "Клиент игры" });
    const sidebar = page.getByRole("complementary");
    await expect(card.getByText(`Версия ${previous}`)).toBeVisible();
    await expect(card.getByText(join(folder, "mods", previous), { exact: true })).toBeVisible();
    await expect(sidebar.getByText(`Версия ${previous}`)).toBeVisible();
    // The game updates itself.
    await writeClientFolder(folder, `v.${current} #1234`);
    return { folder, card, sidebar };
  }

  test("Check now and Move show the new version in the client card and the sidebar", async ({ harness }) => {
    const { page } = harness;
    const { folder, card, sidebar } = await openBeforeTheMove(harness);
    const updates = page.getByRole("region", { name: "Обновления" });
    await updates.getByRole("button", { name: "Проверить сейчас" }).click();
    await expect(updates.getByText(`Модпак можно перенести под клиент ${current}`)).toBeVisible();
    await expect(card.getByText(`Версия ${current}`)).toBeVisible();
    await expect(card.getByText(join(folder, "mods", current), { exact: true })).toBeVisible();
    await expect(sidebar.getByText(`Версия ${current}`)).toBeVisible();

    await updates.getByRole("button", { name: "Перенести в новую папку" }).click();
    await expect(page.locator("[data-sonner-toast]").filter({ hasText: "Модпак перенесён" })).toBeVisible();
    await expect(card.getByText(`Версия ${current}`)).toBeVisible();
    await expect(sidebar.getByText(`Версия ${current}`)).toBeVisible();
    await expect(page.getByText(`Версия ${previous}`)).toHaveCount(0);
  });

  test("a background check's report shows the new version in the client card and the sidebar", async ({
    harness,
  }) => {
    const { page } = harness;
    const { folder, card, sidebar } = await openBeforeTheMove(harness);
    // The scheduler's check, as the host runs it on its own: the page learns of it by the event.
    const checked = await harness.host.invoke("check_now", {});
    expect(checked.ok).toBe(true);
    await expect(
      page.getByRole("region", { name: "Обновления" }).getByText(`Модпак можно перенести под клиент ${current}`),
    ).toBeVisible();
    await expect(card.getByText(`Версия ${current}`)).toBeVisible();
    await expect(card.getByText(join(folder, "mods", current), { exact: true })).toBeVisible();
    await expect(sidebar.getByText(`Версия ${current}`)).toBeVisible();
  });
});

test.describe("with a newer release for the new version", () => {
  test.use({
    releaseGames: [
      {
        game: current,
        modpackVersion: "2.5.0",
        components: [{ id: "crosshair", entry: { category: "battle", title: { ru: "Прицел", en: "Crosshair" } } }],
        catalog: { categories: [{ id: "battle", title: { ru: "Бой", en: "Battle" } }] },
      },
    ],
  });

  test("the hint names the update button, which stands on the card", async ({ harness }) => {
    const { page } = harness;
    await clientAwaitingMove(harness);

    await harness.open();
    const updates = page.getByRole("region", { name: "Обновления" });
    await updates.getByRole("button", { name: "Проверить сейчас" }).click();
    await expect(updates.getByText(`Для клиента ${current} готов модпак 2.5.0`)).toBeVisible();
    await expect(
      updates.getByText("Автоперенос выключен в настройках — установите новую версию кнопкой «Обновить модпак»."),
    ).toBeVisible();
    await expect(updates.getByRole("button", { name: "Обновить модпак" })).toBeVisible();
    await expect(updates.getByText(/кнопкой ниже/)).toHaveCount(0);
  });
});
