// Shared by the node tools' tests: a workspace on a real temp tree and calls that parse answers.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/fs/paths.hpp"
#include "testing/tempdir.hpp"
#include "tools/tool.hpp"

namespace malvoss::tools::node::test {

// A string member's text (boost::json values do not compare with std::string).
inline std::string str(const boost::json::value& v) { return v.is_string() ? std::string(v.get_string()) : "<not a string>"; }

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// <tmp>/ws is the workspace root (MALVOSS_WORKSPACE_ROOT), <tmp>/ws/run the run's work dir,
// <tmp>/outside lies beyond both.
class NodeWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testing::TempDir::create("nodetools");
    ASSERT_TRUE(dir) << dir.error().message();
    tmp_.emplace(std::move(*dir));
    base_ = platform::filepath::eval_symlinks(tmp_->path().string()).value();
    ws_ = base_ + "/ws";
    run_ = ws_ + "/run";
    out_ = base_ + "/outside";
    std::filesystem::create_directories(run_);
    std::filesystem::create_directories(out_);
    root_.emplace("MALVOSS_WORKSPACE_ROOT", ws_);
    safe_.emplace("MALVOSS_WRITE_SAFE_ROOT", std::nullopt);
    ToolContext tc;
    tc.work_dir = run_;
    ctx_ = context_with_tool_context(platform::Context::background(), tc);
  }

  static void put(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The answer of a call that must succeed, parsed.
  boost::json::object ok(const Tool& tool, std::string_view input, const platform::Context* ctx = nullptr) {
    auto res = tool.execute(ctx ? *ctx : ctx_, input);
    if (!res) {
      ADD_FAILURE() << input << ": " << res.error().message();
      return {};
    }
    return boost::json::parse(*res).as_object();
  }
  // The error text of a call that must fail.
  std::string err(const Tool& tool, std::string_view input, const platform::Context* ctx = nullptr) {
    auto res = tool.execute(ctx ? *ctx : ctx_, input);
    if (res) {
      ADD_FAILURE() << input << " succeeded: " << *res;
      return "";
    }
    return res.error().message();
  }

  std::optional<testing::TempDir> tmp_;
  std::string base_, ws_, run_, out_;
  std::optional<ScopedEnv> root_, safe_;
  platform::Context ctx_ = platform::Context::background();
};

}  // namespace malvoss::tools::node::test
