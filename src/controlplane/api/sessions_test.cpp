// Session and permission endpoints through the real server and a scripted agent: each request's
// own checks answer before any node call, a passing request sends exactly one node method with
// its parameters, and the node's answer or fault comes back as it was.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controlplane/api/api_test_support.hpp"

namespace malvoss::controlplane::api {
namespace {

using testing::AgentCall;
using testing::AgentReply;
using testing::ApiTestServer;
using testing::ScriptedAgent;
using testing::ScriptedAgentOptions;

// Includes session.create so that the default agent passes that gate. Rename, interrupt and others
// are missing on purpose of no check: only create consults the list.
const std::vector<std::string> kCaps = {"session.list", "session.create", "session.prompt", "session.diff"};

ScriptedAgentOptions caps(std::vector<std::string> c) {
  ScriptedAgentOptions o;
  o.capabilities = std::move(c);
  return o;
}

// One server with one connected agent, "box", which is granted to alice and not to bob, so bob
// serves as the outsider in the access checks.
class SessionsIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ApiTestServerOptions o;
    // Kept short because the test with a silent agent has to wait this long for its 504.
    o.request_timeout = 300ms;
    srv_ = std::make_unique<ApiTestServer>(o);
    alice_ = srv_->create_account("alice@example.com");
    bob_ = srv_->create_account("bob@example.com");
    // The lambda looks up `reply_` through `this` on each call, so a test can assign a new script
    // after SetUp has connected the agent.
    agent_ = std::make_unique<ScriptedAgent>(
        *srv_, "box", [this](const AgentCall& c) { return reply_(c); }, caps(kCaps));
    srv_->grant(agent_->node_id(), alice_.id);
  }

  // "/api/sessions/<node>/s1" + rest.
  std::string sp(std::string_view rest = "") const { return "/api/sessions/" + agent_->node_id() + "/s1" + std::string(rest); }

  // Declared before the agent, and so destroyed after it: the agent's callback reads this member.
  std::function<AgentReply(const AgentCall&)> reply_ = [](const AgentCall&) { return AgentReply::ok(R"({"ok":1})"); };
  std::unique_ptr<ApiTestServer> srv_;
  testing::TestAccount alice_, bob_;
  // Declared last so that it is destroyed first, while the server it was built on and `reply_`
  // still exist.
  std::unique_ptr<ScriptedAgent> agent_;
};

// Sends requests that must each fail in the control plane, then proves at the end that neither
// agent was called.
TEST_F(SessionsIntegration, OwnChecksAnswerBeforeAnyNodeCall) {
  auto alice = srv_->sign_in(alice_);
  auto bob = srv_->sign_in(bob_);
  // Lists session.list alone, so creating on it must stop at the capability gate. It needs no
  // reply function, since no call may reach it.
  ScriptedAgent old(*srv_, "old", nullptr, caps({"session.list"}));
  // Without this grant the create row would end in 404 at the access check and never reach the 409
  // under test.
  srv_->grant(old.node_id(), alice_.id);
  const std::string node = agent_->node_id();
  struct Row {
    std::string method, path, body;
    int status;
    std::string code, message;
  };
  // Each row satisfies the checks that come before the one it aims at; for example, the relative
  // directory "w" comes with a valid node id. In the spliced bodies the raw string ends at `)"`,
  // so `R"({"node_id":")"` leaves the JSON quote open for the id that follows.
  const Row rows[] = {
      {"GET", "/api/sessions?directory=/w", "", 400, "invalid_request", "node is required"},
      {"GET", "/api/sessions?node=node_0000000000000000", "", 404, "not_found", "node not found"},
      {"POST", "/api/sessions", "[", 400, "invalid_request", "invalid request body"},
      {"POST", "/api/sessions", R"({"directory":"/w"})", 400, "invalid_request", "node_id is required"},
      {"POST", "/api/sessions", R"({"node_id":")" + node + R"("})", 400, "invalid_request", "directory is required"},
      {"POST", "/api/sessions", R"({"node_id":")" + node + R"(","directory":"w"})", 400, "invalid_request",
       "directory must be absolute"},
      {"POST", "/api/sessions", R"({"node_id":")" + old.node_id() + R"(","directory":"/w"})", 409,
       "capability_unavailable", "node agent does not support session.create"},
      {"PATCH", sp(), R"({"title":" \t "})", 400, "invalid_request", "title is required"},
      {"POST", sp("/prompt"), R"({"text":"  ","idempotency_key":"k"})", 400, "invalid_request", "text is required"},
      {"POST", sp("/prompt"), R"({"text":"hi"})", 400, "invalid_request", "idempotency_key is required"},
      {"GET", sp("/messages?limit=0"), "", 400, "invalid_request", "limit must be a positive integer"},
      {"GET", sp("/messages?limit=-3"), "", 400, "invalid_request", "limit must be a positive integer"},
      {"GET", sp("/messages?limit=ten"), "", 400, "invalid_request", "limit must be a positive integer"},
      {"GET", sp("/diff"), "", 400, "invalid_request", "directory is required"},
      {"GET", sp("/diff?directory=w"), "", 400, "invalid_request", "directory must be absolute"},
      {"GET", sp("/diff?directory=/w&context=-1"), "", 400, "invalid_request",
       "context must be a non-negative integer"},
      {"POST", sp("/permissions/p1/reply"), R"({"decision":" "})", 400, "invalid_request", "decision is required"},
      {"POST", sp("/permissions/p1/reply"), R"({"decision":"Once"})", 400, "invalid_request",
       "decision must be once, always or reject"},
      {"POST", sp("/permissions/p1/reply"), R"({"decision":" once"})", 400, "invalid_request",
       "decision must be once, always or reject"},
  };
  for (const auto& r : rows) {
    // Names the failing row, as the assertions below are shared by the whole table.
    SCOPED_TRACE(r.method + " " + r.path + " " + r.body);
    auto res = alice.request(r.method, r.path, r.body);
    EXPECT_EQ(res.status, r.status) << res.body;
    EXPECT_EQ(res.code(), r.code);
    EXPECT_EQ(res.message(), r.message);
  }
  // Someone else's node looks like no node at all, on guarded routes and in the handlers' own guard.
  for (const auto& path : {sp("/messages"), sp("/permissions"), "/api/sessions?node=" + node}) {
    SCOPED_TRACE(path);
    auto res = bob.get(path);
    EXPECT_EQ(res.status, 404) << res.body;
    EXPECT_EQ(res.message(), "node not found");
  }
  // A write is refused like the reads above, so bob cannot delete through a guarded route.
  EXPECT_EQ(bob.del(sp()).status, 404);
  // The body is complete and the node supports creation, so only allow_node inside the handler can
  // cause this 404.
  EXPECT_EQ(bob.post("/api/sessions", R"({"node_id":")" + node + R"(","directory":"/w"})").status, 404);
  // Checked once at the end, so it covers the rows and bob's requests together.
  EXPECT_TRUE(agent_->calls().empty());
  EXPECT_TRUE(old.calls().empty());
}

// Compares the parameters as exact JSON text, so member order and the omission of empty members
// are part of what is tested.
TEST_F(SessionsIntegration, ForwardsOneMethodWithItsParams) {
  auto alice = srv_->sign_in(alice_);
  // Built without options, so it lists no capabilities. Its reply differs from the default one,
  // which shows that the answer came from this agent.
  ScriptedAgent bare(*srv_, "bare", [](const AgentCall&) { return AgentReply::ok(R"({"id":"ses_1"})"); });
  srv_->grant(bare.node_id(), alice_.id);
  const std::string node = agent_->node_id();
  struct Row {
    std::string method, path, body;
    std::string node_method, params;
  };
  // The pairs show what is altered on the way: `%20/w` arrives as " /w", the title is trimmed
  // while the prompt text is not, the unknown member "extra" is dropped, and `context=0` vanishes.
  // An empty directory is still sent for session.list but omitted for session.children.
  const Row rows[] = {
      {"GET", "/api/sessions?node=" + node, "", "session.list", R"({"directory":""})"},
      {"GET", "/api/sessions?node=" + node + "&directory=%20/w", "", "session.list", R"({"directory":" /w"})"},
      {"POST", "/api/sessions", R"({"node_id":")" + node + R"(","directory":"/w","extra":1})", "session.create",
       R"({"directory":"/w"})"},
      {"PATCH", sp(), R"({"title":"  New name \n"})", "session.rename", R"({"session_id":"s1","title":"New name"})"},
      {"DELETE", sp(), "", "session.delete", R"({"session_id":"s1"})"},
      {"GET", sp("/messages"), "", "session.messages", R"({"session_id":"s1"})"},
      {"GET", sp("/messages?limit=5&cursor=c2"), "", "session.messages",
       R"({"session_id":"s1","limit":5,"cursor":"c2"})"},
      {"GET", sp("/children"), "", "session.children", R"({"session_id":"s1"})"},
      {"GET", sp("/children?directory=/w"), "", "session.children", R"({"session_id":"s1","directory":"/w"})"},
      {"POST", sp("/prompt"), R"({"text":"  hi  ","idempotency_key":"k1"})", "session.prompt",
       R"({"session_id":"s1","text":"  hi  ","idempotency_key":"k1"})"},
      {"POST", sp("/prompt"), R"({"text":"hi","idempotency_key":"k1","model":"fake/m"})", "session.prompt",
       R"({"session_id":"s1","text":"hi","idempotency_key":"k1","model":"fake/m"})"},
      {"GET", sp("/diff?directory=/w&context=0"), "", "session.diff", R"({"session_id":"s1","directory":"/w"})"},
      {"GET", sp("/diff?directory=/w&from=a&to=b&context=3"), "", "session.diff",
       R"({"session_id":"s1","directory":"/w","from":"a","to":"b","context":3})"},
      {"POST", sp("/interrupt"), "", "session.interrupt", R"({"session_id":"s1"})"},
      {"POST", sp("/permissions/per_1/reply"), R"({"decision":"always","message":" ok "})", "permission.reply",
       R"({"session_id":"s1","permission_id":"per_1","decision":"always","message":" ok "})"},
      {"GET", sp("/permissions"), "", "permission.list", R"({"session_id":"s1"})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method + " " + r.path + " " + r.body);
    // The agent's record grows over the whole loop, so each row is measured against the count just
    // before it.
    const auto before = agent_->calls().size();
    auto res = alice.request(r.method, r.path, r.body);
    EXPECT_EQ(res.status, 200) << res.body;
    // The agent's reply has no line break; the newline is added when the response is written.
    EXPECT_EQ(res.body, "{\"ok\":1}\n");
    auto calls = agent_->calls();
    // An assertion that stops the test, because the `back()` calls below need a recorded call. An
    // increase of exactly one also rules out a repeated or additional node call.
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().method, r.node_method);
    EXPECT_EQ(calls.back().params, r.params);
  }
  // An empty capability list passes the session.create gate.
  auto created = alice.post("/api/sessions", R"({"node_id":")" + bare.node_id() + R"(","directory":"/w"})");
  EXPECT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.body, "{\"id\":\"ses_1\"}\n");
}

// Covers the three outcomes of a call that was sent (a result, a reported fault, silence) and then
// nodes that cannot be reached.
TEST_F(SessionsIntegration, NodeFaultsComeBackMapped) {
  auto alice = srv_->sign_in(alice_);
  // Replaces the fixture's script before the first request; the already connected agent picks it
  // up.
  reply_ = [](const AgentCall& c) {
    if (c.method == "session.delete") return AgentReply::ok("null");
    if (c.method == "session.rename") return AgentReply::fail("bad_request", "session.rename: title is required");
    // The empty message makes the server fall back to its own text, "agent returned an error".
    if (c.method == "permission.list") return AgentReply::fail("internal", "");
    // No answer at all, here for session.messages, so the request runs into the 300 ms limit set
    // in SetUp.
    return AgentReply::none();
  };
  struct Row {
    std::string method, path, body;
    int status;
    std::string body_or_message;
  };
  // The agent's "bad_request" turns into 502, not 400: the browser's request had passed the checks
  // here, and the fault came from the node. Its message is passed through.
  const Row rows[] = {
      {"DELETE", sp(), "", 200, "null\n"},
      {"PATCH", sp(), R"({"title":"x"})", 502, "session.rename: title is required"},
      {"GET", sp("/permissions"), "", 502, "agent returned an error"},
      {"GET", sp("/messages"), "", 504, "agent request timed out"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    auto res = alice.request(r.method, r.path, r.body);
    EXPECT_EQ(res.status, r.status) << res.body;
    // A 200 row compares the whole body, the others only the message inside the error body.
    EXPECT_EQ(r.status == 200 ? res.body : res.message(), r.body_or_message);
  }

  // A node that is stored but was last seen long ago: diff and interrupt refuse before calling
  // it; the others find no connection.
  const auto stale = srv_->add_node("stale", platform::system_clock().now() - std::chrono::seconds(36));
  // Granted, so that the answer is about the node being offline (409) and not about access (404).
  srv_->grant(stale, alice_.id);
  const std::string base = "/api/sessions/" + stale + "/s1";
  // Covers both ways to the refusal, in require_node and in the call itself; the browser must get
  // the same status, code and message from either.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", base + "/diff?directory=/w"}, {"POST", base + "/interrupt"}, {"DELETE", base},
           {"GET", base + "/messages"}}) {
    SCOPED_TRACE(path);
    auto res = alice.request(method, path, "");
    EXPECT_EQ(res.status, 409) << res.body;
    EXPECT_EQ(res.code(), "node_offline");
    EXPECT_EQ(res.message(), "node is offline");
  }
  // The enrollment-token administrator passes the guard for any id; the node router has none.
  auto unknown = srv_->admin_token().post("/api/sessions/node_ffffffffffffffff/s1/prompt",
                                          R"({"text":"x","idempotency_key":"k"})");
  // The id belongs to no node and the body is valid, so the request gets as far as the call, which
  // fails as offline with 409 instead of 404.
  EXPECT_EQ(unknown.status, 409) << unknown.body;
}

}  // namespace
}  // namespace malvoss::controlplane::api
