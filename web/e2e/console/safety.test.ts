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
