/// <reference types="vitest/config" />
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

// Unit tests run in a zone one hour ahead of UTC (two hours behind Moscow), so
// that every date shown by the page visibly goes through the Moscow conversion.
// The forked test workers inherit this environment.
process.env.TZ = "Africa/Lagos";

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
    watch: false,
  },
});
