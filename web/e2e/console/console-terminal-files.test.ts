// Terminal and files: keystrokes and output through the socket, a view resize (rows and columns)
// reaching the pty, close by DELETE; one directory listed folders first, a text file shown, the
// model's edit in the session diff.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { expect, test, until, type Malvoss } from "../fixtures";
import type { Page } from "@playwright/test";

async function newSession(m: Malvoss, directory = m.workspace): Promise<string> {
  const r = await m.api("POST", "/api/sessions", { node_id: m.nodeId, directory });
  expect(r.status, r.text).toBe(200);
  return r.json.id as string;
}

async function openSession(page: Page, id: string, directory?: string) {
  await page.goto("/");
  if (directory) {
    // Another directory than the node's first root: typed into the list's directory picker.
    await page.getByRole("complementary").getByRole("button", { name: "…" }).click();
    await page.getByRole("complementary").getByLabel("目录").fill(directory);
    await page.getByRole("complementary").getByRole("button", { name: "确定" }).click();
  }
  await page.locator(`[data-session="${id}"]`).click();
  await expect(page.getByTestId("session-pane")).toHaveAttribute("data-session-id", id);
}

/** The terminal's screen rows as text. */
const rows = (page: Page) => page.locator(".xterm-rows > div");

test.describe("terminal", () => {
  test("echo, resize to stty size, close by DELETE", async ({ page, malvoss, shot }) => {
    const resizes: { cols: number; rows: number }[] = [];
    let binaryFrames = 0;
    page.on("websocket", (ws) => {
      if (!/\/api\/pty\/[^/]+\/[^/]+\/[^/]+\/ws$/.test(ws.url())) return;
      ws.on("framesent", (f) => {
        if (typeof f.payload === "string") resizes.push(JSON.parse(f.payload));
        else binaryFrames++;
      });
    });
    const id = await newSession(malvoss);
    await openSession(page, id);
    const created = page.waitForRequest((r) => r.method() === "POST" && r.url().endsWith(`/${id}/pty`));
    await page.getByRole("tab", { name: "终端" }).click();
    const body = JSON.parse((await created).postData() ?? "{}");
    expect(body.directory).toBe(malvoss.workspace);
    expect(body.cols).toBeGreaterThan(0);
    expect(body.rows).toBeGreaterThan(0);
    const term = page.getByTestId("terminal");
    await expect(term).toHaveAttribute("data-state", "open");
    const ptyId = await term.getAttribute("data-pty-id");

    await page.locator(".xterm").click();
    await page.keyboard.type("echo hi");
    await page.keyboard.press("Enter");
    await expect(rows(page).filter({ hasText: /^hi\s*$/ })).toHaveCount(1);
    expect(binaryFrames).toBeGreaterThan(0);
    await shot(page, "console-terminal-1280");

    // The view fills its pane: a smaller window gives fewer rows as well as fewer columns.
    const before = resizes.at(-1)!;
    await page.setViewportSize({ width: 900, height: 560 });
    await until("a resize frame for the new view", async () => {
      const last = resizes.at(-1);
      return last && last.cols < before.cols && last.rows < before.rows && last;
    });
    const size = resizes.at(-1)!;
    expect(size).toMatchObject({ type: "resize" });
    await page.keyboard.type("stty size");
    await page.keyboard.press("Enter");
    await expect(rows(page).filter({ hasText: new RegExp(`^${size.rows} ${size.cols}\\s*$`) })).toHaveCount(1);

    const closed = page.waitForResponse((r) => r.request().method() === "DELETE" && r.url().endsWith(`/pty/${ptyId}`));
    await page.getByRole("button", { name: "关闭终端" }).click();
    expect((await closed).status()).toBe(200);
    await expect(term).toHaveAttribute("data-state", "closed");
  });
});

test.describe("files", () => {
  test("folders first, a text file shown, the model's edit in the diff", async ({ page, malvoss, shot }) => {
    const dirName = `files-${Date.now().toString(36)}`;
    const dir = path.join(malvoss.workspace, dirName);
    mkdirSync(path.join(dir, "zz-folder"), { recursive: true });
    writeFileSync(path.join(dir, "mm.md"), "# notes\n");
    writeFileSync(path.join(dir, "aa.txt"), "hello from a file\nsecond line\n");
    writeFileSync(path.join(dir, "zz-folder", "inner.txt"), "inner\n");

    await page.goto("/");
    await page.getByRole("tab", { name: "文件" }).click();
    await page.getByTestId("file-entries").locator(`[data-name="${dirName}"] button`).click();
    const entries = page.getByTestId("file-entries").locator("[data-name]");
    // Polled: the list may still show the folder above, or nothing while the new one loads.
    await expect
      .poll(() => entries.evaluateAll((els) => els.map((e) => [e.getAttribute("data-type"), e.getAttribute("data-name")])))
      .toEqual([
        ["directory", "zz-folder"],
        ["file", "aa.txt"],
        ["file", "mm.md"],
      ]);
    await entries.nth(1).locator("button").click();
    await expect(page.getByTestId("file-viewer")).toContainText("hello from a file");
    await expect(page.getByTestId("file-viewer")).toContainText("second line");
    await shot(page, "console-files-1280");

    // OpenCode's session diff needs a repository.
    const repo = path.join(dir, "repo");
    mkdirSync(repo);
    const target = path.join(repo, "notes.txt");
    writeFileSync(target, "first draft\n");
    const git = (...args: string[]) => execFileSync("git", ["-c", "user.email=e2e@example.com", "-c", "user.name=e2e", ...args], { cwd: repo });
    git("init", "-q");
    git("add", ".");
    git("commit", "-qm", "start");
    await malvoss.setLlmRules([{ match: "editfile", tool: { name: "write", arguments: JSON.stringify({ path: target, content: "changed by the model\n" }) }, say: "file written" }]);
    const id = await newSession(malvoss, repo);
    const r = await malvoss.api("POST", `/api/sessions/${malvoss.nodeId}/${id}/prompt`, { text: "editfile now", idempotency_key: crypto.randomUUID() });
    expect(r.status, r.text).toBe(200);
    await until("the model's write", async () => readFileSync(target, "utf8") === "changed by the model\n");

    await openSession(page, id, repo);
    await page.getByRole("tab", { name: "变更" }).click();
    const entry = page.getByTestId("diff").locator(`[data-file="notes.txt"]`);
    await expect(entry.locator(".fx-diff-add", { hasText: "+changed by the model" })).toBeVisible();
    await expect(entry.locator(".fx-diff-del", { hasText: "-first draft" })).toBeVisible();
    await shot(page, "console-diff-1280");
  });
});
