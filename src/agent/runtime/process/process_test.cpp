/*
 * Runs real shell children and in-memory readers against the process handle and the line scan.
 * Each child has a collector thread that waits for its exit and then fires the done signal on
 * which stop() blocks. A manual clock controls the grace, so the tests decide when it runs out
 * instead of sleeping through it.
 */
#include "agent/runtime/process/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/sync.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/process/process.hpp"

namespace malvoss::agent::runtime::process {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::ManualClock;

// Running, as opposed to gone or a zombie nobody has collected yet.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The command name stands in parentheses and may itself contain ")", so the last one is
  // searched. In "42 (sh) S 1" it is at index 6 and the state letter at 8.
  const auto close = text.rfind(')');
  // For a process that is gone the file can't be opened, the text stays empty and the answer is
  // false.
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  return state != 'Z' && state != 'X';
}

// A SIGKILL to a group lands at once, but the kernel takes a moment to tear a process down.
bool gone_soon(pid_t pid) {
  // At most 2000 sleeps of 1 ms, so a process that never goes away fails the test after a few
  // seconds instead of hanging it.
  for (int i = 0; i < 2000 && running(pid); ++i) std::this_thread::sleep_for(1ms);
  return !running(pid);
}

// Returns once stop() has put its grace timer on the clock. Advancing before that would move the
// time while nothing is waiting for it.
void await_timer(const ManualClock& clock) {
  while (clock.pending() == 0) std::this_thread::yield();
}

// A started child, its collector thread and the done signal the collector fires.
struct Child {
  std::shared_ptr<platform::Process> proc;
  std::shared_ptr<platform::Signal> done = std::make_shared<platform::Signal>();
  std::optional<platform::PipeReader> out;
  std::thread collector;

  Child() = default;
  Child(Child&&) = default;
  static Child start(std::string script, platform::Clock* clock) {
    Child c;
    auto p = platform::Process::start(
        Context::background(),
        {.program = "sh", .args = {"-c", std::move(script)}, .out = platform::Redirect::pipe(), .clock = clock});
    EXPECT_TRUE(p) << p.error().message();
    c.proc = std::make_shared<platform::Process>(std::move(*p));
    c.out = c.proc->take_stdout();
    // The thread captures copies of the pointers, not the Child, which is moved out on return. The
    // signal fires after wait(), so whoever sees it can read the exit status.
    c.collector = std::thread([proc = c.proc, done = c.done] {
      (void)proc->wait();
      done->fire();
    });
    return c;
  }
  ~Child() {
    // A moved-from Child has no thread to join. Otherwise this blocks until the program has
    // exited, since destroying a joinable std::thread terminates the process.
    if (collector.joinable()) collector.join();
  }
};

TEST(CmdProcess, StopReachesTheGroupAfterTheGrace) {
  ManualClock clock;
  // The shell ignores TERM, and so does the sleep it leaves behind as a grandchild.
  Child c = Child::start("trap '' TERM; sleep 1000 & echo $!; wait", &clock);
  // The trap is set before the pid is printed, so once this line arrives TERM is already ignored
  // and stop() can't win a race against the shell's setup.
  platform::LineScanner lines(c.out->reader(Context::background()));
  ASSERT_TRUE(lines.scan());
  const pid_t grandchild = std::stoi(std::string(lines.line()));
  const pid_t child = c.proc->pid();

  CmdProcess handle(c.proc, c.done);
  EXPECT_EQ(handle.pid(), child);
  auto first = std::async(std::launch::async, [&] { return handle.stop(); });
  await_timer(clock);
  EXPECT_TRUE(handle.stop()) << "a second stop returns at once";
  EXPECT_TRUE(running(child));
  EXPECT_TRUE(running(grandchild)) << "TERM is ignored: still running within the grace";

  clock.advance(kStopGrace);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(c.done->fired()) << "stop waits until the exit was collected";
  // The grandchild is not collected by this test's thread, so its end is polled for rather than
  // expected at once.
  EXPECT_TRUE(gone_soon(grandchild));
  EXPECT_EQ(c.proc->exit_status()->signal, SIGKILL);
}

TEST(CmdProcess, ExitedChildOrNoneReturnsAtOnce) {
  ManualClock clock;
  Child c = Child::start("exit 0", &clock);
  ASSERT_TRUE(c.done->wait(Context::background()));
  CmdProcess handle(c.proc, c.done);
  auto stopped = std::async(std::launch::async, [&] { return handle.stop(); });
  // Nobody advances the manual clock here, so a stop() that entered the grace would never finish;
  // the real-time bound turns that into a failure.
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "stop waited on the grace for an exited child";
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(clock.pending(), 0u);

  CmdProcess none(nullptr, nullptr);
  EXPECT_EQ(none.pid(), 0);
  EXPECT_TRUE(none.stop());
}

// Hands out at most `chunk` bytes per read, and 0 at the end. With 7, the first line of the test
// below arrives as its seven visible characters, and its "\r\n" only with the next read. The
// position is shared, so copies of the function continue where the last one stopped.
platform::ReadFn reader_of(std::string text, std::size_t chunk = 7) {
  auto data = std::make_shared<std::string>(std::move(text));
  auto pos = std::make_shared<std::size_t>(0);
  return [data, pos, chunk](std::span<char> buf) -> platform::Result<std::size_t> {
    const std::size_t n = std::min({buf.size(), chunk, data->size() - *pos});
    std::memcpy(buf.data(), data->data() + *pos, n);
    *pos += n;
    return n;
  };
}

std::vector<std::string> collect(ScanResult& result, platform::ReadFn read, int stop_after = -1) {
  std::vector<std::string> lines;
  result = scan_json_lines(std::move(read), [&](std::string_view line) {
    lines.emplace_back(line);
    // The line is stored before the decision: with stop_after 2 the second line is kept and the
    // third is not visited. A negative value never stops.
    return stop_after < 0 || static_cast<int>(lines.size()) < stop_after;
  });
  return lines;
}

TEST(ScanJsonLines, LinesAndWhyTheScanStopped) {
  ScanResult r;
  EXPECT_EQ(collect(r, reader_of("{\"a\":1}\r\n\n{\"b\":2}")), (std::vector<std::string>{"{\"a\":1}", "", "{\"b\":2}"}));
  EXPECT_EQ(r.end, ScanEnd::end);
  EXPECT_FALSE(r.err);

  EXPECT_EQ(collect(r, reader_of("1\n2\n3\n"), 2).size(), 2u);
  EXPECT_EQ(r.end, ScanEnd::visitor);

  const platform::Error broken = platform::Error::make("read |0: input/output error");
  bool sent = false;
  // The first read delivers a whole line and the second fails, so the error comes after good data.
  collect(r, [&](std::span<char> buf) -> platform::Result<std::size_t> {
    if (sent) return platform::fail(broken);
    sent = true;
    buf[0] = 'x';
    buf[1] = '\n';
    return 2;
  });
  EXPECT_EQ(r.end, ScanEnd::read_error);
  EXPECT_TRUE(r.err && r.err->same(broken));

  // A line that fills the buffer exactly together with its "\n" is delivered.
  const std::string fits(kJsonLineLimits.max - 1, 'x');
  // 4194303 characters and the "\n" make 4194304 bytes, exactly the limit; "next" shows that the
  // scan goes on afterwards.
  auto lines = collect(r, reader_of(fits + "\nnext\n", 1 << 20));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), fits.size());
  EXPECT_EQ(r.end, ScanEnd::end);
}

TEST(ScanJsonLines, TooLongLineStopsAndTheWriterStillExits) {
  // One byte more than fits, then more output than a pipe holds.
  Child c = Child::start(
      "head -c 4194304 /dev/zero | tr '\\000' x; echo; echo after; head -c 1048576 /dev/zero | tr '\\000' y; echo",
      nullptr);
  auto read = c.out->reader(Context::background());
  ScanResult r;
  // `read` is passed as a copy, which leaves the test its own function for draining the same pipe
  // below.
  auto lines = collect(r, read);
  EXPECT_TRUE(lines.empty()) << "the lines after the long one are not read";
  EXPECT_EQ(r.end, ScanEnd::line_too_long);
  EXPECT_TRUE(r.err && r.err->is(platform::ErrTooLong));
  discard_rest(read);
  auto [bounded, cancel] = platform::with_timeout(Context::background(), 60s);
  ASSERT_TRUE(c.done->wait(bounded)) << "the writer blocked on a full pipe";
  EXPECT_EQ(c.proc->exit_status()->code, 0);
}

}  // namespace
}  // namespace malvoss::agent::runtime::process
