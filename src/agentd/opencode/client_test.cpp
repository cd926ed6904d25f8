/*
 * Checks the OpenCode client from both ends: what a call returns, and which requests reached a
 * fake HTTP server to get it. A test registers a reply per route, calls the client, then reads the
 * recorded requests back in arrival order. Where a route has a list of replies, each request takes
 * the next one, so the order of the client calls in a test must match the order of its list. Error
 * texts are compared word for word, which makes them part of the contract. The event tests at the
 * end read a queue instead of a return value and depend on the client closing it.
 */
#include "agentd/opencode/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/async/async.hpp"
#include "platform/text/encoding.hpp"
#include "testing/fake_http.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::agentd::opencode {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using malvoss::testing::FakeHttpServer;
using malvoss::testing::FakeReply;
using malvoss::testing::Fault;
using malvoss::testing::RecordedRequest;
using platform::Context;

// Overwrites the password and retry pause of the options passed in, so a test that needs another
// password must use the second parameter. The pause drops from 300 ms to 1 ms to keep the
// capability retry from slowing the tests.
Client make_client(const FakeHttpServer& fake, std::string password = "pw", ClientOptions o = {}) {
  o.password = std::move(password);
  o.capability_retry = std::chrono::milliseconds(1);
  return Client(fake.url(), std::nullopt, std::move(o));
}

// The id and parent are spliced in without JSON escaping, so they must hold no quotes or
// backslashes. An empty parent is sent as "parentID":"", which the listing must treat like a
// session without a parent.
std::string session_json(const std::string& id, const std::string& parent = "") {
  return R"({"id":")" + id + R"(","parentID":")" + parent + R"(","title":"t )" + id + R"("})";
}

TEST(OpenCodeClient, RequestPathAuthAndErrors) {
  FakeHttpServer fake;
  // One reply for each health call below: success, a 401 with an empty body, and a 500 whose body
  // has blanks and a newline around it to show that the message trims them.
  fake.on("GET /api/info", {FakeReply::json(200, "{}"), FakeReply::json(401, ""), FakeReply::text(500, "  boom\n")});
  // Built without make_client because the base URL itself is under test: all three slashes must
  // go, or the recorded target would not be exactly "/api/info".
  Client c(fake.url() + "///", std::nullopt, ClientOptions{.password = "pw"});

  ASSERT_TRUE(c.health(Context::background()));
  auto unauthorized = c.health(Context::background());
  ASSERT_FALSE(unauthorized);
  // The text is built outward: the status line with method and path, then the prefix of the
  // matching error kind. With an empty body nothing follows "status 401", not even a colon. The
  // error answers both to the kind and to the StatusError inside it.
  EXPECT_EQ(unauthorized.error().message(), "opencode: unauthorized: opencode GET /api/info: status 401");
  EXPECT_TRUE(unauthorized.error().is(ErrUnauthorized));
  ASSERT_NE(unauthorized.error().as<StatusError>(), nullptr);
  EXPECT_EQ(unauthorized.error().as<StatusError>()->code, 401);
  auto boom = c.health(Context::background());
  ASSERT_FALSE(boom);
  EXPECT_EQ(boom.error().message(), "opencode GET /api/info: status 500: boom");
  EXPECT_FALSE(boom.error().is(ErrUnauthorized));

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/api/info");
  EXPECT_EQ(reqs[0].header("Authorization"), "Basic " + platform::base64::Std.encode("opencode:pw"));

  // Default options leave the password empty, and this request must then carry no Authorization
  // header at all, not one encoding a blank password.
  Client anonymous(fake.url());
  (void)anonymous.health(Context::background());
  EXPECT_EQ(fake.requests().back().header("Authorization"), "") << "no password, no Authorization";

  // Nothing listening, or a connection cut before the answer: the service is unavailable, which
  // a status answer never is.
  auto port = malvoss::testing::free_port();
  ASSERT_TRUE(port);
  Client down("http://127.0.0.1:" + std::to_string(*port));
  auto refused = down.list_sessions(Context::background(), "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrUnavailable));
  // Only the start is compared, since the rest holds the listing's query and the transport's own
  // reason, which can differ between systems.
  EXPECT_THAT(refused.error().message(), StartsWith("opencode unavailable: opencode GET /api/session?"));
  FakeHttpServer cut;
  // The reset hits after the connection is made, the second way to get no answer; it must map to
  // the same error kind as a refused connection.
  cut.on("GET /api/info", FakeReply::json(200, "{}").with_fault(Fault::reset));
  auto dropped = make_client(cut).health(Context::background());
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().is(ErrUnavailable)) << dropped.error().message();
  EXPECT_FALSE(boom.error().is(ErrUnavailable));
}

TEST(OpenCodeClient, EnvelopesAndMissingData) {
  FakeHttpServer fake;
  // The first two replies lack the data in two ways, no key and an explicit null, and must give
  // the same error. The third is a full session with a fractional timestamp and both activity
  // times.
  fake.on("POST /api/session", {FakeReply::json(200, "{}"), FakeReply::json(200, R"({"data":null})"),
                                FakeReply::json(200, R"({"data":{"id":"s1","location":{"directory":"/w"},
                                  "time":{"updated":1700000000123.9,"busy":5,"idle":3}}})")});
  fake.on("GET /api/project", {FakeReply::json(200, "[]"), FakeReply::json(200, "null")});
  auto c = make_client(fake);
  auto ctx = Context::background();

  for (int i = 0; i < 2; ++i) {
    auto s = c.create_session(ctx, "/w");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "opencode POST /api/session: response missing data");
  }
  auto s = c.create_session(ctx, "/w");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->directory, "/w");
  // The session was busy at 5 and idle at 3, so the later mark is busy and it counts as running.
  EXPECT_TRUE(s->running);
  // The fraction is cut, not rounded: 1700000000123.9 becomes 1700000000123.
  EXPECT_EQ(platform::unix_millis(s->updated_at.t), 1700000000123);
  EXPECT_EQ(fake.requests()[0].body, R"({"location":{"directory":"/w"}})");

  // Projects come as a bare array without a "data" envelope. An empty array is a valid empty list,
  // while null is an error, so a caller can tell "no projects" from a malformed answer.
  auto empty = c.list_projects(ctx);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto null_list = c.list_projects(ctx);
  ASSERT_FALSE(null_list);
  EXPECT_EQ(null_list.error().message(), "opencode GET /api/project: response missing array");

  // A session that never got a time still encodes one: the zero time is written as year 1, not as
  // null or the Unix epoch.
  Session zero;
  EXPECT_THAT(*json::encode(zero), HasSubstr(R"("updatedAt":"0001-01-01T00:00:00Z")"));
}

TEST(OpenCodeClient, SessionListingTwoPagesDeduplicated) {
  FakeHttpServer fake;
  // Any request with a cursor gets the same second page, which always names a further one. A
  // client that followed cursors to the end would never finish here, so the request count below
  // proves the two-page limit.
  fake.on("GET /api/session", [](const RecordedRequest& r) {
    if (r.query_value("cursor").empty()) {
      return FakeReply::json(200, R"({"data":[)" + session_json("a") + "," + session_json("b") + "," +
                                      session_json("kid", "a") + R"(],"cursor":{"next":"p2"}})");
    }
    return FakeReply::json(200, R"({"data":[)" + session_json("b") + "," + session_json("c") +
                                    R"(],"cursor":{"next":"p3"}})");
  });
  auto c = make_client(fake);
  auto list = c.list_sessions(Context::background(), "/w s");
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> ids;
  for (const auto& s : *list) ids.push_back(s.id);
  // Page one gives a, b and kid, page two b and c. The second b is dropped as a duplicate, and kid
  // is dropped because its parent is "a": the client filters children itself even though the query
  // already asks for parentID=null.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u) << "the third cursor is not followed";
  // Query values are form-encoded, so the blank in "/w s" becomes "+" and the slash "%2F"; in
  // paths a blank becomes "%20" instead. The keys are in alphabetical order, which keeps
  // whole-target comparisons stable.
  EXPECT_EQ(reqs[0].target, "/api/session?directory=%2Fw+s&limit=50&parentID=null");
  EXPECT_EQ(reqs[1].query_value("cursor"), "p2");

  auto kids = c.list_child_sessions(Context::background(), "  a ", "");
  ASSERT_TRUE(kids);
  EXPECT_EQ(fake.requests().back().query_value("parentID"), "a");

  // Clearing first makes the zero count below meaningful: a parent id that is blank after trimming
  // must be refused before anything is sent.
  fake.clear_requests();
  auto blank = c.list_child_sessions(Context::background(), "  ", "");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "opencode: parent session id is required");
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST(OpenCodeClient, MessagesOldestFirstWithCursors) {
  FakeHttpServer fake;
  // The server lists newest first, m3 to m1, as order=desc asks; the client turns the page round
  // before returning it. The previous and next cursors are passed on as they came, not swapped.
  fake.on("GET /api/session/{id}/message", FakeReply::json(200, R"({"data":[
      {"id":"m3","type":"assistant","text":"A","content":[{"type":"text","text":"B"},{"type":"tool","name":"bash","id":"c1"}]},
      {"id":"m2"},{"id":"m1"}],"cursor":{"previous":"pp","next":"nn"}})"));
  auto c = make_client(fake);
  struct Case {
    int limit;
    std::string want;
  };
  // Zero means the default of 200, and 500 is brought down to the maximum of 200; 20 lies within
  // the range and is sent unchanged.
  for (const Case& k : {Case{0, "200"}, Case{500, "200"}, Case{20, "20"}}) {
    auto page = c.messages(Context::background(), "s/1", k.limit, "");
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(fake.requests().back().query_value("limit"), k.want);
    EXPECT_EQ(fake.requests().back().query_value("order"), "desc");
  }
  auto page = c.messages(Context::background(), "s/1", 5, "cur");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->messages.size(), 3u);
  EXPECT_EQ(page->messages[0].id, "m1");
  const Message& m3 = page->messages[2];
  // The text joins the message's own "A" with the "B" of its text content, and the tool adds
  // nothing. Parts keep the content's order, so the tool is at index 1, with its name in `tool`
  // and its id in `call_id`.
  EXPECT_EQ(m3.text, "AB");
  EXPECT_EQ(m3.role, "assistant");
  EXPECT_EQ(m3.parts[1].tool, "bash");
  EXPECT_EQ(m3.parts[1].call_id, "c1");
  EXPECT_EQ(page->previous, "pp");
  EXPECT_EQ(page->next, "nn");
  // The cursor alone says the order: OpenCode refuses both together.
  EXPECT_EQ(fake.requests().back().target, "/api/session/s%2F1/message?cursor=cur&limit=5");
}

// A tool still "running" in a session that is not running died with its OpenCode (a pending
// permission with it): it is reported failed, as OpenCode records it once the session runs again.
TEST(OpenCodeClient, ToolsLeftRunningByADeadOpenCodeAreFailed) {
  FakeHttpServer fake;
  fake.on("GET /api/session/{id}/message", FakeReply::json(200, R"({"data":[
      {"id":"m2","type":"assistant","content":[
        {"type":"tool","id":"c1","name":"read","state":{"status":"running","input":{"path":".env"},"metadata":{}}},
        {"type":"tool","id":"c2","name":"bash","state":{"status":"completed","output":"ok"}}]},
      {"id":"m1","type":"user","text":"read it"}],"cursor":{}})"));
  // The handler captures this string by reference and reads it on each request, so assigning it
  // later changes which sessions count as running without registering the route again.
  std::string active = R"({"data":{}})";
  fake.on("GET /api/session/active", [&active](const RecordedRequest&) { return FakeReply::json(200, active); });
  auto c = make_client(fake);
  // Joins the states of the two tools of m2. The page is reversed to oldest first, so m1 is
  // message 0 and m2 is message 1.
  auto state_of = [&](const std::string& session) {
    auto page = c.messages(Context::background(), session, 0, "");
    EXPECT_TRUE(page) << page.error().message();
    return page ? page->messages[1].parts[0].state.text + " | " + page->messages[1].parts[1].state.text : "";
  };
  // The active list is empty, so s1 is not running and its "read" call is rewritten: the status
  // becomes error, the input stays, the metadata goes, and the message names the tool. The
  // completed call keeps its state text exactly.
  EXPECT_EQ(state_of("s1"),
            R"({"status":"error","input":{"path":".env"},"error":{"type":"aborted","message":"Tool execution interrupted: read"}})"
            R"( | {"status":"completed","output":"ok"})");
  active = R"({"data":{"s1":{"type":"running"}}})";
  EXPECT_EQ(state_of("s1"),
            R"({"status":"running","input":{"path":".env"},"metadata":{}} | {"status":"completed","output":"ok"})")
      << "a running session's tool is left as it is";
}

TEST(OpenCodeClient, PathsOfSmallerOperations) {
  FakeHttpServer fake;
  fake.on("POST /api/session/{id}/interrupt", FakeReply::json(200, R"({"interrupted":true})"));
  fake.on("GET /api/session/{id}/diff", FakeReply::json(200, R"({"data":[{"file":"a","additions":2}]})"));
  fake.on("GET /api/fs/list", FakeReply::json(200, R"({"data":[{"path":"x","type":"file"}]})"));
  fake.on("POST /api/session/{id}/permission/{pid}/reply", FakeReply::json(200, "true"));
  fake.on("GET /api/session/{id}/permission", FakeReply::json(200, R"({"data":[{"id":"p1","sessionID":"s 1"}]})"));
  // Three sessions in two directories: s1 and s3 share /a, and s2 is in /b. Listing the
  // permissions of every session must therefore ask about /a once, not twice.
  fake.on("GET /api/session", FakeReply::json(200, R"({"data":[{"id":"s1","location":{"directory":"/a"}},)"
                                                   R"({"id":"s2","location":{"directory":"/b"}},)"
                                                   R"({"id":"s3","location":{"directory":"/a"}}],"cursor":{}})"));
  fake.on("GET /api/permission/request",
          FakeReply::json(200, R"({"location":{"directory":"/a"},"data":[{"id":"p1"},{"id":"p2"}]})"));
  fake.on("POST /api/experimental/session/{id}/wait", FakeReply::json(404, "no"));
  fake.on("DELETE /api/experimental/persistent-pty/{id}", {FakeReply::json(404, ""), FakeReply::json(500, "x")});
  auto c = make_client(fake);
  auto ctx = Context::background();

  auto ir = c.interrupt(ctx, "s1", false);
  ASSERT_TRUE(ir);
  EXPECT_TRUE(ir->interrupted);
  EXPECT_THAT(fake.requests().back().target, ::testing::EndsWith("/interrupt?resume=false"));
  // Empty ends and zero context lines are left out of the query altogether; the next call shows
  // that only the values given are sent.
  ASSERT_TRUE(c.session_diff(ctx, "s1", "", "", 0));
  EXPECT_EQ(fake.requests().back().target, "/api/session/s1/diff");
  ASSERT_TRUE(c.session_diff(ctx, "s1", "m1", "", 3));
  EXPECT_EQ(fake.requests().back().target, "/api/session/s1/diff?context=3&from=m1");
  ASSERT_TRUE(c.list_files(ctx, "", ""));
  // Unlike the diff's options, an empty directory is still sent here, as a parameter with no
  // value.
  EXPECT_EQ(fake.requests().back().target, "/api/fs/list?location%5Bdirectory%5D=");
  // A session's requests from its own listing; every session's from one listing per directory
  // that holds sessions (OpenCode keeps them per directory), and OpenCode's own.
  ASSERT_TRUE(c.list_permissions(ctx, "s 1"));
  EXPECT_EQ(fake.requests().back().target, "/api/session/s%201/permission");
  fake.clear_requests();
  auto all = c.list_permissions(ctx, "");
  ASSERT_TRUE(all) << all.error().message();
  // The route gives p1 and p2 to each of the three requests, six entries in all; merging by
  // permission id leaves two.
  EXPECT_EQ(all->size(), 2u) << "one request listed in two directories counts once";
  std::vector<std::string> asked;
  for (const auto& r : fake.requests()) {
    if (r.path == "/api/permission/request") asked.push_back(r.target);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"/api/permission/request", "/api/permission/request?location%5Bdirectory%5D=%2Fa",
                                             "/api/permission/request?location%5Bdirectory%5D=%2Fb"}));
  // The blank in the permission id is escaped as part of one path segment, and the empty message
  // is left out of the body instead of being sent as "".
  ASSERT_TRUE(c.reply_permission(ctx, "s1", "p 1", "reject", ""));
  EXPECT_EQ(fake.requests().back().target, "/api/session/s1/permission/p%201/reply");
  EXPECT_EQ(fake.requests().back().body, R"({"decision":"reject"})");

  auto w = c.wait(ctx, "s1");
  ASSERT_FALSE(w);
  // A 404 from an experimental route means the server does not offer it, so it gets its own error
  // kind, while the message keeps the status and body.
  EXPECT_TRUE(w.error().is(ErrExperimentalUnavailable));
  EXPECT_EQ(w.error().message(),
            "opencode: experimental endpoint unavailable: opencode POST /api/experimental/session/s1/wait: status 404: no");

  EXPECT_TRUE(c.close_persistent_terminal(ctx, "t1")) << "404: already gone";
  // The second reply is a 500. Only the 404 counts as a successful close; other failures such as
  // this one still reach the caller.
  auto closed = c.close_persistent_terminal(ctx, "t1");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().as<StatusError>()->code, 500);
}

TEST(OpenCodeClient, ReadFileRanges) {
  FakeHttpServer fake;
  const std::string hundred(100, 'x');
  // Six replies for six reads, in order: a known total, an unknown total, two servers ignoring the
  // range, and a 416 without and with a Content-Range header.
  fake.on("GET /api/fs/read/{path...}",
          {FakeReply::text(206, hundred).with_header("Content-Range", "bytes 0-99/1000"),
           FakeReply::text(206, hundred).with_header("Content-Range", "bytes 0-99/*"),
           FakeReply::text(200, hundred), FakeReply::text(200, std::string(5000, 'y')),
           FakeReply::json(416, "range"), FakeReply::text(416, "").with_header("Content-Range", "bytes */0")});
  auto c = make_client(fake);
  auto ctx = Context::background();

  auto a = c.read_file(ctx, "/w", "dir/a b.txt", 0);
  ASSERT_TRUE(a) << a.error().message();
  // The size is the total after the slash in "bytes 0-99/1000", not the 100 bytes received; 100 is
  // less than 1000, so the content is marked truncated.
  EXPECT_EQ(a->size, 1000);
  EXPECT_TRUE(a->truncated);
  auto req = fake.requests().back();
  // A maximum of 0 selects the default of 512 KiB. Range ends are inclusive, so 524288 bytes are
  // asked for as 0-524287, and a maximum of 100 below as 0-99.
  EXPECT_EQ(req.header("Range"), "bytes=0-524287");
  EXPECT_EQ(req.target, "/api/fs/read/dir/a%20b.txt?location%5Bdirectory%5D=%2Fw");

  auto b = c.read_file(ctx, "/w", "a", 100);
  ASSERT_TRUE(b);
  // With "*" as the total the size is unknown, so the bytes received stand in for it. That makes
  // 100 of 100, not truncated, even though the answer fills the maximum exactly.
  EXPECT_EQ(b->size, 100);
  EXPECT_FALSE(b->truncated);
  EXPECT_EQ(fake.requests().back().header("Range"), "bytes=0-99");

  auto plain = c.read_file(ctx, "/w", "a", 0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size, 100);
  EXPECT_FALSE(plain->truncated);

  // A 200 means the server ignored the range and sent the whole file, here 5000 bytes. The client
  // cuts the data to 10 itself but reports the full 5000 as the size.
  auto capped = c.read_file(ctx, "/w", "a", 10);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->data, std::string(10, 'y')) << "never more than the maximum";
  EXPECT_EQ(capped->size, 5000);
  EXPECT_TRUE(capped->truncated);

  auto bad = c.read_file(ctx, "/w", "a", 0);
  ASSERT_FALSE(bad);
  // A 416 that gives no file size is an ordinary error. The message names the route without the
  // file's path.
  EXPECT_EQ(bad.error().message(), "opencode GET /api/fs/read: status 416: range");

  auto empty = c.read_file(ctx, "/w", "empty.txt", 0);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->data, "");
  EXPECT_EQ(empty->size, 0);
  EXPECT_FALSE(empty->truncated);
}

TEST(OpenCodeClient, PromptModelChoice) {
  FakeHttpServer fake;
  fake.on("POST /api/session/{id}/prompt", FakeReply::json(200, R"({"data":{"id":"adm1"}})"));
  fake.on("POST /api/session/{id}/model", FakeReply::json(204, ""));
  fake.on("GET /api/session/{id}", FakeReply::json(200, R"({"data":{"id":"s1","location":{"directory":"/w"}}})"));
  // The second document's model has a blank provider and must not replace the first one's, and the
  // directory entry carries no configuration. The result is fake/deepseek-R1.
  fake.on("GET /api/config", FakeReply::json(200, R"([{"type":"document","info":{"model":{"providerID":"fake","model":"deepseek-R1"}}},
                                                   {"type":"document","info":{"model":{"providerID":"","model":"x"}}},
                                                   {"type":"directory","path":"/w"}])"));
  // The catalogue does not list deepseek-R1, yet the cases below expect the variant "high" for it:
  // the choice cannot depend on finding the model here.
  fake.on("GET /api/model", FakeReply::json(200, R"({"location":{"directory":"/w"},)"
                                                 R"("data":[{"id":"other","providerID":"fake","variants":[{"id":"low"}]}]})"));
  auto c = make_client(fake);

  // The pinned OpenCode takes the model as the session's: it is set before the prompt, whose
  // body is the text alone.
  struct Case {
    std::string spec;
    std::string want_model;  // the session's model set before the prompt
    bool reads_config;
  };
  // A spec naming both provider and model wins without reading the configuration, and no variant
  // is added to it. In "a/b/c/d" the third piece is the variant and the fourth is dropped.
  // "openai/" names no model, so it falls back to the configuration just as an empty spec does.
  const std::vector<Case> cases = {
      {"openai/gpt-5", R"({"id":"gpt-5","providerID":"openai"})", false},
      {"a/b/c/d", R"({"id":"b","providerID":"a","variant":"c"})", false},
      {"openai/", R"({"id":"deepseek-R1","providerID":"fake","variant":"high"})", true},
      {"", R"({"id":"deepseek-R1","providerID":"fake","variant":"high"})", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.spec);
    fake.clear_requests();
    auto id = c.prompt(with_model_override(Context::background(), k.spec), "s1", "hi");
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, "adm1");
    auto reqs = fake.requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs.back().target, "/api/session/s1/prompt");
    EXPECT_EQ(reqs.back().body, R"({"text":"hi"})");
    EXPECT_EQ(reqs[reqs.size() - 2].target, "/api/session/s1/model");
    EXPECT_EQ(reqs[reqs.size() - 2].body, R"({"model":)" + k.want_model + "}");
    bool config = false;
    for (const auto& r : reqs) {
      if (r.path == "/api/config") {
        config = true;
        EXPECT_EQ(r.target, "/api/config?location%5Bdirectory%5D=%2Fw") << "the session's directory";
      }
    }
    EXPECT_EQ(config, k.reads_config);
  }

  // A chosen model that cannot be set fails the prompt: it would run on another one.
  FakeHttpServer refusing;
  refusing.on("POST /api/session/{id}/model", FakeReply::json(400, "no such model"));
  refusing.on("POST /api/session/{id}/prompt", FakeReply::json(200, R"({"data":{"id":"adm1"}})"));
  auto r = make_client(refusing).prompt(with_model_override(Context::background(), "x/y"), "s1", "hi");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "opencode POST /api/session/s1/model: status 400: no such model");
  // A single request means the prompt was not sent after the model was refused.
  EXPECT_EQ(refusing.requests().size(), 1u);

  FakeHttpServer bare;
  bare.on("POST /api/session/{id}/prompt", FakeReply::json(200, R"({"data":{"id":""}})"));
  // The configuration cannot be read, and that alone must not fail the prompt: it goes out without
  // a model being set. The call fails only because the answer's admission id is empty.
  bare.on("GET /api/config", FakeReply::json(500, "down"));
  auto b = make_client(bare);
  auto none = b.prompt(Context::background(), "s1", "hi");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "opencode POST /api/session/s1/prompt: response missing admission id");
  for (const auto& req : bare.requests()) EXPECT_NE(req.path, "/api/session/s1/model") << "no model: the server decides";
}

TEST(OpenCodeClient, ThinkingVariantFromCatalogue) {
  FakeHttpServer fake;
  fake.on("POST /api/session/{id}/prompt", FakeReply::json(200, R"({"data":{"id":"a"}})"));
  fake.on("POST /api/session/{id}/model", FakeReply::json(204, ""));
  std::string configured;
  // `configured` is spliced in as raw JSON when the request arrives, so it must be an object or a
  // quoted string and must be set before the prompt.
  fake.on("GET /api/config", [&configured](const RecordedRequest&) {
    return FakeReply::json(200, R"([{"info":{"model":)" + configured + "}}]");
  });
  // "mid" offers medium and gets it. "o3-mini" and "gpt-4o" have identical variant lists without
  // medium, yet the first gets "high" and the second none, so there the model's id decides.
  fake.on("GET /api/model", FakeReply::json(200, R"({"data":[{"id":"mid","providerID":"p","variants":[{"id":"low"},{"id":"medium"}]},
                                                  {"id":"o3-mini","providerID":"p","variants":[{"id":"low"}]},
                                                  {"id":"gpt-4o","providerID":"p","variants":[{"id":"low"}]}]})"));
  auto c = make_client(fake);
  // The configuration's model in either of its forms; a variant it names is kept.
  for (auto [model, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"providerID":"p","model":"mid"})", R"({"id":"mid","providerID":"p","variant":"medium"})"},
           {R"({"providerID":"p","model":"o3-mini"})", R"({"id":"o3-mini","providerID":"p","variant":"high"})"},
           {R"({"providerID":"p","model":"gpt-4o"})", R"({"id":"gpt-4o","providerID":"p"})"},
           {R"("p/gpt-4o")", R"({"id":"gpt-4o","providerID":"p"})"},
           {R"("p/mid#low")", R"({"id":"mid","providerID":"p","variant":"low"})"},
           {R"({"providerID":"p","model":"mid","variant":"low"})", R"({"id":"mid","providerID":"p","variant":"low"})"}}) {
    SCOPED_TRACE(model);
    configured = model;
    fake.clear_requests();
    ASSERT_TRUE(c.prompt(Context::background(), "s", "x"));
    // Stays empty if no model request was sent, which then fails the comparison below.
    std::string sent;
    for (const auto& r : fake.requests()) {
      if (r.path == "/api/session/s/model") sent = r.body;
    }
    EXPECT_EQ(sent, R"({"model":)" + want + "}");
  }
}

TEST(OpenCodeClient, CapabilitiesRetryOnceWhenEmpty) {
  FakeHttpServer fake;
  // Scripted per phase: the lists answer from the current script, one reply per read.
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> script;
  // Takes the next scripted body for the path but keeps the last one, so a single entry answers
  // both the first read and the retry. The body "500" stands for a failed request. `set` must have
  // run first, because front() needs a non-empty list.
  auto from_script = [&](const RecordedRequest& r) {
    std::lock_guard lk(mu);
    auto& replies = script[r.path];
    std::string body = replies.front();
    if (replies.size() > 1) replies.erase(replies.begin());
    return body == "500" ? FakeReply::json(500, "x") : FakeReply::json(200, body);
  };
  // OpenCode 2.1's configuration: documents in order, a later one overriding the model, adding
  // plugins, MCP servers and provider models.
  fake.on("GET /api/config", FakeReply::json(200, R"([
      {"type":"document","info":{"model":{"providerID":"old","model":"m"},"plugins":["z"],
        "providers":{"k2":{"name":" Beta ","models":{"m2":{"name":"Two"}}}},"mcp":{"servers":{"srv2":{}}}}},
      {"type":"directory","path":"/w"},
      {"type":"document","info":{"model":"p/m","plugins":[{"package":"a"},"z"],"mcp":{"servers":{"srv1":{"type":"x"}}},
        "providers":{"k2":{"models":{"m1":{}}},"k1":{"name":"","models":{}}}}}])"));
  for (const char* route : {"GET /api/skill", "GET /api/agent", "GET /api/command"}) fake.on(route, from_script);
  const std::string empty = R"({"data":[]})";
  // Replaces all three scripts under the same lock the handler takes, so replies left over from an
  // earlier phase cannot leak into the next.
  auto set = [&](std::vector<std::string> skill, std::vector<std::string> agent, std::vector<std::string> command) {
    std::lock_guard lk(mu);
    script["/api/skill"] = std::move(skill);
    script["/api/agent"] = std::move(agent);
    script["/api/command"] = std::move(command);
  };
  auto c = make_client(fake);

  set({empty}, {empty}, {R"({"data":null})"});
  auto failed = c.capabilities(Context::background(), "/w");
  ASSERT_FALSE(failed) << "a failed first read fails the call";
  EXPECT_THAT(failed.error().message(), HasSubstr("response missing data"));

  set({empty}, {empty, R"({"data":[{"id":"build"}]})"}, {empty});
  fake.clear_requests();
  // All three lists are empty at first, which triggers the second read; only then does the agent
  // list hold "build".
  auto caps = c.capabilities(Context::background(), "/w");
  ASSERT_TRUE(caps) << caps.error().message();
  EXPECT_EQ(caps->agents.size(), 1u) << "the second read replaces the empty first one";
  EXPECT_EQ(fake.requests()[0].target, "/api/config?location%5Bdirectory%5D=%2Fw");
  // Traces the merge of the two documents: the later model "p/m" wins, and "z" appears once beside
  // "a". Provider k2 keeps its trimmed name "Beta" and gathers m1 and m2, while k1 has a blank
  // name and falls back to its key. Names come out sorted.
  EXPECT_EQ(*json::encode(*caps),
            R"({"model":"p/m","providers":[{"name":"Beta","models":[{"id":"m1"},{"id":"m2","name":"Two"}]},)"
            R"({"name":"k1","models":[]}],"plugins":["a","z"],"mcp":["srv1","srv2"],"agents":[{"id":"build"}],)"
            R"("commands":[],"skills":[]})");

  set({empty, "500"}, {empty}, {empty});
  auto first_stands = c.capabilities(Context::background(), "");
  ASSERT_TRUE(first_stands) << "a failed second read leaves the first result";
  EXPECT_TRUE(first_stands->agents.empty());
}

TEST(OpenCodeClient, TerminalCreationAndUrls) {
  FakeHttpServer fake;
  fake.on("POST /api/experimental/session/{id}/terminal", FakeReply::json(200, R"({"data":{"id":"pty1","size":{"cols":80,"rows":24}}})"));
  auto c = make_client(fake);
  CreateTerminalRequest req;
  req.command = "/bin/sh";
  // One zero dimension discards the whole size: the request carries the default 80x24, not 100x24.
  req.size = {100, 0};
  auto t = c.create_persistent_terminal(Context::background(), "s1", req);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->id, "pty1");
  EXPECT_EQ(fake.requests().back().body,
            R"({"command":"/bin/sh","args":[],"cwd":"","title":"","env":{},"size":{"cols":80,"rows":24}})");

  auto u1 = c.terminal_websocket_url("t 1", "tk");
  auto u2 = c.terminal_websocket_url("t 1", "tk");
  ASSERT_TRUE(u1 && u2);
  EXPECT_THAT(*u1, StartsWith("ws://127.0.0.1:"));
  EXPECT_THAT(*u1, HasSubstr("/api/experimental/persistent-pty/t%201/connect?attachment_id="));
  EXPECT_THAT(*u1, HasSubstr("&cursor=0&input_protocol=1&role=controller&takeover=true&ticket=tk"));
  EXPECT_NE(*u1, *u2) << "each connection gets its own attachment id";

  // Only the scheme, host and query of the base URL survive: https becomes wss, the path /x is
  // replaced by the terminal's, and keep=1 stays among the added parameters.
  Client tls("https://h:9/x?keep=1");
  auto wss = tls.terminal_websocket_url("t", "k");
  ASSERT_TRUE(wss);
  EXPECT_THAT(*wss, StartsWith("wss://h:9/api/experimental/persistent-pty/t/connect?attachment_id="));
  EXPECT_THAT(*wss, HasSubstr("keep=1"));
  // The constructor returns no error, so an unsupported scheme shows up only when the WebSocket
  // URL is built.
  auto ftp = Client("ftp://h").terminal_websocket_url("t", "k");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().message(), R"(unsupported opencode url scheme "ftp")");

  // Creation replaces a zero dimension with the default, but a resize refuses it. The valid range
  // ends at 65535, as the two checks below show.
  auto bad_size = c.resize_persistent_terminal(Context::background(), "t", {0, 24});
  ASSERT_FALSE(bad_size);
  EXPECT_EQ(bad_size.error().message(), "invalid terminal size 0x24");
  EXPECT_TRUE(validate_terminal_size(65535, 65535));
  EXPECT_FALSE(validate_terminal_size(65536, 10));
}

// ---- Event stream ----

std::vector<Event> drain(platform::Chan<Event>& q) {
  std::vector<Event> out;
  while (true) {
    // The background context never ends, so recv fails only once the queue is closed and emptied.
    // A client that left its queue open would hang the test here.
    auto ev = q.recv(Context::background());
    if (!ev) break;
    out.push_back(std::move(*ev));
  }
  return out;
}

TEST(OpenCodeEvents, CutsTheStreamIntoEvents) {
  FakeHttpServer fake;
  // Eight frames give six events. The frame with only a comment, event name and id has no data,
  // and "not json" does not parse; both are skipped without ending the stream. The "split" event
  // joins two data lines, the second frame uses CRLF and no blank after the colon, and the last
  // counts although no empty line closes it.
  fake.on("GET /api/event", FakeReply::sse({
                                "data: {\"type\":\"x\",\"data\":{\"sessionID\":\"s1\"}}\n\n",
                                "data:{\"type\":\"x\",\"data\":{\"sessionID\":\"s1\"}}\r\n\r\n",
                                ": comment\nevent: e\nid: 7\n\n\n",
                                "data: {\"type\":\"split\",\n",
                                "data: \"id\":\"i\"}\n\n",
                                "data: not json\n\n",
                                "data: {\"type\":\"arr\",\"data\":[1]}\n\n",
                                "data:  {\"type\":\"two blanks\"}\n\n",
                                "data: {\"type\":\"last\",\"sessionID\":\"top\",\"data\":{\"sessionID\":7}}",
                            }));
  auto c = make_client(fake);
  auto q = c.subscribe_events(Context::background());
  ASSERT_TRUE(q) << q.error().message();
  auto events = drain(*q);
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e.type);
  EXPECT_EQ(types, (std::vector<std::string>{"x", "x", "split", "arr", "two blanks", "last"}));
  EXPECT_EQ(events[0].session_id, "s1");
  EXPECT_EQ(events[0].data.text, R"({"sessionID":"s1"})");
  EXPECT_EQ(events[2].id, "i");
  // The event's data is an array, so there is no session id to read; the event is still delivered.
  EXPECT_EQ(events[3].session_id, "");
  EXPECT_EQ(events[5].session_id, "") << "top-level sessionID is not read; a number is not a session id";
  auto req = fake.requests().back();
  EXPECT_EQ(req.header("Accept"), "text/event-stream");
  EXPECT_EQ(req.header("Authorization"), "Basic " + platform::base64::Std.encode("opencode:pw"));
}

TEST(OpenCodeEvents, FaultsCloseTheQueue) {
  FakeHttpServer fake;
  const std::string ok = "data: {\"type\":\"ok\"}\n\n";
  // Each subscription takes one reply: a stream cut after two events, one with an oversized line
  // between two good events, and a refusal before any stream starts.
  fake.on("GET /api/event", {FakeReply::sse({ok, ok}).with_fault(Fault::cut),
                             FakeReply::sse({ok, "data: " + std::string((4u << 20) + 10, 'x') + "\n\n", ok}),
                             FakeReply::json(401, "no")});
  auto c = make_client(fake);

  auto cut = c.subscribe_events(Context::background());
  ASSERT_TRUE(cut);
  EXPECT_EQ(drain(*cut).size(), 2u) << "a cut stream closes the queue after what arrived";

  auto long_line = c.subscribe_events(Context::background());
  ASSERT_TRUE(long_line);
  // The "ok" after the long line is not delivered: reading stops at that line instead of skipping
  // it. Subscribing itself succeeded, so the closed queue is the only sign of the fault.
  EXPECT_EQ(drain(*long_line).size(), 1u) << "a line over 4 MiB ends the stream";

  auto refused = c.subscribe_events(Context::background());
  // A refusal or a failed connection comes back from the subscribe call itself, unlike faults in a
  // running stream, which only close the queue.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrUnauthorized));
  EXPECT_EQ(refused.error().message(), "opencode: unauthorized: opencode GET /api/event: status 401: no");

  auto nowhere = Client("http://127.0.0.1:1").subscribe_events(Context::background());
  ASSERT_FALSE(nowhere);
  EXPECT_THAT(nowhere.error().message(), StartsWith("opencode unavailable: opencode GET /api/event: "));
  EXPECT_TRUE(nowhere.error().is(ErrUnavailable));
}

TEST(OpenCodeEvents, BackpressureAndCancellation) {
  FakeHttpServer fake;
  std::vector<std::string> frames(100, "data: {\"type\":\"t\"}\n\n");
  // A hundred frames overfill the 64 slots, and the stall keeps the stream open after them, so
  // only the cancelled context can end this subscription.
  fake.on("GET /api/event", FakeReply::sse(frames).with_fault(Fault::stall_stream));
  // The options hold a plain pointer to the pool, so it is declared before the client that uses it
  // and is destroyed after it.
  platform::BlockingPool pool(2);
  auto c = make_client(fake, "pw", ClientOptions{.pool = &pool});
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  auto q = c.subscribe_events(ctx);
  ASSERT_TRUE(q);
  // Waiting for one event proves that the reader is running before the cancel.
  auto first = q->recv(Context::background());
  ASSERT_TRUE(first);
  // 64 wait in the queue while the reader blocks on the 66th; ending the context ends it all.
  cancel();
  std::size_t rest = drain(*q).size();
  // At most the 64 queued events plus the one the reader was blocked on can still arrive. Fewer
  // are accepted, since the cancel may come before the queue has filled.
  EXPECT_LE(rest, 65u);
  EXPECT_FALSE(q->try_recv()) << "closed";
}

}  // namespace
}  // namespace malvoss::agentd::opencode
