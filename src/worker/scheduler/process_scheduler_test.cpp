/*
 * Exercises the process launcher with real child processes, and checks endpoint derivation and the
 * choice of launcher on their own. A shell script takes the place of the worker binary and leaves
 * its arguments and environment in files named after its PID; the tests start it through the
 * scheduler and read those files back. Effects outside the test process are polled, while the stop
 * grace is driven by a manual clock. The on_exited hook lets a test count monitors or hold one
 * between the end of its process and the removal of its entry.
 */
#include "worker/scheduler/process_scheduler.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "testing/tempdir.hpp"
#include "worker/scheduler/scheduler.hpp"

namespace malvoss::worker::scheduler {
namespace {

using namespace std::chrono_literals;
using platform::Context;

// A stand-in for `malvoss worker`: records its argv and environment under $STUB_DIR/<pid>.*,
// then, by $STUB_MODE, serves /health with Python's http.server on its --listen-addr port,
// ignores SIGINT with a grandchild beside it, or just sleeps.
constexpr std::string_view kStub = R"(#!/bin/bash
dir="$STUB_DIR"
printf '%s\n' "$@" > "$dir/$$.argv.tmp" && mv "$dir/$$.argv.tmp" "$dir/$$.argv"
env > "$dir/$$.env.tmp" && mv "$dir/$$.env.tmp" "$dir/$$.env"
listen=""
while [ $# -gt 0 ]; do
  case "$1" in --listen-addr) listen="$2"; shift 2 ;; *) shift ;; esac
done
case "$STUB_MODE" in
  serve)
    mkdir -p "$dir/www" && echo ok > "$dir/www/health"
    exec python3 -m http.server --bind 127.0.0.1 --directory "$dir/www" "${listen##*:}" ;;
  trap)
    trap '' INT
    sleep 1000 &
    echo $! > "$dir/$$.grandchild.tmp" && mv "$dir/$$.grandchild.tmp" "$dir/$$.grandchild"
    wait ;;
  *) exec sleep 1000 ;;
esac
)";

// A file that cannot be opened gives an empty string, not an error; gone() relies on that when a
// process vanishes while it is being looked at.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A final newline adds no empty element. An environment value that itself contains a newline is
// split over several elements.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Real-time polling of an outside effect (a file written, a process gone); fails after 10 s.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool gone(int pid) {
  // Signal 0 delivers nothing and only asks whether the PID exists. A failure other than ESRCH,
  // such as EPERM, means the process is still there.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A zombie waiting for its (new) parent counts as gone.
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself contain one, so the last ')' is searched
  // for. The state letter is two characters on: in "123 (sh) Z 1" the parenthesis is at 7 and the
  // Z at 9. An empty read finds no parenthesis and counts as not gone, and the next poll settles
  // it.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Gives each test its own directory, stub and configuration. A test adjusts cfg_ before it builds
// its scheduler, since the constructor takes the configuration by value. The scheduler is a local
// of the test body, so it is destroyed, and its children are killed, before the directory member
// goes away.
class ProcessSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = testing::TempDir::create("procsched");
    ASSERT_TRUE(d) << d.error().message();
    tmp_.emplace(std::move(*d));
    stub_ = (tmp_->path() / "bin" / "stub-worker").string();
    std::filesystem::create_directories(tmp_->path() / "bin");
    std::ofstream(stub_) << kStub;
    ::chmod(stub_.c_str(), 0755);
    cfg_.worker_binary = stub_;
    // The stub reads both names from its environment, which the scheduler fills from the
    // configuration. A test that wants another behaviour overwrites STUB_MODE.
    cfg_.env = {{"STUB_DIR", tmp_->path().string()}, {"STUB_MODE", "sleep"}};
  }

  std::string argv_of(int pid) {
    auto p = tmp_->path() / (std::to_string(pid) + ".argv");
    // The stub writes to a temporary name and renames it, so once the file exists it is complete.
    // EXPECT is used because ASSERT cannot appear in a function that returns a value.
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(p); })) << "stub wrote no argv";
    return read_file(p);
  }
  std::vector<std::string> env_of(int pid) {
    // Written after the argument file, so its presence implies that the other one is there too.
    auto p = tmp_->path() / (std::to_string(pid) + ".env");
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(p); })) << "stub wrote no environment";
    return lines(read_file(p));
  }
  // A failed search is recorded and gives port 0, so the test goes on but is already marked as
  // failed.
  std::uint16_t port() {
    auto p = testing::free_port();
    EXPECT_TRUE(p);
    return p.value_or(0);
  }

  std::optional<testing::TempDir> tmp_;
  std::string stub_;
  config::SchedulerConfig cfg_;
};

TEST(ProcessWorkerEndpoint, Rows) {
  struct Row {
    std::uint64_t org, worker;
    std::string spec_listen, cfg_listen, want, err;
  };
  // Org 1 with worker 2 gives 18080 + 100 + 2 = 18182, and worker 0 counts as 1, giving 18081. Org
  // 475 is the first that cannot fit: 18080 + 47500 + 1 = 65581. Org 474 still fits, up to worker
  // 55 at 65535.
  const std::vector<Row> rows = {
      {1, 2, "", "", "http://127.0.0.1:18182", ""},
      {0, 0, "", "", "http://127.0.0.1:18081", ""},
      {2, 3, " :9000 ", "", "http://127.0.0.1:9000", ""},
      {2, 3, "http://10.0.0.5:9000/", "", "http://10.0.0.5:9000", ""},
      {2, 3, "https://w.example:9443//", "", "https://w.example:9443", ""},
      {2, 3, "", "0.0.0.0:7000", "http://0.0.0.0:7000", ""},
      {2, 3, ":9001", "0.0.0.0:7000", "http://127.0.0.1:9001", ""},
      {475, 1, "", "", "", "worker port 65581 out of range for org 475 worker 1"},
      {474, 0, "", "", "http://127.0.0.1:65481", ""},
  };
  for (const auto& r : rows) {
    WorkerSpec spec{.org_id = r.org, .worker_id = r.worker};
    // An empty cell leaves the variable out altogether, so these rows test a missing key, not a
    // blank one.
    if (!r.spec_listen.empty()) spec.env["MALVOSS_WORKER_LISTEN_ADDR"] = r.spec_listen;
    config::SchedulerConfig cfg;
    if (!r.cfg_listen.empty()) cfg.env["MALVOSS_WORKER_LISTEN_ADDR"] = r.cfg_listen;
    auto got = process_worker_endpoint(spec, cfg);
    if (!r.err.empty()) {
      ASSERT_FALSE(got) << r.org;
      EXPECT_EQ(got.error().message(), r.err);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, r.want) << r.org << "/" << r.worker << " " << r.spec_listen;
    }
  }
}

// One scheduler starts all the rows and keeps them alive until the shutdown, so their endpoints
// must differ. The sleeping stub never binds the listen address, so hosts outside this machine can
// be used.
TEST_F(ProcessSchedulerTest, ArgumentsCarryTheListenAddressAndNeverTheToken) {
  cfg_.worker_config = "/etc/malvoss/worker.yaml";
  cfg_.server_addr = " cfg-server:8080 ";
  ProcessScheduler s(cfg_);
  struct Row {
    WorkerSpec spec;
    std::string want;
  };
  // The first row takes the server address from the configuration, trimmed, and derives its port.
  // The second overrides the server address and has no ids, so neither id flag appears. The third
  // shows that an https listen address keeps its scheme.
  const std::vector<Row> rows = {
      {{.id = "a", .org_id = 1, .worker_id = 2, .bootstrap_token = "boot-secret"},
       "worker\n--config\n/etc/malvoss/worker.yaml\n--org-id\n1\n--worker-id\n2\n--server-addr\ncfg-server:8080\n"
       "--listen-addr\n127.0.0.1:18182\n"},
      {{.id = "b", .server_addr = " spec-server:1 ", .env = {{"MALVOSS_WORKER_LISTEN_ADDR", "http://10.0.0.5:9000/"}}},
       "worker\n--config\n/etc/malvoss/worker.yaml\n--server-addr\nspec-server:1\n--listen-addr\n10.0.0.5:9000\n"},
      {{.id = "c", .env = {{"MALVOSS_WORKER_LISTEN_ADDR", "https://w.example:9443"}}},
       "worker\n--config\n/etc/malvoss/worker.yaml\n--server-addr\ncfg-server:8080\n"
       "--listen-addr\nhttps://w.example:9443\n"},
  };
  for (const auto& r : rows) {
    auto inst = s.start(Context::background(), r.spec);
    ASSERT_TRUE(inst) << inst.error().message();
    EXPECT_EQ(inst->id, r.spec.id);
    EXPECT_EQ(inst->worker_id, r.spec.id);
    EXPECT_EQ(inst->status, "running");
    EXPECT_GT(inst->pid, 0);
    // One argument per line, each with a newline, and without the program's own path.
    const auto argv = argv_of(inst->pid);
    EXPECT_EQ(argv, r.want) << r.spec.id;
    EXPECT_EQ(argv.find("boot-secret"), std::string::npos);
    EXPECT_EQ(read_file("/proc/" + std::to_string(inst->pid) + "/cmdline").find("boot-secret"), std::string::npos);
  }
  EXPECT_TRUE(s.shutdown(Context::background()));
}

TEST_F(ProcessSchedulerTest, EnvironmentIsOursThenTheConfigurationThenTokenAndParent) {
  ::setenv("MALVOSS_PARENT_PID", "1", 1);
  ::setenv("STUB_INHERITED", "from-server", 1);
  // Both names are also set by the scheduler itself, so these values have to lose.
  cfg_.env["MALVOSS_WORKER_BOOTSTRAP_TOKEN"] = "from-config";
  cfg_.env["MALVOSS_PARENT_PID"] = "2";
  cfg_.env["STUB_FROM_CONFIG"] = "yes";
  ProcessScheduler s(cfg_);
  auto inst = s.start(Context::background(), {.id = "env", .org_id = 3, .worker_id = 4, .bootstrap_token = "boot-secret"});
  ::unsetenv("MALVOSS_PARENT_PID");
  ::unsetenv("STUB_INHERITED");
  ASSERT_TRUE(inst) << inst.error().message();
  const auto env = env_of(inst->pid);
  // Compares whole NAME=value lines, so a name with another value does not match.
  auto has = [&](const std::string& kv) { return std::find(env.begin(), env.end(), kv) != env.end(); };
  EXPECT_TRUE(has("STUB_INHERITED=from-server"));
  EXPECT_TRUE(has("STUB_FROM_CONFIG=yes"));
  EXPECT_TRUE(has("MALVOSS_WORKER_BOOTSTRAP_TOKEN=boot-secret"));
  EXPECT_TRUE(has("MALVOSS_PARENT_PID=" + std::to_string(::getpid())));
  // Checks that the configured value is really gone; finding the right one alone would not rule
  // out a second entry of the same name.
  EXPECT_FALSE(has("MALVOSS_WORKER_BOOTSTRAP_TOKEN=from-config"));
  EXPECT_FALSE(has("MALVOSS_PARENT_PID=2"));
  EXPECT_TRUE(s.stop(Context::background(), "env"));
}

// The rows fail at different stages: the docker type before the table is locked, the port while
// the endpoint is derived, the missing binary inside the launch. Only the last gets the "failed to
// start process" prefix.
TEST_F(ProcessSchedulerTest, RefusedStartsLeaveTheTableAlone) {
  struct Row {
    std::string binary;
    WorkerSpec spec;
    std::string err;
  };
  const std::string missing = (tmp_->path() / "no-such-worker").string();
  const std::vector<Row> rows = {
      {missing, {.id = "m"}, "failed to start process: worker binary not found: " + missing},
      {stub_, {.id = "d", .env_type = "docker"}, "unsupported env type: docker, ProcessScheduler only supports process runtime"},
      {stub_, {.id = "p", .org_id = 475, .worker_id = 1}, "worker port 65581 out of range for org 475 worker 1"},
  };
  for (const auto& r : rows) {
    cfg_.worker_binary = r.binary;
    // Built anew for each row because the binary path is taken from the configuration at
    // construction.
    ProcessScheduler s(cfg_);
    auto inst = s.start(Context::background(), r.spec);
    ASSERT_FALSE(inst) << r.spec.id;
    EXPECT_EQ(inst.error().message(), r.err);
    EXPECT_TRUE(s.list(Context::background())->empty());
  }
}

TEST_F(ProcessSchedulerTest, EndpointOfAnotherLiveWorkerIsRefused) {
  ProcessScheduler s(cfg_);
  // 18080 + 100 + 101 and 18080 + 200 + 1.
  ASSERT_TRUE(s.start(Context::background(), {.id = "o1w101", .org_id = 1, .worker_id = 101}));
  // Different org and worker pairs can land on one port, which is why the scheduler compares
  // endpoints and not ids.
  auto second = s.start(Context::background(), {.id = "o2w1", .org_id = 2, .worker_id = 1});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "worker endpoint http://127.0.0.1:18281 already used by o1w101");
  auto all = s.list(Context::background());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].id, "o1w101");
  EXPECT_TRUE(s.shutdown(Context::background()));
}

TEST_F(ProcessSchedulerTest, SecondStartOfALiveKeyReplacesTheProcess) {
  // Declared ahead of the scheduler so that they outlive it: its destructor waits for the
  // monitors, and those still call the hook that uses them.
  std::mutex mu;
  std::condition_variable cv;
  int exits = 0;
  ProcessSchedulerOptions o;
  // Runs on a monitor thread, hence the lock and the notification.
  o.on_exited = [&](const std::string&) {
    std::lock_guard lk(mu);
    ++exits;
    cv.notify_all();
  };
  ProcessScheduler s(cfg_, o);
  auto first = s.start(Context::background(), {.id = "k", .org_id = 1, .worker_id = 1});
  ASSERT_TRUE(first);
  auto second = s.start(Context::background(), {.id = "k", .org_id = 1, .worker_id = 1});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->pid, first->pid);
  EXPECT_TRUE(eventually([&] { return gone(first->pid); }));
  {
    std::unique_lock lk(mu);
    // Exactly one exit: the first process has ended and the second is still running.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return exits == 1; }));
  }
  // The first process's monitor has run its course by now and must have left the new one be.
  std::this_thread::sleep_for(100ms);
  auto all = s.list(Context::background());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].pid, second->pid);
  // The stub only sleeps and serves nothing, so a failed probe is expected here; what must not
  // appear is the message for an ended process.
  EXPECT_TRUE(s.health(Context::background(), "k").error().message() != "process exited");
  EXPECT_TRUE(s.stop(Context::background(), "k"));
}

TEST_F(ProcessSchedulerTest, HealthFollowsTheWorkerUntilItLeavesTheTable) {
  const auto p = port();
  cfg_.env["STUB_MODE"] = "serve";
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false, release = false;
  ProcessSchedulerOptions o;
  // Blocks the monitor after its process has ended but before the entry is removed, which makes
  // that short window long enough to probe.
  o.on_exited = [&](const std::string&) {
    std::unique_lock lk(mu);
    exited = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  };
  ProcessScheduler s(cfg_, o);
  auto inst = s.start(Context::background(),
                      {.id = "h", .env = {{"MALVOSS_WORKER_LISTEN_ADDR", "127.0.0.1:" + std::to_string(p)}}});
  ASSERT_TRUE(inst) << inst.error().message();
  EXPECT_EQ(inst->endpoint, "http://127.0.0.1:" + std::to_string(p));
  // Polled because the started server needs a moment before it listens.
  EXPECT_TRUE(eventually([&] { return s.health(Context::background(), "h").has_value(); }))
      << s.health(Context::background(), "h").error().message();

  ::kill(inst->pid, SIGTERM);  // the worker goes away by itself
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return exited; }));
  }
  // The entry is still in the table here, held by the blocked monitor, so the answer is about the
  // process and not about an unknown key.
  auto h = s.health(Context::background(), "h");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "process exited");
  {
    std::lock_guard lk(mu);
    // Set under the lock the hook waits with, so the wake-up cannot be lost. The monitor then goes
    // on to remove the entry.
    release = true;
    cv.notify_all();
  }
  EXPECT_TRUE(eventually([&] { return s.list(Context::background())->empty(); }));
  // The same call now fails at the lookup, and stop below gives the same kind of error.
  h = s.health(Context::background(), "h");
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().is(ErrWorkerNotFound));
  EXPECT_EQ(h.error().message(), "worker not found: h");
  auto st = s.stop(Context::background(), "h");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrWorkerNotFound));
}

// The process is alive but nothing listens on its port, so the failure has to come from the
// request and not from the check for an ended process.
TEST_F(ProcessSchedulerTest, HealthOfAWorkerThatDoesNotAnswer) {
  ProcessScheduler s(cfg_);
  const auto p = port();
  ASSERT_TRUE(s.start(Context::background(),
                      {.id = "mute", .env = {{"MALVOSS_WORKER_LISTEN_ADDR", ":" + std::to_string(p)}}}));
  auto h = s.health(Context::background(), "mute");
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().message().starts_with("worker health request failed: ")) << h.error().message();
  EXPECT_TRUE(s.stop(Context::background(), "mute"));
}

TEST_F(ProcessSchedulerTest, StopKillsAWorkerThatIgnoresTheInterruptAfterTheGrace) {
  cfg_.env["STUB_MODE"] = "trap";
  // Time stands still until the test advances it, so the default grace of 5 seconds passes without
  // real waiting.
  platform::ManualClock clock;
  ProcessScheduler s(cfg_, {.clock = &clock});
  auto inst = s.start(Context::background(), {.id = "stubborn", .org_id = 1, .worker_id = 5});
  ASSERT_TRUE(inst) << inst.error().message();
  const auto gc_file = tmp_->path() / (std::to_string(inst->pid) + ".grandchild");
  // The stub sets its trap before it writes this file, so once the file exists the interrupt is
  // sure to be ignored. The grandchild inherits the ignored signal and survives it as well.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(gc_file); }));
  const int grandchild = std::stoi(read_file(gc_file));

  std::atomic<bool> stopped{false};
  platform::Status result;
  // The stop blocks until the clock moves, so it needs a thread of its own while this one advances
  // the time.
  std::thread stopper([&] {
    result = s.stop(Context::background(), "stubborn");
    stopped = true;
  });
  // Time may only be advanced once the grace timer is registered; an earlier step would not count
  // towards it.
  ASSERT_TRUE(eventually([&] { return clock.pending() > 0; }));  // waiting out the grace
  // 4 of the 5 seconds: neither the worker nor its grandchild may be killed yet. The further
  // second below reaches the limit.
  clock.advance(4s);
  EXPECT_FALSE(stopped.load());
  EXPECT_FALSE(gone(inst->pid));
  EXPECT_FALSE(gone(grandchild));
  clock.advance(1s);
  // Joining first makes it sound to read result, which the other thread wrote without a lock.
  stopper.join();
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_TRUE(eventually([&] { return gone(inst->pid) && gone(grandchild); }));
  // No polling needed: stop erases the entry itself before it returns.
  EXPECT_TRUE(s.list(Context::background())->empty());
}

TEST_F(ProcessSchedulerTest, ShutdownStopsEveryWorker) {
  ProcessScheduler s(cfg_);
  EXPECT_TRUE(s.shutdown(Context::background()));  // nothing to do
  // The ids give ports 18181 and 18182, so the two starts do not collide.
  auto a = s.start(Context::background(), {.id = "a", .org_id = 1, .worker_id = 1});
  auto b = s.start(Context::background(), {.id = "b", .org_id = 1, .worker_id = 2});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(s.list(Context::background())->size(), 2u);
  EXPECT_TRUE(s.shutdown(Context::background()));
  EXPECT_TRUE(gone(a->pid) || eventually([&] { return gone(a->pid); }));
  EXPECT_TRUE(eventually([&] { return gone(b->pid); }));
  // Polled because shutdown leaves the removal to the monitor threads, which may still be at work
  // when it returns.
  EXPECT_TRUE(eventually([&] { return s.list(Context::background())->empty(); }));
}

// Only builds launchers and starts no process. A missing section and an empty mode both give the
// process launcher; the mode is trimmed but compared with its case, so Docker-CLI is refused.
TEST(NewScheduler, ModeChoosesTheLauncher) {
  struct Row {
    std::optional<std::string> mode;  // nullopt: no section
    std::string kind, err;
  };
  const std::vector<Row> rows = {
      {std::nullopt, "process", ""},  {"", "process", ""},
      {" process ", "process", ""},   {"docker-cli", "docker", ""},
      {"Docker-CLI", "", "unsupported scheduler mode: Docker-CLI"},
      {"k8s", "", "unsupported scheduler mode: k8s"},
  };
  for (const auto& r : rows) {
    // Stays empty for the row without a mode, which stands for a configuration that has no
    // scheduler section.
    std::optional<config::SchedulerConfig> cfg;
    if (r.mode) {
      cfg.emplace();
      cfg->mode = *r.mode;
    }
    auto s = new_scheduler(cfg);
    if (!r.err.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), r.err);
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    if (r.kind == "process") {
      EXPECT_NE(dynamic_cast<ProcessScheduler*>(s->get()), nullptr);
    } else {
      EXPECT_NE(dynamic_cast<DockerCLIScheduler*>(s->get()), nullptr);
    }
    // Neither launcher offers the reconciler interface, so a caller that probes for it with a cast
    // gets null.
    EXPECT_EQ(dynamic_cast<WorkerSpecReconciler*>(s->get()), nullptr);
  }
}

}  // namespace
}  // namespace malvoss::worker::scheduler
