// Game clients, their caches and an installed mod pack laid out on disk the way
// the host finds them, for the flows of the settings and backups pages.
import { createHash } from "node:crypto";
import { dirname, join } from "node:path";

import type { Host, HostRoots } from "./host";
import { put } from "./files";

export interface ListedClient {
  path: string;
  version: string;
  modsDir: string;
  resModsDir: string;
}

/** A «Мир танков» client folder: version.xml of a supported Lesta release and Tanki.exe. */
export async function writeClientFolder(folder: string, version = "v.1.36.0.1 #1234"): Promise<void> {
  await put(
    join(folder, "version.xml"),
    `<?xml version="1.0" encoding="UTF-8"?>\n<version.xml>\n  <version>${version}</version>\n  <meta><realm>RU</realm></meta>\n</version.xml>\n`,
  );
  await put(join(folder, "Tanki.exe"), "MZ");
}

/** Adds the folder as a client by hand (which also selects it) and answers it as listed. */
export async function addClient(host: Host, folder: string): Promise<ListedClient> {
  const answer = await host.invoke("add_client", { path: folder });
  if (!answer.ok) throw new Error(`add_client failed: ${JSON.stringify(answer.error)}`);
  const list = answer.value as { clients: ListedClient[] };
  const client = list.clients.find((c) => c.path === folder);
  if (!client) throw new Error(`${folder} is not listed`);
  return client;
}

export const mebibyte = 1_048_576;

/**
 * Cache folders of the game: with VELKARO_ROAMING_ROOT set, the game's profiles
 * lie in Lesta/ beside the roaming root; a profile folder "MirTankov*" counts
 * when it holds preferences.xml. The client folder has caches of its own.
 */
export async function writeGameCaches(
  roots: HostRoots,
  client: ListedClient,
  files: { profile: Record<string, number>; game: Record<string, number> },
): Promise<string> {
  const profile = join(dirname(roots.roaming), "Lesta", "MirTankov");
  await put(join(profile, "preferences.xml"), "<root/>");
  for (const [cache, bytes] of Object.entries(files.profile)) {
    await put(join(profile, cache, "cache.bin"), Buffer.alloc(bytes, 1));
  }
  for (const [cache, bytes] of Object.entries(files.game)) {
    await put(join(client.path, cache, "cache.bin"), Buffer.alloc(bytes, 2));
  }
  return profile;
}

/** The name of a client's state folder: 16 hex digits of SHA-256 over the UTF-16LE path. */
export function clientKey(path: string): string {
  return createHash("sha256").update(Buffer.from(path, "utf16le")).digest("hex").slice(0, 16);
}

export function clientStateDir(roots: HostRoots, client: ListedClient): string {
  return join(roots.state, "clients", clientKey(client.path));
}

function iniBytes(sections: Record<string, Record<string, string>>): Buffer {
  const text = Object.entries(sections)
    .map(([name, entries]) => `[${name}]\r\n${Object.entries(entries).map(([k, v]) => `${k}=${v}\r\n`).join("")}`)
    .join("\r\n");
  return Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from(text, "utf16le")]);
}

/**
 * manifest.ini of mod pack 2.4.0 in the client's state folder: the components as
 * "<category>\\<id>" and the files the installation wrote; the game version and
 * mods folder recorded are the client's own unless given.
 */
export async function writeManifest(
  roots: HostRoots,
  client: ListedClient,
  components: string[],
  files: string[],
  recorded: { version: string; mods: string } = { version: client.version, mods: client.modsDir },
): Promise<void> {
  await put(
    join(clientStateDir(roots, client), "manifest.ini"),
    iniBytes({
      install: {
        client: client.path,
        version: recorded.version,
        mods: recorded.mods,
        installer: "",
        modpack: "2.4.0",
        date: "2025-01-15 12:00:00",
        components: components.join(","),
      },
      files: Object.fromEntries([["count", String(files.length)], ...files.map((f, i) => [String(i), f])]),
      manager: { version: "0.1.0", disabled: "" },
    }),
  );
}

export interface InstalledModpack {
  /** The mod pack's package in the client's mods folder. */
  packageFile: string;
  /** The mod pack's settings inside the client. */
  configFile: string;
  stateDir: string;
}

/** The component catalog the manager keeps after fetching a release, with the one component installed here. */
export async function writeCachedCatalog(roots: HostRoots): Promise<void> {
  const catalog = {
    schemaVersion: 1,
    modpackVersion: "2.4.0",
    components: [
      {
        id: "crosshair",
        packageId: "velkaro.crosshair",
        version: "1.0",
        file: "velkaro.crosshair_1.0.mtmod",
        category: "battle",
        title: { ru: "Прицел", en: "Crosshair" },
      },
    ],
    dependencies: [],
  };
  await put(join(roots.state, "manager", "components.json"), JSON.stringify(catalog, null, 2));
}

/** The mod pack as an installation leaves it: its catalog, its package, its settings and manifest.ini. */
export async function writeInstalledModpack(roots: HostRoots, client: ListedClient): Promise<InstalledModpack> {
  const packageFile = join(client.modsDir, "velkaro.crosshair_1.0.mtmod");
  const configFile = join(client.path, "mods", "configs", "velkaro", "config.json");
  const stateDir = clientStateDir(roots, client);
  await writeCachedCatalog(roots);
  await put(packageFile, "crosshair package");
  await put(configFile, '{"crosshair":"old"}');
  await writeManifest(roots, client, ["battle\\crosshair"], [packageFile]);
  return { packageFile, configFile, stateDir };
}

/**
 * The commands of the list that the host does not have yet. Each is probed with
 * arguments its command layer refuses before the command runs, so nothing changes.
 */
export async function missingCommands(host: Host, names: string[]): Promise<string[]> {
  const missing: string[] = [];
  for (const name of names) {
    const answer = await host.invoke(name, { clientPath: 0, id: 0, request: 0 });
    if (!answer.ok && typeof answer.error === "string" && /^Command .* not found$/.test(answer.error)) {
      missing.push(name);
    }
  }
  return missing;
}
