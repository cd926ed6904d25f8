// What a caller without credentials can still do to a running `malvoss serve`, as an adversary of
// its users would try it on loopback: bodies cut short or dripped, floods of pairing hellos and of
// logins, posts from another page, and the agent gateway's bad frames. One control plane under
// `ulimit -n 1024` serves every row in turn.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "platform/async/async.hpp"
#include "platform/http/http_client.hpp"
#include "platform/httpd/websocket.hpp"
#include "spawned.hpp"

namespace malvoss::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- raw clients ----

// A TCP connection to 127.0.0.1:port from `from` (another loopback address is another client).
int tcp_connect(int port, const char* from = nullptr) {
  // Returns -1 on failure and otherwise hands the descriptor to the caller, who must close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // With 30 s limits in both directions, a server that goes silent makes recv or send fail rather
  // than hang the test. Rows that need a shorter wait set SO_RCVTIMEO again on the descriptor.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The port in `src` stays 0, so the kernel picks a free one and only the address is fixed.
  if (from != nullptr) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the bytes, so the view is advanced until it is empty. MSG_NOSIGNAL
// turns a write to a closed connection into a false return; without it SIGPIPE would kill the
// whole test process.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One answer on a keep-alive connection: its status (0 when the connection ended first).
int read_status(int fd, std::string& buffered) {
  // `buffered` belongs to the connection, not to one call: bytes received past this answer stay in
  // it for the next one. Use a fresh string for each new descriptor.
  for (;;) {
    const auto end = buffered.find("\r\n\r\n");
    if (end != std::string::npos) {
      // "HTTP/1.1 " is nine characters long, so the status digits start at offset 9, and atoi
      // stops at the space after them.
      const int status = std::atoi(buffered.c_str() + 9);
      std::size_t length = 0;
      std::string head = buffered.substr(0, end);
      // Header names are case-insensitive, so the search runs on a lowered copy; offsets into
      // `buffered` stay valid because the original is untouched.
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
      // 15 is the length of "content-length:", and stoul skips the space after it. An answer
      // without the header counts as having no body.
      if (auto at = head.find("content-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 15));
      // The body has to be taken off the connection too, or its bytes would be read as the next
      // status line. With the blank line found at 120 and a length of 30, the answer takes up 154
      // bytes.
      while (buffered.size() < end + 4 + length) {
        char b[4096];
        const ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n <= 0) return 0;
        buffered.append(b, static_cast<std::size_t>(n));
      }
      buffered.erase(0, end + 4 + length);
      return status;
    }
    char b[4096];
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return 0;
    buffered.append(b, static_cast<std::size_t>(n));
  }
}

// Waits until the server ends the connection (whatever it answers first); false after `limit`.
bool ended_within(int fd, std::chrono::seconds limit) {
  // The limit is checked only between reads, so a silent server can overrun it by the socket's own
  // receive timeout. Answers are discarded, a timed-out read goes round again, and both an orderly
  // end and a reset count as ended.
  const auto until = Clock::now() + limit;
  char b[4096];
  while (Clock::now() < until) {
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
  }
  return false;
}

// `sent`, then the client's end: with the bytes in one segment (cork and FIN), an RST right
// behind them, or either after a pause.
void cut_short(int port, const std::string& sent, bool reset, std::chrono::milliseconds pause) {
  int fd = tcp_connect(port);
  if (fd < 0) return;
  int one = 1;
  // The cork holds back the partial segment until shutdown, so data and FIN can leave together and
  // the server may find the end of the stream right behind the bytes.
  if (!reset && pause == 0ms) ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
  (void)send_all(fd, sent);
  if (pause > 0ms) std::this_thread::sleep_for(pause);
  if (reset) {
    // Lingering switched on with a time of zero makes close send an RST in place of the usual FIN.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else {
    ::shutdown(fd, SHUT_WR);
  }
  ::close(fd);
}

// A client's text frame, masked with a zero key; `declared` overrides the length it announces.
std::string ws_frame(std::string_view payload, std::uint64_t declared = UINT64_MAX) {
  // UINT64_MAX is the marker for "announce the true size". With any other value the header and the
  // payload disagree, which is how a row announces a huge message while sending a few bytes.
  const std::uint64_t len = declared == UINT64_MAX ? payload.size() : declared;
  // 0x81 is the final-fragment bit plus opcode 1, a complete text message.
  std::string f(1, static_cast<char>(0x81));
  if (len < 126) {
    // The top bit says the frame is masked, as a client's must be; lengths below 126 fit in the
    // other seven bits. Five bytes of payload give 0x85.
    f.push_back(static_cast<char>(0x80 | len));
  } else if (len <= 0xFFFF) {
    // 126 in the length bits means a two-byte length follows, high byte first: 300 is sent as 0x01
    // 0x2C.
    f.push_back(static_cast<char>(0x80 | 126));
    for (int i = 1; i >= 0; --i) f.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
  } else {
    // 127 means eight length bytes follow. An announced 9 MiB, 9437184, ends in 0x90 0x00 0x00
    // after five zero bytes.
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
  }
  f.append(4, '\0');
  f.append(payload);
  return f;
}

// An agent link on a raw socket, upgraded under `auth`; -1 when the upgrade is refused.
int ws_open(int port, const std::string& auth) {
  int fd = tcp_connect(port);
  if (fd < 0) return -1;
  (void)send_all(fd, "GET /api/agent/connect HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\nAuthorization: " + auth + "\r\n\r\n");
  std::string head;
  // The answer is read one byte at a time so that nothing after the blank line is consumed; a
  // frame sent right behind it is left for ws_close_of.
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
  // rfind with position 0 can match only at the start, so this is a prefix test. A connection that
  // ended early fails it as well.
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The server's frames up to its close frame: that frame's code and reason ({-1, ""}: none came).
std::pair<int, std::string> ws_close_of(int fd) {
  std::string in;
  // Grows `in` to at least n bytes and may read beyond that; the surplus stays for later frames.
  // False means the connection ended, failed or timed out first.
  auto need = [&](std::size_t n) {
    char b[65536];
    while (in.size() < n) {
      const ssize_t r = ::recv(fd, b, sizeof b, 0);
      if (r <= 0) return false;
      in.append(b, static_cast<std::size_t>(r));
    }
    return true;
  };
  for (;;) {
    if (!need(2)) return {-1, ""};
    const int op = in[0] & 0x0F;
    // The top bit is the mask flag and is dropped. A server's frames are not masked, so the
    // payload is used as it arrives.
    std::uint64_t len = static_cast<unsigned char>(in[1]) & 0x7F;
    std::size_t at = 2;
    // 126 and 127 are markers, not lengths: the real length follows in two or eight bytes, high
    // byte first, and pushes the payload start to offset 4 or 10.
    if (len >= 126) {
      const std::size_t bytes = len == 126 ? 2 : 8;
      if (!need(2 + bytes)) return {-1, ""};
      len = 0;
      for (std::size_t i = 0; i < bytes; ++i) len = (len << 8) | static_cast<unsigned char>(in[2 + i]);
      at += bytes;
    }
    if (!need(at + len)) return {-1, ""};
    const std::string payload = in.substr(at, len);
    in.erase(0, at + len);
    // Opcode 8 is the close frame. Anything before it, such as the answer to a hello, has already
    // been erased from `in` and is passed over.
    if (op != 8) continue;
    // A close frame may carry no code; 1005 is the value WebSocket reserves for reporting that.
    if (payload.size() < 2) return {1005, ""};
    // The code is two bytes, high byte first: 0x03 0xEA is 3 * 256 + 234 = 1002. The rest is the
    // reason.
    return {(static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]), payload.substr(2)};
  }
}

// Linux lists one entry per open descriptor under /proc, so this sees the server's table from
// outside, without its help.
std::size_t descriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid))) ++n;
  return n;
}

// The write-ahead log is counted along with the main file because SQLite can leave new rows there
// for a while. A file that does not exist adds nothing rather than throwing.
std::uintmax_t database_bytes(const fs::path& dir) {
  std::uintmax_t n = 0;
  for (const char* name : {"controlplane.db", "controlplane.db-wal", "controlplane.db-shm"}) {
    std::error_code ec;
    const auto size = fs::file_size(dir / name, ec);
    if (!ec) n += size;
  }
  return n;
}

// Each line in `extra_headers` must bring its own CRLF, because the format adds only the blank
// line that ends the head.
std::string post(std::string_view path, std::string_view body, std::string_view extra_headers = "",
                 std::string_view content_type = "application/json") {
  return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}\r\n{}", path,
                     content_type, body.size(), extra_headers, body);
}

// Takes a copy because it sorts. Of 200 samples it returns index 198, the second slowest; with
// fewer than 100 it returns the slowest, and with none, zero.
std::chrono::milliseconds p99(std::vector<std::chrono::milliseconds> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// ---- the running control plane ----

class HostileInputIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    listen_ = "127.0.0.1:" + std::to_string(port_);
    const fs::path cfg = m_.home() / "malvoss.yaml";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the server is started with it. The short deadline keeps the dripped-body row to
    // seconds.
    std::ofstream(cfg) << "controlplane:\n  read_body_deadline: 5s\n";
    token_file_ = (m_.home() / "cp" / "enrollment.token").string();
    // The shell lowers the descriptor limit and then execs the server, which keeps both the limit
    // and the shell's pid. The descriptor counts taken through serve_->pid() need that to be the
    // server itself.
    auto serve = m_.start({"serve", "--config", cfg.string(), "--listen", listen_, "--token-file", token_file_},
                          "serve.log", {"/bin/sh", "-c", "ulimit -n 1024 && exec \"$@\"", "sh"});
    ASSERT_TRUE(serve) << serve.error().message();
    // Stored before the checks below, so that TearDown still stops the process when one of them
    // fails.
    serve_.emplace(std::move(*serve));
    // The wait also ends when the process exits, so a failed start is reported at once; the next
    // assertion tells the two outcomes apart.
    ASSERT_TRUE(eventually([&] { return slurp(serve_->log()).find("in a browser") != std::string::npos || !serve_->running(); }))
        << serve_->log_tail();
    ASSERT_TRUE(serve_->running()) << serve_->log_tail();
    token_ = slurp(token_file_);
    const std::string text = slurp(m_.config() / "initial-admin-password.txt");
    // "password: " is ten characters long, and the length below also drops the last character of
    // the file, its newline. For "password: abc\n" that is 14 - 0 - 11 = 3 characters.
    const auto at = text.find("password: ");
    ASSERT_NE(at, std::string::npos);
    auto r = call("POST", "/api/auth/login",
                  R"({"email":"admin","password":")" + text.substr(at + 10, text.size() - at - 11) + R"("})");
    ASSERT_EQ(r.status, 200) << r.body;
    session_ = std::string(boost::json::parse(r.body).as_object().at("token").as_string());
  }

  void TearDown() override {
    // Empty when the start itself failed, in which case there is nothing to signal.
    if (!serve_) return;
    ::kill(serve_->pid(), SIGTERM);
    // The server must still shut down in order after all the rows: being killed by the signal, or
    // exiting with an error, fails the test.
    EXPECT_EQ(serve_->wait(), 0) << serve_->log_tail();
  }

  // A status of 0 means no HTTP answer was received; `body` then holds the client's error text, so
  // printing it on failure is useful either way.
  struct Reply {
    int status = 0;
    std::string body;
  };
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             platform::http::Headers headers = {}, std::chrono::seconds timeout = 30s) {
    platform::http::Request req;
    req.method = method;
    req.url = "http://" + listen_ + path;
    req.body = body;
    // JSON is only the default for a body: a caller that names its own Content-Type, as the upload
    // does, keeps it.
    if (!body.empty() && !headers.has("Content-Type")) req.headers.add("Content-Type", "application/json");
    for (const auto& f : headers.fields()) req.headers.add(f.name, f.value);
    req.timeout = timeout;
    auto r = client_.send(platform::Context::background(), req);
    if (!r) return {0, r.error().message()};
    return {r->status, r->body};
  }

  // A gateway link: the handshake under `auth`, then `message`; the close the gateway sent.
  std::pair<int, std::string> gateway_close(const std::string& auth, const std::string& message) {
    platform::WebSocketDialOptions o;
    o.headers.emplace_back("Authorization", auth);
    auto ws = platform::dial_websocket(io_, platform::Context::background(), "ws://" + listen_ + "/api/agent/connect", o);
    if (!ws) {
      const auto* hs = ws.error().as<platform::WebSocketHandshakeError>();
      // A refused upgrade comes back as the negated HTTP status, for example -429, so it cannot be
      // confused with a close code, which is positive. -1 stands for any failure without a status.
      return {hs ? -hs->status : -1, ws.error().message()};
    }
    (void)ws->write(platform::Context::background(), platform::WebSocketMessageType::Text, message);
    // The result of the write is ignored because the gateway may close before it has taken the
    // whole message; the close read here is what counts. Other messages are skipped, and each read
    // gets a fresh 30 s.
    for (;;) {
      auto [ctx, cancel] = platform::with_timeout(platform::Context::background(), 30s);
      auto msg = ws->read(ctx);
      if (msg) continue;
      const auto* ce = msg.error().as<platform::WebSocketCloseError>();
      return ce ? std::pair{ce->code, ce->reason} : std::pair{-1, msg.error().message()};
    }
  }

  // Members are destroyed in reverse order, so the machine whose home holds the config and token
  // file outlives the process handle.
  Machine m_;
  int port_ = 0;
  std::string listen_;
  std::string token_file_;
  std::string token_;
  std::string session_;
  std::optional<testing::ChildProcess> serve_;
  platform::http::Client client_;
  platform::IoRuntime io_{2};
};

// `extra` lands inside params right after "os", so it has to begin with a comma, as in
// ,"mode":"claim". Neither argument is escaped.
std::string hello(const std::string& name, const std::string& extra = "") {
  return R"({"type":"hello","id":"h","params":{"node_name":")" + name + R"(","os":"linux")" + extra + "}}";
}

TEST_F(HostileInputIntegration, UnauthenticatedCallersCannotTakeTheControlPlaneDown) {
  // Announces 100000 body bytes but carries 12, so the server is left waiting for the rest. The
  // dripped-body row cuts those same 12 off again, so the two must change together.
  const std::string login_head = "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                 "Content-Length: 100000\r\n\r\n{\"email\":\"a\"";
  // An ASSERT inside `run` leaves only that lambda. The loop at the end then checks the server and
  // goes on to the next row.
  struct Row {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Row> rows = {
      {"1,000 pairing hellos with 1 MiB names are refused and write nothing",
       [&] {
         const auto before = database_bytes(m_.config());
         // A wrong path would give 0 both before and after, and the comparison at the end would
         // pass without proving anything.
         ASSERT_GT(before, 0u) << "the store is not where the test looks";
         const std::string big = hello(std::string(1 << 20, 'n'), R"(,"pair_key":"flood")");
         std::atomic<int> refused{0};
         std::vector<std::thread> workers;
         for (int w = 0; w < 3; ++w) {  // the gateway's pairing connections per address
           workers.emplace_back([&, w] {
             // The first worker sends 334 and the other two 333 each, 1000 in all.
             for (int i = 0; i < 333 + (w == 0 ? 1 : 0); ++i) {
               auto [code, reason] = gateway_close("Pair -", big);
               if (code == -429) {  // a slot not yet given back
                 std::this_thread::sleep_for(5ms);
                 // Undoes the loop's increment so that the same hello is tried again; otherwise
                 // refused upgrades would eat into the 1000 that must be counted.
                 --i;
                 continue;
               }
               if (code == 1002 && reason == "invalid hello") ++refused;
             }
           });
         }
         for (auto& t : workers) t.join();
         EXPECT_EQ(refused.load(), 1000);
         EXPECT_EQ(database_bytes(m_.config()), before);
       }},
      {"2,000 cut bodies give their descriptors back and /healthz answers throughout",
       [&] {
         std::atomic<bool> stop{false};
         std::atomic<int> health_failures{0};
         std::atomic<long> health_slowest{0};
         std::thread health([&] {
           // A new connection each time, as a new visitor's would be: a full descriptor table
           // shows as an accept that never comes.
           while (!stop) {
             const auto t0 = Clock::now();
             int fd = tcp_connect(port_);
             int status = 0;
             if (fd >= 0) {
               // Three seconds replace the 30 set by tcp_connect, so a stalled server shows up as
               // a failed probe. A failed connect leaves the status at 0 and counts as a failure
               // too.
               timeval tv{3, 0};
               ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
               std::string buffered;
               if (send_all(fd, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
                 status = read_status(fd, buffered);
               ::close(fd);
             }
             const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
             // Only this thread writes the value, so the separate load and store cannot lose an
             // update.
             health_slowest = std::max(health_slowest.load(), ms);
             if (status != 200) ++health_failures;
             std::this_thread::sleep_for(20ms);
           }
         });
         std::this_thread::sleep_for(100ms);
         // Taken with the probe already running, so that its own connections do not look like a
         // leak later.
         const auto baseline = descriptors(serve_->pid());
         std::vector<std::thread> cutters;
         for (int t = 0; t < 8; ++t) {
           cutters.emplace_back([&, t] {
             for (int i = 0; i < 250; ++i) {
               // Kinds 0 and 1 end at once with a FIN or a reset, 2 and 3 do so after 20 ms.
               // Adding t makes the threads start on different kinds: thread 3 at i = 4 gives 7 %
               // 4 = 3, a reset after the pause.
               const int kind = (t + i) % 4;
               cut_short(port_, login_head, kind % 2 == 1, kind >= 2 ? 20ms : 0ms);
             }
           });
         }
         for (auto& c : cutters) c.join();
         // The 3 s allowed below is less than the 5 s body deadline, so connections released only
         // by that deadline would still be open when the last cuts are checked.
         const auto t0 = Clock::now();
         // The fault held each until the body's time limit (5 s here, a minute by default); a
         // loaded machine gets seconds where an idle one needs a few milliseconds.
         EXPECT_TRUE(eventually([&] { return descriptors(serve_->pid()) <= baseline; }, 3s))
             << descriptors(serve_->pid()) << " descriptors, " << baseline << " before";
         std::cout << "[ figures  ] cut bodies: descriptors back in "
                   << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()
                   << " ms; slowest /healthz " << health_slowest.load() << " ms\n";
         // Stopped only now, so the probes also cover the recovery. The checks before the join are
         // EXPECTs because an early return would destroy a joinable thread and terminate the
         // process.
         stop = true;
         health.join();
         EXPECT_EQ(health_failures.load(), 0);
       }},
      {"a body dripped a byte at a time is closed at its deadline",
       [&] {
         int fd = tcp_connect(port_);
         ASSERT_GE(fd, 0);
         // Sends the head without its 12 body bytes, so the drip below starts at the first byte of
         // the body.
         ASSERT_TRUE(send_all(fd, login_head.substr(0, login_head.size() - 12)));
         const auto t0 = Clock::now();
         bool ended = false;
         // A byte a second: a time limit per read alone never ends this.
         while (!ended && Clock::now() - t0 < 30s) {
           (void)send_all(fd, "{");
           timeval tv{1, 0};
           ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
           char b[4096];
           // The one-second timeout on this read is also what paces the drip.
           const ssize_t n = ::recv(fd, b, sizeof b, 0);
           // An answer alone is not the end: the connection must also close within 5 s of it. A
           // plain timeout means the server is still waiting, and another byte is sent.
           ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || (n > 0 && ended_within(fd, 5s));
         }
         const auto took = Clock::now() - t0;
         ::close(fd);
         EXPECT_TRUE(ended);
         // The lower bound shows that the server did wait for the body rather than refuse it
         // outright; a second of slack allows for the clock starting after the head was sent.
         EXPECT_GE(took, 4s);   // the deadline the settings give (5 s)
         EXPECT_LT(took, 20s);  // not held while bytes keep coming
       }},
      {"a login flood of unknown e-mails gets 429s while another client's calls stay quick",
       [&] {
         platform::http::Headers bearer{{"Authorization", "Bearer " + session_}};
         // The same probe runs before and during the flood, so the two printed figures can be
         // compared.
         auto calls_for = [&](Clock::duration d) {
           std::vector<std::chrono::milliseconds> took;
           const auto until = Clock::now() + d;
           while (Clock::now() < until) {
             const auto t0 = Clock::now();
             auto r = call("GET", "/api/me", "", bearer);
             took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0));
             EXPECT_EQ(r.status, 200) << r.body;
             std::this_thread::sleep_for(5ms);
           }
           return took;
         };
         const auto quiet = calls_for(2s);
         std::atomic<bool> stop{false};
         std::atomic<int> throttled{0}, answered{0};
         std::vector<std::thread> flood;
         for (int t = 0; t < 50; ++t) {
           flood.emplace_back([&, t] {
             // Counts on across reconnects, so each thread and number give a new e-mail, such as
             // nobody3-17, and no account is tried twice.
             int n = 0;
             while (!stop) {
               int fd = tcp_connect(port_, "127.0.0.2");
               if (fd < 0) continue;
               std::string buffered;
               while (!stop) {
                 const std::string body = fmt::format(R"({{"email":"nobody{}-{}@example.com","password":"guessing"}})", t, n++);
                 if (!send_all(fd, post("/api/auth/login", body))) break;
                 const int status = read_status(fd, buffered);
                 if (status == 0) break;
                 ++answered;
                 if (status == 429) ++throttled;
               }
               ::close(fd);
             }
           });
         }
         const auto took = calls_for(4s);
         stop = true;
         for (auto& t : flood) t.join();
         EXPECT_GT(throttled.load(), 0);
         std::cout << "[ figures  ] login flood: " << answered.load() << " answers, " << throttled.load()
                   << " of them 429; authenticated /api/me p99 " << p99(took).count() << " ms over " << took.size()
                   << " calls (before the flood: " << p99(quiet).count() << " ms over " << quiet.size() << ")\n";
         // The fault held such a call for half a minute; this is a dev build on a shared machine.
         EXPECT_LT(p99(took), 1000ms);
       }},
      {"posts from another page with the session cookie are refused",
       [&] {
         const std::string cookie = "Cookie: tovrin_session=" + session_ + "\r\n";
         const std::string device = R"({"name":"p","platform":"ios","push_token":"pwned"})";
         // The first post has a type that a plain HTML form can send without a preflight; the
         // second is JSON but names an origin whose port is not the server's. Each must be refused
         // on its own.
         for (const auto& req : {post("/api/devices", device, cookie, "text/plain"),
                                 post("/api/devices", device, cookie + "Origin: http://127.0.0.1:1\r\n")}) {
           int fd = tcp_connect(port_);
           ASSERT_GE(fd, 0);
           ASSERT_TRUE(send_all(fd, req));
           std::string buffered;
           EXPECT_EQ(read_status(fd, buffered), 403);
           ::close(fd);
         }
         // Asks with the bearer token rather than the cookie, to see that neither refused post was
         // stored.
         auto devices = call("GET", "/api/devices", "", {{"Authorization", "Bearer " + session_}});
         EXPECT_EQ(devices.status, 200);
         EXPECT_EQ(devices.body.find("pwned"), std::string::npos) << devices.body;
       }},
      {"parallel claim-code guesses stop at ten",
       [&] {
         std::atomic<int> unavailable{0}, exceeded{0};
         // Five rounds of three make 15 guesses, so a limit of ten leaves five to be turned away.
         // Each guess has its own code and pair key, ZZ42 and guess42 for the last, so neither
         // repeats.
         for (int round = 0; round < 5; ++round) {
           std::vector<std::thread> guesses;
           for (int i = 0; i < 3; ++i) {
             guesses.emplace_back([&, round, i] {
               const std::string guess =
                   hello("g", fmt::format(R"(,"mode":"claim","code":"ZZ{}{}","pair_key":"guess{}{}")", round, i, round, i));
               auto [code, reason] = gateway_close("Pair -", guess);
               // A pairing slot of the round before, not yet given back, refuses the upgrade: no guess.
               while (code == -429) {
                 std::this_thread::sleep_for(5ms);
                 std::tie(code, reason) = gateway_close("Pair -", guess);
               }
               if (reason == "claim code unavailable") ++unavailable;
               if (reason == "claim code attempts exceeded") ++exceeded;
             });
           }
           for (auto& t : guesses) t.join();
         }
         EXPECT_EQ(unavailable.load(), 10);
         EXPECT_EQ(exceeded.load(), 5);
       }},
      {"an enrolled agent's bad hellos and frames are closed with their reason",
       [&] {
         const std::string bearer = "Bearer " + token_;
         EXPECT_EQ(gateway_close(bearer, hello(std::string(1 << 20, 'n'))), (std::pair<int, std::string>{1002, "invalid hello"}));
         // A message that is no frame, and one announcing more than the gateway reads.
         for (const auto& [tail, want] : std::vector<std::pair<std::string, std::pair<int, std::string>>>{
                  {ws_frame("{nope"), {1002, "invalid frame"}},
                  {ws_frame("xxxxxxxx", 9u << 20), {1009, "message larger than 8388608 bytes"}}}) {
           int fd = ws_open(port_, bearer);
           ASSERT_GE(fd, 0);
           // The good hello and the bad frame go out in one piece, so the frame is judged on a
           // link whose hello was valid. The second case sends 8 bytes after announcing 9437184,
           // so the close must come from the announced length alone.
           ASSERT_TRUE(send_all(fd, ws_frame(hello("box")) + tail));
           EXPECT_EQ(ws_close_of(fd), want);
           ::close(fd);
         }

         // A connected node, claimed: an upload whose name hides a NUL is refused before the node
         // is asked to write anything.
         platform::WebSocketDialOptions o;
         o.headers.emplace_back("Authorization", bearer);
         auto live = platform::dial_websocket(io_, platform::Context::background(), "ws://" + listen_ + "/api/agent/connect", o);
         ASSERT_TRUE(live) << live.error().message();
         ASSERT_TRUE(live->write(platform::Context::background(), platform::WebSocketMessageType::Text, hello("box")));
         auto [ctx, cancel] = platform::with_timeout(platform::Context::background(), 30s);
         auto welcome = live->read(ctx);
         ASSERT_TRUE(welcome) << welcome.error().message();
         // The node id exists only in the gateway's answer to the hello, so the link must be read
         // before the claim can be addressed.
         const std::string node(boost::json::parse(welcome->data).at("result").at("node_id").as_string());
         platform::http::Headers as_admin{{"Authorization", "Bearer " + session_}, {"X-Requested-With", "t"}};
         auto claimed = call("POST", "/api/nodes/" + node + "/claim", "", as_admin);
         ASSERT_EQ(claimed.status, 200) << claimed.body;
         as_admin.add("Content-Type", "application/octet-stream");
         // %00 decodes to a NUL byte, at which C string functions would stop and see just "a.txt".
         // `live` is still open here, so the 400 is not due to a missing node.
         auto up = call("POST", "/api/nodes/" + node + "/files?directory=/w&name=a.txt%00.sh", "data", as_admin);
         EXPECT_EQ(up.status, 400) << up.body;
         EXPECT_NE(up.body.find("invalid name"), std::string::npos) << up.body;
         live->close();
       }},
  };
  // The rows share one server and its state, so their order matters. The check after each one
  // stops at the first row that brought the process down and names it through the trace.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.run();
    ASSERT_TRUE(serve_->running()) << serve_->log_tail();
  }
}

}  // namespace
}  // namespace malvoss::e2e
