#include "worker/identity/repo_lock.hpp"

#include <string>

#include "platform/fs/paths.hpp"
#include "platform/text/text.hpp"

namespace malvoss::worker::identity {

namespace {

// Leaked on purpose: git sequences may still run on other threads at process exit.
platform::KeyedMutex& repo_locks() {
  static auto* m = new platform::KeyedMutex;
  return *m;
}

}  // namespace

platform::Result<platform::KeyedMutex::Guard> repo_lock(const platform::Context& ctx, std::string_view path) {
  std::string key(platform::trim_space(path));
  if (auto abs = platform::filepath::abs(key)) key = std::move(*abs);
  return repo_locks().lock(ctx, key);
}

}  // namespace malvoss::worker::identity
