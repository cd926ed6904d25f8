/*
 * Drives the node file endpoints through a test server, with a scripted agent standing in for the
 * node. Requests enter over HTTP from a signed-in client, and the tests read both the answer and
 * the list of calls that reached the agent, which shows which refusals happen before the node is
 * involved. Saving has a second half on the local machine: the bytes the agent returns are written
 * below HOME, so that test redirects HOME first. The row tables run in order against one server,
 * and in the save table later rows depend on files left by earlier ones.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "controlplane/api/api_test_support.hpp"
#include "platform/text/encoding.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::controlplane::api {
namespace {

using namespace api::testing;

// Redirects HOME to a temporary directory for the lifetime of the object. The variable belongs to
// the whole process, so the object must be alive before the first save and must outlast the last
// one.
struct TempHome {
  malvoss::testing::TempDir dir = *malvoss::testing::TempDir::create("home");
  // Member initialisers run before the constructor body, so this captures the old HOME before
  // setenv replaces it.
  std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  TempHome() { ::setenv("HOME", dir.path().c_str(), 1); }
  ~TempHome() { ::setenv("HOME", saved.c_str(), 1); }
  // Only builds the path. The folder does not exist at the start, so the first save has to create
  // it.
  std::string downloads() const { return (dir / "Downloads").string(); }
};

std::string slurp(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Each row is one request; the agent echoes the method's parameters back as its result, so the
// answer shows exactly what reached the node.
TEST(FilesApi, ParameterRows) {
  ApiTestServer srv;
  auto acct = srv.create_account("u@example.com");
  auto c = srv.sign_in(acct);
  // The params are already JSON text and are spliced in without quotes, so the reply parses as an
  // object with the params nested inside it.
  ScriptedAgent agent(srv, "box", [](const AgentCall& call) {
    return AgentReply::ok(R"({"method":")" + call.method + R"(","params":)" + call.params + "}");
  });
  srv.grant(agent.node_id(), acct.id);
  const std::string n = "/api/nodes/" + agent.node_id();
  struct Row {
    std::string method;
    std::string path;
    // For uploads this is the raw file content. The two bytes "hi" reach the node as "aGk=", their
    // base64 form.
    std::string body;
    int status;
    std::string expect;  // node method and params, or the error message
  };
  // Numbers out of range fall back to the default instead of failing: max_bytes keeps 4194304 but
  // turns 0, -5, 4194305 and "abc" into 524288, and limit keeps 1 to 200 but turns 0 and 201 into
  // 60. An unreadable since is dropped, while " 17" is trimmed to 17. Listing refuses the
  // directory " /w", whereas reading content trims it to "/w" yet leaves the path " a" untouched.
  // For uploads, "..\..\evil.txt" is cut to its last element and lands in "uploads", and the
  // subdir "a/../b" is resolved to "b".
  std::vector<Row> rows = {
      {"GET", "/files?directory=/w&path=src", "", 200, R"(file.list {"directory":"/w","path":"src"})"},
      {"GET", "/files?directory=/w", "", 200, R"(file.list {"directory":"/w","path":""})"},
      {"GET", "/files?path=x", "", 400, "directory is required"},
      {"GET", "/files?directory=w", "", 400, "directory must be absolute"},
      {"GET", "/files?directory=%20/w", "", 400, "directory must be absolute"},
      {"GET", "/files/content?path=a.txt", "", 200, R"(file.read {"directory":"","path":"a.txt","max_bytes":524288})"},
      {"GET", "/files/content?directory=%20/w%20&path=%20a&max_bytes=4194304", "", 200,
       R"(file.read {"directory":"/w","path":" a","max_bytes":4194304})"},
      {"GET", "/files/content?path=a&max_bytes=0", "", 200, R"(file.read {"directory":"","path":"a","max_bytes":524288})"},
      {"GET", "/files/content?path=a&max_bytes=-5", "", 200, R"(file.read {"directory":"","path":"a","max_bytes":524288})"},
      {"GET", "/files/content?path=a&max_bytes=4194305", "", 200, R"(file.read {"directory":"","path":"a","max_bytes":524288})"},
      {"GET", "/files/content?path=a&max_bytes=abc", "", 200, R"(file.read {"directory":"","path":"a","max_bytes":524288})"},
      {"GET", "/files/content?path=%20", "", 400, "path is required"},
      {"GET", "/files/content?directory=rel&path=a", "", 400, "directory must be absolute"},
      {"GET", "/files/recent?directory=/w", "", 200, R"(file.recent {"directory":"/w","limit":60})"},
      {"GET", "/files/recent?directory=/w&limit=0&since=x", "", 200, R"(file.recent {"directory":"/w","limit":60})"},
      {"GET", "/files/recent?directory=/w&limit=201", "", 200, R"(file.recent {"directory":"/w","limit":60})"},
      {"GET", "/files/recent?directory=/w&limit=1&since=%2017", "", 200,
       R"(file.recent {"directory":"/w","since":17,"limit":1})"},
      {"GET", "/files/recent?directory=/w&limit=200", "", 200, R"(file.recent {"directory":"/w","limit":200})"},
      {"POST", "/files?directory=/w&name=..%5C..%5Cevil.txt", "hi", 200,
       R"(file.write {"directory":"/w","path":"uploads/evil.txt","content":"aGk=","encoding":"base64"})"},
      {"POST", "/files?directory=/w&name=r.txt&subdir=a/../b", "hi", 200,
       R"(file.write {"directory":"/w","path":"b/r.txt","content":"aGk=","encoding":"base64"})"},
      {"POST", "/files?directory=/w&name=..", "hi", 400, "invalid name"},
      {"POST", "/files?directory=/w&name=a.txt%00.sh", "hi", 400, "invalid name"},
      {"POST", "/files?directory=/w&name=r&subdir=a%0Ab", "hi", 400, "invalid subdir"},
      {"POST", "/files?directory=/w&name=%20", "hi", 400, "name is required"},
      {"POST", "/files?directory=/w&name=r&subdir=a..b", "hi", 400, "invalid subdir"},
      {"POST", "/files?directory=/w&name=r&subdir=/", "hi", 400, "invalid subdir"},
      {"POST", "/files?directory=/w&name=r", "", 400, "file is empty"},
      {"POST", "/files?directory=w&name=r", "hi", 400, "directory must be absolute"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path);
    auto r = c.request(row.method, n + row.path, row.body, row.method == "POST" ? "application/octet-stream" : "",
                       platform::http::Headers{{"X-Requested-With", "test"}});
    // Stops at the first wrong status, because the checks below read the body as either an error
    // or a result.
    ASSERT_EQ(r.status, row.status) << r.body;
    if (row.status != 200) {
      EXPECT_EQ(r.code(), "invalid_request");
      EXPECT_EQ(r.message(), row.expect);
      continue;
    }
    auto v = r.json();
    // Boost.JSON keeps keys in insertion order and serialises without spaces, so the expected text
    // fixes the order of the params as well as their values.
    EXPECT_EQ(std::string(v.at("method").as_string()) + " " + boost::json::serialize(v.at("params")), row.expect);
  }
}

// The upload is one byte over the limit, 33554433 bytes, and must be answered 413 without the
// agent seeing it. The node in the second half has no agent at all.
TEST(FilesApi, UploadLimitAndOfflineNodeComeBeforeTheNode) {
  ApiTestServer srv;
  auto acct = srv.create_account("u@example.com");
  auto c = srv.sign_in(acct);
  ScriptedAgent agent(srv, "box", [](const AgentCall&) { return AgentReply::ok("{}"); });
  srv.grant(agent.node_id(), acct.id);
  auto r = c.request("POST", "/api/nodes/" + agent.node_id() + "/files?directory=/w&name=big.bin",
                     std::string(32 * 1024 * 1024 + 1, 'x'), "application/octet-stream",
                     platform::http::Headers{{"X-Requested-With", "test"}});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.code(), "payload_too_large");
  EXPECT_EQ(r.message(), "附件超过 32 MiB，请拆分或压缩后再上传");

  // Five minutes is well beyond the 35 seconds the API uses when no heartbeat timeout is
  // configured, so the node counts as offline.
  auto offline = srv.add_node("cold", platform::system_clock().now() - std::chrono::minutes(5));
  srv.grant(offline, acct.id);
  for (std::string path : {"/files?directory=/w", "/files/content?path=a", "/files/recent?directory=/w"}) {
    r = c.get("/api/nodes/" + offline + path);
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(r.code(), "node_offline");
  }
  // Covers the oversized upload, since the three offline requests were addressed to the other
  // node.
  EXPECT_TRUE(agent.calls().empty());
}

// A save fetches the file from the node, decodes it and writes it into the local Downloads folder
// under a free name. The rows cover the choice of name, unusable agent answers and the refusal of
// a non-admin account.
TEST(FilesApi, SaveRows) {
  TempHome home;
  ApiTestServer srv;
  auto admin_acct = srv.create_account("a@example.com", "admin");
  auto user_acct = srv.create_account("u@example.com");
  auto admin = srv.sign_in(admin_acct);
  auto user = srv.sign_in(user_acct);
  // The answer is chosen by a word in the requested path. "%%" is not base64 and 5 is not a
  // string, so both must surface as bad_agent_response. "UERG" decodes to the three bytes "PDF".
  ScriptedAgent agent(srv, "box", [](const AgentCall& call) {
    if (call.params.find("broken") != std::string::npos) return AgentReply::ok(R"({"encoding":"base64","content":"%%"})");
    if (call.params.find("weird") != std::string::npos) return AgentReply::ok(R"({"content":5})");
    return AgentReply::ok(R"({"encoding":"base64","content":"UERG","size":3,"truncated":true})");
  });
  srv.grant(agent.node_id(), admin_acct.id);
  // Makes the plain user a member of the node, so the 403 below does not come from missing
  // membership.
  store::NodeMember m;
  m.node_id = agent.node_id();
  m.user_id = user_acct.id;
  ASSERT_TRUE(srv.store().add_node_member(platform::Context::background(), m));
  const std::string save = "/api/nodes/" + agent.node_id() + "/files/save";
  const std::string dl = home.downloads();
  struct Row {
    TestClient* who;
    std::string body;
    int status;
    std::string expect;  // written path, or error code
  };
  // Order matters: the second row gets "report (1).pdf" only because the first one already wrote
  // "report.pdf". The doubled backslashes are JSON escapes, so the path is C:\w\out\report.pdf and
  // its last element names the local file. An explicit name wins over the path, with "?" and "*"
  // replaced by "_". When neither ".." nor " / " yields a usable name, the fixed name 成果文件 is
  // used.
  std::vector<Row> rows = {
      {&admin, R"({"directory":"/w","path":"C:\\w\\out\\report.pdf"})", 200, dl + "/report.pdf"},
      {&admin, R"({"directory":"/w","path":"C:\\w\\out\\report.pdf"})", 200, dl + "/report (1).pdf"},
      {&admin, R"({"path":"x","name":"what?*.txt"})", 200, dl + "/what__.txt"},
      {&admin, R"({"path":"..","name":" / "})", 200, dl + "/成果文件"},
      {&admin, R"({"path":" "})", 400, "invalid_request"},
      {&admin, R"({"path":"broken"})", 502, "bad_agent_response"},
      {&admin, R"({"path":"weird"})", 502, "bad_agent_response"},
      {&user, R"({"path":"x"})", 403, "forbidden"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    auto r = row.who->post(save, row.body);
    ASSERT_EQ(r.status, row.status) << r.body;
    if (row.status != 200) {
      EXPECT_EQ(r.code(), row.expect);
      continue;
    }
    // The path is the local one, while size and truncated repeat what the agent reported.
    EXPECT_EQ(platform::trim_space(r.body), R"({"path":")" + row.expect + R"(","size":3,"truncated":true})");
    EXPECT_EQ(slurp(row.expect), "PDF");
  }
  // The user's 403 came before any node call.
  EXPECT_EQ(agent.calls().size(), 6u);
  // The node receives the path with its backslashes intact, since only the local file name is cut
  // down. A save asks for 4194304 bytes, the largest max_bytes the content endpoint accepts.
  auto first = platform::json::parse(agent.calls()[0].params);
  EXPECT_EQ(boost::json::serialize(*first), R"({"directory":"/w","path":"C:\\w\\out\\report.pdf","max_bytes":4194304})");

  // Two saves of one name at once: two files.
  TestClient a2 = srv.sign_in(admin_acct);
  // Each thread has its own client and its own reply, and the replies are read only after both
  // joins.
  HttpReply r1, r2;
  std::thread t1([&] { r1 = admin.post(save, R"({"path":"same.txt"})"); });
  std::thread t2([&] { r2 = a2.post(save, R"({"path":"same.txt"})"); });
  t1.join();
  t2.join();
  ASSERT_EQ(r1.status, 200);
  ASSERT_EQ(r2.status, 200);
  // Either request may win the plain name, so the test compares the two paths and then checks that
  // both files exist.
  EXPECT_NE(r1.json().at("path"), r2.json().at("path"));
  EXPECT_TRUE(std::filesystem::exists(dl + "/same.txt"));
  EXPECT_TRUE(std::filesystem::exists(dl + "/same (1).txt"));
}

}  // namespace
}  // namespace malvoss::controlplane::api
