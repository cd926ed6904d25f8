/*
 * Tests the service file against the real file system and the process environment. The first test
 * changes only variables and looks at the resulting path; the second takes one file through
 * refusal, absence, writing, reading, damage and removal, each step relying on what the one before
 * left on disk. Both set XDG_STATE_HOME themselves, so neither depends on the value it finds.
 */
#include "agentd/servicefile/servicefile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/fs/files.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::agentd::servicefile {
namespace {

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ServiceFileTest, PathFollowsXdgStateHome) {
  ::setenv("HOME", "/home/tester", 1);
  ::setenv("XDG_STATE_HOME", " /state ", 1);
  EXPECT_EQ(path().value(), "/state/malvoss/opencode-service.json");
  ::setenv("XDG_STATE_HOME", "  ", 1);
  EXPECT_EQ(path().value(), "/home/tester/.local/state/malvoss/opencode-service.json");
  ::unsetenv("XDG_STATE_HOME");
  ::setenv("HOME", "", 1);
  // With the state variable gone, the path rests on HOME alone, and an empty HOME is an error, not
  // a path relative to the working directory.
  auto p = path();
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("resolve home directory for opencode service file: "));
}

TEST(ServiceFileTest, WriteReadRemove) {
  auto dir = testing::TempDir::create("svc");
  ASSERT_TRUE(dir);
  ::setenv("XDG_STATE_HOME", dir->path().c_str(), 1);
  const std::string file = (*dir / "malvoss" / "opencode-service.json").string();
  platform::ManualClock clock;

  EXPECT_EQ(write({.url = "http://127.0.0.1:4096", .password = ""}, clock).error().message(),
            "servicefile: password is required");
  EXPECT_EQ(write({.url = " ", .password = "pw"}, clock).error().message(), "servicefile: url is required");
  // Both refused writes returned before the directory step, so not even the folder may exist.
  EXPECT_FALSE(std::filesystem::exists(*dir / "malvoss"));

  auto missing = read();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::is(missing.error(), platform::ErrNotExist));
  EXPECT_TRUE(missing.error().message().starts_with("read service file " + file + ": "));
  EXPECT_TRUE(remove());

  ASSERT_TRUE(write({.url = "http://127.0.0.1:4096", .password = "pw", .port = 4096, .pid = 42}, clock));
  auto text = slurp(file);
  EXPECT_EQ(text, "{\n  \"url\": \"http://127.0.0.1:4096\",\n  \"password\": \"pw\",\n  \"port\": 4096,\n"
                  "  \"pid\": 42,\n  \"updated\": \"" +
                      platform::format_rfc3339_nano(clock.now()) + "\"\n}\n");
  struct stat st {};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto info = read();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->pid, 42);
  EXPECT_EQ(info->updated, clock.now());

  // The unknown key is accepted by the decoder; the empty password is what makes the record
  // invalid.
  std::ofstream(file) << R"({"url":"http://127.0.0.1:1","password":"","extra":1})";
  EXPECT_EQ(read().error().message(), "decode service file " + file + ": invalid service file");
  // Broken JSON fails in the decoder itself, so only the prefix is compared and not the parser's
  // wording.
  std::ofstream(file) << "{";
  EXPECT_TRUE(read().error().message().starts_with("decode service file " + file + ": "));
  // Removal does not look at the content, so an undecodable file can still be cleared away.
  EXPECT_TRUE(remove());
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace malvoss::agentd::servicefile
