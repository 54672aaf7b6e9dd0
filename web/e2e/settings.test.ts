import { mkdir, readdir, readFile, stat } from "node:fs/promises";
import { join } from "node:path";

import { answeredSettings, expect, test } from "./fixtures";
import { addClient, mebibyte, writeClientFolder, writeGameCaches } from "./gameClients";
import { arriveLink } from "./links";

test.use({ savedSettings: answeredSettings });

test("saved settings with a new language switch the page's texts", async ({ harness }) => {
  const { page, roots } = harness;
  await harness.open();
  await page.getByRole("button", { name: "Настройки" }).click();
  await expect(page.getByRole("heading", { level: 1, name: "Настройки" })).toBeVisible();

  const save = page.getByRole("button", { name: "Сохранить" });
  await expect(save).toBeDisabled();
  // A switch changed and changed back leaves nothing to save.
  const notifications = page.getByRole("switch", { name: "Уведомления" });
  await notifications.click();
  await expect(save).toBeEnabled();
  await notifications.click();
  await expect(save).toBeDisabled();

  await page.getByLabel("Проверять обновления").selectOption({ label: "Каждый час" });
  await page.getByLabel("Язык").selectOption({ label: "English" });
  await save.click();

  await expect(page.getByText("Settings saved")).toBeVisible();
  await expect(page.getByRole("heading", { level: 1, name: "Settings" })).toBeVisible();
  await expect(page.getByRole("navigation", { name: "Sections" })).toBeVisible();
  await expect(page.locator("html")).toHaveAttribute("lang", "en");
  await expect(page.getByRole("button", { name: "Save" })).toBeDisabled();
  await expect(page.getByLabel("Check for updates")).toHaveValue("60");

  const sent = { ...answeredSettings, checkIntervalMinutes: 60, language: "en" };
  expect(harness.callsOf("update_settings")).toEqual([{ settings: sent }]);
  const stored = JSON.parse(await readFile(join(roots.roaming, "manager", "settings.json"), "utf8"));
  expect(stored).toMatchObject({ checkIntervalMinutes: 60, language: "en", notifications: true });
});

test("the client picker adds a folder from the folder dialog and switches clients", async ({ harness }) => {
  const { page, roots } = harness;
  const first = join(roots.base, "Games", "First");
  const second = join(roots.base, "Games", "Second");
  await writeClientFolder(first, "v.1.36.0.1 #1234");
  await writeClientFolder(second, "v.1.37.0.0 #1300");
  await addClient(harness.host, first);

  const dialogAnswers: (string | null)[] = [null, second];
  harness.answer("plugin:dialog|open", () => ({ ok: true, value: dialogAnswers.shift() ?? null }));
  await harness.open();
  await page.getByRole("button", { name: "Настройки" }).click();

  const picker = page.getByLabel("Клиент", { exact: true });
  await expect(picker).toHaveValue(first);
  await expect(picker.locator("option:checked")).toHaveText(`1.36.0.1 · Релиз · ${first}`);

  // A cancelled dialog changes nothing.
  const add = page.getByRole("button", { name: "Выбрать папку…" });
  await add.click();
  await expect.poll(() => harness.callsOf("plugin:dialog|open").length).toBe(1);
  expect(harness.callsOf("plugin:dialog|open")[0]).toEqual({
    directory: true,
    multiple: false,
    title: "Папка клиента «Мир танков»",
  });
  expect(harness.callsOf("add_client")).toEqual([]);

  await add.click();
  await expect(page.getByText("Клиент добавлен")).toBeVisible();
  expect(harness.callsOf("add_client")).toEqual([{ path: second }]);
  await expect(picker).toHaveValue(second);

  await picker.selectOption(first);
  await expect.poll(() => harness.callsOf("select_client")).toEqual([{ path: first }]);
  await expect(picker).toHaveValue(first);
  await expect(page.getByText("Версия 1.36.0.1")).toBeVisible();
});

test("the cache cleaner finds the game's caches and clears the chosen ones", async ({ harness }) => {
  const { page, roots } = harness;
  const folder = join(roots.base, "Games", "Tanki");
  await writeClientFolder(folder);
  const client = await addClient(harness.host, folder);
  const profile = await writeGameCaches(roots, client, {
    profile: { web_cache: 1.5 * mebibyte, "profile/cef_cache/Cache": 0.5 * mebibyte },
    game: { "win64/logs": mebibyte },
  });
  await harness.open();
  await page.getByRole("button", { name: "Настройки" }).click();

  const cacheCard = page.getByRole("region", { name: "Кеш игры" });
  await cacheCard.getByRole("button", { name: "Найти кеш" }).click();
  const boxes = cacheCard.getByRole("checkbox");
  await expect(boxes).toHaveCount(3);
  await expect(cacheCard.locator(".checkbox__label")).toHaveText(["web_cache", "profile/cef_cache/Cache", "win64/logs"]);
  await expect(cacheCard.getByText(join(folder, "win64", "logs"))).toBeVisible();
  await expect(cacheCard.getByText("1,5 МБ")).toBeVisible();

  await cacheCard.getByRole("checkbox", { name: "win64/logs" }).click();
  const clear = cacheCard.getByRole("button", { name: "Очистить выбранное (2 МБ)" });
  await clear.click();
  const confirm = page.getByRole("alertdialog", { name: "Очистить 2 папки кеша (2 МБ)?" });
  await confirm.getByRole("button", { name: "Очистить" }).click();

  await expect(page.getByText("Освобождено 2 МБ")).toBeVisible();
  await expect(confirm).toBeHidden();
  expect(harness.callsOf("clear_cache")).toEqual([
    { clientPath: folder, ids: ["MirTankov/web_cache", "MirTankov/profile/cef_cache/Cache"] },
  ]);
  // The plan is scanned again: the emptied folders are gone from it, the one left
  // out stays unticked.
  await expect(cacheCard.locator(".checkbox__label")).toHaveText(["win64/logs"]);
  await expect(cacheCard.getByRole("checkbox", { name: "win64/logs" })).not.toBeChecked();
  await expect(cacheCard.getByRole("button", { name: "Очистить выбранное (0 кБ)" })).toBeDisabled();
  expect(harness.callsOf("scan_cache")).toHaveLength(2);

  expect(await readdir(join(profile, "web_cache"))).toEqual([]);
  expect(await readdir(join(profile, "profile", "cef_cache", "Cache"))).toEqual([]);
  expect((await stat(join(folder, "win64", "logs", "cache.bin"))).size).toBe(mebibyte);

  // A new scan ticks every target again.
  await cacheCard.getByRole("button", { name: "Найти кеш" }).click();
  await expect(cacheCard.getByRole("checkbox", { name: "win64/logs" })).toBeChecked();
  await expect(cacheCard.getByRole("button", { name: "Очистить выбранное (1 МБ)" })).toBeEnabled();
});

// A changed setting is never dropped without a word: leaving asks to save or discard it.
for (const lang of [
  {
    language: "ru",
    settings: "Настройки",
    home: "Главная",
    about: "О программе",
    notifications: "Уведомления",
    interval: "Проверять обновления",
    hourly: "Каждый час",
    question: "Сохранить изменённые настройки?",
    discard: "Не сохранять",
    save: "Сохранить",
    saved: "Настройки сохранены",
    autostart: "Запускать при входе в систему",
    autostartFailed: "Не удалось изменить автозапуск",
    profiles: "Профили",
    profileCode: "Код профиля",
  },
  {
    language: "en",
    settings: "Settings",
    home: "Home",
    about: "About",
    notifications: "Notifications",
    interval: "Check for updates",
    hourly: "Every hour",
    question: "Save the changed settings?",
    discard: "Discard",
    save: "Save",
    saved: "Settings saved",
    autostart: "Start when you log in",
    autostartFailed: "Could not change autostart",
    profiles: "Profiles",
    profileCode: "Profile code",
  },
] as const) {
  test.describe(`in ${lang.language}`, () => {
    test.use({ savedSettings: { ...answeredSettings, language: lang.language } });

    test("leaving with a changed setting asks to save or discard it", async ({ harness }) => {
      const { page, roots } = harness;
      const nav = (name: string) => page.getByRole("navigation").getByRole("button", { name });
      const heading = (name: string) => page.getByRole("heading", { level: 1, name });
      const stored = async () => JSON.parse(await readFile(join(roots.roaming, "manager", "settings.json"), "utf8"));
      await harness.open();
      await nav(lang.settings).click();

      // Nothing changed: the page goes without a question.
      await nav(lang.home).click();
      await expect(heading(lang.home)).toBeVisible();
      await nav(lang.settings).click();

      const notifications = page.getByRole("switch", { name: lang.notifications });
      await notifications.click();
      await nav(lang.home).click();
      const question = page.getByRole("dialog", { name: lang.question });
      await expect(question).toBeVisible();
      // Closing the question stays on the page with the change.
      await page.keyboard.press("Escape");
      await expect(question).toBeHidden();
      await expect(nav(lang.home)).toBeFocused();
      await expect(heading(lang.settings)).toBeVisible();
      await expect(notifications).not.toBeChecked();

      await nav(lang.home).click();
      await question.getByRole("button", { name: lang.discard }).click();
      await expect(heading(lang.home)).toBeVisible();
      expect(harness.callsOf("update_settings")).toEqual([]);
      await nav(lang.settings).click();
      await expect(notifications).toBeChecked();

      await page.getByLabel(lang.interval).selectOption({ label: lang.hourly });
      await nav(lang.about).click();
      await question.getByRole("button", { name: lang.save }).click();
      await expect(page.getByText(lang.saved)).toBeVisible();
      await expect(heading(lang.about)).toBeVisible();
      expect(harness.callsOf("update_settings")).toEqual([
        { settings: { ...answeredSettings, language: lang.language, checkIntervalMinutes: 60 } },
      ]);
      expect(await stored()).toMatchObject({ checkIntervalMinutes: 60, notifications: true });
    });

    test("an autostart change that fails is not saved, from the form or from the leave question", async ({
      harness,
    }) => {
      const { page, roots, host } = harness;
      const nav = (name: string) => page.getByRole("navigation").getByRole("button", { name });
      const settingsFile = join(roots.roaming, "manager", "settings.json");
      const before = await readFile(settingsFile, "utf8");
      // A folder where the entry goes: the autostart entry cannot be written.
      await mkdir(join(roots.config, "autostart", "ru.durnevaro.manager.desktop", "inner"), { recursive: true });
      const failed = page.locator("[data-sonner-toast]").filter({ hasText: lang.autostartFailed });
      await harness.open();
      await nav(lang.settings).click();

      const autostart = page.getByRole("switch", { name: lang.autostart });
      await autostart.click();
      await page.getByRole("button", { name: lang.save }).click();
      await expect(failed).toHaveCount(1);
      // The edit stays to be changed or saved again; nothing was recorded.
      await expect(autostart).toBeChecked();
      await expect(page.getByRole("button", { name: lang.save })).toBeEnabled();
      expect(await readFile(settingsFile, "utf8")).toBe(before);
      expect(await host.invoke("get_settings", {})).toMatchObject({ ok: true, value: { autostart: false } });

      await nav(lang.home).click();
      const question = page.getByRole("dialog", { name: lang.question });
      await question.getByRole("button", { name: lang.save }).click();
      await expect(failed).toHaveCount(2);
      await expect(question).toBeVisible();
      expect(await readFile(settingsFile, "utf8")).toBe(before);

      await question.getByRole("button", { name: lang.discard }).click();
      await expect(page.getByRole("heading", { level: 1, name: lang.home })).toBeVisible();
      await nav(lang.settings).click();
      await expect(autostart).not.toBeChecked();
      expect(JSON.parse(await readFile(settingsFile, "utf8"))).toMatchObject({ autostart: false });
    });

    test("a profile link that arrives behind the leave question waits for the profiles page", async ({ harness }) => {
      const { page } = harness;
      const nav = (name: string) => page.getByRole("navigation").getByRole("button", { name });
      const code = "DV1.eNqrVkpJLElUsqpWykvMTVWqrQUAJdMFOQ";
      await harness.open();
      await nav(lang.settings).click();
      const notifications = page.getByRole("switch", { name: lang.notifications });
      await notifications.click();

      await arriveLink(harness, { kind: "profile", code });
      const question = page.getByRole("dialog", { name: lang.question });
      await expect(question).toBeVisible();
      // Closed, the question keeps the settings open with the change.
      await page.keyboard.press("Escape");
      await expect(question).toBeHidden();
      await expect(notifications).not.toBeChecked();
      await page.getByRole("button", { name: lang.save }).click();
      await expect(page.getByText(lang.saved)).toBeVisible();

      await nav(lang.profiles).click();
      await expect(page.getByRole("heading", { level: 1, name: lang.profiles })).toBeVisible();
      await expect(page.getByRole("textbox", { name: lang.profileCode })).toHaveValue(code);
    });
  });
}
