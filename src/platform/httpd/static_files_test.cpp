/*
 * Checks the embedded tree and the file server against a test folder built into the binary. The
 * first test queries the tree directly; the second serves its "site" subtree on a loopback port
 * and runs a table of requests through one client, comparing status, body and one header for each.
 * The multipart answer is checked apart from the table, because its boundary differs from run to
 * run.
 */
#include "platform/httpd/static_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/httpd/router.hpp"
#include "testing/fake_http_client.hpp"

// Has to stand at global scope, because the macro opens namespace malvoss::embedded itself. It
// only declares the accessor; the definition comes from the generated source.
MALVOSS_EMBEDDED_ASSETS(platform_testdata);

namespace malvoss::platform {
namespace {

using ::testing::HasSubstr;

TEST(EmbeddedFs, CarriesTheFolderAsBuilt) {
  const EmbeddedFs& all = embedded::platform_testdata();
  // An empty file is still an entry: the pointer is set and only its data is empty, unlike a
  // missing file, which gives nullptr.
  ASSERT_NE(all.file("site/.gitkeep"), nullptr);
  EXPECT_EQ(all.file("site/.gitkeep")->data, "");
  auto site = all.sub("site");
  ASSERT_TRUE(site);
  ASSERT_NE(site->file("assets/digits.txt"), nullptr);
  EXPECT_EQ(site->file("assets/digits.txt")->data, "0123456789abcdefghij");
  // A folder is known only through the files below it, so file() finds nothing under its name
  // while is_dir() does.
  EXPECT_EQ(site->file("assets"), nullptr);
  EXPECT_TRUE(site->is_dir("assets"));
  std::vector<std::string> names;
  // Folders are marked with a slash after listing, so the expected order is that of the bare
  // names, with '.' before the letters.
  for (const auto& e : site->read_dir(".")) names.push_back(e.name + (e.is_dir ? "/" : ""));
  EXPECT_THAT(names, ::testing::ElementsAre(".gitkeep", "app.js", "assets/", "index.html", "notes/"));
  // ".." is refused as a path element, even though the path would lead back to the root of the
  // tree.
  auto bad = all.sub("site/..");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "sub site/..: invalid argument");
}

TEST(FileServer, AnswersLikeGosFileServer) {
  IoRuntime rt(2);
  httpd::Router router;
  auto site = embedded::platform_testdata().sub("site");
  ASSERT_TRUE(site);
  router.handle("/", httpd::file_server(*site));
  httpd::Server server(rt, router.handler());
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  server.start();

  // The first entry of headers also appears in the trace, which tells apart the cases that share a
  // target.
  struct Case {
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    int status;
    std::string body;         // exact; "*" to skip
    std::string want_header;  // "Name: value", or ""
  };
  const std::string index = "<!doctype html>\n<title>home</title>\n<h1>home</h1>\n";
  // digits.txt holds 20 bytes, so "bytes=-3" starts at 20 - 3 = 17 and "bytes=50-" lies past the
  // end. page.unknownext has no known extension, so its type comes from its content.
  const std::vector<Case> cases = {
      {"GET", "/", {}, 200, index, "Content-Type: text/html; charset=utf-8"},
      {"GET", "/index.html", {}, 301, "", "Location: ./"},
      {"GET", "/index.html?x=1", {}, 301, "", "Location: ./?x=1"},
      {"GET", "/notes", {}, 301, "", "Location: notes/"},
      {"GET", "/notes/", {}, 200,
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
       "<a href=\"page.unknownext\">page.unknownext</a>\n<a href=\"readme.txt\">readme.txt</a>\n</pre>\n",
       "Content-Type: text/html; charset=utf-8"},
      {"GET", "/app.js", {}, 200, "console.log(\"app\");\n", "Content-Type: text/javascript; charset=utf-8"},
      {"GET", "/app.js/", {}, 301, "", "Location: ../app.js"},
      {"GET", "/notes/page.unknownext", {}, 200, "*", "Content-Type: text/html; charset=utf-8"},
      {"GET", "/assets/digits.txt", {"Range: bytes=2-4"}, 206, "234", "Content-Range: bytes 2-4/20"},
      {"GET", "/assets/digits.txt", {"Range: bytes=-3"}, 206, "hij", "Content-Range: bytes 17-19/20"},
      {"GET", "/assets/digits.txt", {"Range: bytes=50-"}, 416, "invalid range: failed to overlap\n",
       "Content-Range: bytes */20"},
      {"GET", "/assets/digits.txt", {"Range: pages=1"}, 416, "invalid range\n", ""},
      {"GET", "/assets/digits.txt", {"Range: bytes=2-4", "If-Range: \"v1\""}, 200, "0123456789abcdefghij", ""},
      {"GET", "/assets/digits.txt", {"Range: bytes=0-1,4-5"}, 206, "*", ""},
      {"HEAD", "/assets/digits.txt", {}, 200, "", "Content-Length: 20"},
      {"GET", "/missing", {}, 404, "404 page not found\n", ""},
  };
  auto client = malvoss::testing::WireClient::connect(server.port());
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + (c.headers.empty() ? "" : " " + c.headers.front()));
    auto r = client->request(c.method, c.target, c.headers);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    if (c.body != "*") {
      EXPECT_EQ(r->body, c.body);
    }
    if (!c.want_header.empty()) {
      // Split at the first ": " only, so a value may hold further colons.
      auto colon = c.want_header.find(": ");
      EXPECT_EQ(r->header(c.want_header.substr(0, colon)), c.want_header.substr(colon + 2));
    }
    if (c.target == "/assets/digits.txt" && !c.headers.empty() && c.headers.front() == "Range: bytes=0-1,4-5") {
      auto type = r->header("Content-Type");
      ASSERT_THAT(type, ::testing::StartsWith("multipart/byteranges; boundary="));
      // The boundary is random, so it is taken from the header and the whole body is rebuilt
      // around it: two parts of two bytes each, with the file's own type repeated in both.
      auto boundary = type.substr(type.find('=') + 1);
      EXPECT_EQ(r->body, "--" + boundary +
                             "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
                             "\r\n--" + boundary +
                             "\r\nContent-Range: bytes 4-5/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n45"
                             "\r\n--" + boundary + "--\r\n");
    }
  }
  server.close();
}

}  // namespace
}  // namespace malvoss::platform
