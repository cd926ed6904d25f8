// Auto-claim: the bridge claims local mode's unclaimed node before it uses it.
import { expect, test } from "../fixtures";

test.use({ claimNode: false });

test("the local node ends claimed after the first send", async ({ page, malvoss }) => {
  const claimed = async () =>
    ((await malvoss.api("GET", "/api/nodes")).json as { id: string; claimed: boolean }[]).find((n) => n.id === malvoss.nodeId)?.claimed;
  expect(await claimed()).toBe(false);
  await page.goto("/malvoss/app.html#/new");
  await page.getByRole("textbox", { name: "输入任务" }).fill("你好");
  await page.getByRole("button", { name: "发送" }).click();
  await expect.poll(claimed, { timeout: 30_000 }).toBe(true);
});
