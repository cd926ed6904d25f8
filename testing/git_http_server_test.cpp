/*
 * A real git client is run against the server in three steps that build on each other: an
 * anonymous clone that must fail, a clone with the credential, and a push from that clone. The
 * result of the push is read from the served repository itself, not from the client.
 */
#include "testing/git_http_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/process/process.hpp"
#include "platform/text/encoding.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::testing {
namespace {

// With prompts off and no user configuration to name a credential helper, a 401 makes git fail
// instead of waiting for a password.
platform::CombinedOutput git(const std::string& dir, std::vector<std::string> args,
                             std::vector<std::string> extra = {}) {
  args.insert(args.begin(), "git");
  extra.insert(extra.end(),
               {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_TERMINAL_PROMPT=0", "GIT_AUTHOR_NAME=T",
                "GIT_AUTHOR_EMAIL=t@example.com", "GIT_COMMITTER_NAME=T", "GIT_COMMITTER_EMAIL=t@example.com"});
  return platform::run_combined(platform::Context::background(), args, dir, platform::environment_with(extra));
}

TEST(GitHttpServer, ServesCloneAndPushOnlyWithTheCredential) {
  auto server = GitHttpServer::start("owner", "s3cret");
  ASSERT_TRUE(server) << server.error().message();
  auto& s = **server;
  ASSERT_TRUE(s.create_repository("owner/app.git", {{"README.md", "hello\n"}}));
  auto tmp = TempDir::create("git-http-client");
  ASSERT_TRUE(tmp);
  const std::string base = tmp->path().string();
  const std::string url = s.url() + "/owner/app.git";

  auto anonymous = git(base, {"clone", "-q", url, base + "/anon"});
  EXPECT_FALSE(anonymous.ok());
  // Only a lower bound, because the number of requests git makes is its own affair.
  EXPECT_GE(s.refused(), 1u);

  // The credential travels as configuration in the environment, limited to this server's URL. It
  // is not stored in the clone, so the push has to pass it again.
  const std::vector<std::string> header = {
      "GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=http." + s.url() + "/.extraHeader",
      "GIT_CONFIG_VALUE_0=Authorization: Basic " + platform::base64::Std.encode("owner:s3cret")};
  auto cloned = git(base, {"clone", "-q", url, base + "/work"}, header);
  ASSERT_TRUE(cloned.ok()) << cloned.output;
  std::ifstream readme(base + "/work/README.md");
  std::string line;
  std::getline(readme, line);
  EXPECT_EQ(line, "hello");

  std::ofstream(base + "/work/b.txt") << "b\n";
  ASSERT_TRUE(git(base + "/work", {"add", "b.txt"}).ok());
  ASSERT_TRUE(git(base + "/work", {"commit", "-q", "-m", "second"}).ok());
  auto pushed = git(base + "/work", {"push", "-q", "origin", "HEAD:main"}, header);
  ASSERT_TRUE(pushed.ok()) << pushed.output;
  // "seed" is the commit made by create_repository(); "second" can only have come through the
  // push.
  EXPECT_EQ(s.log("owner/app.git").value(), (std::vector<std::string>{"second", "seed"}));
}

}  // namespace
}  // namespace malvoss::testing
