/*
 * Exercises the managed credential registry from the outside: each registry comes from
 * build_managed_credential_service, and providers are reached by handler name. The HTTP cases run
 * against a fake server that records its requests, so they can check both what was sent and that
 * nothing was sent. The issuer cases use a fake issuer that keeps the last request. Errors are
 * compared by message text, so rewording a message in the service breaks these tests.
 */
#include "service/plugin/managed_credentials.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapter/account/edition.hpp"
#include "api/auth/identity.hpp"
#include "config/server.hpp"
#include "testing/fake_http.hpp"

namespace malvoss::service::plugin {
namespace {

using ::malvoss::testing::FakeHttpServer;
using ::malvoss::testing::FakeReply;

// A reply that passes every check: code 0, the expected schema and one pair with a non-blank name
// and a non-empty value. Failure cases that must not succeed by accident also serve it.
const std::string kOk = R"({"code":0,"response":{"schema":"managed-credentials/v1","values":{"api_key":"k1"}}})";

class ManagedHttpProvider : public ::testing::Test {
 protected:
  // A registry with one HTTP provider under " Vault " pointing at the fake.
  std::shared_ptr<const ManagedCredentialService> registry(std::string token = "svc-token",
                                                           const std::string& path = "/credentials") {
    std::map<std::string, config::ManagedCredentialProviderConfig> entries;
    // The padded, mixed-case name is deliberate: the tests look it up as "vault" and " VAULT ",
    // which works only if both sides are normalised.
    entries[" Vault "] = {fake_.url() + path, token};
    // The null issuer leaves this entry as the only provider. The lookup knows one variable, so
    // tests do not depend on the process environment.
    return build_managed_credential_service(nullptr, entries, [](std::string_view name) -> std::optional<std::string> {
      if (name == "VAULT_TOKEN") return std::string("from-env");
      return std::nullopt;
    });
  }
  Context user_ctx() { return api::auth::with_bearer_token(Context::background(), "user-jwt"); }

  FakeHttpServer fake_;
};

TEST_F(ManagedHttpProvider, ExchangeSendsHeadersAndBody) {
  // The trailing text makes the body invalid as a single JSON document, so success proves that
  // decoding stops after the first value.
  fake_.on("POST /credentials", FakeReply::json(200, kOk + "  trailing text"));
  auto reg = registry();
  auto values = reg->resolve(user_ctx(), " VAULT ", "jira", "Jira", "mcp_connector");
  ASSERT_TRUE(values) << values.error().message();
  EXPECT_EQ(*values, (CredentialValues{{"api_key", "k1"}}));
  ASSERT_EQ(fake_.request_count(), 1u);
  const auto req = fake_.requests()[0];
  EXPECT_EQ(req.header("Authorization"), "Bearer user-jwt");
  EXPECT_EQ(req.header("X-Tovrin-Credential-Token"), "svc-token");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  // Both sides are parsed first, so key order and spacing in the encoded body do not matter.
  EXPECT_EQ(boost::json::parse(req.body),
            boost::json::parse(R"({"connector_code":"jira","connector_name":"Jira","purpose":"mcp_connector"})"));

  // No name: no key for it; a token from the environment.
  fake_.clear_requests();
  // Expansion happens while the registry is built, hence a second registry instead of the first
  // one with another token.
  auto env_reg = registry("${VAULT_TOKEN}");
  ASSERT_TRUE(env_reg->resolve(user_ctx(), "vault", "jira", "", "mcp_connector"));
  EXPECT_EQ(fake_.requests().at(0).header("X-Tovrin-Credential-Token"), "from-env");
  EXPECT_EQ(boost::json::parse(fake_.requests().at(0).body),
            boost::json::parse(R"({"connector_code":"jira","purpose":"mcp_connector"})"));
}

// Runs one table of bad replies through the same call. Some rows fail in the HTTP provider, others
// only in the service's check of the returned values, yet the caller sees one kind of error.
TEST_F(ManagedHttpProvider, Failures) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string error;  // exact, or prefix when ending in ':'
  };
  // 70 * 1024 is 71680 bytes for the value alone, above the default cap of 65536. The cut falls
  // inside the string, so the closing quote never arrives and decoding fails.
  const std::string big_values = R"({"code":0,"response":{"schema":"managed-credentials/v1","values":{"api_key":")" +
                                 std::string(70 * 1024, 'x') + R"("}}})";
  std::vector<Case> cases;
  cases.push_back({"redirect is the answer",
                   FakeReply::text(302, "").with_header("Location", fake_.url() + "/elsewhere"),
                   "managed credential endpoint returned status 302"});
  cases.push_back({"server error", FakeReply::text(500, "boom"), "managed credential endpoint returned status 500"});
  cases.push_back({"code 1", FakeReply::json(200, R"({"code":1,"response":{"schema":"managed-credentials/v1","values":{"a":"b"}}})"),
                   "managed credential endpoint returned an invalid response"});
  cases.push_back({"other schema", FakeReply::json(200, R"({"code":0,"response":{"schema":"managed-credentials/v2","values":{"a":"b"}}})"),
                   "managed credential endpoint returned an invalid response"});
  // This row and the next two decode without error; it is ManagedCredentialService::resolve that
  // turns them down.
  cases.push_back({"empty values", FakeReply::json(200, R"({"code":0,"response":{"schema":"managed-credentials/v1","values":{}}})"),
                   "managed credential provider returned no values"});
  cases.push_back({"empty value", FakeReply::json(200, R"({"code":0,"response":{"schema":"managed-credentials/v1","values":{"a":""}}})"),
                   "managed credential provider returned an invalid value"});
  cases.push_back({"blank name", FakeReply::json(200, R"({"code":0,"response":{"schema":"managed-credentials/v1","values":{" ":"x"}}})"),
                   "managed credential provider returned an invalid value"});
  // The trailing colon asks for a prefix match, because the decoder's own text follows it.
  cases.push_back({"body over the cap", FakeReply::json(200, big_values), "decode managed credential response:"});
  cases.push_back({"not JSON", FakeReply::text(200, "<html>"), "decode managed credential response:"});
  // The body is the good reply, so only the reset can make this row fail.
  cases.push_back({"connection dropped", FakeReply::json(200, kOk).with_fault(::malvoss::testing::Fault::reset),
                   "managed credential endpoint request failed"});
  // The redirect target answers with a good reply. If the client followed the 302, the row would
  // succeed and the ASSERT_FALSE below would catch it.
  fake_.on("POST /elsewhere", FakeReply::json(200, kOk));
  int n = 0;
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each row gets its own path, "/credentials/1" and so on, so a reply registered for an earlier
    // row cannot answer a later one.
    const std::string path = "/credentials/" + std::to_string(++n);
    fake_.on("POST " + path, std::move(tc.reply));
    fake_.clear_requests();
    auto got = registry("svc-token", path)->resolve(user_ctx(), "vault", "jira", "Jira", "mcp_connector");
    ASSERT_FALSE(got);
    if (tc.error.ends_with(':'))
      EXPECT_TRUE(got.error().message().starts_with(tc.error)) << got.error().message();
    else
      EXPECT_EQ(got.error().message(), tc.error);
    // Checks that no request went to another path; it holds trivially when none was recorded.
    for (const auto& r : fake_.requests()) EXPECT_EQ(r.path, path);
  }
}

TEST_F(ManagedHttpProvider, NoBearerFailsBeforeSending) {
  fake_.on("POST /credentials", FakeReply::json(200, kOk));
  auto reg = registry();
  // Covers both halves of the token test: a context without a token, and one that carries an empty
  // token.
  for (const Context& ctx : {Context::background(), api::auth::with_bearer_token(Context::background(), "")}) {
    auto got = reg->resolve(ctx, "vault", "jira", "Jira", "mcp_connector");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "authenticated session is required");
  }
  // The error alone would not show when the check ran; the zero count proves it came before the
  // request.
  EXPECT_EQ(fake_.request_count(), 0u);
}

// Records the last request and answers according to key, which is read on each call. The provider
// shares this object, so changing key affects a registry that is already built. An empty key is a
// success without a credential, while "fail" is an error from the issuer.
class FakeIssuer final : public adapter::account::APIKeyIssuer {
 public:
  // Mutable because create_api_key is const and still has to record its argument.
  mutable adapter::account::CreateAPIKeyRequest last;
  std::string key = "qk-1";
  Result<adapter::account::IssuedAPIKey> create_api_key(const Context&,
                                                        const adapter::account::CreateAPIKeyRequest& req) const override {
    last = req;
    if (key == "fail") return platform::fail("quota exceeded");
    return adapter::account::IssuedAPIKey{9, key};
  }
};

// Walks through which names end up registered, then through the issuer's success and failure
// paths, and last through a configured entry taking the issuer's name.
TEST(ManagedCredentialRegistry, CompositionAndIssuer) {
  auto issuer = std::make_shared<FakeIssuer>();
  std::map<std::string, config::ManagedCredentialProviderConfig> entries;
  entries["Acme"] = {"https://vault.example.com/c", ""};  // no token: no provider
  entries[" "] = {"https://vault.example.com/c", "t"};    // blank name: dropped
  auto reg = build_managed_credential_service(issuer, entries);
  EXPECT_TRUE(reg->can_resolve(" Quelbo "));
  EXPECT_FALSE(reg->can_resolve("acme"));
  EXPECT_FALSE(can_resolve(nullptr, "quelbo"));
  auto none = resolve_managed(nullptr, Context::background(), "quelbo", "quelbo", "", "mcp_connector");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "managed credential handler is unavailable");
  EXPECT_EQ(reg->resolve(Context::background(), "acme", "x", "", "p").error().message(),
            "managed credential handler is unavailable");

  // A bare background context is enough here: the issuer provider does not look for a session
  // token itself.
  auto values = reg->resolve(Context::background(), "quelbo", "quelbo", "", "mcp_connector");
  ASSERT_TRUE(values) << values.error().message();
  EXPECT_EQ(*values, (CredentialValues{{"api_key", "qk-1"}}));
  EXPECT_EQ(issuer->last.name, "Dravenel quelbo MCP");
  EXPECT_EQ(issuer->last.purpose, "mcp_connector");
  EXPECT_EQ(issuer->last.resource_type, "mcp");
  // The provider leaves this field and the next at their defaults, so a change that starts filling
  // them shows up here.
  EXPECT_EQ(issuer->last.resource_id, 0u);
  EXPECT_EQ(issuer->last.expire_hours, 0);
  ASSERT_TRUE(reg->resolve(Context::background(), "quelbo", "quelbo", "Knowledge Graph", "mcp_connector"));
  EXPECT_EQ(issuer->last.name, "Dravenel Knowledge Graph MCP");

  issuer->key = "";
  // An empty key is caught in the provider, ahead of the service's own test for empty values,
  // which has a different message.
  EXPECT_EQ(reg->resolve(Context::background(), "quelbo", "quelbo", "", "p").error().message(),
            "managed credential issuer returned no credential");
  issuer->key = "fail";
  EXPECT_EQ(reg->resolve(Context::background(), "quelbo", "quelbo", "", "p").error().message(),
            "issue managed connector credential: quota exceeded");

  // A "quelbo" entry that yields no provider removes the issuer's.
  entries.clear();
  // The empty endpoint gives a null provider, which replaces the issuer's under the same key and
  // is then dropped.
  entries["quelbo"] = {"", "t"};
  EXPECT_FALSE(build_managed_credential_service(issuer, entries)->can_resolve("quelbo"));
}

}  // namespace
}  // namespace malvoss::service::plugin
