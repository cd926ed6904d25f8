// The HTTP layer's per-request key-value store: one per request, beside (and independent of)
// the request's Context values. Middleware and handlers of one request read and write it by
// plain text keys; the request's Context carries it under kRequestStoreKey so that code holding
// only the Context (loggers, services) can reach it. Thread-safe.
//
// Values are typed as a std::any would be: get_as<T> reads only a value stored as exactly T.
// A small value (a string, a shared_ptr, a handle) is held in its entry, with no heap box; a
// std::any passed in is kept as it is.
#pragma once

#include <any>
#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"

namespace malvoss::platform {

class RequestStore {
 public:
  // The value under `key`, or an empty std::any.
  std::any get(std::string_view key) const;
  // Whether a value is set under `key`: a miss costs the scan alone, with no std::any.
  bool contains(std::string_view key) const noexcept;
  // Copies the value under `key` into `out` when it holds a T; false otherwise. Copies no
  // std::any (a get() of a value too large for std::any's own buffer allocates).
  template <class T>
  bool get_as(std::string_view key, T& out) const {
    std::lock_guard lk(mu_);
    const Value* v = find(key);
    const T* t = v ? v->template as<T>() : nullptr;
    if (!t) return false;
    out = *t;
    return true;
  }
  // Runs f(T&) on the value under `key` in place, under the store's lock, when it holds a T, and
  // gives what f returns; false otherwise. One lock for a read-modify-write; f must not use the store.
  template <class T, class F>
  bool update(std::string_view key, F&& f) {
    std::lock_guard lk(mu_);
    const Value* v = find(key);
    const T* t = v ? v->template as<T>() : nullptr;
    return t && std::forward<F>(f)(*const_cast<T*>(t));  // the store owns it: not a const object
  }
  // Sets or replaces the value under `key` (stored as std::decay_t<T>, as std::any would).
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, std::any>)
  void set(std::string_view key, T&& value) {
    put<std::decay_t<T>>(key, std::forward<T>(value));
  }
  void set(std::string_view key, std::any value) { put<std::any>(key, std::move(value)); }
  // Drops every value: the store starts afresh, keeping its room.
  void clear() noexcept;

 private:
  // A value held in the entry itself when it fits, else in a std::any.
  class Value {
   public:
    static constexpr std::size_t kRoom = 32;  // a std::string fits

    Value() = default;
    Value(Value&& o) noexcept { take(o); }
    Value& operator=(Value&& o) noexcept {
      if (this != &o) {
        reset();
        take(o);
      }
      return *this;
    }
    ~Value() { reset(); }

    template <class D, class A>
    void emplace(A&& a) {
      static_assert(std::is_copy_constructible_v<D>, "a request store value must be copyable, as for std::any");
      if constexpr (std::is_same_v<D, std::string>) {
        if (idle_string_) {
          *std::launder(reinterpret_cast<std::string*>(buf_)) = std::forward<A>(a);
          idle_string_ = false;
          ops_ = &kOps<std::string>;
          return;
        }
      }
      reset();
      if constexpr (fits<D>) {
        ::new (static_cast<void*>(buf_)) D(std::forward<A>(a));
        ops_ = &kOps<D>;
      } else if constexpr (std::is_same_v<D, std::any>) {
        ::new (static_cast<void*>(buf_)) std::any(std::forward<A>(a));
        ops_ = &kOps<std::any>;
      } else {
        ::new (static_cast<void*>(buf_)) std::any(std::in_place_type<D>, std::forward<A>(a));
        ops_ = &kOps<std::any>;
      }
    }
    template <class T>
    const T* as() const noexcept {
      if (ops_ == &kOps<std::any>) return std::any_cast<T>(std::launder(reinterpret_cast<const std::any*>(buf_)));
      if constexpr (fits<T>) {
        if (ops_ == &kOps<T>) return std::launder(reinterpret_cast<const T*>(buf_));
      }
      return nullptr;
    }
    bool empty() const noexcept { return ops_ == nullptr; }
    std::any to_any() const { return ops_ ? ops_->to_any(buf_) : std::any(); }
    void reset() noexcept {
      if (ops_) {
        ops_->destroy(buf_);
      } else if (idle_string_) {
        std::launder(reinterpret_cast<std::string*>(buf_))->~basic_string();
      }
      ops_ = nullptr;
      idle_string_ = false;
    }
    // Empties the value. A string keeps its room (up to kIdleStringRoom) for the next string set
    // here: the next request on the connection mostly sets the same keys.
    void retire() noexcept {
      if (ops_ == &kOps<std::string>) {
        auto* str = std::launder(reinterpret_cast<std::string*>(buf_));
        if (str->capacity() <= kIdleStringRoom) {
          str->clear();
          ops_ = nullptr;
          idle_string_ = true;
          return;
        }
      }
      reset();
    }

   private:
    struct Ops {
      void (*destroy)(void*) noexcept;
      void (*move)(void* to, void* from) noexcept;  // constructs at `to`, destroys `from`
      std::any (*to_any)(const void*);
    };
    template <class D>
    static constexpr bool fits = sizeof(D) <= kRoom && alignof(D) <= alignof(std::max_align_t) &&
                                 std::is_nothrow_move_constructible_v<D> && !std::is_same_v<D, std::any>;

   public:
    // Made in place without a throw: under the store's lock, with no detour through a temporary.
    template <class D, class A>
    static constexpr bool kNoThrow = (fits<D> || std::is_same_v<D, std::any>) && std::is_nothrow_constructible_v<D, A>;

   private:
    template <class D>
    static constexpr Ops kOps{
        [](void* p) noexcept { std::launder(static_cast<D*>(p))->~D(); },
        [](void* to, void* from) noexcept {
          D* f = std::launder(static_cast<D*>(from));
          ::new (to) D(std::move(*f));
          f->~D();
        },
        [](const void* p) -> std::any {
          const D& d = *std::launder(static_cast<const D*>(p));
          if constexpr (std::is_same_v<D, std::any>) {
            return d;
          } else {
            return std::any(d);
          }
        },
    };
    void take(Value& o) noexcept {
      if (o.ops_) {
        o.ops_->move(buf_, o.buf_);
        ops_ = o.ops_;
        o.ops_ = nullptr;
      } else {
        o.reset();
      }
    }

    static constexpr std::size_t kIdleStringRoom = 256;

    const Ops* ops_ = nullptr;
    // With no value (ops_ null): buf_ still holds an empty std::string, kept for its room.
    bool idle_string_ = false;
    alignas(std::max_align_t) unsigned char buf_[kRoom];
  };
  struct Entry {
    std::string key;
    Value value;
  };
  const Value* find(std::string_view key) const noexcept;
  // The entry's value under `key`, made empty when new; with mu_ held.
  Value& slot(std::string_view key);
  template <class D, class A>
  void put(std::string_view key, A&& a) {
    if constexpr (Value::kNoThrow<D, A&&>) {
      std::lock_guard lk(mu_);
      slot(key).template emplace<D>(std::forward<A>(a));
    } else if constexpr (std::is_same_v<D, std::string>) {
      // A new key's string is made in place, in the room an earlier request's string left in the
      // entry; should that throw, the key reads as unset, as without the set. One that replaces a
      // value is made first, so that a throw keeps the value.
      std::lock_guard lk(mu_);
      Value& v = slot(key);
      if (v.empty()) {
        v.template emplace<D>(std::forward<A>(a));
      } else {
        Value t;
        t.template emplace<D>(std::forward<A>(a));
        v = std::move(t);
      }
    } else {
      Value v;
      v.emplace<D>(std::forward<A>(a));
      std::lock_guard lk(mu_);
      slot(key) = std::move(v);
    }
  }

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
