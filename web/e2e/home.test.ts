// The home page against the host and the test release service: a client with
// modpack 2.4.0 installed, the service offering 2.5.0 for its game version; the
// check finds it, Update installs it and the card turns current. It skips itself
// while the release service program is not built or the host does not answer
// the update commands yet.
import { createHash } from "node:crypto";
import { access, readFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

import { answeredSettings, expect, test, type Harness } from "./fixtures";
import { addClient, missingCommands, writeClientFolder, writeInstalledModpack } from "./gameClients";

interface ReleaseFolder {
  gameVersion: string;
  version: string;
  catalog: object;
  packages: Record<string, Buffer>;
}

interface ReleaseService {
  url: string;
  publicKeyFile: string;
  stop(): Promise<void>;
}

type ReleaseServiceModule = {
  startReleaseService(options: { releases: ReleaseFolder[] }): Promise<ReleaseService>;
};

const here = dirname(fileURLToPath(import.meta.url));

function releaseServiceProgram(): string {
  const named = process.env.VELKARO_RELEASE_SERVICE;
  if (named) return resolve(process.env.INIT_CWD ?? process.cwd(), named);
  return join(here, "..", "..", "build", "tests", "velkaro-test-release-service");
}

/** The launcher module, or null while it or its program is not there. */
async function releaseServiceModule(): Promise<ReleaseServiceModule | null> {
  const launcher = join(here, "releaseService.ts");
  if (!existsSync(launcher) || !existsSync(releaseServiceProgram())) return null;
  // Loaded by address so that this file also loads where the launcher is absent.
  return (await import(pathToFileURL(launcher).href)) as ReleaseServiceModule;
}

const exists = (path: string) =>
  access(path).then(
    () => true,
    () => false,
  );

const gameVersion = "1.36.0.1";
const newPackage = "velkaro.crosshair_1.1.mtmod";
const newBytes = Buffer.from("crosshair package of 2.5.0");
const sha256 = (bytes: Buffer) => createHash("sha256").update(bytes).digest("hex");

// The installed 2.4.0 carries the crosshair 1.0; the release brings its 1.1.
const release: ReleaseFolder = {
  gameVersion,
  version: "2.5.0",
  catalog: {
    schemaVersion: 1,
    modpackVersion: "2.5.0",
    categories: [{ id: "battle", title: { ru: "Бой", en: "Battle" } }],
    components: [
      {
        id: "crosshair",
        packageId: "velkaro.crosshair",
        version: "1.1",
        file: newPackage,
        category: "battle",
        title: { ru: "Прицел", en: "Crosshair" },
        sha256: sha256(newBytes),
        size: newBytes.length,
      },
    ],
    dependencies: [],
  },
  packages: { [newPackage]: newBytes },
};

test.use({
  savedSettings: answeredSettings,
  hostLaunch: async ({}, use, testInfo) => {
    const launcher = await releaseServiceModule();
    testInfo.skip(launcher === null, "the test release service is not built");
    const service = await (launcher as ReleaseServiceModule).startReleaseService({ releases: [release] });
    try {
      await use({ args: ["--release-public-key", service.publicKeyFile], env: { VELKARO_API_URL: service.url } });
    } finally {
      await service.stop();
    }
  },
});

const toast = (harness: Harness, text: string) => harness.page.locator("[data-sonner-toast]").filter({ hasText: text });

test("a newer release is found, Update installs it and the card turns current", async ({ harness }) => {
  const missing = await missingCommands(harness.host, ["get_patch_report", "update_modpack"]);
  test.skip(missing.length > 0, `the host does not answer ${missing.join(", ")} yet`);
  const { page } = harness;
  const folder = join(harness.roots.base, "Games", "Tanki");
  await writeClientFolder(folder);
  const client = await addClient(harness.host, folder);
  expect(client.version).toBe(gameVersion);
  const installed = await writeInstalledModpack(harness.roots, client);

  await harness.open();
  await expect(page.getByRole("heading", { level: 1, name: "Главная" })).toBeVisible();
  const updates = page.getByRole("region", { name: "Обновления" });
  const modpack = page.getByRole("region", { name: "Модпак" });
  await expect(modpack.getByText("Версия модпака 2.4.0")).toBeVisible();

  await updates.getByRole("button", { name: "Проверить сейчас" }).click();
  await expect(updates.getByText("Доступна версия модпака 2.5.0")).toBeVisible();
  await expect(updates.getByText(/^Проверено /)).toBeVisible();

  await updates.getByRole("button", { name: "Обновить модпак" }).click();
  await expect(toast(harness, "Модпак обновлён")).toBeVisible();
  expect(harness.callsOf("update_modpack")).toEqual([{ clientPath: client.path }]);
  await expect(updates.getByText("Всё актуально")).toBeVisible();
  await expect(updates.getByText(`Модпак 2.5.0 работает с клиентом ${gameVersion}.`)).toBeVisible();
  await expect(updates.getByRole("button", { name: "Обновить модпак" })).toHaveCount(0);
  await expect(modpack.getByText("Версия модпака 2.5.0")).toBeVisible();

  // The release's package replaced the installed one of the same component.
  expect(await readFile(join(client.modsDir, newPackage))).toEqual(newBytes);
  expect(await exists(installed.packageFile)).toBe(false);
});
