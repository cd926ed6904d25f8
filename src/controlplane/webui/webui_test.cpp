// The console over test trees: cache rules with a build, the placeholder without one, and JSON
// 404s for API paths either way.
#include "controlplane/webui/webui.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/http/http_client.hpp"

namespace malvoss::controlplane::webui {
namespace {

// The "_next/static/" entries fall under the long-lived cache rule, the two pages at the root
// under "no-cache".
const platform::EmbeddedFile kBuilt[] = {
    {"index.html", "<html>console</html>"},
    {"404.html", "<html>missing</html>"},
    {"_next/static/chunks/main-abc123.js", "console.log(1)"},
    {"_next/static/media/KaTeX_Main.woff2", "font"},
};

// Runs the handler behind a real server on the loopback address, so the tests see the headers and
// bodies a client would. io is declared before server and so outlives it; the destructor closes
// the server first.
struct Served {
  platform::IoRuntime io{1};
  std::unique_ptr<platform::httpd::Server> server;
  explicit Served(platform::EmbeddedFs fs) {
    server = std::make_unique<platform::httpd::Server>(io, handler_for(std::move(fs)));
    // Port 0 lets the system choose a free port, which get() then reads back through address().
    EXPECT_TRUE(server->listen("127.0.0.1:0"));
    server->start();
  }
  ~Served() { server->close(); }
  platform::http::Response get(std::string_view path, std::string method = "GET") {
    platform::http::Request req;
    req.method = std::move(method);
    req.url = "http://" + server->address() + std::string(path);
    auto r = platform::http::Client().send(platform::Context::background(), req);
    EXPECT_TRUE(r);
    // A failed request yields a default response, so the caller's checks fail instead of
    // dereferencing an empty result.
    return r ? *r : platform::http::Response{};
  }
};

TEST(WebuiTest, ServesTheBuildWithItsCacheRules) {
  Served s{platform::EmbeddedFs(kBuilt)};
  // An empty cache field expects no Cache-Control value, as for the API rows, which are answered
  // before that header is set.
  struct Row {
    std::string path;
    int status;
    std::string cache, content_type, body;
  };
  // The closing newline is part of what write_json sends, so the comparison must include it.
  const std::string json_404 = "{\"code\":\"not_found\",\"message\":\"not found\"}\n";
  // "/404.html" asked for by name is an ordinary file of the tree and gets status 200.
  const Row rows[] = {
      {"/", 200, "no-cache", "text/html; charset=utf-8", "<html>console</html>"},
      {"/_next/static/chunks/main-abc123.js", 200, "public, max-age=31536000, immutable",
       "text/javascript; charset=utf-8", "console.log(1)"},
      {"/404.html", 200, "no-cache", "text/html; charset=utf-8", "<html>missing</html>"},
      {"/api", 404, "", "application/json", json_404},
      {"/api/unknown", 404, "", "application/json", json_404},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    auto res = s.get(r.path);
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(res.headers.get("Cache-Control"), r.cache);
    EXPECT_EQ(res.headers.get("Content-Type"), r.content_type);
    EXPECT_EQ(res.body, r.body);
  }
  // The API rule looks only at the path, so a DELETE gets the same body as a GET.
  EXPECT_EQ(s.get("/api/x", "DELETE").body, json_404);
}

TEST(WebuiTest, PlaceholderWithoutABuild) {
  // The tree has a file but no "index.html", which is what counts as having no build.
  const platform::EmbeddedFile only_keep[] = {{".gitkeep", ""}};
  Served s{platform::EmbeddedFs(only_keep)};
  for (std::string path : {"/", "/index.html"}) {
    auto res = s.get(path);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.get("Cache-Control"), "no-cache");
    // Matching only the title leaves the rest of the page's wording free to change.
    EXPECT_NE(res.body.find("<title>Malvoss control plane</title>"), std::string::npos);
  }
  EXPECT_EQ(s.get("/_next/static/chunks/x.js").status, 404);
  // API paths keep their JSON answer without a build, because they are tested before the
  // placeholder branch.
  EXPECT_EQ(s.get("/api/nodes/x").body, "{\"code\":\"not_found\",\"message\":\"not found\"}\n");
}

}  // namespace
}  // namespace malvoss::controlplane::webui
