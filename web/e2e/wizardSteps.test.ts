// The install wizard's step bar in the smallest window the manager is used in
// (800×600), in both languages: one row of four equal boxes, each holding its
// number and its label on one line.
import { join } from "node:path";

import { answeredSettings, expect, test } from "./fixtures";
import { addClient, writeClientFolder } from "./gameClients";

for (const lang of [
  { language: "ru", install: "Установить модпак", steps: "Шаги установки" },
  { language: "en", install: "Install the modpack", steps: "Installation steps" },
] as const) {
  test.describe(`in ${lang.language}`, () => {
    test.use({ savedSettings: { ...answeredSettings, language: lang.language } });

    test("the step bar keeps one row of equal boxes that hold their labels at 800×600", async ({
      harness,
    }, testInfo) => {
      const { page, roots } = harness;
      await page.setViewportSize({ width: 800, height: 600 });
      const folder = join(roots.base, "Games", "Tanki");
      await writeClientFolder(folder);
      await addClient(harness.host, folder);
      await harness.open();
      await page.getByRole("button", { name: lang.install }).click();
      const bar = page.getByRole("navigation", { name: lang.steps });
      await expect(bar.getByRole("button")).toHaveCount(4);
      // Kept with the results, to look at.
      await bar.screenshot({ path: testInfo.outputPath(`steps-${lang.language}.png`) });

      const boxes = await bar.getByRole("button").evaluateAll((buttons) =>
        buttons.map((button) => {
          const box = button.getBoundingClientRect();
          const label = button.querySelector(".install-steps__label") as HTMLElement;
          const text = label.getBoundingClientRect();
          return {
            top: box.top,
            width: box.width,
            height: box.height,
            fits: label.scrollWidth <= label.clientWidth && text.right <= box.right && text.left >= box.left,
            lines: Math.round(text.height / parseFloat(getComputedStyle(label).lineHeight)),
          };
        }),
      );
      for (const box of boxes) {
        expect(box).toEqual({
          top: boxes[0].top,
          width: expect.closeTo(boxes[0].width, 0),
          height: boxes[0].height,
          fits: true,
          lines: 1,
        });
      }
    });
  });
}
