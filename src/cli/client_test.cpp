// The transport against a FakeHttpServer: request shapes and every answer the real server will
// not give on demand.
#include "cli/client.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fake_http.hpp"

namespace malvoss::cli {
namespace {

using malvoss::testing::FakeHttpServer;
using malvoss::testing::FakeReply;
using platform::Context;

// The port comes from the running fake, and the token defaults to "tok", so requests carry an
// Authorization header unless a caller passes an empty token.
Endpoint at(const FakeHttpServer& fake, std::string token = "tok") {
  return Endpoint{.server_addr = "127.0.0.1:" + std::to_string(fake.port()), .auth_token = std::move(token)};
}

// Gives a readable placeholder for a success, so a prefix check on a call that should have failed
// reports "(no error)" instead of asking a successful result for its error.
template <class R>
std::string error_text(const R& r) {
  return r ? std::string("(no error)") : r.error().message();
}

// The calls are made one after another, and the recorded requests are compared by position with
// the table below. A new call therefore needs a row at the same index and a higher expected count.
TEST(ClientTransport, RequestShapes) {
  FakeHttpServer fake;
  fake.on("POST /v1/GetProject", FakeReply::json(200, R"({"code":0,"data":{"public_id":"p1","name":"n"}})"));
  fake.on("GET /v1/projects/{id}/files", FakeReply::json(200, R"({"code":0,"data":[]})"));
  fake.on("POST /v1/GetAutomation", FakeReply::json(200, R"({"code":0,"data":{}})"));

  auto p = get_project(Context::background(), at(fake), "p1");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->value.name, "n");
  ASSERT_TRUE(get_project(Context::background(), at(fake, ""), "p1"));
  // The space and slash in the id must be escaped to a%20b%2Fc, which keeps the id a single path
  // segment. The query is encoded differently: in the next call, "t 1" becomes t+1.
  ASSERT_TRUE(list_project_files(Context::background(), at(fake), "a b/c", "artifact", "t1"));
  ASSERT_TRUE(list_project_files(Context::background(), at(fake), "p1", "", "t 1"));
  ASSERT_TRUE(get_automation(Context::background(), at(fake), "a1"));
  // A target user of 0 counts as none, so this call must look the same on the wire as the one
  // before it; 42 in the next call does produce the header.
  ASSERT_TRUE(get_automation(Context::background(), at(fake), "a1", 0));
  ASSERT_TRUE(get_automation(Context::background(), at(fake), "a1", 42));
  // Extra headers with an empty value are to be left out altogether, while the target user id set
  // by hand goes through as "9".
  ASSERT_TRUE(do_post_request<boost::json::object>(Context::background(), at(fake), "GetAutomation",
                                                   {{"X-Empty", ""}, {"X-Tovrin-Target-User-Id", "9"}},
                                                   boost::json::object{}));

  const auto reqs = fake.requests();
  // Stops the test on a mismatch, because the loop below indexes reqs by the rows of want.
  ASSERT_EQ(reqs.size(), 8u);
  struct Want {
    const char* name;
    std::string target, authorization, content_type, body, target_user;
  };
  const std::vector<Want> want = {
      {"post", "/v1/GetProject", "Bearer tok", "application/json", R"({"public_id":"p1"})", ""},
      {"no token, no header", "/v1/GetProject", "", "application/json", R"({"public_id":"p1"})", ""},
      {"files: resource type first, path segment escaped", "/v1/projects/a%20b%2Fc/files?resource_type=artifact&task_id=t1",
       "Bearer tok", "", "", ""},
      {"files: task id right after ?", "/v1/projects/p1/files?task_id=t+1", "Bearer tok", "", "", ""},
      {"no target user", "/v1/GetAutomation", "Bearer tok", "application/json", R"({"public_id":"a1"})", ""},
      {"target user 0", "/v1/GetAutomation", "Bearer tok", "application/json", R"({"public_id":"a1"})", ""},
      {"target user", "/v1/GetAutomation", "Bearer tok", "application/json", R"({"public_id":"a1"})", "42"},
      {"extra headers", "/v1/GetAutomation", "Bearer tok", "application/json", "{}", "9"},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    const auto& r = reqs[i];
    EXPECT_EQ(r.target, want[i].target);
    EXPECT_EQ(r.header("Authorization"), want[i].authorization);
    EXPECT_EQ(r.header("Content-Type"), want[i].content_type);
    EXPECT_EQ(r.body, want[i].body);
    EXPECT_EQ(r.header("X-Tovrin-Target-User-Id"), want[i].target_user);
    // Comparing values with "" cannot tell a missing header from an empty one, so the names are
    // scanned as well. With an empty token, the Authorization header must be absent, not blank.
    bool has_auth = false, has_empty = false;
    for (const auto& [k, v] : r.headers) {
      if (k == "Authorization") has_auth = true;
      if (k == "X-Empty") has_empty = true;
    }
    EXPECT_EQ(has_auth, !want[i].authorization.empty());
    EXPECT_FALSE(has_empty);
  }
}

TEST(ClientTransport, AnswersAndTheirErrors) {
  FakeHttpServer fake;
  // `list` picks the call under test: list_projects when true, a plain GetProject post otherwise.
  // `error` is compared as a prefix, so the detail that follows it is left open.
  struct Case {
    const char* name;
    FakeReply reply;
    bool list;
    std::string error;  // prefix; "" for success
  };
  // Two distinctions matter here. A 404 reports the status and raw body even though the body holds
  // a code of its own, while the same code under a 200 becomes "api error [40401]". Missing data
  // is fine for the plain post, which yields a default value, but an error for a list.
  const std::vector<Case> cases = {
      {"code not 0", FakeReply::json(200, R"({"code":40401,"message":"project not found","data":null})"), false,
       "api error [40401]: project not found"},
      {"HTTP error status with its body", FakeReply::json(404, R"({"code":40401,"message":"x"})"), false,
       R"(unexpected status 404: {"code":40401,"message":"x"})"},
      {"not JSON", FakeReply::text(200, "<html>busy</html>"), false, "decode response: invalid character '<'"},
      {"data of the wrong kind", FakeReply::json(200, R"({"code":0,"data":{"total":"many"}})"), false,
       "decode data: json: cannot unmarshal string into Go struct field"},
      {"no data", FakeReply::json(200, R"({"code":0})"), false, ""},
      {"null data", FakeReply::json(200, R"({"code":0,"data":null})"), false, ""},
      {"list without data", FakeReply::json(200, R"({"code":0})"), true, "decode data: unexpected end of JSON input"},
      {"list", FakeReply::json(200, R"({"code":0,"data":{"total":2,"items":[]}})"), true, ""},
  };
  // Both actions answer with the case's reply.
  auto mu = std::make_shared<std::mutex>();
  // Shared between this test and the handler, which is registered for both routes; changing the
  // pointed-to reply changes what both of them answer.
  auto current = std::make_shared<FakeReply>();
  auto answer = [mu, current](const malvoss::testing::RecordedRequest&) {
    std::lock_guard lock(*mu);
    return *current;
  };
  fake.on("POST /v1/ListProjects", answer);
  fake.on("POST /v1/GetProject", answer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The lock must be released before the request is sent. The handler takes the same mutex, so
      // holding it across the call would leave the client waiting for an answer that cannot be
      // produced.
      std::lock_guard lock(*mu);
      *current = c.reply;
    }
    if (c.list) {
      auto r = list_projects(Context::background(), at(fake), {});
      if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->value.total, 2);
      } else {
        EXPECT_TRUE(error_text(r).starts_with(c.error)) << error_text(r);
      }
      continue;
    }
    // The answer is decoded as a ProjectList although the action is GetProject, so that
    // "total":"many" meets a numeric field and fails to decode.
    auto r = do_post_request<ProjectList>(Context::background(), at(fake), "GetProject", {}, boost::json::object{});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->value.total, 0);
      // Null data and absent data look alike to the caller: a total of 0 and an empty raw text.
      EXPECT_EQ(r->raw, "");
    } else {
      EXPECT_TRUE(error_text(r).starts_with(c.error)) << error_text(r);
    }
  }

  // DeleteAutomation never decodes its data.
  fake.on("POST /v1/DeleteAutomation", FakeReply::json(200, R"({"code":0,"data":"gone"})"));
  // The data is a string where an object might be expected, and the call must still succeed.
  EXPECT_TRUE(delete_automation(Context::background(), at(fake), "a1"));

  // No server, and an address that makes no URL.
  const std::string closed = "127.0.0.1:1";
  // Expects nothing to listen on port 1. The prefix covers method and URL; the system's reason
  // after it is not compared.
  auto refused = get_project(Context::background(), Endpoint{.server_addr = closed}, "p");
  EXPECT_TRUE(error_text(refused).starts_with("send request: Post \"http://127.0.0.1:1/v1/GetProject\": "))
      << error_text(refused);
  // The space in the host makes building the request fail, so the prefix differs from that of a
  // failed send.
  auto bad = get_project(Context::background(), Endpoint{.server_addr = "a b:1"}, "p");
  EXPECT_TRUE(error_text(bad).starts_with("create request: ")) << error_text(bad);
  // Cancelling the context aborts the call.
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  // Cancelled before the call while the fake server is up, so only the context can cause the
  // failure. The error must still match ErrCanceled underneath its "send request: " prefix.
  cancel();
  auto cancelled = get_project(ctx, at(fake), "p");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(platform::ErrCanceled)) << cancelled.error().message();
  EXPECT_TRUE(cancelled.error().message().starts_with("send request: ")) << cancelled.error().message();
}

// Compares whole targets, which fixes the order of the parameters too. Keyword, kind and status
// are sent even when empty; limit and offset appear only when they are not 0.
TEST(ClientTransport, OrganizationPluginsQuery) {
  using service::plugin::ListPluginsRequest;
  struct Case {
    const char* name;
    std::optional<ListPluginsRequest> req;
    std::string target;
  };
  ListPluginsRequest skill;
  skill.kind = "skill";
  ListPluginsRequest paged;
  // The outer spaces are trimmed and the inner one is encoded, giving keyword=git+hub.
  paged.keyword = " git hub ";
  paged.status = "active";
  paged.offset = 20;
  paged.limit = 5;
  // These three members are set only to show that they stay out of the query.
  paged.category = "dev";
  paged.relation = "mine";
  paged.exclude_marketplace_based = true;
  const std::vector<Case> cases = {
      {"none", std::nullopt, "/v1/plugins"},
      {"kind only; no offset or limit at 0", skill, "/v1/plugins?keyword=&kind=skill&status="},
      {"trimmed, paged, unsent members left out", paged, "/v1/plugins?keyword=git+hub&kind=&limit=5&offset=20&status=active"},
  };
  FakeHttpServer fake;
  fake.on("GET /v1/plugins", FakeReply::json(200, R"({"code":0,"data":{"total":0}})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, requests of earlier cases would remain and index 0 would not be the current
    // one.
    fake.clear_requests();
    // A null pointer stands for no filter at all and gives a target without a query string.
    ASSERT_TRUE(list_organization_plugins(Context::background(), at(fake), c.req ? &*c.req : nullptr));
    ASSERT_EQ(fake.request_count(), 1u);
    EXPECT_EQ(fake.requests()[0].target, c.target);
  }
}

// The display name comes first, then the login, then an empty string.
TEST(ClientTransport, ResolveUserNameFallbacks) {
  FakeHttpServer fake;
  // Matching on the exact body also checks how the uin is sent; a body that differs falls through
  // to the "member not found" answer.
  fake.on("POST /v1/GetOrgMember", [](const malvoss::testing::RecordedRequest& r) {
    if (r.body == R"({"uin":1})") return FakeReply::json(200, R"({"code":0,"data":{"user_name":"Ann","user_login":"ann"}})");
    if (r.body == R"({"uin":2})") return FakeReply::json(200, R"({"code":0,"data":{"user_name":"","user_login":"bob"}})");
    return FakeReply::json(200, R"({"code":40401,"message":"member not found"})");
  });
  EXPECT_EQ(resolve_user_name(Context::background(), at(fake), 1), "Ann");
  EXPECT_EQ(resolve_user_name(Context::background(), at(fake), 2), "bob");
  // A failed lookup gives an empty name and not an error, so callers can go on without one.
  EXPECT_EQ(resolve_user_name(Context::background(), at(fake), 3), "");
}

}  // namespace
}  // namespace malvoss::cli
