/*
 * Exercises the process API against real programs such as `sh`, `cat` and `sleep`, comparing exact
 * error texts and output. Short cases go through a helper that captures standard output and waits;
 * the longer ones hold the Process themselves, so they can cancel, stop or read while the child is
 * alive. Tests synchronize on events instead of fixed sleeps: a line printed by the child, a
 * marker file, or a timer appearing on a ManualClock. Where a grandchild's death matters, end of
 * file on the shared output pipe is the proof, since it comes only after the last holder has
 * closed it.
 */
#include "platform/process/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/cpus.hpp"
#include "platform/fs/files.hpp"

namespace malvoss::platform {
namespace {

using namespace std::chrono_literals;

// `out` stays empty when the start failed; `status` then carries the start error.
struct Run {
  Status status;
  std::string out;
};

// Overwrites whatever `cmd.out` held with a capture, so callers can choose the other streams but
// not this one. The sink shares ownership of the string because it runs on the process's I/O
// thread. The text is read only after wait() has returned, once draining is over.
Run run(ProcessOptions cmd, const Context& ctx = Context::background()) {
  auto out = std::make_shared<std::string>();
  cmd.out = Redirect::capture([out](std::string_view c) { out->append(c); });
  auto p = Process::start(ctx, std::move(cmd));
  if (!p) return {fail(p.error()), ""};
  auto st = p->wait();
  return {st, *out};
}

// Flattens success and failure into one string, so a single EXPECT_EQ covers both and prints the
// actual error on a mismatch.
std::string text_of(const Status& st) { return st ? "ok" : st.error().message(); }

// Spins (without sleeping a fixed interval) until the clock has a timer waiting.
void await_timer(const ManualClock& clock) {
  while (clock.pending() == 0) std::this_thread::yield();
}

// A=1 gives way to A=3, which stays at its own later place, hence B=2 comes first. For "=X=1" the
// leading "=" belongs to the name, so "=X=2" replaces it. The empty entry disappears, while NOEQ
// and the empty-valued C= survive.
TEST(Process, DedupEnvKeepsLastAtItsPlace) {
  const std::vector<std::string> env = {"A=1", "B=2", "A=3", "NOEQ", "=X=1", "=X=2", "", "C="};
  auto got = dedup_env(env);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"B=2", "A=3", "NOEQ", "=X=2", "C="}));

  // The explicit length 5 keeps the bytes after the NUL; built from the literal alone, the string
  // would end at "B=x" and the entry would be valid.
  const std::vector<std::string> nul = {"A=1", std::string("B=x\0y", 5)};
  EXPECT_EQ(dedup_env(nul).error().message(), "exec: environment variable contains NUL");
}

TEST(Process, OwnSecretsStayOutOfChildEnvironments) {
  ::setenv("MALVOSS_AUTH_TOKEN", "secret-value", 1);
  ::setenv("XMALVOSS_KEPT", "kept", 1);
  // The snapshot is taken while both variables are set, and they are unset before any assertion,
  // so a failure cannot leak them into later tests.
  const auto env = environment_without_own_secrets();
  ::unsetenv("MALVOSS_AUTH_TOKEN");
  ::unsetenv("XMALVOSS_KEPT");
  for (const auto& e : env) EXPECT_NE(e.rfind("MALVOSS_", 0), 0u) << e;
  // Only a name that starts with the prefix is filtered: this one merely contains it and has to
  // survive.
  EXPECT_NE(std::find(env.begin(), env.end(), "XMALVOSS_KEPT=kept"), env.end());
  EXPECT_NE(std::find_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("PATH=", 0) == 0; }),
            env.end());
}

TEST(Process, EnvironmentAndWorkingDirectory) {
  // The child's environment has no PATH, yet `env` is found, because the lookup uses the parent's.
  // Its output also shows the order left by deduplication.
  auto r = run({.program = "env", .env = std::vector<std::string>{"A=1", "B=2", "A=3"}});
  EXPECT_TRUE(r.status) << text_of(r.status);
  EXPECT_EQ(r.out, "B=2\nA=3\n");

  auto dir = make_temp_dir("", "proc-cwd-*");
  ASSERT_TRUE(dir);
  // `pwd` may print the path with symbolic links resolved, so the expected value is made canonical
  // first.
  const auto real = std::filesystem::canonical(*dir).string();
  r = run({.program = "pwd", .dir = real});
  EXPECT_EQ(r.out, real + "\n");
  std::filesystem::remove_all(*dir);
}

// Runs inside the death test's child and reports through its exit code which step failed: 10
// restricting to two CPUs, 11 pinning, 12 the spawned program's CPU count, 13 the thread's own pin
// afterwards.
[[noreturn]] void spawn_from_pinned(const std::vector<int>& all) {
  const std::vector<int> two{all[0], all[1]};
  if (!run_this_thread_on(two)) std::_Exit(10);
  if (!pin_this_thread(two[0], two)) std::_Exit(11);
  // `nproc` counts the CPUs it may run on: 1 would mean the child inherited the pin, 2 that it got
  // the whole set.
  const Run r = run({.program = "nproc"});
  if (!r.status || r.out != "2\n") std::_Exit(12);
  if (allowed_cpus() != std::vector<int>{two[0]}) std::_Exit(13);
  std::_Exit(0);
}

// A child started from a thread pinned to one CPU (a server's shard) runs on all of the
// process's, and the thread keeps its pin. In a child process on two CPUs: a pin is for good.
TEST(Process, AChildOfAPinnedThreadRunsOnEveryCpu) {
  // The threadsafe style runs the test binary afresh for the death test instead of continuing in a
  // bare fork, which matters in a process that has had other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<int> all = allowed_cpus();
  if (all.size() < 2) GTEST_SKIP() << "needs two CPUs";
  EXPECT_EXIT(spawn_from_pinned(all), ::testing::ExitedWithCode(0), "");
}

TEST(Process, ExitTextsAndStartErrors) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  };
  // The two missing programs fail at different stages: the bare name in the PATH search, the one
  // with "/" only at exec, since it skips the search. In the kill cases `$$` makes the shell
  // signal itself.
  const std::vector<Case> cases = {
      {{"true"}, "ok"},
      {{"sh", "-c", "exit 3"}, "exit status 3"},
      {{"sh", "-c", "kill -KILL $$"}, "signal: killed"},
      {{"sh", "-c", "kill -TERM $$"}, "signal: terminated"},
      {{"no-such-program-malvoss"}, "exec: \"no-such-program-malvoss\": executable file not found in $PATH"},
      {{"./no-such-program-malvoss"}, "fork/exec ./no-such-program-malvoss: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    ProcessOptions cmd{.program = c.argv[0], .args = {c.argv.begin() + 1, c.argv.end()}};
    EXPECT_EQ(text_of(run(cmd).status), c.want);
  }
  EXPECT_TRUE(is(error_of(Process::start(Context::background(), {.program = "no-such-program-malvoss"})),
                 ErrExecNotFound));
  // `true` exists, so the directory is the only thing that can fail, and the error names it
  // instead of the program.
  auto st = run({.program = "true", .dir = "/nonexistent/malvoss"}).status;
  EXPECT_EQ(text_of(st), "chdir /nonexistent/malvoss: no such file or directory");

  auto [ctx, cancel] = with_cancel(Context::background());
  cancel();
  EXPECT_TRUE(is(error_of(Process::start(ctx, {.program = "true"})), ErrCanceled));
}

TEST(Process, PipesWithoutSigpipe) {
  auto p = Process::start(Context::background(),
                          {.program = "cat", .in = Redirect::pipe(), .out = Redirect::pipe()});
  ASSERT_TRUE(p);
  auto in = p->take_stdin();
  auto out = p->take_stdout();
  ASSERT_TRUE(in && out);
  // The first take moved the pipe end out, so a second one finds nothing.
  EXPECT_FALSE(p->take_stdin());
  const auto ctx = Context::background();
  ASSERT_TRUE(in->write(ctx, "one\r\ntwo\n"));
  // `cat` exits only at end of input; without this close the scan loop below would wait forever.
  in->close();
  LineScanner sc(out->reader(ctx));
  std::vector<std::string> lines;
  while (sc.scan()) lines.emplace_back(sc.line());
  // The scanner strips "\r\n" as well as "\n", so the carriage return sent above is not in the
  // line.
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(p->wait());
  EXPECT_EQ(p->exit_status()->code, 0);
  EXPECT_EQ(text_of(p->wait()), "exec: Wait was already called");

  // A child that never reads: the write fails instead of killing this process.
  auto q = Process::start(ctx, {.program = "true", .in = Redirect::pipe()});
  ASSERT_TRUE(q);
  auto qin = q->take_stdin();
  // Collecting the child first guarantees that its read end is gone before the write starts.
  ASSERT_TRUE(q->wait());
  EXPECT_EQ(text_of(qin->write(ctx, std::string(1 << 20, 'x'))), "write |1: broken pipe");
}

TEST(Process, StdoutLineTooLong) {
  auto p = Process::start(
      Context::background(),
      {.program = "sh", .args = {"-c", "echo ok; yes x | head -c 300 | tr -d '\\n'; echo"}, .out = Redirect::pipe()});
  ASSERT_TRUE(p);
  auto out = p->take_stdout();
  // `head` passes 300 bytes of "x\n", and `tr` removes the newlines, leaving one line of 150
  // characters, well past the limit of 64 given here.
  LineScanner sc(out->reader(Context::background()), {16, 64});
  ASSERT_TRUE(sc.scan());
  EXPECT_EQ(sc.line(), "ok");
  EXPECT_FALSE(sc.scan());
  EXPECT_TRUE(is(sc.err(), ErrTooLong));
  EXPECT_TRUE(p->wait());  // everything fits in the pipe, so no writer meets a closed reader
}

TEST(Process, CancelKillsTheWholeGroup) {
  auto [ctx, cancel] = with_cancel(Context::background());
  // The grandchild `sleep` holds standard output too: end of file proves it died.
  auto p = Process::start(ctx, {.program = "sh",
                                .args = {"-c", "sleep 100 & echo started; wait"},
                                .out = Redirect::pipe()});
  ASSERT_TRUE(p);
  auto out = p->take_stdout();
  LineScanner sc(out->reader(Context::background()));
  // The shell prints this after launching `sleep`, so the grandchild already exists when the
  // context is cancelled.
  ASSERT_TRUE(sc.scan());
  EXPECT_EQ(sc.line(), "started");
  cancel();
  EXPECT_FALSE(sc.scan());
  // A scan that stops without an error means a plain end of file, so no process holds the write
  // end any more.
  EXPECT_FALSE(sc.err());
  EXPECT_EQ(text_of(p->wait()), "signal: killed");
  EXPECT_EQ(p->exit_status()->signal, SIGKILL);
  EXPECT_TRUE(is(error_of(p->signal(SIGTERM)), ErrProcessDone));
}

// A tool started in a session of its own (as some agent programs start their shells) is out of
// the child's group: only kill_descendants reaches it. Its standard output reaching its end
// proves it died.
TEST(Process, CancelReachesDescendantsInGroupsOfTheirOwn) {
  // The run without the option is the control: it shows that the group kill alone misses the tool.
  for (bool descendants : {false, true}) {
    SCOPED_TRACE(descendants);
    auto [ctx, cancel] = with_cancel(Context::background());
    // `exec` keeps the process id, so the number printed by `echo $$` is also that of the `sleep`
    // replacing the shell.
    ProcessOptions opts{.program = "sh",
                        .args = {"-c", "setsid sh -c 'echo $$; exec sleep 100' & wait"},
                        .out = Redirect::pipe()};
    opts.kill_descendants = descendants;
    auto p = Process::start(ctx, std::move(opts));
    ASSERT_TRUE(p);
    auto out = p->take_stdout();
    LineScanner sc(out->reader(Context::background()));
    ASSERT_TRUE(sc.scan());
    const pid_t tool = static_cast<pid_t>(std::stol(std::string(sc.line())));
    cancel();
    EXPECT_EQ(text_of(p->wait()), "signal: killed");
    if (descendants) {
      EXPECT_FALSE(sc.scan());
      EXPECT_FALSE(sc.err());
    } else {
      // Signal 0 delivers nothing and only checks that the process exists. The real kill that
      // follows is the cleanup, as nothing else would end this `sleep` early.
      EXPECT_EQ(::kill(tool, 0), 0) << "the tool outlived its parent's group";
      ::kill(tool, SIGKILL);
    }
  }
}

TEST(Process, ReadOfPipeEndsWithContext) {
  auto p = Process::start(Context::background(), {.program = "sleep", .args = {"100"}, .out = Redirect::pipe()});
  ASSERT_TRUE(p);
  auto out = p->take_stdout();
  auto [ctx, cancel] = with_cancel(Context::background());
  // The child never writes, so only the context can end this read. Cancellation may land before or
  // during it; the expected error is the same.
  auto reader = std::async(std::launch::async, [&] {
    char buf[16];
    return out->read(ctx, buf);
  });
  cancel();
  auto got = reader.get();
  EXPECT_TRUE(is(error_of(got), ErrCanceled));
}

// A reader that only waits while another thread reads: the wait neither consumes nor blocks
// once data or the end is there, and a context ends it.
TEST(Process, TryReadAndWaitReadable) {
  auto p = Process::start(Context::background(), {.program = "cat", .in = Redirect::pipe(), .out = Redirect::pipe()});
  ASSERT_TRUE(p);
  auto in = p->take_stdin();
  auto out = p->take_stdout();
  char buf[16];
  // `cat` has received no input yet, so the result is an empty optional, as distinct from the 0
  // that marks the end of the stream.
  auto none = out->try_read(buf);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto [ctx, cancel] = with_cancel(Context::background());
  auto waiter = std::async(std::launch::async, [&] { return out->wait_readable(ctx); });
  cancel();
  EXPECT_TRUE(is(error_of(waiter.get()), ErrCanceled));

  ASSERT_TRUE(in->write(Context::background(), "ab"));
  ASSERT_TRUE(out->wait_readable(Context::background()));
  ASSERT_TRUE(out->wait_readable(Context::background()));  // nothing was taken
  auto got = out->try_read(buf);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(std::string_view(buf, **got), "ab");

  in->close();
  ASSERT_TRUE(out->wait_readable(Context::background()));
  // With its input closed `cat` exits, and the read now yields an engaged optional holding 0.
  auto end = out->try_read(buf);
  ASSERT_TRUE(end && end->has_value());
  EXPECT_EQ(**end, 0u);
  EXPECT_TRUE(p->wait());
}

TEST(Process, StopEscalatesAfterGrace) {
  ManualClock clock;
  // Ignoring TERM in the shell is inherited by its sleep.
  auto p = Process::start(Context::background(),
                          {.program = "sh",
                           .args = {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"},
                           .out = Redirect::pipe(),
                           .clock = &clock});
  ASSERT_TRUE(p);
  auto out = p->take_stdout();
  LineScanner sc(out->reader(Context::background()));
  // Waiting for "ready" ensures the trap is installed; a SIGTERM sent earlier would end the shell
  // and the escalation would never be reached.
  ASSERT_TRUE(sc.scan());
  auto stopper = std::async(std::launch::async, [&] { p->stop(10s); });
  // The clock may move only once stop() has armed its grace timer. Advanced too early, the 10
  // seconds would already be past when the timer is set, and stop() would wait forever.
  await_timer(clock);
  EXPECT_FALSE(p->exited());
  clock.advance(10s);
  stopper.get();
  EXPECT_EQ(text_of(p->wait()), "signal: killed");

  // A program that honours TERM ends before the grace runs out.
  auto q = Process::start(Context::background(), {.program = "sleep", .args = {"100"}, .clock = &clock});
  ASSERT_TRUE(q);
  // Nobody advances the manual clock here, so the hour cannot run out: stop() returns only because
  // the program exited.
  q->stop(1h);
  EXPECT_EQ(text_of(q->wait()), "signal: terminated");
}

TEST(Process, WaitDelayBoundsDrainHeldByGrandchild) {
  ManualClock clock;
  std::string out;
  // The shell exits at once; its background sleep keeps standard output open.
  auto p = Process::start(Context::background(),
                          {.program = "sh",
                           .args = {"-c", "sleep 100 & echo $!"},
                           .out = Redirect::capture([&](std::string_view c) { out.append(c); }),
                           .wait_delay = 2s,
                           .clock = &clock});
  ASSERT_TRUE(p);
  auto waiter = std::async(std::launch::async, [&] { return p->wait(); });
  await_timer(clock);
  clock.advance(2s);
  auto st = waiter.get();
  // The shell itself exited with 0, which is why the expired delay becomes the result instead of
  // an exit status.
  EXPECT_TRUE(is(error_of(st), ErrWaitDelay));
  EXPECT_EQ(text_of(st), "exec: WaitDelay expired before I/O complete");
  // `$!` is the background sleep's process id, captured before the delay ran out.
  const int grandchild = std::stoi(out);
  // Success shows that wait() gave up on the pipe without killing the grandchild, and it also
  // cleans that process up.
  EXPECT_EQ(::kill(grandchild, SIGKILL), 0);

  // Combined output through 2>&1, drained in full when nothing holds the pipe.
  auto r = run({.program = "sh", .args = {"-c", "echo a; echo b >&2"}, .err = Redirect::to_stdout()});
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.out, "a\nb\n");
}

TEST(Process, RunCombinedOutputStatusDirAndEnv) {
  auto dir = make_temp_dir("", "run-combined-*");
  ASSERT_TRUE(dir);
  const std::string real = std::filesystem::canonical(*dir).string();
  // The script mixes both streams, so the expected text checks their order in the single pipe.
  // `$V` prints 2 because the later of the two V entries wins.
  const std::vector<std::string> argv = {"sh", "-c", "echo out; echo err >&2; echo \"$V\"; pwd; exit 3"};
  auto r = run_combined(Context::background(), argv, real, std::vector<std::string>{"V=1", "PATH=/usr/bin:/bin", "V=2"});
  EXPECT_EQ(r.output, "out\nerr\n2\n" + real + "\n");
  EXPECT_EQ(text_of(r.status), "exit status 3");
  ASSERT_TRUE(r.exit);
  EXPECT_EQ(r.exit->code, 3);
  ASSERT_NE(r.status.error().as<ExitStatus>(), nullptr);

  // Nothing ran: no exit, the start failure as the status.
  auto missing = run_combined(Context::background(), std::vector<std::string>{"malvoss-no-such-program"});
  EXPECT_EQ(text_of(missing.status), "exec: \"malvoss-no-such-program\": executable file not found in $PATH");
  EXPECT_FALSE(missing.exit);

  auto ok = run_combined(Context::background(), std::vector<std::string>{"true"});
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.exit->code, 0);

  // Hooks in a repository an agent wrote run under these commands: our tokens stay out.
  ::setenv("MALVOSS_AUTH_TOKEN", "secret-value", 1);
  // The "|" separates the two values, so "|1" means that the token is empty and X is set.
  const std::vector<std::string> show = {"sh", "-c", "echo \"${MALVOSS_AUTH_TOKEN}|${X}\""};
  auto plain = run_combined(Context::background(), show);
  const std::vector<std::string> extra = {"X=1"};
  auto with = run_combined(Context::background(), show, {}, environment_with(extra));
  ::unsetenv("MALVOSS_AUTH_TOKEN");
  EXPECT_EQ(plain.output, "|\n");
  EXPECT_EQ(with.output, "|1\n");
  std::filesystem::remove_all(*dir);
}

TEST(Process, RunCombinedKillsTheGroupWhenTheContextEnds) {
  auto dir = make_temp_dir("", "run-combined-*");
  ASSERT_TRUE(dir);
  const std::string mark = *dir + "/started";
  auto [ctx, cancel] = with_cancel(Context::background());
  // The grandchild holds the output pipe: the call returns only once the group is gone.
  auto waiter = std::async(std::launch::async, [&, ctx = ctx] {
    // "started" is written before the marker file appears, so it is in the pipe by the time of the
    // cancel. The subshell would print "late" if it outlived its sleep.
    const std::vector<std::string> argv = {"sh", "-c", "echo started; (sleep 100; echo late) & : > " + mark + "; wait"};
    return run_combined(ctx, argv);
  });
  while (!std::filesystem::exists(mark)) std::this_thread::yield();
  cancel();
  auto r = waiter.get();
  EXPECT_EQ(text_of(r.status), "signal: killed");
  // The absence of "late" confirms that the background subshell was killed too, not only the shell
  // that started it.
  EXPECT_EQ(r.output, "started\n");
  std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace malvoss::platform
