import { defineConfig } from "@playwright/test";
import { chromiumArgs, chromiumPath, outDir } from "./fixtures";

// Debian's chromium by path (never Playwright's own download), headless. Each worker runs its own
// malvoss (see fixtures.ts), so workers stay few.
export default defineConfig({
  testDir: ".",
  testMatch: /.*\.test\.ts$/,
  outputDir: `${outDir}/results`,
  workers: Number(process.env.MALVOSS_E2E_WORKERS ?? 2),
  fullyParallel: false,
  retries: 0,
  timeout: 90_000,
  expect: { timeout: 15_000 },
  reporter: [["list"]],
  use: {
    browserName: "chromium",
    headless: true,
    viewport: { width: 1280, height: 800 },
    launchOptions: { executablePath: chromiumPath, args: chromiumArgs },
    actionTimeout: 15_000,
    trace: "off",
  },
});
