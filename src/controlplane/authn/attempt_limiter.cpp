/*
 * Counts attempts per key in a mutex-guarded map and refuses those over the limit. An attempt is
 * charged before its outcome is known, so a caller follows allow with succeed once the attempt
 * works out; otherwise the charge stays until the window ends.
 */
#include "controlplane/authn/attempt_limiter.hpp"

namespace malvoss::controlplane::authn {

std::pair<int, platform::TimePoint> claim_attempt_count(const AttemptWindow& window, platform::TimePoint now,
                                                        platform::Duration length) {
  if (window.start != platform::TimePoint{} && length.count() > 0 && now - window.start < length) {
    return {window.count, window.start};
  }
  return {0, now};
}

bool AttemptLimiter::allow(std::string_view key, platform::TimePoint now) {
  if (key.empty() || limit_ <= 0) return true;
  std::lock_guard lk(mu_);
  // Pruning has to come before the lookup, since erasing an entry would invalidate the iterator
  // held in `it`.
  prune_locked(now);
  auto it = windows_.find(key);
  const auto [count, start] = claim_attempt_count(it == windows_.end() ? AttemptWindow{} : it->second, now, window_);
  if (count >= limit_) return false;
  if (it == windows_.end()) it = windows_.emplace(std::string(key), AttemptWindow{}).first;
  // Storing the returned start keeps a running window's beginning, so later attempts don't prolong
  // it.
  it->second = AttemptWindow{count + 1, start};
  return true;
}

void AttemptLimiter::succeed(std::string_view key) {
  if (key.empty()) return;
  std::lock_guard lk(mu_);
  auto it = windows_.find(key);
  if (it == windows_.end()) return;
  // A count of 1 drops the entry; 2 becomes 1 with the same start.
  if (it->second.count < 2) {
    windows_.erase(it);
  } else {
    --it->second.count;
  }
}

std::size_t AttemptLimiter::windows() const {
  std::lock_guard lk(mu_);
  return windows_.size();
}

void AttemptLimiter::prune_locked(platform::TimePoint now) {
  if (windows_.size() < kPruneAt) return;
  const platform::TimePoint cutoff = now - window_;
  std::erase_if(windows_, [&](const auto& kv) { return kv.second.start < cutoff; });
}

}  // namespace malvoss::controlplane::authn
