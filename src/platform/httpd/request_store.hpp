// The HTTP layer's per-request key-value store: one per request, beside (and independent of)
// the request's Context values. Middleware and handlers of one request read and write it by
// plain text keys; the request's Context carries it under kRequestStoreKey so that code holding
// only the Context (loggers, services) can reach it. Thread-safe.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"

namespace malvoss::platform {

class RequestStore {
 public:
  // The value under `key`, or an empty std::any.
  std::any get(std::string_view key) const;
  // Sets or replaces the value under `key`.
  void set(std::string_view key, std::any value);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::any, std::less<>> values_;
};

inline const ContextKey<std::shared_ptr<RequestStore>> kRequestStoreKey{"request-store"};

// A child of `parent` carrying `store`.
Context with_request_store(const Context& parent, std::shared_ptr<RequestStore> store);
// The store `ctx` carries, or nullptr.
RequestStore* request_store(const Context& ctx) noexcept;

}  // namespace malvoss::platform
