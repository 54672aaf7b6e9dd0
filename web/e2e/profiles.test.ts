// The profiles page against the host's profile commands: a profile saved in one
// client travels by its code, through an application link, into a second client
// and is applied there.
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { inflateSync } from "node:zlib";

import { answeredSettings, expect, test } from "./fixtures";
import { addClient, writeClientFolder } from "./gameClients";
import { put } from "./files";
import { arriveLink } from "./links";

test.use({
  savedSettings: {
    autostart: false,
    autostartAsked: true,
    notifications: true,
    autoMigrate: true,
    checkIntervalMinutes: 30,
    language: "ru",
    selectedClient: null,
    manualClients: [],
  },
});

const settingsOf = (client: string) => join(client, "mods", "configs", "velkaro");

/** The payload a code carries: URL-safe base64 of a zlib stream after "DV1.". */
function payloadOf(code: string): unknown {
  return JSON.parse(inflateSync(Buffer.from(code.slice(4), "base64url")).toString("utf8"));
}

test("a profile is saved, shared by its code, imported from a link into another client and applied", async ({
  harness,
  context,
  server,
}) => {
  const { page, roots, host } = harness;
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
  const first = join(roots.base, "Games", "Tanki");
  const second = join(roots.base, "Games", "Tanki-2");
  await writeClientFolder(first);
  await writeClientFolder(second);
  await put(
    join(settingsOf(first), "config.json"),
    JSON.stringify({ zoom: 3, theme: "dark", server_url: "https://a.example", bind_code: "A-1", send_stats: true }),
  );
  await put(join(settingsOf(first), "components.json"), JSON.stringify({ crosshair: { size: 2, color: "red" } }));
  // The second client's files are the newer ones: its own settings are the current ones there.
  await put(
    join(settingsOf(second), "config.json"),
    JSON.stringify({ zoom: 1, theme: "light", server_url: "https://b.example", bind_code: "B-2", upload_replays: false }),
  );
  await put(join(settingsOf(second), "components.json"), JSON.stringify({ crosshair: { size: 1, shape: "dot" } }));
  await addClient(host, second);
  await addClient(host, first);

  await harness.open();
  await page.getByRole("navigation", { name: "Разделы" }).getByRole("button", { name: "Профили" }).click();
  const list = page.getByRole("region", { name: "Профили" });
  const rows = list.getByRole("listitem");
  const toast = (text: string) => page.locator("[data-sonner-toast]").filter({ hasText: text });
  await expect(list.getByText("Профилей пока нет")).toBeVisible();

  // Save the first client's settings.
  const saveCard = page.getByRole("region", { name: "Сохранить текущие настройки" });
  await saveCard.getByRole("textbox", { name: "Название" }).fill("  Турнир  ");
  await saveCard.getByRole("button", { name: "Сохранить профиль" }).click();
  await expect(toast("Профиль сохранён")).toBeVisible();
  await expect(saveCard.getByRole("textbox", { name: "Название" })).toHaveValue("");
  await expect(rows).toHaveCount(1);
  await expect(rows.first()).toHaveAttribute("aria-current", "true");
  await expect(rows.first().getByText("Активен")).toBeVisible();
  await expect(list.getByText("1 из 12")).toBeVisible();
  expect(harness.callsOf("save_profile")).toEqual([{ clientPath: first, name: "Турнир" }]);

  // Share its code: the private keys stay behind.
  await page.getByRole("group", { name: "Турнир" }).getByRole("button", { name: "Скопировать код" }).click();
  await expect(toast("Код профиля скопирован")).toBeVisible();
  const code = await page.evaluate(() => navigator.clipboard.readText());
  expect(code).toMatch(/^DV1\.[A-Za-z0-9_-]+$/);
  expect(payloadOf(code)).toEqual({
    data: { components: { crosshair: { color: "red", size: 2 } }, config: { theme: "dark", zoom: 3 } },
    name: "Турнир",
  });

  // Switch to the second client.
  await page.getByRole("navigation", { name: "Разделы" }).getByRole("button", { name: "Настройки" }).click();
  await page.getByLabel("Клиент", { exact: true }).selectOption(second);
  await expect.poll(() => harness.callsOf("select_client")).toEqual([{ path: second }]);
  // Switched once the page has the answer: until then the first client is still the chosen one.
  await harness.answersTaken("select_client", 1);

  // The link durnevaro://profile/<code>/ arrives: the page opens with the code in the import form.
  await arriveLink(harness, { kind: "profile", code });
  await expect(page.getByRole("heading", { level: 1, name: "Профили" })).toBeVisible();
  const importCard = page.getByRole("region", { name: "Импорт кода" });
  const codeField = importCard.getByRole("textbox", { name: "Код профиля" });
  await expect(codeField).toHaveValue(code);
  await expect(importCard.getByText("Код профиля из ссылки вставлен — проверьте и импортируйте")).toBeVisible();
  // Nothing is imported until the user asks.
  expect(harness.callsOf("import_profile")).toEqual([]);
  await importCard.getByRole("textbox", { name: "Название (необязательно)" }).fill("Из ссылки");
  await importCard.getByRole("button", { name: "Импортировать" }).click();
  await expect(toast("Профиль импортирован")).toBeVisible();
  await expect(codeField).toHaveValue("");
  expect(harness.callsOf("import_profile")).toEqual([{ clientPath: second, code, name: "Из ссылки" }]);

  // The imported profile is the last one, not active; apply it.
  const imported = page.getByRole("group", { name: "Из ссылки" });
  await expect(rows.last()).toContainText("Из ссылки");
  await expect(rows.last()).not.toHaveAttribute("aria-current", "true");
  await imported.getByRole("button", { name: "Применить" }).click();
  await expect(toast("Профиль применён")).toBeVisible();
  await expect(rows.last()).toHaveAttribute("aria-current", "true");
  await expect(imported.getByRole("button", { name: "Применить" })).toBeDisabled();

  // The second client's settings took the profile's values; its private keys are its own.
  expect(JSON.parse(await readFile(join(settingsOf(second), "config.json"), "utf8"))).toEqual({
    zoom: 3,
    theme: "dark",
    server_url: "https://b.example",
    bind_code: "B-2",
    upload_replays: false,
  });
  expect(JSON.parse(await readFile(join(settingsOf(second), "components.json"), "utf8"))).toEqual({
    crosshair: { size: 2, color: "red", shape: "dot" },
  });
  const store = JSON.parse(await readFile(join(settingsOf(second), "profiles.json"), "utf8")) as {
    active: string;
    profiles: { id: string; name: string }[];
  };
  expect(store.profiles.find((p) => p.id === store.active)?.name).toBe("Из ссылки");
  // The first client is untouched.
  expect(JSON.parse(await readFile(join(settingsOf(first), "config.json"), "utf8")).server_url).toBe(
    "https://a.example",
  );
});

test("a bad code is refused by the page or by the host, and nothing changes", async ({ harness }) => {
  const { page, roots, host } = harness;
  const folder = join(roots.base, "Games", "Tanki");
  await writeClientFolder(folder);
  await addClient(host, folder);
  await harness.open();
  await page.getByRole("navigation", { name: "Разделы" }).getByRole("button", { name: "Профили" }).click();
  const importCard = page.getByRole("region", { name: "Импорт кода" });
  const codeField = importCard.getByRole("textbox", { name: "Код профиля" });
  const submit = importCard.getByRole("button", { name: "Импортировать" });

  await codeField.fill("dv1.abc");
  await submit.click();
  await expect(importCard.getByRole("alert")).toHaveText("Код начинается с DV1.");
  expect(harness.callsOf("import_profile")).toEqual([]);

  // A depth bomb behind a valid prefix: the host says profile_code.
  const { deflateSync } = await import("node:zlib");
  const bomb = `DV1.${deflateSync(`{"data":{"config":{"a":${"[".repeat(5000)}${"]".repeat(5000)}}}}`).toString("base64url")}`;
  await codeField.fill(bomb);
  await submit.click();
  await expect(page.locator("[data-sonner-toast]").filter({ hasText: "Это не код профиля «Дурневаро»" })).toBeVisible();
  await expect(codeField).toHaveValue(bomb);
  await expect(page.getByRole("region", { name: "Профили" }).getByText("Профилей пока нет")).toBeVisible();
});

// A code of a profile in the list, imported again, adds no twin and says so.
for (const lang of [
  {
    language: "ru",
    nav: ["Разделы", "Профили"],
    importCard: "Импорт кода",
    code: "Код профиля",
    name: "Название (необязательно)",
    import: "Импортировать",
    alreadyThere: "Этот профиль уже есть в списке",
    imported: "Профиль импортирован",
  },
  {
    language: "en",
    nav: ["Sections", "Profiles"],
    importCard: "Import a code",
    code: "Profile code",
    name: "Name (optional)",
    import: "Import",
    alreadyThere: "This profile is already in the list",
    imported: "Profile imported",
  },
] as const) {
  test.describe(`in ${lang.language}`, () => {
    test.use({ savedSettings: { ...answeredSettings, language: lang.language } });

    test("a profile imported again adds nothing and is said to be there already", async ({ harness }) => {
      const { page, roots, host } = harness;
      const folder = join(roots.base, "Games", "Tanki");
      await writeClientFolder(folder);
      await put(join(settingsOf(folder), "config.json"), JSON.stringify({ zoom: 3 }));
      await addClient(host, folder);
      const saved = (await host.invoke("save_profile", { clientPath: folder, name: "Турнир" })) as {
        value: { profiles: { id: string }[] };
      };
      const code = ((await host.invoke("export_profile", { clientPath: folder, id: saved.value.profiles[0].id })) as {
        value: string;
      }).value;
      const stored = await readFile(join(settingsOf(folder), "profiles.json"), "utf8");
      const toast = (text: string) => page.locator("[data-sonner-toast]").filter({ hasText: text });
      await harness.open();
      await page.getByRole("navigation", { name: lang.nav[0] }).getByRole("button", { name: lang.nav[1] }).click();
      const rows = page.getByRole("region", { name: lang.nav[1] }).getByRole("listitem");
      await expect(rows).toHaveCount(1);
      const card = page.getByRole("region", { name: lang.importCard });

      await card.getByRole("textbox", { name: lang.code }).fill(code);
      await card.getByRole("button", { name: lang.import }).click();
      await expect(toast(lang.alreadyThere)).toBeVisible();
      await expect(toast(lang.imported)).toHaveCount(0);
      await expect(rows).toHaveCount(1);
      expect(await readFile(join(settingsOf(folder), "profiles.json"), "utf8")).toBe(stored);

      // Under a name of its own it is another profile.
      await card.getByRole("textbox", { name: lang.code }).fill(code);
      await card.getByRole("textbox", { name: lang.name }).fill("Вечер");
      await card.getByRole("button", { name: lang.import }).click();
      await expect(toast(lang.imported)).toBeVisible();
      await expect(rows).toHaveCount(2);
    });
  });
}
