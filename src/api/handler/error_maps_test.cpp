// The families' error tables: each row by the very error values the services declare.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter/account/errors.hpp"
#include "adapter/permission/service.hpp"
#include "api/handler/account.hpp"
#include "api/handler/auth.hpp"
#include "api/handler/llm_model.hpp"
#include "api/handler/session.hpp"
#include "api/handler/teammate.hpp"
#include "api/response/response.hpp"

namespace malvoss::api::handler {
namespace {

namespace ae = adapter::account::accounterror;
namespace tm = service::teammate;
using platform::Error;
using response::kCodeBadRequest;
using response::kCodeForbidden;
using response::kCodeInternal;
using response::kCodeNotFound;

// One expectation: `err` goes into a table, `status` and `code` must come out. The expected
// message has no field because expect_rows derives it from the status, so an error whose table row
// replaces the text with one of its own cannot be checked through a Row unless it answers 500.
struct Row {
  Error err;
  int status;
  std::int64_t code;
};

// A row answers its status and code with the error's own text; a 500 never shows the text.
void expect_rows(const response::ErrorMap& map, const std::vector<Row>& rows) {
  // The rows share the same three expectations, so a failure's line number does not tell them
  // apart; the error text streamed into each expectation does.
  for (const Row& r : rows) {
    const auto a = map.answer(r.err);
    EXPECT_EQ(a.status, r.status) << r.err.message();
    EXPECT_EQ(a.code, r.code) << r.err.message();
    // The status decides which text is expected, not the code: a 401 row with kCodeInternal must
    // still show the error's own text, while a 500 must show the fixed internal message.
    if (r.status == 500) {
      EXPECT_EQ(a.message, response::kInternalMessage) << r.err.message();
    } else {
      EXPECT_EQ(a.message, r.err.message());
    }
  }
}

// Puts "query: " before the text and keeps `e` as a cause. Matching by identity still finds `e`,
// while matching by whole text or by prefix no longer does, so one helper tells the two kinds of
// table row apart.
Error wrapped(const Error& e) { return Error::with_causes("query: " + e.message(), {e}); }

// This table goes by the whole text, so the listed errors are given bare and the wrapped one is
// expected to fall through to 500.
TEST(AuthServiceErrors, EveryListedTextAndTheRest) {
  std::vector<Row> rows;
  // The list holds pointers, so the shared error values are copied once, into their rows, and not
  // a second time into the list.
  for (const Error* e : {&ae::ErrAccountRequired, &ae::ErrEmailRequired, &ae::ErrInvalidEmailFormat,
                         &ae::ErrPasswordRequired, &ae::ErrPasswordsDoNotMatch, &ae::ErrPasswordTooShort,
                         &ae::ErrPasswordTooLong, &ae::ErrPasswordContainsChinese, &ae::ErrPasswordContainsWhitespace,
                         &ae::ErrPasswordStrength, &ae::ErrEmailAlreadyExists, &ae::ErrPhoneRequired,
                         &ae::ErrInvalidPhoneFormat, &ae::ErrPhoneCodeRequired, &ae::ErrRefreshTokenRequired,
                         &ae::ErrNotImplementedEdition})
    rows.push_back({*e, 400, kCodeBadRequest});
  // Status and code are independent: these answers are 401 but carry kCodeInternal, and the
  // clients' code must not be derived from the status.
  for (const Error* e : {&ae::ErrLoginRequired, &ae::ErrUserNotFound, &ae::ErrInvalidAccountOrPassword,
                         &ae::ErrUserOrgNotAllowed, &ae::ErrUserOrgNotFound, &ae::ErrInvalidPhoneCode,
                         &ae::ErrRefreshTokenInvalid})
    rows.push_back({*e, 401, kCodeInternal});
  // Both limits on frequency answer 429, again with kCodeInternal and with their own text shown.
  rows.push_back({ae::ErrLoginAttemptsExceeded, 429, kCodeInternal});
  rows.push_back({ae::ErrPhoneCodeSendTooOften, 429, kCodeInternal});
  // Not listed, and a listed text inside a longer one: the whole text decides.
  rows.push_back({ae::ErrSMSDeliveryFailed, 500, kCodeInternal});
  // ErrUserOrgNotFound above is a listed 401, but this similarly named error is not in the table
  // and so ends as an internal failure.
  rows.push_back({ae::ErrOrgNotFound, 500, kCodeInternal});
  // Bare, this error is 401. Wrapped, its text starts with "query: ", equals no listed text and
  // becomes 500 with the message hidden.
  rows.push_back({wrapped(ae::ErrRefreshTokenInvalid), 500, kCodeInternal});
  expect_rows(auth_service_errors(), rows);
}

// Here the cause chain decides: ErrUserNotFound gives 404 bare and wrapped alike, and the wrapped
// answer shows the longer text, "query: " included. A new error built from the same text has no
// identity to match and gives 500.
TEST(UserServiceErrors, ByIdentityThroughWrapping) {
  expect_rows(user_service_errors(), {
                                         {ae::ErrInvalidArg, 400, kCodeBadRequest},
                                         {wrapped(ae::ErrEmailAlreadyExists), 400, kCodeBadRequest},
                                         {ae::ErrPhoneAlreadyExists, 400, kCodeBadRequest},
                                         {wrapped(ae::ErrLoginRequired), 401, kCodeInternal},
                                         {ae::ErrUserNotFound, 404, kCodeNotFound},
                                         {wrapped(ae::ErrUserNotFound), 404, kCodeNotFound},
                                         // The same text without the identity is not the error.
                                         {Error::make(ae::ErrUserNotFound.message()), 500, kCodeInternal},
                                         {ae::ErrPermissionDenied, 500, kCodeInternal},
                                     });
}

// ErrInvalidArg is 400 in the user table but 500 here, which shows that the tables share no rows
// and that this family hides its texts from the client.
TEST(OrgServiceErrors, AlwaysInternal) {
  expect_rows(org_service_errors(), {
                                        {ae::ErrPermissionDenied, 500, kCodeInternal},
                                        {ae::ErrOrgNotFound, 500, kCodeInternal},
                                        {Error::make("禁止删除根部门"), 500, kCodeInternal},
                                        {ae::ErrInvalidArg, 500, kCodeInternal},
                                    });
}

// The service table accepts text that follows a listed prefix but not text in front of it. The
// get, list and template tables are narrower, so the same error can change its status with the
// route that meets it.
TEST(TeammateServiceErrors, ExactAndPrefixRows) {
  expect_rows(teammate_service_errors(),
              {
                  {adapter::permission::ErrCallerOrgRequired, 401, kCodeInternal},
                  {Error::make("check access: permission denied"), 403, kCodeInternal},
                  {tm::ErrDigitalAssistantNotFound, 404, kCodeNotFound},
                  {tm::ErrTemplateNotFound, 404, kCodeNotFound},
                  {tm::ErrTemplateInactive, 400, kCodeBadRequest},
                  {tm::ErrNameExists, 400, kCodeBadRequest},
                  {tm::ErrNameRequired, 400, kCodeBadRequest},
                  {tm::ErrInvalidVisibility, 400, kCodeBadRequest},
                  {tm::ErrMemberIDRequired, 400, kCodeBadRequest},
                  {tm::ErrMemberNotInOrg, 400, kCodeBadRequest},
                  {tm::ErrDuplicateMember, 400, kCodeBadRequest},
                  {tm::ErrOwnerMissingInMembers, 400, kCodeBadRequest},
                  {tm::ErrSecondOwner, 400, kCodeBadRequest},
                  {tm::ErrInvalidMemberRole, 400, kCodeBadRequest},
                  {tm::ErrTemplateRoleNameLocked, 500, kCodeInternal},
                  {Error::make("ensure worker deployment: boom"), 500, kCodeInternal},
                  // A refusal text wrapped by a caller no longer begins the text.
                  {wrapped(tm::ErrNameExists), 500, kCodeInternal},
              });
  // ErrNameExists is 400 in the service table above; the get table has no row for it, so it is 500
  // here.
  expect_rows(teammate_get_errors(), {
                                         {adapter::permission::ErrCallerOrgRequired, 401, kCodeInternal},
                                         {Error::make("permission denied"), 403, kCodeInternal},
                                         {tm::ErrDigitalAssistantNotFound, 404, kCodeNotFound},
                                         {tm::ErrNameExists, 500, kCodeInternal},
                                     });
  // The list table keeps the 401 row only: "permission denied", 403 for get, is an internal
  // failure here.
  expect_rows(teammate_list_errors(), {
                                          {adapter::permission::ErrCallerOrgRequired, 401, kCodeInternal},
                                          {Error::make("permission denied"), 500, kCodeInternal},
                                      });
  // ErrTemplateInactive is 400 when a teammate is being served above, but 500 in the template
  // table, which knows just the missing argument and the missing template.
  expect_rows(teammate_template_errors(), {
                                              {tm::ErrTemplateIDOrCodeRequired, 400, kCodeBadRequest},
                                              {tm::ErrTemplateNotFound, 404, kCodeNotFound},
                                              {tm::ErrTemplateInactive, 500, kCodeInternal},
                                          });
}

TEST(LLMModelServiceErrors, Rows) {
  // Similar texts part ways: "name is required" and "purpose is required" are 500, while "model is
  // required" in the loop below is 400. The texts must therefore stay in step with the service
  // letter by letter.
  std::vector<Row> rows = {
      {Error::make("permission denied"), 403, kCodeForbidden},
      {Error::make(std::string(llm::kNotAuthenticated)), 401, kCodeInternal},
      {Error::make("llm model not found"), 404, kCodeNotFound},
      {Error::make("系统内置模型不可删除"), 500, kCodeInternal},
      {Error::make("name is required"), 500, kCodeInternal},
      {Error::make("purpose is required"), 500, kCodeInternal},
  };
  // These refusals share one status and code, so a new one of the same kind is one more string in
  // this list.
  for (const char* t : {"invalid status", "model is required", "api_key is required", "base_url is required",
                        "id or code is required", "只能将启用中的模型设为默认", "启用中的模型不可删除，请先禁用",
                        "启用中的模型不可编辑，请先禁用", "该用途下没有其他启用中的模型可设为默认，无法禁用当前默认模型"})
    rows.push_back({Error::make(t), 400, kCodeBadRequest});
  expect_rows(llm_model_service_errors(), rows);
}

// The two sentinels through wrapping; the other texts only whole, except "permission denied".
TEST(SessionServiceErrors, Rows) {
  namespace conv = service::conversation;
  // The text differs from the bare "invalid new message", but the cause is the sentinel. It must
  // answer 400, while the plain text without that cause answers 500 further down.
  const Error scene = Error::with_causes("invalid new message: unsupported scene", {conv::ErrInvalidNewMessage});
  // Dispatch wins over an invalid message that it wraps too, and answers its own text.
  for (const Error& e : {conv::ErrRunDispatchUnavailable, wrapped(conv::ErrRunDispatchUnavailable),
                         Error::with_causes("post", {conv::ErrRunDispatchUnavailable, conv::ErrInvalidNewMessage})}) {
    // Checked by hand because the answer keeps the fixed text "run dispatch unavailable" even for
    // the wrapped errors, where expect_rows would ask for the longer text of `e`.
    const auto a = session_service_errors().answer(e);
    EXPECT_EQ(a.status, 503) << e.message();
    EXPECT_EQ(a.code, kCodeInternal) << e.message();
    EXPECT_EQ(a.message, "run dispatch unavailable") << e.message();
  }
  // "load session: permission denied" gives 403 with words in front, whereas "load: session not
  // found" gives 500: the permission row looks inside the text, the not-found rows want the whole
  // of it.
  std::vector<Row> rows = {
      {scene, 400, kCodeBadRequest},
      {Error::make("user not authenticated or org not set"), 401, response::kCodeUnauthorized},
      {Error::make("load session: permission denied"), 403, kCodeForbidden},
      // The same texts, not matched by identity, inside a longer one: internal failures.
      {Error::make("invalid new message"), 500, kCodeInternal},
      {Error::make("user not authenticated or org not set!"), 500, kCodeInternal},
      {Error::make("load: session not found"), 500, kCodeInternal},
      {conv::ErrSessionPublicIDExists, 500, kCodeInternal},
  };
  // Whole texts only; the same "session not found" behind "load: " is one of the 500 rows above.
  for (const char* t : {"session not found", "message not found", "project not found", "task not found"})
    rows.push_back({Error::make(t), 404, kCodeNotFound});
  expect_rows(session_service_errors(), rows);
}

// Answer shapes the clients rely on.
TEST(AuthAnswers, Shapes) {
  // A default-constructed output stands for a user without organisations. The list must be written
  // as an empty array, so a client can loop over it without first testing for null or for a
  // missing key.
  auto login = platform::json::encode(adapter::account::LoginByPasswordOutput{});
  // An ASSERT, because the next line dereferences the result and may not run on a failed one.
  ASSERT_TRUE(login);
  EXPECT_NE(login->find(R"("organizations":[])"), std::string::npos) << *login;
  auto sw = platform::json::encode(SwitchOrganizationResponse{"t"});
  ASSERT_TRUE(sw);
  // The whole text is compared, so an added field or a renamed key breaks this test too.
  EXPECT_EQ(*sw, R"({"jwt_token":"t"})");
}

}  // namespace
}  // namespace malvoss::api::handler
