// The node tools beside their floors, in one run:
//   terminal `true`            vs  platform::Process start + wait of `bash -c true`
//   read (limit 200) of 100,000 lines  vs  a getline loop counting the same file
//   check_dangerous_command of a 1 KiB command (every pattern tried: it is allowed)
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fs/files.hpp"
#include "platform/process/process.hpp"
#include "tools/node/node_tools.hpp"
#include "tools/node/security/security.hpp"

namespace {

using namespace malvoss;

// A workspace root in a temp dir with a 100,000-line file, set up once for the whole run.
struct Fixture {
  std::string root;
  std::string big;
  Fixture() {
    root = platform::make_temp_dir("", "node-tools-bench-*").value();
    ::setenv("MALVOSS_WORKSPACE_ROOT", root.c_str(), 1);
    big = root + "/big.txt";
    // The stream closes when the constructor returns, so the file is complete before a caller of
    // fixture() can read it.
    std::ofstream f(big);
    for (int i = 1; i <= 100000; ++i) f << "line " << i << " of a file that an agent reads in windows\n";
  }
  ~Fixture() { std::filesystem::remove_all(root); }
};

// Built on the first call and destroyed at normal exit, so a run filtered to benchmarks that never
// call it writes no file.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_TerminalTrue(benchmark::State& state) {
  // Called for its effect alone: the workspace root must be in the environment before the tool
  // executes.
  fixture();
  const tools::node::NodeShellTool tool;
  const auto ctx = platform::Context::background();
  for (auto _ : state) {
    auto r = tool.execute(ctx, R"({"command":"true"})");
    // No break is needed: SkipWithError ends the loop at its next check, and the rest of the body
    // touches only r, which exists on failure too.
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
// The work happens in a child process, whose CPU time is not charged to this thread, so wall time
// is the measure.
BENCHMARK(BM_TerminalTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FloorProcessBashTrue(benchmark::State& state) {
  const auto ctx = platform::Context::background();
  for (auto _ : state) {
    // Options are built anew each time because start takes them by move; that cost is part of the
    // floor.
    platform::ProcessOptions opts;
    opts.program = "bash";
    opts.args = {"-c", "true"};
    auto p = platform::Process::start(ctx, std::move(opts));
    if (!p) {
      state.SkipWithError(p.error().message().c_str());
      // Unlike in the tool's loop, the break is required: wait() below would go through a result
      // that holds no process.
      break;
    }
    auto s = p->wait();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FloorProcessBashTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The two above in alternation, so that a busy machine weighs on both alike: counters give the
// mean microseconds of each and their ratio.
void BM_TerminalVsFloorPaired(benchmark::State& state) {
  fixture();
  const tools::node::NodeShellTool tool;
  const auto ctx = platform::Context::background();
  using Clock = std::chrono::steady_clock;
  Clock::duration tool_time{}, floor_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    platform::ProcessOptions opts;
    opts.program = "bash";
    opts.args = {"-c", "true"};
    auto p = platform::Process::start(ctx, std::move(opts));
    if (!p) {
      state.SkipWithError(p.error().message().c_str());
      break;
    }
    (void)p->wait();
    // One reading ends the floor's span and starts the tool's, so no time between the two is lost.
    const auto t1 = Clock::now();
    auto r = tool.execute(ctx, R"({"command":"true"})");
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(r);
    floor_time += t1 - t0;
    tool_time += t2 - t1;
  }
  // Totals are divided by the iterations, so the ratio compares means: 100 iterations with 150 ms
  // of floor and 180 ms of tool give 1500 µs, 1800 µs and 1.2.
  const double n = static_cast<double>(state.iterations());
  const double tool_us = std::chrono::duration<double, std::micro>(tool_time).count() / n;
  const double floor_us = std::chrono::duration<double, std::micro>(floor_time).count() / n;
  state.counters["terminal_us"] = tool_us;
  state.counters["floor_us"] = floor_us;
  state.counters["ratio"] = tool_us / floor_us;
}
// The library's own time column covers both halves of an iteration together; only the counters
// tell them apart.
BENCHMARK(BM_TerminalVsFloorPaired)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Read200Of100kLines(benchmark::State& state) {
  fixture();
  const tools::node::NodeFileReadTool tool;
  const auto ctx = platform::Context::background();
  for (auto _ : state) {
    // The path is relative to the workspace root, and about half of the file lies before the
    // window.
    auto r = tool.execute(ctx, R"({"path":"big.txt","offset":50000,"limit":200})");
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Read200Of100kLines)->Unit(benchmark::kMicrosecond);

void BM_FloorGetlineCount(benchmark::State& state) {
  // Taking the path before the loop keeps the fixture's setup out of the timing.
  const std::string path = fixture().big;
  for (auto _ : state) {
    // Opened again each iteration so that every count starts at the first line; the open is timed
    // too.
    std::ifstream in(path);
    std::string line;
    std::int64_t n = 0;
    while (std::getline(in, line)) ++n;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_FloorGetlineCount)->Unit(benchmark::kMicrosecond);

void BM_CheckDangerousCommand1KiB(benchmark::State& state) {
  std::string cmd = "cd project && ";
  while (cmd.size() < 1024) cmd += "grep -rn 'needle' src/ | sort | uniq -c | head -n 20; ";
  // The prefix has 14 characters and each repeat 54, so 19 repeats reach 1040 and the cut drops
  // 16, ending in "uniq -" with the quotes still balanced.
  cmd.resize(1024);
  // A blocked command would not stand for the full scan; skipping before the loop makes it run
  // zero iterations.
  if (!tools::node::security::check_dangerous_command(cmd).approved) state.SkipWithError("blocked");
  for (auto _ : state) benchmark::DoNotOptimize(tools::node::security::check_dangerous_command(cmd));
  // The 1024 must match the size given to cmd above, or the reported bytes per second are wrong.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_CheckDangerousCommand1KiB);

}  // namespace
