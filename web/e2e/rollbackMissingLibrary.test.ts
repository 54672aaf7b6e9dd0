// A rollback to a snapshot taken while a needed component's package was missing: the
// record keeps that component, so it reads as missing on Components, the way back is
// offered, and Home does not call the client current. Against the host and the test
// release service, in both languages.
import { rm } from "node:fs/promises";
import { join } from "node:path";

import { answeredSettings, expect, test } from "./fixtures";
import { addClient, writeClientFolder } from "./gameClients";
import { packageFile, type ReleaseComponent } from "./releaseService";
import { exists } from "./files";

const l = (ru: string, en: string) => ({ ru, en });
const hudlib: ReleaseComponent = { id: "hudlib", entry: { title: l("Худлиб", "Hudlib") } };
const hud: ReleaseComponent = { id: "hud", dependencies: ["hudlib"], entry: { title: l("Худ", "Hud") } };

for (const lang of [
  {
    language: "ru",
    nav: "Разделы",
    backups: "Бэкапы",
    components: "Компоненты",
    home: "Главная",
    take: "Сделать снимок",
    taken: "Снимок готов",
    rollBack: "Откатить",
    rollBackTitle: /^Откатить к снимку от .+\?$/,
    rolledBack: "Откат выполнен",
    notInstalled: "Не установлен",
    hudTitle: "Худ",
    hudlibTitle: "Худлиб",
    needs: "Требует: Худлиб",
    check: "Проверка папки модов",
    missing: /^Пропали файлы модпака \(1\)/,
    named: "Компоненты: Худлиб",
    noSnapshot: "Подходящего снимка нет: переустановите модпак через «Изменить набор» на главной.",
    modpack: "Модпак",
    changeSelection: "Изменить набор",
    current: "Всё актуально",
  },
  {
    language: "en",
    nav: "Sections",
    backups: "Backups",
    components: "Components",
    home: "Home",
    take: "Take a snapshot",
    taken: "Snapshot taken",
    rollBack: "Roll back",
    rollBackTitle: /^Roll back to the snapshot of .+\?$/,
    rolledBack: "Rolled back",
    notInstalled: "Not installed",
    hudTitle: "Hud",
    hudlibTitle: "Hudlib",
    needs: "Needs: Hudlib",
    check: "Mods folder check",
    missing: /^Modpack files are missing \(1\)/,
    named: "Components: Hudlib",
    noSnapshot: "No snapshot has them: reinstall the modpack with «Change the selection» on the home page.",
    modpack: "Modpack",
    changeSelection: "Change the selection",
    current: "Everything is current",
  },
] as const) {
  test.describe(`in ${lang.language}`, () => {
    test.use({
      savedSettings: { ...answeredSettings, language: lang.language },
      releaseGames: [
        {
          game: "1.36.0.1",
          modpackVersion: "2.0.0",
          components: [hud, hudlib],
          catalog: { categories: [{ id: "main", title: l("Интерфейс", "Interface") }] },
        },
      ],
    });

    test("a rollback to a snapshot without the needed component's package keeps it recorded and missing", async ({
      harness,
    }) => {
      const { page, host } = harness;
      const folder = join(harness.roots.base, "Games", "Tanki");
      await writeClientFolder(folder);
      const client = await addClient(host, folder);
      expect((await host.invoke("prepare_install", { clientPath: client.path })).ok).toBe(true);
      const installed = await host.invoke("install_modpack", {
        request: {
          clientPath: client.path,
          components: ["hud", "hudlib"],
          removeOthers: [],
          takeSnapshot: false,
          excludedDependencies: [],
        },
      });
      expect(installed.ok, JSON.stringify(installed)).toBe(true);
      expect((await host.invoke("check_now", {})).ok).toBe(true);
      const hudlibFile = join(client.modsDir, packageFile(hudlib));
      await rm(hudlibFile);

      await harness.open();
      const nav = page.getByRole("navigation", { name: lang.nav });
      await nav.getByRole("button", { name: lang.backups }).click();
      await page.getByRole("button", { name: lang.take }).click();
      await expect(page.getByText(lang.taken)).toBeVisible();
      const row = page.getByRole("region", { name: lang.backups }).getByRole("listitem");
      await expect(row).toHaveCount(1);
      await row.getByRole("button", { name: lang.rollBack }).click();
      await page
        .getByRole("alertdialog", { name: lang.rollBackTitle })
        .getByRole("button", { name: lang.rollBack })
        .click();
      await expect(page.getByText(lang.rolledBack)).toBeVisible();
      expect(await exists(join(client.modsDir, packageFile(hud)))).toBe(true);
      expect(await exists(hudlibFile)).toBe(false);

      // The record behind every screen below.
      const view = await host.invoke("get_installation", { clientPath: client.path });
      if (!view.ok) throw new Error(JSON.stringify(view.error));
      const recorded = (view.value as { components: { id: string; state: string }[] }).components;
      expect(recorded.map((c) => [c.id, c.state]).sort()).toEqual([
        ["hud", "enabled"],
        ["hudlib", "missing"],
      ]);

      await nav.getByRole("button", { name: lang.components }).click();
      const card = (title: string) => page.getByRole("article", { name: title, exact: true });
      await expect(card(lang.hudTitle).getByText(lang.needs)).toBeVisible();
      await expect(card(lang.hudlibTitle).getByText(lang.notInstalled)).toBeVisible();
      const check = page.getByRole("region", { name: lang.check });
      await expect(check.getByText(lang.missing)).toBeVisible();
      await expect(check.getByText(lang.named)).toBeVisible();
      await expect(check.getByText(lang.noSnapshot)).toBeVisible();

      await nav.getByRole("button", { name: lang.home }).click();
      await expect(
        page.getByRole("region", { name: lang.modpack }).getByRole("button", { name: lang.changeSelection }),
      ).toBeVisible();
      await expect(page.getByRole("region", { name: lang.check }).getByText(lang.missing)).toBeVisible();
      await expect(page.getByText(lang.current)).toHaveCount(0);
    });
  });
}
