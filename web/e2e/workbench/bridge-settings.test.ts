// The bridge's sign-in overlay, node claiming, directory choice and the model settings dialog.
import { readFileSync } from "node:fs";
import path from "node:path";
import type { Page, Request } from "@playwright/test";
import { expect, test, type Malvoss } from "../fixtures";

function recorder(page: Page) {
  const seen: Request[] = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname.startsWith("/api/")) seen.push(r);
  });
  return (method: string, re: RegExp) => seen.filter((r) => r.method() === method && re.test(new URL(r.url()).pathname));
}

async function openPicker(page: Page) {
  await page.getByRole("button", { name: /默认模型|\// }).first().click();
  return page.getByRole("listbox", { name: "选择模型" });
}

async function openDialog(page: Page) {
  const list = await openPicker(page);
  await list.getByRole("button", { name: /模型设置/ }).click();
  return page.getByRole("dialog", { name: "模型设置" });
}

// The worker's provider is the fake LLM; tests that change it put it back.
async function restoreProvider(malvoss: Malvoss) {
  const put = await malvoss.api("PUT", "/api/model-provider", {
    id: "fake",
    name: "Fake",
    base_url: malvoss.llmUrl,
    api_key: "k",
    models: ["fake-model"],
    default_model: "fake-model",
  });
  expect(put.status).toBe(200);
  await malvoss.restartOpenCode();
}

test("a 401 opens the sign-in overlay and the request is sent once more after it", async ({ newContext, malvoss, allowFailures, shot }) => {
  // Behind a proxy the caller is not the loopback administrator.
  const ctx = await newContext({ extraHTTPHeaders: { "X-Forwarded-For": "203.0.113.7" } });
  const page = await ctx.newPage();
  allowFailures({ url: /\/api\//, status: 401 });
  const calls = recorder(page);
  await page.goto("/malvoss/app.html#/new");
  await openPicker(page);
  const overlay = page.getByRole("dialog", { name: "登录控制面" });
  await expect(overlay).toBeVisible();
  await expect(overlay.getByRole("textbox", { name: "邮箱或 admin" })).toHaveValue("admin");
  await shot(page, "workbench-signin-1280");
  await page.setViewportSize({ width: 375, height: 800 });
  await shot(page, "workbench-signin-375");
  await page.setViewportSize({ width: 1280, height: 800 });

  await overlay.getByLabel("密码").fill("wrong-password");
  await overlay.getByRole("button", { name: "登录" }).click();
  await expect(overlay.getByRole("alert")).toBeVisible();
  await overlay.getByLabel("密码").fill(malvoss.password);
  await overlay.getByRole("button", { name: "登录" }).click();
  await expect(overlay).toBeHidden();
  // One refused call, one retry after signing in.
  await expect.poll(() => calls("GET", /^\/api\/model-provider$/).length).toBe(2);
  const statuses = await Promise.all(calls("GET", /^\/api\/model-provider$/).map(async (r) => (await r.response())?.status()));
  expect(statuses).toEqual([401, 200]);
});

test("directory: a project inside the roots, else the first root, else the user's answer", async ({ page, malvoss }) => {
  const root = malvoss.workspace;
  const upper = root.toUpperCase().replace(/\//g, "\\");
  const cases = [
    { name: "project inside a root, case and separators aside", roots: [upper], project: `${root}/site`, want: `${root}/site`, ask: "" },
    { name: "project outside every root", roots: [root], project: "/elsewhere/site", want: root, ask: "" },
    { name: "neither: the user is asked", roots: [], project: "", want: "/srv/asked", ask: "/srv/asked" },
  ];
  for (const c of cases) {
    await test.step(c.name, async () => {
      await page.unrouteAll({ behavior: "wait" });
      await page.route(/\/api\/nodes$/, async (route) => {
        const nodes = (await (await route.fetch()).json()) as Record<string, unknown>[];
        await route.fulfill({ json: nodes.map((n) => ({ ...n, workspace_roots: c.roots })) });
      });
      await page.route(/\/api\/projects$/, (route) =>
        route.fulfill({
          json: {
            projects: c.project
              ? [{ key: "p", id: "p", canonical: c.project, nodes: [{ node_id: malvoss.nodeId, online: true, last_seen: new Date().toISOString() }], last_seen: new Date().toISOString() }]
              : [],
          },
        }),
      );
      // The session is made where the bridge chose; it is answered here so no folder is needed.
      let body: { directory?: string } = {};
      await page.route(/\/api\/sessions$/, async (route) => {
        if (route.request().method() !== "POST") return route.fallback();
        body = route.request().postDataJSON();
        await route.fulfill({ status: 200, json: { id: "ses_test" } });
      });
      await page.route(/\/api\/sessions\/[^/]+\/ses_test\/.*/, (route) =>
        route.fulfill({ json: route.request().url().includes("/messages") ? { messages: [] } : "adm_1" }),
      );
      await page.goto(`/malvoss/app.html#/new?t=${Date.now()}`);
      await page.evaluate(() => localStorage.removeItem("malvoss.bridge.sessions"));
      await page.getByRole("textbox", { name: "输入任务" }).fill(`目录 ${c.name}`);
      await page.getByRole("button", { name: "发送" }).click();
      if (c.ask) {
        const dialog = page.getByRole("dialog", { name: "选择工作目录" });
        await dialog.getByRole("textbox").fill("relative/path");
        await dialog.getByRole("button", { name: "使用这个目录" }).click();
        await expect(dialog.getByRole("alert")).toBeVisible();
        await dialog.getByRole("textbox").fill(c.ask);
        await dialog.getByRole("button", { name: "使用这个目录" }).click();
      }
      await expect.poll(() => body.directory).toBe(c.want);
      // Stop, and let its interrupt reach this step's routes before the next step drops them.
      const interrupted = page.waitForResponse((r) => /\/ses_test\/interrupt/.test(r.url()), { timeout: 15_000 }).catch(() => undefined);
      await page.getByRole("button", { name: "停止" }).click().catch(() => {});
      await interrupted;
    });
  }
});

test("model dialog: preselection follows the default model, then the first provider, then the first preset", async ({ page, malvoss, allowFailures }) => {
  const presets = ((await malvoss.api("GET", "/api/model-provider/presets")).json as { presets: { id: string; name: string; custom?: boolean }[] }).presets;
  const name = (id: string) => presets.find((p) => p.id === id)!.name;
  const cases = [
    { name: "default model's provider", snapshot: { path: "/x", providers: [{ id: "openai", name: "OpenAI", base_url: "https://o/v1", models: ["gpt-4o"], has_key: true }], default_model: "qwen/qwen-plus" }, want: name("qwen") },
    { name: "first configured provider", snapshot: { path: "/x", providers: [{ id: "doubao", name: "豆包", base_url: "https://d/api/v3", models: ["m"], has_key: true }] }, want: name("doubao") },
    { name: "first preset that is not custom", snapshot: { path: "/x", providers: [] }, want: presets.find((p) => !p.custom)!.name },
  ];
  for (const c of cases) {
    await test.step(c.name, async () => {
      await page.unrouteAll({ behavior: "wait" });
      await page.route(/\/api\/model-provider$/, (route) =>
        route.request().method() === "GET" ? route.fulfill({ json: c.snapshot }) : route.fallback(),
      );
      await page.goto(`/malvoss/app.html#/new?t=${Date.now()}`);
      const dialog = await openDialog(page);
      await expect(dialog.getByRole("radio", { checked: true })).toHaveText(c.want);
      await dialog.getByRole("button", { name: "关闭" }).click();
    });
  }

  // The server's refusal is shown, not swallowed.
  await page.route(/\/api\/model-provider$/, (route) =>
    route.request().method() === "PUT" ? route.fulfill({ status: 403, json: { code: "forbidden", message: "forbidden" } }) : route.fallback(),
  );
  allowFailures({ url: /\/api\/model-provider$/, status: 403 });
  const dialog = await openDialog(page);
  await dialog.getByLabel("API Key").fill("sk-test");
  await dialog.getByRole("button", { name: "保存" }).click();
  await expect(dialog.getByRole("status")).toContainText("只有管理员可以修改或测试模型配置");
});

test("model dialog: test against the fake LLM, save, restart, and the next prompt uses the new key", async ({ page, malvoss, shot, allowFailures }) => {
  // After an OpenCode restart the node reads as offline (409) for a moment, even once its session
  // list answers again; the bridge polls on through it.
  allowFailures({ url: /\/api\/(sessions|nodes)\/[^/]+\/[^?]+\?/, status: 409 });
  const calls = recorder(page);
  await page.goto("/malvoss/app.html#/new");
  const dialog = await openDialog(page);
  await dialog.getByText("高级：自定义服务商").click();
  await dialog.getByLabel("服务商标识").fill("fake2");
  await dialog.getByLabel(/接口地址/).fill(malvoss.llmUrl);
  await dialog.getByLabel(/^模型/).fill("fake-model, fake-reasoner");
  await dialog.getByLabel("API Key").fill("sk-new-key");
  await dialog.getByRole("button", { name: "测试连接" }).click();
  await expect(dialog.getByRole("status")).toContainText("连接成功，模型可用");
  await shot(page, "workbench-models-1280");
  await page.setViewportSize({ width: 375, height: 800 });
  await shot(page, "workbench-models-375");
  await page.setViewportSize({ width: 1280, height: 800 });

  try {
    await dialog.getByRole("button", { name: "保存" }).click();
    await expect(dialog.getByRole("status")).toContainText("已保存");
    const put = calls("PUT", /^\/api\/model-provider$/)[0].postDataJSON();
    expect(put).toMatchObject({ id: "fake2", base_url: malvoss.llmUrl, api_key: "sk-new-key", models: ["fake-model", "fake-reasoner"], default_model: "fake-model" });
    const file = JSON.parse(readFileSync(path.join(malvoss.home, ".config/opencode/opencode.json"), "utf8"));
    expect(file.model).toBe("fake2/fake-model");
    expect(file.provider.fake2.options.apiKey).toBe("sk-new-key");

    const connections = malvoss.agentConnections();
    await dialog.getByRole("button", { name: /重启 OpenCode/ }).click();
    await expect(dialog.getByRole("status")).toContainText("OpenCode 已重启");
    expect(calls("POST", new RegExp(`/api/nodes/${malvoss.nodeId}/opencode/restart$`))).toHaveLength(1);
    await dialog.getByRole("button", { name: "关闭" }).click();
    // The user waits for OpenCode to come back before the next prompt.
    await malvoss.awaitAgentBack(connections);

    await malvoss.setLlmRules([{ match: "新的钥匙", say: "新配置生效。" }]);
    await page.getByRole("textbox", { name: "输入任务" }).fill("新的钥匙");
    await page.getByRole("button", { name: "发送" }).click();
    await expect(page.getByText("新配置生效。")).toBeVisible({ timeout: 90_000 });
    expect((await malvoss.llmRequests()).some((b) => b.includes("新的钥匙"))).toBe(true);
  } finally {
    await restoreProvider(malvoss);
  }
});

test("model picker: provider/model, deepseek-flash first, pictures and videos marked", async ({ page }) => {
  await page.route(/\/api\/model-provider$/, (route) =>
    route.fulfill({
      json: {
        path: "/x",
        providers: [
          { id: "doubao", name: "豆包", base_url: "https://d/api/v3", models: ["doubao-seed-1-6-250615", "doubao-seedance-1-0-pro-250528", "doubao-seedream-4-0-250828"], has_key: true },
          { id: "malvoss", name: "Malvoss", base_url: "https://m/v1", models: ["deepseek-chat", "deepseek-flash"], has_key: true },
        ],
        default_model: "doubao/doubao-seed-1-6-250615",
      },
    }),
  );
  await page.goto("/malvoss/app.html#/new");
  const list = await openPicker(page);
  await expect(list.getByRole("option")).toHaveText([
    /默认模型/,
    "malvoss/deepseek-flash",
    "doubao/doubao-seed-1-6-250615",
    /doubao\/doubao-seedance-1-0-pro-250528\s*视频/,
    /doubao\/doubao-seedream-4-0-250828\s*图片/,
    "malvoss/deepseek-chat",
  ]);
});
