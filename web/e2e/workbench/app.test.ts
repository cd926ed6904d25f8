// The workbench on the real build: its entry, its caching, its pages at both widths, and what a
// reload keeps.
import { expect, test } from "../fixtures";

test("/malvoss redirects to the landing page, whose button opens the workbench", async ({ page, request, malvoss, shot }) => {
  const bare = await request.get(`${malvoss.url}/malvoss`, { maxRedirects: 0 });
  expect(bare.status()).toBe(301);
  expect(new URL(bare.headers()["location"], malvoss.url).pathname).toBe("/malvoss/");

  for (const [width, name] of [[1280, "workbench-landing-1280"], [375, "workbench-landing-375"]] as const) {
    await page.setViewportSize({ width, height: 800 });
    await page.goto("/malvoss");
    expect(new URL(page.url()).pathname).toBe("/malvoss/");
    await expect(page.getByRole("heading", { name: "Malvoss" })).toBeVisible();
    await expect(page.locator("#pupil-left")).toBeAttached();
    await shot(page, name);
  }

  // The character looks towards the pointer; the title's letters lift under it.
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.mouse.move(1270, 400);
  await expect(page.locator("#pupil-left")).toHaveCSS("transform", /^matrix\(1, 0, 0, 1, [1-9]/);
  const m = await page.locator(".letter").first().boundingBox();
  await page.mouse.move(m!.x + m!.width / 2, m!.y + m!.height / 2);
  await expect(page.locator(".letter").first()).not.toHaveCSS("transform", "none");

  await page.getByRole("link", { name: "开始使用" }).click();
  await expect(page).toHaveURL(/\/malvoss\/app\.html/);
  await expect(page.getByRole("textbox", { name: "输入任务" })).toBeVisible();
});

test("plain HTTP: assets cached for a day, pages and data revalidated", async ({ request, malvoss }) => {
  const cases: { path: string; cache: string; type: RegExp; body?: RegExp }[] = [
    { path: "/malvoss/assets/malvoss-logo.png", cache: "public, max-age=86400", type: /^image\/png/ },
    { path: "/malvoss/assets/character.svg", cache: "public, max-age=86400", type: /^image\/svg\+xml/ },
    { path: "/malvoss/assets/examples/hardware-4.svg", cache: "public, max-age=86400", type: /^image\/svg\+xml/ },
    { path: "/malvoss/assets/dela-gothic-one-OFL.txt", cache: "public, max-age=86400", type: /^text\/plain/, body: /SIL Open Font License/ },
    { path: "/malvoss/", cache: "no-cache", type: /^text\/html/, body: /<title>Malvoss<\/title>/ },
    { path: "/malvoss/app.html", cache: "no-cache", type: /^text\/html/, body: /app\.html|<div id="root">/ },
    { path: "/malvoss/data/cases.json", cache: "no-cache", type: /^application\/json/, body: /"category"/ },
  ];
  for (const c of cases) {
    const res = await request.get(`${malvoss.url}${c.path}`);
    expect(res.status(), c.path).toBe(200);
    expect(res.headers()["cache-control"], c.path).toBe(c.cache);
    expect(res.headers()["content-type"], c.path).toMatch(c.type);
    if (c.body) expect(await res.text(), c.path).toMatch(c.body);
  }

  // The display font ships with its licence: the built stylesheet names a font file under assets/.
  const app = await (await request.get(`${malvoss.url}/malvoss/app.html`)).text();
  const css = [...app.matchAll(/href="\.\/(assets\/[^"]+\.css)"/g)].map((m) => m[1]);
  let font = "";
  for (const href of css) {
    const m = /url\(["']?\.?\/?([^)"']*dela-gothic-one[^)"']*\.woff2)/.exec(await (await request.get(`${malvoss.url}/malvoss/${href}`)).text());
    if (m) font = m[1];
  }
  expect(font, "a Dela Gothic One font file").not.toBe("");
  const fontRes = await request.get(`${malvoss.url}/malvoss/assets/${font.replace(/^.*\//, "")}`);
  expect(fontRes.status()).toBe(200);
  expect(fontRes.headers()["cache-control"]).toBe("public, max-age=86400");
});

test("the workbench's views at both widths", async ({ page, shot }) => {
  const views: [string, string, string][] = [
    ["#/new", "新建任务", "workbench-new-task"],
    ["#/catalog", "工作台", "workbench-catalog"],
    ["#/create", "创作", "workbench-creation"],
    ["#/account", "账号", "workbench-account"],
  ];
  for (const width of [1280, 375]) {
    await page.setViewportSize({ width, height: 800 });
    for (const [hash, , name] of views) {
      await page.goto(`/malvoss/app.html${hash}`);
      await expect(page.locator("main")).not.toBeEmpty();
      await shot(page, `${name}-${width}`);
    }
  }
  // At phone width the sidebar is a drawer over the page.
  await page.getByRole("button", { name: "打开导航" }).click();
  const drawer = page.getByRole("navigation", { name: "导航" });
  await expect.poll(async () => (await drawer.boundingBox())?.x).toBe(0); // slid fully in
  await shot(page, "workbench-drawer-375");

  // 22 themed workbenches, each starting a task in its own mode.
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto("/malvoss/app.html#/catalog");
  await expect(page.locator(".workbench")).toHaveCount(22);
  await page.getByRole("button", { name: /网页小游戏/ }).click();
  await expect(page.getByRole("tab", { name: "网站", selected: true })).toBeVisible();
  await expect(page.getByRole("textbox", { name: "输入任务" })).toHaveValue("做一个网页小游戏，玩法是：");
});

test("a reload keeps conversations, drafts and preferences", async ({ page, malvoss, shot }) => {
  await malvoss.setLlmRules([{ match: "reload-check", say: "收到，已记下。" }]);
  await page.goto("/malvoss/app.html");
  const box = page.getByRole("textbox", { name: "输入任务" });

  // A conversation with one finished turn.
  await page.getByRole("radio", { name: "对话" }).click();
  await box.fill("reload-check：记住这句话");
  await box.press("Enter");
  await expect(page).toHaveURL(/#\/c\//);
  const conversationUrl = page.url();
  await expect(page.locator('[data-phase="done"]')).toContainText("收到，已记下。", { timeout: 60_000 });
  await page.getByRole("button", { name: "置顶" }).click();

  // Unsent text in that conversation, and a half-written new task in another mode.
  await box.fill("还没发出去的追问");
  await page.getByRole("button", { name: "新建任务" }).first().click();
  await page.getByRole("tab", { name: "数据分析" }).click();
  await box.fill("写了一半的分析任务");

  await page.reload();
  const nav = page.getByRole("navigation", { name: "导航" });
  await expect(nav.getByRole("link", { name: "reload-check：记住这句话" })).toHaveCount(2); // pinned and recent
  await page.goto("/malvoss/app.html#/drafts");
  await page.getByRole("button", { name: "写了一半的分析任务" }).click();
  await expect(box).toHaveValue("写了一半的分析任务");
  await expect(page.getByRole("tab", { name: "数据分析", selected: true })).toBeVisible();

  await page.goto(conversationUrl);
  await expect(page.locator('[data-role="user"]')).toContainText("reload-check：记住这句话");
  await expect(page.locator('[data-role="assistant"]')).toContainText("收到，已记下。");
  await expect(box).toHaveValue("还没发出去的追问");
  await expect(page.getByRole("radio", { name: "对话" })).toHaveAttribute("aria-checked", "true");
  await shot(page, "workbench-conversation-1280");
  await page.setViewportSize({ width: 375, height: 800 });
  await shot(page, "workbench-conversation-375");
});
