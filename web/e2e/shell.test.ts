import { mkdir, readFile, rm, writeFile } from "node:fs/promises";
import { dirname, join } from "node:path";

import { answeredSettings, expect, test } from "./fixtures";

const settingsFile = (roaming: string) => join(roaming, "manager", "settings.json");

// What a fresh start saves once the question is answered without autostart.
const answered = { ...answeredSettings, language: "auto" };

test("the page starts in Russian and asks about autostart", async ({ harness }) => {
  const { page } = harness;
  const policyViolations: string[] = [];
  page.on("console", (message) => {
    if (/Content Security Policy|Refused to/i.test(message.text())) policyViolations.push(message.text());
  });
  await harness.open();

  await expect(page).toHaveTitle("Дурневаро — менеджер модпака");
  await expect(page.getByRole("dialog", { name: "Запускать менеджер при входе в систему?" })).toBeVisible();
  // Behind the modal question the sidebar is hidden from assistive technology.
  const nav = page.getByRole("navigation", { name: "Разделы", includeHidden: true });
  await expect(nav.getByRole("button", { includeHidden: true })).toHaveText([
    "Главная", "Компоненты", "Сборки", "Профили", "Бэкапы", "Настройки", "О программе",
  ]);

  // Commands without arguments are sent with an empty object.
  expect(harness.callsOf("get_settings")[0]).toEqual({});
  await expect.poll(() => harness.callsOf("take_deep_link")).toEqual([{}]);

  // The Cyrillic faces of the body font load under the page's policy.
  const cyrillicLoaded = await page.evaluate(async () => {
    await document.fonts.ready;
    await document.fonts.load('400 14px "Fira Sans"', "Главная");
    return document.fonts.check('400 14px "Fira Sans"', "Главная");
  });
  expect(cyrillicLoaded).toBe(true);
  expect(policyViolations).toEqual([]);
});

test("the autostart answer is saved through update_settings", async ({ harness }) => {
  const { page, roots } = harness;
  await harness.open();
  const prompt = page.getByRole("dialog", { name: "Запускать менеджер при входе в систему?" });
  await expect(prompt).toBeVisible();

  // The question has no close button, and Escape does not dismiss it.
  await expect(prompt.getByRole("button")).toHaveText(["Готово"]);
  await page.keyboard.press("Escape");
  await expect(prompt).toBeVisible();

  const box = prompt.getByRole("checkbox", { name: "Запускать при входе в систему" });
  await expect(box).toBeChecked();
  await box.click();
  await prompt.getByRole("button", { name: "Готово" }).click();
  await expect(prompt).toBeHidden();

  const saved = JSON.parse(await readFile(settingsFile(roots.roaming), "utf8"));
  expect(saved).toEqual(answered);
  expect(harness.callsOf("update_settings")).toEqual([{ settings: answered }]);
});

test("a failed save shows the text of its error code and keeps the question", async ({ harness }) => {
  const { page, roots } = harness;
  // A file where the settings' folder belongs makes the native write fail (a folder in
  // settings.json's own place would be kept aside and the save would work).
  const blocker = dirname(settingsFile(roots.roaming));
  await mkdir(roots.roaming, { recursive: true });
  await writeFile(blocker, "in the way");
  await harness.open();

  const prompt = page.getByRole("dialog", { name: "Запускать менеджер при входе в систему?" });
  await prompt.getByRole("button", { name: "Готово" }).click();
  await expect(page.getByText("Ошибка при работе с файлами")).toBeVisible();
  await expect(prompt).toBeVisible();
  // The toast is set in the page's font, not in the toast library's system one.
  const fonts = await page.evaluate(() => {
    const family = (element: Element | null) => (element ? getComputedStyle(element).fontFamily : null);
    return { page: family(document.body), toast: family(document.querySelector("[data-sonner-toast] [data-title]")) };
  });
  expect(fonts.page).toMatch(/^"Fira Sans"/);
  expect(fonts.toast).toBe(fonts.page);

  await rm(blocker);
  await prompt.getByRole("button", { name: "Готово" }).click();
  await expect(prompt).toBeHidden();
  expect(JSON.parse(await readFile(settingsFile(roots.roaming), "utf8"))).toMatchObject({ autostart: true, autostartAsked: true });
});

test.describe("with the autostart question answered", () => {
  test.use({ savedSettings: answeredSettings });

test("switching the language changes the texts without a reload", async ({ harness }) => {
  const { page } = harness;
  await page.clock.install();
  await harness.open();
  await expect(page.getByRole("button", { name: "Главная" })).toHaveAttribute("aria-current", "page");

  // The setting changes on the native side; once the cached settings are
  // stale, showing the window again fetches them.
  const changed = await harness.host.invoke("update_settings", { settings: { ...answered, language: "en" } });
  expect(changed.ok).toBe(true);
  await page.clock.fastForward("00:31");
  await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange", { bubbles: true })));

  await expect(page.getByRole("navigation", { name: "Sections" })).toBeVisible();
  await expect(page.getByRole("button", { name: "Home" })).toHaveAttribute("aria-current", "page");
  await expect(page.getByRole("button", { name: "About" })).toBeVisible();
  await expect(page.locator("html")).toHaveAttribute("lang", "en");
});

test("a deep-link event is followed by take_deep_link", async ({ harness }) => {
  const { page } = harness;
  await harness.open();
  await expect.poll(() => harness.callsOf("take_deep_link").length).toBe(1);

  // A payload that breaks its schema is dropped; a valid one makes the page take the link.
  await harness.deliver("deep-link", { kind: "mail" });
  await harness.deliver("deep-link", { kind: "open" });
  await expect.poll(() => harness.callsOf("take_deep_link").length).toBe(2);
  await page.waitForTimeout(200);
  expect(harness.callsOf("take_deep_link")).toEqual([{}, {}]);
  await expect(page.getByRole("button", { name: "Главная" })).toHaveAttribute("aria-current", "page");
});
});

test.describe("with the autostart question answered", () => {
  test.use({ savedSettings: answeredSettings });

  test("every page opens at its top, whatever the page before was scrolled to", async ({ harness }) => {
    const { page } = harness;
    // Low enough that both pages scroll.
    await page.setViewportSize({ width: 1120, height: 480 });
    await harness.open();
    const nav = page.getByRole("navigation", { name: "Разделы" });
    const main = page.locator("main");
    await nav.getByRole("button", { name: "Настройки" }).click();
    await expect(page.getByRole("heading", { level: 1, name: "Настройки" })).toBeVisible();
    const scrollToBottom = async () => {
      await main.evaluate((element) => element.scrollTo(0, element.scrollHeight));
      await expect.poll(() => main.evaluate((element) => element.scrollTop)).toBeGreaterThan(100);
    };
    await scrollToBottom();

    for (const [entry, heading] of [
      ["О программе", "О программе"],
      ["Настройки", "Настройки"],
    ]) {
      await nav.getByRole("button", { name: entry }).click();
      await expect(page.getByRole("heading", { level: 1, name: heading })).toBeInViewport();
      expect(await main.evaluate((element) => element.scrollTop)).toBe(0);
      await scrollToBottom();
    }
  });
});
