/*
 * Serves an embedded front end below a fixed path prefix. Each request has the prefix stripped,
 * then goes to a redirect, the landing page, the placeholder or the static files, in that order.
 * handler() takes the "dist" subtree once and gives it to handler_for(), whose handler owns it;
 * without the subtree, every request is answered with 500.
 */
#include "controlplane/workbench/workbench.hpp"

#include <string>
#include <string_view>

MALVOSS_EMBEDDED_ASSETS(controlplane_workbench);

namespace malvoss::controlplane::workbench {

namespace {

// It has no trailing slash, so stripping leaves a path with its leading slash: "/malvoss/app.html"
// becomes "/app.html", and "/malvoss" becomes empty.
constexpr std::string_view kPrefix = "/malvoss";

// The tests check both the title element and the link to "/", so those two must survive a
// rewording.
constexpr std::string_view kPlaceholder = R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Malvoss</title>
<style>
body { font-family: system-ui, sans-serif; max-width: 40rem; margin: 4rem auto; padding: 0 1rem; color: #1f2328; }
code { background: #f3f4f6; padding: 0.1rem 0.3rem; border-radius: 4px; }
</style>
</head>
<body>
<h1>Malvoss</h1>
<p>当前可执行文件尚未内置 Malvoss 界面。</p>
<p>请先运行 <code>npm --prefix web/workbench run build</code> 生成前端资源，再运行 <code>scripts/run.sh</code> 重新构建服务。</p>
<p>API 已可使用：<code>GET /healthz</code>、<code>GET /api/nodes</code>。</p>
<p><a href="/">打开运维控制台</a></p>
</body>
</html>
)";

void serve_placeholder(platform::httpd::Response& res) {
  res.set_header("Content-Type", "text/html; charset=utf-8");
  res.set_header("Cache-Control", "no-cache");
  res.set_status(200);
  res.write(kPlaceholder);
}

// One named page of the build, or the placeholder without a build.
void serve_file(const platform::EmbeddedFs& dist, bool built, std::string_view name, platform::httpd::Response& res) {
  if (!built) {
    serve_placeholder(res);
    return;
  }
  // The lookup uses tree names, which have no leading slash: "index.html", not "/index.html".
  const auto* f = dist.file(name);
  if (f == nullptr) {
    platform::httpd::not_found(res);
    return;
  }
  // The type is fixed as HTML whatever the name, so this helper suits pages only; other files go
  // through serve_files.
  res.set_header("Content-Type", "text/html; charset=utf-8");
  res.set_header("Cache-Control", "no-cache");
  res.set_status(200);
  res.write(f->data);
}

}  // namespace

platform::httpd::Handler handler_for(platform::EmbeddedFs dist) {
  // Must be read before the capture below moves dist away.
  bool built = dist.file("index.html") != nullptr;
  return [dist = std::move(dist), built](platform::httpd::Request& req,
                                         platform::httpd::Response& res) -> platform::Awaitable<void> {
    // A copy, because the prefix is erased in place. A path without the prefix is used unchanged.
    std::string rest = req.path();
    if (std::string_view(rest).starts_with(kPrefix)) rest.erase(0, kPrefix.size());
    // Only the bare "/malvoss" ends up empty. The redirect matters for relative links: from
    // "/malvoss" a browser resolves "app.html" to "/app.html", from "/malvoss/" to
    // "/malvoss/app.html".
    if (rest.empty()) {
      platform::httpd::redirect(req, res, "/malvoss/", 301);
      co_return;
    }
    if (rest == "/") {
      serve_file(dist, built, "index.html", res);
      co_return;
    }
    if (!built) {
      // Only the page names get the placeholder; a missing script or image is a plain 404 rather
      // than HTML with status 200.
      if (rest == "/index.html" || rest == "/app.html") {
        serve_placeholder(res);
      } else {
        platform::httpd::not_found(res);
      }
      co_return;
    }
    // 86400 seconds is one day. An asset replaced under the same name can thus stay stale in a
    // browser for that long, while other files are revalidated. The header is set before
    // serve_files and stays on its 404 answers.
    res.set_header("Cache-Control", rest.starts_with("/assets/") ? "public, max-age=86400" : "no-cache");
    platform::httpd::serve_files(dist, rest, req, res);
    co_return;
  };
}

platform::httpd::Handler handler() {
  auto dist = malvoss::embedded::controlplane_workbench().sub("dist");
  if (!dist) {
    // Captures nothing, so this coroutine does not depend on the closure staying alive.
    return [](platform::httpd::Request&, platform::httpd::Response& res) -> platform::Awaitable<void> {
      platform::httpd::error(res, "malvoss: embedded assets are unavailable", 500);
      co_return;
    };
  }
  return handler_for(*dist);
}

}  // namespace malvoss::controlplane::workbench
