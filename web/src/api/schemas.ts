// Result schemas of the native commands. Every listed key must be present and
// valid; unlisted keys are accepted and dropped; "X or null" is nullable, never
// optional; enumerations accept exactly the listed strings.
import { z } from "zod";

import { toErrorCode } from "./errors";

// Without this zod probes `new Function` once, which the page's content security
// policy refuses and the web view reports as an error.
z.config({ jitless: true });

const text = z.string();
const wholeNumber = z.number().int();
const ids = z.array(text);
/** An error code: a known one stays, any other text reads "unknown". */
const errorCodeText = text.transform(toErrorCode);

export const localizedSchema = z.object({ ru: text, en: text });
export type Localized = z.infer<typeof localizedSchema>;

export const appInfoSchema = z.object({
  version: text,
  stateRoot: text,
  roamingRoot: text,
  logsDir: text,
  apiUrl: text,
});
export type AppInfo = z.infer<typeof appInfoSchema>;

export const gameClientSchema = z.object({
  path: text,
  version: text,
  branch: z.enum(["release", "common_test"]),
  realm: text.nullable(),
  modsDir: text,
  resModsDir: text,
  packageMask: text,
  problem: z.enum(["not_lesta", "old_version"]).nullable(),
  source: z.enum(["lgc", "manual"]),
  preferred: z.boolean(),
});
export type GameClient = z.infer<typeof gameClientSchema>;

export const clientListSchema = z.object({
  clients: z.array(gameClientSchema),
  selected: text.nullable(),
});
export type ClientList = z.infer<typeof clientListSchema>;

export const categorySchema = z.object({
  id: text,
  title: localizedSchema,
  description: localizedSchema,
});
export type Category = z.infer<typeof categorySchema>;

export const presetSchema = z.object({
  id: text,
  title: localizedSchema,
  description: localizedSchema,
  custom: z.boolean(),
});
export type Preset = z.infer<typeof presetSchema>;

export const previewSchema = z.object({
  image: text.nullable(),
  video: text.nullable(),
  audio: text.nullable(),
});
export type Preview = z.infer<typeof previewSchema>;

export const perfSchema = z.enum(["low", "medium", "high"]);
export type Perf = z.infer<typeof perfSchema>;

export const catalogComponentSchema = z.object({
  id: text,
  packageId: text,
  version: text,
  file: text,
  category: text,
  title: localizedSchema,
  description: localizedSchema,
  fairPlay: localizedSchema,
  required: z.boolean(),
  default: z.boolean(),
  presets: ids,
  preview: previewSchema,
  dependencies: ids,
  catalogued: z.boolean(),
  sha256: text.nullable(),
  size: z.number().nullable(),
  perf: perfSchema.nullable(),
});
export type CatalogComponent = z.infer<typeof catalogComponentSchema>;

export const dependencyComponentSchema = z.object({
  id: text,
  kind: z.literal("dependency"),
  packageId: text,
  version: text,
  file: text,
  title: localizedSchema,
  description: localizedSchema,
  author: z.object({ name: text, url: text }),
  licence: z.object({ name: text, url: text, sha256: text }),
  sourceUrl: text,
  sha256: text,
  size: z.number(),
  requiredBy: ids,
  restartRequired: z.boolean(),
});
export type DependencyComponent = z.infer<typeof dependencyComponentSchema>;

export const conflictRuleSchema = z.object({
  id: text,
  title: localizedSchema,
  patterns: z.array(text),
  components: ids,
  note: localizedSchema,
});
export type ConflictRule = z.infer<typeof conflictRuleSchema>;

export const catalogSchema = z.object({
  schemaVersion: z.number(),
  modpackVersion: text,
  platform: text,
  extension: text,
  categories: z.array(categorySchema),
  presets: z.array(presetSchema),
  components: z.array(catalogComponentSchema),
  dependencies: z.array(dependencyComponentSchema),
  ownedPatterns: z.array(text),
  ownedPaths: z.array(text),
  conflicts: z.array(conflictRuleSchema),
  previewsDir: text.nullable(),
});
export type Catalog = z.infer<typeof catalogSchema>;

export const installedComponentSchema = z.object({
  id: text,
  state: z.enum(["enabled", "disabled", "missing"]),
  file: text.nullable(),
  version: text.nullable(),
});
export type InstalledComponent = z.infer<typeof installedComponentSchema>;

export const installationSchema = z.object({
  installed: z.boolean(),
  clientPath: text,
  gameVersion: text,
  manifestGameVersion: text.nullable(),
  modsDir: text,
  modpackVersion: text.nullable(),
  installedAt: text.nullable(),
  needsMigration: z.boolean(),
  components: z.array(installedComponentSchema),
});
export type Installation = z.infer<typeof installationSchema>;

export const modLocationSchema = z.enum(["mods", "res_mods"]);

export const otherModSchema = z.object({
  path: text,
  name: text,
  isDir: z.boolean(),
  location: modLocationSchema,
});
export type OtherMod = z.infer<typeof otherModSchema>;

export const dependencyStatusSchema = z.object({
  id: text,
  state: z.enum(["missing", "ours", "outdated", "user"]),
  file: text.nullable(),
});
export type DependencyStatus = z.infer<typeof dependencyStatusSchema>;

export const installPlanSchema = z.object({
  client: gameClientSchema,
  catalog: catalogSchema.nullable(),
  release: z.object({ version: text, notes: localizedSchema.nullable() }).nullable(),
  source: z.enum(["release", "offline", "unavailable"]),
  /** Why the release lookup failed when the service answered; null otherwise. */
  releaseError: errorCodeText.nullable(),
  otherMods: z.array(otherModSchema),
  installed: z.boolean(),
  currentComponents: ids,
  /** Every component of the installation, missing ones included. */
  chosenComponents: ids,
  parkedComponents: ids,
  dependencies: z.array(dependencyStatusSchema),
});
export type InstallPlan = z.infer<typeof installPlanSchema>;

const kind = <K extends string>(name: K) => z.literal(name);

export const patchStatusSchema = z.discriminatedUnion("kind", [
  z.object({ kind: kind("idle") }),
  z.object({ kind: kind("no_client") }),
  z.object({ kind: kind("not_installed"), gameVersion: text }),
  z.object({ kind: kind("up_to_date"), gameVersion: text, modpackVersion: text.nullable() }),
  z.object({
    kind: kind("update_available"),
    gameVersion: text,
    current: text.nullable(),
    latest: text,
    notes: localizedSchema.nullable(),
  }),
  z.object({ kind: kind("migrated"), from: text, to: text, modpackVersion: text.nullable() }),
  z.object({ kind: kind("updated"), gameVersion: text, from: text.nullable(), to: text }),
  z.object({
    kind: kind("migration_ready"),
    gameVersion: text,
    from: text,
    modpackVersion: text.nullable(),
  }),
  z.object({
    kind: kind("update_ready"),
    gameVersion: text,
    from: text,
    current: text.nullable(),
    latest: text,
    notes: localizedSchema.nullable(),
  }),
  z.object({ kind: kind("deferred"), gameVersion: text, from: text }),
  z.object({ kind: kind("unsupported"), gameVersion: text }),
  z.object({ kind: kind("waiting"), gameVersion: text, from: text }),
  z.object({ kind: kind("offline"), gameVersion: text }),
  z.object({
    kind: kind("failed"),
    // Any value passes: a known code stays, everything else reads "unknown".
    code: z.unknown().optional().transform((code) => (typeof code === "string" ? toErrorCode(code) : "unknown")),
  }),
]);
export type PatchStatus = z.infer<typeof patchStatusSchema>;
export type PatchStatusKind = PatchStatus["kind"];

export const patchStatusKinds = [
  "idle",
  "no_client",
  "not_installed",
  "up_to_date",
  "update_available",
  "migrated",
  "updated",
  "migration_ready",
  "update_ready",
  "deferred",
  "unsupported",
  "waiting",
  "offline",
  "failed",
] as const satisfies readonly PatchStatusKind[];

export const patchReportSchema = z.object({
  status: patchStatusSchema,
  clientPath: text.nullable(),
  checkedAt: text.nullable(),
});
export type PatchReport = z.infer<typeof patchReportSchema>;

export const conflictReportSchema = z.object({
  missing: z.array(z.object({ id: text, snapshot: text.nullable() })),
  replaced: z.array(z.object({ id: text, file: text, snapshot: text.nullable() })),
  duplicates: z.array(z.object({ packageId: text, files: z.array(text), ours: z.boolean() })),
  foreign: z.array(
    z.object({ rule: text, file: text, packageId: text, components: z.array(text) }),
  ),
  overrides: z.array(
    z.object({
      file: text,
      location: modLocationSchema,
      paths: z.array(text),
      count: z.number(),
    }),
  ),
  leftovers: z.array(text),
});
export type ConflictReport = z.infer<typeof conflictReportSchema>;

export const snapshotPartNames = ["mods", "res_mods", "modpack", "disabled", "configs", "removed"] as const;

export const snapshotInfoSchema = z.object({
  id: text,
  date: text,
  kind: z.enum(["auto", "manual"]),
  sizeBytes: z.number(),
  parts: z.array(
    z.object({ name: z.enum(snapshotPartNames), target: text, existed: z.boolean() }),
  ),
});
export type SnapshotInfo = z.infer<typeof snapshotInfoSchema>;
export const snapshotListSchema = z.array(snapshotInfoSchema);

export const profileListSchema = z.object({
  max: z.number(),
  active: text.nullable(),
  profiles: z.array(
    z.object({
      id: text,
      name: text,
      created: z.number().nullable(),
      updated: z.number().nullable(),
      active: z.boolean(),
    }),
  ),
});
export type ProfileList = z.infer<typeof profileListSchema>;

const componentSetSchema = z.object({
  id: text,
  name: text,
  components: ids,
  created: z.number(),
  updated: z.number(),
});

export const setListSchema = z.object({
  max: z.number(),
  sets: z.array(componentSetSchema),
});
export type SetList = z.infer<typeof setListSchema>;
export type ComponentSet = SetList["sets"][number];

/** What a set file's import would make of the library; incoming is null for one set. */
export const setImportPreviewSchema = setListSchema.extend({
  incoming: z.array(componentSetSchema).nullable(),
});
export type SetImportPreview = z.infer<typeof setImportPreviewSchema>;

export const languages = ["auto", "ru", "en"] as const;
export type Language = (typeof languages)[number];

export const managerSettingsSchema = z.object({
  autostart: z.boolean(),
  autostartAsked: z.boolean(),
  notifications: z.boolean(),
  autoMigrate: z.boolean(),
  checkIntervalMinutes: wholeNumber,
  language: z.enum(languages),
  selectedClient: text.nullable(),
  manualClients: z.array(text),
});
export type ManagerSettings = z.infer<typeof managerSettingsSchema>;

export const cacheScanSchema = z.object({
  targets: z.array(
    z.object({
      id: text,
      name: text,
      location: z.enum(["app_data", "game"]),
      path: text,
      sizeBytes: z.number(),
      files: z.number(),
    }),
  ),
  totalBytes: z.number(),
});
export type CacheScan = z.infer<typeof cacheScanSchema>;
export type CacheTarget = CacheScan["targets"][number];

export const cacheClearResultSchema = z.object({
  freedBytes: z.number(),
  cleared: ids,
  failed: ids,
});
export type CacheClearResult = z.infer<typeof cacheClearResultSchema>;

export const deepLinkSchema = z.discriminatedUnion("kind", [
  z.object({ kind: z.literal("open") }),
  z.object({ kind: z.literal("profile"), code: text }),
  z.object({ kind: z.literal("install"), preset: text.nullable() }),
]);
export type DeepLink = z.infer<typeof deepLinkSchema>;

/** Commands without a value answer JSON null, and null is their whole valid result. */
export const nullResultSchema = z.null();
export const textResultSchema = text;
export const idListSchema = ids;

/** The framework plugins' answers: a chosen path or null, the updater's offer, or anything. */
export const pathOrNullSchema = z.string().nullable();
export const updateHandleSchema = z.object({
  rid: z.number(),
  version: z.string(),
  currentVersion: z.string(),
  date: z.string().nullable().optional(),
  body: z.string().nullable().optional(),
});
export const anyResultSchema = z.unknown();

/** Argument records built by the page. */
export interface InstallRequest {
  clientPath: string;
  components: string[];
  removeOthers: string[];
  takeSnapshot: boolean;
  excludedDependencies: string[];
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

/** The arguments of the framework's open dialog (a folder or one file). */
export interface OpenDialogArgs {
  directory: boolean;
  multiple: boolean;
  title?: string;
  filters?: FileFilter[];
}

export interface SaveDialogArgs {
  title?: string;
  defaultPath?: string;
  filters: FileFilter[];
}

export interface UninstallRequest {
  clientPath: string;
  restoreSnapshot: boolean;
  removeConfig: boolean;
}

