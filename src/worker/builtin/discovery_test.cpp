/*
 * Runs real discovery against a search path built for each case, then checks the bootstrap that
 * picks a default runtime from it, and the command-line splitter. The discovery and bootstrap
 * cases create a SearchPath, put a link to a pinned program or a shell script into it, and only
 * then call the service. PATH belongs to the whole process, so these cases must not run at the
 * same time within one process. Rows other than the flagged one come in no fixed order, which is
 * why they are looked up by name.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/text/regex.hpp"
#include "testing/log_capture.hpp"
#include "testing/tempdir.hpp"
#include "worker/builtin/bootstrap.hpp"
#include "worker/builtin/discovery.hpp"

namespace malvoss::worker::builtin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Four steps up from src/worker/builtin/discovery_test.cpp reach the folder that holds src; moving
// this test to another depth changes the count.
const fs::path kPinnedBin =
    fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "testing" / "node_modules" / ".bin";

// PATH is this folder (the CLIs a case installs) and the system folders, which hold node and
// no coding CLI. Restored afterwards.
class SearchPath {
 public:
  SearchPath() : dir_(*testing::TempDir::create("cli-path")) {
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    if (const char* p = std::getenv("PATH")) saved_ = p;
    ::setenv("PATH", (dir_.path().string() + ":/usr/bin:/bin").c_str(), 1);
  }
  // The body runs before the members are destroyed, so PATH stops naming the folder before dir_
  // goes away.
  ~SearchPath() { ::setenv("PATH", saved_.c_str(), 1); }

  // The pinned program of that name.
  void install_pinned(const std::string& name) {
    // canonical throws when the pinned program is missing, so an incomplete setup fails here and
    // does not pass for "not installed".
    fs::create_symlink(fs::canonical(kPinnedBin / name), dir_ / name);
  }
  // A small shell script standing in for the program.
  void install_script(const std::string& name, const std::string& body) {
    const auto path = dir_ / name;
    // The temporary stream is flushed and closed at the end of this statement, before a probe can
    // try to run the script.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // A file made by ofstream has no execute permission, and the script could not be started
    // without it.
    fs::permissions(path, fs::perms::owner_all);
  }
  fs::path path(const std::string& name) const { return dir_ / name; }

 private:
  testing::TempDir dir_;
  std::string saved_;
};

// The result points into the caller's vector, so keep that vector alive and unchanged while using
// it. Null when no row has the name, hence the ASSERT_NE before each use.
const CLIToolStatus* find(const std::vector<CLIToolStatus>& all, std::string_view name) {
  for (const auto& s : all) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Probes of the pinned programs get room on a loaded machine; the bound itself has its own test.
DiscoveryOptions patient() { return DiscoveryOptions{.probe_timeout = 20s}; }

// The whole string must match: "1.0.44" passes, "v1.0.44" and "1.0.44 (Claude Code)" do not.
bool is_semver(const std::string& v) { return platform::Regex::must_compile(R"(\d+\.\d+\.\d+)").full_match(v); }

TEST(CLIDiscovery, OnlyCodexInstalled) {
  SearchPath path;
  path.install_pinned("codex");
  auto discovery = std::make_shared<CLIDiscoveryService>(patient());
  auto all = discovery->discover_available_cli();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "claude");  // the flagged row, installed or not
  EXPECT_FALSE(all[0].installed);
  EXPECT_EQ(all[0].install_cmd, "npm install -g @anthropic-ai/claude-code");
  EXPECT_EQ(all[0].version, "");
  const auto* codex = find(all, "codex");
  ASSERT_NE(codex, nullptr);
  EXPECT_TRUE(codex->installed);
  // The expected path is the link inside the search folder, not the program it resolves to.
  EXPECT_EQ(codex->path, path.path("codex").string());
  EXPECT_TRUE(is_semver(codex->version)) << codex->version;
  const auto* opencode = find(all, "opencode");
  ASSERT_NE(opencode, nullptr);
  EXPECT_FALSE(opencode->installed);
  EXPECT_EQ(opencode->install_cmd, "npm install -g @opencode/cli");

  BootstrapService boot(discovery);
  // The flagged CLI, claude, is not installed here, so the default falls to the one that is.
  EXPECT_EQ(boot.bootstrap(config::CLIEnginesConfig{}).default_runtime, "codex");
}

TEST(CLIDiscovery, ClaudeAndOpenCodePicksClaude) {
  testing::CapturedLogs logs;
  SearchPath path;
  path.install_pinned("claude");
  path.install_pinned("opencode");
  auto discovery = std::make_shared<CLIDiscoveryService>(patient());
  auto all = discovery->discover_available_cli();
  const auto* claude = find(all, "claude");
  ASSERT_NE(claude, nullptr);
  ASSERT_TRUE(claude->installed);
  // The pinned CLI prints "<version> (Claude Code)", off the pattern: the whole output.
  EXPECT_NE(claude->version.find("(Claude Code)"), std::string::npos) << claude->version;
  const auto* opencode = find(all, "opencode");
  ASSERT_NE(opencode, nullptr);
  EXPECT_TRUE(is_semver(opencode->version)) << opencode->version;  // "v2.1.x" printed

  BootstrapService boot(discovery);
  // No section at all: a new one, with the default picked.
  auto section = boot.bootstrap(std::nullopt);
  EXPECT_EQ(section.default_runtime, "claude");
  EXPECT_NE(logs.text().find("Auto-detected default runtime: claude"), std::string::npos);
  // A missing CLI is logged together with its install command.
  EXPECT_NE(logs.text().find("  - Codex CLI: not installed (install: npm install -g @openai/codex)"),
            std::string::npos);
}

TEST(CLIDiscovery, VersionOutputAgainstThePatterns) {
  struct Case {
    std::string claude_prints;
    std::string want;
  };
  // The first two outputs match the pattern and yield its group; the third does not, so the whole
  // output is kept with its outer blanks trimmed. In the last case the exit code 3 outweighs the
  // printed "boom".
  const std::vector<Case> cases = {
      {"echo 'Claude CLI v1.0.44'", "1.0.44"},
      {"echo 'Claude CLI: 0.9.1 (build 7)'", "0.9.1"},
      {"echo '  1.0.44 (Claude Code)  '", "1.0.44 (Claude Code)"},
      {"echo 'Claude CLI 1.2' 1>&2", "Claude CLI 1.2"},  // standard error counts, no match
      {"echo boom; exit 3", "unknown"},
  };
  for (const auto& c : cases) {
    SearchPath path;
    path.install_script("claude", c.claude_prints);
    auto all = CLIDiscoveryService(patient()).discover_available_cli();
    ASSERT_EQ(all[0].name, "claude");
    // Being installed depends on the lookup alone, so it holds even where the version probe fails.
    EXPECT_TRUE(all[0].installed) << c.claude_prints;
    EXPECT_EQ(all[0].version, c.want) << c.claude_prints;
  }
}

TEST(CLIDiscovery, HangingProbeIsAbandonedWithItsProcessGroup) {
  SearchPath path;
  const auto pid_file = path.path("sleeper.pid");
  // The shell puts a sleep in the background, records its pid from $! and waits. Killing the shell
  // alone would leave that sleep running, which is what the pid check below would notice.
  path.install_script("opencode", "sleep 5 & echo $! > " + pid_file.string() + "\nwait");
  const auto started = std::chrono::steady_clock::now();
  auto all = CLIDiscoveryService(DiscoveryOptions{.probe_timeout = 300ms}).discover_available_cli();
  // The limit lies between the 300 ms bound and the 5 s sleep, so a discovery that waited for the
  // sleep to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  const auto* opencode = find(all, "opencode");
  ASSERT_NE(opencode, nullptr);
  EXPECT_TRUE(opencode->installed);
  EXPECT_EQ(opencode->version, "unknown");

  int pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  // Gone, or a zombie waiting for its new parent.
  bool gone = false;
  // Polls for about a second at most, 200 rounds of 5 ms, since the process may take a moment to
  // disappear after the kill.
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The line reads "pid (name) state ...", so ") Z" marks a zombie; it is empty when the stat
    // file no longer exists.
    gone = line.empty() || line.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(gone);
}

TEST(CLIBootstrap, KeepsAGivenDefaultAndLeavesItEmptyWithoutCLIs) {
  testing::CapturedLogs logs;
  SearchPath path;  // nothing installed
  BootstrapService boot(std::make_shared<CLIDiscoveryService>());
  config::CLIEnginesConfig configured;
  configured.default_runtime = "opencode";
  configured.mcp = config::MCPConfig{"http://127.0.0.1:8081/mcp", "tok"};
  EXPECT_EQ(boot.bootstrap(configured), configured);
  EXPECT_EQ(boot.bootstrap(std::nullopt), config::CLIEnginesConfig{});
  EXPECT_NE(logs.text().find("No CLI runtimes available"), std::string::npos);

  // The same service sees this script although it was created earlier, because each call probes
  // afresh.
  path.install_script("codex", "echo 'codex-cli 0.1.0'");
  EXPECT_EQ(boot.bootstrap(configured).default_runtime, "opencode");  // set, though not installed
}

TEST(SplitCommand, Words) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  // Closing a quote does not end a word, so 'pre'fix is one word. A tab stays inside its word, an
  // empty quoted pair yields no word, and an unclosed quote runs to the end of the line.
  const std::vector<Case> cases = {
      {"claude --version", {"claude", "--version"}},
      {"  a   b  ", {"a", "b"}},
      {R"(run "two words" x)", {"run", "two words", "x"}},
      {"'pre'fix", {"prefix"}},
      {R"('say "hi"')", {R"(say "hi")"}},
      {"a\tb c", {"a\tb", "c"}},
      {R"("")", {}},
      {"", {}},
      {R"(a "" b)", {"a", "b"}},
      {R"("unclosed stretch)", {"unclosed stretch"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command(c.line), c.want) << c.line;
}

}  // namespace
}  // namespace malvoss::worker::builtin
