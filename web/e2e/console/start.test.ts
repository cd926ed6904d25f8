import { expect, test } from "../fixtures";

test("the console opens on the local node", async ({ page, malvoss, shot }) => {
  await page.goto("/");
  await expect(page.locator(`[data-node="${malvoss.nodeId}"]`)).toBeVisible();
  await shot(page, "console-1280");
});
