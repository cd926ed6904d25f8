/*
 * Tests for finding the OpenCode program, merging environments, supervising the service and
 * spawning children. The supervisor tests come in two kinds. In the first, a scripted health
 * checker and a fake spawner stand in for the service while a manual clock makes seconds pass at
 * once, so spawn times can be checked exactly. In the second, the real spawner runs a fake
 * OpenCode script on a free port, under the real clock. In the scripted tests the first health
 * answer decides the branch: healthy means attach, "401" means refuse, and another error means
 * start a child, which the following answers then judge.
 */
#include "agentd/supervisor/supervisor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "agentd/opencode/client.hpp"
#include "platform/async/conc_test_util.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::agentd::supervisor {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// ---- Binary location ----

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  // The file gets no execute bit, and the steps below still expect such files to be found.
  std::ofstream(p) << "#!/bin/sh\n";
}

// A pretend machine: every place searched lies under one temporary root, so an OpenCode installed
// on the real machine cannot change the results.
struct Machine {
  fs::path root;
  std::map<std::string, std::string> env;
  LocateHost host() const {
    LocateHost h;
    h.exe_dir = (root / "agent").string();
    auto e = env;
    // The lambda holds a copy of the environment, so a later change to `env` shows only in a host
    // made after it. An unset variable reads as empty text.
    h.getenv = [e](const char* k) {
      auto it = e.find(k);
      return it == e.end() ? std::string() : it->second;
    };
    h.look_path = [r = root](std::string_view name) -> Result<std::string> {
      fs::path p = r / "path" / std::string(name);
      if (fs::exists(p)) return p.string();
      return platform::fail("not on PATH");
    };
    return h;
  }
};

// The steps build on each other: files made in one step stay for the next, so each newly added
// place has to win over the places that won before it.
TEST(LocateBinary, OrderOfPlaces) {
  auto dir = testing::TempDir::create("locate");
  ASSERT_TRUE(dir);
  const fs::path r = dir->path();
  Machine m{r, {{"LOCALAPPDATA", (r / "local").string()}, {"APPDATA", (r / "roaming").string()},
                {"HOME", (r / "home").string()}}};

  struct Step {
    std::string name;
    std::vector<fs::path> add;  // files created before this step
    std::string given;
    std::string env_bin;
    std::string want;  // path relative to the root, or "" for not found
  };
  // In the versioned step, byte order puts "opencode-1.10.0" before "opencode-1.9.0", because '1'
  // sorts below '9'. The folder that sorts last is the one expected, so 1.9.0 wins although 1.10.0
  // is the higher version. The last step gives a path containing ".." and expects it back
  // normalised.
  const std::vector<Step> steps = {
      {"nothing anywhere", {}, "opencode", "", ""},
      {"PATH", {r / "path/opencode"}, "opencode", "", "path/opencode"},
      {"home .local/bin over PATH", {r / "home/.local/bin/opencode"}, "", "", "home/.local/bin/opencode"},
      {"every .exe row before the bare rows", {r / "local/Malvoss/opencode/opencode", r / "roaming/npm/opencode.exe"},
       "", "", "roaming/npm/opencode.exe"},
      {"versioned folders in byte order", {r / "local/opencode-1.10.0/node_modules/@opencode/cli/bin/opencode.exe",
                                           r / "local/opencode-1.9.0/node_modules/@opencode/cli/bin/opencode.exe",
                                           r / "local/opencode-/node_modules/@opencode/cli/bin/opencode.exe"},
       "", "", "local/opencode-1.9.0/node_modules/@opencode/cli/bin/opencode.exe"},
      {"beside the agent wins", {r / "agent/opencode/bin/opencode"}, "", "", "agent/opencode/bin/opencode"},
      {"MALVOSS_OPENCODE_BIN before candidates", {r / "custom/oc"}, "opencode", (r / "custom/oc").string(), "custom/oc"},
      {"MALVOSS_OPENCODE_BIN naming a directory is passed over", {}, "opencode", (r / "custom").string(),
       "agent/opencode/bin/opencode"},
      {"a given path", {r / "given/oc"}, (r / "given/../given/oc").string(), "", "given/oc"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    for (const auto& f : s.add) touch(f);
    // Set before host() is called, since host() copies the environment. Steps with an empty
    // `env_bin` expect the search to go on as if the variable were not set.
    m.env["MALVOSS_OPENCODE_BIN"] = s.env_bin;
    auto got = locate_binary(s.given, m.host());
    if (s.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(ErrBinaryNotFound));
      EXPECT_EQ(got.error().message(), "supervisor: opencode executable not found: \"opencode\"（已尝试安装目录与 PATH）");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, (r / s.want).string());
    }
  }

  // A bare name is never run from the working directory.
  auto cwd = fs::current_path();
  touch(r / "work/opencode-here");
  // The working directory belongs to the whole process, so it is put back before the check: a
  // failure must not leave later tests running inside the temporary folder.
  fs::current_path(r / "work");
  m.env["MALVOSS_OPENCODE_BIN"] = "";
  auto bare = locate_binary("opencode-here", m.host());
  fs::current_path(cwd);
  EXPECT_FALSE(bare);
}

TEST(MergeEnv, ExtraWinsAndKeylessEntriesStay) {
  // "B=2" is dropped and "B=3" goes to the end rather than into its place. "=C:=C:\x" has no key,
  // so nothing can replace it, and "C" has no "=", so it removes nothing and is appended as it
  // stands.
  EXPECT_EQ(merge_env({"A=1", "B=2", "=C:=C:\\x"}, {"B=3", "C"}),
            (std::vector<std::string>{"A=1", "=C:=C:\\x", "B=3", "C"}));
  EXPECT_EQ(merge_env({"A=1"}, {}), (std::vector<std::string>{"A=1"}));
}

// ---- Supervisor with scripted peers ----

class ScriptedHealth final : public HealthChecker {
 public:
  // Each call takes the next answer; the last repeats. "" = healthy, "401" = refused.
  explicit ScriptedHealth(std::vector<std::string> answers) : answers_(answers.begin(), answers.end()) {}
  // The lock is needed because watch() calls this from its own thread while the test swaps the
  // script with set(). The script must never be empty, as front() is read without a check.
  Status health(const Context&) const override {
    std::lock_guard lk(mu_);
    ++calls;
    std::string a = answers_.front();
    // The last answer is kept, so {"down", ""} means one failure and then healthy for good.
    if (answers_.size() > 1) answers_.pop_front();
    if (a.empty()) return {};
    if (a == "401") {
      // The cause is attached because the supervisor's refusal is recognised through
      // is(ErrUnauthorized), not through the message text.
      return platform::fail(Error::with_causes("opencode: unauthorized: status 401", {opencode::ErrUnauthorized}));
    }
    return platform::fail(a);
  }
  void set(std::vector<std::string> answers) {
    std::lock_guard lk(mu_);
    answers_.assign(answers.begin(), answers.end());
  }
  mutable int calls = 0;

 private:
  mutable std::mutex mu_;
  mutable std::deque<std::string> answers_;
};

// A child without a real process. `dead` is atomic because a test may set it while the watch
// thread reads it through exited(). Stops are counted in the spawner, since the supervisor owns
// and destroys the process objects and a count kept here would go with them.
struct FakeProcess final : Process {
  std::atomic<int>* stops;
  std::atomic<bool> dead{false};
  bool die_at_start = false;
  explicit FakeProcess(std::atomic<int>* s) : stops(s) {}
  Status start(const Context&) override {
    if (die_at_start) dead = true;
    return {};
  }
  Status stop(const Context&) override {
    ++*stops;
    dead = true;
    return {};
  }
  Status wait() override { return {}; }
  bool exited() const override { return dead; }
};

struct FakeSpawner final : Spawner {
  std::vector<Spec> specs;
  std::atomic<int> stops{0};
  // Not owned: it points into the process handed to the supervisor, so it is valid only while the
  // supervisor still holds that child.
  FakeProcess* last = nullptr;
  // For the watch: children that exit as soon as they start, and when each was spawned.
  std::atomic<bool> die_at_start{false};
  // Spawn times are recorded only when a clock is set; the tests without a watch leave it null.
  platform::Clock* clock = nullptr;
  std::vector<platform::TimePoint> spawned_at;
  std::mutex mu;
  Result<std::unique_ptr<Process>> spawn(const Context&, const Spec& spec) override {
    std::lock_guard lk(mu);
    specs.push_back(spec);
    if (clock) spawned_at.push_back(clock->now());
    auto p = std::make_unique<FakeProcess>(&stops);
    p->die_at_start = die_at_start;
    last = p.get();
    return std::unique_ptr<Process>(std::move(p));
  }
  // Takes the lock, so it can be used while the watch thread may be spawning. The tests that read
  // `specs` directly run no watch.
  std::size_t spawns() {
    std::lock_guard lk(mu);
    return specs.size();
  }
};

// Moves a manual clock on whenever someone waits on it.
class ClockDriver {
 public:
  explicit ClockDriver(platform::ManualClock& c)
      : t_([&c](std::stop_token st) {
          while (!st.stop_requested()) {
            // Time moves only while someone sleeps on the clock. One step equals the default poll
            // interval of 200 ms, so each step is enough to end one polling pause.
            if (c.pending() > 0) c.advance(std::chrono::milliseconds(200));
            std::this_thread::yield();
          }
        }) {}

 private:
  // The jthread's destructor asks the loop to stop and joins it. The driver must therefore be
  // declared after the clock it moves, so that it is gone before the clock is.
  std::jthread t_;
};

// Options with a host on which nothing can be found. The configured binary name then stays as
// given, which lets a test compare the spec's binary with "oc" on any machine.
SupervisorOptions manual(platform::ManualClock& c) {
  SupervisorOptions o;
  o.clock = &c;
  o.host.getenv = [](const char*) { return std::string(); };
  o.host.look_path = [](std::string_view) -> Result<std::string> { return platform::fail("no"); };
  o.host.exe_dir = "";
  return o;
}

TEST(Supervisor, AttachManageRejectAbandon) {
  platform::ManualClock clock;
  ClockDriver driver(clock);
  auto ctx = Context::background();

  {
    SCOPED_TRACE("attached: starts nothing, stop forgets it");
    ScriptedHealth h({""});
    auto sp = std::make_shared<FakeSpawner>();
    Supervisor s(&h, sp, ServiceConfig{}, manual(clock));
    EXPECT_EQ(s.status(), (ServiceStatus{false, "", "http://127.0.0.1:4096"}));
    auto st = s.ensure(ctx);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, (ServiceStatus{true, "attached", "http://127.0.0.1:4096"}));
    EXPECT_TRUE(sp->specs.empty());
    EXPECT_TRUE(s.stop(ctx));
    EXPECT_EQ(s.status().running, false);
    EXPECT_EQ(*json::encode(s.status()), R"({"Running":false,"Mode":"","BaseURL":"http://127.0.0.1:4096"})");
  }
  {
    SCOPED_TRACE("managed: start, health after a few polls, second ensure starts nothing, restart");
    // The first "down" answers the check made before anything is started, so a child is spawned.
    // Two more failed polls follow, and the fourth answer makes the child healthy and then repeats
    // for the second ensure().
    ScriptedHealth h({"down", "down", "down", ""});
    auto sp = std::make_shared<FakeSpawner>();
    Supervisor s(&h, sp, ServiceConfig{.binary = "oc", .port = 0, .env = {"OPENCODE_SERVER_PASSWORD=pw"}},
                 manual(clock));
    auto st = s.ensure(ctx);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->mode, "managed");
    ASSERT_EQ(sp->specs.size(), 1u);
    EXPECT_EQ(sp->specs[0].binary, "oc");
    EXPECT_EQ(sp->specs[0].args, (std::vector<std::string>{"serve", "--hostname", "127.0.0.1", "--port", "4096"}));
    EXPECT_EQ(sp->specs[0].env, (std::vector<std::string>{"OPENCODE_SERVER_PASSWORD=pw"}));
    ASSERT_TRUE(s.ensure(ctx));
    EXPECT_EQ(sp->specs.size(), 1u);

    // The script starts with a failure again: a healthy first answer would look like a service
    // already running there, to be attached to instead of started.
    h.set({"down", ""});
    ASSERT_TRUE(s.restart(ctx));
    EXPECT_EQ(sp->stops, 1);
    EXPECT_EQ(sp->specs.size(), 2u);
    EXPECT_EQ(s.status().mode, "managed");

    SCOPED_TRACE("a child that died is noticed: status not running, ensure starts one at once");
    // Only the process state changes here; the script would still answer healthy. status()
    // therefore has to learn of the exit from exited(), not from a health check.
    sp->last->dead = true;
    EXPECT_FALSE(s.status().running);
    h.set({"down", ""});
    ASSERT_TRUE(s.ensure(ctx));
    EXPECT_EQ(sp->specs.size(), 3u);
  }
  {
    SCOPED_TRACE("refused on the first check: nothing started");
    ScriptedHealth h({"401"});
    auto sp = std::make_shared<FakeSpawner>();
    Supervisor s(&h, sp, ServiceConfig{.port = 5000}, manual(clock));
    auto st = s.ensure(ctx);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(opencode::ErrUnauthorized));
    EXPECT_THAT(st.error().message(), StartsWith("agentd: opencode service at http://127.0.0.1:5000 rejected credentials: "));
    EXPECT_TRUE(sp->specs.empty());
  }
  {
    SCOPED_TRACE("never healthy: abandoned after the limit, the child stopped");
    // The same error repeats until the default start-up limit of 30 s has passed on the manual
    // clock. The last health error ends the message, so the reason is not lost.
    ScriptedHealth h({"connection refused"});
    auto sp = std::make_shared<FakeSpawner>();
    Supervisor s(&h, sp, ServiceConfig{}, manual(clock));
    auto st = s.ensure(ctx);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "agentd: opencode service did not become healthy: opencode not healthy after 30s: connection refused");
    EXPECT_EQ(sp->stops, 1);
    EXPECT_EQ(s.status().running, false);
  }
  {
    SCOPED_TRACE("refused while waiting: the new child is stopped");
    // "down" lets a child be started and the refusal arrives while waiting for it. That child must
    // not be left running, hence the one stop.
    ScriptedHealth h({"down", "401"});
    auto sp = std::make_shared<FakeSpawner>();
    Supervisor s(&h, sp, ServiceConfig{}, manual(clock));
    auto st = s.ensure(ctx);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(opencode::ErrUnauthorized));
    EXPECT_EQ(sp->stops, 1);
  }
}

// The watch, on a clock moved one second at a time once it sleeps.
struct Watched {
  platform::ManualClock clock;
  // No driver moves this clock during ensure(), so the second answer has to be healthy already: a
  // polling pause there would never end.
  ScriptedHealth health{{"down", ""}};
  std::shared_ptr<FakeSpawner> spawner = std::make_shared<FakeSpawner>();
  std::unique_ptr<Supervisor> sup;
  std::pair<Context, platform::CancelFunc> ctx = platform::with_cancel(Context::background());
  std::thread thread;

  Watched() {
    spawner->clock = &clock;
    auto o = manual(clock);
    o.restart_backoff = std::chrono::seconds(1);
    o.restart_backoff_max = std::chrono::seconds(4);
    sup = std::make_unique<Supervisor>(&health, spawner, ServiceConfig{}, o);
  }
  void start() {
    thread = std::thread([this] { sup->watch(ctx.first); });
  }
  // Cancels and joins in the destructor body, before any member is destroyed, because the watch
  // thread uses the supervisor, the health script, the spawner and the clock. Destroying a thread
  // that is still joinable would also end the program.
  ~Watched() {
    ctx.second();
    if (thread.joinable()) thread.join();
  }
  // Before each step it waits until the watch sleeps on the clock; otherwise a second could pass
  // that the watch never saw. The wait after the loop lets the work of the last second finish, so
  // the test can check its outcome at once.
  void seconds(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(platform::testutil::eventually([&] { return clock.pending() > 0; }));
      clock.advance(std::chrono::seconds(1));
    }
    ASSERT_TRUE(platform::testutil::eventually([&] { return clock.pending() > 0; }));
  }
  // Uses at(), which throws when there is no such spawn, so check the number of spawns first.
  platform::Duration since_start(std::size_t i) {
    std::lock_guard lk(spawner->mu);
    return spawner->spawned_at.at(i) - spawner->spawned_at.at(0);
  }
};

TEST(Supervisor, WatchStartsAManagedServiceAgainOnTheBackoff) {
  Watched w;
  ASSERT_TRUE(w.sup->ensure(Context::background()));
  w.start();
  w.seconds(5);
  EXPECT_EQ(w.spawner->spawns(), 1u) << "a healthy child is left alone";

  // It dies, and so does every new one for a while: 1 s, 2 s, 4 s, 4 s apart (plus the tick that
  // notices each failure).
  w.health.set({"down"});
  w.spawner->die_at_start = true;
  w.spawner->last->dead = true;
  // This runs from 5 s to 21 s. The death is noticed at 6 s and the first new child starts at 7 s.
  // Each failure costs one tick plus a pause of 2, 4 and 4 s, giving starts at 10, 15 and 20 s.
  // With the first child that makes five.
  w.seconds(16);
  ASSERT_EQ(w.spawner->spawns(), 5u);
  EXPECT_EQ(w.since_start(1), std::chrono::seconds(7)) << "died at 5 s: noticed at the next tick, started 1 s later";
  EXPECT_EQ(w.since_start(2) - w.since_start(1), std::chrono::seconds(3));
  EXPECT_EQ(w.since_start(3) - w.since_start(2), std::chrono::seconds(5));
  EXPECT_EQ(w.since_start(4) - w.since_start(3), std::chrono::seconds(5)) << "capped";
  EXPECT_FALSE(w.sup->status().running);

  // Back: the next start holds.
  w.spawner->die_at_start = false;
  w.health.set({"down", ""});
  // The failure at 20 s is noticed at 21 s, and the 4 s pause ends at 25 s, so six seconds, up to
  // 27 s, include the next start.
  w.seconds(6);
  EXPECT_EQ(w.spawner->spawns(), 6u);
  EXPECT_EQ(w.sup->status(), (ServiceStatus{true, "managed", "http://127.0.0.1:4096"}));

  // Stopped on purpose: not started again.
  ASSERT_TRUE(w.sup->stop(Context::background()));
  // Ten times the longest pause, so a restart still waiting on the back-off would show up.
  w.seconds(40);
  EXPECT_EQ(w.spawner->spawns(), 6u);
}

TEST(Supervisor, WatchReattachesAServiceItDidNotStart) {
  Watched w;
  w.health.set({""});
  auto st = w.sup->ensure(Context::background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode, "attached");
  w.start();
  w.health.set({"down"});
  // Two seconds hold at least one full watch interval, whether or not the watch made its first
  // look before the script changed.
  w.seconds(2);
  EXPECT_FALSE(w.sup->status().running);
  w.health.set({""});
  w.seconds(2);
  EXPECT_EQ(w.sup->status(), (ServiceStatus{true, "attached", "http://127.0.0.1:4096"}));
  EXPECT_EQ(w.spawner->spawns(), 0u) << "someone else's service is never replaced by the watch";
}

TEST(Supervisor, NoCheckerAndFailedSpawn) {
  Supervisor none(nullptr, std::make_shared<FakeSpawner>(), ServiceConfig{});
  auto r = none.ensure(Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "agentd: supervisor requires a health checker");

  ScriptedHealth h({"down"});
  // Without a spawner the real ExecSpawner is used. The path does not exist, so the failure comes
  // from resolving the binary and no child is ever run.
  Supervisor missing(&h, nullptr, ServiceConfig{.binary = "/nonexistent/opencode"});
  auto st = missing.ensure(Context::background());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("agentd: start opencode service: resolve /nonexistent/opencode: ")) << st.error().message();
  EXPECT_EQ(missing.status(), (ServiceStatus{false, "", "http://127.0.0.1:4096"})) << "a failed start changes nothing";
}

// ---- Supervisor with the fake OpenCode program ----

const fs::path kRoot = fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();

// `health` keeps a reference to `client`, so `client` must be declared first, and the whole object
// must outlive a supervisor that was given `health`.
struct FakeService {
  int port;
  opencode::Client client;
  ClientHealth<opencode::Client> health{client};
  FakeService(int p, std::string pw)
      : port(p), client("http://127.0.0.1:" + std::to_string(p), std::nullopt, opencode::ClientOptions{.password = pw}) {}
};

// The binary is given as a path with a "/", so no search is made for it. NODE_PATH lets the script
// find the modules installed under testing/, and the password must match the one the test's client
// uses.
ServiceConfig fake_config(int port, const std::string& mode) {
  ServiceConfig cfg;
  cfg.binary = (kRoot / "testing/fake_opencode.js").string();
  cfg.port = port;
  cfg.env = {"OPENCODE_SERVER_PASSWORD=pw", "FAKE_OPENCODE_MODE=" + mode,
             "NODE_PATH=" + (kRoot / "testing/node_modules").string()};
  return cfg;
}

SupervisorOptions fast() {
  SupervisorOptions o;
  o.poll_interval = std::chrono::milliseconds(20);
  return o;
}

// Asks the running service for its process id and returns 0 when the request fails or the body has
// no such member. `"pid":` is 6 characters long, so for a body holding `"pid":4312,` the number is
// read from just after the colon and stoi stops at the comma.
int fake_pid(const opencode::Client& c) {
  platform::http::Client http;
  platform::http::Request req;
  req.url = c.base_url() + "/api/info";
  req.basic_auth = platform::http::BasicAuth{"opencode", "pw"};
  auto res = http.send(Context::background(), req);
  if (!res) return 0;
  auto pos = res->body.find("\"pid\":");
  return pos == std::string::npos ? 0 : std::stoi(res->body.substr(pos + 6));
}

TEST(SupervisorFakeProgram, CrashNoticedAndStopLeavesNothing) {
  ASSERT_TRUE(fs::exists(kRoot / "testing/node_modules/ws")) << "run scripts/setup.sh (npm ci in testing/)";
  auto port = testing::free_port();
  ASSERT_TRUE(port);
  FakeService svc(*port, "pw");
  Supervisor s(&svc.health, nullptr, fake_config(*port, "ok"), fast());
  auto ctx = Context::background();
  auto st = s.ensure(ctx);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->mode, "managed");
  const int pid1 = fake_pid(svc.client);
  ASSERT_GT(pid1, 0);

  // The child dies on its own: the supervisor notices it without waiting out a start-up limit.
  platform::http::Client http;
  platform::http::Request bye;
  bye.method = "POST";
  bye.url = svc.client.base_url() + "/__exit";
  ASSERT_TRUE(http.send(ctx, bye));
  // Waits 5 s at most, well below the 30 s start-up limit, so a supervisor that noticed the exit
  // only by waiting out that limit would fail here.
  for (int i = 0; i < 500 && s.status().running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(s.status().running);
  auto again = s.ensure(ctx);
  ASSERT_TRUE(again) << again.error().message();
  const int pid2 = fake_pid(svc.client);
  EXPECT_NE(pid2, pid1);

  ASSERT_TRUE(s.stop(ctx));
  EXPECT_FALSE(s.status().running);
  // Signal 0 sends nothing and only asks whether the target exists; a negative id names the
  // process group, which the child leads. Had fake_pid() returned 0, the call would address the
  // test's own group and succeed, so the check would fail instead of passing by accident.
  EXPECT_EQ(::kill(-pid2, 0), -1) << "no process left in the child's group";
  EXPECT_EQ(errno, ESRCH);
}

TEST(SupervisorFakeProgram, CrashAtStartAndMuteService) {
  auto port = testing::free_port();
  ASSERT_TRUE(port);
  FakeService svc(*port, "pw");
  {
    // The error must name the exit rather than the time limit: waiting for health also watches the
    // child, so a crash ends the wait early.
    Supervisor s(&svc.health, nullptr, fake_config(*port, "crash"), fast());
    auto st = s.ensure(Context::background());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(),
                StartsWith("agentd: opencode service did not become healthy: opencode exited before it became healthy: "));
  }
  {
    auto o = fast();
    o.startup_timeout = std::chrono::milliseconds(300);
    // Each request may take only 50 ms. A service that accepts a request and never answers would
    // otherwise hold a single poll past the 300 ms limit.
    opencode::Client short_client("http://127.0.0.1:" + std::to_string(*port), std::nullopt,
                                  opencode::ClientOptions{.password = "pw", .request_timeout = std::chrono::milliseconds(50)});
    ClientHealth<opencode::Client> h(short_client);
    Supervisor s(&h, nullptr, fake_config(*port, "mute"), o);
    auto st = s.ensure(Context::background());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(),
                StartsWith("agentd: opencode service did not become healthy: opencode not healthy after 300ms: "));
    EXPECT_FALSE(s.status().running);
  }
}

}  // namespace
}  // namespace malvoss::agentd::supervisor

namespace malvoss::agentd::supervisor {
namespace {

TEST(ExecSpawner, ChildEnvironmentWithoutAgentSecrets) {
  auto dir = testing::TempDir::create("env");
  ASSERT_TRUE(dir);
  const std::string out = (dir->path() / "env.txt").string();
  ::setenv("MALVOSS_NODE_CREDENTIAL", "secret-value", 1);
  ExecSpawner spawner;
  // The credential variable stays set through both spawn and start, so the result does not depend
  // on which of them copies the agent's environment. The child writes what it received to a file,
  // which shows its real environment.
  auto proc = spawner.spawn(Context::background(),
                            Spec{"/bin/sh", {"-c", "env > " + out}, {"OPENCODE_SERVER_PASSWORD=pw"}, ""});
  ASSERT_TRUE(proc);
  auto& p = **proc;
  // Waiting on a child that was never started has to fail at once, not block.
  EXPECT_EQ(p.wait().error().message(), "agentd: process not started");
  auto started = p.start(Context::background());
  ::unsetenv("MALVOSS_NODE_CREDENTIAL");
  ASSERT_TRUE(started);
  EXPECT_EQ(p.start(Context::background()).error().message(), "agentd: process already started");
  // The file is read only after the child has exited, when its output is complete.
  ASSERT_TRUE(p.wait());
  EXPECT_TRUE(p.exited());
  std::ifstream in(out);
  std::string env((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(env, HasSubstr("OPENCODE_SERVER_PASSWORD=pw"));
  EXPECT_THAT(env, ::testing::Not(HasSubstr("secret-value")));
  EXPECT_TRUE(p.stop(Context::background())) << "stopping an exited child is fine";

  // A spec without a binary is refused by spawn() itself, before there is a process object to
  // start.
  auto empty = spawner.spawn(Context::background(), Spec{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "agentd: spawn spec "
                                            "requires a binary");
}

}  // namespace
}  // namespace malvoss::agentd::supervisor
