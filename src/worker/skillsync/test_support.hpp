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
#include "testing/log_capture.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::worker::skillsync::testsupport {

namespace logs = core::logs;

// Captures the default logger's lines for the test's lifetime.
using LogCapture = ::malvoss::testing::CapturedLogs;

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
