// The framework plugin commands the page calls itself: file dialogs, the link
// opener, the updater and the process restart.
import { z } from "zod";

import { invoke, pluginCommands } from "../bridge";
import { toManagerError } from "./errors";

async function call<S extends z.ZodType>(
  cmd: string,
  args: Record<string, unknown>,
  schema: S,
): Promise<z.output<S>> {
  try {
    return schema.parse(await invoke(cmd, args));
  } catch (failure) {
    throw toManagerError(failure);
  }
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

const pathOrNull = z.string().nullable();

/** Folder dialog for a single folder; null when cancelled. */
export function pickFolder(title: string): Promise<string | null> {
  return call(pluginCommands.dialogOpen, { directory: true, multiple: false, title }, pathOrNull);
}

/** Open dialog for a single file; null when cancelled. */
export function pickFile(options: { title?: string; filters: FileFilter[] }): Promise<string | null> {
  return call(pluginCommands.dialogOpen, { directory: false, multiple: false, ...options }, pathOrNull);
}

/** Save dialog; null when cancelled. */
export function pickSavePath(options: {
  title?: string;
  defaultPath?: string;
  filters: FileFilter[];
}): Promise<string | null> {
  return call(pluginCommands.dialogSave, options, pathOrNull);
}

/** Opens an outside address in the system's default program. */
export async function openUrl(url: string): Promise<void> {
  await call(pluginCommands.openUrl, { url }, z.unknown());
}

/** Restarts the manager; does not return when it works. */
export async function restartApp(): Promise<void> {
  await call(pluginCommands.restart, {}, z.unknown());
}

const updateHandleSchema = z.object({
  rid: z.number(),
  version: z.string(),
  currentVersion: z.string(),
  date: z.string().nullable().optional(),
  body: z.string().nullable().optional(),
});

/** A newer manager version offered by the platform updater. */
export interface AppUpdate {
  version: string;
  /** Downloads the update, verifies it and installs it. */
  downloadAndInstall(): Promise<void>;
  /** Releases the native handle of the offer. */
  close(): Promise<void>;
}

/** Asks the platform updater for a newer version; null when the manager is current. */
export async function checkAppUpdate(): Promise<AppUpdate | null> {
  const handle = await call(pluginCommands.updaterCheck, {}, updateHandleSchema.nullable());
  if (handle === null) return null;
  const { rid, version } = handle;
  return {
    version,
    async downloadAndInstall() {
      await call(pluginCommands.updaterDownloadAndInstall, { rid }, z.unknown());
    },
    async close() {
      await call(pluginCommands.resourcesClose, { rid }, z.unknown());
    },
  };
}
