// Outbound HTTP clients side by side, in one run: keep-alive HTTP/1.1 POSTs answered by nginx
// with a fixed 600-byte JSON body, at one connection and at sixteen.
//
//   raw      a blocking socket writing the request bytes and reading the answer (the floor)
//   beast    Boost.Beast async_write/async_read on one io_context (coroutines)
//   curl     libcurl easy handles, curl_easy_perform (one thread per connection)
//   async    our http::AsyncClient on one io_context
//   blocking our http::Client (libcurl) for comparison, one thread per connection
//
// Figures per request: cpu_us (this process's CPU, every thread; nginx is apart) and req/s.
// nginx runs one worker per core of MALVOSS_BENCH_SERVER_CPUS (default "0"); the clients run on
// the first core of MALVOSS_BENCH_CLIENT_CPUS (default "4-5"), threads included.
//
//   http_client_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "floors/peers.hpp"
#include "platform/http/async_client.hpp"
#include "platform/http/http_client.hpp"
#include "testing/nginx_server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using namespace malvoss;
using Clock = std::chrono::steady_clock;

// One iteration therefore sends 4,000 requests at one connection and 64,000 at sixteen.
constexpr int kPerConnection = 4000;  // requests each connection sends per benchmark iteration
const std::string kPath = "/v1/chat/completions";
const std::string kBody = R"({"model":"bench","messages":[{"role":"user","content":"Say something."}]})";
const std::string kKey = "Bearer upstream-key";

std::string answer() {
  std::string a = R"({"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"bench","choices":[{"index":0,"message":{"role":"assistant","content":"")";
  const std::string tail = R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":20,"total_tokens":30}})";
  // Pads the content so that the whole body is exactly 600 bytes, the size the clients check for.
  // The fixed text must stay shorter than 600, since the subtraction is unsigned and would wrap to
  // a huge length.
  a += std::string(600 - a.size() - tail.size(), 'a');
  return a + tail;
}

// Started by the first caller and shared by all benchmarks after that. If nginx can't start, the
// process exits with status 1, as there is nothing to measure against.
testing::NginxServer& upstream() {
  static testing::NginxServer n = [] {
    const std::string cpus = bench::server_cpus();
    testing::NginxOptions o;
    o.workers = static_cast<int>(bench::cpu_list(cpus).size());
    o.cpus = cpus;
    // BM_Raw sends 16,000 requests down one socket (a warm-up and three iterations) and doesn't
    // reconnect, so nginx must not close a connection after its usual request limit.
    o.http = "keepalive_requests 100000000; keepalive_timeout 300s;";
    // The body sits inside single quotes in the nginx configuration, so the text from answer()
    // must hold no single quote, and no dollar sign, which nginx would read as a variable.
    o.server = "location = " + kPath + " { default_type application/json; return 200 '" + answer() + "'; }";
    auto s = testing::NginxServer::start(o);
    if (!s) {
      std::fprintf(stderr, "http_client_bench: %s\n", s.error().message().c_str());
      std::exit(1);
    }
    return std::move(*s);
  }();
  return n;
}

std::string url() { return upstream().base() + kPath; }

// User plus system time in microseconds: 1 s and 500,000 µs give 1,500,000. RUSAGE_SELF includes
// threads that have already been joined, which on_threads relies on, and leaves out child
// processes.
double process_cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return us(u.ru_utime) + us(u.ru_stime);
}

// Runs `iteration` (which sends `n` requests) under the benchmark loop and reports per request.
template <class F>
void measure(benchmark::State& state, int n, F&& iteration) {
  bench::pin_this_thread(bench::cpu_list(bench::client_cpus()).front());
  iteration();  // warm: connections open
  long total = 0;
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double c0 = process_cpu_us();
    // The wall clock starts after the CPU reading and stops before the next one, so the getrusage
    // calls don't count against req/s.
    const auto t0 = Clock::now();
    iteration();
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
    cpu += process_cpu_us() - c0;
    total += n;
  }
  // The warm-up is in neither sum. Three iterations at one connection divide by 12,000 requests.
  state.counters["cpu_us"] = cpu / static_cast<double>(total);
  state.counters["req/s"] = static_cast<double>(total) / wall;
}

int connections(const benchmark::State& state) { return static_cast<int>(state.range(0)); }

// Threads for the blocking clients, pinned with the caller (they share its core).
template <class F>
void on_threads(int n, F&& per_thread) {
  std::vector<std::thread> ts;
  // The index is captured by value because the loop changes it while threads start. The rest can
  // be references, since every thread is joined before this function returns. All threads call the
  // same per_thread at once, so what it shares must be atomic or split by index.
  for (int i = 0; i < n; ++i) ts.emplace_back([&, i] {
    bench::pin_this_thread(bench::cpu_list(bench::client_cpus()).front());
    per_thread(i);
  });
  for (auto& t : ts) t.join();
}

void BM_Raw(benchmark::State& state) {
  const int fd = bench::connect_tcp(upstream().port());
  // Built once, outside the loop, so that the floor holds no cost for composing requests.
  const std::string request = "POST " + kPath + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(upstream().port()) +
                              "\r\nContent-Type: application/json\r\nAuthorization: " + kKey +
                              "\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
  std::string buf(8192, '\0');
  bool ok = true;
  auto one = [&] {
    bench::write_all(fd, request);
    // npos means the answer's length is not known yet. Starting again at offset 0 works because
    // only one request is in flight, so nothing of a next answer can be in the buffer.
    std::size_t have = 0, need = std::string::npos;
    while (need == std::string::npos || have < need) {
      const ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
      if (n <= 0) {
        ok = false;
        return;
      }
      have += static_cast<std::size_t>(n);
      const std::string_view got(buf.data(), have);
      if (need == std::string::npos) {
        const auto end = got.find("\r\n\r\n");
        const auto cl = got.find("Content-Length: ");
        if (end != std::string_view::npos && cl != std::string_view::npos) {
          // Header length, blank line and body: headers ending at offset 160 with a 600-byte body
          // give 160 + 4 + 600 = 764. The 16 skips "Content-Length: ", and stoul stops at the
          // carriage return after the digits.
          need = end + 4 + std::stoul(std::string(got.substr(cl + 16, 8)));
        }
      }
    }
  };
  measure(state, kPerConnection, [&] {
    for (int i = 0; i < kPerConnection; ++i) one();
  });
  ::close(fd);
  if (!ok) state.SkipWithError("raw: connection failed");
}

asio::awaitable<void> beast_connection(int n, bool& ok) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), upstream().port()}, asio::use_awaitable);
  sock.set_option(asio::ip::tcp::no_delay(true));
  // Kept for the whole connection, because a read may take in bytes beyond the current message and
  // the next read must find them.
  beast::flat_buffer buf;
  const std::string host = "127.0.0.1:" + std::to_string(upstream().port());
  for (int i = 0; i < n; ++i) {
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, kPath, 11};
    req.set(bhttp::field::host, host);
    req.set(bhttp::field::content_type, "application/json");
    req.set(bhttp::field::authorization, kKey);
    req.body() = kBody;
    // Sets Content-Length from the body, so it has to follow the assignment above.
    req.prepare_payload();
    co_await bhttp::async_write(sock, req, asio::use_awaitable);
    bhttp::response<bhttp::string_body> res;
    co_await bhttp::async_read(sock, buf, res, asio::use_awaitable);
    if (res.result_int() != 200 || res.body().size() != 600) ok = false;
  }
}

void BM_Beast(benchmark::State& state) {
  const int conns = connections(state);
  bool ok = true;
  measure(state, kPerConnection * conns, [&] {
    // The sockets end with their coroutines, so each iteration, timed ones included, connects
    // anew: one connect per 4,000 requests.
    asio::io_context io(1);
    for (int c = 0; c < conns; ++c) {
      // A failed connect, write or read throws inside the coroutine and arrives here as a non-null
      // pointer. One thread runs the context, so a plain bool is enough.
      asio::co_spawn(io, beast_connection(kPerConnection, ok), [&ok](std::exception_ptr e) { ok = ok && !e; });
    }
    io.run();
  });
  if (!ok) state.SkipWithError("beast: bad answer");
}

void BM_CurlEasy(benchmark::State& state) {
  const int conns = connections(state);
  std::vector<CURL*> handles(static_cast<std::size_t>(conns));
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, ("Authorization: " + kKey).c_str());
  // A name with nothing after the colon makes libcurl leave out a header it might add itself.
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Accept:");
  std::vector<std::string> bodies(handles.size());
  // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
  // needs. Returning fewer bytes than given would abort the transfer.
  auto sink = +[](char* p, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
  };
  const std::string u = url();
  for (std::size_t i = 0; i < handles.size(); ++i) {
    CURL* e = handles[i] = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, u.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer without copying, as it does the header list, so both must outlive
    // the transfers.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, kBody.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(kBody.size()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, sink);
    // The vector is sized beforehand and not resized, so the address stays valid.
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &bodies[i]);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  }
  std::atomic<bool> ok = true;
  measure(state, kPerConnection * conns, [&] {
    on_threads(conns, [&](int t) {
      for (int i = 0; i < kPerConnection; ++i) {
        // Thread t uses only handle t and body t. The threads are new in each iteration, but the
        // handles keep their connections open between them.
        bodies[static_cast<std::size_t>(t)].clear();
        if (curl_easy_perform(handles[static_cast<std::size_t>(t)]) != CURLE_OK || bodies[static_cast<std::size_t>(t)].size() != 600)
          ok = false;
      }
    });
  });
  for (auto* e : handles) curl_easy_cleanup(e);
  curl_slist_free_all(headers);
  if (!ok) state.SkipWithError("curl: bad answer");
}

// Built afresh for each send, so copying the URL, headers and body is part of the cost of both our
// clients.
platform::http::Request request() {
  return {.method = "POST",
          .url = url(),
          .headers = {{"Content-Type", "application/json"}, {"Authorization", kKey}},
          .body = kBody};
}

asio::awaitable<void> async_connection(const platform::http::AsyncClient& client, int n, bool& ok) {
  for (int i = 0; i < n; ++i) {
    platform::Context bg = platform::Context::background();
    auto r = co_await client.send(bg, request());
    if (!r || r->status != 200 || r->body.size() != 600) ok = false;
  }
}

void BM_AsyncClient(benchmark::State& state) {
  const int conns = connections(state);
  platform::http::AsyncClient client(platform::http::ClientOptions{.proxy = {}});
  bool ok = true;
  asio::io_context io(1);  // one io_context for every iteration: the pool keeps its connections
  measure(state, kPerConnection * conns, [&] {
    for (int c = 0; c < conns; ++c) {
      asio::co_spawn(io, async_connection(client, kPerConnection, ok), [&ok](std::exception_ptr e) { ok = ok && !e; });
    }
    // A context that ran out of work stays stopped, and without this the next run() would return
    // at once.
    io.restart();
    io.run();
  });
  if (!ok) state.SkipWithError("async: bad answer");
}

void BM_BlockingClient(benchmark::State& state) {
  const int conns = connections(state);
  platform::http::Client client(platform::http::ClientOptions{.proxy = {}});
  std::atomic<bool> ok = true;
  measure(state, kPerConnection * conns, [&] {
    // All threads share the one client, unlike the curl case with a handle for each.
    on_threads(conns, [&](int) {
      for (int i = 0; i < kPerConnection; ++i) {
        auto r = client.send(platform::Context::background(), request());
        if (!r || r->status != 200 || r->body.size() != 600) ok = false;
      }
    });
  });
  if (!ok) state.SkipWithError("blocking: bad answer");
}

// Five rounds at one connection, two at sixteen.
void one(benchmark::internal::Benchmark* b) { b->Arg(1)->Repetitions(5)->Iterations(3)->UseRealTime(); }
// Wall time is reported because the calling thread mostly waits in join when the clients use
// threads.
void sixteen(benchmark::internal::Benchmark* b) { b->Arg(16)->Repetitions(2)->Iterations(1)->UseRealTime(); }

}  // namespace

// Only at one connection, as BM_Raw drives a single socket and ignores the argument.
BENCHMARK(BM_Raw)->Apply(one);
BENCHMARK(BM_Beast)->Apply(one);
BENCHMARK(BM_Beast)->Apply(sixteen);
BENCHMARK(BM_CurlEasy)->Apply(one);
BENCHMARK(BM_CurlEasy)->Apply(sixteen);
BENCHMARK(BM_AsyncClient)->Apply(one);
BENCHMARK(BM_AsyncClient)->Apply(sixteen);
BENCHMARK(BM_BlockingClient)->Apply(one);
BENCHMARK(BM_BlockingClient)->Apply(sixteen);
