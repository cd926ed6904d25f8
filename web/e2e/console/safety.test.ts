// Pages of other sites: a forged form post and a DNS-rebound host get nothing from the local admin.
import { chromium } from "@playwright/test";
import { chromiumArgs, chromiumPath, expect, test } from "../fixtures";

test("a page on another origin auto-posting a text/plain form to /api/node-claims creates nothing", async ({ page, malvoss, allowFailures }) => {
  allowFailures({ url: /\/api\/node-claims$/ });
  // The attacker's page; the body is shaped to parse as JSON on a careless server.
  await page.route("http://attacker.test/**", (route) =>
    route.fulfill({
      contentType: "text/html",
      body: `<!doctype html><form id="f" method="POST" enctype="text/plain" action="${malvoss.url}/api/node-claims">
        <input name='{"node_name":"pwned","x":"' value='"}'></form><script>document.getElementById("f").submit()</script>`,
    }),
  );
  const answer = page.waitForResponse((r) => r.url().endsWith("/api/node-claims"));
  await page.goto("http://attacker.test/");
  const res = await answer;
  // Refused before any handler ran: an error answer, never a claim (which carries expires_at).
  expect([401, 403]).toContain(res.status());
  expect(await res.text()).not.toContain("expires_at");
});

test("a page on another port of the same host cannot post with the user's session cookie", async ({ page, malvoss, allowFailures }) => {
  allowFailures({ url: /\/api\/devices$/, status: 403 });
  // Signed in: the browser holds the session cookie, which SameSite=Strict sends to every port of
  // this host (the same site).
  const login = await page.context().request.post(`${malvoss.url}/api/auth/login`, {
    data: { email: "admin", password: malvoss.password },
  });
  expect(login.status()).toBe(200);
  const other = new URL(malvoss.url);
  other.port = String(Number(other.port) + 1);
  const field = `{"name":"pwned","platform":"ios","push_token":"ExponentPushToken[pwned]","x":"`;
  await page.route(`${other.origin}/**`, (route) =>
    route.fulfill({
      contentType: "text/html",
      body: `<!doctype html><form id="f" method="POST" enctype="text/plain" action="${malvoss.url}/api/devices">
        <input name='${field}' value='"}'></form><script>document.getElementById("f").submit()</script>`,
    }),
  );
  const answer = page.waitForResponse((r) => r.url().endsWith("/api/devices"));
  await page.goto(`${other.origin}/`);
  expect((await answer).status()).toBe(403);
  // A script's no-cors fetch with the cookie is refused as well.
  await page.goto(`${other.origin}/`);
  const status = await page.evaluate(async (target) => {
    await fetch(target, {
      method: "POST",
      mode: "no-cors",
      credentials: "include",
      headers: { "Content-Type": "text/plain" },
      body: JSON.stringify({ name: "pwned", platform: "ios", push_token: "ExponentPushToken[fetched]" }),
    });
    return "sent";
  }, `${malvoss.url}/api/devices`);
  expect(status).toBe("sent");
  const devices = await page.context().request.get(`${malvoss.url}/api/devices`);
  expect(devices.status()).toBe(200);
  expect(await devices.text()).not.toContain("pwned");
});

test("the console opened through a rebound host name shows sign-in, not the nodes", async ({ malvoss, guard, allowFailures, shot }) => {
  allowFailures({ url: /\/api\/me$/, status: 401 });
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    args: [...chromiumArgs, "--host-resolver-rules=MAP rebind.test 127.0.0.1"],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 375, height: 800 } });
    guard(page);
    await page.goto(`http://rebind.test:${malvoss.port}/`);
    await expect(page.getByRole("form", { name: "登录" })).toBeVisible();
    await expect(page.locator(`[data-node]`)).toHaveCount(0);
    await shot(page, "signin-375");
  } finally {
    await browser.close();
  }
});
