#include "worker/skillstate/repository_lock.hpp"

#include <map>
#include <memory>
#include <string>

#include "platform/fs/paths.hpp"
#include "platform/text/text.hpp"

namespace malvoss::worker::skillstate {

namespace {

// Leaked on purpose: repositories may be used by threads still running at process exit.
struct LockTable {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
  std::mutex fallback;
};

LockTable& lock_table() {
  static auto* t = new LockTable;
  return *t;
}

}  // namespace

std::mutex& skill_repository_lock(std::string_view root) {
  auto& t = lock_table();
  auto trimmed = platform::trim_space(root);
  if (trimmed.empty()) return t.fallback;
  auto abs = platform::filepath::abs(trimmed);
  if (!abs) return t.fallback;
  std::lock_guard lk(t.mu);
  auto& slot = t.locks[*abs];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace malvoss::worker::skillstate
