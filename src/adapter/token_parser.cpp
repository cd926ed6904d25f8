/*
 * Turns bearer tokens into callers and exchanges bootstrap tokens for signed worker tokens. A user
 * token passes the signature check and is then matched with its membership row, which supplies the
 * organisation; a worker token carries its organisation and worker id itself and is not looked up.
 * Issuing runs in a fixed order: bootstrap token, then the worker's teammate, then signing. With a
 * closed database handle the lookups are skipped and the configuration alone decides. The members
 * are all const or a reference, so one parser can serve many requests.
 */
#include "adapter/token_parser.hpp"

#include <chrono>
#include <string>

#include "adapter/account/errors.hpp"
#include "adapter/org_repo.hpp"
#include "api/auth/token.hpp"
#include "infra/db/digital_assistant_dao.hpp"
#include "infra/db/worker_deployment_dao.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/text.hpp"

namespace malvoss::adapter {

namespace {

using namespace std::chrono_literals;
using platform::fail;
namespace auth = api::auth;

// Bounds the membership read in parse_user, so that a slow database cannot hold up a request for
// longer.
constexpr auto kMembershipLookupTimeout = 3s;
// 3650 days, or 87600 hours. Used when the configuration gives no positive lifetime.
constexpr auto kDefaultWorkerTokenTtl = std::chrono::hours(24 * 3650);

class BuiltinTokenParser final : public account::TokenParser {
 public:
  BuiltinTokenParser(sql::Db db, std::string_view secret, std::optional<config::WorkerAuthConfig> worker_cfg,
                     const platform::Clock& clock)
      : jwt_secret_(platform::trim_space(secret)),
        worker_cfg_(std::move(worker_cfg)),
        user_org_repo_(db),
        db_(std::move(db)),
        clock_(clock) {}

  // The bootstrap token is checked before the worker, so a wrong token gets the same error whether
  // the worker is missing, inactive or in another organisation.
  Result<account::IssuedWorkerToken> issue_worker(const Context& ctx, std::uint64_t org_id, std::uint64_t worker_id,
                                                  std::string_view bootstrap_token) const override {
    bootstrap_token = platform::trim_space(bootstrap_token);
    if (bootstrap_token.empty()) return fail(account::ErrWorkerBootstrapTokenInvalid);
    if (auto st = check_bootstrap_token(ctx, org_id, worker_id, bootstrap_token); !st) return fail(st.error());
    if (auto st = check_worker(ctx, org_id, worker_id); !st) return fail(st.error());
    platform::Duration ttl = kDefaultWorkerTokenTtl;
    // 3600 gives one hour; 0 or a negative value keeps the default.
    if (worker_cfg_ && worker_cfg_->token_ttl_seconds > 0) ttl = std::chrono::seconds(worker_cfg_->token_ttl_seconds);
    auto t = auth::generate_worker_token(org_id, worker_id, jwt_secret_, ttl, clock_);
    if (!t) return fail(t.error());
    return account::IssuedWorkerToken{std::move(t->token), t->expires_at};
  }

  // There are two ways to fail. A bad token is an error, while a good token without a membership
  // gives a caller in state kAuthStateFailed that has the token's uin and organisation 0. Callers
  // must therefore check the state as well as the result.
  Result<types::Caller> parse_user(const Context& ctx, std::string_view token) const override {
    auto claims = auth::parse_user_token(token, jwt_secret_, clock_);
    if (!claims) return fail(claims.error());
    types::Caller caller{claims->uin, 0, 0, std::string(types::kCallerKindUser), types::kAuthStateFailed};
    if (!db_.is_open()) return caller;
    auto [lookup_ctx, cancel] = platform::with_timeout(ctx, kMembershipLookupTimeout);
    auto m = user_org_repo_.get_by_uin(lookup_ctx, claims->uin);
    cancel();
    // A failed lookup reads as a missing membership: not authenticated either way.
    if (!m || !*m) return caller;
    // Identity and organisation come from the row, and the state changes only here, after the row
    // was found.
    caller.uin = (*m)->id;
    caller.org_id = (*m)->org_id;
    caller.state = types::kAuthStateSucc;
    return caller;
  }

  // A worker token is checked by its signature alone; a user token needs the membership read
  // when there is a database.
  bool parse_never_waits(bool worker) const override { return worker || !db_.is_open(); }

  // Reads no database, so a token stays good until it expires, even if its deployment or teammate
  // is removed meanwhile.
  Result<types::Caller> parse_worker(const Context&, std::string_view token) const override {
    auto claims = auth::parse_worker_token(token, jwt_secret_, clock_);
    if (!claims) return fail(claims.error());
    return types::Caller{0, claims->org_id, claims->worker_id, std::string(types::kCallerKindWorker),
                         types::kAuthStateSucc};
  }

 private:
  // `token` is trimmed and non-empty. Configured entries first, then the deployment's hash.
  Status check_bootstrap_token(const Context& ctx, std::uint64_t org_id, std::uint64_t worker_id,
                               std::string_view token) const {
    if (worker_cfg_) {
      for (const auto& e : worker_cfg_->bootstrap_tokens) {
        // Goes on after a mismatch, so a worker may have several configured tokens and any one of
        // them is accepted.
        if (e.org_id != org_id || e.worker_id != worker_id) continue;
        const std::string_view want = platform::trim_space(e.token);
        // A blank entry is skipped and matches nothing. The comparison takes the same time
        // wherever the texts differ.
        if (!want.empty() && platform::crypto::constant_time_equal(want, token)) return {};
      }
    }
    if (db_.is_open()) {
      auto d = infra::db::get_worker_deployment_by_org_worker_id(ctx, db_, org_id, worker_id);
      // A database error is passed on as it is and not reported as an invalid token.
      if (!d) return fail(d.error());
      // The row holds only a hash, so the offered token is hashed before the comparison. An empty
      // hash means that the deployment has no token of its own.
      if (*d && !(*d)->bootstrap_token_hash.empty() &&
          platform::crypto::constant_time_equal(auth::hash_bootstrap_token(token), (*d)->bootstrap_token_hash)) {
        return {};
      }
    }
    return fail(account::ErrWorkerBootstrapTokenInvalid);
  }

  // Finds the teammate behind the worker. If worker 5 has a deployment naming assistant 12,
  // assistant 12 is checked; without a deployment the worker id itself is taken as the assistant's
  // id.
  Status check_worker(const Context& ctx, std::uint64_t org_id, std::uint64_t worker_id) const {
    if (!db_.is_open()) return {};
    auto d = infra::db::get_worker_deployment_by_org_worker_id(ctx, db_, org_id, worker_id);
    if (!d) return fail(d.error());
    std::uint64_t assistant_id = worker_id;
    if (*d) {
      if ((*d)->org_id != org_id) return fail(account::ErrWorkerOrgMismatch);
      assistant_id = (*d)->digital_assistant_id;
    }
    // Read without an organisation filter, so that a teammate of another organisation is reported
    // as a mismatch below rather than as not found.
    auto a = infra::db::get_digital_assistant_by_id(ctx, db_, infra::db::Unscoped{}, assistant_id);
    if (!a) return fail(a.error());
    if (!*a) return fail(account::ErrWorkerNotFound);
    if ((*a)->org_id != org_id) return fail(account::ErrWorkerOrgMismatch);
    if ((*a)->status != "active") return fail(account::ErrWorkerNotActive);
    return {};
  }

  const std::string jwt_secret_;
  const std::optional<config::WorkerAuthConfig> worker_cfg_;
  // Must stay declared before db_. Members are initialised in declaration order, and the
  // constructor copies `db` into the repository before moving it into db_.
  const UserOrgRepo user_org_repo_;
  const sql::Db db_;
  const platform::Clock& clock_;
};

}  // namespace

std::shared_ptr<const account::TokenParser> new_token_parser(sql::Db db, std::string_view jwt_secret,
                                                             std::optional<config::WorkerAuthConfig> worker_auth,
                                                             const platform::Clock& clock) {
  return std::make_shared<BuiltinTokenParser>(std::move(db), jwt_secret, std::move(worker_auth), clock);
}

}  // namespace malvoss::adapter
