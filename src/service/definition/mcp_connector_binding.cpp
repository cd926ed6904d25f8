/*
 * Parses, checks and fills in binding expressions. connector_binding_references is the one parser:
 * it tells a bare credential name from a template and collects the names. Validation and rendering
 * both call it first, so neither goes on with an expression it has refused. Nothing is kept
 * between calls except the two compiled patterns.
 */
#include "service/definition/mcp_connector_binding.hpp"

#include "platform/text/regex.hpp"
#include "platform/text/text.hpp"

namespace malvoss::service::definition {

using platform::fail;
using platform::Regex;
using platform::Result;

namespace {

const Regex& name_pattern() {
  static const Regex re = Regex::must_compile("^[A-Za-z_][A-Za-z0-9_]*$");
  return re;
}

const Regex& placeholder_pattern() {
  static const Regex re = Regex::must_compile(R"(\{\{([A-Za-z_][A-Za-z0-9_]*)\}\})");
  return re;
}

// A placeholder match is "{{name}}".
std::string_view placeholder_name(std::string_view match) { return match.substr(2, match.size() - 4); }

// The expression has been checked to hold no NUL, so NUL can mark where each placeholder was.
constexpr char kMark = '\0';

}  // namespace

Result<BindingReferences> connector_binding_references(std::string_view expression) {
  if (expression.empty() || expression.find('\0') != std::string_view::npos) {
    return fail("binding expression is invalid");
  }
  BindingReferences refs;
  // A bare word is a credential's name and not fixed text: "Bearer" alone refers to a credential
  // called Bearer.
  if (name_pattern().match(expression)) {
    refs.names.emplace_back(expression);
    refs.direct = true;
    return refs;
  }
  // The mark keeps the text on both sides of a placeholder apart. "{{{a}}{" leaves "{", NUL, "{";
  // with nothing in between, the two braces would meet and look like a stray "{{".
  const std::string outside = placeholder_pattern().replace_all_func(expression, [&](std::string_view m) {
    refs.names.emplace_back(placeholder_name(m));
    return std::string(1, kMark);
  });
  if (refs.names.empty()) return fail("binding expression must reference a credential");
  std::string_view rest = outside;
  for (;;) {
    // After the last mark, find returns npos and substr then takes the whole remainder, so the
    // tail is checked too before the loop ends.
    const std::size_t mark = rest.find(kMark);
    const std::string_view text = rest.substr(0, mark);
    if (text.find("{{") != std::string_view::npos || text.find("}}") != std::string_view::npos) {
      return fail("binding expression template is invalid");
    }
    if (mark == std::string_view::npos) break;
    rest.remove_prefix(mark + 1);
  }
  return refs;
}

platform::Status validate_connector_binding(std::string_view expression,
                                            const std::set<std::string, std::less<>>* known) {
  auto refs = connector_binding_references(expression);
  if (!refs) return fail(refs.error());
  if (known == nullptr) return {};
  // Names are in reading order, so the leftmost unknown one is reported.
  for (const std::string& name : refs->names) {
    if (!known->contains(name)) return fail("binding references unknown credential " + platform::go_quote(name));
  }
  return {};
}

Result<RenderedBinding> render_connector_binding(std::string_view expression,
                                                 const std::map<std::string, std::string>& values) {
  auto refs = connector_binding_references(expression);
  if (!refs) return fail(refs.error());
  const auto value_of = [&](std::string_view name) -> std::string_view {
    auto it = values.find(std::string(name));
    return it == values.end() ? std::string_view() : std::string_view(it->second);
  };
  if (refs->direct) {
    const std::string_view v = value_of(refs->names.front());
    return RenderedBinding{std::string(v), !v.empty()};
  }
  // One unfilled credential voids the whole text: "{{user}}:{{missing}}" yields nothing rather
  // than "u:".
  for (const std::string& name : refs->names) {
    if (value_of(name).empty()) return RenderedBinding{};
  }
  std::string text = placeholder_pattern().replace_all_func(
      expression, [&](std::string_view m) { return std::string(value_of(placeholder_name(m))); });
  return RenderedBinding{std::move(text), true};
}

}  // namespace malvoss::service::definition
