/*
 * Drives the terminal tool and the local executor with real bash processes, and checks how the
 * node tools are registered. Commands that must be killed write their process ids to files in the
 * run directory, and the tests then ask the system whether those processes are gone. The state
 * check reads /proc, so it relies on Linux. The registration tests replace the process-wide
 * logging environment with a sink that collects messages, and put the saved one back afterwards.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/serialize.hpp>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/logs/logs.hpp"
#include "tools/node/node_test_util.hpp"
#include "tools/node/node_tools.hpp"

namespace malvoss::tools::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::NodeWorkspace;

// Whether a process is gone: no such pid, or only its exit status is left.
bool gone(pid_t pid) {
  // Signal 0 delivers nothing and only tests for existence. A failure other than ESRCH, such as a
  // lack of permission, means the process is still there.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  // The state letter follows the program name, which stands in parentheses and may itself contain
  // one, hence the search from the end. In "123 (sleep) Z 1" the last ')' is at index 10 and the
  // state at index 12. Z marks a zombie: it has ended but has not been reaped by its parent.
  const auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

// Reads a pid a command wrote, waiting for the file to be complete (the command writes it
// before it blocks).
pid_t pid_from(const std::string& path) {
  // Gives the command at least two seconds, in steps of 1 ms, before the test is marked as failed.
  for (int i = 0; i < 2000; ++i) {
    std::ifstream in(path);
    std::string line;
    // getline stops without reaching the end of the file only if it found a newline. A number
    // still being written has none, sets eof and is read again on the next round, so a partial pid
    // is never returned.
    if (std::getline(in, line) && in.eof() == false) return static_cast<pid_t>(std::stol(line));
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "no pid in " << path;
  return -1;
}

class Terminal : public NodeWorkspace {
 protected:
  NodeShellTool tool_;
};

TEST_F(Terminal, ExitCodesAndOutput) {
  auto nothing = tool_.execute(ctx_, R"({"command":"true"})");
  ASSERT_TRUE(nothing) << nothing.error().message();
  // Compares the whole text and so fixes the key order as well. The keys come out alphabetically,
  // although execute inserts "timeout" and "working_dir" before "display".
  EXPECT_EQ(*nothing, R"({"command":"true","display":"[exit_code=0]","exit_code":0,"output":"","stderr":"",)"
                      R"("stdout":"","timeout":120,"total_lines":0,"truncated":false,"working_dir":")" +
                          run_ + R"("})");

  auto three = ok(tool_, R"({"command":"  echo one; exit 3 "})");
  EXPECT_EQ(three.at("exit_code"), 3);
  // The shown text loses the trailing newline, while "stdout" below keeps it.
  EXPECT_EQ(three.at("display"), "[exit_code=3]\none");
  EXPECT_EQ(three.at("command"), "echo one; exit 3");
  EXPECT_EQ(three.at("stdout"), "one\n");

  auto many = ok(tool_, R"({"command":"seq 1 120"})");
  EXPECT_EQ(many.at("truncated"), true);
  EXPECT_EQ(many.at("total_lines"), 120);
  std::string last50 = "[输出共 120 行，显示最后 50 行]";
  for (int i = 71; i <= 120; ++i) last50 += "\n" + std::to_string(i);
  EXPECT_EQ(test::str(many.at("output")), last50);
  EXPECT_EQ(std::count(many.at("stdout").as_string().begin(), many.at("stdout").as_string().end(), '\n'), 120);

  auto both = ok(tool_, R"({"command":"echo err >&2; echo out"})");
  // stdout comes first in the combined text even though the command wrote to stderr first; the
  // streams are captured separately, so their relative order in time is not kept.
  EXPECT_EQ(both.at("output"), "out\nerr");
  EXPECT_EQ(both.at("stderr"), "err\n");

  auto bad = tool_.execute(ctx_, R"({"command":"printf 'ok \\377\\n'"})");
  ASSERT_TRUE(bad) << bad.error().message();
  EXPECT_NE(bad->find(R"("stdout":"ok \ufffd\n")"), std::string::npos) << *bad;
}

TEST_F(Terminal, BlockedCommandsNeverRun) {
  fs::create_directories(run_ + "/victim");
  const std::string marker = run_ + "/marker";
  // Two visible effects are chained: the directory would vanish and the marker would appear.
  // Checking both shows that no part of the line ran.
  const std::string cmd = "rm -rf " + run_ + "/victim; touch " + marker;
  auto a = ok(tool_, boost::json::serialize(boost::json::object{{"command", cmd}}));
  EXPECT_EQ(a.at("approved"), false);
  EXPECT_EQ(a.at("status"), "blocked");
  EXPECT_EQ(a.at("pattern_key"), "delete in root path");
  EXPECT_EQ(a.at("message"), "BLOCKED: 命令被阻止 (危险模式: delete in root path)");
  EXPECT_EQ(a.at("description"), "命令存在风险: delete in root path");
  EXPECT_EQ(test::str(a.at("command")), cmd);
  // Exactly these six fields; a blocked answer has no exit code or output that could be mistaken
  // for a run.
  EXPECT_EQ(a.size(), 6u);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(fs::exists(run_ + "/victim"));
}

TEST_F(Terminal, WorkingDirectory) {
  fs::create_directories(run_ + "/sub");
  EXPECT_EQ(test::str(ok(tool_, R"({"command":"pwd","working_dir":"sub"})").at("output")), run_ + "/sub");
  EXPECT_EQ(test::str(ok(tool_, R"({"command":"pwd","working_dir":7})").at("output")), run_);
  EXPECT_EQ(test::str(ok(tool_, R"({"command":"pwd"})").at("working_dir")), run_);
  EXPECT_EQ(err(tool_, R"({"command":"pwd","working_dir":" "})"), "working_dir must be a non-empty string");
  // The parent is the workspace itself, yet it is refused, because the tool is confined to the
  // narrower work directory of the run.
  EXPECT_EQ(err(tool_, R"({"command":"pwd","working_dir":"../"})"),
            "resolve working directory: path is outside work dir: " + ws_);
  // A missing directory passes the path check, which accepts paths that do not exist yet, and
  // fails only when the executor changes into it.
  EXPECT_EQ(err(tool_, R"({"command":"pwd","working_dir":"nope"})"),
            "execute node shell command: chdir " + run_ + "/nope: no such file or directory");
}

TEST_F(Terminal, InputChecks) {
  struct Row {
    std::string input;
    std::string error;
  } rows[] = {
      {"", "input is required"},
      {R"({"command":"  "})", "command is required"},
      {R"({"command":["ls"]})", "command is required"},
      {R"({"command":"ls","timeout":"5"})", "timeout must be an integer"},
  };
  for (const auto& r : rows) {
    // Execution and validation must give the same text for the same input. The array in place of a
    // command counts as no command.
    EXPECT_EQ(err(tool_, r.input), r.error) << r.input;
    EXPECT_EQ(tool_.validate(r.input).error().message(), r.error) << r.input;
  }
  // A negative timeout and a non-string directory are accepted here: the first is raised to the
  // minimum later, the second is ignored.
  EXPECT_TRUE(tool_.validate(R"({"command":"ls","timeout":-10,"working_dir":7})"));
  NodeShellTool without(nullptr);
  EXPECT_EQ(err(without, R"({"command":"ls"})"), "node executor is required");
}

// The last row, 2^62 seconds, would overflow if it were converted to a finer unit before being
// compared with the maximum.
TEST(ShellTimeout, Clamp) {
  struct Row {
    std::int64_t requested;
    std::chrono::seconds want;
  } rows[] = {{1, 5s}, {0, 120s}, {601, 600s}, {-10, 5s}, {42, 42s}, {std::int64_t{1} << 62, 600s}};
  for (const auto& r : rows) EXPECT_EQ(shell_timeout(r.requested), r.want) << r.requested;
}

TEST_F(Terminal, TimeoutKillsTheWholeGroup) {
  // All three limits are 300 ms, so the requested 5 seconds cannot lengthen the test. In whole
  // seconds the maximum is 0, which is why the answer and its message speak of 0 seconds.
  NodeShellTool quick(std::make_shared<LocalExecutor>(), ShellSettings{300ms, 300ms, 300ms});
  // The shell records its own pid and that of a background sleep, then waits. Killing bash alone
  // would leave the sleep running, which the second pid check would reveal.
  auto a = ok(quick, R"({"command":"echo $$ > sh.pid; sleep 30 & echo $! > bg.pid; wait","timeout":5})");
  EXPECT_EQ(a.at("timed_out"), true);
  EXPECT_EQ(a.at("message"), "command timed out after 0s");
  EXPECT_EQ(a.at("timeout"), 0);
  EXPECT_EQ(test::str(a.at("working_dir")), run_);
  EXPECT_FALSE(a.contains("exit_code"));
  EXPECT_TRUE(gone(pid_from(run_ + "/sh.pid")));
  EXPECT_TRUE(gone(pid_from(run_ + "/bg.pid")));
}

TEST_F(Terminal, CancellationEndsTheCallAndTheGroup) {
  auto [ctx, cancel] = platform::with_cancel(ctx_);
  platform::Result<std::string> res;
  // The call blocks, so it runs on its own thread while the test cancels it. The thread writes
  // res, and the test reads it only after the join.
  std::thread call([&, c = ctx] { res = tool_.execute(c, R"({"command":"echo $$ > sh.pid; sleep 30 & echo $! > bg.pid; wait"})"); });
  const pid_t sh = pid_from(run_ + "/sh.pid");
  // Both pids are read before cancelling, so both processes are known to have started; an earlier
  // cancel could pass without testing the group kill.
  const pid_t bg = pid_from(run_ + "/bg.pid");
  cancel();
  call.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "execute node shell command: context canceled");
  // Wrapping adds text to the error but must keep its kind, so that callers can still recognise a
  // cancellation.
  EXPECT_TRUE(res.error().is(platform::ErrCanceled));
  EXPECT_TRUE(gone(sh));
  EXPECT_TRUE(gone(bg));
}

TEST_F(Terminal, OutputIsBounded) {
  auto a = ok(tool_, R"({"command":"head -c 10485760 /dev/zero | tr '\\0' a; echo done >&2"})");
  const std::string out = test::str(a.at("stdout"));
  // Of 10485760 bytes the last 262144 are kept, so the notice reports 10223616 as cut. The output
  // is a single line, so only the byte limit can set "truncated" here.
  const std::string head = "[… " + std::to_string(10485760 - 262144) + " bytes cut]\n";
  ASSERT_EQ(out.substr(0, head.size()), head);
  EXPECT_EQ(out.size(), head.size() + 262144);
  EXPECT_EQ(out.find_first_not_of('a', head.size()), std::string::npos);
  EXPECT_EQ(a.at("stderr"), "done\n");
  EXPECT_EQ(a.at("truncated"), true);
  EXPECT_EQ(a.at("exit_code"), 0);
}

TEST_F(Terminal, EnvironmentHasNoSecrets) {
  test::ScopedEnv upper("GITHUB_TOKEN", "t1");
  test::ScopedEnv lower("github_token", "t2");
  test::ScopedEnv own("MALVOSS_WORKER_TOKEN", "t3");
  test::ScopedEnv plain("NODE_TOOLS_TEST_VAR", "visible");
  auto a = ok(tool_, R"({"command":"env"})");
  const std::string out(a.at("stdout").as_string());
  EXPECT_NE(out.find("NODE_TOOLS_TEST_VAR=visible"), std::string::npos);
  // Upper-casing the whole output catches both spellings with one search.
  EXPECT_EQ(platform::to_upper(out).find("GITHUB_TOKEN"), std::string::npos);
  EXPECT_EQ(out.find("MALVOSS_"), std::string::npos);  // the workspace root variable included
}

TEST(LocalExecutorTest, ArgumentsAndInput) {
  LocalExecutor exec;
  const auto ctx = platform::Context::background();
  EXPECT_EQ(exec.exec(ctx, {}).error().message(), "command is required");
  NodeExecRequest cat;
  cat.args = {"cat"};
  // cat reads until end of input, so this call returns only if the child's stdin is closed once
  // the text has been delivered.
  cat.stdin_text = "from stdin";
  auto r = exec.exec(ctx, cat);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout_text, "from stdin");
  NodeExecRequest missing;
  missing.args = {"no-such-program-here"};
  EXPECT_EQ(exec.exec(ctx, missing).error().message(),
            "exec: \"no-such-program-here\": executable file not found in $PATH");
  NodeExecRequest signalled;
  signalled.args = {"bash", "-c", "kill -9 $$"};
  // A process ended by a signal has no exit status of its own and is reported as -1.
  EXPECT_EQ(exec.exec(ctx, signalled).value().exit_code, -1);
}

// Collects the "msg" field of each JSON log record. The mutex lets records arrive from another
// thread, and lines() returns a copy so the caller holds no reference into the guarded vector.
class Messages : public core::logs::Sink {
 public:
  platform::Status write(std::string_view record) override {
    std::lock_guard lk(mu_);
    lines_.push_back(std::string(boost::json::parse(record).as_object().at("msg").as_string()));
    return {};
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class Registration : public NodeWorkspace {
 protected:
  void SetUp() override {
    NodeWorkspace::SetUp();
    // Saved before the replacement below, since TearDown needs the environment that was in force
    // earlier.
    saved_ = core::logs::environment();
    auto env = core::logs::default_environment();
    // The lambda holds its own shared pointer, so the sink stays alive for as long as the logging
    // environment refers to it.
    env.stdout_sink = [m = messages_] { return m; };
    core::logs::set_environment(env);
    core::logs::set_level(core::logs::Level::Info);
  }
  void TearDown() override {
    core::logs::set_environment(saved_);
    core::logs::set_level(core::logs::Level::Info);
  }
  std::shared_ptr<Messages> messages_ = std::make_shared<Messages>();
  core::logs::Environment saved_;
};

TEST_F(Registration, RegistersThreeToolsReplacingAnEarlierRead) {
  // Takes the name "read" first, so that registering the node tools has to replace an entry. Its
  // type name lets the log check tell the old tool from the new one.
  struct Earlier : BaseTool {
    Earlier() : BaseTool("read", "old", Schema{"object", {}, {}}) {}
    platform::Result<std::string> execute(const platform::Context&, std::string_view) const override { return ""; }
    std::string_view type_name() const override { return "*test.Earlier"; }
  };
  EXPECT_EQ(register_tools(nullptr).error().message(), "tool registry is required");
  auto reg = new_registry();
  ASSERT_TRUE(reg->register_tool(std::make_shared<Earlier>()));
  ASSERT_TRUE(register_tools(reg.get()));
  std::vector<std::string> names;
  for (const auto& t : reg->list()) names.push_back(t->name());
  // The registry lists the tools by name, and the replaced "read" appears once. new_tools below
  // has its own order, with "terminal" first.
  EXPECT_EQ(names, (std::vector<std::string>{"read", "terminal", "write"}));
  EXPECT_EQ(reg->get("read").value()->type_name(), "*nodetools.NodeFileReadTool");
  const auto logged = messages_->lines();
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "Overwrote tool registration: name=read previous=*test.Earlier current=*nodetools.NodeFileReadTool"),
            logged.end());

  const auto tools = new_tools();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]->name(), "terminal");
  EXPECT_EQ(encode_schema(tools[0]->input_schema()),
            R"({"type":"object","required":["command"],"properties":{)"
            R"("command":{"type":"string","description":"Shell command to execute"},)"
            R"("timeout":{"type":"integer","description":"Timeout in seconds; defaults to 120 and is clamped to 5-600"},)"
            R"("working_dir":{"type":"string","description":"Working directory inside the workspace; defaults to the workspace root"}}})");
  // Each tool must also offer validation, so that input can be checked without running anything.
  for (const auto& t : tools) EXPECT_NE(dynamic_cast<const Validator*>(t.get()), nullptr) << t->name();
}

}  // namespace
}  // namespace malvoss::tools::node
