/*
 * Checks the connector OAuth helpers one at a time, without a database or a provider. The tests
 * cover redacting a stored definition, splitting a callback state, making and hashing secrets,
 * reducing provider errors to short codes, and copying a definition. One active connector, kept as
 * JSON text, feeds the redaction and clone tests; state splitting and error codes run through
 * tables of inputs that include the refused ones.
 */
#include "service/plugin/connector_oauth.hpp"

#include <gtest/gtest.h>

#include <string>

#include "infra/providers/baidunetdisk/baidunetdisk.hpp"

namespace malvoss::service::plugin {
namespace {

// Both tokens and the state hash contain the word "secret" and nothing else here does, so one text
// search finds a leak of any of them.
const std::string kActive =
    R"({"schema":"connector/v1","channel":"drive","mode":"mcp_only","auth":{"type":"oauth",)"
    R"("values":{"access_token":"AT-secret","refresh_token":"RT-secret"},"bindings":{"mcp_headers":{"Authorization":"Bearer {{access_token}}"}},)"
    R"("oauth":{"status":"active","attempt_id":"oauth_1","state_hash":"hash-secret","state_expires_at":"0001-01-01T00:00:00Z",)"
    R"("token_expires_at":"2026-12-20T06:00:00Z","scopes":["basic"]}},)"
    R"("mcp":{"schema":"mcp/v1","transport":"http","name":"drive","url":"https://mcp.example.com/mcp"}})";

TEST(ConnectorOAuthTest, RedactedActiveConnectorKeepsNoSecrets) {
  auto got = redact_connector_secrets(kActive);
  ASSERT_FALSE(got.error) << got.error->message();
  EXPECT_EQ(got.definition.find("secret"), std::string::npos) << got.definition;
  // The key itself must be gone, not just emptied, yet the text still has to decode as a
  // connector. The header binding survives because it only names the token.
  EXPECT_EQ(got.definition.find("\"values\""), std::string::npos) << got.definition;
  EXPECT_EQ(got.definition.find("state_hash"), std::string::npos) << got.definition;
  auto back = definition::connector_from_definition(got.definition);
  ASSERT_TRUE(back && *back) << got.definition;
  ASSERT_TRUE((*back)->auth.oauth);
  EXPECT_EQ((*back)->auth.oauth->status, "active");
  EXPECT_EQ((*back)->auth.oauth->attempt_id, "oauth_1");
  EXPECT_EQ((*back)->auth.bindings.mcp_headers.at("Authorization"), "Bearer {{access_token}}");
  ASSERT_TRUE((*back)->mcp);
  EXPECT_EQ((*back)->mcp->url, "https://mcp.example.com/mcp");
}

// The input comes back unchanged in each case, and the error tells them apart: broken JSON and an
// invalid connector report one, while a definition of another schema is simply not a connector.
TEST(ConnectorOAuthTest, UndecodableDefinitionComesBackAsStored) {
  struct Case {
    const char* name;
    std::string raw;
    bool wants_error;
  };
  const Case cases[] = {
      {"not JSON", "{\"schema\":\"connector/v1\",", true},
      {"connector breaking a rule", R"({"schema":"connector/v1","channel":"","mode":"mcp_only","auth":{"type":"oauth","bindings":{}}})",
       true},
      {"another schema", R"({"schema":"mcp/v1","transport":"http","name":"x","url":"https://x.example","bearer_token":"t"})",
       false},
  };
  for (const auto& c : cases) {
    auto got = redact_connector_secrets(c.raw);
    EXPECT_EQ(got.definition, c.raw) << c.name;
    EXPECT_EQ(got.error.has_value(), c.wants_error) << c.name;
  }
}

// Splitting at the last dot lets the id contain dots: "plugin.a.b" gives "plugin.a" and "b". Both
// parts must be non-empty.
TEST(ConnectorOAuthTest, StateSplitsAtTheLastDot) {
  struct Case {
    const char* state;
    const char* id;  // nullptr: refused
    const char* secret;
  };
  const Case cases[] = {
      {"plugin_abc.s3cr3t", "plugin_abc", "s3cr3t"},
      {"plugin.a.b", "plugin.a", "b"},
      {"no-dot", nullptr, nullptr},
      {".secret", nullptr, nullptr},
      {"plugin_abc.", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto got = split_oauth_state(c.state);
    if (!c.id) {
      EXPECT_FALSE(got) << c.state;
      continue;
    }
    ASSERT_TRUE(got) << c.state;
    EXPECT_EQ(got->first, c.id);
    EXPECT_EQ(got->second, c.secret);
  }
}

TEST(ConnectorOAuthTest, SecretIsUrlSafeAndHashIsHex) {
  auto a = random_oauth_secret();
  auto b = random_oauth_secret();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
  // These are the 64 characters of URL-safe base64 without padding, so the secret can go into a
  // query string unescaped.
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // A fixed digest pins the function. Pending attempts store this hash, so a changed algorithm
  // would no longer match states already handed out.
  EXPECT_EQ(oauth_state_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Codes are trimmed and lower-cased, and an unsuitable one is replaced as a whole, not shortened:
// 64 characters pass, 65 become authorization_failed.
TEST(ConnectorOAuthTest, ErrorCodes) {
  const std::string c64(64, 'a');
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"access_denied", "access_denied"},
      {" Invalid-Grant_2 ", "invalid-grant_2"},
      {"Bad Code!", "authorization_failed"},
      {"a.b", "authorization_failed"},
      {"", "authorization_failed"},
      {c64, c64},
      {c64 + "a", "authorization_failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_oauth_error_code(c.in), c.want) << c.in;

  namespace bd = infra::providers::baidunetdisk;
  EXPECT_EQ(oauth_provider_error_code(bd::provider_error("Invalid_Grant")), "invalid_grant");
  // The provider's code is still found after the error has been wrapped; an error that carries no
  // such code falls back to token_exchange_failed.
  EXPECT_EQ(oauth_provider_error_code(platform::wrap(bd::provider_error("http_500"), "exchange")), "http_500");
  EXPECT_EQ(oauth_provider_error_code(Error::make("execute baidu oauth request")), "token_exchange_failed");
}

// Edits the copy's token map and scope list and expects the original to keep its values. The
// expiry time must also survive the copy.
TEST(ConnectorOAuthTest, CloneSharesNothing) {
  auto d = definition::connector_from_definition(kActive);
  ASSERT_TRUE(d && *d);
  auto copy = clone_connector_definition(**d);
  ASSERT_TRUE(copy);
  copy->auth.values["access_token"] = "changed";
  copy->auth.oauth->scopes.push_back("more");
  EXPECT_EQ((*d)->auth.values.at("access_token"), "AT-secret");
  EXPECT_EQ((*d)->auth.oauth->scopes.size(), 1u);
  EXPECT_EQ(copy->auth.oauth->token_expires_at, (*d)->auth.oauth->token_expires_at);
}

}  // namespace
}  // namespace malvoss::service::plugin
