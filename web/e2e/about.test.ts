import { chmod, mkdir, readdir, readFile } from "node:fs/promises";
import { join } from "node:path";

import { answeredSettings, expect, test } from "./fixtures";
import { put } from "./files";

test.use({ savedSettings: answeredSettings });

test("the logs are collected into an archive on the desktop and shown in its folder", async ({ harness }) => {
  const { page, roots } = harness;
  const desktop = join(roots.home, "Desktop");
  await mkdir(desktop);
  // The file manager is the window's business; the test bridge stands in for it.
  harness.answer("reveal_path", () => ({ ok: true, value: null }));
  await harness.open();
  await page.getByRole("button", { name: "О программе" }).click();

  await expect(page.getByText("Версия 0.1.0")).toBeVisible();
  const folders = page.getByRole("region", { name: "Папки с данными" });
  await expect(folders.getByText(roots.state, { exact: true })).toBeVisible();
  await expect(folders.getByText(roots.roaming, { exact: true })).toBeVisible();

  await page.getByRole("button", { name: "Собрать логи" }).click();
  const toast = page.locator("[data-sonner-toast]").filter({ hasText: "Архив с логами сохранён" });
  await expect(toast).toBeVisible();

  const [archive] = await readdir(desktop);
  expect(archive).toMatch(/^velkaro-logs-\d{8}-\d{6}\.zip$/);
  const path = join(desktop, archive);
  await expect(toast.getByText(path)).toBeVisible();
  const bytes = await readFile(path);
  expect(bytes.subarray(0, 2).toString("latin1")).toBe("PK");
  // The manager's own log and its settings are inside.
  expect(bytes.includes(Buffer.from("manager/settings.json"))).toBe(true);

  await toast.getByRole("button", { name: "Показать в папке" }).click();
  await expect.poll(() => harness.callsOf("reveal_path")).toEqual([{ path }]);
});

test("without a desktop folder the archive goes to the home folder, and the toast says no desktop", async ({
  harness,
}) => {
  const { page, roots } = harness;
  await harness.open();
  await page.getByRole("button", { name: "О программе" }).click();
  await page.getByRole("button", { name: "Собрать логи" }).click();
  const toast = page.locator("[data-sonner-toast]").filter({ hasText: "Архив с логами сохранён" });
  await expect(toast).toBeVisible();
  await expect(toast).not.toContainText("рабоч");
  const archive = (await readdir(roots.home)).find((name) => name.startsWith("velkaro-logs-"));
  expect(archive).toMatch(/^velkaro-logs-\d{8}-\d{6}\.zip$/);
  await expect(toast.getByText(join(roots.home, archive!))).toBeVisible();
});

test("the manager's update is offered, installed and followed by a restart", async ({ harness }) => {
  const { page } = harness;
  let offer: unknown = null;
  harness.answer("plugin:updater|check", () => ({ ok: true, value: offer }));
  harness.answer("plugin:updater|download_and_install", () => ({ ok: true, value: null }));
  harness.answer("plugin:process|restart", () => ({ ok: true, value: null }));
  harness.answer("plugin:resources|close", () => ({ ok: true, value: null }));
  harness.answer("plugin:opener|open_url", () => ({ ok: true, value: null }));
  await harness.open();
  await page.getByRole("button", { name: "О программе" }).click();

  const block = page.getByRole("region", { name: "Обновления менеджера" });
  await expect(block.getByText("Установлена последняя версия")).toBeVisible();
  await expect(block.getByRole("button", { name: "Установить и перезапустить" })).toHaveCount(0);

  offer = { rid: 7, version: "0.2.0", currentVersion: "0.1.0", date: null, body: null };
  await block.getByRole("button", { name: "Проверить" }).click();
  await expect(block.getByText("Доступна версия 0.2.0")).toBeVisible();
  await block.getByRole("button", { name: "Установить и перезапустить" }).click();
  await expect.poll(() => harness.callsOf("plugin:process|restart")).toEqual([{}]);
  expect(harness.callsOf("plugin:updater|download_and_install")).toEqual([{ rid: 7 }]);

  // The maker's site opens through the opener, never in the web view.
  const address = page.url();
  await page.getByRole("link", { name: "Сайт durnevaro.ru" }).click();
  await page.getByRole("link", { name: "Страница мода" }).click();
  await expect
    .poll(() => harness.callsOf("plugin:opener|open_url"))
    .toEqual([{ url: "https://durnevaro.ru" }, { url: "https://durnevaro.ru/mod" }]);
  expect(page.url()).toBe(address);
  expect(page.context().pages()).toHaveLength(1);
});

test("a check the platform refuses shows that it failed", async ({ harness }) => {
  const { page } = harness;
  // The host has no updater: its answer is the refusal the page must survive.
  await harness.open();
  await page.getByRole("button", { name: "О программе" }).click();
  const block = page.getByRole("region", { name: "Обновления менеджера" });
  await expect(block.getByText("Не удалось проверить обновления менеджера")).toBeVisible();
  await block.getByRole("button", { name: "Проверить" }).click();
  await expect.poll(() => harness.callsOf("plugin:updater|check").length).toBe(2);
  await expect(block.getByText("Не удалось проверить обновления менеджера")).toBeVisible();
});

test.describe("on a desktop whose opener fails", () => {
  // No session bus, no folder handler GIO would know of, and an xdg-open that finds no
  // method, as on a bare desktop: the host's own reveal fails at the opener.
  test.use({
    hostLaunch: async ({ roots }, use) => {
      const bin = join(roots.base, "bin");
      await put(join(bin, "xdg-open"), "#!/bin/sh\nexit 3\n");
      await chmod(join(bin, "xdg-open"), 0o755);
      await mkdir(join(roots.base, "no-data"));
      await use({
        args: [],
        env: {
          VELKARO_API_URL: "http://127.0.0.1:9",
          PATH: `${bin}:/usr/bin:/bin`,
          XDG_DATA_DIRS: join(roots.base, "no-data"),
        },
      });
    },
  });

  test("a failed Show in folder says the folder could not be opened and names it", async ({ harness }) => {
    const { page, roots } = harness;
    const desktop = join(roots.home, "Desktop");
    await mkdir(desktop);
    await harness.open();
    await page.getByRole("button", { name: "О программе" }).click();
    await page.getByRole("button", { name: "Собрать логи" }).click();
    const collected = page.locator("[data-sonner-toast]").filter({ hasText: "Архив с логами сохранён" });
    await collected.getByRole("button", { name: "Показать в папке" }).click();

    const failed = page.locator('[data-sonner-toast][data-type="error"]');
    await expect(failed).toBeVisible();
    await expect(failed.getByText("Не удалось открыть папку")).toBeVisible();
    await expect(failed.getByText(desktop, { exact: true })).toBeVisible();
    await expect(failed.getByText("Недопустимая папка")).toHaveCount(0);
    const [archive] = await readdir(desktop);
    expect(harness.callsOf("reveal_path")).toEqual([{ path: join(desktop, archive) }]);
  });
});

// The offered version with its date and notes; a failed install names the step that
// failed, with Retry and the logs at hand.
for (const lang of [
  {
    language: "ru",
    about: "О программе",
    block: "Обновления менеджера",
    available: "Доступна версия 0.2.0",
    released: /^Выпущена .*2026/,
    notes: "Что нового",
    install: "Установить и перезапустить",
    failed: {
      download: "Не удалось скачать обновление.",
      signature: "Скачанное обновление не прошло проверку подписи и не установлено.",
      install: "Обновление скачано, но не установилось поверх файла программы.",
    },
    retry: "Повторить",
    logs: "Собрать логи",
    collected: "Архив с логами сохранён",
  },
  {
    language: "en",
    about: "About",
    block: "Manager updates",
    available: "Version 0.2.0 is available",
    released: /^Released .*2026/,
    notes: "What is new",
    install: "Install and restart",
    failed: {
      download: "The update could not be downloaded.",
      signature: "The downloaded update failed its signature check and was not installed.",
      install: "The update was downloaded but could not be installed over the program file.",
    },
    retry: "Retry",
    logs: "Collect logs",
    collected: "The log archive is saved",
  },
] as const) {
  test.describe(`in ${lang.language}`, () => {
    test.use({ savedSettings: { ...answeredSettings, language: lang.language } });

    test("the offered update shows its date and notes, and a failed install says which step failed", async ({
      harness,
    }) => {
      const { page, roots } = harness;
      await mkdir(join(roots.home, "Desktop"));
      // The updater is the window's plugin: the test bridge answers as it does.
      const failures = [
        { code: "http", message: "download: HTTP status 404 for https://durnevaro.ru/manager", reason: "download" },
        {
          code: "signature_invalid",
          message: "signature: update signature: the signature does not verify",
          reason: "signature",
        },
        { code: "io", message: "install: Is a directory at path /usr/bin/velkaro-manager", reason: "install" },
      ];
      harness.answer("plugin:updater|check", () => ({
        ok: true,
        value: {
          rid: 4,
          version: "0.2.0",
          currentVersion: "0.1.0",
          date: "2026-01-10T12:00:00Z",
          body: "Faster checks\nA new tray icon",
        },
      }));
      harness.answer("plugin:updater|download_and_install", () => {
        const failure = failures.shift();
        return failure === undefined ? { ok: true, value: null } : { ok: false, error: failure };
      });
      harness.answer("plugin:process|restart", () => ({ ok: true, value: null }));
      await harness.open();
      await page.getByRole("button", { name: lang.about }).click();

      const block = page.getByRole("region", { name: lang.block });
      await expect(block.getByText(lang.available)).toBeVisible();
      await expect(block.getByText(lang.released)).toBeVisible();
      await expect(block.getByRole("heading", { name: lang.notes })).toBeVisible();
      await expect(block.getByText("Faster checks")).toBeVisible();

      await block.getByRole("button", { name: lang.install }).click();
      await expect(block.getByText(lang.failed.download)).toBeVisible();
      // The install button went with the failure: Retry holds focus, and again after a retry fails.
      const retry = block.getByRole("button", { name: lang.retry });
      await expect(retry).toBeFocused();
      await block.getByRole("button", { name: lang.logs }).click();
      await expect(page.locator("[data-sonner-toast]").filter({ hasText: lang.collected })).toBeVisible();
      await retry.click();
      await expect(block.getByText(lang.failed.signature)).toBeVisible();
      await expect(retry).toBeFocused();
      await block.getByRole("button", { name: lang.retry }).click();
      await expect(block.getByText(lang.failed.install)).toBeVisible();
      expect(harness.callsOf("plugin:process|restart")).toEqual([]);

      await block.getByRole("button", { name: lang.retry }).click();
      await expect.poll(() => harness.callsOf("plugin:process|restart")).toEqual([{}]);
      expect(harness.callsOf("plugin:updater|download_and_install")).toEqual(Array(4).fill({ rid: 4 }));
    });
  });
}
