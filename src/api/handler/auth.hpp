// The login routes on the "/v1" group (no organisation needed): registration, password and
// SMS-code login, membership choice, token refresh, the current session, and the organisation
// operations of editions that have them. Every decision is the AuthProvider's.
#pragma once

#include <memory>
#include <string>

#include "adapter/account/auth.hpp"
#include "api/response/error_map.hpp"
#include "platform/async/async.hpp"
#include "platform/httpd/router.hpp"

namespace malvoss::api::handler {

namespace httpd = platform::httpd;

// The answer of "/SwitchOrganization": only the new token.
struct SwitchOrganizationResponse {
  std::string jwt_token;
  static constexpr auto json_record() {
    namespace json = platform::json;
    return json::record("SwitchOrganizationResponse",
                        json::field("jwt_token", &SwitchOrganizationResponse::jwt_token));
  }
};

// A login failure by its whole text: the bad-request texts 400 / 40001, the not-logged-in texts
// 401 / 50001, the two too-often texts 429 / 50001, anything else an internal failure.
const response::ErrorMap& auth_service_errors();

class AuthHandler {
 public:
  // `pool` runs the provider's operations (bcrypt, database) and must outlive the routes.
  AuthHandler(std::shared_ptr<const adapter::account::AuthProvider> provider, platform::BlockingPool& pool);

  // POST "/RegisterByEmail", "/LoginByPassword", "/SendPhoneLoginCode", "/LoginByPhoneCode",
  // "/RefreshToken", "/ChooseUin", "/SwitchOrganization", "/CreateOrganization"; GET "/AuthSession".
  void register_routes(httpd::Group& v1) const;

 private:
  std::shared_ptr<const adapter::account::AuthProvider> provider_;
  platform::BlockingPool* pool_;
};

}  // namespace malvoss::api::handler
