#include "cmd/malvoss/modes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "cmd/malvoss/control_plane.hpp"
#include "cmd/malvoss/opencode_tui.hpp"
#include "cmd/malvoss/services.hpp"
#include "cmd/malvoss/test_support.hpp"
#include "cmd/malvoss/window.hpp"
#include "platform/fs/files.hpp"
#include "testing/fake_http.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::cmd {
namespace {

namespace fs = std::filesystem;
using platform::Context;
using platform::Status;

// Runs two members through one service group and checks which error is reported, how close errors
// are appended, and in which order members close. The controlplane is listed first and the agent
// second, yet the agent closes first in every case.
TEST(RunServices, EarlyExitFirstFailureCloseOrderJoinedErrors) {
  struct Case {
    // The third row shows the joined text: the controlplane run fails with "boom", which ends the
    // group and releases the waiting agent. The agent then closes with its own error, the
    // controlplane after it, and the three messages are joined by newlines in that order.
    const char* name;
    // What each member's run does: "wait" (until the group ends), "return" (no error), or an
    // error text.
    std::string cp_run, agent_run;
    std::string cp_close, agent_close;  // "" closes cleanly
    bool cancel_outer;
    std::string want;  // "" for success
  } cases[] = {
      {"a signal stops both, then both close", "wait", "wait", "", "", true, ""},
      {"the agent returning early is a failure", "wait", "return", "", "", false, "agent exited unexpectedly"},
      {"the first failure comes first, close errors after it in closing order", "boom", "wait", "cp down",
       "agent down", false, "boom\nclose agent: agent down\nclose controlplane: cp down"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> closed;
    std::mutex mu;
    // The strings are captured by copy because the parameters are gone once this lambda returns,
    // while the service functions run later. The list of closed names and its mutex outlive the
    // run, so those are captured by reference.
    auto member = [&](std::string name, std::string run, std::string close) {
      return BackendService{
          name,
          [run](const Context& g) -> Status {
            if (run == "wait") {
              g.wait();
              return {};
            }
            // Success returned while the group is still running counts as a failure, reported as
            // "agent exited unexpectedly". A member that returns because the group ended, as in
            // the "wait" branch, does not.
            if (run == "return") return {};
            return platform::fail(run);
          },
          [&, name, close]() -> Status {
            std::lock_guard lock(mu);
            closed.push_back(name);
            if (close.empty()) return {};
            return platform::fail(close);
          }};
    };
    auto [ctx, cancel] = platform::with_cancel(Context::background());
    // Cancelling before the start stands in for a signal: both members find the context already
    // ended, return without error, and the group result is a success.
    if (tc.cancel_outer) cancel();
    auto st = run_services(ctx, {member("controlplane", tc.cp_run, tc.cp_close), member("agent", tc.agent_run, tc.agent_close)});
    EXPECT_EQ(st ? "" : st.error().message(), tc.want);
    EXPECT_EQ(closed, (std::vector<std::string>{"agent", "controlplane"}));
  }
  // A member without a run function is refused by name, even when it is the only one in the group.
  auto st = run_services(Context::background(), {{"controlplane", {}, {}}});
  EXPECT_EQ(st.error().message(), "service controlplane has no run function");
}

// Covers three readings of configuration: the address the local agent dials, whether the settings
// mean cluster or single-machine mode, and the page address opened in a browser.
TEST(LocalMode, DialURLClusterModeAndWindowURL) {
  struct Dial {
    const char* listen;
    const char* want;
  } dials[] = {
      {"0.0.0.0:9000", "ws://127.0.0.1:9000/api/agent/connect"},
      {"127.0.0.1:8787", "ws://127.0.0.1:8787/api/agent/connect"},
      {":8787", "ws://127.0.0.1:8787/api/agent/connect"},
      {"[::]:8787", "ws://[::1]:8787/api/agent/connect"},
      {"127.0.0.1:0", "--listen port must be fixed in combined mode, got \"127.0.0.1:0\""},
      {"127.0.0.1:http", "derive control plane url from listen address \"127.0.0.1:http\": invalid port \"http\""},
      {"nohost", "derive control plane url from listen address \"nohost\": address nohost: missing port in address"},
  };
  for (const auto& d : dials) {
    auto got = derive_control_plane_url(d.listen);
    // One column holds either the URL or the error text, so a row that succeeds where it should
    // fail shows up as a mismatch.
    EXPECT_EQ(got ? *got : got.error().message(), d.want) << d.listen;
  }

  // An empty argument leaves the section unset, while a blank one sets a section whose URL is only
  // spaces. The last row below needs that difference: a blank NATS URL beside a database URL must
  // be treated as half a cluster configuration and refused.
  auto with = [](std::string db, std::string nats) {
    controlplane::config::Config c;
    if (!db.empty()) c.database = config::DatabaseConfig{.url = db};
    if (!nats.empty()) c.nats = config::NATSConfig{.url = nats};
    return c;
  };
  const std::string together =
      "database and nats must be configured together: set both for cluster mode, or neither for single-machine mode";
  struct Cluster {
    std::string db, nats, want;
  } clusters[] = {{"", "", "single"},
                  {"postgres://h/db", "nats://h:4222", "cluster"},
                  {"", "nats://h:4222", together},
                  {"postgres://h/db", "  ", together}};
  for (const auto& c : clusters) {
    auto got = cluster_mode(with(c.db, c.nats));
    EXPECT_EQ(got ? (*got ? "cluster" : "single") : got.error().message(), c.want) << c.db << "|" << c.nats;
  }

  // Unlike the dial address, a window address without a port is accepted and gets 8787, and an
  // empty one also gets 127.0.0.1. The IPv6 wildcard becomes the IPv4 loopback here, not [::1].
  struct Win {
    const char* listen;
    const char* want;
  } wins[] = {{"0.0.0.0:9000", "http://127.0.0.1:9000/malvoss/app.html"},
              {"[::]:8787", "http://127.0.0.1:8787/malvoss/app.html"},
              {"localhost", "http://localhost:8787/malvoss/app.html"},
              {"", "http://127.0.0.1:8787/malvoss/app.html"}};
  for (const auto& w : wins) EXPECT_EQ(window_url(w.listen, kWorkbenchPath), w.want) << w.listen;
  // The printed line points at the root path, not at the workbench page that the window opens.
  EXPECT_EQ(open_line("0.0.0.0:8787"), "malvoss: open http://127.0.0.1:8787/ in a browser");
}

// Follows the agent configuration of local mode from pure defaults, through overrides for roots
// and node name, to the inputs that must be refused.
TEST(LocalMode, AgentConfigDefaultsAndOverrides) {
  auto home = testing::TempDir::create("home");
  ASSERT_TRUE(home);
  test::FakeEnv fe({{"HOME", home->path().string()}, {"USER", "ann"}});
  controlplane::config::Config cp;
  cp.listen_addr = "0.0.0.0:9000";
  cp.enrollment_token = "tok-0123456789abcdef";
  AgentOverrides o;
  // config_path_explicit stays false, which is what lets a missing file mean defaults. The same
  // options object is reused below with overrides added.
  o.config_path = (home->path() / "none" / "agent.yaml").string();  // absent: defaults

  auto cfg = resolve_agent_config(o, cp, fe.env());
  ASSERT_TRUE(cfg) << cfg.error().message();
  const fs::path root = home->path() / "Malvoss" / "workspace";
  EXPECT_EQ(cfg->workspace_roots, std::vector<std::string>{root.string()});
  EXPECT_TRUE(fs::exists(root / "AGENTS.md"));
  EXPECT_EQ(cfg->control_plane_url, "ws://127.0.0.1:9000/api/agent/connect");
  EXPECT_EQ(cfg->enrollment_token, cp.enrollment_token);
  EXPECT_FALSE(cfg->node_name.empty());

  // A second, untouched home directory makes the later check meaningful: a Malvoss folder there
  // could come only from this call, not from the default root made above.
  auto other = testing::TempDir::create("home2");
  test::FakeEnv fe2({{"HOME", other->path().string()}});
  o.workspace_roots = {(other->path() / "a").string(), (other->path() / "b").string()};
  o.node_name = "n1";
  for (const auto& r : o.workspace_roots) fs::create_directories(r);
  cfg = resolve_agent_config(o, cp, fe2.env());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->workspace_roots, o.workspace_roots);
  EXPECT_EQ(cfg->node_name, "n1");
  // Given roots also get their AGENTS.md; the second root is checked, so handling only the first
  // would fail.
  EXPECT_TRUE(fs::exists(other->path() / "b" / "AGENTS.md"));
  EXPECT_FALSE(fs::exists(other->path() / "Malvoss")) << "nothing made under the home directory";

  // The base variable takes precedence over HOME and is trimmed before the user name and
  // "workspace" are appended: " /srv/ws " with user bob gives /srv/ws/bob/workspace.
  test::FakeEnv base({{"HOME", other->path().string()}, {"MALVOSS_WORKSPACE_BASE", " /srv/ws "}, {"USER", "bob"}});
  EXPECT_EQ(*default_workspace_root(base.env()), "/srv/ws/bob/workspace");

  // An empty path is an error only when it was explicitly given.
  AgentOverrides bad;
  bad.config_path_explicit = true;
  EXPECT_EQ(resolve_agent_config(bad, cp, fe.env()).error().message(), "agent config path is empty");
  // The options are still the valid ones from above, so the failure comes from the listen address
  // alone and shows that the derivation error passes through unchanged.
  cp.listen_addr = "127.0.0.1:0";
  EXPECT_EQ(resolve_agent_config(o, cp, fe.env()).error().message(),
            "--listen port must be fixed in combined mode, got \"127.0.0.1:0\"");
}

// A machine with nothing but the command the pairing panel shows: no configuration file.
TEST(AgentCommand, FlagsAloneWhenTheDefaultConfigIsMissing) {
  auto home = testing::TempDir::create("home");
  ASSERT_TRUE(home);
  test::FakeEnv fe({{"HOME", home->path().string()}, {"USER", "ann"}});
  std::optional<agentd::config::Config> built;
  agent_run::ConnectOptions passed;
  ModeDeps deps;
  // The builder records its arguments and then fails on purpose, so run_agent returns before there
  // is a member to run. The notify member is left empty, and calling an empty std::function
  // throws, so these runs have to end at the build.
  deps.build_agent = [&](const Context&, agentd::config::Config cfg,
                         agent_run::ConnectOptions opts) -> platform::Result<std::unique_ptr<ServiceMember>> {
    built = cfg;
    passed = opts;
    return platform::fail("stop here");
  };
  const std::string missing = (home->path() / "etc" / "malvoss.yaml").string();
  const std::string url = "ws://192.0.2.10:8787/api/agent/connect";

  // The first connect option is the credential file and the second the pairing code. In the last
  // argument, false says that the path was not named on the command line, which allows the file to
  // be missing.
  auto st = run_agent(Context::background(), missing, {"", "ABC12", false, false}, fe.env(), deps, {false, url});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stop here");
  ASSERT_TRUE(built);
  EXPECT_EQ(built->control_plane_url, url);
  EXPECT_FALSE(built->node_name.empty());
  // The workspace default also applies without a configuration file and follows the HOME of the
  // supplied environment, not that of the test process.
  EXPECT_EQ(built->workspace_roots, std::vector<std::string>{(home->path() / "Malvoss" / "workspace").string()});
  // The credential goes to the user's folder, not beside a file that was never there.
  EXPECT_TRUE(built->credential_file.ends_with("/Malvoss/node.credential")) << built->credential_file;
  EXPECT_FALSE(built->credential_file.starts_with((home->path() / "etc").string())) << built->credential_file;
  EXPECT_EQ(passed.code, "ABC12");

  // Clearing the record lets the check after the next two calls prove that neither reached the
  // builder.
  built.reset();
  // Without a file and without a URL there is nothing to connect to, so the error names both ways
  // out.
  EXPECT_EQ(run_agent(Context::background(), missing, {}, fe.env(), deps, {false, ""}).error().message(),
            "no agent config at " + missing + ": pass --control-plane-url (or --config)");
  // A file named on the command line must be there.
  auto named = run_agent(Context::background(), missing, {}, fe.env(), deps, {true, url});
  ASSERT_FALSE(named);
  EXPECT_TRUE(named.error().message().starts_with("read config " + missing)) << named.error().message();
  EXPECT_FALSE(built);

  // The flag wins over the file's control_plane_url.
  const std::string file = (home->path() / "agent.yaml").string();
  // The path is still marked as not explicit, but this file exists and is therefore read. The node
  // name n1 proves that, while the URL shows the flag replacing just the one value. The temporary
  // stream closes the file at the end of the statement, before it is read.
  std::ofstream(file) << "control_plane_url: ws://old:1/api/agent/connect\nnode_name: n1\n";
  ASSERT_EQ(run_agent(Context::background(), file, {}, fe.env(), deps, {false, url}).error().message(), "stop here");
  EXPECT_EQ(built->control_plane_url, url);
  EXPECT_EQ(built->node_name, "n1");
}

TEST(AgentCommand, CodeAndCredentialFileExclusive) {
  // The middle row holds a blank code, which counts as not given, so it may stand beside a
  // credential file.
  struct Case {
    const char* code;
    const char* cred;
    bool ok;
  } cases[] = {{"ABC12", "/x/node.credential", false}, {"  ", "/x/node.credential", true}, {"ABC12", "", true}};
  for (const auto& c : cases) {
    // ConnectOptions takes the credential file before the code, the reverse of the order in the
    // table.
    auto st = validate({c.cred, c.code, false, false});
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.code;
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), "--code and --credential-file are mutually exclusive");
    }
  }
}

TEST(ControlPlane, InitialPasswordFile) {
  auto dir = testing::TempDir::create("pw");
  ASSERT_TRUE(dir);
  test::FakeEnv fe({{"XDG_CONFIG_HOME", (dir->path() / "conf").string()}});
  controlplane::config::Config c;
  // A bare database file name has no directory to follow, so the password file goes to the user's
  // configuration folder. Once the path has a directory, the password file is placed beside the
  // database.
  c.db_path = "controlplane.db";
  EXPECT_EQ(initial_password_file(c, fe.env()), (dir->path() / "conf" / "Malvoss" / "initial-admin-password.txt").string());
  c.db_path = (dir->path() / "data" / "cp.db").string();
  const std::string path = initial_password_file(c, fe.env());
  EXPECT_EQ(path, (dir->path() / "data" / "initial-admin-password.txt").string());

  std::ofstream(dir->path() / "data-stale") << "x";
  fs::create_directories(dir->path() / "data");
  // The old file is deliberately longer than the new text and readable by others. Writing over it
  // must leave no tail of old content and must also narrow the mode to 0600, which truncating an
  // existing file does not do by itself.
  std::ofstream(path) << "stale content that is longer than the new file would ever be .................................";
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(write_initial_password(path, "admin", "S3cret"));
  EXPECT_EQ(*platform::read_file(path, 4096),
            "# Malvoss 首次启动口令\n#\n# 登录名：admin\n# 首次登录后请修改密码，然后删除本文件。\npassword: S3cret\n");
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A program that records its arguments, and the password variables it sees, into a file.
fs::path recording_script(const fs::path& dir, const std::string& name) {
  // The log sits beside the script and is found through $0, so it does not depend on the working
  // directory. Lines are appended, so running one script twice would mix two runs. The form
  // ${NAME-unset} prints "unset" only when the variable is absent; one that is present but empty
  // prints as empty.
  const fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n"
                      "out=\"$(dirname \"$0\")/" + name + ".log\"\n"
                      "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out\"; done\n"
                      "printf 'OPENCODE_PASSWORD=%s\\n' \"${OPENCODE_PASSWORD-unset}\" >> \"$out\"\n"
                      "printf 'OPENCODE_SERVER_PASSWORD=%s\\n' \"${OPENCODE_SERVER_PASSWORD-unset}\" >> \"$out\"\n";
  // The stream above is a temporary and already closed here. That matters because Linux can refuse
  // to execute a file that is still open for writing.
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

std::vector<std::string> lines_of(const fs::path& p) {
  // A missing file yields an empty list, so a program that never ran shows up as a failed
  // comparison.
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool wait_for_file(const fs::path& p) {
  // Gives up after 500 tries of 10 ms, about five seconds. Existence only means that the first
  // line was being written, so a caller that needs the whole log has to wait a little longer.
  for (int i = 0; i < 500 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::exists(p);
}

TEST(AppWindow, BrowserArgvAndSystemHandler) {
  auto dir = testing::TempDir::create("window");
  ASSERT_TRUE(dir);
  const fs::path bin = dir->path() / "bin";
  fs::create_directories(bin);
  WindowHost host = WindowHost::process();
  // Looking only in the test's own folder keeps browsers installed on the machine out of the test;
  // what can be launched changes as scripts are added to that folder.
  host.look_path = [&bin](std::string_view name) -> platform::Result<std::string> {
    const fs::path p = bin / std::string(name);
    if (fs::exists(p)) return p.string();
    return platform::fail(std::string(name) + ": executable file not found in $PATH");
  };
  // Neither a browser nor a handler.
  auto st = open_app_window("http://127.0.0.1:8787/malvoss/app.html", "", host);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("window: no browser available: ")) << st.error().message();

  // With no browser in the folder, the system handler is the fallback and opening succeeds.
  recording_script(bin, "xdg-open");
  ASSERT_TRUE(open_app_window("http://h:1/x", "", host));
  ASSERT_TRUE(wait_for_file(bin / "xdg-open.log"));

  recording_script(bin, "chromium");
  test::FakeEnv fe({{"XDG_CONFIG_HOME", (dir->path() / "conf").string()}});
  maybe_open_window(true, "0.0.0.0:9000", fe.env(), host);
  ASSERT_TRUE(wait_for_file(bin / "chromium.log"));
  const std::string profile = (dir->path() / "conf" / "Malvoss" / "window-profile").string();
  EXPECT_TRUE(fs::is_directory(profile));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the script finishes its lines
  EXPECT_EQ(lines_of(bin / "chromium.log"),
            (std::vector<std::string>{"--app=http://127.0.0.1:9000/malvoss/app.html", "--window-size=1440,900",
                                      "--no-first-run", "--no-default-browser-check",
                                      "--disable-session-crashed-bubble", "--disable-features=Translate",
                                      "--user-data-dir=" + profile, "OPENCODE_PASSWORD=unset",
                                      "OPENCODE_SERVER_PASSWORD=unset"}));
}

// Checks the launch order of the terminal UI: service information, readiness, program lookup, then
// the run, with the exact arguments and password variables seen by the child.
TEST(OpenCodeLauncher, ArgvEnvironmentAndFailures) {
  auto dir = testing::TempDir::create("tui");
  ASSERT_TRUE(dir);
  const fs::path script = recording_script(dir->path(), "opencode");
  agentd::servicefile::Info info{"http://127.0.0.1:4096", "published-pw", 4096, 1};
  int ready_calls = 0, lookups = 0;
  OpenCodeTUIDeps deps = OpenCodeTUIDeps::process();
  deps.read_service = [&]() -> platform::Result<agentd::servicefile::Info> { return info; };
  deps.wait_ready = [&](const Context&, const agentd::servicefile::Info&) -> Status {
    ++ready_calls;
    return {};
  };
  // Only the bare name "opencode" resolves, so an empty binary option has to fall back to it for
  // the launch to succeed.
  deps.look_path = [&](std::string_view name) -> platform::Result<std::string> {
    ++lookups;
    if (name == "opencode") return script.string();
    return platform::fail("not found");
  };
  // Both variables are planted with shell values. The child must see the published password in the
  // first and must not see the second at all.
  deps.environ = {"HOME=/h", "OPENCODE_SERVER_PASSWORD=shell", "OPENCODE_PASSWORD=shell2"};
  OpenCodeTUIOptions opts{"", "/src/p", "ses_1", true};
  ASSERT_TRUE(run_open_code_tui_with(Context::background(), opts, deps));
  EXPECT_EQ(lines_of(dir->path() / "opencode.log"),
            (std::vector<std::string>{"--server", "http://127.0.0.1:4096", "--continue", "--session", "ses_1", "/src/p",
                                      "OPENCODE_PASSWORD=published-pw", "OPENCODE_SERVER_PASSWORD=unset"}));

  opts.binary = "missing";
  EXPECT_EQ(run_open_code_tui_with(Context::background(), opts, deps).error().message(),
            "find opencode executable \"missing\": not found");

  lookups = 0;
  // The not-found cause sits beneath a wrapped error, so the launcher must search the chain of
  // causes instead of comparing the outermost error.
  deps.read_service = []() -> platform::Result<agentd::servicefile::Info> {
    return platform::fail(platform::wrap(platform::Error::with_causes("open x: no such file", {platform::ErrNotExist}),
                                         "read service file x"));
  };
  EXPECT_EQ(run_open_code_tui_with(Context::background(), opts, deps).error().message(),
            "no running malvoss agent found for this user; start `malvoss agent` first");
  // Without a running agent the launcher stops before it looks for the program.
  EXPECT_EQ(lookups, 0);
}

// Moves the clock one poll interval each time the wait pauses, until it returns.
void drive(platform::ManualClock& clock, std::future<Status>& f) {
  // The one millisecond is real time, which lets the other thread make its request. The clock
  // moves only while a timer is pending; moving it during a request would use up the deadline
  // without any polling.
  while (f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (clock.pending() > 0) clock.advance(std::chrono::milliseconds(250));
  }
}

TEST(OpenCodeLauncher, Readiness) {
  testing::FakeHttpServer refusing;
  refusing.on("GET /api/info", testing::FakeReply::text(401, "no"));
  platform::ManualClock clock;
  ServiceReadiness s;
  s.clock = &clock;
  // This call can run on the test thread although nobody moves the clock: a 401 returns before the
  // first pause.
  auto st = wait_service_ready(Context::background(), {refusing.url(), "pw", 0, 0}, s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("shared OpenCode service rejected credentials at " + refusing.url()))
      << st.error().message();
  EXPECT_EQ(refusing.request_count(), 1u) << "a refusal ends the wait at once";

  testing::FakeHttpServer later;  // answers 200 on the third poll
  later.on("GET /api/info", {testing::FakeReply::text(503, ""), testing::FakeReply::text(503, ""),
                             testing::FakeReply::json(200, "{}")});
  // The wait blocks on the manual clock, so it needs its own thread while this one drives. Two 503
  // answers cost two pauses, and the third request succeeds.
  auto done = std::async(std::launch::async, [&] { return wait_service_ready(Context::background(), {later.url(), "pw", 0, 0}, s); });
  drive(clock, done);
  EXPECT_TRUE(done.get());

  // The server is destroyed when the lambda returns, leaving an address where nothing should be
  // listening.
  auto free_port = [] {
    testing::FakeHttpServer gone;
    return gone.url();
  }();
  const auto started = clock.now();
  auto unreachable = std::async(std::launch::async, [&] { return wait_service_ready(Context::background(), {free_port, "pw", 0, 0}, s); });
  drive(clock, unreachable);
  auto err = unreachable.get();
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().message().starts_with("shared OpenCode service is not available at " + free_port))
      << err.error().message();
  // Each pause adds 250 ms, so 20 pauses reach the default limit of five seconds. The difference
  // is measured on the manual clock, so the test does not take that long.
  EXPECT_GE(clock.now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace malvoss::cmd
