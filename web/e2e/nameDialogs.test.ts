// The name dialogs of the sets and profiles pages against the host, used from the
// keyboard alone: they open with focus in the name field, Enter saves what was typed
// and Escape cancels without a call; closed, they give focus back to their button.
import { readFile } from "node:fs/promises";
import { join } from "node:path";

import { answeredSettings, expect, test } from "./fixtures";
import { put } from "./files";
import { addClient, writeClientFolder } from "./gameClients";

test.use({ savedSettings: answeredSettings });

test("a set is renamed and duplicated from the keyboard, and Escape cancels a dialog", async ({ harness }) => {
  const { page, roots, host } = harness;
  const saved = await host.invoke("save_set", { name: "Турнир", components: ["crosshair"] });
  expect(saved.ok).toBe(true);
  const toast = (text: string) => page.locator("[data-sonner-toast]").filter({ hasText: text });
  const names = async () =>
    (JSON.parse(await readFile(join(roots.roaming, "manager", "sets.json"), "utf8")) as { sets: { name: string }[] })
      .sets.map((set) => set.name);

  await harness.open();
  await page.getByRole("navigation", { name: "Разделы" }).getByRole("button", { name: "Сборки" }).click();
  await page.getByRole("group", { name: "Турнир" }).getByRole("button", { name: "Переименовать" }).click();
  const rename = page.getByRole("dialog", { name: "Переименовать сборку" });
  await expect(rename.getByRole("textbox", { name: "Название" })).toBeFocused();
  // The name is selected: typing replaces it.
  await page.keyboard.type("Вечерняя");
  await page.keyboard.press("Enter");
  await expect(toast("Сборка переименована")).toBeVisible();
  await expect(rename).toBeHidden();
  expect(harness.callsOf("rename_set")).toEqual([{ id: expect.any(String), name: "Вечерняя" }]);

  const row = page.getByRole("group", { name: "Вечерняя", exact: true });
  await expect(row.getByRole("button", { name: "Переименовать" })).toBeFocused();
  await row.getByRole("button", { name: "Дублировать" }).click();
  const duplicate = page.getByRole("dialog", { name: "Копия сборки" });
  await expect(duplicate.getByRole("textbox", { name: "Название" })).toBeFocused();
  await page.keyboard.type("Лишняя");
  await page.keyboard.press("Escape");
  await expect(duplicate).toBeHidden();
  expect(harness.callsOf("duplicate_set")).toEqual([]);
  await expect(row.getByRole("button", { name: "Дублировать" })).toBeFocused();

  await row.getByRole("button", { name: "Дублировать" }).click();
  await expect(duplicate.getByRole("textbox", { name: "Название" })).toHaveValue("Вечерняя (копия)");
  await expect(duplicate.getByRole("textbox", { name: "Название" })).toBeFocused();
  await page.keyboard.press("End");
  await page.keyboard.type(" 2");
  await page.keyboard.press("Enter");
  await expect(toast("Копия сохранена")).toBeVisible();
  await expect(duplicate).toBeHidden();
  expect(await names()).toEqual(["Вечерняя", "Вечерняя (копия) 2"]);
  await expect(row.getByRole("button", { name: "Дублировать" })).toBeFocused();
});

test("a profile is renamed from the keyboard", async ({ harness }) => {
  const { page, roots, host } = harness;
  const folder = join(roots.base, "Games", "Tanki");
  await writeClientFolder(folder);
  await put(join(folder, "mods", "configs", "velkaro", "config.json"), JSON.stringify({ zoom: 3 }));
  await addClient(host, folder);
  const saved = await host.invoke("save_profile", { clientPath: folder, name: "Турнир" });
  expect(saved.ok).toBe(true);

  await harness.open();
  await page.getByRole("navigation", { name: "Разделы" }).getByRole("button", { name: "Профили" }).click();
  await page.getByRole("group", { name: "Турнир" }).getByRole("button", { name: "Переименовать" }).click();
  const rename = page.getByRole("dialog", { name: "Переименовать профиль" });
  await expect(rename.getByRole("textbox", { name: "Название" })).toBeFocused();
  await page.keyboard.type("Финал");
  await page.keyboard.press("Enter");
  await expect(page.locator("[data-sonner-toast]").filter({ hasText: "Профиль переименован" })).toBeVisible();
  await expect(rename).toBeHidden();
  await expect(page.getByRole("group", { name: "Финал" }).getByRole("button", { name: "Переименовать" })).toBeFocused();
  expect(harness.callsOf("rename_profile")).toEqual([{ clientPath: folder, id: expect.any(String), name: "Финал" }]);
});
