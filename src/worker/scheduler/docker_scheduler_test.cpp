/*
 * Drives the docker launcher against a fake `docker` script placed first on PATH. The script logs
 * its arguments and the token it saw to a file, which calls() parses back, and marker files
 * written with touch() change its answers. The tests compare the recorded command order, the
 * returned instances and errors, and the table as list() shows it. The monitor test replaces the
 * system clock with a manual one, so polling ticks happen when the test asks for them.
 */
#include "worker/scheduler/docker_scheduler.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "testing/log_capture.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::worker::scheduler {
namespace {

using namespace std::chrono_literals;
using platform::Context;

// No container engine runs here: this `docker` on PATH records every invocation (its arguments
// and the bootstrap token it saw in its environment) and answers like the tool would. Files in
// $DOCKER_REC_DIR steer it: "state" (what inspect reports), "fail-stop", "fail-create".
constexpr std::string_view kDocker = R"(#!/bin/bash
dir="$DOCKER_REC_DIR"
{
  flock 9
  printf '%s\x1f' "$@" >> "$dir/calls"
  printf '\x1e%s\n' "${MALVOSS_WORKER_BOOTSTRAP_TOKEN-<unset>}" >> "$dir/calls"
} 9>>"$dir/lock"
case "$1" in
  rm)
    if [ "$2" = "-f" ]; then echo "Error response from daemon: No such container: $3" >&2; exit 1; fi ;;
  create)
    if [ -e "$dir/fail-create" ]; then echo "Unable to find image" >&2; exit 125; fi
    for a in "$@"; do [ "$prev" = "--name" ] && name="$a"; prev="$a"; done
    echo "  cid-$name  " ;;
  stop)
    if [ -e "$dir/fail-stop" ]; then echo "Error response from daemon: No such container: $2" >&2; exit 1; fi ;;
  inspect)
    case "$3" in
      '{{.State.Pid}}') echo 4242 ;;
      '{{.State.Status}}') if [ -e "$dir/state" ]; then cat "$dir/state"; else echo running; fi ;;
    esac ;;
esac
exit 0
)";

struct Call {
  std::vector<std::string> args;
  std::string token;  // "<unset>" when the invocation's environment had none
};

// A file that cannot be opened reads as an empty string, so calls() returns nothing before the
// first invocation.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class DockerSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = testing::TempDir::create("dockersched");
    ASSERT_TRUE(d) << d.error().message();
    tmp_.emplace(std::move(*d));
    std::filesystem::create_directories(tmp_->path() / "bin");
    const auto docker = tmp_->path() / "bin" / "docker";
    std::ofstream(docker) << kDocker;
    ::chmod(docker.c_str(), 0755);
    // Kept so that TearDown() can restore it; the environment belongs to the whole process and
    // would otherwise leak into later tests.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((tmp_->path() / "bin").string() + ":" + old_path_).c_str(), 1);
    ::setenv("DOCKER_REC_DIR", tmp_->path().c_str(), 1);
    ::unsetenv("MALVOSS_WORKER_BOOTSTRAP_TOKEN");
    cfg_.mode = "docker-cli";
    cfg_.working_dir = "/srv/workers";
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("DOCKER_REC_DIR");
  }

  // One line per invocation: every argument ends with \x1f, then \x1e and the token follow. "rm -f
  // x" is stored as "rm\x1f-f\x1fx\x1f\x1e<unset>" and yields three arguments. An argument
  // containing a newline would split the record.
  std::vector<Call> calls() {
    std::vector<Call> out;
    std::istringstream in(read_file(tmp_->path() / "calls"));
    for (std::string line; std::getline(in, line);) {
      Call c;
      auto sep = line.find('\x1e');
      c.token = line.substr(sep + 1);
      std::string a = line.substr(0, sep);
      for (std::size_t p = 0, q; (q = a.find('\x1f', p)) != std::string::npos; p = q + 1) c.args.push_back(a.substr(p, q - p));
      out.push_back(std::move(c));
    }
    return out;
  }
  void touch(std::string_view name, std::string_view data = "") { std::ofstream(tmp_->path() / name) << data; }

  template <class F>
  bool eventually(F f) {
    // Polls for about ten seconds of real time at most, because the monitor works on its own
    // thread and its effect cannot be awaited directly.
    for (int i = 0; i < 1000; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::optional<testing::TempDir> tmp_;
  std::string old_path_;
  config::SchedulerConfig cfg_;
};

using Args = std::vector<std::string>;

TEST_F(DockerSchedulerTest, StartRunsTheToolWithTheContractArguments) {
  cfg_.env = {{"FROM_CONFIG", "1"}, {"SHARED", "config"}};
  cfg_.server_addr = " api:8080 ";
  struct Row {
    WorkerSpec spec;
    Args head;  // up to the environment pairs
    std::set<std::string> pairs;
    Args tail;  // image, command and arguments
  };
  // The first row takes the server address from the configuration, trimmed, and lets the spec win
  // for SHARED. The second has its own address, command and working directory, but no token or
  // numeric ids, so the key serves as worker id.
  const std::vector<Row> rows = {
      {{.id = "wrk1", .org_id = 3, .worker_id = 4, .bootstrap_token = "boot-secret", .image = "malvoss/worker:1",
        .env = {{"SHARED", "spec"}}},
       {"create", "--name", "tovrin-worker-wrk1", "-v", "/srv/workers/workspace/wrk1:/workspace", "-w", "/workspace"},
       {"FROM_CONFIG=1", "SHARED=spec", "MALVOSS_SERVER_ADDR=api:8080", "MALVOSS_WORKER_BOOTSTRAP_TOKEN",
        "MALVOSS_ORG_ID=3", "MALVOSS_WORKER_ID=4"},
       {"malvoss/worker:1"}},
      {{.id = "wrk9", .server_addr = "spec-api:1", .image = "img", .command = {"/app/malvoss", "worker"},
        .args = {"--verbose"}, .working_dir = "/data"},
       {"create", "--name", "tovrin-worker-wrk9", "-v", "/srv/workers/workspace/wrk9:/workspace", "-w", "/data"},
       {"FROM_CONFIG=1", "SHARED=config", "MALVOSS_SERVER_ADDR=spec-api:1", "MALVOSS_WORKER_ID=wrk9"},
       {"img", "/app/malvoss", "worker", "--verbose"}},
  };
  for (const auto& r : rows) {
    std::filesystem::remove(tmp_->path() / "calls");
    DockerCLIScheduler s(cfg_);
    auto inst = s.start(Context::background(), r.spec);
    ASSERT_TRUE(inst) << inst.error().message();
    EXPECT_EQ(inst->id, r.spec.id);
    EXPECT_EQ(inst->worker_id, r.spec.id);
    EXPECT_EQ(inst->status, "running");
    EXPECT_EQ(inst->pid, 4242);
    EXPECT_EQ(inst->endpoint, "");

    const std::string name = "tovrin-worker-" + r.spec.id, cid = "cid-" + name;
    auto got = calls();
    // Exactly the leftover removal, create, start and PID inspect. The monitor adds nothing, as
    // its first poll is five seconds away.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].args, (Args{"rm", "-f", name}));
    const auto& create = got[1].args;
    ASSERT_GE(create.size(), r.head.size() + r.tail.size());
    EXPECT_EQ(Args(create.begin(), create.begin() + static_cast<long>(r.head.size())), r.head);
    EXPECT_EQ(Args(create.end() - static_cast<long>(r.tail.size()), create.end()), r.tail);
    std::set<std::string> pairs;
    const auto env_end = create.size() - r.tail.size();
    // Arguments alternate between "-e" and a value, hence the step of two; a set is compared so
    // that the order of the pairs does not matter.
    for (std::size_t i = r.head.size(); i < env_end; i += 2) {
      EXPECT_EQ(create[i], "-e");
      pairs.insert(create[i + 1]);
    }
    EXPECT_EQ(pairs, r.pairs) << r.spec.id;
    EXPECT_EQ(got[1].token, r.spec.bootstrap_token.empty() ? "<unset>" : r.spec.bootstrap_token);
    EXPECT_EQ(got[2].args, (Args{"start", cid}));
    EXPECT_EQ(got[3].args, (Args{"inspect", "--format", "{{.State.Pid}}", cid}));
    for (const auto& c : got) {
      for (const auto& a : c.args) EXPECT_EQ(a.find("boot-secret"), std::string::npos) << a;
      // Comparing addresses singles out the create call, the only one that may see the token.
      if (&c != &got[1]) {
        EXPECT_EQ(c.token, "<unset>");
      }
    }
  }
}

TEST(DockerWorkerEnv, IdentityEntriesWinWhenSet) {
  struct Row {
    std::uint64_t org, worker;
    std::string id, spec_org, want_org, want_worker;
  };
  // In the second row org id 0 leaves the "99" from the spec's env in place, while in the first
  // the numeric 5 replaces it. The third has no ids at all, so the key becomes the worker id and
  // no org entry appears.
  const std::vector<Row> rows = {
      {5, 7, "k", "99", "5", "7"},
      {0, 7, "k", "99", "99", "7"},
      {0, 0, "wrk9", "", "", "wrk9"},
  };
  for (const auto& r : rows) {
    WorkerSpec spec{.id = r.id, .org_id = r.org, .worker_id = r.worker};
    if (!r.spec_org.empty()) spec.env["MALVOSS_ORG_ID"] = r.spec_org;
    auto env = docker_worker_env(spec, {});
    EXPECT_EQ(env.count("MALVOSS_ORG_ID") ? env["MALVOSS_ORG_ID"] : "", r.want_org) << r.org << " " << r.id;
    EXPECT_EQ(env["MALVOSS_WORKER_ID"], r.want_worker);
    EXPECT_EQ(env.count("MALVOSS_SERVER_ADDR"), 0u);
    EXPECT_EQ(env.count("MALVOSS_WORKER_BOOTSTRAP_TOKEN"), 0u);
  }
}

TEST_F(DockerSchedulerTest, RefusedStarts) {
  DockerCLIScheduler s(cfg_);
  auto wrong = s.start(Context::background(), {.id = "p", .env_type = "process", .image = "img"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "unsupported env type: process, DockerCLIScheduler only supports docker runtime");

  // The script now exits with 125 on "create"; the expected message shows that status and the
  // tool's stderr inside both layers of wrapping.
  touch("fail-create");
  auto failed = s.start(Context::background(), {.id = "c", .env_type = "docker", .image = "img"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "failed to create container: docker create failed: exit status 125 (stderr: Unable to find image)");
  EXPECT_TRUE(s.list(Context::background())->empty());
}

TEST_F(DockerSchedulerTest, StopThatFailsStillRemovesAndSucceeds) {
  DockerCLIScheduler s(cfg_);
  ASSERT_TRUE(s.start(Context::background(), {.id = "gone", .image = "img"}));
  // Set only after the start, so that just the stop below fails; the record is then cleared to
  // leave only the calls made by stop().
  touch("fail-stop");
  std::filesystem::remove(tmp_->path() / "calls");
  testing::CapturedLogs logs;
  EXPECT_TRUE(s.stop(Context::background(), "gone"));
  auto got = calls();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].args, (Args{"stop", "cid-tovrin-worker-gone"}));
  EXPECT_EQ(got[1].args, (Args{"rm", "cid-tovrin-worker-gone"}));
  EXPECT_NE(logs.text().find("Container cid-tovrin-worker-gone stopped and removed"), std::string::npos);
  EXPECT_TRUE(s.list(Context::background())->empty());
  auto again = s.stop(Context::background(), "gone");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrWorkerNotFound));
}

TEST_F(DockerSchedulerTest, SecondStartOfALiveKeyRemovesTheOldContainerFirst) {
  DockerCLIScheduler s(cfg_);
  ASSERT_TRUE(s.start(Context::background(), {.id = "k", .image = "img"}));
  std::filesystem::remove(tmp_->path() / "calls");
  ASSERT_TRUE(s.start(Context::background(), {.id = "k", .image = "img"}));
  auto got = calls();
  // Only the first four calls matter here: the old container must be gone before "create" reuses
  // its name.
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[0].args, (Args{"stop", "cid-tovrin-worker-k"}));
  EXPECT_EQ(got[1].args, (Args{"rm", "cid-tovrin-worker-k"}));
  EXPECT_EQ(got[2].args, (Args{"rm", "-f", "tovrin-worker-k"}));
  EXPECT_EQ(got[3].args[0], "create");
  EXPECT_EQ(s.list(Context::background())->size(), 1u);
  EXPECT_TRUE(s.shutdown(Context::background()));
  EXPECT_TRUE(s.list(Context::background())->empty());
}

TEST_F(DockerSchedulerTest, ExitedContainerLeavesTheTableWithinOneTick) {
  platform::ManualClock clock;
  // The clock is declared before the scheduler and so destroyed after it, once the destructor has
  // waited for the monitor that uses it.
  DockerCLIScheduler s(cfg_, {.clock = &clock});
  ASSERT_TRUE(s.start(Context::background(), {.id = "w", .image = "img"}));
  EXPECT_TRUE(s.health(Context::background(), "w"));
  // The monitor thread may not have reached its sleep yet, and advancing the clock too early could
  // miss it. The same wait after the tick shows that the monitor has finished its poll and sleeps
  // again.
  ASSERT_TRUE(eventually([&] { return clock.pending() > 0; }));
  clock.advance(5s);  // a tick while it still runs keeps it
  ASSERT_TRUE(eventually([&] { return clock.pending() > 0; }));
  EXPECT_EQ(s.list(Context::background())->size(), 1u);

  touch("state", "Exited\n");
  // health() sees the new state at once, but the entry goes only after the next tick, when the
  // monitor reads it too.
  auto h = s.health(Context::background(), "w");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "container is not running (status: exited)");
  clock.advance(5s);
  EXPECT_TRUE(eventually([&] { return s.list(Context::background())->empty(); }));
  h = s.health(Context::background(), "w");
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().is(ErrWorkerNotFound));
  EXPECT_TRUE(s.shutdown(Context::background()));  // nothing left to do
}

}  // namespace
}  // namespace malvoss::worker::scheduler
