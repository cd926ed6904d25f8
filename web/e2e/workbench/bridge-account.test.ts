// The account service (a fake on its own origin): sign-up and sign-in, OpenCode pointed at the
// service once, the candidate probe, retries, and picture and video creation.
import type { Page, Request } from "@playwright/test";
// @ts-expect-error plain JavaScript module without types
import { startFakeAccountService } from "../../../testing/fake_account_service.mjs";
import { expect, test, type Malvoss } from "../fixtures";

interface FakeService {
  url: string;
  state: { codes: Map<string, string>; requests: { method: string; path: string }[] };
  calls(path: string, method?: string): { method: string; path: string; headers: Record<string, string>; body: unknown }[];
  fault(path: string, kind: "network" | "hold"): void;
  close(): Promise<void>;
}

let svc: FakeService;
test.beforeAll(async () => {
  svc = (await startFakeAccountService()) as FakeService;
});
test.afterAll(async () => {
  await svc?.close();
});

// A port nobody listens on: the probe must pass it over.
const DEAD = "http://127.0.0.1:9";

async function configure(page: Page, candidates: string[]) {
  await page.addInitScript((list) => localStorage.setItem("malvoss.account.candidates", JSON.stringify(list)), candidates);
}

function recorder(page: Page) {
  const seen: Request[] = [];
  page.on("request", (r) => seen.push(r));
  return (method: string, re: RegExp) => seen.filter((r) => r.method() === method && re.test(new URL(r.url()).pathname));
}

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

test("without an address the account panel says the service is not configured", async ({ page }) => {
  await page.goto("/malvoss/app.html#/account");
  await expect(page.getByText(/账号服务未配置/)).toBeVisible();
});

test("send-code, register, login: token kept, the malvoss provider saved once", async ({ page, malvoss, allowFailures, shot }) => {
  allowFailures({ url: /127\.0\.0\.1:9\//, status: 0 });
  await configure(page, [DEAD, svc.url]);
  const calls = recorder(page);
  const phone = `139${String(Date.now()).slice(-8)}`;
  try {
    await page.goto("/malvoss/app.html#/account");
    await page.getByRole("tab", { name: "注册" }).click();
    await page.getByLabel("手机号").fill(phone);
    await page.getByRole("button", { name: "发送验证码" }).click();
    await expect.poll(() => svc.state.codes.get(phone)).toBeTruthy();
    await page.getByLabel("验证码").fill(svc.state.codes.get(phone)!);
    await page.getByLabel("密码").fill("secret-123");
    const connections = malvoss.agentConnections();
    await page.getByRole("button", { name: "注册并登录" }).click();
    await expect(page.getByText(`已登录：${phone}`)).toBeVisible();
    await shot(page, "workbench-account-1280");

    const token = await page.evaluate(() => localStorage.getItem("malvoss.account.token"));
    expect(token).toMatch(/^tok_/);
    expect(svc.calls("/api/me").at(-1)?.headers.authorization).toBe(`Bearer ${token}`);
    // The dead candidate was probed and passed over; every call went to the live one.
    expect(calls("GET", /^\/health$/).map((r) => new URL(r.url()).origin)).toEqual(expect.arrayContaining([DEAD, svc.url]));
    for (const p of ["/api/auth/send-code", "/api/auth/register"]) expect(svc.calls(p, "POST"), p).toHaveLength(1);

    await expect.poll(() => calls("PUT", /^\/api\/model-provider$/).length).toBe(1);
    expect(calls("PUT", /^\/api\/model-provider$/)[0].postDataJSON()).toEqual({
      id: "malvoss",
      name: "Malvoss",
      base_url: `${svc.url}/v1`,
      api_key: token,
      models: ["deepseek-flash"],
      default_model: "deepseek-flash",
    });
    await expect.poll(() => calls("POST", new RegExp(`/api/nodes/${malvoss.nodeId}/opencode/restart$`)).length).toBe(1);
    await malvoss.awaitAgentBack(connections);

    // Second sign-in: the provider already points at this service.
    await page.getByRole("button", { name: "退出登录" }).click();
    const reads = calls("GET", /^\/api\/model-provider$/).length;
    await page.getByLabel("手机号").fill(phone);
    await page.getByLabel("密码").fill("secret-123");
    await page.getByRole("button", { name: "登录" }).click();
    await expect(page.getByText(`已登录：${phone}`)).toBeVisible();
    await expect.poll(() => svc.calls("/api/auth/login", "POST").length).toBe(1);
    await expect.poll(() => calls("GET", /^\/api\/model-provider$/).length).toBeGreaterThan(reads);
    expect(calls("PUT", /^\/api\/model-provider$/)).toHaveLength(1);
  } finally {
    await restoreProvider(malvoss);
  }
});

test("a refused provider save is shown after sign-in", async ({ page, allowFailures }) => {
  // A service of its own, so the provider file does not already point at it.
  const other = (await startFakeAccountService()) as FakeService;
  try {
    allowFailures({ url: /\/api\/model-provider$/, status: 403 });
    await configure(page, [other.url]);
    await page.route(/\/api\/model-provider$/, (route) =>
      route.request().method() === "PUT" ? route.fulfill({ status: 403, json: { code: "forbidden", message: "forbidden" } }) : route.fallback(),
    );
    const phone = `137${String(Date.now()).slice(-8)}`;
    await page.goto("/malvoss/app.html#/account");
    await page.getByRole("tab", { name: "注册" }).click();
    await page.getByLabel("手机号").fill(phone);
    await page.getByRole("button", { name: "发送验证码" }).click();
    await expect.poll(() => other.state.codes.get(phone)).toBeTruthy();
    await page.getByLabel("验证码").fill(other.state.codes.get(phone)!);
    await page.getByLabel("密码").fill("secret-123");
    await page.getByRole("button", { name: "注册并登录" }).click();
    await expect(page.getByText(`已登录：${phone}`)).toBeVisible();
    await expect(page.getByRole("alert").filter({ hasText: "没能把模型切换到 Malvoss" })).toContainText("forbidden");
  } finally {
    await other.close();
  }
});

test("creation: a picture, a video, one retry after a network failure, none after a time-out", async ({ page, allowFailures }) => {
  allowFailures({ url: new RegExp(`${svc.url.replace(/[.:/]/g, "\\$&")}/api/image`), status: 0 });
  await page.clock.install();
  await configure(page, [svc.url]);
  // Signed in already: a token of an account made through the service.
  const phone = `136${String(Date.now()).slice(-8)}`;
  await fetch(`${svc.url}/api/auth/send-code`, { method: "POST", body: JSON.stringify({ phone }) });
  const reg = await fetch(`${svc.url}/api/auth/register`, { method: "POST", body: JSON.stringify({ phone, code: svc.state.codes.get(phone), password: "secret-123" }) });
  const { token } = (await reg.json()) as { token: string };
  await page.addInitScript((t) => localStorage.setItem("malvoss.account.token", t), token);
  await page.goto("/malvoss/app.html#/create");

  const cases = [
    { name: "picture", kind: "图片", prompt: "一只橘猫在窗台上", fault: "", calls: 1, outcome: "img" },
    { name: "network failure: retried once", kind: "图片", prompt: "雨后的街道", fault: "network", calls: 2, outcome: "img" },
    { name: "time-out: not retried", kind: "图片", prompt: "雪山日出", fault: "hold", calls: 1, outcome: "error" },
  ] as const;
  for (const c of cases) {
    await test.step(c.name, async () => {
      const before = svc.calls("/api/image", "POST").length;
      if (c.fault) svc.fault("/api/image", c.fault);
      await page.getByRole("tab", { name: c.kind }).click();
      await page.getByRole("textbox", { name: "创作描述" }).fill(c.prompt);
      await page.getByRole("button", { name: "生成" }).click();
      if (c.fault === "hold") {
        await expect.poll(() => svc.calls("/api/image", "POST").length).toBe(before + 1);
        await page.clock.runFor(120_000);
      }
      const item = page.getByRole("list", { name: "作品" }).getByRole("listitem").filter({ hasText: c.prompt });
      if (c.outcome === "img") await expect(item.getByRole("img")).toBeVisible();
      else await expect(item).toHaveAttribute("data-status", "error");
      expect(svc.calls("/api/image", "POST").length - before).toBe(c.calls);
    });
  }
  const sizes = svc.calls("/api/image", "POST").map((r) => (r.body as { size: string }).size);
  expect(new Set(sizes)).toEqual(new Set(["2048x2048"]));

  await test.step("video: pending until the task is done", async () => {
    await page.getByRole("tab", { name: "视频" }).click();
    await page.getByRole("textbox", { name: "创作描述" }).fill("海浪拍打礁石");
    await page.getByRole("button", { name: "生成" }).click();
    const item = page.getByRole("list", { name: "作品" }).getByRole("listitem").filter({ hasText: "海浪拍打礁石" });
    await expect(item).toHaveAttribute("data-status", "pending");
    expect(svc.calls("/api/video", "POST").at(-1)?.body).toEqual({ prompt: "海浪拍打礁石", ratio: "16:9", duration: 5 });
    for (let i = 0; i < 5 && (await item.getAttribute("data-status")) === "pending"; i++) await page.clock.runFor(10_000);
    await expect(item).toHaveAttribute("data-status", "done");
    expect(svc.state.requests.some((r) => r.method === "GET" && r.path.startsWith("/api/video/vid_"))).toBe(true);
  });
});
