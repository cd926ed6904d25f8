// The terminal connection against the fake OpenCode program (testing/fake_opencode.js), which
// records the frames it receives and echoes input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "agentd/opencode/client.hpp"
#include "platform/async/async.hpp"
#include "platform/json/json.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::agentd::opencode {
namespace {

using ::testing::StartsWith;
using platform::Context;
namespace fs = std::filesystem;

// Four parent_path steps undo src/agentd/opencode/terminal_test.cpp: the first drops the file
// name, the next two leave src, the last leaves the repository root. Moving this file to another
// depth means changing the number of steps.
const fs::path kRoot = fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();

// Gives each test its own fake server process and a client for it. A test that needs other
// settings calls start_fake again, which replaces both.
class FakeOpenCodeTerminal : public ::testing::Test {
 protected:
  void SetUp() override { start_fake({}); }

  // (Re)starts the fake with `env` added to its environment, and the client for it.
  void start_fake(std::vector<std::pair<std::string, std::string>> env,
                  ClientOptions opts = ClientOptions{.password = "pw"}) {
    ASSERT_TRUE(fs::exists(kRoot / "testing/node_modules/ws")) << "run scripts/setup.sh (npm ci in testing/)";
    auto port = malvoss::testing::free_port();
    ASSERT_TRUE(port);
    env.emplace_back("NODE_PATH", (kRoot / "testing/node_modules").string());
    env.emplace_back("OPENCODE_SERVER_PASSWORD", "pw");
    // The previous fake is let go before the next one starts, so a restart in the middle of a test
    // leaves one process. The port is new each time, which is why the client is rebuilt below as
    // well.
    proc_.reset();
    auto proc = malvoss::testing::ChildProcess::spawn(
        {.argv = {"node", (kRoot / "testing/fake_opencode.js").string(), "serve", "--hostname", "127.0.0.1", "--port",
                  std::to_string(*port)},
         .env = std::move(env)});
    ASSERT_TRUE(proc) << proc.error().message();
    proc_.emplace(std::move(*proc));
    // The process exists before it listens. Without this wait, the first connect could be refused.
    ASSERT_TRUE(malvoss::testing::wait_for_port(*port, std::chrono::seconds(20), &*proc_));
    // Set here and not by callers, so that every client a restart creates runs on the fixture's
    // one runtime.
    opts.io = &io_;
    client_.emplace("http://127.0.0.1:" + std::to_string(*port), std::nullopt, std::move(opts));
  }

  // The frames the fake received: (hex of the 5-byte header, length).
  std::vector<std::pair<std::string, int>> frames() {
    platform::http::Client http;
    platform::http::Request req;
    req.url = client_->base_url() + "/__frames";
    auto res = http.send(Context::background(), req);
    std::vector<std::pair<std::string, int>> out;
    // A failed request gives an empty list, which then shows up as a mismatch in the caller's
    // comparison.
    if (!res) return out;
    auto v = platform::json::parse(res->body);
    for (const auto& f : v->as_array()) {
      out.emplace_back(std::string(f.at("header").as_string()), static_cast<int>(f.at("length").to_number<int>()));
    }
    return out;
  }

  // How many terminal tickets the fake gave out.
  std::string tickets() {
    platform::http::Client http;
    platform::http::Request req;
    req.url = client_->base_url() + "/__tickets";
    auto res = http.send(Context::background(), req);
    // On failure the error text takes the place of the count, so the caller's comparison fails and
    // prints the reason.
    return res ? res->body : res.error().message();
  }

  // Uses EXPECT because ASSERT cannot return from a function with a value. A failed connect yields
  // nullptr, so callers must assert the pointer before using it. The id holds a blank, so it also
  // has to survive being put into a URL.
  std::unique_ptr<TerminalConn> connect() {
    auto c = client_->connect_persistent_terminal(Context::background(), "pty 1");
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  // Declared first and so destroyed last: the client holds a pointer to this runtime and must go
  // before it.
  platform::IoRuntime io_{2};
  std::optional<malvoss::testing::ChildProcess> proc_;
  std::optional<Client> client_;
};

TEST_F(FakeOpenCodeTerminal, FramingAndEcho) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  auto ctx = Context::background();
  ASSERT_TRUE(conn->write_input(ctx, ""));
  ASSERT_TRUE(conn->write_input(ctx, "abc"));
  auto echo = conn->read(ctx);
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->data, "abc") << "the text control message before it is skipped";
  EXPECT_EQ(echo->type, kBinaryMessage);

  ASSERT_TRUE(conn->resize(ctx, {120, 40}));
  ASSERT_TRUE(conn->write_input(ctx, "d"));
  // Waiting for the echo of "d" shows that the fake has handled the resize and this input, since
  // one socket delivers in order. The frame list, fetched over a separate HTTP request, is then
  // complete.
  ASSERT_TRUE(conn->read(ctx));
  auto bad = conn->resize(ctx, {0, 24});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid terminal size 0x24");
  // Each header is a type byte, then columns and rows as 16-bit big-endian numbers. 01 0050 0018
  // is input at 80x24, 5 header bytes plus "abc" making 8. 00 0078 0028 is the resize to 120x40
  // with no payload, so 5. The last is input again, 5 + 1. The refused 0x24 resize adds no fourth
  // entry.
  EXPECT_EQ(frames(), (std::vector<std::pair<std::string, int>>{
                          {"0100500018", 8}, {"0000780028", 5}, {"0100780028", 6}}))
      << "no frame for empty input; input after a resize carries the new size";
  EXPECT_TRUE(conn->close());
  EXPECT_TRUE(conn->close());
  EXPECT_EQ(tickets(), "0") << "the socket takes the service's password: no ticket round trip per terminal";
}

// OpenCode drops input that reaches a terminal socket before it has attached it (under load,
// seconds after the upgrade): the connection is handed over only once it has, and a socket that
// never attaches fails the connect instead of taking keys into the void.
TEST_F(FakeOpenCodeTerminal, ConnectedOnlyOnceAttached) {
  start_fake({{"FAKE_OPENCODE_ATTACH_DELAY_MS", "300"}});
  auto conn = connect();
  ASSERT_TRUE(conn);
  // If the key were lost there would be no echo and the read would wait forever; the deadline
  // turns that into a failed test.
  auto [ctx, cancel] = platform::with_timeout(Context::background(), std::chrono::seconds(5));
  ASSERT_TRUE(conn->write_input(ctx, "first key"));
  auto echo = conn->read(ctx);
  cancel();
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->data, "first key");

  // The attach delay of 60 s is far beyond the 300 ms handshake limit, so the connect can end in
  // time only through that limit. The 5 s bound below leaves room for a slow machine and still
  // lies well under the delay.
  start_fake({{"FAKE_OPENCODE_ATTACH_DELAY_MS", "60000"}},
             ClientOptions{.password = "pw", .terminal_handshake_timeout = std::chrono::milliseconds(300)});
  const auto t0 = std::chrono::steady_clock::now();
  auto never = client_->connect_persistent_terminal(Context::background(), "pty 1");
  ASSERT_FALSE(never);
  EXPECT_THAT(never.error().message(), StartsWith("attach opencode terminal: "));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(FakeOpenCodeTerminal, CancelledReadAndDroppedSocket) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  // The pause gives the main thread time to be waiting inside read when the cancel comes. The
  // lambda holds its own copy of the cancel function.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  auto r = conn->read(ctx);
  // Joined before the assertions, because a failing ASSERT returns at once and destroying a
  // joinable std::thread ends the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("read opencode terminal: "));

  auto dropped = connect();
  ASSERT_TRUE(dropped);
  // The fake answers this word by dropping the socket and not by echoing it, so the read ends with
  // an error from the far side.
  ASSERT_TRUE(dropped->write_input(Context::background(), "drop"));
  auto after = dropped->read(Context::background());
  ASSERT_FALSE(after);
  EXPECT_THAT(after.error().message(), StartsWith("read opencode terminal: "));
}

// The threads of this process, from /proc.
int thread_count() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // "Threads:" is 8 characters long, so substr(8) leaves the padding and the number, and stoi
    // skips the padding.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// One read_each: what reached the sink, and the one end.
struct Reading {
  // Guards the fields below: the callbacks write them on the runtime's threads while the test
  // reads them. The callbacks hold a plain pointer to this object, so it must stay alive until the
  // end has been reported.
  std::mutex mu;
  std::condition_variable cv;
  std::string got;
  int ends = 0;
  std::optional<platform::Error> why;

  void start(TerminalConn& c, const Context& ctx, std::size_t stop_after = 0) {
    c.read_each(
        ctx,
        [this, stop_after](TerminalMessage&& m) {
          std::lock_guard lk(mu);
          got += m.data;
          cv.notify_all();
          // Counts bytes over all messages. With stop_after 3, "abc" brings the size to 3, 3 < 3
          // is false, and reading stops; 0 never stops it.
          return stop_after == 0 || got.size() < stop_after;
        },
        [this](std::optional<platform::Error> e) {
          std::lock_guard lk(mu);
          ++ends;
          why = std::move(e);
          cv.notify_all();
        });
  }
  // The predicate runs with mu held, so it may read the fields but must not lock again. The result
  // is false if it still does not hold after 10 s.
  bool wait(const std::function<bool()>& until) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), until);
  }
};

TEST_F(FakeOpenCodeTerminal, ReadEachHoldsNoThreadPerTerminal) {
  constexpr int kTerminals = 20;
  std::vector<std::unique_ptr<TerminalConn>> conns;
  std::vector<std::unique_ptr<Reading>> reads;
  for (int i = 0; i < kTerminals; ++i) {
    conns.push_back(connect());
    ASSERT_TRUE(conns.back());
    reads.push_back(std::make_unique<Reading>());
  }
  auto ctx = Context::background();
  // One full round trip comes before the baseline, so threads that are started on first use are
  // already counted in it.
  reads[0]->start(*conns[0], ctx);
  ASSERT_TRUE(conns[0]->write_input(ctx, "warm"));
  ASSERT_TRUE(reads[0]->wait([&] { return reads[0]->got == "warm"; }));
  const int before = thread_count();
  for (int i = 1; i < kTerminals; ++i) reads[i]->start(*conns[i], ctx);
  // Each terminal gets its own text, so output that reached the wrong reader would show.
  for (int i = 1; i < kTerminals; ++i) ASSERT_TRUE(conns[i]->write_input(ctx, "t" + std::to_string(i)));
  for (int i = 1; i < kTerminals; ++i) {
    auto& r = *reads[i];
    EXPECT_TRUE(r.wait([&] { return r.got == "t" + std::to_string(i); })) << i << ": " << r.got;
  }
  // Taken while all 20 readers are still open; one thread per reader would add 19 to the baseline.
  EXPECT_LE(thread_count(), before) << "every reader waits on the I/O runtime";
  for (auto& c : conns) EXPECT_TRUE(c->close());
  // The ends are awaited before the vectors go out of scope, since the callbacks point into the
  // Reading objects.
  for (auto& r : reads) EXPECT_TRUE(r->wait([&] { return r->ends == 1; }));
}

TEST_F(FakeOpenCodeTerminal, ReadEachEndsOnce) {
  struct Case {
    std::string name;
    std::string input;        // typed after reading started
    std::size_t stop_after;   // the sink stops once it holds this much; 0: never
    bool close;               // closed here after the echo
    std::string want_got;
    bool want_error;
  };
  // The three ways to end: the sink returning false gives no error, while a drop by the far side
  // and a close on this side both give one.
  const std::vector<Case> cases = {
      {"the sink stops", "abc", 3, false, "abc", false},
      {"OpenCode drops the socket", "drop", 0, false, "", true},
      {"closed here", "xy", 0, true, "xy", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = connect();
    ASSERT_TRUE(conn);
    Reading r;
    r.start(*conn, Context::background(), c.stop_after);
    ASSERT_TRUE(conn->write_input(Context::background(), c.input));
    if (c.close) {
      // The echo has to arrive before the close, or the text that was received would depend on
      // timing.
      ASSERT_TRUE(r.wait([&] { return r.got == c.want_got; }));
      ASSERT_TRUE(conn->close());
    }
    ASSERT_TRUE(r.wait([&] { return r.ends > 0; }));
    // Whatever comes after the end reaches no sink.
    (void)conn->write_input(Context::background(), "late");
    // Time for a stray echo or a second end to arrive. The late write itself may fail, which is
    // why its result is ignored.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard lk(r.mu);
    EXPECT_EQ(r.ends, 1);
    EXPECT_EQ(r.got, c.want_got);
    EXPECT_EQ(r.why.has_value(), c.want_error);
    if (r.why) {
      EXPECT_THAT(r.why->message(), StartsWith("read opencode terminal: "));
    }
  }
}

TEST_F(FakeOpenCodeTerminal, WrongPasswordForTheTicket) {
  // Points at the same fake and differs from the fixture's client only in its password.
  Client wrong(client_->base_url(), std::nullopt, ClientOptions{.password = "x", .io = &io_});
  auto c = wrong.connect_persistent_terminal(Context::background(), "t");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrUnauthorized));
  // The text names the connect-token request, so the refusal is reported from the ticket step,
  // with the terminal id in its path.
  EXPECT_EQ(c.error().message(),
            "opencode: unauthorized: opencode POST /api/experimental/persistent-pty/t/connect-token: status 401: Unauthorized");
}

}  // namespace
}  // namespace malvoss::agentd::opencode
