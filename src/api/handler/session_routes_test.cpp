// The session routes through the API test assembly and its session fixtures: PostgreSQL, the
// real permission and session services, nats-server and the outbox dispatcher, the engine on
// loopback with real user tokens.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "api/apitest/answer.hpp"
#include "api/apitest/assembly.hpp"
#include "api/apitest/session.hpp"
#include "api/handler/session.hpp"
#include "infra/db/run_dispatch_dao.hpp"
#include "infra/db/session_dao.hpp"
#include "platform/sql/model.hpp"
#include "service/conversation/session_service.hpp"
#include "testing/log_capture.hpp"
#include "testing/nats_server.hpp"
#include "testing/postgres_server.hpp"

namespace malvoss::api::handler {
namespace {

namespace json = boost::json;
namespace conv = service::conversation;
using apitest::answers;
using apitest::Assembly;
using apitest::Member;
using apitest::parse_answer;
using namespace std::chrono_literals;

// Takes the pointer if_contains gives back, so a missing key, a null and a non-string all come out
// as "". Comparisons then fail as plain mismatches instead of throwing. A numeric id also reads as
// "", so use this just for fields the API sends as strings.
std::string str(const json::value* v) { return v && v->is_string() ? std::string(v->as_string()) : ""; }
std::string str(const json::object& o, std::string_view key) { return str(o.if_contains(key)); }

// Fixture that puts the same session routes up three times on one engine: as normal, under /off
// with run dispatch disabled, and under /down with guards whose permission lookups fail. The
// helpers go through HTTP as a signed-up member, apart from session_row, which reads the database.
// gtest builds a new fixture for each test, so rows and clock changes made through it belong to
// one test.
class SessionRoutesIntegration : public ::testing::Test {
 protected:
  // The routes of all three families are registered before serve(). A failed ASSERT here leaves
  // SetUp at once, and gtest then skips the test body, so tests may use a_ and s_ without checking
  // them.
  void SetUp() override {
    auto a = Assembly::start({.name = "session_routes"});
    ASSERT_TRUE(a) << a.error().message();
    a_ = std::move(*a);
    auto s = apitest::SessionFixture::start(*a_);
    ASSERT_TRUE(s) << s.error().message();
    s_ = std::move(*s);
    const auto& db = a_->db();
    PermGuards guards(s_->perm(), a_->pool(), perm_caller_via_db(db));
    auto& org = a_->engine().org();
    // The handler is a temporary that is gone at the end of this statement, so its routes have to
    // own or share whatever they use and must not point back into it.
    SessionHandler(s_->service(), guards, a_->pool()).register_routes(org);
    // The same family as a server with its event consumers off.
    auto off = std::make_shared<conv::SessionServiceImpl>(*s_->service());
    // The flag is cleared on a copy of the service. Clearing it on s_->service() itself would turn
    // dispatch off for the normal routes as well.
    off->dispatch_enabled = false;
    auto off_group = org.group("/off");
    SessionHandler(off, guards, a_->pool()).register_routes(off_group);
    // And over a permission store that cannot be read (a database without its tables).
    auto pg = malvoss::testing::PostgresServer::shared();
    ASSERT_TRUE(pg);
    // The new database gets no schema, so opening it works and the failure comes later, when a
    // guard queries it. The /down handler still has the working service, which pins its 500
    // answers on the guard.
    auto bare_url = (*pg)->create_database("session_routes_bare");
    ASSERT_TRUE(bare_url);
    auto bare = platform::sql::open_postgres(a_->ctx(), *bare_url, {});
    ASSERT_TRUE(bare) << bare.error().message();
    auto down = org.group("/down");
    PermGuards down_guards(adapter::permission::new_permission_service(*bare), a_->pool(), perm_caller_direct());
    SessionHandler(s_->service(), down_guards, a_->pool()).register_routes(down);
    ASSERT_TRUE(a_->serve());

    alice_ = member("alice@example.com");
    bob_ = member("bob@example.com");
  }

  // Uses EXPECT because gtest's ASSERT macros need a void function. A failed sign-up is recorded
  // and an empty Member returned, so SetUp carries on and later requests go out with whatever
  // token that Member has.
  Member member(const std::string& email) {
    auto m = a_->sign_up(email);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : Member{};
  }

  // Paths are given without the /v1 prefix, so the other families are reached as "/off/..." and
  // "/down/...".
  testing::WireResponse post(const std::string& path, const std::string& body, const Member& who) const {
    return a_->post("/v1" + path, body, who.token);
  }
  // Gives an empty object when the answer has no data or when data is not an object. The result is
  // a copy, since d points into the local o.
  json::object data(const testing::WireResponse& r) const {
    auto o = parse_answer(r);
    auto* d = o.if_contains("data");
    return d && d->is_object() ? d->as_object() : json::object{};
  }

  // A first message of alice's: project, task, task session; the answer's data.
  json::object first_message(const std::string& content = "write the report") {
    // The content is pasted into the JSON text unescaped, so a quote or backslash in it would
    // break the body. add_message has the same limit.
    auto r = post("/CreateInitialMessage", R"({"content":")" + content + R"("})", alice_);
    EXPECT_TRUE(answers(r, {})) << r.body;
    return data(r);
  }
  // Returns just the HTTP status, as text, for callers to compare with "200". The body is dropped,
  // so a test that needs the error message has to post for itself.
  std::string add_message(const std::string& session, const std::string& content) {
    return std::to_string(
        post("/AddMessage", R"({"session_id":")" + session + R"(","role":"user","content":")" + content + R"("})",
             alice_)
            .status);
  }
  // extra is pasted between the session id and the closing brace, so it must begin with a comma,
  // as in ,"page":2. Without it the route's default page comes back, which holds at most 20
  // messages.
  json::array messages(const std::string& session, const std::string& extra = "") {
    auto r = post("/GetSessionMessages", R"({"session_id":")" + session + "\"" + extra + "}", alice_);
    EXPECT_TRUE(answers(r, {})) << r.body;
    auto d = data(r);
    auto* items = d.if_contains("items");
    return items && items->is_array() ? items->as_array() : json::array{};
  }
  // Polls the session's newest message until its dispatch state is `want`; the last one seen.
  std::string wait_dispatch(const std::string& session, const std::string& want) {
    // Tries 500 times with 10 ms between, so it gives up after 5 seconds plus the time of the
    // requests. On giving up it returns the last state seen, and the caller's EXPECT_EQ then shows
    // where the message got stuck; "none" means the session had no messages. The newest message is
    // taken to be the last item of the default page, which fits sessions small enough for one
    // page.
    std::string seen;
    for (int i = 0; i < 500; ++i) {
      auto items = messages(session);
      seen = items.empty() ? "none" : str(items.back().as_object(), "dispatch_state");
      if (seen == want) break;
      std::this_thread::sleep_for(10ms);
    }
    return seen;
  }
  // Reads the row from the database, outside the API and without an organisation scope, for what
  // the views are not asked for here, such as the numeric id. The first check covers a failed
  // query and the second a row that is absent; either one fails the test and yields an empty
  // Session.
  types::Session session_row(const std::string& public_id) {
    auto s = infra::db::get_session_by_public_id(a_->ctx(), a_->db(), infra::db::unscoped, public_id);
    EXPECT_TRUE(s && *s);
    return s && *s ? **s : types::Session{};
  }

  // Members are destroyed in reverse order, so s_, which was started on *a_, goes away before the
  // assembly it uses. Keep a_ declared first.
  std::unique_ptr<Assembly> a_;
  std::unique_ptr<apitest::SessionFixture> s_;
  Member alice_, bob_;
};

// The first message's outbox row, its run command on the run lane, and the dispatch states the
// message view shows; then, with nats-server gone, a post that stays pending until its deadline.
TEST_F(SessionRoutesIntegration, FirstMessageIsDispatchedOrExpires) {
  // Read before the post and later compared for exact equality with the deadline, which works
  // because the assembly's clock stands still until the test advances it. With a running clock the
  // two readings would differ.
  const auto posted_at = a_->clock().now();
  auto d = first_message();
  for (const char* k : {"project_id", "task_id", "session_id", "message_id", "assistant_id"})
    EXPECT_FALSE(str(d, k).empty()) << k;
  const std::string session = str(d, "session_id");
  const auto row = session_row(session);
  EXPECT_EQ(row.type, "task");

  // The row is looked up by the public message id from the answer, which ties the outbox entry to
  // this very message.
  auto outbox = infra::db::get_reliable_task_by_source(a_->ctx(), a_->db(), "session_message", str(d, "message_id"));
  ASSERT_TRUE(outbox && *outbox);
  const std::string run_lane = apitest::worker_lane(alice_.org_id, 1, "run");
  // The task id is built from the session's numeric row id, not its public id: row 42 gives
  // "msg_42_1". That is why the test fetches the row first.
  EXPECT_EQ((*outbox)->task_id, "msg_" + std::to_string(row.id) + "_1");
  EXPECT_EQ((*outbox)->kind, "worker.run");
  EXPECT_EQ((*outbox)->destination, run_lane);
  EXPECT_EQ((*outbox)->deadline_at, posted_at + 30min);

  // The command taken off the lane carries the outbox task id as its own id, so the two can be
  // matched. Waiting for "published" afterwards also makes sure the first message is done before
  // the bus is killed.
  auto cmd = s_->next_command(run_lane);
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(str(json::parse(*cmd).as_object(), "id"), (*outbox)->task_id);
  EXPECT_EQ(wait_dispatch(session, "published"), "published");

  // No bus: the run command waits, then gives up at its deadline and fails the message.
  s_->nats().kill();
  // The post still answers 200 with the bus gone: storing the message does not wait for its
  // dispatch, and the trouble shows up just in dispatch_state.
  ASSERT_EQ(add_message(session, "still there?"), "200");
  EXPECT_EQ(wait_dispatch(session, "pending"), "pending");
  // One second past the 30 minute deadline, and before wake(), so that the round it triggers
  // already sees the deadline as passed. Nothing here sleeps for the half hour.
  a_->clock().advance(30min + 1s);
  s_->wake();
  EXPECT_EQ(wait_dispatch(session, "expired"), "expired");
  auto last = messages(session).back().as_object();
  EXPECT_EQ(str(last, "last_dispatch_error"), "queue_start_timeout");
}

// The guards before the real routes: where the session is, whose it is, and what the body holds.
TEST_F(SessionRoutesIntegration, GuardAnswers) {
  const std::string session = str(first_message(), "session_id");
  // The other organisation and its session are inserted as rows, because alice's requests create
  // things in her own organisation. The organisation goes first, since the session takes other.id,
  // which is filled in by that insert.
  types::Organization other;
  other.public_id = "org_other";
  other.code = "other_org";
  other.name = "Other";
  ASSERT_TRUE(platform::sql::create(a_->ctx(), a_->db(), other));
  types::Session foreign;
  foreign.public_id = "sess_foreign";
  foreign.type = "chat";
  foreign.uin = 999;
  foreign.org_id = other.id;
  ASSERT_TRUE(platform::sql::create(a_->ctx(), a_->db(), foreign));

  struct Case {
    std::string path, body;
    apitest::Answer want;
  };
  // An id that exists nowhere answers 404, while one that exists in another organisation answers
  // 403. A message_id of 0 counts as absent and gets the "required" text, whereas a string or a
  // negative number is a 400 of its own. The /down rows use a session alice can normally read, so
  // the difference lies in the permission store alone.
  const std::vector<Case> cases = {
      {"/GetSession", R"({"session_id":")" + session + R"("})", {}},
      {"/GetSession", R"({"session_id":"sess_nope"})", {404, 40401, "session not found"}},
      {"/GetSession", R"({"session_id":"sess_foreign"})", {403, 40301, "permission denied"}},
      {"/GetSession", "", {400, 40001, ""}},
      {"/GetSession", R"({"session_id":"  "})", {400, 40001, "session_id is required"}},
      // The guard passes the trimmed id; the handler and its service see the bytes as sent.
      {"/GetSession", R"({"session_id":"  )" + session + R"(  "})", {404, 40401, "session not found"}},
      {"/sessions/sess_foreign/approvals", R"({"type":"approval.decide","payload":{}})", {403, 40301, "permission denied"}},
      {"/DeleteMessage", R"({"message_id":0})", {400, 40001, "message_id is required"}},
      {"/DeleteMessage", R"({"message_id":"7"})", {400, 40001, ""}},
      {"/DeleteMessage", R"({"message_id":-7})", {400, 40001, ""}},
      {"/DeleteMessage", R"({"message_id":987654})", {404, 40401, "message not found"}},
      {"/CreateInitialMessage", R"({"content":"x","project_id":"prj_nope"})", {404, 40401, "project not found"}},
      {"/down/GetSession", R"({"session_id":")" + session + R"("})", {500, 50001, "permission check unavailable"}},
      {"/down/DeleteMessage", R"({"message_id":1})", {500, 50001, "permission check unavailable"}},
  };
  // EXPECT inside the loop lets the remaining cases run after a mismatch, and the path and body
  // printed with it tell which one failed.
  for (const auto& c : cases) EXPECT_TRUE(answers(post(c.path, c.body, alice_), c.want)) << c.path << " " << c.body;
  // A session of another member outside any project is its owner's only.
  auto made = post("/CreateSession", R"({"type":"chat"})", bob_);
  ASSERT_TRUE(answers(made, {})) << made.body;
  EXPECT_TRUE(answers(post("/GetSession", R"({"session_id":")" + str(data(made), "session_id") + R"("})", alice_),
                      {403, 40301, "permission denied"}));
}

// Bodies refused before the service, and the service's refusals as the table maps them.
TEST_F(SessionRoutesIntegration, RefusalsAndFailures) {
  const std::string session = str(first_message(), "session_id");
  // An object left open on purpose: each case that starts with sid adds its further fields,
  // beginning with a comma, and the closing brace.
  const std::string sid = R"({"session_id":")" + session + "\"";
  struct Case {
    std::string path, body;
    apitest::Answer want;
  };
  // The validation texts are compared in full, so the request and field names inside them are part
  // of what clients see, and renaming one breaks these rows. HTTP status and body code are
  // separate: the duplicate session answers 500 and the /off routes 503, yet both carry 50001.
  const std::vector<Case> cases = {
      {"/AddMessage", sid + R"(,"content":"hi"})",
       {400, 40001, "Key: 'AddMessageRequest.Role' Error:Field validation for 'Role' failed on the 'required' tag"}},
      {"/AddMessage", sid + R"(,"role":"user"})",
       {400, 40001, "Key: 'AddMessageRequest.Content' Error:Field validation for 'Content' failed on the 'required' tag"}},
      {"/AddMessage", sid + R"(,"role":"user","content":"hi","execution_mode":"fast"})",
       {400, 40001, "Key: 'AddMessageRequest.ExecutionMode' Error:Field validation for 'ExecutionMode' failed on the 'oneof' tag"}},
      {"/CreateInitialMessage", R"({"content":"hi","execution_mode":"auto"})", {400, 40001, ""}},
      {"/CreateSession", "{}",
       {400, 40001, "Key: 'CreateSessionRequest.Type' Error:Field validation for 'Type' failed on the 'required' tag"}},
      {"/CreateSession", R"({"type":"chat","session_id":")" + session + R"("})", {500, 50001, "网络错误，请稍后重试"}},
      {"/off/AddMessage", sid + R"(,"role":"user","content":"hi"})", {503, 50001, "run dispatch unavailable"}},
      {"/off/CreateInitialMessage", R"({"content":"hi"})", {503, 50001, "run dispatch unavailable"}},
      {"/CancelSessionRun", "{}", {400, 40001, "session_id is required"}},
  };
  // Capturing has to start before the requests, as the log line looked for below is written while
  // they are handled.
  malvoss::testing::CapturedLogs logs;
  for (const auto& c : cases) EXPECT_TRUE(answers(post(c.path, c.body, alice_), c.want)) << c.path << " " << c.body;
  // The client gets a general network error for the duplicate id; the real cause is found in the
  // log.
  EXPECT_NE(logs.text().find("session with this public_id already exists"), std::string::npos);
  // Nothing of the refused posts was stored: the first message is still the only one.
  EXPECT_EQ(messages(session).size(), 1u);

  // Just the start of the message is compared, so the detail after it may change without breaking
  // the test.
  auto scene = post("/CreateInitialMessage", R"({"content":"compare","scene":"poetry"})", alice_);
  EXPECT_EQ(scene.status, 400) << scene.body;
  EXPECT_TRUE(apitest::answer_message(scene).starts_with("invalid new message")) << scene.body;
}

// Pins how ListSessions treats its paging fields. The 155 rows are inserted for alice directly,
// and as SetUp creates no session for her, the total is exactly 155.
TEST_F(SessionRoutesIntegration, ListingPages) {
  for (int i = 0; i < 155; ++i) {
    types::Session s;
    s.public_id = "sess_many_" + std::to_string(i);
    s.type = "chat";
    s.uin = alice_.uin;
    s.org_id = alice_.org_id;
    ASSERT_TRUE(platform::sql::create(a_->ctx(), a_->db(), s));
  }
  struct Case {
    std::string body;
    std::size_t items;
    std::int64_t offset, limit;
  };
  // A limit outside the accepted range is replaced by the default of 10, not clamped: 151 gives 10
  // items while 150 gives 150. list_all overrides the limit of 5 but still stops at 150, five
  // short of the total. An offset of -3 is taken as 0. From offset 150 there are 155 - 150 = 5
  // items left, and the answer still reports the limit of 20 that was asked for.
  for (const auto& c : std::vector<Case>{{R"({"limit":0})", 10, 0, 10},
                                         {R"({"limit":151})", 10, 0, 10},
                                         {R"({"limit":150})", 150, 0, 150},
                                         {R"({"list_all":true,"limit":5})", 150, 0, 150},
                                         {R"({"offset":-3,"limit":4})", 4, 0, 4},
                                         {R"({"offset":150,"limit":20})", 5, 150, 20}}) {
    auto r = post("/ListSessions", c.body, alice_);
    ASSERT_TRUE(answers(r, {})) << r.body;
    auto d = data(r);
    EXPECT_EQ(d.at("items").as_array().size(), c.items) << c.body;
    // The total counts the whole list and not the page, so it stays 155 in each case.
    EXPECT_EQ(d.at("total").to_number<std::int64_t>(), 155) << c.body;
    EXPECT_EQ(d.at("offset").to_number<std::int64_t>(), c.offset) << c.body;
    EXPECT_EQ(d.at("limit").to_number<std::int64_t>(), c.limit) << c.body;
  }
}

// Covers paging first, then sequence numbers. The second half relies on the 25 messages made in
// the first, so changing that count also changes the sequence expected at the end.
TEST_F(SessionRoutesIntegration, MessagesPagesAndSequences) {
  const std::string session = str(first_message(), "session_id");
  // With the first message this makes 1 + 24 = 25, which the default page size splits into 20 and
  // 5.
  for (int i = 0; i < 24; ++i) ASSERT_EQ(add_message(session, "m" + std::to_string(i)), "200");
  auto r = post("/GetSessionMessages", R"({"session_id":")" + session + R"("})", alice_);
  ASSERT_TRUE(answers(r, {})) << r.body;
  EXPECT_EQ(data(r).at("page").to_number<int>(), 1);
  EXPECT_EQ(data(r).at("total").to_number<int>(), 25);
  EXPECT_EQ(data(r).at("items").as_array().size(), 20u);
  EXPECT_EQ(messages(session, R"(,"page":2)").size(), 5u);
  // -1 is passed on: no page limit.
  EXPECT_EQ(messages(session, R"(,"per_page":-1)").size(), 25u);

  // Deleting the newest message and clearing the session never reuse a sequence.
  auto newest = messages(session, R"(,"per_page":-1)").back().as_object();
  // The view sends the id as a string but DeleteMessage wants a number, so it is pasted into the
  // body without quotes. A quoted id is refused with 400, as GuardAnswers shows.
  const std::string id = str(newest, "id");
  auto del = post("/DeleteMessage", R"({"message_id":)" + id + "}", alice_);
  EXPECT_TRUE(answers(del, {})) << del.body;
  // Success without a result leaves the data key out altogether; it is not sent as null.
  EXPECT_FALSE(parse_answer(del).contains("data"));
  EXPECT_EQ(add_message(session, "after delete"), "200");
  auto cleared = post("/ClearSessionMessages", R"({"session_id":")" + session + R"("})", alice_);
  EXPECT_TRUE(answers(cleared, {})) << cleared.body;
  EXPECT_FALSE(parse_answer(cleared).contains("data"));
  EXPECT_TRUE(messages(session).empty());
  EXPECT_EQ(add_message(session, "after clear"), "200");
  auto items = messages(session);
  ASSERT_EQ(items.size(), 1u);
  // The 25 first messages took sequences 1 to 25. Deleting number 25 does not free it, so "after
  // delete" became 26, and after the clear the next one is 27. A sequence taken from the highest
  // stored row or from the row count would give 1 here.
  EXPECT_EQ(items[0].as_object().at("sequence").to_number<int>(), 27);
}

// Create, read, change and delete a session of one's own.
TEST_F(SessionRoutesIntegration, SessionLifecycle) {
  auto made = post("/CreateSession", R"({"type":"chat","title":"Notes"})", alice_);
  ASSERT_TRUE(answers(made, {})) << made.body;
  const std::string id = str(data(made), "session_id");
  EXPECT_TRUE(id.starts_with("sess_")) << id;
  EXPECT_EQ(str(data(made), "status"), "active");
  auto up = post("/UpdateSession", R"({"session_id":")" + id + R"(","title":"Renamed"})", alice_);
  ASSERT_TRUE(answers(up, {})) << up.body;
  EXPECT_EQ(str(data(up), "title"), "Renamed");
  // Sending a title through UpdateSession also sets this flag, though the request never mentions
  // it.
  EXPECT_TRUE(data(up).at("title_manually_set").as_bool());
  auto got = post("/GetSession", R"({"session_id":")" + id + R"("})", alice_);
  ASSERT_TRUE(answers(got, {})) << got.body;
  // No message was ever posted to this session, so there is no run and it reads as idle.
  EXPECT_EQ(str(data(got), "runtime_status"), "idle");
  auto del = post("/DeleteSession", R"({"session_id":")" + id + R"("})", alice_);
  EXPECT_TRUE(answers(del, {})) << del.body;
  EXPECT_FALSE(parse_answer(del).contains("data"));
  // A deleted session answers like one that never existed, with 404 and not 403, even to its
  // owner.
  EXPECT_TRUE(answers(post("/GetSession", R"({"session_id":")" + id + R"("})", alice_), {404, 40401, "session not found"}));
}

// Approvals, answers and cancellation reach the teammate's worker on its lanes.
TEST_F(SessionRoutesIntegration, InteractionsAndCancel) {
  auto first = first_message();
  const std::string session = str(first, "session_id");
  // The teammate assigned by the first message; the payloads below name it, and an unknown one
  // makes the service fail.
  const std::string teammate = str(first, "assistant_id");
  const std::string path = "/sessions/" + session + "/approvals";
  // Run, interaction and control commands travel on lanes of their own. The run command that
  // first_message caused therefore does not get in the way when the test takes the next command
  // from this one.
  const std::string interaction = apitest::worker_lane(alice_.org_id, 1, "interaction");

  auto ok = post(path,
                 R"({"type":"approval.decide","payload":{"request_id":"perm_1","action":"allow","assistant_id":")" +
                     teammate + R"("}})",
                 alice_);
  ASSERT_TRUE(answers(ok, {})) << ok.body;
  // Comparing the serialised text also pins the order of the keys and the absence of further ones,
  // the assistant_id among them.
  EXPECT_EQ(json::serialize(data(ok)), R"({"request_id":"perm_1","action":"allow"})");
  auto cmd = s_->next_command(interaction);
  ASSERT_TRUE(cmd) << cmd.error().message();
  auto body = json::parse(*cmd).at("body").as_object();
  EXPECT_EQ(str(body, "command_type"), "approval.resolve") << *cmd;

  auto answered = post(path,
                       R"({"type":"question.answer","payload":{"request_id":"q_1","answers":[["a","b"],["c"]],"assistant_id":")" +
                           teammate + R"("}})",
                       alice_);
  ASSERT_TRUE(answers(answered, {})) << answered.body;
  EXPECT_EQ(json::serialize(data(answered)), R"({"request_id":"q_1","status":"answered"})");
  cmd = s_->next_command(interaction);
  ASSERT_TRUE(cmd) << cmd.error().message();
  body = json::parse(*cmd).at("body").as_object();
  EXPECT_EQ(str(body, "command_type"), "question.answer") << *cmd;
  // The answers reach the worker with their grouping intact, "a" and "b" together and "c" alone,
  // not flattened into one list.
  EXPECT_EQ(json::serialize(body.at("payload").at("answers")), R"([["a","b"],["c"]])");

  struct Case {
    std::string body;
    apitest::Answer want;
  };
  malvoss::testing::CapturedLogs logs;
  // The path holds a session alice may use, so these answers come from the body or from the
  // service, not from the guard.
  for (const auto& c : std::vector<Case>{
           {R"({"type":"approval.cancel","payload":{}})", {400, 40001, "unknown interaction type: approval.cancel"}},
           {R"({"type":"approval.decide"})", {400, 40001, ""}},
           {R"({"type":"question.answer","payload":{"answers":"yes"}})", {400, 40001, ""}},
           {"[", {400, 40001, ""}},
           // The service cannot find that teammate: every service failure here is a 500.
           {R"({"type":"approval.decide","payload":{"request_id":"p","action":"allow","assistant_id":"assistant_nope"}})",
            {500, 50001, "网络错误，请稍后重试"}},
       })
    EXPECT_TRUE(answers(post(path, c.body, alice_), c.want)) << c.body;
  // The 500 sent to the client has a general text, so the log is where the failed approval can be
  // recognised.
  EXPECT_NE(logs.text().find("submit approval failed: "), std::string::npos) << logs.text();

  auto cancel = post("/CancelSessionRun", R"({"session_id":")" + session + R"(","reason":"stop"})", alice_);
  ASSERT_TRUE(answers(cancel, {})) << cancel.body;
  EXPECT_EQ(str(data(cancel), "session_id"), session);
  EXPECT_EQ(str(data(cancel), "status"), "cancelled");
  // Cancelling answers the client and also puts a run.cancel command on the control lane, so both
  // ends are checked.
  cmd = s_->next_command(apitest::worker_lane(alice_.org_id, 1, "control"));
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(str(json::parse(*cmd).at("body").as_object(), "command_type"), "run.cancel") << *cmd;
}

}  // namespace
}  // namespace malvoss::api::handler
