// The permission guards in front of an echo handler, through the API test assembly, with a
// permission service that records what it was asked and answers as told.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "api/apitest/answer.hpp"
#include "api/apitest/assembly.hpp"
#include "api/handler/guard.hpp"
#include "api/response/response.hpp"
#include "types/caller.hpp"

namespace malvoss::api::handler {
namespace {

using apitest::Answer;
using apitest::answers;
using apitest::Assembly;
using platform::Context;
using platform::Status;

// Turns each permission call into one line of text, so a test can compare method, resource, id
// and, where written, actions with a plain string. The overrides differ only in how they word that
// line; record() keeps it and picks the answer. The overrides are const because the guards hold
// the service as a pointer to const, so what they write to is mutable.
class RecordingGuarder final : public PermGuarder {
 public:
  Status guard_by_public_id(const Context&, const PermissionCaller& c, std::string_view type, std::string_view id,
                            const std::vector<Action>& actions) const override {
    std::string a;
    // The comma goes in front of each action but the first: {"project:view",
    // "project:member.list"} becomes "project:view,project:member.list", in the order the route
    // listed them.
    for (const auto& x : actions) a += (a.empty() ? "" : ",") + x;
    return record(c, "by_public_id " + std::string(type) + " " + std::string(id) + " " + a);
  }
  Status guard_new_message_request(const Context&, const PermissionCaller& c, std::string_view project,
                                   std::string_view task) const override {
    // The brackets make blanks and empty ids visible: project " prj_6 " with no task is kept as
    // "new_message [ prj_6 ] []".
    return record(c, "new_message [" + std::string(project) + "] [" + std::string(task) + "]");
  }
  Status guard_project(const Context&, const PermissionCaller& c, std::string_view id,
                       const std::vector<Action>&) const override {
    // The actions are left out of the line, so a row expecting this call would not notice a
    // changed action list; guard_by_public_id does write them.
    return record(c, "project " + std::string(id));
  }
  Status guard_project_task_action(const Context&, const PermissionCaller& c, std::string_view id,
                                   std::string_view action) const override {
    return record(c, "project_task " + std::string(id) + " " + std::string(action));
  }
  Status guard_session_access(const Context&, const PermissionCaller& c, std::string_view id) const override {
    // Bracketed so that a guard passing on an untrimmed id would show up as "session [  ses_1  ]"
    // and fail the row.
    return record(c, "session [" + std::string(id) + "]");
  }
  Status guard_session_access_by_message_id(const Context&, const PermissionCaller& c,
                                            std::uint64_t id) const override {
    return record(c, "message " + std::to_string(id));
  }
  Status guard_task(const Context&, const PermissionCaller& c, std::string_view id,
                    const std::vector<Action>&) const override {
    return record(c, "task " + std::string(id));
  }

  // The text stays in force for every later call until it is replaced; an empty one makes the
  // calls succeed again.
  void answer_with(std::string text) {
    std::lock_guard lock(mu_);
    fail_with_ = std::move(text);
  }
  // The calls since the last take().
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    // Hands out the list and leaves an empty one behind, so each table row is compared with its
    // own calls and not those of the rows before.
    return std::exchange(calls_, {});
  }
  PermissionCaller last_caller() {
    std::lock_guard lock(mu_);
    return caller_;
  }

 private:
  // Keeps the call before choosing the answer, so a refused call is on record too. The lock is
  // needed because permission calls run on pool threads while the test thread reads through take()
  // and last_caller().
  Status record(const PermissionCaller& c, std::string call) const {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    // Only the latest caller is kept, so last_caller() has a clear meaning only after a single
    // request has been answered.
    caller_ = c;
    if (!fail_with_.empty()) return platform::fail(fail_with_);
    return {};
  }
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
  mutable PermissionCaller caller_;
  std::string fail_with_;
};

// Serves one route per kind of guard, all sharing one recorder. googletest builds a new fixture
// for each test, so every test starts with no recorded calls and a service that allows everything.
class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = Assembly::start({.name = "api_guard"});
    // A fatal failure here leaves SetUp and googletest then skips the test body, so the tests use
    // a_ and member_ without checking them.
    ASSERT_TRUE(a) << a.error().message();
    a_ = std::move(*a);
    // A local: the middlewares it makes answer requests after SetUp has returned, so they must not
    // refer back to this object. With no converter given, callers go through perm_caller_direct().
    PermGuards guards(perm_, a_->pool());
    auto& org = a_->engine().org();
    // The handler answers the body it reads after the guard, so a test sees what it got.
    auto echo = [](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
      auto body = co_await req.read_body();
      // A failed second read turns into a text no row expects, so it shows as a mismatch in the
      // comparison of bodies.
      response::success(res, std::string(body ? *body : "read failed"));
    };
    org.post("/Guard", httpd::with({guards.guard("project", "project:view", extract_public_id)}, echo));
    // Two actions, to show that the whole list reaches the service in one call.
    org.post("/Actions", httpd::with({guards.actions("project", extract_public_id,
                                                     {"project:view", "project:member.list"})},
                                     echo));
    org.get("/Path/:project_id", httpd::with({guards.path("project", "project_id", {"project:view"})}, echo));
    org.post("/Optional", httpd::with({guards.optional_project(extract_optional_project_id)}, echo));
    org.post("/TaskCreate", httpd::with({guards.project_task_action(extract_project_id, "task:create")}, echo));
    org.post("/Session", httpd::with({guards.via_session()}, echo));
    org.get("/Sessions/:session_id", httpd::with({guards.via_session_path("session_id")}, echo));
    org.post("/Message", httpd::with({guards.via_message()}, echo));
    org.post("/NewMessage", httpd::with({guards.new_message()}, echo));
    // The routes are all added before serving starts, and the sign-up comes after it.
    ASSERT_TRUE(a_->serve());
    auto m = a_->sign_up("guarded@example.com");
    ASSERT_TRUE(m) << m.error().message();
    member_ = *m;
  }

  // Declared before a_ and therefore destroyed after it; the test's own handle on the recorder
  // outlasts the assembly and its pool.
  std::shared_ptr<RecordingGuarder> perm_ = std::make_shared<RecordingGuarder>();
  std::unique_ptr<Assembly> a_;
  apitest::Member member_;
};

// Runs each kind of guard through accepted and refused input. A row with empty `calls` proves that
// the service was not asked, either because the guard answered 400 first or because it let the
// request through unchecked.
TEST_F(GuardTest, TakesTheIdAndAsks) {
  struct Row {
    std::string method, path, body;
    Answer want;
    std::vector<std::string> calls;  // what the permission service was asked
    std::string handler_body;        // what the handler read, when it ran
  };
  const std::string padded = R"({"session_id":"  ses_1  ","x":1})";
  // An empty `want` stands for the default Answer, which the loop below treats as status 200.
  const std::vector<Row> rows = {
      {"POST", "/v1/Guard", R"({"public_id":"prj_1"})", {}, {"by_public_id project prj_1 project:view"},
       R"({"public_id":"prj_1"})"},
      {"POST", "/v1/Guard", "{}", {400, 40001, "public_id is required"}, {}, ""},
      {"POST", "/v1/Guard", R"({"public_id":null})", {400, 40001, "public_id is required"}, {}, ""},
      {"POST", "/v1/Guard", "[1]", {400, 40001, ""}, {}, ""},
      {"POST", "/v1/Actions", R"({"public_id":"prj_2"})", {},
       {"by_public_id project prj_2 project:view,project:member.list"}, R"({"public_id":"prj_2"})"},
      {"GET", "/v1/Path/prj_3", "", {}, {"by_public_id project prj_3 project:view"}, ""},
      {"GET", "/v1/Path/%20%20", "", {400, 40001, "project_id is required"}, {}, ""},
      // No project named: through without a check.
      {"POST", "/v1/Optional", "{}", {}, {}, "{}"},
      {"POST", "/v1/Optional", R"({"project_id":""})", {}, {}, R"({"project_id":""})"},
      {"POST", "/v1/Optional", R"({"project_id":"prj_4"})", {}, {"by_public_id project prj_4 project:view"},
       R"({"project_id":"prj_4"})"},
      {"POST", "/v1/Optional", "nope", {400, 40001, ""}, {}, ""},
      {"POST", "/v1/TaskCreate", R"({"project_id":"prj_5","title":"t"})", {}, {"project_task prj_5 task:create"},
       R"({"project_id":"prj_5","title":"t"})"},
      {"POST", "/v1/TaskCreate", R"({"title":"t"})", {400, 40001, "project_id is required"}, {}, ""},
      // Checked trimmed; the handler reads the padded bytes the client sent.
      {"POST", "/v1/Session", padded, {}, {"session [ses_1]"}, padded},
      {"POST", "/v1/Session", "", {400, 40001, "unexpected end of JSON input"}, {}, ""},
      {"POST", "/v1/Session", R"({"session_id":"   "})", {400, 40001, "session_id is required"}, {}, ""},
      {"GET", "/v1/Sessions/%20", "", {400, 40001, "session_id is required"}, {}, ""},
      {"GET", "/v1/Sessions/ses_2", "", {}, {"session [ses_2]"}, ""},
      {"POST", "/v1/Message", R"({"message_id":7})", {}, {"message 7"}, R"({"message_id":7})"},
      {"POST", "/v1/Message", R"({"message_id":0})", {400, 40001, "message_id is required"}, {}, ""},
      {"POST", "/v1/Message", "{}", {400, 40001, "message_id is required"}, {}, ""},
      {"POST", "/v1/Message", R"({"message_id":"7"})", {400, 40001, ""}, {}, ""},
      {"POST", "/v1/Message", R"({"message_id":-1})", {400, 40001, ""}, {}, ""},
      // Passed on untrimmed and possibly empty.
      {"POST", "/v1/NewMessage", R"({"project_id":" prj_6 "})", {}, {"new_message [ prj_6 ] []"},
       R"({"project_id":" prj_6 "})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path + " " + row.body);
    auto r = row.method == "GET" ? a_->get(row.path, member_.token) : a_->post(row.path, row.body, member_.token);
    EXPECT_TRUE(answers(r, row.want));
    // Compared for every row, refused ones included, and emptied by the same call; without that,
    // one row's calls would leak into the next.
    EXPECT_EQ(perm_->take(), row.calls);
    // Only POST rows compare the echoed body, as the GET rows send none. An answer without "data"
    // counts as "", so a row that expects bytes fails if the handler did not run.
    if (row.want.status == 200 && row.method == "POST") {
      auto o = apitest::parse_answer(r);
      EXPECT_EQ(o.contains("data") ? std::string(o.at("data").as_string()) : "", row.handler_body);
    }
    // A refused request never reaches the handler.
    if (row.want.status != 200) EXPECT_FALSE(apitest::parse_answer(r).contains("data"));
  }
}

// The status follows from the wording of the service's failure. "permission denied: not a project
// member" reaches the client as "permission denied", without the detail, and "not found in cache"
// gives 500 although it contains "not found", so a loose match on those words would break this
// test.
TEST_F(GuardTest, RefusalsByTheServicesText) {
  struct Row {
    std::string service_text;
    Answer want;
  };
  const std::vector<Row> rows = {
      {"session not found", {404, 40401, "session not found"}},
      {"project not found", {404, 40401, "project not found"}},
      {"permission denied: not a project member", {403, 40301, "permission denied"}},
      // A failing store is never a refusal.
      {"load project: connection refused", {500, 50001, "permission check unavailable"}},
      {"not found in cache", {500, 50001, "permission check unavailable"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.service_text);
    perm_->answer_with(row.service_text);
    for (const std::string path : {"/v1/Guard", "/v1/Session"}) {
      // One body carries both ids, so the same bytes pass extraction on both routes and the answer
      // depends on the service's text alone.
      auto r = a_->post(path, R"({"public_id":"prj_1","session_id":"ses_1"})", member_.token);
      EXPECT_TRUE(answers(r, row.want)) << path;
      EXPECT_FALSE(apitest::parse_answer(r).contains("data"));
    }
    perm_->take();
  }
}

// Checks the identity twice: as it arrives at the service after a real request, then directly from
// to_perm_caller for callers a sign-up does not give.
TEST_F(GuardTest, CallerAsThePermissionServiceSeesIt) {
  ASSERT_EQ(a_->post("/v1/Guard", R"({"public_id":"prj_1"})", member_.token).status, 200);
  const auto seen = perm_->last_caller();
  EXPECT_EQ(seen.org_id, member_.org_id);
  EXPECT_EQ(seen.uin, member_.uin);
  EXPECT_EQ(seen.assistant_id, 0u);

  // Three different numbers, so a swapped field cannot go unnoticed: uin 3 and organisation 4 must
  // come out as {4, 3, ...}.
  const types::Caller worker{3, 4, 9, std::string(types::kCallerKindWorker), types::kAuthStateSucc};
  // Carries the same 9 as the worker but must give 0 as assistant_id: the caller's kind decides,
  // not whether the number is set.
  const types::Caller user{3, 4, 9, std::string(types::kCallerKindUser), types::kAuthStateSucc};
  struct Row {
    const types::Caller* caller;
    PermissionCaller want;
  };
  for (const auto& row : {Row{nullptr, {0, 0, 0}}, Row{&user, {4, 3, 0}}, Row{&worker, {4, 3, 9}}}) {
    const auto got = to_perm_caller(row.caller);
    EXPECT_EQ(got.org_id, row.want.org_id);
    EXPECT_EQ(got.uin, row.want.uin);
    EXPECT_EQ(got.assistant_id, row.want.assistant_id);
  }
}

}  // namespace
}  // namespace malvoss::api::handler
