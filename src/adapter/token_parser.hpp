// The "oss" token parser: user tokens resolved to their membership, worker tokens taken as
// they are, bootstrap tokens checked against the `worker_auth` section and the worker's
// deployment. Holds no mutable state; logs nothing (its clients do).
//
//   auto parser = adapter::new_token_parser(db, cfg.jwt.secret, cfg.worker_auth);
//   auto caller = parser->parse_user(ctx, bearer);   // state 2 when the membership is gone
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "adapter/account/token_parser.hpp"
#include "config/server.hpp"
#include "platform/base/clock.hpp"
#include "platform/sql/db.hpp"

namespace malvoss::adapter {

// `db` may be closed (a default Db): then no database call is made, parse_user gives callers in
// state kAuthStateFailed and issue_worker accepts configured bootstrap tokens only. The secret is
// trimmed here. `clock` times tokens and must outlive the parser.
std::shared_ptr<const account::TokenParser> new_token_parser(
    platform::sql::Db db, std::string_view jwt_secret, std::optional<config::WorkerAuthConfig> worker_auth,
    const platform::Clock& clock = platform::system_clock());

}  // namespace malvoss::adapter
