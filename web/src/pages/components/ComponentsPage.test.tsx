import { cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import type { Catalog, ClientList, ConflictReport, GameClient, Installation } from "../../api/schemas";
import { queryKeys } from "../../data/queries";
import {
  catalog as baseCatalog,
  catalogComponent,
  dependencyComponent,
  gameClient,
  installation as baseInstallation,
  localized,
} from "../../test/fixtures";
import { deferred, installBridge, renderPage, testQueryClient } from "../testKit";
import { ComponentsPage } from "./ComponentsPage";
import { ConflictsCard } from "./ConflictsCard";

vi.spyOn(console, "warn").mockImplementation(() => undefined);
afterEach(cleanup);

const clientPath = gameClient.path;
const selected: ClientList = { clients: [gameClient as GameClient], selected: clientPath };

const catalog = {
  ...baseCatalog,
  components: [
    catalogComponent,
    { ...catalogComponent, id: "core", title: localized("Ядро", "Core"), required: true, perf: null },
  ],
  dependencies: [dependencyComponent],
} as Catalog;

const installationWith = (states: Record<string, "enabled" | "disabled" | "missing">, installed = true): Installation => ({
  ...(baseInstallation as Installation),
  installed,
  components: Object.entries(states).map(([id, state]) => ({
    id,
    state,
    file: state === "missing" ? null : `velkaro.${id}_1.0.mtmod`,
    version: state === "missing" ? null : "1.0",
  })),
});

const clean: ConflictReport = { missing: [], replaced: [], duplicates: [], foreign: [], overrides: [], leftovers: [] };

function setup(
  replies: Parameters<typeof installBridge>[0],
  installation: Installation = installationWith({ crosshair: "enabled", core: "enabled" }),
  report: ConflictReport | null = clean,
) {
  const bridge = installBridge(replies);
  const entries: [readonly unknown[], unknown][] = [
    [queryKeys.clients, selected],
    [queryKeys.catalog, catalog],
    [queryKeys.installation(clientPath), installation],
  ];
  if (report) entries.push([queryKeys.conflicts(clientPath), report]);
  const client = testQueryClient(entries);
  return { bridge, client };
}

const switchOf = (title: string) =>
  within(screen.getByRole("article", { name: title })).getByRole("switch", { name: title });

describe("component switches", () => {
  it("shows the new position while the command runs, then the answer with its toast", async () => {
    const answer = deferred<Installation>();
    const { bridge, client } = setup({ set_component_enabled: () => answer.promise });
    renderPage(<ComponentsPage />, client);
    const crosshair = switchOf("Crosshair");
    expect(crosshair.getAttribute("aria-checked")).toBe("true");
    // A required component cannot be switched.
    expect((switchOf("Core") as HTMLButtonElement).disabled).toBe(true);

    fireEvent.click(crosshair);
    await waitFor(() =>
      expect(bridge.callsOf("set_component_enabled")).toEqual([
        { clientPath, componentId: "crosshair", enabled: false },
      ]),
    );
    expect(crosshair.getAttribute("aria-checked")).toBe("false");
    expect(crosshair.getAttribute("aria-busy")).toBe("true");
    expect((crosshair as HTMLButtonElement).disabled).toBe(true);

    answer.resolve(installationWith({ crosshair: "disabled", core: "enabled" }));
    expect(await screen.findByText("Crosshair: off")).toBeTruthy();
    expect(within(screen.getByRole("article", { name: "Crosshair" })).getByText("Off")).toBeTruthy();
    expect(crosshair.getAttribute("aria-busy")).toBeNull();
  });

  it("names the libraries when a component comes on with them", async () => {
    const { client } = setup(
      { set_component_enabled: () => installationWith({ crosshair: "enabled", core: "enabled" }) },
      installationWith({ crosshair: "disabled", core: "enabled" }),
    );
    renderPage(<ComponentsPage />, client);
    fireEvent.click(switchOf("Crosshair"));
    expect(await screen.findByText("Crosshair: on, its libraries are in place (Mods list)")).toBeTruthy();
    expect(switchOf("Crosshair").getAttribute("aria-checked")).toBe("true");
  });

  it("names every component the switch moved, the switched one first", async () => {
    // The crosshair needs the base; the core stays as it is either way.
    const withBase = {
      ...catalog,
      components: [
        { ...catalogComponent, dependencies: ["base"] },
        { ...catalogComponent, id: "base", title: localized("База", "Base"), dependencies: [] },
        catalog.components[1],
      ],
    } as Catalog;
    const answers = [
      installationWith({ crosshair: "disabled", base: "disabled", core: "enabled" }),
      installationWith({ crosshair: "enabled", base: "enabled", core: "enabled" }),
    ];
    const bridge = installBridge({ set_component_enabled: () => answers.shift() });
    const client = testQueryClient([
      [queryKeys.clients, selected],
      [queryKeys.catalog, withBase],
      [queryKeys.installation(clientPath), installationWith({ crosshair: "enabled", base: "enabled", core: "enabled" })],
      [queryKeys.conflicts(clientPath), clean],
    ]);
    renderPage(<ComponentsPage />, client);

    fireEvent.click(switchOf("Base"));
    expect(await screen.findByText("Switched off: Base, Crosshair")).toBeTruthy();
    fireEvent.click(switchOf("Crosshair"));
    expect(await screen.findByText("Switched on: Crosshair, Base; their libraries are in place (Mods list)")).toBeTruthy();
    expect(bridge.callsOf("set_component_enabled")).toEqual([
      { clientPath, componentId: "base", enabled: false },
      { clientPath, componentId: "crosshair", enabled: true },
    ]);
  });

  it.each([
    ["the game runs", "client_running", "the game is running from /x", undefined, "Close the game and try again"],
    [
      "a library's host fails",
      "http",
      `${dependencyComponent.sourceUrl}: error sending request for url (${dependencyComponent.sourceUrl}): Couldn't connect to server`,
      "example.org",
      "No connection to example.org, where the third-party libraries come from — try again later",
    ],
    [
      "the update server fails after the libraries came",
      "http",
      "error sending request for url (http://127.0.0.1:9/modpack/releases/latest?game=1.36.0.1234): Couldn't connect to server",
      undefined,
      "No connection to the update server",
    ],
  ])("goes back to the installation's state after a failure and says why: %s", async (_, code, message, host, text) => {
    const { client } = setup(
      {
        set_component_enabled: () => {
          throw { code, message, host };
        },
      },
      installationWith({ crosshair: "disabled", core: "enabled" }),
    );
    renderPage(<ComponentsPage />, client);
    fireEvent.click(switchOf("Crosshair"));
    expect(await screen.findByText(text)).toBeTruthy();
    expect(switchOf("Crosshair").getAttribute("aria-checked")).toBe("false");
    expect(client.getQueryData(queryKeys.installation(clientPath))).toEqual(
      installationWith({ crosshair: "disabled", core: "enabled" }),
    );
  });

  it("are all off and disabled without an installation, and the check is hidden", () => {
    const { bridge, client } = setup({}, installationWith({ crosshair: "enabled" }, false), null);
    renderPage(<ComponentsPage />, client);
    for (const title of ["Crosshair", "Core"]) {
      expect((switchOf(title) as HTMLButtonElement).disabled).toBe(true);
    }
    expect(screen.queryByRole("region", { name: "Mods folder check" })).toBeNull();
    expect(bridge.callsOf("get_conflicts")).toEqual([]);
  });
});

describe("component list", () => {
  it("without a catalog shows its empty state and no filters", () => {
    const { client } = setup({});
    client.setQueryData(queryKeys.catalog, null);
    renderPage(<ComponentsPage />, client);
    expect(screen.getByText("No component catalogue yet")).toBeTruthy();
    expect(screen.queryByRole("group", { name: "Categories" })).toBeNull();
  });

  it("keeps the filter bar when nothing passes", () => {
    const { client } = setup({});
    renderPage(<ComponentsPage />, client);
    const chips = screen.getByRole("group", { name: "Categories" });
    expect(within(chips).getAllByRole("button").map((chip) => chip.textContent)).toEqual(["All2", "Battle2"]);
    fireEvent.change(screen.getByRole("searchbox", { name: "Search" }), { target: { value: "nothing like it" } });
    expect(screen.getByText("Nothing found")).toBeTruthy();
    expect(screen.getByRole("group", { name: "Categories" })).toBeTruthy();
    fireEvent.click(screen.getByRole("switch", { name: "Light only" }));
    fireEvent.change(screen.getByRole("searchbox", { name: "Search" }), { target: { value: "" } });
    expect(screen.getAllByRole("article").map((card) => card.getAttribute("data-component"))).toEqual(["crosshair"]);
  });
});

describe("mods folder check", () => {
  const missing: ConflictReport = {
    ...clean,
    missing: [{ id: "crosshair", snapshot: null }],
    foreign: [{ rule: "gone", file: "aim_1.wotmod", packageId: "aim", components: ["crosshair"] }],
  };

  it("offers no restore without a snapshot copy and says so", () => {
    const { client } = setup({}, undefined, missing);
    renderPage(<ComponentsPage />, client);
    const card = screen.getByRole("region", { name: "Mods folder check" });
    const restore = within(card).getByRole("button", { name: "Restore the set (0)" }) as HTMLButtonElement;
    expect(restore.disabled).toBe(true);
    // The advice names the home page's button by its own label.
    expect(
      within(card).getByText("No snapshot has them: reinstall the modpack with «Change the selection» on the home page."),
    ).toBeTruthy();
    expect(within(card).getByText("Modpack files are missing (1): a cleaning program or another modpack's installer removed them")).toBeTruthy();
    expect(within(card).getByText("Third-party mod: gone")).toBeTruthy();
    expect(within(card).getByText("aim_1.wotmod")).toBeTruthy();
  });

  it("restores, takes the new report and fetches the installation before the toast", async () => {
    const restorable = { ...clean, missing: [{ id: "crosshair", snapshot: "20250115-120000" }] };
    const after = installationWith({ crosshair: "enabled", core: "enabled" });
    const { bridge, client } = setup(
      { restore_missing: () => clean, get_installation: () => after },
      installationWith({ crosshair: "missing", core: "enabled" }),
      restorable,
    );
    renderPage(<ComponentsPage />, client);
    const card = screen.getByRole("region", { name: "Mods folder check" });
    expect(within(card).queryByText(/^No snapshot has them/)).toBeNull();
    fireEvent.click(within(card).getByRole("button", { name: "Restore the set (1)" }));
    const dialog = screen.getByRole("alertdialog", { name: "Restore 1 file from the latest snapshot?" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Restore" }));

    expect(await screen.findByText("The set is restored")).toBeTruthy();
    expect(bridge.callsOf("restore_missing")).toEqual([{ clientPath }]);
    expect(bridge.callsOf("get_installation")).toEqual([{ clientPath }]);
    expect(client.getQueryData(queryKeys.conflicts(clientPath))).toEqual(clean);
    expect(within(card).getByText("The mods folder is in order")).toBeTruthy();
    // Nothing is missing any more: the restore button and its dialog are gone.
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(within(card).queryByRole("button", { name: /^Restore the set/ })).toBeNull();
  });

  it("checks again on request, and the component cards follow the installation read with it", async () => {
    const { bridge, client } = setup({
      get_conflicts: () => missing,
      get_installation: () => installationWith({ crosshair: "missing", core: "enabled" }),
    });
    renderPage(<ComponentsPage />, client);
    const card = screen.getByRole("region", { name: "Mods folder check" });
    const crosshair = screen.getByRole("article", { name: "Crosshair" });
    expect(within(crosshair).getByText("On")).toBeTruthy();
    fireEvent.click(within(card).getByRole("button", { name: "Check" }));
    expect(await within(card).findByText("Third-party mod: gone")).toBeTruthy();
    expect(bridge.callsOf("get_conflicts")).toEqual([{ clientPath }]);
    expect(await within(crosshair).findByText("Not installed")).toBeTruthy();
    expect(bridge.callsOf("get_installation")).toEqual([{ clientPath }]);
  });

  it("in the quiet form stays hidden while loading or clean and shows what is wrong", async () => {
    const report = deferred<ConflictReport>();
    const { client } = setup({ get_conflicts: () => report.promise }, undefined, null);
    renderPage(<ConflictsCard hideWhenClean />, client);
    expect(screen.queryByRole("region", { name: "Mods folder check" })).toBeNull();
    report.resolve(missing);
    expect(await screen.findByRole("region", { name: "Mods folder check" })).toBeTruthy();

    cleanup();
    const quiet = setup({}, undefined, clean);
    renderPage(<ConflictsCard hideWhenClean />, quiet.client);
    expect(screen.queryByRole("region", { name: "Mods folder check" })).toBeNull();
  });
});
