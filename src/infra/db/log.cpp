#include "infra/db/log.hpp"

#include <memory>
#include <mutex>

namespace malvoss::infra::db {
namespace {

std::mutex sink_mu;
std::shared_ptr<const WarnSink> sink;

}  // namespace

void set_warn_sink(WarnSink next) {
  auto p = next ? std::make_shared<const WarnSink>(std::move(next)) : nullptr;
  std::lock_guard lk(sink_mu);
  sink = std::move(p);
}

void warn_context(const platform::Context& ctx, const std::string& message) {
  std::shared_ptr<const WarnSink> s;
  {
    std::lock_guard lk(sink_mu);
    s = sink;
  }
  if (s) (*s)(ctx, message);
}

}  // namespace malvoss::infra::db
