/*
 * Exercises the Gitea client and the two set-up steps against a fake HTTP server, with time under
 * the tests' control. A Rig ties the three parts together: the server, a clock that lets retry
 * pauses pass at once and holds call deadlines back, and a client built on both. A test registers
 * replies, runs the call, then checks the recorded requests, the recorded pauses and the error
 * text. Where a reply stalls, the call blocks its thread, so another thread waits until the server
 * has seen the request before it expires a deadline or cancels.
 */
#include "infra/git/gitea.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/text/encoding.hpp"
#include "testing/fake_http.hpp"
#include "testing/log_capture.hpp"

namespace malvoss::infra::git {
namespace {

using namespace std::chrono_literals;
using malvoss::testing::Fault;
using malvoss::testing::FakeHttpServer;
using malvoss::testing::FakeReply;
using malvoss::testing::RecordedRequest;

// Distinctive enough to search for: the retry test looks for this text in error messages and
// captured logs and expects not to find it.
constexpr std::string_view kToken = "tok-s3cret-value";

// Retry pauses (under a second) fire at once on a thread of their own and are recorded; call
// deadlines (25 s) fire only when the test expires them.
class PauseClock final : public platform::Clock {
 public:
  // Pause callbacks run on these threads, and destroying a joinable std::thread ends the process,
  // so they are joined first. No after() call may still be running by then, because the list is
  // read here without the lock.
  ~PauseClock() override {
    for (auto& t : threads_) t.join();
  }
  // Time stands still, so a deadline passes through its timer's callback and not because a later
  // reading of now() exceeds it.
  platform::TimePoint now() const override { return platform::TimePoint{}; }
  // Sorts timers by length: 200 ms and 400 ms count as pauses and fire at once, while 25 s is
  // stored until expire_first(). A new timer length that a test uses must fall on the right side
  // of the one-second line.
  std::shared_ptr<platform::Timer> after(platform::Duration d, std::function<void()> fn) override {
    auto t = std::make_shared<Pending>();
    t->fn = std::move(fn);
    std::lock_guard lk(mu_);
    if (d < 1s) {
      pauses_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      // The callback runs on another thread because after() still holds mu_ here; run in place, a
      // callback that called back into this clock would deadlock. The thread keeps its own
      // reference to the timer, so the caller may drop the returned one.
      threads_.emplace_back([t] { t->fire(); });
    } else {
      deadlines_.push_back(t);
    }
    return t;
  }
  std::vector<std::chrono::milliseconds> pauses() const {
    std::lock_guard lk(mu_);
    return pauses_;
  }
  // Fires the oldest deadline still armed.
  void expire_first() {
    // The timer is picked under the lock but fired after it is released, so that the callback may
    // use the clock. Timers that were stopped or have already fired are skipped, which is why
    // repeated calls move on from one attempt's deadline to the next. With nothing armed the call
    // does nothing.
    std::shared_ptr<Pending> t;
    {
      std::lock_guard lk(mu_);
      for (auto& d : deadlines_) {
        if (d->armed()) {
          t = d;
          break;
        }
      }
    }
    if (t) t->fire();
  }

 private:
  // A non-empty fn is the whole state: armed while it is set, spent once stop() or fire() has
  // taken it.
  struct Pending final : platform::Timer {
    std::mutex mu;
    std::function<void()> fn;
    bool armed() {
      std::lock_guard lk(mu);
      return static_cast<bool>(fn);
    }
    // Returns true only when it prevented the callback; after a fire or an earlier stop it returns
    // false.
    bool stop() override {
      std::lock_guard lk(mu);
      const bool was = static_cast<bool>(fn);
      fn = nullptr;
      return was;
    }
    // Swapping fn out under the lock lets just one of several racing fire() and stop() calls get
    // it, so the callback runs at most once. It runs without the lock, so it may call stop() on
    // its own timer.
    void fire() {
      std::function<void()> f;
      {
        std::lock_guard lk(mu);
        f.swap(fn);
      }
      if (f) f();
    }
  };
  // Guards the lists while tests read them and calls on other threads add to them; mutable because
  // pauses() is const. Where both locks are held, this one is taken before a timer's own mu.
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::vector<std::shared_ptr<Pending>> deadlines_;
  std::vector<std::thread> threads_;
};

// Finds the expected file beside this source through __FILE__, so a relative compile path depends
// on the working directory. Binary mode keeps line endings as they are for a byte-for-byte
// comparison.
std::string golden_gitignore() {
  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "testdata/gitignore.golden", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Strings come back without quotes, other values as JSON text. A body that is not a JSON object,
// or lacks the key, throws and so fails the test.
std::string field(const RecordedRequest& r, std::string_view key) {
  const auto v = boost::json::parse(r.body).as_object().at(key);
  return v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v);
}

// Member order matters: the client is destroyed first, then the clock it points to, which joins
// its threads, and the server last.
struct Rig {
  FakeHttpServer fake;
  PauseClock clock;
  std::shared_ptr<const Client> client;
  Rig() {
    // The added slash makes each test that uses a Rig also check that a trailing "/" on the
    // endpoint is dropped; the exact request paths would otherwise not match.
    auto c = new_client(ClientOptions{fake.url() + "/", std::string(kToken), &clock});
    EXPECT_TRUE(c) << c.error().message();
    client = *c;
  }
};

// Both flags differ from their default of false, so a field left out of the request body shows up
// in the comparison.
const CreateRepoOption kOpt{"env-7-prj_abc", "Notes", true, true};

TEST(GiteaClient, CreateSendsTheOptionsAndTheTokenAndReadsTheRepository) {
  Rig rig;
  rig.fake.on("POST /api/v1/user/repos", FakeReply::json(201, R"({"id":41,"full_name":"bot/env-7-prj_abc"})"));
  auto repo = create_repo_with_retry(platform::Context::background(), rig.client.get(), kOpt);
  ASSERT_TRUE(repo) << repo.error().message();
  EXPECT_EQ(repo->id, 41);
  EXPECT_EQ(repo->full_name, "bot/env-7-prj_abc");
  const auto reqs = rig.fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "token tok-s3cret-value");
  // Both sides are parsed before comparing, so key order and spacing in the body do not matter.
  EXPECT_EQ(boost::json::parse(reqs[0].body),
            boost::json::parse(R"({"name":"env-7-prj_abc","description":"Notes","private":true,"auto_init":true})"));
}

TEST(GiteaClient, RefusalsEndAfterOneAttempt) {
  // Two statuses within the 400 to 499 range that stops the retries. The empty pause list shows
  // that the call gave up before sleeping, not after.
  for (int status : {404, 422}) {
    SCOPED_TRACE(status);
    Rig rig;
    rig.fake.on("POST /api/v1/user/repos", FakeReply::json(status, R"({"message":"name is invalid"})"));
    auto repo = create_repo_with_retry(platform::Context::background(), rig.client.get(), kOpt);
    ASSERT_FALSE(repo);
    EXPECT_EQ(repo.error().message(),
              fmt::format("create gitea repo env-7-prj_abc: gitea: status {}: name is invalid", status));
    EXPECT_EQ(rig.fake.request_count(), 1u);
    EXPECT_TRUE(rig.clock.pauses().empty());
  }
}

TEST(GiteaClient, FailuresOtherThanRefusalsTakeThreeAttempts) {
  struct Case {
    const char* name;
    FakeReply reply;
    bool stall;
  };
  // One case per way to fail: a 5xx reply, a broken connection without a reply, and a reply that
  // never comes. Only the last needs its deadlines expired by hand.
  const std::vector<Case> cases = {
      {"server error", FakeReply::json(500, R"({"message":"boom"})"), false},
      {"connection reset", FakeReply::json(200, "{}").with_fault(Fault::reset), false},
      {"stall past the deadline", FakeReply::json(201, R"({"id":1,"full_name":"a/b"})").with_fault(Fault::stall), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    malvoss::testing::CapturedLogs logs(core::logs::Level::Warn);
    Rig rig;
    rig.fake.on("POST /api/v1/user/repos", c.reply);
    std::jthread expirer;
    if (c.stall) {
      // Each round waits for the next request before expiring a deadline. The attempt's timer is
      // armed before its request is sent, so once request i has arrived, the oldest armed deadline
      // is the one of attempt i.
      expirer = std::jthread([&] {
        for (std::size_t i = 1; i <= 3; ++i) {
          if (!rig.fake.wait_for_requests(i)) return;
          rig.clock.expire_first();
        }
      });
    }
    auto repo = create_repo_with_retry(platform::Context::background(), rig.client.get(), kOpt);
    if (expirer.joinable()) expirer.join();
    ASSERT_FALSE(repo);
    EXPECT_TRUE(repo.error().message().starts_with("create gitea repo env-7-prj_abc after 2 retries: "))
        << repo.error().message();
    EXPECT_EQ(rig.fake.request_count(), 3u);
    // Two pauses for three attempts: none before the first, and none after the last.
    EXPECT_EQ(rig.clock.pauses(), (std::vector<std::chrono::milliseconds>{200ms, 400ms}));
    EXPECT_EQ(repo.error().message().find(kToken), std::string::npos);
    EXPECT_EQ(logs.text().find(kToken), std::string::npos);
    EXPECT_NE(logs.text().find("[infra_git] create repo retry attempt 2/2 for env-7-prj_abc: "), std::string::npos);
  }
}

// The request has reached the server when the cancellation comes, so the attempt itself fails
// without a reply. That would normally be retried; the ended context is what stops it, as the
// error text and the empty pause list show.
TEST(GiteaClient, CancelDuringTheFirstAttemptStopsWithoutRetry) {
  Rig rig;
  rig.fake.on("POST /api/v1/user/repos", FakeReply::json(201, "{}").with_fault(Fault::stall));
  auto [ctx, cancel] = platform::with_cancel(platform::Context::background());
  std::jthread canceller([&] {
    if (rig.fake.wait_for_requests(1)) cancel();
  });
  auto repo = create_repo_with_retry(ctx, rig.client.get(), kOpt);
  canceller.join();
  ASSERT_FALSE(repo);
  EXPECT_EQ(repo.error().message(), "create gitea repo env-7-prj_abc: context done: context canceled");
  EXPECT_EQ(rig.fake.request_count(), 1u);
  EXPECT_TRUE(rig.clock.pauses().empty());
}

TEST(GiteaClient, ConcurrentCreationsKeepTheirOwnDeadlines) {
  Rig rig;
  rig.fake.on("POST /api/v1/user/repos", FakeReply::json(201, R"({"id":5,"full_name":"bot/x"})").with_fault(Fault::stall));
  auto first = std::async(std::launch::async, [&] {
    return create_repo_with_retry(platform::Context::background(), rig.client.get(), CreateRepoOption{.name = "first"});
  });
  // The second call starts only once the first is stalled, so the first call's deadline is the
  // older one and expire_first() is sure to pick it.
  ASSERT_TRUE(rig.fake.wait_for_stalled(1));
  auto second = std::async(std::launch::async, [&] {
    return create_repo_with_retry(platform::Context::background(), rig.client.get(), CreateRepoOption{.name = "second"});
  });
  ASSERT_TRUE(rig.fake.wait_for_stalled(2));
  // Only the first call's deadline passes: it retries, the second keeps waiting on its attempt.
  rig.clock.expire_first();
  // Three requests are the two first attempts plus the first call's retry. Only then are the
  // stalled replies released, so both calls can succeed.
  ASSERT_TRUE(rig.fake.wait_for_requests(3));
  ASSERT_TRUE(rig.fake.wait_for_stalled(2));
  rig.fake.release();
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  int first_n = 0, second_n = 0;
  // The name in the body tells whose request it was: two for the call whose deadline passed, one
  // for the other. A deadline shared between calls would have made the second retry as well.
  for (const auto& r : rig.fake.requests()) (field(r, "name") == "first" ? first_n : second_n)++;
  EXPECT_EQ(first_n, 2);
  EXPECT_EQ(second_n, 1);
}

TEST(GiteaClient, InitialCommitSplitsTheFullNameAtTheFirstSlash) {
  struct Case {
    std::string full_name;
    std::string target;  // "" : no request, the error below
    std::string error;
  };
  // In "bot/team/repo" the owner is "bot" and the rest, "team/repo", stays one path segment with
  // its slash escaped as %2F. A name without a slash is refused before anything is sent.
  const std::vector<Case> cases = {
      {"bot/env-7-prj_abc", "/api/v1/repos/bot/env-7-prj_abc/contents/.gitignore", ""},
      {"bot/team/repo", "/api/v1/repos/bot/team%2Frepo/contents/.gitignore", ""},
      {"norepo", "", "invalid repo full name: norepo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full_name);
    Rig rig;
    rig.fake.on("POST /api/v1/repos/{rest...}", FakeReply::json(201, R"({"content":{}})"));
    auto s = init_repo_structure(platform::Context::background(), rig.client.get(), c.full_name);
    if (c.target.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
      EXPECT_EQ(rig.fake.request_count(), 0u);
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    const auto reqs = rig.fake.requests();
    // One request, because the default list holds one file and its first attempt succeeds.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].header("Authorization"), "token tok-s3cret-value");
    EXPECT_EQ(field(reqs[0], "message"), "chore: init .gitignore");
    auto content = platform::base64::Std.decode(field(reqs[0], "content"));
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, golden_gitignore());
  }
}

TEST(GiteaClient, InitialCommitOutlivesTheRequestThatAskedForIt) {
  Rig rig;
  rig.fake.on("POST /api/v1/user/repos", FakeReply::json(201, R"({"id":1,"full_name":"bot/r"})"));
  rig.fake.on("POST /api/v1/repos/{rest...}", FakeReply::json(500, R"({"message":"disk full"})"));
  auto [ctx, cancel] = platform::with_cancel(platform::Context::background());
  // Cancelled before either step runs, so the two can be compared on the same dead context:
  // creation sends nothing, the initial commit still goes out.
  cancel();

  auto repo = create_repo_with_retry(ctx, rig.client.get(), kOpt);
  ASSERT_FALSE(repo);
  EXPECT_TRUE(repo.error().message().starts_with("create gitea repo env-7-prj_abc: context done: "))
      << repo.error().message();
  EXPECT_EQ(rig.fake.request_count(), 0u);

  auto s = init_repo_structure(ctx, rig.client.get(), "bot/r");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "gitea: status 500: disk full");
  EXPECT_EQ(rig.fake.request_count(), 3u);
  // Both pauses belong to the initial commit, since creation stopped without sleeping. The single
  // file's error comes back without a prefix.
  EXPECT_EQ(rig.clock.pauses(), (std::vector<std::chrono::milliseconds>{200ms, 400ms}));
}

TEST(GiteaClient, WithoutAClientAndWithABadEndpoint) {
  EXPECT_EQ(create_repo_with_retry(platform::Context::background(), nullptr, kOpt).error().message(),
            "gitea client is nil");
  EXPECT_EQ(init_repo_structure(platform::Context::background(), nullptr, "a/b").error().message(),
            "gitea client is nil");
  // No text at all, no scheme, a scheme other than http or https, and an IPv6 host with its
  // bracket left open. The accepted endpoint below shows that a base path and an empty token are
  // allowed.
  for (const char* bad : {"", "gitea.local", "ftp://gitea.local", "http://[::1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(new_client(ClientOptions{bad, "t", nullptr}));
  }
  EXPECT_TRUE(new_client(ClientOptions{"https://gitea.example.com/sub", "", nullptr}));
}

TEST(GiteaClient, TheServerMakesItsClientOnlyFromAnEnabledReachableRecentEnoughGitea) {
  FakeHttpServer old_gitea, new_gitea, odd_gitea;
  old_gitea.on("GET /api/v1/version", FakeReply::json(200, R"({"version":"1.10.0"})"));
  new_gitea.on("GET /api/v1/version", FakeReply::json(200, R"({"version":"1.11.0"})"));
  odd_gitea.on("GET /api/v1/version", FakeReply::json(200, R"({"version":"main"})"));
  // A port nothing listens on: the server is unreachable.
  std::string unreachable;
  {
    // The server's port is free again once this block ends; only its address outlives it.
    FakeHttpServer gone;
    unreachable = gone.url();
  }
  struct Case {
    const char* name;
    std::optional<config::GiteaConfig> cfg;
    bool made;
    const char* logged;  // the start of the line's reason; nullptr: no line
  };
  // The "disabled" row points at a server that would be accepted, so only the flag can explain the
  // missing client. The last row must stay last: the header check after the loop reads the newest
  // request of that server.
  const std::vector<Case> cases = {
      {"no section", std::nullopt, false, nullptr},
      {"disabled", config::GiteaConfig{false, new_gitea.url(), "t", "bot"}, false, nullptr},
      {"bad endpoint", config::GiteaConfig{true, "gitea.local", "t", "bot"}, false, "gitea endpoint"},
      {"unreachable", config::GiteaConfig{true, unreachable, "t", "bot"}, false, "check gitea version: "},
      {"1.10.0", config::GiteaConfig{true, old_gitea.url(), "t", "bot"}, false,
       "gitea version 1.10.0 is older than the required 1.11.0"},
      {"no version number", config::GiteaConfig{true, odd_gitea.url(), "t", "bot"}, false, "invalid version"},
      {"1.11.0", config::GiteaConfig{true, new_gitea.url() + "/", "t", "bot"}, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    malvoss::testing::CapturedLogs logs;
    EXPECT_EQ(client_from_config(c.cfg) != nullptr, c.made);
    const std::string text = logs.text();
    if (c.logged) {
      EXPECT_NE(text.find(std::string("create gitea client: ") + c.logged), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("create gitea client"), std::string::npos) << text;
    }
  }
  // The version is asked with the access token.
  const auto reqs = new_gitea.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().header("Authorization"), "token t");
}

TEST(GiteaClient, VersionsCompareByTheirLeadingNumbers) {
  struct Case {
    const char* version;
    bool at_least;
  };
  // Parts compare as numbers: 1.9.99 is below 1.11.0 because 9 < 11, though text order would say
  // otherwise. "1.11" counts as 1.11.0 and "2" as 2.0.0, and in "0.11.0" the first part already
  // decides. Suffixes and surrounding spaces are ignored.
  for (const Case& c : std::vector<Case>{{"1.11.0", true},
                                         {"1.10.9", false},
                                         {"1.11", true},
                                         {"1.9.99", false},
                                         {"v1.21.4", true},
                                         {"1.11.0+dev-123-gabcdef", true},
                                         {"1.22.0-rc1", true},
                                         {"2", true},
                                         {" 1.12.3 ", true},
                                         {"0.11.0", false}}) {
    SCOPED_TRACE(c.version);
    auto r = version_at_least(c.version, kMinServerVersion);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.at_least);
  }
  EXPECT_FALSE(version_at_least("dev", kMinServerVersion));
  EXPECT_FALSE(version_at_least("", kMinServerVersion));
}

}  // namespace
}  // namespace malvoss::infra::git
