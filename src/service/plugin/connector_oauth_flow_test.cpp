/*
 * Drives a connector's OAuth authorisation from start to callback, status query and token refresh,
 * with a fake HTTP server standing in for the provider. The fixture seeds platform templates and
 * answers token requests from a reply that tests can swap, and most checks read the stored
 * connector definition back to see what a step left behind. A start stores a pending attempt, a
 * callback trades its state for tokens or records a failure, and a refresh renews tokens close to
 * expiry. Time comes from the fixture's clock, so expiry is reached by advancing it. Both suites
 * are instantiated for Postgres and SQLite.
 */
#include <gtest/gtest.h>

#include <future>
#include <functional>
#include <mutex>
#include <thread>

#include "infra/db/plugin_dao.hpp"
#include "platform/http/url.hpp"
#include "service/plugin/connector_oauth.hpp"
#include "service/plugin/connector_sync.hpp"
#include "service/plugin/test_support.hpp"
#include "testing/fake_http.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::service::plugin {
namespace {

namespace sql = platform::sql;
namespace db = infra::db;
namespace bd = infra::providers::baidunetdisk;
using ::malvoss::testing::FakeHttpServer;
using ::malvoss::testing::FakeReply;
using test::Member;

// The default token reply. With expires_in at 3600 seconds the stored expiry is one hour after the
// clock's now, and the comma-separated scope is stored as a list of two.
const std::string kTokens = R"({"access_token":"AT-1","refresh_token":"RT-1","expires_in":3600,"scope":"basic,netdisk"})";

class ConnectorOAuthFlow : public test::PluginDbTest {
 protected:
  void SetUp() override {
    PluginDbTest::SetUp();
    auto d = malvoss::testing::TempDir::create("oauth-flow");
    ASSERT_TRUE(d);
    tmp_.emplace(std::move(*d));
    org_ = make_org("acme");
    alice_ = add_member(org_, "alice");
    // The provider host is the fake server's URL, so token requests arrive at provider_. The
    // manager gets the fixture's clock, which lets clock_.advance() move state and token expiry.
    service_.oauth = std::make_shared<const ConnectorOAuthManager>(bd::Client({.oauth_host = provider_.url()}), clock_);
    // The tests connect "drive"; "drive2" exists so that a callback can name a platform that is
    // configured but is not the one the state was issued for.
    for (const char* code : {"drive", "drive2"}) {
      types::MCPConnectorSpec s;
      s.channel = code;
      s.name = "Drive";
      s.status = "active";
      s.transport = "http";
      s.url = "https://mcp.example.com/mcp";
      s.auth_type = "oauth";
      s.auth_config.handler = "baidu-netdisk";
      s.auth_config.oauth = types::MCPChannelOAuthConfig{"key", "app-secret", "https://app.example.com/cb", {"basic"}};
      // The placeholder names the access_token key that a completed callback puts into
      // auth.values, so the template itself holds no token.
      s.auth_config.bindings.mcp_headers["Authorization"] = "Bearer {{access_token}}";
      auto op = sync_system_connector_template(ctx_, db_, (tmp_->path() / "skills").string(), s, &clock_);
      ASSERT_TRUE(op) << op.error().message();
    }
    // The handler is registered once and copies reply_ when a request comes in, so answer()
    // changes later replies without registering again. The lock covers a test thread replacing the
    // reply while the server reads it.
    provider_.on("GET /oauth/2.0/token", [this](const malvoss::testing::RecordedRequest&) {
      std::lock_guard lock(reply_mu_);
      return reply_;
    });
  }
  // The new reply stays in force until the next call, also across the rounds of a loop, so a case
  // that needs the good tokens must set them again.
  void answer(FakeReply r) {
    std::lock_guard lock(reply_mu_);
    reply_ = std::move(r);
  }

  // The padded, capitalised " Drive " has to reach the same platform as "drive", because plugin()
  // looks the result up under the lower-case code. ASSERT macros cannot be used in a function that
  // returns a value, so a failure is recorded and an empty response returned.
  StartMCPPlatformOAuthResponse start() {
    auto r = service_.start_mcp_platform_oauth(ctx_, org_, alice_.uin, " Drive ");
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : StartMCPPlatformOAuthResponse{};
  }
  // Without a cookie argument the cookie equals the state, as for the browser that began the
  // attempt. An empty string is different from nullopt: it stands for a request that carries no
  // cookie.
  Result<MCPPlatformOAuthStatusResponse> callback(const std::string& state, const std::string& error = "",
                                                  const std::string& platform = "drive",
                                                  std::optional<std::string> cookie = std::nullopt) {
    return service_.complete_mcp_platform_oauth(ctx_, platform, state, "the-code", error, cookie.value_or(state));
  }
  // Looks up the plugin that belongs to this organisation, member and platform. The outer check
  // covers a failed query, the inner one a plugin that does not exist.
  types::Plugin plugin() {
    auto p = db::get_organization_plugin_by_identity(ctx_, db_, org_, "mcp", platform_plugin_code(org_, alice_.uin, "drive"));
    EXPECT_TRUE(p && *p);
    return p && *p ? **p : types::Plugin{};
  }
  // Decodes the definition of the revision the plugin currently points to. It reads through db_,
  // so changes in a transaction that a test still holds open are not what it reports.
  definition::ConnectorDefinition current() {
    auto p = plugin();
    auto rev = db::get_current_plugin_revision(ctx_, db_, &p);
    EXPECT_TRUE(rev && *rev);
    auto d = definition::connector_from_definition((*rev)->definition.text);
    EXPECT_TRUE(d && *d);
    return **d;
  }
  // Counts the plugin's stored revisions, which lets a test show that a refused call wrote
  // nothing. A failed query reads as 0.
  std::size_t revisions() {
    auto r = sql::find<types::PluginRevision>(ctx_, db_, sql::where("plugin_id = ?", {plugin().id}));
    return r ? r->size() : 0;
  }
  // Turns success into "ok", so a single string comparison catches both a wrong message and a call
  // that should have failed.
  std::string error_of(const auto& result) { return result ? std::string("ok") : result.error().message(); }

  std::optional<malvoss::testing::TempDir> tmp_;
  std::mutex reply_mu_;
  FakeReply reply_ = FakeReply::json(200, kTokens);
  // Declared after reply_mu_ and reply_, so it is destroyed before the state its handler uses.
  FakeHttpServer provider_;
  std::uint64_t org_ = 0;
  Member alice_;
};

TEST_P(ConnectorOAuthFlow, StartCallbackActivatesAndTheStateIsSpent) {
  auto started = start();
  auto u = platform::url::parse_url(started.authorization_url);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "/oauth/2.0/authorize");
  const auto q = u->query();
  EXPECT_EQ(q.at("state").at(0), started.state);
  // The callback receives no organisation or member, so the plugin's public id in front of the dot
  // is what leads it to the right connector.
  EXPECT_TRUE(started.state.starts_with(plugin().public_id + "."));
  EXPECT_EQ(started.expires_at, clock_.now() + std::chrono::minutes(10));
  auto pending = current();
  EXPECT_EQ(pending.auth.oauth->status, "pending");
  // The definition keeps a hash of the whole state, id prefix included, rather than the state
  // itself.
  EXPECT_EQ(pending.auth.oauth->state_hash, oauth_state_hash(started.state));
  EXPECT_TRUE(pending.auth.values.empty());

  auto done = callback(started.state);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->connected);
  EXPECT_EQ(done->status, "active");
  EXPECT_EQ(done->attempt_id, started.attempt_id);
  auto active = current();
  EXPECT_EQ(active.auth.values, (std::map<std::string, std::string>{{"access_token", "AT-1"}, {"refresh_token", "RT-1"}}));
  // The hash is cleared once the state is spent. The replay below then gets the same message as a
  // wrong or expired state.
  EXPECT_TRUE(active.auth.oauth->state_hash.empty());
  EXPECT_EQ(active.auth.oauth->token_expires_at, clock_.now() + std::chrono::hours(1));
  EXPECT_EQ(active.auth.oauth->scopes, (std::vector<std::string>{"basic", "netdisk"}));
  ASSERT_EQ(provider_.request_count(), 1u);
  EXPECT_EQ(provider_.requests()[0].query_value("code"), "the-code");

  auto status = service_.get_mcp_platform_oauth_status(ctx_, org_, alice_.uin, "drive", started.attempt_id);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->connected);
  // Status is tied to one attempt: an unknown attempt id is not found, even though the member and
  // platform match an active connector.
  EXPECT_EQ(error_of(service_.get_mcp_platform_oauth_status(ctx_, org_, alice_.uin, "drive", "oauth_other")),
            ErrPluginNotFound.message());

  const auto before = revisions();
  EXPECT_EQ(error_of(callback(started.state)), "invalid plugin config: OAuth state is invalid or expired");
  EXPECT_EQ(current().auth.oauth->status, "active");
  EXPECT_EQ(revisions(), before);

  // A new start supersedes the active authorisation: no tokens until it completes.
  auto again = start();
  auto superseded = current();
  EXPECT_EQ(superseded.auth.oauth->status, "pending");
  EXPECT_EQ(superseded.auth.oauth->attempt_id, again.attempt_id);
  EXPECT_TRUE(superseded.auth.values.empty());
  // Decoding a pending connector succeeds but yields no MCP server, so an unfinished authorisation
  // is an empty result and not an error.
  auto server = definition::mcp_from_definition(*json::encode(superseded));
  ASSERT_TRUE(server);
  EXPECT_FALSE(*server);
}

// All cases run against one pending attempt and must leave it as it was, with no new revision and
// no provider request.
TEST_P(ConnectorOAuthFlow, RefusedCallbacksChangeNothing) {
  auto started = start();
  const auto id = plugin().public_id;
  struct Case {
    const char* name;
    std::string state;
    std::string platform;
    std::optional<std::string> cookie;
    std::string want;
  };
  const std::string expired = "invalid plugin config: OAuth state is invalid or expired";
  // States that cannot be split into two non-empty parts get the shorter message. Well-formed ones
  // that fail a check share the expired message, whichever check it was. The "wrong secret" case
  // sends a matching cookie, so only the stored hash can refuse it.
  const Case cases[] = {
      {"no dot", "nodot", "drive", std::nullopt, "invalid plugin config: OAuth state is invalid"},
      {"dot first", ".secret", "drive", std::nullopt, "invalid plugin config: OAuth state is invalid"},
      {"dot last", id + ".", "drive", std::nullopt, "invalid plugin config: OAuth state is invalid"},
      {"unknown plugin", "plugin_none.secret", "drive", std::nullopt, ErrPluginNotFound.message()},
      {"wrong secret", id + ".wrong", "drive", std::nullopt, expired},
      {"other platform", started.state, "drive2", std::nullopt, expired},
      {"no cookie", started.state, "drive", std::string(), expired},
      {"foreign cookie", started.state, "drive", id + ".someone-else", expired},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(callback(c.state, "", c.platform, c.cookie)), c.want) << c.name;
  }
  EXPECT_EQ(current().auth.oauth->status, "pending");
  EXPECT_EQ(revisions(), 1u);
  EXPECT_EQ(provider_.request_count(), 0u);

  // The state is refused at exactly ten minutes, when now equals expires_at, so the expiry instant
  // is already too late. This state and cookie are otherwise correct, and the refusal leaves the
  // status pending.
  clock_.advance(std::chrono::minutes(10));
  EXPECT_EQ(error_of(callback(started.state)), expired);
  EXPECT_EQ(current().auth.oauth->status, "pending");
  EXPECT_EQ(revisions(), 1u);
}

// Unlike a refused callback, a failure on the provider's side makes the call succeed with
// connected false, and the code is stored with the attempt. Each round starts a new attempt over
// the failed one.
TEST_P(ConnectorOAuthFlow, ProviderFailuresRecordFailedAttempts) {
  struct Case {
    const char* name;
    std::string provider_error;
    std::optional<FakeReply> token_reply;
    std::string want_code;
  };
  // The first four cases leave the good token reply in place, so a callback that ignored the
  // provider's error would connect and fail the test. The others fail in the exchange: a 200 reply
  // without a refresh token is incomplete, an error named by the provider is kept, and a 502
  // without one becomes token_exchange_failed.
  const Case cases[] = {
      {"denied", "access_denied", std::nullopt, "access_denied"},
      {"upper case", "Access_Denied", std::nullopt, "access_denied"},
      {"punctuation", "Bad Code!", std::nullopt, "authorization_failed"},
      {"65 bytes", std::string(65, 'a'), std::nullopt, "authorization_failed"},
      {"no refresh token", "", FakeReply::json(200, R"({"access_token":"AT","expires_in":60})"), "token_response_incomplete"},
      {"provider refuses", "", FakeReply::json(400, R"({"error":"invalid_grant"})"), "invalid_grant"},
      {"provider down", "", FakeReply::text(502, "<html>"), "token_exchange_failed"},
  };
  for (const auto& c : cases) {
    if (c.token_reply) answer(*c.token_reply);
    auto started = start();
    auto got = callback(started.state, c.provider_error);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_FALSE(got->connected) << c.name;
    EXPECT_EQ(got->status, "failed") << c.name;
    EXPECT_EQ(got->error_code, c.want_code) << c.name;
    auto d = current();
    EXPECT_EQ(d.auth.oauth->error_code, c.want_code) << c.name;
    EXPECT_TRUE(d.auth.values.empty()) << c.name;
  }
}

TEST_P(ConnectorOAuthFlow, StartDuringExchangeWinsAndOneStateExchangesOnce) {
  // The stalled reply holds the first callback in the middle of its exchange, which gives the rest
  // of the test a fixed point to act at.
  answer(FakeReply::json(200, kTokens).with_fault(malvoss::testing::Fault::stall));
  auto started = start();
  auto first = std::async(std::launch::async, [&] { return callback(started.state); });
  // Waiting for the request to arrive fixes the order; without it the checks below could run
  // before the first callback had claimed the state.
  ASSERT_TRUE(provider_.wait_for_stalled(1));
  EXPECT_EQ(current().auth.oauth->status, "exchanging");
  // The same state again while the first holds it.
  EXPECT_EQ(error_of(callback(started.state)), "invalid plugin config: OAuth state is invalid or expired");
  // This start replaces the attempt while its exchange is in flight. After the release the first
  // callback does receive tokens, but finds its attempt superseded and must drop them.
  auto newer = start();
  provider_.release();
  EXPECT_EQ(error_of(first.get()), "invalid plugin config: OAuth attempt is no longer pending");
  auto d = current();
  EXPECT_EQ(d.auth.oauth->status, "pending");
  EXPECT_EQ(d.auth.oauth->attempt_id, newer.attempt_id);
  EXPECT_TRUE(d.auth.values.empty());
  // One request in all: the repeated state was refused before any exchange.
  EXPECT_EQ(provider_.request_count(), 1u);
}

class ConnectorOAuthRefresh : public ConnectorOAuthFlow {
 protected:
  // An active connector whose token lasts one hour from now.
  std::string activate() {
    // Works from any earlier status, because a start replaces whatever authorisation the connector
    // had. The loop in RefreshBeforeARun relies on this.
    auto started = start();
    auto done = callback(started.state);
    EXPECT_TRUE(done && done->connected);
    return plugin().public_id;
  }
  // Applies an edit by publishing a further revision, not by changing the stored one. The revision
  // is created first, then the plugin is pointed at its number.
  void rewrite_current(const std::function<void(definition::ConnectorDefinition&)>& edit) {
    auto d = current();
    edit(d);
    auto p = plugin();
    types::PluginRevision rev;
    rev.plugin_id = p.id;
    rev.revision = p.current_revision + 1;
    rev.status = "published";
    rev.definition.text = *json::encode(d);
    ASSERT_TRUE(db::create_plugin_revision(ctx_, db_, rev));
    ASSERT_TRUE(db::set_plugin_current_revision(ctx_, db_, db::unscoped, p.id, rev.revision, 0));
  }
};

TEST_P(ConnectorOAuthRefresh, RefreshBeforeARun) {
  using std::chrono::minutes;
  struct Case {
    const char* name;
    minutes left;  // of the token's lifetime when the refresh runs
    std::optional<FakeReply> reply;
    // Here usable says whether the run may go ahead with the token, changed whether the stored
    // connector was altered, and error whether the refresh failed. They vary separately: a 503
    // with five minutes left gives an error and a usable token, while invalid_grant gives a
    // change, no error and nothing usable.
    bool usable, changed, error;
    std::string status;
    std::map<std::string, std::string> values;
    std::size_t provider_calls;  // refresh requests
  };
  const std::map<std::string, std::string> old_tokens{{"access_token", "AT-1"}, {"refresh_token", "RT-1"}};
  // The refresh window includes its limit: 11 minutes left calls nobody, exactly 10 refreshes. A
  // reply without a refresh token keeps RT-1. Only invalid_grant drops the tokens; a 503 leaves
  // them stored, even when they have expired.
  const Case cases[] = {
      {"11 minutes left", minutes(11), std::nullopt, true, false, false, "active", old_tokens, 0},
      {"exactly 10 minutes", minutes(10),
       FakeReply::json(200, R"({"access_token":"AT-2","refresh_token":"RT-2","expires_in":7200})"), true, true, false,
       "active", {{"access_token", "AT-2"}, {"refresh_token", "RT-2"}}, 1},
      {"no new refresh token", minutes(3), FakeReply::json(200, R"({"access_token":"AT-2","expires_in":7200})"), true,
       true, false, "active", {{"access_token", "AT-2"}, {"refresh_token", "RT-1"}}, 1},
      {"invalid_grant", minutes(3), FakeReply::json(400, R"({"error":"invalid_grant"})"), false, true, false,
       "reauthorization_required", {}, 1},
      {"provider fails, 5 minutes left", minutes(5), FakeReply::text(503, "<html>busy</html>"),
       true, false, true, "active", old_tokens, 1},
      {"provider fails, expired", minutes(-1), FakeReply::text(503, "<html>busy</html>"),
       false, false, true, "active", old_tokens, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left a failing reply behind, and activate() needs good tokens.
    answer(FakeReply::json(200, kTokens));
    const std::string id = activate();
    rewrite_current([](auto& d) { d.auth.oauth->error_code = "invalid_grant"; });  // a stale code of the past
    // The token lasts one hour, so 10 minutes left means advancing by 50, and -1 means advancing
    // by 61, one minute past expiry.
    clock_.advance(std::chrono::hours(1) - c.left);
    // Activation made a token request of its own; clearing it leaves the refresh calls to be
    // counted.
    provider_.clear_requests();
    if (c.reply) answer(*c.reply);
    auto got = service_.refresh_mcp_platform_oauth(ctx_, org_, id);
    EXPECT_EQ(got.usable, c.usable);
    EXPECT_EQ(got.changed, c.changed);
    EXPECT_EQ(got.error.has_value(), c.error) << (got.error ? got.error->message() : "");
    auto d = current();
    EXPECT_EQ(d.auth.oauth->status, c.status);
    EXPECT_EQ(d.auth.values, c.values);
    EXPECT_EQ(provider_.request_count(), c.provider_calls);
    // A successful refresh clears the stale error code, and 7200 seconds puts the expiry two hours
    // ahead. The request must carry the old refresh token.
    if (c.changed && c.usable) {
      EXPECT_TRUE(d.auth.oauth->error_code.empty());
      EXPECT_EQ(d.auth.oauth->token_expires_at, clock_.now() + std::chrono::hours(2));
      EXPECT_EQ(provider_.requests()[0].query_value("refresh_token"), "RT-1");
    }
    if (c.status == "reauthorization_required") {
      EXPECT_EQ(d.auth.oauth->error_code, "invalid_grant");
    }
  }

  // Connectors that are not active are not usable and call nobody.
  provider_.clear_requests();
  // The new start makes the connector pending again, which is reported without an error; an
  // unknown plugin id is an error.
  start();
  auto pending = service_.refresh_mcp_platform_oauth(ctx_, org_, plugin().public_id);
  EXPECT_FALSE(pending.usable);
  EXPECT_FALSE(pending.changed);
  EXPECT_FALSE(pending.error);
  EXPECT_EQ(provider_.request_count(), 0u);
  auto missing = service_.refresh_mcp_platform_oauth(ctx_, org_, "plugin_nobody");
  EXPECT_FALSE(missing.usable);
  EXPECT_TRUE(missing.error);
}

TEST_P(ConnectorOAuthRefresh, RunsInsideTheCallersTransaction) {
  const std::string id = activate();
  // Leaves five minutes, inside the refresh window.
  clock_.advance(std::chrono::minutes(55));
  answer(FakeReply::json(200, R"({"access_token":"AT-2","refresh_token":"RT-2","expires_in":7200})"));
  auto refresher = new_connector_token_refresher(service_.oauth);

  // Rolled back with the caller.
  auto st = db_.transaction(ctx_, [&](const sql::Db& tx) -> Status {
    auto got = refresher->refresh_mcp_platform_oauth(ctx_, tx, org_, id);
    EXPECT_TRUE(got.changed && got.usable);
    // The failing status rolls the transaction back. The provider has already handed out AT-2 by
    // then, yet the stored token is still AT-1.
    return platform::fail("the post failed");
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(current().auth.values.at("access_token"), "AT-1");

  // Committed with the caller; a second transaction refreshing the same connector waits for the
  // row lock, then finds the new expiry and calls nobody.
  provider_.clear_requests();
  const bool postgres = GetParam() == sql::Dialect::postgres;
  // Declared outside the lambda because the destructor of a future from std::async waits for its
  // thread. Inside, it would wait for a refresh that is itself waiting for this transaction's row
  // lock.
  std::future<OAuthRefreshResult> second;
  st = db_.transaction(ctx_, [&](const sql::Db& tx) -> Status {
    auto got = refresher->refresh_mcp_platform_oauth(ctx_, tx, org_, id);
    EXPECT_TRUE(got.changed && got.usable);
    // The wait is observed through a Postgres view, so on SQLite only the commit is checked.
    if (!postgres) return {};
    second = std::async(std::launch::async, [&] { return refresher->refresh_mcp_platform_oauth(ctx_, db_, org_, id); });
    bool waiting = false;
    // Polls for up to about ten seconds. A failed query counts as zero waiters and is tried again.
    for (int i = 0; i < 1000 && !waiting; ++i) {
      // From another connection: a transaction sees a frozen copy of the activity view.
      auto row = db_.query_row(
          ctx_, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()");
      auto n = row ? row->get<std::int64_t>(0) : Result<std::int64_t>(0);
      waiting = n && *n > 0;
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(waiting) << "the second refresh did not wait for the row lock";
    return {};
  });
  ASSERT_TRUE(st) << st.error().message();
  if (postgres) {
    // Collected only after the commit, since the second refresh cannot finish while the first
    // transaction holds the row.
    auto got = second.get();
    EXPECT_TRUE(got.usable);
    EXPECT_FALSE(got.changed);
    EXPECT_FALSE(got.error);
  }
  EXPECT_EQ(current().auth.values.at("access_token"), "AT-2");
  EXPECT_EQ(provider_.request_count(), 1u);
}

// Parameterised tests belong to the suite of their own fixture, so the derived fixture needs its
// own instantiation and does not run the base suite's tests again.
INSTANTIATE_TEST_SUITE_P(Dialects, ConnectorOAuthRefresh,
                         ::testing::Values(platform::sql::Dialect::postgres, platform::sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

INSTANTIATE_TEST_SUITE_P(Dialects, ConnectorOAuthFlow,
                         ::testing::Values(platform::sql::Dialect::postgres, platform::sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::plugin
