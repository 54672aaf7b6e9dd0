import { cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { queryKeys } from "../../data/queries";
import { deferred, installBridge, renderPage, testQueryClient } from "../testKit";
import { AboutPage } from "./AboutPage";

vi.spyOn(console, "warn").mockImplementation(() => undefined);
afterEach(cleanup);

const appInfo = {
  version: "0.1.0",
  stateRoot: "/home/u/.local/share/Durnevaro",
  roamingRoot: "/home/u/.config/Durnevaro",
  logsDir: "/home/u/.local/share/Durnevaro/logs",
  apiUrl: "https://api.example",
};

describe("AboutPage", () => {
  it("offers Install and restart only while the check reports an update", async () => {
    const first = deferred<unknown>();
    let answer: unknown = first.promise;
    installBridge({
      "plugin:updater|check": () => answer,
      "plugin:updater|download_and_install": () => {
        throw {
          code: "signature_invalid",
          message: "signature: update signature: the signature does not verify",
          reason: "signature",
        };
      },
    });
    renderPage(<AboutPage />, testQueryClient([[queryKeys.appInfo, appInfo]]));

    // While the first check runs no state is claimed.
    const check = await screen.findByRole("button", { name: "Check" });
    expect(check.getAttribute("aria-busy")).toBe("true");
    expect(screen.queryByText("You have the latest version")).toBeNull();
    first.resolve(null);
    expect(await screen.findByText("You have the latest version")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Install and restart" })).toBeNull();

    answer = { rid: 3, version: "0.2.0", currentVersion: "0.1.0", date: null, body: null };
    fireEvent.click(screen.getByRole("button", { name: "Check" }));
    expect(await screen.findByText("Version 0.2.0 is available")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Check" })).toBeNull();
    // A failed install keeps the manager running and names the step that failed.
    fireEvent.click(screen.getByRole("button", { name: "Install and restart" }));
    expect(
      await screen.findByText(/^The downloaded update failed its signature check and was not installed\. Try again/),
    ).toBeTruthy();
    const block = screen.getByRole("region", { name: "Manager updates" });
    expect(within(block).getByRole("button", { name: "Retry" })).toBeTruthy();
    expect(within(block).getByRole("button", { name: "Collect logs" })).toBeTruthy();
  });

  it("shows no version line and no data folders until the app information is loaded", async () => {
    const info = deferred<unknown>();
    installBridge({ app_info: () => info.promise, "plugin:updater|check": () => null });
    renderPage(<AboutPage />, testQueryClient());
    expect(screen.getByRole("heading", { level: 2, name: "Durnevaro" })).toBeTruthy();
    expect(screen.queryByText(/^Version /)).toBeNull();
    expect(screen.queryByRole("region", { name: "Data folders" })).toBeNull();
    info.resolve(appInfo);
    expect(await screen.findByText("Version 0.1.0")).toBeTruthy();
    await waitFor(() => expect(screen.getByRole("region", { name: "Data folders" })).toBeTruthy());
    expect(screen.getByText(appInfo.stateRoot)).toBeTruthy();
    expect(screen.getByText(appInfo.roamingRoot)).toBeTruthy();
  });

  it("shows the error of a log archive that cannot be written", async () => {
    installBridge({
      "plugin:updater|check": () => null,
      collect_logs: () => {
        throw { code: "disk_full", message: "no space left on device" };
      },
    });
    renderPage(<AboutPage />, testQueryClient([[queryKeys.appInfo, appInfo]]));
    fireEvent.click(screen.getByRole("button", { name: "Collect logs" }));
    expect(await screen.findByText("The disk is full — free some space and try again")).toBeTruthy();
  });
});
