/*
 * Runs the pairing and reconnect code against scripted in-memory connections and a clock that
 * moves only when a test advances it, so backoffs of up to 30 s pass without real waiting. Harness
 * ties a FakeDialer, a WaitClock, a temporary directory and a log sink into one Deps. The loop
 * runs on the harness's I/O threads while the test thread releases its waits one by one and reads
 * what was dialed, printed and logged, so the dial list, the wait list and the log each have a
 * mutex. A test queues its dial scripts before it starts the loop, and collects the loop's result
 * before its Harness goes out of scope.
 */
#include "cmd/malvoss/agent_run/agent_run.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <variant>

#include "agentd/credential/credential.hpp"
#include "agentd/opencode/errors.hpp"
#include "agentd/runner/memory_transport.hpp"
#include "agentd/runner/runner.hpp"
#include "platform/async/conc_test_util.hpp"
#include "platform/httpd/websocket.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::cmd::agent_run {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using agentd::runner::MemoryTransport;
using platform::Awaitable;
using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;
namespace pair = agentd::pair;

// `result` is the raw JSON text of the frame's result, placed there unparsed.
agentd::protocol::Frame with_result(std::string type, std::string result) {
  agentd::protocol::Frame f;
  f.type = std::move(type);
  f.result.text = std::move(result);
  return f;
}

// The reason goes into both the message and the typed close payload. The interactive pairing test
// expects the log to show the bare reason, without the "read frame" prefix of the message.
Error closed_with(std::string reason) {
  return Error::with_payload("read frame: websocket: close 4000: " + reason, platform::WebSocketCloseError{4000, reason});
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Scripted dials: each one either fails or opens an in-memory connection prepared by a script.
class FakeDialer {
 public:
  using Script = std::function<void(MemoryTransport&)>;
  // One entry per dial, failed or opened, stamped with the test clock and not with real time.
  struct Dial {
    platform::TimePoint at;
    std::vector<std::pair<std::string, std::string>> header;
    MemoryTransport* conn = nullptr;  // valid while its session or pairing runs
  };

  // Keeps a reference, so the clock has to outlive the dialer; Harness declares its clock first
  // for that reason.
  explicit FakeDialer(platform::Clock& clock) : clock_(clock) {}
  // Scripted outcomes are used up in the order they were queued, one per dial.
  void then_fail(Error e) { push(std::move(e)); }
  void then_open(Script s) { push(std::move(s)); }
  // What every dial does once the script runs out.
  void otherwise(std::variant<Error, Script> v) { fallback_ = std::move(v); }

  // The returned function holds `this`, and its coroutine reads that capture from the closure and
  // not from its own frame. Both the FakeDialer and the stored Dialer must therefore stay alive
  // until the last dial has finished.
  Dialer dialer() {
    return [this](Context, agentd::transport::DialConfig cfg) -> Awaitable<Result<std::unique_ptr<agentd::runner::Transport>>> {
      // The fallback is read before the mutex is taken, so `otherwise` belongs before the start of
      // the loop.
      std::variant<Error, Script> next = fallback_;
      {
        // Held only while the script is popped: record() below locks the same non-recursive mutex
        // and would deadlock inside this block.
        std::lock_guard lk(mu_);
        if (!script_.empty()) {
          next = std::move(script_.front());
          script_.pop_front();
        }
      }
      Dial d{clock_.now(), cfg.header};
      if (auto* e = std::get_if<Error>(&next)) {
        // Refused dials are recorded too, so count() and gaps() cover every attempt.
        record(std::move(d));
        co_return platform::fail(*e);
      }
      auto t = std::make_unique<MemoryTransport>();
      // The script runs before the connection is handed over, so the frames it pushes are already
      // queued when the session starts to read.
      std::get<Script>(next)(*t);
      // Moving the unique_ptr below does not move the transport itself, so this pointer stays good
      // until the new owner destroys it.
      d.conn = t.get();
      // Recorded after the script has run: a test that sees the count go up can rely on what the
      // script wrote, such as a captured connection pointer, because both sides go through the
      // mutex.
      record(std::move(d));
      co_return std::unique_ptr<agentd::runner::Transport>(std::move(t));
    };
  }
  // Returns a copy, so a test can go through it while the loop is still dialing.
  std::vector<Dial> dials() {
    std::lock_guard lk(mu_);
    return dials_;
  }
  std::size_t count() {
    std::lock_guard lk(mu_);
    return dials_.size();
  }

 private:
  void push(std::variant<Error, Script> v) {
    std::lock_guard lk(mu_);
    script_.push_back(std::move(v));
  }
  void record(Dial d) {
    std::lock_guard lk(mu_);
    dials_.push_back(std::move(d));
  }
  platform::Clock& clock_;
  std::mutex mu_;
  std::deque<std::variant<Error, Script>> script_;
  // With nothing scripted, each dial fails with this retryable error; the backoff test relies on
  // it for all its dials.
  std::variant<Error, Script> fallback_ = Error::make("dial tcp 10.0.0.1:8787: connection refused");
  std::vector<Dial> dials_;
};

// A ManualClock that notes every wait other than the heartbeats (10 s session, 15 s pairing):
// those are the loop's backoff waits.
class WaitClock final : public platform::Clock {
 public:
  // The actual time source; WaitClock only adds the list of waits on top of it.
  platform::ManualClock manual;
  platform::TimePoint now() const override { return manual.now(); }
  std::shared_ptr<platform::Timer> after(platform::Duration d, std::function<void()> fn) override {
    // Armed before it is noted: a test that sees the wait may advance the clock at once.
    auto timer = manual.after(d, std::move(fn));
    // The backoff lengths are 1, 2, 4, 8, 16 and 30 s, so leaving out 10 s and 15 s cannot hide
    // one. The two values must match the heartbeat defaults in Deps, or heartbeats would be
    // counted as waits and shift the numbers given to wait_number().
    if (d != 10s && d != 15s) {
      std::lock_guard lk(mu_);
      waits_.push_back(d);
    }
    return timer;
  }
  void advance(platform::Duration d) { manual.advance(d); }
  std::size_t pending() const { return manual.pending(); }
  // Blocks until the loop has started its `n`th wait (from 1), and returns its length.
  platform::Duration wait_number(std::size_t n) {
    // EXPECT and not ASSERT, since ASSERT can only be used in a function that returns void.
    EXPECT_TRUE(platform::testutil::eventually([&] {
      std::lock_guard lk(mu_);
      return waits_.size() >= n;
    })) << "wait " << n << " never started";
    std::lock_guard lk(mu_);
    // A wait that never started gives zero, so finish_wait() then advances by nothing and the
    // vector is not read past its end.
    return waits_.size() >= n ? waits_[n - 1] : platform::Duration{};
  }
  // Lets the `n`th wait run out.
  void finish_wait(std::size_t n) { advance(wait_number(n)); }

 private:
  std::mutex mu_;
  std::vector<platform::Duration> waits_;
};

// The dialer, clock, pool and log are destroyed before `io`, as members go in reverse order, so no
// loop may still be running when the Harness ends. `deps` points into this object.
struct Harness {
  testing::TempDir dir = *testing::TempDir::create("agentrun");
  platform::IoRuntime io{2};
  platform::BlockingPool pool{2};
  WaitClock clock;
  FakeDialer dialer{clock};
  std::ostringstream out;
  std::mutex log_mu;
  std::vector<std::string> logs;
  config::Config cfg;
  Deps deps;

  // The credential variable is cleared first: one inherited from the shell would count as a found
  // credential and change the pairing plan of tests that expect none.
  Harness() {
    ::unsetenv(std::string(kCredentialEnv).c_str());
    cfg.control_plane_url = "ws://127.0.0.1:8787/api/agent/connect";
    cfg.node_name = "laptop";
    cfg.workspace_roots = {"/srv"};
    // With this token and no credential, reconnect() dials with the token instead of pairing
    // interactively.
    cfg.enrollment_token = "enroll-secret";
    // Only the path is set; the file does not exist until a test or the loop saves a credential.
    cfg.credential_file = (dir / "node.credential").string();
    deps.pool = &pool;
    deps.clock = &clock;
    deps.dial = dialer.dialer();
    deps.out = &out;
    // Called from the loop's threads while the test may be reading, hence the lock. The level is
    // dropped; tests look only at the text.
    deps.log = [this](LogLevel, const std::string& line) {
      std::lock_guard lk(log_mu);
      logs.push_back(line);
    };
  }
  std::string all_logs() {
    std::lock_guard lk(log_mu);
    std::string s;
    for (auto& l : logs) s += l + "\n";
    return s;
  }
};

// Whole seconds between neighbouring dials, one fewer than the dials: dials at 0, 13 and 15 s give
// {13, 2}. Fewer than two dials give an empty list.
std::vector<long> gaps(const std::vector<FakeDialer::Dial>& dials) {
  std::vector<long> out;
  for (std::size_t i = 1; i < dials.size(); ++i) {
    out.push_back(std::chrono::duration_cast<std::chrono::seconds>(dials[i].at - dials[i - 1].at).count());
  }
  return out;
}

// Covers the order of precedence: a found credential wins over the token but conflicts with a
// code; without a credential a code comes before the token, and the token before interactive
// pairing. Reset skips the token, and blank codes or tokens count as absent.
TEST(AgentRunTest, PlanPairing) {
  struct Row {
    bool found;
    CredentialSource source;
    std::string code, token;
    bool reset;
    // Either the plan expected or the full text of the error expected.
    std::variant<Plan, std::string> want;
  };
  const std::vector<Row> rows = {
      {true, CredentialSource::File, "", "tok", false, Plan::UseCredential},
      {true, CredentialSource::Env, " ABC12 ", "", false,
       "malvoss-agent: --code given but MALVOSS_NODE_CREDENTIAL is set; unset MALVOSS_NODE_CREDENTIAL and retry"},
      {true, CredentialSource::File, "ABC12", "", false,
       "malvoss-agent: --code given but a node credential already exists at /c/node.credential; delete "
       "/c/node.credential or unset MALVOSS_NODE_CREDENTIAL and retry"},
      {false, CredentialSource::None, "ABC12", "tok", false, Plan::PairWithCode},
      {false, CredentialSource::None, "  ", "tok", false, Plan::EnrollmentToken},
      {false, CredentialSource::None, "", "tok", true, Plan::Interactive},
      {false, CredentialSource::None, "", " ", false, Plan::Interactive},
  };
  for (const auto& r : rows) {
    auto got = plan_pairing(r.found, r.source, "/c/node.credential", r.code, r.token, r.reset);
    if (auto* p = std::get_if<Plan>(&r.want)) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *p);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), std::get<std::string>(r.want));
    }
  }
}

// The steps build on each other: first neither source, then the variable alone, then file and
// variable together, then the file alone for the reset that succeeds.
TEST(AgentRunTest, FindCredentialAndReset) {
  Harness h;
  const auto cred = h.cfg.credential_file;
  const auto claim = pair::claim_path(cred);
  EXPECT_FALSE(find_credential(cred).value().found);
  ::setenv(std::string(kCredentialEnv).c_str(), " from-env ", 1);
  auto env = find_credential(cred).value();
  EXPECT_EQ(env.credential, "from-env");
  EXPECT_EQ(env.source, CredentialSource::Env);
  // Reset refuses to run while the variable is set, and removes nothing.
  ASSERT_TRUE(agentd::credential::save(cred, "from-file"));
  EXPECT_EQ(reset_credential_state(cred).error().message(),
            "--reset cannot remove the credential from MALVOSS_NODE_CREDENTIAL; unset it and retry");
  // Checks two things at once: the refused reset left the file in place, and the file is preferred
  // while the variable still says "from-env".
  auto file = find_credential(cred).value();
  EXPECT_EQ(file.credential, "from-file");
  EXPECT_EQ(file.source, CredentialSource::File);
  ::unsetenv(std::string(kCredentialEnv).c_str());
  ASSERT_TRUE(pair::write_claim(claim, {.code = "C"}));
  EXPECT_TRUE(reset_credential_state(cred));
  EXPECT_FALSE(std::filesystem::exists(cred));
  EXPECT_FALSE(std::filesystem::exists(claim));
  EXPECT_TRUE(reset_credential_state(cred));  // nothing left: still fine
  // A blank path is accepted as having nothing to remove.
  EXPECT_TRUE(reset_credential_state(" "));
}

TEST(AgentRunTest, RedactAndBackoff) {
  // Both occurrences of the secret are replaced. The empty secret must be skipped, since an empty
  // string matches at every position.
  EXPECT_EQ(redact(Error::make("abc: token abc refused"), {"abc", ""}), "[redacted]: token [redacted] refused");
  EXPECT_EQ(redact(std::nullopt, {"abc"}), "");
  std::vector<long> seq;
  // Starts at zero, which gives 1 s; after 16 s the doubled 32 s is cut to 30 s, and 30 s stays
  // there.
  platform::Duration d{};
  for (int i = 0; i < 7; ++i) {
    d = next_backoff(d);
    seq.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  EXPECT_EQ(seq, (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));
  // Doubling the largest duration would overflow, so the limit has to apply without computing the
  // double.
  EXPECT_EQ(next_backoff(platform::Duration::max()), 30s);
}

TEST(AgentRunTest, PendingOutputOnAPtyAndOnAFile) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // grantpt and unlockpt have to succeed before the other end can be opened by name.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int pty = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(pty, 0);
  auto dir = testing::TempDir::create("agentrun");
  ASSERT_TRUE(dir);
  int file = ::open((*dir / "out.txt").c_str(), O_CREAT | O_WRONLY, 0600);
  EXPECT_TRUE(is_terminal(pty));
  EXPECT_FALSE(is_terminal(file));
  // An invalid descriptor counts as no terminal rather than as an error.
  EXPECT_FALSE(is_terminal(-1));
  ::close(pty);
  ::close(master);
  ::close(file);

  const std::string link = "tovrin://node/pair?code=AB12C&url=http%3A%2F%2F127.0.0.1%3A8787";
  std::ostringstream redirected;
  // Redirected output names only the claim file, so neither the code nor the link ends up in it.
  print_pending_pair(redirected, false, "AB12C", link, "/c/node.claim", false);
  EXPECT_EQ(redirected.str(), "Pairing information written to /c/node.claim; run `malvoss agent claim` to reprint it.\n");

  std::ostringstream tty;
  print_pending_pair(tty, true, "AB12C", link, "/c/node.claim", false);
  // The expected text reuses render_qr(), so this test checks the layout around the QR code and
  // not its pattern; the block character check rules out an empty rendering.
  const std::string qr = render_qr(link);
  EXPECT_THAT(qr, HasSubstr("▀"));
  EXPECT_EQ(tty.str(), "\nPair this node with your account:\n" + qr + link +
                           "\nCode: AB12C\nRun `malvoss agent claim` to reprint this code if the terminal scrolls away.\n\n");
  std::ostringstream no_qr;
  print_pending_pair(no_qr, true, "AB12C", link, "/c/node.claim", true);
  EXPECT_EQ(no_qr.str().find("▀"), std::string::npos);
}

TEST(AgentRunTest, ClaimFileCleanUp) {
  Harness h;
  const auto claim = pair::claim_path(h.cfg.credential_file);
  // A claim whose key belongs to someone else stands for another agent that shares the credential
  // path.
  ASSERT_TRUE(pair::write_claim(claim, {.pair_key = "other-agent", .code = "C"}));
  remove_claim_file(claim, "my-key", h.deps.log);
  EXPECT_TRUE(std::filesystem::exists(claim));  // another agent's
  remove_claim_file(claim, "other-agent", h.deps.log);
  EXPECT_FALSE(std::filesystem::exists(claim));

  // Time is passed in as an argument, so the clock stays put: the claim runs out after 1 min, is
  // kept at 0 and removed at 2 min.
  ASSERT_TRUE(pair::write_claim(claim, {.code = "C", .expires_at = h.clock.now() + 1min}));
  remove_dead_claim_file(claim, h.clock.now(), h.deps.log);
  EXPECT_TRUE(std::filesystem::exists(claim));  // still pending
  remove_dead_claim_file(claim, h.clock.now() + 2min, h.deps.log);
  EXPECT_FALSE(std::filesystem::exists(claim));
}

// Each row wraps or causes a fatal error differently, and each must end the retries after the
// first attempt, which shows that the cause is recognised through the added text.
TEST(AgentRunTest, PairRetryStopsOnFatalErrors) {
  struct Row {
    std::string name;
    Error failure;
    std::size_t attempts;
  };
  const std::vector<Row> rows = {
      {"claim file", Error::with_causes("agentd: pair: write claim file: boom", {pair::ErrClaimWrite}), 1},
      {"already issued", platform::wrap(pair::ErrCredentialAlreadyIssued, "agentd: pair"), 1},
      {"credential not saved", platform::wrap(ErrPairCredentialSave, "malvoss-agent"), 1},
  };
  platform::IoRuntime io(1);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::size_t attempts = 0;
    std::function<Result<std::string>(const std::string&)> make_key = [](const std::string&) -> Result<std::string> {
      return pair::new_pair_key();
    };
    std::function<Awaitable<Result<std::string>>(Context, std::string)> attempt =
        [&](Context, std::string) -> Awaitable<Result<std::string>> {
      ++attempts;
      co_return platform::fail(r.failure);
    };
    // Returns at once, so no clock is needed here.
    std::function<Awaitable<Status>(Context, platform::Duration)> wait = [](Context, platform::Duration) -> Awaitable<Status> {
      co_return Status{};
    };
    std::function<void(const std::string&)> drop = [](const std::string&) {};
    // pair_retry takes the log by reference. Calling get() within the same expression keeps the
    // temporary log function alive until the coroutine has finished.
    auto got = platform::testutil::start(io.executor(), pair_retry(Context::background(), make_key, attempt, wait, drop,
                                                                    [](LogLevel, const std::string&) {}))
                   .get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().same(r.failure));
    EXPECT_EQ(attempts, r.attempts);
  }
}

// A pending pairing whose connection drops is retried with the same key (the control plane can
// then re-issue the credential); once the claim expired a new key is made and the old claim goes.
TEST(AgentRunTest, InteractivePairingReusesAPendingKeyAndRenewsAnExpiredOne) {
  Harness h;
  const auto claim = pair::claim_path(h.cfg.credential_file);
  // The claim runs out at 1.5 s, between the second dial at 1 s and the third at 3 s, so exactly
  // one retry finds it pending and the next finds it expired.
  const auto soon = platform::format_rfc3339_nano(h.clock.now() + 1500ms);
  const auto later = platform::format_rfc3339_nano(h.clock.now() + 10min);
  h.dialer.then_open([&](MemoryTransport& t) {
    t.push(with_result("pair.pending", R"({"code":"AAAAA","expires_at":")" + soon + "\"}"));
    t.push_error("read frame: connection reset");
  });
  // The same code and expiry come again, as for a pairing that is still open; then the control
  // plane closes it as expired.
  h.dialer.then_open([&](MemoryTransport& t) {
    t.push(with_result("pair.pending", R"({"code":"AAAAA","expires_at":")" + soon + "\"}"));
    t.push_error(closed_with("pairing expired"));
  });
  h.dialer.then_open([&](MemoryTransport& t) {
    t.push(with_result("pair.pending", R"({"code":"BBBBB","expires_at":")" + later + "\"}"));
    t.push(with_result("pair.result", R"({"node_id":"n1","credential":"paired-cred"})"));
  });
  ConnectOptions opts{.credential_path = h.cfg.credential_file};
  auto done = platform::testutil::start(h.io.executor(), pair_interactive(Context::background(), h.cfg, opts, h.deps));
  h.clock.finish_wait(1);  // 1 s: the claim is still pending
  h.clock.finish_wait(2);  // 2 s more: it has expired
  auto cred = done.get();
  ASSERT_TRUE(cred) << cred.error().message();
  EXPECT_EQ(*cred, "paired-cred");
  EXPECT_EQ(slurp(h.cfg.credential_file), "paired-cred\n");
  EXPECT_FALSE(std::filesystem::exists(claim));

  std::vector<std::string> keys;
  // The first header's value is "Pair " followed by the key, so comparing the values compares the
  // keys.
  for (const auto& d : h.dialer.dials()) keys.push_back(d.header.at(0).second);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_TRUE(keys[0].starts_with("Pair "));
  EXPECT_EQ(keys[1], keys[0]);  // claim still pending
  EXPECT_NE(keys[2], keys[1]);  // claim expired
  // The three notices are the same line, as the claim path does not change. With the first newline
  // at index n, each line is n + 1 characters and the total 3n + 3.
  EXPECT_EQ(h.out.str().size(), 3 * h.out.str().find('\n') + 3);  // one line per pending notice
  EXPECT_THAT(h.all_logs(), HasSubstr("malvoss-agent: 配对未完成：agentd: pair: pairing expired"));
}

// No script is queued, so all dials are refused: one at once and one after each of the seven
// waits, eight in total.
TEST(AgentRunTest, ReconnectWaitsDoubleUpToThirtySeconds) {
  Harness h;
  ::unsetenv(std::string(kCredentialEnv).c_str());
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  auto done = platform::testutil::start(h.io.executor(), reconnect(ctx, h.cfg, nullptr, nullptr, {}, h.deps));
  for (std::size_t n = 1; n <= 7; ++n) h.clock.finish_wait(n);
  // Ending the seventh wait only lets the loop go on; the eighth dial follows on another thread,
  // so it has to be seen before the cancel.
  ASSERT_TRUE(platform::testutil::eventually([&] { return h.dialer.count() == 8; }));
  cancel();
  // A cancelled context is a normal end and gives no error.
  EXPECT_TRUE(done.get());
  EXPECT_EQ(gaps(h.dialer.dials()), (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(h.dialer.dials()[0].header,
            (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer enroll-secret"}}));
}

// Token first; the welcome issues a credential, which the next dial presents. A session of 12 s
// is followed by a 1 s wait; a refused credential is retried; the logs never carry a secret.
TEST(AgentRunTest, ReconnectSessionsHeadersAndSecrets) {
  Harness h;
  // Not owned: the session owns the transport, and the pointer is used only while that session is
  // open.
  MemoryTransport* live = nullptr;
  h.dialer.then_open([&](MemoryTransport& t) {
    live = &t;
    t.push(with_result("welcome", R"({"node_id":"n1","credential":"node-secret"})"));
  });
  // The refusal repeats the credential in its text, to check that such a message is redacted
  // before it is logged. The third dial has no script and gets the default refusal.
  h.dialer.then_fail(Error::with_payload("dial ws://x: websocket handshake rejected: 401 Unauthorized: bad token node-secret",
                                         agentd::transport::HandshakeError{401, "401 Unauthorized"}));
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  auto done = platform::testutil::start(h.io.executor(), reconnect(ctx, h.cfg, nullptr, nullptr, {}, h.deps));
  // The dial count makes `live` usable, and the pending timer shows that something is already
  // waiting on the clock before it is advanced.
  ASSERT_TRUE(platform::testutil::eventually([&] { return h.dialer.count() == 1 && h.clock.pending() > 0; }));
  // The drop must come after the credential is saved, since the next dial is expected to present
  // it.
  ASSERT_TRUE(platform::testutil::eventually([&] { return std::filesystem::exists(h.cfg.credential_file); }));
  h.clock.advance(12s);  // heartbeat at 10 s
  // Carries both secrets, so the log check covers the node credential and the enrollment token.
  live->push_error("read frame: connection reset by node-secret enroll-secret");
  h.clock.finish_wait(1);
  h.clock.finish_wait(2);
  ASSERT_TRUE(platform::testutil::eventually([&] { return h.dialer.count() == 3; }));
  cancel();
  EXPECT_TRUE(done.get());
  auto dials = h.dialer.dials();
  EXPECT_EQ(dials[0].header.at(0).second, "Bearer enroll-secret");
  EXPECT_EQ(dials[1].header.at(0).second, "Bearer node-secret");
  // A 401 does not discard the credential: the third dial presents it again.
  EXPECT_EQ(dials[2].header.at(0).second, "Bearer node-secret");
  EXPECT_EQ(gaps(dials), (std::vector<long>{13, 2}));  // 12 s session + 1 s; then the doubled backoff
  EXPECT_EQ(slurp(h.cfg.credential_file), "node-secret\n");
  auto logs = h.all_logs();
  EXPECT_THAT(logs, HasSubstr("malvoss-agent: 节点凭证被拒绝，请重新配对（删除控制面里的该节点后重新加入）：dial ws://x: websocket "
                              "handshake rejected: 401 Unauthorized: bad token [redacted]"));
  EXPECT_THAT(logs, HasSubstr("malvoss-agent: connection ended: agentd: read frame: read frame: connection reset by "
                              "[redacted] [redacted]"));
  EXPECT_EQ(logs.find("node-secret"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("enroll-secret"), std::string::npos) << logs;
}

// Fails every subscription with the unauthorized error wrapped in request text, so the loop has to
// look through the wrapping to find it.
class RefusingEvents final : public agentd::runner::EventSource {
 public:
  Result<platform::Chan<agentd::runner::OpenCodeEvent>> subscribe_events(const Context&) override {
    return platform::fail(platform::wrap(agentd::opencode::ErrUnauthorized, "opencode GET /api/event: status 401"));
  }
};

// The context is never cancelled here, so get() returns only if the loop stops by itself. The
// fallback would accept further dials, so a count of 1 shows that there was no retry.
TEST(AgentRunTest, ReconnectStopsForGood) {
  {
    SCOPED_TRACE("credential not persisted");
    Harness h;
    // Reads as absent; cannot be created.
    h.cfg.credential_file = "/proc/no-such-process/node.credential";
    h.dialer.otherwise(FakeDialer::Script([](MemoryTransport& t) { t.push(with_result("welcome", R"({"credential":"c"})")); }));
    auto st = platform::testutil::start(h.io.executor(), reconnect(Context::background(), h.cfg, nullptr, nullptr, {}, h.deps)).get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(platform::is(st.error(), agentd::runner::ErrCredentialPersist));
    EXPECT_TRUE(st.error().message().starts_with("malvoss-agent: node credential is not persisted: agentd: persist node credential: "));
    EXPECT_EQ(h.dialer.count(), 1u);
  }
  {
    SCOPED_TRACE("opencode refuses the password");
    Harness h;
    RefusingEvents events;
    h.dialer.otherwise(FakeDialer::Script([](MemoryTransport& t) { t.push(with_result("welcome", "")); }));
    auto st = platform::testutil::start(h.io.executor(), reconnect(Context::background(), h.cfg, &events, nullptr, {}, h.deps)).get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(platform::is(st.error(), agentd::opencode::ErrUnauthorized));
    EXPECT_TRUE(st.error().message().starts_with("malvoss-agent: 本地 OpenCode 凭据不匹配，停止重连：agentd: subscribe opencode events: "))
        << st.error().message();
    EXPECT_EQ(h.dialer.count(), 1u);
  }
}

// The expected texts print the expiry with a "Z", hence the time zone is set to UTC before any
// claim is reprinted.
TEST(AgentRunTest, ClaimReprint) {
  auto dir = testing::TempDir::create("agentrun");
  ASSERT_TRUE(dir);
  ::setenv("TZ", "UTC", 1);
  const auto cred = (*dir / "node.credential").string();
  const auto claim = pair::claim_path(cred);
  platform::ManualClock clock;
  std::ostringstream out;
  auto none = run_agent_claim(out, false, cred, false, clock.now());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no pending pairing found at " + claim + "; run malvoss agent to start one");

  auto expiry = *platform::parse_rfc3339("2026-03-14T09:30:00Z");
  ASSERT_TRUE(pair::write_claim(claim, {.link = "tovrin://node/pair?code=C", .code = "C", .expires_at = expiry}));
  auto expired = run_agent_claim(out, false, cred, false, expiry + 1s);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(),
            "pairing code at " + claim + " expired at 2026-03-14T09:30:00Z; run malvoss agent again to start a new one");

  std::ostringstream redirected;
  // Unlike the notice printed while pairing, the reprint writes the link and code to redirected
  // output as well; a terminal only adds the QR code under the heading.
  ASSERT_TRUE(run_agent_claim(redirected, false, cred, false, expiry - 1min));
  EXPECT_EQ(redirected.str(),
            "Pair this node with your account:\nLink: tovrin://node/pair?code=C\nCode: C\nExpires at: 2026-03-14T09:30:00Z\n");
  std::ostringstream tty;
  ASSERT_TRUE(run_agent_claim(tty, true, cred, false, expiry - 1min));
  EXPECT_EQ(tty.str(), "Pair this node with your account:\n" + render_qr("tovrin://node/pair?code=C") +
                           "Link: tovrin://node/pair?code=C\nCode: C\nExpires at: 2026-03-14T09:30:00Z\n");
}

TEST(AgentRunTest, CredentialPathAndAgentSection) {
  auto cwd = std::filesystem::current_path();
  // The flag wins over the configured "/x", is trimmed, and is joined to the working directory
  // because it is relative.
  EXPECT_EQ(resolve_credential_path(" rel/cred ", "/etc/malvoss/agent.yaml", "/x"), (cwd / "rel/cred").string());
  // The configured path is trimmed too, but stays relative.
  EXPECT_EQ(resolve_credential_path("", "/etc/malvoss/agent.yaml", " rel/conf "), "rel/conf");
  EXPECT_EQ(resolve_credential_path("", "/etc/malvoss/agent.yaml", ""), "/etc/malvoss/node.credential");
  // A map where a list of roots is expected, so decoding has to fail.
  auto bad = decode_agent_config("workspace_roots: {a: 1}\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("decode agent config: ")) << bad.error().message();
  auto ok = decode_agent_config("node_name: n\n");
  ASSERT_TRUE(ok);
  // The section leaves the port out, so this value comes from the node agent's defaults.
  EXPECT_EQ(ok->opencode.port, 4096);
}

}  // namespace
}  // namespace malvoss::cmd::agent_run
