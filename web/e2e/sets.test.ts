import { readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";

import { catalog, catalogComponent, gameClient, installation, localized } from "../src/test/fixtures";
import { answeredSettings, expect, test } from "./fixtures";

test.use({ savedSettings: answeredSettings });

const enabled = (id: string) => ({ id, state: "enabled", file: `velkaro.${id}_1.0.mtmod`, version: "1.0" });

test("sets: save, copy the code, import it, move through files, rename, delete and apply", async ({
  harness,
  context,
  server,
}) => {
  const { page, roots } = harness;
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
  // The installation comes from the test until its command exists natively; the set
  // commands all run in the host.
  harness.answer("list_clients", () => ({ ok: true, value: { clients: [gameClient], selected: gameClient.path } }));
  harness.answer("get_installation", () => ({
    ok: true,
    value: {
      ...installation,
      components: [enabled("crosshair"), { id: "sound", state: "disabled", file: null, version: null }, enabled("minimap")],
    },
  }));
  let dialogPath: string | null = null;
  harness.answer("plugin:dialog|save", () => ({ ok: true, value: dialogPath }));
  harness.answer("plugin:dialog|open", () => ({ ok: true, value: dialogPath }));
  const setsFile = join(roots.roaming, "manager", "sets.json");
  const stored = async () => JSON.parse(await readFile(setsFile, "utf8")) as { sets: { name: string }[] };

  await harness.open();
  await page.getByRole("navigation", { name: "Разделы" }).getByRole("button", { name: "Сборки" }).click();
  await expect(page.getByText("Сборок пока нет")).toBeVisible();
  const rows = page.locator(".set-row");
  const toast = (text: string) => page.locator("[data-sonner-toast]").filter({ hasText: text });

  // Save the current set: the enabled components in installation order.
  const saveCard = page.getByRole("region", { name: "Сохранить текущий набор" });
  await expect(saveCard.getByText("В сборку попадут 2 компонента")).toBeVisible();
  await saveCard.getByRole("textbox", { name: "Название" }).fill("  Турнир: 1.  ");
  await saveCard.getByRole("button", { name: "Сохранить сборку" }).click();
  await expect(toast("Сборка сохранена")).toBeVisible();
  await expect(saveCard.getByRole("textbox")).toHaveValue("");
  expect(harness.callsOf("save_set")).toEqual([{ name: "Турнир: 1.", components: ["crosshair", "minimap"] }]);
  await expect(rows).toHaveCount(1);
  await expect(page.getByText("1 из 12")).toBeVisible();
  await expect(rows.first()).toContainText("2 компонента · изменена");

  // Copy its code and import it as a new set under another name.
  const first = page.getByRole("group", { name: "Турнир: 1." });
  await first.getByRole("button", { name: "Скопировать код" }).click();
  await expect(toast("Код сборки скопирован")).toBeVisible();
  const code = await page.evaluate(() => navigator.clipboard.readText());
  expect(code).toMatch(/^DS1\.[A-Za-z0-9_-]+$/);
  const importCard = page.getByRole("region", { name: "Импорт и перенос" });
  await importCard.getByRole("textbox", { name: "Код сборки" }).fill(`  ${code}\n`);
  await importCard.getByRole("textbox", { name: "Название (необязательно)" }).fill("По коду");
  await importCard.getByRole("button", { name: "Импортировать" }).click();
  await expect(toast("Добавлена 1 сборка")).toBeVisible();
  await expect(rows).toHaveCount(2);
  await expect(rows.nth(1)).toContainText("По коду");
  expect(harness.callsOf("import_set")).toEqual([{ code, name: "По коду" }]);

  // A code that is no set: the error text, and the form keeps what was typed.
  await importCard.getByRole("textbox", { name: "Код сборки" }).fill("DS1.AAAA");
  await importCard.getByRole("button", { name: "Импортировать" }).click();
  await expect(toast("Это не код и не файл сборки «Дурневаро»")).toBeVisible();
  await expect(importCard.getByRole("textbox", { name: "Код сборки" })).toHaveValue("DS1.AAAA");
  await expect(rows).toHaveCount(2);

  // Save the first set to a file; a cancelled dialog does nothing.
  await first.getByRole("button", { name: "Сохранить в файл" }).click();
  await expect.poll(() => harness.callsOf("plugin:dialog|save").length).toBe(1);
  expect(harness.callsOf("export_set_file")).toEqual([]);
  dialogPath = join(roots.base, "Турнир");
  await first.getByRole("button", { name: "Сохранить в файл" }).click();
  await expect(toast("Файл сохранён")).toBeVisible();
  expect(harness.callsOf("plugin:dialog|save")[1]).toEqual({
    defaultPath: "Турнир_ 1.dvset",
    filters: [{ name: "Сборка «Дурневаро»", extensions: ["dvset"] }],
  });
  const setFile = await readFile(`${dialogPath}.dvset`, "utf8");
  expect(JSON.parse(setFile)).toEqual({
    format: "durnevaro-component-set",
    version: 1,
    name: "Турнир: 1.",
    components: ["crosshair", "minimap"],
  });

  // Import that file: the set is here already and is not added twice.
  dialogPath = `${dialogPath}.dvset`;
  await importCard.getByRole("button", { name: "Из файла" }).click();
  await expect(toast("Эта сборка уже есть в библиотеке")).toBeVisible();
  await expect(rows).toHaveCount(2);
  expect(harness.callsOf("plugin:dialog|open")).toEqual([
    { directory: false, multiple: false, filters: [{ name: "Сборка «Дурневаро»", extensions: ["dvset", "json"] }] },
  ]);
  expect(harness.callsOf("import_set_file")).toEqual([{ path: dialogPath }]);

  // Export the whole library.
  dialogPath = join(roots.base, "all");
  await importCard.getByRole("button", { name: "Все сборки в файл" }).click();
  await expect(toast("Файл сохранён").nth(1)).toBeVisible();
  expect(harness.callsOf("plugin:dialog|save").at(-1)).toEqual({
    defaultPath: "durnevaro-sets.json",
    filters: [{ name: "Все сборки", extensions: ["json"] }],
  });
  expect(await readFile(`${dialogPath}.json`, "utf8")).toBe(`${await readFile(setsFile, "utf8")}\n`);

  // The library taken back in: every set is here already, and the toast says none was added.
  dialogPath = `${dialogPath}.json`;
  await importCard.getByRole("button", { name: "Из файла" }).click();
  await expect(toast("Новых сборок нет: все они уже есть")).toBeVisible();
  await expect(rows).toHaveCount(2);

  // Rename the second set, then delete it.
  await page.getByRole("group", { name: "По коду" }).getByRole("button", { name: "Переименовать" }).click();
  const renameDialog = page.getByRole("dialog", { name: "Переименовать сборку" });
  await expect(renameDialog.getByRole("textbox", { name: "Название" })).toHaveValue("По коду");
  await renameDialog.getByRole("textbox", { name: "Название" }).fill("Вечерняя");
  await renameDialog.getByRole("button", { name: "Сохранить" }).click();
  await expect(toast("Сборка переименована")).toBeVisible();
  await expect(renameDialog).toBeHidden();
  await expect(rows.nth(1)).toContainText("Вечерняя");

  await rows.nth(1).getByRole("button", { name: "Удалить" }).click();
  const confirm = page.getByRole("alertdialog", { name: "Удалить сборку «Вечерняя»?" });
  await confirm.getByRole("button", { name: "Удалить" }).click();
  await expect(toast("Сборка удалена")).toBeVisible();
  await expect(rows).toHaveCount(1);
  expect((await stored()).sets.map((s) => s.name)).toEqual(["Турнир: 1."]);

  // Apply opens the install wizard with the set's components ticked, even where the
  // installed selection differs.
  const component = (id: string, ru: string) => ({
    ...catalogComponent,
    id,
    packageId: `velkaro.${id}`,
    file: `velkaro.${id}_1.0.mtmod`,
    title: localized(ru, id),
    presets: [],
  });
  harness.answer("prepare_install", () => ({
    ok: true,
    value: {
      client: gameClient,
      catalog: {
        ...catalog,
        components: [component("crosshair", "Прицел"), component("minimap", "Миникарта"), component("sound", "Звук")],
      },
      release: { version: "2.4.0", notes: null },
      source: "release",
      otherMods: [],
      installed: true,
      releaseError: null,
      currentComponents: ["crosshair", "sound"],
      chosenComponents: ["crosshair", "sound"],
      parkedComponents: ["sound"],
      dependencies: [],
    },
  }));
  await first.getByRole("button", { name: "Применить" }).click();
  await expect(page.getByRole("heading", { level: 1, name: "Установка модпака" })).toBeVisible();
  await expect(page.getByRole("button", { name: "Главная" })).toHaveAttribute("aria-current", "page");
  await page.getByRole("button", { name: "Далее" }).click();
  for (const [name, ticked] of [
    ["Прицел", true],
    ["Миникарта", true],
    ["Звук", false],
  ] as const) {
    await expect(page.getByRole("checkbox", { name })).toHaveAttribute("aria-checked", String(ticked));
  }
});

test("a deleted set hands focus to the next row, and the last one to the list", async ({ harness }) => {
  const { page, host } = harness;
  for (const name of ["Первая", "Вторая", "Третья"]) {
    expect((await host.invoke("save_set", { name, components: ["crosshair"] })).ok).toBe(true);
  }
  await harness.open();
  await page.getByRole("navigation", { name: "Разделы" }).getByRole("button", { name: "Сборки" }).click();
  const list = page.getByRole("region", { name: "Мои сборки" });
  const remove = async (name: string) => {
    await page.getByRole("group", { name }).getByRole("button", { name: "Удалить" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Удалить" }).click();
    await expect(page.getByRole("group", { name })).toHaveCount(0);
  };

  await remove("Вторая");
  await expect(page.getByRole("group", { name: "Третья" }).getByRole("button", { name: "Применить" })).toBeFocused();
  await remove("Третья");
  await expect(page.getByRole("group", { name: "Первая" }).getByRole("button", { name: "Применить" })).toBeFocused();
  await remove("Первая");
  await expect(list).toBeFocused();
  // The next Tab goes on from the list (saving is off without a client), not from the top of the sidebar.
  await page.keyboard.press("Tab");
  await expect(page.getByRole("region", { name: "Импорт и перенос" }).getByRole("textbox", { name: "Код сборки" })).toBeFocused();
});

const setTexts = [
  {
    language: "ru",
    nav: ["Разделы", "Сборки"],
    importCard: "Импорт и перенос",
    fromFile: "Из файла",
    code: "Код сборки",
    name: "Название (необязательно)",
    import: "Импортировать",
    mine: "Моя",
    theirs: "Чужая",
    old: "Старая",
    ask: "Объединить и удалить 12 сборок?",
    askNames: "«Моя 1», «Моя 2», «Моя 3»",
    cancel: "Отмена",
    merge: "Объединить",
    merged: "Добавлено 12 сборок",
    removedCount: "Удалено 12 сборок.",
    report: "Последний импорт",
    addedNames: "Добавлено: ",
    removedNames: "Удалено: ",
    noneAdded: "Ни одной сборки не добавлено",
    leftOutCount: "Не добавлены 2 сборки.",
    leftOut: "Не добавлено: «Старая 1», «Старая 2» — эти сборки здесь уже удаляли, или они старше 12 сборок, которые хранит библиотека.",
    hereAlready: "Новых сборок нет: все они уже есть",
    alreadyThere: "Эта сборка уже есть в библиотеке",
    added: "Добавлена 1 сборка",
  },
  {
    language: "en",
    nav: ["Sections", "Sets"],
    importCard: "Import and move",
    fromFile: "From a file",
    code: "Set code",
    name: "Name (optional)",
    import: "Import",
    mine: "Mine",
    theirs: "Theirs",
    old: "Old",
    ask: "Merge and remove 12 sets?",
    askNames: "«Mine 1», «Mine 2», «Mine 3»",
    cancel: "Cancel",
    merge: "Merge",
    merged: "12 sets added",
    removedCount: "12 sets removed.",
    report: "The last import",
    addedNames: "Added: ",
    removedNames: "Removed: ",
    noneAdded: "No set added",
    leftOutCount: "2 sets not added.",
    leftOut: "Not added: «Old 1», «Old 2» — deleted here before, or older than the 12 sets the library keeps.",
    hereAlready: "No set added: all of them are here already",
    alreadyThere: "This set is already in the library",
    added: "1 set added",
  },
] as const;

/** A library file of sets changed at `updated` (Unix seconds), made before any of ours. */
function libraryFile(name: string, count: number, updated: number) {
  const sets = Array.from({ length: count }, (_, i) => ({
    id: `from-${Math.round(updated)}-${i + 1}`,
    name: `${name} ${i + 1}`,
    components: ["crosshair"],
    created: i + 1,
    updated: updated + i,
  }));
  return JSON.stringify({ version: 1, sets, deleted: [] });
}

for (const lang of setTexts) {
  test.describe(`in ${lang.language}`, () => {
    test.use({ savedSettings: { ...answeredSettings, language: lang.language } });

    test("a merge into a full library asks before it removes sets and says what it added and removed", async ({
      harness,
    }) => {
      const { page, roots, host } = harness;
      // The smallest window: the toast stays short, the names are on the page.
      await page.setViewportSize({ width: 800, height: 600 });
      for (let i = 1; i <= 12; i++) {
        expect((await host.invoke("save_set", { name: `${lang.mine} ${i}`, components: ["crosshair"] })).ok).toBe(true);
      }
      const setsFile = join(roots.roaming, "manager", "sets.json");
      const before = await readFile(setsFile, "utf8");
      const newer = join(roots.base, "newer.json");
      const older = join(roots.base, "older.json");
      await writeFile(newer, libraryFile(lang.theirs, 12, Date.now() / 1000 + 1000));
      await writeFile(older, libraryFile(lang.old, 2, 1000));
      let picked = newer;
      harness.answer("plugin:dialog|open", () => ({ ok: true, value: picked }));
      const toast = (text: string) => page.locator("[data-sonner-toast]").filter({ hasText: text });
      const rows = page.locator(".set-row");
      await harness.open();
      await page.getByRole("navigation", { name: lang.nav[0] }).getByRole("button", { name: lang.nav[1] }).click();
      await expect(rows).toHaveCount(12);
      const fromFile = page.getByRole("region", { name: lang.importCard }).getByRole("button", { name: lang.fromFile });

      await fromFile.click();
      const ask = page.getByRole("alertdialog", { name: lang.ask });
      await expect(ask.getByText(lang.askNames, { exact: false })).toBeVisible();
      await ask.getByRole("button", { name: lang.cancel }).click();
      await expect(ask).toBeHidden();
      await expect(fromFile).toBeFocused();
      expect(harness.callsOf("import_set_file")).toEqual([]);
      expect(await readFile(setsFile, "utf8")).toBe(before);
      await expect(rows.first()).toContainText(`${lang.mine} 1`);

      await fromFile.click();
      await ask.getByRole("button", { name: lang.merge }).click();
      const merged = toast(lang.merged);
      await expect(merged).toBeVisible();
      await expect(merged.getByText(lang.removedCount)).toBeVisible();
      // A few lines, not a column of names taller than the window.
      expect((await merged.boundingBox())!.height).toBeLessThan(200);
      const names = (name: string) =>
        Array.from({ length: 12 }, (_, i) => `«${name} ${i + 1}»`).join(", ");
      const report = page.getByRole("region", { name: lang.report });
      await expect(report.getByText(`${lang.addedNames}${names(lang.theirs)}.`)).toBeVisible();
      await expect(report.getByText(`${lang.removedNames}${names(lang.mine)}.`)).toBeVisible();
      await expect(ask).toBeHidden();
      await expect(rows).toHaveCount(12);
      await expect(rows.filter({ hasText: `${lang.mine} 3` })).toHaveCount(0);
      await expect(rows.filter({ hasText: `${lang.theirs} 2` })).toHaveCount(1);

      // Sets older than all twelve are not taken, and are not called here already.
      picked = older;
      await fromFile.click();
      const left = page.locator('[data-sonner-toast][data-type="warning"]').filter({ hasText: lang.noneAdded });
      await expect(left.getByText(lang.leftOutCount)).toBeVisible();
      await expect(report.getByText(lang.leftOut)).toBeVisible();
      await expect(report.getByText(new RegExp(`^${lang.addedNames}`))).toHaveCount(0);
      await expect(toast(lang.hereAlready)).toHaveCount(0);
      await expect(page.getByRole("alertdialog")).toHaveCount(0);
      await expect(rows).toHaveCount(12);
    });

    test("a set imported again by its code or its file is said to be there already", async ({ harness }) => {
      const { page, roots, host } = harness;
      expect((await host.invoke("save_set", { name: "Турнир", components: ["crosshair", "minimap"] })).ok).toBe(true);
      const listed = await host.invoke("list_sets", {});
      const id = (listed as { value: { sets: { id: string }[] } }).value.sets[0].id;
      const code = ((await host.invoke("export_set", { id })) as { value: string }).value;
      const file = join(roots.base, "турнир");
      expect((await host.invoke("export_set_file", { id, path: file })).ok).toBe(true);
      harness.answer("plugin:dialog|open", () => ({ ok: true, value: `${file}.dvset` }));
      const toast = (text: string) => page.locator("[data-sonner-toast]").filter({ hasText: text });
      const rows = page.locator(".set-row");
      await harness.open();
      await page.getByRole("navigation", { name: lang.nav[0] }).getByRole("button", { name: lang.nav[1] }).click();
      const card = page.getByRole("region", { name: lang.importCard });

      await card.getByRole("textbox", { name: lang.code }).fill(code);
      await card.getByRole("button", { name: lang.import }).click();
      await expect(toast(lang.alreadyThere)).toBeVisible();
      await expect(rows).toHaveCount(1);
      await card.getByRole("button", { name: lang.fromFile }).click();
      await expect(toast(lang.alreadyThere)).toHaveCount(2);
      await expect(rows).toHaveCount(1);

      // Under a name of its own it is another set.
      await card.getByRole("textbox", { name: lang.code }).fill(code);
      await card.getByRole("textbox", { name: lang.name }).fill("Вечер");
      await card.getByRole("button", { name: lang.import }).click();
      await expect(toast(lang.added)).toBeVisible();
      await expect(rows).toHaveCount(2);
    });
  });
}
