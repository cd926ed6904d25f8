// The case gallery: which entries of a catalogue are shown and in what order, where the
// catalogue comes from, and how often it is fetched (on the page clock).
import type { Page } from "@playwright/test";
import { expect, test } from "../fixtures";

const CATALOGUE = "https://cases.example.test/catalogue.json";
const PICTURES = "https://img.example.test/";
const SVG = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 3"><rect width="4" height="3" fill="#7c5cff"/></svg>`;

/** Points the gallery at CATALOGUE (as an operator's setting would) and counts its fetches. */
async function configure(page: Page, answer: (n: number) => { status: number; body: unknown } | "hang") {
  let fetched = 0;
  await page.addInitScript((url) => {
    if (location.protocol === "http:") localStorage.setItem("malvoss.casesUrl", url);
  }, CATALOGUE);
  await page.route(`${PICTURES}**`, (r) => r.fulfill({ status: 200, contentType: "image/svg+xml", body: SVG }));
  await page.route(CATALOGUE, async (r) => {
    const a = answer(++fetched);
    if (a === "hang") return; // never answered: the 8 s limit must end it
    await r.fulfill({ status: a.status, contentType: "application/json", headers: { "Access-Control-Allow-Origin": "*" }, body: typeof a.body === "string" ? a.body : JSON.stringify(a.body) });
  });
  return () => fetched;
}

const shown = (page: Page) => page.locator("[data-case-id]").evaluateAll((els) => els.map((e) => e.getAttribute("data-case-id")));

const entry = (id: string, sort: number, extra: Record<string, unknown> = {}) => ({
  id, sort, title: `案例 ${id}`, category: "image", image: `${PICTURES}${id}.svg`, prompt: `做一张 ${id}`, summary: `摘要 ${id}`, ...extra,
});

test("entries without an http(s) picture, outside the seven categories or with a repeated id are dropped; sort order kept", async ({ page, shot }) => {
  const catalogue = {
    cases: [
      entry("c", 30, { category: "hardware" }),
      entry("a", 10),
      entry("no-picture", 1, { image: "" }),
      entry("script-picture", 2, { image: "javascript:alert(1)" }),
      entry("ftp-picture", 3, { image: "ftp://img.example.test/x.png" }),
      entry("data-picture", 4, { image: "data:image/svg+xml;base64,PHN2Zy8+" }),
      entry("music", 5, { category: "music" }),
      entry("no-category", 6, { category: undefined }),
      entry("b", 20, { category: "slides" }),
      entry("a", 0, { title: "重复的 a" }),
      entry("unsorted", Number.NaN),
      entry("d", 20, { category: "data" }),
    ],
  };
  await configure(page, () => ({ status: 200, body: catalogue }));
  await page.goto("/malvoss/app.html#/gallery");
  await expect.poll(() => shown(page)).toEqual(["a", "b", "d", "c", "unsorted"]);
  await expect(page.locator('[data-case-id="a"]')).toContainText("案例 a");
  await shot(page, "workbench-gallery-1280");

  await page.getByRole("tab", { name: "幻灯片" }).click();
  await expect.poll(() => shown(page)).toEqual(["b"]);
  await page.locator('[data-case-id="b"]').getByRole("button", { name: "做同款" }).click();
  await expect(page.getByRole("tab", { name: "幻灯片", selected: true })).toBeVisible();
  await expect(page.getByRole("textbox", { name: "输入任务" })).toHaveValue("做一张 b");
});

test("the bundled catalogue stands in when the configured one fails or stays silent for 8 s", async ({ page, allowFailures, shot }) => {
  allowFailures({ url: /cases\.example\.test/ }, { url: /\/malvoss\/assets\/examples\//, status: 0 }); // pictures cut off by the next row's navigation
  const rows: { name: string; answer: (n: number) => { status: number; body: unknown } | "hang"; clock: boolean }[] = [
    { name: "server error", answer: () => ({ status: 500, body: { error: "down" } }), clock: false },
    { name: "not JSON", answer: () => ({ status: 200, body: "<html>" }), clock: false },
    { name: "not a catalogue", answer: () => ({ status: 200, body: { items: [] } }), clock: false },
    { name: "no answer", answer: () => "hang", clock: true },
  ];
  for (const row of rows) {
    await page.goto("about:blank"); // a fresh document: the gallery's memory starts empty
    await page.unrouteAll({ behavior: "ignoreErrors" });
    if (row.clock) await page.clock.install();
    const fetched = await configure(page, row.answer);
    await page.goto("/malvoss/app.html#/gallery");
    await expect.poll(fetched, row.name).toBe(1);
    if (row.clock) {
      await expect(page.locator("[data-case-id]")).toHaveCount(0);
      await page.clock.runFor(8_000);
    }
    await expect(page.locator("[data-case-id]"), row.name).toHaveCount(30);
    await expect(page.locator("[data-case-id]").first(), row.name).toContainText("旅行计划手账");
  }
  await page.setViewportSize({ width: 375, height: 800 });
  await shot(page, "workbench-gallery-375");
});

test("within 15 s the gallery is served from memory unless forced", async ({ page }) => {
  await page.clock.install();
  const fetched = await configure(page, (n) => ({ status: 200, body: [entry(`v${n}`, 1)] }));
  await page.goto("/malvoss/app.html#/gallery");
  await expect.poll(() => shown(page)).toEqual(["v1"]);
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1_000));

  const nav = page.getByRole("navigation", { name: "导航" });
  const reopen = async () => {
    await nav.getByRole("link", { name: "工作台", exact: true }).click();
    await nav.getByRole("link", { name: "案例", exact: true }).click();
  };
  await page.clock.runFor(10_000); // well inside 15 s however long the first load took
  await reopen();
  await expect.poll(() => shown(page)).toEqual(["v1"]);
  expect(fetched()).toBe(1);

  await page.getByRole("button", { name: "刷新" }).click();
  await expect.poll(() => shown(page)).toEqual(["v2"]);

  await page.clock.runFor(14_000);
  await reopen();
  await expect.poll(() => shown(page)).toEqual(["v2"]);
  expect(fetched()).toBe(2);

  await page.clock.runFor(2_000);
  await reopen();
  await expect.poll(() => shown(page)).toEqual(["v3"]);
});
