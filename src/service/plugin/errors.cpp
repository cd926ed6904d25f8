/*
 * Ties plugin service errors to the HTTP status and response code reported for them, in one table
 * keyed by specific errors or by text fragments.
 */
#include "api/response/error_map.hpp"
#include "service/plugin/contract.hpp"

namespace malvoss::service::plugin {

namespace response = api::response;
using response::ErrorMatch;

const response::ErrorMap& plugin_error_map() {
  // Built once, on the first call, and then shared. The last two rows depend on wording, so
  // rephrasing an error that mentions "definition" can lose its 400 and kCodeInvalidFile.
  static const response::ErrorMap map{{
      {ErrorMatch::is(ErrPluginNotFound), 404, response::kCodeNotFound, {}},
      {ErrorMatch::is(ErrPluginForbidden), 403, response::kCodeForbidden, {}},
      {ErrorMatch::is(ErrPluginPermissionUnsupported), 400, response::kCodeBadRequest, {}},
      {ErrorMatch::is(ErrInvalidPluginPermission), 400, response::kCodeBadRequest, {}},
      {ErrorMatch::is(ErrInvalidSkillPackage), 400, response::kCodeBadRequest, {}},
      {ErrorMatch::is(ErrInvalidPluginConfig), 400, response::kCodeInvalidFile, {}},
      {ErrorMatch::contains("definition"), 400, response::kCodeInvalidFile, {}},
      {ErrorMatch::contains("plugin kind"), 400, response::kCodeInvalidFile, {}},
  }};
  // The static outlives the call, so callers may keep this reference.
  return map;
}

}  // namespace malvoss::service::plugin
