// The console's one event stream: resync and the app's own reconnection schedule, on the page clock.
import { expect, test } from "../fixtures";
import { createSession, gaps, recordTimeline, timeline } from "./helpers";

const count = (t: { fetches: [string, number][] }, re: RegExp) => t.fetches.filter(([u]) => re.test(u)).length;

test("a resync event reloads the node and session lists", async ({ page, malvoss }) => {
  await recordTimeline(page);
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
  // The stream answers once the lists are on screen, with only a resync.
  let release!: () => void;
  const listsShown = new Promise<void>((r) => (release = r));
  await page.route("**/api/events", async (route) => {
    await listsShown;
    await route.fulfill({ status: 200, headers: { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" }, body: 'event: resync\ndata: {"reason":"slow_consumer"}\n\n' });
  });
  await page.goto("/");
  await expect(page.locator(`[data-node="${malvoss.nodeId}"]`)).toBeVisible();
  const lists = async () => {
    const t = await timeline(page);
    return [count(t, /GET \/api\/nodes$/), count(t, /GET \/api\/sessions\?node=/)];
  };
  await expect.poll(lists).toEqual([1, 1]);
  release();
  await expect.poll(lists).toEqual([2, 2]);
});

test("a dropped stream is retried after 1, 2, 4, 8, 15, 15 s with 5 s message polls, and after 1 s once it had opened", async ({ page, malvoss, allowFailures }) => {
  allowFailures({ url: /\/api\/events$/, status: 0 });
  const session = await createSession(malvoss);
  await recordTimeline(page);
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
  let mode: "abort" | "open-then-end" = "abort";
  await page.route("**/api/events", (route) =>
    mode === "abort"
      ? route.abort("connectionreset")
      : route.fulfill({ status: 200, headers: { "Content-Type": "text/event-stream" }, body: ": hello\n\n" }),
  );
  await page.goto("/");
  await page.locator(`[data-session="${session.id}"]`).click();
  await expect.poll(async () => (await timeline(page)).esErrors).toBe(1);

  // Each retry waits for the previous attempt's error, so the app has scheduled the next one.
  const expected = [1000, 2000, 4000, 8000, 15000, 15000];
  for (let i = 0; i < expected.length; i++) {
    if (i === expected.length - 1) mode = "open-then-end";
    await page.clock.runFor(expected[i]);
    await expect.poll(async () => (await timeline(page)).esErrors).toBe(i + 2);
  }
  let t = await timeline(page);
  expect(t.esOpens).toBe(1);
  expect(gaps(t.es)).toEqual(expected);

  // While down (until the attempt that opened), the open session's messages were fetched every 5 s.
  const [first, opened] = [t.es[0], t.es[expected.length]];
  const polls = t.fetches.filter(([u, at]) => u.includes(`/${session.id}/messages`) && at > first && at < opened).map(([, at]) => at);
  expect(polls.length).toBeGreaterThanOrEqual(8);
  expect(new Set(gaps(polls))).toEqual(new Set([5000]));

  // The last attempt had opened: the next one comes after 1 s again.
  mode = "abort";
  await page.clock.runFor(1000);
  await expect.poll(async () => (await timeline(page)).es.length).toBe(expected.length + 2);
  t = await timeline(page);
  expect(gaps(t.es).at(-1)).toBe(1000);
});
