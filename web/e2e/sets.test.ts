import { readFile } from "node:fs/promises";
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

  // Import that file.
  dialogPath = `${dialogPath}.dvset`;
  await importCard.getByRole("button", { name: "Из файла" }).click();
  await expect(rows).toHaveCount(3);
  await expect(toast("Добавлена 1 сборка").last()).toBeVisible();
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
  await expect(rows).toHaveCount(3);

  // Rename the second set, then delete the third.
  await page.getByRole("group", { name: "По коду" }).getByRole("button", { name: "Переименовать" }).click();
  const renameDialog = page.getByRole("dialog", { name: "Переименовать сборку" });
  await expect(renameDialog.getByRole("textbox", { name: "Название" })).toHaveValue("По коду");
  await renameDialog.getByRole("textbox", { name: "Название" }).fill("Вечерняя");
  await renameDialog.getByRole("button", { name: "Сохранить" }).click();
  await expect(toast("Сборка переименована")).toBeVisible();
  await expect(renameDialog).toBeHidden();
  await expect(rows.nth(1)).toContainText("Вечерняя");

  await rows.nth(2).getByRole("button", { name: "Удалить" }).click();
  const confirm = page.getByRole("alertdialog", { name: "Удалить сборку «Турнир: 1.»?" });
  await confirm.getByRole("button", { name: "Удалить" }).click();
  await expect(toast("Сборка удалена")).toBeVisible();
  await expect(rows).toHaveCount(2);
  expect((await stored()).sets.map((s) => s.name)).toEqual(["Турнир: 1.", "Вечерняя"]);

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
