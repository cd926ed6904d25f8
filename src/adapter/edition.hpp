// The "oss" account edition: every account part over the server's own database.
//
//   auto edition = adapter::new_edition({.db = db, .jwt_secret = secret, ...});
//   if (edition->edition() == "oss") seed(...);
#pragma once

#include <memory>

#include "adapter/account/edition.hpp"

namespace malvoss::adapter {

// Cannot fail: a missing database or secret shows when an operation is used. Logs a warning
// when phone login would accept the fixed `default_code` of the `aliyun` section for every
// number, unless `env` names a development environment.
std::shared_ptr<const account::Edition> new_edition(const account::Config& config);

}  // namespace malvoss::adapter
