// Browser terminals and node files through the whole system: sockets and requests on the
// control plane, the real node agent, a shell in OpenCode's terminal and the node's disk. One
// assembly serves every test of the suite.
#include "assembly.hpp"

#include <map>

#include "platform/http/url.hpp"
#include "platform/httpd/websocket.hpp"

namespace malvoss::e2e {
namespace {

using platform::WebSocketConn;
using platform::WebSocketMessageType;

// All tests of the suite share one assembly, one logged-in browser, one claimed node and one
// session, held in static members. Tests therefore see each other's leftovers on the node's disk,
// and each opens terminals of its own instead of counting on a fresh node.
class RealAgentIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new Assembly();
    env_->start();
    // A fatal assertion inside start() returns from start() alone, so its failure has to be looked
    // for here before the address of an assembly that did not come up is used.
    if (::testing::Test::HasFatalFailure()) return;
    admin_ = new Browser(env_->base_);
    auto login = admin_->call("POST", "/api/auth/login",
                              fmt::format(R"({{"email":"admin","password":{}}})", q(kAdminPassword)));
    ASSERT_EQ(login.status, 200) << login.body;
    // The node connects on its own time, so the list is asked for until some entry reads as
    // connected. The match is on the raw text and expects no space after the colon.
    auto nodes = env_->poll(*admin_, "/api/nodes", [](const Browser::Answer& a) {
      return a.body.find("\"connected\":true") != std::string::npos;
    });
    // The list may come as a bare array or as an object with a "nodes" array; both are accepted.
    // Any other shape leaves the pointer null or at a non-array, and the assertion below prints
    // the body.
    const auto* arr = nodes.json.is_array() ? &nodes.json : nullptr;
    if (arr == nullptr && nodes.json.is_object()) arr = nodes.json.as_object().if_contains("nodes");
    ASSERT_TRUE(arr && arr->is_array() && !arr->as_array().empty()) << nodes.body;
    node_ = std::string(arr->as_array()[0].at("id").as_string());
    ASSERT_EQ(admin_->call("POST", "/api/nodes/" + node_ + "/claim").status, 200);
    // The doubled braces are literal braces to fmt, and the placeholders stand without quotes, so
    // q() has to supply the quoted JSON strings.
    auto session = admin_->call("POST", "/api/sessions",
                                fmt::format(R"({{"node_id":{},"directory":{}}})", q(node_), q(env_->work().string())));
    ASSERT_EQ(session.status, 200) << session.body;
    session_ = session.str("id");
    ASSERT_FALSE(session_.empty()) << session.body;
    // Set last: any assertion that fails above returns early and leaves it false, and SetUp then
    // fails each test instead of letting it run on an empty node or session id.
    ready_ = true;
  }
  static void TearDownTestSuite() {
    // Also runs after a set-up that failed half way. Deleting a null browser does nothing, while
    // env_ is checked because stop() is called through it.
    delete admin_;
    admin_ = nullptr;
    if (env_ != nullptr) env_->stop();
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test dereferences a
    // browser that was not created.
    if (!ready_) GTEST_FAIL() << "the assembly did not start";
  }

  // A new shell terminal in the work folder; its id.
  std::string create_terminal() {
    auto created = admin_->call("POST", "/api/sessions/" + node_ + "/" + session_ + "/pty",
                                fmt::format(R"({{"directory":{},"command":"/bin/sh"}})", q(env_->work().string())));
    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded here
    // and the callers assert that the id is not empty.
    EXPECT_EQ(created.status, 200) << created.body;
    return created.str("id");
  }

  platform::Result<WebSocketConn> dial(const std::string& pty) {
    platform::WebSocketDialOptions d;
    d.headers.emplace_back("Cookie", admin_->cookie());
    return platform::dial_websocket(io_, Context::background(),
                                    fmt::format("ws://{}/api/pty/{}/{}/{}/ws", env_->base_.substr(7), node_, session_, pty),
                                    d);
  }

  static Assembly* env_;
  static Browser* admin_;
  static std::string node_;
  static std::string session_;
  static bool ready_;
  // Belongs to the single test, unlike the static members. Sockets dialled in a test body are
  // locals of that body and are gone before this member is destroyed.
  platform::IoRuntime io_{1};
};

Assembly* RealAgentIntegration::env_ = nullptr;
Browser* RealAgentIntegration::admin_ = nullptr;
std::string RealAgentIntegration::node_;
std::string RealAgentIntegration::session_;
bool RealAgentIntegration::ready_ = false;

// What one socket has delivered: output bytes joined, text messages in order, and whether the
// socket has ended.
struct Received {
  // Joined across frames because a frame border can fall anywhere, even inside the word a test
  // waits for.
  std::string output;
  std::vector<std::string> texts;
  bool ended = false;
  bool text_before_output = false;
};

// Reads until `done` holds or the socket ends, at most `within` in all.
bool read_until(WebSocketConn& ws, Received& r, const std::function<bool(const Received&)>& done,
                platform::Duration within = 20s) {
  // One deadline covers all the reads of this call, so a steady trickle of frames that do not
  // match cannot stretch the wait.
  auto [ctx, cancel] = platform::with_timeout(Context::background(), within);
  // Tested before the first read: when earlier calls have already collected what is wanted, the
  // call returns true without touching the socket. That is why one Received can be passed to
  // several calls in a row.
  while (!done(r)) {
    auto m = ws.read(ctx);
    if (!m) {
      r.ended = true;
      cancel();
      // Asked again because `ended` has just changed: a caller that waits for the end gets true
      // here, one that waits for output gets false.
      return done(r);
    }
    if (m->type == WebSocketMessageType::Binary) {
      r.output += m->data;
    } else {
      r.texts.push_back(m->data);
    }
  }
  cancel();
  return true;
}

// The needle is kept by value, since the predicate outlives the argument. It searches all the
// output collected so far, including what earlier steps of the test left there.
auto has_output(std::string needle) {
  return [needle](const Received& r) { return r.output.find(needle) != std::string::npos; };
}
// A whole message must equal the needle, so the JSON has to match byte for byte, key order and
// spacing included.
auto has_text(std::string needle) {
  return [needle](const Received& r) {
    for (const auto& t : r.texts) {
      if (t == needle) return true;
    }
    return false;
  };
}

TEST_F(RealAgentIntegration, ShellInputOutputResizeAndExit) {
  const std::string pty = create_terminal();
  ASSERT_FALSE(pty.empty());
  auto ws = dial(pty);
  ASSERT_TRUE(ws) << ws.error().message();
  Received r;

  // Keystrokes in, the shell's own output back as binary frames only.
  ASSERT_TRUE(ws->write(Context::background(), WebSocketMessageType::Binary, "echo h''i\n"));
  // The quotes tell the two sources of output apart. The terminal echoes the typed line as h''i,
  // and the shell joins the pieces and prints hi, so "hi" followed by a line end can come from the
  // command alone. The terminal turns the shell's \n into \r\n.
  EXPECT_TRUE(read_until(*ws, r, has_output("hi\r\n"))) << r.output;
  // The streamed message is evaluated when the check fails, which means there is a first text to
  // show; on an empty vector front() is not reached.
  EXPECT_TRUE(r.texts.empty()) << r.texts.front();

  // A resize reaches the terminal the shell runs in.
  ASSERT_TRUE(ws->write(Context::background(), WebSocketMessageType::Text, R"({"type":"resize","cols":100,"rows":30})"));
  ASSERT_TRUE(ws->write(Context::background(), WebSocketMessageType::Binary, "stty size\n"));
  // stty prints rows before columns, so cols 100 and rows 30 read back as "30 100". The resize
  // went out first on the same socket, ahead of the command that reports it.
  EXPECT_TRUE(read_until(*ws, r, has_output("30 100"))) << r.output;

  // The shell ends: the browser is told, the socket ends and the node is asked to close.
  ASSERT_TRUE(ws->write(Context::background(), WebSocketMessageType::Binary, "exit\n"));
  EXPECT_TRUE(read_until(*ws, r, has_text(R"({"type":"exit"})"))) << r.output;
  EXPECT_TRUE(read_until(*ws, r, [](const Received& x) { return x.ended; }));
  // The close request travels to the node separately from the socket's end, hence the polling for
  // up to ten seconds. The id is looked for with its quotes, so a longer id that contains it does
  // not count.
  EXPECT_TRUE(platform::testutil::eventually(
      [&] { return env_->handler_adapter_->count("pty.close", "\"" + pty + "\"") >= 1; }, 10000ms));
}

TEST_F(RealAgentIntegration, ClosingOneSocketEndsTheOtherWithExit) {
  const std::string pty = create_terminal();
  ASSERT_FALSE(pty.empty());
  auto first = dial(pty);
  ASSERT_TRUE(first) << first.error().message();
  auto second = dial(pty);
  ASSERT_TRUE(second) << second.error().message();
  // Both are attached once the shell's output reaches both; the second socket's subscription
  // may still be on its way when the first keystrokes land, so they are repeated until it is.
  Received a, b;
  bool both = false;
  for (int i = 0; i < 10 && !both; ++i) {
    ASSERT_TRUE(first->write(Context::background(), WebSocketMessageType::Binary, "echo rea''dy\n"));
    // The second socket is read once the first has shown the word. Output already collected
    // counts, so in later rounds the first read returns at once and the round is spent waiting for
    // the second. The quotes in rea''dy keep the echoed keystrokes from matching.
    both = read_until(*first, a, has_output("ready\r\n"), 5s) && read_until(*second, b, has_output("ready\r\n"), 2s);
  }
  ASSERT_TRUE(both) << a.output << "\n---\n" << b.output;

  (void)first->write_close(Context::background(), 1000, "");
  first->close();
  // Nothing was typed to end this shell: the exit message on the second socket follows from the
  // first one leaving.
  EXPECT_TRUE(read_until(*second, b, has_text(R"({"type":"exit"})"))) << b.output;
  EXPECT_TRUE(read_until(*second, b, [](const Received& x) { return x.ended; }));
  EXPECT_TRUE(platform::testutil::eventually(
      [&] { return env_->handler_adapter_->count("pty.close", "\"" + pty + "\"") >= 1; }, 10000ms));
}

// A missing file reads as an empty string, so a comparison with the expected bytes fails as an
// ordinary check and no exception is thrown.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(RealAgentIntegration, FileParametersReachTheNode) {
  const fs::path work = env_->work();
  fs::create_directories(work / "sub");
  std::ofstream(work / "a.txt") << "alpha";
  std::ofstream(work / "sub" / "b.txt") << "beta";
  // The path goes into a query string, where its separators and any special characters must be
  // escaped.
  const std::string dir = platform::url::query_escape(work.string());
  const std::string files = "/api/nodes/" + node_ + "/files";

  struct Row {
    std::string name, method, path, body;
    int status;
    std::string contains;
  };
  // The rows run in this order against one folder. %2F is an escaped slash, so "%2Fetc" arrives as
  // /etc. "size":5 is the length of "alpha", written above. An empty `contains` leaves the body
  // unchecked, as in the two 502 rows, where the status is the whole expectation.
  const std::vector<Row> rows = {
      {"list the root", "GET", files + "?directory=" + dir, "", 200, "a.txt"},
      {"list a sub folder", "GET", files + "?directory=" + dir + "&path=sub", "", 200, "b.txt"},
      {"no directory", "GET", files, "", 400, "directory is required"},
      {"relative directory", "GET", files + "?directory=work", "", 400, "directory must be absolute"},
      {"directory outside the roots", "GET", files + "?directory=%2Fetc", "", 502, ""},
      {"read a file", "GET", files + "/content?directory=" + dir + "&path=a.txt", "", 200, "\"size\":5"},
      {"read without a path", "GET", files + "/content?directory=" + dir, "", 400, "path is required"},
      {"read out of the root", "GET", files + "/content?directory=" + dir + "&path=..%2F..%2F..%2Fetc%2Fpasswd", "",
       502, ""},
      {"recent files", "GET", files + "/recent?directory=" + dir, "", 200, "a.txt"},
      {"upload into uploads", "POST", files + "?directory=" + dir + "&name=up.txt", "hello", 200, "up.txt"},
      {"upload into a sub folder", "POST", files + "?directory=" + dir + "&name=in.txt&subdir=docs%2Finner", "inner",
       200, "in.txt"},
      {"upload without a name", "POST", files + "?directory=" + dir, "hello", 400, "name is required"},
      {"upload climbing out", "POST", files + "?directory=" + dir + "&name=x.txt&subdir=..%2F..", "x", 400,
       "invalid subdir"},
      {"empty upload", "POST", files + "?directory=" + dir + "&name=e.txt", "", 400, "file is empty"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto a = admin_->call(row.method, row.path, row.body);
    EXPECT_EQ(a.status, row.status) << a.body;
    if (!row.contains.empty()) { EXPECT_THAT(a.body, ::testing::HasSubstr(row.contains)); }
  }
  // The status shows that the upload was accepted; the disk shows where it went: without a subdir
  // into "uploads", otherwise into the named folders, which did not exist before.
  EXPECT_EQ(slurp(work / "uploads" / "up.txt"), "hello");
  EXPECT_EQ(slurp(work / "docs" / "inner" / "in.txt"), "inner");
  EXPECT_FALSE(fs::exists(work.parent_path() / "x.txt"));
}

TEST_F(RealAgentIntegration, UploadThroughALinkOutOfTheRootIsRefused) {
  const fs::path project = env_->work() / "linked";
  const fs::path outside = env_->dir_.path() / "outside";
  fs::create_directories(project);
  fs::create_directories(outside);
  // An upload that names no subdir goes to "uploads", so making that very name a link out of the
  // project sends the write through the link unless the node resolves it first.
  fs::create_symlink(outside, project / "uploads");
  auto a = admin_->call("POST",
                        "/api/nodes/" + node_ + "/files?directory=" +
                            platform::url::query_escape(project.string()) + "&name=escape.txt",
                        "payload");
  // Any status but 200 counts as a refusal. The file check after it matters as much, because an
  // error could still be answered after the bytes were written.
  EXPECT_NE(a.status, 200) << a.body;
  EXPECT_FALSE(fs::exists(outside / "escape.txt"));
}

// An agent that stops with many terminals open ends each with exactly one "pty.exit", while
// its readers and its closes race.
class TerminalsAtStop : public AssemblyTest {};

// The test stops the agent, which would leave the shared assembly useless to the others, so it
// runs on a fixture of its own.
TEST_F(TerminalsAtStop, EachOpenTerminalEndsWithOneExit) {
  constexpr int kTerminals = 50;
  Browser admin(base_);
  ASSERT_EQ(admin.call("POST", "/api/auth/login", fmt::format(R"({{"email":"admin","password":{}}})", q(kAdminPassword)))
                .status,
            200);
  std::string node;
  // The predicate does double duty: it ends the polling and stores the id it found. If several
  // nodes are connected the last one in the list is taken, and if none turns up `node` stays empty
  // for the assertion below.
  poll(admin, "/api/nodes", [&](const Browser::Answer& a) {
    const auto* arr = a.json.is_array() ? &a.json : nullptr;
    if (arr == nullptr && a.json.is_object()) arr = a.json.as_object().if_contains("nodes");
    if (arr == nullptr || !arr->is_array()) return false;
    for (const auto& n : arr->as_array()) {
      if (n.at("connected").as_bool()) node = std::string(n.at("id").as_string());
    }
    return !node.empty();
  });
  ASSERT_FALSE(node.empty());
  ASSERT_EQ(admin.call("POST", "/api/nodes/" + node + "/claim").status, 200);
  auto session = admin.call("POST", "/api/sessions", fmt::format(R"({{"node_id":{},"directory":{}}})", q(node), q(work().string())));
  ASSERT_EQ(session.status, 200) << session.body;
  const std::string sid = session.str("id");

  platform::IoRuntime io(1);
  // Holding the sockets keeps the terminals open until the agent stops. They are declared after
  // `io`, so they are destroyed before it.
  std::vector<WebSocketConn> sockets;
  std::map<std::string, int> exits;
  for (int i = 0; i < kTerminals; ++i) {
    auto created = admin.call("POST", "/api/sessions/" + node + "/" + sid + "/pty",
                              fmt::format(R"({{"directory":{},"command":"/bin/cat"}})", q(work().string())));
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string pty = created.str("id");
    // Entered with zero at once, so that a terminal whose exit never arrives shows up below as 0
    // instead of being absent from the map.
    exits[pty] = 0;
    platform::WebSocketDialOptions d;
    d.headers.emplace_back("Cookie", admin.cookie());
    auto ws = platform::dial_websocket(io, Context::background(),
                                       fmt::format("ws://{}/api/pty/{}/{}/{}/ws", base_.substr(7), node, sid, pty), d);
    ASSERT_TRUE(ws) << ws.error().message();
    const std::string word = "w" + std::to_string(i);
    // No newline is sent: the terminal itself echoes typed characters, so the word comes back
    // without cat having read a line. Seeing it proves that this terminal is live before the next
    // one is opened.
    ASSERT_TRUE(ws->write(Context::background(), WebSocketMessageType::Binary, word));
    Received r;
    ASSERT_TRUE(read_until(*ws, r, has_output(word))) << i << ": " << r.output;
    sockets.push_back(std::move(*ws));
  }

  cancel_agent_();
  // The events are counted after the agent has finished, because try_recv does not wait: the loop
  // below ends as soon as the queue is empty.
  ASSERT_EQ(agent_done_.wait_for(20s), std::future_status::ready);
  int others = 0;
  auto events = handler_->pty_events();
  while (auto ev = events.try_recv()) {
    if (ev->type != "pty.exit") continue;
    const auto data = boost::json::parse(ev->data.text);
    const std::string id(data.at("pty_id").as_string());
    // Looked up before counting, since exits[id] would insert an unknown id. Exits of terminals
    // this test did not open are tallied in `others`.
    if (exits.contains(id)) {
      ++exits[id];
    } else {
      ++others;
    }
  }
  // Zero means a lost exit, two means that a reader and a close both reported the same terminal.
  for (const auto& [id, n] : exits) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(others, 0);
}

}  // namespace
}  // namespace malvoss::e2e
