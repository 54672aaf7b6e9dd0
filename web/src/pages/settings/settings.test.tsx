import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

import type { CacheScan, ManagerSettings } from "../../api/schemas";
import { queryKeys, useSettingsQuery } from "../../data/queries";
import { settings as settingsFixture } from "../../test/fixtures";
import { deferred, installBridge, renderPage, testQueryClient } from "../testKit";
import { CacheCleaner } from "./CacheCleaner";
import { chosenSize, chosenTargets, withTicked } from "./cacheSelection";
import { SettingsForm } from "./SettingsForm";
import { settingsFormSchema, settingsToSave } from "./settingsForm";

vi.spyOn(console, "warn").mockImplementation(() => undefined);
beforeAll(() => {
  // Radix measures the hidden input of a switch inside a form.
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
});
afterEach(cleanup);

const loaded: ManagerSettings = {
  ...settingsFixture,
  autostartAsked: false,
  selectedClient: "/games/Tanki",
  manualClients: ["/games/Tanki", "/games/Other"],
};

describe("settings form values", () => {
  it("go back over the loaded settings with the question about autostart answered", () => {
    const saved = settingsToSave(loaded, {
      autostart: false,
      notifications: false,
      autoMigrate: true,
      checkIntervalMinutes: 180,
      language: "en",
    });
    expect(saved).toEqual({
      ...loaded,
      autostart: false,
      notifications: false,
      checkIntervalMinutes: 180,
      language: "en",
      autostartAsked: true,
    });
  });

  it.each([
    ["fractional minutes", { checkIntervalMinutes: 1.5 }],
    ["an unknown language", { language: "de" }],
    ["a flag that is not a boolean", { autostart: "yes" }],
  ])("refuse %s", (_name, change) => {
    const values = { autostart: true, notifications: true, autoMigrate: true, checkIntervalMinutes: 30, language: "ru", ...change };
    expect(settingsFormSchema.safeParse(values).success).toBe(false);
  });
});

describe("SettingsForm", () => {
  const save = () => screen.getByRole("button", { name: "Save" }) as HTMLButtonElement;

  it("has nothing to save once a switch is changed back", () => {
    installBridge({});
    renderPage(<SettingsForm settings={loaded} />, testQueryClient());
    expect(save().disabled).toBe(true);
    const notifications = screen.getByRole("switch", { name: "Notifications" });
    fireEvent.click(notifications);
    expect(save().disabled).toBe(false);
    fireEvent.click(notifications);
    expect(save().disabled).toBe(true);
  });

  it("takes new loaded settings over unsaved edits", async () => {
    installBridge({});
    const client = testQueryClient([[queryKeys.settings, loaded]]);
    function Loaded() {
      const settings = useSettingsQuery().data;
      return settings ? <SettingsForm settings={settings} /> : null;
    }
    renderPage(<Loaded />, client);
    fireEvent.change(screen.getByLabelText("Language"), { target: { value: "en" } });
    expect(save().disabled).toBe(false);
    act(() => {
      client.setQueryData(queryKeys.settings, { ...loaded, checkIntervalMinutes: 720 });
    });
    // The cache tells its readers on a later tick.
    await waitFor(() =>
      expect((screen.getByLabelText("Check for updates") as HTMLSelectElement).value).toBe("720"),
    );
    expect((screen.getByLabelText("Language") as HTMLSelectElement).value).toBe("auto");
    expect(save().disabled).toBe(true);
  });

  it("keeps the edits and the Save button when saving fails", async () => {
    const bridge = installBridge({
      update_settings: () => {
        throw { code: "autostart", message: "the autostart entry cannot be written" };
      },
    });
    const client = testQueryClient([[queryKeys.settings, loaded]]);
    renderPage(<SettingsForm settings={loaded} />, client);
    fireEvent.change(screen.getByLabelText("Check for updates"), { target: { value: "60" } });
    fireEvent.click(save());
    expect(await screen.findByText("Could not change autostart")).toBeTruthy();
    expect(bridge.callsOf("update_settings")).toEqual([
      { settings: { ...loaded, checkIntervalMinutes: 60, autostartAsked: true } },
    ]);
    expect((screen.getByLabelText("Check for updates") as HTMLSelectElement).value).toBe("60");
    expect(save().disabled).toBe(false);
    expect(client.getQueryData(queryKeys.settings)).toEqual(loaded);
  });
});

const target = (id: string, sizeBytes: number) => ({
  id,
  name: id.split("/").slice(1).join("/"),
  location: id.startsWith("game/") ? ("game" as const) : ("app_data" as const),
  path: `/p/${id}`,
  sizeBytes,
  files: 1,
});

describe("cache selection", () => {
  const targets = [target("A/web_cache", 10), target("A/custom_data", 20), target("game/win64/logs", 40)];

  it("keeps scan order and sums the chosen sizes", () => {
    const unticked = withTicked(new Set(), "A/custom_data", false);
    const chosen = chosenTargets(targets, unticked);
    expect(chosen.map((t) => t.id)).toEqual(["A/web_cache", "game/win64/logs"]);
    expect(chosenSize(chosen)).toBe(50);
    expect(chosenTargets(targets, withTicked(unticked, "A/custom_data", true))).toHaveLength(3);
  });
});

describe("CacheCleaner", () => {
  const clientPath = "/games/Tanki";
  const scanOf = (...targets: ReturnType<typeof target>[]): CacheScan => ({
    targets,
    totalBytes: chosenSize(targets),
  });
  const mb = 1_048_576;

  it("lists nothing before a scan and an empty state for a scan without targets", async () => {
    installBridge({ scan_cache: () => scanOf() });
    renderPage(<CacheCleaner clientPath={clientPath} />, testQueryClient());
    expect(screen.queryByRole("list")).toBeNull();
    expect(screen.queryByText("No cache found")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Find the cache" }));
    expect(await screen.findByText("No cache found")).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Clear the selected/ })).toBeNull();
  });

  it("disables Clear with every target unticked, and a new scan ticks them again", async () => {
    installBridge({ scan_cache: () => scanOf(target("A/web_cache", 1.5 * mb), target("game/win64/logs", mb)) });
    renderPage(<CacheCleaner clientPath={clientPath} />, testQueryClient());
    fireEvent.click(screen.getByRole("button", { name: "Find the cache" }));
    expect(await screen.findByRole("button", { name: "Clear the selected (2.5 MB)" })).toBeTruthy();
    for (const box of screen.getAllByRole("checkbox")) fireEvent.click(box);
    const clear = screen.getByRole("button", { name: "Clear the selected (0 kB)" }) as HTMLButtonElement;
    expect(clear.disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Find the cache" }));
    await waitFor(() =>
      expect(screen.getAllByRole("checkbox").map((box) => box.getAttribute("aria-checked"))).toEqual(["true", "true"]),
    );
    expect((screen.getByRole("button", { name: "Clear the selected (2.5 MB)" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("warns when some folders stay, scans again and keeps the unticked ones unticked", async () => {
    const scans = [
      scanOf(target("A/web_cache", mb), target("A/custom_data", mb), target("game/win64/logs", mb)),
      scanOf(target("A/custom_data", mb), target("game/win64/logs", mb)),
    ];
    const clearing = deferred<unknown>();
    const bridge = installBridge({ scan_cache: () => scans.shift(), clear_cache: () => clearing.promise });
    renderPage(<CacheCleaner clientPath={clientPath} />, testQueryClient());
    fireEvent.click(screen.getByRole("button", { name: "Find the cache" }));
    fireEvent.click(await screen.findByRole("checkbox", { name: "win64/logs" }));
    fireEvent.click(screen.getByRole("button", { name: "Clear the selected (2 MB)" }));

    const dialog = screen.getByRole("alertdialog", { name: "Clear 2 cache folders (2 MB)?" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Clear" }));
    await waitFor(() => expect(within(dialog).getByRole("button", { name: "Clear" }).getAttribute("aria-busy")).toBe("true"));
    expect(bridge.callsOf("clear_cache")).toEqual([{ clientPath, ids: ["A/web_cache", "A/custom_data"] }]);

    await act(async () => clearing.resolve({ freedBytes: mb, cleared: ["A/web_cache"], failed: ["A/custom_data"] }));
    expect(await screen.findByText("Freed 1 MB; 1 folder could not be cleared: close the game and try again")).toBeTruthy();
    await waitFor(() => expect(bridge.callsOf("scan_cache")).toHaveLength(2));
    // The folder that failed is listed again, still chosen; the unticked one stays unticked.
    await waitFor(() => expect(screen.queryByRole("checkbox", { name: "web_cache" })).toBeNull());
    expect(screen.getByRole("checkbox", { name: "custom_data" }).getAttribute("aria-checked")).toBe("true");
    expect(screen.getByRole("checkbox", { name: "win64/logs" }).getAttribute("aria-checked")).toBe("false");
    expect(screen.getByRole("button", { name: "Clear the selected (1 MB)" })).toBeTruthy();
  });

  it("shows the error of a failed scan and of a clear refused as a whole", async () => {
    const bridge = installBridge({
      scan_cache: () => scanOf(target("A/web_cache", mb)),
      clear_cache: () => {
        throw { code: "client_running", message: "the game is running" };
      },
    });
    renderPage(<CacheCleaner clientPath={clientPath} />, testQueryClient());
    fireEvent.click(screen.getByRole("button", { name: "Find the cache" }));
    fireEvent.click(await screen.findByRole("button", { name: "Clear the selected (1 MB)" }));
    fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Clear" }));
    expect(await screen.findByText("Close the game and try again")).toBeTruthy();
    // The list stays as scanned and nothing is scanned again.
    expect(screen.getByRole("checkbox", { name: "web_cache", hidden: true })).toBeTruthy();
    expect(bridge.callsOf("scan_cache")).toHaveLength(1);
  });

  it("cannot scan without a selected client", () => {
    installBridge({});
    renderPage(<CacheCleaner clientPath={null} />, testQueryClient());
    expect((screen.getByRole("button", { name: "Find the cache" }) as HTMLButtonElement).disabled).toBe(true);
  });
});
