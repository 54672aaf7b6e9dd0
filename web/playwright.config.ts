import { defineConfig } from "@playwright/test";

// End-to-end tests of the built page (dist) in Debian's Chromium, with the
// bridge forwarded to a real headless host (see e2e/fixtures.ts).
export default defineConfig({
  testDir: "e2e",
  testMatch: "**/*.test.ts",
  outputDir: "test-results",
  reporter: [["list"]],
  fullyParallel: true,
  workers: 2,
  // Generous bounds: a busy machine slows the page and the host, never what a flow expects.
  timeout: 90_000,
  expect: { timeout: 15_000 },
  forbidOnly: !!process.env.CI,
});
