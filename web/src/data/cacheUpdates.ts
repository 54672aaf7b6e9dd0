// What each kind of action does to the query cache. "Takes" puts the command's
// answer into a query at once; an invalidation marks queries stale and fetches
// again those on screen. Functions that return a promise are awaited by their
// callers before a success toast or a navigation.
import type { QueryClient } from "@tanstack/react-query";

import type {
  ClientList,
  ConflictReport,
  Installation,
  ManagerSettings,
  PatchReport,
  ProfileList,
  SetList,
  SnapshotInfo,
} from "../api/schemas";
import { queries, queryKeys } from "./queries";

const exact = (queryKey: readonly unknown[]) => ({ queryKey, exact: true });

/**
 * The client's mods folder changed: what is installed, and the folder check, which
 * otherwise keeps reporting the packages that were missing before.
 */
function modsFolderChanged(client: QueryClient, clientPath: string | null): Promise<void> {
  return Promise.all([
    client.invalidateQueries(exact(queryKeys.installation(clientPath))),
    client.invalidateQueries(exact(queryKeys.conflicts(clientPath))),
  ]).then(() => undefined);
}

/**
 * A check or a move read the client again: its game version and mods folder may have
 * changed, and a check refreshes the cached catalog, so the client list (the client card
 * and the sidebar), the installation and the folder check are fetched again. The install
 * plan, which carries the client, is fetched again only with `plan`: each fetch of it asks
 * the release service and tries the operation lock.
 */
function clientReread(client: QueryClient, clientPath: string | null, plan = true): Promise<void> {
  return Promise.all([
    client.invalidateQueries(exact(queryKeys.clients)),
    plan ? client.invalidateQueries(exact(queryKeys.installPlan(clientPath))) : undefined,
    modsFolderChanged(client, clientPath),
  ]).then(() => undefined);
}

/**
 * Whether a report tells of another client than the one the install plan carries: the
 * check updated or moved it, or found another game version than the listed one. Any other
 * check only read the client and the release the plan already holds.
 */
function reportChangesClient(client: QueryClient, report: PatchReport): boolean {
  const { status } = report;
  if (status.kind === "updated" || status.kind === "migrated") return true;
  if (!("gameVersion" in status)) return false;
  const listed = client.getQueryData<ClientList>(queryKeys.clients)?.clients.find((c) => c.path === report.clientPath);
  return listed === undefined || listed.version !== status.gameVersion;
}

/**
 * Takes a report, from a command's answer or the "patch-report" event, and reads the client
 * again. A check answers and also sends its report as the event: the second of the two
 * finds it taken and changes nothing.
 */
function reportTaken(client: QueryClient, report: PatchReport): Promise<void> {
  const taken = client.getQueryData<PatchReport>(queryKeys.patchReport);
  if (taken !== undefined && isDeepEqual(taken, report)) return Promise.resolve();
  client.setQueryData(queryKeys.patchReport, report);
  if (report.clientPath === null) return Promise.resolve();
  return clientReread(client, report.clientPath, reportChangesClient(client, report));
}

function isDeepEqual(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

export const cacheUpdates = {
  /** select_client, add_client: the list, then every query but the client list. */
  clientsChanged(client: QueryClient, list: ClientList): Promise<void> {
    client.setQueryData(queryKeys.clients, list);
    return client.invalidateQueries({ predicate: (query) => query.queryKey[0] !== "clients" });
  },

  /** install_modpack: the installation, then every query. */
  installed(client: QueryClient, clientPath: string, installation: Installation): Promise<void> {
    client.setQueryData(queryKeys.installation(clientPath), installation);
    return client.invalidateQueries();
  },

  /** uninstall_modpack: the report, then every query but the report. */
  uninstalled(client: QueryClient, report: PatchReport): Promise<void> {
    client.setQueryData(queryKeys.patchReport, report);
    return client.invalidateQueries({ predicate: (query) => query.queryKey[0] !== "patch-report" });
  },

  /** set_component_enabled. */
  componentSwitched(client: QueryClient, clientPath: string, installation: Installation): void {
    client.setQueryData(queryKeys.installation(clientPath), installation);
    // The check depends on what is switched on: a parked package is no longer replaced, and a
    // rule about another author's mod no longer applies. Left stale, the card would still offer
    // to restore a package that the restore then does not find.
    void client.invalidateQueries(exact(queryKeys.conflicts(clientPath)));
  },

  /** update_modpack, migrate_modpack: the client changed, the plan it carries with it. */
  patchActionDone(client: QueryClient, clientPath: string | null, report: PatchReport): Promise<void> {
    client.setQueryData(queryKeys.patchReport, report);
    return clientReread(client, clientPath);
  },

  /** check_now (a check may move or update the client itself). */
  checkDone(client: QueryClient, report: PatchReport): Promise<void> {
    return reportTaken(client, report);
  },

  /** restore_snapshot. The wizard's plan too: a rollback may take the mod pack away, or bring it back. */
  snapshotRestored(client: QueryClient, clientPath: string, snapshots: SnapshotInfo[]): Promise<void> {
    client.setQueryData(queryKeys.snapshots(clientPath), snapshots);
    return Promise.all([
      modsFolderChanged(client, clientPath),
      client.invalidateQueries(exact(queryKeys.installPlan(clientPath))),
    ]).then(() => undefined);
  },

  /** create_snapshot, delete_snapshot. */
  snapshotsChanged(client: QueryClient, clientPath: string, snapshots: SnapshotInfo[]): void {
    client.setQueryData(queryKeys.snapshots(clientPath), snapshots);
  },

  /** restore_missing. */
  missingRestored(client: QueryClient, clientPath: string, report: ConflictReport): Promise<void> {
    client.setQueryData(queryKeys.conflicts(clientPath), report);
    return client.invalidateQueries(exact(queryKeys.installation(clientPath)));
  },

  /** save, activate, rename, delete or import a profile. */
  profilesChanged(client: QueryClient, clientPath: string, list: ProfileList): void {
    client.setQueryData(queryKeys.profiles(clientPath), list);
  },

  /** save, rename, duplicate, delete or import a set; import a set file. */
  setsChanged(client: QueryClient, list: SetList): void {
    client.setQueryData(queryKeys.sets, list);
  },

  /** update_settings (settings page and autostart prompt). */
  settingsSaved(client: QueryClient, settings: ManagerSettings): void {
    client.setQueryData(queryKeys.settings, settings);
  },

  /** clear_cache: the cache plan is fetched again (it never runs by itself). */
  async cacheCleared(client: QueryClient, clientPath: string): Promise<void> {
    await client.fetchQuery({ ...queries.cachePlan(clientPath), staleTime: 0 });
  },

  /** The event "patch-report": the background check may have moved or updated the client. */
  patchReportArrived(client: QueryClient, report: PatchReport): Promise<void> {
    return reportTaken(client, report);
  },

  /** The folder check asked again: the installation it reports on is read again with it. */
  folderRechecked(client: QueryClient, clientPath: string): Promise<void> {
    return modsFolderChanged(client, clientPath);
  },
};
