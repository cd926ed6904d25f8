// Automation endpoints through the real server: the field checks, the schedule across create,
// update and run-now, and the per-account scope.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "controlplane/api/api_test_support.hpp"
#include "platform/json/json.hpp"

namespace malvoss::controlplane::api {
namespace {

using testing::ApiTestServer;
using testing::HttpReply;

// Drives the automation endpoints over HTTP against a real server whose clock the tests move by
// hand, so schedule times can be compared exactly. The fixture sets up two accounts with one
// granted node each; a test signs in, sends JSON bodies built by the fixture and reads the answers
// through small helpers that turn an absent or non-string field into an empty string. One test
// covers the checks made on create, one walks an enabled and a disabled automation through edits
// and run requests, and one tries the same endpoints from outside the owning account. Within the
// schedule test the steps build on each other, so their order matters.
std::string str(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* f = o ? o->if_contains(key) : nullptr;
  return f && f->is_string() ? std::string(f->as_string()) : "";
}
// Returns the text escaped and with its quotes, so a body template must not add quotes around it.
std::string q(std::string_view s) { return *platform::json::encode(std::string(s)); }

// A time as the answers write it.
std::string at(platform::TimePoint t) {
  // The encoder gives a JSON string; cutting the first and last character removes its quotes, so
  // the result compares directly with what str() returns.
  auto quoted = *platform::json::encode(t);
  return quoted.substr(1, quoted.size() - 2);
}

class AutomationsIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ApiTestServerOptions o;
    // The server works from a pointer to clock_, so advancing it in a test moves the server's time
    // too.
    o.clock = &clock_;
    srv_ = std::make_unique<ApiTestServer>(o);
    alice_ = srv_->create_account("alice@example.com");
    bob_ = srv_->create_account("bob@example.com");
    node_ = srv_->add_node("box");
    srv_->grant(node_, alice_.id);
    bobs_node_ = srv_->add_node("other");
    srv_->grant(bobs_node_, bob_.id);
  }

  // Builds a create request for alice's node. The extra text is pasted in unescaped before the
  // closing brace, so it must start with a comma, as in ,"enabled":false.
  std::string body(std::string_view name, std::string_view dir, std::string_view prompt, long interval,
                   std::string_view extra = "") {
    return fmt::format(R"({{"name":{},"node_id":"{}","directory":{},"prompt":{},"interval_seconds":{}{}}})",
                       q(name), node_, q(dir),
                       q(prompt), interval, extra);
  }
  HttpReply create(testing::TestClient& c, std::string_view extra = "", long interval = 3600) {
    return c.post("/api/automations", body("nightly", "/srv/app", "run the checks", interval, extra));
  }

  // Declared before srv_ because members are destroyed in reverse order: the server holds a
  // pointer to the clock and has to go first.
  platform::ManualClock clock_{platform::TimePoint{} + std::chrono::hours(24 * 365 * 56)};
  std::unique_ptr<ApiTestServer> srv_;
  testing::TestAccount alice_, bob_;
  std::string node_, bobs_node_;
};

// Several rows break more than one rule to pin which check speaks first. The blank name row also
// has a relative directory, an empty prompt and an interval of 1, yet must be answered about the
// name; the next rows put directory before prompt and prompt before interval in the same way.
TEST_F(AutomationsIntegration, CreateChecksFieldsInOrder) {
  auto alice = srv_->sign_in(alice_);
  std::string multibyte;
  for (int i = 0; i < 60; ++i) multibyte += "\xc3\xa9";  // 120 bytes, 60 characters
  struct Row {
    std::string label;
    std::string body;
    int status;
    std::string message;  // of a 400/404
  };
  // The name limit is in bytes: 60 two-byte characters make 120 and pass, and one more letter
  // makes 121 bytes, though only 61 characters, and fails. The prompt is trimmed before it is
  // measured, so 20002 characters with a blank at each end count as 20000. Both ends of the
  // interval range, 60 and 2592000, are accepted.
  const Row rows[] = {
      {"120 bytes", body(multibyte, "/srv", "p", 60), 201, ""},
      {"121 bytes", body(multibyte + "a", "/srv", "p", 60), 400, "name is too long"},
      {"blank name", body("   ", "relative", "", 1), 400, "name is required"},
      {"blank directory", body("n", " ", "", 1), 400, "directory is required"},
      {"relative directory", body("n", "srv/app", "p", 60), 400, "directory must be absolute"},
      {"blank prompt", body("n", "/srv", " \n", 1), 400, "prompt is required"},
      {"long prompt", body("n", "/srv", std::string(20001, 'x'), 60), 400, "prompt is too long"},
      {"trimmed prompt fits", body("n", "/srv", " " + std::string(20000, 'x') + " ", 60), 201, ""},
      {"interval 59", body("n", "/srv", "p", 59), 400, "interval_seconds must be between 60 and 2592000"},
      {"interval 2592001", body("n", "/srv", "p", 2592001), 400, "interval_seconds must be between 60 and 2592000"},
      {"interval 2592000", body("n", "/srv", "p", 2592000), 201, ""},
      {"no node", R"({"name":"n","directory":"/srv","prompt":"p","interval_seconds":60,"node_id":" "})", 400,
       "node_id is required"},
      {"foreign node",
       fmt::format(R"({{"name":"n","directory":"/srv","prompt":"p","interval_seconds":60,"node_id":"{}"}})",
                   bobs_node_),
       404, "node not found"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    auto res = alice.post("/api/automations", r.body);
    EXPECT_EQ(res.status, r.status) << res.body;
    if (r.status != 201) {
      EXPECT_EQ(res.message(), r.message);
    }
  }
  // Cut off after the colon, so decoding fails before a field can be checked. Only the fixed start
  // of the message is compared.
  auto bad = alice.post("/api/automations", "{\"name\":");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.code(), "invalid_request");
  EXPECT_TRUE(bad.message().starts_with("decode request body: ")) << bad.message();

  // Stored trimmed, the name counted in bytes.
  auto list = alice.get("/api/automations");
  ASSERT_EQ(list.status, 200);
  // Kept in a variable because items refers into it.
  const auto tree = list.json();
  const auto& items = tree.at("automations").as_array();
  ASSERT_FALSE(items.empty());
  // The two automations looked for share an interval and a clock reading, so their next runs tie;
  // the test searches for them instead of relying on a position.
  bool saw_multibyte = false, saw_trimmed = false;
  for (const auto& a : items) {
    saw_multibyte = saw_multibyte || str(a, "name") == multibyte;
    saw_trimmed = saw_trimmed || str(a, "prompt") == std::string(20000, 'x');
  }
  EXPECT_TRUE(saw_multibyte);
  EXPECT_TRUE(saw_trimmed);
}

TEST_F(AutomationsIntegration, ScheduleAcrossCreateUpdateAndRunNow) {
  auto alice = srv_->sign_in(alice_);
  // The clock stands still until the list has been checked, so both creates must be scheduled at
  // exactly t0 plus their interval.
  const auto t0 = clock_.now();
  auto on = create(alice);
  ASSERT_EQ(on.status, 201) << on.body;
  EXPECT_EQ(on.json().at("enabled"), true);
  EXPECT_EQ(str(on.json(), "next_run_at"), at(t0 + std::chrono::seconds(3600)));
  // Before a first run these keys are left out of the answer altogether, not sent as null.
  EXPECT_FALSE(on.json().as_object().contains("last_run_at"));
  EXPECT_FALSE(on.json().as_object().contains("last_status"));
  // Even an automation created disabled is given a next run, here t0 + 600 s.
  auto off = create(alice, R"(,"enabled":false)", 600);
  ASSERT_EQ(off.status, 201) << off.body;
  EXPECT_EQ(off.json().at("enabled"), false);
  EXPECT_EQ(str(off.json(), "next_run_at"), at(t0 + std::chrono::seconds(600)));
  const auto on_id = str(on.json(), "id");
  const auto off_id = str(off.json(), "id");

  // Earliest next run first.
  auto list = alice.get("/api/automations");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json().at("automations").as_array().size(), 2u);
  // 600 s comes before 3600 s although this one was created second and is disabled, so neither
  // creation order nor the enabled flag decides the place.
  EXPECT_EQ(str(list.json().at("automations").at(0), "id"), off_id);

  // Moves time on so that a schedule counted from the update differs from one counted from
  // creation: with an interval of 120 that is t0 + 220 s against t0 + 120 s.
  clock_.advance(std::chrono::seconds(100));
  const auto t1 = clock_.now();
  struct Row {
    std::string label;
    std::string id;
    std::string body;
    int status;
    std::string message_or_next_run;
  };
  // Rows run in order on the same two automations. The refused ones must leave the schedule alone,
  // as the null row then shows by still finding t0 + 3600 s. Enabling moves the other automation
  // from t0 + 600 s to t1 + 600 s, and disabling it afterwards leaves that time standing.
  const Row rows[] = {
      {"rename keeps the schedule", on_id, R"({"name":"renamed"})", 200, at(t0 + std::chrono::seconds(3600))},
      {"blank name", on_id, R"({"name":"   "})", 400, "invalid name"},
      {"relative directory", on_id, R"({"directory":"srv"})", 400, "directory must be absolute"},
      {"blank prompt", on_id, R"({"prompt":" "})", 400, "invalid prompt"},
      {"short interval", on_id, R"({"interval_seconds":59})", 400, "interval_seconds must be between 60 and 2592000"},
      {"null keeps the field", on_id, R"({"name":null,"enabled":null})", 200, at(t0 + std::chrono::seconds(3600))},
      {"new interval while enabled", on_id, R"({"interval_seconds":120})", 200, at(t1 + std::chrono::seconds(120))},
      {"enabling reschedules", off_id, R"({"enabled":true})", 200, at(t1 + std::chrono::seconds(600))},
      {"disabling keeps it", off_id, R"({"enabled":false})", 200, at(t1 + std::chrono::seconds(600))},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    auto res = alice.patch("/api/automations/" + r.id, r.body);
    // Stops at the first wrong status, since later rows count on the state this one leaves.
    ASSERT_EQ(res.status, r.status) << res.body;
    if (r.status == 200) {
      EXPECT_EQ(str(res.json(), "next_run_at"), r.message_or_next_run);
    } else {
      EXPECT_EQ(res.message(), r.message_or_next_run);
    }
  }
  // The renamed automation is now due at t1 + 120 s and the other at t1 + 600 s, so the order of
  // the list has turned round.
  EXPECT_EQ(str(alice.get("/api/automations").json().at("automations").at(0), "name"), "renamed");

  // The last row above left this automation disabled, which is why running it is a conflict.
  auto refused = alice.post("/api/automations/" + off_id + "/run");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.code(), "automation_disabled");
  EXPECT_EQ(refused.message(), "enable the automation before running it");

  // Run now answers the schedule as it was; the stored one becomes due now.
  auto run = alice.post("/api/automations/" + on_id + "/run");
  ASSERT_EQ(run.status, 202) << run.body;
  EXPECT_EQ(str(run.json(), "next_run_at"), at(t1 + std::chrono::seconds(120)));
  // Read from the store because the answer to the run request still shows the old schedule. The
  // next check covers both a failed query and a missing record.
  auto stored = srv_->store().automation_by_id_for(platform::Context::background(), on_id, alice_.id);
  ASSERT_TRUE(stored && *stored);
  // The clock has not moved since t1, so due now means exactly t1.
  EXPECT_EQ((*stored)->next_run_at, t1);
}

TEST_F(AutomationsIntegration, ScopedToTheCallersAccount) {
  auto alice = srv_->sign_in(alice_);
  auto bob = srv_->sign_in(bob_);
  auto created = create(alice);
  ASSERT_EQ(created.status, 201);
  const auto id = str(created.json(), "id");

  for (auto [method, path] : {std::pair<std::string, std::string>{"PATCH", "/api/automations/" + id},
                              {"DELETE", "/api/automations/" + id},
                              {"POST", "/api/automations/" + id + "/run"}}) {
    SCOPED_TRACE(method);
    // The PATCH body is valid, so the 404 comes from the scope and not from a field check.
    auto res = bob.request(method, path, method == "PATCH" ? R"({"name":"mine"})" : "");
    EXPECT_EQ(res.status, 404) << res.body;
    EXPECT_EQ(res.message(), "automation not found");
  }
  EXPECT_EQ(bob.get("/api/automations").body, "{\"automations\":[]}\n");
  // Filtering by a node the caller has no grant on is an error, not an empty list.
  auto foreign = bob.get("/api/automations?node=" + node_);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.message(), "node not found");
  // The enrollment-token administrator works on the shared automations, not on the accounts'.
  EXPECT_EQ(srv_->admin_token().get("/api/automations").body, "{\"automations\":[]}\n");

  // %20 is a blank: the node filter is trimmed before it is matched.
  EXPECT_EQ(alice.get("/api/automations?node=%20" + node_ + "%20").json().at("automations").as_array().size(), 1u);
  EXPECT_EQ(alice.del("/api/automations/" + id).status, 204);
  // Deleting again finds nothing and says so, rather than repeating the 204.
  EXPECT_EQ(alice.del("/api/automations/" + id).status, 404);
}

}  // namespace
}  // namespace malvoss::controlplane::api
