/*
 * Checks directory creation, home lookup and tree removal against the real file system. Two of the
 * tests work in a fresh temporary directory and delete it at the end.
 */
#include "platform/fs/dirs.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/fs/files.hpp"

namespace malvoss::platform {
namespace {

TEST(MkdirAll, CreatesParentsAndRefusesAFile) {
  auto root = make_temp_dir("", "dirs-*");
  ASSERT_TRUE(root);
  // The trailing slash must not count as an extra, empty component.
  const std::string deep = *root + "/a/b/c/";
  ASSERT_TRUE(mkdir_all(deep, 0700));
  struct stat st {};
  ASSERT_EQ(::stat((*root + "/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(mkdir_all(deep, 0700));  // already there

  std::ofstream(*root + "/file") << "x";
  // The recursion reaches "/file" first and stops there, so the error names that path and not
  // "/file/sub".
  auto st2 = mkdir_all(*root + "/file/sub", 0700);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().message(), "mkdir " + *root + "/file: not a directory");
  std::filesystem::remove_all(*root);
}

// Each test case runs in a process of its own, so changing HOME here touches no other test.
TEST(UserHomeDir, HomeElseThePasswordDatabase) {
  ::setenv("HOME", "/srv/somebody", 1);
  EXPECT_EQ(*user_home_dir(), "/srv/somebody");
  ::setenv("HOME", "", 1);
  // An empty HOME counts as unset, so the expected value comes from the same database entry.
  const struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(*user_home_dir(), pw->pw_dir);
}

TEST(RemoveAll, RemovesTreeKeepsLinkTargetAcceptsMissing) {
  auto root = make_temp_dir("", "dirs-*");
  ASSERT_TRUE(root);
  ASSERT_TRUE(mkdir_all(*root + "/keep", 0700));
  std::ofstream(*root + "/keep/f") << "x";
  ASSERT_TRUE(mkdir_all(*root + "/gone/a/b", 0700));
  std::ofstream(*root + "/gone/a/b/f") << "x";
  // The link sits inside the doomed tree and points outside it; following it would delete keep/f.
  std::filesystem::create_directory_symlink(*root + "/keep", *root + "/gone/link");

  ASSERT_TRUE(remove_all(*root + "/gone"));
  EXPECT_FALSE(std::filesystem::exists(*root + "/gone"));
  EXPECT_TRUE(std::filesystem::exists(*root + "/keep/f"));
  // The tree is already gone, and that counts as success.
  EXPECT_TRUE(remove_all(*root + "/gone"));
  std::filesystem::remove_all(*root);
}

}  // namespace
}  // namespace malvoss::platform
