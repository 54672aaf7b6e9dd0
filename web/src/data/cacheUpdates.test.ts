import { QueryClient } from "@tanstack/react-query";
import { describe, expect, it } from "vitest";

import { validateResult } from "../api/commands";
import { patchReportSchema, type ClientList, type Installation, type PatchReport } from "../api/schemas";
import { gameClient, installation as installationFixture, patchReport } from "../test/fixtures";
import { cacheUpdates } from "./cacheUpdates";
import { queryKeys } from "./queries";

const pathA = "/games/a";
const pathB = "/games/b";
const installation = installationFixture as Installation;
const updated = { kind: "updated", gameVersion: "1.36.0.1", from: "2.3.0", to: "2.4.0" };
const report = (clientPath: string | null, status: Record<string, unknown> = updated): PatchReport =>
  validateResult(patchReportSchema, { ...patchReport(status), clientPath });

/** A cache holding a value under each key, none of them stale yet. */
function seededCache(): QueryClient {
  const client = new QueryClient({ defaultOptions: { queries: { staleTime: 30_000, retry: false } } });
  const keys: (readonly unknown[])[] = [
    queryKeys.appInfo,
    queryKeys.clients,
    queryKeys.settings,
    queryKeys.patchReport,
    queryKeys.sets,
    queryKeys.installation(pathA),
    queryKeys.installation(pathB),
    queryKeys.snapshots(pathA),
    queryKeys.conflicts(pathA),
  ];
  for (const key of keys) client.setQueryData(key, { seeded: true });
  return client;
}

function invalidated(client: QueryClient): string[] {
  return client
    .getQueryCache()
    .getAll()
    .filter((query) => query.state.isInvalidated)
    .map((query) => query.queryKey.join(":"));
}

describe("cache updates", () => {
  it("a client change takes the list and invalidates every other query", async () => {
    const client = seededCache();
    const list: ClientList = { clients: [gameClient as ClientList["clients"][number]], selected: gameClient.path };
    await cacheUpdates.clientsChanged(client, list);
    expect(client.getQueryData(queryKeys.clients)).toEqual(list);
    expect(invalidated(client)).toEqual([
      "app-info", "settings", "patch-report", "sets", "installation:/games/a", "installation:/games/b",
      "snapshots:/games/a", "conflicts:/games/a",
    ]);
  });

  it("an installation takes the answer and then invalidates everything, itself included", async () => {
    const client = seededCache();
    await cacheUpdates.installed(client, pathA, installation);
    expect(client.getQueryData(queryKeys.installation(pathA))).toEqual(installation);
    expect(invalidated(client)).toHaveLength(9);
  });

  it("a removal takes the report and invalidates all but the report", async () => {
    const client = seededCache();
    await cacheUpdates.uninstalled(client, report(pathA));
    expect(invalidated(client)).not.toContain("patch-report");
    expect(invalidated(client)).toHaveLength(8);
  });

  it("a switch takes the installation and marks only that client's check stale", () => {
    const client = seededCache();
    client.setQueryData(queryKeys.conflicts(pathB), { seeded: true });
    cacheUpdates.componentSwitched(client, pathA, installation);
    expect(client.getQueryData(queryKeys.installation(pathA))).toEqual(installation);
    expect(invalidated(client)).toEqual(["conflicts:/games/a"]);
  });

  it("a patch action invalidates the client list, and the plan, installation and folder check of its client only", async () => {
    const client = seededCache();
    client.setQueryData(queryKeys.installPlan(pathA), { seeded: true });
    client.setQueryData(queryKeys.installPlan(pathB), { seeded: true });
    await cacheUpdates.patchActionDone(client, pathA, report(pathA));
    expect(client.getQueryData(queryKeys.patchReport)).toEqual(report(pathA));
    expect(invalidated(client).sort()).toEqual(
      ["clients", "conflicts:/games/a", "install-plan:/games/a", "installation:/games/a"],
    );
  });

  it("a rollback invalidates the installation and the folder check of its client only", async () => {
    const rolledBack = seededCache();
    await cacheUpdates.snapshotRestored(rolledBack, pathA, []);
    expect(invalidated(rolledBack)).toEqual(["installation:/games/a", "conflicts:/games/a"]);
  });

  it("a rollback also invalidates its client's install plan, which may have lost the mod pack", async () => {
    const client = seededCache();
    client.setQueryData(queryKeys.installPlan(pathA), { seeded: true });
    client.setQueryData(queryKeys.installPlan(pathB), { seeded: true });
    await cacheUpdates.snapshotRestored(client, pathA, []);
    expect(invalidated(client)).toEqual(["installation:/games/a", "conflicts:/games/a", "install-plan:/games/a"]);
  });

  it("a patch-report event without a client invalidates nothing", async () => {
    const client = seededCache();
    await cacheUpdates.patchReportArrived(client, report(null));
    expect(client.getQueryData(queryKeys.patchReport)).toEqual(report(null));
    expect(invalidated(client)).toEqual([]);
  });

  it("a patch-report event invalidates the client list and the installation and folder check its report names", async () => {
    const client = seededCache();
    client.setQueryData(queryKeys.conflicts(pathB), { seeded: true });
    await cacheUpdates.patchReportArrived(client, report(pathB));
    expect(invalidated(client).sort()).toEqual(["clients", "conflicts:/games/b", "installation:/games/b"]);
  });

  // A check that only read the client asks for no plan again: each fetch of it tries the
  // operation lock and asks the release service.
  const listedVersion = "1.36.0.1";
  it.each([
    ["a check that found the listed game version", { kind: "not_installed", gameVersion: listedVersion }, false],
    ["a check with no game version", { kind: "idle" }, false],
    ["an update it made", updated, true],
    ["a move it made", { kind: "migrated", from: "1.35.0.1", to: listedVersion, modpackVersion: "2.4.0" }, true],
    ["another game version than the listed one", { kind: "migration_ready", gameVersion: "1.37.0.1", from: listedVersion, modpackVersion: "2.4.0" }, true],
  ])("a report of %s asks for the plan again: %s", async (_case, status, reread) => {
    for (const arrive of [cacheUpdates.checkDone, cacheUpdates.patchReportArrived]) {
      const client = seededCache();
      const list: ClientList = {
        clients: [{ ...(gameClient as ClientList["clients"][number]), path: pathA, version: listedVersion }],
        selected: pathA,
      };
      client.setQueryData(queryKeys.clients, list);
      client.setQueryData(queryKeys.installPlan(pathA), { seeded: true });
      await arrive(client, report(pathA, status));
      expect(client.getQueryData(queryKeys.patchReport)).toEqual(report(pathA, status));
      expect(invalidated(client).includes("install-plan:/games/a")).toBe(reread);
      expect(invalidated(client)).toEqual(expect.arrayContaining(["clients", "installation:/games/a", "conflicts:/games/a"]));
    }
  });

  it("an update or a move asks for the plan again whatever its report says", async () => {
    const client = seededCache();
    client.setQueryData(queryKeys.installPlan(pathA), { seeded: true });
    await cacheUpdates.patchActionDone(client, pathA, report(pathA, { kind: "idle" }));
    expect(invalidated(client)).toContain("install-plan:/games/a");
  });

  it("a check's answer and its event are one report: the second reads nothing again", async () => {
    const client = seededCache();
    await cacheUpdates.checkDone(client, report(pathA));
    // Fetched again: a fresh value is no longer invalidated.
    for (const query of client.getQueryCache().getAll()) client.setQueryData(query.queryKey, query.state.data);
    await cacheUpdates.patchReportArrived(client, report(pathA));
    expect(invalidated(client)).toEqual([]);
  });

  it("asking the folder check again invalidates the installation it reports on with it", async () => {
    const client = seededCache();
    await cacheUpdates.folderRechecked(client, pathA);
    expect(invalidated(client)).toEqual(["installation:/games/a", "conflicts:/games/a"]);
  });

  it("taking or deleting a snapshot changes the list only", () => {
    const client = seededCache();
    cacheUpdates.snapshotsChanged(client, pathA, []);
    expect(client.getQueryData(queryKeys.snapshots(pathA))).toEqual([]);
    expect(invalidated(client)).toEqual([]);
  });
});
