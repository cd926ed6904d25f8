// The Claude Code runtime, each figure beside its floor or anchor in the same run:
//   - ParseVsBoostPaired/<corpus>: stream-JSON lines through parse_claude_line_events (Go-strict
//     record decoding, text message ids, tool events with their raw JSON) against a bare
//     boost::json::parse of the same lines, alternating; counters give both MB/s and the ratio. Corpus 0: a turn's text deltas and assistant
//     lines (the recorded CLI's lines with other texts); corpus 1: tool results of 1, 2 and 3.5 MiB
//     as the CLI's Read tool gives them (numbered source lines: tabs, line ends, quotes, <>&);
//   - TurnVsCliAlonePaired: one Claude Code turn through the Executor (files, process, readers,
//     driver) against the same command line run alone with its output to /dev/null, both at
//     the same fake provider, alternating; counters give each side's mean and the ratio.
// Log records are off (warn level): a run's info lines measure the log sink.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/runtime/claude/claude.hpp"
#include "agent/runtime/claude/stream.hpp"
#include "agent/runtime/process/env.hpp"
#include "core/logs/logs.hpp"
#include "platform/process/process.hpp"
#include "testing/fake_llm.hpp"
#include "testing/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace agent = malvoss::agent;
namespace claude = malvoss::agent::runtime::claude;
namespace cli = malvoss::agent::runtime::cli;
namespace logs = malvoss::core::logs;
using malvoss::platform::Context;
using Clock = std::chrono::steady_clock;

const fs::path kRepo = fs::path(__FILE__).parent_path().parent_path();
const fs::path kTestdata = kRepo / "src/agent/runtime/claude/testdata";
const fs::path kClaude = kRepo / "testing/node_modules/.bin/claude";

struct Quiet {
  Quiet() { logs::set_level(logs::Level::Warn); }
} quiet;

std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string with_text(std::string line, std::string_view from, std::string_view to) {
  const auto at = line.find(from);
  if (at == std::string::npos) std::abort();
  return line.replace(at, from.size(), to);
}

// A long answer as the recorded CLI streams it: deltas, then the whole assistant line.
std::vector<std::string> delta_corpus() {
  const auto recorded = read_lines(kTestdata / "bash.jsonl");
  std::string delta, assistant;
  for (const auto& l : recorded) {
    if (delta.empty() && l.find("\"text_delta\"") != std::string::npos) delta = l;
    if (l.find("\"type\":\"assistant\"") != std::string::npos && l.find("\"type\":\"text\"") != std::string::npos)
      assistant = l;
  }
  const std::string first = "The marker is a";
  std::vector<std::string> out(recorded.begin(), recorded.end());
  for (int message = 0; message < 40; ++message) {
    std::string whole;
    for (int i = 0; i < 100; ++i) {
      const std::string part = "word" + std::to_string(i) + " of a \\\"streamed\\\" answer, part " +
                               std::to_string(message) + ". ";
      whole += part;
      out.push_back(with_text(delta, first, part));
    }
    out.push_back(with_text(assistant, "The marker is agent-marker-42.", whole));
  }
  return out;
}

// What the CLI's Read tool returns for source files: numbered lines ("     1\t..."), here of this
// repository's own sources.
std::string source_text(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 4096);
  int n = 0;
  while (out.size() < bytes) {
    for (const auto& e : fs::recursive_directory_iterator(kRepo / "src/platform")) {
      if (e.path().extension() != ".cpp") continue;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line) && out.size() < bytes;) {
        char num[16];
        std::snprintf(num, sizeof num, "%6d\t", ++n);
        out += num;
        out += line;
        out += '\n';
      }
      if (out.size() >= bytes) break;
    }
  }
  out.resize(bytes);
  return out;
}

std::vector<std::string> tool_result_corpus() {
  std::vector<std::string> out;
  int n = 0;
  // 3.5 MiB: with its escapes the line stays under the CLI reader's 4 MiB.
  for (const std::size_t size : {std::size_t(1) << 20, std::size_t(2) << 20, (std::size_t(7) << 20) / 2}) {
    const std::string id = "toolu_" + std::to_string(++n);
    out.push_back(boost::json::serialize(boost::json::object{
        {"type", "assistant"},
        {"message",
         {{"id", "msg_1"},
          {"role", "assistant"},
          {"content", boost::json::array{{{"type", "tool_use"}, {"id", id}, {"name", "Read"},
                                          {"input", {{"file_path", "/w/src/big.cpp"}}}}}}}}}));
    out.push_back(boost::json::serialize(boost::json::object{
        {"type", "user"},
        {"message",
         {{"role", "user"},
          {"content", boost::json::array{{{"tool_use_id", id},
                                          {"type", "tool_result"},
                                          {"content", source_text(size)},
                                          {"is_error", false}}}}}},
        {"session_id", "3488f8a4-8948-4dde-9160-f8dfb56b981f"}}));
  }
  return out;
}

const std::vector<std::string>& corpus(int which) {
  static const std::vector<std::string> deltas = delta_corpus();
  static const std::vector<std::string> results = tool_result_corpus();
  return which == 0 ? deltas : results;
}

std::int64_t bytes_of(const std::vector<std::string>& lines) {
  std::int64_t n = 0;
  for (const auto& l : lines) n += static_cast<std::int64_t>(l.size()) + 1;
  return n;
}

std::size_t parse_ours(const std::vector<std::string>& lines) {
  claude::ClaudeStreamState st;
  std::size_t events = 0;
  for (const auto& l : lines) {
    auto evs = claude::parse_claude_line_events(l, st);
    events += evs.size();
    benchmark::DoNotOptimize(evs.data());
  }
  return events;
}

void parse_floor(const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    auto v = boost::json::parse(l);
    benchmark::DoNotOptimize(&v);
  }
}

// Alternating passes over the same lines, so that load on the shared machine falls on both.
void ParseVsBoostPaired(benchmark::State& state) {
  const auto& lines = corpus(static_cast<int>(state.range(0)));
  Clock::duration ours{}, floor{};
  std::size_t events = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    events += parse_ours(lines);
    auto t1 = Clock::now();
    parse_floor(lines);
    auto t2 = Clock::now();
    ours += t1 - t0;
    floor += t2 - t1;
  }
  const double mb = static_cast<double>(state.iterations()) * static_cast<double>(bytes_of(lines)) / 1e6;
  state.counters["ours_MBps"] = mb / std::chrono::duration<double>(ours).count();
  state.counters["floor_MBps"] = mb / std::chrono::duration<double>(floor).count();
  state.counters["ratio"] = std::chrono::duration<double>(floor).count() / std::chrono::duration<double>(ours).count();
  state.counters["events_per_pass"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}

BENCHMARK(ParseVsBoostPaired)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// ---- a whole turn ----

struct Turn {
  malvoss::testing::FakeLlm llm;
  malvoss::testing::TempDir tmp = *malvoss::testing::TempDir::create("claudebench");
  agent::ExecutionRequest req;
  std::shared_ptr<agent::Executor> executor;
  std::vector<std::string> alone_args;
  std::vector<std::string> alone_env;
  fs::path prompt_file = tmp / "prompt.jsonl";

  Turn() {
    llm.on_chat([](const auto&) { return malvoss::testing::FakeTurn::say("Hello from the bench."); });
    for (const char* d : {"home", "task", "work"}) fs::create_directories(tmp / d);
    ::setenv("HOME", (tmp / "home").c_str(), 1);
    req.execution_id = "bench";
    req.runtime = "claude";
    req.prompt = "Say hello.";
    req.model = {.model = "fake-model", .api_key = "bench-key", .base_url = llm.root_url() + "/v1"};
    req.policy.permission_mode = "bypass";
    req.filesystem.work_dir = (tmp / "work").string();
    req.filesystem.task_dir = (tmp / "task").string();
    req.extra_env = {"HOME=" + (tmp / "home").string(), "XDG_CONFIG_HOME=" + (tmp / "home/.config").string(),
                     "DISABLE_AUTOUPDATER=1", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"};
    auto rt = claude::new_runtime(kClaude.string(), {});
    auto registry = std::make_shared<agent::Registry>();
    registry->register_runtime("claude", *rt);
    executor = std::make_shared<agent::Executor>(registry);

    // The same command line, files and environment, for the CLI run alone.
    cli::InvocationRequest inv;
    inv.model = req.model;
    inv.permission_mode = req.policy.permission_mode;
    alone_args = claude::build_args(inv);
    const auto settings = (tmp / "home/.claude/settings.tovrin.alone.json").string();
    if (!claude::write_tovrin_settings(settings, claude::build_tovrin_settings(inv))) std::abort();
    alone_args.insert(alone_args.end(), {"--settings", settings});
    alone_env = malvoss::agent::runtime::process::build_run_env(malvoss::agent::runtime::process::build_base_env(),
                                                                req.extra_env);
    alone_env.push_back("CLAUDE_CONFIG_DIR=" + req.filesystem.task_dir);
    if (::geteuid() == 0) alone_env.push_back("IS_SANDBOX=1");
    std::ofstream(prompt_file) << claude::build_stream_user_message(req.prompt) << "\n";
  }

  void ours() {
    auto r = executor->execute(Context::background(), req, nullptr);
    if (!r || r->message != "Hello from the bench.") {
      std::fprintf(stderr, "turn: %s\n", r ? r->message.c_str() : r.error().message().c_str());
      std::abort();
    }
  }

  void alone() {
    const int in = ::open(prompt_file.c_str(), O_RDONLY | O_CLOEXEC);
    malvoss::platform::ProcessOptions o;
    o.program = kClaude.string();
    o.args = alone_args;
    o.env = alone_env;
    o.dir = req.filesystem.work_dir;
    o.in = malvoss::platform::Redirect::fd(in);
    auto p = malvoss::platform::Process::start(Context::background(), std::move(o));
    ::close(in);
    if (!p || !p->wait()) std::abort();
  }
};

void TurnVsCliAlonePaired(benchmark::State& state) {
  if (!fs::exists(kClaude)) {
    state.SkipWithError("run scripts/setup.sh (npm install in testing/)");
    return;
  }
  Turn turn;
  turn.ours();  // warm both
  turn.alone();
  Clock::duration ours{}, alone{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    turn.ours();
    auto t1 = Clock::now();
    turn.alone();
    auto t2 = Clock::now();
    ours += t1 - t0;
    alone += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = std::chrono::duration<double, std::milli>(ours).count() / n;
  state.counters["alone_ms"] = std::chrono::duration<double, std::milli>(alone).count() / n;
  state.counters["ratio"] = std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(alone).count();
}

BENCHMARK(TurnVsCliAlonePaired)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
