// The release service helper: a folder written here, served and signed by the program.
import { expect, test } from "@playwright/test";
import { createHash } from "node:crypto";
import { readFile } from "node:fs/promises";
import { join } from "node:path";

import { packageFile, startReleaseService } from "./releaseService";

test("serves the written release with its packages", async () => {
  const core = { id: "core", required: true };
  const service = await startReleaseService({
    games: [{ game: "1.36.0.1", components: [core, { id: "extra", packaged: false }] }],
  });
  try {
    const reply = await fetch(`${service.url}/modpack/releases/latest?game=1.36.0.1`);
    const latest = (await reply.json()) as {
      status: string;
      release: { version: string; signature: string; packages: { id: string; url: string; sha256: string }[] };
    };
    expect(latest.status).toBe("compatible");
    expect(latest.release.version).toBe("2.4.0");
    expect(latest.release.signature.length).toBeGreaterThan(100);
    expect(latest.release.packages.map((p) => p.id)).toEqual(["core"]);
    const bytes = Buffer.from(await (await fetch(latest.release.packages[0].url)).arrayBuffer());
    const onDisk = await readFile(join(service.root, "1.36.0.1", "packages", packageFile(core)));
    expect(bytes.equals(onDisk)).toBe(true);
    expect(createHash("sha256").update(bytes).digest("hex")).toBe(latest.release.packages[0].sha256);
    expect(await readFile(service.publicKeyFile, "utf8")).toMatch(/^untrusted comment: .*\n[A-Za-z0-9+/=]+\n$/);
  } finally {
    await service.stop();
  }
});
