import { cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import type { ClientList, GameClient } from "../api/schemas";
import { queryKeys } from "../data/queries";
import { gameClient, patchReport } from "../test/fixtures";
import { installBridge, renderPage, testQueryClient } from "../pages/testKit";
import { ClientPicker } from "./ClientPicker";
import { clientChoice } from "./clientOptions";

vi.spyOn(console, "warn").mockImplementation(() => undefined);
afterEach(cleanup);

const release = gameClient as GameClient;
const old: GameClient = { ...release, path: "/games/Old", version: "1.30.0.0", branch: "common_test", problem: "old_version" };
const branchText = (branch: GameClient["branch"]) => (branch === "release" ? "Release" : "Common test");

describe("client choice", () => {
  it("labels every client and keeps those with a problem from being chosen", () => {
    const choice = clientChoice({ clients: [release, old], selected: release.path }, branchText);
    expect(choice.value).toBe(release.path);
    expect(choice.options).toEqual([
      { value: release.path, label: `1.36.0.1234 · Release · ${release.path}`, disabled: false },
      { value: old.path, label: "1.30.0.0 · Common test · /games/Old", disabled: true },
    ]);
  });

  it.each([
    ["no client is selected", null],
    ["the selected path is not listed", "/games/Gone"],
  ])("shows an empty choice when %s", (_case, selected) => {
    const choice = clientChoice({ clients: [release], selected }, branchText);
    expect(choice.value).toBe("");
    expect(choice.options[0]).toEqual({ value: "", label: "", disabled: true });
    expect(choice.options).toHaveLength(2);
  });

  it("shows a client with a problem that was selected earlier as selected", () => {
    expect(clientChoice({ clients: [release, old], selected: old.path }, branchText).value).toBe(old.path);
  });
});

describe("ClientPicker", () => {
  const list: ClientList = { clients: [release, old], selected: release.path };

  it("sends the chosen client, every other query is fetched again, then the new client is checked", async () => {
    const chosen: ClientList = { clients: [release, { ...old, problem: null }], selected: old.path };
    const checked = patchReport({ kind: "up_to_date", gameVersion: "1.30.0.0", modpackVersion: "2.4.0" });
    const bridge = installBridge({ select_client: () => chosen, check_now: () => ({ ...checked, clientPath: old.path }) });
    const client = testQueryClient([
      [queryKeys.clients, list],
      [queryKeys.appInfo, { version: "0.1.0" }],
      [queryKeys.patchReport, { status: { kind: "no_client" }, clientPath: null, checkedAt: null }],
    ]);
    renderPage(<ClientPicker list={list} />, client);
    fireEvent.change(screen.getByLabelText("Client"), { target: { value: old.path } });
    await waitFor(() => expect(client.getQueryData(queryKeys.clients)).toEqual(chosen));
    expect(bridge.callsOf("select_client")).toEqual([{ path: old.path }]);
    expect(client.getQueryState(queryKeys.appInfo)?.isInvalidated).toBe(true);
    await waitFor(() => expect(client.getQueryData(queryKeys.patchReport)).toEqual({ ...checked, clientPath: old.path }));
    expect(bridge.invoke.mock.calls.map(([cmd]) => cmd)).toEqual(["select_client", "check_now"]);
  });

  it("checks the client that a folder added", async () => {
    const added: ClientList = { clients: [release], selected: release.path };
    const checked = patchReport({ kind: "not_installed", gameVersion: "1.36.0.1234" });
    const bridge = installBridge({
      "plugin:dialog|open": () => release.path,
      add_client: () => added,
      check_now: () => checked,
    });
    const client = testQueryClient([
      [queryKeys.clients, { clients: [], selected: null }],
      [queryKeys.patchReport, { status: { kind: "no_client" }, clientPath: null, checkedAt: null }],
    ]);
    renderPage(<ClientPicker list={{ clients: [], selected: null }} />, client);
    fireEvent.click(screen.getByRole("button", { name: "Choose a folder…" }));
    expect(await screen.findByText("Client added")).toBeTruthy();
    await waitFor(() => expect(client.getQueryData(queryKeys.patchReport)).toEqual(checked));
    expect(bridge.callsOf("check_now")).toEqual([{}]);
  });

  it("shows the error of a folder that holds no client and keeps the list", async () => {
    const bridge = installBridge({
      "plugin:dialog|open": () => "/home/u/Documents",
      add_client: () => {
        throw { code: "client_not_found", message: "no game client in /home/u/Documents" };
      },
    });
    const client = testQueryClient([[queryKeys.clients, list]]);
    renderPage(<ClientPicker list={list} />, client);
    fireEvent.click(screen.getByRole("button", { name: "Choose a folder…" }));
    expect(await screen.findByText("No game client found")).toBeTruthy();
    expect(bridge.callsOf("add_client")).toEqual([{ path: "/home/u/Documents" }]);
    expect(client.getQueryData(queryKeys.clients)).toEqual(list);
  });

  it("cannot be changed without clients", () => {
    installBridge({});
    renderPage(<ClientPicker list={{ clients: [], selected: null }} />, testQueryClient());
    expect((screen.getByLabelText("Client") as HTMLSelectElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Choose a folder…" }) as HTMLButtonElement).disabled).toBe(false);
  });
});
