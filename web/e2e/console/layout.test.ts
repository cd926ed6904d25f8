// The two widths: side by side at 1280, separate screens with history entries at 375.
import { expect, test } from "../fixtures";
import { createSession } from "./helpers";

test("375×800: list → session → Back → list", async ({ page, malvoss, shot }) => {
  const session = await createSession(malvoss);
  await page.setViewportSize({ width: 375, height: 800 });
  await page.goto("/");
  const list = page.getByRole("complementary", { name: "节点列表" });
  const pane = page.getByRole("main", { name: "主面板" });
  await expect(list.locator(`[data-node="${malvoss.nodeId}"]`)).toBeVisible();
  await expect(pane).toHaveCount(0);
  await shot(page, "console-list-375");

  await list.locator(`[data-session="${session.id}"]`).click();
  await expect(pane).toBeVisible();
  await expect(list).toHaveCount(0);
  await expect(pane.getByRole("button", { name: "发送" })).toBeVisible();
  await shot(page, "console-session-375");

  await page.goBack();
  await expect(list).toBeVisible();
  await expect(pane).toHaveCount(0);
});

test("1280×800: the node list beside the session pane", async ({ page, malvoss, shot }) => {
  const session = await createSession(malvoss);
  await page.goto("/");
  const list = page.getByRole("complementary", { name: "节点列表" });
  await list.locator(`[data-session="${session.id}"]`).click();
  await expect(page.getByRole("main", { name: "主面板" }).getByRole("button", { name: "发送" })).toBeVisible();
  await expect(list).toBeVisible();
  await shot(page, "console-session-1280");
});
