// Claim endpoints through the real server: issuing codes, previewing and claiming them, the
// pairing notice on the bus and the per-account attempt limiter on a manual clock.
#include <gtest/gtest.h>

#include <memory>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "controlplane/api/api.hpp"
#include "controlplane/api/api_test_support.hpp"
#include "controlplane/api/core_recorder_test_support.hpp"
#include "controlplane/authn/token.hpp"
#include "platform/http/url.hpp"

namespace malvoss::controlplane::api {
namespace {

using namespace std::chrono_literals;
using testing::ApiTestServer;
using testing::HttpReply;
using testing::TestClient;

// Checks the claim endpoints over HTTP, with a server whose time moves only when a test advances
// it, so expiry times and the limiter's window are exact. Claims come about in two ways: through
// the endpoint, which reserves them for the signed-in account, or written straight into the store
// without an owner, as a pairing machine's would be. Beyond the answers, the tests look at the
// effects of a claim: the node lists, the notice on the bus and the events on the hub. The last
// test lets eight accounts race for one code.
std::string str(const boost::json::value& v) { return v.is_string() ? std::string(v.as_string()) : std::string(); }

class ClaimsIntegration : public ::testing::Test {
 protected:
  void SetUp() override { srv_ = std::make_unique<ApiTestServer>(testing::ApiTestServerOptions{.clock = &clock_}); }

  // The time d from now as the answers write it, without the JSON quotes. It reads the clock when
  // called, so it matches a claim's expiry only while the clock has not moved since the claim was
  // made.
  std::string expires_in(platform::Duration d) {
    auto text = json::encode(clock_.now() + d);
    return text ? text->substr(1, text->size() - 2) : std::string();
  }

  // A claim as the gateway records it for a machine pairing in pair mode.
  std::string add_pairing_claim(std::string code) {
    // claimed_by is left unset, which is what opens the claim to any account.
    store::NodeClaim c;
    c.pair_key = authn::new_token()->raw;
    c.code = std::move(code);
    c.node_name = "workstation";
    c.os = "linux";
    c.arch = "arm64";
    c.agent_version = "1.2.3";
    c.expires_at = clock_.now() + 300s;
    auto made = srv_->store().create_claim(platform::Context::background(), c);
    EXPECT_TRUE(made) << made.error().message();
    return made->id;
  }

  // Empty when the lookup fails or finds nothing. Call it before the code is claimed, because a
  // claimed code is no longer found.
  std::string claim_id_of(const std::string& code) {
    auto c = srv_->store().claim_by_code(platform::Context::background(), code, clock_.now());
    return c && *c ? (*c)->id : std::string();
  }

  // Declared before srv_ so that it outlives the server, which keeps a pointer to it.
  platform::ManualClock clock_;
  std::unique_ptr<ApiTestServer> srv_;
};

TEST_F(ClaimsIntegration, IssuesCodesWithBoundedLifetimes) {
  TestClient alice = srv_->sign_in(srv_->create_account("alice@example.com"));
  // An empty body stands for a request with no fields: the 300 s lifetime and a code of 5
  // characters.
  auto plain = alice.post("/api/node-claims", "");
  ASSERT_EQ(plain.status, 200) << plain.body;
  std::string code = str(plain.json().at("code"));
  EXPECT_EQ(code.size(), 5u);
  EXPECT_EQ(code.find_first_not_of(authn::kShortCodeAlphabet), std::string::npos);
  // Comparing the whole body also shows that node_name is missing, not empty, when no name was
  // given.
  EXPECT_EQ(plain.body, "{\"code\":\"" + code + "\",\"expires_at\":\"" + expires_in(300s) + "\"}\n");

  struct Row {
    std::string body;
    platform::Duration lifetime;
  };
  // 300 is the cap itself. The last ttl is the largest signed 64-bit number, which would overflow
  // if it were converted before being compared with the cap.
  const Row rows[] = {
      {R"({"ttl":60,"node_name":"  box  "})", 60s}, {R"({"ttl":0})", 300s},          {R"({"ttl":-5})", 300s},
      {R"({"ttl":300})", 300s},                     {R"({"ttl":1000000000})", 300s}, {R"({"ttl":9223372036854775807})", 300s},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    auto res = alice.post("/api/node-claims", r.body);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(str(res.json().at("expires_at")), expires_in(r.lifetime));
  }
  auto named = alice.post("/api/node-claims", R"({"ttl":60,"node_name":"  box  "})").json();
  EXPECT_EQ(str(named.at("node_name")), "box");

  // A configured length outside 4..8 falls back to 5; issuing is never limited.
  for (int length : {3, 9, 8}) {
    // Changes the running server's settings for the next request. 3 and 9 lie just outside the
    // accepted range, and 8 is its upper end.
    srv_->api().claim_cfg.code_length = length;
    auto res = alice.post("/api/node-claims", "");
    EXPECT_EQ(str(res.json().at("code")).size(), length == 8 ? 8u : 5u) << length;
  }

  auto refused = srv_->admin_token().post("/api/node-claims", "");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.code(), "user_required");
  EXPECT_EQ(refused.message(), "claim requires an account");
  // A body cut off in the middle is refused although an empty one is accepted.
  auto broken = alice.post("/api/node-claims", "{\"ttl\":");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.message(), "invalid request");
}

TEST_F(ClaimsIntegration, PreviewAndClaimMakeTheCallerOwner) {
  auto alice = srv_->create_account("alice@example.com");
  auto bob = srv_->create_account("bob@example.com");
  TestClient a = srv_->sign_in(alice);
  TestClient b = srv_->sign_in(bob);
  const std::string reserved = str(a.post("/api/node-claims", "").json().at("code"));
  const std::string second = str(a.post("/api/node-claims", "").json().at("code"));
  const std::string pairing = "PAIR7";
  add_pairing_claim(pairing);
  // Looked up now because the rows below claim this code, after which it cannot be found.
  const std::string reserved_id = claim_id_of(reserved);
  // Listens on the subject of this one claim and has to be in place before the rows run, as does
  // the hub subscription after it.
  testing::CoreRecorder notices(srv_->bus(), "cp.pair." + reserved_id);
  auto events = srv_->server().hub().subscribe(16);

  // Builds the code in lower case with a blank on each side; escaping keeps the blanks intact in
  // the path.
  std::string lower = " ";
  for (char ch : reserved) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  lower += " ";
  const std::string spaced = "/api/claim/" + platform::url::path_escape(lower);
  struct Row {
    std::string name;
    TestClient* client;
    std::string method, path;
    int status;
    std::string code;
  };
  // Needs a name of its own because the rows keep pointers to their clients.
  TestClient token = srv_->admin_token();
  // Order matters: the refused attempts on the reserved code come before its owner claims it, and
  // the rows after that expect it to be gone. The three successful claims fill made in the order
  // reserved, second, pairing.
  const Row rows[] = {
      {"reserved for another account", &b, "GET", "/api/claim/" + reserved, 404, "claim_not_found"},
      {"preview, any case and blanks", &a, "GET", spaced, 200, ""},
      {"token previews a pairing code", &token, "GET", "/api/claim/pair7", 200, ""},
      {"token may not claim", &token, "POST", "/api/claim/" + pairing, 403, "user_required"},
      {"claim reserved for another", &b, "POST", "/api/claim/" + reserved, 404, "claim_not_found"},
      {"claim", &a, "POST", spaced, 200, ""},
      {"claimed code is gone", &a, "POST", "/api/claim/" + reserved, 404, "claim_not_found"},
      {"preview of claimed code", &a, "GET", "/api/claim/" + reserved, 404, "claim_not_found"},
      {"second blank name", &a, "POST", "/api/claim/" + second, 200, ""},
      {"pairing machine", &b, "POST", "/api/claim/" + pairing, 200, ""},
  };
  std::vector<boost::json::value> made;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = r.client->request(r.method, r.path, "", r.method == "GET" ? "" : "application/json");
    EXPECT_EQ(res.status, r.status) << res.body;
    if (r.status != 200) { EXPECT_EQ(res.code(), r.code); }
    if (r.status == 200 && r.method == "POST") made.push_back(res.json());
    if (r.name == "token previews a pairing code") {
      EXPECT_EQ(res.body, "{\"code\":\"PAIR7\",\"node_name\":\"workstation\",\"os\":\"linux\",\"arch\":\"arm64\","
                          "\"agent_version\":\"1.2.3\",\"expires_at\":\"" +
                              expires_in(300s) + "\"}\n");
    }
  }
  ASSERT_EQ(made.size(), 3u);
  // Alice's two claims carry no name, so their nodes become node and node-2, while the pairing
  // claim keeps the name its machine gave.
  EXPECT_EQ(str(made[0].at("name")), "node");
  EXPECT_EQ(str(made[1].at("name")), "node-2");
  EXPECT_EQ(str(made[2].at("name")), "workstation");
  EXPECT_EQ(str(made[2].at("os")), "linux");
  for (const auto& n : made) {
    EXPECT_EQ(n.at("claimed"), true);
    EXPECT_EQ(n.at("connected"), false);
  }
  // Each account sees the nodes it claimed itself: two for alice and one for bob.
  EXPECT_EQ(a.get("/api/nodes").json().as_array().size(), 2u);
  EXPECT_EQ(b.get("/api/nodes").json().as_array().size(), 1u);

  // Three claims succeeded, but the recorder hears only the subject of the first, so exactly one
  // message is expected.
  EXPECT_EQ(notices.messages(), std::vector<std::string>{""}) << "one empty notice for the claim";
  std::vector<std::string> granted;
  // The deadline makes a missing event fail the test instead of hanging it; events of other types
  // are read and skipped.
  auto [ctx, cancel] = platform::with_timeout(platform::Context::background(), 5s);
  while (granted.size() < 3) {
    auto ev = events.events.recv(ctx);
    ASSERT_TRUE(ev);
    if (ev->type == "node.member.granted") granted.push_back(ev->node_id);
  }
  events.cancel();
  // The rows ran one after another, so the events must arrive in the order of the claims.
  EXPECT_EQ(granted, (std::vector<std::string>{str(made[0].at("id")), str(made[1].at("id")), str(made[2].at("id"))}));

  // Without a publisher for the notice the claim still succeeds.
  const std::string third = str(a.post("/api/node-claims", "").json().at("code"));
  // The publisher is taken away for a single claim and put back before the fixture tears the
  // server down.
  auto* core = srv_->api().core;
  srv_->api().core = nullptr;
  EXPECT_EQ(a.post("/api/claim/" + third, "").status, 200);
  srv_->api().core = core;
}

TEST_F(ClaimsIntegration, LimiterCountsFailedPreviewsAndClaimsPerAccount) {
  TestClient a = srv_->sign_in(srv_->create_account("alice@example.com"));
  TestClient b = srv_->sign_in(srv_->create_account("bob@example.com"));
  add_pairing_claim("GOOD5");
  // Nine misses, then a success that is returned, then one more miss make ten spent attempts,
  // which is the whole budget.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(a.get("/api/claim/NOPE" + std::to_string(i)).status, 404);
  ASSERT_EQ(a.get("/api/claim/GOOD5").status, 200) << "a success gives its attempt back";
  ASSERT_EQ(a.post("/api/claim/NOPE9", "").status, 404);

  // Even a good code is now refused, because the limiter is asked before the lookup. Preview and
  // claim draw on the same budget, so both fail.
  for (auto [method, path] : {std::pair{"GET", "/api/claim/GOOD5"}, std::pair{"POST", "/api/claim/GOOD5"}}) {
    SCOPED_TRACE(method);
    auto res = a.request(method, path, "", std::string(method) == "GET" ? "" : "application/json");
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.body, "{\"code\":\"too_many_attempts\",\"message\":\"too many attempts\"}\n");
    EXPECT_TRUE(res.header("Retry-After").empty());
  }
  EXPECT_EQ(b.get("/api/claim/GOOD5").status, 200) << "the budget is per account";
  TestClient token = srv_->admin_token();
  // Eleven misses, one more than an account may have.
  for (int i = 0; i < 11; ++i) ASSERT_EQ(token.get("/api/claim/NOPE").status, 404) << "no account, no limit";

  // A minute later the account may try again, and the code, made to last 300 s, is still valid.
  clock_.advance(60s);
  EXPECT_EQ(a.post("/api/claim/GOOD5", "").status, 200);
}

TEST_F(ClaimsIntegration, RacingClaimsMakeOneNode) {
  add_pairing_claim("RACE5");
  std::vector<TestClient> clients;
  // All sign-ins are done before a thread starts, so the racers compete only for the claim. With
  // an account each, they also have separate attempt budgets.
  for (int i = 0; i < 8; ++i) {
    clients.push_back(srv_->sign_in(srv_->create_account("racer" + std::to_string(i) + "@example.com")));
  }
  std::vector<int> statuses(clients.size());
  std::vector<std::thread> racers;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    // i is captured by value because the loop goes on changing it. Each thread writes its own
    // element and the vector is read only after the joins, so no lock is needed.
    racers.emplace_back([&, i] { statuses[i] = clients[i].post("/api/claim/RACE5", "").status; });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  // A loser gets 404 if its lookup came after the winning bind and 409 if it came before. At most
  // seven binds can fail, well short of the 20 allowed per claim, so 429 is not expected.
  for (int st : statuses) EXPECT_TRUE(st == 200 || st == 404 || st == 409) << st;
  auto nodes = srv_->store().list_nodes(platform::Context::background());
  ASSERT_TRUE(nodes);
  // The status codes alone would not show a second node created on the side, so the store is
  // counted as well.
  EXPECT_EQ(nodes->size(), 1u);
}

}  // namespace
}  // namespace malvoss::controlplane::api
