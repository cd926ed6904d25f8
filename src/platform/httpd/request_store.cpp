#include "platform/httpd/request_store.hpp"

#include <utility>

namespace malvoss::platform {

const std::any* RequestStore::find(std::string_view key) const noexcept {
  for (std::size_t i = 0; i < used_; ++i) {
    if (inline_[i].key == key) return &inline_[i].value;
  }
  for (const auto& e : more_) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

std::any RequestStore::get(std::string_view key) const {
  std::lock_guard lk(mu_);
  const std::any* v = find(key);
  return v ? *v : std::any();
}

void RequestStore::set(std::string_view key, std::any value) {
  std::lock_guard lk(mu_);
  if (auto* v = const_cast<std::any*>(find(key))) {
    *v = std::move(value);
  } else if (used_ < inline_.size()) {
    inline_[used_].key = key;
    inline_[used_].value = std::move(value);
    ++used_;
  } else {
    more_.push_back(Entry{std::string(key), std::move(value)});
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
