// A real `velkaro-manager-host` process with data roots of its own, spoken to
// in newline-delimited JSON over its standard input and output.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdtemp, mkdir, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";

export type HostAnswer = { ok: true; value: unknown } | { ok: false; error: unknown };

export interface HostRoots {
  base: string;
  state: string;
  roaming: string;
  config: string;
  home: string;
}

export interface Host {
  roots: HostRoots;
  /** Every command the page sent, in order. */
  calls: { cmd: string; args: unknown }[];
  /** Sends a command and waits for its answer. */
  invoke(cmd: string, args: Record<string, unknown>): Promise<HostAnswer>;
  /** Called for every {"event", "payload"} line the host writes. */
  onEvent: ((event: string, payload: unknown) => void) | null;
  stop(): Promise<void>;
}

/**
 * The host binary named by VELKARO_HOST. A relative path is taken from the
 * folder the command was started in (npm runs scripts inside web/).
 */
export function hostPath(): string {
  const path = process.env.VELKARO_HOST;
  if (!path) throw new Error("set VELKARO_HOST to the velkaro-manager-host binary (build/velkaro-manager-host)");
  const absolute = resolve(process.env.INIT_CWD ?? process.cwd(), path);
  if (!existsSync(absolute)) throw new Error(`VELKARO_HOST names no file: ${absolute}`);
  return absolute;
}

export async function createRoots(): Promise<HostRoots> {
  const base = await mkdtemp(join(tmpdir(), "velkaro-e2e-"));
  const roots = {
    base,
    state: join(base, "state"),
    roaming: join(base, "roaming"),
    config: join(base, "config"),
    home: join(base, "home"),
  };
  await Promise.all([roots.state, roots.roaming, roots.config, roots.home].map((dir) => mkdir(dir)));
  return roots;
}

/** What a flow adds to the host's start: command-line switches and environment. */
export interface HostLaunch {
  args: string[];
  env: Record<string, string>;
}

export async function startHost(roots: HostRoots, launch: HostLaunch = { args: [], env: {} }): Promise<Host> {
  const child: ChildProcessWithoutNullStreams = spawn(hostPath(), launch.args, {
    env: {
      PATH: process.env.PATH ?? "/usr/bin:/bin",
      LANG: "C.UTF-8",
      VELKARO_STATE_ROOT: roots.state,
      VELKARO_ROAMING_ROOT: roots.roaming,
      XDG_CONFIG_HOME: roots.config,
      XDG_DATA_HOME: join(roots.home, ".local", "share"),
      HOME: roots.home,
      ...launch.env,
    },
    stdio: ["pipe", "pipe", "pipe"],
  });
  const pending = new Map<number, (answer: HostAnswer) => void>();
  let nextId = 1;
  let stderr = "";
  // Once the fixture stops the host, a call the page still sends is refused, never written.
  let stopping = false;
  child.stderr.on("data", (chunk: Buffer) => (stderr += chunk.toString()));
  const exited = new Promise<number | null>((resolve) => child.on("exit", resolve));

  const host: Host = {
    roots,
    calls: [],
    onEvent: null,
    invoke(cmd, args) {
      const id = nextId++;
      return new Promise<HostAnswer>((resolve, reject) => {
        if (stopping || child.exitCode !== null) {
          reject(new Error(`the host has stopped: ${stderr}`));
          return;
        }
        pending.set(id, resolve);
        child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
      });
    },
    async stop() {
      stopping = true;
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
      await exited;
      clearTimeout(timer);
    },
  };

  createInterface({ input: child.stdout }).on("line", (line) => {
    const message = JSON.parse(line) as Record<string, unknown>;
    if (typeof message.event === "string") {
      host.onEvent?.(message.event, message.payload);
      return;
    }
    const resolve = typeof message.id === "number" ? pending.get(message.id) : undefined;
    if (!resolve) throw new Error(`unexpected line from the host: ${line}`);
    pending.delete(message.id as number);
    resolve(message.ok === true ? { ok: true, value: message.value } : { ok: false, error: message.error });
  });
  return host;
}

export async function removeRoots(roots: HostRoots): Promise<void> {
  await rm(roots.base, { recursive: true, force: true });
}
