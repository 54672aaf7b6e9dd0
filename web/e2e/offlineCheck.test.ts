// Check now while the release service is down, for an installed client whose game
// has not moved: the patch card says the server could not be reached instead of
// "Everything is current".
import { join } from "node:path";

import { answeredSettings, expect, test as base } from "./fixtures";
import { addClient, writeClientFolder, writeInstalledModpack } from "./gameClients";
import { releaseServiceBuilt, startReleaseService, type ReleaseService } from "./releaseService";

const test = base.extend<{ releaseService: ReleaseService | null }>({
  releaseService: async ({}, use, testInfo) => {
    testInfo.skip(!releaseServiceBuilt(), "the test release service is not built");
    const service = await startReleaseService({ games: [], modes: ["down"] });
    try {
      await use(service);
    } finally {
      await service.stop();
    }
  },
});

test.use({ savedSettings: answeredSettings });

test("a check that cannot reach the service shows the offline status", async ({ harness }) => {
  const { page } = harness;
  const folder = join(harness.roots.base, "Games", "Tanki");
  await writeClientFolder(folder);
  const client = await addClient(harness.host, folder);
  await writeInstalledModpack(harness.roots, client);

  await harness.open();
  const updates = page.getByRole("region", { name: "Обновления" });
  await updates.getByRole("button", { name: "Проверить сейчас" }).click();
  await expect(updates.getByText("Сервер обновлений недоступен")).toBeVisible();
  await expect(
    updates.getByText(`Проверим ещё раз по расписанию. Компоненты клиента ${client.version} пока не тронуты.`),
  ).toBeVisible();
  await expect(updates.getByText("Всё актуально")).toHaveCount(0);
});
