#include "platform/httpd/request_store.hpp"

#include <utility>

namespace malvoss::platform {

std::any RequestStore::get(std::string_view key) const {
  std::lock_guard lk(mu_);
  auto it = values_.find(key);
  return it == values_.end() ? std::any() : it->second;
}

void RequestStore::set(std::string_view key, std::any value) {
  std::lock_guard lk(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) {
    values_.emplace(std::string(key), std::move(value));
  } else {
    it->second = std::move(value);
  }
}

Context with_request_store(const Context& parent, std::shared_ptr<RequestStore> store) {
  return with_value(parent, kRequestStoreKey, std::move(store));
}

RequestStore* request_store(const Context& ctx) noexcept {
  const auto* s = ctx.value(kRequestStoreKey);
  return s ? s->get() : nullptr;
}

}  // namespace malvoss::platform
