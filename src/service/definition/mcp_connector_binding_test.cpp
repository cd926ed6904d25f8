/*
 * Runs a table of binding expressions through the parser and the renderer together, then checks
 * validation against a set of known names. Each row states the references found and the text
 * rendered from one shared set of credentials, or the error that both functions must return.
 */
#include "service/definition/mcp_connector_binding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace malvoss::service::definition {
namespace {

using ::testing::ElementsAreArray;

TEST(ConnectorBinding, ReferencesAndRendering) {
  // "empty" is present with no value and "missing" is absent, so the rows can show that both
  // render to nothing.
  const std::map<std::string, std::string> values = {
      {"api_key", "k1"}, {"user", "u"}, {"pass", "p"}, {"a", "A"}, {"empty", ""}};
  // Only doubled braces are special. "x{{a}}}" leaves a single "}" over, which is plain text,
  // giving "xA}"; "{{a}}{{b}}}}" leaves "}}" and is refused. The spaces in "{{ api_key }}" stop it
  // from being a placeholder, so the complaint is the lack of a reference. The row with NUL passes
  // its length, since a plain literal would end there.
  struct Case {
    std::string expression;
    std::vector<std::string> refs;
    bool direct;
    const char* rendered;  // nullptr: yields nothing
    const char* err = nullptr;
  } cases[] = {
      {"api_key", {"api_key"}, true, "k1"},
      {"missing", {"missing"}, true, nullptr},
      {"empty", {"empty"}, true, nullptr},
      {"_x9", {"_x9"}, true, nullptr},
      {"Bearer {{api_key}}", {"api_key"}, false, "Bearer k1"},
      {"Bearer {{empty}}", {"empty"}, false, nullptr},
      {"{{user}}:{{pass}}", {"user", "pass"}, false, "u:p"},
      {"{{user}}:{{missing}}", {"user", "missing"}, false, nullptr},
      {"{{a}}-{{a}}", {"a", "a"}, false, "A-A"},
      {"x{{a}}}", {"a"}, false, "xA}"},
      {"{{{a}}", {"a"}, false, "{A"},
      {"{a} {{a}}", {"a"}, false, "{a} A"},
      {"a\n", {}, false, nullptr, "binding expression must reference a credential"},
      {"9abc", {}, false, nullptr, "binding expression must reference a credential"},
      {"Bearer {{ api_key }}", {}, false, nullptr, "binding expression must reference a credential"},
      {"{{a}} {{", {}, false, nullptr, "binding expression template is invalid"},
      {"}}{{a}}", {}, false, nullptr, "binding expression template is invalid"},
      {"{{a}}{{b}}}}", {}, false, nullptr, "binding expression template is invalid"},
      {"", {}, false, nullptr, "binding expression is invalid"},
      {std::string("{{a}}\0", 6), {}, false, nullptr, "binding expression is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    auto refs = connector_binding_references(c.expression);
    auto rendered = render_connector_binding(c.expression, values);
    if (c.err) {
      ASSERT_FALSE(refs);
      EXPECT_EQ(refs.error().message(), c.err);
      ASSERT_FALSE(rendered);
      EXPECT_EQ(rendered.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(refs) << refs.error().message();
    EXPECT_THAT(refs->names, ElementsAreArray(c.refs));
    EXPECT_EQ(refs->direct, c.direct);
    ASSERT_TRUE(rendered) << rendered.error().message();
    EXPECT_EQ(rendered->ok, c.rendered != nullptr);
    EXPECT_EQ(rendered->text, c.rendered ? c.rendered : "");
  }
}

TEST(ConnectorBinding, ValidationAgainstKnownNames) {
  const std::set<std::string, std::less<>> known = {"api_key", "user"};
  // Without a set of names only the syntax counts.
  EXPECT_TRUE(validate_connector_binding("{{token}}"));
  // Two names are unknown here, and the first one is reported.
  auto unknown = validate_connector_binding("{{user}} {{token}} {{other}}", &known);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "binding references unknown credential \"token\"");
  EXPECT_TRUE(validate_connector_binding("api_key", &known));
  // Syntax is checked before the names.
  auto bad = validate_connector_binding("", &known);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "binding expression is invalid");
}

}  // namespace
}  // namespace malvoss::service::definition
