/*
 * Feeds a table of remotes through set_git_remote and compares the complete result of
 * git_remote_env, so the order of the entries counts as well as their text.
 */
#include "worker/identity/git_remote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace malvoss::worker::identity {
namespace {

TEST(GitRemote, EnvironmentCarriesTheCredentialAsAHeader) {
  using Env = std::vector<std::string>;
  const std::string basic = "GIT_CONFIG_VALUE_0=Authorization: Basic b3duZXI6dG9rLTE=";  // owner:tok-1
  struct Case {
    GitRemote remote;
    Env want;
  } cases[] = {
      {{}, {}},
      {{"http://gitea:3000/", "owner", "tok-1"},
       {"GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=http.http://gitea:3000/.extraHeader", basic}},
      {{" https://u:p@git.example/base//?x=1#f ", "owner", "tok-1"},
       {"GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=http.https://git.example/base/.extraHeader",
        basic}},
      {{"http://gitea:3000", "owner", " "}, {}},
      {{"http://gitea:3000", "", "tok-1"}, {}},
      {{"gitea:3000", "owner", "tok-1"}, {}},
  };
  // The last three rows each spoil one input: a token that is blank after trimming, an empty
  // owner, and an endpoint without "://".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote.endpoint);
    set_git_remote(c.remote);
    EXPECT_EQ(git_remote_env(), c.want);
  }
  // The remote is process-wide, so the empty one is put back for later tests.
  set_git_remote({});
}

}  // namespace
}  // namespace malvoss::worker::identity
