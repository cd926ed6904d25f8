/*
 * Runs the token parser against a real database to pin down which tokens it accepts, which caller
 * each one yields and which error each refusal gives. The fixture seeds two organisations and
 * offers helpers for teammates, deployments and configured tokens, from which each test builds the
 * state it needs. Tokens are made and parsed with the fixture's clock, so expiry times can be
 * compared exactly. One test covers parsing; the other two follow the stages of issuing, first the
 * bootstrap token and then the teammate.
 */
#include "adapter/token_parser.hpp"

#include <gtest/gtest.h>

#include "adapter/org_repo.hpp"
#include "adapter/test_support.hpp"
#include "api/auth/token.hpp"

namespace malvoss::adapter {
namespace {

using namespace std::chrono_literals;
namespace auth = api::auth;
using test::err_text;
constexpr std::string_view kSecret = "jwt-secret";
// The default worker token lifetime in seconds, 315360000. It has to change together with the
// parser's own default.
constexpr std::int64_t kTenYears = 3650LL * 24 * 3600;

class TokenParserIntegration : public test::AccountTest {
 protected:
  // The base SetUp opens the database, so it has to run first. It does not create the assistants'
  // table, which issue_worker reads.
  void SetUp() override {
    AccountTest::SetUp();
    migrate<types::DigitalAssistant>();
    creator_ = make_org_with_creator("acme", &org_);
    make_org_with_creator("other", &other_);
  }

  // With `with_db` false the parser gets a default, closed handle, which switches off its lookups.
  std::shared_ptr<const account::TokenParser> parser(std::optional<config::WorkerAuthConfig> cfg = std::nullopt,
                                                     bool with_db = true) {
    return new_token_parser(with_db ? db_ : sql::Db{}, kSecret, std::move(cfg), clock_);
  }
  types::DigitalAssistant assistant(std::uint64_t org_id, std::string status = "active") {
    types::DigitalAssistant a;
    // The counter is raised here and reused for the name. deploy() shares it, so public ids differ
    // throughout a test.
    a.public_id = "assistant_" + std::to_string(++seq_);
    a.org_id = org_id;
    a.name = "helper " + std::to_string(seq_);
    a.status = std::move(status);
    auto st = sql::create(ctx_, db_, a);
    EXPECT_TRUE(st) << st.error().message();
    return a;
  }
  // worker_id and assistant_id are separate so that a test can point a deployment at any teammate.
  // An empty token is stored as an empty hash, which no bootstrap token matches.
  void deploy(std::uint64_t org_id, std::uint64_t worker_id, std::uint64_t assistant_id, const std::string& token) {
    types::WorkerDeployment d;
    d.public_id = "wrk_" + std::to_string(++seq_);
    d.org_id = org_id;
    d.worker_id = worker_id;
    d.digital_assistant_id = assistant_id;
    d.deployment_name = d.public_id;
    d.bootstrap_token_hash = token.empty() ? "" : auth::hash_bootstrap_token(token);
    auto st = sql::create(ctx_, db_, d);
    EXPECT_TRUE(st) << st.error().message();
  }
  // A `ttl` of 0 makes the parser use its default lifetime.
  static config::WorkerAuthConfig configured(std::vector<config::BootstrapTokenConfig> tokens,
                                             std::int64_t ttl = 0) {
    return config::WorkerAuthConfig{std::move(tokens), ttl};
  }
  // In whole seconds since the epoch, the unit that expires_at is compared in.
  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  }

  test::Member creator_;
  types::Organization org_, other_;
  int seq_ = 0;
};

TEST_P(TokenParserIntegration, ParseUser) {
  auto p = parser();
  // The uin in a user token is the membership's id, not the user's.
  auto t = auth::generate_user_token({.uin = creator_.membership.id}, 1h, kSecret, clock_);
  ASSERT_TRUE(t);
  auto c = p->parse_user(ctx_, t->token);
  ASSERT_TRUE(c) << c.error().message();
  // Compares the whole caller, so the organisation and the state read from the database are
  // covered too.
  EXPECT_EQ(*c, test::caller_of(creator_.membership.id, org_.id));

  // A token error comes back unchanged.
  auto bad = p->parse_user(ctx_, t->token + "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "signature is invalid");

  // The membership went away: the token still names it, but the caller is not authenticated.
  ASSERT_TRUE(UserOrgRepo(db_).remove(ctx_, creator_.membership.id));
  // The same token as before: its signature still holds, and only the missing row changes the
  // outcome.
  c = p->parse_user(ctx_, t->token);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->uin, creator_.membership.id);
  EXPECT_EQ(c->org_id, 0u);
  EXPECT_EQ(c->kind, "user");
  EXPECT_EQ(c->state, types::kAuthStateFailed);

  // No database: never authenticated, nothing looked up.
  auto u = auth::generate_user_token({.uin = 77}, 1h, kSecret, clock_);
  c = parser(std::nullopt, false)->parse_user(ctx_, u->token);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->state, types::kAuthStateFailed);

  // A worker token is no user token; parse_worker reads nothing and stays usable after the
  // teammate is gone.
  auto w = auth::generate_worker_token(org_.id, 4, kSecret, 1h, clock_);
  // The same token passes parse_worker just below, so this message comes from reading it as a user
  // token and not from its age.
  EXPECT_EQ(err_text(p->parse_user(ctx_, w->token)), "token is expired");
  auto wc = p->parse_worker(ctx_, w->token);
  ASSERT_TRUE(wc) << wc.error().message();
  // Worker 4 has neither a deployment nor a teammate here, so each value must come from the token
  // itself.
  EXPECT_EQ(*wc, (types::Caller{0, org_.id, 4, "worker", types::kAuthStateSucc}));
  EXPECT_EQ(err_text(p->parse_worker(ctx_, t->token)), "invalid worker token");

  // Only the membership read waits: the server may run the other parses on its I/O threads.
  EXPECT_FALSE(p->parse_never_waits(false));
  EXPECT_TRUE(p->parse_never_waits(true));
  EXPECT_TRUE(parser(std::nullopt, false)->parse_never_waits(false));
}

// Worker 1 has a configured token and a stored one, and either is accepted. Worker 2 has a
// deployment without a hash, a blank entry, and an entry with its id under another organisation,
// so nothing can match it.
TEST_P(TokenParserIntegration, IssueWorkerBootstrapTokens) {
  const auto a = assistant(org_.id);
  deploy(org_.id, 1, a.id, "stored-token");
  const auto b = assistant(org_.id);
  deploy(org_.id, 2, b.id, "");
  auto p = parser(configured({{org_.id, 1, "configured-token"},
                              {org_.id, 2, "   "},  // blank: never matches
                              {other_.id, 2, "other-org-token"}}));
  struct Case {
    std::string name;
    std::uint64_t worker_id;
    std::string token;
    std::string want_error;  // "" accepted
  };
  const std::vector<Case> cases = {
      {"configured", 1, "configured-token", ""},
      {"configured with newline", 1, "configured-token\n", ""},
      {"stored hash", 1, "stored-token", ""},
      {"stored hash with newline", 1, " stored-token\r\n", ""},
      {"wrong", 1, "nope", "invalid worker bootstrap token"},
      {"blank", 1, " \n", "invalid worker bootstrap token"},
      {"blank entry", 2, "", "invalid worker bootstrap token"},
      {"blank entry spaces", 2, "   ", "invalid worker bootstrap token"},
      {"entry of another org", 2, "other-org-token", "invalid worker bootstrap token"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = p->issue_worker(ctx_, org_.id, tc.worker_id, tc.token);
    if (tc.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // The configuration leaves the lifetime at 0, so the default of ten years applies.
      EXPECT_EQ(r->expires_at, now() + kTenYears);
      // Parses the issued token again to show that it is signed with the same secret and names the
      // worker that asked.
      auto c = p->parse_worker(ctx_, r->token);
      ASSERT_TRUE(c) << c.error().message();
      EXPECT_EQ(c->worker_id, tc.worker_id);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), tc.want_error);
      // Checks the identity of the error as well as its text, since callers may branch on it.
      EXPECT_TRUE(r.error().is(account::ErrWorkerBootstrapTokenInvalid));
    }
  }
}

// Every worker here has the valid bootstrap token "tok", so the first check passes and the outcome
// depends on the teammate alone.
TEST_P(TokenParserIntegration, IssueWorkerChecksTheTeammate) {
  const auto active = assistant(org_.id);
  const auto inactive = assistant(org_.id, "inactive");
  const auto foreign = assistant(other_.id);
  deploy(org_.id, 5, foreign.id, "");  // a deployment whose teammate is of another organisation
  std::vector<config::BootstrapTokenConfig> tokens;
  // The two literals are spelled as std::uint64_t because all elements of a braced list in a
  // range-for must have one type. 999 must match no assistant's id, or the "no teammate" case
  // would test something else.
  for (std::uint64_t id : {active.id, inactive.id, foreign.id, std::uint64_t{999}, std::uint64_t{5}}) {
    tokens.push_back({org_.id, id, "tok"});
  }
  auto p = parser(configured(tokens, 3600));
  struct Case {
    std::string name;
    std::uint64_t worker_id;
    std::string want_error;
  };
  // Without a deployment the worker id is the teammate's id.
  const std::vector<Case> cases = {
      {"active teammate", active.id, ""},
      {"inactive teammate", inactive.id, "worker is not active"},
      {"teammate of another org", foreign.id, "worker organization mismatch"},
      {"deployment's teammate of another org", 5, "worker organization mismatch"},
      {"no teammate", 999, "worker not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = p->issue_worker(ctx_, org_.id, tc.worker_id, "tok");
    if (tc.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // The configured 3600 seconds replace the default lifetime.
      EXPECT_EQ(r->expires_at, now() + 3600);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), tc.want_error);
    }
  }

  // Without a database only configured tokens count, and no teammate is checked.
  auto nodb = parser(configured(tokens), false);
  // Worker 999 was refused as not found above. Here its configured token is enough, whereas 998
  // has no entry and no database to fall back on.
  EXPECT_TRUE(nodb->issue_worker(ctx_, org_.id, 999, "tok"));
  EXPECT_EQ(err_text(nodb->issue_worker(ctx_, org_.id, 998, "tok")), "invalid worker bootstrap token");
  // Without a secret nothing is issued.
  auto nosecret = new_token_parser(db_, " ", configured(tokens), clock_);
  // The blank secret is trimmed to nothing. The active teammate passes both checks, so the error
  // comes from the signing step.
  EXPECT_EQ(err_text(nosecret->issue_worker(ctx_, org_.id, active.id, "tok")), "worker token secret is required");
}

// Runs the suite once for each dialect, since the lookups go through real queries.
INSTANTIATE_TEST_SUITE_P(Dialects, TokenParserIntegration,
                         ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::adapter
