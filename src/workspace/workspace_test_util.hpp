// Shared by the tests of the workspace and of the tools that write into it: a workspace root in
// a temp dir, files, and git run for real.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs/paths.hpp"
#include "platform/process/process.hpp"
#include "testing/scoped_env.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::workspace::test {

using malvoss::testing::ScopedEnv;

inline void write_file(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs git for the test itself (with a fixed identity, outside any user configuration);
// fails the test when git does.
inline std::string git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  const std::vector<std::string> extra = {"GIT_AUTHOR_NAME=Test",        "GIT_AUTHOR_EMAIL=test@example.com",
                                          "GIT_COMMITTER_NAME=Test",     "GIT_COMMITTER_EMAIL=test@example.com",
                                          "GIT_CONFIG_NOSYSTEM=1",       "GIT_CONFIG_GLOBAL=/dev/null"};
  auto r = platform::run_combined(platform::Context::background(), args, dir, platform::environment_with(extra));
  EXPECT_TRUE(r.ok()) << "git " << args[1] << ": " << r.output;
  return r.output;
}

// <tmp>/ws is the workspace root (MALVOSS_WORKSPACE_ROOT); <tmp> itself holds anything else a
// test needs (origins, outside files). git reads no user or system configuration.
class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testing::TempDir::create("workspace");
    ASSERT_TRUE(dir) << dir.error().message();
    tmp_.emplace(std::move(*dir));
    base_ = platform::filepath::eval_symlinks(tmp_->path().string()).value();
    root_ = base_ + "/ws";
    std::filesystem::create_directories(root_);
    env_root_.emplace("MALVOSS_WORKSPACE_ROOT", root_);
    env_global_.emplace("GIT_CONFIG_GLOBAL", "/dev/null");
    env_system_.emplace("GIT_CONFIG_NOSYSTEM", "1");
    env_name_.emplace("GIT_AUTHOR_NAME", "Test");
    env_mail_.emplace("GIT_AUTHOR_EMAIL", "test@example.com");
    env_cname_.emplace("GIT_COMMITTER_NAME", "Test");
    env_cmail_.emplace("GIT_COMMITTER_EMAIL", "test@example.com");
  }

  // A bare repository "<tmp>/<name>.git" whose main branch holds `files`; returns its file:// URL.
  std::string make_origin(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string seed = base_ + "/" + name + "-seed";
    const std::string bare = base_ + "/" + name + ".git";
    std::filesystem::create_directories(seed);
    git(seed, {"init", "-q", "-b", "main"});
    for (const auto& [p, data] : files) write_file(seed + "/" + p, data);
    git(seed, {"add", "--all"});
    git(seed, {"commit", "-q", "-m", "seed"});
    git(base_, {"clone", "-q", "--bare", seed, bare});
    return "file://" + bare;
  }

  std::optional<testing::TempDir> tmp_;
  std::string base_;
  std::string root_;
  std::optional<ScopedEnv> env_root_, env_global_, env_system_, env_name_, env_mail_, env_cname_, env_cmail_;
};

}  // namespace malvoss::workspace::test
