// Fixtures of the end-to-end tests: the built page on a static server, a fresh
// Chromium profile, a real host with temporary data roots, and the page's bridge
// installed by an init script that forwards to that host.
import { test as base, chromium, type BrowserContext, type Page } from "@playwright/test";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import {
  createRoots,
  removeRoots,
  startHost,
  type Host,
  type HostAnswer,
  type HostLaunch,
  type HostRoots,
} from "./host";
import { releaseServiceBuilt, startReleaseService, type ReleaseGame, type ReleaseService } from "./releaseService";
import { serveFolder, type StaticServer } from "./staticServer";

const distFolder = join(dirname(fileURLToPath(import.meta.url)), "..", "dist");

/** Defines `window.__VELKARO__` the way the native side does, before any page script. */
function installBridge() {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  // The answers the page has been handed, by command, for harness.answersTaken.
  const answered: Record<string, number> = {};
  Object.defineProperty(window, "__velkaroAnswered", { value: answered });
  const forward = (cmd: string, args: unknown) =>
    (window as unknown as Record<string, (cmd: string, args: unknown) => Promise<unknown>>)
      .__velkaroHostInvoke(cmd, args);
  Object.defineProperty(window, "__VELKARO__", {
    value: {
      async invoke(cmd: string, args: Record<string, unknown>) {
        const answer = (await forward(cmd, args)) as { ok: boolean; value?: unknown; error?: unknown };
        answered[cmd] = (answered[cmd] ?? 0) + 1;
        if (answer.ok) return answer.value;
        throw answer.error;
      },
      async listen(event: string, handler: (payload: unknown) => void) {
        const set = listeners.get(event) ?? new Set();
        set.add(handler);
        listeners.set(event, set);
        return () => set.delete(handler);
      },
    },
  });
  Object.defineProperty(window, "__velkaroDeliver", {
    value(event: string, payload: unknown) {
      for (const handler of listeners.get(event) ?? []) handler(payload);
    },
  });
}

/** settings.json of a manager whose autostart question was answered, in Russian. */
export const answeredSettings = {
  autostart: false,
  autostartAsked: true,
  notifications: true,
  autoMigrate: true,
  checkIntervalMinutes: 30,
  language: "ru",
  selectedClient: null,
  manualClients: [],
};

export interface Harness {
  page: Page;
  host: Host;
  roots: HostRoots;
  /** Opens the built page with the bridge in place. */
  open(): Promise<void>;
  /** Delivers an event to the page's listeners, as the native side does. */
  deliver(event: string, payload: unknown): Promise<void>;
  /** The commands the page sent so far with this name. */
  callsOf(cmd: string): unknown[];
  /**
   * Waits until the page has taken `count` answers of a command. The page handles an
   * answer in one go of its own, so every call that the answer leads to has been sent
   * (and recorded by callsOf) once this returns.
   */
  answersTaken(cmd: string, count: number): Promise<void>;
  /**
   * Answers a command in the test bridge instead of the host, as a dialog or
   * another plugin of the window would; the call is still recorded.
   */
  answer(cmd: string, reply: (args: Record<string, unknown>) => HostAnswer | Promise<HostAnswer>): void;
}

type WorkerFixtures = { server: StaticServer };
type TestFixtures = {
  /** The web view's reported language. */
  browserLocale: string;
  /** settings.json as it lies in the roaming root when the host starts; none when null. */
  savedSettings: object | null;
  roots: HostRoots;
  /**
   * The games the test release service serves; with them the host is started against
   * it, and a test skips itself while the program is not built.
   */
  releaseGames: ReleaseGame[] | null;
  /** The running release service, or null without releaseGames. */
  releaseService: ReleaseService | null;
  /** Switches and environment of the host; a flow overrides it to start a service first. */
  hostLaunch: HostLaunch;
  host: Host;
  context: BrowserContext;
  harness: Harness;
};

export const test = base.extend<TestFixtures, WorkerFixtures>({
  server: [
    async ({}, use) => {
      const server = await serveFolder(distFolder);
      await use(server);
      await server.close();
    },
    { scope: "worker" },
  ],
  browserLocale: ["ru-RU", { option: true }],
  savedSettings: [null, { option: true }],
  roots: async ({ savedSettings }, use) => {
    const roots = await createRoots();
    if (savedSettings !== null) {
      await mkdir(join(roots.roaming, "manager"), { recursive: true });
      await writeFile(join(roots.roaming, "manager", "settings.json"), JSON.stringify(savedSettings, null, 2));
    }
    await use(roots);
    await removeRoots(roots);
  },
  releaseGames: [null, { option: true }],
  releaseService: async ({ releaseGames }, use, testInfo) => {
    if (releaseGames === null) return use(null);
    testInfo.skip(!releaseServiceBuilt(), "the test release service is not built");
    const service = await startReleaseService({ games: releaseGames });
    try {
      await use(service);
    } finally {
      await service.stop();
    }
  },
  hostLaunch: async ({ releaseService }, use) => {
    // Without a service of the test's own, a check still never leaves the machine:
    // nothing listens on that port, so it reads as offline.
    if (releaseService === null) return use({ args: [], env: { VELKARO_API_URL: "http://127.0.0.1:9" } });
    await use({
      args: ["--release-public-key", releaseService.publicKeyFile],
      env: { VELKARO_API_URL: releaseService.url },
    });
  },
  host: async ({ roots, hostLaunch }, use) => {
    const host = await startHost(roots, hostLaunch);
    await use(host);
    await host.stop();
  },
  context: async ({ browserLocale }, use) => {
    const profile = await mkdtemp(join(tmpdir(), "velkaro-chromium-"));
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: "/usr/bin/chromium",
      headless: true,
      locale: browserLocale,
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    });
    await use(context);
    await context.close();
    await rm(profile, { recursive: true, force: true });
  },
  page: async ({ context }, use) => {
    await use(context.pages()[0] ?? (await context.newPage()));
  },
  harness: async ({ page, host, server }, use) => {
    const answers = new Map<string, (args: Record<string, unknown>) => HostAnswer | Promise<HostAnswer>>();
    await page.exposeBinding("__velkaroHostInvoke", async (_source, cmd: string, args: Record<string, unknown>) => {
      host.calls.push({ cmd, args });
      const reply = answers.get(cmd);
      return reply ? reply(args) : host.invoke(cmd, args);
    });
    await page.addInitScript(installBridge);
    const deliver = (event: string, payload: unknown) =>
      page.evaluate(([name, value]) => {
        (window as unknown as { __velkaroDeliver: (e: string, p: unknown) => void }).__velkaroDeliver(
          name as string,
          value,
        );
      }, [event, payload] as const);
    host.onEvent = (event, payload) => void deliver(event, payload).catch(() => undefined);
    await use({
      page,
      host,
      roots: host.roots,
      open: async () => {
        await page.goto(server.url);
      },
      deliver,
      callsOf: (cmd) => host.calls.filter((call) => call.cmd === cmd).map((call) => call.args),
      answersTaken: async (cmd, count) => {
        await page.waitForFunction(
          ([name, least]) =>
            ((window as unknown as { __velkaroAnswered: Record<string, number> }).__velkaroAnswered[name as string] ??
              0) >= (least as number),
          [cmd, count] as const,
        );
      },
      answer: (cmd, reply) => void answers.set(cmd, reply),
    });
  },
});

export { expect } from "@playwright/test";
