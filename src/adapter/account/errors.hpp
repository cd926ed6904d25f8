// The account errors: fixed values whose text is their message, compared by identity (also
// through wrapping). The HTTP API chooses its answer code from them.
//
// They are defined once, in `accounterror`; `account` offers the same values under the same
// names (all but ErrAccountRequired, ErrInvalidAccountOrPassword and ErrPhoneOrEmailRequired),
// so `is()` against either name matches.
#pragma once

#include "platform/base/error.hpp"

namespace malvoss::adapter::account {

namespace accounterror {

using platform::Error;

// These are `inline` so that the whole program shares one object per error. A plain `const` would
// give each source file its own, made by its own call to `make`, and comparison by identity would
// fail between them. The auth methods that use the database test for this one first, before they
// look at the input.
inline const Error ErrDatabaseRequired = Error::make("数据库不可用");
inline const Error ErrAccountRequired = Error::make("请输入账号");
// One answer for an unknown account, an account without a password and a wrong password, so the
// reply does not tell them apart.
inline const Error ErrInvalidAccountOrPassword = Error::make("账号或密码错误");
inline const Error ErrEmailRequired = Error::make("请输入邮箱");
inline const Error ErrInvalidEmailFormat = Error::make("请输入正确的邮箱");
inline const Error ErrPasswordRequired = Error::make("请输入密码");
inline const Error ErrPasswordsDoNotMatch = Error::make("密码不一致");
// Both length limits are inclusive and counted in bytes: 8 and 20 pass, 7 and 21 fail.
inline const Error ErrPasswordTooShort = Error::make("密码长度不能少于8位");
inline const Error ErrPasswordTooLong = Error::make("密码长度不能超过20位");
// Raised for code points U+4E00 to U+9FFF; other scripts are not refused by this rule.
inline const Error ErrPasswordContainsChinese = Error::make("密码不能包含中文");
inline const Error ErrPasswordContainsWhitespace = Error::make("密码不能包含空格");
inline const Error ErrPasswordStrength = Error::make("密码需数字/大小写字母/字符至少3种");
// Registration gives this on two paths: when the lookup finds the address, and when the insert
// breaks a unique constraint.
inline const Error ErrEmailAlreadyExists = Error::make("该邮箱已注册");
inline const Error ErrPhoneAlreadyExists = Error::make("该手机号已注册");
inline const Error ErrInvalidEmailOrPassword = Error::make("邮箱或密码错误");
// Tested before the password or code is compared, so even a correct one is refused until the
// window ends.
inline const Error ErrLoginAttemptsExceeded = Error::make("登录失败次数过多，请稍后再试");
inline const Error ErrPhoneRequired = Error::make("请输入手机号");
inline const Error ErrPhoneOrEmailRequired = Error::make("手机号或邮箱至少填写一个");
inline const Error ErrInvalidPhoneFormat = Error::make("请输入正确的手机号");
inline const Error ErrPhoneCodeRequired = Error::make("请输入验证码");
// Also the answer when another login used the same code first.
inline const Error ErrInvalidPhoneCode = Error::make("验证码错误或已过期");
inline const Error ErrPhoneCodeSendTooOften = Error::make("验证码发送太频繁，请稍后再试");
// Covers a failed send as well as a server with neither an enabled sender nor a default code.
inline const Error ErrSMSDeliveryFailed = Error::make("验证码发送失败，请稍后再试");
inline const Error ErrRefreshTokenRequired = Error::make("刷新令牌不能为空");
// Covers a refresh token that is not found as active, one of the wrong kind, and one that another
// request revoked first.
inline const Error ErrRefreshTokenInvalid = Error::make("登录已过期，请重新登录");
inline const Error ErrUserNotFound = Error::make("用户不存在");
// In the auth flow this means no such membership; ErrUserOrgNotAllowed means that it exists but
// belongs to another user.
inline const Error ErrUserOrgNotFound = Error::make("用户组织信息不存在");
inline const Error ErrUserOrgNotAllowed = Error::make("用户未加入该组织");
inline const Error ErrLoginRequired = Error::make("请先登录");
inline const Error ErrOrgNotFound = Error::make("组织不存在");
inline const Error ErrOrgIDRequired = Error::make("组织ID不能为空");
inline const Error ErrJWTSecretRequired = Error::make("登录配置缺失");
inline const Error ErrOrganizationLimitExceeded = Error::make("最多只能加入三个组织");
inline const Error ErrPermissionDenied = Error::make("无权操作");
inline const Error ErrWorkerBootstrapTokenInvalid = Error::make("invalid worker bootstrap token");
inline const Error ErrWorkerNotFound = Error::make("worker not found");
inline const Error ErrWorkerOrgMismatch = Error::make("worker organization mismatch");
inline const Error ErrWorkerNotActive = Error::make("worker is not active");
inline const Error ErrInvalidArg = Error::make("参数无效");
// The auth adapter answers this for creating and for switching organisations.
inline const Error ErrNotImplementedEdition = Error::make("当前版本不支持此特性");

}  // namespace accounterror

using accounterror::ErrDatabaseRequired;
using accounterror::ErrEmailAlreadyExists;
using accounterror::ErrEmailRequired;
using accounterror::ErrInvalidArg;
using accounterror::ErrInvalidEmailFormat;
using accounterror::ErrInvalidEmailOrPassword;
using accounterror::ErrInvalidPhoneCode;
using accounterror::ErrInvalidPhoneFormat;
using accounterror::ErrJWTSecretRequired;
using accounterror::ErrLoginAttemptsExceeded;
using accounterror::ErrLoginRequired;
using accounterror::ErrNotImplementedEdition;
using accounterror::ErrOrganizationLimitExceeded;
using accounterror::ErrOrgIDRequired;
using accounterror::ErrOrgNotFound;
using accounterror::ErrPasswordContainsChinese;
using accounterror::ErrPasswordContainsWhitespace;
using accounterror::ErrPasswordRequired;
using accounterror::ErrPasswordsDoNotMatch;
using accounterror::ErrPasswordStrength;
using accounterror::ErrPasswordTooLong;
using accounterror::ErrPasswordTooShort;
using accounterror::ErrPermissionDenied;
using accounterror::ErrPhoneAlreadyExists;
using accounterror::ErrPhoneCodeRequired;
using accounterror::ErrPhoneCodeSendTooOften;
using accounterror::ErrPhoneRequired;
using accounterror::ErrRefreshTokenInvalid;
using accounterror::ErrRefreshTokenRequired;
using accounterror::ErrSMSDeliveryFailed;
using accounterror::ErrUserNotFound;
using accounterror::ErrUserOrgNotAllowed;
using accounterror::ErrUserOrgNotFound;
using accounterror::ErrWorkerBootstrapTokenInvalid;
using accounterror::ErrWorkerNotActive;
using accounterror::ErrWorkerNotFound;
using accounterror::ErrWorkerOrgMismatch;

}  // namespace malvoss::adapter::account
