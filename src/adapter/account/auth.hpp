// Logging in: the requests and answers of the login flows and the AuthProvider every account
// edition implements. The first step (registration, password or SMS-code login) proves who the
// user is and answers a login refresh token; the second (ChooseUin) turns it into a user token
// for one membership, with a membership refresh token that RefreshToken renews.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "adapter/account/user.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::adapter::account {

inline constexpr std::string_view kLoginStatusSuccess = "success";
inline constexpr std::string_view kLoginStatusNeedCreateCompany = "need_create_company";

// The password pair travels as sent: nothing in this struct compares the two or checks the
// address, so an input that decodes is not yet a valid registration.
struct RegisterByEmailInput {
  std::string email{};
  std::string password{};
  std::string confirm_password{};
  std::string name{};

  // Ties each JSON key to a member. A member added to the struct without a field() entry here does
  // not take part in the JSON, and the order of the entries is the order of the keys written.
  static constexpr auto json_record() {
    using T = RegisterByEmailInput;
    return json::record("RegisterByEmailInput", json::field("email", &T::email),
                        json::field("password", &T::password), json::field("confirm_password", &T::confirm_password),
                        json::field("name", &T::name, json::omitempty));
  }
};

struct LoginByPasswordInput {
  // One key serves both kinds of login name and no marker says which was sent, so an
  // implementation has to tell from the text itself.
  std::string account{};  // an e-mail address or a phone number
  std::string password{};

  static constexpr auto json_record() {
    using T = LoginByPasswordInput;
    return json::record("LoginByPasswordInput", json::field("account", &T::account),
                        json::field("password", &T::password));
  }
};

struct SendPhoneLoginCodeInput {
  std::string phone{};

  static constexpr auto json_record() {
    using T = SendPhoneLoginCodeInput;
    return json::record("SendPhoneLoginCodeInput", json::field("phone", &T::phone));
  }
};

// The phone has to be sent again with the code, as the request carries no other reference to the
// earlier send_phone_login_code call.
struct LoginByPhoneCodeInput {
  std::string phone{};
  std::string code{};

  static constexpr auto json_record() {
    using T = LoginByPhoneCodeInput;
    return json::record("LoginByPhoneCodeInput", json::field("phone", &T::phone), json::field("code", &T::code));
  }
};

struct ChooseUinInput {
  // The login refresh token from the first step. It has to identify the user, because the user_id
  // below is ignored.
  std::string refresh_token{};
  // The membership to enter, as found in AuthOrgInfo::uin of the organisations listed by the login
  // answer; it is not an organisation's id.
  std::uint64_t uin = 0;
  std::uint64_t user_id = 0;  // not read
  int login_way = 0;          // carried into the new tokens

  static constexpr auto json_record() {
    using T = ChooseUinInput;
    return json::record("ChooseUinInput", json::field("refresh_token", &T::refresh_token),
                        json::field("uin", &T::uin), json::field("user_id", &T::user_id, json::omitempty),
                        json::field("login_way", &T::login_way, json::omitempty));
  }
};

// With the other three members not read, the token alone decides whose membership is renewed. A
// body that carries different ids changes nothing.
struct RefreshTokenInput {
  std::string refresh_token{};
  std::uint64_t user_id = 0;  // not read
  std::uint64_t uin_id = 0;   // not read
  // If choose_uin was called with login_way 2 and this request says 1, the renewed tokens still
  // carry 2.
  int login_way = 0;          // not read: the stored token's way is used

  static constexpr auto json_record() {
    using T = RefreshTokenInput;
    return json::record("RefreshTokenInput", json::field("refresh_token", &T::refresh_token),
                        json::field("user_id", &T::user_id, json::omitempty),
                        json::field("uin_id", &T::uin_id, json::omitempty),
                        json::field("login_way", &T::login_way, json::omitempty));
  }
};

// Holds no refresh token, unlike ChooseUinInput, so the caller can only come from the Context
// handed to switch_organization.
struct SwitchOrganizationInput {
  std::uint64_t uin = 0;
  int login_way = 0;

  static constexpr auto json_record() {
    using T = SwitchOrganizationInput;
    return json::record("SwitchOrganizationInput", json::field("uin", &T::uin),
                        json::field("login_way", &T::login_way, json::omitempty));
  }
};

// Only name is written whatever its value. With the other members at their defaults the request
// encodes as an object with the single key name.
struct CreateOrganizationInput {
  std::string name{};
  std::string refresh_token{};
  std::string user_display_name{};
  std::uint64_t user_id = 0;

  static constexpr auto json_record() {
    using T = CreateOrganizationInput;
    return json::record("CreateOrganizationInput", json::field("name", &T::name),
                        json::field("refresh_token", &T::refresh_token, json::omitempty),
                        json::field("user_display_name", &T::user_display_name, json::omitempty),
                        json::field("user_id", &T::user_id, json::omitempty));
  }
};

// The user's part of a login answer. An empty phone or avatar_url is left out of the JSON, while
// the other keys are written even when empty, so readers must expect the first two to be missing.
struct AuthUserInfo {
  std::uint64_t id = 0;
  std::string public_id{};
  std::string name{};
  std::string email{};
  std::string phone{};
  std::string avatar_url{};
  std::string uin_name{};

  // Compares member by member, so a member added later takes part in equality without a change
  // here.
  friend bool operator==(const AuthUserInfo&, const AuthUserInfo&) = default;
  static constexpr auto json_record() {
    using T = AuthUserInfo;
    return json::record("AuthUserInfo", json::field("id", &T::id), json::field("public_id", &T::public_id),
                        json::field("name", &T::name), json::field("email", &T::email),
                        json::field("phone", &T::phone, json::omitempty),
                        json::field("avatar_url", &T::avatar_url, json::omitempty),
                        json::field("uin_name", &T::uin_name));
  }
};

// Describes an organisation together with one membership in it: id and public_id belong to the
// organisation, uin and uin_name to the membership. Mixing up id and uin would send the wrong
// number to choose_uin.
struct AuthOrgInfo {
  std::uint64_t id = 0;
  std::string public_id{};
  std::string code{};
  std::string name{};
  std::string logo{};
  // A false flag is left out of the JSON, so readers have to take a missing key for false.
  bool is_default = false;
  bool is_admin = false;  // never set by the "oss" edition
  std::uint64_t created_by_uin = 0;
  std::uint64_t created_by_user_id = 0;  // never set by the "oss" edition
  std::uint64_t uin = 0;                 // the membership's id
  std::string uin_name{};

  friend bool operator==(const AuthOrgInfo&, const AuthOrgInfo&) = default;
  static constexpr auto json_record() {
    using T = AuthOrgInfo;
    return json::record(
        "AuthOrgInfo", json::field("id", &T::id), json::field("public_id", &T::public_id, json::omitempty),
        json::field("code", &T::code, json::omitempty), json::field("name", &T::name),
        json::field("logo", &T::logo, json::omitempty), json::field("is_default", &T::is_default, json::omitempty),
        json::field("is_admin", &T::is_admin, json::omitempty),
        json::field("created_by_uin", &T::created_by_uin, json::omitempty),
        json::field("created_by_user_id", &T::created_by_user_id, json::omitempty),
        json::field("uin", &T::uin, json::omitempty), json::field("uin_name", &T::uin_name));
  }
};

// All three keys are written even at their defaults, so a wait of 0 reaches the client as a number
// and not as a missing key.
struct SendPhoneLoginCodeOutput {
  std::string phone{};
  std::int64_t expires_in = 0;
  std::int64_t resend_after = 0;

  static constexpr auto json_record() {
    using T = SendPhoneLoginCodeOutput;
    return json::record("SendPhoneLoginCodeOutput", json::field("phone", &T::phone),
                        json::field("expires_in", &T::expires_in), json::field("resend_after", &T::resend_after));
  }
};

// The answer of the first step for password logins. It has no user token: the client picks an
// entry of organizations and passes its uin with this refresh_token to choose_uin.
struct LoginByPasswordOutput {
  std::uint64_t user_id = 0;
  std::string refresh_token{};
  // The key is written even for a user without memberships, whereas AuthTokens leaves an empty
  // list out.
  std::vector<AuthOrgInfo> organizations{};
  AuthUserInfo user_info{};
  int login_way = 0;

  static constexpr auto json_record() {
    using T = LoginByPasswordOutput;
    return json::record("LoginByPasswordOutput", json::field("user_id", &T::user_id),
                        json::field("refresh_token", &T::refresh_token),
                        json::field("organizations", &T::organizations), json::field("user_info", &T::user_info),
                        json::field("login_way", &T::login_way));
  }
};

// Shared by six operations of AuthProvider, so which members are filled depends on the step
// reached. Members marked omitempty vanish from the JSON when unset; uin, user_info and org are
// written regardless.
struct AuthTokens {
  std::string login_status{};
  std::string jwt_token{};
  // Its kind depends on the operation: a login refresh token after the first step, to be spent on
  // choose_uin, and a membership refresh token after choose_uin, to be renewed by refresh_token.
  std::string refresh_token{};
  // Says nothing about how long refresh_token lasts. At 0 the key is left out.
  std::int64_t expired_at = 0;  // the user token's expiry, Unix seconds
  std::uint64_t uin = 0;
  std::uint64_t user_id = 0;
  AuthUserInfo user_info{};
  // Written even when no organisation is set; it then holds just id 0 and empty name and uin_name,
  // because the other keys of AuthOrgInfo are omitted at their defaults. Readers should test the
  // id, not the key's presence.
  AuthOrgInfo org{};
  std::vector<AuthOrgInfo> organizations{};
  int login_way = 0;
  std::string edition{};

  static constexpr auto json_record() {
    using T = AuthTokens;
    return json::record(
        "AuthTokens", json::field("login_status", &T::login_status, json::omitempty),
        json::field("jwt_token", &T::jwt_token, json::omitempty),
        json::field("refresh_token", &T::refresh_token, json::omitempty),
        json::field("expired_at", &T::expired_at, json::omitempty), json::field("uin", &T::uin),
        json::field("user_id", &T::user_id, json::omitempty), json::field("user_info", &T::user_info),
        json::field("org", &T::org), json::field("organizations", &T::organizations, json::omitempty),
        json::field("login_way", &T::login_way, json::omitempty), json::field("edition", &T::edition, json::omitempty));
  }
};

// Describes a session that already exists, so it carries no tokens. Here organizations is written
// even when empty.
struct AuthSessionOutput {
  AuthUserInfo user_info{};
  AuthOrgInfo org{};
  std::vector<AuthOrgInfo> organizations{};

  static constexpr auto json_record() {
    using T = AuthSessionOutput;
    return json::record("AuthSessionOutput", json::field("user_info", &T::user_info), json::field("org", &T::org),
                        json::field("organizations", &T::organizations));
  }
};

// Every operation is synchronous (database and bcrypt): HTTP handlers run it on the
// BlockingPool. AuthSession takes the caller from the request Context.
class AuthProvider {
 public:
  // Lets an implementation be destroyed through a pointer to this base.
  virtual ~AuthProvider() = default;
  // Like the other operations it is const and may run for several requests at once, since the
  // edition is shared by all of them; an implementation that keeps changing state has to guard it.
  virtual platform::Result<AuthTokens> register_by_email(const platform::Context& ctx,
                                                         const RegisterByEmailInput& in) const = 0;
  // The one login operation that answers LoginByPasswordOutput instead of AuthTokens, so its
  // callers must go on to choose_uin before they hold a user token.
  virtual platform::Result<LoginByPasswordOutput> login_by_password(const platform::Context& ctx,
                                                                    const LoginByPasswordInput& in) const = 0;
  virtual platform::Result<SendPhoneLoginCodeOutput> send_phone_login_code(
      const platform::Context& ctx, const SendPhoneLoginCodeInput& in) const = 0;
  virtual platform::Result<AuthTokens> login_by_phone_code(const platform::Context& ctx,
                                                           const LoginByPhoneCodeInput& in) const = 0;
  // Expects the token of the first step, not the membership refresh token found in its own answer.
  virtual platform::Result<AuthTokens> choose_uin(const platform::Context& ctx, const ChooseUinInput& in) const = 0;
  virtual platform::Result<AuthTokens> refresh_token(const platform::Context& ctx,
                                                     const RefreshTokenInput& in) const = 0;
  // Has no input besides the Context, so it needs one in which the caller has already been placed.
  virtual platform::Result<AuthSessionOutput> auth_session(const platform::Context& ctx) const = 0;
  virtual platform::Result<AuthTokens> create_organization(const platform::Context& ctx,
                                                           const CreateOrganizationInput& in) const = 0;
  virtual platform::Result<AuthTokens> switch_organization(const platform::Context& ctx,
                                                           const SwitchOrganizationInput& in) const = 0;
};

}  // namespace malvoss::adapter::account
