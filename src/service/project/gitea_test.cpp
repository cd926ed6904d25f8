// The project service over the real Gitea client, against a fake Gitea.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "infra/git/gitea.hpp"
#include "platform/text/encoding.hpp"
#include "service/project/test_support.hpp"
#include "testing/fake_http.hpp"
#include "testing/instant_pauses.hpp"
#include "testing/log_capture.hpp"

namespace malvoss::service::project::test {
namespace {

using malvoss::testing::FakeHttpServer;
using malvoss::testing::FakeReply;

using malvoss::testing::InstantPauses;

// Three parent_path calls after the file name is dropped lead from src/service/project to src,
// where infra/git/testdata is found. Binary mode keeps line endings exact for the byte comparison.
std::string golden_gitignore() {
  std::ifstream in(std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() /
                       "infra/git/testdata/gitignore.golden",
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets up organization 7 with a default assistant, its deployment and one member, then points the
// service at the fake server.
class GiteaProjectTest : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    auto def7 = add_assistant(7, "default7", "active", "private");
    add_deployment(7, def7.id, 1);
    seven_ = add_member(7, "seven");
    auto client = infra::git::new_client(infra::git::ClientOptions{fake_.url(), "tok-42", &clock_pauses_});
    ASSERT_TRUE(client) << client.error().message();
    gitea_ = new_gitea_repository_client(*client);
    gitea_cfg_ = config::GiteaConfig{true, fake_.url(), "tok-42", "bot"};
    // Becomes the first part of repository names, as in env-7-prj_..., which the tests below
    // match.
    env_ = "env";
    make_service();
  }

  // The padding around the description shows that the trimmed text is what reaches the host.
  CreateProjectRequest req_{.name = "Repo", .description = "  Ship it  "};
  FakeHttpServer fake_;
  InstantPauses clock_pauses_;
  Member seven_;
};

TEST_P(GiteaProjectTest, ANewProjectGetsAPrivateInitialisedRepositoryWithItsGitignore) {
  // The project id is generated during the call, so the reply echoes the requested name back; the
  // stored full name can then be compared with one built from the returned public id.
  fake_.on("POST /api/v1/user/repos", [](const malvoss::testing::RecordedRequest& r) {
    const auto name = boost::json::parse(r.body).as_object().at("name").as_string();
    return FakeReply::json(201, fmt::format(R"({{"id":77,"full_name":"bot/{}"}})", std::string_view(name)));
  });
  fake_.on("POST /api/v1/repos/{rest...}", FakeReply::json(201, "{}"));
  auto p = svc_->create_project(as(seven_), req_);
  ASSERT_TRUE(p) << p.error().message();
  const std::string repo = "env-7-" + p->public_id;
  const types::Project row = stored(p->public_id, 7);
  EXPECT_EQ(row.gitea_repo_full_name, "bot/" + repo);
  EXPECT_EQ(row.gitea_repo_id, 77);

  const auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Comparing parsed values makes the check independent of key order in the request body.
  EXPECT_EQ(boost::json::parse(reqs[0].body),
            boost::json::parse(fmt::format(R"({{"name":"{}","description":"Ship it","private":true,"auto_init":true}})",
                                           repo)));
  for (const auto& r : reqs) EXPECT_EQ(r.header("Authorization"), "token tok-42");
  EXPECT_EQ(reqs[1].path, "/api/v1/repos/bot/" + repo + "/contents/.gitignore");
  auto content = platform::base64::Std.decode(
      std::string(boost::json::parse(reqs[1].body).as_object().at("content").as_string()));
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, golden_gitignore());
}

// The initial commit runs after the project is stored, so its failure must surface as a warning
// and not as an error to the caller.
TEST_P(GiteaProjectTest, FailedInitialCommitsAreLoggedAndTheProjectStays) {
  malvoss::testing::CapturedLogs logs(core::logs::Level::Warn);
  fake_.on("POST /api/v1/user/repos", FakeReply::json(201, R"({"id":3,"full_name":"bot/r"})"));
  fake_.on("POST /api/v1/repos/{rest...}", FakeReply::json(500, R"({"message":"disk full"})"));
  auto p = svc_->create_project(as(seven_), req_);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(stored(p->public_id, 7).gitea_repo_full_name, "bot/r");
  EXPECT_EQ(fake_.request_count(), 4u);  // one creation, three commit attempts
  EXPECT_NE(logs.text().find("[project] init repo structure: gitea: status 500: disk full"), std::string::npos);
  // The access token must not show up in the logged failure.
  EXPECT_EQ(logs.text().find("tok-42"), std::string::npos);
}

TEST_P(GiteaProjectTest, AnIncompleteReplyOrAFailedTransactionFailsTheProject) {
  // The replies are used in order, one for each create_project call below. A retry of the 422
  // would reach the third reply and succeed, so the second expectation also shows that this status
  // is not retried.
  fake_.on("POST /api/v1/user/repos", {FakeReply::json(201, R"({"id":3})"),
                                        FakeReply::json(422, R"({"message":"repository already exists"})"),
                                        FakeReply::json(201, R"({"id":9,"full_name":"bot/lone"})")});
  auto bad = svc_->create_project(as(seven_), req_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("create gitea repo: incomplete response (project=prj_"))
      << bad.error().message();
  EXPECT_NE(bad.error().message().find(" repo=env-7-prj_"), std::string::npos) << bad.error().message();
  // The reply is checked before the transaction starts, so no project row exists for organization
  // 7.
  EXPECT_EQ(count_rows("tovrin_project", 7), 0);

  EXPECT_TRUE(err_text(svc_->create_project(as(seven_), req_)).starts_with("create gitea repo: create gitea repo env-7-"));

  // No default teammate: the transaction fails after the repository was made, which stays.
  fake_.clear_requests();
  // Organization 8 has a member but no assistant, which makes the transaction fail although the
  // repository was created.
  Member lone = add_member(8, "lone");
  EXPECT_EQ(err_text(svc_->create_project(as(lone), req_)), "no default assistant in organization");
  const auto reqs = fake_.requests();
  // A single request means that no commit was attempted: initialisation waits for a successful
  // transaction.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v1/user/repos");
  EXPECT_EQ(count_rows("tovrin_project", 8), 0);
}

INSTANTIATE_TEST_SUITE_P(Dialects, GiteaProjectTest,
                         ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::project::test
