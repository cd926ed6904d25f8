/*
 * Checks how the workspace root is chosen, cleaned and joined, and how the state directory under
 * it is made. The table tests feed a FakeHost to the functions and compare through text(), which
 * turns a value or an error into one string, so success and failure rows share a single check. The
 * StateDir tests work on the real disk inside a temporary directory of their own. The last test
 * changes the real process environment, because it exercises the default host.
 */
#include "malvoss/workspace_root.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace malvoss::workspace_root {
namespace {

// The rows fill this by position, so the order of the fields matters: {{}, "windows"} means no
// variables, Windows, a failing cache folder and the usual working directory.
struct FakeHost {
  std::map<std::string, std::string> env;
  std::string os = "linux";
  // Failing by default, so a Windows row that reaches the cache folder without setting one shows
  // this text in its result.
  platform::Result<std::string> cache_dir = platform::fail("%LocalAppData% is not defined");
  platform::Result<std::string> wd = std::string("/home/dev/project");

  Host host() const {
    // Each function captures a copy, so the Host stays usable after the FakeHost is gone. An
    // absent variable reads as "", as Host promises.
    return Host{os, [env = env](const std::string& k) { return env.contains(k) ? env.at(k) : std::string(); },
                [c = cache_dir] { return c; }, [w = wd] { return w; }};
  }
};

const std::string kRoot = "MALVOSS_WORKSPACE_ROOT";

// The "error: " prefix keeps a failure from passing for a path with the same text.
std::string text(const platform::Result<std::string>& r) { return r ? *r : "error: " + r.error().message(); }

TEST(WorkspaceRoot, DefaultPerSystem) {
  struct Row {
    const char* name;
    FakeHost fake;
    const char* want;
  } rows[] = {
      {"linux", {}, "/workspace"},
      {"any other system", {{}, "darwin"}, "/workspace"},
      {"windows: LOCALAPPDATA trimmed",
       {{{"LOCALAPPDATA", " C:\\Users\\dev\\AppData\\Local\\ "}}, "windows"},
       "C:\\Users\\dev\\AppData\\Local\\Tovrin\\workspace"},
      {"windows: cache folder when LOCALAPPDATA is blank",
       {{{"LOCALAPPDATA", "  "}}, "windows", std::string("D:\\cache")},
       "D:\\cache\\Tovrin\\workspace"},
      {"windows: cache folder fails", {{}, "windows"},
       "error: resolve Windows local application data: %LocalAppData% is not defined"},
      {"windows: both empty", {{}, "windows", std::string(" ")}, "error: Windows local application data is empty"},
  };
  // The row's name is printed on a mismatch, and EXPECT_EQ lets the remaining rows run.
  for (const auto& r : rows) EXPECT_EQ(text(default_workspace_root(r.fake.host())), r.want) << r.name;
}

// In the first row "  ws/../data/ws \t" is trimmed, joined to /home/dev/project, and ".." cancels
// "ws", which leaves /home/dev/project/data/ws. The U+3000 row needs trimming that knows Unicode
// blanks, not just ASCII ones.
TEST(WorkspaceRoot, ResolvesTheVariable) {
  struct Row {
    const char* name;
    FakeHost fake;
    const char* want;
  } rows[] = {
      {"relative with blanks", {{{kRoot, "  ws/../data/ws \t"}}}, "/home/dev/project/data/ws"},
      {"absolute is cleaned", {{{kRoot, "/srv//ws/./"}}}, "/srv/ws"},
      {"unset on linux", {}, "/workspace"},
      {"blank on linux", {{{kRoot, " \u3000"}}}, "/workspace"},
      {"working directory unknown",
       {{{kRoot, "ws"}}, "linux", std::string(), platform::fail("getwd: no such file or directory")},
       "error: resolve MALVOSS_WORKSPACE_ROOT: getwd: no such file or directory"},
      {"default's error unchanged", {{}, "windows", std::string("")}, "error: Windows local application data is empty"},
      {"windows: drive path is absolute", {{{kRoot, "C:\\ws\\.\\x\\..\\y\\"}}, "windows"}, "C:\\ws\\y"},
      {"windows: forward slashes", {{{kRoot, "d:/ws//a"}}, "windows"}, "d:\\ws\\a"},
      {"windows: share path is absolute", {{{kRoot, "\\\\srv\\share\\ws"}}, "windows"}, "\\\\srv\\share\\ws"},
      {"windows: default from LOCALAPPDATA", {{{"LOCALAPPDATA", "C:\\Users\\dev\\AppData\\Local"}}, "windows"},
       "C:\\Users\\dev\\AppData\\Local\\Tovrin\\workspace"},
      {"windows: relative joins the working directory",
       {{{kRoot, "ws\\a"}}, "windows", platform::fail("unused"), std::string("C:\\work")}, "C:\\work\\ws\\a"},
  };
  for (const auto& r : rows) EXPECT_EQ(text(workspace_root(r.fake.host())), r.want) << r.name;

  FakeHost fake{{{kRoot, "/srv/ws"}}};
  EXPECT_EQ(text(join_workspace({}, fake.host())), "/srv/ws");
  // The empty element adds no separator of its own and "./" is cleaned away.
  EXPECT_EQ(text(join_workspace({"skills", "", "worker/./x"}, fake.host())), "/srv/ws/skills/worker/x");
  // With no variable and no cache folder the root itself fails, and the join must hand that error
  // on without adding to it.
  FakeHost broken{{}, "windows"};
  EXPECT_EQ(text(join_workspace({"skills"}, broken.host())),
            "error: resolve Windows local application data: %LocalAppData% is not defined");
}

class StateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "malvoss-ws-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so it needs the string's own writable
    // buffer; tmp_ is set only once that has succeeded.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(tmp_); }
  std::string tmp_;
};

// Neither "a" nor "b" exists at first, so the first call has to create the missing parents too.
TEST_F(StateDir, CreatedOnceThenAccepted) {
  FakeHost fake{{{kRoot, tmp_ + "/a/b"}}};
  auto first = ensure_state_dir(fake.host());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, tmp_ + "/a/b/.tovrin");
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u);  // owner only
  auto second = ensure_state_dir(fake.host());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(text(state_db_path(fake.host())), tmp_ + "/a/b/.tovrin/tovrin.db");
}

// The outer part of the message names the directory that was wanted, the inner part the component
// that stopped it.
TEST_F(StateDir, RootIsAFile) {
  std::ofstream(tmp_ + "/file") << "x";
  FakeHost fake{{{kRoot, tmp_ + "/file"}}};
  EXPECT_EQ(text(ensure_state_dir(fake.host())),
            "error: create state dir " + tmp_ + "/file/.tovrin: mkdir " + tmp_ + "/file: not a directory");
}

TEST(WorkspaceRoot, CurrentHostReadsTheProcess) {
  ::setenv("MALVOSS_WORKSPACE_ROOT", "/tmp/malvoss-current-host", 1);
  EXPECT_EQ(text(workspace_root()), "/tmp/malvoss-current-host");
  ::unsetenv("MALVOSS_WORKSPACE_ROOT");
  // The default argument current_host() is evaluated again on each call, so this one sees the
  // variable gone.
  EXPECT_EQ(text(workspace_root()), "/workspace");
}

}  // namespace
}  // namespace malvoss::workspace_root
