/*
 * Answers browser requests from an embedded file tree, deciding in a fixed order: API paths first,
 * then the placeholder when the tree has no "index.html", then static files with a cache header.
 * handler() takes the "dist" subtree once and passes it to handler_for(), whose returned coroutine
 * handler owns the tree. If the subtree cannot be had, handler() returns one that answers 500 to
 * every request, API paths included.
 */
#include "controlplane/webui/webui.hpp"

#include <string>
#include <string_view>

#include "platform/httpd/http_server_json.hpp"

MALVOSS_EMBEDDED_ASSETS(controlplane_webui_console);

namespace malvoss::controlplane::webui {

namespace {

// The fields are written in the order listed, giving code before message; the record name does not
// appear in the output.
struct NotFound {
  std::string code;
  std::string message;
  static constexpr auto json_record() {
    return platform::json::record("errorResponse", platform::json::field("code", &NotFound::code),
                                  platform::json::field("message", &NotFound::message));
  }
};

// The tests look for the exact title element, so a changed title needs a matching change there.
constexpr std::string_view kPlaceholder = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Malvoss control plane</title>
<style>
body { font-family: system-ui, sans-serif; max-width: 40rem; margin: 4rem auto; padding: 0 1rem; color: #1f2328; }
code { background: #f3f4f6; padding: 0.1rem 0.3rem; border-radius: 4px; }
</style>
</head>
<body>
<h1>Malvoss control plane</h1>
<p>The browser interface has not been built into this executable yet.</p>
<p>Build the front end with <code>npm --prefix web/console run build</code>, then rebuild the executable with
<code>scripts/run.sh</code> (or use the release image, which carries it).</p>
<p>The API is already running: try <code>GET /healthz</code> and <code>GET /api/nodes</code>.</p>
</body>
</html>
)";

// The slash in the prefix keeps lookalikes out: "/api/x" matches, "/apix" does not and is treated
// as a page path.
bool is_api_path(std::string_view path) { return path == "/api" || path.starts_with("/api/"); }

}  // namespace

void write_not_found(platform::httpd::Response& res) {
  platform::httpd::write_json(res, 404, NotFound{"not_found", "not found"});
}

platform::httpd::Handler handler_for(platform::EmbeddedFs dist) {
  // Read before the capture below moves dist away. The answer is fixed for the handler's lifetime.
  bool built = dist.file("index.html") != nullptr;
  // The captures live in the closure, not in the coroutine frame, so the returned handler must
  // stay alive until each request's coroutine has finished.
  return [dist = std::move(dist), built](platform::httpd::Request& req,
                                         platform::httpd::Response& res) -> platform::Awaitable<void> {
    const std::string& path = req.path();
    // Tested ahead of the build check and the cache header, so the JSON 404 is the same with or
    // without a build and carries no Cache-Control.
    if (is_api_path(path)) {
      write_not_found(res);
      co_return;
    }
    if (!built) {
      if (path == "/" || path == "/index.html") {
        res.set_header("Content-Type", "text/html; charset=utf-8");
        res.set_header("Cache-Control", "no-cache");
        res.set_status(200);
        res.write(kPlaceholder);
      } else {
        // A script or style path gets a 404 here, so a browser never receives the HTML page in
        // place of an asset.
        platform::httpd::not_found(res);
      }
      co_return;
    }
    // Set before serve_files writes the answer. 31536000 seconds is 365 days, which suits files
    // whose names change with their content; pages are revalidated on each use.
    res.set_header("Cache-Control",
                   path.starts_with("/_next/static/") ? "public, max-age=31536000, immutable" : "no-cache");
    platform::httpd::serve_files(dist, path, req, res);
    co_return;
  };
}

platform::httpd::Handler handler() {
  auto dist = malvoss::embedded::controlplane_webui_console().sub("dist");
  if (!dist) {
    return [](platform::httpd::Request&, platform::httpd::Response& res) -> platform::Awaitable<void> {
      platform::httpd::error(res, "webui: embedded assets are unavailable", 500);
      co_return;
    };
  }
  return handler_for(*dist);
}

}  // namespace malvoss::controlplane::webui
