#include "platform/httpd/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/text/crypto.hpp"
#include "platform/httpd/http_server.hpp"
#include "platform/httpd/http_upgrade.hpp"
#include "platform/httpd/router.hpp"
#include "platform/httpd/websocket_accept.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
const auto kText = WebSocketMessageType::Text;
const auto kBinary = WebSocketMessageType::Binary;

const std::filesystem::path kRoot =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();

// Polls `cond` for up to 10 s.
bool eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::size_t open_fds() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

std::string random_bytes(std::size_t n) {
  auto r = crypto::random_bytes(n);
  return r ? *r : std::string(n, 'x');
}

// A loopback server that reads each upgrade request, accepts it with accept_websocket and echoes.
// Special messages: "close-me" is answered by close 1008 "policy says no", "drop-me" by dropping
// the connection. On "/noread" nothing is read. How each connection's reading ended is recorded.
class TestServer {
 public:
  explicit TestServer(IoRuntime& io, WebSocketAcceptOptions opts = {})
      : io_(io), opts_(std::move(opts)), acceptor_(io.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    std::tie(ctx_, cancel_) = with_cancel(Context::background());
    io_.spawn(accept_loop(), "websocket test accept loop");
  }

  ~TestServer() {
    cancel_();
    asio::post(acceptor_.get_executor(), [this] { acceptor_.close(); });
    EXPECT_TRUE(eventually([&] { return live_ == 0 && loop_done_; })) << live_ << " connections still served";
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(std::string_view path) const { return fmt::format("ws://127.0.0.1:{}{}", port(), path); }
  int live() const { return live_; }
  int accepted() const { return accepted_; }

  // The next recorded end of a connection's reading, waiting up to 10 s.
  std::optional<Error> next_end() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 10s, [&] { return !ends_.empty(); })) return std::nullopt;
    auto e = ends_.front();
    ends_.pop_front();
    return e;
  }

 private:
  Awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
      if (ec) break;
      ++accepted_;
      ++live_;
      io_.spawn(serve(std::move(sock)), "websocket test connection");
    }
    loop_done_ = true;
  }

  void record(Error e) {
    {
      std::lock_guard lk(mu_);
      ends_.push_back(std::move(e));
    }
    cv_.notify_all();
  }

  Awaitable<void> serve(tcp::socket sock) {
    struct Done {
      std::atomic<int>& live;
      ~Done() { --live; }
    } done{live_};
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    auto [ec, n] = co_await bhttp::async_read(stream, buf, req, kTuple);
    if (ec) co_return;
    std::string path(req.target());
    auto conn = co_await accept_websocket(ctx_, std::move(stream), req, opts_);
    if (!conn) {
      record(conn.error());
      co_return;
    }
    if (path == "/noread") {
      (void)co_await async_sleep_for(ctx_, system_clock(), 1h);
      co_return;
    }
    for (;;) {
      auto m = co_await conn->async_read(ctx_);
      if (!m) {
        record(m.error());
        co_return;
      }
      if (m->data == "close-me") {
        (void)co_await conn->async_write_close(ctx_, kClosePolicyViolation, "policy says no");
      } else if (m->data == "drop-me") {
        conn->close();
      } else if (auto st = co_await conn->async_write(ctx_, m->type, m->data); !st) {
        record(st.error());
        co_return;
      }
    }
  }

  IoRuntime& io_;
  WebSocketAcceptOptions opts_;
  tcp::acceptor acceptor_;
  Context ctx_ = Context::background();
  CancelFunc cancel_;
  std::atomic<int> live_{0};
  std::atomic<int> accepted_{0};
  std::atomic<bool> loop_done_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Error> ends_;
};

const WebSocketCloseError* close_of(const Error& e) { return e.as<WebSocketCloseError>(); }

MATCHER_P2(IsClose, code, reason, "") {
  auto* c = arg.template as<WebSocketCloseError>();
  *result_listener << "error: " << arg.message();
  return c && c->code == code && c->reason == reason;
}

MATCHER_P(Is, sentinel, "") {
  *result_listener << "error: " << arg.message();
  return arg.is(sentinel);
}

// Dials with the awaitable forms, sends `text` and reports the echo (or the error).
Awaitable<void> echo_once(Context ctx, std::string url, std::string text, std::promise<std::string>* out) {
  auto c = co_await async_dial_websocket(ctx, url);
  if (!c) {
    out->set_value(c.error().message());
    co_return;
  }
  if (auto st = co_await c->async_write(ctx, kText, text); !st) {
    out->set_value(st.error().message());
    co_return;
  }
  auto m = co_await c->async_read(ctx);
  out->set_value(m ? m->data : m.error().message());
}

TEST(WebSocketTest, EchoesTextAndBinaryAndSerialisesConcurrentWriters) {
  IoRuntime io(4);
  TestServer server(io);
  auto ctx = Context::background();
  auto conn = dial_websocket(io, ctx, server.url("/echo"));
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_THAT(conn->remote_address(), StartsWith("127.0.0.1:"));

  const std::string big = random_bytes(300000);
  ASSERT_TRUE(conn->write(ctx, kText, "héllo ☃"));
  ASSERT_TRUE(conn->write(ctx, kBinary, big));
  auto m1 = conn->read(ctx);
  ASSERT_TRUE(m1) << m1.error().message();
  EXPECT_EQ(m1->type, kText);
  EXPECT_EQ(m1->data, "héllo ☃");
  auto m2 = conn->read(ctx);
  ASSERT_TRUE(m2) << m2.error().message();
  EXPECT_EQ(m2->type, kBinary);
  EXPECT_TRUE(m2->data == big);

  // Writers on several threads: every message arrives whole, each writer's in its order.
  constexpr int kWriters = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        auto payload = fmt::format("{}:{}:{}", w, i, std::string(static_cast<std::size_t>(1000 * (i % 7)), 'p'));
        EXPECT_TRUE(conn->write(ctx, kText, payload));
      }
    });
  }
  std::vector<int> next(kWriters, 0);
  for (int n = 0; n < kWriters * kEach; ++n) {
    auto m = conn->read(ctx);
    ASSERT_TRUE(m) << m.error().message();
    int w = 0, i = 0;
    ASSERT_EQ(std::sscanf(m->data.c_str(), "%d:%d:", &w, &i), 2) << m->data.substr(0, 40);
    EXPECT_EQ(i, next[static_cast<std::size_t>(w)]++);
    EXPECT_EQ(m->data.size(), fmt::format("{}:{}:", w, i).size() + static_cast<std::size_t>(1000 * (i % 7)));
  }
  for (auto& t : writers) t.join();

  // The awaitable forms, from a coroutine.
  std::promise<std::string> echoed;
  io.spawn(echo_once(ctx, server.url("/echo"), "from a coroutine", &echoed), "websocket test client");
  EXPECT_EQ(echoed.get_future().get(), "from a coroutine");
}

// Writes `messages` with one async_write_all and reports its outcome.
Awaitable<void> write_all_once(WebSocketConn* conn, Context ctx, std::vector<std::string> messages,
                               std::promise<Status>* out) {
  std::vector<std::string_view> views(messages.begin(), messages.end());
  out->set_value(co_await conn->async_write_all(ctx, kBinary, views));
}

Status write_all(IoRuntime& io, WebSocketConn& conn, const Context& ctx, std::vector<std::string> messages) {
  std::promise<Status> done;
  io.spawn(write_all_once(&conn, ctx, std::move(messages), &done), "websocket test write_all");
  return done.get_future().get();
}

TEST(WebSocketTest, WriteAllSendsEachMessageAsItsOwnFrameInOrder) {
  IoRuntime io(2);
  TestServer server(io);
  auto ctx = Context::background();
  auto conn = dial_websocket(io, ctx, server.url("/echo"));
  ASSERT_TRUE(conn) << conn.error().message();
  const std::vector<std::string> messages = {"one", std::string(70000, 't'), "", "four"};
  ASSERT_TRUE(write_all(io, *conn, ctx, messages));
  ASSERT_TRUE(write_all(io, *conn, ctx, {}));  // nothing to send: done at once
  for (const auto& want : messages) {
    auto m = conn->read(ctx);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->type, kBinary);
    EXPECT_EQ(m->data.size(), want.size());
    EXPECT_TRUE(m->data == want);
  }

  // A batch the peer never takes ends with the write timeout and the connection closed; so does
  // a batch on a closed connection.
  WebSocketDialOptions slow;
  slow.write_timeout = 50ms;
  auto stuck = dial_websocket(io, ctx, server.url("/noread"), slow);
  ASSERT_TRUE(stuck) << stuck.error().message();
  auto st = write_all(io, *stuck, ctx, {std::string(32 << 20, 'a'), std::string(32 << 20, 'b')});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error(), Is(ErrWebSocketTimeout));
  st = write_all(io, *stuck, ctx, {"late"});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error(), Is(ErrWebSocketClosed));
}

TEST(WebSocketTest, PostedWritesKeepTheirBytesAndOrderAndReportFailures) {
  IoRuntime io(2);
  TestServer server(io);
  auto ctx = Context::background();
  auto conn = dial_websocket(io, ctx, server.url("/echo"));
  ASSERT_TRUE(conn) << conn.error().message();
  std::promise<Status> last;
  for (int i = 0; i < 20; ++i) {
    std::string payload = fmt::format("{}:{}", i, std::string(static_cast<std::size_t>(5000 * (i % 3)), 'p'));
    std::function<void(Status)> done;
    if (i == 19) done = [&last](Status st) { last.set_value(std::move(st)); };
    conn->post_write(ctx, kText, std::move(payload), std::move(done));  // the caller's string is gone at once
  }
  EXPECT_TRUE(last.get_future().get());
  for (int i = 0; i < 20; ++i) {
    auto m = conn->read(ctx);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->data, fmt::format("{}:{}", i, std::string(static_cast<std::size_t>(5000 * (i % 3)), 'p')));
  }

  conn->close();
  std::promise<Status> failed;
  conn->post_write(ctx, kText, "late", [&failed](Status st) { failed.set_value(std::move(st)); });
  auto st = failed.get_future().get();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error(), Is(ErrWebSocketClosed));
}

// Our HTTP server upgrading GET /echo, answering each message with post_write from the
// connection's strand; it reads nothing until `gate` fires.
class PostingEchoServer {
 public:
  PostingEchoServer() {
    router_.handle("GET /echo", [gate = gate_](httpd::Request& req, httpd::Response& res) -> Awaitable<void> {
      auto hj = httpd::hijack(req, res);
      if (!hj) co_return;
      auto ctx = req.context();
      auto ws = co_await accept_websocket(ctx, std::move(hj->stream), httpd::upgrade_request(req));
      if (!ws) co_return;
      if (!co_await async_wait(*gate, ctx)) co_return;
      for (;;) {
        auto m = co_await ws->async_read(ctx);
        if (!m) co_return;
        ws->post_write(ctx, m->type, std::move(m->data), nullptr);
      }
    });
    server_.listen("127.0.0.1:0");
    server_.start();
  }
  ~PostingEchoServer() { server_.close(); }

  std::string url() const { return fmt::format("ws://127.0.0.1:{}/echo", server_.port()); }
  void open() { gate_->fire(); }
  // A client on `io` of the server, opened: it echoes at once.
  auto dial_open(IoRuntime& io) {
    open();
    return dial_websocket(io, Context::background(), url());
  }

 private:
  IoRuntime io_{1};
  std::shared_ptr<Signal> gate_ = std::make_shared<Signal>();
  httpd::Router router_;
  httpd::Server server_{io_, router_.handler()};
};

TEST(WebSocketTest, PostedBurstsLeaveWholeAndInOrder) {
  // Small frames share one buffer and large ones go as they are; one write takes only so much
  // of a burst, the rest follows. Both sides post: the client from another thread (masked), the
  // server from its strand.
  PostingEchoServer server;
  IoRuntime client_io(1);
  auto ctx = Context::background();
  auto conn = server.dial_open(client_io);
  ASSERT_TRUE(conn) << conn.error().message();
  const std::vector<std::size_t> sizes = {0, 1, 100, 1009, 1010, 1011, 1024, 2000, 70000, 125, 126, 65535, 65536};
  std::vector<std::string> sent;
  for (int round = 0; round < 40; ++round) {
    for (auto n : sizes) sent.push_back(fmt::format("{}:", sent.size()) + random_bytes(n));
  }
  std::promise<Status> last;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    std::function<void(Status)> done;
    if (i + 1 == sent.size()) done = [&last](Status st) { last.set_value(std::move(st)); };
    conn->post_write(ctx, kBinary, sent[i], std::move(done));
  }
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto m = conn->read(ctx);
    ASSERT_TRUE(m) << i << ": " << m.error().message();
    ASSERT_TRUE(m->data == sent[i]) << i << ": " << m->data.substr(0, 20);
  }
  EXPECT_TRUE(last.get_future().get());
  conn->close();
}

TEST(WebSocketTest, AContextEndedAfterThePeerAnsweredLeavesTheConnectionOpen) {
  // A request's context ends as soon as its answer is read. The write's completion can still be
  // queued behind that answer; the frame is wholly sent, so nothing may break the connection.
  PostingEchoServer server;
  IoRuntime client_io(4);
  auto bg = Context::background();
  auto conn = server.dial_open(client_io);
  ASSERT_TRUE(conn) << conn.error().message();
  for (int i = 0; i < 3000; ++i) {
    auto [ctx, cancel] = with_cancel(bg);
    const std::string q = "q" + std::to_string(i);
    conn->post_write(ctx, kBinary, q, [](Status) {});
    auto m = conn->read(bg);
    ASSERT_TRUE(m) << i << ": " << m.error().message();
    ASSERT_EQ(m->data, q);
    cancel();
  }
  conn->close();
}

TEST(WebSocketTest, AnEndedContextTakesBackOnlyItsOwnWaitingFrames) {
  // A large frame holds the socket while the server reads nothing; frames of a cancelled context
  // waiting behind it fail with its error, and the others' frames still go out.
  PostingEchoServer server;
  IoRuntime client_io(1);
  auto bg = Context::background();
  auto conn = dial_websocket(client_io, bg, server.url());
  ASSERT_TRUE(conn) << conn.error().message();
  auto [ctx, cancel] = with_cancel(bg);
  const std::string big(24 << 20, 'b');  // far more than the socket buffers take
  struct Post {
    std::string data;
    bool cancelled;
    std::promise<Status> done{};
  };
  std::vector<Post> posts;
  posts.push_back({big, false});
  for (const char* name : {"a1", "a2", "b1", "a3", "b2"}) posts.push_back({name, name[0] == 'a'});
  for (auto& p : posts) {
    conn->post_write(p.cancelled ? ctx : bg, kBinary, p.data, [&p](Status st) { p.done.set_value(std::move(st)); });
  }
  // The posts reach the connection's strand first: the cancel finds them queued.
  std::promise<void> cancelled;
  asio::post(client_io.executor(), [&, cancel = cancel] {
    cancel();
    cancelled.set_value();
  });
  cancelled.get_future().get();
  for (auto& p : posts) {
    if (!p.cancelled) continue;
    auto st = p.done.get_future().get();
    ASSERT_FALSE(st) << p.data;
    EXPECT_THAT(st.error(), Is(ErrCanceled)) << p.data;
  }
  server.open();
  for (auto& p : posts) {
    if (p.cancelled) continue;
    auto m = conn->read(bg);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_TRUE(m->data == p.data) << m->data.substr(0, 20);
    EXPECT_TRUE(p.done.get_future().get()) << p.data.substr(0, 20);
  }
  conn->close();
}

TEST(WebSocketTest, CloseCodesReachTheOtherSide) {
  struct Case {
    const char* name;
    std::function<void(WebSocketConn&)> act;
    int client_code;  // how the client's next read ends
    std::string client_reason;
    std::function<void(const Error&)> server_end;
  };
  auto ctx = Context::background();
  const std::vector<Case> cases = {
      {"client closes",
       [&](WebSocketConn& c) { ASSERT_TRUE(c.write_close(ctx, 4001, "done")); },
       4001, "",
       [](const Error& e) { EXPECT_THAT(e, IsClose(4001, "done")); }},
      {"server closes",
       [&](WebSocketConn& c) { ASSERT_TRUE(c.write(ctx, kText, "close-me")); },
       kClosePolicyViolation, "policy says no",
       [](const Error& e) { EXPECT_THAT(e, IsClose(kClosePolicyViolation, "")); }},
      {"server drops",
       [&](WebSocketConn& c) { ASSERT_TRUE(c.write(ctx, kText, "drop-me")); },
       kCloseAbnormal, "",
       [](const Error& e) { EXPECT_THAT(e, Is(ErrWebSocketClosed)); }},
  };
  IoRuntime io(2);
  TestServer server(io);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = dial_websocket(io, ctx, server.url("/echo"));
    ASSERT_TRUE(conn) << conn.error().message();
    c.act(*conn);
    auto m = conn->read(ctx);
    ASSERT_FALSE(m);
    EXPECT_THAT(m.error(), IsClose(c.client_code, c.client_reason));
    auto end = server.next_end();
    ASSERT_TRUE(end);
    c.server_end(*end);
  }

  // Closing while another thread is blocked reading: the read ends with the peer's answer.
  {
    auto conn = dial_websocket(io, ctx, server.url("/echo"));
    ASSERT_TRUE(conn) << conn.error().message();
    std::optional<Result<WebSocketMessage>> blocked;
    std::thread reader([&] { blocked = conn->read(ctx); });
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(conn->write_close(ctx, 4003, "replaced"));
    reader.join();
    ASSERT_TRUE(blocked && !*blocked);
    EXPECT_THAT(blocked->error(), IsClose(4003, ""));
    auto end = server.next_end();
    ASSERT_TRUE(end);
    EXPECT_THAT(*end, IsClose(4003, "replaced"));
  }

  // Frames that may not be sent are refused before anything goes out; the connection goes on.
  auto conn = dial_websocket(io, ctx, server.url("/echo"));
  ASSERT_TRUE(conn) << conn.error().message();
  auto bad_code = conn->write_close(ctx, kCloseNoStatus, "");
  ASSERT_FALSE(bad_code);
  EXPECT_EQ(bad_code.error().message(), "websocket: invalid close code 1005");
  auto long_reason = conn->write_close(ctx, kCloseNormal, std::string(124, 'r'));
  ASSERT_FALSE(long_reason);
  EXPECT_EQ(long_reason.error().message(), "websocket: close reason longer than 123 bytes");
  ASSERT_TRUE(conn->write(ctx, kText, "still open"));
  auto m = conn->read(ctx);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->data, "still open");
  ASSERT_TRUE(conn->write_close(ctx, kCloseNormal, ""));
  EXPECT_THAT(conn->write_close(ctx, kCloseNormal, "").error(), Is(ErrWebSocketClosed));
  EXPECT_THAT(conn->write(ctx, kText, "late").error(), Is(ErrWebSocketClosed));
}

TEST(WebSocketTest, MessageSizeLimits) {
  IoRuntime io(2);
  TestServer server(io, {.max_message = 1024});
  auto ctx = Context::background();

  auto conn = dial_websocket(io, ctx, server.url("/echo"));
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(conn->write(ctx, kBinary, std::string(1024, 'a')));
  auto at_limit = conn->read(ctx);
  ASSERT_TRUE(at_limit) << at_limit.error().message();
  EXPECT_EQ(at_limit->data.size(), 1024u);
  ASSERT_TRUE(conn->write(ctx, kBinary, std::string(1025, 'a')));
  auto over = conn->read(ctx);
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error(), IsClose(kCloseMessageTooBig, "message larger than 1024 bytes"));
  auto end = server.next_end();
  ASSERT_TRUE(end);
  EXPECT_THAT(*end, Is(ErrWebSocketReadLimit));

  // The client's own limit.
  auto small = dial_websocket(io, ctx, server.url("/echo"), {.max_message = 10});
  ASSERT_TRUE(small) << small.error().message();
  ASSERT_TRUE(small->write(ctx, kText, "0123456789"));
  EXPECT_TRUE(small->read(ctx));
  ASSERT_TRUE(small->write(ctx, kText, "0123456789a"));
  auto too_big = small->read(ctx);
  ASSERT_FALSE(too_big);
  EXPECT_THAT(too_big.error(), Is(ErrWebSocketReadLimit));
}

TEST(WebSocketTest, UpgradeRefusals) {
  IoRuntime io(2);
  TestServer same_origin(io);
  TestServer no_origin(io, {.check_origin = [](const WebSocketUpgradeRequest& req) {
                              return req.find(bhttp::field::origin) == req.end();
                            }});
  const auto host = fmt::format("127.0.0.1:{}", same_origin.port());
  struct Case {
    const char* name;
    TestServer* server;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;  // 0: upgraded
  };
  const std::vector<Case> cases = {
      {"no origin", &same_origin, {}, 0},
      {"same origin", &same_origin, {{"Origin", "http://" + host}}, 0},
      {"same origin in other case",
       &same_origin,
       {{"Host", fmt::format("LocalHost:{}", same_origin.port())},
        {"Origin", fmt::format("https://localHOST:{}", same_origin.port())}},
       0},
      {"other port", &same_origin, {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"unparsable origin", &same_origin, {{"Origin", "http://a b"}}, 403},
      {"hook refuses any origin", &no_origin, {{"Origin", fmt::format("http://127.0.0.1:{}", no_origin.port())}}, 403},
      {"hook passes no origin", &no_origin, {}, 0},
  };
  auto ctx = Context::background();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = dial_websocket(io, ctx, c.server->url("/echo"), {.headers = c.headers});
    if (c.status == 0) {
      ASSERT_TRUE(conn) << conn.error().message();
      conn->close();
      auto end = c.server->next_end();
      ASSERT_TRUE(end);
      EXPECT_THAT(*end, IsClose(kCloseAbnormal, ""));
      continue;
    }
    ASSERT_FALSE(conn);
    EXPECT_THAT(conn.error(), Is(ErrWebSocketBadHandshake));
    auto* hs = conn.error().as<WebSocketHandshakeError>();
    ASSERT_TRUE(hs) << conn.error().message();
    EXPECT_EQ(hs->status, 403);
    EXPECT_EQ(hs->status_line, "403 Forbidden");
    auto end = c.server->next_end();
    ASSERT_TRUE(end);
    EXPECT_THAT(*end, Is(ErrWebSocketOrigin));
  }

  // A plain request gets the library's 400 answer.
  asio::io_context raw_io;
  tcp::socket raw(raw_io);
  raw.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), same_origin.port()));
  asio::write(raw, asio::buffer(fmt::format("GET /echo HTTP/1.1\r\nHost: {}\r\n\r\n", host)));
  std::string answer;
  boost::system::error_code ec;
  asio::read(raw, asio::dynamic_buffer(answer), ec);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 400"));
  auto end = same_origin.next_end();
  ASSERT_TRUE(end);
  EXPECT_THAT(end->message(), StartsWith("websocket handshake: "));
}

TEST(WebSocketTest, ContextsAndTimeoutsInterruptBlockedOperations) {
  IoRuntime io(2);
  TestServer server(io);
  const std::string huge(64 << 20, 'h');  // far more than the socket buffers take
  struct Case {
    const char* name;
    const char* path;
    WebSocketDialOptions opts;
    bool write;  // else read
    std::function<Context(WebSocketConn&, std::thread&)> arm;
    Error want;
  };
  auto cancel_soon = [](WebSocketConn&, std::thread& t) {
    auto [ctx, cancel] = with_cancel(Context::background());
    t = std::thread([cancel] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    return ctx;
  };
  const std::vector<Case> cases = {
      {"cancelled read", "/echo", {}, false, cancel_soon, ErrCanceled},
      {"cancelled read after reads under the same context", "/echo", {}, false,
       [&](WebSocketConn& c, std::thread& t) {
         // Cancelled only once the round trips are done: a busy machine may take 50 ms over them.
         auto [ctx, cancel] = with_cancel(Context::background());
         for (const char* m : {"one", "two"}) {
           EXPECT_TRUE(c.write(ctx, kText, m));
           auto got = c.read(ctx);
           EXPECT_TRUE(got && got->data == m);
         }
         t = std::thread([cancel] {
           std::this_thread::sleep_for(50ms);
           cancel();
         });
         return ctx;
       },
       ErrCanceled},
      {"read past its deadline", "/echo", {}, false,
       [](WebSocketConn&, std::thread&) { return with_timeout(Context::background(), 50ms).first; },
       ErrDeadlineExceeded},
      {"read of a connection closed meanwhile", "/echo", {}, false,
       [](WebSocketConn& c, std::thread& t) {
         t = std::thread([&c] {
           std::this_thread::sleep_for(50ms);
           c.close();
         });
         return Context::background();
       },
       ErrWebSocketClosed},
      {"cancelled write", "/noread", {}, true, cancel_soon, ErrCanceled},
      {"write past the write timeout", "/noread", {.write_timeout = 50ms}, true,
       [](WebSocketConn&, std::thread&) { return Context::background(); }, ErrWebSocketTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = dial_websocket(io, Context::background(), server.url(c.path), c.opts);
    ASSERT_TRUE(conn) << conn.error().message();
    std::thread helper;
    auto ctx = c.arm(*conn, helper);
    auto start = std::chrono::steady_clock::now();
    std::optional<Error> err = c.write ? error_of(conn->write(ctx, kBinary, huge)) : error_of(conn->read(ctx));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    if (helper.joinable()) helper.join();
    ASSERT_TRUE(err);
    EXPECT_THAT(*err, Is(c.want));
    // The stream cannot resume mid-frame, so the connection is closed.
    EXPECT_THAT(conn->read(Context::background()).error(), Is(ErrWebSocketClosed));
  }

  // A write whose context has ended sends nothing; a read that completed before its context
  // ended returns its message.
  auto conn = dial_websocket(io, Context::background(), server.url("/echo"));
  ASSERT_TRUE(conn) << conn.error().message();
  auto [done_ctx, cancel] = with_cancel(Context::background());
  cancel();
  EXPECT_THAT(conn->write(done_ctx, kText, "never").error(), Is(ErrCanceled));
  auto [read_ctx, cancel_read] = with_cancel(Context::background());
  ASSERT_TRUE(conn->write(Context::background(), kText, "first"));
  auto m = conn->read(read_ctx);
  cancel_read();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->data, "first");
  ASSERT_TRUE(conn->write(Context::background(), kText, "second"));
  auto m2 = conn->read(Context::background());
  ASSERT_TRUE(m2) << m2.error().message();
  EXPECT_EQ(m2->data, "second");
}

TEST(WebSocketTest, DialRefusesBadUrlsAndPins) {
  IoRuntime io(1);
  struct Case {
    std::string url;
    WebSocketDialOptions opts;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"http://example.com/x", {}, R"(unsupported websocket scheme "http" in "http://example.com/x": want ws or wss)"},
      {"https://u:secret@example.com", {}, R"(unsupported websocket scheme "https" in "https://u:xxxxx@example.com": want ws or wss)"},
      {"ws://a b/", {}, R"(parse websocket url "ws://a b/": parse "ws://a b/": invalid character " " in host name)"},
      {"ws:///path", {}, R"(websocket url "ws:///path" has no host)"},
      {"wss://127.0.0.1:1/", {.pin_sha256 = std::string(63, 'a')}, "is not 64 hexadecimal digits"},
      {"wss://127.0.0.1:1/", {.pin_sha256 = std::string(63, 'a') + "g"}, "is not 64 hexadecimal digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto conn = dial_websocket(io, Context::background(), c.url, c.opts);
    ASSERT_FALSE(conn);
    EXPECT_THAT(conn.error().message(), HasSubstr(c.want));
  }
}

// A client that writes hand-made frames after the handshake and collects what the server sends.
struct RawClient {
  asio::io_context io;
  tcp::socket sock{io};

  explicit RawClient(std::uint16_t port) {
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(sock, asio::buffer(fmt::format(
                          "GET /echo HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                          port)));
    std::string head;
    asio::read_until(sock, asio::dynamic_buffer(head), "\r\n\r\n");
    EXPECT_THAT(head, StartsWith("HTTP/1.1 101"));
  }

  // A client frame: masked with a fixed key.
  static std::string frame(unsigned char first, std::string_view payload) {
    const unsigned char key[4] = {0x11, 0x22, 0x33, 0x44};
    std::string out;
    out.push_back(static_cast<char>(first));
    if (payload.size() < 126) {
      out.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
      out.push_back(static_cast<char>(0x80 | 126));
      out.push_back(static_cast<char>(payload.size() >> 8));
      out.push_back(static_cast<char>(payload.size() & 0xFF));
    }
    out.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return out;
  }

  // Sends `bytes`, then reads server frames until the server closes: "op:payload" each.
  std::vector<std::string> exchange(const std::string& bytes) {
    asio::write(sock, asio::buffer(bytes));
    std::string in;
    boost::system::error_code ec;
    asio::read(sock, asio::dynamic_buffer(in), ec);
    std::vector<std::string> frames;
    std::size_t at = 0;
    while (at + 2 <= in.size()) {
      const auto op = static_cast<unsigned char>(in[at]) & 0x0F;
      std::size_t len = static_cast<unsigned char>(in[at + 1]) & 0x7F;
      std::size_t head = 2;
      if (len == 126) {
        len = (static_cast<unsigned char>(in[at + 2]) << 8) | static_cast<unsigned char>(in[at + 3]);
        head = 4;
      }
      std::string payload = in.substr(at + head, len);
      if (op == 8 && payload.size() >= 2) {
        std::string reason = payload.substr(2);
        payload = std::to_string((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]));
        if (!reason.empty()) payload += " " + reason;
      }
      frames.push_back(fmt::format("{}:{}", op, payload));
      at += head + len;
    }
    return frames;
  }
};

// Writes `messages` one after the other from a coroutine on the connection's runtime, then reads
// as many answers.
Awaitable<void> write_then_read(WebSocketConn* conn, std::vector<std::string> messages,
                                std::promise<std::vector<std::string>>* out) {
  auto ctx = Context::background();
  std::vector<std::string> got;
  for (const auto& m : messages) {
    if (auto st = co_await conn->async_write(ctx, kBinary, m); !st) {
      got.push_back("write: " + st.error().message());
      out->set_value(std::move(got));
      co_return;
    }
  }
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto m = co_await conn->async_read(ctx);
    got.push_back(m ? std::move(m->data) : "read: " + m.error().message());
  }
  out->set_value(std::move(got));
}

TEST(WebSocketTest, InPlaceWritesKeepOrderWhenTheSocketTakesOnlyPart) {
  // Server handler on its HTTP connection's strand and client coroutine on a one-thread runtime
  // both write in place; a message far larger than the socket buffers is sent partly at once and
  // the rest queued, and later frames must not overtake it.
  IoRuntime server_io(1);
  httpd::Router router;
  router.handle("GET /echo", [](httpd::Request& req, httpd::Response& res) -> Awaitable<void> {
    auto hj = httpd::hijack(req, res);
    if (!hj) co_return;
    auto ctx = req.context();
    auto ws = co_await accept_websocket(ctx, std::move(hj->stream), httpd::upgrade_request(req));
    if (!ws) co_return;
    for (;;) {
      auto m = co_await ws->async_read(ctx);
      if (!m) co_return;
      if (!co_await ws->async_write(ctx, m->type, m->data)) co_return;
    }
  });
  httpd::Server server(server_io, router.handler());
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  server.start();

  IoRuntime client_io(1);
  auto conn = dial_websocket(client_io, Context::background(),
                             fmt::format("ws://127.0.0.1:{}/echo", server.port()));
  ASSERT_TRUE(conn) << conn.error().message();
  std::vector<std::string> messages = {"first", random_bytes(16 << 20), "third"};
  for (int i = 0; i < 40; ++i) messages.push_back(fmt::format("small {}", i));  // past the in-place streak
  std::promise<std::vector<std::string>> done;
  client_io.spawn(write_then_read(&*conn, messages, &done), "websocket test in-place client");
  auto got = done.get_future().get();
  ASSERT_EQ(got.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_TRUE(got[i] == messages[i]) << i << ": " << got[i].substr(0, 60);
  }
  conn->close();
  server.close();
}

TEST(WebSocketTest, WritesNowOnlyOnTheStrandOncePerTurnAndNeverPastQueuedFrames) {
  // What try_write_now refuses goes the queued way (post_write), as its callers do; the peer
  // must see every message once, in call order.
  IoRuntime server_io(1);
  TestServer server(server_io);
  IoRuntime client_io(1);
  auto ctx = Context::background();
  auto conn = dial_websocket(client_io, ctx, server.url("/echo"));
  ASSERT_TRUE(conn) << conn.error().message();
  const std::string big = random_bytes(16 << 20);  // far more than the socket takes at once
  struct Step {
    std::vector<std::string> turn;  // offered in one turn of the strand
    std::vector<bool> now;          // what try_write_now answered
    bool settle;                    // the next step waits until what this one queued is sent
    bool while_queued;              // `now` holds only while an earlier write is still queued
  };
  std::vector<Step> steps = {
      {{"a", "b", "c"}, {true, false, false}, true, false},  // later ones of a turn queue behind the first
      {{big}, {true}, false, false},                         // taken in part, the rest queued
      // Never past the queued rest. The peer's buffers can grow to take all of `big` before this
      // turn on a loaded machine; then there is nothing to wait behind.
      {{"d"}, {false}, false, true},
  };
  std::vector<std::string> sent;
  // Shared: a write's completion may run while the connection is torn down.
  auto queued = std::make_shared<std::atomic<int>>(0);
  for (auto& step : steps) {
    std::promise<std::pair<std::vector<bool>, bool>> answers;
    asio::post(client_io.executor(), [&] {
      const bool was_queued = queued->load() > 0;
      std::vector<bool> now;
      for (const auto& m : step.turn) {
        now.push_back(conn->try_write_now(ctx, kBinary, m));
        if (now.back()) continue;
        ++*queued;
        conn->post_write(ctx, kBinary, m, [queued](Status) { --*queued; });
      }
      answers.set_value({std::move(now), was_queued});
    });
    auto [now, was_queued] = answers.get_future().get();
    if (!step.while_queued || was_queued) { EXPECT_EQ(now, step.now) << step.turn.front().substr(0, 8); }
    sent.insert(sent.end(), step.turn.begin(), step.turn.end());
    // Queued writes finish in later turns: a loaded machine may run the next step first.
    if (step.settle) { ASSERT_TRUE(eventually([&] { return queued->load() == 0; })); }
  }
  EXPECT_FALSE(conn->try_write_now(ctx, kBinary, "off the strand"));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto m = conn->read(ctx);
    ASSERT_TRUE(m) << i << ": " << m.error().message();
    EXPECT_TRUE(m->data == sent[i]) << i << ": " << m->data.substr(0, 20);
  }
  conn->close();
}

TEST(WebSocketTest, SendsNowFromOtherThreadsOnlyWhenIdleAndNeverPastWhatItLeft) {
  // Server side: the handler hands its connection to this thread and reads until it ends. What
  // try_send_now refuses goes the queued way (post_write), as its callers do.
  IoRuntime server_io(1);
  httpd::Router router;
  std::promise<std::pair<std::shared_ptr<WebSocketConn>, bool>> handed;
  router.handle("GET /ws", [&](httpd::Request& req, httpd::Response& res) -> Awaitable<void> {
    auto hj = httpd::hijack(req, res);
    if (!hj) co_return;
    auto ctx = req.context();
    auto ws = co_await accept_websocket(ctx, std::move(hj->stream), httpd::upgrade_request(req));
    if (!ws) co_return;
    auto conn = std::make_shared<WebSocketConn>(std::move(*ws));
    const bool on_strand = conn->try_send_now(ctx, kBinary, "from the strand");
    handed.set_value({conn, on_strand});
    while (co_await conn->async_read(ctx)) {
    }
  });
  httpd::Server server(server_io, router.handler());
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  server.start();

  IoRuntime client_io(1);
  auto ctx = Context::background();
  auto client = dial_websocket(client_io, ctx, fmt::format("ws://127.0.0.1:{}/ws", server.port()));
  ASSERT_TRUE(client) << client.error().message();
  auto [conn, on_strand] = handed.get_future().get();
  EXPECT_FALSE(on_strand);
  EXPECT_FALSE(client->try_send_now(ctx, kBinary, "from a client"));

  const std::string big = random_bytes(16 << 20);  // far more than the socket takes at once
  std::vector<std::string> sent;
  auto queued = std::make_shared<std::atomic<int>>(0);
  auto send = [&](const std::string& m) {
    sent.push_back(m);
    if (conn->try_send_now(ctx, kBinary, m)) return true;
    ++*queued;
    conn->post_write(ctx, kBinary, m, [queued](Status) { --*queued; });
    return false;
  };
  auto read_sent = [&] {
    for (std::size_t i = 0; i < sent.size(); ++i) {
      auto [rctx, cancel] = with_timeout(ctx, 10s);
      auto m = client->read(rctx);
      ASSERT_TRUE(m) << i << ": " << m.error().message();
      EXPECT_TRUE(m->data == sent[i]) << i << ": " << m->data.substr(0, 20);
    }
    sent.clear();
  };
  EXPECT_TRUE(send("a"));
  EXPECT_TRUE(send(big));  // taken in part, the rest left to the connection
  EXPECT_FALSE(send("b"));
  EXPECT_FALSE(send("c"));
  read_sent();
  EXPECT_TRUE(eventually([&] { return queued->load() == 0; }));
  // Idle again once all is out: sent at once, and a rest goes out with nothing behind it.
  const std::string big2 = random_bytes(16 << 20);
  ASSERT_TRUE(eventually([&] { return conn->try_send_now(ctx, kBinary, big2); }));
  sent.push_back(big2);
  read_sent();
  conn->close();
  EXPECT_FALSE(conn->try_send_now(ctx, kBinary, "closed"));
  client->close();
  server.close();
}

TEST(WebSocketTest, ServerFramingRules) {
  IoRuntime io(2);
  TestServer server(io);
  using F = RawClient;
  const std::string close_normal = F::frame(0x88, std::string("\x03\xe8", 2));
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> want;  // the server's frames, in order
  };
  const std::vector<Case> cases = {
      {"fragments with control frames between them arrive as one message",
       F::frame(0x01, "h\xc3") + F::frame(0x89, "p1") + F::frame(0x00, "\xa9ll") + F::frame(0x8A, "unasked") +
           F::frame(0x80, "o") + close_normal,
       {"10:p1", "1:héllo", "8:1000"}},
      {"a large frame", F::frame(0x82, std::string(40000, 'L')) + close_normal,
       {"2:" + std::string(40000, 'L'), "8:1000"}},
      {"unmasked frame", std::string("\x81\x02hi", 4), {"8:1002 unmasked frame from the client"}},
      {"reserved bit", F::frame(0xC1, "hi"), {"8:1002 reserved bits set"}},
      {"continuation without a message", F::frame(0x80, "hi"), {"8:1002 continuation frame without a message"}},
      {"new message inside a fragmented one", F::frame(0x01, "a") + F::frame(0x81, "b"),
       {"8:1002 new message inside a fragmented one"}},
      {"fragmented ping", F::frame(0x09, "p"), {"8:1002 fragmented or oversized control frame"}},
      {"unknown opcode", F::frame(0x83, "x"), {"8:1002 unknown opcode"}},
      {"one-byte close payload", F::frame(0x88, "x"), {"8:1002 close frame with a one-byte payload"}},
      {"close code that may not be sent", F::frame(0x88, std::string("\x03\xed", 2)),
       {"8:1002 invalid close frame (code 1005)"}},
      {"invalid UTF-8 in a text message", F::frame(0x81, "\xff\xfe"), {"8:1007 text message is not valid UTF-8"}},
      {"UTF-8 broken across fragments", F::frame(0x01, "\xe2\x98") + F::frame(0x80, "x"),
       {"8:1007 text message is not valid UTF-8"}},
      {"close without a code", F::frame(0x88, ""), {"8:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    EXPECT_EQ(client.exchange(c.bytes), c.want);
    ASSERT_TRUE(server.next_end());
  }
}

// ---- against the npm "ws" package ----

class NodePeer {
 public:
  static std::filesystem::path script() { return kRoot / "src/platform/httpd/websocket_peer.js"; }

  static testing::ChildProcess::Options options(std::vector<std::string> args, const std::filesystem::path& log) {
    std::vector<std::string> argv = {"node", script().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return {.argv = std::move(argv), .env = {{"NODE_PATH", (kRoot / "testing/node_modules").string()}}, .log = log};
  }

  static void require_ws() {
    ASSERT_TRUE(std::filesystem::exists(kRoot / "testing/node_modules/ws"))
        << "npm package ws missing: run scripts/setup.sh (npm ci in testing/)";
  }

  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Runs a client or swarm to its end; returns its JSON result line.
  static boost::json::object run(std::vector<std::string> args) {
    auto dir = testing::TempDir::create("wspeer");
    EXPECT_TRUE(dir);
    if (!dir) return {};
    auto log = *dir / "peer.log";
    auto child = testing::ChildProcess::spawn(options(std::move(args), log));
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return {};
    int status = child->wait();
    auto out = read_file(log);
    auto last = out.find_last_of('{');
    auto line = last == std::string::npos ? std::string() : out.substr(last);
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    EXPECT_TRUE(!ec && v.is_object()) << testing::describe_wait_status(status) << ": " << out;
    if (ec || !v.is_object()) return {};
    return v.as_object();
  }

  // Starts a server on a free port and waits until it listens.
  static std::optional<testing::ChildProcess> server(std::uint16_t port, const std::filesystem::path& log,
                                                     std::vector<std::string> tls = {}) {
    std::vector<std::string> args = {"server", std::to_string(port)};
    args.insert(args.end(), tls.begin(), tls.end());
    auto child = testing::ChildProcess::spawn(options(std::move(args), log));
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return std::nullopt;
    auto st = testing::wait_for_port(port, 10s, &*child);
    EXPECT_TRUE(st) << st.error().message();
    if (!st) return std::nullopt;
    return std::move(*child);
  }
};

TEST(WebSocketNodeIntegration, NodeClientAgainstOurServer) {
  NodePeer::require_ws();
  IoRuntime io(2);
  TestServer server(io);
  TestServer limited(io, {.max_message = 1024});
  struct Case {
    const char* name;
    TestServer* server;
    std::vector<std::string> args;
    std::function<void(const boost::json::object&)> check;
    std::function<void(const Error&)> server_end;  // how the server's reading ended
  };
  const std::vector<Case> cases = {
      {"echo, client closes", &server, {"echo"},
       [](const boost::json::object& r) { EXPECT_EQ(r.at("code").as_int64(), 4001); },
       [](const Error& e) { EXPECT_THAT(e, IsClose(4001, "done")); }},
      {"server closes", &server, {"expect-close"},
       [](const boost::json::object& r) {
         EXPECT_EQ(r.at("code").as_int64(), kClosePolicyViolation);
         EXPECT_EQ(r.at("reason").as_string(), "policy says no");
       },
       [](const Error& e) { EXPECT_THAT(e, IsClose(kClosePolicyViolation, "policy says no")); }},
      {"message at the limit", &limited, {"big", "1024"},
       [](const boost::json::object& r) { EXPECT_EQ(r.at("echoed").as_int64(), 1024); },
       [](const Error& e) { EXPECT_THAT(e, IsClose(kCloseAbnormal, "")); }},
      {"message over the limit", &limited, {"big", "1025"},
       [](const boost::json::object& r) { EXPECT_EQ(r.at("code").as_int64(), kCloseMessageTooBig); },
       [](const Error& e) { EXPECT_THAT(e, Is(ErrWebSocketReadLimit)); }},
      {"fragments with a ping between them", &server, {"fragments"},
       [](const boost::json::object& r) { EXPECT_EQ(r.at("pong").as_string(), "between"); },
       [](const Error& e) { EXPECT_THAT(e, IsClose(kCloseAbnormal, "")); }},
      {"fragmented message over the limit", &limited, {"big-fragments", "1028"},
       [](const boost::json::object& r) { EXPECT_EQ(r.at("code").as_int64(), kCloseMessageTooBig); },
       [](const Error& e) { EXPECT_THAT(e, Is(ErrWebSocketReadLimit)); }},
      {"foreign origin", &server, {"origin", "http://evil.example"},
       [](const boost::json::object& r) { EXPECT_EQ(r.at("status").as_int64(), 403); },
       [](const Error& e) { EXPECT_THAT(e, Is(ErrWebSocketOrigin)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"client", c.server->url("/echo")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto result = NodePeer::run(args);
    ASSERT_TRUE(result.contains("ok") && result.at("ok").as_bool()) << boost::json::serialize(result);
    c.check(result);
    auto end = c.server->next_end();
    ASSERT_TRUE(end);
    c.server_end(*end);
  }
}

TEST(WebSocketNodeIntegration, OurClientAgainstNodeServer) {
  NodePeer::require_ws();
  auto dir = testing::TempDir::create("wsnode");
  ASSERT_TRUE(dir);
  auto port = testing::free_port();
  ASSERT_TRUE(port);
  auto node = NodePeer::server(*port, *dir / "server.log");
  ASSERT_TRUE(node);
  IoRuntime io(2);
  auto ctx = Context::background();
  auto url = [&](std::string_view path) { return fmt::format("ws://127.0.0.1:{}{}", *port, path); };

  // Request headers reach the server, and messages of both kinds come back.
  auto conn = dial_websocket(io, ctx, url("/headers"), {.headers = {{"Authorization", "Bearer tok"}}});
  ASSERT_TRUE(conn) << conn.error().message();
  auto hello = conn->read(ctx);
  ASSERT_TRUE(hello) << hello.error().message();
  auto seen = boost::json::parse(hello->data).as_object();
  EXPECT_EQ(seen.at("authorization").as_string(), "Bearer tok");
  EXPECT_EQ(seen.at("host").as_string(), fmt::format("127.0.0.1:{}", *port));
  const std::string bin = random_bytes(100000);
  ASSERT_TRUE(conn->write(ctx, kBinary, bin));
  ASSERT_TRUE(conn->write(ctx, kText, "text"));
  auto b = conn->read(ctx);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->type, kBinary);
  EXPECT_TRUE(b->data == bin);
  auto t = conn->read(ctx);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->type, kText);
  EXPECT_EQ(t->data, "text");

  // A fragmented message with a ping between its fragments arrives whole, and the ping is answered.
  auto frag = dial_websocket(io, ctx, url("/fragments"));
  ASSERT_TRUE(frag) << frag.error().message();
  auto whole = frag->read(ctx);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->type, kText);
  EXPECT_EQ(whole->data, "héllo ☃ wörld");
  auto pong = frag->read(ctx);
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_EQ(pong->data, "pong between");

  // Our close frame reaches the server.
  ASSERT_TRUE(conn->write_close(ctx, 4002, "bye"));
  EXPECT_TRUE(eventually([&] { return NodePeer::read_file(*dir / "server.log").find("closed 4002 bye") != std::string::npos; }));

  // The server's close frame.
  auto closing = dial_websocket(io, ctx, url("/close?code=1008&reason=pairing%20expired"));
  ASSERT_TRUE(closing) << closing.error().message();
  auto m = closing->read(ctx);
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error(), IsClose(kClosePolicyViolation, "pairing expired"));
  EXPECT_EQ(m.error().message(), "websocket: close 1008: pairing expired");

  // A refused handshake carries the status.
  auto refused = dial_websocket(io, ctx, url("/reject?status=401"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), Is(ErrWebSocketBadHandshake));
  const auto* hs = as<WebSocketHandshakeError>(refused.error());
  ASSERT_TRUE(hs) << refused.error().message();
  EXPECT_EQ(hs->status, 401);
  EXPECT_EQ(hs->status_line, "401 Unauthorized");
}

TEST(WebSocketNodeIntegration, TlsPinningAndVerification) {
  NodePeer::require_ws();
  auto dir = testing::TempDir::create("wstls");
  ASSERT_TRUE(dir);
  auto cert = (*dir / "cert.pem").string();
  auto key = (*dir / "key.pem").string();
  {
    auto openssl = testing::ChildProcess::spawn(
        {.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
                  "subjectAltName=DNS:localhost"},
         .log = *dir / "openssl.log"});
    ASSERT_TRUE(openssl) << openssl.error().message();
    ASSERT_EQ(openssl->wait(), 0) << openssl->log_tail();
  }
  std::string pin;  // from openssl's own fingerprint, "AB:CD:..."
  {
    auto fp = testing::ChildProcess::spawn(
        {.argv = {"openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"}, .log = *dir / "fp.log"});
    ASSERT_TRUE(fp) << fp.error().message();
    ASSERT_EQ(fp->wait(), 0) << fp->log_tail();
    auto out = NodePeer::read_file(*dir / "fp.log");
    for (char c : out.substr(out.find('=') + 1)) {
      if (std::isxdigit(static_cast<unsigned char>(c))) pin += static_cast<char>(c);
    }
    ASSERT_EQ(pin.size(), 64u) << out;
  }
  std::string lower_pin = pin;
  for (auto& c : lower_pin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string wrong_pin = std::string(64, '0');

  auto port = testing::free_port();
  ASSERT_TRUE(port);
  auto node = NodePeer::server(*port, *dir / "server.log", {cert, key});
  ASSERT_TRUE(node);
  IoRuntime io(2);
  const auto ip_url = fmt::format("wss://127.0.0.1:{}/headers", *port);
  const auto name_url = fmt::format("wss://localhost:{}/headers", *port);

  struct Case {
    const char* name;
    std::string url;
    WebSocketDialOptions opts;
    std::string servername;  // the SNI the server saw, when the dial succeeds
    std::string error;       // else a part of the dial error
  };
  const std::vector<Case> cases = {
      {"pin, by address (no SNI)", ip_url, {.pin_sha256 = pin}, "", ""},
      {"pin, by name", name_url, {.pin_sha256 = lower_pin}, "localhost", ""},
      {"wrong pin", name_url, {.pin_sha256 = wrong_pin}, "",
       "tls: certificate fingerprint mismatch: got sha256:" + lower_pin},
      {"system roots", name_url, {}, "", "tls: failed to verify certificate: self-signed certificate"},
      {"own root", name_url, {.ca_file = cert}, "localhost", ""},
      {"own root, name not in the certificate", ip_url, {.ca_file = cert}, "",
       "tls: failed to verify certificate: IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = dial_websocket(io, Context::background(), c.url, c.opts);
    if (!c.error.empty()) {
      ASSERT_FALSE(conn);
      EXPECT_THAT(conn.error().message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().message();
    auto hello = conn->read(Context::background());
    ASSERT_TRUE(hello) << hello.error().message();
    EXPECT_EQ(boost::json::parse(hello->data).as_object().at("servername").as_string(), c.servername);
    ASSERT_TRUE(conn->write(Context::background(), kText, "over tls"));
    auto echo = conn->read(Context::background());
    ASSERT_TRUE(echo) << echo.error().message();
    EXPECT_EQ(echo->data, "over tls");
  }
}

TEST(WebSocketNodeIntegration, AbruptDisconnectsLeaveNoConnectionsBehind) {
  NodePeer::require_ws();
  IoRuntime io(4);
  TestServer server(io);
  const auto fds_before = open_fds();
  constexpr int kClients = 1000;

  auto result = NodePeer::run({"swarm", server.url("/echo"), std::to_string(kClients), "100"});
  ASSERT_TRUE(result.contains("ok") && result.at("ok").as_bool()) << boost::json::serialize(result);
  EXPECT_EQ(result.at("echoed").as_int64(), kClients);
  EXPECT_EQ(server.accepted(), kClients);
  EXPECT_TRUE(eventually([&] { return server.live() == 0; })) << server.live() << " connections still served";
  EXPECT_TRUE(eventually([&] { return open_fds() <= fds_before; })) << open_fds() << " fds open, " << fds_before
                                                                     << " before";
  for (int i = 0; i < kClients; ++i) {
    auto end = server.next_end();
    ASSERT_TRUE(end);
    ASSERT_TRUE(close_of(*end)) << end->message();
    EXPECT_EQ(close_of(*end)->code, kCloseAbnormal);
  }

  // The server still answers.
  auto conn = dial_websocket(io, Context::background(), server.url("/echo"));
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(conn->write(Context::background(), kText, "still here"));
  auto m = conn->read(Context::background());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->data, "still here");
}

}  // namespace
}  // namespace malvoss::platform
