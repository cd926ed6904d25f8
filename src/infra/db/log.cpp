/*
 * Keeps one process-wide warning sink behind a mutex; each warning takes its own reference to the
 * current sink and calls it after releasing the lock.
 */
#include "infra/db/log.hpp"

#include <memory>
#include <mutex>

#include "core/logs/logs.hpp"

namespace malvoss::infra::db {
namespace {

std::mutex sink_mu;
// By default warnings go to the logger the request's Context carries.
std::shared_ptr<const WarnSink> sink = std::make_shared<const WarnSink>(
    [](const platform::Context& ctx, const std::string& message) { core::logs::warn_contextf(ctx, "{}", message); });

}  // namespace

void set_warn_sink(WarnSink next) {
  auto p = next ? std::make_shared<const WarnSink>(std::move(next)) : nullptr;
  std::lock_guard lk(sink_mu);
  sink = std::move(p);
}

void warn_context(const platform::Context& ctx, const std::string& message) {
  // Holding a reference keeps a replaced sink alive until this call ends, and a sink may itself
  // set a sink or warn without deadlock.
  std::shared_ptr<const WarnSink> s;
  {
    std::lock_guard lk(sink_mu);
    s = sink;
  }
  if (s) (*s)(ctx, message);
}

}  // namespace malvoss::infra::db
