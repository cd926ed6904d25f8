// Sessions: create, prompt with live text, one fresh key per send, older pages by cursor,
// formulas, rename, delete and children; the permission road with "always".
import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { expect, test, until, type Malvoss } from "../fixtures";
import type { Page } from "@playwright/test";

async function newSession(m: Malvoss, directory = m.workspace): Promise<string> {
  const r = await m.api("POST", "/api/sessions", { node_id: m.nodeId, directory });
  expect(r.status, r.text).toBe(200);
  return r.json.id as string;
}

async function messages(m: Malvoss, id: string): Promise<{ role: string; text?: string }[]> {
  const r = await m.api("GET", `/api/sessions/${m.nodeId}/${id}/messages?limit=200`);
  return r.status === 200 ? (r.json.messages ?? []) : [];
}

/** Sends a prompt through the API and waits for the assistant's answer to hold `expectText`. */
async function promptAndWait(m: Malvoss, id: string, text: string, expectText: string) {
  const r = await m.api("POST", `/api/sessions/${m.nodeId}/${id}/prompt`, { text, idempotency_key: crypto.randomUUID() });
  expect(r.status, r.text).toBe(200);
  await until(`the answer to "${text}"`, async () => (await messages(m, id)).some((x) => x.role === "assistant" && x.text?.includes(expectText)));
}

async function openSession(page: Page, id: string) {
  await page.goto("/");
  await page.locator(`[data-session="${id}"]`).click();
  await expect(page.getByTestId("session-pane")).toHaveAttribute("data-session-id", id);
}

async function send(page: Page, text: string) {
  await page.getByLabel("提示词").fill(text);
  await page.getByLabel("提示词").press("Enter");
}

test.describe("sessions", () => {
  test("create, prompt, live answer, a formula, and a fresh key per send", async ({ page, malvoss, shot }) => {
    await malvoss.setLlmRules([
      { match: "formula", say: "Energy is $$E=mc^2$$ and inline $a^2+b^2=c^2$." },
      { match: "greet", say: "Hello **bold** world" },
    ]);
    const keys: string[] = [];
    page.on("request", (r) => {
      if (r.method() === "POST" && r.url().endsWith("/prompt")) keys.push(JSON.parse(r.postData() ?? "{}").idempotency_key);
    });
    await page.goto("/");
    const created = page.waitForResponse((r) => r.url().endsWith("/api/sessions") && r.request().method() === "POST");
    await page.getByRole("button", { name: "+ 新建会话" }).click();
    const id = (await (await created).json()).id as string;
    await expect(page.getByTestId("session-pane")).toHaveAttribute("data-session-id", id);
    await expect(page.locator(`.sidebar [data-session-id="${id}"]`)).toBeVisible();
    // A page reload would drop this mark.
    await page.evaluate(() => ((window as unknown as { mark: number }).mark = 1));

    await send(page, "greet me");
    const answers = page.locator('[data-role="assistant"]');
    await expect(answers.filter({ hasText: "Hello bold world" }).locator("strong")).toHaveText("bold");
    await send(page, "show a formula");
    const formula = answers.filter({ hasText: "Energy is" });
    await expect(formula.locator(".katex-display .katex")).toBeVisible();
    await expect(formula.locator(".katex")).toHaveCount(2);
    expect(await page.evaluate(() => (window as unknown as { mark?: number }).mark)).toBe(1);

    expect(keys).toHaveLength(2);
    for (const k of keys) expect(k).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(keys[0]).not.toBe(keys[1]);
    await shot(page, "console-session-1280");
  });

  test("a failed turn shows its error, and tool steps their status in words", async ({ page, malvoss, shot }) => {
    await malvoss.setLlmRules([
      { match: "refuse", error: { status: 400, message: "the fake model refuses this" } },
      { match: "steps", tool: { name: "shell", arguments: JSON.stringify({ command: "echo step-ok", description: "echo" }) }, say: "steps done" },
      { match: "unknowntool", tool: { name: "no_such_tool", arguments: "{}" }, say: "carried on" },
    ]);
    const id = await newSession(malvoss);
    const r = await malvoss.api("POST", `/api/sessions/${malvoss.nodeId}/${id}/prompt`, { text: "please refuse", idempotency_key: crypto.randomUUID() });
    expect(r.status, r.text).toBe(200);
    await until("the failed turn", async () => {
      const all = (await malvoss.api("GET", `/api/sessions/${malvoss.nodeId}/${id}/messages?limit=50`)).json.messages ?? [];
      return all.some((x: { role: string; outcome?: string }) => x.role === "idle" && x.outcome === "failed");
    });
    await promptAndWait(malvoss, id, "steps please", "steps done");
    await promptAndWait(malvoss, id, "unknowntool please", "carried on");
    await openSession(page, id);

    const pane = page.getByTestId("messages");
    await expect(pane.getByTestId("turn-failed")).toContainText("这一轮没有完成");
    await expect(pane).toContainText("the fake model refuses this");
    await expect(pane.locator('.fx-tool[data-tool="shell"] .fx-badge')).toHaveText("已完成");
    await expect(pane.locator('.fx-tool[data-tool="no_such_tool"] .fx-badge')).toHaveText("出错");
    await expect(pane.locator(".fx-badge", { hasText: /^(completed|error|running|pending)$/ })).toHaveCount(0);
    await shot(page, "console-failed-turn-1280");
  });

  test("older pages load by cursor, oldest first at the top", async ({ page, malvoss }) => {
    await malvoss.setLlmRules([{ match: "turn", say: "noted" }]);
    const id = await newSession(malvoss);
    // Three entries a turn (question, answer, end of turn): eleven turns pass one page of 30.
    for (let i = 1; i <= 11; i++) {
      const r = await malvoss.api("POST", `/api/sessions/${malvoss.nodeId}/${id}/prompt`, { text: `turn ${i}`, idempotency_key: crypto.randomUUID() });
      expect(r.status, r.text).toBe(200);
      await until(`turn ${i}`, async () => (await messages(malvoss, id)).filter((x) => x.role === "idle").length >= i);
    }
    const all = await messages(malvoss, id);
    const chat = all.filter((x) => x.role === "user" || x.role === "assistant");
    const cursors: string[] = [];
    page.on("request", (r) => {
      const c = new URL(r.url()).searchParams.get("cursor");
      if (r.url().includes("/messages?") && c) cursors.push(c);
    });
    await openSession(page, id);
    const shown = page.getByTestId("messages").locator("[data-message-id]");
    await expect(shown.last()).toContainText("noted");
    const first = await shown.count();
    expect(first).toBeLessThan(chat.length);
    await expect(shown.first()).not.toContainText("turn 1");

    await page.getByRole("button", { name: "加载更早的消息" }).click();
    await expect(shown).toHaveCount(chat.length);
    await expect(shown.first()).toHaveText("turn 1");
    await expect(page.getByRole("button", { name: "加载更早的消息" })).toHaveCount(0);
    expect(cursors).toHaveLength(1);
  });

  test("rename, children and delete", async ({ page, malvoss, allowFailures }) => {
    await malvoss.setLlmRules([
      { match: "delegate", tool: { name: "subagent", arguments: JSON.stringify({ agent: "general", description: "sub job", prompt: "childwork please" }) }, say: "delegated" },
      { match: "childwork", say: "child done" },
    ]);
    const id = await newSession(malvoss);
    await promptAndWait(malvoss, id, "delegate this", "delegated");
    await openSession(page, id);
    const item = page.locator(`.sidebar [data-session-id="${id}"]`).first();

    await item.getByRole("button", { name: "子会话" }).click();
    const child = item.locator(".fx-children [data-session-id]");
    await expect(child).toHaveCount(1);
    const childId = await child.getAttribute("data-session-id");
    expect(childId).not.toBe(id);

    await item.getByRole("button", { name: "重命名" }).first().click();
    await item.getByLabel("会话标题").fill("Renamed session");
    await item.getByRole("button", { name: "保存" }).click();
    await expect(item.locator(`[data-session="${id}"] .fx-session-title`)).toHaveText("Renamed session");
    await until("the new title on the node", async () => {
      const list = (await malvoss.api("GET", `/api/sessions?node=${malvoss.nodeId}&directory=${encodeURIComponent(malvoss.workspace)}`)).json as { id: string; title?: string }[];
      return list.find((s) => s.id === id)?.title === "Renamed session";
    });

    // A reload of the open pane that was already on its way when the node deleted the session
    // finds it gone (the node's error is a 502).
    allowFailures({ url: new RegExp(`/api/sessions/[^/]+/${id}/(messages|permissions)`), status: 502 });
    await item.getByRole("button", { name: "删除" }).first().click();
    await item.getByRole("button", { name: "确认删除" }).click();
    await expect(page.locator(`.sidebar [data-session-id="${id}"]`)).toHaveCount(0);
    await expect(page.getByText("从左侧选择一个会话")).toBeVisible(); // the open pane goes with it
    const list = (await malvoss.api("GET", `/api/sessions?node=${malvoss.nodeId}&directory=${encodeURIComponent(malvoss.workspace)}`)).json as { id: string }[] | null;
    expect((list ?? []).map((s) => s.id)).not.toContain(id);
  });
});

test.describe("permissions", () => {
  // OpenCode runs shell commands unasked unless its configuration says "ask"; the node's OpenCode
  // reads the file when it starts.
  const configFile = (m: Malvoss) => path.join(m.home, ".config/opencode/opencode.json");
  async function setShellPermission(m: Malvoss, value: string | undefined) {
    const cfg = JSON.parse(readFileSync(configFile(m), "utf8"));
    if (value) cfg.permission = { ...(cfg.permission ?? {}), bash: value };
    else delete cfg.permission;
    writeFileSync(configFile(m), JSON.stringify(cfg, null, 2));
    await m.restartOpenCode();
  }
  test.beforeAll(async ({ malvoss }) => setShellPermission(malvoss, "ask"));
  test.afterAll(async ({ malvoss }) => setShellPermission(malvoss, undefined));

  test("a bash call is asked at once; always runs it and the same call is not asked again", async ({ page, malvoss, shot }) => {
    const command = `echo perm-${Date.now()}`;
    await malvoss.setLlmRules([{ match: "runbash", tool: { name: "shell", arguments: JSON.stringify({ command }) }, say: "bash finished" }]);
    // The pending list comes from the event alone: the catch-up list is held empty.
    await page.route(/\/permissions$/, (route) => route.fulfill({ status: 200, contentType: "application/json", body: "[]" }));
    const replies: string[] = [];
    page.on("request", (r) => {
      if (r.method() === "POST" && /\/permissions\/[^/]+\/reply$/.test(r.url())) replies.push(JSON.parse(r.postData() ?? "{}").decision);
    });
    const id = await newSession(malvoss);
    await openSession(page, id);

    await send(page, "runbash first");
    const asked = page.getByTestId("permissions");
    await expect(asked).toContainText("shell");
    await expect(asked).toContainText(command);
    await shot(page, "console-permission-1280");
    await asked.getByRole("button", { name: "总是允许" }).click();
    await expect(asked).toHaveCount(0);
    const answers = page.locator('[data-role="assistant"]', { hasText: "bash finished" });
    await expect(answers).toHaveCount(1, { timeout: 60_000 });

    await send(page, "runbash second");
    await expect(answers).toHaveCount(2, { timeout: 60_000 });
    await expect(asked).toHaveCount(0);
    expect(replies).toEqual(["always"]);
    const outputs = (await malvoss.llmRequests()).filter((b) => b.includes(`perm-`) && b.includes('"role":"tool"'));
    expect(outputs.length).toBeGreaterThanOrEqual(2);
  });
});
