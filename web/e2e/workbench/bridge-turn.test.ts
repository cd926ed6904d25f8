// The workbench's turns through the browser API with real OpenCode and the fake LLM: one session
// per conversation, the live stream and the polls, tool steps, the question tool, attachments,
// the files a turn made, downloads and Stop.
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import type { Page, Request } from "@playwright/test";
import { expect, test } from "../fixtures";

function recorder(page: Page) {
  const seen: Request[] = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname.startsWith("/api/")) seen.push(r);
  });
  return {
    all: () => seen,
    match: (method: string, re: RegExp) => seen.filter((r) => r.method() === method && re.test(new URL(r.url()).pathname)),
  };
}

async function send(page: Page, text: string) {
  const box = page.getByRole("textbox", { name: "输入任务" });
  await box.fill(text);
  await page.getByRole("button", { name: "发送" }).click();
}

test("a conversation keeps one session across turns; stream, polls, tool steps and idle end each turn", async ({ page, malvoss, shot }) => {
  await malvoss.setLlmRules([
    { match: "列出工作目录", tool: { name: "shell", arguments: JSON.stringify({ command: "ls", description: "查看目录" }) }, say: "目录里有这些文件。" },
    { match: "再说一句", say: "第二轮的回答。" },
  ]);
  const rec = recorder(page);
  await page.goto("/malvoss/app.html#/new");
  await send(page, "列出工作目录");
  const first = page.locator(".turn").last();
  await expect(first.getByText("目录里有这些文件。")).toBeVisible({ timeout: 60_000 });
  await expect(first).toHaveAttribute("data-phase", "done");
  await expect(first.getByRole("list", { name: "执行步骤" }).getByRole("listitem")).toHaveText([/shell.*查看目录.*完成/]);

  await send(page, "再说一句");
  await expect(page.locator(".turn").last().getByText("第二轮的回答。")).toBeVisible({ timeout: 60_000 });
  await expect(page.locator(".turn").last()).toHaveAttribute("data-phase", "done");
  await shot(page, "workbench-turn-1280");

  expect(rec.match("POST", /^\/api\/sessions$/)).toHaveLength(1);
  const created = rec.match("POST", /^\/api\/sessions$/)[0].postDataJSON() as { node_id: string; directory: string };
  expect(created.node_id).toBe(malvoss.nodeId);
  const prompts = rec.match("POST", /^\/api\/sessions\/[^/]+\/[^/]+\/prompt$/);
  expect(prompts).toHaveLength(2);
  const keys = prompts.map((r) => (r.postDataJSON() as { idempotency_key: string }).idempotency_key);
  expect(new Set(keys).size, "a fresh idempotency key per send").toBe(2);
  // An EventSource cannot carry headers; every other call does.
  for (const r of rec.all().filter((r) => r.resourceType() !== "eventsource")) expect(r.headers()["x-requested-with"], r.url()).toBeTruthy();

  const session = new URL(prompts[0].url()).pathname.split("/")[4];
  const streams = rec.all().filter((r) => new URL(r.url()).pathname === "/api/events");
  expect(streams.length).toBeGreaterThanOrEqual(2);
  for (const s of streams) {
    const q = new URL(s.url()).searchParams;
    expect([q.get("live"), q.get("node"), q.get("session")]).toEqual(["1", malvoss.nodeId, session]);
  }
  const polls = rec.match("GET", /\/messages$/);
  expect(polls.length).toBeGreaterThanOrEqual(2);
  for (const p of polls) expect(new URL(p.url()).searchParams.get("limit")).toBe("50");
});

test("streamed text shows while the model holds its stream and completes on release", async ({ page, malvoss }) => {
  const answer = "第一部分先到达，后半部分要等放行之后才会出现在页面上。";
  await malvoss.setLlmRules([{ match: "慢慢讲", say: answer, hold: true }]);
  await page.goto("/malvoss/app.html#/new");
  await send(page, "慢慢讲");
  const turn = page.locator(".turn").last();
  await expect(turn.locator(".answer")).toContainText("第一部分先到达", { timeout: 60_000 });
  await expect(turn).toHaveAttribute("data-phase", "running");
  await expect(turn.locator(".answer")).not.toContainText("出现在页面上");
  await malvoss.releaseLlm();
  await expect(turn.locator(".answer")).toHaveText(answer, { timeout: 60_000 });
  await expect(turn).toHaveAttribute("data-phase", "done");
});

test("the question tool becomes plain text and the turn is interrupted", async ({ page, malvoss }) => {
  const questions = [
    { question: "你想要哪种风格？", header: "风格", options: [{ label: "简约", description: "干净利落" }, { label: "复古", description: "带点怀旧" }] },
  ];
  await malvoss.setLlmRules([{ match: "做一张海报", tool: { name: "question", arguments: JSON.stringify({ questions }) }, say: "不该出现" }]);
  const rec = recorder(page);
  await page.goto("/malvoss/app.html#/new");
  await send(page, "做一张海报");
  const turn = page.locator(".turn").last();
  await expect(turn.getByText("你想要哪种风格？")).toBeVisible({ timeout: 60_000 });
  await expect(turn.getByText("1. 简约：干净利落")).toBeVisible();
  await expect(turn).toHaveAttribute("data-phase", "done");
  await expect.poll(() => rec.match("POST", /\/interrupt$/).length).toBe(1);
});

test("an attachment is uploaded raw and its path is named in the prompt", async ({ page, malvoss }) => {
  await malvoss.setLlmRules([{ match: "看看附件", say: "收到附件。" }]);
  const rec = recorder(page);
  await page.goto("/malvoss/app.html#/new");
  await page.locator('input[type="file"]').setInputFiles({ name: "需求说明.txt", mimeType: "text/plain", buffer: Buffer.from("第一行\n第二行\n") });
  await send(page, "看看附件");
  await expect(page.locator(".turn").last().getByText("收到附件。")).toBeVisible({ timeout: 60_000 });

  const uploads = rec.match("POST", new RegExp(`^/api/nodes/${malvoss.nodeId}/files$`));
  expect(uploads).toHaveLength(1);
  const q = new URL(uploads[0].url()).searchParams;
  expect(q.get("name")).toBe("需求说明.txt");
  expect(q.get("directory")).toBeTruthy();
  expect(uploads[0].headers()["content-type"]).toBe("application/octet-stream");
  const stored = path.join(q.get("directory")!, "uploads", "需求说明.txt");
  expect(readFileSync(stored, "utf8")).toBe("第一行\n第二行\n");

  const prompt = rec.match("POST", /\/prompt$/)[0].postDataJSON() as { text: string };
  expect(prompt.text).toContain("看看附件");
  expect(prompt.text).toContain("uploads/需求说明.txt");
  expect((await malvoss.llmRequests()).some((b) => b.includes("uploads/需求说明.txt"))).toBe(true);
});

test("after a turn: six pictures inline, eight document cards, dependencies skipped; download lands in Downloads", async ({ page, malvoss, shot }) => {
  // The model writes one real report; the node's list is padded by route with what the bridge
  // must cut or skip.
  await malvoss.setLlmRules([
    { match: "写一份报告", tool: { name: "write", arguments: JSON.stringify({ path: "out/周报.md", content: "# 周报\n一切顺利\n" }) }, say: "报告写好了。" },
  ]);
  const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40"><rect width="40" height="40" fill="#6b5bff"/></svg>';
  await page.route(/\/api\/nodes\/[^/]+\/files\/recent\?/, async (route) => {
    const real = (await (await route.fetch()).json()) as { path: string; size: number; mod_time: number }[];
    const now = Math.floor(Date.now() / 1000);
    const extra = [
      ...Array.from({ length: 8 }, (_, i) => ({ path: `pics/p${i}.svg`, size: svg.length, mod_time: now })),
      ...Array.from({ length: 9 }, (_, i) => ({ path: `docs/d${i}.pdf`, size: 10, mod_time: now })),
      { path: "node_modules/pkg/logo.png", size: 10, mod_time: now },
      { path: "web/node_modules/pkg/readme.md", size: 10, mod_time: now },
      { path: ".git/objects/aa.md", size: 10, mod_time: now },
      { path: "notes.txt", size: 10, mod_time: now },
    ];
    await route.fulfill({ json: [...real, ...extra] });
  });
  await page.route(/\/api\/nodes\/[^/]+\/files\/content\?.*path=pics/, (route) =>
    route.fulfill({ json: { path: "x.svg", encoding: "utf-8", content: svg, size: svg.length, truncated: false } }),
  );
  const rec = recorder(page);
  await page.goto("/malvoss/app.html#/new");
  await send(page, "写一份报告");
  const turn = page.locator(".turn").last();
  await expect(turn.getByText("报告写好了。")).toBeVisible({ timeout: 60_000 });
  await expect(turn.getByRole("list", { name: "生成的文件" })).toBeVisible();

  const recent = rec.match("GET", /\/files\/recent$/);
  expect(recent).toHaveLength(1);
  const rq = new URL(recent[0].url()).searchParams;
  expect(rq.get("limit")).toBe("40");
  expect(Number(rq.get("since"))).toBeGreaterThan(0);

  await expect(turn.locator(".images img")).toHaveCount(6);
  const cards = turn.getByRole("list", { name: "生成的文件" }).getByRole("listitem");
  await expect(cards).toHaveCount(8);
  await expect(cards.first()).toContainText("周报.md");
  const shown = (await turn.innerText()).toString();
  for (const hidden of ["node_modules", ".git/", "notes.txt", "p6.svg", "d7.pdf"]) expect(shown).not.toContain(hidden);
  await shot(page, "workbench-files-1280");
  await page.setViewportSize({ width: 375, height: 800 });
  await shot(page, "workbench-files-375");
  await page.setViewportSize({ width: 1280, height: 800 });

  await cards.first().getByRole("button", { name: "下载" }).click();
  const saved = path.join(malvoss.home, "Downloads", "周报.md");
  await expect.poll(() => existsSync(saved)).toBe(true);
  expect(readFileSync(saved, "utf8")).toBe("# 周报\n一切顺利\n");
  const save = rec.match("POST", /\/files\/save$/)[0].postDataJSON() as { path: string };
  expect(save.path).toBe("周报.md");
});

test("Stop interrupts the running turn", async ({ page, malvoss }) => {
  await malvoss.setLlmRules([{ match: "慢慢来", tool: { name: "shell", arguments: JSON.stringify({ command: "sleep 20", description: "等待" }) }, say: "完成" }]);
  const rec = recorder(page);
  await page.goto("/malvoss/app.html#/new");
  await send(page, "慢慢来");
  const turn = page.locator(".turn").last();
  await expect(turn.getByRole("list", { name: "执行步骤" })).toBeVisible({ timeout: 60_000 });
  await page.getByRole("button", { name: "停止" }).click();
  await expect(turn).toHaveAttribute("data-phase", "stopped");
  expect(rec.match("POST", /\/interrupt$/)).toHaveLength(1);
});
