/*
 * Checks channel normalisation, the connection rules and connector codes in memory, then connector
 * templates and channel lookup against a database. The normaliser tests start from one valid
 * channel, change a detail and compare the outcome with the exact warning text, so rewording a
 * message in the rules breaks them. The database tests go through service_ and run once for each
 * SQL dialect listed at the end.
 */
#include "service/plugin/mcp_channel.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "infra/db/mcp_channel_dao.hpp"
#include "service/plugin/connector_template.hpp"
#include "service/plugin/test_support.hpp"
#include "testing/log_capture.hpp"

namespace malvoss::service::plugin {
namespace {

namespace db = infra::db;

// A channel that passes every rule but is deliberately untidy: the blanks and capitals in name,
// transport and URL let a test see whether they were cleaned. The id of 7 turns up in the expected
// warnings.
types::MCPChannel http_channel(std::string code = "jira") {
  types::MCPChannel c;
  c.id = 7;
  c.channel = std::move(code);
  c.name = " Jira ";
  c.transport = " HTTP ";
  c.url = " https://mcp.example.com/mcp ";
  c.auth_type = "none";
  c.status = "active";
  return c;
}

// The defaults make a valid field, so a case overrides just the part it wants to break.
types::MCPChannelAuthField field(std::string key, std::string label = "Token", std::string type = "password") {
  types::MCPChannelAuthField f;
  f.key = std::move(key);
  f.label = std::move(label);
  f.type = std::move(type);
  return f;
}

// Every case edits a fresh valid channel and names the reason it expects. Because the rules stop
// at the first failure, an edit must satisfy all the earlier rules to reach the one it is about;
// this is why the authorization cases fill in more than the value under test.
TEST(MCPChannelNormalizer, RulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(types::MCPChannel&)> edit;
    std::string reason;  // "" = kept
  };
  const std::string slug = "channel must be a lowercase slug without surrounding whitespace";
  const std::string bad_url = "invalid plugin config: URL must be an absolute HTTP or HTTPS URL without user info";
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"code with leading blank", [](auto& c) { c.channel = " jira"; }, slug},
      {"code with upper case", [](auto& c) { c.channel = "Jira"; }, slug},
      {"code of 64", [](auto& c) { c.channel = "j" + std::string(63, 'a'); }, ""},
      {"code of 65", [](auto& c) { c.channel = "j" + std::string(64, 'a'); }, slug},
      {"blank name", [](auto& c) { c.name = "  "; }, "name is required"},
      {"neither skill nor transport", [](auto& c) { c.transport = " "; }, "skill_code or transport is required"},
      {"skill only: url not checked",
       [](auto& c) {
         // With no transport, the skill code alone keeps the channel and the connection check is
         // skipped. The ftp URL would fail that check, so it proves that the check did not run.
         c.transport = "";
         c.skill_code = "jira-skill";
         c.url = "ftp://x";
       },
       ""},
      {"stdio transport", [](auto& c) { c.transport = "stdio"; }, "built-in channel transport must be http or sse"},
      {"Authorization header", [](auto& c) { c.headers["AUTHORIZATION"] = "x"; },
       "Authorization header is not allowed"},
      {"unsupported auth type", [](auto& c) { c.auth_type = "basic"; }, "unsupported auth_type"},
      {"url with user info", [](auto& c) { c.url = "https://u:p@mcp.example.com/"; }, bad_url},
      {"relative url", [](auto& c) { c.url = "/mcp"; }, bad_url},
      {"ftp url", [](auto& c) { c.url = "ftp://mcp.example.com/"; }, bad_url},
      {"upper-case scheme", [](auto& c) { c.url = "HTTPS://mcp.example.com/"; }, ""},
      {"header names differing in case",
       [](auto& c) {
         // Both entries survive in the map, whose keys are case-sensitive. The clash appears only
         // when the rule lower-cases them to "x-team".
         c.headers["X-Team"] = "a";
         c.headers["x-team"] = "b";
       },
       "invalid plugin config: header name is duplicated"},
      {"header value with line feed", [](auto& c) { c.headers["X-Team"] = "a\nb"; },
       "invalid plugin config: header value contains invalid characters"},
      {"header name with blank", [](auto& c) { c.headers[" X-Team"] = "a"; }, "invalid plugin config: header name is invalid"},
      {"field key with leading blank",
       [](auto& c) {
         // A field key is not repaired by trimming, unlike the channel's name; the blank makes it
         // invalid.
         c.auth_type = "form";
         c.auth_config.fields = {field(" token")};
       },
       "authorization field key is invalid"},
      {"field without label",
       [](auto& c) {
         c.auth_type = "form";
         c.auth_config.fields = {field("token", " ")};
       },
       "authorization field label is required"},
      {"field of another type",
       [](auto& c) {
         // The third argument is the field's type, and "secret" is neither "text" nor "password".
         c.auth_type = "form";
         c.auth_config.fields = {field("token", "Token", "secret")};
       },
       "authorization field type is invalid"},
      {"field key twice",
       [](auto& c) {
         // The second insert of "token" into the set of known names fails, before any binding is
         // looked at.
         c.auth_type = "form";
         c.auth_config.fields = {field("token"), field("token")};
       },
       "authorization field key is duplicated"},
      {"form without fields", [](auto& c) { c.auth_type = "form"; }, "form authorization requires fields"},
      {"form binding a declared key",
       [](auto& c) {
         // The reference stands inside other text, and "token" is found among the declared fields.
         c.auth_type = "form";
         c.auth_config.fields = {field("token")};
         c.auth_config.bindings.mcp_headers["X-Token"] = "Bearer {{token}}";
       },
       ""},
      {"form binding an undeclared key",
       [](auto& c) {
         // The header name is fine, so the failure comes from the expression. The expected text
         // joins the rule's message and the binding's own error with a colon.
         c.auth_type = "form";
         c.auth_config.fields = {field("token")};
         c.auth_config.bindings.mcp_headers["X-Token"] = "Bearer {{other}}";
       },
       "MCP header binding is invalid: binding references unknown credential \"other\""},
      {"managed without handler", [](auto& c) { c.auth_type = "managed"; }, "managed authorization requires a handler"},
      {"managed binds any name",
       [](auto& c) {
         // No fields are declared, yet the binding is accepted, because a managed channel sets no
         // limit on the names.
         c.auth_type = "managed";
         c.auth_config.handler = "vault";
         c.auth_config.bindings.mcp_query["key"] = "{{anything}}";
       },
       ""},
      {"oauth binds its tokens",
       [](auto& c) {
         // Covers several allowances at once: the handler is trimmed before it is compared,
         // Authorization may be the target of a binding although it is refused as a fixed header,
         // and a reference may be written bare, as "refresh_token", without braces.
         c.auth_type = "oauth";
         c.auth_config.handler = " baidu-netdisk ";
         c.auth_config.oauth = types::MCPChannelOAuthConfig{"k", "s", "https://app.example.com/cb", {"basic"}};
         c.auth_config.bindings.mcp_headers["Authorization"] = "Bearer {{access_token}}";
         c.auth_config.bindings.skill_env["REFRESH"] = "refresh_token";
       },
       ""},
      {"oauth binds a field key",
       [](auto& c) {
         // The field itself is valid, but for OAuth the two token names replace the declared keys,
         // so "token" is unknown.
         c.auth_type = "oauth";
         c.auth_config.handler = "baidu-netdisk";
         c.auth_config.fields = {field("token")};
         c.auth_config.oauth = types::MCPChannelOAuthConfig{"k", "s", "https://app.example.com/cb", {"basic"}};
         c.auth_config.bindings.mcp_env["TOKEN"] = "token";
       },
       "MCP environment binding is invalid: binding references unknown credential \"token\""},
      {"oauth of another provider",
       [](auto& c) {
         // The application settings are complete, which leaves the handler as the sole cause of
         // the failure.
         c.auth_type = "oauth";
         c.auth_config.handler = "dropbox";
         c.auth_config.oauth = types::MCPChannelOAuthConfig{"k", "s", "https://app.example.com/cb", {"basic"}};
       },
       "oauth authorization requires a supported handler"},
      {"oauth with incomplete application",
       [](auto& c) {
         // Only the secret is empty. This is noticed because the loop below asks for the
         // application check.
         c.auth_type = "oauth";
         c.auth_config.handler = "baidu-netdisk";
         c.auth_config.oauth = types::MCPChannelOAuthConfig{"k", "", "https://app.example.com/cb", {"basic"}};
       },
       "baidu oauth application credentials are incomplete"},
      {"oauth redirect with query",
       [](auto& c) {
         c.auth_type = "oauth";
         c.auth_config.handler = "baidu-netdisk";
         c.auth_config.oauth = types::MCPChannelOAuthConfig{"k", "s", "https://app.example.com/cb?x=1", {"basic"}};
       },
       "baidu oauth redirect uri is invalid"},
      {"oauth without scopes",
       [](auto& c) {
         // The credentials and the redirect URI are valid, so the check gets as far as the empty
         // scope list.
         c.auth_type = "oauth";
         c.auth_config.handler = "baidu-netdisk";
         c.auth_config.oauth = types::MCPChannelOAuthConfig{"k", "s", "https://app.example.com/cb", {}};
       },
       "baidu oauth scopes are required"},
      {"bad skill env name", [](auto& c) { c.auth_config.bindings.skill_env["1X"] = "x"; },
       "skill environment binding is invalid"},
      {"bad query name",
       [](auto& c) {
         // The "=" breaks the name rule, which comes before the expression is examined.
         c.auth_type = "managed";
         c.auth_config.handler = "vault";
         c.auth_config.bindings.mcp_query["a=b"] = "x";
       },
       "MCP query binding is invalid"},
      {"binding that names nothing",
       [](auto& c) {
         // Even when any credential name is allowed, an expression has to refer to one; fixed text
         // alone is refused.
         c.auth_type = "managed";
         c.auth_config.handler = "vault";
         c.auth_config.bindings.mcp_headers["X-Key"] = "plain text";
       },
       "MCP header binding is invalid: binding expression must reference a credential"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto channel = http_channel();
    tc.edit(channel);
    // Taken after the edit, so the comparisons below show that normalising changed the copy and
    // not its input. The transport is a telling field, since " HTTP " becomes "http" in the
    // result.
    const auto before = channel;
    ::malvoss::testing::CapturedLogs logs(core::logs::Level::Warn);
    auto out = normalize_mcp_channel(&channel, true);
    EXPECT_EQ(channel.channel, before.channel);
    EXPECT_EQ(channel.transport, before.transport);
    if (tc.reason.empty()) {
      ASSERT_TRUE(out);
      EXPECT_TRUE(logs.messages("WARN").empty());
      continue;
    }
    EXPECT_FALSE(out);
    // Comparing the whole list also proves that there was exactly one warning. The code is quoted
    // as it was given, so a leading blank stays visible in the log.
    EXPECT_EQ(logs.messages("WARN"), std::vector<std::string>{"Skipping invalid MCP channel: id=7 channel=" +
                                                              platform::go_quote(channel.channel) +
                                                              " reason=" + tc.reason});
  }
}

// Looks at the values in the returned copy, which the table of rules does not. " NONE " must be
// trimmed and lower-cased before the auth type is judged, or it would count as unsupported.
TEST(MCPChannelNormalizer, CopyIsNormalised) {
  auto channel = http_channel();
  channel.auth_type = " NONE ";
  channel.description = "  About  ";
  auto out = normalize_mcp_channel(&channel, true);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->name, "Jira");
  EXPECT_EQ(out->description, "About");
  EXPECT_EQ(out->transport, "http");
  EXPECT_EQ(out->url, "https://mcp.example.com/mcp");
  EXPECT_EQ(out->auth_type, "none");
  EXPECT_TRUE(out->headers.empty());
  EXPECT_FALSE(normalize_mcp_channel(nullptr, true));

  // http_channel sets auth type "none", which for this code becomes "managed" with a handler of
  // the same name. The description shows that the rest of the authorization settings survive, and
  // the last check that the source keeps "none".
  auto quelbo = http_channel("quelbo");
  quelbo.auth_config.description = "Signed in for you";
  auto q = normalize_mcp_channel(&quelbo, true);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->auth_type, "managed");
  EXPECT_EQ(q->auth_config.handler, "quelbo");
  EXPECT_EQ(q->auth_config.description, "Signed in for you");
  EXPECT_EQ(quelbo.auth_type, "none");
}

TEST(MCPChannelNormalizer, OAuthApplicationCheckOnlyWhenAsked) {
  auto channel = http_channel();
  channel.auth_type = "oauth";
  channel.auth_config.handler = "baidu-netdisk";
  // Secret, redirect URI and scopes are all empty. The settings object still has to exist, since
  // its absence fails whatever the flag says.
  channel.auth_config.oauth = types::MCPChannelOAuthConfig{"k", "", "", {}};
  ::malvoss::testing::CapturedLogs logs(core::logs::Level::Warn);
  EXPECT_TRUE(normalize_mcp_channel(&channel, false));
  EXPECT_FALSE(normalize_mcp_channel(&channel, true));
}

TEST(MCPConnectionRules, ErrorsAreInvalidConfiguration) {
  // The two names are separate map keys but equal once lower-cased. The error must match the
  // shared sentinel as well as read correctly, since callers can test for it with is().
  auto st = validate_mcp_connection("https://mcp.example.com", {{"x-a", "1"}, {"X-A", "2"}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrInvalidPluginConfig));
  EXPECT_EQ(st.error().message(), "invalid plugin config: header name is duplicated");
  // Custom servers may send their own Authorization header; values are not trimmed.
  EXPECT_TRUE(validate_mcp_connection(" http://10.0.0.1:8080/mcp ", {{"Authorization", " Bearer x "}}));
  // The stored name is trimmed and then compared as a whole, so a longer name that merely ends in
  // "authorization" does not count.
  EXPECT_TRUE(has_mcp_header({{" authorization ", "x"}}, "authorization"));
  EXPECT_FALSE(has_mcp_header({{"x-authorization", "x"}}, "authorization"));
}

TEST(ConnectorCode, StablePerMember) {
  const std::string a = platform_plugin_code(3, 11, "jira");
  EXPECT_EQ(a, platform_plugin_code(3, 11, "jira"));
  EXPECT_NE(a, platform_plugin_code(3, 12, "jira"));
  // Pins the exact format: the channel, a dash, then the first 32 hex digits of the hash over
  // "3:11:jira". A change in the order or the separators of the hashed text would give every
  // member a different code.
  EXPECT_EQ(a, "jira-" + platform::crypto::sha256_hex("3:11:jira").substr(0, 32));
}

// ---- Templates on a database ----

class ConnectorTemplateIntegration : public test::PluginDbTest {
 protected:
  // A system connector template for `channel` with one revision holding `definition`.
  types::Plugin make_template(const std::string& channel, const std::string& origin, const std::string& status,
                              const std::string& definition) {
    types::Plugin p;
    p.public_id = "plugin_tmpl_" + channel;
    p.owner_scope = types::OwnerScope("system");
    p.code = channel;
    p.kind = "mcp";
    p.name = channel;
    p.status = status;
    p.origin = origin;
    auto st = db::create_plugin(ctx_, db_, p);
    EXPECT_TRUE(st) << st.error().message();
    // An empty definition stops here and leaves a template without any revision, which the "bare"
    // case needs.
    if (definition.empty()) return p;
    types::PluginRevision r;
    // Uses the id of the plugin created above, so the plugin has to come first. The revision in
    // turn has to exist before it is made the current one.
    r.plugin_id = p.id;
    r.revision = 1;
    r.definition.text = definition;
    r.published_by_type = "system";
    st = db::create_plugin_revision(ctx_, db_, r);
    EXPECT_TRUE(st) << st.error().message();
    st = db::set_plugin_current_revision(ctx_, db_, db::unscoped, p.id, 1, 0);
    EXPECT_TRUE(st) << st.error().message();
    return p;
  }

  // Builds the JSON from raw string pieces with the channel spliced in twice, as the connector's
  // channel and as the MCP name. It is inserted without escaping, so it must not contain quotes or
  // backslashes.
  static std::string connector(const std::string& channel) {
    return R"({"schema":"connector/v1","channel":")" + channel +
           R"(","mode":"mcp_only","auth":{"type":"form","bindings":{"mcp_headers":{"X-Key":"api_key"}}},)"
           R"("mcp":{"schema":"mcp/v1","transport":"http","name":")" +
           channel + R"(","url":"https://mcp.example.com/mcp"}})";
  }
};

TEST_P(ConnectorTemplateIntegration, LoadAndInstantiate) {
  // Only this template is usable. Each of the next four differs in one respect: its origin, its
  // status, a lacking revision, or a definition of the "mcp/v1" schema where a connector is
  // expected.
  make_template("jira", "builtin_connector", "active", connector("jira"));
  make_template("wiki", "builtin", "active", connector("wiki"));
  make_template("docs", "builtin_connector", "archived", connector("docs"));
  make_template("bare", "builtin_connector", "active", "");
  make_template("odd", "builtin_connector", "active", R"({"schema":"mcp/v1","transport":"http","name":"odd"})");

  struct Case {
    std::string channel;
    std::string error;
  };
  // "none" has no template at all, yet gives the same message as a wrong origin or an archived
  // status. Callers cannot tell these three apart by the text.
  for (const auto& tc : std::vector<Case>{{"wiki", "connector template is not available"},
                                          {"docs", "connector template is not available"},
                                          {"none", "connector template is not available"},
                                          {"bare", "connector template has no published revision"},
                                          {"odd", "connector template definition is invalid"}}) {
    SCOPED_TRACE(tc.channel);
    types::MCPChannel ch;
    ch.channel = tc.channel;
    auto got = service_.instantiate_system_connector_template(ctx_, ch, nullptr);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(ErrInvalidPluginConfig));
    EXPECT_EQ(got.error().message(), "invalid plugin config: " + tc.error);
  }

  types::MCPChannel jira;
  jira.channel = "jira";
  auto loaded = service_.load_system_connector_template(ctx_, jira);
  ASSERT_TRUE(loaded) << loaded.error().message();

  auto bare = service_.instantiate_system_connector_template(ctx_, jira, nullptr);
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->template_revision_id, loaded->revision.id);
  // With null in place of a map, the definition carries no "values" key at all, not an empty one.
  EXPECT_EQ(bare->definition.find("\"values\""), std::string::npos) << bare->definition;

  // Written out of order on purpose. std::map sorts its keys, so api_key comes before z_key in the
  // JSON and the text can be compared exactly.
  const std::map<std::string, std::string> values{{"z_key", "2"}, {"api_key", "secret"}};
  auto filled = service_.instantiate_system_connector_template(ctx_, jira, &values);
  ASSERT_TRUE(filled) << filled.error().message();
  EXPECT_NE(filled->definition.find(R"("values":{"api_key":"secret","z_key":"2"})"), std::string::npos)
      << filled->definition;
  // Decoding the text again shows that adding the values left the bindings and the connection
  // intact. Two checks are needed, because a successful result may still hold no connector.
  auto decoded = definition::connector_from_definition(filled->definition);
  ASSERT_TRUE(decoded && *decoded);
  EXPECT_EQ((*decoded)->auth.bindings.mcp_headers.at("X-Key"), "api_key");
  EXPECT_EQ((*decoded)->mcp->url, "https://mcp.example.com/mcp");

  EXPECT_FALSE(instantiate_system_connector_definition(nullptr, &values));
}

TEST_P(ConnectorTemplateIntegration, SupportedChannelLookup) {
  types::MCPChannel good = http_channel("jira");
  types::MCPChannel bad = http_channel("wiki");
  // Breaks the rule against a fixed Authorization header. The row is still stored, so the rule
  // takes effect when the channel is looked up.
  bad.headers["Authorization"] = "x";
  for (auto* c : {&good, &bad}) {
    // Clears the id of 7 that both channels get from http_channel, so they are not stored under
    // the same one.
    c->id = 0;
    auto st = db::upsert_mcp_channel(ctx_, db_, *c);
    ASSERT_TRUE(st) << st.error().message();
  }
  ::malvoss::testing::CapturedLogs logs(core::logs::Level::Warn);
  auto got = service_.get_supported_mcp_channel(ctx_, "jira");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->name, "Jira");
  auto dropped = service_.get_supported_mcp_channel(ctx_, "wiki");
  // A dropped channel is a successful lookup with nothing in it, not an error. The unknown code
  // below gives the same answer, so callers have to test both levels before using the channel.
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(*dropped);
  auto absent = service_.get_supported_mcp_channel(ctx_, "nope");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

// Runs each TEST_P above once on PostgreSQL and once on SQLite.
INSTANTIATE_TEST_SUITE_P(Dialects, ConnectorTemplateIntegration,
                         ::testing::Values(platform::sql::Dialect::postgres, platform::sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::plugin
