/*
 * Drops debug records unless a sink is installed, then passes the rest to that sink or formats
 * them to standard error. A mutex-guarded shared pointer holds the sink; an atomic flag beside it
 * lets the level check run without the lock.
 */
#include "infra/mq/log.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace malvoss::infra::mq::log {
namespace {

using Sink = std::function<void(Level, std::string_view)>;

std::mutex g_mu;
std::shared_ptr<const Sink> g_sink;  // guarded by g_mu
std::atomic<bool> g_capturing{false};

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "?";
}

}  // namespace

bool enabled(Level level) noexcept {
  return level >= Level::Info || g_capturing.load(std::memory_order_relaxed);
}

void write(const platform::Context&, Level level, std::string_view text) {
  std::shared_ptr<const Sink> sink;
  {
    // Just the pointer copy happens under the lock: a sink may itself log without deadlocking, and
    // the copy keeps it alive through the call.
    std::lock_guard lk(g_mu);
    sink = g_sink;
  }
  if (sink) {
    (*sink)(level, text);
    return;
  }
  // One write per record, so concurrent records do not interleave.
  std::string line = fmt::format("{} mq: {}\n", level_name(level), text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void set_sink_for_testing(std::function<void(Level, std::string_view)> sink) {
  std::lock_guard lk(g_mu);
  g_sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  g_capturing.store(g_sink != nullptr, std::memory_order_relaxed);
}

}  // namespace malvoss::infra::mq::log
