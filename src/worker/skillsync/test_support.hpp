// Test helpers of the skill repository and the post-run sync: a temp root, git and files in it,
// and the warning lines the default logger wrote.
#pragma once

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/logs/logs.hpp"
#include "platform/fs/dirs.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/process/process.hpp"
#include "platform/text/text.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::worker::skillsync::testsupport {

namespace logs = core::logs;

class MemorySink final : public logs::Sink {
 public:
  platform::Status write(std::string_view record) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(record);
    return {};
  }
  std::vector<std::string> messages() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.emplace_back(boost::json::parse(l).as_object().at("msg").as_string());
    return out;
  }
  void clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Captures the default logger's lines for the test's lifetime.
class LogCapture {
 public:
  LogCapture() {
    saved_ = logs::environment();
    logs::Environment env = logs::default_environment();
    env.stdout_sink = [s = sink_] { return s; };
    logs::set_environment(env);
    logs::set_level(logs::Level::Info);
  }
  ~LogCapture() {
    logs::set_environment(saved_);
    logs::set_level(logs::Level::Info);
  }
  std::vector<std::string> messages() const { return sink_->messages(); }
  bool has_prefix(std::string_view prefix) const {
    for (const auto& m : messages())
      if (m.starts_with(prefix)) return true;
    return false;
  }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  logs::Environment saved_;
};

inline std::string sh(const std::string& dir, const std::vector<std::string>& argv) {
  auto r = platform::run_combined(platform::Context::background(), argv, dir);
  EXPECT_TRUE(r.ok()) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.output;
  return r.output;
}

inline std::string git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  return sh(dir, args);
}

inline void put(const std::string& path, std::string_view content) {
  ASSERT_TRUE(platform::mkdir_all(platform::filepath::dir(path), 0755));
  ASSERT_TRUE(platform::write_file_atomic(path, content, 0644, false));
}

inline std::string get(const std::string& path) {
  auto r = platform::read_file(path, 1 << 30);
  return r ? *r : std::string("<missing>");
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline std::string skill_md(std::string_view name, std::string_view body = "Do the thing.") {
  return "---\nname: " + std::string(name) + "\ndescription: a skill\n---\n" + std::string(body) + "\n";
}

inline int commit_count(const std::string& root) {
  return std::stoi(std::string(platform::trim_space(git(root, {"rev-list", "--count", "HEAD"}))));
}

}  // namespace malvoss::worker::skillsync::testsupport
