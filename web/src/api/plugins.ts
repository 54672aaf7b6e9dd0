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

/** The updater names the step that failed as the first word of its answer ("download: ..."). */
export function updateFailureOf(failure: unknown): UpdateFailure {
  const message = toManagerError(failure).message;
  const stage = nativeStages.find((name) => message.startsWith(`${name}: `)) ?? null;
  return new UpdateFailure(stage, message);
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
  const handle = await call(pluginCommands.updaterCheck, {}, updateHandleSchema.nullable());
  if (handle === null) return null;
  const { rid, version } = handle;
  return {
    version,
    date: handle.date ?? null,
    notes: handle.body ?? null,
    async downloadAndInstall() {
      try {
        await call(pluginCommands.updaterDownloadAndInstall, { rid }, z.unknown());
      } catch (failure) {
        throw updateFailureOf(failure);
      }
    },
    async close() {
      await call(pluginCommands.resourcesClose, { rid }, z.unknown());
    },
  };
}
