/*
 * Drives a Handler through its JSON methods with OpenCode and the supervisor replaced by in-memory
 * fakes, so replies, error texts and outgoing calls can be compared exactly. A Fixture ties the
 * parts together; FakeOpenCode logs calls as text lines, which tests empty with taken() between
 * steps. In the terminal tests output is pushed into a shared FakeTerminal, carried to the handler
 * by a reader thread and taken out again as events from pty_events(), so those checks poll.
 * Confinement and file tests use real directories and links on disk.
 */
#include "agentd/handler/handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/json/value.hpp>

#include "platform/text/encoding.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::agentd::handler {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// ---- Fakes ----

class FakeTerminal final : public TerminalConnection {
 public:
  // Read through Shared below, on a thread of the test's own.
  void read_each(Context, std::function<bool(Message&&)>, std::function<void(std::optional<Error>)>) override {}
  // Wakes a waiting reader, whose read then fails. Output still queued is given up, because read
  // looks at closed_ first. Closing twice does no harm.
  Status close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  // Blocks until there is output, a close, a drop or the end of the context. A close wins over
  // queued output; after a drop the queued output is still handed out first, and only then does
  // read fail.
  Result<Message> read(const Context& ctx) {
    std::unique_lock lk(mu_);
    while (!closed_ && outputs_.empty() && !drop_) {
      if (ctx.done()) return platform::fail(*ctx.err());
      // The end of a context does not notify cv_, so the wait is cut into 5 ms steps and ctx is
      // looked at again after each.
      cv_.wait_for(lk, std::chrono::milliseconds(5));
    }
    if (closed_ || (outputs_.empty() && drop_)) return platform::fail("read opencode terminal: connection dropped");
    Message m{2, std::move(outputs_.front())};
    outputs_.pop_front();
    return m;
  }
  Status resize(const Context&, oc::TerminalSize size) override {
    std::lock_guard lk(mu_);
    sizes.push_back(size);
    return {};
  }
  Status write_input(const Context&, const std::string& data) override {
    std::lock_guard lk(mu_);
    inputs.push_back(data);
    return {};
  }
  void output(std::string data) {
    std::lock_guard lk(mu_);
    outputs_.push_back(std::move(data));
    cv_.notify_all();
  }
  // Plays a lost connection. closed_ stays false, so a test can still tell whether the handler
  // closed the terminal itself.
  void drop() {
    std::lock_guard lk(mu_);
    drop_ = true;
    cv_.notify_all();
  }
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Written under mu_ but read by the tests without it, which works because they read only after
  // the write or resize call has returned.
  std::vector<std::string> inputs;
  std::vector<oc::TerminalSize> sizes;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> outputs_;
  bool closed_ = false;
  bool drop_ = false;
};

// Answers with canned values; the public fields are the settings a test changes between calls.
// Calls may come from several threads at once, as with concurrent prompts or parallel closes, so
// the log has its own mutex.
class FakeOpenCode final : public OpenCodeAPI {
 public:
  std::mutex mu;
  std::vector<std::string> calls;  // "op arg1 arg2 ..."
  // The receipt repeats the text, so a test can tell which prompt an answer belongs to.
  std::function<Result<std::string>(const std::string&, const std::string&)> on_prompt =
      [](const std::string&, const std::string& text) -> Result<std::string> { return "receipt-" + text; };
  std::vector<oc::PermissionRequest> permissions;
  // The id the next created terminal gets. A test that wants several terminals changes it before
  // each create.
  std::string terminal_id = "pty1";
  bool connect_fails = false;
  // All connections lead to this one terminal, whichever id was asked for.
  std::shared_ptr<FakeTerminal> terminal = std::make_shared<FakeTerminal>();
  // Keeps the full requests, because the line in calls holds only the session id.
  std::vector<oc::CreateTerminalRequest> created;
  oc::FileContent file{"hello", "text/plain", 5, false};

  // The lock is released before on_prompt or on_close runs, so a hook that blocks does not hold up
  // other calls.
  void record(std::string c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
  }
  // Reads and empties the log under one lock, so a call recorded at the same moment is either in
  // this result or in the next.
  std::vector<std::string> taken() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }

  Result<oc::Capabilities> capabilities(const Context&, const std::string& d) override {
    record("capabilities " + d);
    return oc::Capabilities{};
  }
  std::function<Status(const Context&)> on_close;  // runs after the call is recorded
  // The hook gets the handler's own context, so it can wait for the handler's deadline.
  Status close_persistent_terminal(const Context& ctx, const std::string& id) override {
    record("close_terminal " + id);
    return on_close ? on_close(ctx) : Status{};
  }
  Result<std::unique_ptr<TerminalConnection>> connect_persistent_terminal(const Context&, const std::string& id) override {
    record("connect " + id);
    // The attempt is recorded first, so a refused connection still shows in the log.
    if (connect_fails) return platform::fail("dial opencode terminal: refused");
    // The manager owns what it gets; the test keeps watching through the shared fake.
    struct Shared final : TerminalConnection {
      std::shared_ptr<FakeTerminal> t;
      Status close() override { return t->close(); }
      // Returns at once and reads on a thread of its own. The sink is called there for each
      // message, and done once at the end: with the error when a read fails, with nullopt when the
      // sink returns false.
      void read_each(Context ctx, std::function<bool(Message&&)> sink,
                     std::function<void(std::optional<Error>)> done) override {
        // Captures the shared terminal and not this, since the detached thread may outlive the
        // Shared object that its owner destroys.
        std::thread([t = t, ctx, sink = std::move(sink), done = std::move(done)] {
          for (;;) {
            auto m = t->read(ctx);
            if (!m) return done(m.error());
            if (!sink(std::move(*m))) return done(std::nullopt);
          }
        }).detach();
      }
      Status resize(const Context& ctx, oc::TerminalSize s) override { return t->resize(ctx, s); }
      Status write_input(const Context& ctx, const std::string& d) override { return t->write_input(ctx, d); }
    };
    auto s = std::make_unique<Shared>();
    s->t = terminal;
    return std::unique_ptr<TerminalConnection>(std::move(s));
  }
  Result<oc::PersistentTerminal> create_persistent_terminal(const Context&, const std::string& sid,
                                                            const oc::CreateTerminalRequest& req) override {
    record("create_terminal " + sid);
    created.push_back(req);
    oc::PersistentTerminal t;
    // Returns the id set by the test and the size asked for; the other fields keep their defaults.
    t.id = terminal_id;
    t.size = req.size;
    return t;
  }
  Result<oc::Session> create_session(const Context&, const std::string& d) override {
    record("create_session " + d);
    return oc::Session{.id = "s1", .directory = d};
  }
  Status delete_session(const Context&, const std::string& s) override {
    record("delete_session " + s);
    return {};
  }
  Result<oc::InterruptResult> interrupt(const Context&, const std::string& s, bool resume) override {
    record("interrupt " + s + (resume ? " true" : " false"));
    return oc::InterruptResult{true};
  }
  Result<std::vector<oc::Session>> list_child_sessions(const Context&, const std::string& s, const std::string& d) override {
    record("children " + s + " " + d);
    return std::vector<oc::Session>{};
  }
  Result<std::vector<oc::FileInfo>> list_files(const Context&, const std::string& d, const std::string& p) override {
    // The brackets make an empty path visible in the log, as "[]".
    record("list_files " + d + " [" + p + "]");
    return std::vector<oc::FileInfo>{{"a.txt", "file"}};
  }
  Result<std::vector<oc::PermissionRequest>> list_permissions(const Context&, const std::string& s) override {
    record("permissions " + s);
    // Returns the full list whatever session was asked for, so any narrowing seen in a reply was
    // done by the handler.
    return permissions;
  }
  Result<std::vector<oc::Project>> list_projects(const Context&) override {
    record("projects");
    return std::vector<oc::Project>{};
  }
  Result<std::vector<oc::Session>> list_sessions(const Context&, const std::string& d) override {
    record("sessions " + d);
    return std::vector<oc::Session>{};
  }
  Result<oc::MessagePage> messages(const Context&, const std::string& s, int limit, const std::string& c) override {
    // The cursor comes last, so a call without one leaves a trailing space: "messages s 200 ".
    record(fmt::format("messages {} {} {}", s, limit, c));
    return oc::MessagePage{};
  }
  Result<std::string> prompt(const Context&, const std::string& s, const std::string& text) override {
    record("prompt " + s + " " + text);
    return on_prompt(s, text);
  }
  Result<oc::FileContent> read_file(const Context&, const std::string& d, const std::string& p, std::int64_t max) override {
    // The same file is returned for every path; the logged limit is what shows how the handler
    // adjusted max_bytes.
    record(fmt::format("read_file {} {} {}", d, p, max));
    return file;
  }
  Status rename_session(const Context&, const std::string& s, const std::string& t) override {
    record("rename " + s + " [" + t + "]");
    return {};
  }
  Status reply_permission(const Context&, const std::string& s, const std::string& p, const std::string& d,
                          const std::string& m) override {
    record("reply " + s + " " + p + " " + d + " [" + m + "]");
    return {};
  }
  // Not recorded. The resize test looks at FakeTerminal::sizes, which the attached connection
  // fills.
  Status resize_persistent_terminal(const Context&, const std::string&, oc::TerminalSize) override { return {}; }
  Result<std::vector<oc::FileDiff>> session_diff(const Context&, const std::string& s, const std::string& f,
                                                 const std::string& t, int c) override {
    record(fmt::format("diff {} [{}] [{}] {}", s, f, t, c));
    return std::vector<oc::FileDiff>{};
  }
};

// Keeps no state: status reports a stopped service even after ensure. restart fails every time, so
// a test can check that the handler passes the supervisor's error on unchanged.
class FakeSupervisor final : public SupervisorAPI {
 public:
  Result<supervisor::ServiceStatus> ensure(const Context&) override {
    return supervisor::ServiceStatus{true, "managed", "http://127.0.0.1:4096"};
  }
  Status restart(const Context&) override { return platform::fail("agentd: stop opencode service: busy"); }
  supervisor::ServiceStatus status() override { return {false, "", "http://127.0.0.1:4096"}; }
  Status stop(const Context&) override { return {}; }
};

struct Fixture {
  // Shared with the handler, so the test can change settings and read the log while the handler
  // uses the same object.
  std::shared_ptr<FakeOpenCode> oc = std::make_shared<FakeOpenCode>();
  std::unique_ptr<Handler> h;
  explicit Fixture(HandlerOptions o = {}) {
    // A fixed name keeps node.info the same on every machine; a hostname given by the test is left
    // alone.
    if (!o.hostname) o.hostname = [] { return std::string("box"); };
    h = std::make_unique<Handler>(oc, std::make_shared<FakeSupervisor>(), std::move(o));
  }
  Result<json::RawJson> call(std::string_view method, std::string_view params = "") {
    return h->handle(Context::background(), method, params);
  }
};

// Gives "" after a failure, so the caller's comparison usually fails too and the output shows both
// the error and the expected text.
std::string ok(const Result<json::RawJson>& r) {
  EXPECT_TRUE(r) << r.error().message();
  return r ? r->text : "";
}

// The counterpart of ok: an unexpected success is reported here and gives "".
std::string err(const Result<json::RawJson>& r) {
  EXPECT_FALSE(r);
  return r ? "" : r.error().message();
}

// ---- Method dispatch ----

TEST(Handler, MethodChecks) {
  // A real directory as the root, so rows can name paths inside it, while /etc stands for one
  // outside.
  auto root = testing::TempDir::create("handler");
  ASSERT_TRUE(root);
  const std::string w = root->path().string();
  Fixture f(HandlerOptions{.workspace_roots = {w}});

  // Each row fixes the outgoing call as well as the answer, so a refused request must also leave
  // OpenCode alone.
  struct Case {
    std::string method;
    std::string params;
    std::string want_error;  // "" = success
    std::string want_call;   // the OpenCode call made, "" = none
  };
  // Keys match in any case and ids and titles are trimmed, but a decision must be lower case.
  // Message limits of -5, 500 and 3000000000 all become 200, while 50 is kept. A diff context of
  // 5000000000 becomes 2147483647, the largest int, instead of wrapping round.
  const std::vector<Case> cases = {
      {"Node.Info", "", R"(agentd: unknown method "Node.Info")", ""},
      {"session.delete", "", "session.delete: session_id is required", ""},
      {"session.delete", "null", "session.delete: session_id is required", ""},
      {"session.delete", "[1]", "decode session.delete params: ", ""},
      {"session.rename", R"({"session_id":"s","title":"   "})", "session.rename: title is required", ""},
      {"session.rename", R"({"SESSION_ID":"s","title":" T "})", "", "rename s [T]"},
      {"session.children", R"({"session_id":"  p1 "})", "", "children p1 "},
      {"session.children", R"({"session_id":" "})", "session.children: session_id is required", ""},
      {"session.messages", R"({"session_id":"s","limit":-5})", "", "messages s 200 "},
      {"session.messages", R"({"session_id":"s","limit":500})", "", "messages s 200 "},
      {"session.messages", R"({"session_id":"s","limit":50,"cursor":"c"})", "", "messages s 50 c"},
      // The control plane sends 64-bit integers; beyond int they are clamped, not refused.
      {"session.messages", R"({"session_id":"s","limit":3000000000})", "", "messages s 200 "},
      {"session.diff", "{}", "session.diff: session_id is required", ""},
      {"session.diff", R"({"session_id":"s"})", "session.diff: directory is required", ""},
      {"session.diff", R"({"session_id":"s","directory":"/etc"})", "directory is outside workspace_roots", ""},
      {"session.diff", R"({"session_id":"s","directory":")" + w + R"(","context":3})", "", "diff s [] [] 3"},
      {"session.diff", R"({"session_id":"s","directory":")" + w + R"(","context":5000000000})", "",
       "diff s [] [] 2147483647"},
      {"session.interrupt", R"({"session_id":"s"})", "", "interrupt s false"},
      {"permission.reply", R"({"decision":"Once"})", "permission.reply: decision must be once, always or reject", ""},
      {"permission.reply", R"({"session_id":"s","permission_id":"p","decision":"reject"})", "", "reply s p reject []"},
      {"capabilities.list", "{}", "", "capabilities "},
      {"session.list", R"({"directory":""})", "", "sessions "},
      {"session.list", R"({"directory":"/etc"})", "directory is outside workspace_roots", ""},
      {"session.create", "{}", "directory is required when workspace_roots is configured", ""},
      {"session.create", R"({"directory":")" + w + R"(/new/app"})", "", "create_session " + w + "/new/app"},
      {"session.prompt", R"({"session_id":"s","text":"x"})", "idempotency_key is required", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    // Clears what the row before left in the log.
    f.oc->taken();
    auto r = f.call(c.method, c.params);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      // Only the start is compared, because a decode error goes on with the parser's own words.
      EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.want_error));
    }
    auto calls = f.oc->taken();
    if (c.want_call.empty()) {
      // calls.front() is evaluated only when the check fails, which is when the list has an entry.
      EXPECT_TRUE(calls.empty()) << calls.front();
    } else {
      EXPECT_EQ(calls, std::vector<std::string>{c.want_call});
    }
  }
  auto unknown = f.call("x.y");
  ASSERT_FALSE(unknown);
  // Callers can recognise this error by its kind and need not read the text.
  EXPECT_TRUE(unknown.error().is(ErrUnknownMethod));

  EXPECT_EQ(ok(f.call("node.info")), R"({"node_name":"box","os":"linux","arch":"amd64","agent_version":"0.1.0",)"
                                     R"("workspace_roots":[")" + w + R"("]})");
  // Without configured roots the field is an empty array and neither null nor missing.
  EXPECT_EQ(ok(Fixture().call("node.info")), R"({"node_name":"box","os":"linux","arch":"amd64","agent_version":"0.1.0",)"
                                             R"("workspace_roots":[]})");
  EXPECT_EQ(ok(f.call("opencode.status")), R"({"Running":false,"Mode":"","BaseURL":"http://127.0.0.1:4096"})");
  EXPECT_EQ(ok(f.call("opencode.start")), R"({"Running":true,"Mode":"managed","BaseURL":"http://127.0.0.1:4096"})");
  EXPECT_EQ(err(f.call("opencode.restart")), "agentd: stop opencode service: busy");
  EXPECT_EQ(ok(f.call("opencode.stop")), "") << "no result: sent as null";
  // Compare permission.list, whose empty answer is [] and not null.
  EXPECT_EQ(ok(f.call("session.list", "{}")), "null") << "an empty listing is null";
}

TEST(Handler, PermissionListFilter) {
  Fixture f;
  // p1 and p3 have an empty list and an empty message, and both fields are left out of the reply
  // below. The fake returns all three entries for any session, so picking out s1 is the handler's
  // work.
  f.oc->permissions = {{"p1", "s1", "bash", {}, ""}, {"p2", "s2", "edit", {"a"}, "m"}, {"p3", "s1", "x", {}, ""}};
  EXPECT_EQ(ok(f.call("permission.list", R"({"session_id":"none"})")), "[]");
  EXPECT_EQ(ok(f.call("permission.list", R"({"session_id":"s1"})")),
            R"([{"id":"p1","sessionID":"s1","action":"bash"},{"id":"p3","sessionID":"s1","action":"x"}])");
  // Without a session id nothing is filtered, so the entry of s2 is there too.
  EXPECT_THAT(ok(f.call("permission.list")), HasSubstr(R"("id":"p2")"));
  // The session goes to OpenCode, which keeps requests per directory and lists a session's own.
  EXPECT_EQ(f.oc->taken()[1], "permissions s1");
}

TEST(Handler, ProjectNames) {
  auto root = testing::TempDir::create("projects");
  ASSERT_TRUE(root);
  Fixture f(HandlerOptions{.workspace_roots = {root->path().string()}});
  struct Case {
    std::string name;
    std::string want_error;
  };
  // The names go into JSON text as they stand, so a doubled backslash here is one JSON escape:
  // a\\b in the request decodes to a\b. The bounds are tested on both sides: 64 characters pass
  // and 65 do not; U+007F is refused but U+0085 is accepted.
  const std::vector<Case> cases = {
      {"", "project.create: name is required"},
      {"..", "project.create: name must not be . or .."},
      {".hidden", "project.create: name must not start with ."},
      {"a/b", "project.create: name must not contain path separators"},
      {"a\\\\b", "project.create: name must not contain path separators"},
      {std::string(65, 'x'), "project.create: name is too long"},
      {"tab\\there", "project.create: name must not contain control characters"},
      {"del\\u007f", "project.create: name must not contain control characters"},
      {std::string(64, 'y'), ""},
      {"c1\\u0085ok", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.call("project.create", R"({"name":")" + c.name + R"("})");
    if (c.want_error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      EXPECT_EQ(err(r), c.want_error);
    }
  }
  // The blanks round the name are cut before the directory is made, so "  demo " and "demo" are
  // the same project.
  EXPECT_EQ(ok(f.call("project.create", R"({"name":"  demo "})")),
            R"({"canonical":")" + (root->path() / "demo").string() + R"("})");
  EXPECT_TRUE(fs::is_directory(root->path() / "demo"));
  // An existing directory is an error and is not taken over as the new project.
  EXPECT_EQ(err(f.call("project.create", R"({"name":"demo"})")), "project.create: directory already exists");
  EXPECT_EQ(err(Fixture().call("project.create", R"({"name":"demo"})")), "project.create: no workspace root configured");
}

// ---- Idempotent prompts ----

TEST(Handler, PromptIdempotency) {
  // The test moves this clock itself, so ten minutes pass without waiting. It is declared before
  // the fixture because the handler keeps using it through a pointer.
  platform::ManualClock clock;
  Fixture f(HandlerOptions{.clock = &clock});
  auto prompt = [&](const std::string& sid, const std::string& key, const std::string& text) {
    return f.call("session.prompt", R"({"session_id":")" + sid + R"(","idempotency_key":")" + key +
                                        R"(","text":")" + text + R"(","model":"a/b"})");
  };
  EXPECT_EQ(ok(prompt("s", "k", "one")), R"("receipt-one")");
  // The text differs but the key does not: the stored receipt is chosen by session and key alone,
  // and "two" never reaches OpenCode.
  EXPECT_EQ(ok(prompt("s", "k", "two")), R"("receipt-one")") << "stored receipt, no second call";
  EXPECT_EQ(f.oc->taken().size(), 1u);
  EXPECT_EQ(ok(prompt("other", "k", "x")), R"("receipt-x")") << "the session id is part of the key";
  // Exactly ten minutes, so the receipt no longer counts once its age reaches the limit.
  clock.advance(std::chrono::minutes(10));
  EXPECT_EQ(ok(prompt("s", "k", "three")), R"("receipt-three")") << "after 10 minutes, prompted again";

  // n lives inside the lambda: the first call fails and every later one succeeds.
  f.oc->on_prompt = [n = 0](const std::string&, const std::string& t) mutable -> Result<std::string> {
    if (n++ == 0) return platform::fail("opencode POST /x: status 500");
    return "r-" + t;
  };
  f.oc->taken();
  EXPECT_EQ(err(prompt("s", "fail", "a")), "opencode POST /x: status 500");
  EXPECT_EQ(ok(prompt("s", "fail", "b")), R"("r-b")") << "a failure stores nothing";
  // Both calls reached OpenCode, so the failed one was not answered from the store the second
  // time.
  EXPECT_EQ(f.oc->taken().size(), 2u);

  // Concurrent requests with one key make one call; the waiter gets the first one's receipt.
  std::promise<void> entered;
  std::promise<void> release;
  // std::function needs a callable that can be copied. A shared_future can be, a plain future
  // cannot.
  auto release_f = release.get_future().share();
  f.oc->on_prompt = [&entered, release_f](const std::string&, const std::string& t) -> Result<std::string> {
    entered.set_value();
    release_f.wait();
    return "slow-" + t;
  };
  auto first = std::async(std::launch::async, [&] { return prompt("s", "c", "1"); });
  // The second request starts only when the first is known to be in progress, so the receipt must
  // be slow-1.
  entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return prompt("s", "c", "2"); });
  // Gives the second request time to start waiting on the first. Should it come later, it finds
  // the stored receipt and the checks still hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release.set_value();
  EXPECT_EQ(ok(first.get()), R"("slow-1")");
  EXPECT_EQ(ok(second.get()), R"("slow-1")");
  EXPECT_EQ(f.oc->taken().size(), 1u) << "one call for the concurrent pair";
}

// ---- Confinement and files ----

struct Tree {
  // Owns the whole tree on disk; the strings below only name places in it.
  testing::TempDir tmp;
  std::string root, outside;
  // Lays out a workspace ws with app/sub, next to a directory named outside. Links lead from ws to
  // outside, to a target that does not exist, and from app to a single file in outside; ws-link is
  // a second name for ws.
  static Tree make() {
    auto t = testing::TempDir::create("confine");
    EXPECT_TRUE(t);
    Tree tree{std::move(*t), "", ""};
    tree.root = (tree.tmp.path() / "ws").string();
    tree.outside = (tree.tmp.path() / "outside").string();
    fs::create_directories(tree.root + "/app/sub");
    fs::create_directories(tree.outside);
    fs::create_symlink(tree.outside, tree.root + "/link");
    // The target is never made. A write that followed this link would create it, and the write
    // test looks for that.
    fs::create_symlink(tree.tmp.path() / "nowhere", tree.root + "/dangling");
    fs::create_symlink(tree.root, tree.tmp.path() / "ws-link");
    std::ofstream(tree.outside + "/secret") << "s";
    fs::create_symlink(tree.outside + "/secret", tree.root + "/app/to-secret");
    return tree;
  }
};

TEST(Confinement, DirectoriesAndPathsWithLinks) {
  auto t = Tree::make();
  // The root is configured by its link name while many rows use the real one, so the handler has
  // to compare resolved paths.
  Fixture f(HandlerOptions{.workspace_roots = {(t.tmp.path() / "ws-link").string()}});
  const std::string ws = t.root;
  const std::string via = (t.tmp.path() / "ws-link").string();

  struct Dir {
    std::string dir;
    std::string want;  // "" passes
  };
  // Directories that do not exist yet pass as long as their existing part leads inside. The row
  // with "-other" begins with the same characters as the root but is a sibling, so comparing plain
  // text prefixes would wrongly let it in.
  for (const auto& c : std::vector<Dir>{{ws, ""},
                                        {via + "/app", ""},
                                        {ws + "/not/yet", ""},
                                        {ws + "-other", "directory is outside workspace_roots"},
                                        {via + "/link", "directory is outside workspace_roots"},
                                        {via + "/link/new", "directory is outside workspace_roots"},
                                        {via + "/dangling/new", "directory is outside workspace_roots"},
                                        // The resolved form of the root, through an in-root link,
                                        // with a tail that does not exist yet.
                                        {ws + "/link/new", "directory is outside workspace_roots"},
                                        {ws + "/link/new/deeper", "directory is outside workspace_roots"},
                                        {ws + "/dangling/new", "directory is outside workspace_roots"},
                                        {ws + "/app/to-secret/new", "directory is outside workspace_roots"}}) {
    SCOPED_TRACE(c.dir);
    auto s = f.h->confine_directory(c.dir);
    EXPECT_EQ(s ? "" : s.error().message(), c.want);
  }

  struct Path {
    std::string path;
    std::string want;  // the target, or the error
  };
  const std::string app = via + "/app";
  // The two errors tell two cases apart: ".." leaves the directory by its spelling, to-secret only
  // once the link is followed. Accepted paths are tidied, so sub/../x.txt becomes x.txt, but keep
  // the ws-link name they were given. An absolute path inside the directory is accepted too.
  for (const auto& c : std::vector<Path>{{"..", "path is outside the workspace directory"},
                                         {"sub/../x.txt", app + "/x.txt"},
                                         {app + "/sub/y", app + "/sub/y"},
                                         {"to-secret", "path resolves outside the workspace directory"},
                                         {"new/file.txt", app + "/new/file.txt"}}) {
    SCOPED_TRACE(c.path);
    auto r = f.h->confine_path(app, c.path);
    EXPECT_EQ(r ? *r : r.error().message(), c.want);
  }
}

TEST(Confinement, FileWriteThroughLinksLosesNothing) {
  auto t = Tree::make();
  Fixture f(HandlerOptions{.workspace_roots = {t.root}});
  // aGk= is base64 for "hi". Unless extra names an encoding, these requests carry none.
  auto write = [&](const std::string& dir, const std::string& path, const std::string& extra = "") {
    return f.call("file.write", R"({"directory":")" + dir + R"(","path":")" + path + R"(","content":"aGk=")" + extra + "}");
  };
  EXPECT_EQ(err(write(t.root, "link/new.txt")), "path resolves outside the workspace directory");
  EXPECT_EQ(err(write(t.root, "dangling/new.txt")), "path resolves outside the workspace directory");
  // Here the directory itself leads outside, so it is refused before the path is looked at, with
  // the other error.
  EXPECT_EQ(err(write(t.root + "/link", "x.txt")), "directory is outside workspace_roots");
  // The error alone is not enough: nothing may have been created before the request was refused.
  EXPECT_FALSE(fs::exists(t.outside + "/new.txt"));
  EXPECT_FALSE(fs::exists(t.tmp.path() / "nowhere"));
  // A root configured through a link, a directory named in its resolved form through the
  // in-root link: nothing is made outside.
  Fixture via(HandlerOptions{.workspace_roots = {(t.tmp.path() / "ws-link").string()}});
  EXPECT_EQ(err(via.call("file.write", R"({"directory":")" + t.root + R"(/link/made","path":"x.txt","content":"aGk="})")),
            "directory is outside workspace_roots");
  // The write makes missing parent directories, so a check done after that step would leave this
  // one behind.
  EXPECT_FALSE(fs::exists(t.outside + "/made"));

  // a/b did not exist and is made on the way. The size counts decoded bytes, two for "hi".
  EXPECT_EQ(ok(write(t.root, "a/b/c.txt", R"(,"encoding":"base64")")), R"({"path":"a/b/c.txt","size":2})");
  std::ifstream in(t.root + "/a/b/c.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hi");
  // Only the lower-case name switches decoding on. "BASE64" is not recognised, so the four
  // characters aGk= are stored as they are.
  EXPECT_EQ(ok(write(t.root, "lit.txt", R"(,"encoding":"BASE64")")), R"({"path":"lit.txt","size":4})");
  EXPECT_EQ(err(f.call("file.write", R"({"directory":")" + t.root + R"(","path":"bad.txt","content":"%%","encoding":"base64"})")),
            "file.write: decode content: illegal base64 data at input byte 0");
  // The content is decoded before the file is opened, so bad input leaves no empty file.
  EXPECT_FALSE(fs::exists(t.root + "/bad.txt"));
  EXPECT_EQ(err(f.call("file.write", R"({"directory":")" + t.root + R"(","path":"  "})")), "file.write: path is required");
}

TEST(Files, ReadAndList) {
  auto t = Tree::make();
  Fixture f(HandlerOptions{.workspace_roots = {t.root}});
  // No directory is given, so the configured root is used. The limit of 10000000 is lowered to
  // 4194304; below, 0 becomes 524288 and 100 is kept.
  EXPECT_EQ(ok(f.call("file.read", R"({"path":"app/x.txt","max_bytes":10000000})")),
            R"({"path":"app/x.txt","encoding":"utf-8","content":"hello","size":5,"truncated":false})");
  EXPECT_EQ(f.oc->taken().back(), "read_file " + t.root + " app/x.txt 4194304");
  (void)f.call("file.read", R"({"path":"x","max_bytes":0})");
  EXPECT_EQ(f.oc->taken().back(), "read_file " + t.root + " x 524288");
  (void)f.call("file.read", R"({"path":"x","max_bytes":100})");
  EXPECT_EQ(f.oc->taken().back(), "read_file " + t.root + " x 100");
  EXPECT_EQ(err(f.call("file.read", R"({"path":"   "})")), "file.read: path is required");
  // With no root to fall back on, a directory has to be given.
  EXPECT_EQ(err(Fixture().call("file.read", R"({"path":"x"})")), "file.read: directory is required");

  // The length is passed because the literal would otherwise end at its zero byte. A zero byte
  // makes the handler answer in base64: the three bytes become YQBi.
  f.oc->file.data = std::string("a\0b", 3);
  EXPECT_THAT(ok(f.call("file.read", R"({"path":"x"})")), HasSubstr(R"("encoding":"base64","content":"YQBi")"));
  // Two bytes of a three-byte UTF-8 character. A read limit can cut text like this; the piece is
  // not valid UTF-8, so it is sent as base64 and the bytes survive.
  f.oc->file.data = "\xe4\xb8";  // text cut inside a character
  EXPECT_THAT(ok(f.call("file.read", R"({"path":"x"})")), HasSubstr(R"("encoding":"base64")"));

  f.oc->taken();
  EXPECT_EQ(ok(f.call("file.list", R"({"directory":")" + t.root + R"(/app"})")), R"([{"path":"a.txt","type":"file"}])");
  EXPECT_EQ(f.oc->taken().back(), "list_files " + t.root + "/app []");
  (void)f.call("file.list", R"({"directory":")" + t.root + R"(","path":"app/sub"})");
  EXPECT_EQ(f.oc->taken().back(), "list_files " + t.root + " [app/sub]");
  // Unlike file.read, listing does not fall back to the configured root.
  EXPECT_EQ(err(f.call("file.list", "{}")), "file.list: directory is required");
}

TEST(Files, Recent) {
  auto tmp = testing::TempDir::create("recent");
  ASSERT_TRUE(tmp);
  const fs::path d = tmp->path() / "build";  // the starting directory may carry a skipped name
  // Makes a one-byte file with a chosen modification time, so the order of results does not depend
  // on how fast the test runs.
  auto make = [&](const std::string& rel, std::int64_t mtime) {
    fs::create_directories((d / rel).parent_path());
    std::ofstream(d / rel) << "x";
    struct utimbuf tb {static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
    ::utime((d / rel).c_str(), &tb);
  };
  // The files at 5000 are the newest but lie under node_modules, .git and a nested build, which
  // are skipped. Build with a capital is another name and is searched.
  make("a.txt", 1000);
  make("Build/b.txt", 3000);
  make("node_modules/m.js", 5000);
  make("src/.git/HEAD", 5000);
  make("src/build/out", 5000);
  make("src/c.txt", 2000);
  for (int i = 0; i < 70; ++i) make(fmt::format("many/f{:02}", i), 100 + i);
  Fixture f(HandlerOptions{.workspace_roots = {tmp->path().string()}});
  auto list = [&](const std::string& extra) {
    return ok(f.call("file.recent", R"({"directory":")" + d.string() + "\"" + extra + "}"));
  };
  // since includes its own value, so the file at 2000 is listed. Newest comes first, and paths are
  // relative to the directory asked for.
  EXPECT_EQ(list(R"(,"since":2000,"limit":5)"),
            R"([{"path":"Build/b.txt","size":1,"mod_time":3000},{"path":"src/c.txt","size":1,"mod_time":2000}])");
  auto all = json::parse(list(R"(,"limit":500)"));
  ASSERT_TRUE(all);
  // A limit of 500 is out of range and gives 60 entries, not the largest allowed number. With 200
  // all 73 appear: the 70 files made in the loop plus a.txt, Build/b.txt and src/c.txt.
  EXPECT_EQ(all->as_array().size(), 60u);
  EXPECT_EQ(json::parse(list(R"(,"limit":200)"))->as_array().size(), 73u);
  // A directory that is inside the root but does not exist gives an empty list, not an error.
  EXPECT_EQ(ok(f.call("file.recent", R"({"directory":")" + tmp->path().string() + R"(/missing"})")), "[]");
}

// ---- Terminals ----

std::vector<protocol::Event> drain(Handler& h) {
  // Takes what is queued at this moment and does not wait. Output comes from a reader thread, so
  // tests expecting it call this inside wait_until.
  std::vector<protocol::Event> out;
  while (auto e = h.pty_events().try_recv()) out.push_back(std::move(*e));
  return out;
}

// Up to 2000 tries, 2 ms apart, so about 4 seconds. The condition runs many times: one that drains
// events has to collect them, or those taken in an earlier try are lost.
bool wait_until(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST(Terminals, CreateAttachStreamClose) {
  auto tmp = testing::TempDir::create("pty");
  ASSERT_TRUE(tmp);
  const std::string dir = tmp->path().string();
  Fixture f(HandlerOptions{.workspace_roots = {dir}});

  EXPECT_EQ(err(f.call("pty.create", R"({"directory":"x"})")), "pty.create: session_id is required");
  EXPECT_EQ(err(f.call("pty.create", R"({"session_id":"s"})")), "pty.create: directory is required");
  // One side out of range is enough. The rows were not given, so the message shows their default
  // of 24.
  EXPECT_EQ(err(f.call("pty.create", R"({"session_id":"s","directory":")" + dir + R"(","cols":1001})")),
            "invalid terminal size 1001x24");
  auto created = f.call("pty.create", R"({"session_id":"s","directory":")" + dir + R"("})");
  EXPECT_THAT(ok(created), HasSubstr(R"("id":"pty1")"));
  // A reference into the vector, good only until the next create adds an entry.
  const auto& req = f.oc->created.back();
  // The same choice as the handler's default: $SHELL when set and not empty, else /bin/sh.
  const char* shell = std::getenv("SHELL");
  EXPECT_EQ(req.command, shell && *shell ? shell : "/bin/sh");
  EXPECT_EQ(req.size.cols, 80);
  EXPECT_EQ(req.size.rows, 24);
  EXPECT_EQ(req.title, "Tovrin Terminal");
  // The form sent to OpenCode: empty args and env are written as [] and {}, not left out.
  EXPECT_EQ(*json::encode(req), R"({"command":")" + req.command + R"(","args":[],"cwd":")" + dir +
                                    R"(","title":"Tovrin Terminal","env":{},"size":{"cols":80,"rows":24}})");

  const std::string hi = platform::base64::Std.encode("hi");
  EXPECT_EQ(err(f.call("pty.write", R"({"pty_id":"pty1","data":")" + hi + R"("})")), "pty.write: terminal is not attached");
  // No terminal is called "nope", yet the decode error is reported: data is decoded before the id
  // is looked up.
  EXPECT_EQ(err(f.call("pty.write", R"({"pty_id":"nope","data":"%%"})")),
            "pty.write: decode data: illegal base64 data at input byte 0");
  // The limit applies to the decoded bytes: 65537 is one too many, and 65536 is accepted further
  // down. It is also checked before attachment, as this terminal is not attached yet.
  EXPECT_EQ(err(f.call("pty.write", R"({"pty_id":"pty1","data":")" + platform::base64::Std.encode(std::string(65537, 'a')) + R"("})")),
            "pty.write: data exceeds 64 KiB");
  EXPECT_EQ(err(f.call("pty.attach", R"({"pty_id":"zz"})")), R"(pty.attach: unknown pty "zz")");

  EXPECT_EQ(ok(f.call("pty.attach", R"({"pty_id":"pty1"})")), R"({"attached":true})");
  // Attaching again succeeds and changes nothing. A second connection would deliver all output
  // twice.
  EXPECT_EQ(ok(f.call("pty.attach", R"({"pty_id":"pty1"})")), R"({"attached":true})");
  EXPECT_EQ(f.oc->taken(), (std::vector<std::string>{"create_terminal s", "connect pty1"})) << "one connection, one pump";

  EXPECT_TRUE(f.call("pty.write", R"({"pty_id":"pty1","data":")" + platform::base64::Std.encode(std::string(65536, 'a')) + R"("})"));
  EXPECT_TRUE(f.call("pty.resize", R"({"pty_id":"pty1","cols":120,"rows":40})"));
  EXPECT_EQ(err(f.call("pty.resize", R"({"pty_id":"pty1","cols":0,"rows":10})")), "invalid terminal size 0x10");
  // One entry: the writes refused above never reached the terminal. The same holds for the size
  // 0x10 below.
  EXPECT_EQ(f.oc->terminal->inputs.size(), 1u);
  ASSERT_EQ(f.oc->terminal->sizes.size(), 1u);
  EXPECT_EQ(f.oc->terminal->sizes[0].cols, 120);

  f.oc->terminal->output("hi");
  std::vector<protocol::Event> events;
  ASSERT_TRUE(wait_until([&] {
    auto e = drain(*f.h);
    // Each drain empties the queue, so the events are gathered here across tries.
    events.insert(events.end(), e.begin(), e.end());
    return !events.empty();
  }));
  EXPECT_EQ(events[0].type, "pty.output");
  EXPECT_EQ(events[0].session_id, "s");
  EXPECT_EQ(events[0].data.text, R"({"pty_id":"pty1","data":"aGk="})");
  // The handler leaves the node id empty.
  EXPECT_EQ(events[0].node_id, "");

  EXPECT_TRUE(f.call("pty.close", R"({"pty_id":"pty1"})"));
  EXPECT_TRUE(f.call("pty.close", R"({"pty_id":"pty1"})")) << "unknown id: success";
  EXPECT_TRUE(f.oc->terminal->closed());
  // Closing also ends the reader's loop with an error. Neither that nor the second pty.close may
  // add another exit.
  auto exits = drain(*f.h);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].type, "pty.exit");
  EXPECT_EQ(exits[0].data.text, R"({"pty_id":"pty1"})");
  // Two pty.close requests, one call to OpenCode: after the first the id is no longer known.
  EXPECT_EQ(f.oc->taken(), (std::vector<std::string>{"close_terminal pty1"}));
}

TEST(Terminals, OutputInPiecesInOrder) {
  auto tmp = testing::TempDir::create("pty");
  ASSERT_TRUE(tmp);
  Fixture f;
  ASSERT_TRUE(f.call("pty.create", R"({"session_id":"s","directory":")" + tmp->path().string() + R"("})"));
  // Queued before the attach, as one message, so the pieces checked below are cut by the handler.
  f.oc->terminal->output(std::string(100000, 'z'));
  ASSERT_TRUE(f.call("pty.attach", R"({"pty_id":"pty1"})"));
  std::vector<std::size_t> sizes;
  ASSERT_TRUE(wait_until([&] {
    for (auto& e : drain(*f.h)) {
      auto v = json::parse(e.data.text);
      sizes.push_back(platform::base64::Std.decode(std::string(v->at("data").as_string()))->size());
    }
    return sizes.size() >= 4;
  }));
  // 3 x 32768 = 98304, and 100000 - 98304 leaves 1696. The sizes are of the bytes before base64.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{32768, 32768, 32768, 1696}));
}

TEST(Terminals, FaultsCloseWithOneExit) {
  auto tmp = testing::TempDir::create("pty");
  ASSERT_TRUE(tmp);
  const std::string create = R"({"session_id":"s","directory":")" + tmp->path().string() + R"("})";
  {
    SCOPED_TRACE("failed connection: the terminal is gone");
    Fixture f;
    f.oc->connect_fails = true;
    ASSERT_TRUE(f.call("pty.create", create));
    EXPECT_EQ(err(f.call("pty.attach", R"({"pty_id":"pty1"})")), "pty.attach: dial opencode terminal: refused");
    // The error is "unknown pty" and not "not attached": the failed connection removed the
    // terminal altogether.
    EXPECT_EQ(err(f.call("pty.write", R"({"pty_id":"pty1","data":""})")), R"(pty.write: unknown pty "pty1")");
    // The exit is sent although the terminal was never attached, so whoever created it learns that
    // it is gone.
    EXPECT_EQ(drain(*f.h).size(), 1u);
  }
  {
    SCOPED_TRACE("socket dropped: closed, one exit");
    Fixture f;
    ASSERT_TRUE(f.call("pty.create", create));
    ASSERT_TRUE(f.call("pty.attach", R"({"pty_id":"pty1"})"));
    // Nobody asked for a close here; the reader's failure alone has to remove the terminal and
    // send the exit.
    f.oc->terminal->drop();
    std::vector<protocol::Event> events;
    ASSERT_TRUE(wait_until([&] {
      auto e = drain(*f.h);
      events.insert(events.end(), e.begin(), e.end());
      return !events.empty();
    }));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "pty.exit");
    EXPECT_EQ(err(f.call("pty.write", R"({"pty_id":"pty1","data":""})")), R"(pty.write: unknown pty "pty1")");
  }
  {
    SCOPED_TRACE("queue full: the next piece closes the terminal");
    // Nothing is drained until the end, so two outputs fill the queue and the third finds no room.
    // The terminal is then closed, and the reader does not wait for space.
    Fixture f(HandlerOptions{.event_queue = 2});
    ASSERT_TRUE(f.call("pty.create", create));
    ASSERT_TRUE(f.call("pty.attach", R"({"pty_id":"pty1"})"));
    for (int i = 0; i < 3; ++i) f.oc->terminal->output("x");
    ASSERT_TRUE(wait_until([&] { return f.oc->terminal->closed(); }));
    // Closing the connection is not enough, OpenCode has to be told as well. That may happen a
    // little later, so the log is polled.
    ASSERT_TRUE(wait_until([&] {
      auto calls = f.oc->taken();
      return std::find(calls.begin(), calls.end(), "close_terminal pty1") != calls.end();
    }));
    EXPECT_EQ(drain(*f.h).size(), 2u) << "two outputs fit; the exit did not";
  }
  {
    SCOPED_TRACE("session end closes every terminal");
    Fixture f;
    ASSERT_TRUE(f.call("pty.create", create));
    f.oc->terminal_id = "pty2";
    // pty1 is never attached and pty2 is; both must be closed and both must send an exit.
    ASSERT_TRUE(f.call("pty.create", create));
    ASSERT_TRUE(f.call("pty.attach", R"({"pty_id":"pty2"})"));
    f.h->close_ptys();
    // No polling is needed: the exits are in the queue when close_ptys returns.
    auto exits = drain(*f.h);
    ASSERT_EQ(exits.size(), 2u);
    EXPECT_EQ(exits[0].type, "pty.exit");
    EXPECT_EQ(exits[1].type, "pty.exit");
  }
}

TEST(Terminals, CloseAllAFewAtATimeWithinItsBudget) {
  auto tmp = testing::TempDir::create("pty");
  ASSERT_TRUE(tmp);
  const std::string create = R"({"session_id":"s","directory":")" + tmp->path().string() + R"("})";
  // Well above both close_parallel values used below, so the limits come into play.
  constexpr int kTerminals = 20;
  auto open_terminals = [&](Fixture& f) {
    for (int i = 0; i < kTerminals; ++i) {
      f.oc->terminal_id = "pty" + std::to_string(i);
      ASSERT_TRUE(f.call("pty.create", create));
    }
    // Drops the create calls, so later counts cover closes only.
    f.oc->taken();
  };
  {
    SCOPED_TRACE("OpenCode is asked about four at once, never more");
    Fixture f(HandlerOptions{.close_parallel = 4});
    open_terminals(f);
    std::mutex m;
    std::condition_variable cv;
    int in_flight = 0, peak = 0;
    bool go = false;
    // Holds every close until go is set, so the calls pile up to the handler's limit and peak
    // records the highest number seen. go stays true, so later closes pass straight through but
    // are still counted.
    f.oc->on_close = [&](const Context&) -> Status {
      std::unique_lock lk(m);
      peak = std::max(peak, ++in_flight);
      cv.notify_all();
      cv.wait(lk, [&] { return go; });
      --in_flight;
      return {};
    };
    // Runs on another thread because close_ptys does not return until the held closes are let go,
    // and this thread does that.
    std::thread closer([&] { f.h->close_ptys(); });
    {
      std::unique_lock lk(m);
      // EXPECT and not ASSERT: leaving the test here would destroy a thread not yet joined, which
      // ends the whole program. go has to be set and closer joined even after a failure.
      EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return in_flight == 4; }));
      go = true;
      cv.notify_all();
    }
    closer.join();
    EXPECT_EQ(peak, 4);
    EXPECT_EQ(f.oc->taken().size(), static_cast<std::size_t>(kTerminals));
    EXPECT_EQ(drain(*f.h).size(), static_cast<std::size_t>(kTerminals));
  }
  {
    SCOPED_TRACE("budget spent: the rest are left to OpenCode, every exit still sent");
    Fixture f(HandlerOptions{.close_parallel = 2, .close_all_timeout = std::chrono::milliseconds(1)});
    open_terminals(f);
    // Never finishes by itself, only when its context ends. The test therefore also shows that the
    // 1 ms budget reaches the context of each call; otherwise close_ptys would hang.
    f.oc->on_close = [](const Context& ctx) -> Status {
      while (!ctx.done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return platform::fail(*ctx.err());
    };
    f.h->close_ptys();
    // Two closes can run at once and both use up the budget, so no third is begun. There may be
    // fewer if the time is over before one starts.
    EXPECT_LE(f.oc->taken().size(), 2u);
    // The exits do not depend on OpenCode's answer: all 20 are sent although at most two closes
    // were tried.
    EXPECT_EQ(drain(*f.h).size(), static_cast<std::size_t>(kTerminals));
  }
}

}  // namespace
}  // namespace malvoss::agentd::handler
