// The composed worker end to end: the real Claude Code CLI through the run service, the model
// router on loopback in front of the strict fake provider, run events on a real nats-server,
// artifacts through the storage routes into moto, commits pushed to a git smart-HTTP origin, and
// approvals coming back through the command dispatcher's interaction lane.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <filesystem>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "infra/mq/nats_bus.hpp"
#include "infra/mq/nats_test_support.hpp"
#include "memory/local/store.hpp"
#include "messaging/commands.hpp"
#include "messaging/subjects.hpp"
#include "modelrouter/fake_llm_router_test_support.hpp"
#include "testing/git_http_server.hpp"
#include "testing/moto_server.hpp"
#include "testing/storage_api/fake_storage_api.hpp"
#include "testing/tempdir.hpp"
#include "worker/agentrun/service.hpp"
#include "worker/app/app.hpp"
#include "worker/command/dispatcher.hpp"
#include "worker/command/interaction/handler.hpp"
#include "worker/eventpub/publisher.hpp"
#include "worker/identity/git_remote.hpp"
#include "worker/identity/identity.hpp"
#include "worker/runtimehost/interaction_router.hpp"
#include "worker/runtimehost/session_store.hpp"

namespace malvoss::worker::app {
namespace {

namespace fs = std::filesystem;
using malvoss::testing::FakeTurn;
using malvoss::testing::RecordedRequest;
using platform::Context;
using namespace std::chrono_literals;

// These ids must agree everywhere: they are part of the NATS subjects, and the organisation is
// also part of the repository name.
constexpr std::uint64_t kOrg = 5;
constexpr std::uint64_t kWorker = 7;
constexpr const char* kToken = "worker-token";
constexpr const char* kSession = "s1";
// Upper bound of each wait, so that a missing event or file fails the test instead of hanging it.
constexpr auto kPatience = std::chrono::seconds(120);

const fs::path kClaude = modelrouter::kTestingDir / "node_modules/.bin/claude";

// Searches the raw request body. An agent sends its conversation so far with each turn, so this
// also finds the output of earlier commands.
bool contains(const RecordedRequest& r, std::string_view s) { return r.body.find(s) != std::string::npos; }
// Matches the compact JSON form, such as "name":"Bash" with no space after the colon. The scripted
// handlers use it to leave requests that do not carry the tool to their plain "ok" answer.
bool offers(const RecordedRequest& r, std::string_view tool) {
  return contains(r, std::string("\"name\":\"") + std::string(tool) + "\"");
}
// Scripts a model turn that asks the agent to run this command. Serialising through boost::json
// takes care of quotes and backslashes in the command.
FakeTurn bash(const std::string& command) {
  return FakeTurn::tool_call(
      "Bash", boost::json::serialize(boost::json::object{{"command", command}, {"description", "Run it"}}));
}

// Every run event of the session, as the bus carried it.
class SessionEvents {
 public:
  // Subscribes to org.5.session.s1.run.*, where the star stands for exactly one more token. The
  // flush waits for the server's reply, so the subscription is in place before a test starts its
  // run; plain NATS does not replay what was published earlier.
  explicit SessionEvents(natsConnection* nc) {
    const std::string subject = "org." + std::to_string(kOrg) + ".session." + kSession + ".run.*";
    EXPECT_EQ(natsConnection_Subscribe(&sub_, nc, subject.c_str(), &SessionEvents::on_msg, this), NATS_OK);
    EXPECT_EQ(natsConnection_Flush(nc), NATS_OK);
  }
  ~SessionEvents() { natsSubscription_Destroy(sub_); }

  // The first event of `type` of the run, waiting for it.
  std::optional<boost::json::object> wait_for(const std::string& run_id, std::string_view type) {
    std::unique_lock lk(mu_);
    std::optional<boost::json::object> found;
    // The predicate is tested before the first wait, so an event that has already arrived is found
    // at once. Each wake-up scans the whole list from its start, which is what makes the answer
    // the first match; on a timeout `found` stays empty.
    cv_.wait_for(lk, kPatience, [&] {
      for (const auto& e : got_) {
        const auto* body = e.if_contains("body");
        if (body == nullptr || !body->is_object()) continue;
        const auto& b = body->as_object();
        // Runs of one test share the session, and so the subject, which makes the run id part of
        // the match.
        if (b.contains("event") && b.at("event").as_string() == type && run_of(e) == run_id) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The run's event names in order of arrival, mostly for failure messages. Unlike wait_for it
  // does not test the shape first: at() throws if an event of this run has no body.event.
  std::vector<std::string> types(const std::string& run_id) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& e : got_) {
      if (run_of(e) == run_id) {
        out.emplace_back(e.at("body").at("event").as_string());
      }
    }
    return out;
  }

 private:
  // Answers an empty string when the trace or its run id is missing, so such an event matches no
  // real run.
  static std::string run_of(const boost::json::object& e) {
    const auto* trace = e.if_contains("trace");
    if (trace == nullptr || !trace->is_object()) return {};
    const auto* run = trace->as_object().if_contains("run_id");
    return run != nullptr && run->is_string() ? std::string(run->as_string()) : std::string();
  }

  // Called by the NATS client on a thread of its own, with the constructor's `this` as `self`. The
  // message belongs to the callback and is destroyed right after parsing, since the parsed value
  // holds its own copy. Anything that is not a JSON object is dropped.
  static void on_msg(natsConnection*, natsSubscription*, natsMsg* m, void* self) {
    auto* r = static_cast<SessionEvents*>(self);
    boost::system::error_code ec;
    auto v = boost::json::parse(std::string_view(natsMsg_GetData(m), natsMsg_GetDataLength(m)), ec);
    natsMsg_Destroy(m);
    if (ec || !v.is_object()) return;
    {
      std::lock_guard lk(r->mu_);
      r->got_.push_back(v.as_object());
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    r->cv_.notify_all();
  }

  natsSubscription* sub_ = nullptr;
  // Guards got_, which the NATS thread appends to while the test thread reads it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<boost::json::object> got_;
};

// Joins the thread however the test leaves.
struct Joined {
  // A failed ASSERT returns from the test at once, and destroying a std::thread that is still
  // joinable ends the process. Declared after its thread, this object is destroyed first and joins
  // it; after an explicit join it does nothing.
  std::thread& t;
  ~Joined() {
    if (t.joinable()) t.join();
  }
};

// Fills the dispatcher's run, control and file lanes, which these tests do not use: they call the
// run service directly and send commands only on the interaction lane.
class Idle final : public command::RunHandler, public command::ControlHandler, public command::FileHandler {
 public:
  platform::Status handle_run_command(const Context&, messaging::WorkerCommandEnvelope,
                                      std::shared_ptr<infra::mq::ManualDelivery> delivery) override {
    // The delivery is acknowledged by hand, so the handler has to do it even though it does no
    // work.
    return delivery->ack();
  }
  platform::Status handle_control_command(const Context&, messaging::WorkerCommandEnvelope) override { return {}; }
  platform::Status handle_file_command(const Context&, messaging::WorkerCommandEnvelope) override { return {}; }
};

// Started on the first call and shared by the tests of this process. If the start throws, the
// static stays uninitialised and the next call tries again.
malvoss::testing::MotoServer& moto() {
  static auto server = [] {
    auto s = malvoss::testing::MotoServer::start();
    if (!s) throw std::runtime_error("moto: " + s.error().message());
    return std::make_unique<malvoss::testing::MotoServer>(std::move(*s));
  }();
  return *server;
}

// One composed worker per test, with its surroundings on this machine. Commands published to the
// bus reach the dispatcher thread, then the router, and so the run that is waiting; runs
// themselves start through run().
class WorkerEndToEnd : public modelrouter::FakeLlmRouter {
 protected:
  void SetUp() override {
    // Checked before anything is started, so a missing npm install gives this hint and not a later
    // start-up failure.
    ASSERT_TRUE(fs::exists(kClaude)) << "run scripts/setup.sh (npm install in testing/)";
    start({});
    for (const auto& d : {root_, home_, bin_}) fs::create_directories(d);
    for (const char* cli : {"claude", "codex", "opencode"}) {
      // canonical() follows npm's own link to the real script and makes the path absolute, so the
      // new link still works from the temporary directory.
      fs::create_symlink(fs::canonical(modelrouter::kTestingDir / "node_modules/.bin" / cli), bin_ / cli);
    }
    // The agent programs inherit these; the workspace, skills and state live under the root.
    ::setenv("MALVOSS_WORKSPACE_ROOT", root_.c_str(), 1);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
    ::setenv("DISABLE_AUTOUPDATER", "1", 1);
    ::setenv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1", 1);
    // The test's directory goes in front, so these programs are found before any installed on the
    // machine; without a PATH the usual system directories take its place.
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin_.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

    // A fatal failure inside start() only leaves start() itself; this macro makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(nats_.start());
    bus_ = nats_.bus();
    ASSERT_TRUE(bus_);
    auto api = malvoss::testing::FakeStorageApi::start(
        moto().endpoint(), {.bucket = "e2e-" + std::to_string(::getpid()), .auth_token = kToken});
    ASSERT_TRUE(api) << api.error().message();
    api_ = std::move(*api);
    auto git = malvoss::testing::GitHttpServer::start("owner", "git-token");
    ASSERT_TRUE(git) << git.error().message();
    git_ = std::move(*git);
    // The repository has to exist under the name the workspace manager will build: environment
    // "e2e", organisation 5 and project "prj_1" give owner/e2e-5-prj_1.git.
    ASSERT_TRUE(git_->create_repository(kRepo, {{"README.md", "seed\n"}}));
    identity::set(
        {.org_id = kOrg, .worker_id = kWorker, .server_addr = api_->addr(), .worker_addr = server->address()});

    Options o;
    // No `mcp` entry and no run_tool_contexts are set, so neither the adapters nor the preparer
    // get an MCP server of the worker.
    o.cli_config = config::CLIEnginesConfig{.default_runtime = "claude"};
    o.gitea_cfg =
        config::GiteaConfig{.enabled = true, .endpoint = git_->url(), .access_token = "git-token", .owner = "owner"};
    o.env = "e2e";
    // The same router goes to the dispatcher's interaction handler below. With two separate ones,
    // an approval would never reach the run that asked for it.
    o.interaction_router = router_;
    o.model_store = store;
    o.memory_store = std::make_shared<const memory::local::Store>(
        *memory::local::new_store({.root_dir = (root_ / ".tovrin" / "memory").string()}));
    o.server_addr = api_->addr();
    o.org_id = kOrg;
    o.worker_id = kWorker;
    o.auth_token = kToken;
    // SQLite creates a missing database file but not the directory it is in.
    fs::create_directories(root_ / ".tovrin");
    o.session_db_path = (root_ / ".tovrin" / "tovrin.db").string();
    // The deleter does nothing because bus_ stays the owner. bus_ is declared before svc_, so it
    // is destroyed after it and the borrowed pointer stays valid for the service's lifetime.
    o.skill_publisher = std::shared_ptr<infra::mq::Publisher>(bus_.get(), [](infra::mq::Publisher*) {});
    auto svc = new_service(Context::background(), o);
    ASSERT_TRUE(svc) << svc.error().message();
    svc_ = std::move(*svc);
    // select_default_runtime falls back to "tovrin" when the Claude runtime could not be built;
    // without this check the tests would go on with the wrong runtime.
    ASSERT_EQ(svc_->default_runtime(), "claude");
    ASSERT_TRUE(svc_->has_post_run_processor());
    publisher_ = eventpub::new_nats_event_publisher(bus_.get());

    auto idle = std::make_shared<Idle>();
    // Idle stands in for three lanes; only the interaction lane has its real handler.
    auto dispatcher = command::Dispatcher::create(
        kOrg, kWorker, bus_.get(), {idle, idle, std::make_shared<command::interaction::Handler>(router_), idle});
    ASSERT_TRUE(dispatcher) << dispatcher.error().message();
    auto [lanes_ctx, stop] = platform::with_cancel(Context::background());
    stop_lanes_ = stop;
    // The dispatcher moves into the thread and serves its lanes until stop_lanes_ ends the
    // context.
    lanes_ = std::thread([d = std::move(*dispatcher), lanes_ctx] { (void)d.run(lanes_ctx); });
  }

  // googletest also calls this when SetUp stopped halfway, hence the tests for an empty function,
  // an unstarted thread and a null service. The context has to be cancelled before the join, or
  // the join would wait for lanes that do not end.
  void TearDown() override {
    if (stop_lanes_) stop_lanes_();
    if (lanes_.joinable()) lanes_.join();
    if (svc_) {
      EXPECT_TRUE(svc_->close());
    }
    // Both identities are process-wide and would otherwise carry over into the next test.
    identity::set({});
    identity::set_git_remote({});
  }

  // A request for the fixture's project and session; only the ids built from run_id tell two
  // requests apart. The project must stay "prj_1" to match the seeded repository. Mode "bypass"
  // runs commands without asking, "on-request" is what the approval test passes.
  agentrun::domain::RunRequest request(const std::string& run_id, std::string prompt, std::string mode = "bypass") {
    agentrun::domain::RunRequest r;
    r.run_id = run_id;
    r.trace_id = "trace-" + run_id;
    r.task_id = "t1";
    r.conversation.id = kSession;
    r.workspace = {.org_id = kOrg, .project_id = "prj_1", .task_id = "t1", .request_id = "req-" + run_id};
    r.runtime.kind = "claude";
    r.model.provider = "Anthropic";
    r.model.model = "fake-anthropic";
    r.model.api_key = "upstream-key";
    // Points the run's model at the fake provider, where the handler set with on_chat answers.
    r.model.base_url = llm.root_url();
    r.model.base_url_has_v1 = true;
    r.input.type = "message";
    r.input.messages.push_back({.id = "m-" + run_id, .role = "user", .content = std::move(prompt)});
    r.policy.permission_mode = std::move(mode);
    r.business_keys.project_pk_id = 11;
    r.business_keys.uin_pk = 21;
    return r;
  }

  // Organisation and session must be those SessionEvents subscribes to, or the run's events would
  // go to a subject nobody listens on.
  agentrun::EventContext event_context(const std::string& run_id) {
    return {.org_id = kOrg, .worker_id = kWorker, .session_id = kSession, .run_id = run_id};
  }

  // Blocks until the run is over, so a test that has to act during a run calls it from a second
  // thread.
  agentrun::RunReturn run(const agentrun::domain::RunRequest& r, const Context& ctx = Context::background()) {
    return svc_->agent_run_service()->run(ctx, &r, publisher_, event_context(r.run_id));
  }

  fs::path skills_root() const { return root_ / ".tovrin" / "skills"; }

  static constexpr const char* kRepo = "owner/e2e-5-prj_1.git";
  // Declared first because the paths below are built from it, and so destroyed last, after the
  // service and servers that use the directory.
  malvoss::testing::TempDir tmp_ = *malvoss::testing::TempDir::create("worker-e2e");
  fs::path root_ = tmp_.path() / "root";
  fs::path home_ = tmp_.path() / "home";
  fs::path bin_ = tmp_.path() / "bin";
  infra::mq::testing::NatsPeer nats_;
  std::unique_ptr<infra::mq::NatsBus> bus_;
  std::unique_ptr<malvoss::testing::FakeStorageApi> api_;
  std::unique_ptr<malvoss::testing::GitHttpServer> git_;
  std::shared_ptr<runtimehost::InteractionRouter> router_ = std::make_shared<runtimehost::InteractionRouter>();
  std::unique_ptr<Service> svc_;
  std::shared_ptr<eventpub::NATSEventPublisher> publisher_;
  std::function<void()> stop_lanes_;
  std::thread lanes_;
};

TEST_F(WorkerEndToEnd, ClaudeRunCompletesWithItsArtifactAndCommit) {
  llm.on_chat([](const RecordedRequest& r) {
    // Tested first because the follow-up request still contains the prompt and offers Bash, so the
    // other order would ask for the command again. The command text holds only wrote-$((6*7));
    // "wrote-42" appears once the shell has really run it.
    if (contains(r, "wrote-42")) return FakeTurn::say("The report is written.");
    if (offers(r, "Bash") && contains(r, "Write the report"))
      return bash("printf 'quarterly numbers\\n' > report.md && echo wrote-$((6*7))");
    return FakeTurn::say("ok");
  });
  // Created before the run so that its subscription catches the run's first events.
  SessionEvents events(nats_.conn());
  auto out = run(request("run-done", "Write the report."));
  ASSERT_FALSE(out.err) << out.err->message();
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->status, "completed");
  EXPECT_EQ(out.result->message, "The report is written.");

  // The run's return and the arrival of its events are not tied together, so the event is waited
  // for.
  auto done = events.wait_for("run-done", "run.completed");
  ASSERT_TRUE(done) << "events: " << ::testing::PrintToString(events.types("run-done"));
  // The artifact is in the object store with what the agent wrote.
  ASSERT_EQ(out.result->artifacts.size(), 1u);
  const auto& artifact = out.result->artifacts[0];
  EXPECT_TRUE(artifact.relative_path.ends_with("report.md")) << artifact.relative_path;
  EXPECT_FALSE(artifact.storage_uri.empty());
  auto stored = api_->object(artifact.storage_key);
  ASSERT_TRUE(stored) << artifact.storage_key << ": " << stored.error().message();
  EXPECT_EQ(*stored, "quarterly numbers\n");
  // The commit is origin's main now.
  auto log = git_->log(kRepo);
  ASSERT_TRUE(log) << log.error().message();
  // The seed commit and the one made by the run.
  ASSERT_EQ(log->size(), 2u);
  // The conversation's Claude session is kept for the next turn.
  auto sessions = runtimehost::new_sqlite_session_store((root_ / ".tovrin" / "tovrin.db").string());
  ASSERT_TRUE(sessions) << sessions.error().message();
  auto bound =
      (*sessions)->get_provider_session(Context::background(), {.internal_session_id = kSession, .provider = "claude"});
  // The outer test says the lookup worked, the inner one that a session was found for this
  // conversation.
  ASSERT_TRUE(bound && *bound) << "no provider session stored";
  EXPECT_FALSE((*bound)->provider_session_id.empty());
  EXPECT_TRUE((*sessions)->close());
}

// One plain turn on each of the other coding CLIs the composition registered, picked by the
// request's runtime kind.
TEST_F(WorkerEndToEnd, CodexAndOpenCodeTurns) {
  // The list comes from a map's keys, hence the alphabetical order with the native runtime last.
  EXPECT_EQ(svc_->registered_runtimes(), (std::vector<std::string>{"claude", "codex", "opencode", "tovrin"}));
  llm.on_chat([](const RecordedRequest& r) {
    if (contains(r, "Name the colour")) return FakeTurn::say("The colour is teal.");
    return FakeTurn::say("ok");
  });
  // Each turn gets its own run id and subscription, so the second kind cannot pass on the first
  // one's events.
  for (std::string kind : {"codex", "opencode"}) {
    SCOPED_TRACE(kind);
    SessionEvents events(nats_.conn());
    auto req = request("run-" + kind, "Name the colour.");
    // The request's kind overrides the worker's default, which is "claude" in this fixture.
    req.runtime.kind = kind;
    req.model.provider = "openai";
    req.model.model = "fake-chat";
    auto out = run(req);
    ASSERT_FALSE(out.err) << out.err->message();
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->status, "completed");
    EXPECT_EQ(out.result->message, "The colour is teal.");
    EXPECT_TRUE(events.wait_for("run-" + kind, "run.completed"));
  }
}

TEST_F(WorkerEndToEnd, ApprovalComesBackThroughTheInteractionLane) {
  llm.on_chat([](const RecordedRequest& r) {
    // Only the command's output contains "approved-42"; the command itself says approved-$((6*7)).
    // This answer therefore proves that the approved command ran.
    if (contains(r, "approved-42")) return FakeTurn::say("Done after approval.");
    if (offers(r, "Bash") && contains(r, "Ask before running"))
      return bash("echo approved-$((6*7)) | tee approved.txt");
    return FakeTurn::say("ok");
  });
  SessionEvents events(nats_.conn());
  // Written by the runner thread and read here only after the join, so it needs no lock; the
  // atomic flag serves just to end the loop of answers early.
  agentrun::RunReturn out;
  std::atomic<bool> finished{false};
  // A failed check below must not leave the run waiting for its answer (and the test hanging).
  auto [run_ctx, stop_run] = platform::with_deadline(Context::background(), std::chrono::steady_clock::now() + kPatience);
  std::thread runner([&, c = run_ctx] {
    out = run(request("run-ask", "Ask before running the command.", "on-request"), c);
    finished = true;
  });
  Joined joined{runner};

  auto asked = events.wait_for("run-ask", "approval.requested");
  ASSERT_TRUE(asked) << "no approval.requested: " << ::testing::PrintToString(events.types("run-ask"));
  // The answer has to name this id, since it is what ties the approval to the waiting request.
  const std::string request_id(asked->at("body").at("payload").at("approval_request").at("request_id").as_string());

  // The event can come before the router holds the request, and an answer that arrives first finds
  // nothing ("not found"), as a browser's would: answer again until the run goes on.
  const auto end = std::chrono::steady_clock::now() + kPatience;
  // Each round sends a new command id, cmd-approve-0, cmd-approve-1 and so on, then waits up to 20
  // times 50 ms, about a second, for the run to finish. The loop ends with the run or after
  // kPatience.
  for (int n = 0; !finished && std::chrono::steady_clock::now() < end; ++n) {
    auto env = messaging::new_approval_resolve_command("cmd-approve-" + std::to_string(n),
                                                       {.org_id = kOrg, .session_id = kSession, .worker_id = kWorker},
                                                       {.action = "approve"}, request_id);
    ASSERT_TRUE(env) << env.error().message();
    ASSERT_TRUE(bus_->publish(Context::background(),
                              *messaging::worker_command_subject(kOrg, kWorker, messaging::kLaneInteraction), *env));
    for (int i = 0; i < 20 && !finished; ++i) std::this_thread::sleep_for(50ms);
  }
  // Joined before `out` is read; the run's own deadline bounds the wait.
  runner.join();
  stop_run();
  ASSERT_FALSE(out.err) << out.err->message();
  EXPECT_EQ(out.result->status, "completed");
  EXPECT_EQ(out.result->message, "Done after approval.");
  EXPECT_TRUE(events.wait_for("run-ask", "approval.resolved"));
}

TEST_F(WorkerEndToEnd, CancelledRunLeavesTheSkillTreeAtItsBaseline) {
  const fs::path scratch = skills_root() / "scratch-skill";
  // Writes into the skill tree and then sleeps for 321 seconds, so the run is still busy when the
  // test cancels it.
  const std::string command = "mkdir -p '" + scratch.string() + "' && echo draft > '" + scratch.string() +
                              "/SKILL.md' && python3 -c 'import time; time.sleep(321)'";
  llm.on_chat([command](const RecordedRequest& r) {
    if (offers(r, "Bash") && contains(r, "Draft a skill")) return bash(command);
    return FakeTurn::say("ok");
  });
  SessionEvents events(nats_.conn());
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  agentrun::RunReturn out;
  std::thread runner([&, c = ctx] { out = run(request("run-cancel", "Draft a skill.", "bypass"), c); });
  Joined joined{runner};
  // The file itself is the signal that the command has started; cancelling earlier would leave
  // nothing to restore.
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!fs::exists(scratch / "SKILL.md") && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  cancel();  // also when the file never came, so the run ends
  ASSERT_TRUE(fs::exists(scratch / "SKILL.md"));
  runner.join();
  // A cancelled run still returns a result, with its own status.
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->status, "cancelled");
  EXPECT_TRUE(events.wait_for("run-cancel", "run.cancelled"));
  // The post-run pass ran on its own context although the run's was over.
  EXPECT_FALSE(fs::exists(scratch));
}

TEST_F(WorkerEndToEnd, FailedRunRestoresTheSkillTree) {
  const fs::path scratch = skills_root() / "half-skill";
  // The parts are joined with &&, so "made-42" is printed only if the directory and the file were
  // really written.
  const std::string command =
      "mkdir -p '" + scratch.string() + "' && echo draft > '" + scratch.string() + "/SKILL.md' && echo made-$((6*7))";
  llm.on_chat([command](const RecordedRequest& r) {
    // The second turn carries the command's output and is refused with a 400, which fails the run
    // after the skill tree has been changed.
    if (contains(r, "made-42"))
      return FakeTurn::error(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"refused"}})");
    if (offers(r, "Bash") && contains(r, "Half a skill")) return bash(command);
    return FakeTurn::say("ok");
  });
  SessionEvents events(nats_.conn());
  auto out = run(request("run-fail", "Half a skill, then fail."));
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->status, "failed");
  EXPECT_TRUE(events.wait_for("run-fail", "run.failed"));
  bool made = false;  // the agent's command ran before the provider refused
  // Without this check the last expectation would also hold for a run that failed before it wrote
  // anything.
  for (const auto& r : llm.llm_requests()) made = made || contains(r, "made-42");
  EXPECT_TRUE(made);
  // A failed run goes through the adapter's detached branch with publishing off, and the draft
  // must still be gone.
  EXPECT_FALSE(fs::exists(scratch));
}

}  // namespace
}  // namespace malvoss::worker::app
