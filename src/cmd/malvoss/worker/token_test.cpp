/*
 * Trades a bootstrap token for a worker auth token against a local fake HTTP server: first as
 * single requests, then with retries, then through the step that fills a worker's configuration.
 * Retries run on a second thread over a manual clock, so ten minutes of waiting pass without real
 * delay. The test thread learns each wait from the logged warning, moves the clock by it, and
 * joins the thread before reading the result. The helpers that shorten a response body and build
 * the endpoint are called directly.
 */
#include "cmd/malvoss/worker/token.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/base/clock.hpp"
#include "platform/time/duration.hpp"
#include "testing/fake_http.hpp"
#include "testing/log_capture.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::cmd::worker {
namespace {

using malvoss::testing::FakeHttpServer;
using malvoss::testing::FakeReply;
using platform::Context;
using namespace std::chrono_literals;

constexpr const char* kRoute = "POST /v1/workers/token";

// Pastes the token into the success envelope without JSON escaping, so it must hold no quotes or
// backslashes.
FakeReply token_answer(const std::string& token) {
  return FakeReply::json(200, R"({"code":0,"message":"ok","data":{"auth_token":")" + token +
                                  R"(","expired_at":0,"token_type":"worker"}})");
}

// The exchange on a manual clock: each announced wait is read from its warning and the clock
// moved by exactly that much, so the test sees every wait the exchange chose.
struct Exchange {
  platform::ManualClock clock;
  TokenExchangeOptions opts;
  malvoss::testing::CapturedLogs logs{core::logs::Level::Warn};
  std::vector<std::string> waits;

  // `opts` holds the address of this object's own `clock`, so a copied Exchange would still point
  // at the first one's clock.
  Exchange() { opts.clock = &clock; }

  // Runs until the exchange ends, or, with `cancel_after_first_wait`, cancels it at its first wait.
  platform::Result<std::string> run(const std::string& addr, bool cancel_after_first_wait = false) {
    auto [ctx, cancel] = platform::with_cancel(Context::background());
    std::optional<platform::Result<std::string>> out;
    std::atomic<bool> done{false};
    // The thread writes `out` and then sets `done`. The loop below watches only `done`, and `out`
    // is read after the join.
    std::thread t([&, c = ctx] {
      out = request_worker_auth_token_with_retry(c, addr, " boot-token \n", 1, 2, opts);
      done = true;
    });
    while (!done) {
      // With no wait pending, a request may still be under way, so poll briefly in real time. Once
      // a wait is pending its warning must already be logged, because the newest warning is taken
      // to describe it.
      if (clock.pending() == 0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      const auto warnings = logs.messages("WARN");
      const std::string& last = warnings.back();
      // "retrying in " is 12 characters long, so "...; retrying in 1s" yields "1s". Searching from
      // the end keeps a server's error text, which comes earlier in the message, from being
      // mistaken for it.
      const std::string wait = last.substr(last.rfind("retrying in ") + 12);
      waits.push_back(wait);
      if (cancel_after_first_wait) {
        // The clock isn't moved here, so only the cancellation can end the wait.
        cancel();
        break;
      }
      clock.advance(*platform::parse_duration(wait));
    }
    t.join();
    return *out;
  }
};

// The trailing slash on the address and the blanks and newline around the bootstrap token must be
// gone by the time the request is sent.
TEST(WorkerToken, OneRequestOnTheWire) {
  FakeHttpServer fake;
  fake.on(kRoute, token_answer("tok-1"));
  auto token = request_worker_auth_token(Context::background(), fake.url() + "/", " boot-token \n", 1, 2);
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, "tok-1");
  ASSERT_EQ(fake.request_count(), 1u);
  const auto r = fake.requests()[0];
  EXPECT_EQ(r.path, "/v1/workers/token");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("X-Worker-Bootstrap-Token"), "boot-token");
  EXPECT_EQ(r.body, R"({"org_id":1,"worker_id":2})");
}

// Which failures are retried: the retried ones leave the exchange waiting 1 s, the others end it
// at once with their text.
TEST(WorkerToken, RetriesOnlyWhatMayPass) {
  const auto refused_port = *malvoss::testing::free_port();
  // 401 and 403 are retried like refused connections and 5xx answers, while 400 and 404 end the
  // exchange. A 200 isn't enough by itself: a nonzero `code`, a blank token or a body that isn't
  // JSON also fails at once.
  const struct {
    const char* name;
    std::optional<FakeReply> reply;  // none: nothing listens
    bool retried;
    std::string text;  // the error's text, or its beginning ("…" at the end)
  } cases[] = {
      {"refused", std::nullopt, true, ""},
      {"401", FakeReply::text(401, "bad token"), true, ""},
      {"403", FakeReply::text(403, ""), true, ""},
      {"500", FakeReply::text(500, "boom"), true, ""},
      {"503", FakeReply::text(503, "not ready"), true, ""},
      {"400", FakeReply::text(400, "bad\nrequest"), false, "worker token request failed with status 400: bad request"},
      {"404", FakeReply::text(404, ""), false, "worker token request failed with status 404"},
      {"business", FakeReply::json(200, R"({"code":40001,"message":"token already used","data":{}})"), false,
       "worker token request failed: token already used"},
      {"no token", token_answer(" "), false,
       "worker token request failed: worker token response missing auth_token"},
      {"not json", FakeReply::text(200, "<html>"), false, "decode worker token response: …"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeHttpServer fake;
    std::string addr = "127.0.0.1:" + std::to_string(refused_port);
    if (tc.reply) {
      fake.on(kRoute, *tc.reply);
      addr = fake.url();
    }
    Exchange ex;
    auto out = ex.run(addr, /*cancel_after_first_wait=*/true);
    ASSERT_FALSE(out);
    if (tc.retried) {
      // Cancelling replaces the failure's own text with the abort message, which is why retried
      // cases leave `text` empty.
      EXPECT_EQ(ex.waits, std::vector<std::string>{"1s"});
      EXPECT_EQ(out.error().message(), "worker bootstrap token retry aborted: context canceled");
      EXPECT_TRUE(out.error().is(platform::ErrCanceled));
    } else {
      EXPECT_TRUE(ex.waits.empty());
      if (tc.text.ends_with("…")) {
        // The "…" marker takes three bytes in UTF-8, so dropping three leaves the prefix to
        // compare.
        EXPECT_TRUE(out.error().message().starts_with(tc.text.substr(0, tc.text.size() - 3))) << out.error().message();
      } else {
        EXPECT_EQ(out.error().message(), tc.text);
      }
      if (tc.reply) EXPECT_EQ(fake.request_count(), 1u);
    }
  }
}

// The error of a single request carries a WorkerTokenError with the HTTP status. A refused
// connection has no answer, which shows as status 0.
TEST(WorkerToken, TextOfARetriedStatusAndARefusal) {
  FakeHttpServer fake;
  fake.on(kRoute, FakeReply::text(401, "bad token"));
  auto out = request_worker_auth_token(Context::background(), fake.url(), "b", 1, 2);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "worker token request failed with status 401: bad token");
  const auto* te = out.error().own_as<WorkerTokenError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->status_code, 401);
  EXPECT_TRUE(te->retryable());

  auto refused = request_worker_auth_token(Context::background(),
                                           "127.0.0.1:" + std::to_string(*malvoss::testing::free_port()), "b", 1, 2);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("worker token request failed: ")) << refused.error().message();
  ASSERT_NE(refused.error().own_as<WorkerTokenError>(), nullptr);
  EXPECT_EQ(refused.error().own_as<WorkerTokenError>()->status_code, 0);
}

// Seven 503 answers give seven waits. They double from 1 s until the sixth, which would be 32 s
// and is held at 30 s. The eighth request gets the token.
TEST(WorkerToken, WaitsDoubleToThirtySecondsThenSucceed) {
  FakeHttpServer fake;
  std::vector<FakeReply> replies(7, FakeReply::text(503, "starting"));
  replies.push_back(token_answer("tok-late"));
  fake.on(kRoute, replies);
  Exchange ex;
  auto out = ex.run(fake.url());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "tok-late");
  EXPECT_EQ(ex.waits, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "30s", "30s"}));
  EXPECT_EQ(fake.request_count(), 8u);
  const auto warnings = ex.logs.messages("WARN");
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0],
            "worker bootstrap token not accepted (attempt 1): worker token request failed with status 503: starting; "
            "retrying in 1s");
}

// The budget is 600 s. The first five waits take 1+2+4+8+16 = 31 s, eighteen waits of 30 s bring
// that to 571 s, and the last is cut to the remaining 29 s. That makes 24 waits and 25 requests.
TEST(WorkerToken, GivesUpWhenTheBudgetIsSpent) {
  FakeHttpServer fake;
  fake.on(kRoute, FakeReply::text(401, "unknown bootstrap token"));
  Exchange ex;
  auto out = ex.run(fake.url());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "worker bootstrap token rejected after 10m0s of retries: worker token request failed with status 401: "
            "unknown bootstrap token");
  EXPECT_EQ(fake.request_count(), 25u);
  ASSERT_FALSE(ex.waits.empty());
  EXPECT_EQ(ex.waits.back(), "29s");  // cut so that the last attempt starts at the deadline
}

// The body is 2 << 20 = 2,097,152 bytes, twice the limit, so it fails while being read.
TEST(WorkerToken, AnswerOverTheCapIsAClearError) {
  FakeHttpServer fake;
  fake.on(kRoute, FakeReply::text(200, std::string(2 << 20, 'x')));
  auto out = request_worker_auth_token(Context::background(), fake.url(), "b", 1, 2);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "worker token request failed: read worker token response: http: response body too large (limit "
            "1048576 bytes)");
}

TEST(WorkerToken, BodyCut) {
  std::string long_body;
  for (int i = 0; i < 100; ++i) long_body += "line " + std::to_string(i % 10) + "xyz\n";  // 1,000 characters
  ASSERT_EQ(long_body.size(), 1000u);
  // 300 characters are kept and three dots added. Each 10-character line ends in a newline that
  // becomes a space, so the cut falls just after such a space, which stays in front of the dots.
  const std::string cut = truncate_token_response_body(long_body);
  EXPECT_EQ(cut.size(), 303u);
  EXPECT_TRUE(cut.ends_with("..."));
  EXPECT_EQ(cut.find('\n'), std::string::npos);
  EXPECT_EQ(cut.substr(0, 20), "line 0xyz line 1xyz ");

  // Runs of whitespace, the no-break space included, shrink to one space and the ends are trimmed.
  // The limit counts characters, not bytes: of 301 two-byte letters 300 are kept, which is 600
  // bytes before the dots.
  const struct {
    std::string in, want;
  } cases[] = {
      {"  a \r\n\t b\u00a0c  ", "a b c"},
      {std::string(300, 'z'), std::string(300, 'z')},
      {[] {
         std::string s;
         for (int i = 0; i < 301; ++i) s += "\u00e9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "\u00e9";
         return s + "...";
       }()},
  };
  for (const auto& tc : cases) EXPECT_EQ(truncate_token_response_body(tc.in), tc.want) << tc.in;
}

TEST(WorkerToken, Endpoint) {
  const struct {
    const char* addr;
    const char* want;
  } cases[] = {
      {"https://api.example.com//", "https://api.example.com/v1/workers/token"},
      {" http://10.0.0.5:8080/ ", "http://10.0.0.5:8080/v1/workers/token"},
      {"api:8080", "http://api:8080/v1/workers/token"},
  };
  for (const auto& tc : cases) EXPECT_EQ(worker_token_endpoint(tc.addr), tc.want) << tc.addr;
}

// A token already present, or no bootstrap token, is a success that sends nothing, as the zero
// count confirms. When an exchange is needed, a missing server address is an error, and so is a
// null configuration. The last case sends one request and stores its token in the record.
TEST(WorkerToken, EnsureFillsTheTokenOnlyWhenNeeded) {
  FakeHttpServer fake;
  fake.on(kRoute, token_answer("tok-2"));
  const Context bg = Context::background();

  config::WorkerConfig configured{.org_id = 1, .worker_id = 2, .server_addr = fake.url(), .auth_token = "given",
                                  .bootstrap_token = "boot"};
  ASSERT_TRUE(ensure_worker_auth_token(bg, &configured));
  EXPECT_EQ(configured.auth_token, "given");

  config::WorkerConfig no_bootstrap{.org_id = 1, .worker_id = 2, .server_addr = fake.url()};
  ASSERT_TRUE(ensure_worker_auth_token(bg, &no_bootstrap));
  EXPECT_EQ(no_bootstrap.auth_token, "");
  EXPECT_EQ(fake.request_count(), 0u);

  config::WorkerConfig no_server{.org_id = 1, .worker_id = 2, .bootstrap_token = "boot"};
  auto st = ensure_worker_auth_token(bg, &no_server);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "worker.server_addr is required to request auth token");
  EXPECT_EQ(ensure_worker_auth_token(bg, nullptr).error().message(), "config is required");

  config::WorkerConfig exchange{.org_id = 1, .worker_id = 2, .server_addr = fake.url(), .bootstrap_token = " boot "};
  ASSERT_TRUE(ensure_worker_auth_token(bg, &exchange));
  EXPECT_EQ(exchange.auth_token, "tok-2");
  ASSERT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(fake.requests()[0].header("X-Worker-Bootstrap-Token"), "boot");
}

}  // namespace
}  // namespace malvoss::cmd::worker
