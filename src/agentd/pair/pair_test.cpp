/*
 * Exercises pairing sessions over an in-memory transport with a manual clock, and the link and
 * claim file helpers directly. The harness starts run on an I/O runtime and returns a future,
 * while the test thread plays the gateway: it takes the frames the agent sent, pushes replies or
 * read errors, and moves the clock to trigger heartbeats. Since run works on other threads, tests
 * wait for a visible effect before they check files or advance time. The future delivers the
 * credential or the error that ended the session.
 */
#include "agentd/pair/pair.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "agentd/runner/memory_transport.hpp"
#include <boost/json/parse.hpp>

#include "platform/async/conc_test_util.hpp"
#include "platform/httpd/websocket.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::agentd::pair {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using protocol::Frame;

// The result is raw JSON text, so a test can also send payloads that do not decode.
Frame with_result(std::string type, std::string result) {
  Frame f;
  f.type = std::move(type);
  f.result.text = std::move(result);
  return f;
}

// An unreadable file gives an empty string, which then fails the caller's comparison.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The reason goes into both the message and the payload. classify looks only at the payload; the
// message is what surfaces when the reason is not a known one.
platform::Error closed_with(std::string reason) {
  return platform::Error::with_payload("read frame: websocket: close 4001: " + reason,
                                       platform::WebSocketCloseError{4001, reason});
}

// run borrows conn and clock from here, so a test has to wait for the future before the harness
// goes out of scope.
struct Harness {
  platform::IoRuntime io{2};
  platform::ManualClock clock;
  runner::MemoryTransport conn;
  std::future<platform::Result<std::string>> start(Options opts) {
    // Replaces whatever clock the options carry, so heartbeats come only when a test advances
    // time.
    opts.clock = &clock;
    return platform::testutil::start(io.executor(), run(Context::background(), conn, std::move(opts)));
  }
};

TEST(PairTest, PairModeRecordsTheClaimAndReturnsTheCredential) {
  auto dir = testing::TempDir::create("pair");
  ASSERT_TRUE(dir);
  // The "state" folder does not exist yet, so writing the claim has to create it.
  const auto claim_file = (*dir / "state" / "node.claim").string();
  Harness h;
  std::vector<std::pair<std::string, std::string>> shown;
  auto done = h.start({.node_name = "laptop",
                       .agent_version = "dev",
                       .claim_path = claim_file,
                       .control_plane_url = " ws://127.0.0.1:8080/api/agent/connect ",
                       .on_pending = [&](const std::string& code, const std::string& link) {
                         shown.emplace_back(code, link);
                         EXPECT_TRUE(std::filesystem::exists(claim_file));  // written first
                       }});
  auto hello = h.conn.next_of("hello");
  EXPECT_TRUE(hello.id.starts_with("pair-"));
  auto params = boost::json::parse(hello.params.text).as_object();
  EXPECT_EQ(params.at("mode").as_string(), "pair");
  EXPECT_FALSE(params.contains("code"));
  const std::string key(params.at("pair_key").as_string());
  EXPECT_EQ(key.size(), 43u);
  EXPECT_EQ(params.at("workspace_roots").as_array().size(), 0u);
  // Position 1 is directly after the opening brace, which fixes mode and pair_key as the first two
  // fields, in that order.
  EXPECT_EQ(hello.params.text.find(R"("mode":"pair","pair_key":)"), 1u);

  h.conn.push(Frame{.type = "welcome"});  // ignored
  h.conn.push(with_result("pair.pending", R"({"claim_id":"c1","code":"AB12C","expires_at":"2030-01-02T03:04:05.5+08:00"})"));
  // The callback runs after the claim has been written, so once it has been seen the file can be
  // read.
  ASSERT_TRUE(platform::testutil::eventually([&] { return shown.size() == 1; }));
  EXPECT_EQ(shown[0].first, "AB12C");
  EXPECT_EQ(shown[0].second, "tovrin://node/pair?code=AB12C&url=http%3A%2F%2F127.0.0.1%3A8080");
  EXPECT_EQ(slurp(claim_file), R"({"link":"tovrin://node/pair?code=AB12C\u0026url=http%3A%2F%2F127.0.0.1%3A8080","pair_key":")" +
                                   key + R"(","code":"AB12C","control_plane_url":"ws://127.0.0.1:8080/api/agent/connect","expires_at":"2030-01-01T19:04:05.5Z"})" "\n");
  struct stat st {};
  ::stat(claim_file.c_str(), &st);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Heartbeats keep the pending connection alive.
  ASSERT_TRUE(platform::testutil::eventually([&] { return h.clock.pending() > 0; }));
  // The wait above makes sure that the heartbeat's timer is registered with the clock; an advance
  // before that would not reach it. 15 s is the default interval, as the options set none.
  h.clock.advance(15s);
  EXPECT_EQ(h.conn.next_of("heartbeat").type, "heartbeat");

  h.conn.push(with_result("pair.result", R"({"node_id":"n1","credential":" cred-1 "})"));
  auto cred = done.get();
  ASSERT_TRUE(cred) << cred.error().message();
  // The blanks survive: the credential is trimmed only to test whether it is empty.
  EXPECT_EQ(*cred, " cred-1 ");
  // Needs no waiting, since run removes the file before it returns.
  EXPECT_FALSE(std::filesystem::exists(claim_file));
}

// Key and code are given with blanks around them, and the hello must carry both trimmed.
TEST(PairTest, ClaimModeSendsTheTrimmedCodeAndIgnoresPendingNotices) {
  Harness h;
  auto done = h.start({.pair_key = " key-1 ", .code = "  XY34Z ", .claim_path = "", .control_plane_url = "ws://h/"});
  auto params = boost::json::parse(h.conn.next_of("hello").params.text).as_object();
  EXPECT_EQ(params.at("mode").as_string(), "claim");
  EXPECT_EQ(params.at("code").as_string(), "XY34Z");
  EXPECT_EQ(params.at("pair_key").as_string(), "key-1");
  // Queued ahead of the result, so the session meets it first and has to read on.
  h.conn.push(with_result("pair.pending", R"({"code":"nope"})"));
  h.conn.push(with_result("pair.result", R"({"credential":"c"})"));
  EXPECT_EQ(done.get().value(), "c");
}

// Each row starts a fresh session, lets its script break it and compares the full error text.
// Where a sentinel is given, it must also be found through the wrapping, so callers can test for
// the outcome without matching text.
TEST(PairTest, SessionFailures) {
  struct Row {
    std::string name;
    std::function<void(Harness&)> script;
    std::string want;
    const platform::Error* sentinel = nullptr;
  };
  // The close reasons come first: five known ones, the first padded with blanks to show the
  // trimming, then an unknown one that keeps the original read error. The later rows fail on the
  // content of a frame or on a write.
  const std::vector<Row> rows = {
      {"expired, reason with blanks", [](Harness& h) { h.conn.push_error(closed_with("  pairing expired ")); },
       "agentd: pair: pairing expired", &ErrPairingExpired},
      {"already issued", [](Harness& h) { h.conn.push_error(closed_with("credential already issued")); },
       "agentd: pair: credential already issued", &ErrCredentialAlreadyIssued},
      {"code unavailable", [](Harness& h) { h.conn.push_error(closed_with("claim code unavailable")); },
       "agentd: pair: claim code unavailable", &ErrClaimCodeUnavailable},
      {"attempts exceeded", [](Harness& h) { h.conn.push_error(closed_with("claim code attempts exceeded")); },
       "agentd: pair: claim code attempts exceeded", &ErrClaimAttemptsExceeded},
      {"replaced", [](Harness& h) { h.conn.push_error(closed_with("pair connection replaced")); },
       "agentd: pair: pair connection replaced", &ErrPairConnReplaced},
      {"other reason", [](Harness& h) { h.conn.push_error(closed_with("pair complete")); },
       "agentd: pair: read frame: websocket: close 4001: pair complete"},
      {"result without result", [](Harness& h) { h.conn.push(Frame{.type = "pair.result"}); },
       "agentd: pair: pair.result frame requires result"},
      {"pending undecodable", [](Harness& h) { h.conn.push(with_result("pair.pending", R"({"code":1})")); },
       "agentd: pair: decode pair.pending: json: cannot unmarshal number into Go struct field Pending.code of type string"},
      {"blank credential", [](Harness& h) { h.conn.push(with_result("pair.result", R"({"credential":"  "})")); },
       "agentd: pair: pair.result carries an empty credential"},
      {"heartbeat fails",
       [](Harness& h) {
         // Only heartbeat writes fail, so the hello still goes out. Nothing is pushed to the read
         // side, so the session can end only through the heartbeat's cancel, and the expected text
         // shows that its error is reported, not the cancellation.
         h.conn.write_fails = [](const Frame& f) -> std::optional<platform::Error> {
           if (f.type == "heartbeat") return platform::Error::make("broken pipe");
           return std::nullopt;
         };
         ASSERT_TRUE(platform::testutil::eventually([&] { return h.clock.pending() > 0; }));
         h.clock.advance(15s);
       },
       "agentd: pair: heartbeat: broken pipe"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Harness h;
    // Without a claim path none of these sessions touches the disk.
    auto done = h.start({.control_plane_url = "ws://127.0.0.1:1/api/agent/connect"});
    r.script(h);
    auto got = done.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.want);
    if (r.sentinel) { EXPECT_TRUE(platform::is(got.error(), *r.sentinel)); }
  }
}

TEST(PairTest, ClaimWriteFailureIsFatalAndKeepsTheCause) {
  auto dir = testing::TempDir::create("pair");
  ASSERT_TRUE(dir);
  // A regular file stands where the claim's folder should be, so creating the folder fails on any
  // account, whatever its permissions.
  std::ofstream(*dir / "file") << "x";
  Harness h;
  auto done = h.start({.claim_path = (*dir / "file" / "node.claim").string(), .control_plane_url = "ws://h/"});
  h.conn.push(with_result("pair.pending", R"({"code":"C"})"));
  auto got = done.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(platform::is(got.error(), ErrClaimWrite));
  // Only the start is compared, since the rest holds a temporary path and the system's own error
  // text.
  EXPECT_TRUE(got.error().message().starts_with("agentd: pair: write claim file: create claim directory ")) << got.error().message();
}

TEST(PairTest, Link) {
  struct Row {
    std::string url, want;
  };
  // Row 2 keeps "/base" as the part before the endpoint. Row 3 has a path without the endpoint and
  // loses it all, and its upper-case scheme is accepted. Row 4 leaves a single slash, which is
  // dropped. The last two expect errors: a foreign scheme and an empty host.
  const std::vector<Row> rows = {
      {"ws://127.0.0.1:8080/api/agent/connect", "tovrin://node/pair?code=C&url=http%3A%2F%2F127.0.0.1%3A8080"},
      {"wss://127.0.0.1:8443/base/api/agent/connect", "tovrin://node/pair?code=C&url=https%3A%2F%2F127.0.0.1%3A8443%2Fbase"},
      {"WSS://127.0.0.1:8443/base", "tovrin://node/pair?code=C&url=https%3A%2F%2F127.0.0.1%3A8443"},
      {"https://cp.example//api/agent/connect", "tovrin://node/pair?code=C&url=https%3A%2F%2Fcp.example"},
      {"ftp://cp.example", "control plane url scheme \"ftp\" must be ws or wss"},
      {"ws:///api/agent/connect", "control plane url has no host"},
  };
  for (const auto& r : rows) {
    auto l = link(r.url, "C");
    EXPECT_EQ(l ? *l : l.error().message(), r.want) << r.url;
  }
  // Query encoding turns the blank in the code into a plus sign.
  EXPECT_EQ(link("ws://h", "a b").value(), "tovrin://node/pair?code=a+b&url=http%3A%2F%2Fh");
}

TEST(PairTest, ClaimFiles) {
  auto dir = testing::TempDir::create("pair");
  ASSERT_TRUE(dir);
  EXPECT_EQ(claim_path(""), "node.claim");
  EXPECT_EQ(claim_path("/etc/malvoss/node.credential"), "/etc/malvoss/node.claim");
  platform::ManualClock clock;
  const auto p = (*dir / "node.claim").string();
  // A missing file and, on the next line, a blank path both count as no claim; value() would throw
  // or abort the test if either were an error.
  EXPECT_FALSE(read_claim(p, clock.now()).value().found);
  EXPECT_FALSE(read_claim(" ", clock.now()).value().found);
  // Expired by one second: found is false, yet the content is still returned.
  ASSERT_TRUE(write_claim(p, {.code = "C", .expires_at = clock.now() - 1s}));
  auto expired = read_claim(p, clock.now()).value();
  EXPECT_FALSE(expired.found);
  EXPECT_EQ(expired.claim.code, "C");
  // Replaces the expired file. The expiry is left at its default, the zero time.
  ASSERT_TRUE(write_claim(p, {.code = "D"}));
  EXPECT_TRUE(read_claim(p, clock.now()).value().found);  // no expiry: never expires
  // Valid JSON of the wrong shape: a damaged claim is reported as an error and not treated as a
  // missing one.
  std::ofstream(p) << "[1]";
  auto bad = read_claim(p, clock.now());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse node claim " + p + ": "));
}

}  // namespace
}  // namespace malvoss::agentd::pair
