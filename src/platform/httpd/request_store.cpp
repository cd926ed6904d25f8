#include "platform/httpd/request_store.hpp"

#include <cstring>
#include <utility>

namespace malvoss::platform {

namespace {
// Size and first byte before the bytes: the keys of one request differ mostly there already,
// and a dozen lookups per request each pass several keys.
bool same_store_key(const std::string& a, std::string_view b) noexcept {
  return a.size() == b.size() && (b.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), b.size()) == 0));
}
}  // namespace

const RequestStore::Value* RequestStore::find(std::string_view key) const noexcept {
  for (std::size_t i = 0; i < used_; ++i) {
    if (same_store_key(inline_[i].key, key)) return &inline_[i].value;
  }
  for (const auto& e : more_) {
    if (same_store_key(e.key, key)) return &e.value;
  }
  return nullptr;
}

std::any RequestStore::get(std::string_view key) const {
  std::lock_guard lk(mu_);
  const Value* v = find(key);
  return v ? v->to_any() : std::any();
}

bool RequestStore::contains(std::string_view key) const noexcept {
  std::lock_guard lk(mu_);
  const Value* v = find(key);
  return v && !v->empty();
}

RequestStore::Value& RequestStore::slot(std::string_view key) {
  if (auto* v = const_cast<Value*>(find(key))) return *v;
  if (used_ < inline_.size()) {
    // A store taken over from an earlier request on the connection mostly sees the same keys
    // in the same order: the entry's key is then already in place.
    Entry& e = inline_[used_];
    if (e.key != key) e.key.assign(key);
    ++used_;
    return e.value;
  }
  more_.push_back(Entry{std::string(key), Value()});
  return more_.back().value;
}

void RequestStore::clear() noexcept {
  std::lock_guard lk(mu_);
  for (std::size_t i = 0; i < used_; ++i) inline_[i].value.retire();
  used_ = 0;
  more_.clear();
}

Context with_request_store(const Context& parent, std::shared_ptr<RequestStore> store) {
  return with_value(parent, kRequestStoreKey, std::move(store));
}

RequestStore* request_store(const Context& ctx) noexcept {
  const auto* s = ctx.value(kRequestStoreKey);
  return s ? s->get() : nullptr;
}

}  // namespace malvoss::platform
