import { cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import type { Catalog, InstallPlan } from "../../api/schemas";
import { NavigationProvider, useNavigation, type PageParams } from "../../chrome/navigation";
import { queryKeys } from "../../data/queries";
import {
  catalog as baseCatalog,
  component,
  dependencyComponent,
  gameClient,
  installation,
  localized,
} from "../../test/fixtures";
import { installBridge, renderPage, testQueryClient, type Reply } from "../testKit";
import { pageComponents } from "..";

vi.spyOn(console, "warn").mockImplementation(() => undefined);
afterEach(cleanup);

const catalog: Catalog = {
  ...(baseCatalog as Catalog),
  presets: [
    { id: "base", title: localized("База", "Base"), description: localized("", ""), custom: false },
    { id: "full", title: localized("Полный", "Full"), description: localized("", ""), custom: false },
  ],
  components: [
    component("core", { title: localized("Core", "Core"), required: true }),
    component("sight", { title: localized("Sight", "Sight"), presets: ["base", "full"] }),
    component("minimap", { title: localized("Minimap", "Minimap"), presets: ["full"] }),
  ],
  dependencies: [{ ...dependencyComponent, requiredBy: ["minimap"] } as Catalog["dependencies"][number]],
};

const modsDir = gameClient.modsDir;
const plan: InstallPlan = {
  client: gameClient as InstallPlan["client"],
  catalog,
  release: { version: "2.5.0", notes: null },
  source: "release",
  otherMods: [
    { path: `${modsDir}/someone.minimap_2.0.wotmod`, name: "someone.minimap_2.0.wotmod", isDir: false, location: "mods" },
    { path: `${gameClient.resModsDir}/gui`, name: "gui", isDir: true, location: "res_mods" },
  ],
  installed: false,
  releaseError: null,
  currentComponents: [],
  chosenComponents: [],
  parkedComponents: [],
  dependencies: [],
};

function CurrentPage() {
  const { page } = useNavigation();
  const Page = pageComponents[page];
  return (
    <div data-testid="page" data-page={page}>
      <Page />
    </div>
  );
}

function renderWizard(replies: Record<string, Reply>, params: PageParams = {}) {
  const bridge = installBridge({
    list_clients: () => ({ clients: [gameClient], selected: gameClient.path }),
    prepare_install: () => plan,
    ...replies,
  });
  const client = testQueryClient([[queryKeys.clients, { clients: [gameClient], selected: gameClient.path }]]);
  renderPage(
    <NavigationProvider initial={{ page: "install", params }}>
      <CurrentPage />
    </NavigationProvider>,
    client,
  );
  return { bridge, client };
}

const button = (name: string) => screen.getByRole("button", { name });
const checkbox = (name: string | RegExp) => screen.getByRole("checkbox", { name });
const ticked = (name: string | RegExp) => checkbox(name).getAttribute("aria-checked") === "true";
const next = () => fireEvent.click(button("Next"));

describe("install wizard", () => {
  it("without a client it asks for one instead of loading for ever, and goes on once one is chosen", async () => {
    const none = { clients: [gameClient], selected: null };
    // The host's list follows the choice: a check after it reads the list again.
    let listed: { clients: (typeof gameClient)[]; selected: string | null } = none;
    const bridge = installBridge({
      list_clients: () => listed,
      select_client: () => (listed = { clients: [gameClient], selected: gameClient.path }),
      check_now: () => ({ status: { kind: "idle" }, clientPath: gameClient.path, checkedAt: null }),
      prepare_install: () => plan,
    });
    renderPage(
      <NavigationProvider initial={{ page: "install", params: { preset: null } }}>
        <CurrentPage />
      </NavigationProvider>,
      testQueryClient([[queryKeys.clients, none]]),
    );
    await screen.findByText("No client selected");
    expect(screen.queryByText("Loading…")).toBeNull();
    fireEvent.change(screen.getByRole("combobox", { name: "Client" }), { target: { value: gameClient.path } });
    await screen.findByText("Version 1.36.0.1234");
    expect(bridge.callsOf("select_client")).toEqual([{ path: gameClient.path }]);
    expect(bridge.callsOf("prepare_install")).toEqual([{ clientPath: gameClient.path }]);
    expect(screen.queryByText("No client selected")).toBeNull();
  });

  it("installs the chosen preset without an unticked library and removes a ticked mod after the confirmation", async () => {
    const installed = { ...installation, modpackVersion: "2.5.0" };
    const { bridge, client } = renderWizard({ install_modpack: () => installed });
    await screen.findByText("Version 1.36.0.1234");
    expect(screen.getByText(/^Version 2\.5\.0 is downloaded/)).toBeTruthy();
    next();

    // The first preset is where a fresh install starts.
    expect(screen.getByRole("combobox", { name: "Preset" })).toHaveProperty("value", "base");
    expect(ticked("Sight")).toBe(true);
    expect(checkbox("Core")).toHaveProperty("disabled", true);
    expect(screen.queryByText("Third-party libraries")).toBeNull();
    fireEvent.change(screen.getByRole("combobox", { name: "Preset" }), { target: { value: "full" } });
    expect(screen.getByText("3 of 3 selected")).toBeTruthy();
    expect(screen.getByText(/the game restarts itself once/)).toBeTruthy();

    // An unticked library stays excluded across its component going and coming back.
    fireEvent.click(checkbox(/^Mods list/));
    expect(screen.queryByText(/the game restarts itself once/)).toBeNull();
    fireEvent.click(checkbox("Minimap"));
    expect(screen.queryByText("Third-party libraries")).toBeNull();
    expect(screen.getByRole("combobox", { name: "Preset" })).toHaveProperty("value", "base");
    fireEvent.click(checkbox("Minimap"));
    expect(ticked(/^Mods list/)).toBe(false);
    next();

    fireEvent.click(checkbox(/^someone\.minimap/));
    expect(screen.getByText("To be removed: 1")).toBeTruthy();
    next();

    const snapshot = checkbox("Take a snapshot before installing");
    expect(snapshot.getAttribute("aria-checked")).toBe("true");
    expect(snapshot).toHaveProperty("disabled", true);
    expect(screen.getByText("Other mods to remove: 1")).toBeTruthy();
    expect(screen.queryByText(/^Third-party libraries to download/)).toBeNull();

    fireEvent.click(button("Install"));
    const confirm = await screen.findByRole("alertdialog", { name: "Remove 1 other mod?" });
    expect(bridge.callsOf("install_modpack")).toEqual([]);
    fireEvent.click(within(confirm).getByRole("button", { name: "Install" }));

    await screen.findByText("The modpack is installed");
    const [{ request }] = bridge.callsOf("install_modpack") as [{ request: Record<string, unknown> }];
    expect({ ...request, components: [...(request.components as string[])].sort() }).toEqual({
      clientPath: gameClient.path,
      components: ["core", "minimap", "sight"],
      removeOthers: [plan.otherMods[0].path],
      takeSnapshot: true,
      excludedDependencies: ["modslist"],
    });
    expect(screen.getByTestId("page").getAttribute("data-page")).toBe("home");
    expect(client.getQueryData(queryKeys.installation(gameClient.path))).toEqual(installed);
    // The whole walk through four steps renders a lot in jsdom; a busy machine needs the time.
  }, 20_000);

  it("keeps every choice on the review step when the install fails, and asks nothing without other mods", async () => {
    renderWizard({
      install_modpack: () => {
        throw { code: "busy", message: "another operation is running" };
      },
    });
    await screen.findByText("Version 1.36.0.1234");
    next();
    next();
    next();
    fireEvent.click(checkbox("Take a snapshot before installing"));
    fireEvent.click(button("Install"));
    await screen.findByText("The manager is busy with another operation — wait a minute and try again");
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(screen.getByTestId("page").getAttribute("data-page")).toBe("install");
    await waitFor(() => expect(button("Install")).toHaveProperty("disabled", false));
    expect(ticked("Take a snapshot before installing")).toBe(false);
  });

  it.each([
    [
      "a library's host, names its source",
      `${dependencyComponent.licence.url}: HTTP status server error (503) for url (${dependencyComponent.licence.url})`,
      "example.org",
      "No connection to example.org, where the third-party libraries come from — try again later or untick them",
    ],
    [
      "a package of the update server, with a library to download, names the server",
      "error sending request for url (http://127.0.0.1:9/files/crosshair.wotmod): Couldn't connect to server",
      undefined,
      "No connection to the update server",
    ],
  ])("an install that fails on %s", async (_, message, host, text) => {
    renderWizard(
      {
        install_modpack: () => {
          throw { code: "http", message, host };
        },
      },
      { preset: "full" },
    );
    await screen.findByText("Version 1.36.0.1234");
    next();
    next();
    next();
    fireEvent.click(button("Install"));
    expect(await screen.findByText(text)).toBeTruthy();
  });

  it.each([
    ["no connection", { source: "offline" as const, release: null }, "No connection — the modpack cannot be installed right now, try again later"],
    ["an unsupported client", { client: { ...plan.client, problem: "old_version" as const } }, "Clients older than 1.35 are not supported"],
    [
      "a release that failed its signature check",
      { source: "unavailable" as const, release: null, releaseError: "signature_invalid" },
      "The modpack release failed its signature check — nothing was installed",
    ],
  ])("stays on the client step with %s", async (_, change, text) => {
    renderWizard({ prepare_install: () => ({ ...plan, ...change }) });
    expect(await screen.findByText(text)).toBeTruthy();
    expect(button("Next")).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: /Components$/ })).toHaveProperty("disabled", true);
  });

  it("starts from the installed components on a reinstall, and a profile replaces the selection", async () => {
    const dialog = ["/home/u/profile.ini", null];
    const { bridge } = renderWizard(
      {
        prepare_install: () => ({
          ...plan,
          installed: true,
          currentComponents: ["minimap"],
          chosenComponents: ["minimap"],
          parkedComponents: ["minimap"],
        }),
        "plugin:dialog|open": () => dialog.shift() ?? null,
        read_installer_profile: () => ["sight", "ghost"],
      },
      { preset: "full" },
    );
    await screen.findByText("Version 1.36.0.1234");
    next();
    expect(ticked("Minimap")).toBe(true);
    expect(ticked("Sight")).toBe(false);

    fireEvent.click(button("Load an installer profile…"));
    await screen.findByText("The selection is loaded from the profile");
    screen.getByText("Taken from the profile: 1 component; unknown to this modpack: 1");
    expect(bridge.callsOf("plugin:dialog|open")).toEqual([
      { directory: false, multiple: false, filters: [{ name: "Installer profile", extensions: ["ini"] }] },
    ]);
    expect(bridge.callsOf("read_installer_profile")).toEqual([{ path: "/home/u/profile.ini" }]);
    expect(ticked("Sight")).toBe(true);
    expect(ticked("Minimap")).toBe(false);
    expect(screen.getByText("2 of 3 selected")).toBeTruthy();

    // A cancelled dialog changes nothing.
    fireEvent.click(button("Load an installer profile…"));
    await waitFor(() => expect(bridge.callsOf("plugin:dialog|open")).toHaveLength(2));
    expect(bridge.callsOf("read_installer_profile")).toHaveLength(1);
    expect(ticked("Sight")).toBe(true);
  });

  it("asks again for a release that failed, by Retry and by each opening of the wizard", async () => {
    const failed: InstallPlan = { ...plan, release: null, source: "unavailable", releaseError: "signature_invalid" };
    const answers = [failed, failed, plan];
    const { bridge, client } = renderWizard({ prepare_install: () => answers.shift() });
    await screen.findByText(/signature check/);
    expect(button("Next")).toHaveProperty("disabled", true);

    // Leaving and opening the wizard again asks again, within the 30 s a plan stays fresh.
    cleanup();
    renderPage(
      <NavigationProvider initial={{ page: "install", params: {} }}>
        <CurrentPage />
      </NavigationProvider>,
      client,
    );
    await waitFor(() => expect(bridge.callsOf("prepare_install")).toHaveLength(2));
    await screen.findByText(/signature check/);

    fireEvent.click(button("Retry"));
    await waitFor(() => expect(button("Next")).toHaveProperty("disabled", false));
    expect(bridge.callsOf("prepare_install")).toHaveLength(3);
    expect(screen.queryByRole("button", { name: "Retry" })).toBeNull();

    // A plan with its release stays fresh: opening again asks nothing.
    cleanup();
    renderPage(
      <NavigationProvider initial={{ page: "install", params: {} }}>
        <CurrentPage />
      </NavigationProvider>,
      client,
    );
    await screen.findByText("Version 1.36.0.1234");
    expect(bridge.callsOf("prepare_install")).toHaveLength(3);
  });
});
