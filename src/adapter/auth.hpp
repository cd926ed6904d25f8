// The "oss" login flows (AuthProvider) over the server database: registration by e-mail, login
// by password or by SMS code, membership choice, token refresh and the session view, with what
// they share: refresh tokens (stored as SHA-256, used once, each with its kind), the failed-login
// throttle, phone codes, the password and address rules and the housekeeping of expired rows.
//
//   auto auth = adapter::new_auth(db, secret, sms_sender, provisioner, {.default_phone_code = code});
//   auto out = auth->login_by_password(ctx, {.account = "a@b.cn", .password = "..."});
//
// Operations are synchronous (bcrypt, database): run them on the BlockingPool. No log line
// carries a code, a password or a clear token; phones are logged masked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "adapter/account/auth.hpp"
#include "adapter/account/org.hpp"
#include "infra/sms/sms.hpp"
#include "platform/base/clock.hpp"
#include "platform/sql/db.hpp"

namespace malvoss::adapter {

struct AuthOptions {
  // The fixed login code when the SMS sender is not enabled (the `aliyun` section's
  // `default_code`); blank: codes cannot be sent then.
  std::string default_phone_code{};
  // Times tokens, codes and throttle windows; null: the system clock. Must outlive the adapter.
  const platform::Clock* clock = nullptr;
  // Uniform in [0, n) from a cryptographic source; null: platform::crypto::random_int.
  std::function<platform::Result<std::uint64_t>(std::uint64_t)> random_int{};
};

// `db` may be closed: every operation then answers ErrDatabaseRequired (the two organisation
// operations ErrNotImplementedEdition). The secret is trimmed here; `sms` and `provisioner`
// may be null.
std::shared_ptr<const account::AuthProvider> new_auth(platform::sql::Db db, std::string_view jwt_secret,
                                                      std::shared_ptr<const infra::sms::SmsSender> sms,
                                                      std::shared_ptr<const account::WorkerProvisioner> provisioner,
                                                      AuthOptions options = {});

// The rules of the login inputs.
// Trimmed and lower-cased; one bare address holding "@", else ErrEmailRequired (blank) or
// ErrInvalidEmailFormat.
platform::Result<std::string> normalize_login_email(std::string_view email);
// ErrPhoneRequired or ErrInvalidPhoneFormat; the eleven bare digits otherwise.
platform::Result<std::string> normalize_login_phone(std::string_view phone);
// Blank, 8 to 20 bytes, no CJK ideograph, no white space, three of four character classes.
platform::Status validate_password(std::string_view password);

}  // namespace malvoss::adapter
