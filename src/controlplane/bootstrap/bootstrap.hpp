// At every start the control plane makes sure it has an administrator: when the store holds no
// account at all, it creates "admin" with a generated password, which the command entry shows
// to the operator once. A store with any account is left alone.
#pragma once

#include <string>
#include <string_view>

#include "controlplane/store/store.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::controlplane::bootstrap {

inline const platform::Error ErrEmptyPassword = platform::Error::make("bootstrap: password must not be empty");

inline constexpr std::string_view kPasswordAlphabet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// `length` characters (24 when zero or less) of kPasswordAlphabet. Error:
// "bootstrap: generate password: <cause>".
platform::Result<std::string> new_password(int length = 24);

struct EnsureAdminResult {
  store::User user;      // empty when the store already had accounts
  bool created = false;  // true only for the call that made the account
};

// Creates the administrator "admin" (role admin, status active) with `password` hashed, when
// the store holds no account. When another instance sharing the database won the race, its
// account is returned with created false. Errors are prefixed "bootstrap: ".
platform::Result<EnsureAdminResult> ensure_admin_with_password(const platform::Context& ctx, store::Store* store,
                                                               std::string_view password);

}  // namespace malvoss::controlplane::bootstrap
