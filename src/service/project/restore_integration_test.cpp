// The restore of a file version end to end: the service on moto S3 and a real nats-server, the
// worker's file lane with its restore handler, and a project repository cloned from a bare origin.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "infra/db/file_upload_dao.hpp"
#include "infra/mq/nats_bus.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "service/project/files_test_support.hpp"
#include "testing/moto_server.hpp"
#include "testing/nats_server.hpp"
#include "worker/command/dispatcher.hpp"
#include "worker/command/projectfile/handler.hpp"
#include "workspace/workspace.hpp"
#include "workspace/workspace_test_util.hpp"

namespace malvoss::service::project {
namespace {

namespace sql = platform::sql;
namespace msg = messaging;
using platform::Context;
using test::err_text;
using workspace::test::git;
using workspace::test::ScopedEnv;
using namespace std::chrono_literals;

// A file lane that runs the real handler, or answers with a fixed reply when one is set.
class FileLane final : public worker::command::FileHandler {
 public:
  FileLane(worker::command::projectfile::Handler& real, infra::mq::CorePublisher& bus) : real_(real), bus_(bus) {}
  // Runs on the worker thread. A canned reply goes unchanged to the command's reply_to subject, so
  // the service reads it as the worker's answer while the repository stays untouched; otherwise
  // the envelope is moved on to the real handler.
  platform::Status handle_file_command(const Context& ctx, msg::WorkerCommandEnvelope env) override {
    if (!canned_.empty()) return bus_.publish_core(ctx, env.body.reply_to, canned_);
    return real_.handle_file_command(ctx, std::move(env));
  }
  // Call it before the restore is requested, because the worker thread reads canned_ when the
  // command arrives. An empty string selects the real handler, so an empty reply cannot be played
  // back.
  void answer_with(std::string reply) { canned_ = std::move(reply); }

 private:
  // Both references point at objects the fixture owns, which must outlive the lane.
  worker::command::projectfile::Handler& real_;
  infra::mq::CorePublisher& bus_;
  std::string canned_;
};

// Fills the dispatcher's three other lanes. A restore travels on the file lane alone, so these
// handlers accept a command and do nothing with it.
class OtherLanes final : public worker::command::RunHandler,
                         public worker::command::ControlHandler,
                         public worker::command::InteractionHandler {
 public:
  platform::Status handle_run_command(const Context&, msg::WorkerCommandEnvelope,
                                      std::shared_ptr<infra::mq::ManualDelivery>) override {
    return {};
  }
  platform::Status handle_control_command(const Context&, msg::WorkerCommandEnvelope) override { return {}; }
  platform::Status handle_interaction_command(const Context&, msg::WorkerCommandEnvelope) override { return {}; }
};

// SetUp prepares everything except a running worker. Each test decides whether to call
// start_worker and with which clock, which is how an expired command and an empty lane are
// produced.
class RestoreIntegration : public test::ProjectFilesTest {
 protected:
  void SetUp() override {
    // The base goes first: create, add_file and make_service below need its database, members and
    // clock.
    ProjectFilesTest::SetUp();
    auto dir = testing::TempDir::create("project_restore");
    ASSERT_TRUE(dir) << dir.error().message();
    tmp_.emplace(std::move(*dir));
    base_ = platform::filepath::eval_symlinks(tmp_->path().string()).value();
    // Must be set before project_repo_path is called, so that the worker's clone lands under the
    // temporary directory.
    env_.emplace_back(std::make_unique<ScopedEnv>("MALVOSS_WORKSPACE_ROOT", base_ + "/ws"));
    // With the global and system configuration switched off, the machine's own git settings cannot
    // alter the commits made here.
    env_.emplace_back(std::make_unique<ScopedEnv>("GIT_CONFIG_GLOBAL", "/dev/null"));
    env_.emplace_back(std::make_unique<ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1"));

    auto& moto = testing::MotoServer::shared();
    // SetUp runs for each test, so this same bucket name is requested again on the shared server.
    ASSERT_TRUE(moto.create_bucket("project-restore"));
    config::StorageConfig section;
    section.driver = "minio";
    section.endpoint = moto.endpoint();
    section.access_key = "testing";
    section.secret_key = "testing";
    section.region = "us-east-1";
    section.bucket = "project-restore";
    ASSERT_TRUE(infra::filestore::init(&section));

    // A server of its own: a command nobody took must not reach a later test's worker.
    auto nats = testing::NatsServer::start();
    ASSERT_TRUE(nats) << nats.error().message();
    nats_.emplace(std::move(*nats));
    auto bus = infra::mq::new_nats(nats_->url());
    ASSERT_TRUE(bus) << bus.error().message();
    bus_ = std::move(*bus);
    // bus_ keeps ownership and the deleter does nothing. publisher_ lives in the base fixture and
    // is destroyed after bus_, so an owning pointer here would delete the bus twice.
    publisher_ = std::shared_ptr<infra::mq::Publisher>(bus_.get(), [](infra::mq::Publisher*) {});
    // The base SetUp already built a service, but with a null publisher. make_service copies the
    // fields into the service's dependencies, so it has to run again to pick up the bus.
    make_service();

    project_ = stored(create(owner_));
    // Three files under one path form one version chain. The first one's name, "Report.md",
    // differs from the path's "report.md", which lets the test tell where the restored upload
    // takes its name from.
    v1_ = add_file(project_, types::kProjectFileArtifact, "artifacts/report.md", "version one\n", "Report.md");
    v2_ = add_file(project_, types::kProjectFileArtifact, "artifacts/report.md", "version two\n");
    v3_ = add_file(project_, types::kProjectFileArtifact, "artifacts/report.md", "version three\n");

    // The default teammate's worker (1) holds the repository.
    const std::string seed = base_ + "/seed", bare = base_ + "/origin.git";
    std::filesystem::create_directories(seed);
    git(seed, {"init", "-q", "-b", "main"});
    // The branch starts with version three's bytes, so restoring version one is a real change with
    // something to commit.
    workspace::test::write_file(seed + "/artifacts/report.md", "version three\n");
    git(seed, {"add", "--all"});
    git(seed, {"commit", "-q", "-m", "seed"});
    // The origin is bare because git by default refuses a push to the branch a non-bare repository
    // has checked out.
    git(base_, {"clone", "-q", "--bare", seed, bare});
    bare_ = bare;
    // Organisation 1 and worker 1, the same pair the dispatcher is created with; with another pair
    // the handler would look for the clone elsewhere.
    auto repo = workspace::project_repo_path(1, 1, project_.public_id);
    ASSERT_TRUE(repo) << repo.error().message();
    std::filesystem::create_directories(std::filesystem::path(*repo).parent_path());
    git(base_, {"clone", "-q", "file://" + bare, *repo});
  }

  // The handler keeps the clock's address, so the clock must outlive the worker thread. A caller
  // with a local clock has to stop the worker before that clock goes out of scope.
  void start_worker(const platform::Clock& clock) {
    worker::command::projectfile::HandlerOptions options;
    options.clock = &clock;
    // GIT_TERMINAL_PROMPT=0 makes git fail instead of waiting at a terminal for credentials.
    auto h = worker::command::projectfile::new_handler(
        std::make_shared<worker::command::projectfile::CoreReplyPublisher>(*bus_), {"GIT_TERMINAL_PROMPT=0"},
        options);
    ASSERT_TRUE(h) << h.error().message();
    handler_ = std::move(*h);
    lane_ = std::make_shared<FileLane>(*handler_, *bus_);
    auto others = std::make_shared<OtherLanes>();
    auto d = worker::command::Dispatcher::create(1, 1, bus_.get(), {others, others, others, lane_});
    ASSERT_TRUE(d) << d.error().message();
    dispatcher_.emplace(std::move(*d));
    // stop_ cancels the context that the thread holds as its own copy; this is how TearDown ends
    // the dispatcher's run.
    auto [ctx, cancel] = platform::with_cancel(ctx_);
    stop_ = cancel;
    worker_ = std::thread([this, ctx = ctx] { (void)dispatcher_->run(ctx); });
  }

  // Cancels before joining, since run would otherwise keep the join waiting. After the join the
  // thread is no longer joinable, so a second call does nothing; RefusedOrLateRestoresStoreNothing
  // relies on this when it calls TearDown itself.
  void TearDown() override {
    if (worker_.joinable()) {
      stop_();
      worker_.join();
    }
  }

  std::string trimmed(std::string s) { return std::string(platform::trim_space(s)); }
  std::int64_t rows_of(std::string_view table) { return count_rows(table, 1); }

  std::optional<testing::TempDir> tmp_;
  std::string base_, bare_;
  // Hides the env_ string of ProjectTest; ProjectTest::make_service still reads that string, not
  // this list.
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  // Members are destroyed in reverse order, so the declarations run from what is used to what uses
  // it: server, bus, handler, lane, dispatcher. Keep this order when adding a field.
  std::optional<testing::NatsServer> nats_;
  std::unique_ptr<infra::mq::NatsBus> bus_;
  std::unique_ptr<worker::command::projectfile::Handler> handler_;
  std::shared_ptr<FileLane> lane_;
  std::optional<worker::command::Dispatcher> dispatcher_;
  platform::CancelFunc stop_;
  std::thread worker_;
  types::Project project_;
  types::ProjectFile v1_, v2_, v3_;
};

TEST_P(RestoreIntegration, RestoringVersionOneCommitsItAndRecordsVersionFour) {
  start_worker(clock_);
  // Moves time past the setup, so the mod_time and updated_at checks below can only pass if the
  // restore itself wrote them.
  clock_.advance(1min);
  // The spaces around the project id check that it is trimmed before the lookup.
  auto node = svc_->restore_project_file_version(as(owner_), " " + project_.public_id + " ", v1_.file_public_id);
  ASSERT_TRUE(node) << node.error().message();

  // The worker pushed version one's bytes as the caller.
  EXPECT_EQ(git(bare_, {"show", "main:artifacts/report.md"}), "version one\n");
  EXPECT_EQ(git(bare_, {"log", "-1", "--format=%an <%ae>", "main"}),
            fmt::format("tovrin-user-{0} <user-{0}.org-1@malvoss.invalid>\n", owner_.uin()));

  // The server recorded it as version four of the same chain.
  EXPECT_EQ(node->version_no, 4);
  EXPECT_EQ(node->path, "artifacts/report.md");
  EXPECT_EQ(node->initial_file_public_id, v1_.file_public_id);
  EXPECT_EQ(node->resource_type, "artifact");
  EXPECT_EQ(node->mod_time, platform::unix_seconds(clock_.now()));
  auto upload = infra::db::get_file_upload_by_public_id(ctx_, db_, 1, node->public_id);
  // Two checks in one: the query succeeded, and it found a row.
  ASSERT_TRUE(upload && *upload);
  auto first = infra::db::get_file_upload_by_public_id(ctx_, db_, 1, v1_.file_public_id);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*upload)->original_name, "Report.md");
  EXPECT_EQ((*upload)->mime_type, "text/markdown");
  EXPECT_EQ((*upload)->sha256, (*first)->sha256);
  EXPECT_EQ((*upload)->purpose, "artifact");
  const std::string prefix = "s3://project-restore/projects/1/" + project_.public_id + "/artifacts/";
  EXPECT_TRUE((*upload)->storage_uri.starts_with(prefix)) << (*upload)->storage_uri;
  EXPECT_TRUE((*upload)->storage_uri.ends_with(".md")) << (*upload)->storage_uri;
  // Same hash but another URI: the restore stores a new object and does not point the new version
  // at version one's.
  EXPECT_NE((*upload)->storage_uri, (*first)->storage_uri);
  auto bytes = svc_->download_project_file_by_public_id(as(owner_), project_.public_id, node->public_id);
  ASSERT_TRUE(bytes) << bytes.error().message();
  // Reads at most 1 << 20 bytes, which is 1 MiB. A failed read becomes "" and fails the
  // comparison.
  EXPECT_EQ(storage::read_all(*bytes->body, 1 << 20).value_or(""), "version one\n");

  // Asks with version two's id to show that a version from the middle of the chain lists all four.
  auto versions = svc_->get_project_file_versions(as(owner_), project_.public_id, v2_.file_public_id);
  ASSERT_TRUE(versions) << versions.error().message();
  ASSERT_EQ(versions->items.size(), 4u);
  EXPECT_EQ(versions->current_file_public_id, node->public_id);
  EXPECT_EQ(stored(project_.public_id).updated_at, clock_.now());
  auto tree = svc_->get_project_file_tree(as(owner_), project_.public_id, {});
  ASSERT_TRUE(tree && *tree) << err_text(tree);
  ASSERT_EQ((*tree)->size(), 1u);  // the new version's resource lets the owner see it
  EXPECT_EQ((**tree)[0].public_id, node->public_id);
}

TEST_P(RestoreIntegration, RefusedOrLateRestoresStoreNothing) {
  struct Case {
    std::string name;
    std::string canned;  // the worker's reply; empty: the real handler
    // How far the worker's clock runs ahead of the service's.
    std::chrono::seconds worker_ahead;
    std::string want_prefix;
  };
  // The first reply's error has blanks and a newline around it, and the expected message has them
  // trimmed. In the second case the restore timeout is 300 s and the worker's clock is 301 s
  // ahead, so the command is one second past its deadline on arrival.
  const std::vector<Case> cases = {
      {"a reply of failure", R"({"success":false,"error":"  disk full \n"})", 0s,
       "worker restore project file failed: disk full"},
      {"a command that arrives after its deadline", "", 301s, "worker restore project file failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ManualClock worker_clock(clock_.now() + c.worker_ahead);
    start_worker(worker_clock);
    lane_->answer_with(c.canned);
    // The branch head and row counts are taken before the request; finding them unchanged
    // afterwards shows that nothing was pushed or recorded.
    const std::string head = trimmed(git(bare_, {"rev-parse", "main"}));
    const std::int64_t files = rows_of("tovrin_project_file"), uploads = rows_of("tovrin_file_upload");

    auto node = svc_->restore_project_file_version(as(owner_), project_.public_id, v1_.file_public_id);
    ASSERT_FALSE(node);
    EXPECT_TRUE(node.error().message().starts_with(c.want_prefix)) << node.error().message();
    // Only the real handler's case knows the full text, so the exact reason is checked here and
    // the table holds just the prefix.
    if (c.canned.empty()) {
      EXPECT_EQ(node.error().message(), "worker restore project file failed: expired");
    }
    EXPECT_EQ(trimmed(git(bare_, {"rev-parse", "main"})), head);
    EXPECT_EQ(rows_of("tovrin_project_file"), files);
    EXPECT_EQ(rows_of("tovrin_file_upload"), uploads);
    // Stops the worker while worker_clock still exists, and leaves worker_ free for the next
    // start_worker; assigning to a joinable std::thread would terminate the process.
    TearDown();
  }
}

TEST_P(RestoreIntegration, NoWorkerOnTheLaneWithinTheDeadline) {
  // The service holds a copy of the timeout, so it is rebuilt after the change. The short value
  // keeps the test from waiting the default 300 s for a reply that nobody sends.
  restore_timeout_ = 300ms;
  make_service();
  auto node = svc_->restore_project_file_version(as(owner_), project_.public_id, v1_.file_public_id);
  ASSERT_FALSE(node);
  EXPECT_TRUE(node.error().message().starts_with("request worker project file restore: ")) << node.error().message();
  // The three versions added in SetUp, and no fourth.
  EXPECT_EQ(rows_of("tovrin_project_file"), 3);
}

// Each test runs once on PostgreSQL and once on SQLite.
INSTANTIATE_TEST_SUITE_P(Dialects, RestoreIntegration,
                         ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::project
