// The HTTP layer's per-request key-value store: one per request, beside (and independent of)
// the request's Context values. Middleware and handlers of one request read and write it by
// plain text keys; the request's Context carries it under kRequestStoreKey so that code holding
// only the Context (loggers, services) can reach it. Thread-safe.
#pragma once

#include <any>
#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"

namespace malvoss::platform {

class RequestStore {
 public:
  // The value under `key`, or an empty std::any.
  std::any get(std::string_view key) const;
  // Copies the value under `key` into `out` when it holds a T; false otherwise. Copies no
  // std::any (a get() of a value too large for std::any's own buffer allocates).
  template <class T>
  bool get_as(std::string_view key, T& out) const {
    std::lock_guard lk(mu_);
    const std::any* v = find(key);
    const T* t = v ? std::any_cast<T>(v) : nullptr;
    if (!t) return false;
    out = *t;
    return true;
  }
  // Sets or replaces the value under `key`.
  void set(std::string_view key, std::any value);

 private:
  struct Entry {
    std::string key;
    std::any value;
  };
  const std::any* find(std::string_view key) const noexcept;

  mutable std::mutex mu_;
  // A request sets a handful of keys: they live inline, in the order set; more go to `more_`.
  std::array<Entry, 8> inline_;
  std::size_t used_ = 0;
  std::vector<Entry> more_;
};

inline const ContextKey<std::shared_ptr<RequestStore>> kRequestStoreKey{"request-store"};

// A child of `parent` carrying `store`.
Context with_request_store(const Context& parent, std::shared_ptr<RequestStore> store);
// The store `ctx` carries, or nullptr.
RequestStore* request_store(const Context& ctx) noexcept;

}  // namespace malvoss::platform
