// Small valid answers of the native side, to be varied by the tests.
import type { CatalogComponent, ManagerSettings } from "../api/schemas";

export const localized = (ru: string, en: string) => ({ ru, en });

export const gameClient = {
  path: "/home/u/Games/Tanki",
  version: "1.36.0.1234",
  branch: "release",
  realm: "RU",
  modsDir: "/home/u/Games/Tanki/mods/1.36.0.1234",
  resModsDir: "/home/u/Games/Tanki/res_mods/1.36.0.1234",
  packageMask: "*.mtmod",
  problem: null,
  source: "lgc",
  preferred: true,
};

export const installation = {
  installed: true,
  clientPath: gameClient.path,
  gameVersion: "1.36.0.1234",
  manifestGameVersion: "1.36.0.1234",
  modsDir: gameClient.modsDir,
  modpackVersion: "2.4.0",
  installedAt: "2025-01-15 12:00:00",
  needsMigration: false,
  components: [
    { id: "crosshair", state: "enabled", file: "velkaro.crosshair_1.0.mtmod", version: "1.0" },
    { id: "minimap", state: "missing", file: null, version: null },
  ],
};

export const settings: ManagerSettings = {
  autostart: true,
  autostartAsked: false,
  notifications: true,
  autoMigrate: true,
  checkIntervalMinutes: 30,
  language: "auto",
  selectedClient: null,
  manualClients: [],
};

export const catalogComponent = {
  id: "crosshair",
  packageId: "velkaro.crosshair",
  version: "1.0",
  file: "velkaro.crosshair_1.0.mtmod",
  category: "battle",
  title: localized("Прицел", "Crosshair"),
  description: localized("Описание", "Description"),
  fairPlay: localized("", ""),
  required: false,
  default: true,
  presets: ["base"],
  preview: { image: "img/crosshair.png", video: null, audio: null },
  dependencies: [],
  catalogued: true,
  sha256: null,
  size: null,
  perf: "low",
};

/**
 * A catalog component of that id, titled "<id> ru" and "<id> en", without description,
 * previews, perf level, presets or needs unless `extra` gives them.
 */
export function component(id: string, extra: Partial<CatalogComponent> = {}): CatalogComponent {
  return {
    ...(catalogComponent as CatalogComponent),
    id,
    packageId: `velkaro.${id}`,
    file: `velkaro.${id}_1.0.mtmod`,
    title: localized(`${id} ru`, `${id} en`),
    description: localized("", ""),
    presets: [],
    preview: { image: null, video: null, audio: null },
    dependencies: [],
    perf: null,
    ...extra,
  };
}

export const dependencyComponent = {
  id: "modslist",
  kind: "dependency",
  packageId: "poliroid.modslist",
  version: "1.6.0",
  file: "poliroid.modslist_1.6.0.wotmod",
  title: localized("Список модов", "Mods list"),
  description: localized("", ""),
  author: { name: "Poliroid", url: "https://example.org/poliroid" },
  licence: { name: "MIT", url: "https://example.org/licence", sha256: "ab".repeat(32) },
  sourceUrl: "https://example.org/modslist.wotmod",
  sha256: "cd".repeat(32),
  size: 1024,
  requiredBy: ["crosshair"],
  restartRequired: true,
};

export const catalog = {
  schemaVersion: 2,
  modpackVersion: "2.4.0",
  platform: "lesta",
  extension: "mtmod",
  categories: [{ id: "battle", title: localized("Бой", "Battle"), description: localized("", "") }],
  presets: [{ id: "base", title: localized("База", "Base"), description: localized("", ""), custom: false }],
  components: [catalogComponent],
  dependencies: [dependencyComponent],
  ownedPatterns: ["velkaro.*"],
  ownedPaths: [],
  conflicts: [],
  previewsDir: null,
};

export const patchReport = (status: Record<string, unknown>) => ({
  status,
  clientPath: gameClient.path,
  checkedAt: "2025-01-15T12:00:00+03:00",
});
