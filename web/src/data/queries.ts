// Query keys of the page and the cached queries behind them.
import { queryOptions, useQuery } from "@tanstack/react-query";

import { commands, invokeCommand } from "../api/commands";
import { ManagerError } from "../api/errors";
import type { GameClient, InstallPlan } from "../api/schemas";
import { defaultStaleTime } from "./queryClient";

export const queryKeys = {
  appInfo: ["app-info"] as const,
  appUpdate: ["app-update"] as const,
  catalog: ["catalog"] as const,
  clients: ["clients"] as const,
  settings: ["settings"] as const,
  patchReport: ["patch-report"] as const,
  sets: ["sets"] as const,
  installation: (clientPath: string | null) => ["installation", clientPath] as const,
  installPlan: (clientPath: string | null) => ["install-plan", clientPath] as const,
  profiles: (clientPath: string | null) => ["profiles", clientPath] as const,
  snapshots: (clientPath: string | null) => ["snapshots", clientPath] as const,
  conflicts: (clientPath: string | null) => ["conflicts", clientPath] as const,
  cachePlan: (clientPath: string | null) => ["cache-plan", clientPath] as const,
};

/** Whether the plan got the release it installs from. */
export function planHasRelease(plan: InstallPlan): boolean {
  return plan.source === "release";
}

function requireClient(clientPath: string | null): string {
  if (clientPath === null) throw new ManagerError("client_not_found", "no client is selected");
  return clientPath;
}

export const queries = {
  appInfo: () =>
    queryOptions({
      queryKey: queryKeys.appInfo,
      queryFn: () => invokeCommand(commands.appInfo),
      staleTime: Infinity,
    }),
  catalog: () =>
    queryOptions({ queryKey: queryKeys.catalog, queryFn: () => invokeCommand(commands.getCatalog) }),
  clients: () =>
    queryOptions({ queryKey: queryKeys.clients, queryFn: () => invokeCommand(commands.listClients) }),
  settings: () =>
    queryOptions({ queryKey: queryKeys.settings, queryFn: () => invokeCommand(commands.getSettings) }),
  patchReport: () =>
    queryOptions({
      queryKey: queryKeys.patchReport,
      queryFn: () => invokeCommand(commands.getPatchReport),
    }),
  sets: () => queryOptions({ queryKey: queryKeys.sets, queryFn: () => invokeCommand(commands.listSets) }),
  installation: (clientPath: string | null) =>
    queryOptions({
      queryKey: queryKeys.installation(clientPath),
      queryFn: () =>
        invokeCommand({ ...commands.getInstallation, args: { clientPath: requireClient(clientPath) } }),
      enabled: clientPath !== null,
    }),
  /** A plan without its release (offline, a failed signature check) is asked again by each opening of the wizard. */
  installPlan: (clientPath: string | null) =>
    queryOptions({
      queryKey: queryKeys.installPlan(clientPath),
      queryFn: () =>
        invokeCommand({ ...commands.prepareInstall, args: { clientPath: requireClient(clientPath) } }),
      enabled: clientPath !== null,
      staleTime: (query) => (query.state.data !== undefined && !planHasRelease(query.state.data) ? 0 : defaultStaleTime),
    }),
  profiles: (clientPath: string | null) =>
    queryOptions({
      queryKey: queryKeys.profiles(clientPath),
      queryFn: () =>
        invokeCommand({ ...commands.listProfiles, args: { clientPath: requireClient(clientPath) } }),
      enabled: clientPath !== null,
    }),
  snapshots: (clientPath: string | null) =>
    queryOptions({
      queryKey: queryKeys.snapshots(clientPath),
      queryFn: () =>
        invokeCommand({ ...commands.listSnapshots, args: { clientPath: requireClient(clientPath) } }),
      enabled: clientPath !== null,
    }),
  /** Runs only while a client is selected and its installation says installed. */
  conflicts: (clientPath: string | null, installed: boolean) =>
    queryOptions({
      queryKey: queryKeys.conflicts(clientPath),
      queryFn: () =>
        invokeCommand({ ...commands.getConflicts, args: { clientPath: requireClient(clientPath) } }),
      enabled: clientPath !== null && installed,
    }),
  /** Never runs by itself: fetched only when the user asks for a scan. */
  cachePlan: (clientPath: string | null) =>
    queryOptions({
      queryKey: queryKeys.cachePlan(clientPath),
      queryFn: () =>
        invokeCommand({ ...commands.scanCache, args: { clientPath: requireClient(clientPath) } }),
      enabled: false,
    }),
};

export const useAppInfoQuery = () => useQuery(queries.appInfo());
export const useCatalogQuery = () => useQuery(queries.catalog());
export const useClientsQuery = () => useQuery(queries.clients());
export const useSettingsQuery = () => useQuery(queries.settings());
export const usePatchReportQuery = () => useQuery(queries.patchReport());
export const useSetsQuery = () => useQuery(queries.sets());
export const useInstallationQuery = (clientPath: string | null) =>
  useQuery(queries.installation(clientPath));
export const useInstallPlanQuery = (clientPath: string | null) =>
  useQuery(queries.installPlan(clientPath));
export const useProfilesQuery = (clientPath: string | null) => useQuery(queries.profiles(clientPath));
export const useSnapshotsQuery = (clientPath: string | null) =>
  useQuery(queries.snapshots(clientPath));
export const useConflictsQuery = (clientPath: string | null, installed: boolean) =>
  useQuery(queries.conflicts(clientPath, installed));
export const useCachePlanQuery = (clientPath: string | null) => useQuery(queries.cachePlan(clientPath));

export interface SelectedClient {
  /** The selected client's path: the list's `selected`, null while loading, failed or none. */
  clientPath: string | null;
  /** The listed client with that path, or null. */
  client: GameClient | null;
}

export function selectedClientOf(list: { clients: GameClient[]; selected: string | null } | undefined): SelectedClient {
  const clientPath = list?.selected ?? null;
  const client = clientPath === null ? null : (list?.clients.find((c) => c.path === clientPath) ?? null);
  return { clientPath, client };
}

/** The client every page works on. */
export function useSelectedClient(): SelectedClient {
  return selectedClientOf(useClientsQuery().data);
}
