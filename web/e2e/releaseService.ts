// The test release service program (velkaro-test-release-service) for the end-to-end
// flows: writes a release folder (per game version a release.json, a catalog.json and
// zip packages), starts the program on it with a fresh key pair, and stops it.
//
//   const service = await startReleaseService({ games: [{ game: "1.36.0.1", components: [{ id: "core" }] }] });
//   ... start the host with VELKARO_API_URL=service.url and --release-public-key service.publicKeyFile ...
//   await service.stop();
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

export interface ReleaseComponent {
  id: string;
  /** Default "1.0"; the package file is "velkaro.<id>_<version>.mtmod". */
  version?: string;
  dependencies?: string[];
  required?: boolean;
  /** When false only the catalog names it: the release has no package for it. */
  packaged?: boolean;
  /** Members merged into the catalog entry (presets, default, category, title...). */
  entry?: Record<string, unknown>;
}

export interface ReleaseGame {
  /** The game version as the client reports it, e.g. "1.36.0.1". */
  game: string;
  modpackVersion?: string;
  status?: "compatible" | "waiting";
  components: ReleaseComponent[];
  /** Members merged into the catalog document (categories, presets, dependencies...). */
  catalog?: Record<string, unknown>;
}

export interface ReleaseService {
  /** "http://127.0.0.1:<port>", for VELKARO_API_URL. */
  url: string;
  /** The minisign public-key file, for the host's --release-public-key. */
  publicKeyFile: string;
  /** The release folder the program serves; a flow may change it while it runs. */
  root: string;
  stop(): Promise<void>;
}

/**
 * The program named by VELKARO_RELEASE_SERVICE (relative to the folder the command was
 * started in), else ../build/tests/velkaro-test-release-service relative to web/.
 */
export function releaseServicePath(): string {
  const path = programPath();
  if (!existsSync(path)) throw new Error(`no release service program at ${path} (set VELKARO_RELEASE_SERVICE)`);
  return path;
}

/** Whether the program is there, for flows that skip themselves without it. */
export function releaseServiceBuilt(): boolean {
  return existsSync(programPath());
}

function programPath(): string {
  const named = process.env.VELKARO_RELEASE_SERVICE;
  const webFolder = join(dirname(fileURLToPath(import.meta.url)), "..");
  return named
    ? resolve(process.env.INIT_CWD ?? process.cwd(), named)
    : resolve(webFolder, "..", "build", "tests", "velkaro-test-release-service");
}

export function packageFile(component: ReleaseComponent): string {
  return `velkaro.${component.id}_${component.version ?? "1.0"}.mtmod`;
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes: Buffer): number {
  let crc = 0xffffffff;
  for (const b of bytes) crc = crcTable[(crc ^ b) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

/** A zip archive of stored (uncompressed) entries. */
export function zipArchive(entries: { name: string; bytes: Buffer }[]): Buffer {
  const locals: Buffer[] = [];
  const centrals: Buffer[] = [];
  let offset = 0;
  for (const { name, bytes } of entries) {
    const nameBytes = Buffer.from(name, "utf8");
    const crc = crc32(bytes);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4); // version needed
    local.writeUInt16LE(0x0800, 6); // names in UTF-8
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(bytes.length, 18);
    local.writeUInt32LE(bytes.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(bytes.length, 20);
    central.writeUInt32LE(bytes.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, bytes);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + bytes.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

const localized = (text: string) => ({ ru: `${text} (ru)`, en: text });

/** Writes <root>/<game>/release.json, catalog.json and packages/ for each game. */
export async function writeReleaseFolder(root: string, games: ReleaseGame[]): Promise<void> {
  for (const game of games) {
    const folder = join(root, game.game);
    await mkdir(join(folder, "packages"), { recursive: true });
    const modpackVersion = game.modpackVersion ?? "2.4.0";
    const release = { version: modpackVersion, status: game.status ?? "compatible", games: [game.game] };
    await writeFile(join(folder, "release.json"), JSON.stringify(release, null, 2));
    const components = [];
    for (const c of game.components) {
      const packageId = `velkaro.${c.id}`;
      const version = c.version ?? "1.0";
      components.push({
        id: c.id,
        packageId,
        version,
        file: packageFile(c),
        category: "main",
        title: localized(c.id),
        dependencies: c.dependencies ?? [],
        required: c.required ?? false,
        ...c.entry,
      });
      if (c.packaged === false) continue;
      const meta = `<?xml version="1.0" encoding="utf-8"?>\n<root>\n  <id>${packageId}</id>\n  <version>${version}</version>\n  <name>A mod</name>\n</root>\n`;
      const zip = zipArchive([
        { name: "meta.xml", bytes: Buffer.from(meta) },
        { name: `res/velkaro/${c.id}.txt`, bytes: Buffer.from(`${c.id} ${version}\n`) },
      ]);
      await writeFile(join(folder, "packages", packageFile(c)), zip);
    }
    const catalog = { schemaVersion: 1, modpackVersion, components, dependencies: [], ...game.catalog };
    await writeFile(join(folder, "catalog.json"), JSON.stringify(catalog, null, 2));
  }
}

function run(program: string, args: string[]): Promise<void> {
  return new Promise((done, fail) => {
    const child = spawn(program, args, { stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    child.stderr.on("data", (chunk: Buffer) => (stderr += chunk.toString()));
    child.on("error", fail);
    child.on("exit", (code) => (code === 0 ? done() : fail(new Error(`${program} ${args.join(" ")}: ${stderr}`))));
  });
}

/** Makes a key pair in the folder: release.key and release.pub. */
export async function makeKeyPair(folder: string): Promise<void> {
  await run(releaseServicePath(), ["--make-key", folder]);
}

/**
 * Starts the program on a fresh folder (written from `games`, or `root` as it stands)
 * with a fresh key pair (or the pair in `keys`, from makeKeyPair), on a free port (or
 * `port`), and the given modes ("down", "waiting", "bad-digest:<file>",
 * "slow-body[:<ms>]"). stop() ends it and removes what this call made.
 */
export async function startReleaseService(options: {
  games?: ReleaseGame[];
  root?: string;
  modes?: string[];
  keys?: string;
  port?: number;
}): Promise<ReleaseService> {
  const program = releaseServicePath();
  const base = await mkdtemp(join(tmpdir(), "velkaro-releases-"));
  const root = options.root ?? join(base, "releases");
  await mkdir(root, { recursive: true });
  if (options.games) await writeReleaseFolder(root, options.games);
  const keys = options.keys ?? join(base, "keys");
  if (!options.keys) await makeKeyPair(keys);

  const args = ["--root", root, "--secret-key", join(keys, "release.key")];
  if (options.port !== undefined) args.push("--port", String(options.port));
  for (const mode of options.modes ?? []) args.push("--mode", mode);
  // Its standard input stays open: the end of it ends the program.
  const child = spawn(program, args, { stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (chunk: Buffer) => (stderr += chunk.toString()));
  const exited = new Promise<void>((done) => child.on("exit", () => done()));
  const url = await new Promise<string>((done, fail) => {
    const timer = setTimeout(() => fail(new Error(`the release service did not start: ${stderr}`)), 10_000);
    child.on("exit", () => fail(new Error(`the release service ended: ${stderr}`)));
    createInterface({ input: child.stdout }).once("line", (line) => {
      clearTimeout(timer);
      done(line.trim());
    });
  }).catch(async (error: unknown) => {
    child.kill("SIGKILL");
    await rm(base, { recursive: true, force: true });
    throw error;
  });

  return {
    url,
    publicKeyFile: join(keys, "release.pub"),
    root,
    async stop() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
      await exited;
      clearTimeout(timer);
      await rm(base, { recursive: true, force: true });
    },
  };
}
