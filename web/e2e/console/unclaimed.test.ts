// The local node before anyone claimed it: its panel says so instead of a refusal of the API.
import { expect, test } from "../fixtures";

test.use({ claimNode: false });

test("the unclaimed node's OpenCode panel says it is unclaimed", async ({ page, malvoss }) => {
  const health: string[] = [];
  page.on("request", (r) => {
    if (r.url().endsWith(`/api/nodes/${malvoss.nodeId}/health`)) health.push(r.url());
  });
  await page.goto("/");
  await expect(page.locator(`[data-node="${malvoss.nodeId}"]`)).toContainText("未认领");
  await page.getByRole("tab", { name: "节点" }).click();
  const panel = page.getByTestId("opencode");
  await expect(panel.getByTestId("opencode-unclaimed")).toContainText("还没有认领");
  await expect(panel.getByRole("button", { name: "重启" })).toBeDisabled();
  await expect(page.getByTestId("node-panel")).not.toContainText("node not found");
  expect(health).toEqual([]);
});
