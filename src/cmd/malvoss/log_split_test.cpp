/*
 * Checks the separation of log records from command output, first in-process and then on the built
 * program. The in-process tests call is_zap_log_line directly, and redirect_logs_to_stderr just
 * with arguments that must leave standard output alone. The end-to-end test goes through
 * run_malvoss, because a real split replaces descriptor 1 for the whole process and would disturb
 * the test runner. The child's streams go to files under a temporary home and are read back once
 * it has ended.
 */
#include "cmd/malvoss/log_split.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/tempdir.hpp"

// POSIX leaves it to the program to declare environ.
extern char** environ;

namespace malvoss::cmd {
namespace {

// The whole line has to parse as one JSON object: surrounding spaces are accepted, while trailing
// text, an array or a bare string makes it ordinary output.
TEST(LogSplit, TellsLogRecordsFromOutput) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"lvl":"INFO","ts":"x","msg":"hi"})", true},
      {R"({"LVL":"warn"})", true},
      {R"({"Lvl":"debug","other":[1,{"a":null}]})", true},
      {R"(  {"lvl":"INFO"}  )", true},
      {R"({"lvl":""})", false},
      {R"({"lvl":null})", false},
      {R"({"lvl":3})", false},
      {R"({"lvl":"INFO","LVL":""})", false},  // the last member of that name wins
      {R"({"msg":"no level"})", false},
      {R"(["lvl","INFO"])", false},
      {R"("lvl")", false},
      {R"({"lvl":"INFO"} trailing)", false},
      {"plain text", false},
      {"", false},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(is_zap_log_line(line), want) << line;
}

// The switch is matched as a whole argument, so these near misses must yield the do-nothing
// finisher.
TEST(LogSplit, WithoutTheSwitchNothingChanges) {
  for (auto args : {std::vector<std::string>{}, {"--json=true"}, {"--jsonx"}, {"-json"}}) {
    auto finish = redirect_logs_to_stderr(args);
    finish();  // a do-nothing finisher; standard output is still ours
    EXPECT_NE(::fcntl(STDOUT_FILENO, F_GETFD), -1);
  }
}

// status is the raw waitpid value, to be read with WIFEXITED and WEXITSTATUS. It stays -1 when the
// program could not be started, which WIFEXITED reports as not exited.
struct Result {
  int status = -1;
  std::string out, err;
};

// Runs the built program with HOME in `home`, capturing both streams.
Result run_malvoss(const std::filesystem::path& home, const std::vector<std::string>& args) {
  const auto out_path = home / "stdout", err_path = home / "stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv_s{MALVOSS_BINARY};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_s, which must not change from here until the spawn. The list
  // has to end in a null pointer.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child's environment is built from scratch, so variables such as XDG_CONFIG_HOME in the
  // caller's shell cannot alter the result.
  std::vector<std::string> env_s{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  for (char** e = environ; *e; ++e)  // keep the sanitizers' settings
    if (std::string_view(*e).rfind("ASAN_", 0) == 0 || std::string_view(*e).rfind("UBSAN_", 0) == 0)
      env_s.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  Result r;
  // Waiting for the child to end guarantees that both files are complete before they are read
  // below.
  if (posix_spawn(&pid, MALVOSS_BINARY, &fa, nullptr, argv.data(), envp.data()) == 0) ::waitpid(pid, &r.status, 0);
  posix_spawn_file_actions_destroy(&fa);
  auto slurp = [](const std::filesystem::path& p) {
    std::ostringstream s;
    s << std::ifstream(p).rdbuf();
    return s.str();
  };
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

TEST(CommandLineEndToEnd, JsonSendsLogLinesToStandardErrorAndOutputToStandardOutput) {
  auto home = testing::TempDir::create("e2e").value();
  const auto config = (home / "cli.yaml").string();
  // The pre-run hook warns twice: through the default logger that the process started with, then
  // through the one it sets up.
  std::ofstream(config) << "log: {level: verbose}\nlogger: {main: [{writer: bogus}]}\n";
  // Backslashes are literal in a raw string: these are the JSON escapes expected inside the
  // record.
  const std::string first =
      R"("msg":"Failed to configure worker logger: logger \"main\" output 0 has unsupported writer \"bogus\""})";
  const std::string warning = R"("msg":"Invalid log.level \"verbose\"; using default level info"})";
  const std::string output = "malvoss login is not implemented yet\n";

  // "--" keeps the switch away from the flag parser; the split looks at the raw arguments.
  auto split = run_malvoss(home.path(), {"login", "--config", config, "--", "--json"});
  // Checked first because WEXITSTATUS has a meaning only after a normal exit.
  ASSERT_TRUE(WIFEXITED(split.status)) << split.err;
  EXPECT_EQ(WEXITSTATUS(split.status), 0) << split.err;
  EXPECT_EQ(split.out, output);
  // rfind from position 0 is a prefix test: standard error must begin with a record, with nothing
  // before it.
  EXPECT_EQ(split.err.rfind(R"({"lvl":"WARN","ts":")", 0), 0u) << split.err;
  EXPECT_NE(split.err.find(first), std::string::npos) << split.err;
  EXPECT_NE(split.err.find(warning), std::string::npos) << split.err;

  // Neither argument equals "--json", so records and output share standard output and standard
  // error stays empty.
  for (const char* other : {"--json=true", "json"}) {
    auto mixed = run_malvoss(home.path(), {"login", "--config", config, "--", other});
    EXPECT_EQ(WEXITSTATUS(mixed.status), 0);
    EXPECT_NE(mixed.out.find(first), std::string::npos) << mixed.out;
    EXPECT_NE(mixed.out.find(warning), std::string::npos) << mixed.out;
    EXPECT_NE(mixed.out.find(output), std::string::npos);
    EXPECT_EQ(mixed.err, "");
  }

  // Errors go to standard error and end with status 1, with or without the split.
  for (std::vector<std::string> args : {std::vector<std::string>{"nope", "--config", config},
                                        {"nope", "--config", config, "--", "--json"}}) {
    auto bad = run_malvoss(home.path(), args);
    EXPECT_EQ(WEXITSTATUS(bad.status), 1);
    EXPECT_NE(bad.err.find("Error: unknown command \"nope\" for \"malvoss\"\n"), std::string::npos) << bad.err;
  }

  auto help = run_malvoss(home.path(), {"--help"});
  EXPECT_EQ(WEXITSTATUS(help.status), 0);
  EXPECT_EQ(help.out.rfind("Malvoss CLI", 0), 0u);
}

}  // namespace
}  // namespace malvoss::cmd
