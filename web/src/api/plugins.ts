// The framework plugin commands the page calls itself: file dialogs, the link
// opener, the updater and the process restart, through the command table.
import { invokeCommand, pluginCalls } from "./commands";
import { toManagerError } from "./errors";
import type { FileFilter, SaveDialogArgs } from "./schemas";

export type { FileFilter } from "./schemas";

/** Folder dialog for a single folder; null when cancelled. */
export function pickFolder(title: string): Promise<string | null> {
  return invokeCommand({ ...pluginCalls.openDialog, args: { directory: true, multiple: false, title } });
}

/** Open dialog for a single file; null when cancelled. */
export function pickFile(options: { title?: string; filters: FileFilter[] }): Promise<string | null> {
  return invokeCommand({ ...pluginCalls.openDialog, args: { directory: false, multiple: false, ...options } });
}

/** Save dialog; null when cancelled. */
export function pickSavePath(options: SaveDialogArgs): Promise<string | null> {
  return invokeCommand({ ...pluginCalls.saveDialog, args: options });
}

/** Opens an outside address in the system's default program. */
export async function openUrl(url: string): Promise<void> {
  await invokeCommand({ ...pluginCalls.openUrl, args: { url } });
}

/** Restarts the manager; does not return when it works. */
export async function restartApp(): Promise<void> {
  await invokeCommand(pluginCalls.restart);
}

/** The step of a manager update that failed. */
export type UpdateStage = "download" | "signature" | "install" | "restart";

/** A manager update that failed at one step; the message is for logs only. */
export class UpdateFailure extends Error {
  readonly stage: UpdateStage | null;

  constructor(stage: UpdateStage | null, message: string) {
    super(message);
    this.name = "UpdateFailure";
    this.stage = stage;
  }
}

const nativeStages = ["download", "signature", "install"] as const;

/** The updater names the step that failed as its answer's reason ("download", ...). */
export function updateFailureOf(failure: unknown): UpdateFailure {
  const error = toManagerError(failure);
  const stage = nativeStages.find((name) => name === error.reason) ?? null;
  return new UpdateFailure(stage, error.message);
}

/** A newer manager version offered by the platform updater. */
export interface AppUpdate {
  version: string;
  /** When it was released and what is new in it, as the release service sends them. */
  date: string | null;
  notes: string | null;
  /** Downloads the update, verifies it and installs it; fails with an `UpdateFailure`. */
  downloadAndInstall(): Promise<void>;
  /** Releases the native handle of the offer. */
  close(): Promise<void>;
}

/** Asks the platform updater for a newer version; null when the manager is current. */
export async function checkAppUpdate(): Promise<AppUpdate | null> {
  const handle = await invokeCommand(pluginCalls.checkAppUpdate);
  if (handle === null) return null;
  const { rid, version } = handle;
  return {
    version,
    date: handle.date ?? null,
    notes: handle.body ?? null,
    async downloadAndInstall() {
      try {
        await invokeCommand({ ...pluginCalls.installAppUpdate, args: { rid } });
      } catch (failure) {
        throw updateFailureOf(failure);
      }
    },
    async close() {
      await invokeCommand({ ...pluginCalls.closeResource, args: { rid } });
    },
  };
}
