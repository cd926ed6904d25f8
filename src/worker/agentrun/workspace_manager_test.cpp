/*
 * Runs project clones through the real preparer and workspace manager against a local git HTTP
 * server, checking what ends up on disk, in git's configuration and in error texts. SetUp starts
 * the server with one seeded repository; prepare() installs the credential process-wide, builds a
 * preparer and runs one request. Because that credential is global state, the tests' own git
 * commands can use it too, and TearDown has to clear it.
 */
#include "worker/agentrun/workspace_manager.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "modelrouter/store.hpp"
#include "testing/git_http_server.hpp"
#include "worker/agentrun/context/context.hpp"
#include "worker/agentrun/preparer.hpp"
#include "worker/identity/git_remote.hpp"
#include "workspace/workspace_test_util.hpp"

namespace malvoss::worker::agentrun {
namespace {

using domain::RunRequest;
using platform::Context;
namespace fs = std::filesystem;
using workspace::test::read_file;

constexpr const char* kToken = "tok-s3cr3t-9f2";

// A project run of organisation 7, project p1, in the "prod" environment, through the preparer
// with a workspace manager on the git smart-HTTP server.
class ProjectClone : public workspace::test::WorkspaceTest {
 protected:
  // The seeded name is what the manager derives from environment, organisation and project:
  // "prod", 7 and "p1" give owner/prod-7-p1.git. Any other name would make the clone fail.
  void SetUp() override {
    WorkspaceTest::SetUp();
    auto s = testing::GitHttpServer::start("owner", kToken);
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    ASSERT_TRUE(server_->create_repository("owner/prod-7-p1.git", {{"README.md", "first\n"}}));
  }
  void TearDown() override { identity::set_git_remote({}); }

  // Each call builds a fresh preparer, so two calls share only the directory tree and the server.
  // The task and project stay the same, so a second call with another request id finds the first
  // one's clone.
  Preparation prepare(const std::string& token, const std::string& request_id) {
    identity::set_git_remote({server_->url(), "owner", token});
    PreparerParts p;
    p.builder = std::make_shared<context::ContextBuilder>();
    p.model_store = std::make_shared<modelrouter::ModelStore>();
    // The endpoint ends in a slash here but not in set_git_remote; the remote expected later has a
    // single slash before "owner", so the extra one must not survive.
    p.workspace_manager = new_workspace_manager("prod", server_->url() + "/", "owner", token);
    RunRequest r;
    r.run_id = "r-" + request_id;
    r.model.provider = "openai";
    r.model.model = "gpt";
    r.model.api_key = "sk";
    r.workspace.org_id = 7;
    r.workspace.project_id = "p1";
    r.workspace.task_id = "task1";
    r.workspace.request_id = request_id;
    return new_preparer(p)->prepare(Context::background(), std::make_shared<const RunRequest>(r));
  }

  std::string repo() const { return root_ + "/projects/7/p1/repo"; }

  // Looks for the token in the raw configuration and in git's own view of the remotes. The
  // positive check on the URL keeps the negative ones from passing on a clone without a remote.
  void expect_no_token_in_clone() {
    EXPECT_EQ(read_file(repo() + "/.git/config").find(kToken), std::string::npos);
    const std::string remotes = workspace::test::git(repo(), {"remote", "-v"});
    EXPECT_NE(remotes.find(server_->url() + "/owner/prod-7-p1.git"), std::string::npos) << remotes;
    EXPECT_EQ(remotes.find(kToken), std::string::npos) << remotes;
    EXPECT_EQ(remotes.find("owner@"), std::string::npos) << remotes;
  }

  std::unique_ptr<testing::GitHttpServer> server_;
};

TEST_F(ProjectClone, ClonesWithTheCredentialOutsideTheRepository) {
  Preparation prep = prepare(kToken, "req1");
  ASSERT_TRUE(prep.status) << prep.status.error().message();
  EXPECT_EQ(read_file(repo() + "/README.md"), "first\n");
  EXPECT_EQ(prep.run->execution.filesystem.repo_dir, repo());
  expect_no_token_in_clone();
  bool asked_for_repo = false;
  for (const auto& r : server_->requests()) asked_for_repo |= r.path == "/owner/prod-7-p1.git/info/refs";
  EXPECT_TRUE(asked_for_repo);
  EXPECT_EQ(prep.run->execution.extra_env, std::vector<std::string>{});  // never the agent's
  prep.cleanup();
}

TEST_F(ProjectClone, SecondRunPullsAndDropsACredentialLeftInTheOriginURL) {
  ASSERT_TRUE(prepare(kToken, "req1").status);
  // Someone pushes to the project; an older clone kept its credential in the origin URL.
  const std::string other = base_ + "/other";
  // This clone needs the credential that the prepare() call above installed, since
  // git_remote_env() reads it from there.
  auto seeded = platform::run_combined(
      Context::background(),
      std::vector<std::string>{"git", "clone", "-q", server_->url() + "/owner/prod-7-p1.git", other}, "",
      platform::environment_with(identity::git_remote_env()));
  ASSERT_TRUE(seeded.ok()) << seeded.output;
  workspace::test::write_file(other + "/second.txt", "second\n");
  workspace::test::git(other, {"add", "second.txt"});
  workspace::test::git(other, {"commit", "-q", "-m", "second"});
  auto pushed = platform::run_combined(Context::background(),
                                       std::vector<std::string>{"git", "push", "-q", "origin", "HEAD:main"}, other,
                                       platform::environment_with(identity::git_remote_env()));
  ASSERT_TRUE(pushed.ok()) << pushed.output;
  const std::string with_user =
      "http://owner:" + std::string(kToken) + "@" + server_->url().substr(7) + "/owner/prod-7-p1.git";
  workspace::test::git(repo(), {"remote", "set-url", "origin", with_user});

  Preparation prep = prepare(kToken, "req2");
  ASSERT_TRUE(prep.status) << prep.status.error().message();
  // second.txt was pushed after the first run, so finding it shows that the existing clone was
  // updated.
  EXPECT_EQ(read_file(repo() + "/second.txt"), "second\n");
  expect_no_token_in_clone();
  prep.cleanup();
}

TEST_F(ProjectClone, WrongTokenFailsWithoutShowingIt) {
  const std::string wrong = "wrong-tok-77aa";
  Preparation prep = prepare(wrong, "req1");
  ASSERT_FALSE(prep.status);
  const std::string text = prep.status.error().message();
  EXPECT_TRUE(text.starts_with("prepare workspace: git clone: ")) << text;
  EXPECT_NE(text.find("terminal prompts disabled"), std::string::npos) << text;
  EXPECT_EQ(text.find(wrong), std::string::npos) << text;
  // At least one refusal shows that the failure came from the server turning the token down.
  EXPECT_GE(server_->refused(), 1u);
  EXPECT_FALSE(fs::exists(repo() + "/.git"));
  prep.cleanup();
}

}  // namespace
}  // namespace malvoss::worker::agentrun
