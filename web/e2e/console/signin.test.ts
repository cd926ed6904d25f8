// Sign-in and the start-up decision, as a browser behind a proxy (not the loopback administrator).
import { expect, test } from "../fixtures";
import { remote } from "./helpers";

test.describe("sign-in", () => {
  test("wrong password is refused, the right one opens the console with an HttpOnly session", async ({ newContext, malvoss, allowFailures, shot }) => {
    allowFailures({ url: /\/api\/me$/, status: 401 }, { url: /\/api\/auth\/login$/, status: 401 });
    const context = await newContext(remote);
    const page = await context.newPage();
    await page.goto("/");
    const form = page.getByRole("form", { name: "登录" });
    await form.getByLabel("邮箱").fill("admin");
    await form.getByLabel("密码").fill("not-the-password");
    await form.getByRole("button", { name: "登录" }).click();
    await expect(page.getByRole("alert")).toHaveText("邮箱或密码不正确");
    await shot(page, "signin-error-1280");
    await expect(page.getByRole("button", { name: "还没有账户？注册" })).toHaveCount(0);

    await form.getByLabel("密码").fill(malvoss.password);
    await form.getByRole("button", { name: "登录" }).click();
    await expect(page.locator(`[data-node="${malvoss.nodeId}"]`)).toContainText("在线");
    expect(await page.evaluate(() => document.cookie)).not.toContain("tovrin_session");
    const cookie = (await context.cookies()).find((c) => c.name === "tovrin_session");
    expect(cookie?.httpOnly).toBe(true);
  });

  test("registration is offered only to an uninitialised, open server; it registers, changes the password and logs out", async ({ newContext, allowFailures }) => {
    allowFailures({ url: /\/api\/me$/, status: 401 });
    const context = await newContext(remote);
    const page = await context.newPage();
    const cases = [
      { methods: { initialized: true, registration_mode: "open" }, offered: false },
      { methods: { initialized: false, registration_mode: "closed" }, offered: false },
      { methods: { initialized: false, registration_mode: "open" }, offered: true },
    ];
    for (const c of cases) {
      await page.route("**/api/auth/methods", (route) => route.fulfill({ json: c.methods }));
      await page.goto("/");
      await expect(page.getByRole("form", { name: "登录" })).toBeVisible();
      await expect(page.getByRole("button", { name: "还没有账户？注册" }), JSON.stringify(c.methods)).toHaveCount(c.offered ? 1 : 0);
      await page.unroute("**/api/auth/methods");
    }
    await page.getByRole("button", { name: "还没有账户？注册" }).click();
    const form = page.getByRole("form", { name: "注册" });
    const email = `op-${Date.now()}@example.com`;
    await form.getByLabel("邮箱").fill(email);
    await form.getByLabel("密码").fill("a-long-password-1");
    await form.getByRole("button", { name: "注册" }).click();
    // Signed in as the new account: the console, with none of the administrator's nodes.
    await expect(page.getByRole("complementary", { name: "节点列表" })).toContainText("还没有节点");
    await page.getByRole("button", { name: "账户" }).click();
    await expect(page.getByRole("main")).toContainText(email);

    // The account's own page: a new password, log out, and back in with it.
    const change = page.getByRole("form", { name: "修改密码" });
    await change.getByLabel("当前密码").fill("a-long-password-1");
    await change.getByLabel("新密码").fill("another-password-2");
    await change.getByRole("button", { name: "保存" }).click();
    await expect(change).toContainText("密码已更新");
    await page.getByRole("button", { name: "退出登录" }).click();
    const again = page.getByRole("form", { name: "登录" });
    await again.getByLabel("邮箱").fill(email);
    await again.getByLabel("密码").fill("another-password-2");
    await again.getByRole("button", { name: "登录" }).click();
    await expect(page.getByRole("complementary", { name: "节点列表" })).toBeVisible();
  });

  test("a session ended elsewhere sends the page back to sign-in", async ({ newContext, malvoss, allowFailures }) => {
    allowFailures({ url: /\/api\/me$/, status: 401 }, { url: /\/api\/(nodes|sessions|events)/, status: 401 });
    const context = await newContext(remote);
    const page = await context.newPage();
    await page.clock.install();
    await page.goto("/");
    const form = page.getByRole("form", { name: "登录" });
    await form.getByLabel("邮箱").fill("admin");
    await form.getByLabel("密码").fill(malvoss.password);
    await form.getByRole("button", { name: "登录" }).click();
    await expect(page.locator(`[data-node="${malvoss.nodeId}"]`)).toBeVisible();

    // The same session is ended by another client; the browser keeps its now dead cookie.
    const cookie = (await context.cookies()).find((c) => c.name === "tovrin_session")!;
    const out = await malvoss.api("DELETE", "/api/auth/session", undefined, { Cookie: `${cookie.name}=${cookie.value}`, ...remote.extraHTTPHeaders });
    expect(out.status).toBeLessThan(300);
    expect((await context.cookies()).some((c) => c.name === "tovrin_session")).toBe(true);
    await page.clock.runFor(15_000); // the node list's refresh meets the 401
    await expect(page.getByRole("form", { name: "登录" })).toBeVisible();
  });
});

test.describe("start-up", () => {
  const failures = [
    { name: "500", fail: (r: import("@playwright/test").Route) => r.fulfill({ status: 500, json: { code: "internal_error", message: "数据库不可用" } }), shows: "数据库不可用", status: 500 },
    { name: "502 from a proxy (no JSON)", fail: (r: import("@playwright/test").Route) => r.fulfill({ status: 502, contentType: "text/html", body: "<h1>Bad Gateway</h1>" }), shows: "HTTP 502", status: 502 },
    { name: "network error", fail: (r: import("@playwright/test").Route) => r.abort("connectionrefused"), shows: "连不上服务器，请检查网络后重试", status: 0 },
  ];
  for (const f of failures) {
    test(`/api/me ${f.name}: the unreachable card, and retry opens the console`, async ({ page, malvoss, allowFailures, shot }) => {
      allowFailures({ url: /\/api\/me$/, status: f.status });
      await page.route("**/api/me", f.fail);
      await page.goto("/");
      const card = page.getByRole("alert");
      await expect(card.getByRole("heading")).toHaveText("连接不上控制面");
      await expect(card).toContainText(f.shows);
      await shot(page, `unreachable-${f.status}-1280`);
      await page.unroute("**/api/me");
      await card.getByRole("button", { name: "重试" }).click();
      await expect(page.locator(`[data-node="${malvoss.nodeId}"]`)).toBeVisible();
    });
  }
});
