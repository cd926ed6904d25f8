// The spawned `malvoss worker` end to end: a real nats-server carries its commands, events and
// usage records, a fake token endpoint hands out its auth token, and the pinned coding CLIs reach
// the strict fake LLM provider through the worker's own model router. Stops by SIGTERM (drained,
// or cut short by a shortened drain limit) and by SIGKILL, then a restart recovers the run.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <atomic>

#include "infra/mq/nats_test_support.hpp"
#include "messaging/commands.hpp"
#include "messaging/run_command.hpp"
#include "platform/json/json_record.hpp"
#include "spawned.hpp"
#include "testing/fake_http.hpp"
#include "testing/fake_llm.hpp"

namespace malvoss::e2e {
namespace {

using malvoss::testing::FakeReply;
using malvoss::testing::FakeTurn;
using malvoss::testing::RecordedRequest;
using platform::Context;

// An upper bound, not a delay: the waits that use it return as soon as their condition holds, so
// only a failing test spends the full two minutes.
constexpr auto kPatience = std::chrono::seconds(120);
// Searched for in the worker's log. Its ids must agree with the `--org-id` and `--worker-id` given
// in `start`, and its topic with the subject `run` publishes on.
constexpr const char* kStarted = "Agent worker started: org_id=1 worker_id=1 topic=org.1.worker.1.cmd.run";
// The fake token endpoint hands this out; the tests then look for it in the saved configuration
// and for its absence from the bodies sent to the provider.
constexpr const char* kIssuedToken = "issued-auth-token-7d1";

// Three steps up from this source file (file, e2e, tests) give the repository root. A relative
// `__FILE__` would make the path depend on the directory the test runs in.
const fs::path kTestingDir = fs::path(__FILE__).parent_path().parent_path().parent_path() / "testing";

// Searches the body only; the request's target and headers are not looked at.
bool contains(const RecordedRequest& r, std::string_view s) { return r.body.find(s) != std::string::npos; }

// Every message on a subject pattern, as the bus carried it.
class Messages {
 public:
  // The subscription keeps `this` as its callback argument, so the object has to stay at one
  // address; the fixture therefore builds its own in place with `emplace`. EXPECT is used because
  // gtest's fatal assertions cannot be used in a constructor.
  Messages(natsConnection* nc, const std::string& subject) {
    EXPECT_EQ(natsConnection_Subscribe(&sub_, nc, subject.c_str(), &Messages::on_msg, this), NATS_OK);
    // The flush is a round trip to the server, so the subscription is registered before the
    // constructor returns. Core NATS does not replay, and a message published earlier would be
    // lost to this subscriber.
    EXPECT_EQ(natsConnection_Flush(nc), NATS_OK);
  }
  ~Messages() { natsSubscription_Destroy(sub_); }

  // Returns a copy taken under the lock, so a caller can walk it while `on_msg` goes on appending.
  std::vector<boost::json::object> all() const {
    std::lock_guard lk(mu_);
    return got_;
  }
  // Waits until `pred` holds over everything received.
  template <class P>
  bool wait(P pred, std::chrono::milliseconds limit = kPatience) {
    // The predicate is checked before the first sleep, so messages that came earlier count too. It
    // runs with `mu_` held and must use the vector it is given: calling `all()` from inside it
    // would deadlock.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(got_); });
  }

 private:
  // Called by the NATS library on a thread of its own, hence the lock around `got_` and the static
  // signature with the object passed as `self`.
  static void on_msg(natsConnection*, natsSubscription*, natsMsg* m, void* self) {
    auto* r = static_cast<Messages*>(self);
    boost::system::error_code ec;
    // The length is passed explicitly instead of relying on a terminating NUL. The parsed value
    // owns its strings, so the message can be destroyed before the value is used.
    auto v = boost::json::parse(std::string_view(natsMsg_GetData(m), natsMsg_GetDataLength(m)), ec);
    natsMsg_Destroy(m);
    // Anything that is not a JSON object is dropped without a failure, so a wait on it ends in a
    // timeout.
    if (ec || !v.is_object()) return;
    {
      std::lock_guard lk(r->mu_);
      r->got_.push_back(v.as_object());
    }
    // Notified after the lock's scope has closed, so a woken waiter can take the mutex at once.
    r->cv_.notify_all();
  }

  natsSubscription* sub_ = nullptr;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<boost::json::object> got_;
};

// Reads `body.event`: {"body":{"event":"run.failed"}} gives "run.failed". A missing member or one
// of the wrong type gives "", which is no terminal type.
std::string event_type(const boost::json::object& e) {
  const auto* body = e.if_contains("body");
  if (body == nullptr || !body->is_object()) return {};
  const auto* ev = body->as_object().if_contains("event");
  return ev != nullptr && ev->is_string() ? std::string(ev->as_string()) : std::string();
}
// Reads `trace.run_id` in the same tolerant way; an event without one yields "" and so matches
// none of the run ids used here.
std::string run_of(const boost::json::object& e) {
  const auto* trace = e.if_contains("trace");
  if (trace == nullptr || !trace->is_object()) return {};
  const auto* run = trace->as_object().if_contains("run_id");
  return run != nullptr && run->is_string() ? std::string(run->as_string()) : std::string();
}
bool is_terminal(const std::string& t) { return t == "run.completed" || t == "run.failed" || t == "run.cancelled"; }
// The terminal events of a run, in order.
std::vector<std::string> terminals(const std::vector<boost::json::object>& events, const std::string& run_id) {
  // Repeats are kept on purpose: the tests compare the result with a one-element list, so a run
  // that ended twice fails them.
  std::vector<std::string> out;
  for (const auto& e : events)
    if (run_of(e) == run_id && is_terminal(event_type(e))) out.push_back(event_type(e));
  return out;
}

// The local addresses `ss -ltn` lists for a port.
std::vector<std::string> listeners(int port) {
  std::vector<std::string> out;
  // Without the header (-H) each line is a socket, and -n keeps ports numeric so that the suffix
  // below can match.
  FILE* p = ::popen("ss -Hltn", "r");
  if (p == nullptr) return out;
  char line[512];
  const std::string suffix = ":" + std::to_string(port);
  while (std::fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    // The local address is the fourth column; the three before it are read only to get past them.
    std::string state, recvq, sendq, local;
    in >> state >> recvq >> sendq >> local;
    if (local.ends_with(suffix)) out.push_back(local);
  }
  ::pclose(p);
  return out;
}

// Each test gets a fresh fixture. SetUp brings up the bus, the fake token endpoint and the
// worker's directories but no worker; a test scripts `llm_`, calls `start`, publishes with `run`,
// waits with `completed` and ends the process with `end_with`. `start` may be called again in the
// same test, and home, workspace and port then stay the same, which the recovery tests rely on.
class WorkerProcessIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kTestingDir / "node_modules/.bin/claude")) << "run scripts/setup.sh (npm install in testing/)";
    // A fatal assertion only returns from the function it is in. This wrapper makes the caller
    // stop as well, here and around `start` and `run`.
    ASSERT_NO_FATAL_FAILURE(nats_.start());
    bus_ = nats_.bus();
    ASSERT_TRUE(bus_);
    // Subscribed before any worker exists, so no event is missed. Each `*` stands for exactly one
    // subject token, here the session and the run.
    events_.emplace(nats_.conn(), "org.1.session.*.run.*");
    api_.on("POST /v1/workers/token",
            FakeReply::json(200, std::string(R"({"code":0,"message":"ok","data":{"auth_token":")") + kIssuedToken +
                                     R"(","expired_at":0,"token_type":"worker"}})"));
    for (const auto& d : {home(), ws(), bin()}) fs::create_directories(d);
    // `canonical` resolves npm's link to the real file, so the new link has an absolute target; it
    // throws when the CLI is not installed.
    for (const char* cli : {"claude", "codex", "opencode"})
      fs::create_symlink(fs::canonical(kTestingDir / "node_modules/.bin" / cli), bin() / cli);
    fs::create_directories(home() / ".malvoss");
    // The temporary stream is closed at the end of the statement, before a worker can read the
    // file. No token is written here, so one found later was put there by the worker.
    std::ofstream(home() / ".malvoss" / "config.yaml") << "nats:\n  url: " << nats_.url() << "\n";
    port_ = free_port();
  }
  void TearDown() override {
    // Runs after a failed assertion too, so a worker the test body left behind is still stopped.
    // The status is ignored because tests that care about it check it themselves.
    if (worker_) (void)worker_->stop();
  }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path ws() const { return dir_.path() / "ws"; }
  fs::path bin() const { return dir_.path() / "bin"; }

  // Spawns `malvoss worker <kind>` and waits for its start line.
  void start(const std::string& kind, std::vector<std::pair<std::string, std::string>> extra_env = {}) {
    // Counts starts across all tests of the process, so each worker logs to a name of its own and
    // a start line from an earlier worker cannot satisfy the wait below.
    static int n = 0;
    testing::ChildProcess::Options o;
    o.argv = {MALVOSS_BINARY,     "worker",       kind,           "--org-id",         "1",
              "--worker-id",      "1",            "--server-addr", api_.url(),        "--workspace-root",
              ws().string(),      "--listen-addr", ":" + std::to_string(port_)};
    o.env = worker_environment(home(), bin());
    o.env.emplace_back("MALVOSS_WORKER_BOOTSTRAP_TOKEN", "boot-1");
    o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
    o.cwd = dir_.path();
    o.log = dir_.path() / ("worker-" + std::to_string(++n) + ".log");
    o.grace = 45000ms;
    auto child = testing::ChildProcess::spawn(std::move(o));
    ASSERT_TRUE(child) << child.error().message();
    // Replaces the handle of any earlier worker, and `log()` follows the new one. Tests end the
    // old process first, since both would listen on `port_`.
    worker_.emplace(std::move(*child));
    // Also stops waiting when the process ends, so a worker that fails at start-up is reported at
    // once; the check after it tells the two outcomes apart.
    ASSERT_TRUE(eventually([&] { return log().find(kStarted) != std::string::npos || !worker_->running(); }, kPatience))
        << worker_->log_tail();
    ASSERT_NE(log().find(kStarted), std::string::npos)
        << worker_->log_tail() << "\nconfig:\n" << slurp(home() / ".malvoss" / "config.yaml");
  }
  std::string log() const { return slurp(worker_->log()); }

  // Publishes one agent.run command for `run_id` on the run lane, in a session and task of its
  // own unless a session is given (the task is then the session's).
  void run(const std::string& run_id, const std::string& kind, const std::string& prompt,
           const std::string& session = "") {
    messaging::RunCommandPayload p;
    p.task_type = "agent.run";
    // With no session, "run-env" gives task "t-run-env" and session "sess-run-env". With session
    // "sess-conv", both "run-first" and "run-second" get task "t-sess-conv", which makes them
    // turns of one conversation.
    const std::string task = "t-" + (session.empty() ? run_id : session);
    p.workspace = {.project_id = "prj_1", .task_id = task};
    p.input.type = "message";
    p.input.messages = {{"m-" + run_id, "user", prompt, 0, ""}};
    p.model.provider = kind == "claude" ? "Anthropic" : "openai";
    p.model.model = kind == "claude" ? "fake-anthropic" : "fake-chat";
    // Points the run at the fake provider, so the CLI's model calls end up in `llm_`, where the
    // tests script and inspect them.
    p.model.base_url = llm_.root_url();
    p.model.base_url_has_v1 = true;
    p.model.api_key = "upstream-key";
    p.runtime.kind = kind;
    p.policy.permission_mode = "bypass";
    messaging::RouteContext route{.org_id = 1, .session_id = session.empty() ? "sess-" + run_id : session,
                                  .worker_id = 1};
    messaging::TraceContext trace;
    trace.run_id = run_id;
    trace.task_id = task;
    auto env = messaging::new_run_command("cmd-" + run_id, route, trace, p, std::nullopt);
    ASSERT_TRUE(env) << env.error().message();
    // The subject is the topic named in `kStarted`; the worker has to be listening there or find
    // the command later.
    ASSERT_TRUE(bus_->publish(Context::background(), "org.1.worker.1.cmd.run", *env));
  }

  // Signals the worker and waits for its exit status.
  int end_with(int sig) {
    ::kill(worker_->pid(), sig);
    // The result is in waitpid() form: 0 means a normal exit with code 0, while death by a signal
    // is non-zero. Only the worker's own pid was signalled, not the CLIs it launched.
    return worker_->wait();
  }

  // What the provider saw, for failure messages.
  std::string provider_calls() {
    std::string out;
    for (const auto& c : llm_.calls())
      out += c.request.method + " " + c.request.target + (c.refused.empty() ? "" : " refused: " + c.refused) + "\n";
    if (out.empty()) out = "no provider calls\n";
    for (const auto& r : llm_.http().requests()) out += "fake saw " + r.method + " " + r.target + "\n";
    out += "events:";
    // Only "message.delta" events are printed with their body. `at("body")` cannot throw there,
    // because a non-empty type was read from that very member.
    for (const auto& e : events_->all()) out += " " + event_type(e) + (event_type(e) == "message.delta" ? boost::json::serialize(e.at("body")) : "");
    return out + "\n";
  }

  bool completed(const std::string& run_id) {
    // True for any terminal event, a failed or cancelled run included; callers compare `terminals`
    // afterwards to learn which one it was.
    return events_->wait([&](const auto& all) { return !terminals(all, run_id).empty(); });
  }

  // Members are destroyed in reverse order: the worker's handle first, then the subscription
  // before the NATS peer whose connection it uses, and the directory last.
  testing::TempDir dir_ = testing::TempDir::create("worker-process").value();
  infra::mq::testing::NatsPeer nats_;
  std::unique_ptr<infra::mq::NatsBus> bus_;
  malvoss::testing::FakeHttpServer api_;
  malvoss::testing::FakeLlm llm_{malvoss::testing::FakeLlmOptions{.strict = true}};
  // Optional because it needs a connection, which exists only once SetUp has started `nats_`.
  std::optional<Messages> events_;  // every run event of the session
  int port_ = 0;
  std::optional<testing::ChildProcess> worker_;
};

TEST_F(WorkerProcessIntegration, ClaudeRunThroughTheWorkersOwnRouter) {
  llm_.on_chat([](const RecordedRequest& r) {
    // Has to be tested first: the request after the tool call still carries the prompt, so the
    // rule below would match again and ask for the tool without end.
    if (contains(r, "auth=[")) return FakeTurn::say("Checked the environment.");
    if (contains(r, "\"name\":\"Bash\"") && contains(r, "Check the environment"))
      return FakeTurn::tool_call(
          "Bash", R"({"command":"echo auth=[${MALVOSS_AUTH_TOKEN:-unset}] boot=[${MALVOSS_WORKER_BOOTSTRAP_TOKEN:-unset}]","description":"Check"})");
    return FakeTurn::say("ok");
  });
  Messages usage(nats_.conn(), "org.1.usage.llm");
  ASSERT_NO_FATAL_FAILURE(start("claude"));

  // The token came from the endpoint and is in the saved home configuration, private.
  ASSERT_EQ(api_.request_count(), 1u);
  EXPECT_EQ(api_.requests()[0].header("X-Worker-Bootstrap-Token"), "boot-1");
  EXPECT_EQ(api_.requests()[0].body, R"({"org_id":1,"worker_id":1})");
  const fs::path saved = home() / ".malvoss" / "config.yaml";
  // Polled, because the start line does not by itself show that the file has been written.
  ASSERT_TRUE(eventually([&] { return slurp(saved).find(kIssuedToken) != std::string::npos; }));
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  // The mask drops the file-type bits; 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // ":port" binds loopback only.
  EXPECT_EQ(listeners(port_), std::vector<std::string>{"127.0.0.1:" + std::to_string(port_)});

  ASSERT_NO_FATAL_FAILURE(run("run-env", "claude", "Check the environment."));
  ASSERT_TRUE(completed("run-env")) << provider_calls() << worker_->log_tail();
  EXPECT_EQ(terminals(events_->all(), "run-env"), std::vector<std::string>{"run.completed"});

  // The request after the tool call carries its output, and the output shows neither token.
  const auto requests = llm_.llm_requests();
  // Finds the first request after the tool call. Its copy of the command holds
  // "auth=[${MALVOSS_AUTH_TOKEN:-unset}]", so the expanded "auth=[unset] boot=[unset]" checked
  // next can only come from the shell's output.
  auto result = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return contains(r, "auth=["); });
  ASSERT_NE(result, requests.end());
  EXPECT_TRUE(contains(*result, "auth=[unset] boot=[unset]")) << result->body.substr(0, 2000);
  for (const auto& r : requests) EXPECT_FALSE(contains(r, kIssuedToken));

  // The usage record travels on a different subject from the run's events, so the terminal event
  // does not prove it has arrived.
  ASSERT_TRUE(usage.wait([](const auto& all) { return !all.empty(); })) << "no usage record";
  EXPECT_NE(boost::json::serialize(usage.all()[0]).find(R"("OrgID":1)"), std::string::npos)
      << boost::json::serialize(usage.all()[0]);

  EXPECT_EQ(end_with(SIGTERM), 0) << worker_->log_tail();
  EXPECT_NE(log().find("Worker drain complete, closing handler"), std::string::npos);
}

TEST_F(WorkerProcessIntegration, CodexAndOpenCodeRunsEndOnce) {
  llm_.on_chat([](const RecordedRequest& r) {
    if (contains(r, "Name the colour")) return FakeTurn::say("The colour is teal.");
    return FakeTurn::say("ok");
  });
  for (std::string kind : {"codex", "opencode"}) {
    SCOPED_TRACE(kind);
    // The second kind starts only after the first worker has exited, as both use the same home and
    // port. The run ids differ, so the shared event list can still be read per run.
    ASSERT_NO_FATAL_FAILURE(start(kind));
    ASSERT_NO_FATAL_FAILURE(run("run-" + kind, kind, "Name the colour."));
    ASSERT_TRUE(completed("run-" + kind)) << provider_calls() << worker_->log_tail();
    EXPECT_EQ(terminals(events_->all(), "run-" + kind), std::vector<std::string>{"run.completed"});
    EXPECT_EQ(end_with(SIGTERM), 0) << worker_->log_tail();
  }
}

// A run held by the fake provider when SIGTERM comes still reaches it and finishes, since the
// endpoint stays up until the drain ends.
TEST_F(WorkerProcessIntegration, SigtermDrainsTheRunningRun) {
  llm_.on_chat([](const RecordedRequest& r) {
    if (contains(r, "Take your time")) return FakeTurn::hold("Finished after the hold.");
    return FakeTurn::say("ok");
  });
  ASSERT_NO_FATAL_FAILURE(start("claude"));
  ASSERT_NO_FATAL_FAILURE(run("run-held", "claude", "Take your time."));
  // The signal must come while the provider holds the request; sent earlier, it could stop the
  // worker before the run had begun.
  ASSERT_TRUE(llm_.http().wait_for_stalled(1, kPatience)) << worker_->log_tail();
  ::kill(worker_->pid(), SIGTERM);
  // This line shows that the shutdown has begun with the run still held. Releasing the reply
  // sooner could let the run finish first, and the drain would go untested.
  ASSERT_TRUE(eventually([&] { return log().find("Unsubscribed from topic: org.1.worker.1.cmd.run") != std::string::npos; }))
      << worker_->log_tail();
  llm_.release();
  EXPECT_EQ(worker_->wait(), 0) << worker_->log_tail();
  EXPECT_NE(log().find("Worker drain complete, closing handler"), std::string::npos) << worker_->log_tail();
  EXPECT_EQ(terminals(events_->all(), "run-held"), std::vector<std::string>{"run.completed"});
}

// A drain cut short keeps the inbox record, and the next start runs the command once; so does a
// restart after SIGKILL.
TEST_F(WorkerProcessIntegration, UnfinishedRunsAreRecoveredOnceAfterAStop) {
  // The environment applies to the first worker of a case only; the restart gets none, so the
  // one-second drain limit does not cut short the recovered run.
  const struct {
    const char* name;
    int signal;
    std::vector<std::pair<std::string, std::string>> env;
  } cases[] = {
      {"drain timed out", SIGTERM, {{"MALVOSS_WORKER_DRAIN_TIMEOUT", "1s"}}},
      {"killed", SIGKILL, {}},
  };
  // Atomic because the fake provider's handler reads it while the test body changes it.
  std::atomic<bool> hold{true};
  llm_.on_chat([&hold](const RecordedRequest& r) {
    if (hold && contains(r, "Long job")) return FakeTurn::stall();
    if (contains(r, "Long job")) return FakeTurn::say("Done at last.");
    return FakeTurn::say("ok");
  });
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string run_id = std::string("run-") + (tc.signal == SIGKILL ? "killed" : "timed-out");
    // Set again for each case, since the previous one left it false.
    hold = true;
    ASSERT_NO_FATAL_FAILURE(start("claude", tc.env));
    ASSERT_NO_FATAL_FAILURE(run(run_id, "claude", "Long job."));
    ASSERT_TRUE(llm_.http().wait_for_stalled(1, kPatience)) << worker_->log_tail();
    const int status = end_with(tc.signal);
    if (tc.signal == SIGTERM) {
      EXPECT_EQ(status, 0) << worker_->log_tail();
      EXPECT_NE(log().find("Worker drain timed out"), std::string::npos) << worker_->log_tail();
    }
    // No terminal event may exist yet: it would mean the run had ended before the restart, leaving
    // nothing to recover.
    EXPECT_TRUE(terminals(events_->all(), run_id).empty());
    // Cleared before the release and the restart; otherwise the recovered run would be stalled
    // like the first.
    hold = false;
    llm_.release();
    // The command is not published again, so a completed run can only come from what the first
    // worker left behind.
    ASSERT_NO_FATAL_FAILURE(start("claude"));
    ASSERT_TRUE(completed(run_id)) << provider_calls() << worker_->log_tail();
    EXPECT_EQ(end_with(SIGTERM), 0) << worker_->log_tail();
    // Checked after the worker has exited, so a second execution during its remaining life has had
    // its chance to show.
    EXPECT_EQ(terminals(events_->all(), run_id), std::vector<std::string>{"run.completed"});
  }
}

// The Claude session bound to the conversation, as the worker's state database holds it.
std::string claude_binding(const fs::path& db) {
  // Needs the `sqlite3` program, and a path without single quotes. The result is "" when there is
  // no row or the query fails, so callers check for empty.
  const std::string cmd = "sqlite3 '" + db.string() +
                          "' \"select provider_session_id from provider_session_bindings where provider='claude'\"";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Processes whose command line holds `needle` (this test's own temp paths).
void kill_processes_with(const std::string& needle) {
  // `needle` must be non-empty and specific: an empty string is found in every command line, and
  // each match is killed.
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    // Only all-digit names under /proc are processes; this also keeps `stol` below from meeting
    // other text.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The kernel separates arguments with NUL bytes; turned into spaces, they let a needle span
    // several arguments.
    std::string cmdline = slurp(e.path() / "cmdline");
    for (auto& c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find(needle) != std::string::npos) ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
  }
}

// A worker killed before Claude Code wrote its session leaves a binding to a session the CLI
// never saved; the conversation goes on in a new session, and the binding follows it.
TEST_F(WorkerProcessIntegration, ConversationGoesOnAfterASessionNeverSaved) {
  std::atomic<bool> hold{true};
  llm_.on_chat([&hold](const RecordedRequest& r) {
    // Comes first because a resumed second turn carries the history, "First message" included, and
    // would otherwise get the first answer again.
    if (contains(r, "Second message")) return FakeTurn::say("Second answer.");
    if (hold && contains(r, "First message")) return FakeTurn::stall();
    if (contains(r, "First message")) return FakeTurn::say("First answer.");
    return FakeTurn::say("ok");
  });
  ASSERT_NO_FATAL_FAILURE(start("claude"));
  ASSERT_NO_FATAL_FAILURE(run("run-first", "claude", "First message.", "sess-conv"));
  ASSERT_TRUE(llm_.http().wait_for_stalled(1, kPatience)) << worker_->log_tail();
  (void)end_with(SIGKILL);
  // The CLI outlives its worker; what it would still write must not come back.
  kill_processes_with(home().string());
  const fs::path db = ws() / ".tovrin" / "tovrin.db";
  const std::string stale = claude_binding(db);
  // An empty id would make the removal below look for a file named just ".jsonl" and the later
  // comparison with `fresh` meaningless.
  ASSERT_FALSE(stale.empty()) << worker_->log_tail();
  // Removes any session file the CLI did manage to write under the old id, so the binding surely
  // points at nothing in the workspace.
  for (const auto& e : fs::recursive_directory_iterator(ws()))
    if (e.path().filename() == stale + ".jsonl") fs::remove(e.path());
  // By now the old CLI has been killed, so the released reply cannot reach it and bring the old
  // session back.
  hold = false;
  llm_.release();

  ASSERT_NO_FATAL_FAILURE(start("claude"));
  ASSERT_TRUE(completed("run-first")) << provider_calls() << worker_->log_tail();
  EXPECT_EQ(terminals(events_->all(), "run-first"), std::vector<std::string>{"run.completed"}) << worker_->log_tail();
  const std::string fresh = claude_binding(db);
  EXPECT_FALSE(fresh.empty());
  EXPECT_NE(fresh, stale);

  ASSERT_NO_FATAL_FAILURE(run("run-second", "claude", "Second message.", "sess-conv"));
  ASSERT_TRUE(completed("run-second")) << provider_calls() << worker_->log_tail();
  EXPECT_EQ(terminals(events_->all(), "run-second"), std::vector<std::string>{"run.completed"}) << worker_->log_tail();
  // The second turn must resume the session bound by the recovered run, not open another one.
  EXPECT_EQ(claude_binding(db), fresh);
  bool history = false;
  // "First answer." is text only the provider produced, so a request holding it next to the second
  // prompt proves the earlier turn was loaded from the new session.
  for (const auto& c : llm_.calls())
    history = history || (contains(c.request, "Second message") && contains(c.request, "First answer."));
  EXPECT_TRUE(history) << "the second turn did not resume the new session" << provider_calls() << worker_->log_tail();
  EXPECT_EQ(end_with(SIGTERM), 0) << worker_->log_tail();
}

// Without ids the worker stops at its check, before any token, bus or listener.
TEST(WorkerStartIntegration, NeitherIdFailsOnTheWorkerId) {
  auto dir = testing::TempDir::create("worker-noid").value();
  fs::create_directories(dir.path() / "home");
  testing::ChildProcess::Options o;
  o.argv = {MALVOSS_BINARY, "worker", "claude"};
  // Both ids are present but empty, and the worker is expected to treat that as missing.
  o.env = {{"HOME", (dir.path() / "home").string()}, {"MALVOSS_ORG_ID", ""}, {"MALVOSS_WORKER_ID", ""}};
  o.log = dir.path() / "worker.log";
  auto child = testing::ChildProcess::spawn(std::move(o));
  ASSERT_TRUE(child) << child.error().message();
  const int status = child->wait();
  // The exit code is meaningful only after a normal exit, and the raw status is not the code
  // itself: on Linux, code 1 appears as 256.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << testing::describe_wait_status(status);
  // Both ids are missing, yet the message expected is the one about the worker id.
  EXPECT_NE(slurp(dir.path() / "worker.log").find("Invalid worker config: worker.worker_id is required"),
            std::string::npos)
      << child->log_tail();
}

}  // namespace
}  // namespace malvoss::e2e
