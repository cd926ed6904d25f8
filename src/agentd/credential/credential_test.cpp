/*
 * Exercises saving, loading and locating the credential in real temporary folders, comparing file
 * bytes, permission bits and error texts. One test lowers the file size limit to break a write,
 * and another changes environment variables, so both touch state of the whole process.
 */
#include "agentd/credential/credential.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/fs/files.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::agentd::credential {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(CredentialTest, SaveAndLoad) {
  auto dir = testing::TempDir::create("cred");
  ASSERT_TRUE(dir);
  auto file = *dir / "nested" / "deeper" / "node.credential";
  // The two parent folders do not exist yet, so this also covers their creation; the blanks around
  // the token must not reach the file.
  ASSERT_TRUE(save(file.string(), "  tok-1 \n\n"));
  EXPECT_EQ(slurp(file), "tok-1\n");
  EXPECT_EQ(mode_of(file), 0600u);
  // Only the group and other bits are checked, as a umask may also clear some of the owner's.
  EXPECT_EQ(mode_of(file.parent_path()) & 0077, 0u);
  EXPECT_EQ(load(file.string()).value(), "tok-1");

  std::ofstream(*dir / "blank") << " \n\t";
  EXPECT_EQ(load((*dir / "blank").string()).value(), std::nullopt);
  EXPECT_EQ(load((*dir / "missing").string()).value(), std::nullopt);
  EXPECT_EQ(load("  ").value(), std::nullopt);
  // A folder exists but cannot be read as a file, so it must give an error and not pass for a
  // missing credential.
  auto folder = load(dir->path().string());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().message().starts_with("read node credential " + dir->path().string() + ": "))
      << folder.error().message();

  EXPECT_EQ(save(" ", "x").error().message(), "save node credential: path is empty");
  EXPECT_EQ(save(file.string(), " \n").error().message(), "save node credential: credential is empty");
  // Refused arguments are caught before the disk is touched, so the earlier credential is still
  // there.
  EXPECT_EQ(slurp(file), "tok-1\n");
}

// A write that fails part-way (the file size limit stands in for a full disk) leaves the old
// credential whole and no temporary file behind.
TEST(CredentialTest, FailedSaveLeavesTheOldFileWhole) {
  auto dir = testing::TempDir::create("cred");
  ASSERT_TRUE(dir);
  auto file = *dir / "node.credential";
  ASSERT_TRUE(save(file.string(), "old-credential"));
  // Going over the limit raises SIGXFSZ, which ends the process by default; with the signal
  // ignored, the write fails with an error instead.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // The new credential is 28 characters plus a newline, 29 bytes in all, so it cannot fit in 8.
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = save(file.string(), "a-much-longer-new-credential");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("write node credential temp file: ")) << st.error().message();
  EXPECT_EQ(slurp(file), "old-credential\n");
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir->path())) {
    (void)e;
    ++entries;
  }
  // The one entry left is node.credential itself; a second would be a leftover temporary file.
  EXPECT_EQ(entries, 1);

  // A rename that cannot happen (a folder is in the way) fails with the replace text.
  auto blocked = *dir / "taken";
  // rename cannot put a file in place of a folder, so save gets through every step up to that one.
  std::filesystem::create_directories(blocked / "child");
  auto r = save(blocked.string(), "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("replace node credential " + blocked.string() + ": "));
}

TEST(CredentialTest, DefaultPath) {
  auto dir = testing::TempDir::create("cred");
  ASSERT_TRUE(dir);
  ::setenv("XDG_CONFIG_HOME", (*dir / "xdg").c_str(), 1);
  EXPECT_EQ(default_path("/etc/malvoss/agent.yaml"), "/etc/malvoss/node.credential");
  EXPECT_EQ(default_path(""), (*dir / "xdg" / "Malvoss" / "node.credential").string());
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "", 1);
  auto cwd = std::filesystem::current_path();
  // With neither variable usable, a blank configuration path falls through to the working
  // directory.
  EXPECT_EQ(default_path("  "), (cwd / "node.credential").string());
  EXPECT_EQ(default_path("conf/agent.yaml"), (cwd / "conf" / "node.credential").string());
}

}  // namespace
}  // namespace malvoss::agentd::credential
