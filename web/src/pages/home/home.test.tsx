import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { validateResult } from "../../api/commands";
import {
  patchReportSchema,
  type ClientList,
  type ConflictReport,
  type GameClient,
  type Installation,
  type PatchReport,
} from "../../api/schemas";
import { usePatchReportEvents } from "../../events/appEvents";
import { NavigationProvider, useNavigation } from "../../chrome/navigation";
import { queryKeys } from "../../data/queries";
import { gameClient, installation as installationFixture, localized, patchReport } from "../../test/fixtures";
import { deferred, installBridge, renderPage, testQueryClient, type Reply } from "../testKit";
import { HomePage } from "./HomePage";

vi.spyOn(console, "warn").mockImplementation(() => undefined);
afterEach(cleanup);

const client = gameClient as GameClient;
const clientPath = client.path;
const oldClient: GameClient = { ...client, path: "/games/Old", version: "1.30.0.0", problem: "old_version" };
const selectedList: ClientList = { clients: [client, oldClient], selected: clientPath };
const installed = installationFixture as Installation;
const report = (status: Record<string, unknown>): PatchReport =>
  validateResult(patchReportSchema, patchReport(status));

function NavigationProbe() {
  const { page, params } = useNavigation();
  return <output data-testid="navigation">{`${page} ${JSON.stringify(params)}`}</output>;
}

interface Setup {
  replies?: Record<string, Reply>;
  clients?: ClientList | null;
  installation?: Installation | null;
  patch?: PatchReport | null;
  conflicts?: ConflictReport;
}

/** The home page over a cache that holds what the native side answered. */
function renderHome({ replies = {}, clients = selectedList, installation = installed, patch = null, conflicts }: Setup = {}) {
  const bridge = installBridge(replies);
  const entries: [readonly unknown[], unknown][] = [];
  if (clients) entries.push([queryKeys.clients, clients]);
  if (installation && clients?.selected) entries.push([queryKeys.installation(clients.selected), installation]);
  if (patch) entries.push([queryKeys.patchReport, patch]);
  if (conflicts && clients?.selected) entries.push([queryKeys.conflicts(clients.selected), conflicts]);
  const queryClient = testQueryClient(entries);
  renderPage(
    <NavigationProvider>
      <HomePage />
      <NavigationProbe />
    </NavigationProvider>,
    queryClient,
  );
  return { bridge, queryClient };
}

const card = (title: string) => screen.getByRole("region", { name: title });
const patchCard = () => card("Updates");
const buttonsOf = (region: HTMLElement) => within(region).queryAllByRole("button").map((b) => b.textContent);
const navigation = () => screen.getByTestId("navigation").textContent;
const toast = (text: string) => screen.findByText(text, { selector: "[data-sonner-toast] *" });

const game = "1.36.0.1";
const before = "1.35.0.0";
const notes = localized("Новые прицелы", "New sights\nand a clock");

describe("the update card", () => {
  it.each([
    ["idle", { kind: "idle" }, false, "neutral", "default", [], "Not checked yet",
      "The manager checks the client on start and on the schedule from the settings."],
    ["no_client", { kind: "no_client" }, false, "neutral", "default", [], "No game client found",
      "Choose a client on this page or in the settings."],
    ["not_installed", { kind: "not_installed", gameVersion: game }, false, "neutral", "default", [],
      "The modpack is not installed", "Install the modpack from the manager's Home screen."],
    ["up_to_date", { kind: "up_to_date", gameVersion: game, modpackVersion: "2.4.0" }, false, "success", "default", [],
      "Everything is current", "Modpack 2.4.0 runs on client 1.36.0.1."],
    ["up_to_date that needs a move", { kind: "up_to_date", gameVersion: game, modpackVersion: "2.4.0" }, true,
      "success", "default", ["Move to the new folder"], "Everything is current", "Modpack 2.4.0 runs on client 1.36.0.1."],
    ["update_available", { kind: "update_available", gameVersion: game, current: "2.4.0", latest: "2.5.0", notes: null },
      false, "premium", "premium", ["Update the modpack"], "Modpack 2.5.0 is available",
      "Install it while the game is closed. The manager takes a snapshot first."],
    ["migrated", { kind: "migrated", from: before, to: game, modpackVersion: "2.4.0" }, true, "success", "default", [],
      "The modpack moved to client 1.36.0.1", "The client was updated from 1.35.0.0 — components and settings are in place."],
    ["updated", { kind: "updated", gameVersion: game, from: null, to: "2.5.0" }, false, "success", "default", [],
      "The modpack is updated to 2.5.0",
      "Client 1.36.0.1: the new version was downloaded, checked against its sha256 and installed."],
    ["migration_ready", { kind: "migration_ready", gameVersion: game, from: before, modpackVersion: "2.4.0" }, false,
      "accent", "accent", ["Move to the new folder"], "The modpack can move to client 1.36.0.1",
      "The client was updated from 1.35.0.0. The installed version 2.4.0 works with it — move it while the game is closed."],
    ["update_ready", { kind: "update_ready", gameVersion: game, from: before, current: null, latest: "2.5.0", notes: null },
      false, "premium", "premium", ["Update the modpack"], "Modpack 2.5.0 is ready for client 1.36.0.1",
      "The client was updated from 1.35.0.0. Automatic moving is off in the settings — install the new version with «Update the modpack»."],
    ["deferred", { kind: "deferred", gameVersion: game, from: before }, true, "warning", "warning", [],
      "The update waits for the game to close",
      "The client was updated from 1.35.0.0, but the game is running. The manager updates the modpack as soon as the game exits."],
    ["unsupported", { kind: "unsupported", gameVersion: game }, false, "danger", "warning", [],
      "This client is not supported", "Client 1.36.0.1 is not supported: choose Lesta's Мир танков in the settings."],
    ["waiting", { kind: "waiting", gameVersion: game, from: before }, false, "warning", "warning", [],
      "Waiting for a modpack update for 1.36.0.1",
      "The client was updated from 1.35.0.0. The manager installs a compatible version as soon as it is out (when automatic moving is on)."],
    ["waiting that needs a move", { kind: "waiting", gameVersion: game, from: before }, true, "warning", "warning",
      ["Move to the new folder"], "Waiting for a modpack update for 1.36.0.1",
      "The client was updated from 1.35.0.0. The manager installs a compatible version as soon as it is out (when automatic moving is on)."],
    ["offline", { kind: "offline", gameVersion: game }, false, "danger", "warning", [], "The update server is unreachable",
      "We will try again on schedule. The components of client 1.36.0.1 are untouched."],
    ["failed", { kind: "failed", code: "checksum_mismatch" }, false, "danger", "warning", [], "The update failed",
      "A file was damaged in transit — try again. The details are in the log (About → Collect logs)."],
    ["failed with a code the page does not know", { kind: "failed", code: "quota" }, false, "danger", "warning", [],
      "The update failed", "Something went wrong. The details are in the log (About → Collect logs)."],
  ] as const)("shows %s", (_name, status, needsMigration, badgeTone, cardTone, actions, title, hint) => {
    renderHome({ patch: report(status), installation: { ...installed, needsMigration } });
    const region = patchCard();
    expect(region.className).toContain(`card--${cardTone}`);
    const badge = within(region).getByText(title);
    expect(badge.className).toBe(`badge badge--${badgeTone}`);
    expect(within(region).getByText(hint)).toBeTruthy();
    expect(buttonsOf(region)).toEqual([...actions, "Check now"]);
    expect(within(region).getByText(/^Checked Jan 15, 2025, 12:00\sPM$/)).toBeTruthy();
  });

  it.each([
    ["loading", () => new Promise(() => undefined)],
    ["failed", () => {
      throw { code: "io", message: "broken" };
    }],
  ])("reads as not checked while the report is %s, without an error state", async (_case, reply) => {
    const { bridge } = renderHome({ replies: { get_patch_report: reply } });
    await waitFor(() => expect(bridge.callsOf("get_patch_report")).toHaveLength(1));
    const region = patchCard();
    expect(within(region).getAllByText("Not checked yet")).toHaveLength(2);
    expect(within(region).queryByText("Could not load the data")).toBeNull();
    expect(buttonsOf(region)).toEqual(["Check now"]);
  });

  it("shows the idle report of a fresh start as not checked in the badge and the last line", () => {
    renderHome({ patch: { status: { kind: "idle" }, clientPath: null, checkedAt: null } });
    expect(within(patchCard()).getAllByText("Not checked yet")).toHaveLength(2);
  });

  it("shows the release notes of an offered release with their line breaks, and no box without notes", () => {
    const offered = { kind: "update_available", gameVersion: game, current: "2.4.0", latest: "2.5.0" };
    renderHome({ patch: report({ ...offered, notes }) });
    expect(within(patchCard()).getByRole("heading", { name: "What is new" })).toBeTruthy();
    expect(within(patchCard()).getByText((_text, element) => element?.textContent === "New sights\nand a clock"))
      .toBeTruthy();
    cleanup();
    renderHome({ patch: report({ ...offered, notes: null }) });
    expect(within(patchCard()).queryByText("What is new")).toBeNull();
  });

  it("updates: the button waits, the report is taken, the installation is fetched again, then the toast", async () => {
    const answer = deferred<unknown>();
    const refetched = deferred<unknown>();
    const current = patchReport({ kind: "up_to_date", gameVersion: game, modpackVersion: "2.5.0" });
    const { bridge, queryClient } = renderHome({
      patch: report({ kind: "update_available", gameVersion: game, current: "2.4.0", latest: "2.5.0", notes: null }),
      replies: { update_modpack: () => answer.promise, get_installation: () => refetched.promise },
    });
    const update = within(patchCard()).getByRole("button", { name: "Update the modpack" }) as HTMLButtonElement;
    fireEvent.click(update);
    await waitFor(() => expect(update.disabled).toBe(true));
    expect(update.getAttribute("aria-busy")).toBe("true");
    expect(bridge.callsOf("update_modpack")).toEqual([{ clientPath }]);

    answer.resolve(current);
    await waitFor(() => expect(bridge.callsOf("get_installation")).toEqual([{ clientPath }]));
    expect(queryClient.getQueryData(queryKeys.patchReport)).toEqual(current);
    expect(screen.queryByText("The modpack is updated")).toBeNull();

    await act(async () => refetched.resolve({ ...installed, modpackVersion: "2.5.0" }));
    expect(await toast("The modpack is updated")).toBeTruthy();
    expect(within(patchCard()).getByText("Modpack 2.5.0 runs on client 1.36.0.1.")).toBeTruthy();
    expect(buttonsOf(patchCard())).toEqual(["Check now"]);
  });

  it("moves the native side's own choice when no client is selected, and Check now shows no toast", async () => {
    const moved = patchReport({ kind: "migrated", from: before, to: game, modpackVersion: "2.4.0" });
    const { bridge } = renderHome({
      clients: { clients: [client], selected: null },
      patch: report({ kind: "migration_ready", gameVersion: game, from: before, modpackVersion: "2.4.0" }),
      replies: { migrate_modpack: () => moved, check_now: () => moved },
    });
    fireEvent.click(within(patchCard()).getByRole("button", { name: "Move to the new folder" }));
    expect(await toast("The modpack moved")).toBeTruthy();
    expect(bridge.callsOf("migrate_modpack")).toEqual([{ clientPath: null }]);

    const toasts = () => document.querySelectorAll("[data-sonner-toast]").length;
    const shown = toasts();
    fireEvent.click(within(patchCard()).getByRole("button", { name: "Check now" }));
    await waitFor(() => expect(bridge.callsOf("check_now")).toEqual([{}]));
    await waitFor(() =>
      expect((within(patchCard()).getByRole("button", { name: "Check now" }) as HTMLButtonElement).disabled).toBe(false),
    );
    expect(bridge.callsOf("get_installation")).toEqual([]);
    expect(toasts()).toBe(shown);
  });

  it("shows only the error toast when an update fails", async () => {
    const offered = report({ kind: "update_available", gameVersion: game, current: "2.4.0", latest: "2.5.0", notes: null });
    const { queryClient } = renderHome({
      patch: offered,
      replies: {
        update_modpack: () => {
          throw { code: "release_unavailable", message: "no release supports this client yet" };
        },
      },
    });
    fireEvent.click(within(patchCard()).getByRole("button", { name: "Update the modpack" }));
    expect(await toast("No suitable modpack version")).toBeTruthy();
    expect(queryClient.getQueryData(queryKeys.patchReport)).toEqual(offered);
    expect(within(patchCard()).getByText("Modpack 2.5.0 is available")).toBeTruthy();
  });

  it("changes by itself when a patch-report event arrives, and ignores a payload of an unknown kind", async () => {
    const handlers: ((payload: unknown) => void)[] = [];
    installBridge({ get_installation: () => installed });
    Object.defineProperty(window, "__VELKARO__", {
      configurable: true,
      value: {
        ...(window as unknown as { __VELKARO__: object }).__VELKARO__,
        listen: async (event: string, handler: (payload: unknown) => void) => {
          if (event === "patch-report") handlers.push(handler);
          return () => undefined;
        },
      },
    });
    function Listening() {
      usePatchReportEvents();
      return <HomePage />;
    }
    const queryClient = testQueryClient([
      [queryKeys.clients, selectedList],
      [queryKeys.installation(clientPath), installed],
      [queryKeys.patchReport, report({ kind: "up_to_date", gameVersion: game, modpackVersion: "2.4.0" })],
    ]);
    renderPage(
      <NavigationProvider>
        <Listening />
      </NavigationProvider>,
      queryClient,
    );
    await waitFor(() => expect(handlers).toHaveLength(1));
    act(() => handlers[0](patchReport({ kind: "sleeping" })));
    act(() => handlers[0](patchReport({ kind: "offline", gameVersion: game })));
    expect(await within(patchCard()).findByText("The update server is unreachable")).toBeTruthy();
  });
});

describe("the modpack card", () => {
  it("lists the installed version, the components switched on and the install time, with its two ways on", () => {
    renderHome({
      installation: {
        ...installed,
        components: [...installed.components, { id: "clock", state: "disabled", file: "c.mtmod", version: "1.0" }],
      },
    });
    const region = card("Modpack");
    expect(region.className).toContain("card--default");
    expect(within(region).getAllByRole("listitem").map((li) => li.textContent)).toEqual([
      "Modpack 2.4.0",
      "Components on: 1 of 3",
      expect.stringMatching(/^Installed Jan 15, 2025, 2:00\sPM$/),
    ]);
    fireEvent.click(within(region).getByRole("button", { name: "Change the selection" }));
    expect(navigation()).toBe("install {}");
    fireEvent.click(within(region).getByRole("button", { name: "Open components" }));
    expect(navigation()).toBe("components {}");
  });

  it("counts the components waiting to be moved as on and says where they wait", () => {
    renderHome({
      installation: {
        ...installed,
        manifestGameVersion: "1.36.0.1",
        needsMigration: true,
        components: [
          { id: "crosshair", state: "missing", file: null, version: null },
          { id: "minimap", state: "missing", file: null, version: null },
          { id: "clock", state: "disabled", file: "c.mtmod", version: "1.0" },
        ],
      },
    });
    expect(within(card("Modpack")).getAllByRole("listitem").map((li) => li.textContent)).toEqual([
      "Modpack 2.4.0",
      "Components on: 2 of 3",
      "2 components wait to be moved from the folder of client 1.36.0.1: Move is on the Updates card",
      expect.stringMatching(/^Installed /),
    ]);
  });

  it("leaves out a version that is not known and a time that does not parse", () => {
    renderHome({ installation: { ...installed, modpackVersion: null, installedAt: "15.01.2025 12:00" } });
    expect(within(card("Modpack")).getAllByRole("listitem").map((li) => li.textContent)).toEqual([
      "Components on: 1 of 2",
    ]);
  });

  const notInstalled = "The modpack is not installed. Choose the components and install it in a few steps";
  it.each([
    ["a supported client without the modpack", true, { installation: { ...installed, installed: false } }],
    ["a client whose installation is loading", true, { installation: null, replies: { get_installation: () => new Promise(() => undefined) } }],
    ["a client whose installation failed", true, { installation: null, replies: { get_installation: () => { throw "gone"; } } }],
    ["no selected client", false, { clients: { clients: [client], selected: null } }],
    ["a selected client with a problem", false, { clients: { ...selectedList, selected: oldClient.path }, installation: null }],
    ["clients that failed to load", false, { clients: null, replies: { list_clients: () => { throw "gone"; } } }],
  ] as [string, boolean, Setup][])("offers the install for %s: enabled %s", async (_case, enabled, setup) => {
    renderHome(setup);
    const region = card("Modpack");
    expect(region.className).toContain("card--accent");
    expect(within(region).getByText(notInstalled)).toBeTruthy();
    const install = within(region).getByRole("button", { name: "Install the modpack" }) as HTMLButtonElement;
    await waitFor(() => expect(install.disabled).toBe(!enabled));
    expect(buttonsOf(region)).toEqual(["Install the modpack"]);
    fireEvent.click(install);
    expect(navigation()).toBe(enabled ? "install {}" : "home {}");
  });
});

describe("the client card", () => {
  it("shows the selected client's version, branch and mods folder beside the picker", () => {
    renderHome();
    const region = card("Game client");
    expect((within(region).getByLabelText("Client") as HTMLSelectElement).value).toBe(clientPath);
    const terms = within(region).getAllByRole("term").map((dt) => dt.textContent);
    const values = within(region).getAllByRole("definition").map((dd) => dd.textContent);
    expect(terms).toEqual(["Client", "Mods folder"]);
    expect(values).toEqual(["Version 1.36.0.1234 Release", client.modsDir]);
    expect(within(region).queryByText("Clients older than 1.35 are not supported")).toBeNull();
  });

  it("shows the problem of a client that was selected earlier", () => {
    renderHome({ clients: { ...selectedList, selected: oldClient.path }, installation: null });
    const problem = within(card("Game client")).getByText("Clients older than 1.35 are not supported");
    expect(problem.className).toBe("badge badge--danger");
  });

  it("asks for a client when none is selected", () => {
    renderHome({ clients: { clients: [client], selected: "/games/Gone" } });
    const region = card("Game client");
    expect(within(region).getByText("No client selected")).toBeTruthy();
    expect(within(region).getByText("Choose a client that was found or pick a folder with «Мир танков».")).toBeTruthy();
    expect(within(region).queryAllByRole("definition")).toHaveLength(0);
  });

  it("offers Retry when the client list cannot be loaded", async () => {
    let fail = true;
    const { bridge } = renderHome({
      clients: null,
      replies: {
        list_clients: () => {
          if (fail) throw { code: "io", message: "broken" };
          return selectedList;
        },
      },
    });
    const region = card("Game client");
    expect(await within(region).findByText("Could not load the data")).toBeTruthy();
    fail = false;
    fireEvent.click(within(region).getByRole("button", { name: "Retry" }));
    expect(await within(region).findByText("Version 1.36.0.1234")).toBeTruthy();
    expect(bridge.callsOf("list_clients")).toHaveLength(2);
  });
});

describe("the home page", () => {
  const headings = () => screen.getAllByRole("heading", { level: 2 }).map((h) => h.textContent);
  const clean: ConflictReport = { missing: [], replaced: [], duplicates: [], foreign: [], overrides: [], leftovers: [] };

  it("shows the mods folder check between the updates and the client only when there is something to report", () => {
    renderHome({ conflicts: { ...clean, missing: [{ id: "crosshair", snapshot: null }] } });
    expect(headings()).toEqual(["Updates", "Mods folder check", "Game client", "Modpack"]);
    cleanup();
    renderHome({ conflicts: clean });
    expect(headings()).toEqual(["Updates", "Game client", "Modpack"]);
  });

  it("does not call the client current while a recorded package is missing", () => {
    renderHome({
      patch: report({ kind: "up_to_date", gameVersion: game, modpackVersion: "2.4.0" }),
      conflicts: { ...clean, missing: [{ id: "crosshair", snapshot: null }] },
    });
    const region = patchCard();
    expect(within(region).queryByText("Everything is current")).toBeNull();
    expect(within(region).getByText("Modpack files are missing").className).toBe("badge badge--warning");
    expect(buttonsOf(region)).toEqual(["Check now"]);
  });

  it.each([
    ["Move", report({ kind: "up_to_date", gameVersion: game, modpackVersion: "2.4.0" }), ["Move to the new folder", "Check now"]],
    ["Update", report({ kind: "update_ready", gameVersion: game, from: before, current: "2.4.0", latest: "2.5.0", notes: null }),
      ["Update the modpack", "Check now"]],
    ["no action", report({ kind: "offline", gameVersion: game }), ["Check now"]],
  ])("while the client waits to be moved (%s on the patch card), the check blames no cleaning program, offers no restore and names no button the patch card lacks", (_, patch, patchButtons) => {
    renderHome({
      installation: { ...installed, manifestGameVersion: "1.36.0.0", needsMigration: true },
      patch,
      conflicts: { ...clean, missing: [{ id: "crosshair", snapshot: "20250115-120000" }] },
    });
    const check = card("Mods folder check");
    const advice = within(check).getByText(/^Modpack files are still in the folder of client 1\.36\.0\.0 \(1\)/);
    const named = [...(advice.textContent ?? "").matchAll(/«([^»]+)»/g)].map((m) => m[1]);
    expect(named.filter((label) => !patchButtons.includes(label))).toEqual([]);
    expect(within(check).queryByText(/cleaning program/)).toBeNull();
    expect(buttonsOf(check)).toEqual(["Check"]);
    expect(buttonsOf(patchCard())).toEqual(patchButtons);
  });
});
