// The workbench over test trees: the prefix, its redirect, the landing page and the cache rules.
#include "controlplane/workbench/workbench.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/http/http_client.hpp"

namespace malvoss::controlplane::workbench {
namespace {

// The image entry holds a byte above 0x7F, a CR LF pair and a control byte, so an equal body shows
// that binary data passes through unaltered.
const platform::EmbeddedFile kBuilt[] = {
    {"index.html", "<html>landing</html>"},
    {"app.html", "<html>app</html>"},
    {"workspace.js", "ws()"},
    {"assets/malvoss-logo.png", "\x89PNG\r\n\x1a\n"},
};

// Puts the handler behind a real loopback server for the length of one test. The member order
// matters: server uses io, so io is declared first and destroyed last.
struct Served {
  platform::IoRuntime io{1};
  std::unique_ptr<platform::httpd::Server> server;
  explicit Served(platform::EmbeddedFs fs) {
    server = std::make_unique<platform::httpd::Server>(io, handler_for(std::move(fs)));
    // With port 0 the system picks a free port, so tests can run side by side; address() supplies
    // the actual one.
    EXPECT_TRUE(server->listen("127.0.0.1:0"));
    server->start();
  }
  ~Served() { server->close(); }
  platform::http::Response get(std::string_view path) {
    platform::http::Request req;
    req.url = "http://" + server->address() + std::string(path);
    auto r = platform::http::Client().send(platform::Context::background(), req);
    EXPECT_TRUE(r);
    // On a failed send the default response lets the following checks report the mismatch instead
    // of crashing the test.
    return r ? *r : platform::http::Response{};
  }
};

TEST(WorkbenchTest, ServesTheBuildUnderItsPrefix) {
  Served s{platform::EmbeddedFs(kBuilt)};
  // One request and the exact status, headers and body it must produce.
  struct Row {
    std::string path;
    int status;
    std::string cache, content_type, body;
  };
  // The "missing.js" row expects "no-cache" on a 404, because the handler sets that header before
  // it knows whether the file exists. The logo row is the one under "/assets/" and so the one with
  // a max-age.
  const Row rows[] = {
      {"/malvoss/", 200, "no-cache", "text/html; charset=utf-8", "<html>landing</html>"},
      {"/malvoss/app.html", 200, "no-cache", "text/html; charset=utf-8", "<html>app</html>"},
      {"/malvoss/workspace.js", 200, "no-cache", "text/javascript; charset=utf-8", "ws()"},
      {"/malvoss/assets/malvoss-logo.png", 200, "public, max-age=86400", "image/png", "\x89PNG\r\n\x1a\n"},
      {"/malvoss/missing.js", 404, "no-cache", "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    auto res = s.get(r.path);
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(res.headers.get("Cache-Control"), r.cache);
    EXPECT_EQ(res.headers.get("Content-Type"), r.content_type);
    EXPECT_EQ(res.body, r.body);
  }
  // The client hands back the 301 itself instead of following it, which lets the test read the
  // Location header.
  auto bare = s.get("/malvoss");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.headers.get("Location"), "/malvoss/");
}

TEST(WorkbenchTest, PlaceholderWithoutABuild) {
  // Without "index.html" the handler regards the tree as unbuilt, even though it is not empty.
  const platform::EmbeddedFile only_keep[] = {{".gitkeep", ""}};
  Served s{platform::EmbeddedFs(only_keep)};
  // The first path reaches the placeholder through serve_file, the other two through the handler's
  // own branch for unbuilt trees, so both routes are covered.
  for (std::string path : {"/malvoss/", "/malvoss/index.html", "/malvoss/app.html"}) {
    SCOPED_TRACE(path);
    auto res = s.get(path);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(res.body.find("<title>Malvoss</title>"), std::string::npos);
    // The placeholder must keep its link to the console at "/".
    EXPECT_NE(res.body.find("href=\"/\""), std::string::npos);
  }
  // An asset path must not be answered with the placeholder page.
  EXPECT_EQ(s.get("/malvoss/assets/malvoss-logo.png").status, 404);
}

}  // namespace
}  // namespace malvoss::controlplane::workbench
