/// <reference types="vitest/config" />
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

export default defineConfig({
  // The native side serves dist under app://localhost/; relative URLs work there
  // and on the static server of the end-to-end tests alike.
  base: "./",
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    chunkSizeWarningLimit: 1024,
  },
  test: {
    include: ["src/**/*.test.{ts,tsx}"],
    environment: "jsdom",
    // A zone one hour ahead of UTC, two hours behind Moscow: every date the page
    // shows visibly goes through the Moscow conversion.
    env: { TZ: "Africa/Lagos" },
    watch: false,
    setupFiles: ["src/test/setup.ts"],
    // Bounds, not expectations: a busy machine must not fail a test by its clock.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
