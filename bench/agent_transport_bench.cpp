// The node agent's connection to the control plane, end to end on loopback:
//   - event frames per second, one way: a ~600-byte OpenCode event through the session runner
//     and the WebSocket transport, next to the npm "ws" client sending the same bytes to the
//     same server in the same run;
//   - a request's round trip through the transport, the runner and a trivial handler, next to
//     a raw TCP ping-pong of the same bytes (the floor).
// Run a release build; compare medians of repeated runs:
//   agent_transport_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "agentd/runner/runner.hpp"
#include "agentd/transport/client.hpp"
#include "platform/async/async.hpp"
#include "platform/httpd/websocket_accept.hpp"
#include "platform/json/json_record.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace runner = malvoss::agentd::runner;
namespace platform = malvoss::platform;
using tcp = asio::ip::tcp;
using platform::Context;
using Frame = malvoss::agentd::protocol::Frame;

// Failed operations hand back their error code as the first element instead of throwing, so the
// coroutines below can simply end on it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Two steps up from this source file in bench, which gives the directory that holds both bench and
// testing.
const std::filesystem::path kRoot = std::filesystem::path(__FILE__).parent_path().parent_path();

// About 600 bytes on the wire, like a session update from OpenCode.
const std::string kEventData = [] {
  // The title's 420 characters plus 74 of JSON around them make 494 bytes; the event frame's own
  // fields bring it to about 600.
  std::string text(420, 'x');
  return R"({"info":{"id":"ses_01HZX8W3","title":")" + text + R"(","time":{"updated":1765000000000}}})";
}();

// The control plane's side: every connection is read for its hello and welcomed; after that
// "/sink" counts messages and "/rpc" hands the connection to the benchmark.
class Gateway {
 public:
  // Port 0 lets the system pick a free port, which url() reads back. The acceptor is already
  // listening when the constructor returns, so a client may dial at once.
  explicit Gateway(platform::IoRuntime& io)
      : io_(io), acceptor_(io.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    io_.spawn(accept_loop(), "bench gateway");
  }
  // The acceptor is closed on its own executor, where its accept is pending, and the wait keeps it
  // alive until that is done. The runtime must therefore still be running, so io has to be
  // declared before the gateway.
  ~Gateway() {
    std::promise<void> closed;
    asio::post(acceptor_.get_executor(), [&] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  std::string url(std::string_view path) const {
    return fmt::format("ws://127.0.0.1:{}{}", acceptor_.local_endpoint().port(), path);
  }
  // Messages received on "/sink" after the hello, over all connections.
  std::atomic<std::int64_t> received{0};
  // A promise can be fulfilled once, so a Gateway serves a single "/rpc" connection.
  std::promise<platform::WebSocketConn> rpc;

 private:
  platform::Awaitable<void> accept_loop() {
    for (;;) {
      // Closing the acceptor in the destructor makes the pending accept fail, and that ends the
      // loop.
      auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      // Each connection runs in its own coroutine, so a slow handshake does not hold up the next
      // accept.
      io_.spawn(serve(std::move(sock)), "bench gateway connection");
    }
  }
  platform::Awaitable<void> serve(tcp::socket sock) {
    // Without this, Nagle's algorithm could hold small frames back and distort the round trip.
    sock.set_option(tcp::no_delay(true));
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    // The upgrade request is read as plain HTTP first, because its target decides what the
    // connection is used for.
    auto [ec, n] = co_await bhttp::async_read(stream, buf, req, kTuple);
    if (ec) co_return;
    const std::string path(req.target());
    auto conn = co_await platform::accept_websocket(Context::background(), std::move(stream), req);
    if (!conn) co_return;
    auto ctx = Context::background();
    // The first message is taken as the hello and dropped unread; it is not counted in received.
    if (!co_await conn->async_read(ctx)) co_return;
    const std::string welcome = R"({"type":"welcome","result":{"node_id":"node-1"}})" "\n";
    if (!co_await conn->async_write(ctx, platform::WebSocketMessageType::Text, welcome)) co_return;
    // The handover comes after the welcome, so the benchmark starts on a connection whose
    // handshake is over. This coroutine then ends and leaves all reading and writing to the new
    // owner.
    if (path == "/rpc") {
      rpc.set_value(std::move(*conn));
      co_return;
    }
    for (;;) {
      if (!co_await conn->async_read(ctx)) co_return;
      // Relaxed order is enough: waiters look at the number alone and read no other data on the
      // strength of it.
      received.fetch_add(1, std::memory_order_relaxed);
    }
  }

  platform::IoRuntime& io_;
  tcp::acceptor acceptor_;
};

// Gives the runner the same channel the benchmark sends into. It holds 64 events; when it is full
// the sender has to wait for the runner.
class Events final : public runner::EventSource {
 public:
  platform::Chan<runner::OpenCodeEvent> ch{64};
  platform::Result<platform::Chan<runner::OpenCodeEvent>> subscribe_events(const Context&) override { return ch; }
};

class Handler final : public runner::RequestHandler {
 public:
  void close_ptys() override {}
  // Every method gets this same answer. The floor's response repeats it literally, so change both
  // together.
  platform::Result<platform::json::RawJson> handle(const Context&, const std::string&, const std::string&) override {
    return platform::json::RawJson{R"({"name":"laptop","os":"linux","arch":"amd64"})"};
  }
  platform::Chan<malvoss::agentd::protocol::Event> pty_events() override { return ptys; }
  // Nothing is ever sent here; it exists because the runner asks for a channel of terminal events.
  platform::Chan<malvoss::agentd::protocol::Event> ptys{1};
};

// Polls until the condition holds or 60 seconds have passed, and returns false on timeout.
// Yielding instead of sleeping notices the change quickly, at the price of a busy core.
bool wait_for(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// A session runner over the transport, running on its own until the benchmark ends.
struct Session {
  // The order of the members matters, as they are destroyed in reverse: the runner goes before the
  // client, handler, events and pool it was given, and the gateway before the runtime it needs for
  // closing.
  platform::IoRuntime io{2};
  platform::BlockingPool pool{1};
  Gateway gw{io};
  Events events;
  Handler handler;
  std::unique_ptr<malvoss::agentd::transport::Client> client;
  std::unique_ptr<runner::Runner> r;
  std::future<platform::Status> done;
  platform::CancelFunc cancel;

  explicit Session(std::string_view path) {
    // The dial runs on the runtime's threads while this thread blocks on the future, so the client
    // exists before the runner is built.
    auto c = asio::co_spawn(io.executor(), malvoss::agentd::transport::dial(Context::background(), {.url = gw.url(path)}),
                            asio::use_future)
                 .get();
    if (!c) std::abort();
    client = std::move(*c);
    r = std::make_unique<runner::Runner>(*client, &handler, &events,
                                         runner::RunnerConfig{.node_id = "laptop", .node_name = "laptop"}, pool);
    auto [ctx, cancel_fn] = platform::with_cancel(Context::background());
    cancel = cancel_fn;
    // The runner works in the background from here on; the future becomes ready when its run has
    // ended.
    done = asio::co_spawn(io.executor(), r->run(ctx), asio::use_future);
  }
  // First cancel, then wait, then close: the run coroutine uses the client and the members of this
  // object, so it has to be over before any of them goes away.
  ~Session() {
    cancel();
    done.wait();
    (void)client->close();
  }
};

// Each iteration puts one event into the channel. Once its 64 slots are full, send waits for the
// runner, so over a long run the loop settles at the pace of the path behind it.
void BM_EventFramesThroughRunner(benchmark::State& state) {
  Session s("/sink");
  const Context bg = Context::background();
  std::int64_t sent = 0;
  for (auto _ : state) {
    (void)s.events.ch.send(bg, runner::OpenCodeEvent{.id = "e", .type = "session.updated", .session_id = "ses_01HZX8W3",
                                                     .data = {kEventData}});
    ++sent;
  }
  // The clock has stopped by now: this wait checks that all events reached the gateway and adds
  // nothing to the measured time.
  if (!wait_for([&] { return s.gw.received.load() >= sent; })) state.SkipWithError("events lost");
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_EventFramesThroughRunner)->UseRealTime();

// The same event frame, byte for byte, sent by npm "ws" to the same server.
void BM_EventFramesNodeWs(benchmark::State& state) {
  platform::IoRuntime io(2);
  Gateway gw(io);
  auto dir = malvoss::testing::TempDir::create("agentbench");
  if (!dir) return state.SkipWithError("temp dir");
  // Encoded from the same Frame type the agent's protocol uses, and written to a file for the peer
  // to send.
  Frame f{.type = "event"};
  f.event = malvoss::agentd::protocol::Event{.node_id = "laptop", .session_id = "ses_01HZX8W3", .type = "session.updated",
                                            .data = {kEventData}, .time = std::chrono::system_clock::now()};
  const auto frame_file = *dir / "frame.json";
  std::ofstream(frame_file) << platform::json::encode(f).value() << "\n";
  const std::int64_t count = 200000;
  for (auto _ : state) {
    // Reset before the peer starts, so the waits below see this iteration's messages only.
    gw.received = 0;
    auto peer = malvoss::testing::ChildProcess::spawn(
        {.argv = {"node", (kRoot / "bench/agent_transport_peer.js").string(), gw.url("/sink"), std::to_string(count),
                  frame_file.string()},
         .env = {{"NODE_PATH", (kRoot / "testing/node_modules").string()}},
         .log = *dir / "peer.log"});
    if (!peer) return state.SkipWithError("node peer did not start");
    // The clock starts after the first message has arrived, which keeps the start of node and its
    // handshake out of the result.
    if (!wait_for([&] { return gw.received.load() >= 1; })) return state.SkipWithError("node peer sent nothing");
    auto start = std::chrono::steady_clock::now();
    // Messages already in when the clock starts must not count as work. If first is 150, the
    // interval covers 200,000 - 150 = 199,850 messages, and that number is added to the items
    // below.
    const std::int64_t first = gw.received.load();
    if (!wait_for([&] { return gw.received.load() >= count; })) return state.SkipWithError("node peer stalled");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.SetItemsProcessed(state.items_processed() + count - first);
    peer->stop();
  }
}
BENCHMARK(BM_EventFramesNodeWs)->UseManualTime()->Iterations(3);

const std::string kRequest = R"({"type":"request","id":"req-000001","method":"node.info"})" "\n";

void BM_RequestRoundTrip(benchmark::State& state) {
  Session s("/rpc");
  // Blocks until the gateway has welcomed the runner's connection and handed it over; from then on
  // this thread plays the control plane.
  auto conn = s.gw.rpc.get_future().get();
  const Context bg = Context::background();
  for (auto _ : state) {
    // One request is in flight at a time, so each iteration is one full round trip through the
    // transport, the runner and the handler.
    if (!conn.write(bg, platform::WebSocketMessageType::Text, kRequest)) return state.SkipWithError("write");
    if (!conn.read(bg)) return state.SkipWithError("read");
  }
  conn.close();
}
BENCHMARK(BM_RequestRoundTrip)->UseRealTime();

// The floor: the same request and response bytes over a plain TCP connection, echoed by a thread.
void BM_TcpPingPongFloor(benchmark::State& state) {
  const std::string response = R"({"type":"response","id":"req-000001","result":{"name":"laptop","os":"linux","arch":"amd64"}})" "\n";
  // Never run: every operation on it here is a blocking call.
  asio::io_context io;
  // Listening before the server thread starts, so the connect below succeeds even if accept has
  // not been reached yet.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  std::thread server([&] {
    tcp::socket peer(io);
    acceptor.accept(peer);
    peer.set_option(tcp::no_delay(true));
    // Exactly one request long: asio::read returns when the buffer is full, which marks the end of
    // a message without any framing.
    std::string buf(kRequest.size(), '\0');
    boost::system::error_code ec;
    for (;;) {
      asio::read(peer, asio::buffer(buf), ec);
      // The normal way out: the client's close ends the stream and the read reports it.
      if (ec) return;
      asio::write(peer, asio::buffer(response), ec);
      if (ec) return;
    }
  });
  client.connect(acceptor.local_endpoint());
  client.set_option(tcp::no_delay(true));
  std::string in(response.size(), '\0');
  for (auto _ : state) {
    asio::write(client, asio::buffer(kRequest));
    asio::read(client, asio::buffer(in));
  }
  // Must come before the join, as the server thread is waiting in its read and leaves only when
  // the connection ends.
  client.close();
  server.join();
}
BENCHMARK(BM_TcpPingPongFloor)->UseRealTime();

}  // namespace
