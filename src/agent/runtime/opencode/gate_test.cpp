/*
 * Exercises the version gate on three levels: parsing and range checks on plain values, the probe
 * cache on disk, and whole runtimes made over small shell scripts that answer the version probe.
 * Time runs on a manual clock where a test depends on waiting, while a "release" file decides when
 * a slow script answers, so probe limits are reached without real delays. The gate's mode comes
 * from a process-wide environment variable; tests that depend on it hold a GateEnv for their
 * scope. Cache checks make a new gate each time, so a version they see must have come from the
 * file.
 */
#include "agent/runtime/opencode/gate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "agent/runtime/opencode/opencode.hpp"
#include "agent/runtime/opencode/test_support.hpp"
#include "platform/time/time.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::agent::runtime::opencode {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the whole file as text. A file that cannot be opened gives an empty string, which the
// JSON parser then rejects.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Holds the gate's environment variable for one scope. A null value unsets it, which differs from
// setting it to an empty text. The destructor unsets it too and does not restore an earlier value,
// so nested scopes do not stack.
struct GateEnv {
  explicit GateEnv(const char* value) {
    if (value) {
      ::setenv(std::string(kVersionGateEnv).c_str(), value, 1);
    } else {
      ::unsetenv(std::string(kVersionGateEnv).c_str());
    }
  }
  ~GateEnv() { ::unsetenv(std::string(kVersionGateEnv).c_str()); }
};

TEST(OpenCodeGate, ParseVersionTable) {
  struct Row {
    const char* text;
    std::optional<Version> want;
  };
  // The first full triple wins, so the 1.2.3 in the parentheses is ignored. A leading "v" is
  // accepted, two numbers are not enough, and a twenty-digit major number, too large for 64 bits,
  // is rejected instead of wrapping round.
  const Row rows[] = {
      {"opencode 2.1.4 (build 77, 1.2.3)", Version{2, 1, 4}},
      {"opencode v2.1.2", Version{2, 1, 2}},
      {"2.1", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999.1.0", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(parse_version(row.text), row.want) << row.text;
}

TEST(OpenCodeGate, CompatibilityAndEnforcement) {
  // The patch number plays no part: 2.1.0 and 2.1.99 both pass. Major and minor must both match,
  // so 2.0.9 and 3.1.0 each fail on one of them.
  for (auto v : {Version{2, 1, 0}, Version{2, 1, 99}}) EXPECT_TRUE(v.require_acp_compatible()) << v.string();
  for (auto v : {Version{2, 0, 9}, Version{3, 1, 0}}) EXPECT_FALSE(v.acp_compatible()) << v.string();
  auto err = Version{2, 2, 0}.require_acp_compatible();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "opencode v2.1.x required, found 2.2.0; run: npm install -g @opencode/cli@2.1");

  // One gate serves all the rows below. Its answer changes with the variable, so enforce has to
  // read the environment on each call and not when the gate is made.
  auto gate = VersionGate::create("opencode", "");
  struct Row {
    const char* env;
    bool forgiven;
  };
  // " WARN " shows that the mode is trimmed and compared without case. An unset variable acts like
  // "enforce".
  for (const Row& row : {Row{" WARN ", true}, Row{"off", true}, Row{"enforce", false}, Row{nullptr, false}}) {
    SCOPED_TRACE(row.env ? row.env : "(unset)");
    GateEnv env(row.env);
    test::LogCapture logs;
    // Forgiving means that enforce reports success for the same wrong version. The warning is
    // expected exactly when the version is forgiven, for "off" as well as for "warn".
    EXPECT_EQ(static_cast<bool>(gate->enforce(Version{2, 2, 0})), row.forgiven);
    EXPECT_EQ(logs.count("WARN", "opencode version gate downgraded to warning: opencode v2.1.x required"),
              row.forgiven ? 1 : 0);
  }
}

TEST(OpenCodeGate, ErrorDetail) {
  // Runs of blanks, tabs and newlines shrink to one space and the ends are trimmed, so multi-line
  // output fits in one error line.
  EXPECT_EQ(version_error_detail("  boom\n\n  at   line 3\t"), "boom at line 3");
  EXPECT_EQ(version_error_detail(" \n "), "");
  const std::string long_text(400, 'x');
  EXPECT_EQ(version_error_detail(long_text), std::string(300, 'x') + "...");
  std::string wide;
  for (int i = 0; i < 301; ++i) wide += "版";
  // The limit counts characters, not bytes. Each of these takes three bytes in UTF-8, so 300
  // characters are 900 bytes, and the 301st is cut whole without splitting a sequence.
  EXPECT_EQ(version_error_detail(wide), wide.substr(0, 900) + "...");
}

// New against small fake executables, each probed for real.
TEST(OpenCodeGate, StartUpProbesTheExecutable) {
  // Unset for this test, since a mode inherited from the caller's environment could forgive the
  // 2.2.0 row.
  GateEnv env(nullptr);
  auto tmp = *testing::TempDir::create("oc-gate");
  struct Row {
    const char* name;
    std::string version;  // shell
    std::string err;      // "" for success; "$EXE" stands for the executable
  };
  const std::string x400(400, 'x');
  // The command `true` exits with 0 and prints nothing, so the probe fails on its output. The last
  // row fails on its exit status, and its error carries the output cut to 300 characters.
  const Row rows[] = {
      {"2.1.0", "echo 'opencode 2.1.0'", ""},
      {"2.2.0", "echo 'opencode 2.2.0'", "opencode v2.1.x required, found 2.2.0; run: npm install -g @opencode/cli@2.1"},
      {"nothing", "true", "probe $EXE --version: unrecognized output \"\""},
      {"400 characters and a failure", "echo " + x400 + "; exit 3",
       "probe $EXE --version: exit status 3: " + std::string(300, 'x') + "..."},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own directory, so it cannot find an executable or a cached version left by
    // the row before.
    const fs::path dir = tmp / ("case" + std::to_string(++n));
    fs::create_directories(dir);
    const fs::path exe = test::fake_opencode(dir / "opencode", row.version);
    const fs::path data = dir / "data";
    auto rt = new_runtime(exe.string(), {}, data.string());
    if (row.err.empty()) {
      ASSERT_TRUE(rt) << rt.error().message();
      EXPECT_EQ((*rt)->name(), "opencode");
      ASSERT_TRUE((*rt)->gate());
      EXPECT_EQ((*rt)->gate()->cached_version(), (Version{2, 1, 0}));
      // The cache: 0644 in an owner-only data directory.
      struct stat st {};
      ASSERT_EQ(::stat((data / "version-probe.json").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644);
      ASSERT_EQ(::stat(data.c_str(), &st), 0);
      // The mask 077 picks the bits of group and others, all of which must be clear. The owner's
      // bits are left unchecked.
      EXPECT_EQ(st.st_mode & 077, 0);
      auto cache = boost::json::parse(read(data / "version-probe.json")).as_object();
      EXPECT_EQ(cache.at("binary").as_string(), exe.string());
      EXPECT_EQ(cache.at("version"), "2.1.0");
      EXPECT_EQ(cache.at("size").as_int64(), static_cast<std::int64_t>(fs::file_size(exe)));
      ASSERT_EQ(::stat(exe.c_str(), &st), 0);
      // The cache holds the modification time as nanoseconds since the epoch: 5 s and 7 ns become
      // 5000000007. A plain seconds value would miss two writes within one second.
      EXPECT_EQ(cache.at("mod_time").as_int64(), st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
      EXPECT_TRUE(platform::parse_rfc3339(std::string(cache.at("checked_at").as_string())));
    } else {
      ASSERT_FALSE(rt);
      std::string want = row.err;
      // Puts the real path in place of the four characters of "$EXE". Only the first occurrence is
      // replaced, which is enough because no row has more than one.
      if (auto at = want.find("$EXE"); at != std::string::npos) want.replace(at, 4, exe.string());
      EXPECT_EQ(rt.error().message(), want);
    }
  }
  // A missing executable is refused at start-up. It is not treated like a slow probe, which would
  // still give a runtime.
  auto missing = new_runtime((tmp / "nope").string(), {}, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "probe " + (tmp / "nope").string() + " --version: fork/exec " + (tmp / "nope").string() +
                ": no such file or directory");

  // The operator's downgrade: a 2.2.0 registers, with the warning.
  GateEnv warn("warn");
  test::LogCapture logs;
  const fs::path exe = test::fake_opencode(tmp / "opencode-22", "echo 'opencode 2.2.0'");
  auto rt = new_runtime(exe.string(), {}, (tmp / "warn-data").string());
  ASSERT_TRUE(rt) << rt.error().message();
  EXPECT_EQ(logs.count("WARN", "opencode version gate downgraded to warning: "), 1);
}

TEST(OpenCodeGate, ProbeCacheRows) {
  auto tmp = *testing::TempDir::create("oc-cache");
  platform::ManualClock clock;
  GateSettings settings{.clock = &clock};
  const fs::path exe = test::fake_opencode(tmp / "opencode", "echo 'opencode 2.1.3'");
  const std::string data = (tmp / "data").string();
  // Saves a version directly, without running the script, so the lookups below start from a known
  // entry.
  ASSERT_TRUE(VersionGate::create(exe.string(), data, settings)->save_cache(Version{2, 1, 3}));

  EXPECT_EQ(VersionGate::create(exe.string(), data, settings)->cached_version(), (Version{2, 1, 3}));
  EXPECT_EQ(VersionGate::create(exe.string(), "", settings)->cache_path(), "");

  // Another path to the same file.
  fs::create_directories(tmp / "sub");
  // Names the same file by a different text. The directory "sub" has to exist for the path to
  // resolve, so the miss comes from comparing the path and not from a file that cannot be found.
  const std::string other = (tmp / "sub" / ".." / "opencode").string();
  EXPECT_FALSE(VersionGate::create(other, data, settings)->cached_version());

  // Eight days later.
  {
    platform::ManualClock later;
    // The entry was stamped by the first clock, so for this second clock it is eight days old,
    // which is past its lifetime.
    later.set(clock.now() + std::chrono::hours(24 * 8));
    EXPECT_FALSE(VersionGate::create(exe.string(), data, GateSettings{.clock = &later})->cached_version());
  }

  // The same path after the file changed its time, then its size.
  fs::last_write_time(exe, fs::last_write_time(exe) + 1s);
  EXPECT_FALSE(VersionGate::create(exe.string(), data, settings)->cached_version());
  // Saved again for the file's new time, and the next line proves the hit. Without this the check
  // after the append would miss because of the earlier change.
  ASSERT_TRUE(VersionGate::create(exe.string(), data, settings)->save_cache(Version{2, 1, 3}));
  EXPECT_TRUE(VersionGate::create(exe.string(), data, settings)->cached_version());
  std::ofstream(exe, std::ios::app) << "# grown\n";
  EXPECT_FALSE(VersionGate::create(exe.string(), data, settings)->cached_version());

  // A cached incompatible version resolves the gate; New's enforcement refuses it.
  ASSERT_TRUE(VersionGate::create(exe.string(), data, settings)->save_cache(Version{2, 2, 0}));
  // The script itself prints 2.1.3, so an error that names 2.2.0 can only come from the cache. A
  // cached version skips the probe but not the enforcement.
  auto rt = new_runtime(exe.string(), {}, data, Settings{.gate = settings});
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().message(), "opencode v2.1.x required, found 2.2.0; run: npm install -g @opencode/cli@2.1");
}

// A probe slower than the quick limit: the runtime is made, an execution waits for the gate
// for the execute wait and runs, and the background probe resolves later.
TEST(OpenCodeGate, SlowProbeRunsInTheBackground) {
  GateEnv env(nullptr);
  auto tmp = *testing::TempDir::create("oc-slow");
  const fs::path dir = tmp.path();
  // Every probe waits for "release" and prints it, so the start-up probe (which the quick limit
  // kills, whether or not its shell ran yet) never answers and the background probe does.
  const fs::path exe = test::fake_opencode(
      dir / "opencode", "d=$(dirname \"$0\")\nwhile [ ! -e \"$d/release\" ]; do sleep 0.02; done\ncat \"$d/release\"");
  platform::ManualClock clock;
  // The background limit is far off so that pumping the clock never reaches it.
  Settings settings{.gate = {.clock = &clock, .lazy_probe_timeout = std::chrono::hours(1000)}};
  test::LogCapture logs;

  Duration advanced{0};
  // new_runtime blocks on the manual clock, so the clock has to be moved in steps while the call
  // runs. The time it needed is checked as a lower bound because the steps may go past the limit.
  auto rt = acp::test::pump(clock, 100ms, [&] { return new_runtime(exe.string(), {}, (dir / "data").string(), settings); },
                            &advanced);
  ASSERT_TRUE(rt) << rt.error().message();
  EXPECT_GE(advanced, 3s);
  EXPECT_EQ(logs.count("WARN", "opencode version probe timed out after 3s; registering runtime without blocking "
                               "startup: probe "),
            1);
  // The runtime exists although no version is known yet.
  EXPECT_FALSE((*rt)->gate()->cached_version());

  ExecutionRequest req;
  req.execution_id = "run-slow";
  req.prompt = "hello";
  req.filesystem.work_dir = dir.string();
  test::Recorder events;
  // Cleared so that the two seconds checked below cannot be start-up time.
  advanced = Duration{0};
  auto got = acp::test::pump(clock, 100ms, [&] { return (*rt)->execute(Context::background(), req, &events); },
                             &advanced);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->message, "hi");
  EXPECT_GE(advanced, 2s);
  EXPECT_FALSE((*rt)->gate()->cached_version());

  // Written aside and renamed, so the probe never reads the file before its content.
  std::ofstream(dir / "release.tmp") << "opencode 2.1.7\n";
  fs::rename(dir / "release.tmp", dir / "release");
  // From here on a real process has to notice the file, so the test waits for the background probe
  // itself and moves the clock no further.
  ASSERT_TRUE((*rt)->gate()->wait_background(Context::background()));
  EXPECT_EQ((*rt)->gate()->cached_version(), (Version{2, 1, 7}));
  EXPECT_TRUE(fs::exists(dir / "data" / "version-probe.json"));
}

// A background probe that finds a wrong version makes executions fail.
TEST(OpenCodeGate, BackgroundProbeRefusesExecutions) {
  GateEnv env(nullptr);
  auto tmp = *testing::TempDir::create("oc-slow-bad");
  const fs::path dir = tmp.path();
  // As above: only a probe started after "release" exists answers.
  const fs::path exe = test::fake_opencode(
      dir / "opencode", "d=$(dirname \"$0\")\nwhile [ ! -e \"$d/release\" ]; do sleep 0.02; done\necho 'opencode 2.2.0'");
  platform::ManualClock clock;
  Settings settings{.gate = {.clock = &clock, .lazy_probe_timeout = std::chrono::hours(1000)}};
  test::LogCapture logs;
  auto rt = acp::test::pump(clock, 100ms, [&] { return new_runtime(exe.string(), {}, "", settings); });
  ASSERT_TRUE(rt) << rt.error().message();
  // This script only tests that the file exists and never reads it, so an empty file written in
  // place is enough and no rename is needed.
  std::ofstream(dir / "release") << "";
  ASSERT_TRUE((*rt)->gate()->wait_background(Context::background()));
  EXPECT_EQ(logs.count("WARN", "opencode backend version check failed: opencode v2.1.x required, found 2.2.0"), 1);

  ExecutionRequest req;
  req.execution_id = "run-bad";
  req.prompt = "hello";
  req.filesystem.work_dir = dir.string();
  // No pumping here: the gate is already resolved, so its wait returns without the clock moving.
  auto got = (*rt)->execute(Context::background(), req, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "opencode runtime unavailable: opencode v2.1.x required, found 2.2.0; run: npm install -g @opencode/cli@2.1");
}

}  // namespace
}  // namespace malvoss::agent::runtime::opencode
