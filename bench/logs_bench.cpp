// Records per second written to a file in the "std" layout, beside spdlog's asynchronous file
// logger writing a record of the same shape, and the cost of a call at a disabled level.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/logs/logs.hpp"
#include "core/logs/rotating_file.hpp"
#include "platform/time/time.hpp"

#ifdef MALVOSS_HAVE_SPDLOG
#include <spdlog/async.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

using namespace std::chrono_literals;
namespace logs = malvoss::core::logs;
namespace fs = std::filesystem;

constexpr int kMaxMegabytes = 64;  // both loggers rotate at this size, keeping one backup

// The run's files, removed at exit: a run writes a few hundred MB. The removal is registered
// before the first logger exists, so it runs after the loggers are destroyed.
// (The path is never destroyed, so the removal still has it.)
const fs::path& scratch_dir() {
  static const fs::path* dir = [] {
    auto* d = new fs::path(fs::temp_directory_path() / ("malvoss-logs-bench-" + std::to_string(::getpid())));
    fs::create_directories(*d);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch_dir(), ec);
    });
    return d;
  }();
  return *dir;
}

fs::path scratch(const std::string& name) { return scratch_dir() / name; }

logs::Logger file_logger(logs::Level level) {
  static auto file = [] {
    logs::RotatingFileSettings s;
    s.filename = scratch("malvoss.log").string();
    s.maxsize = kMaxMegabytes;
    s.maxbackups = 1;
    return std::make_shared<logs::RotatingFile>(s);
  }();
  return logs::Logger({logs::Output{logs::Layout::Std, level, file, malvoss::platform::local_location()}},
                      malvoss::platform::system_clock())
      .with("module", "malvoss-server", "logger", "access");
}

void BM_StdLayoutToFile(benchmark::State& state) {
  static const logs::Logger logger = file_logger(logs::Level::Info);
  std::int64_t i = 0;
  for (auto _ : state) {
    logger.infow("request served", "path", "/v1/tasks", "status", 200, "elapsed", 12ms, "seq", ++i);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdLayoutToFile)->Threads(1)->Threads(4)->UseRealTime();

void BM_StdLayoutPrintfToFile(benchmark::State& state) {
  static const logs::Logger logger = file_logger(logs::Level::Info);
  std::int64_t i = 0;
  for (auto _ : state) logger.infof("request {} served with {} in {}", "/v1/tasks", 200, ++i);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdLayoutPrintfToFile)->Threads(1)->UseRealTime();

void BM_DisabledLevel(benchmark::State& state) {
  static const logs::Logger logger = file_logger(logs::Level::Info);
  std::int64_t i = 0;
  for (auto _ : state) {
    logger.debugw("request served", "path", "/v1/tasks", "seq", ++i);
    logger.debugf("request {} served", ++i);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_DisabledLevel);

void BM_EncodeStd(benchmark::State& state) {
  std::string out;
  std::source_location where = std::source_location::current();
  auto fields = logs::make_fields("path", "/v1/tasks", "status", 200, "elapsed", 12ms);
  auto tz = malvoss::platform::local_location();
  for (auto _ : state) {
    out.clear();
    logs::Entry e{logs::Level::Info, std::chrono::system_clock::now(), "", &where, "request served"};
    logs::encode_record(out, logs::Layout::Std, tz, e, R"(,"module":"malvoss-server")", fields);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeStd);

#ifdef MALVOSS_HAVE_SPDLOG
// spdlog's asynchronous logger: the caller enqueues, one background thread formats and writes.
std::shared_ptr<spdlog::logger> spdlog_logger() {
  static auto logger = [] {
    spdlog::init_thread_pool(8192, 1);
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(scratch("spdlog.log").string(),
                                                                       kMaxMegabytes * 1024 * 1024, 1);
    auto l = std::make_shared<spdlog::async_logger>("bench", sink, spdlog::thread_pool(),
                                                    spdlog::async_overflow_policy::block);
    // The same record shape as the "std" layout.
    l->set_pattern(R"({"lvl":"%^%L%$","ts":"%Y-%m-%dT%H:%M:%S.%e%z","caller":"%s:%#","msg":%v})");
    return l;
  }();
  return logger;
}

void BM_SpdlogAsyncFile(benchmark::State& state) {
  static const auto logger = spdlog_logger();
  std::int64_t i = 0;
  for (auto _ : state) {
    SPDLOG_LOGGER_INFO(logger,
                       R"("request served","module":"malvoss-server","logger":"access","path":"{}","status":{},)"
                       R"("elapsed":{},"seq":{}}})",
                       "/v1/tasks", 200, 0.012, ++i);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogAsyncFile)->Threads(1)->Threads(4)->UseRealTime();
#endif

}  // namespace
