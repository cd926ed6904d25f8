// The real build over plain HTTP: caching rules, and the figures the release notes quote.
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { gzipSync } from "node:zlib";
import { expect, outDir, test } from "../fixtures";

test("hashed chunks are immutable and the page is revalidated; size and cold load are recorded", async ({ page, malvoss, request }) => {
  const index = await request.get(`${malvoss.url}/`);
  expect(index.status()).toBe(200);
  expect(index.headers()["cache-control"]).toBe("no-cache");
  const html = await index.text();
  const assets = [...html.matchAll(/(?:src|href)="(\/_next\/static\/[^"]+)"/g)].map((m) => m[1]);
  expect(assets.some((a) => a.endsWith(".js"))).toBe(true);

  let gzipped = 0;
  for (const a of assets) {
    const res = await request.get(`${malvoss.url}${a}`);
    expect(res.status(), a).toBe(200);
    expect(res.headers()["cache-control"], a).toBe("public, max-age=31536000, immutable");
    gzipped += gzipSync(await res.body(), { level: 9 }).length;
  }

  // Cold load: a fresh context (empty cache) until the node list shows the local node.
  const started = Date.now();
  await page.goto("/");
  await expect(page.locator(`[data-node="${malvoss.nodeId}"]`)).toBeVisible();
  const coldMs = Date.now() - started;
  const nav = await page.evaluate(() => {
    const e = performance.getEntriesByType("navigation")[0] as PerformanceNavigationTiming;
    return { domContentLoaded: Math.round(e.domContentLoadedEventEnd), load: Math.round(e.loadEventEnd) };
  });

  const figures = { entryAssets: assets, entryGzipBytes: gzipped, coldLoadToNodesMs: coldMs, navigation: nav };
  mkdirSync(outDir, { recursive: true });
  writeFileSync(path.join(outDir, "console-figures.json"), JSON.stringify(figures, null, 2) + "\n");
  test.info().annotations.push({ type: "figures", description: JSON.stringify(figures) });
});
