/*
 * Checks what callers of the account package rely on: the exact message of each listed error,
 * error identity beneath wrapping, and the JSON form of several inputs and views. The first two
 * tests work on the shared error values; the last decodes short bodies and encodes records with
 * few members set. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "adapter/account/errors.hpp"
#include "adapter/account/org.hpp"

namespace malvoss::adapter::account {
namespace {

TEST(AccountErrorsTest, TextsAreFixed) {
  namespace ae = accounterror;
  struct Case {
    // A reference, so that the checks run on the shared error values themselves rather than on
    // copies made for the table.
    const platform::Error& err;
    const char* text;
  } cases[] = {
      {ae::ErrDatabaseRequired, "数据库不可用"},
      {ae::ErrAccountRequired, "请输入账号"},
      {ae::ErrInvalidAccountOrPassword, "账号或密码错误"},
      {ae::ErrEmailRequired, "请输入邮箱"},
      {ae::ErrInvalidEmailFormat, "请输入正确的邮箱"},
      {ae::ErrPasswordRequired, "请输入密码"},
      {ae::ErrPasswordsDoNotMatch, "密码不一致"},
      {ae::ErrPasswordTooShort, "密码长度不能少于8位"},
      {ae::ErrPasswordTooLong, "密码长度不能超过20位"},
      {ae::ErrPasswordContainsChinese, "密码不能包含中文"},
      {ae::ErrPasswordContainsWhitespace, "密码不能包含空格"},
      {ae::ErrPasswordStrength, "密码需数字/大小写字母/字符至少3种"},
      {ae::ErrEmailAlreadyExists, "该邮箱已注册"},
      {ae::ErrPhoneAlreadyExists, "该手机号已注册"},
      {ae::ErrInvalidEmailOrPassword, "邮箱或密码错误"},
      {ae::ErrLoginAttemptsExceeded, "登录失败次数过多，请稍后再试"},
      {ae::ErrPhoneRequired, "请输入手机号"},
      {ae::ErrPhoneOrEmailRequired, "手机号或邮箱至少填写一个"},
      {ae::ErrInvalidPhoneFormat, "请输入正确的手机号"},
      {ae::ErrPhoneCodeRequired, "请输入验证码"},
      {ae::ErrInvalidPhoneCode, "验证码错误或已过期"},
      {ae::ErrPhoneCodeSendTooOften, "验证码发送太频繁，请稍后再试"},
      {ae::ErrSMSDeliveryFailed, "验证码发送失败，请稍后再试"},
      {ae::ErrRefreshTokenRequired, "刷新令牌不能为空"},
      {ae::ErrRefreshTokenInvalid, "登录已过期，请重新登录"},
      {ae::ErrUserNotFound, "用户不存在"},
      {ae::ErrUserOrgNotFound, "用户组织信息不存在"},
      {ae::ErrUserOrgNotAllowed, "用户未加入该组织"},
      {ae::ErrLoginRequired, "请先登录"},
      {ae::ErrOrgNotFound, "组织不存在"},
      {ae::ErrOrgIDRequired, "组织ID不能为空"},
      {ae::ErrJWTSecretRequired, "登录配置缺失"},
      {ae::ErrOrganizationLimitExceeded, "最多只能加入三个组织"},
      {ae::ErrPermissionDenied, "无权操作"},
      {ae::ErrWorkerBootstrapTokenInvalid, "invalid worker bootstrap token"},
      {ae::ErrWorkerNotFound, "worker not found"},
      {ae::ErrWorkerOrgMismatch, "worker organization mismatch"},
      {ae::ErrWorkerNotActive, "worker is not active"},
      {ae::ErrInvalidArg, "参数无效"},
      {ae::ErrNotImplementedEdition, "当前版本不支持此特性"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].err.message(), cases[i].text);
    // Looking only at earlier rows covers each pair once: row 2 is held against rows 0 and 1, row
    // 0 against none. An error listed twice would fail here, and the streamed text names the later
    // row.
    for (std::size_t j = 0; j < i; ++j) EXPECT_FALSE(cases[i].err.is(cases[j].err)) << cases[i].text;
  }
}

TEST(AccountErrorsTest, BothNamesAreOneValue) {
  // Two layers of context lie over the error, so is() has to look beneath both, whichever of the
  // two names it is asked with.
  const platform::Error wrapped = platform::wrap(platform::wrap(accounterror::ErrUserNotFound, "get user"), "op");
  EXPECT_TRUE(wrapped.is(ErrUserNotFound));
  EXPECT_TRUE(wrapped.is(accounterror::ErrUserNotFound));
  EXPECT_TRUE(ErrPermissionDenied.same(accounterror::ErrPermissionDenied));
  EXPECT_TRUE(ErrNotImplementedEdition.same(accounterror::ErrNotImplementedEdition));
}

TEST(AccountViewsTest, PresenceAndOmitRules) {
  // department_ids: absent keeps the links, [] is an (invalid) replacement, null is absent.
  struct Case {
    const char* body;
    std::optional<std::vector<std::uint64_t>> want;
  } cases[] = {
      {R"({"name":"x"})", std::nullopt},
      {R"({"department_ids":[]})", std::vector<std::uint64_t>{}},
      {R"({"department_ids":null})", std::nullopt},
      {R"({"department_ids":[0,5]})", std::vector<std::uint64_t>{0, 5}},
  };
  for (const auto& c : cases) {
    auto in = platform::json::decode<UpdateOrgMemberInput>(c.body);
    // A failed decode has no value to read, so the test stops here instead of dereferencing it
    // below.
    ASSERT_TRUE(in) << in.error().message();
    EXPECT_EQ(in->department_ids, c.want) << c.body;
  }

  auto list = platform::json::decode<ListOrgMembersInput>(R"({"department_id":0,"limit":5,"list_all":true})");
  ASSERT_TRUE(list);
  // The 0 must arrive as a present value, distinct from a missing key.
  EXPECT_EQ(list->department_id, std::optional<std::uint64_t>(0));
  EXPECT_EQ(list->limit, 5);
  EXPECT_TRUE(list->list_all);

  Department top;
  top.id = 3;
  top.name = "研发";
  // The empty parent_ids is left out, while parent_id, sort and org_id are written even at 0 and
  // unset times appear as year 1.
  EXPECT_EQ(platform::json::encode(top).value(),
            R"({"id":3,"name":"研发","parent_id":0,"sort":0,"org_id":0,)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
  UserInfo user;
  user.id = 1;
  user.public_id = "usr_a";
  user.name = "A";
  // The exact text also shows that uin is written at 0.
  EXPECT_EQ(platform::json::encode(user).value(), R"({"id":1,"public_id":"usr_a","uin":0,"name":"A"})");
}

}  // namespace
}  // namespace malvoss::adapter::account
