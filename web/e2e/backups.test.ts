// The backups page against the host's snapshot commands. Until the host has
// them, each flow skips itself: the check runs against the host, so the flows
// start running as soon as the commands answer.
import { readdir, readFile, rm, writeFile } from "node:fs/promises";
import { join } from "node:path";

import { answeredSettings, expect, test, type Harness } from "./fixtures";
import {
  addClient,
  missingCommands,
  writeClientFolder,
  writeInstalledModpack,
  type InstalledModpack,
  type ListedClient,
} from "./gameClients";
import { exists } from "./files";

test.use({ savedSettings: answeredSettings });

async function installedClient(harness: Harness, needs: string[]): Promise<{ client: ListedClient; modpack: InstalledModpack }> {
  const missing = await missingCommands(harness.host, needs);
  test.skip(missing.length > 0, `the host does not answer ${missing.join(", ")} yet`);
  const folder = join(harness.roots.base, "Games", "Tanki");
  await writeClientFolder(folder);
  const client = await addClient(harness.host, folder);
  const modpack = await writeInstalledModpack(harness.roots, client);
  return { client, modpack };
}

async function openBackups(harness: Harness) {
  await harness.open();
  await harness.page.getByRole("button", { name: "Бэкапы" }).click();
  await expect(harness.page.getByRole("heading", { level: 1, name: "Бэкапы" })).toBeVisible();
}

test("without a client, Take a snapshot is disabled and looks it", async ({ harness }) => {
  await openBackups(harness);
  const take = harness.page.getByRole("button", { name: "Сделать снимок" });
  await expect(take).toBeDisabled();
  // Plain like a secondary button, not a dimmed accent that still reads as live.
  await expect(take).toHaveCSS("background-color", "rgb(39, 39, 44)");
  await expect(take).toHaveCSS("color", "rgb(163, 163, 173)");
});

test("a snapshot is taken, rolled back to and deleted", async ({ harness }) => {
  const { client, modpack } = await installedClient(harness, [
    "list_snapshots",
    "create_snapshot",
    "restore_snapshot",
    "delete_snapshot",
  ]);
  const { page } = harness;
  await openBackups(harness);
  const list = page.getByRole("region", { name: "Бэкапы" });
  await expect(list.getByText("Снимков пока нет")).toBeVisible();

  // No confirmation before a snapshot.
  await page.getByRole("button", { name: "Сделать снимок" }).click();
  await expect(page.getByText("Снимок готов")).toBeVisible();
  const row = list.getByRole("listitem");
  await expect(row).toHaveCount(1);
  await expect(row.getByText(/^Ручной · [\d,]+ кБ · Файлы модпака · /)).toBeVisible();
  expect(harness.callsOf("create_snapshot")).toEqual([{ clientPath: client.path }]);

  // The mod pack's package goes and its settings change; the rollback brings both back.
  await rm(modpack.packageFile);
  await writeFile(modpack.configFile, '{"crosshair":"new"}');
  await row.getByRole("button", { name: "Откатить" }).click();
  const restore = page.getByRole("alertdialog", { name: /^Откатить к снимку от .+\?$/ });
  await restore.getByRole("button", { name: "Откатить" }).click();
  await expect(page.getByText("Откат выполнен")).toBeVisible();
  expect(await readFile(modpack.packageFile, "utf8")).toBe("crosshair package");
  expect(await readFile(modpack.configFile, "utf8")).toBe('{"crosshair":"old"}');
  // The question is answered: it closes, and the row stays.
  await expect(restore).toBeHidden();
  await expect(row).toHaveCount(1);

  // Deleted, a snapshot hands focus to the row left, the last one to the list.
  await page.getByRole("button", { name: "Сделать снимок" }).click();
  await expect(row).toHaveCount(2);
  const remove = page.getByRole("alertdialog", { name: /^Удалить снимок от .+\?$/ });
  await row.first().getByRole("button", { name: "Удалить" }).click();
  await remove.getByRole("button", { name: "Удалить" }).click();
  await expect(row).toHaveCount(1);
  await expect(row.getByRole("button", { name: "Откатить" })).toBeFocused();
  await row.getByRole("button", { name: "Удалить" }).click();
  await remove.getByRole("button", { name: "Удалить" }).click();
  await expect(page.getByText("Снимок удалён").first()).toBeVisible();
  await expect(remove).toBeHidden();
  await expect(list.getByText("Снимков пока нет")).toBeVisible();
  await expect(list).toBeFocused();
  expect(await readdir(join(modpack.stateDir, "backups"))).toEqual([]);
});

test("the modpack is removed without a rollback", async ({ harness }) => {
  const { client, modpack } = await installedClient(harness, ["list_snapshots", "get_installation", "uninstall_modpack"]);
  const { page } = harness;
  await writeFile(modpack.configFile, '{"crosshair":"new"}');
  await openBackups(harness);

  const card = page.getByRole("region", { name: "Удаление модпака" });
  // Without snapshots there is nothing to roll back to.
  await expect(card.getByRole("checkbox", { name: "Откатить к последнему снимку" })).toBeDisabled();
  await card.getByRole("button", { name: "Удалить модпак" }).click();
  const confirm = page.getByRole("alertdialog", { name: "Удалить модпак из этого клиента?" });
  await confirm.getByRole("button", { name: "Удалить модпак" }).click();

  await expect(page.getByText("Модпак удалён")).toBeVisible();
  await expect(card).toBeHidden();
  expect(harness.callsOf("uninstall_modpack")).toEqual([
    { request: { clientPath: client.path, restoreSnapshot: false, removeConfig: false } },
  ]);
  expect(await exists(modpack.packageFile)).toBe(false);
  expect(await exists(modpack.stateDir)).toBe(false);
  expect(await readFile(modpack.configFile, "utf8")).toBe('{"crosshair":"new"}');
});

test("the modpack is removed after rolling back to the newest snapshot", async ({ harness }) => {
  const { client, modpack } = await installedClient(harness, [
    "list_snapshots",
    "create_snapshot",
    "get_installation",
    "uninstall_modpack",
  ]);
  const { page } = harness;
  const taken = await harness.host.invoke("create_snapshot", { clientPath: client.path });
  expect(taken.ok).toBe(true);
  await writeFile(modpack.configFile, '{"crosshair":"new"}');
  await openBackups(harness);

  const card = page.getByRole("region", { name: "Удаление модпака" });
  const rollback = card.getByRole("checkbox", { name: "Откатить к последнему снимку" });
  await expect(rollback).toBeEnabled();
  await expect(rollback).not.toBeChecked();
  await rollback.click();
  await card.getByRole("button", { name: "Удалить модпак" }).click();
  await page
    .getByRole("alertdialog", { name: "Удалить модпак из этого клиента?" })
    .getByRole("button", { name: "Удалить модпак" })
    .click();

  await expect(page.getByText("Модпак удалён")).toBeVisible();
  await expect(card).toBeHidden();
  expect(harness.callsOf("uninstall_modpack")).toEqual([
    { request: { clientPath: client.path, restoreSnapshot: true, removeConfig: false } },
  ]);
  // The settings came back from the snapshot and stay, the package is gone, and
  // the client's state folder with its snapshots too.
  expect(await readFile(modpack.configFile, "utf8")).toBe('{"crosshair":"old"}');
  expect(await exists(modpack.packageFile)).toBe(false);
  expect(await exists(modpack.stateDir)).toBe(false);
  await expect(page.getByRole("region", { name: "Бэкапы" }).getByText("Снимков пока нет")).toBeVisible();
});
