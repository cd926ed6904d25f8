// The automation routes through the API test assembly on PostgreSQL with the real automation
// service, and the service-error table of the family.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <vector>

#include "adapter/permission/service.hpp"
#include "api/apitest/answer.hpp"
#include "api/apitest/assembly.hpp"
#include "api/handler/automation.hpp"
#include "service/automation/schedule.hpp"

namespace malvoss::api::handler {
namespace {

namespace am = service::automation;
using apitest::Answer;
using apitest::answers;
using apitest::Assembly;
using apitest::Member;
using apitest::parse_answer;
using platform::Error;

// Reads a JSON value as text, giving "" for null or any other kind. Looking up an absent key with
// operator[] on a boost::json object yields null, so str(obj["key"]) on a missing key gives "" and
// a comparison fails cleanly instead of throwing.
std::string str(const boost::json::value& v) { return v.is_string() ? std::string(v.as_string()) : ""; }

// Each row's error goes through the map twice, bare and then as the cause of a longer error. The
// target-user error stands outside the rows because it is matched through its causes and so keeps
// its 400 when wrapped, where the rows turn into 500.
TEST(AutomationServiceErrors, EveryRowBareAndWrapped) {
  struct Row {
    Error err;
    int status;
    std::int64_t code;
  };
  // Some rows build their error here from plain text instead of taking a service constant. They
  // still have to match, since this part of the table compares message text and not identity. The
  // last row is a text the table does not list, standing for any unexpected failure.
  std::vector<Row> rows = {
      {Error::make("user not authenticated or org not set"), 401, response::kCodeUnauthorized},
      {am::ErrAutomationForbidden, 403, response::kCodeForbidden},
      {am::ErrLinkProjectForbidden, 403, response::kCodeForbidden},
      {am::ErrAutomationNotFound, 404, response::kCodeNotFound},
      {am::ErrExecutionNotFound, 404, response::kCodeNotFound},
      {am::ErrLinkProjectNotFound, 404, response::kCodeNotFound},
      {Error::make("public_id is required"), 400, response::kCodeBadRequest},
      {am::ErrInvalidAutomationName, 400, response::kCodeBadRequest},
      {am::ErrInvalidAutomationInstruction, 400, response::kCodeBadRequest},
      {am::ErrInvalidAutomationSchedule, 400, response::kCodeBadRequest},
      {am::ErrInvalidAutomationTimezone, 400, response::kCodeBadRequest},
      {am::ErrLinkProjectUnavailable, 400, response::kCodeBadRequest},
      {am::ErrNoDefaultAssistant, 400, response::kCodeBadRequest},
      {am::ErrRunInProgress, 409, response::kCodeConflict},
      {am::ErrProjectChangeConflict, 409, response::kCodeConflict},
      {Error::make("pq: connection refused"), 500, response::kCodeInternal},
  };
  const auto& map = automation_service_errors();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.err.message());
    auto bare = map.answer(r.err);
    EXPECT_EQ(bare.status, r.status);
    EXPECT_EQ(bare.code, r.code);
    // A listed error shows its own text to the client. An unlisted one must not: for the "pq:
    // connection refused" row the answer carries kInternalMessage in place of the database's
    // words.
    EXPECT_EQ(bare.message, r.status == 500 ? std::string(response::kInternalMessage) : r.err.message());
    // A wrapper's longer text is not the listed text: an internal failure.
    auto wrapped = map.answer(Error::with_causes("update automation: " + r.err.message(), {r.err}));
    EXPECT_EQ(wrapped.status, 500);
    EXPECT_EQ(wrapped.code, response::kCodeInternal);
    EXPECT_EQ(wrapped.message, response::kInternalMessage);
  }
  // The target-user error is known by identity, wrapped or not, and answers its own text.
  for (const Error& e : {am::ErrTargetUserRequired,
                         Error::with_causes("acting caller: " + am::ErrTargetUserRequired.message(),
                                            {am::ErrTargetUserRequired})}) {
    auto a = map.answer(e);
    EXPECT_EQ(a.status, 400) << e.message();
    EXPECT_EQ(a.code, response::kCodeBadRequest) << e.message();
    // The answer carries the text of the error as passed in, so the wrapped one is expected with
    // its "acting caller: " prefix and not cut back to the inner message.
    EXPECT_EQ(a.message, e.message());
  }
}

// Calls the header parser directly, with no HTTP or database. A case ends in one of three ways:
// the context without a target, the context carrying the parsed id, or a refusal with
// kBadTargetUserMessage.
TEST(AutomationRequestContext, TheTargetUserHeader) {
  const platform::Context base = platform::Context::background();
  struct Case {
    std::string header;
    std::optional<std::uint64_t> want;  // nullopt: no target; 0: refused
  };
  // Trimming covers the ideographic space U+3000 as well as ASCII blanks. 18446744073709551615 is
  // the largest 64-bit unsigned value and is accepted; one more overflows and is refused rather
  // than wrapping to 0. A sign is refused even when the number would be positive, as in "+7", and
  // so are hex and inner blanks.
  for (const Case& c : std::vector<Case>{{"", std::nullopt},
                                         {" \t\u3000", std::nullopt},
                                         {" 7 ", 7},
                                         {"18446744073709551615", 18446744073709551615ULL},
                                         {"0", 0},
                                         {"-1", 0},
                                         {"+7", 0},
                                         {"abc", 0},
                                         {"0x10", 0},
                                         {"7 8", 0},
                                         {"18446744073709551616", 0}}) {
    SCOPED_TRACE("\"" + c.header + "\"");
    auto ctx = automation_request_context(base, c.header);
    // An empty optional does not compare equal to 0u, so the no-target cases pass by this branch
    // and go on to the checks for a usable context.
    if (c.want == 0u) {
      ASSERT_FALSE(ctx);
      EXPECT_EQ(ctx.error().message(), kBadTargetUserMessage);
      continue;
    }
    ASSERT_TRUE(ctx);
    // The lookup gives a pointer, so an absent target (nullptr) stays distinct from any stored
    // number.
    const std::uint64_t* got = ctx->value(am::kAutomationTargetUserIDKey);
    if (!c.want) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, *c.want);
    }
  }
}

// The real service, counting the calls that reach it.
class CountingService final : public am::AutomationService {
 public:
  // Takes the service to forward to. Callers keep a pointer of the concrete type to read calls(),
  // while the handler sees the plain AutomationService interface.
  explicit CountingService(std::shared_ptr<const am::AutomationService> real) : real_(std::move(real)) {}
  int calls() const { return calls_.load(); }

  platform::Result<am::Automation> create_automation(const platform::Context& ctx,
                                                     const am::CreateAutomationRequest& req) const override {
    // Counted before forwarding, so a call the real service refuses counts too. The refusal test
    // needs this: the count must tell whether a request got as far as the service, not whether it
    // succeeded. The other overrides keep the same order.
    ++calls_;
    return real_->create_automation(ctx, req);
  }
  platform::Status delete_automation(const platform::Context& ctx, std::string_view id) const override {
    ++calls_;
    return real_->delete_automation(ctx, id);
  }
  platform::Result<am::Automation> get_automation(const platform::Context& ctx, std::string_view id) const override {
    ++calls_;
    return real_->get_automation(ctx, id);
  }
  platform::Result<am::AutomationExecution> get_automation_execution(const platform::Context& ctx,
                                                                     std::string_view id) const override {
    ++calls_;
    return real_->get_automation_execution(ctx, id);
  }
  platform::Result<am::AutomationExecutionList> list_automation_executions(
      const platform::Context& ctx, const am::ListAutomationExecutionsRequest& req) const override {
    ++calls_;
    return real_->list_automation_executions(ctx, req);
  }
  platform::Result<am::AutomationList> list_automations(const platform::Context& ctx,
                                                        const am::ListAutomationsRequest& req) const override {
    ++calls_;
    return real_->list_automations(ctx, req);
  }
  platform::Result<am::AutomationExecution> run_automation_now(const platform::Context& ctx,
                                                               std::string_view id) const override {
    ++calls_;
    return real_->run_automation_now(ctx, id);
  }
  platform::Result<am::Automation> update_automation(const platform::Context& ctx, std::string_view id,
                                                     const am::UpdateAutomationRequest& req) const override {
    ++calls_;
    return real_->update_automation(ctx, id, req);
  }

 private:
  std::shared_ptr<const am::AutomationService> real_;
  // Mutable because the interface's operations are const. Atomic because the handler runs
  // operations on the blocking pool, where several may count at once while the test thread reads.
  mutable std::atomic<int> calls_{0};
};

// A valid create body that tests share. Its five-minute interval and non-UTC zone also serve the
// checks on the schedule and on times being answered in UTC.
constexpr std::string_view kCreateBody =
    R"({"name":"Digest","instruction":"Summarise the news","schedule_mode":"interval",)"
    R"("schedule":{"interval":{"interval_minutes":5}},"timezone":"Asia/Shanghai"})";

// Runs the real service behind CountingService, with two members and a worker token as callers. It
// starts no automation scheduler, so a queued execution stays queued for the length of a test, and
// several checks rely on that.
class AutomationRoutesIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = Assembly::start({.name = "automation_routes"});
    ASSERT_TRUE(a) << a.error().message();
    a_ = std::move(*a);
    const auto& db = a_->db();
    svc_ = std::make_shared<CountingService>(
        am::new_automation_service({db, adapter::permission::new_permission_service(db), &a_->clock()}));
    // The routes go onto the organisation group before serve() is called, so they are in place
    // when the first request arrives.
    AutomationHandler(svc_, a_->pool()).register_routes(a_->engine().org());
    ASSERT_TRUE(a_->serve());
    ASSERT_TRUE(a_->add_teammate("default"));
    alice_ = member("alice@example.com");
    bob_ = member("bob@example.com");
    auto w = a_->worker_token(1);
    ASSERT_TRUE(w) << w.error().message();
    worker_ = *w;
  }

  // Signs up a member. ASSERT macros cannot be used in a function that returns a value, so a
  // failed sign-up is recorded with EXPECT and an empty Member comes back; later requests then
  // fail on its blank token.
  Member member(const std::string& email) {
    auto m = a_->sign_up(email);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : Member{};
  }

  // Leaving `target` out sends no header at all, while a blank string sends the header with a
  // blank value. The tests need both, because the two must be treated alike.
  testing::WireResponse post(std::string_view path, std::string_view body, std::string_view token,
                             std::optional<std::string> target = std::nullopt) const {
    std::vector<std::string> headers;
    if (target) headers.push_back(std::string(kTargetUserHeader) + ": " + *target);
    return a_->request("POST", path, body, token, std::move(headers));
  }

  // `path` answered 200 / 0 "success"; its `data`.
  boost::json::object ok(std::string_view path, std::string_view body, const Member& who) const {
    auto r = post(path, body, who.token);
    EXPECT_TRUE(answers(r, {})) << path;
    auto o = parse_answer(r);
    // Falls back to an empty object when `data` is missing or not an object, so str() lookups read
    // "" after the failure is already recorded. Typed reads such as as_bool() or as_array() on a
    // missing key still throw.
    return o.contains("data") && o["data"].is_object() ? o["data"].as_object() : boost::json::object{};
  }

  // The id is pasted in without JSON escaping, so it must not contain quotes or backslashes.
  static std::string id_body(const std::string& public_id) { return R"({"public_id":")" + public_id + R"("})"; }

  // Declared first and so destroyed last: the fixture lets go of svc_ before the assembly whose
  // clock the service points to.
  std::unique_ptr<Assembly> a_;
  std::shared_ptr<CountingService> svc_;
  Member alice_, bob_;
  std::string worker_;
};

// Checks two groups of refusals: those that must be settled before the service is called, proved
// by an unchanged call count, and those the service itself decides.
TEST_F(AutomationRoutesIntegration, RefusalsBeforeAndFromTheService) {
  const std::string mine = str(ok("/v1/CreateAutomation", kCreateBody, alice_)["public_id"]);
  // This run is left queued on purpose. It supplies the execution id for the forbidden read and
  // makes alice's later RunAutomationNow answer 409.
  const std::string run = str(ok("/v1/RunAutomationNow", id_body(mine), alice_)["public_id"]);
  ASSERT_FALSE(run.empty());
  // The two set-up requests have already reached the service, so the comparison below is against
  // this count and not against zero.
  const int calls = svc_->calls();

  const std::string schedule_required =
      "Key: 'CreateAutomationRequest.Schedule' Error:Field validation for 'Schedule' failed on the 'required' tag";
  // The text names the update route's own body record, which holds public_id beside the update
  // keys. Renaming that record or its field in the binding would change what clients read.
  const std::string id_required =
      "Key: 'automationUpdateRequestBody.PublicID' Error:Field validation for 'PublicID' failed on the 'required' tag";
  const std::string uin = std::to_string(alice_.uin);
  struct Row {
    std::string path;
    std::string body;
    std::string token;
    std::optional<std::string> target;
    Answer want;
  };
  // Shows the order of the checks. A missing token wins over a bad body, so "not json" without a
  // token is 401 and not 400. A malformed target header is refused for a worker just as for a
  // user, before the rule that a worker must name a member comes into play.
  const std::vector<Row> refused_before = {
      {"/v1/CreateAutomation", std::string(kCreateBody), "", {}, {401, 40101, "not authenticated"}},
      {"/v1/ListAutomations", "not json", "", {}, {401, 40101, "not authenticated"}},
      {"/v1/CreateAutomation", "", alice_.token, {}, {400, 40001, "EOF"}},
      {"/v1/ListAutomations", "not json", alice_.token, {}, {400, 40001, ""}},
      {"/v1/CreateAutomation",
       R"({"name":"n","instruction":"i","schedule_mode":"interval","schedule":null})", alice_.token, {},
       {400, 40001, schedule_required}},
      {"/v1/UpdateAutomation", R"({"name":"renamed"})", alice_.token, {}, {400, 40001, id_required}},
      {"/v1/GetAutomationExecution", R"({"public_id":""})", alice_.token, {}, {400, 40001, ""}},
      // The body is bound before the header is read.
      {"/v1/GetAutomation", "{}", alice_.token, "abc",
       {400, 40001,
        "Key: 'GetAutomationRequest.PublicID' Error:Field validation for 'PublicID' failed on the 'required' tag"}},
      {"/v1/GetAutomation", id_body(mine), alice_.token, "0", {400, 40001, std::string(kBadTargetUserMessage)}},
      {"/v1/GetAutomation", id_body(mine), alice_.token, "-1", {400, 40001, std::string(kBadTargetUserMessage)}},
      {"/v1/GetAutomation", id_body(mine), worker_, "abc", {400, 40001, std::string(kBadTargetUserMessage)}},
      {"/v1/CreateAutomation", std::string(kCreateBody), bob_.token, "42x", {400, 40001, std::string(kBadTargetUserMessage)}},
  };
  for (const auto& row : refused_before) {
    SCOPED_TRACE(row.path + " " + row.body + " " + row.target.value_or("-"));
    EXPECT_TRUE(answers(post(row.path, row.body, row.token, row.target), row.want));
  }
  // Must stay ahead of the next group, whose requests are meant to reach the service and would
  // raise the count.
  EXPECT_EQ(svc_->calls(), calls) << "a refused request reached the service";

  // The rows run in order against the same automation and execution. Bob's update and delete must
  // really be refused, or the later rows would find `mine` changed or gone. An empty expected
  // answer means success.
  const std::vector<Row> from_service = {
      // A blank header is no header; a user may name itself.
      {"/v1/GetAutomation", id_body(mine), alice_.token, "   ", {}},
      {"/v1/GetAutomation", id_body(mine), alice_.token, " " + uin + " ", {}},
      {"/v1/GetAutomation", id_body(mine), alice_.token, std::to_string(bob_.uin), {403, 40301, "automation forbidden"}},
      // A worker must name the member it acts for.
      {"/v1/GetAutomation", id_body(mine), worker_, {}, {400, 40001, "automation target user id is required"}},
      {"/v1/GetAutomation", id_body(mine), worker_, " ", {400, 40001, "automation target user id is required"}},
      {"/v1/GetAutomation", id_body(mine), worker_, " " + uin + " ", {}},
      // Another member's automation and execution.
      {"/v1/GetAutomation", id_body(mine), bob_.token, {}, {403, 40301, "automation forbidden"}},
      {"/v1/UpdateAutomation", R"({"public_id":")" + mine + R"(","name":"x"})", bob_.token, {},
       {403, 40301, "automation forbidden"}},
      {"/v1/RunAutomationNow", id_body(mine), bob_.token, {}, {403, 40301, "automation forbidden"}},
      {"/v1/DeleteAutomation", id_body(mine), bob_.token, {}, {403, 40301, "automation forbidden"}},
      {"/v1/ListAutomationExecutions", id_body(mine), bob_.token, {}, {403, 40301, "automation forbidden"}},
      {"/v1/GetAutomationExecution", id_body(run), bob_.token, {}, {403, 40301, "automation forbidden"}},
      {"/v1/GetAutomation", id_body("auto_nope"), alice_.token, {}, {404, 40401, "automation not found"}},
      {"/v1/GetAutomationExecution", id_body("autoexec_nope"), alice_.token, {},
       {404, 40401, "automation_execution_not_found"}},
      {"/v1/RunAutomationNow", id_body(mine), alice_.token, {}, {409, 40901, "automation_run_in_progress"}},
      {"/v1/CreateAutomation",
       R"({"name":"n","instruction":"i","schedule_mode":"interval","schedule":{"interval":{"interval_seconds":10}},"timezone":"UTC"})",
       alice_.token, {}, {400, 40001, "invalid_automation_schedule"}},
  };
  for (const auto& row : from_service) {
    SCOPED_TRACE(row.path + " " + row.body + " " + row.target.value_or("-"));
    EXPECT_TRUE(answers(post(row.path, row.body, row.token, row.target), row.want));
  }
}

// Follows one automation from creation through update, listing and a manual run to deletion. Each
// step builds on the state the one before left, so the order matters.
TEST_F(AutomationRoutesIntegration, AutomationLifeThroughTheRoutes) {
  // A worker creates for alice: she owns it and reads it herself.
  auto created = post("/v1/CreateAutomation", kCreateBody, worker_, " " + std::to_string(alice_.uin) + " ");
  ASSERT_TRUE(answers(created, {}));
  // parse_answer returns a temporary; `auto` copies the object out of it before it is destroyed.
  auto a = parse_answer(created)["data"].as_object();
  const std::string id = str(a["public_id"]);
  // The owner is the member named in the header, not the worker whose token made the request.
  EXPECT_EQ(a["owner_id"].to_number<std::uint64_t>(), alice_.uin);
  EXPECT_EQ(str(a["timezone"]), "Asia/Shanghai");
  // Times in UTC whatever the automation's zone.
  EXPECT_TRUE(str(a["created_at"]).ends_with("Z")) << str(a["created_at"]);
  EXPECT_TRUE(str(a["next_run_at"]).ends_with("Z")) << str(a["next_run_at"]);
  EXPECT_EQ(str(ok("/v1/GetAutomation", id_body(id), alice_)["name"]), "Digest");

  // The update keys sit beside public_id; absent keys stay.
  auto updated = ok("/v1/UpdateAutomation", R"({"public_id":")" + id + R"(","name":"Morning digest","enabled":false})",
                    alice_);
  EXPECT_EQ(str(updated["name"]), "Morning digest");
  EXPECT_FALSE(updated["enabled"].as_bool());
  EXPECT_EQ(str(updated["instruction"]), "Summarise the news");
  // Disabling the automation clears its next run. The check uses contains() and must not follow a
  // lookup of updated["next_run_at"], because operator[] would insert the key as null and make it
  // fail.
  EXPECT_FALSE(updated.contains("next_run_at"));

  // Bob's automation is there to be left out: with two in the database, alice's total must still
  // be 1.
  ok("/v1/CreateAutomation", kCreateBody, bob_);
  auto list = ok("/v1/ListAutomations", R"({"limit":0})", alice_);
  EXPECT_EQ(list["total"].to_number<std::int64_t>(), 1);
  // The request's limit of 0 is replaced by the default page size, and the answer reports the
  // limit applied, 10.
  EXPECT_EQ(list["limit"].to_number<std::int64_t>(), 10);
  ASSERT_EQ(list["items"].as_array().size(), 1u);
  EXPECT_EQ(str(list["items"].as_array()[0].as_object()["public_id"]), id);
  auto none = ok("/v1/ListAutomations", R"({"keyword":"nothing like it"})", alice_);
  // A search without matches answers an empty array, not null and not a missing key.
  EXPECT_TRUE(none["items"].is_array() && none["items"].as_array().empty());

  // The automation was disabled above, and a manual run is still accepted: `enabled` does not
  // block running at once.
  auto run = ok("/v1/RunAutomationNow", id_body(id), alice_);
  EXPECT_EQ(str(run["trigger_type"]), "manual");
  EXPECT_EQ(str(run["status"]), "queued");
  EXPECT_EQ(str(run["instruction_snapshot"]), "Summarise the news");
  auto execs = ok("/v1/ListAutomationExecutions", id_body(id), alice_);
  EXPECT_EQ(execs["total"].to_number<std::int64_t>(), 1);
  auto one = ok("/v1/GetAutomationExecution", id_body(str(run["public_id"])), alice_);
  EXPECT_EQ(str(one["public_id"]), str(run["public_id"]));
  EXPECT_TRUE(ok("/v1/GetAutomation", id_body(id), alice_)["has_active_execution"].as_bool());

  // Posts directly instead of through ok(), which gives an empty object both for a missing `data`
  // and for an empty one. Deletion must leave the key out altogether. It also succeeds while the
  // manual execution is still queued.
  auto del = post("/v1/DeleteAutomation", id_body(id), alice_.token);
  ASSERT_TRUE(answers(del, {}));
  EXPECT_FALSE(parse_answer(del).contains("data")) << del.body;
  EXPECT_TRUE(answers(post("/v1/GetAutomation", id_body(id), alice_.token), {404, 40401, "automation not found"}));
}

// Four simultaneous requests to run the same automation must give one execution and three
// conflicts, whichever request gets in first.
TEST_F(AutomationRoutesIntegration, RunNowAtOnceMakesOneExecution) {
  const std::string id = str(ok("/v1/CreateAutomation", kCreateBody, alice_)["public_id"]);
  // The count must equal the number of senders started below. With fewer senders they would wait
  // for ever; with more, the extra ones would not be held to the common start.
  std::latch go(4);
  auto send = [&] {
    go.arrive_and_wait();
    return post("/v1/RunAutomationNow", id_body(id), alice_.token);
  };
  std::vector<std::future<testing::WireResponse>> sent;
  // launch::async is required. A deferred task would run inside the first get(), where it would
  // block on the latch with nobody left to release it.
  for (int i = 0; i < 4; ++i) sent.push_back(std::async(std::launch::async, send));
  std::vector<int> statuses;
  for (auto& f : sent) {
    auto r = f.get();
    if (r.status == 409) {
      EXPECT_TRUE(answers(r, {409, 40901, "automation_run_in_progress"}));
    }
    statuses.push_back(r.status);
  }
  // Which request wins varies from run to run, so the statuses are sorted before they are
  // compared.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409, 409, 409}));
  // The statuses alone would not show a stray row, so the stored total confirms that the three
  // refused requests left no execution behind.
  EXPECT_EQ(ok("/v1/ListAutomationExecutions", id_body(id), alice_)["total"].to_number<std::int64_t>(), 1);
}

// Renaming the table makes the service's query fail for real. The database's error text is not in
// the error table, so the client must see the general internal message and not the table name.
TEST_F(AutomationRoutesIntegration, DatabaseFailureIsAnInternalAnswer) {
  const std::string id = str(ok("/v1/CreateAutomation", kCreateBody, alice_)["public_id"]);
  const auto& db = a_->db();
  ASSERT_TRUE(db.exec(a_->ctx(), "ALTER TABLE tovrin_automation RENAME TO tovrin_automation_gone"));
  EXPECT_TRUE(answers(post("/v1/GetAutomation", id_body(id), alice_.token),
                      {500, 50001, std::string(response::kInternalMessage)}));
  // The automation is created before the first rename and the name is put back here, so the last
  // request finds the same row and shows that the failure did not outlast its cause.
  ASSERT_TRUE(db.exec(a_->ctx(), "ALTER TABLE tovrin_automation_gone RENAME TO tovrin_automation"));
  EXPECT_TRUE(answers(post("/v1/GetAutomation", id_body(id), alice_.token), {}));
}

}  // namespace
}  // namespace malvoss::api::handler
