// Connector binding expressions: where a connector's named credential values go. An expression
// is either the bare name of one credential ("api_key") or a text with "{{name}}" placeholders
// ("Bearer {{api_key}}") and no other "{{" or "}}". A binding whose credentials are not all
// filled in yields nothing (it is skipped, not failed).
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace malvoss::service::definition {

struct BindingReferences {
  std::vector<std::string> names;  // left to right, repeats kept
  bool direct = false;             // the whole expression is one credential name
};

// Errors: "binding expression is invalid" (empty or holding NUL), "binding expression must
// reference a credential", "binding expression template is invalid".
platform::Result<BindingReferences> connector_binding_references(std::string_view expression);

// The syntax, and with `known` also that every reference names a known credential
// (`binding references unknown credential "<name>"`).
platform::Status validate_connector_binding(std::string_view expression,
                                            const std::set<std::string, std::less<>>* known = nullptr);

struct RenderedBinding {
  std::string text;
  bool ok = false;  // the binding yields a value
};

// The expression over the credential values; a missing and an empty value are alike.
platform::Result<RenderedBinding> render_connector_binding(std::string_view expression,
                                                          const std::map<std::string, std::string>& values);

}  // namespace malvoss::service::definition
