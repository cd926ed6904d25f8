/*
 * Runs the finalizer end to end against real git repositories, a local storage API in front of
 * moto and a captured log. A fixture test calls prepare to get a workspace and record its tree,
 * changes files as an agent would, may declare some in the manifest, then calls finalize and
 * checks the result, stored objects, log lines and origin's main. The order matters, because
 * undeclared artifacts are found by comparing with the tree taken in prepare. Worker identity and
 * the log environment are process-wide, so the fixture sets them before each of its tests and
 * resets them afterwards. The plain tests at the end need none of that set-up.
 */
#include "worker/agentrun/finalizer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <mutex>
#include <fstream>

#include "core/logs/logs.hpp"
#include "platform/text/crypto.hpp"
#include "testing/git_http_server.hpp"
#include "testing/moto_server.hpp"
#include "testing/storage_api/fake_storage_api.hpp"
#include "worker/identity/git_remote.hpp"
#include "worker/identity/identity.hpp"
#include "workspace/snapshot.hpp"
#include "workspace/workspace_test_util.hpp"

namespace malvoss::worker::agentrun {
namespace {

namespace msg = messaging;
namespace json = platform::json;
using malvoss::testing::FakeHttpServer;
using malvoss::testing::FakeReply;
using malvoss::testing::FakeStorageApi;
using platform::Context;
using workspace::test::git;
using workspace::test::read_file;
using workspace::test::write_file;

const Context bg = Context::background();
constexpr const char* kToken = "worker-token";

// The "msg" of every log record.
class Messages : public core::logs::Sink {
 public:
  // Expects a JSON object with a string "msg"; a record of another shape throws here. The mutex
  // lets one thread log while another reads.
  platform::Status write(std::string_view record) override {
    std::lock_guard lk(mu_);
    lines_.push_back(std::string(boost::json::parse(record).as_object().at("msg").as_string()));
    return {};
  }
  // Returns a copy, so callers can loop over it without holding the mutex.
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Log lines often end in text that varies, such as a git or HTTP error, so tests match only the
  // start. Giving rfind position 0 makes it test just that place.
  bool any_starts_with(std::string_view prefix) {
    for (const auto& l : lines())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// One server serves the whole test process and starts on first use. If the start throws, the
// static stays uninitialised and the next call tries again.
malvoss::testing::MotoServer& moto() {
  static auto server = [] {
    auto s = malvoss::testing::MotoServer::start();
    if (!s) throw std::runtime_error("moto: " + s.error().message());
    return std::make_unique<malvoss::testing::MotoServer>(std::move(*s));
  }();
  return *server;
}

// A project repository cloned from a bare origin by the workspace library, a storage-route
// stand-in in front of moto, and the worker's identity pointing at it.
class FinalizerIntegration : public workspace::test::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    // The process id in the bucket name keeps test processes apart. The token is the one finalize
    // passes, so its requests can be checked for it.
    auto a = FakeStorageApi::start(moto().endpoint(), {.bucket = "artifacts-" + std::to_string(::getpid()),
                                                       .auth_token = kToken});
    ASSERT_TRUE(a) << a.error().message();
    api_ = std::move(*a);
    origin_ = make_origin("proj", {{"README.md", "seed\n"}, {".gitignore", "*.log\n"}});
    bare_ = origin_.substr(std::string_view("file://").size());
    // These numbers come back in expected values: 12 in storage keys (projects/12/...), and both
    // in the commit author (o12-w7).
    identity::set({.org_id = 12, .worker_id = 7, .server_addr = api_->addr()});
    // Saved before the sink is replaced, so that TearDown can put the same environment back.
    saved_ = core::logs::environment();
    auto env = core::logs::default_environment();
    // The lambda holds its own shared pointer, so the sink stays alive for as long as the log
    // environment refers to it.
    env.stdout_sink = [m = messages_] { return m; };
    core::logs::set_environment(env);
    core::logs::set_level(core::logs::Level::Info);
  }
  void TearDown() override {
    identity::set({});
    core::logs::set_environment(saved_);
    core::logs::set_level(core::logs::Level::Info);
  }

  // A prepared run of a new turn, its tree taken before the "agent" changes anything.
  PreparedRun prepare(const std::string& request_id, std::string clone_url = "use-origin") {
    workspace::TaskWorkspaceRequest req;
    req.org_id = 12;
    req.project_id = "prj_1";
    req.task_id = "t1";
    req.request_id = request_id;
    // The default is a marker for the fixture's own origin; any other value is passed on as given.
    req.clone_url = clone_url == "use-origin" ? origin_ : clone_url;
    auto ws = workspace::prepare_task_workspace(bg, req);
    // ASSERT_TRUE can't be used here, since it returns without a value and this function must
    // return a run.
    EXPECT_TRUE(ws) << ws.error().message();
    auto request = std::make_shared<domain::RunRequest>();
    request->run_id = "run-" + request_id;
    request->trace_id = "trace-1";
    // The blanks are there to be trimmed: the keys checked later contain prj_1 without them.
    request->workspace.project_id = " prj_1 ";
    PreparedRun p;
    p.request = request;
    p.execution.runtime = "claude";
    p.workspace.work_dir = ws->effective_work_dir;
    p.workspace.repo_dir = ws->repo_dir;
    p.workspace.task_dir = ws->task_dir;
    p.workspace.artifact_manifest_path = ws->artifact_manifest_path;
    // Must come before the test writes any file. A file already in this tree would not count as a
    // change of the turn.
    p.workspace.pre_run_tree_sha = workspace::capture_pre_run_tree(bg, ws->repo_dir).value();
    return p;
  }

  // Appends one JSON object per line, so repeated calls build up the manifest in the order in
  // which the artifacts are expected back.
  void declare(const PreparedRun& p, std::string path, std::string title = {}) {
    workspace::ManifestArtifact a;
    a.path = std::move(path);
    a.title = std::move(title);
    // A declared final file has to exist when the run is finalized;
    // FilteredPathsAndAMissingFinalFile checks the error.
    a.is_final = true;
    std::ofstream f(p.workspace.artifact_manifest_path, std::ios::app);
    f << *json::encode(a) << "\n";
  }

  platform::Result<Finalization> finalize(const PreparedRun& p) {
    agent::ExecutionResult exec;
    exec.message = "all done";
    // The total of 100 disagrees with its parts. The result is expected to carry 30 + 20 = 50,
    // which shows that it is summed again and not copied.
    exec.usage = agent::Usage{.total_tokens = 100, .input_tokens = 30, .output_tokens = 20};
    exec.provider_conversation_id = "conv-9";
    // A new finalizer for each call, so two turns in one test share only the repository, origin
    // and storage, not finalizer state.
    return new_finalizer({.auth_token = kToken})->finalize_required(bg, &p, &exec, {});
  }

  // Reads the bare origin and not the clone, so it shows what was really pushed. Git ends the line
  // with a newline, which expected values must include.
  std::string origin_log(const std::string& format) { return git(bare_, {"log", "-1", "--format=" + format, "main"}); }

  std::unique_ptr<FakeStorageApi> api_;
  std::string origin_, bare_;
  // Shared with the log environment through the lambda in SetUp.
  std::shared_ptr<Messages> messages_ = std::make_shared<Messages>();
  core::logs::Environment saved_;
};

// "projects/12/prj_1/artifacts/<Base58 id><ext>"
bool is_artifact_key(std::string_view key, std::string_view ext) {
  constexpr std::string_view prefix = "projects/12/prj_1/artifacts/";
  constexpr std::string_view base58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  if (!key.starts_with(prefix) || !key.ends_with(ext)) return false;
  // With .txt as ext, a key of the 28-character prefix followed by 3xY.txt is 35 long, and 35 - 28
  // - 4 leaves the 3 characters of 3xY. The prefix ends in a slash and an extension starts with a
  // dot, so the two can't overlap and the length can't wrap below zero.
  const std::string_view id = key.substr(prefix.size(), key.size() - prefix.size() - ext.size());
  // With an empty ext everything after the prefix must be Base58, so an unexpected extension fails
  // on its dot.
  return !id.empty() && id.find_first_not_of(base58) == std::string_view::npos;
}

TEST_F(FinalizerIntegration, DeclaredAndDiffArtifactsLandInStorageAndTheCommitOnOrigin) {
  PreparedRun p = prepare("r1");
  const std::string& repo = p.workspace.repo_dir;
  // Two dots and upper case: only the part after the last dot becomes the key's extension, with
  // its case kept.
  write_file(repo + "/a.b.TXT", "report body");
  write_file(repo + "/noext", "plain");
  declare(p, "a.b.TXT", "Report");
  declare(p, "noext");

  auto fin = finalize(p);
  ASSERT_TRUE(fin) << fin.error().message();
  const domain::RunResult& r = *fin->result;
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.run_id, "run-r1");
  EXPECT_EQ(r.usage->total_tokens, 50);
  EXPECT_EQ(r.metadata->runtime, "claude");
  EXPECT_EQ(r.metadata->provider_id, "conv-9");
  ASSERT_EQ(r.artifacts.size(), 2u);
  ASSERT_EQ(fin->events.size(), 2u);
  // In order of declaration, which the artifacts and their events both follow.
  const std::pair<const char*, const char*> want[] = {{"a.b.TXT", ".TXT"}, {"noext", ""}};
  for (std::size_t i = 0; i < 2; ++i) {
    const msg::ArtifactPayload& a = r.artifacts[i];
    SCOPED_TRACE(a.relative_path);
    EXPECT_EQ(a.relative_path, want[i].first);
    EXPECT_TRUE(is_artifact_key(a.storage_key, want[i].second)) << a.storage_key;
    EXPECT_EQ(a.storage_uri, "s3://" + api_->bucket() + "/" + a.storage_key);
    EXPECT_EQ(a.status, "completed");
    EXPECT_EQ(a.source, "agent_declared");
    EXPECT_EQ(a.artifact_id.rfind("file_", 0), 0u);
    // Fetches the object back by its key, so the hash is checked against the bytes in storage and
    // not against the local file.
    auto stored = api_->object(a.storage_key);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(platform::crypto::sha256_hex(*stored), a.sha256);
    EXPECT_EQ(fin->events[i].event, "artifact.declared");
    EXPECT_EQ(fin->events[i].payload.content, a.title);
    EXPECT_EQ(fin->events[i].payload.artifact->storage_key, a.storage_key);
  }
  EXPECT_EQ(r.artifacts[0].title, "Report");
  EXPECT_EQ(api_->http().requests()[0].header("Authorization"), std::string("Bearer ") + kToken);

  // The commit carries the worker's identity and is origin's main now.
  EXPECT_EQ(origin_log("%an|%ae|%cn|%ce"),
            "tovrin-worker-o12-w7|worker-w7@org12.malvoss.invalid|tovrin-worker-o12-w7|worker-w7@org12.malvoss.invalid\n");
  EXPECT_EQ(origin_log("%s"), "task: agent run workspace\n");
  // The file has no final newline and git show prints it unchanged, so none is expected here.
  EXPECT_EQ(git(bare_, {"show", "main:noext"}), "plain");

  // A later turn that declares nothing: what changed is found by the diff.
  PreparedRun q = prepare("r2");
  // Same project and task as the first turn, hence the same repository directory. The dot is in
  // the directory name, so the file has no extension.
  write_file(repo + "/d.x/f", "from the diff");
  auto second = finalize(q);
  ASSERT_TRUE(second) << second.error().message();
  // Only the new file is listed: prepare took its tree after the first turn, so that turn's two
  // files are already part of it.
  ASSERT_EQ(second->result->artifacts.size(), 1u);
  const msg::ArtifactPayload& d = second->result->artifacts[0];
  EXPECT_EQ(d.relative_path, "d.x/f");
  EXPECT_EQ(d.source, "diff");
  EXPECT_TRUE(is_artifact_key(d.storage_key, "")) << "no extension: " << d.storage_key;
  EXPECT_EQ(platform::crypto::sha256_hex(api_->object(d.storage_key).value()), d.sha256);
  // Two objects from the first turn and one from the second.
  EXPECT_EQ(api_->keys("projects/12/prj_1/artifacts/").value().size(), 3u);
}

TEST_F(FinalizerIntegration, UploadStatusBelow300IsSuccessAndAFailureIsAnnouncedAsFailed) {
  FakeHttpServer target;
  // Replies are used up in order: the first upload gets 299, the highest status that counts as
  // success, and the second 300, the lowest that fails.
  target.on("PUT /up/{key...}", {FakeReply::text(299, ""), FakeReply::text(300, "  go elsewhere \n")});
  // Sends the uploads to the local target instead of moto. The callback refers to a local
  // variable, so uploads must take place within this test body.
  api_->set_upload_url([&](std::string_view key) { return target.url() + "/up/" + std::string(key); });
  PreparedRun p = prepare("r1");
  write_file(p.workspace.repo_dir + "/a.txt", "aaa");
  write_file(p.workspace.repo_dir + "/b.txt", "bbbb");
  declare(p, "a.txt");
  declare(p, "b.txt");

  auto fin = finalize(p);
  // A failed upload marks its own artifact as failed but does not fail the finalization.
  ASSERT_TRUE(fin) << fin.error().message();
  const auto& arts = fin->result->artifacts;
  ASSERT_EQ(arts.size(), 2u);
  EXPECT_EQ(arts[0].status, "completed");
  EXPECT_FALSE(arts[0].storage_uri.empty());
  EXPECT_EQ(arts[1].status, "failed");
  EXPECT_EQ(arts[1].storage_uri, "") << "never announce an object that was not stored";
  EXPECT_TRUE(is_artifact_key(arts[1].storage_key, ".txt")) << "the key stays";
  EXPECT_EQ(fin->events[1].payload.artifact->status, "failed");
  // The reply body had blanks in front of its text; they are gone in the message.
  EXPECT_TRUE(messages_->any_starts_with("upload artifact b.txt to server: upload artifact file returned 300: go elsewhere"));
  const auto puts = target.requests();
  ASSERT_EQ(puts.size(), 2u);
  // The first request is a.txt, whose body aaa gives the length of 3.
  EXPECT_EQ(puts[0].header("Content-Type"), "text/plain");
  EXPECT_EQ(puts[0].header("Content-Length"), "3");
  EXPECT_EQ(puts[1].body, "bbbb");
}

TEST_F(FinalizerIntegration, WithoutStorageConfigurationKeysStayAndUploadsAreLogged) {
  // Only the configuration request is made to fail; the log is then expected to show a second
  // error, from asking for the upload URL.
  api_->set_storage_config_reply(FakeReply::json(500, R"({"code":50001,"message":"boom"})"));
  PreparedRun p = prepare("r1");
  write_file(p.workspace.repo_dir + "/docs/a.txt", "aaa");
  declare(p, "docs/a.txt");

  auto fin = finalize(p);
  ASSERT_TRUE(fin) << fin.error().message();
  const auto& a = fin->result->artifacts.at(0);
  // Without a configuration no key is generated, so the artifact keeps its relative path as its
  // key.
  EXPECT_EQ(a.storage_key, "docs/a.txt");
  EXPECT_EQ(a.storage_uri, "");
  EXPECT_EQ(a.status, "failed");
  EXPECT_TRUE(messages_->any_starts_with(R"(get storage config from server: unexpected status 500: {"code":50001)"));
  EXPECT_TRUE(messages_->any_starts_with("upload artifact docs/a.txt to server: get presign upload url: "));
  // The run's status is independent of its artifacts' status.
  EXPECT_EQ(fin->result->status, "completed");
}

TEST_F(FinalizerIntegration, OrganisationZeroUploadsNothing) {
  // Changes only the worker's identity; prepare still asks for a workspace of organisation 12.
  identity::set({.org_id = 0, .worker_id = 7, .server_addr = api_->addr()});
  PreparedRun p = prepare("r1");
  write_file(p.workspace.repo_dir + "/a.txt", "aaa");
  declare(p, "a.txt");

  auto fin = finalize(p);
  ASSERT_TRUE(fin) << fin.error().message();
  const auto& a = fin->result->artifacts.at(0);
  EXPECT_EQ(a.storage_key, "a.txt");
  EXPECT_EQ(a.storage_uri, "");
  // Completed with an empty URI, unlike a failed upload: no upload was tried, so there is nothing
  // to report as failed.
  EXPECT_EQ(a.status, "completed");
  EXPECT_EQ(api_->http().request_count(), 0u);
  // Leaving storage out is normal for this organisation, so no log line may mention it.
  for (const auto& l : messages_->lines()) {
    EXPECT_EQ(l.find("storage"), std::string::npos) << l;
    EXPECT_EQ(l.find("upload"), std::string::npos) << l;
  }
}

TEST_F(FinalizerIntegration, FilteredPathsAndAMissingFinalFile) {
  PreparedRun p = prepare("r1");
  const std::string& repo = p.workspace.repo_dir;
  // Each path is both declared and new in the tree, so it has to be filtered whether it comes from
  // the manifest or from the diff.
  for (const char* path : {".opencode/notes.md", ".tovrin/memory/m.md", "node_modules/pkg/index.js", "docs/.DS_Store"}) {
    write_file(repo + "/" + path, "x");
    declare(p, path);
  }
  auto fin = finalize(p);
  ASSERT_TRUE(fin) << fin.error().message();
  EXPECT_TRUE(fin->result->artifacts.empty());
  EXPECT_TRUE(fin->events.empty());
  // With no artifact left, not even the storage configuration is requested.
  EXPECT_EQ(api_->http().request_count(), 0u);

  PreparedRun q = prepare("r2");
  // Declared but never written. Unlike a filtered path, which is dropped silently, this fails the
  // whole phase.
  declare(q, "gone.txt");
  auto missing = finalize(q);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("collect artifacts: ", 0), 0u) << missing.error().message();
}

TEST_F(FinalizerIntegration, NothingToCommit) {
  // The build.log pass relies on the *.log line that SetUp puts into .gitignore: the file exists
  // but git does not see it as a change.
  for (const char* change : {"", "build.log"}) {
    SCOPED_TRACE(change);
    PreparedRun p = prepare(std::string("r-") + change);
    if (*change) write_file(p.workspace.repo_dir + "/" + change, "ignored");
    const std::string before = origin_log("%H");
    auto fin = finalize(p);
    ASSERT_TRUE(fin) << fin.error().message();
    EXPECT_EQ(origin_log("%H"), before);
    // Still only the seed commit, so no empty commit was left behind in the clone either.
    EXPECT_EQ(git(p.workspace.repo_dir, {"rev-list", "--count", "HEAD"}), "1\n");
    EXPECT_TRUE(messages_->any_starts_with("skip git commit: no workspace changes"));
  }
}

TEST_F(FinalizerIntegration, AFailingHookFailsThePhaseWithItsText) {
  PreparedRun p = prepare("r1");
  const std::string hook = p.workspace.repo_dir + "/.git/hooks/pre-commit";
  // The hook reports on stderr and exits with 1; both must turn up in the error. Git runs a hook
  // only if it is executable, hence the chmod that follows.
  write_file(hook, "#!/bin/sh\necho 'refused: secrets in report' >&2\nexit 1\n");
  ::chmod(hook.c_str(), 0755);
  write_file(p.workspace.repo_dir + "/report.md", "x");

  auto fin = finalize(p);
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error().message(), "push workspace: git commit: exit status 1: refused: secrets in report");
  // The log has the same git text under a prefix of its own.
  EXPECT_TRUE(messages_->any_starts_with("git commit artifacts: exit status 1: refused: secrets in report"));
}

TEST_F(FinalizerIntegration, PushToTheRepositoryServerTakesTheCredentialFromTheEnvironment) {
  auto server = malvoss::testing::GitHttpServer::start("owner", "push-tok-31");
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_TRUE((*server)->create_repository("owner/app.git", {{"README.md", "seed\n"}}));
  // Must be set before git_remote_env is read for the clone below, and must stay set until
  // finalize has pushed.
  identity::set_git_remote({(*server)->url(), "owner", "push-tok-31"});
  workspace::TaskWorkspaceRequest req;
  req.org_id = 12;
  req.project_id = "prj_2";
  req.task_id = "t1";
  req.request_id = "q1";
  req.clone_url = (*server)->url() + "/owner/app.git";
  req.remote_env = identity::git_remote_env();
  auto ws = workspace::prepare_task_workspace(bg, req);
  ASSERT_TRUE(ws) << ws.error().message();
  // Used for its request and runtime only. The lines below point the run at the workspace cloned
  // from the HTTP server instead.
  PreparedRun p = prepare("unused", "");
  p.workspace.work_dir = ws->effective_work_dir;
  p.workspace.repo_dir = ws->repo_dir;
  p.workspace.task_dir = ws->task_dir;
  p.workspace.artifact_manifest_path = ws->artifact_manifest_path;
  p.workspace.pre_run_tree_sha = workspace::capture_pre_run_tree(bg, ws->repo_dir).value();
  write_file(ws->repo_dir + "/report.md", "done");
  auto fin = finalize(p);
  // Cleared before the assertion, which leaves the test on failure and would otherwise let the
  // credential reach later tests.
  identity::set_git_remote({});
  ASSERT_TRUE(fin) << fin.error().message();
  // Newest first: the run's commit on top of the seed commit proves that the push arrived.
  EXPECT_EQ((*server)->log("owner/app.git").value(), (std::vector<std::string>{"task: agent run workspace", "seed"}));
  // The clone's configuration must not hold the password, as it would stay on disk after the run.
  EXPECT_EQ(workspace::test::read_file(ws->repo_dir + "/.git/config").find("push-tok-31"), std::string::npos);
}

// The three cases use the same task and so the same repository directory; each must leave it in a
// state from which the next can start.
TEST_F(FinalizerIntegration, WhereTheCommitGoes) {
  {
    SCOPED_TRACE("no origin: committed locally");
    PreparedRun p = prepare("local", "");
    write_file(p.workspace.repo_dir + "/n.md", "x");
    ASSERT_TRUE(finalize(p));
    EXPECT_EQ(git(p.workspace.repo_dir, {"log", "-1", "--format=%an"}), "tovrin-worker-o12-w7\n");
    EXPECT_TRUE(messages_->any_starts_with("push_workspace skipped: no origin remote (local repo)"));
    // This repository has no origin. Removing it makes the next prepare clone afresh.
    std::filesystem::remove_all(p.workspace.repo_dir);
  }
  {
    SCOPED_TRACE("on another branch: origin's main");
    PreparedRun p = prepare("feature");
    // Switches after prepare, so the run ends on a branch other than the one it was given.
    git(p.workspace.repo_dir, {"checkout", "-q", "-b", "feature"});
    write_file(p.workspace.repo_dir + "/f.md", "feature work");
    ASSERT_TRUE(finalize(p));
    EXPECT_EQ(git(bare_, {"show", "main:f.md"}), "feature work");
    EXPECT_EQ(git(bare_, {"branch", "--list", "feature"}), "") << "no branch of that name on origin";
    // Brings the local main up to the commit just pushed from feature, so the next case starts
    // level with origin.
    git(p.workspace.repo_dir, {"checkout", "-q", "main"});
    git(p.workspace.repo_dir, {"reset", "-q", "--hard", "feature"});
  }
  {
    SCOPED_TRACE("non-fast-forward");
    PreparedRun p = prepare("behind");
    // A second clone pushes after prepare has run, so origin's main gains a commit that the
    // workspace lacks and git refuses the run's push.
    const std::string other = base_ + "/other";
    git(base_, {"clone", "-q", origin_, other});
    write_file(other + "/o.md", "someone else");
    git(other, {"add", "--all"});
    git(other, {"commit", "-q", "-m", "other"});
    git(other, {"push", "-q", "origin", "main"});
    write_file(p.workspace.repo_dir + "/mine.md", "mine");
    auto fin = finalize(p);
    ASSERT_FALSE(fin);
    EXPECT_EQ(fin.error().message().rfind("push workspace: git push: exit status 1: ", 0), 0u)
        << fin.error().message();
    // The word comes from git's own output, which has to survive into the error.
    EXPECT_NE(fin.error().message().find("rejected"), std::string::npos) << fin.error().message();
  }
}

// Notes the status before it decides whether to fail, so a failing call is recorded too.
class Processor final : public PostRunProcessor {
 public:
  std::vector<std::string> seen;
  bool fail = false;
  platform::Status process(const Context&, const PreparedRun*, const domain::RunResult& r) override {
    seen.push_back(r.status);
    if (fail) return platform::fail("skill sync down");
    return {};
  }
};

TEST(PostRunBestEffort, OnlyFinishedStatusesReachTheProcessor) {
  auto proc = std::make_shared<Processor>();
  auto fin = new_finalizer({.post_run_processor = proc});
  // The first two values are not final statuses and must be held back; the other three must arrive
  // in this order.
  for (const char* status : {"", "running", "completed", "cancelled", "failed"}) {
    domain::RunResult r;
    r.status = status;
    fin->post_run_best_effort(bg, nullptr, &r, {});
  }
  // A null result is ignored and adds nothing to seen. The calls above also show that the prepared
  // run may be null.
  fin->post_run_best_effort(bg, nullptr, nullptr, {});
  EXPECT_EQ(proc->seen, (std::vector<std::string>{"completed", "cancelled", "failed"}));
  proc->fail = true;
  domain::RunResult r;
  r.status = "failed";
  fin->post_run_best_effort(bg, nullptr, &r, {});  // logged, never thrown or returned
  // Without a processor the step does nothing.
  new_finalizer({})->post_run_best_effort(bg, nullptr, &r, {});
}

TEST(Finalize, Guards) {
  auto fin = new_finalizer({});
  agent::ExecutionResult exec;
  // The guards run in order: null arguments first, then a run that has no request.
  EXPECT_EQ(fin->finalize_required(bg, nullptr, &exec, {}).error().message(),
            "prepared run and runtime result are required");
  PreparedRun p;
  EXPECT_EQ(fin->finalize_required(bg, &p, &exec, {}).error().message(), "prepared run request is required");
  // An empty request is enough to pass the guards.
  p.request = std::make_shared<domain::RunRequest>();
  auto bare = fin->finalize_required(bg, &p, &exec, {});
  ASSERT_TRUE(bare) << "no workspace: nothing to collect or push";
  EXPECT_TRUE(bare->result->artifacts.empty());
}

TEST(ArtifactExtension, FromTheLastDotOfTheLastElement) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {{"a.b.TXT", ".TXT"}, {"noext", ""}, {"d.x/f", ""}, {"d.x\\f", ""}, {".hidden", ".hidden"}, {"a.", "."}};
  for (const auto& c : cases) EXPECT_EQ(artifact_extension(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace malvoss::worker::agentrun
