/*
 * Runs the probe and the model test against fake HTTP servers on loopback, then checks their error
 * helpers directly. The main tests are tables: each row sets up an address or a request and gives
 * the expected outcome along with the number of calls, which shows whether a second attempt was
 * made. Requests pass through the outbound guard, with loopback allowed except where refusal is
 * the point. The manager has no database, so the cases cover unsaved configurations only.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "chatflow/guard.hpp"
#include "chatflow/model.hpp"
#include "llm/manager_db.hpp"
#include "platform/http/outbound_guard.hpp"
#include "testing/fake_http.hpp"
#include "testing/fake_llm.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::llm {
namespace {

using testing::FakeHttpServer;
using testing::FakeLlm;
using testing::FakeReply;
using testing::FakeTurn;

const Context ctx = Context::background();

// Uses EXPECT_TRUE because ASSERT_TRUE returns without a value and does not compile in a function
// that returns one. The fallback to a null guard lets the test go on to report its failure.
platform::http::Client guarded(std::vector<std::string> allowed) {
  auto g = platform::http::OutboundGuard::create(allowed);
  EXPECT_TRUE(g) << g.error().message();
  return chatflow::new_chat_http_client(g ? *g : nullptr);
}

// Loopback fakes are reached through the guard with loopback allowed, as tests configure it.
platform::http::Client loopback_client() { return guarded({"127.0.0.0/8"}); }

// A web page where JSON is expected, as a site gives when the address is not its API. The test
// below expects it to arrive with status 200, so only the content tells that the path is wrong.
FakeReply page() {
  FakeReply r;
  r.headers.emplace_back("Content-Type", "text/html");
  r.body = "<html><body>Welcome to our site</body></html>";
  return r;
}

// The port was free when asked for and nothing here listens on it, so connecting should fail. The
// value 1 only keeps the function going once the expectation above has failed.
std::string closed_port_url() {
  auto port = testing::free_port();
  EXPECT_TRUE(port);
  return fmt::format("http://127.0.0.1:{}", port.value_or(1));
}

TEST(ProbeConnectivity, FindsTheFormThatAnswers) {
  const FakeReply ok = FakeLlm::completion(FakeTurn::say("ok"), "m");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, FakeReply>> routes;
    bool closed = false;
    bool prefer_v1;
    ProbeResult want;
    std::size_t calls;
  };
  // The last two columns are the expected flags and calls. In "only under /v1" the plain form is
  // preferred, gets a 404, and the second call succeeds: {true, false} after 2 calls. When both
  // forms answer, the first success ends the probe after 1. The closed port shows 0 because its
  // calls never reach this server.
  const Case cases[] = {
      {"both forms answer", {{"POST /v1/chat/completions", ok}, {"POST /chat/completions", ok}}, false, true, {true, false}, 1},
      {"only under /v1", {{"POST /v1/chat/completions", ok}}, false, false, {true, false}, 2},
      {"only without /v1", {{"POST /chat/completions", ok}}, false, true, {false, true}, 2},
      {"404 pages", {}, false, true, {false, false}, 2},
      {"HTML pages", {{"POST /v1/chat/completions", page()}, {"POST /chat/completions", page()}}, false, false, {false, false}, 2},
      {"closed port", {}, true, true, {false, false}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer up;
    for (const auto& [pattern, reply] : c.routes) up.on(pattern, reply);
    // The base is given with the whole chat path attached. The routes match only if normalizing
    // cuts it back to the root before each form is built.
    const std::string base = c.closed ? closed_port_url() : up.url() + "/v1/chat/completions";
    auto got = probe_connectivity(ctx, loopback_client(), "openai", "m", "sk-1", base, c.prefer_v1);
    EXPECT_EQ(got.v1_success, c.want.v1_success);
    EXPECT_EQ(got.no_v1_success, c.want.no_v1_success);
    EXPECT_EQ(up.request_count(), c.calls);
    for (const auto& r : up.requests()) {
      EXPECT_EQ(r.header("Authorization"), "Bearer sk-1");
      EXPECT_EQ(FakeLlm::last_user_text(r), "ok");
    }
  }
}

// Unsaved configurations need no database.
ManagerDb no_db_manager(platform::http::Client client) { return ManagerDb(platform::sql::Db{}, std::move(client)); }

// Checks success, message, endpoint, the /v1 flag and the number of calls for requests without id
// or code, the kind that never touches the database.
TEST(TestConnectivity, UnsavedConfigurations) {
  FakeHttpServer up;
  up.on("POST /v1/chat/completions", FakeLlm::completion(FakeTurn::say("  ok  "), "m"));
  // This route would answer an anthropic call in the /v1 form. The anthropic case still has to end
  // with a 404 after one call, which shows that no second attempt is made for that provider.
  up.on("POST /v1/messages", FakeLlm::anthropic_message(FakeTurn::say("hi"), "m"));
  FakeHttpServer blank;
  blank.on("POST /chat/completions", FakeLlm::completion(FakeTurn::say(" \n "), "m"));
  FakeHttpServer html;
  html.on("POST /chat/completions", page());
  html.on("POST /v1/chat/completions", page());
  FakeLlm gemini;
  const std::string closed = closed_port_url();

  struct Case {
    std::string name;
    TestRequest req;
    FakeHttpServer* server;
    bool success;
    std::string message;  // exact, or a part of it with `contains`
    bool contains;
    std::string endpoint;
    bool has_v1;
    std::size_t calls;
  };
  // Carries the plain form's address. Both forms return a page, so an exact match of the message
  // proves that the first attempt's error is the one kept.
  const chatflow::UpstreamNotJSONError html_error{.url = html.url() + "/chat/completions",
                                                  .status_code = 200,
                                                  .content_type = "text/html",
                                                  .snippet = page().body};
  // In the first row the padded base is trimmed and loses its "/v1", and an unsaved model starts
  // with the flag false. So the plain form is tried first and gets a 404, then "/v1" answers:
  // endpoint with "/v1", flag true, 2 calls. "OpenAI" is refused while the chat model is being
  // created, before any call, and that error is no reason for a second attempt.
  const Case cases[] = {
      {"openai: a 404 without /v1 leads to /v1",
       {.provider = "openai", .model = "m", .base_url = " " + up.url() + "/v1 ", .api_key = " sk-1 "},
       &up, true, "ok", false, up.url() + "/v1", true, 2},
      {"anthropic makes no second attempt",
       {.provider = "anthropic", .model = "m", .base_url = up.url(), .api_key = "sk-1"},
       &up, false, "status 404", true, up.url(), false, 1},
      {"capital letters are no provider",
       {.provider = "OpenAI", .model = "m", .base_url = up.url(), .api_key = "sk-1"},
       &up, false, R"(llm provider "OpenAI" is not supported)", false, up.url(), false, 0},
      {"a blank reply", {.model = "m", .base_url = blank.url(), .api_key = "k"},
       &blank, true, "model call succeeded", false, blank.url(), false, 1},
      {"an HTML page gives the page's own error", {.provider = "custom", .model = "m", .base_url = html.url(), .api_key = "k"},
       &html, false, html_error.message(), false, html.url(), false, 2},
      {"a closed port", {.provider = "openai", .model = "m", .base_url = closed, .api_key = "k"},
       nullptr, false, "Couldn't connect to server", true, closed, false, 0},
      {"gemini on its own route", {.provider = "gemini", .model = "fake-model", .base_url = gemini.root_url(), .api_key = "g"},
       &gemini.http(), true, "ok", false, gemini.root_url(), false, 1},
  };
  auto manager = no_db_manager(loopback_client());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several rows share the server `up`, so the log is emptied to make the count belong to this
    // row alone.
    if (c.server) c.server->clear_requests();
    auto got = manager.test_connectivity(ctx, 7, c.req);
    // Holds for the failing rows as well: a failed call comes back as a TestResult, not as an
    // error.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->success, c.success);
    if (c.contains) {
      EXPECT_NE(got->message.find(c.message), std::string::npos) << got->message;
    } else {
      EXPECT_EQ(got->message, c.message);
    }
    EXPECT_EQ(got->endpoint, c.endpoint);
    EXPECT_EQ(got->base_url_has_v1, c.has_v1);
    if (c.server) {
      EXPECT_EQ(c.server->request_count(), c.calls);
    }
  }
  // These logs survive the loop because gemini and blank each serve a single row, so nothing
  // cleared them afterwards.
  ASSERT_EQ(gemini.llm_requests().size(), 1u);
  EXPECT_EQ(gemini.llm_requests()[0].path, "/v1beta/models/fake-model:generateContent");
  EXPECT_EQ(gemini.llm_requests()[0].header("x-goog-api-key"), "g");
  ASSERT_EQ(blank.requests().size(), 1u);
  EXPECT_EQ(FakeLlm::last_user_text(blank.requests()[0]), "Reply with only: ok");
  EXPECT_NE(blank.requests()[0].body.find("You are testing Tovrin LLM connectivity. Reply with only: ok"),
            std::string::npos);

  // Each request lacks one thing only. The base " / " is not blank after trimming, but it is once
  // normalized.
  const std::pair<TestRequest, std::string> refusals[] = {
      {{.model = "m", .base_url = " / ", .api_key = "k"}, "base_url is required"},
      {{.model = "m", .base_url = up.url(), .api_key = " "}, "api_key is required"},
      {{.model = " ", .base_url = up.url(), .api_key = "k"}, "model is required"},
  };
  for (const auto& [req, text] : refusals) {
    auto got = manager.test_connectivity(ctx, 7, req);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), text);
  }
}

// Covers loopback as an address and as a name, a private address and a link-local one. With
// nothing allowed, the refusal shows up as a failed test whose message says so, not as an error
// Result.
TEST(TestConnectivity, GuardRefusesInternalAddressesUnlessAllowed) {
  FakeLlm llm;
  const auto port = llm.http().port();
  auto refusing = no_db_manager(chatflow::new_chat_http_client(*platform::http::OutboundGuard::create({})));
  for (const auto& base : {fmt::format("http://127.0.0.1:{}", port), fmt::format("http://localhost:{}", port),
                           std::string("http://10.0.0.1"), std::string("http://169.254.169.254")}) {
    SCOPED_TRACE(base);
    auto got = refusing.test_connectivity(ctx, 7, {.provider = "openai", .model = "m", .base_url = base, .api_key = "k"});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->success);
    EXPECT_NE(got->message.find("address not allowed"), std::string::npos) << got->message;
    // The probe of create and update sees the same failed connection.
    auto probed = probe_connectivity(ctx, chatflow::new_chat_http_client(*platform::http::OutboundGuard::create({})),
                                     "openai", "m", "k", base, true);
    EXPECT_FALSE(probed.v1_success || probed.no_v1_success);
  }
  // The fake server was listening all along, so a count of 0 proves that the two loopback
  // addresses were stopped before a request went out.
  EXPECT_EQ(llm.http().request_count(), 0u);

  auto allowing = no_db_manager(loopback_client());
  for (const auto& base : {fmt::format("http://127.0.0.1:{}/v1", port), fmt::format("http://localhost:{}/v1", port)}) {
    SCOPED_TRACE(base);
    auto got = allowing.test_connectivity(ctx, 7, {.model = "fake-model", .base_url = base, .api_key = "k"});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->success) << got->message;
  }
  // Each test: the plain form 404s first, then "/v1" answers.
  EXPECT_EQ(llm.http().request_count(), 4u);
  // Two of the four requests were the 404s, so only two count as chat requests.
  EXPECT_EQ(llm.chat_requests().size(), 2u);
}

TEST(TestConnectivity, EndpointPathErrors) {
  // Covers the typed page error bare and wrapped, then the two wordings that are matched as text.
  // The last two rows are failures that another path would not cure.
  const std::pair<platform::Error, bool> cases[] = {
      {chatflow::upstream_not_json({.url = "http://x/", .status_code = 200}), true},
      {platform::wrap(chatflow::upstream_not_json({}), "generate"), true},
      {platform::Error::make("invalid character '<' looking for beginning of value"), true},
      {platform::Error::make("openai chat completions: status 404: not found"), true},
      {platform::Error::make("openai chat completions: status 401: bad key"), false},
      {platform::Error::make("context deadline exceeded"), false},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(is_endpoint_path_error(err), want) << err.message();
  auto wrapped = platform::wrap(chatflow::upstream_not_json({.url = "http://x/", .status_code = 502}), "run flow");
  // The cause is the page error itself, so the expected text has no "run flow" in it.
  EXPECT_EQ(connectivity_error_message(wrapped), wrapped.causes()[0].message());
  EXPECT_EQ(connectivity_error_message(platform::Error::make("plain")), "plain");
  for (std::string_view p : {"ark", " Qwen ", "custom", "GEMINI", "openai", "deepseek", "openrouter"})
    EXPECT_TRUE(supports_v1_prefix_switch(p)) << p;
  for (std::string_view p : {"anthropic", "", "azure"}) EXPECT_FALSE(supports_v1_prefix_switch(p)) << p;
}

}  // namespace
}  // namespace malvoss::llm
