/*
 * Tests the process, port and temp dir helpers against real sh children, sockets and directories.
 * The process tests let the child leave traces, a log or a pid file, and compare them with what
 * the handle reports. Where something happens asynchronously, the tests poll with a bound rather
 * than sleep for a fixed time.
 */
#include "testing/process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/tempdir.hpp"

namespace malvoss::testing {
namespace {

using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Alive and not a zombie (an orphan waits for PID 1 to collect it).
bool alive(pid_t pid) {
  // The state letter follows the program name, which is in parentheses and may itself contain ')'
  // or spaces, hence the search from the end. In "42 (sh) Z" the last ')' is at index 6 and the
  // state at 8. A process that is gone has no stat file and counts as not alive.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

TEST(TempDir, RemovedWithContentsByLastOwner) {
  std::filesystem::path path;
  {
    auto dir = TempDir::create("unit");
    ASSERT_TRUE(dir) << dir.error().message();
    path = dir->path();
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms::owner_all);
    std::filesystem::create_directories(*dir / "a/b");
    std::ofstream(*dir / "a/b/file") << "x";
    // Ownership passes to `moved`; the check after it shows that the move alone removes nothing,
    // and the end of the block then has to delete the tree.
    TempDir moved = std::move(*dir);
    EXPECT_TRUE(std::filesystem::exists(path / "a/b/file"));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(WaitForPort, TimesOutThenSeesListener) {
  auto port = free_port();
  ASSERT_TRUE(port) << port.error().message();
  ASSERT_NE(*port, 0);

  // Nothing has bound the port yet, so this call has to use up its 30 ms.
  auto none = wait_for_port(*port, 30ms);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("nothing listening on 127.0.0.1:" + std::to_string(*port)),
            std::string::npos)
      << none.error().message();

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(*port);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // No accept() is needed: the kernel completes the connection from the listen backlog.
  auto ready = wait_for_port(*port, 5s);
  EXPECT_TRUE(ready) << ready.error().message();
  ::close(fd);
}

TEST(ChildProcess, EnvironmentWorkingDirAndLog) {
  auto dir = TempDir::create("unit");
  ASSERT_TRUE(dir) << dir.error().message();
  ::setenv("MALVOSS_FIXTURE_INHERITED", "kept", 1);
  ::setenv("MALVOSS_FIXTURE_OVERRIDDEN", "old", 1);
  // Both variables are set before spawn() because it copies the environment during the call, and
  // can be unset right after. The child prints an inherited, an overridden and an added value,
  // then writes to both output streams.
  auto child = ChildProcess::spawn({
      .argv = {"sh", "-c",
               "echo \"$MALVOSS_FIXTURE_INHERITED $MALVOSS_FIXTURE_OVERRIDDEN\""
               " \"$MALVOSS_FIXTURE_ADDED\"; pwd; echo to-stderr >&2; exit 3"},
      .env = {{"MALVOSS_FIXTURE_OVERRIDDEN", "new"}, {"MALVOSS_FIXTURE_ADDED", "added"}},
      .cwd = dir->path(),
      .log = *dir / "child.log",
  });
  ::unsetenv("MALVOSS_FIXTURE_INHERITED");
  ::unsetenv("MALVOSS_FIXTURE_OVERRIDDEN");
  ASSERT_TRUE(child) << child.error().message();
  int status = child->wait();
  EXPECT_EQ(describe_wait_status(status), "exit status 3");
  // The first wait() has already collected the child, so this one answers from the stored status.
  EXPECT_EQ(child->wait(), status);
  // The stderr line comes last because both streams append to one file in the order of writing.
  EXPECT_EQ(read_file(*dir / "child.log"),
            "kept new added\n" + dir->path().string() + "\nto-stderr\n");
}

TEST(ChildProcess, StopKillsGroupThatIgnoresSigterm) {
  auto dir = TempDir::create("unit");
  ASSERT_TRUE(dir) << dir.error().message();
  // The shell and its background child both ignore SIGTERM.
  auto child = ChildProcess::spawn({
      .argv = {"sh", "-c", "trap '' TERM; sleep 60 & echo $! > sleeper.pid; wait"},
      .cwd = dir->path(),
      .grace = 50ms,
  });
  ASSERT_TRUE(child) << child.error().message();
  pid_t sleeper = 0;
  // The shell writes the pid file after setting its trap, so a pid here means SIGTERM is already
  // ignored. The background child inherits that, as ignored signals survive fork and exec. The
  // loop gives up after about 5 seconds.
  for (int i = 0; i < 1000 && sleeper == 0; ++i) {
    std::ifstream(*dir / "sleeper.pid") >> sleeper;
    if (sleeper == 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(sleeper, 0);
  // pid() answers -1 once stop() has collected the shell, so the number is saved first.
  pid_t shell = child->pid();
  EXPECT_TRUE(child->running());

  int status = child->stop();
  EXPECT_EQ(describe_wait_status(status), "killed by signal 9 (SIGKILL)");
  EXPECT_FALSE(child->running());
  EXPECT_FALSE(alive(shell));
  // SIGKILL reaches the orphaned sleeper asynchronously.
  for (int i = 0; i < 1000 && alive(sleeper); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(alive(sleeper));
}

TEST(ChildProcess, FailuresNameTheProgram) {
  auto missing = ChildProcess::spawn({.argv = {"malvoss-no-such-program"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "malvoss-no-such-program: executable not found in PATH");

  auto dir = TempDir::create("unit");
  ASSERT_TRUE(dir) << dir.error().message();
  auto port = free_port();
  ASSERT_TRUE(port) << port.error().message();
  auto quitter = ChildProcess::spawn({
      .argv = {"sh", "-c", "echo cannot start; exit 4"},
      .log = *dir / "quitter.log",
  });
  ASSERT_TRUE(quitter) << quitter.error().message();
  // The 30 seconds are only an upper bound; the exit of the child ends the wait early.
  auto ready = wait_for_port(*port, 30s, &*quitter);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message(),
            "sh ended (exit status 4) before listening on 127.0.0.1:" + std::to_string(*port) +
                "; log " + (*dir / "quitter.log").string() + ":\ncannot start\n");
}

}  // namespace
}  // namespace malvoss::testing
