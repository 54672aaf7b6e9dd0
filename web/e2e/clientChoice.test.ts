// The profiles and backups pages without a chosen client: they say so and offer the
// client picker, and once a folder is chosen they show that client's lists.
import { join } from "node:path";

import { answeredSettings, expect, test } from "./fixtures";
import { writeClientFolder } from "./gameClients";

const texts = {
  ru: {
    sections: "Разделы",
    none: "Клиент не выбран",
    picker: "Клиент",
    add: "Выбрать папку…",
    added: "Клиент добавлен",
    pages: { profiles: ["Профили", "Профилей пока нет"], backups: ["Бэкапы", "Снимков пока нет"] },
  },
  en: {
    sections: "Sections",
    none: "No client selected",
    picker: "Client",
    add: "Choose a folder…",
    added: "Client added",
    pages: { profiles: ["Profiles", "No profiles yet"], backups: ["Backups", "No snapshots yet"] },
  },
} as const;

for (const language of ["ru", "en"] as const) {
  const lang = texts[language];
  test.describe(`in ${language}`, () => {
    test.use({ savedSettings: { ...answeredSettings, language } });

    for (const page of ["profiles", "backups"] as const) {
      const [nav, empty] = lang.pages[page];
      test(`${page} without a client offer the client picker`, async ({ harness }) => {
        const folder = join(harness.roots.base, "Games", "Tanki");
        await writeClientFolder(folder);
        harness.answer("plugin:dialog|open", () => ({ ok: true, value: folder }));
        await harness.open();
        await harness.page.getByRole("navigation", { name: lang.sections }).getByRole("button", { name: nav }).click();

        const main = harness.page.getByRole("main");
        await expect(main.getByText(lang.none)).toBeVisible();
        await expect(main.getByLabel(lang.picker, { exact: true })).toBeDisabled();
        await main.getByRole("button", { name: lang.add }).click();
        await expect(harness.page.locator("[data-sonner-toast]").filter({ hasText: lang.added })).toBeVisible();
        await expect(main.getByText(empty)).toBeVisible();
        await expect(main.getByText(lang.none)).toHaveCount(0);
        await expect(main.getByLabel(lang.picker, { exact: true })).toHaveCount(0);
        expect(harness.callsOf("add_client")).toEqual([{ path: folder }]);
      });
    }
  });
}
