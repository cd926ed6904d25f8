// A small in-memory map from text keys to values that expire a fixed time after they were
// stored. Expired entries are dropped when a read finds them; there is no background sweep.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/base/clock.hpp"

namespace malvoss::cache {

template <class V>
class Cache {
 public:
  explicit Cache(platform::Duration ttl, const platform::Clock& clock = platform::system_clock())
      : ttl_(ttl), clock_(clock) {}

  // Stores `value` under `key` until now + ttl, replacing any earlier entry.
  void put(std::string key, V value) {
    auto expires = clock_.now() + ttl_;
    std::unique_lock lk(mu_);
    entries_.insert_or_assign(std::move(key), Entry{std::move(value), expires});
  }

  // A copy of the value, or nullopt when the key is missing or expired. A value is still
  // returned at the very instant it expires.
  std::optional<V> get(std::string_view key) {
    {
      std::shared_lock lk(mu_);
      auto it = entries_.find(std::string(key));
      if (it == entries_.end()) return std::nullopt;
      if (!(clock_.now() > it->second.expires)) return it->second.value;
    }
    std::unique_lock lk(mu_);
    auto it = entries_.find(std::string(key));
    // Another thread may have stored a fresh value meanwhile; only an expired entry goes.
    if (it != entries_.end() && clock_.now() > it->second.expires) entries_.erase(it);
    return std::nullopt;
  }

  void remove(std::string_view key) {
    std::unique_lock lk(mu_);
    entries_.erase(std::string(key));
  }

  // Stored entries, expired ones that were not read since included.
  std::size_t size() const {
    std::shared_lock lk(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    V value;
    platform::TimePoint expires;
  };

  const platform::Duration ttl_;
  const platform::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace malvoss::cache
