import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { QueryView } from "./QueryView";

afterEach(cleanup);

const labels = { loadingLabel: "loading", errorTitle: "failed", retryLabel: "retry" };

describe("QueryView", () => {
  // A query switched off (no client selected) never leaves "pending": a spinner there would spin forever.
  it.each([
    ["a switched-off query with an idle view shows that view", "idle", "idle view", "shown"],
    ["a fetching query shows the spinner", "fetching", "idle view", "spinner"],
    ["a switched-off query without an idle view keeps the spinner", "idle", undefined, "spinner"],
  ] as const)("%s", (_name, fetchStatus, idle, expected) => {
    render(
      <QueryView query={{ status: "pending", data: undefined, refetch: vi.fn(), fetchStatus }} {...labels} idle={idle}>
        {() => "content"}
      </QueryView>,
    );
    expect(screen.queryByText("idle view") !== null).toBe(expected === "shown");
    expect(screen.queryByLabelText("loading") !== null || screen.queryByText("loading") !== null).toBe(
      expected === "spinner",
    );
  });
});
