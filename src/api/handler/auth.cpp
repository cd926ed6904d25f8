/*
 * Connects the login routes to an AuthProvider and translates its failures into HTTP answers. The
 * POST routes bind a body and make one provider call through post_bound; the session route has no
 * body and goes to call_service directly. All of them share one error map, which compares complete
 * message texts, so a provider's error must arrive here with its text unchanged to get its own
 * status.
 */
#include "api/handler/auth.hpp"

#include <utility>

#include "adapter/account/errors.hpp"
#include "api/handler/bound.hpp"

namespace malvoss::api::handler {

namespace account = adapter::account;
namespace ae = adapter::account::accounterror;
using response::ErrorMatch;
using response::ErrorRule;

namespace {

// Providers classify by the whole text, so a wrapped failure is not one of these.
void add_exact(std::vector<ErrorRule>& rules, std::initializer_list<const platform::Error*> errs, int status,
               std::int64_t code) {
  // Only the message is used, not the error's address, so two errors with the same text can't be
  // given different answers. The pointers must not be null.
  for (const platform::Error* e : errs) rules.push_back({ErrorMatch::exact(e->message()), status, code, {}});
}

// Groups errors by answer, so moving an error between lists changes its status and code together.
// ErrUserNotFound is 401 here but 404 in user_service_errors: the same error reads as a failed
// login on these routes and as a missing object on the user routes.
std::vector<ErrorRule> auth_rules() {
  std::vector<ErrorRule> rules;
  // ErrNotImplementedEdition sits among the input errors, so calling an operation the edition
  // lacks answers 400.
  add_exact(rules,
            {&ae::ErrAccountRequired, &ae::ErrEmailRequired, &ae::ErrInvalidEmailFormat, &ae::ErrPasswordRequired,
             &ae::ErrPasswordsDoNotMatch, &ae::ErrPasswordTooShort, &ae::ErrPasswordTooLong,
             &ae::ErrPasswordContainsChinese, &ae::ErrPasswordContainsWhitespace, &ae::ErrPasswordStrength,
             &ae::ErrEmailAlreadyExists, &ae::ErrPhoneRequired, &ae::ErrInvalidPhoneFormat, &ae::ErrPhoneCodeRequired,
             &ae::ErrRefreshTokenRequired, &ae::ErrNotImplementedEdition},
            400, response::kCodeBadRequest);
  add_exact(rules,
            {&ae::ErrLoginRequired, &ae::ErrUserNotFound, &ae::ErrInvalidAccountOrPassword, &ae::ErrUserOrgNotAllowed,
             &ae::ErrUserOrgNotFound, &ae::ErrInvalidPhoneCode, &ae::ErrRefreshTokenInvalid},
            401, response::kCodeInternal);
  add_exact(rules, {&ae::ErrLoginAttemptsExceeded, &ae::ErrPhoneCodeSendTooOften}, 429, response::kCodeInternal);
  return rules;
}

}  // namespace

// Building the map on first use means the error texts are read then, not during static
// initialisation, whose order across source files is not fixed.
const response::ErrorMap& auth_service_errors() {
  static const response::ErrorMap map(auth_rules());
  return map;
}

AuthHandler::AuthHandler(std::shared_ptr<const account::AuthProvider> provider, platform::BlockingPool& pool)
    : provider_(std::move(provider)), pool_(&pool) {}

void AuthHandler::register_routes(httpd::Group& v1) const {
  using P = const account::AuthProvider&;
  using C = const platform::Context&;
  post_bound<account::RegisterByEmailInput>(
      v1, "/RegisterByEmail", provider_, pool_, auth_service_errors(),
      [](P p, C ctx, const account::RegisterByEmailInput& in) { return p.register_by_email(ctx, in); });
  post_bound<account::LoginByPasswordInput>(
      v1, "/LoginByPassword", provider_, pool_, auth_service_errors(),
      [](P p, C ctx, const account::LoginByPasswordInput& in) { return p.login_by_password(ctx, in); });
  post_bound<account::SendPhoneLoginCodeInput>(
      v1, "/SendPhoneLoginCode", provider_, pool_, auth_service_errors(),
      [](P p, C ctx, const account::SendPhoneLoginCodeInput& in) { return p.send_phone_login_code(ctx, in); });
  post_bound<account::LoginByPhoneCodeInput>(
      v1, "/LoginByPhoneCode", provider_, pool_, auth_service_errors(),
      [](P p, C ctx, const account::LoginByPhoneCodeInput& in) { return p.login_by_phone_code(ctx, in); });
  post_bound<account::RefreshTokenInput>(
      v1, "/RefreshToken", provider_, pool_, auth_service_errors(),
      [](P p, C ctx, const account::RefreshTokenInput& in) { return p.refresh_token(ctx, in); });
  post_bound<account::ChooseUinInput>(
      v1, "/ChooseUin", provider_, pool_, auth_service_errors(),
      [](P p, C ctx, const account::ChooseUinInput& in) { return p.choose_uin(ctx, in); });
  // Narrows the provider's result to the token alone. The return type is written out because the
  // failure and success returns have different types, which a lambda can't deduce.
  post_bound<account::SwitchOrganizationInput>(
      v1, "/SwitchOrganization", provider_, pool_, auth_service_errors(),
      [](P p, C ctx, const account::SwitchOrganizationInput& in) -> platform::Result<SwitchOrganizationResponse> {
        auto r = p.switch_organization(ctx, in);
        // The error is passed on as it came. Adding words to its text would stop the exact rules
        // from matching, and it would end as an internal failure. This check must also come before
        // r is dereferenced.
        if (!r) return platform::fail(r.error());
        return SwitchOrganizationResponse{std::move(r->jwt_token)};
      });
  post_bound<account::CreateOrganizationInput>(
      v1, "/CreateOrganization", provider_, pool_, auth_service_errors(),
      [](P p, C ctx, const account::CreateOrganizationInput& in) { return p.create_organization(ctx, in); });
  // The closure holds its own share of the provider but only a plain pointer to the pool. A
  // coroutine lambda reads its captures from the closure, not from the coroutine frame, so the
  // registered handler must stay alive while a request is suspended.
  v1.get("/AuthSession", [p = provider_, pool = pool_](httpd::Request& req,
                                                       httpd::Response& res) -> platform::Awaitable<void> {
    // Copies p into the call, so the work given to the pool keeps the provider alive by itself.
    auto call = [p](const platform::Context& ctx) { return p->auth_session(ctx); };
    co_await call_service(req, res, *pool, auth_service_errors(), std::move(call));
  });
}

}  // namespace malvoss::api::handler
