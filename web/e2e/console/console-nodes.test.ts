// Nodes and the admin pages: alias, OpenCode lifecycle, both pairing roads with a second
// `malvoss agent`, delete, the automation interval floor, projects, preferences, overview, devices.
import { expect, test, until, type Malvoss } from "../fixtures";
import { runShownCommand, startAgent } from "./agents";

/** The id of the connected node named `name` once it answers node requests. */
async function nodeServing(m: Malvoss, name: string): Promise<string | undefined> {
  const nodes = (await m.api("GET", "/api/nodes")).json as { id: string; name: string; connected: boolean }[];
  const n = nodes.find((x) => x.name === name && x.connected);
  return n && (await m.api("GET", `/api/nodes/${n.id}/health`)).status === 200 ? n.id : undefined;
}

/** The id of a connected node not in `known` once it answers node requests. */
async function newNodeServing(m: Malvoss, known: string[]): Promise<string | undefined> {
  const nodes = (await m.api("GET", "/api/nodes")).json as { id: string; connected: boolean }[];
  const n = nodes.find((x) => !known.includes(x.id) && x.connected);
  return n && (await m.api("GET", `/api/nodes/${n.id}/health`)).status === 200 ? n.id : undefined;
}

const unique = (p: string) => `${p}-${Date.now().toString(36)}${Math.floor(Math.random() * 1e4)}`;

test.describe("nodes", () => {
  test("alias is saved and shown in the list", async ({ page, malvoss }) => {
    const alias = unique("box");
    await page.goto("/");
    await page.getByRole("tab", { name: "节点" }).click();
    await page.getByLabel("名称").fill(alias);
    await page.getByRole("button", { name: "保存名称" }).click();
    await expect(page.locator(`[data-node="${malvoss.nodeId}"]`)).toContainText(alias);
    expect((await malvoss.api("GET", `/api/nodes/${malvoss.nodeId}`)).json.name).toBe(alias);
  });

  test("OpenCode status, restart and the status after it", async ({ page, malvoss, shot, allowFailures }) => {
    // Without its OpenCode the agent reconnects: the node is offline for a moment.
    allowFailures({ url: /\/health$/, status: 409 });
    await page.goto("/");
    await page.getByRole("tab", { name: "节点" }).click();
    await expect(page.getByTestId("opencode-running")).toHaveText("是");
    await expect(page.getByTestId("opencode-url")).toContainText("http://");
    const connections = malvoss.agentConnections();
    const restart = page.waitForResponse((r) => r.url().endsWith("/opencode/restart") && r.request().method() === "POST");
    await page.getByRole("button", { name: "重启" }).click();
    expect((await restart).status()).toBe(200);
    await expect(page.getByTestId("opencode-running")).toHaveText("是", { timeout: 60_000 });
    await shot(page, "console-node-1280");
    // The next test starts with the node back.
    await malvoss.awaitAgentBack(connections);
  });

  test("the command shown with a claim code, run as shown on another machine, joins it; it can then be deleted", async ({ page, malvoss, shot, allowFailures }) => {
    const name = unique("second");
    await page.clock.install();
    await page.goto("/");
    await page.getByRole("button", { name: "+ 添加" }).click();
    await page.getByLabel("节点名称（可选）").fill(name);
    await page.getByRole("button", { name: "生成配对码" }).click();
    const code = (await page.getByTestId("claim-code").locator(".fx-code").textContent())!.trim();
    expect(code).toMatch(/^[A-Z0-9]{4,8}$/);
    const command = (await page.getByTestId("claim-command").textContent())!.trim();
    expect(command).toBe(`malvoss agent --control-plane-url ws://127.0.0.1:${malvoss.port}/api/agent/connect --code ${code}`);
    await shot(page, "console-pairing-1280");

    // A fresh HOME with no configuration file: the command carries what the agent needs. The
    // machine names itself (its host name), as local mode does.
    const known = ((await malvoss.api("GET", "/api/nodes")).json as { id: string }[]).map((n) => n.id);
    const agent = runShownCommand(command);
    try {
      const id = await until("the second node to serve requests", () => newNodeServing(malvoss, known), 90_000, 500).catch((e) => {
        throw new Error(`${e}\n${agent.output().slice(-3000)}`);
      });
      // A freshly paired agent may reconnect once more while its OpenCode settles.
      allowFailures({ url: new RegExp(id), status: 409 });
      // The list refreshes every 15 s.
      await page.clock.runFor(15_000);
      const item = page.locator(`.sidebar [data-node="${id}"]`);
      await expect(item.locator(".dot.on")).toBeVisible();

      await item.click();
      await page.getByRole("tab", { name: "节点" }).click();
      await page.getByRole("button", { name: "删除节点" }).click();
      const del = page.waitForResponse((r) => r.request().method() === "DELETE" && /\/api\/nodes\/[^/]+$/.test(r.url()));
      await page.getByRole("button", { name: "确认删除" }).click();
      expect((await del).status()).toBe(204);
      await expect(item).toHaveCount(0);
    } finally {
      await agent.stop();
    }
  });

  test("a code shown by a machine in pairing mode is previewed and confirmed, at phone width", async ({ page, malvoss, shot }) => {
    const name = unique("paired");
    const agent = await startAgent(malvoss, name, []);
    try {
      const code = await until("the agent's pairing code", async () => agent.pairingCode(), 60_000);
      await page.setViewportSize({ width: 375, height: 800 });
      await page.goto("/");
      await page.getByRole("button", { name: "+ 添加" }).click();
      await page.getByLabel("配对码").fill(code.toLowerCase());
      await page.getByRole("button", { name: "查看" }).click();
      const preview = page.getByTestId("claim-preview");
      await expect(preview).toContainText(name);
      await expect(preview).toContainText("linux/");
      await shot(page, "console-pairing-375");
      await page.getByRole("button", { name: "确认接入" }).click();
      await expect(page.getByText(`已接入：${name}`)).toBeVisible();
      await page.goBack();
      await expect(page.locator(".sidebar [data-node]", { hasText: name })).toBeVisible();
      const id = await until("the paired agent to serve requests", () => nodeServing(malvoss, name), 90_000, 500);
      expect((await malvoss.api("DELETE", `/api/nodes/${id}`)).status).toBe(204);
    } finally {
      await agent.stop();
    }
  });
});

test.describe("admin pages", () => {
  for (const c of [
    { interval: "59", accepted: false },
    { interval: "60", accepted: true },
  ]) {
    test(`automation with an interval of ${c.interval} s is ${c.accepted ? "accepted" : "refused"}`, async ({ page, malvoss }) => {
      const name = unique("auto");
      const posts: string[] = [];
      page.on("request", (r) => {
        if (r.method() === "POST" && r.url().endsWith("/api/automations")) posts.push(r.postData() ?? "");
      });
      await page.goto("/");
      await page.getByRole("button", { name: "自动化" }).click();
      await page.getByRole("button", { name: "+ 新建自动化" }).click();
      const form = page.getByTestId("automation-form");
      await form.getByLabel("名称").fill(name);
      await form.getByLabel("目录").fill(malvoss.workspace);
      await form.getByLabel("提示词").fill("summarise the repository");
      await form.getByLabel(/间隔/).fill(c.interval);
      await form.getByRole("button", { name: "保存" }).click();
      if (c.accepted) {
        await expect(page.locator("[data-automation]", { hasText: name })).toContainText("每 60 秒");
        expect(posts).toHaveLength(1);
        expect(JSON.parse(posts[0])).toMatchObject({ name, interval_seconds: 60, node_id: malvoss.nodeId });
      } else {
        await expect(form.getByRole("alert")).toHaveText("间隔至少 60 秒");
        expect(posts).toHaveLength(0);
      }
    });
  }

  test("projects, preferences, overview and devices list and edit", async ({ page, malvoss, shot }) => {
    const project = unique("proj");
    const key = unique("pref");
    const device = unique("phone");
    await page.goto("/");

    // A directory becomes a project once OpenCode has a session in it.
    expect((await malvoss.api("POST", "/api/sessions", { node_id: malvoss.nodeId, directory: malvoss.workspace })).status).toBe(200);
    await page.getByRole("button", { name: "项目" }).click();
    await expect(page.getByTestId("projects").locator("tr", { hasText: malvoss.workspace }).first()).toBeVisible();
    await page.getByLabel("文件夹名称").fill(project);
    await page.getByRole("button", { name: "创建" }).click();
    await expect(page.getByTestId("project-created")).toContainText(`${malvoss.workspace}/${project}`);

    await page.getByRole("button", { name: "偏好" }).click();
    await page.getByLabel("键").fill(key);
    await page.getByLabel("值").fill("one");
    await page.getByTestId("preferences").getByRole("button", { name: "添加" }).click();
    const row = page.locator(`[data-key="${key}"]`);
    await expect(row.getByRole("textbox")).toHaveValue("one");
    await row.getByRole("textbox").fill("two");
    await row.getByRole("button", { name: "保存" }).click();
    await until("the edited preference", async () => (await malvoss.api("GET", "/api/preferences")).json.values[key] === "two");

    await page.getByRole("button", { name: "概览" }).click();
    await expect(page.getByTestId("overview").locator(`[data-node="${malvoss.nodeId}"]`)).toBeVisible();

    await page.getByRole("button", { name: "设备" }).click();
    await page.getByLabel("名称").fill(device);
    await page.getByLabel("推送令牌").fill("token-" + device);
    await page.getByRole("button", { name: "登记" }).click();
    const dev = page.getByTestId("devices").locator("tr", { hasText: device });
    await expect(dev).toContainText("android");
    await shot(page, "console-devices-1280");
    await dev.getByRole("button", { name: "移除" }).click();
    await expect(dev).toHaveCount(0);
  });
});
