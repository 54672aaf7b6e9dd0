// The command table and the page's one call path to the native commands.
import type { z } from "zod";

import { invoke, pluginCommands } from "../bridge";
import { toManagerError } from "./errors";
import {
  anyResultSchema,
  appInfoSchema,
  cacheClearResultSchema,
  cacheScanSchema,
  catalogSchema,
  clientListSchema,
  conflictReportSchema,
  deepLinkSchema,
  idListSchema,
  installationSchema,
  installPlanSchema,
  managerSettingsSchema,
  nullResultSchema,
  pathOrNullSchema,
  patchReportSchema,
  profileListSchema,
  setImportPreviewSchema,
  setListSchema,
  snapshotListSchema,
  textResultSchema,
  updateHandleSchema,
  type InstallRequest,
  type ManagerSettings,
  type OpenDialogArgs,
  type SaveDialogArgs,
  type UninstallRequest,
} from "./schemas";

/** Marks a command that takes no arguments: it is sent with an empty object. */
export type NoArgs = { readonly __noArgs: true };

export interface CommandEntry<A, S extends z.ZodType> {
  readonly command: string;
  readonly schema: S;
  /** Type only: the argument object of the command. */
  readonly __args?: A;
}

function entry<A = NoArgs>() {
  return <S extends z.ZodType>(command: string, schema: S): CommandEntry<A, S> => ({
    command,
    schema,
  });
}

type ClientPath = { clientPath: string };
type ClientId = { clientPath: string; id: string };

/** Every command of the native side, in the page's order. */
export const commands = {
  appInfo: entry()("app_info", appInfoSchema),
  listClients: entry()("list_clients", clientListSchema),
  addClient: entry<{ path: string }>()("add_client", clientListSchema),
  selectClient: entry<{ path: string }>()("select_client", clientListSchema),
  getCatalog: entry()("get_catalog", catalogSchema.nullable()),
  getInstallation: entry<ClientPath>()("get_installation", installationSchema),
  setComponentEnabled: entry<{ clientPath: string; componentId: string; enabled: boolean }>()(
    "set_component_enabled",
    installationSchema,
  ),
  listProfiles: entry<ClientPath>()("list_profiles", profileListSchema),
  saveProfile: entry<{ clientPath: string; name: string }>()("save_profile", profileListSchema),
  activateProfile: entry<ClientId>()("activate_profile", profileListSchema),
  renameProfile: entry<ClientId & { name: string }>()("rename_profile", profileListSchema),
  deleteProfile: entry<ClientId>()("delete_profile", profileListSchema),
  importProfile: entry<{ clientPath: string; code: string; name: string | null }>()(
    "import_profile",
    profileListSchema,
  ),
  exportProfile: entry<ClientId>()("export_profile", textResultSchema),
  listSnapshots: entry<ClientPath>()("list_snapshots", snapshotListSchema),
  createSnapshot: entry<ClientPath>()("create_snapshot", snapshotListSchema),
  restoreSnapshot: entry<ClientId>()("restore_snapshot", snapshotListSchema),
  deleteSnapshot: entry<ClientId>()("delete_snapshot", snapshotListSchema),
  getSettings: entry()("get_settings", managerSettingsSchema),
  updateSettings: entry<{ settings: ManagerSettings }>()("update_settings", managerSettingsSchema),
  getPatchReport: entry()("get_patch_report", patchReportSchema),
  checkNow: entry()("check_now", patchReportSchema),
  updateModpack: entry<{ clientPath: string | null }>()("update_modpack", patchReportSchema),
  migrateModpack: entry<{ clientPath: string | null }>()("migrate_modpack", patchReportSchema),
  collectLogs: entry()("collect_logs", textResultSchema),
  revealPath: entry<{ path: string }>()("reveal_path", nullResultSchema),
  prepareInstall: entry<ClientPath>()("prepare_install", installPlanSchema),
  installModpack: entry<{ request: InstallRequest }>()("install_modpack", installationSchema),
  uninstallModpack: entry<{ request: UninstallRequest }>()("uninstall_modpack", patchReportSchema),
  readInstallerProfile: entry<{ path: string }>()("read_installer_profile", idListSchema),
  takeDeepLink: entry()("take_deep_link", deepLinkSchema.nullable()),
  getConflicts: entry<ClientPath>()("get_conflicts", conflictReportSchema),
  restoreMissing: entry<ClientPath>()("restore_missing", conflictReportSchema),
  listSets: entry()("list_sets", setListSchema),
  saveSet: entry<{ name: string; components: string[] }>()("save_set", setListSchema),
  renameSet: entry<{ id: string; name: string }>()("rename_set", setListSchema),
  duplicateSet: entry<{ id: string; name: string }>()("duplicate_set", setListSchema),
  deleteSet: entry<{ id: string }>()("delete_set", setListSchema),
  exportSet: entry<{ id: string }>()("export_set", textResultSchema),
  importSet: entry<{ code: string; name: string | null }>()("import_set", setListSchema),
  exportSetFile: entry<{ id: string; path: string }>()("export_set_file", nullResultSchema),
  exportSetsLibrary: entry<{ path: string }>()("export_sets_library", nullResultSchema),
  importSetFile: entry<{ path: string }>()("import_set_file", setListSchema),
  previewSetFile: entry<{ path: string }>()("preview_set_file", setImportPreviewSchema),
  scanCache: entry<ClientPath>()("scan_cache", cacheScanSchema),
  clearCache: entry<{ clientPath: string; ids: string[] }>()("clear_cache", cacheClearResultSchema),
} as const;

/** The framework plugin commands the page calls itself, by their plugin keys; run by `invokeCommand` too. */
export const pluginCalls = {
  openDialog: entry<OpenDialogArgs>()(pluginCommands.dialogOpen, pathOrNullSchema),
  saveDialog: entry<SaveDialogArgs>()(pluginCommands.dialogSave, pathOrNullSchema),
  openUrl: entry<{ url: string }>()(pluginCommands.openUrl, anyResultSchema),
  restart: entry()(pluginCommands.restart, anyResultSchema),
  checkAppUpdate: entry()(pluginCommands.updaterCheck, updateHandleSchema.nullable()),
  installAppUpdate: entry<{ rid: number }>()(pluginCommands.updaterDownloadAndInstall, anyResultSchema),
  closeResource: entry<{ rid: number }>()(pluginCommands.resourcesClose, anyResultSchema),
} as const;

export type CommandKey = keyof typeof commands;

type ArgsOf<A> = [A] extends [NoArgs] ? { args?: undefined } : { args: A };

export type CommandCall<A, S extends z.ZodType> = CommandEntry<A, S> & ArgsOf<A>;

/**
 * Runs a command and validates its answer. Resolves with the validated value
 * (unlisted keys dropped); every failure is thrown as a `ManagerError`.
 */
export async function invokeCommand<A, S extends z.ZodType>(
  call: CommandCall<A, S>,
): Promise<z.output<S>> {
  let answer: unknown;
  try {
    const args = (call.args ?? {}) as Record<string, unknown>;
    answer = await invoke(call.command, args);
  } catch (failure) {
    throw toManagerError(failure);
  }
  return validateResult(call.schema, answer);
}

/** Checks an answer against its result schema; a failure is thrown as a `ManagerError` "contract". */
export function validateResult<S extends z.ZodType>(schema: S, answer: unknown): z.output<S> {
  try {
    return schema.parse(answer);
  } catch (failure) {
    throw toManagerError(failure);
  }
}
