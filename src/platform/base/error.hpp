// Error values: a message, zero or more wrapped causes, optional typed payload.
//
// An Error is an immutable, cheaply copied handle. Identity is the handle's node, so a sentinel
// declared once (`inline const Error ErrFoo = Error::make("foo")`) is matched by `is()` through
// any depth of wrapping. The message text is part of the contract: callers classify by it, so
// wrapping always yields "<context>: <cause text>" and joins put one error per line.
#pragma once

#include <fmt/core.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace malvoss::platform {

class Error {
 public:
  // A new leaf error; every call makes a distinct identity.
  static Error make(std::string message);

  // An error whose text the caller already formatted, wrapping `causes` (Go's "%w: %w").
  static Error with_causes(std::string message, std::vector<Error> causes);

  // A leaf or wrapping error that carries a typed payload, found again with `as<T>()`.
  template <class T>
  static Error with_payload(std::string message, T payload, std::vector<Error> causes = {}) {
    auto box = std::make_shared<Payload<T>>(std::move(payload));
    return Error(std::move(message), std::move(causes), std::move(box));
  }

  const std::string& message() const noexcept;
  const char* what() const noexcept { return message().c_str(); }
  const std::vector<Error>& causes() const noexcept;

  // True when `target` is this error or any error reachable through its causes.
  bool is(const Error& target) const noexcept;

  // The first payload of type T found depth-first through this error and its causes.
  template <class T>
  const T* as() const noexcept {
    return static_cast<const T*>(find_payload(typeid(T)));
  }

  // The payload of type T this error itself carries, not one of a cause (Go's type assertion
  // on an error value): a wrapped error does not match.
  template <class T>
  const T* own_as() const noexcept {
    return static_cast<const T*>(own_payload(typeid(T)));
  }

  // Same node (identity), not same text.
  bool same(const Error& other) const noexcept { return node_ == other.node_; }

 private:
  struct PayloadBase {
    virtual ~PayloadBase() = default;
    virtual const std::type_info& type() const noexcept = 0;
    virtual const void* get() const noexcept = 0;
  };
  template <class T>
  struct Payload final : PayloadBase {
    explicit Payload(T v) : value(std::move(v)) {}
    const std::type_info& type() const noexcept override { return typeid(T); }
    const void* get() const noexcept override { return &value; }
    T value;
  };
  struct Node;

  Error(std::string message, std::vector<Error> causes, std::shared_ptr<PayloadBase> payload);
  const void* find_payload(const std::type_info& type) const noexcept;
  const void* own_payload(const std::type_info& type) const noexcept;

  std::shared_ptr<const Node> node_;
};

// "<context>: <cause>", wrapping cause.
Error wrap(const Error& cause, std::string_view context);

// Errors joined one per line, each one a cause. Returns nullopt when `errors` is empty.
std::optional<Error> join(std::vector<Error> errors);

// Free-function forms, mirroring how call sites read.
inline bool is(const Error& err, const Error& target) noexcept { return err.is(target); }
inline bool is(const std::optional<Error>& err, const Error& target) noexcept {
  return err && err->is(target);
}
template <class T>
const T* as(const Error& err) noexcept {
  return err.as<T>();
}

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error::make(std::move(message)));
}

// The error of a failed result, or nullopt. Handy when an API speaks in optional errors.
template <class T>
std::optional<Error> error_of(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

}  // namespace malvoss::platform

// Errors format as their message: fmt::format("open {}: {}", path, err).
template <>
struct fmt::formatter<malvoss::platform::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const malvoss::platform::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
