/*
 * Drives the restore handler end to end: a command published on a real NATS server passes through
 * the dispatcher's file lane, the handler downloads from a fake HTTP server, commits in a clone of
 * a bare origin and replies over the bus. The fixture fills one queue with what the handler
 * returned and another with the replies, and send() joins the two into one outcome. The tests then
 * compare that outcome with the state of the clone and the origin. The clock is set by hand, so
 * expiry doesn't depend on when the tests run.
 */
#include "worker/command/projectfile/handler.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "agent/types.hpp"
#include "infra/mq/nats_bus.hpp"
#include "messaging/subjects.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "testing/fake_http.hpp"
#include "testing/nats_server.hpp"
#include "worker/command/dispatcher.hpp"
#include "worker/agentrun/finalizer.hpp"
#include "worker/identity/identity.hpp"
#include "workspace/snapshot.hpp"
#include "workspace/workspace.hpp"
#include "workspace/workspace_test_util.hpp"

namespace malvoss::worker::command::projectfile {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using workspace::test::git;
using workspace::test::read_file;
using workspace::test::write_file;
namespace msg = messaging;
namespace json = platform::json;

const Context bg = Context::background();
constexpr std::uint64_t kOrg = 12, kWorker = 7;

// The handler builds the repository path from these ids, so they have to match the ones SetUp
// clones under.
msg::RouteContext route() {
  msg::RouteContext r;
  r.org_id = kOrg;
  r.worker_id = kWorker;
  return r;
}

// Shared by the file's tests, and stopped at exit: a leaked server outlives the test process.
testing::NatsServer& nats() {
  // Started on first use. If the start throws, the static stays uninitialised and the next caller
  // tries again.
  static testing::NatsServer server = [] {
    auto s = testing::NatsServer::start();
    if (!s) throw std::runtime_error("nats-server: " + s.error().message());
    return std::move(*s);
  }();
  return server;
}

// Strings that arrive on one goroutine-like subscription, waited for with a bound.
class Queue {
 public:
  void push(std::string s) {
    std::lock_guard lk(mu_);
    items_.push_back(std::move(s));
    cv_.notify_all();
  }
  // The wait tests the queue itself, so a string pushed before the call is returned at once and a
  // spurious wakeup is not taken for one. An empty optional means that nothing came in time.
  std::optional<std::string> pop(std::chrono::milliseconds within = 30s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, within, [&] { return !items_.empty(); })) return std::nullopt;
    auto s = std::move(items_.front());
    items_.pop_front();
    return s;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> items_;
};

// A subscription that runs until destroyed.
class Running {
 public:
  // Runs f on its own thread and waits up to ten seconds for it to call ready. f may call ready
  // once only, since a second set_value on the promise throws.
  template <class F>
  explicit Running(F f) {
    auto [ctx, cancel] = platform::with_cancel(bg);
    cancel_ = cancel;
    // Shared with the callback, so the promise still exists if ready is called after the
    // constructor has stopped waiting.
    auto ready = std::make_shared<std::promise<void>>();
    auto fut = ready->get_future();
    // The init-capture copies ctx out of the structured binding, which a C++17 lambda can't
    // capture by name.
    t_ = std::thread([f, ctx = ctx, ready] { (void)f(ctx, [ready] { ready->set_value(); }); });
    fut.wait_for(10s);
  }
  // Cancelled before the join: f runs until its context ends, so joining first would wait for
  // good.
  ~Running() {
    cancel_();
    t_.join();
  }

 private:
  platform::CancelFunc cancel_;
  std::thread t_;
};

// Records what the handler publishes, then publishes it on the bus.
class Recording final : public ReplyPublisher {
 public:
  explicit Recording(infra::mq::CorePublisher& bus) : core_(bus) {}
  platform::Status publish(const Context& ctx, std::string_view subject, std::string_view data) override {
    {
      // Publishing happens on a delivery thread while the test reads count(), hence the lock. The
      // subject is noted before the message is sent, so a publish that fails is counted too.
      std::lock_guard lk(mu);
      subjects.emplace_back(subject);
    }
    return core_.publish(ctx, subject, data);
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return subjects.size();
  }

 private:
  CoreReplyPublisher core_;
  std::mutex mu;
  std::vector<std::string> subjects;
};

// The lanes these tests do not use.
class OtherLanes final : public RunHandler, public ControlHandler, public InteractionHandler {
 public:
  platform::Status handle_run_command(const Context&, msg::WorkerCommandEnvelope,
                                      std::shared_ptr<infra::mq::ManualDelivery>) override {
    return {};
  }
  platform::Status handle_control_command(const Context&, msg::WorkerCommandEnvelope) override { return {}; }
  platform::Status handle_interaction_command(const Context&, msg::WorkerCommandEnvelope) override { return {}; }
};

// The handler on the file lane, noting what each call returned (the dispatcher only logs it).
class Returning final : public FileHandler {
 public:
  // Both are kept by reference, so the handler and the queue must outlive the lane.
  Returning(Handler& h, Queue& returned) : h_(h), returned_(returned) {}
  platform::Status handle_file_command(const Context& ctx, msg::WorkerCommandEnvelope env) override {
    auto s = h_.handle_file_command(ctx, std::move(env));
    // Pushed after the handler has returned, so a test that pops this knows that the reply, if
    // there was one, has already been published. An empty string stands for success.
    returned_.push(s ? "" : s.error().message());
    return s;
  }

 private:
  Handler& h_;
  Queue& returned_;
};

// A project repository cloned from a bare origin under the workspace root, a download server,
// and the worker's command dispatcher with the handler on its file lane.
class RestoreIntegration : public workspace::test::WorkspaceTest {
 protected:
  // The order matters. The options must be complete before new_handler copies them, and the
  // repository, the downloads and the dispatcher must exist before the lane's thread starts to use
  // them.
  void SetUp() override {
    WorkspaceTest::SetUp();
    auto b = infra::mq::new_nats(nats().url());
    ASSERT_TRUE(b) << b.error().message();
    bus_ = std::move(*b);
    recording_ = std::make_shared<Recording>(*bus_);
    options_.clock = &clock_;
    auto h = new_handler(recording_, {"GIT_TERMINAL_PROMPT=0"}, options_);
    ASSERT_TRUE(h) << h.error().message();
    handler_ = std::move(*h);

    origin_ = make_origin("proj", {{"docs/a.md", "old\n"}, {"README.md", "seed\n"}});
    bare_ = origin_.substr(std::string_view("file://").size());
    repo_ = workspace::project_repo_path(kOrg, kWorker, "prj_1").value();
    std::filesystem::create_directories(std::filesystem::path(repo_).parent_path());
    git(base_, {"clone", "-q", origin_, repo_});

    downloads_.on("GET /v/new", testing::FakeReply::text(200, "restored\n"));
    // The same bytes the origin is seeded with for docs/a.md, so restoring this version leaves
    // nothing to commit.
    downloads_.on("GET /v/same", testing::FakeReply::text(200, "old\n"));
    downloads_.on("GET /v/missing", testing::FakeReply::text(404, "no such version"));

    subject_ = msg::worker_command_subject(kOrg, kWorker, msg::kLaneFile).value();
    // One object stands in for the run, control and interaction lanes.
    auto lanes = std::make_shared<OtherLanes>();
    auto file = std::make_shared<Returning>(*handler_, returned_);
    auto d = Dispatcher::create(kOrg, kWorker, bus_.get(), {lanes, lanes, lanes, file});
    ASSERT_TRUE(d) << d.error().message();
    dispatcher_.emplace(std::move(*d));
    lane_.emplace([this](const Context& ctx, std::function<void()> ready) {
      ready();  // the file lane's durable consumer gets what was published before it subscribed
      return dispatcher_->run(ctx);
    });
    // Core NATS doesn't keep a message for a subscriber that comes later, so ready is handed to
    // the subscription here instead of being called up front as for the file lane. Otherwise the
    // first reply could be lost.
    replies_.emplace([this](const Context& ctx, std::function<void()> ready) {
      return bus_->subscribe_core(
          ctx, "reply.restore.>", "",
          [this](const Context&, std::string_view data) -> std::optional<std::string> {
            replied_.push(std::string(data));
            return std::nullopt;
          },
          ready);
    });
  }
  // The lane goes first, so no command is still being handled when the reply subscription ends and
  // the identity is cleared. The identity is shared by the whole process, and a value set by one
  // test would reach the next.
  void TearDown() override {
    lane_.reset();
    replies_.reset();
    identity::set({});
  }

  // The project id and the URL are padded with spaces, so a restore that succeeds also shows that
  // the handler trims both.
  msg::ProjectFileRestoreCommandPayload payload(std::string rel, std::string version) {
    msg::ProjectFileRestoreCommandPayload p;
    p.project_public_id = " prj_1 ";
    p.relative_path = std::move(rel);
    p.download_url = " " + downloads_.url() + "/v/" + version + " ";
    return p;
  }

  // Sends the command over the bus and gives back the reply and what the handler returned.
  struct Outcome {
    std::optional<msg::ProjectFileRestoreResult> reply;
    std::string returned;
  };
  // Waits for the handler's return and then for the reply. Use it for one command at a time: the
  // queues hold bare strings, so two commands under way could swap their results. With a blank
  // reply subject the second wait is skipped, as it would only run into its 30-second bound.
  Outcome send(msg::WorkerCommandEnvelope env) {
    EXPECT_TRUE(bus_->publish(bg, subject_, env));
    Outcome out;
    auto r = returned_.pop();
    EXPECT_TRUE(r) << "the handler did not return";
    out.returned = r.value_or("<none>");
    if (!platform::trim_space(env.body.reply_to).empty()) {
      auto raw = replied_.pop();
      EXPECT_TRUE(raw) << "no reply";
      if (raw) {
        auto res = json::decode<msg::ProjectFileRestoreResult>(*raw);
        EXPECT_TRUE(res) << *raw;
        if (res) out.reply = *res;
      }
    }
    return out;
  }
  // The counter gives each command its own id and reply subject: the first is c-1 and answers on
  // reply.restore.1, which the fixture's "reply.restore.>" subscription covers.
  Outcome restore(const msg::ProjectFileRestoreCommandPayload& p) {
    auto env = msg::new_project_file_restore_command("c-" + std::to_string(++n_), route(), p);
    EXPECT_TRUE(env);
    env->body.reply_to = "reply.restore." + std::to_string(n_);
    return send(*env);
  }

  std::string head() { return trimmed(git(repo_, {"rev-parse", "HEAD"})); }
  std::string trimmed(std::string s) { return std::string(platform::trim_space(s)); }
  // Lists leftovers by the prefix the handler gives its temporary files. A directory that doesn't
  // exist counts as having none, and subdirectories are not searched.
  std::vector<std::string> restore_temps(const std::string& dir) {
    std::vector<std::string> out;
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with(".tovrin-restore-")) out.push_back(e.path().string());
    }
    return out;
  }

  // A derived fixture changes these before it calls SetUp; afterwards the handler works with its
  // own copy.
  HandlerOptions options_;
  // The present time for the handler: a not_after of 01:05:00Z is still open, one of 00:59:59Z has
  // passed.
  platform::ManualClock clock_{platform::parse_rfc3339("2026-12-20T01:00:00Z").value()};
  std::unique_ptr<infra::mq::NatsBus> bus_;
  std::shared_ptr<Recording> recording_;
  std::unique_ptr<Handler> handler_;
  testing::FakeHttpServer downloads_;
  std::string origin_, bare_, repo_, subject_;
  Queue returned_, replied_;
  std::optional<Dispatcher> dispatcher_;
  // Declared after the bus, the dispatcher and the queues their threads use. Members are destroyed
  // in reverse order, so these threads are joined before those objects go.
  std::optional<Running> lane_, replies_;
  int n_ = 0;
};

// Branch, name and email are padded with spaces and a tab, and the commit and the pushed branch
// must show them trimmed. Author and committer are compared separately because git takes them from
// different variables.
TEST_F(RestoreIntegration, NewContentIsCommittedAndPushedToTheBranch) {
  auto p = payload("docs/a.md", "new");
  p.branch = " feature ";
  p.author_name = "  Ada Lovelace ";
  p.author_email = " ada@example.com\t";
  p.not_after = "2026-12-20T01:05:00Z";
  auto out = restore(p);
  ASSERT_TRUE(out.reply);
  EXPECT_EQ(out.returned, "");
  EXPECT_TRUE(out.reply->success) << out.reply->error;
  EXPECT_EQ(out.reply->relative_path, "docs/a.md");
  EXPECT_EQ(out.reply->commit_sha, head());
  EXPECT_EQ(read_file(repo_ + "/docs/a.md"), "restored\n");
  struct stat st {};
  ASSERT_EQ(::stat((repo_ + "/docs/a.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(restore_temps(repo_ + "/docs").empty());
  EXPECT_EQ(git(repo_, {"log", "-1", "--format=%s|%an <%ae>|%cn <%ce>"}),
            "restore: docs/a.md|Ada Lovelace <ada@example.com>|Ada Lovelace <ada@example.com>\n");
  EXPECT_EQ(trimmed(git(bare_, {"rev-parse", "feature"})), out.reply->commit_sha);
}

// Covers three defaults at once: the branch main, the restore author name, and the address built
// from the default domain, which applies when the worker's identity has none.
TEST_F(RestoreIntegration, BlankBranchAndAuthorGoToMainAsTheRestoreIdentity) {
  auto out = restore(payload("notes/new.txt", "new"));  // a new file in a new folder
  ASSERT_TRUE(out.reply);
  EXPECT_TRUE(out.reply->success) << out.reply->error;
  EXPECT_EQ(out.reply->relative_path, "notes/new.txt");
  EXPECT_EQ(git(repo_, {"log", "-1", "--format=%an <%ae>|%cn <%ce>"}),
            "tovrin-project-file-restore <project-file-restore@malvoss.invalid>|"
            "tovrin-project-file-restore <project-file-restore@malvoss.invalid>\n");
  EXPECT_EQ(trimmed(git(bare_, {"rev-parse", "main"})), out.reply->commit_sha);
}

// The staged file equals HEAD, so the commit is skipped and the reply carries the old id. The
// branch "copy" in the origin shows that the push ran all the same.
TEST_F(RestoreIntegration, IdenticalContentMakesNoCommitButIsStillPushed) {
  const std::string before = head();
  auto p = payload("docs/a.md", "same");
  p.branch = "copy";
  auto out = restore(p);
  ASSERT_TRUE(out.reply);
  EXPECT_TRUE(out.reply->success) << out.reply->error;
  EXPECT_EQ(out.reply->commit_sha, before);
  EXPECT_EQ(head(), before);
  EXPECT_EQ(trimmed(git(bare_, {"rev-parse", "copy"})), before);
}

TEST_F(RestoreIntegration, WithoutOriginTheCommitStaysLocal) {
  git(repo_, {"remote", "remove", "origin"});
  // Read before the restore, so the checks below can tell a new local commit, which must differ
  // from it, from a push, which would have moved it.
  const std::string origin_main = trimmed(git(bare_, {"rev-parse", "main"}));
  auto out = restore(payload("docs/a.md", "new"));
  ASSERT_TRUE(out.reply);
  EXPECT_TRUE(out.reply->success) << out.reply->error;
  EXPECT_EQ(out.reply->commit_sha, head());
  EXPECT_NE(out.reply->commit_sha, origin_main);
  EXPECT_EQ(trimmed(git(bare_, {"rev-parse", "main"})), origin_main);
}

// The rows run one after another against the same repository. That works because each must leave
// HEAD, the file and the directory as they were, which is checked after every row.
TEST_F(RestoreIntegration, RefusalsAreRepliedAndChangeNothing) {
  const std::string before = head();
  struct Row {
    std::string name;
    // A function, so the envelope is built when its row runs and not when the table is filled.
    std::function<msg::WorkerCommandEnvelope()> command;
    std::string error;
  };
  auto command = [&](msg::ProjectFileRestoreCommandPayload p) {
    auto env = msg::new_project_file_restore_command("x", route(), p);
    return *env;
  };
  // The first two rows fail at different checks: "../x" already when the path is normalised,
  // ".git/config" only when it is joined to the repository.
  const std::vector<Row> rows = {
      {"climbs out", [&] { return command(payload("../x", "new")); },
       "validate relative path: relative path escapes repository"},
      {"into .git", [&] { return command(payload(".git/config", "new")); },
       "resolve restore path: runtime paths are not valid artifacts"},
      {"404", [&] { return command(payload("docs/a.md", "missing")); },
       "download restored project file: unexpected status 404 Not Found"},
      {"past not_after",
       [&] {
         auto p = payload("docs/a.md", "new");
         // One second before the fixture's clock.
         p.not_after = "2026-12-20T00:59:59Z";
         return command(p);
       },
       "expired"},
      {"no project",
       [&] {
         auto p = payload("docs/a.md", "new");
         p.project_public_id = " ";
         return command(p);
       },
       "project_public_id is required"},
      {"no download url",
       [&] {
         auto p = payload("docs/a.md", "new");
         p.download_url = "  ";
         return command(p);
       },
       "download_url is required"},
      {"no repository",
       [&] {
         auto p = payload("docs/a.md", "new");
         p.project_public_id = "prj_none";
         return command(p);
       },
       "project repository is unavailable: stat " + workspace::project_repo_path(kOrg, kWorker, "prj_none").value() +
           "/.git: no such file or directory"},
      {"another type",
       [&] {
         auto env = command(payload("docs/a.md", "new"));
         // Changed on an otherwise valid command, so only the type can be the cause of the
         // refusal.
         env.body.command_type = "project.file.delete";
         return env;
       },
       "unsupported file command: project.file.delete"},
      {"no payload",
       [&] {
         auto env = command(payload("docs/a.md", "new"));
         env.body.payload = {};
         return env;
       },
       "command payload is empty"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Cleared for each row, so the request count below belongs to this row alone.
    downloads_.clear_requests();
    auto env = r.command();
    env.body.reply_to = "reply.restore.refused";
    auto out = send(env);
    ASSERT_TRUE(out.reply);
    // A refused restore still returns success to the lane, because the refusal was delivered as a
    // reply.
    EXPECT_EQ(out.returned, "");
    EXPECT_FALSE(out.reply->success);
    EXPECT_EQ(out.reply->error, r.error);
    EXPECT_EQ(out.reply->commit_sha, "");
    EXPECT_EQ(head(), before);
    EXPECT_EQ(read_file(repo_ + "/docs/a.md"), "old\n");
    EXPECT_TRUE(restore_temps(repo_ + "/docs").empty());
    // The limit is checked ahead of the download, so the server must not have been asked at all.
    if (r.name == "past not_after") {
      EXPECT_EQ(downloads_.request_count(), 0u);
    }
  }
  // Porcelain status lists staged, changed and untracked files, so empty output rules out all
  // three after the last row.
  EXPECT_EQ(trimmed(git(repo_, {"status", "--porcelain"})), "");
}

// The restore itself still runs; only the answer fails. A count of zero shows that the blank
// subject is refused before the publisher is called.
TEST_F(RestoreIntegration, BlankReplySubjectPublishesNothing) {
  auto env = msg::new_project_file_restore_command("c", route(), payload("docs/a.md", "same"));
  env->body.reply_to = "  ";
  auto out = send(*env);
  EXPECT_EQ(out.returned, "reply_to is required");
  EXPECT_EQ(recording_->count(), 0u);
}

class CappedRestoreIntegration : public RestoreIntegration {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which hands the options to the handler.
    options_.max_download_bytes = 4;
    RestoreIntegration::SetUp();
  }
};

// The body "restored\n" has nine bytes against a limit of four. The reply must carry the handler's
// own size error and not the one a stopped transfer may give.
TEST_F(CappedRestoreIntegration, ADownloadOverTheCapReplacesNothing) {
  const std::string before = head();
  auto out = restore(payload("docs/a.md", "new"));
  ASSERT_TRUE(out.reply);
  EXPECT_FALSE(out.reply->success);
  EXPECT_EQ(out.reply->error, "write restored project file: restored file is larger than 4 bytes");
  EXPECT_EQ(read_file(repo_ + "/docs/a.md"), "old\n");
  EXPECT_TRUE(restore_temps(repo_ + "/docs").empty());
  EXPECT_EQ(head(), before);
}

// Needs no fixture, because the null check comes before a bus or a repository is used.
TEST(NewHandler, NeedsAReplyPublisher) {
  auto h = new_handler(nullptr, {});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "reply publisher is required");
}

// The finaliser's commit holds git's index.lock while its pre-commit hook runs; a restore that
// arrives meanwhile waits for the repository instead of failing on the lock.
TEST_F(RestoreIntegration, RestoreAndFinaliserPushInOneRepositoryBothSucceed) {
  identity::set({.org_id = kOrg, .worker_id = kWorker});
  const std::string marks = base_ + "/marks";
  std::filesystem::create_directories(marks);
  // The hook marks that the commit has begun, then waits for the release file for at most 1000
  // rounds of 0.01 s, about ten seconds, so it can't hang for good. The restore's own commit runs
  // the same hook later, finds the release file already there and passes at once.
  write_file(repo_ + "/.git/hooks/pre-commit",
             "#!/bin/sh\ntouch '" + marks + "/started'\n"
             "i=0; while [ ! -e '" + marks + "/release' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n");
  ::chmod((repo_ + "/.git/hooks/pre-commit").c_str(), 0755);

  agentrun::PreparedRun run;
  auto request = std::make_shared<agentrun::domain::RunRequest>();
  request->run_id = "run-1";
  run.request = request;
  run.execution.runtime = "claude";
  run.workspace.repo_dir = repo_;
  run.workspace.work_dir = repo_;
  run.workspace.task_dir = base_ + "/task";
  std::filesystem::create_directories(run.workspace.task_dir);
  run.workspace.artifact_manifest_path = run.workspace.task_dir + "/artifacts.jsonl";
  // Captured before report.md is written, so the report counts as a change made since this tree.
  run.workspace.pre_run_tree_sha = workspace::capture_pre_run_tree(bg, repo_).value();
  write_file(repo_ + "/report.md", "the agent's work\n");

  // Starts as a failure, so a finaliser that never assigns it can't pass. Only that thread writes
  // it and the test reads it after the join, so it needs no lock.
  platform::Result<agentrun::Finalization> fin = platform::fail("not run");
  std::thread finaliser([&] {
    agent::ExecutionResult exec;
    exec.message = "done";
    fin = agentrun::new_finalizer()->finalize_required(bg, &run, &exec, {});
  });
  // Polls for up to ten seconds. Once the mark exists, the finaliser is inside its commit and
  // holds index.lock.
  for (int i = 0; i < 1000 && !std::filesystem::exists(marks + "/started"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(marks + "/started")) << "the finaliser never committed";

  auto env = msg::new_project_file_restore_command("c", route(), payload("docs/a.md", "new"));
  env->body.reply_to = "reply.restore.concurrent";
  // Published directly instead of through send(), which would wait for the handler to return while
  // the finaliser is still held up by the hook. The reply is read further down, after the release.
  ASSERT_TRUE(bus_->publish(bg, subject_, *env));
  // Time for a restore that does not wait to trip over index.lock.
  std::this_thread::sleep_for(300ms);
  write_file(marks + "/release", "");
  finaliser.join();
  ASSERT_TRUE(fin) << fin.error().message();

  auto raw = replied_.pop();
  ASSERT_TRUE(raw);
  auto res = json::decode<msg::ProjectFileRestoreResult>(*raw).value();
  EXPECT_TRUE(res.success) << res.error;
  EXPECT_EQ(res.commit_sha, head());
  EXPECT_EQ(trimmed(git(bare_, {"rev-parse", "main"})), res.commit_sha);
  // The log lists the newest commit first, so this checks that the restore sits on top of the
  // finaliser's commit. The older subject is read from HEAD~1 and not spelled out, which keeps the
  // test free of the finaliser's wording.
  EXPECT_EQ(git(repo_, {"log", "--format=%s", "-2"}), "restore: docs/a.md\n" + trimmed(git(repo_, {"log", "-1", "--format=%s", "HEAD~1"})) + "\n");
  EXPECT_EQ(read_file(repo_ + "/report.md"), "the agent's work\n");
  // Finding the report on the origin's main shows that the finaliser's commit is part of the
  // pushed history too.
  EXPECT_EQ(trimmed(git(bare_, {"show", "main:report.md"})), "the agent's work");
}

}  // namespace
}  // namespace malvoss::worker::command::projectfile
