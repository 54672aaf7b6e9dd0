import { cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { createIntl } from "react-intl";
import { afterEach, describe, expect, it, vi } from "vitest";

import type { ClientList, GameClient, SnapshotInfo } from "../../api/schemas";
import { messagesFor, type Locale, type MessageKey } from "../../i18n/dictionaries";
import { pageTimeZone } from "../../helpers/constants";
import { formatDateTime } from "../../helpers/dates";
import { queryKeys } from "../../data/queries";
import type { MessageValues } from "../../helpers/text";
import { gameClient, installation } from "../../test/fixtures";
import { formatSize } from "../sizes";
import { installBridge, renderPage, testQueryClient } from "../testKit";
import { BackupsPage } from "./BackupsPage";
import { snapshotMetaLine, snapshotRowTexts } from "./snapshotRows";

vi.spyOn(console, "warn").mockImplementation(() => undefined);
afterEach(cleanup);

const clientPath = gameClient.path;
const selected: ClientList = { clients: [gameClient as GameClient], selected: clientPath };

const snapshot = (change: Partial<SnapshotInfo> = {}): SnapshotInfo => ({
  id: "20250115-120000",
  date: "2025-01-15 12:00:00",
  kind: "manual",
  sizeBytes: 1_572_864,
  parts: [
    { name: "modpack", target: "/m", existed: true },
    { name: "configs", target: "/c", existed: false },
  ],
  ...change,
});

// The page's data as loaded for the selected client.
const loadedClient = (snapshots: SnapshotInfo[], installed: typeof installation = installation) =>
  testQueryClient([
    [queryKeys.clients, selected],
    [queryKeys.snapshots(clientPath), snapshots],
    [queryKeys.installation(clientPath), installed],
  ]);

function formatters(locale: Locale) {
  const intl = createIntl({ locale, messages: messagesFor(locale), timeZone: pageTimeZone });
  return {
    t: (key: MessageKey, values?: MessageValues) => intl.formatMessage({ id: key }, values),
    formatDate: (date: Date) => formatDateTime(intl, date),
    sizeText: (bytes: number) => formatSize(intl, bytes),
  };
}

describe("snapshot rows", () => {
  it.each([
    ["en", 1_572_864, "1.5 MB"],
    ["ru", 1_572_864, "1,5 МБ"],
    ["en", 17_408, "17 kB"],
    ["ru", 17_408, "17 кБ"],
    ["en", 1_048_535, "1 MB"],
    ["en", 1_048_000, "1,023.4 kB"],
    ["en", 3, "0.1 kB"],
    ["en", 0, "0 kB"],
    ["ru", 0, "0 кБ"],
  ] as const)("write sizes below a megabyte in kilobytes, larger ones in megabytes (%s, %d bytes)", (locale, bytes, text) => {
    expect(snapshotRowTexts(snapshot({ sizeBytes: bytes }), formatters(locale)).size).toBe(text);
  });

  it("show the date in Moscow time, the kind, the size and every part, absent ones too", () => {
    const texts = snapshotRowTexts(snapshot(), formatters("en"));
    // The tests run an hour ahead of UTC, two hours behind Moscow.
    expect(texts.date).toBe("Jan 15, 2025, 2:00 PM");
    expect(snapshotMetaLine(texts)).toBe("Manual · 1.5 MB · Modpack files · Mod settings: absent");
    expect(snapshotRowTexts(snapshot(), formatters("ru")).parts).toEqual(["Файлы модпака", "Настройки мода: не было"]);
  });

  it("fall back to the id when the date does not parse", () => {
    expect(snapshotRowTexts(snapshot({ date: "" }), formatters("en")).date).toBe("20250115-120000");
    expect(snapshotRowTexts(snapshot({ date: "15.01.2025 12:00" }), formatters("en")).date).toBe("20250115-120000");
  });
});

describe("BackupsPage", () => {
  it("without a selected client runs nothing, says that no client is selected and offers nothing", () => {
    const bridge = installBridge({});
    renderPage(<BackupsPage />, testQueryClient([[queryKeys.clients, { clients: [], selected: null }]]));
    expect((screen.getByRole("button", { name: "Take a snapshot" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByRole("status", { name: "Loading…" })).toBeNull();
    expect(screen.getByText("No client selected")).toBeTruthy();
    expect(screen.queryByRole("region", { name: "Remove the modpack" })).toBeNull();
    expect(bridge.invoke).not.toHaveBeenCalled();
  });

  it("takes a snapshot without asking and lists the answer", async () => {
    const taken = [snapshot()];
    const bridge = installBridge({ create_snapshot: () => taken });
    const client = loadedClient([], { ...installation, installed: false });
    renderPage(<BackupsPage />, client);
    expect(screen.getByText("No snapshots yet")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Take a snapshot" }));
    expect(await screen.findByText("Snapshot taken")).toBeTruthy();
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(bridge.callsOf("create_snapshot")).toEqual([{ clientPath }]);
    expect(client.getQueryData(queryKeys.snapshots(clientPath))).toEqual(taken);
    expect(screen.getByText("Manual · 1.5 MB · Modpack files · Mod settings: absent")).toBeTruthy();
  });

  it("confirms a rollback of a snapshot without a date by its id and closes the question once it succeeded", async () => {
    const list = [snapshot({ date: "" })];
    let failures = 1;
    const bridge = installBridge({
      restore_snapshot: () => {
        if (failures-- > 0) throw { code: "client_running", message: "the game is running" };
        return list;
      },
      get_installation: () => installation,
    });
    renderPage(<BackupsPage />, loadedClient(list));
    fireEvent.click(screen.getByRole("button", { name: "Roll back" }));
    const dialog = screen.getByRole("alertdialog", { name: "Roll back to the snapshot of 20250115-120000?" });
    // A failure leaves the question open to try again.
    fireEvent.click(within(dialog).getByRole("button", { name: "Roll back" }));
    expect(await screen.findByText("Close the game and try again")).toBeTruthy();
    expect(screen.getByRole("alertdialog")).toBe(dialog);

    fireEvent.click(within(dialog).getByRole("button", { name: "Roll back" }));
    expect(await screen.findByText("Rolled back")).toBeTruthy();
    expect(bridge.callsOf("restore_snapshot")).toEqual([
      { clientPath, id: "20250115-120000" },
      { clientPath, id: "20250115-120000" },
    ]);
    // The installation is fetched again before the toast.
    expect(bridge.callsOf("get_installation")).toEqual([{ clientPath }]);
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
  });

  it("keeps a ticked rollback after the last snapshot is deleted and sends it", async () => {
    const bridge = installBridge({
      delete_snapshot: () => [],
      uninstall_modpack: () => ({ status: { kind: "not_installed", gameVersion: "1.36.0.1234" }, clientPath, checkedAt: null }),
      get_installation: () => ({ ...installation, installed: false }),
      list_snapshots: () => [],
      list_clients: () => selected,
    });
    const client = loadedClient([snapshot()]);
    renderPage(<BackupsPage />, client);
    const card = screen.getByRole("region", { name: "Remove the modpack" });
    const rollback = within(card).getByRole("checkbox", { name: "Roll back to the latest snapshot" }) as HTMLButtonElement;
    expect(rollback.disabled).toBe(false);
    fireEvent.click(rollback);

    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Delete" }));
    expect(await screen.findByText("Snapshot deleted")).toBeTruthy();
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(rollback.disabled).toBe(true);
    expect(rollback.getAttribute("aria-checked")).toBe("true");

    fireEvent.click(within(card).getByRole("button", { name: "Remove the modpack" }));
    const confirm = screen.getByRole("alertdialog", { name: "Remove the modpack from this client?" });
    fireEvent.click(within(confirm).getByRole("button", { name: "Remove the modpack" }));
    expect(await screen.findByText("The modpack is removed")).toBeTruthy();
    expect(bridge.callsOf("uninstall_modpack")).toEqual([
      { request: { clientPath, restoreSnapshot: true, removeConfig: false } },
    ]);
    expect(client.getQueryData(queryKeys.patchReport)).toMatchObject({ status: { kind: "not_installed" } });
    // The refreshed installation says not installed, so the card leaves the page.
    await waitFor(() => expect(screen.queryByRole("region", { name: "Remove the modpack" })).toBeNull());
  });

  it.each([
    [[snapshot()], "The client's snapshots are deleted with it: 1 snapshot."],
    [
      [snapshot(), snapshot({ id: "20250114-120000", kind: "auto", parts: [{ name: "removed", target: "/r", existed: true }] })],
      "The client's snapshots are deleted with it: 2 snapshots. Other authors' mods that an install removed are kept only in these snapshots.",
    ],
    [[], ""],
  ])("the removal's confirmation says which snapshots go with it (%#)", (list, said) => {
    installBridge({});
    renderPage(<BackupsPage />, loadedClient(list));
    fireEvent.click(within(screen.getByRole("region", { name: "Remove the modpack" })).getByRole("button", { name: "Remove the modpack" }));
    const confirm = screen.getByRole("alertdialog", { name: "Remove the modpack from this client?" });
    expect(within(confirm).getByText(/^Only our files are removed\./).textContent).toBe(
      `Only our files are removed. Other mods stay in place.${said ? ` ${said}` : ""}`,
    );
  });

  it("shows the load failure and offers no rollback when the list cannot be read", async () => {
    installBridge({
      list_snapshots: () => {
        throw { code: "io", message: "backups unreadable" };
      },
    });
    renderPage(
      <BackupsPage />,
      testQueryClient([
        [queryKeys.clients, selected],
        [queryKeys.installation(clientPath), installation],
      ]),
    );
    expect(await screen.findByText("Could not load the data")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Retry" })).toBeTruthy();
    const rollback = screen.getByRole("checkbox", { name: "Roll back to the latest snapshot" }) as HTMLButtonElement;
    expect(rollback.disabled).toBe(true);
  });
});
