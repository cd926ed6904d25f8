#include "platform/http/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/fs/files.hpp"
#include "platform/http/async_client.hpp"
#include "platform/process/process.hpp"

namespace malvoss::platform::http {
namespace {

using namespace std::chrono_literals;

struct Received {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
};

// A scripted HTTP/1.1 server on 127.0.0.1 for the client's tests: one thread per connection,
// keep-alive, Content-Length and chunked request bodies. The handler writes raw response bytes.
class LoopbackServer {
 public:
  class Conn {
   public:
    Conn(int fd, LoopbackServer* server) : fd_(fd), server_(server) {}
    void send(std::string_view data) {
      while (!data.empty()) {
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    void chunk(std::string_view data) { send(fmt::format("{:x}\r\n{}\r\n", data.size(), data)); }
    // Blocks until the server shuts down: a peer that never answers (further).
    void hold() {
      std::unique_lock lk(server_->mu_);
      server_->cv_.wait(lk, [&] { return server_->stopping_; });
    }

   private:
    int fd_;
    LoopbackServer* server_;
  };
  // Returns false to close the connection after the response.
  using Handler = std::function<bool(const Received&, Conn&)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "loopback server: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackServer() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lk(mu_);
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : conns_) ::close(fd);
    ::close(listen_fd_);
  }

  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::uint16_t port() const { return port_; }
  int connections() const {
    std::lock_guard lk(mu_);
    return static_cast<int>(conns_.size());
  }
  // Until `n` connections have been closed by this side.
  void wait_closed(int n) const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ >= n; });
  }
  std::vector<Received> received() const {
    std::lock_guard lk(mu_);
    return received_;
  }
  // Until a request for `target` has come in.
  void wait_received(std::string_view target) const {
    for (;;) {
      for (const auto& rec : received()) {
        if (rec.target == target) return;
      }
      std::this_thread::yield();
    }
  }

 private:
  void accept_loop() {
    while (true) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lk(mu_);
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      conns_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static bool fill(int fd, std::string& buf, std::size_t need) {
    char tmp[4096];
    while (buf.size() < need) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    return true;
  }

  static std::optional<std::string> line(int fd, std::string& buf) {
    std::size_t pos;
    while ((pos = buf.find("\r\n")) == std::string::npos) {
      if (!fill(fd, buf, buf.size() + 1)) return std::nullopt;
    }
    std::string l = buf.substr(0, pos);
    buf.erase(0, pos + 2);
    return l;
  }

  static std::optional<Received> read_request(int fd, std::string& buf) {
    Received r;
    auto first = line(fd, buf);
    if (!first) return std::nullopt;
    auto sp1 = first->find(' '), sp2 = first->rfind(' ');
    r.method = first->substr(0, sp1);
    r.target = first->substr(sp1 + 1, sp2 - sp1 - 1);
    while (true) {
      auto l = line(fd, buf);
      if (!l) return std::nullopt;
      if (l->empty()) break;
      auto colon = l->find(':');
      r.headers.add(l->substr(0, colon), std::string(trim_ws(l->substr(colon + 1))));
    }
    if (r.headers.get("Transfer-Encoding") == "chunked") {
      while (true) {
        auto size_line = line(fd, buf);
        if (!size_line) return std::nullopt;
        const auto size = std::stoul(*size_line, nullptr, 16);
        if (!fill(fd, buf, size + 2)) return std::nullopt;
        r.body += buf.substr(0, size);
        buf.erase(0, size + 2);
        if (size == 0) break;
      }
    } else if (auto cl = r.headers.get("Content-Length"); !cl.empty()) {
      const auto size = std::stoul(std::string(cl));
      if (!fill(fd, buf, size)) return std::nullopt;
      r.body = buf.substr(0, size);
      buf.erase(0, size);
    }
    return r;
  }

  static std::string_view trim_ws(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return s;
  }

  void serve(int fd) {
    std::string buf;
    while (auto req = read_request(fd, buf)) {
      {
        std::lock_guard lk(mu_);
        received_.push_back(*req);
      }
      Conn conn(fd, this);
      if (!handler_(*req, conn)) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    {
      std::lock_guard lk(mu_);
      ++closed_;
    }
    cv_.notify_all();
  }

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int closed_ = 0;
  bool stopping_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::vector<Received> received_;
};

std::string respond(int status, std::vector<std::pair<std::string, std::string>> headers, std::string_view body) {
  std::string out = fmt::format("HTTP/1.1 {} Status\r\n", status);
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  out += body;
  return out;
}

constexpr std::string_view kGzipHello(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xaf\xca\x2c\x00\x00\x4a\x9b"
    "\xb1\x5c\x0b\x00\x00\x00",
    31);

// The routes every test below talks to.
bool route(const Received& r, LoopbackServer::Conn& c) {
  const std::string path = r.target.substr(0, r.target.find('?'));
  auto or_dash = [&](std::string_view name) {
    return r.headers.has(name) ? std::string(r.headers.get(name)) : std::string("-");
  };
  if (path == "/hello") {
    c.send(respond(200, {{"X-Multi", "a"}, {"x-multi", "b"}}, "hello"));
  } else if (path == "/chunked" || path == "/big-chunked") {
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    if (path == "/chunked") {
      c.chunk("ab");
      c.chunk("cd");
    } else {
      for (int i = 0; i < 10; ++i) c.chunk(std::string(10, 'x'));
    }
    c.send("0\r\n\r\n");
  } else if (path == "/redirect") {
    c.send(respond(302, {{"Location", "/hello"}}, "moved"));
  } else if (path == "/loop") {
    c.send(respond(302, {{"Location", "/loop"}}, ""));
  } else if (path == "/big") {
    std::string reply = respond(200, {}, std::string(100, 'x'));
    if (r.method == "HEAD") reply.resize(reply.size() - 100);
    c.send(reply);
  } else if (path == "/echo") {
    c.send(respond(200, {},
                   fmt::format("method={} ct={} accept={} expect={} auth={} body={}", r.method,
                               or_dash("Content-Type"), or_dash("Accept"), or_dash("Expect"),
                               or_dash("Authorization"), r.body)));
  } else if (path == "/gzip") {
    c.send(respond(200, {{"Content-Encoding", "gzip"}}, kGzipHello));
  } else if (path == "/stream") {
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    c.chunk("data: 1\n\n");
    c.chunk("data: 2\n\n");
    c.hold();
    return false;
  } else if (path == "/drip") {
    // Pieces in separate segments, each after the client has waited for it.
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(20ms);
      c.chunk(fmt::format("piece{} ", i));
    }
    c.send("0\r\n\r\n");
  } else if (path == "/large") {
    c.send(respond(200, {}, std::string(1 << 20, 'L')));
  } else if (path == "/size") {
    c.send(respond(200, {}, std::to_string(r.body.size())));
  } else if (path == "/silent") {
    c.hold();
    return false;
  } else if (r.target.starts_with("http://")) {  // we are the proxy
    c.send(respond(200, {}, "via proxy " + r.target));
  } else {
    c.send(respond(404, {}, "no route"));
  }
  return true;
}

std::string text_of(const Result<Response>& r) { return r ? "ok" : r.error().message(); }

// Spins (without sleeping a fixed interval) until the clock has a timer waiting.
void await_timer(const ManualClock& clock) {
  while (clock.pending() == 0) std::this_thread::yield();
}

// A streamed request body: "abcdef", two bytes a read, from `sent` on.
ReadFn abcdef_reader(std::size_t& sent) {
  return [&sent](std::span<char> buf) -> Result<std::size_t> {
    static constexpr std::string_view kText = "abcdef";
    const std::size_t n = std::min<std::size_t>({buf.size(), 2, kText.size() - sent});
    std::copy_n(kText.data() + sent, n, buf.data());
    sent += n;
    return n;
  };
}

TEST(HttpClient, Exchanges) {
  LoopbackServer server(route);
  const std::string base = server.base();
  Client client(ClientOptions{.proxy = {}});

  struct Case {
    const char* name;
    Request req{};
    int status = 0;
    std::string body{};
    std::string error{};  // exact text; empty: success
  };
  std::size_t sent = 0;
  auto reader = abcdef_reader(sent);
  const std::vector<Case> cases = {
      {"get", {.url = base + "/hello"}, 200, "hello"},
      {"chunked", {.url = base + "/chunked"}, 200, "abcd"},
      {"redirect not followed", {.url = base + "/redirect"}, 302, "moved"},
      {"redirect followed", {.url = base + "/redirect", .max_redirects = 3}, 200, "hello"},
      {"too many redirects",
       {.url = base + "/loop", .max_redirects = 2},
       0,
       "",
       "Get \"" + base + "/loop\": stopped after 2 redirects"},
      {"body cap by length", {.url = base + "/big", .max_body = 10}, 0, "",
       "http: response body too large (limit 10 bytes)"},
      {"body cap while reading", {.url = base + "/big-chunked", .max_body = 10}, 0, "",
       "http: response body too large (limit 10 bytes)"},
      {"head is not held to the cap", {.method = "HEAD", .url = base + "/big", .max_body = 10}, 200, ""},
      {"exact cap fits", {.url = base + "/big", .max_body = 100}, 200, std::string(100, 'x')},
      {"post adds no headers of its own",
       {.method = "POST", .url = base + "/echo", .body = "payload", .basic_auth = BasicAuth{"u", "p"}},
       200,
       "method=POST ct=- accept=- expect=- auth=Basic dTpw body=payload"},
      {"streamed upload",
       {.method = "PUT", .url = base + "/echo", .headers = {{"Content-Type", "text/plain"}}, .body_reader = reader},
       200,
       "method=PUT ct=text/plain accept=- expect=- auth=- body=abcdef"},
      {"gzip undone", {.url = base + "/gzip"}, 200, "hello, gzip"},
      {"invalid header value",
       {.url = base + "/hello", .headers = {{"X-Bad", "a\r\nInjected: 1"}}},
       0,
       "",
       "Get \"" + base + "/hello\": net/http: invalid header field value for \"X-Bad\""},
      {"invalid method", {.method = "BAD METHOD", .url = base + "/hello"}, 0, "",
       "net/http: invalid method \"BAD METHOD\""},
      {"unsupported scheme", {.url = "ftp://127.0.0.1/x"}, 0, "",
       "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client.send(Context::background(), c.req);
    if (!c.error.empty()) {
      EXPECT_EQ(text_of(r), c.error);
      continue;
    }
    ASSERT_TRUE(r) << text_of(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }

  auto r = client.send(Context::background(), {.url = base + "/hello"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.get("x-MULTI"), "a");
  EXPECT_EQ(r->headers.values("X-Multi"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(is(error_of(client.send(Context::background(), {.url = base + "/big", .max_body = 1})),
                 ErrBodyTooLarge));
  r = client.send(Context::background(), {.url = base + "/gzip"});
  EXPECT_FALSE(r->headers.has("Content-Encoding"));
  r = client.send(Context::background(), {.url = base + "/redirect"});
  EXPECT_EQ(r->headers.get("Location"), "/hello");

  // Sequential exchanges share one kept-alive connection.
  LoopbackServer fresh(route);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(client.send(Context::background(), {.url = fresh.base() + "/hello"}));
  EXPECT_EQ(fresh.connections(), 1);
}

TEST(HttpClient, StreamingStopsAndCancels) {
  LoopbackServer server(route);
  Client client(ClientOptions{.proxy = {}});
  const Request req{.url = server.base() + "/stream"};

  int head_status = 0;
  std::vector<std::string> chunks;
  auto r = client.stream(Context::background(), req,
                         {.on_response =
                              [&](const Response& head) {
                                head_status = head.status;
                                return true;
                              },
                          .on_data =
                              [&](std::string_view chunk) {
                                chunks.emplace_back(chunk);
                                return false;
                              }});
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(chunks, (std::vector<std::string>{"data: 1\n\n"}));

  r = client.stream(Context::background(), req, {.on_response = [](const Response&) { return false; }});
  EXPECT_TRUE(r);

  // Cancelled while the body stalls: the bare context error, promptly.
  auto [ctx, cancel] = with_cancel(Context::background());
  std::promise<void> got_data;
  auto call = std::async(std::launch::async, [&, ctx = ctx] {
    bool first = true;
    return client.stream(ctx, req, {.on_data = [&](std::string_view) {
                                      if (std::exchange(first, false)) got_data.set_value();
                                      return true;
                                    }});
  });
  got_data.get_future().wait();
  cancel();
  r = call.get();
  EXPECT_TRUE(is(error_of(r), ErrCanceled));
  EXPECT_EQ(text_of(r), "context canceled");

  // Cancelled before any answer: the error names the request.
  auto [ctx2, cancel2] = with_cancel(Context::background());
  auto silent = std::async(std::launch::async, [&, ctx2 = ctx2] {
    return client.send(ctx2, {.url = server.base() + "/silent"});
  });
  server.wait_received("/silent");
  cancel2();
  EXPECT_EQ(text_of(silent.get()), "Get \"" + server.base() + "/silent\": context canceled");
}

TEST(HttpClient, Timeouts) {
  LoopbackServer server(route);
  ManualClock clock;
  Client client(ClientOptions{.proxy = {}, .clock = &clock});

  auto whole = std::async(std::launch::async, [&] {
    return client.send(Context::background(), {.url = server.base() + "/silent", .timeout = 5s});
  });
  await_timer(clock);
  clock.advance(5s);
  auto r = whole.get();
  EXPECT_EQ(text_of(r), "Get \"" + server.base() + "/silent\": request timed out after 5s");
  EXPECT_TRUE(is(error_of(r), ErrTimeout));
  EXPECT_TRUE(is(error_of(r), ErrDeadlineExceeded));

  // Advance only once everything the server sends has arrived: a late byte restarts the wait.
  std::promise<void> got_all;
  auto idle = std::async(std::launch::async, [&] {
    std::string seen;
    return client.stream(Context::background(), {.url = server.base() + "/stream", .idle_timeout = 1s},
                         {.on_data = [&](std::string_view chunk) {
                           seen += chunk;
                           if (seen == "data: 1\n\ndata: 2\n\n") got_all.set_value();
                           return true;
                         }});
  });
  got_all.get_future().wait();
  clock.advance(1s);
  r = idle.get();
  EXPECT_EQ(text_of(r), "connection idle for 1s");
  EXPECT_TRUE(is(error_of(r), ErrTimeout));
}

TEST(HttpClient, ProxyFromEnvironmentSkipsLoopback) {
  LoopbackServer server(route);
  struct SavedEnv {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    void set(const char* name, const char* value) {
      const char* old = std::getenv(name);
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) ::setenv(name, value, 1);
      else ::unsetenv(name);
    }
    ~SavedEnv() {
      for (auto& [n, v] : saved) v ? ::setenv(n.c_str(), v->c_str(), 1) : ::unsetenv(n.c_str());
    }
  } env;
  // A proxy nobody listens on: using it would fail the requests below.
  env.set("HTTP_PROXY", "http://127.0.0.1:1");
  env.set("http_proxy", nullptr);
  env.set("NO_PROXY", nullptr);
  env.set("no_proxy", nullptr);
  env.set("REQUEST_METHOD", nullptr);
  Client client;
  EXPECT_EQ(client.options().proxy.http_proxy, "http://127.0.0.1:1");
  for (const auto& u : {server.base() + "/hello", fmt::format("http://localhost:{}/hello", server.port())}) {
    auto r = client.send(Context::background(), {.url = u});
    EXPECT_TRUE(r && r->status == 200) << u << ": " << text_of(r);
  }

  // Other hosts do go through the proxy (here the loopback server itself; nothing leaves).
  Client proxied(ClientOptions{.proxy = {.http_proxy = server.base()}});
  auto r = proxied.send(Context::background(), {.url = "http://malvoss.invalid/path?q=1"});
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(r->body, "via proxy http://malvoss.invalid/path?q=1");
}

TEST(HttpClient, ProxySelection) {
  const ProxyConfig cfg{.http_proxy = "proxy:3128",
                        .https_proxy = "https://secure:443",
                        .no_proxy = "Example.com, .internal,*.corp, 10.0.0.0/8, 192.168.1.1, [2001:db8::1]:8080, other.com:8443"};
  struct Case {
    std::string target;
    std::string proxy;  // empty: direct
  };
  const std::vector<Case> cases = {
      {"http://api.example.org/v1", "http://proxy:3128"},
      {"https://api.example.org", "https://secure:443"},
      {"http://localhost:8080/", ""},
      {"http://LOCALHOST/", ""},
      {"http://127.9.9.9/", ""},
      {"http://[::1]:80/", ""},
      {"http://[::ffff:127.0.0.1]/", ""},
      {"http://example.com/", ""},
      {"http://sub.example.com/", ""},
      {"http://notexample.com/", "http://proxy:3128"},
      {"http://a.internal/", ""},
      {"http://internal/", "http://proxy:3128"},
      {"http://x.corp/", ""},
      {"http://corp/", "http://proxy:3128"},
      {"http://10.1.2.3/", ""},
      {"http://11.0.0.1/", "http://proxy:3128"},
      {"http://192.168.1.1/", ""},
      {"http://[2001:db8::1]:8080/", ""},
      {"http://[2001:db8::1]:9090/", "http://proxy:3128"},
      {"https://other.com:8443/", ""},
      {"https://other.com/", "https://secure:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto u = url::parse_url(c.target);
    ASSERT_TRUE(u);
    auto p = cfg.proxy_for(*u);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->value_or(""), c.proxy);
  }
  auto target = url::parse_url("http://a.example.org/");
  const ProxyConfig all{.http_proxy = "p", .no_proxy = "*"};
  EXPECT_FALSE(all.proxy_for(*target)->has_value());
  const ProxyConfig cgi{.http_proxy = "p", .cgi = true};
  EXPECT_EQ(cgi.proxy_for(*target).error().message(),
            "refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy");
}

TEST(HttpClient, ErrorsHideSecrets) {
  Client client(ClientOptions{.proxy = {}});
  auto r = client.send(Context::background(), {.url = "http://user:s3cret@127.0.0.1:1/x?token=abc#frag"});
  ASSERT_FALSE(r);
  const std::string msg = r.error().message();
  EXPECT_TRUE(msg.starts_with("Get \"http://user:xxxxx@127.0.0.1:1/x\": ")) << msg;
  EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("token"), std::string::npos) << msg;

  r = client.send(Context::background(), {.url = "http://user:s3cret@[::1/x?token=abc"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("s3cret"), std::string::npos) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("parse \"http://user:xxxxx@[::1/x\": ")) << r.error().message();
}

// Against a real TLS server (openssl s_server) with a self-signed certificate: trusted only
// through ca_file, refused with the system roots.
TEST(HttpClientTlsIntegration, VerifiesAgainstCustomCa) {
  auto dir = make_temp_dir("", "http-tls-*");
  ASSERT_TRUE(dir);
  const std::string cert = *dir + "/cert.pem", key = *dir + "/key.pem";
  auto gen = Process::start(Context::background(),
                            {.program = "openssl",
                             .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                      "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost",
                                      "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"}});
  ASSERT_TRUE(gen) << "openssl is needed for this test: " << gen.error().message();
  ASSERT_TRUE(gen->wait());

  auto server = Process::start(Context::background(),
                               {.program = "openssl",
                                .args = {"s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-www"},
                                .in = Redirect::pipe(),
                                .out = Redirect::pipe()});
  ASSERT_TRUE(server);
  auto stdin_keep = server->take_stdin();  // s_server ends when its input does
  auto out = server->take_stdout();
  auto [ctx, cancel] = with_timeout(Context::background(), 30s);
  LineScanner sc(out->reader(ctx));
  std::string port;
  while (port.empty() && sc.scan()) {
    if (sc.line().starts_with("ACCEPT 127.0.0.1:")) port = sc.line().substr(17);
  }
  ASSERT_FALSE(port.empty()) << "s_server did not report its port";
  const std::string url = "https://localhost:" + port + "/";

  Client trusted(ClientOptions{.proxy = {}, .ca_file = cert});
  auto r = trusted.send(ctx, {.url = url});
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(r->status, 200);

  {
    boost::asio::io_context io;
    AsyncClient async_trusted(ClientOptions{.proxy = {}, .ca_file = cert});
    auto call = [&]() -> boost::asio::awaitable<Result<Response>> {
      Request req{.url = url};
      co_return co_await async_trusted.send(ctx, std::move(req));
    };
    auto fut = boost::asio::co_spawn(io, call(), boost::asio::use_future);
    io.run();
    auto ar = fut.get();
    ASSERT_TRUE(ar) << text_of(ar);
    EXPECT_EQ(ar->status, 200);
  }

  Client system_roots(ClientOptions{.proxy = {}});
  r = system_roots.send(ctx, {.url = url});
  ASSERT_FALSE(r);
  EXPECT_TRUE(text_of(r).starts_with("Get \"" + url + "\": SSL certificate problem")) << text_of(r);

  server->stop(1s);
  std::filesystem::remove_all(*dir);
}


// ---- the async client ----

namespace asio = boost::asio;

// An io_context on a thread of its own, for tests that act on the exchange from outside.
struct IoThread {
  IoThread() = default;
  explicit IoThread(int concurrency_hint) : io(concurrency_hint) {}
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~IoThread() {
    guard.reset();
    thread.join();
  }
  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future);
  }
};

asio::awaitable<Result<Response>> async_send(const AsyncClient& client, Context ctx, Request req) {
  co_return co_await client.send(std::move(ctx), std::move(req));
}

// The whole body of a streamed exchange, read piece by piece; the error, if any, after it.
struct Streamed {
  int status = 0;
  std::string body;
  std::optional<Error> error;
};
asio::awaitable<Streamed> async_stream(const AsyncClient& client, Context ctx, Request req,
                                       std::promise<void>* first = nullptr) {
  Streamed out;
  auto s = co_await client.stream(ctx, std::move(req));
  if (!s) {
    out.error = s.error();
    co_return out;
  }
  out.status = s->head().status;
  for (;;) {
    auto more = co_await s->read(out.body);
    if (!more) {
      out.error = more.error();
      break;
    }
    if (first != nullptr && !out.body.empty()) std::exchange(first, nullptr)->set_value();
    if (!*more) break;
  }
  co_return out;
}

// Peers see the same request from either client: request line, header lines in their order,
// body and its framing.
TEST(AsyncClient, SendsWhatTheBlockingClientSends) {
  LoopbackServer server([](const Received&, LoopbackServer::Conn& c) {
    c.send(respond(200, {}, "ok"));
    return true;
  });
  const std::string base = server.base();
  std::size_t sent = 0;
  auto reader = abcdef_reader(sent);
  const Headers json{{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}, {"X-Empty", ""}};
  const std::vector<std::pair<const char*, Request>> cases = {
      {"post", {.method = "POST", .url = base + "/v1/x?q=1", .headers = json, .body = R"({"a":1})"}},
      {"get, path as written", {.url = base + "/a%2Fb/../c", .headers = json}},
      {"empty post", {.method = "POST", .url = base}},
      {"streamed put", {.method = "PUT", .url = base + "/up", .body_reader = reader}},
      {"sized upload", {.method = "PATCH", .url = base + "/up", .body_reader = reader, .content_length = 6}},
      {"basic auth over Authorization", {.method = "POST", .url = base + "/a", .headers = json, .body = "b",
                                         .basic_auth = BasicAuth{"u", "p"}}},
      {"own Host and encoding", {.url = base + "/h", .headers = {{"Host", "example.test"}, {"Accept-Encoding", "br"}}}},
      {"head", {.method = "HEAD", .url = base + "/h"}},
      {"credentials in the URL", {.url = "http://u:p@127.0.0.1:" + std::to_string(server.port()) + "/c"}},
  };
  AsyncClient async(ClientOptions{.proxy = {}});
  Client blocking(ClientOptions{.proxy = {}});
  IoThread io;
  for (const auto& [name, req] : cases) {
    SCOPED_TRACE(name);
    sent = 0;
    ASSERT_TRUE(blocking.send(Context::background(), req));
    sent = 0;
    auto r = io.spawn(async_send(async, Context::background(), req)).get();
    ASSERT_TRUE(r) << text_of(r);
    const auto got = server.received();
    ASSERT_GE(got.size(), 2u);
    const auto& want = got[got.size() - 2];
    const auto& have = got.back();
    EXPECT_EQ(have.method, want.method);
    EXPECT_EQ(have.target, want.target);
    EXPECT_EQ(have.body, want.body);
    ASSERT_EQ(have.headers.fields().size(), want.headers.fields().size());
    for (std::size_t i = 0; i < want.headers.fields().size(); ++i) {
      EXPECT_EQ(have.headers.fields()[i].name, want.headers.fields()[i].name) << i;
      EXPECT_EQ(have.headers.fields()[i].value, want.headers.fields()[i].value) << i;
    }
  }
}

TEST(AsyncClient, Exchanges) {
  LoopbackServer server(route);
  const std::string base = server.base();
  AsyncClient client(ClientOptions{.proxy = {}});
  IoThread io;

  struct Case {
    const char* name;
    Request req{};
    int status = 0;
    std::string body{};
    std::string error{};  // exact text; empty: success
  };
  const std::vector<Case> cases = {
      {"get", {.url = base + "/hello"}, 200, "hello"},
      {"chunked", {.url = base + "/chunked"}, 200, "abcd"},
      {"redirect followed", {.url = base + "/redirect", .max_redirects = 3}, 200, "hello"},
      {"body cap while reading", {.url = base + "/big-chunked", .max_body = 10}, 0, "",
       "http: response body too large (limit 10 bytes)"},
      {"gzip undone", {.url = base + "/gzip"}, 200, "hello, gzip"},
      {"post adds no headers of its own",
       {.method = "POST", .url = base + "/echo", .body = "payload"},
       200,
       "method=POST ct=- accept=- expect=- auth=- body=payload"},
      // More than curl moves in one turn, both ways: readiness it left behind is not lost.
      {"1 MiB answer", {.url = base + "/large"}, 200, std::string(1 << 20, 'L')},
      // Each piece needs a new wait on the socket (a regression hangs until the time limit).
      {"pieces apart", {.url = base + "/drip", .timeout = 20s}, 200, "piece0 piece1 piece2 "},
      {"1 MiB request", {.method = "POST", .url = base + "/size", .body = std::string(1 << 20, 'b')}, 200,
       std::to_string(1 << 20)},
      {"invalid method", {.method = "BAD METHOD", .url = base + "/hello"}, 0, "",
       "net/http: invalid method \"BAD METHOD\""},
      {"refused", {.url = "http://127.0.0.1:1/x"}, 0, "", "Get \"http://127.0.0.1:1/x\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = io.spawn(async_send(client, Context::background(), c.req)).get();
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(text_of(r).starts_with(c.error)) << text_of(r);
      continue;
    }
    ASSERT_TRUE(r) << text_of(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);

    // The same through the stream form.
    auto s = io.spawn(async_stream(client, Context::background(), c.req)).get();
    ASSERT_FALSE(s.error) << s.error->message();
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.body, c.body);
  }

  // Many at once on one io_context, then sequential calls over the kept-alive connections.
  LoopbackServer fresh(route);
  std::vector<std::future<Result<Response>>> calls;
  for (int i = 0; i < 40; ++i) calls.push_back(io.spawn(async_send(client, Context::background(), {.url = fresh.base() + "/hello"})));
  for (auto& f : calls) {
    auto r = f.get();
    ASSERT_TRUE(r) << text_of(r);
    EXPECT_EQ(r->body, "hello");
  }
  const int opened = fresh.connections();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(io.spawn(async_send(client, Context::background(), {.url = fresh.base() + "/hello"})).get());
  EXPECT_EQ(fresh.connections(), opened);
}

// Exchanges in a row reuse one kept connection: nothing of the one before (body, method,
// headers, redirects, a cut-short read) may reach the next.
TEST(AsyncClient, ReusedConnectionsCarryNothingOver) {
  LoopbackServer server(route);
  const std::string base = server.base();
  const std::string echo = base + "/echo";
  struct Case {
    const char* name;
    Request req{};
    int status = 0;
    std::string body{};  // an error's text instead when status is 0
    std::string url{};   // where the answer came from, as curl writes it; empty: not checked
  };
  std::size_t sent = 0;
  auto reader = abcdef_reader(sent);
  const Headers text{{"Content-Type", "text/plain"}};
  const std::vector<Case> cases = {
      {"post", {.method = "POST", .url = echo, .headers = text, .body = "one"}, 200,
       "method=POST ct=text/plain accept=- expect=- auth=- body=one"},
      {"same shape, other body", {.method = "POST", .url = echo, .headers = text, .body = "two"}, 200,
       "method=POST ct=text/plain accept=- expect=- auth=- body=two"},
      {"same shape, empty body", {.method = "POST", .url = echo, .headers = text}, 200,
       "method=POST ct=text/plain accept=- expect=- auth=- body="},
      {"with credentials", {.method = "POST", .url = echo, .headers = text, .body = "a", .basic_auth = BasicAuth{"u", "p"}},
       200, "method=POST ct=text/plain accept=- expect=- auth=Basic dTpw body=a"},
      {"without them again", {.method = "POST", .url = echo, .headers = text, .body = "b"}, 200,
       "method=POST ct=text/plain accept=- expect=- auth=- body=b"},
      {"get after posts", {.url = echo}, 200, "method=GET ct=- accept=- expect=- auth=- body="},
      {"streamed upload", {.method = "PUT", .url = echo, .body_reader = reader}, 200,
       "method=PUT ct=- accept=- expect=- auth=- body=abcdef"},
      {"post after the upload", {.method = "POST", .url = echo, .body = "c"}, 200,
       "method=POST ct=- accept=- expect=- auth=- body=c"},
      {"head", {.method = "HEAD", .url = base + "/big"}, 200, ""},
      {"get after head", {.url = base + "/big"}, 200, std::string(100, 'x'), base + "/big"},
      {"redirect followed", {.url = base + "/redirect", .max_redirects = 3}, 200, "hello", base + "/hello"},
      {"then not", {.url = base + "/redirect"}, 302, "moved", base + "/redirect"},
      {"no path", {.url = base}, 404, "no route", base + "/"},
      {"cut at the cap", {.url = base + "/big-chunked", .max_body = 10}, 0,
       "http: response body too large (limit 10 bytes)"},
      {"then whole", {.url = base + "/big-chunked"}, 200, std::string(100, 'x')},
  };
  auto check = [&](const Case& c, const Result<Response>& r) {
    if (c.status == 0) {
      EXPECT_EQ(text_of(r), c.body);
      return;
    }
    ASSERT_TRUE(r) << text_of(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    if (!c.url.empty()) { EXPECT_EQ(r->url, c.url); }
  };

  AsyncClient async(ClientOptions{.proxy = {}});
  IoThread io;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("async: ") + c.name);
    sent = 0;
    check(c, io.spawn(async_send(async, Context::background(), c.req)).get());
  }
  Client blocking(ClientOptions{.proxy = {}});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("blocking: ") + c.name);
    sent = 0;
    check(c, blocking.send(Context::background(), c.req));
  }
}

// A kept connection the peer has closed since is not used: the next request goes out once, on
// a new connection.
TEST(AsyncClient, PeerClosedKeptConnection) {
  LoopbackServer server([](const Received&, LoopbackServer::Conn& c) {
    c.send(respond(200, {}, "once"));
    return false;  // closes after answering, without saying so
  });
  AsyncClient client(ClientOptions{.proxy = {}});
  IoThread io;
  for (int i = 1; i <= 2; ++i) {
    auto r = io.spawn(async_send(client, Context::background(), {.method = "POST", .url = server.base(), .body = "b"})).get();
    ASSERT_TRUE(r) << text_of(r);
    EXPECT_EQ(r->body, "once");
    server.wait_closed(i);
  }
  EXPECT_EQ(server.received().size(), 2u);
  EXPECT_EQ(server.connections(), 2);
}

// Cancelled while the body stalls: what came so far, then the bare context error.
void check_cancelled_mid_body(IoThread& io, AsyncClient& client, const Request& stalls) {
  auto [ctx, cancel] = with_cancel(Context::background());
  std::promise<void> first;
  auto got = first.get_future();
  auto call = io.spawn(async_stream(client, ctx, stalls, &first));
  got.wait();
  cancel();
  auto s = call.get();
  EXPECT_EQ(s.status, 200);
  EXPECT_TRUE(s.body.starts_with("data: 1\n\n")) << s.body;
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->message(), "context canceled");
}

// A stream dropped half-way ends its exchange; the client goes on serving.
void check_dropped_then_serving(IoThread& io, AsyncClient& client, const Request& stalls, const std::string& base) {
  auto drop = [&]() -> asio::awaitable<std::string> {
    Context bg = Context::background();
    auto s = co_await client.stream(bg, stalls);
    std::string got;
    if (s) (void)co_await s->read(got);
    co_return got;
  };
  EXPECT_TRUE(io.spawn(drop()).get().starts_with("data: 1"));
  auto r = io.spawn(async_send(client, Context::background(), {.url = base + "/hello"})).get();
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(r->body, "hello");
}

TEST(AsyncClient, StreamsCancelsAndTimesOut) {
  LoopbackServer server(route);
  ManualClock clock;
  AsyncClient client(ClientOptions{.proxy = {}, .clock = &clock});
  IoThread io;
  const Request stalls{.url = server.base() + "/stream"};

  check_cancelled_mid_body(io, client, stalls);

  // Cancelled before any answer: the error names the request.
  {
    auto [ctx, cancel] = with_cancel(Context::background());
    auto call = io.spawn(async_send(client, ctx, {.url = server.base() + "/silent"}));
    server.wait_received("/silent");
    cancel();
    EXPECT_EQ(text_of(call.get()), "Get \"" + server.base() + "/silent\": context canceled");
  }

  // The client's limits run on its clock.
  {
    auto call = io.spawn(async_send(client, Context::background(), {.url = server.base() + "/silent", .timeout = 5s}));
    await_timer(clock);
    clock.advance(5s);
    auto r = call.get();
    EXPECT_EQ(text_of(r), "Get \"" + server.base() + "/silent\": request timed out after 5s");
    EXPECT_TRUE(is(error_of(r), ErrDeadlineExceeded));
  }

  check_dropped_then_serving(io, client, stalls, server.base());
}

// On an io_context of one thread (a shard's): whole answers, streams (a 1 MiB answer read piece
// by piece), pieces that need a new wait each, a cancel mid-body and a stream dropped half-way.
TEST(AsyncClient, OneThreadIoContext) {
  LoopbackServer server(route);
  const std::string base = server.base();
  AsyncClient client(ClientOptions{.proxy = {}});
  IoThread io(1);
  for (const auto& [path, body] : {std::pair<std::string, std::string>{"/hello", "hello"},
                                   {"/large", std::string(1 << 20, 'L')},
                                   {"/drip", "piece0 piece1 piece2 "}}) {
    SCOPED_TRACE(path);
    const Request req{.url = base + path, .timeout = 20s};
    auto r = io.spawn(async_send(client, Context::background(), req)).get();
    ASSERT_TRUE(r) << text_of(r);
    EXPECT_EQ(r->body, body);
    auto s = io.spawn(async_stream(client, Context::background(), req)).get();
    ASSERT_FALSE(s.error) << s.error->message();
    EXPECT_EQ(s.body, body);
  }

  const Request stalls{.url = base + "/stream"};
  check_cancelled_mid_body(io, client, stalls);
  check_dropped_then_serving(io, client, stalls, base);
}

}  // namespace
}  // namespace malvoss::platform::http
