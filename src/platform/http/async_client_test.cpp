// The async client against real peers: nginx (plain and TLS), our own server (testing's
// FakeHttpServer) and a CONNECT proxy.
#include "platform/http/async_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "platform/process/process.hpp"
#include "testing/connect_proxy.hpp"
#include "testing/fake_http.hpp"
#include "testing/nginx_server.hpp"
#include "testing/tempdir.hpp"
#include "testing/test_certs.hpp"

namespace malvoss::platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::Fault;

// Runs one io_context on a thread of its own. Member order matters: `io` and `guard` must exist
// before `thread` starts, and the guard keeps run() from returning while no task is queued.
struct IoThread {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  // Dropping the guard lets run() return once the remaining work is done; the join then happens
  // while `io` is still alive. A task that never finishes would block here.
  ~IoThread() {
    guard.reset();
    thread.join();
  }
  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    // The future also carries an exception out of the coroutine. Call get() on it from another
    // thread: on the io thread it would block the one thread able to finish the task.
    return asio::co_spawn(io, std::move(task), asio::use_future);
  }
};

std::string text_of(const Result<Response>& r) { return r ? "ok" : r.error().message(); }

// Context and request are taken by value, so the coroutine frame owns them across suspensions. The
// client is only referenced and must outlive the call, which send() ensures by blocking on the
// future.
asio::awaitable<Result<Response>> call(const AsyncClient& c, Context ctx, Request req) {
  co_return co_await c.send(std::move(ctx), std::move(req));
}

Result<Response> send(IoThread& io, const AsyncClient& c, Request req, Context ctx = Context::background()) {
  return io.spawn(call(c, std::move(ctx), std::move(req))).get();
}

// A streamed body read piece by piece; `pieces` holds what each read added.
struct Pieces {
  // Stays 0 when the exchange failed before a response head came in.
  int status = 0;
  std::vector<std::string> pieces;
  // Set for a failure before the head as well as for one mid-body; in the second case `pieces`
  // keeps what was read until then.
  std::optional<Error> error;
};
// Opens the stream, then reads until the body ends or fails. If `first` is given, it is fulfilled
// once, when the first non-empty piece is in, so the test thread can act at a known point in the
// body.
asio::awaitable<Pieces> read_pieces(const AsyncClient& c, Context ctx, Request req, std::promise<void>* first = nullptr) {
  Pieces out;
  auto s = co_await c.stream(ctx, std::move(req));
  if (!s) {
    out.error = s.error();
    co_return out;
  }
  out.status = s->head().status;
  for (;;) {
    // read() appends, so a fresh string each round makes an entry hold the bytes of one read only.
    std::string piece;
    auto more = co_await s->read(piece);
    if (!more) {
      out.error = more.error();
      co_return out;
    }
    // Stored before `more` is tested for the end, because the read that reports false may also
    // bring the last bytes.
    if (!piece.empty()) out.pieces.push_back(piece);
    // The exchange nulls the pointer as it signals; a second set_value() on the same promise would
    // throw.
    if (first != nullptr && !piece.empty()) std::exchange(first, nullptr)->set_value();
    if (!*more) co_return out;
  }
}

// How a body splits into pieces depends on how its bytes arrive, so tests compare the whole text
// through this.
std::string joined(const Pieces& p) {
  std::string s;
  for (const auto& x : p.pieces) s += x;
  return s;
}

// Sockets this process holds open.
int open_sockets() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // The error_code overload keeps a descriptor that vanishes between listing and reading from
    // throwing; it is simply not counted.
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

// Placed inside a single-quoted nginx string below and compared with the body received, so it must
// hold no single quote and no `$`, which nginx would expand.
const std::string kFixed = R"({"id":"x","object":"chat.completion","choices":[]})";

testing::NginxOptions nginx_routes() {
  testing::NginxOptions o;
  // The high request limit keeps nginx from closing a connection in the middle of a reuse test.
  // Only text/plain is listed for gzip, so the JSON of /fixed goes out uncompressed with its
  // Content-Length.
  o.http = "keepalive_requests 100000; gzip on; gzip_min_length 0; gzip_types text/plain;";
  // Doubled braces come out of fmt as single ones; the two `{}` take kFixed and 4000 z's. nginx's
  // $connection is the connection's serial number, so equal /conn bodies mean the same connection.
  o.server = fmt::format(R"(
    location = /fixed {{ default_type application/json; return 200 '{}'; }}
    location = /conn {{ default_type text/plain; return 200 "$connection"; }}
    location = /gz {{ default_type text/plain; return 200 "{}"; }}
  )",
                         kFixed, std::string(4000, 'z'));
  return o;
}

TEST(AsyncClientNginxIntegration, KeepAliveFixedAndGzipChunkedBodies) {
  auto nginx = testing::NginxServer::start(nginx_routes());
  ASSERT_TRUE(nginx) << nginx.error().message();
  ManualClock clock;
  // With a manual clock the 90s idle limit can pass without waiting for it.
  AsyncClient client(ClientOptions{.proxy = {}, .clock = &clock, .idle_conn_timeout = 90s});
  IoThread io;

  // A fixed body, then chunked gzip undone on the way; request bodies go out with their length.
  auto r = send(io, client, {.method = "POST", .url = nginx->base() + "/fixed", .body = R"({"model":"m"})"});
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kFixed);
  EXPECT_EQ(r->headers.get("Content-Length"), std::to_string(kFixed.size()));
  r = send(io, client, {.url = nginx->base() + "/gz"});
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(r->body, std::string(4000, 'z'));
  // Once the client has undone the encoding itself, the header would no longer describe the body.
  EXPECT_FALSE(r->headers.has("Content-Encoding"));
  // Asking for an encoding ourselves: the body comes as sent.
  r = send(io, client, {.url = nginx->base() + "/gz", .headers = {{"Accept-Encoding", "gzip"}}});
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(r->headers.get("Content-Encoding"), "gzip");
  EXPECT_TRUE(r->body.starts_with("\x1f\x8b"));

  // One connection serves one request after the other.
  auto conn = [&] {
    auto c = send(io, client, {.url = nginx->base() + "/conn"});
    return c ? c->body : c.error().message();
  };
  const std::string first = conn();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(conn(), first);
  // Past the idle limit a kept connection is not used again.
  clock.advance(90s);
  const std::string after = conn();
  EXPECT_NE(after, first);
  // The replacement connection is kept and reused in its turn.
  EXPECT_EQ(conn(), after);
}

TEST(AsyncClientNginxIntegration, ThousandRequestsWithThePoolAtItsLimit) {
  auto nginx = testing::NginxServer::start(nginx_routes());
  ASSERT_TRUE(nginx) << nginx.error().message();
  // Counted after nginx has started and before the client exists, so sockets opened by the rest of
  // the process are part of the baseline.
  const int before = open_sockets();
  constexpr std::size_t kIdle = 4;
  {
    AsyncClient client(ClientOptions{.proxy = {}, .max_idle_per_origin = kIdle});
    IoThread io;
    std::atomic<int> ok{0};
    // The coroutines reach their captures through this lambda object, so it must live until they
    // have all finished; the get() loop below sees to that.
    auto worker = [&]() -> asio::awaitable<void> {
      // 1000 / 20 gives 50 requests for each of the 20 workers, 1000 in all.
      for (int i = 0; i < 1000 / 20; ++i) {
        Context bg = Context::background();
        Request req{.method = "POST", .url = nginx->base() + "/fixed", .body = "{}"};
        auto r = co_await client.send(bg, std::move(req));
        if (r && r->status == 200 && r->body == kFixed) ++ok;
      }
    };
    std::vector<std::future<void>> all;
    for (int i = 0; i < 20; ++i) all.push_back(io.spawn(worker()));
    for (auto& f : all) f.get();
    EXPECT_EQ(ok.load(), 1000);
    // Twenty at once, four kept: the rest were closed, not leaked.
    auto kept = io.spawn([&]() -> asio::awaitable<int> { co_return open_sockets(); }()).get();
    EXPECT_LE(kept, before + static_cast<int>(kIdle));
  }
  // Leaving the scope joins the io thread and destroys first the io_context, then the client, so
  // even the four idle connections must be gone.
  EXPECT_LE(open_sockets(), before);
}

// Every time limit armed: once the last answer is in, nothing the client left behind may keep
// the io_context running (a leftover timer would hold run() until it fires).
TEST(AsyncClientNginxIntegration, NoWorkOutlivesConcurrentRequests) {
  auto nginx = testing::NginxServer::start(nginx_routes());
  ASSERT_TRUE(nginx) << nginx.error().message();
  // Room for 64 idle connections means all of them may be kept, so the test also shows that a kept
  // connection does not hold run() open.
  AsyncClient client(ClientOptions{.timeout = 60s, .idle_timeout = 60s, .proxy = {}, .max_idle_per_origin = 64});
  // A bare io_context instead of IoThread: without a work guard, run() returns by itself when no
  // work is left, and that moment is what the test measures.
  asio::io_context io{1};
  std::atomic<int> ok{0};
  std::atomic<std::int64_t> last_answer{0};
  for (int i = 0; i < 64; ++i) {
    // The lambda is passed uncalled, so co_spawn keeps it and its captures alive for as long as
    // the coroutine runs. All 64 are queued before run() starts; with nothing queued it would
    // return at once.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          Request req{.method = "POST", .url = nginx->base() + "/fixed", .body = "{}"};
          auto r = co_await client.send(Context::background(), std::move(req));
          if (r && r->status == 200) ++ok;
          // Each coroutine overwrites this, and they take turns on one thread, so the latest
          // answer's time remains. It is stored as a raw tick count to fit an atomic integer.
          last_answer = std::chrono::steady_clock::now().time_since_epoch().count();
        },
        asio::detached);
  }
  std::thread runner([&] { io.run(); });
  runner.join();
  const auto ran_out = std::chrono::steady_clock::now();
  EXPECT_EQ(ok.load(), 64);
  // Turns the ticks back into a time point. If run() returns 2ms after the last answer, this is
  // 2ms; with a 60s timer left armed it would be close to 60s.
  const auto after = ran_out - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_answer.load()));
  EXPECT_LT(after, 1s);
}

TEST(AsyncClientNginxIntegration, TlsWithOurOwnCaAndThroughAConnectProxy) {
  auto made = malvoss::testing::make_test_certs();
  ASSERT_TRUE(made) << made.error().message();
  const auto& certs = *made;
  auto opts = nginx_routes();
  opts.tls_cert = certs.cert;
  opts.tls_key = certs.key;
  auto nginx = testing::NginxServer::start(opts);
  ASSERT_TRUE(nginx) << nginx.error().message();
  const std::string https = fmt::format("https://127.0.0.1:{}", nginx->tls_port());
  IoThread io;

  AsyncClient trusted(ClientOptions{.proxy = {}, .ca_file = certs.ca});
  auto r = send(io, trusted, {.method = "POST", .url = https + "/fixed", .body = "{}"});
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(r->body, kFixed);
  const std::string conn = send(io, trusted, {.url = https + "/conn"})->body;
  EXPECT_EQ(send(io, trusted, {.url = https + "/conn"})->body, conn) << "kept alive over TLS";

  struct Refusal {
    const char* name;
    const AsyncClient* client;
    std::string url;
    // Compared as a prefix, so the first row can stop before the verifier's own reason.
    std::string error;
  };
  AsyncClient system_roots(ClientOptions{.proxy = {}});
  // Reaches the same server under another name. The client for this row trusts the CA, which
  // leaves the host name as the only ground for refusal.
  const std::string by_name = fmt::format("https://localhost:{}/fixed", nginx->tls_port());
  for (const auto& c : std::vector<Refusal>{
           {"CA not trusted", &system_roots, https + "/fixed",
            "Get \"" + https + "/fixed\": tls: failed to verify certificate: "},
           {"name not in the certificate", &trusted, by_name,
            "Get \"" + by_name + "\": tls: failed to verify certificate: hostname mismatch"},
       }) {
    SCOPED_TRACE(c.name);
    auto refused = send(io, *c.client, {.url = c.url});
    EXPECT_TRUE(text_of(refused).starts_with(c.error)) << text_of(refused);
  }

  // Through the proxy: a tunnel to the name the certificate holds (which resolves nowhere but
  // through the proxy); loopback names go direct.
  testing::ConnectProxy proxy;
  // The user and password in the proxy URL must come back as the Proxy-Authorization header
  // checked below.
  const std::string proxy_url = "http://u:pw@127.0.0.1:" + std::to_string(proxy.port());
  AsyncClient proxied(ClientOptions{.proxy = {.https_proxy = proxy_url}, .ca_file = certs.ca});
  const std::string far = fmt::format("https://malvoss.test:{}", nginx->tls_port());
  // The second round has to reuse the tunnel of the first; a new one would add a second CONNECT
  // head.
  for (int i = 0; i < 2; ++i) {
    r = send(io, proxied, {.method = "POST", .url = far + "/fixed", .body = "{}"});
    ASSERT_TRUE(r) << text_of(r);
    EXPECT_EQ(r->body, kFixed);
  }
  r = send(io, proxied, {.url = https + "/fixed"});
  ASSERT_TRUE(r) << text_of(r);
  const auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u) << "one tunnel, kept alive; nothing for 127.0.0.1";
  const std::string authority = fmt::format("malvoss.test:{}", nginx->tls_port());
  EXPECT_EQ(heads[0], "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                          "\r\nProxy-Authorization: Basic dTpwdw==\r\nProxy-Connection: Keep-Alive\r\n\r\n");
}

// Our own server: chunked streams read as they come, faults mid-body, limits and cancellation.
TEST(AsyncClientIntegration, StreamsAndFaultsAgainstOurServer) {
  FakeHttpServer fake;
  const std::vector<std::string> frames = {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"};
  fake.on("GET /stream", FakeReply::sse(frames));
  // Sends the first frame and then holds the stream; `tail` follows only after fake.release().
  auto held = FakeReply::sse({"data: 1\n\n"}).with_fault(Fault::stall_stream);
  held.tail = {"data: late\n\n"};
  fake.on("GET /held", held);
  fake.on("GET /cut", FakeReply::sse({"data: 1\n\n"}).with_fault(Fault::cut));
  fake.on("GET /silent", FakeReply::text(200, "late").with_fault(Fault::stall));
  fake.on("GET /ok", FakeReply::text(200, "ok"));
  ManualClock clock;
  AsyncClient client(ClientOptions{.proxy = {}, .clock = &clock});
  IoThread io;
  // Address and port the i-th request came from, counted from 0 over all requests to the server.
  // Two requests with the same value shared a connection.
  auto port_of = [&](std::size_t i) {
    auto reqs = fake.requests();
    return i < reqs.size() ? reqs[i].remote_address : std::string("?");
  };

  // Each frame is flushed on its own: chunked, and handed over as it arrives.
  auto p = io.spawn(read_pieces(client, Context::background(), {.url = fake.url() + "/stream"})).get();
  ASSERT_FALSE(p.error) << p.error->message();
  EXPECT_EQ(joined(p), "data: 1\n\ndata: 2\n\ndata: 3\n\n");

  // A held stream: the first piece is read before the rest exists.
  {
    std::promise<void> first;
    auto got = first.get_future();
    auto s = io.spawn(read_pieces(client, Context::background(), {.url = fake.url() + "/held"}, &first));
    // Returns before release() is called, which proves the piece was handed over while the rest
    // was still held back.
    got.wait();
    ASSERT_TRUE(fake.wait_for_stalled(1));
    fake.release();
    auto held_read = s.get();
    ASSERT_FALSE(held_read.error) << held_read.error->message();
    EXPECT_EQ(held_read.pieces.front(), "data: 1\n\n");
    EXPECT_EQ(joined(held_read), "data: 1\n\ndata: late\n\n");
  }
  const std::string kept = port_of(1);
  EXPECT_EQ(kept, port_of(0)) << "a stream read to its end leaves its connection for the next";

  // Cut mid-body: an error, never a short success, and the connection is not used again.
  p = io.spawn(read_pieces(client, Context::background(), {.url = fake.url() + "/cut"})).get();
  ASSERT_TRUE(p.error);
  EXPECT_EQ(p.error->message(), "unexpected EOF");
  ASSERT_TRUE(send(io, client, {.url = fake.url() + "/ok"}));
  // Request 2 was /cut and request 3 is /ok, so different ports mean the broken connection was
  // dropped.
  EXPECT_NE(port_of(3), port_of(2));

  struct Stopped {
    const char* name;
    std::string path;
    bool mid_body;  // stopped once the first piece is in; else once the server holds the request
    std::function<void(CancelFunc&)> stop;
    // Carries only the row's time limits; the loop fills in the URL.
    Request req;
    std::string error;  // "URL" stands for the request's
  };
  // Errors before the head carry the `Get "URL": ` prefix, those mid-body are the bare reason, so
  // each kind of stop is tried against its own form.
  const std::vector<Stopped> rows = {
      {"cancelled mid-body", "/held", true, [](CancelFunc& c) { c(); }, {}, "context canceled"},
      {"cancelled before the head", "/silent", false, [](CancelFunc& c) { c(); }, {}, "Get \"URL\": context canceled"},
      {"whole-exchange limit mid-body", "/held", true, [&](CancelFunc&) { clock.advance(5s); }, {.timeout = 5s},
       "request timed out after 5s"},
      {"whole-exchange limit before the head", "/silent", false, [&](CancelFunc&) { clock.advance(5s); },
       {.timeout = 5s}, "Get \"URL\": request timed out after 5s"},
      {"idle limit mid-body", "/held", true, [&](CancelFunc&) { clock.advance(1s); }, {.idle_timeout = 1s},
       "connection idle for 1s"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Request req = row.req;
    req.url = fake.url() + row.path;
    auto [ctx, cancel] = with_cancel(Context::background());
    std::promise<void> first;
    auto got_first = first.get_future();
    auto s = io.spawn(read_pieces(client, ctx, req, &first));
    // Waiting here makes sure the stop lands in the intended phase: after the first piece, or
    // while the server still withholds the head.
    if (row.mid_body) {
      got_first.wait();
    } else {
      ASSERT_TRUE(fake.wait_for_stalled(1));
    }
    // The idle limit counts only while the reader waits on the network: time moves on until
    // the exchange has stopped.
    while (s.wait_for(0s) != std::future_status::ready) {
      row.stop(cancel);
      std::this_thread::yield();
    }
    auto stopped = s.get();
    ASSERT_TRUE(stopped.error);
    std::string want = row.error;
    if (auto at = want.find("URL"); at != std::string::npos) want.replace(at, 3, req.url);
    EXPECT_EQ(stopped.error->message(), want);
    // Picks the two whole-exchange rows, whose error must match both the timeout and the deadline
    // sentinel.
    if (want.ends_with("after 5s")) {
      EXPECT_TRUE(is(*stopped.error, ErrTimeout));
      EXPECT_TRUE(is(*stopped.error, ErrDeadlineExceeded));
    }
    // Lets this row's held reply go before the next row waits for a stalled request of its own.
    fake.release();
  }
}

}  // namespace
}  // namespace malvoss::platform::http
