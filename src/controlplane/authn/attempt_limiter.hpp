// Failure bounds per key in fixed windows: every attempt counts when it starts, a success is
// taken back, and the attempt after `limit` failures within one window is refused. A window
// lasts `window` from its first attempt. The browser API holds one limiter each for logins,
// registrations and claims; the agent gateway's claim codes reuse the same window rule.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/clock.hpp"

namespace malvoss::controlplane::authn {

struct AttemptWindow {
  int count = 0;
  platform::TimePoint start{};  // the epoch: no window yet
};

// The count and start of the window current at `now`: the stored one while `now - start` is
// shorter than `length`, else a fresh window (0, now).
std::pair<int, platform::TimePoint> claim_attempt_count(const AttemptWindow& window, platform::TimePoint now,
                                                        platform::Duration length);

class AttemptLimiter {
 public:
  // Windows are pruned only once this many keys have one.
  static constexpr std::size_t kPruneAt = 64;

  AttemptLimiter(int limit = 10, platform::Duration window = std::chrono::seconds(60))
      : limit_(limit), window_(window) {}

  // Counts one attempt; false when the key's window already holds `limit` attempts (then
  // nothing is counted). An empty key, or a limit of 0 or less, always passes and records
  // nothing.
  bool allow(std::string_view key, platform::TimePoint now);
  // Takes back one attempt that succeeded.
  void succeed(std::string_view key);

  std::size_t windows() const;

 private:
  void prune_locked(platform::TimePoint now);

  mutable std::mutex mu_;
  std::map<std::string, AttemptWindow, std::less<>> windows_;
  int limit_;
  platform::Duration window_;
};

}  // namespace malvoss::controlplane::authn
