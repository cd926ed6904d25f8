/*
 * Exercises the HTTP server, its router, headers, body reading and limits. Server tests register
 * handlers, start listening on a loopback port, then send requests through a wire client, raw
 * sockets, curl or the project's own client and compare the answers. Others drive a Router or
 * Headers directly, or run a handler chain in memory through LocalExchange. Handlers run on other
 * threads than the test body, so shared results are atomic, locked, or read after an answer, a
 * join or a future has put them in order. Time limits are tested on a manual clock, advanced once
 * the server has armed its timers.
 */
#include "platform/httpd/http_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <mutex>
#include <thread>

#include "platform/http/http_client.hpp"
#include "platform/httpd/http_server_json.hpp"
#include "platform/httpd/http_upgrade.hpp"
#include "platform/httpd/router.hpp"
#include "platform/httpd/static_files.hpp"
#include "platform/async/sync.hpp"
#include "platform/httpd/websocket_accept.hpp"
#include "testing/fake_http_client.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"

// The curl test reaches these assets as embedded::platform_testdata() and serves their "site"
// subtree.
MALVOSS_EMBEDDED_ASSETS(platform_testdata);

namespace malvoss::platform::httpd {
namespace {

using namespace std::chrono_literals;
using malvoss::testing::WireClient;
using ::testing::HasSubstr;

// Waits for a condition that another thread brings about; fails the test after 10 s.
template <class Pred>
bool eventually(Pred pred) {
  // The steady clock keeps the 10 s bound independent of changes to the wall clock.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The condition is tested before the deadline, so one that already holds returns at once. It may
  // run thousands of times, from the test's thread, so it has to be cheap and read only atomics,
  // locked state or data of that thread.
  while (!pred()) {
    // Running out of time is reported by the return value alone. Callers wrap the call in
    // ASSERT_TRUE or EXPECT_TRUE to turn it into a test failure.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A thread-safe list of log lines.
struct Log {
  // Guards lines: the server appends from its runtime threads while the test reads.
  std::mutex mu;
  std::vector<std::string> lines;
  // The returned function holds a pointer to this Log, so the Log must outlive whatever server or
  // exchange logs into it.
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view s) {
      std::lock_guard lk(mu);
      // The text is copied into an owned string, because the view is good for the length of the
      // call only.
      lines.emplace_back(s);
    };
  }
  // Returns a copy made under the lock, so that matchers can walk the lines while the server goes
  // on logging.
  std::vector<std::string> snapshot() {
    std::lock_guard lk(mu);
    return lines;
  }
};

// Fixture for tests that need a running server. A test fills router, calls start() with the
// options it wants, and talks to the server through connect() or url(). Each test gets a new
// fixture, hence its own runtime, routes, log and port.
class HttpServerTest : public ::testing::Test {
 protected:
  void start(ServerOptions opts = {}) {
    // A test may bring its own sink; otherwise the lines land in log, where snapshot() finds them.
    if (!opts.error_log) opts.error_log = log.sink();
    server = std::make_unique<Server>(rt, router.handler(), opts);
    // Port 0 makes the kernel choose a free port, so test processes running side by side do not
    // collide. connect() and url() ask the server for the port it got.
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    server->start();
  }
  // Runs after a failed assertion too, so the server is closed while the runtime, router and log
  // still exist. The null check covers tests that reset the server themselves because it uses a
  // clock local to the test.
  void TearDown() override {
    if (server) server->close();
    server.reset();
  }
  // Each call opens a new connection. Tests about keep-alive or the accepted count therefore hold
  // on to one client and send all their requests through it.
  WireClient connect() {
    auto c = WireClient::connect(server->port());
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }
  std::string url(std::string_view path) const { return "http://" + server->address() + std::string(path); }

  // Members are destroyed in reverse order, so the server goes first and the runtime it runs on
  // goes last. Keep the server declared after the three members it uses.
  IoRuntime rt{4};
  Router router;
  Log log;
  std::unique_ptr<Server> server;
};

// Builds a handler that answers with fixed text. The body is captured by value, because the
// handler outlives this call. The captures of a coroutine lambda live in the lambda object and not
// in the coroutine frame, so the stored handler must stay alive while a request runs.
Handler text(std::string body) {
  return [body](Request&, Response& res) -> Awaitable<void> {
    res.set_header("Content-Type", "text/plain; charset=utf-8");
    res.write(body);
    // Without this the lambda would contain no coroutine keyword and would not compile as one
    // returning Awaitable<void>.
    co_return;
  };
}

// ---- curl against the server ------------------------------------------------------------------

struct CurlRun {
  // Stays -1 when curl could not be started, and is also -1 when a signal ended it; curl's own
  // codes are not negative.
  int exit = -1;
  std::string out;   // what -w printed
  std::string body;  // -o
  std::string err;   // --stderr (verbose trace)
};

// Runs one curl process to its end and collects its three outputs from files in a fresh directory.
// Standard output, where -w prints, goes to the child's log file; the body and the trace are sent
// to files of their own, so none of them mix. A failed setup is recorded as a test failure and
// leaves exit at -1.
CurlRun run_curl(std::vector<std::string> args) {
  CurlRun r;
  auto dir = malvoss::testing::TempDir::create("curl");
  if (!dir) {
    ADD_FAILURE() << dir.error().message();
    return r;
  }
  // -s hides the progress meter and -S keeps error messages, so the err file holds just errors
  // and, with -v, the trace that cases search.
  std::vector<std::string> argv = {"curl", "-sS", "--stderr", (*dir / "err").string(), "-o", (*dir / "body").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = malvoss::testing::ChildProcess::spawn({.argv = argv, .log = *dir / "out"});
  if (!child) {
    ADD_FAILURE() << child.error().message();
    return r;
  }
  int status = child->wait();
  // wait() gives a raw process status, which has to be unpacked. The exit code is meaningful only
  // if the process ended by itself.
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Reads a whole file without newline translation. A file curl never created, as can happen for
  // an answer without a body, reads as an empty string because a stream that failed to open is at
  // its end at once.
  auto slurp = [&](const char* name) {
    std::ifstream in(*dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  r.out = slurp("out");
  r.body = slurp("body");
  r.err = slurp("err");
  return r;
}

// Checks the server against an independent HTTP client. Each case is a separate curl process; the
// first passes two URLs to one process, which is what lets curl reuse the connection and say so in
// its trace.
TEST_F(HttpServerTest, CurlKeepAliveHeadRangeAndBodyLimits) {
  router.handle("GET /hello", text("hello\n"));
  router.handle("POST /echo", [](Request& req, Response& res) -> Awaitable<void> {
    auto body = co_await req.read_body(1 << 20);
    if (!body) {
      // Going over the limit is told apart from other read errors, such as broken framing, which
      // become 400.
      error(res, body.error().message(), is(body.error(), ErrBodyTooLarge) ? 413 : 400);
      co_return;
    }
    res.write("got " + std::to_string(body->size()) + " bytes");
  });
  auto fs = embedded::platform_testdata().sub("site");
  ASSERT_TRUE(fs);
  router.handle("/static/", [fs = *fs](Request& req, Response& res) -> Awaitable<void> {
    // "/static/" has eight characters and seven are cut, so the slash stays:
    // "/static/assets/digits.txt" is looked up as "/assets/digits.txt".
    serve_files(fs, req.path().substr(7), req, res);
    co_return;
  });
  // The server's 4 MiB cap lies between the two large bodies. The 2 MiB one passes it and fails at
  // the handler's 1 MiB limit in read_body; the 5 MiB one is over the cap by its declared length.
  start({.max_body_bytes = 4 << 20});

  auto dir = malvoss::testing::TempDir::create("bodies");
  ASSERT_TRUE(dir);
  // Creates a file of n bytes and returns its path behind "@", the form in which --data-binary
  // reads a file unchanged. The stream is a temporary, so the file is flushed and closed before
  // curl opens it.
  auto write_file = [&](const char* name, std::size_t n) {
    std::ofstream(*dir / name, std::ios::binary) << std::string(n, 'x');
    return "@" + (*dir / name).string();
  };
  const std::string two_mib = write_file("two", 2 << 20);
  const std::string five_mib = write_file("five", 5 << 20);
  const std::string small = write_file("small", 1000);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;       // -w '%{http_code}' (plus what -I prints)
    std::string body;      // exact, unless empty and check_body is false
    std::string err_part;  // in the verbose trace
  };
  // The range 2-4 includes both ends, hence three bytes, "234". No case asks for 100-continue by
  // itself: curl adds that Expect field to large uploads of its own accord, which is why the 2 MiB
  // case can look for the interim answer in the trace.
  const std::vector<Case> cases = {
      // The second answer's body goes to stdout: -o names the first URL's output only.
      {"two requests share one connection",
       {"-v", "-w", "%{http_code} ", url("/hello"), url("/hello")},
       "200 hello\n200 ", "hello\n", "Re-using existing connection"},
      {"HEAD has the length and no body", {"-I", "-w", "%{http_code}", url("/hello")}, "", "", ""},
      {"a range of a static file", {"-r", "2-4", "-w", "%{http_code}", url("/static/assets/digits.txt")}, "206", "234", ""},
      {"a small body", {"--data-binary", small, "-w", "%{http_code}", url("/echo")}, "200", "got 1000 bytes", ""},
      {"a chunked body",
       {"-H", "Transfer-Encoding: chunked", "--data-binary", small, "-w", "%{http_code}", url("/echo")},
       "200", "got 1000 bytes", ""},
      {"over the handler's limit, after 100-continue",
       {"-v", "--data-binary", two_mib, "-w", "%{http_code}", url("/echo")},
       "413", "http: request body too large\n", "HTTP/1.1 100 Continue"},
      {"a declared length over the server's limit",
       {"-v", "--data-binary", five_mib, "-w", "%{http_code}", url("/echo")},
       "413", "http: request body too large\n", "Connection: close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_curl(c.args);
    EXPECT_EQ(r.exit, 0) << r.err;
    // With -I curl writes the answer's head to the -o file, so the head is examined in r.body. It
    // holds a date that changes, so this case looks for parts and skips the exact comparisons
    // below.
    if (std::string(c.name).starts_with("HEAD")) {
      EXPECT_THAT(r.body, HasSubstr("HTTP/1.1 200 OK"));
      // Six is the length of "hello\n", which a GET would have sent.
      EXPECT_THAT(r.body, HasSubstr("Content-Length: 6"));
      EXPECT_THAT(r.body, HasSubstr("Date: "));
      EXPECT_FALSE(r.body.ends_with("hello\n"));
      continue;
    }
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.body, c.body);
    if (!c.err_part.empty()) {
      EXPECT_THAT(r.err, HasSubstr(c.err_part));
    }
  }
}

// Runs the project's own client against the server: three uploads in a row, then a streamed
// answer.
TEST_F(HttpServerTest, OurClientKeepsAliveSendsBodiesAndStreams) {
  router.handle("POST /echo", [](Request& req, Response& res) -> Awaitable<void> {
    auto body = co_await req.read_body(1 << 20);
    if (!body) {
      error(res, body.error().message(), 413);
      co_return;
    }
    res.write(std::string(req.header("X-Tag")) + ":" + std::to_string(body->size()));
  });
  router.handle("GET /events", [](Request&, Response& res) -> Awaitable<void> {
    res.set_header("Content-Type", "text/event-stream");
    for (const char* frame : {"data: one\n\n", "data: two\n\n", "data: three\n\n"}) {
      res.write(frame);
      // A failed flush means the frame could not be sent, so the handler ends and the remaining
      // frames are not produced.
      if (!co_await res.flush()) co_return;
    }
  });
  start();

  // Declared outside the loop, because the connection kept alive belongs to the client. A client
  // per request would make the accepted count 3.
  http::Client client;
  for (int i = 0; i < 3; ++i) {
    // The tag differs per request, so an answer left over from the previous one would show: the
    // expected bodies are "0:100000", "1:100000" and "2:100000". The size is well under the
    // handler's limit of 1048576.
    http::Request req{.method = "POST", .url = url("/echo"), .headers = {{"X-Tag", std::to_string(i)}},
                      .body = std::string(100000, 'b')};
    auto r = client.send(Context::background(), req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::to_string(i) + ":100000");
  }
  EXPECT_EQ(server->stats().accepted, 1u) << "the client's connection was kept alive";

  std::string streamed;
  int chunks = 0;
  auto r = client.stream(Context::background(), http::Request{.url = url("/events")},
                         {.on_data = [&](std::string_view d) {
                           streamed.append(d);
                           ++chunks;
                           return true;
                         }});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->headers.get("Content-Type"), "text/event-stream");
  // Compares the joined text and not the pieces, since where the pieces are cut depends on how the
  // socket reads fall.
  EXPECT_EQ(streamed, "data: one\n\ndata: two\n\ndata: three\n\n");
}

// finish() sends the answer's end with its last bytes: a streamed answer ends with them, one never
// flushed carries its length, and nothing written afterwards reaches the connection's next answer.
TEST_F(HttpServerTest, FinishEndsTheAnswerWithItsLastBytes) {
  router.handle("GET /stream", [](Request&, Response& res) -> Awaitable<void> {
    res.set_header("Content-Type", "text/event-stream");
    res.write("data: one\n\n");
    if (!co_await res.flush()) co_return;
    res.write("data: two\n\n");
    if (!co_await res.finish()) co_return;
    // Written after finish() on purpose. These bytes must be dropped, and the flush and finish
    // that follow must still report success.
    res.write("late");
    // Handlers check with EXPECT and not ASSERT: the ASSERT macros contain a plain return
    // statement, which a coroutine may not have.
    EXPECT_TRUE(co_await res.flush());
    EXPECT_TRUE(co_await res.finish());
  });
  router.handle("GET /whole", [](Request&, Response& res) -> Awaitable<void> {
    res.write("all");
    EXPECT_TRUE(co_await res.finish());
    // Unlike the case above, nothing was flushed before finish(), so the answer has a
    // Content-Length of 3 and these late bytes must not be counted in it.
    res.write("late");
  });
  start();

  auto c = connect();
  ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = c.read_until("\r\n\r\n");
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_NE(head->find("Transfer-Encoding: chunked"), std::string::npos) << *head;
  auto body = c.read_until("0\r\n\r\n");
  ASSERT_TRUE(body) << body.error().message();
  // Each frame has 11 bytes, nine characters and two newlines, so its chunk size is "b" in
  // hexadecimal. The exact comparison also shows that "late" is not between the last frame and the
  // closing zero chunk.
  EXPECT_EQ(*body, "b\r\ndata: one\n\n\r\nb\r\ndata: two\n\n\r\n0\r\n\r\n");
  // Uses the connection that carried the stream. The first round would show leftovers of /stream,
  // the second leftovers of /whole itself.
  for (int i = 0; i < 2; ++i) {
    auto r = c.request("GET", "/whole");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Length"), "3");
    EXPECT_EQ(r->body, "all");
  }
  EXPECT_EQ(server->stats().accepted, 1u);
}

// ---- routing ----------------------------------------------------------------------------------

TEST_F(HttpServerTest, RoutesLikeServeMuxWithMiddlewareAndGroups) {
  // The global middleware adds its field before the route runs. The 404 for /exact/more carries it
  // too, so the chain also wraps requests that match no route.
  router.use([](Request&, Response& res, Next& next) -> Awaitable<void> {
    res.headers().add("X-Chain", "global");
    co_await next();
  });
  // Makes handlers that answer with their label, a space and one path value, so the body tells
  // which route won and what it captured. An empty name echoes the whole path instead. "none" is
  // no wildcard of those routes and yields an empty value, which is why bodies such as "special "
  // end in a space.
  auto echo_value = [](std::string label, std::string name) {
    return [label, name](Request& req, Response& res) -> Awaitable<void> {
      // The explicit string_view gives both arms of the conditional one type.
      res.write(label + " " + std::string(name.empty() ? std::string_view(req.path()) : req.path_value(name)));
      co_return;
    };
  };
  router.handle("GET /items/{id}", echo_value("item", "id"));
  // Registered after the wildcard yet preferred for GET, because the literal path is the more
  // specific pattern. It is bound to GET, so POST /items/special still goes to the POST wildcard
  // route.
  router.handle("GET /items/special", echo_value("special", "none"));
  router.handle("POST /items/{id}", echo_value("post", "id"));
  // Without a method the pattern takes them all, as the PUT case shows. The trailing wildcard
  // spans several segments and its value has no leading slash: "a/b c".
  router.handle("/files/{path...}", echo_value("file", "path"));
  // The final slash makes this a subtree: /tree/x/y reaches the handler, while /tree is redirected
  // to /tree/ with a 301.
  router.handle("/tree/", echo_value("tree", ""));
  // {$} limits the match to the path ending at that slash, so /exact/more is a 404 and not part of
  // a subtree.
  router.handle("GET /exact/{$}", echo_value("exact", "none"));
  // Middleware of a group runs inside the global one, so answers under /v1 have two X-Chain
  // fields, "global" and then "group".
  auto v1 = router.group("/v1", {[](Request&, Response& res, Next& next) -> Awaitable<void> {
                           res.headers().add("X-Chain", "group");
                           co_await next();
                         }});
  v1.get("/users/:uid", echo_value("user", "uid"));
  v1.any("/mcp", echo_value("mcp-root", "none"));
  // Group routes use the colon and star spelling. A star value keeps its leading slash, "/a/b",
  // unlike the value of {path...} above, and /v1/mcp/ yields "/".
  v1.any("/mcp/*path", echo_value("mcp", "path"));
  // This middleware answers and does not call next, so the chain stops here and the ListProjects
  // handler must not run. The X-Chain field set by the enclosing group is still on the 401.
  auto guarded = v1.group("/org", {[](Request&, Response& res, Next&) -> Awaitable<void> {
                            error(res, "not authenticated", 401);
                            co_return;
                          }});
  guarded.post("/ListProjects", echo_value("never", "none"));
  start();

  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
    std::string header;  // "Name: value" expected, or ""
  };
  // HEAD is served by the GET routes, with the length GET would have: 8 for "special " and 7 for
  // "item 42". Escapes are decoded per segment, so "speci%61l" matches the literal route, while
  // "a%2Fb" stays one segment and arrives as "a/b". Unclean paths are redirected with their query
  // kept.
  const std::vector<Case> cases = {
      {"GET", "/items/42", 200, "item 42", "X-Chain: global"},
      {"GET", "/items/a%2Fb", 200, "item a/b", ""},
      {"GET", "/items/special", 200, "special ", ""},
      {"GET", "/items/speci%61l", 200, "special ", ""},
      {"POST", "/items/special", 200, "post special", ""},
      {"HEAD", "/items/special", 200, "", "Content-Length: 8"},
      {"HEAD", "/items/42", 200, "", "Content-Length: 7"},
      {"POST", "/items/42", 200, "post 42", ""},
      {"DELETE", "/items/42", 405, "Method Not Allowed\n", "Allow: GET, HEAD, POST"},
      {"PUT", "/files/a/b%20c", 200, "file a/b c", ""},
      {"GET", "/tree", 301, "<a href=\"/tree/\">Moved Permanently</a>.\n\n", "Location: /tree/"},
      {"GET", "/tree/x/y", 200, "tree /tree/x/y", ""},
      {"GET", "/items//42", 301, "<a href=\"/items/42\">Moved Permanently</a>.\n\n", "Location: /items/42"},
      {"GET", "/items/../files/x?q=1", 301, "<a href=\"/files/x?q=1\">Moved Permanently</a>.\n\n",
       "Location: /files/x?q=1"},
      {"GET", "/exact/", 200, "exact ", ""},
      {"GET", "/exact/more", 404, "404 page not found\n", "X-Chain: global"},
      {"GET", "/nothing", 404, "404 page not found\n", "Content-Type: text/plain; charset=utf-8"},
      {"GET", "/v1/users/7", 200, "user 7", "X-Chain: group"},
      {"POST", "/v1/mcp", 200, "mcp-root ", ""},
      {"GET", "/v1/mcp/a/b", 200, "mcp /a/b", ""},
      {"GET", "/v1/mcp/", 200, "mcp /", ""},
      {"POST", "/v1/org/ListProjects", 401, "not authenticated\n", "X-Chain: group"},
  };
  // All cases share one connection, so an answer with the wrong framing, for example a HEAD answer
  // with a body, would also upset the case after it.
  auto client = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = client.request(c.method, c.target);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    if (!c.header.empty()) {
      auto colon = c.header.find(": ");
      auto name = c.header.substr(0, colon);
      auto want = c.header.substr(colon + 2);
      bool found = false;
      // Looks through all fields, because X-Chain can occur twice and the expected value may be
      // the second one. The name is compared with its exact case.
      for (const auto& [k, v] : r->headers) found = found || (k == name && v == want);
      EXPECT_TRUE(found) << "missing " << c.header;
    }
  }
}

// Cleared fields are kept for the next answer's; a value or name taken from another field is
// copied whatever happens to the fields' storage meanwhile.
TEST(Headers, ReuseClearedFieldsAndCopyValuesTakenFromOtherFields) {
  Headers h;
  // The first round works on fresh storage and the later ones on fields left by clear(), with the
  // same results expected.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    h.clear();
    h.set("content-type", "application/json");
    h.add("X-Short", "v");
    // The value comes from the very object being added to, and twenty additions make its storage
    // grow while the source lies in it.
    for (int i = 0; i < 20; ++i) h.add("X-Copy", h.get("X-Short"));
    // set() finds the existing X-Short whatever its case and replaces the value, so the number of
    // fields stays the same.
    h.set("x-short", h.get("Content-Type"));
    // add() appends a second Content-Type and does not replace the first; here the name itself is
    // taken from a stored field.
    h.add(h.fields().front().name, "second");
    // One Content-Type, one X-Short, twenty X-Copy and the second Content-Type make 23.
    ASSERT_EQ(h.fields().size(), 23u);
    EXPECT_EQ(h.fields()[0].name, "Content-Type");
    EXPECT_EQ(h.values("Content-Type"), (std::vector<std::string_view>{"application/json", "second"}));
    EXPECT_EQ(h.get("X-Short"), "application/json");
    EXPECT_EQ(h.values("X-Copy"), std::vector<std::string_view>(20, "v"));
  }
}

// A cleared field's name serves the next field only when it is that field's canonical name,
// whatever the spelling of either.
TEST(Headers, ReusedNamesAreTheCanonicalFormOfTheNewName) {
  // One name is set and cleared, then another is set; want is the name that must be stored at the
  // end.
  struct Case {
    const char* before;
    const char* after;
    const char* want;
  };
  // Both names of a pair have the same length, so a reuse test on length alone would go wrong.
  // They differ in case, in a letter or in where a hyphen stands. Names with a space are not put
  // into canonical form and must come out as given.
  const Case cases[] = {
      {"X-Request-ID", "X-Request-ID", "X-Request-Id"},
      {"X-Request-Id", "x-request-iD", "X-Request-Id"},
      {"X-Abc", "X-Abd", "X-Abd"},
      {"X-A-B", "X-Ab-", "X-Ab-"},
      {"Bad Name", "bad name", "bad name"},
      {"bad name", "Bad Name", "Bad Name"},
      {"Bad Name", "Bad-Name", "Bad-Name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " then " + c.after);
    Headers h;
    for (int round = 0; round < 3; ++round) {  // the spare is taken both ways: grown, then in place
      h.clear();
      h.set(round == 0 ? c.before : c.after, "v");
    }
    ASSERT_EQ(h.fields().size(), 1u);
    EXPECT_EQ(h.fields()[0].name, c.want);
    // Looked up by the spelling that was set, which need not be the stored one: "x-request-iD"
    // finds "X-Request-Id".
    EXPECT_EQ(h.get(c.after), "v");
  }
}

TEST(Router, RefusesMalformedAndConflictingPatterns) {
  struct Case {
    // Registered in this order on one router. In the cases that fail, the last pattern is the one
    // refused.
    std::vector<std::string> patterns;
    std::string error;  // part of the message; "" when all register
  };
  // Two patterns may overlap if one is strictly narrower: "GET /a/b" lies within "GET /a/{x}", and
  // "GET /" within "/{x...}". "GET /a/{x}" and "/a/b" conflict, as the first is narrower in method
  // and the second in path, so neither could win for GET /a/b.
  const std::vector<Case> cases = {
      {{"GET /a/{x}", "GET /a/b", "/a/b/c", "POST /a/{x}"}, ""},
      {{"GET /a/{x}", "/a/b"}, "conflicts with pattern \"GET /a/{x}\""},
      {{"/a/{x}", "/a/{y}"}, "conflicts"},
      {{"GET /p", "GET /p"}, "conflicts"},
      {{"/{x...}", "GET /"}, ""},
      {{"GET a"}, "host/path missing /"},
      {{"example.com/a"}, "host patterns are not supported"},
      {{"/a/{x"}, "bad wildcard segment"},
      {{"/a/{x...}/b"}, "{...} wildcard not at end"},
      {{"/a/{x}/{x}"}, "duplicate wildcard name"},
      {{"/a/../b"}, "unclean path"},
      {{"G@T /a"}, "invalid method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patterns.back());
    Router r;
    std::string got;
    // handle() refuses a pattern by throwing std::invalid_argument, and the first refusal ends the
    // registration of that case.
    try {
      for (const auto& p : c.patterns) r.handle(p, text(""));
    } catch (const std::invalid_argument& e) {
      got = e.what();
    }
    // Success needs its own comparison: every string contains the empty string, so HasSubstr("")
    // would accept an error message too.
    if (c.error.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_THAT(got, HasSubstr(c.error));
    }
  }
}

// ---- failures, bodies, limits -----------------------------------------------------------------

TEST_F(HttpServerTest, HandlerExceptionsNeverStopTheServer) {
  router.handle("GET /throw", [](Request&, Response& res) -> Awaitable<void> {
    // Not flushed, so it is still buffered when the exception arrives and gives way to the 500
    // answer's body.
    res.write("partial");
    throw std::runtime_error("boom");
    // Not reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call itself and not the awaited handler. The next handler has a co_await and does not need
    // it.
    co_return;
  });
  router.handle("GET /throw-late", [](Request&, Response& res) -> Awaitable<void> {
    res.write("first part");
    // Sends the head with status 200, after which the status can no longer be changed.
    co_await res.flush();
    throw std::runtime_error("late boom");
  });
  router.handle("GET /ok", text("ok"));
  start();

  auto c = connect();
  auto r = c.request("GET", "/throw");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "Internal Server Error\n");
  // Sent on the same connection: an exception turned into a 500 does not cost the client its
  // keep-alive.
  r = c.request("GET", "/ok");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");

  // Once the answer has started, the only honest signal left is a cut connection.
  auto late = connect();
  r = late.request("GET", "/throw-late");
  // The streamed answer breaks off before its closing chunk, so the client reports an error and
  // not a short body.
  EXPECT_FALSE(r);
  r = connect().request("GET", "/ok");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_THAT(log.snapshot(), ::testing::Contains(HasSubstr("late boom")));
}

// Checks the raw head of answers sent in one piece, where the server computes Content-Length
// itself and puts it where the handler had one.
TEST_F(HttpServerTest, WholeAnswersCarryTheirOwnLengthInTheHandlersFieldOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> set;  // added in this order
    std::string head_fields;                               // between Content-Type and Date
  };
  // The body "body" has four bytes, so the length is 4 whatever the handler claimed. Of two length
  // fields the place of the first is kept. In the last case CR and LF each become one space, so
  // "a\r\nInjected: x\nb" goes out as "a  Injected: x b" and cannot start a field of its own.
  const std::vector<Case> cases = {
      {"length set by the handler stays in its place", {{"X-A", "1"}, {"content-length", "999"}, {"X-B", "2"}},
       "X-A: 1\r\nContent-Length: 4\r\nX-B: 2\r\n"},
      {"duplicate lengths become one", {{"Content-Length", "1"}, {"X-A", "1"}, {"Content-Length", "2"}},
       "Content-Length: 4\r\nX-A: 1\r\n"},
      {"no length: it comes last", {{"X-A", "1"}}, "X-A: 1\r\nContent-Length: 4\r\n"},
      {"a transfer coding of a whole answer goes", {{"Transfer-Encoding", "chunked"}, {"X-A", "1"}},
       "X-A: 1\r\nContent-Length: 4\r\n"},
      {"line breaks in a value stay on its line", {{"X-A", "a\r\nInjected: x\nb"}},
       "X-A: a  Injected: x b\r\nContent-Length: 4\r\n"},
  };
  // The path value picks the case, so one route serves the whole table. The table is captured by
  // reference and is not changed once the server runs.
  router.handle("GET /h/{i}", [&cases](Request& req, Response& res) -> Awaitable<void> {
    res.set_header("Content-Type", "text/plain");
    for (const auto& [k, v] : cases.at(std::stoul(std::string(req.path_value("i")))).set) res.headers().add(k, v);
    res.write("body");
    co_return;
  });
  start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto c = connect();
    ASSERT_TRUE(c.send("GET /h/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto head = c.read_until("\r\n\r\n");
    ASSERT_TRUE(head);
    // The expected text stops right after "Date: ", because the date varies. Comparing this prefix
    // fixes the order of the fields and leaves no room for an extra one before the date.
    const std::string want = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + cases[i].head_fields + "Date: ";
    EXPECT_EQ(head->substr(0, want.size()), want);
  }
}

// Heads of the common form are read without Beast's parser; any other goes through it. A handler
// sees the same request either way, and answers on one connection keep none of the last one's
// fields.
TEST_F(HttpServerTest, RequestsReadAlikeWhicheverParserTakesTheirHead) {
  // What the handler saw, flattened into strings, so that two requests can be compared field by
  // field with plain equality.
  struct Seen {
    std::string line;     // method, target, path, query, version, host
    std::string fields;   // headers() without X-Odd
    std::string lookups;  // header(), header_values(), has_header(), content_length()
    std::string upgrade;  // upgrade_request()
  };
  std::mutex mu;
  std::vector<Seen> seen;
  router.handle("/seen", [&](Request& req, Response& res) -> Awaitable<void> {
    Seen s;
    s.line = std::string(req.method()) + " " + std::string(req.target()) + " " + req.path() + " " +
             std::string(req.raw_query()) + " " + std::to_string(req.version()) + " " + std::string(req.host());
    for (const auto& [k, v] : req.headers()) {
      // X-Odd is sent with the second request only, so it is left out to keep the two lists
      // comparable.
      if (k != "X-Odd") s.fields += std::string(k) + "=" + std::string(v) + ";";
    }
    s.lookups = std::string(req.header("X-A")) + "|" + std::string(req.header("missing")) + "|";
    for (auto v : req.header_values("x-a")) s.lookups += std::string(v) + ",";
    // Writes "+" or "-" per name. X-Empty has to count as present although its value is empty.
    for (auto name : {"x-empty", "X-A", "missing"}) s.lookups += req.has_header(name) ? "+" : "-";
    s.lookups += req.content_length() ? "length" : "no length";
    // The request in Beast's form, as an upgrade handler would get it. It is read here for both
    // heads, so it must also be right when Beast did not parse the head.
    const auto& up = upgrade_request(req);
    s.upgrade = std::string(up.method_string()) + " " + std::string(up.target()) + " " + std::to_string(up.version()) +
                " " + std::string(up["x-a"]) + " " + std::string(up[boost::beast::http::field::host]);
    {
      std::lock_guard lk(mu);
      // Set on the first answer alone; its absence from the second shows that response fields are
      // cleared between requests.
      if (seen.empty()) res.set_header("X-First", "only");
      seen.push_back(std::move(s));
    }
    res.set_header("Content-Type", "text/plain");
    res.write("ok");
    co_return;
  });
  start();
  auto c = connect();
  // Two spellings of one name, spaces around the value "two" and an empty value: the spaces must
  // be trimmed while the names keep their spelling in headers().
  const std::string head = "GET /seen?q=1 HTTP/1.1\r\nHost: h.test\r\nX-A: one\r\nx-a:  two \r\nX-Empty:\r\n";
  // The second head's obs-text value is not of the common form.
  const std::string ends[] = {"\r\n", "X-Odd: caf\xc3\xa9\r\n\r\n"};
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.send(head + ends[i]));
    auto res = c.read_response();
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "ok");
    EXPECT_EQ(res->header("Content-Type"), "text/plain");
    EXPECT_EQ(res->has_header("X-First"), i == 0);
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 2u);
  // Beast writes a version as major times ten plus minor, so HTTP/1.1 is 11.
  EXPECT_EQ(seen[0].line, "GET /seen?q=1 /seen q=1 11 h.test");
  EXPECT_EQ(seen[0].fields, "Host=h.test;X-A=one;x-a=two;X-Empty=;");
  // Reads as "one" for the first X-A, nothing for the missing field, both X-A values, then "+",
  // "+" and "-" for the three presence tests, and no Content-Length.
  EXPECT_EQ(seen[0].lookups, "one||one,two,++-no length");
  EXPECT_EQ(seen[0].upgrade, "GET /seen?q=1 11 one h.test");
  // The second request is compared with the first and not with literals: the point is that both
  // parsers give the same.
  EXPECT_EQ(seen[1].line, seen[0].line);
  EXPECT_EQ(seen[1].fields, seen[0].fields);
  EXPECT_EQ(seen[1].lookups, seen[0].lookups);
  EXPECT_EQ(seen[1].upgrade, seen[0].upgrade);
}

// Walks through body framing, draining, 100-continue and limits on raw connections. Each block
// opens its own connection, because several of them end in a close.
TEST_F(HttpServerTest, BodiesPipeliningAndLimits) {
  router.handle("POST /len", [](Request& req, Response& res) -> Awaitable<void> {
    // Sixteen bytes is the most this handler accepts; the 413 case sends 17, one more.
    auto body = co_await req.read_body(16);
    if (!body) {
      error(res, body.error().message(), 413);
      co_return;
    }
    res.write(std::to_string(body->size()) + ":" + std::string(*body));
  });
  router.handle("POST /ignore", text("ignored"));
  router.handle("GET /ok", text("ok"));
  start({.max_header_bytes = 1024});

  {
    SCOPED_TRACE("pipelined requests, one chunked");
    auto c = connect();
    // Both requests leave in one send. The chunks of 3 and 2 bytes join to "abcde", and the second
    // answer shows that parsing went on exactly after the closing zero chunk.
    ASSERT_TRUE(c.send("POST /len HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
                       "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r1 = c.read_response();
    auto r2 = c.read_response();
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(r1->body, "5:abcde");
    EXPECT_EQ(r2->body, "ok");
  }
  {
    SCOPED_TRACE("a body the handler left unread is drained and the connection kept");
    auto c = connect();
    auto r = c.request("POST", "/ignore", {}, std::string(1000, 'z'));
    ASSERT_TRUE(r);
    // The server announces a close with this field, so its absence says the connection stays open.
    // The request after it proves that the 1000 unread bytes were not taken for a new head.
    EXPECT_FALSE(r->has_header("Connection"));
    r = c.request("GET", "/ok");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
  }
  {
    SCOPED_TRACE("over the handler's limit: 413, then the connection closes");
    auto c = connect();
    auto r = c.request("POST", "/len", {}, std::string(17, 'y'));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.wait_closed());
  }
  {
    SCOPED_TRACE("100-continue only when the handler reads");
    auto c = connect();
    // Only the head is sent. The body waits for the interim answer, so a server that did not send
    // one would leave both sides waiting.
    ASSERT_TRUE(c.send("POST /len HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    auto cont = c.read_until("\r\n\r\n");
    ASSERT_TRUE(cont);
    EXPECT_EQ(*cont, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.send("wxyz"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "4:wxyz");
  }
  {
    SCOPED_TRACE("a head over the limit");
    auto c = connect();
    // The field alone is about 8000 bytes against a head limit of 1024.
    auto r = c.request("GET", "/ok", {"X-Big: " + std::string(8000, 'h')});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
  }
  {
    SCOPED_TRACE("garbage");
    auto c = connect();
    ASSERT_TRUE(c.send("NOT HTTP\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
  }
}

// A manual clock that also counts the timers asked of it, so that a test knows when the server
// has armed one.
class CountingClock final : public Clock {
 public:
  TimePoint now() const override { return inner.now(); }
  std::shared_ptr<Timer> after(Duration d, std::function<void()> fn) override {
    auto timer = inner.after(d, std::move(fn));  // armed before counted: tests advance on the count
    ++scheduled;
    return timer;
  }
  // Public so that tests can move time with inner.advance(); without that no timer comes due.
  ManualClock inner;
  // Atomic, because the server arms timers on runtime threads while the test polls the count.
  std::atomic<int> scheduled{0};
};

// Shows that the header timeout counts from the accept, both for a client that sends nothing and
// for one that sends part of a head.
TEST_F(HttpServerTest, HeaderTimeoutClosesSlowClients) {
  CountingClock clock;
  router.handle("GET /ok", text("ok"));
  start({.read_header_timeout = 5s, .clock = &clock});

  auto silent = connect();  // never sends a byte: timed from accept
  // The timer must exist before time is moved. One armed after the advance would be due at 10 s on
  // the manual clock, and the wait for the close would fail.
  ASSERT_TRUE(eventually([&] { return clock.scheduled == 1; }));
  auto slow = connect();  // a head that never ends: still timed from accept
  ASSERT_TRUE(eventually([&] { return clock.scheduled == 2; }));
  ASSERT_TRUE(slow.send("GET /ok HTTP/1.1\r\n"));
  clock.inner.advance(5s);
  EXPECT_TRUE(silent.wait_closed());
  EXPECT_TRUE(slow.wait_closed());
  // This connection starts its own five seconds at the new time. The clock stands still from here
  // on, so it cannot time out.
  auto r = connect().request("GET", "/ok");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  server.reset();  // before the clock it uses goes
}

TEST_F(HttpServerTest, ClientDisconnectEndsTheRequestContext) {
  Signal entered;
  std::atomic<bool> canceled{false};
  router.handle("GET /wait", [&](Request& req, Response&) -> Awaitable<void> {
    // Nothing fires this signal, so the wait can end only through the request's context.
    Signal never;
    entered.fire();
    auto st = co_await async_wait(never, req.context());
    // Counts only an end by cancellation; a wait that succeeded or failed otherwise leaves the
    // flag false.
    canceled = !st && is(st.error(), ErrCanceled);
  });
  start();
  auto c = connect();
  ASSERT_TRUE(c.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Waits until the handler runs. Closing earlier could end the connection before the request was
  // ever dispatched.
  ASSERT_TRUE(entered.wait(Context::background()));
  c.close();
  EXPECT_TRUE(eventually([&] { return canceled.load(); }));
  EXPECT_TRUE(eventually([&] { return server->stats().open_connections == 0; }));
}

// Two connections are open at the shutdown, one idle after an answer and one inside a handler. The
// idle one must go at once, the busy one only after its answer.
TEST_F(HttpServerTest, GracefulShutdownFinishesRequestsThenClosesTheRest) {
  Signal release;
  Signal entered;
  router.handle("GET /slow", [&](Request&, Response& res) -> Awaitable<void> {
    entered.fire();
    // Waits on the background context and not on the request's, so that only the test's release
    // signal lets the handler finish.
    co_await async_wait(release, Context::background());
    res.write("done");
  });
  router.handle("GET /ok", text("ok"));
  start();

  auto idle = connect();
  // One complete request puts this connection between requests, the state in which a shutdown may
  // close it.
  ASSERT_TRUE(idle.request("GET", "/ok"));
  auto busy = connect();
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.wait(Context::background()));

  Status result;
  // shutdown() blocks until the busy request is done, and that needs the release below, so it runs
  // on a thread of its own. result is read after the join.
  std::thread stopper([&] { result = server->shutdown(Context::background()); });
  // Checked before the release, which shows that idle connections do not wait for busy ones.
  EXPECT_TRUE(idle.wait_closed());
  release.fire();
  auto r = busy.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  // An answer finished during a shutdown tells the client that no further request will be taken.
  EXPECT_EQ(r->header("Connection"), "close");
  stopper.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(server->stats().open_connections, 0u);
  // The listening socket is gone as well, so a new connection is refused.
  EXPECT_FALSE(WireClient::connect(server->port()));
}

TEST_F(HttpServerTest, ShutdownPastItsDeadlineClosesWhatIsLeft) {
  std::atomic<bool> ended{false};
  Signal entered;
  router.handle("GET /stuck", [&](Request& req, Response&) -> Awaitable<void> {
    Signal never;
    entered.fire();
    // The handler ends with its request's context and in no other way, so a graceful shutdown
    // alone would wait for it without end.
    co_await async_wait(never, req.context());
    ended = true;
  });
  start();
  auto c = connect();
  ASSERT_TRUE(c.send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.wait(Context::background()));
  auto [ctx, cancel] = with_cancel(Context::background());
  Status result;
  std::thread stopper([&] { result = server->shutdown(ctx); });
  // Whether this comes before or after shutdown() starts to wait, the call must return
  // ErrCanceled, so the two threads need no further ordering.
  cancel();
  stopper.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(is(result.error(), ErrCanceled));
  EXPECT_TRUE(c.wait_closed());
  // After giving up, the server ends the contexts of the requests still running, and the handler
  // returns. The test waits for that because the handler writes to locals of the test.
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
}

TEST_F(HttpServerTest, UpgradeHandsTheConnectionToTheHandler) {
  router.handle("GET /echo", [](Request& req, Response& res) -> Awaitable<void> {
    // An ordinary request to the same route gets a normal answer; the last part of the test relies
    // on it.
    if (req.header("Upgrade") != "echo") {
      error(res, "upgrade required", 426);
      co_return;
    }
    EXPECT_EQ(upgrade_request(req).target(), "/echo");
    // From here the handler owns the connection and writes the 101 head itself, byte for byte.
    auto conn = hijack(req, res);
    if (!conn) co_return;
    std::string hello = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
    co_await boost::asio::async_write(conn->stream, boost::asio::buffer(hello), boost::asio::use_awaitable);
    // Bytes that came with the request go first.
    if (conn->buffer.size() > 0) {
      co_await boost::asio::async_write(conn->stream, conn->buffer.data(), boost::asio::use_awaitable);
    }
    char buf[64];
    // Echoes whatever arrives until the peer closes. as_tuple hands the error back as a value, so
    // the end of the stream leaves the loop and does not throw.
    for (;;) {
      auto [ec, n] = co_await conn->stream.async_read_some(boost::asio::buffer(buf),
                                                           boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) break;
      co_await boost::asio::async_write(conn->stream, boost::asio::buffer(buf, n), boost::asio::use_awaitable);
    }
  });
  start();
  auto c = connect();
  // "early " follows the head in the same send, before the upgrade is answered. It may be in the
  // handed-over buffer or still in the socket; the client must read "early bytes" in either case.
  ASSERT_TRUE(c.send("GET /echo HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nearly "));
  auto head = c.read_until("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_THAT(*head, ::testing::StartsWith("HTTP/1.1 101"));
  ASSERT_TRUE(c.send("bytes"));
  auto echoed = c.read_until("early bytes");
  ASSERT_TRUE(echoed) << echoed.error().message();
  // A connection handed to a handler still counts as open until that handler is done.
  EXPECT_EQ(server->stats().open_connections, 1u);
  c.close();
  EXPECT_TRUE(eventually([&] { return server->stats().open_connections == 0; }));

  auto plain = connect().request("GET", "/echo");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 426);
}

TEST_F(HttpServerTest, WebSocketsAcceptOnTheHandedOverConnection) {
  router.handle("GET /ws", [](Request& req, Response& res) -> Awaitable<void> {
    auto conn = hijack(req, res);
    if (!conn) co_return;
    // The stream moves into the WebSocket, and the request that was already read supplies the
    // handshake, since its bytes are no longer on the wire.
    auto ws = co_await accept_websocket(req.context(), std::move(conn->stream), upgrade_request(req));
    if (!ws) co_return;
    auto msg = co_await ws->async_read(req.context());
    // Answers a single message and returns, which releases the connection; the count below falls
    // to zero.
    if (msg) co_await ws->async_write(req.context(), WebSocketMessageType::Text, "echo " + msg->data);
  });
  start();
  auto ws = dial_websocket(rt, Context::background(), "ws://" + server->address() + "/ws");
  ASSERT_TRUE(ws) << ws.error().message();
  ASSERT_TRUE(ws->write(Context::background(), WebSocketMessageType::Text, "hi"));
  auto msg = ws->read(Context::background());
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(msg->data, "echo hi");
  ws->close();
  EXPECT_TRUE(eventually([&] { return server->stats().open_connections == 0; }));
}

// Runs a plain function as a handler on pool threads, then checks the JSON writer on the same
// connection.
TEST_F(HttpServerTest, BlockingHandlersRunOnThePoolAndStream) {
  BlockingPool pool(2);
  router.handle("POST /blocking", blocking(pool, [this](Request& req, Response& res) {
                  // Confirms that the handler is off the runtime's threads, where blocking would
                  // hold up other connections.
                  EXPECT_FALSE(rt.running_in_this_thread());
                  res.set_header("Content-Type", "text/plain");
                  // The whole body is already in memory: a blocking handler takes it from body()
                  // with no read of its own.
                  res.write("body=" + std::string(req.body()) + ";");
                  // The blocking form of flush(), for a handler that is no coroutine. It sends the
                  // head before the length is known, so the answer is chunked.
                  EXPECT_TRUE(res.flush_sync());
                  res.write("more");
                }));
  router.handle("GET /json", [](Request&, Response& res) -> Awaitable<void> {
    struct Health {
      std::string status;
      // Names the fields for the JSON writer. The answer below is this record followed by a
      // newline.
      static constexpr auto json_record() { return json::record("Health", json::field("status", &Health::status)); }
    };
    write_json(res, 200, Health{"ok"});
    co_return;
  });
  start();
  auto c = connect();
  auto r = c.request("POST", "/blocking", {}, "abc");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r->body, "body=abc;more");
  r = c.request("GET", "/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  EXPECT_EQ(r->body, "{\"status\":\"ok\"}\n");
}

// A pool thread reads the body a small chunk ahead, in reads of mixed sizes, and stops after
// `stop` bytes when asked; the connection goes on with the next request either way.
TEST_F(HttpServerTest, BlockingBodyReadsAheadAndKeepsTheConnection) {
  BlockingPool pool(2);
  router.handle("POST /ahead/{stop}", [&pool](Request& req, Response& res) -> Awaitable<void> {
    // The number in the path is the byte count at which to stop; 0 means read to the end.
    const std::size_t stop = std::stoul(std::string(req.path_value("stop")));
    // The work runs on another thread and takes a plain pointer. The request stays valid because
    // this coroutine waits for the pool before it returns.
    Request* rq = &req;
    auto work = [rq, stop]() -> std::string {
      BodyReadAhead in(*rq, 7);
      std::string got;
      // With a chunk of 7 these cover reads smaller than a chunk, larger than one, and of exactly
      // its size.
      const std::size_t sizes[] = {1, 3, 16, 7};
      for (std::size_t i = 0; stop == 0 || got.size() < stop; ++i) {
        char buf[16];
        // Caps each read at what is left. For a stop of 10 the sizes go 1, 3, then 6 in place of
        // 16, so no byte beyond the tenth is taken even if a read returns less than asked.
        const std::size_t want = stop == 0 ? sizes[i % 4] : std::min(sizes[i % 4], stop - got.size());
        auto n = in.read(buf, want);
        if (!n) return "error: " + n.error().message();
        if (*n == 0) break;
        got.append(buf, *n);
      }
      // Leaving the function destroys the reader. When it stopped early, a read ahead may still be
      // running and must not touch the request afterwards.
      return got;
    };
    Context bg = Context::background();  // named: g++ 12 destroys co_await temporaries twice
    auto got = co_await pool.run(bg, std::move(work));
    res.write(got ? *got : std::string("pool failed"));
  });
  router.handle("GET /ok", text("ok"));
  start();

  std::string body;
  // A repeating alphabet, so a lost or doubled chunk shifts the letters and shows in the
  // comparison.
  for (int i = 0; i < 100; ++i) body += static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::string request;
    std::string want;
  };
  // Against the chunk of 7, a body of 100 leaves 2 bytes after fourteen chunks and one of 70 ends
  // exactly on the tenth. The chunked body joins 5 and 11 ("b") bytes into 16.
  const std::vector<Case> cases = {
      {"length not a multiple of the chunk",
       "POST /ahead/0 HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + body, body},
      {"length a multiple of the chunk",
       "POST /ahead/0 HTTP/1.1\r\nHost: x\r\nContent-Length: 70\r\n\r\n" + body.substr(0, 70), body.substr(0, 70)},
      {"chunked", "POST /ahead/0 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n"
                  "b\r\nfghijklmnop\r\n0\r\n\r\n",
       "abcdefghijklmnop"},
      {"empty", "POST /ahead/0 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", ""},
      {"stopped early with a read still running",
       "POST /ahead/10 HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + body, body.substr(0, 10)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = connect();
    ASSERT_TRUE(c.send(tc.request));
    auto r = c.read_response();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, tc.want);
    // In the case stopped after 10 bytes, 90 are still unread. They have to be drained before this
    // request can be recognised.
    r = c.request("GET", "/ok");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "ok");
  }
}

// Bodies read into large buffers take large socket reads; the bytes past the body (a pipelined
// request sent in the same write) stay for the next request, which is answered in turn.
TEST_F(HttpServerTest, LargeBodyReadsLeaveThePipelinedRequest) {
  BlockingPool pool(2);
  router.handle("POST /sum", [&pool](Request& req, Response& res) -> Awaitable<void> {
    Request* rq = &req;
    auto work = [rq]() -> std::string {
      // Without a second argument the reader uses its default chunk, unlike the tiny one in the
      // test above.
      BodyReadAhead in(*rq);
      std::vector<char> buf(1 << 20);
      std::uint64_t size = 0, sum = 0;
      for (;;) {
        auto n = in.read(buf.data(), buf.size());
        if (!n) return "error: " + n.error().message();
        if (*n == 0) break;
        // A running hash in which order matters, so swapped or repeated blocks change it. Unsigned
        // overflow wraps, and the cast keeps bytes from 128 up from becoming negative. The test
        // computes the same formula over what it sends.
        for (std::size_t i = 0; i < *n; ++i) sum = sum * 31 + static_cast<unsigned char>(buf[i]);
        size += *n;
      }
      return std::to_string(size) + ":" + std::to_string(sum);
    };
    Context bg = Context::background();  // named: g++ 12 destroys co_await temporaries twice
    auto got = co_await pool.run(bg, std::move(work));
    res.write(got ? *got : std::string("pool failed"));
  });
  router.handle("GET /ok", text("ok"));
  start();

  // 1572875 bytes: more than the 1 MiB buffer holds, so at least two reads are needed, and with 11
  // odd bytes at the end.
  std::string body((3 << 19) + 11, '\0');
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Runs through the values 0 to 250 with a period of 251, which no power-of-two block size
    // divides, so a misplaced block does not look like the right one.
    body[i] = static_cast<char>((i * 131 + 7) % 251);
    sum = sum * 31 + static_cast<unsigned char>(body[i]);
  }
  auto c = connect();
  // The second round reuses the connection, so nothing from the first body or its pipelined
  // request may be left in the read buffer.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(c.send("POST /sum HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body + "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, std::to_string(body.size()) + ":" + std::to_string(sum));
    r = c.read_response();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "ok");
  }
}

TEST(HttpServerShards, ConnectionsAreDealtOutToTheRuntimes) {
  // Shards, not two loose runtimes: an accept on one runtime holds a socket of the other, and
  // only IoShards ends both runtimes' queued handlers before destroying either.
  IoShards shards(2);
  IoRuntime& a = shards.at(0);
  IoRuntime& b = shards.at(1);
  Router router;
  router.handle("GET /where", [&](Request&, Response& res) -> Awaitable<void> {
    // "?" would mean that a handler ran on a thread of neither runtime, and it would spoil the
    // expected sequence.
    res.write(a.running_in_this_thread() ? "a" : b.running_in_this_thread() ? "b" : "?");
    co_return;
  });
  Server server(shards.runtimes(), router.handler());
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  server.start();
  std::string seen;
  // The connections come one after another, so the order in which they are dealt out is fixed.
  for (int i = 0; i < 4; ++i) {
    auto c = WireClient::connect(server.port());
    ASSERT_TRUE(c);
    // Two requests on one connection, both to be answered by the same runtime.
    auto first = c->request("GET", "/where");
    auto second = c->request("GET", "/where");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, second->body) << "a connection stays on its runtime";
    seen += first->body;
  }
  EXPECT_EQ(seen, "abab");
  // Closed while both runtimes are still running, before the locals are destroyed.
  server.close();
}

TEST(HttpServerShards, ShardsDealConnectionsOutOnePerCoreThread) {
  IoShards shards(2);
  Router router;
  router.handle("GET /where", [&](Request&, Response& res) -> Awaitable<void> {
    res.write(shards.at(0).running_in_this_thread() ? "0" : shards.at(1).running_in_this_thread() ? "1" : "?");
    co_return;
  });
  // Takes the shards object itself, where the test above passes its runtimes; the dealing has to
  // be the same.
  Server server(shards, router.handler());
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  server.start();
  std::string seen;
  for (int i = 0; i < 4; ++i) {
    auto c = WireClient::connect(server.port());
    ASSERT_TRUE(c);
    auto r = c->request("GET", "/where");
    ASSERT_TRUE(r);
    seen += r->body;
  }
  EXPECT_EQ(seen, "0101");
  server.close();
  // The count a default IoShards chooses is not fixed here, only that there is at least one to run
  // on.
  EXPECT_GE(IoShards().size(), 1U);
}

TEST_F(HttpServerTest, ListenErrorsReadLikeGo) {
  // This server holds the port that the second one then asks for, which makes the bind fail
  // reliably.
  start();
  Server other(rt, router.handler());
  auto st = other.listen(server->address());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp " + server->address() + ": bind: address already in use");
  // An address without a port is refused with a different message, before any question of the port
  // being in use.
  st = other.listen("127.0.0.1");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("missing port in address"));
}

// ---- hostile clients ----------------------------------------------------------------------------

namespace hostile {

// Counts this process's entries in Linux's /proc/self/fd. The directory handle used for listing is
// among them, so a count means something only next to another one from this function.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A raw client socket for crowds of connections that a test drives by hand.
int raw_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The server closed its end: EOF or an error, not merely nothing to read yet.
bool peer_closed(int fd) {
  char b[256];
  for (;;) {
    ssize_t r = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (r > 0) continue;
    // A read of 0 is an orderly end, and an error such as a reset counts as closed too. "Would
    // block" and an interrupted call say nothing about the peer and give false, so the caller asks
    // again.
    return r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
}

// A request cut short: `sent` bytes, then the client's end. `corked`: the bytes and the FIN
// leave in one segment; `reset`: the end is an RST instead; `delay`: the end follows later.
void cut_request(std::uint16_t port, std::string_view sent, bool reset, std::chrono::milliseconds delay) {
  int fd = raw_connect(port);
  ASSERT_GE(fd, 0);
  int one = 1;
  // Corking serves only the case where the FIN should follow at once. A reset or a delay separates
  // the end from the data anyway.
  const bool corked = !reset && delay == std::chrono::milliseconds::zero();
  if (corked) { ASSERT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one), 0); }
  // MSG_NOSIGNAL turns a write to a closed peer into an error; by default it would raise SIGPIPE
  // and end the test process.
  ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
  if (delay > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(delay);
  if (reset) {
    // Lingering switched on with zero seconds makes close() drop the connection with an RST and no
    // FIN.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else {
    ::shutdown(fd, SHUT_WR);  // a corked segment leaves with the FIN
  }
  ::close(fd);
}

}  // namespace hostile

TEST_F(HttpServerTest, OversizedFieldsAnswerAndCloseWithoutLeaking) {
  std::atomic<int> ran{0};
  router.handle("POST /in", [&](Request& req, Response& res) -> Awaitable<void> {
    ++ran;
    auto body = co_await req.read_body();
    // No status is set here even when the body fails, yet the trailer case expects 400: the
    // server's answer to a broken body takes the place of this one.
    res.write(body ? "read" : "failed");
  });
  start();
  const std::string huge(70000, 'v');  // past Beast's 64 KiB cap on one field, under the 1 MiB head limit
  {
    SCOPED_TRACE("a header field");
    auto c = connect();
    auto r = c.request("GET", "/in", {"X-Huge: " + huge});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 431);
    EXPECT_TRUE(c.wait_closed());
  }
  {
    SCOPED_TRACE("a trailer field");
    auto c = connect();
    // The head and the three data bytes are fine, and the large field comes after the zero chunk.
    // The handler has therefore started, and it is read_body that meets the error.
    ASSERT_TRUE(c.send("POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Huge: " +
                       huge + "\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.wait_closed());
  }
  // Just the trailer case got as far as the handler; the oversized header field was answered with
  // 431 before it.
  EXPECT_EQ(ran.load(), 1);

  // Many of them leave nothing behind, and the server still stops in time.
  ASSERT_TRUE(eventually([&] { return server->stats().open_connections == 0; }));
  // Taken when no connection is open, so later counts can be held against it. A single descriptor
  // left behind per request would add a thousand.
  const auto baseline = hostile::open_descriptors();
  for (int i = 0; i < 1000; ++i) {
    auto c = connect();
    auto r = c.request("GET", "/in", {"X-Huge: " + huge});
    ASSERT_TRUE(r && r->status == 431) << i;
  }
  EXPECT_TRUE(eventually([&] { return server->stats().open_connections == 0; }));
  EXPECT_TRUE(eventually([&] { return hostile::open_descriptors() <= baseline; }));
  // A real five-second limit: a connection the server had lost track of would make the shutdown
  // time out and fail here.
  auto [ctx, cancel] = with_timeout(Context::background(), 5s);
  EXPECT_TRUE(server->shutdown(ctx));
}

TEST_F(HttpServerTest, HeaderTimeoutHoldsWhateverTheReadState) {
  // Clients that trickle header bytes without end: when the time passes between two of their
  // reads there is nothing to cancel, yet every one must go.
  CountingClock clock;
  start({.read_header_timeout = 5s, .clock = &clock});
  constexpr int kClients = 200;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    int fd = hostile::raw_connect(server->port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    // The request line with its line break has 16 bytes. No blank line follows, so the head stays
    // unfinished.
    ASSERT_EQ(::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
  }
  // One deadline each, from the accept, for the whole head.
  ASSERT_TRUE(eventually([&] { return clock.scheduled == kClients; }));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      // The server closes these sockets while this loop writes, so no signal may be raised, and a
      // full send buffer must not block the thread. Failed sends are expected and ignored.
      for (int fd : fds) (void)::send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  });
  std::this_thread::sleep_for(20ms);  // let the reads churn
  clock.inner.advance(5s);
  std::vector<bool> closed(fds.size(), false);
  const bool all = eventually([&] {
    bool done = true;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Once seen closed, a socket is not asked again. The loop visits all the others each time,
      // which also empties their receive buffers.
      if (!closed[i]) closed[i] = hostile::peer_closed(fds[i]);
      done = done && closed[i];
    }
    return done;
  });
  // The trickling thread must be gone before the descriptors are closed, or it could write to a
  // number that has been reused for something else.
  stop = true;
  trickle.join();
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(all) << std::count(closed.begin(), closed.end(), false) << " still open";
  server.reset();  // before the clock it uses goes
}

TEST_F(HttpServerTest, MalformedFramingAndHostAre400) {
  std::atomic<int> ran{0};
  router.handle("/", [&](Request& req, Response& res) -> Awaitable<void> {
    // Counts handler runs, so that a hidden second request taken as real would show in the total
    // after the loop.
    ++ran;
    (void)co_await req.read_body();
    res.write("ran");
  });
  start({.max_header_bytes = 4096});
  // A complete request placed where the body would be. If the server ignored the bad framing and
  // read on, it would be served as a request of its own.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string extension(64 << 10, 'e');
  std::string trailers;
  // A hundred fields of 108 or 109 bytes, 10890 in all, against the head limit of 4096; each one
  // alone is small enough.
  for (int i = 0; i < 100; ++i) trailers += "X-T" + std::to_string(i) + ": " + std::string(100, 't') + "\r\n";
  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"gzip only", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled},
      {"not quite chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + smuggled},
      {"chunked not last", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled},
      {"coding with a length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: " +
           std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
      {"host with a space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n"},
      {"host with a slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n"},
      {"endless chunk extension", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;" + extension},
      {"trailers past the head limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n" + trailers + "\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = connect();
    (void)c.send(tc.request);  // the server may close before it has all of it
    auto r = c.read_response();
    ASSERT_TRUE(r) << r.error().message();
    // Applies to the two cases that reach the handler as well: what it wrote, "ran", is replaced
    // by the 400.
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.wait_closed());
  }
  EXPECT_EQ(ran.load(), 2);  // only the two requests whose bad body the handler got to read

  // Host values that must pass the same check: a port, an IPv6 literal in brackets, a punycode
  // name and an empty value.
  for (std::string host : {"example.com:8080", "[::1]:80", "xn--bcher-kva.example", ""}) {
    SCOPED_TRACE(host);
    auto c = connect();
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

// A body whole behind its head is taken with it, without Beast: handlers must see it exactly as
// they do when Beast reads it (a head with an obs-text field always goes to Beast).
TEST_F(HttpServerTest, BodiesTakenWithTheirHeadReadAsBeastReadsThem) {
  router.handle("POST /echo", [](Request& req, Response& res) -> Awaitable<void> {
    const auto cl = req.content_length();
    std::array<char, 3> first{};
    // Takes at most three bytes first, so that the rest has to come from where this read stopped.
    auto n = co_await req.read_some(first.data(), first.size());
    if (!n) co_return error(res, n.error().message(), 400);
    // The limit of 8 applies to what is left. Ten bytes pass, as 3 and 7; twelve leave 9 and fail
    // with 413.
    auto rest = co_await req.read_body(8);
    if (!rest) co_return error(res, rest.error().message(), 413);
    // Reads as declared length, first part and rest: "abcdefgh" gives "8|abc|defgh".
    res.write((cl ? std::to_string(*cl) : "-") + "|" + std::string(first.data(), *n) + "|" + std::string(*rest));
  });
  router.handle("GET /ok", text("ok"));
  start({.max_body_bytes = 64});
  struct Case {
    const char* name;
    std::string requests;  // "{X}" marks where the Beast variant adds its field
    std::vector<std::string> bodies;
    bool closes;
  };
  // Builds a request whose length matches its body, with the marker left in the head for the loop
  // below to fill.
  const auto post = [](std::string_view body) {
    return "POST /echo HTTP/1.1\r\nHost: x\r\n{X}Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
  };
  const std::vector<Case> cases = {
      {"a body read in parts", post("abcdefgh"), {"8|abc|defgh"}, false},
      {"an empty body", post(""), {"0||"}, false},
      {"a short body", post("ab"), {"2|ab|"}, false},
      {"pipelined, bodies end where their length says",
       post("0123456789") + post("xyz") + "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n",
       {"10|012|3456789", "3|xyz|", "ok"},
       false},
      {"the rest over read_body's limit", post("abcdefghijkl"), {"http: request body too large"}, true},
      {"over the server's cap: refused before the handler", post(std::string(65, 'z')), {"http: request body too large"},
       true},
  };
  for (const auto& tc : cases) {
    for (const bool beast : {false, true}) {
      SCOPED_TRACE(std::string(tc.name) + (beast ? ", Beast" : ", simple"));
      std::string wire = tc.requests;
      // Replaces the markers of all pipelined requests in the string. The replacement holds no
      // marker, so the loop ends. For Beast it is a field with bytes above ASCII, for the other
      // variant nothing.
      for (std::size_t at; (at = wire.find("{X}")) != std::string::npos;) {
        wire.replace(at, 3, beast ? "X-Beast: caf\xc3\xa9\r\n" : "");
      }
      auto c = connect();
      ASSERT_TRUE(c.send(wire));
      for (const auto& want : tc.bodies) {
        auto r = c.read_response();
        ASSERT_TRUE(r) << r.error().message();
        // error() ends its text with a newline, which is cut off here; a body without one is
        // compared whole.
        EXPECT_EQ(r->body.substr(0, r->body.find('\n')), want);
        EXPECT_EQ(r->header("Connection") == "close", tc.closes);
      }
      if (tc.closes) {
        EXPECT_TRUE(c.wait_closed());
      }
    }
  }
}

TEST_F(HttpServerTest, BodyLimitsHoldForStalledAndStreamedBodies) {
  CountingClock clock;
  std::atomic<int> failures{0};
  std::string failure;
  router.handle("POST /stream", [&](Request& req, Response& res) -> Awaitable<void> {
    std::array<char, 1024> buf;
    for (;;) {
      auto n = co_await req.read_some(buf.data(), buf.size());
      if (!n) {
        failure = n.error().message();
        // Raised after the text is stored, so a test that sees the new count can read the message.
        ++failures;
        error(res, failure, is(n.error(), ErrBodyTooLarge) ? 413 : 400);
        co_return;
      }
      if (*n == 0) break;
    }
    res.write("whole");
  });
  // The header and idle timeouts are left at zero, which leaves the 30 s body timeout as the timer
  // the second block counts.
  start({.read_header_timeout = {}, .idle_timeout = {}, .read_body_timeout = 30s, .max_body_bytes = 10, .clock = &clock});
  {
    SCOPED_TRACE("a chunked body past max_body_bytes");
    auto c = connect();
    // Two chunks of 6 make 12 bytes against a cap of 10. No length was declared, so the excess
    // shows only while the body is being read.
    ASSERT_TRUE(c.send("POST /stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(failure, ErrBodyTooLarge.message());
  }
  {
    SCOPED_TRACE("a client that stops mid-body");
    // The first connection must be gone before the timers are counted, so that the next one armed
    // belongs to the new connection.
    ASSERT_TRUE(eventually([&] { return server->stats().open_connections == 0; }));
    const int before = clock.scheduled;
    auto c = connect();
    // Three of eight bytes arrive, after which the handler waits for a client that stays connected
    // and silent.
    ASSERT_TRUE(c.send("POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\nabc"));
    ASSERT_TRUE(eventually([&] { return clock.scheduled == before + 1; })) << clock.scheduled << " " << before;
    clock.inner.advance(30s);
    // The first failure came from the block above, so the stalled body is the second.
    ASSERT_TRUE(eventually([&] { return failures == 2; }));
    EXPECT_THAT(failure, HasSubstr("i/o timeout"));
    EXPECT_TRUE(c.wait_closed());
  }
  server.reset();  // before the clock it uses goes
}

TEST_F(HttpServerTest, CutBodiesEndTheirReadsAtOnce) {
  // The clock never moves: only the client's end can stop these reads.
  CountingClock clock;
  std::atomic<int> failed{0};
  router.handle("POST /in", [&](Request& req, Response& res) -> Awaitable<void> {
    auto body = co_await req.read_body();
    if (!body) ++failed;
    res.write(body ? "read" : "failed");
  });
  start({.read_header_timeout = 60s, .read_body_timeout = 60s, .clock = &clock});
  // Announces 100000 bytes of which a few are sent, so read_body cannot finish and has to notice
  // the cut.
  const std::string head = "POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";
  struct Case {
    const char* name;
    std::string sent;
    bool reset;
    std::chrono::milliseconds delay;
  };
  // Varies how the end arrives, with the data or after it, as FIN or as RST. The last case ends
  // within the head, so no handler runs for it.
  const std::vector<Case> cases = {
      {"FIN with the body's first bytes", head + "{\"email\":\"a\"", false, 0ms},
      {"RST right behind them", head + "{\"email\":\"a\"", true, 0ms},
      {"FIN later", head + "{\"email\":\"a\"", false, 20ms},
      {"RST later", head + "{\"email\":\"a\"", true, 20ms},
      {"FIN inside the head", "POST /in HTTP/1.1\r\nHost: x\r\nContent-Le", false, 0ms},
  };
  ASSERT_TRUE(eventually([&] { return server->stats().open_connections == 0; }));
  const auto baseline = hostile::open_descriptors();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Repeated because the outcome depends on how the end of the stream falls against the server's
    // reads.
    for (int i = 0; i < 50; ++i) hostile::cut_request(server->port(), tc.sent, tc.reset, tc.delay);
    EXPECT_TRUE(eventually([&] { return server->stats().open_connections == 0; })) << server->stats().open_connections;
  }
  // Four of the five cases reach the handler, 50 times each, so exactly 200 reads must have
  // failed.
  EXPECT_EQ(failed.load(), 4 * 50);
  EXPECT_TRUE(eventually([&] { return hostile::open_descriptors() <= baseline; }));
  server.reset();  // before the clock it uses goes
}

TEST_F(HttpServerTest, BodiesHaveATotalDeadline) {
  CountingClock clock;
  std::atomic<int> got{0};
  std::atomic<int> failures{0};
  // Guards failure, which the handler writes on a runtime thread and the test reads on its own.
  std::mutex mu;
  std::string failure;
  router.handle("POST /drip", [&](Request& req, Response& res) -> Awaitable<void> {
    std::array<char, 64> buf;
    for (;;) {
      auto n = co_await req.read_some(buf.data(), buf.size());
      if (!n) {
        {
          std::lock_guard lk(mu);
          failure = n.error().message();
        }
        ++failures;
        co_return;
      }
      if (*n == 0) break;
      // Tells the test how much the handler has consumed, so that time moves only after the bytes
      // sent were read.
      got += static_cast<int>(*n);
    }
    res.write("whole");
  });
  // The deadline of 60 s covers the first 8 bytes, and each further byte earns a second. The
  // timeout for a single read is 60 s too, so gaps of 20 s do not trigger it and the total
  // deadline is what ends these bodies.
  start({.read_header_timeout = {}, .idle_timeout = {}, .read_body_timeout = 60s, .read_body_deadline = 60s,
         .body_deadline_bytes = 8, .min_body_rate = 1, .clock = &clock});
  struct Case {
    const char* name;
    std::string first;  // sent at once
    int survives;       // seconds of one byte every 20 s that still pass
  };
  // In the first case 3 bytes have come by 40 s, none past the covered 8, so the step to 60 s ends
  // the body. In the second, 27 bytes have come by 60 s, 19 past the 8, which puts the deadline at
  // 79 s; the step to 80 s ends it.
  const std::vector<Case> cases = {
      {"a byte every 20 s", "a", 40},
      // 16 bytes past the 8 the deadline covers: 16 s more at a byte per second.
      {"a body past the covered size earns time", std::string(24, 'b'), 60},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    got = 0;
    const int failed_before = failures.load();
    auto c = connect();
    ASSERT_TRUE(c.send("POST /drip HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + tc.first));
    int expect = static_cast<int>(tc.first.size());
    ASSERT_TRUE(eventually([&] { return got == expect; }));
    for (int t = 20; t <= tc.survives; t += 20) {
      clock.inner.advance(20s);
      ASSERT_TRUE(c.send("x"));
      ++expect;
      // Also stops waiting when the body was cut off too early, so that the next line can report
      // the second at which it happened.
      ASSERT_TRUE(eventually([&] { return got == expect || failures > failed_before; }));
      ASSERT_EQ(failures.load(), failed_before) << "ended at " << t << " s";
    }
    // No byte is sent with this step; the time alone has to end the read.
    clock.inner.advance(20s);
    ASSERT_TRUE(eventually([&] { return failures > failed_before; }));
    {
      std::lock_guard lk(mu);
      EXPECT_THAT(failure, HasSubstr("i/o timeout"));
    }
    EXPECT_TRUE(c.wait_closed());
  }
  server.reset();  // before the clock it uses goes
}

// A LocalExchange runs the handler as a connection does and hands back the bytes it would send;
// the exchange is reused from one request to the next, as a keep-alive connection's is.
TEST(LocalExchangeTest, ServesRequestsFromMemory) {
  IoRuntime rt{1};
  Router router;
  router.handle("POST /echo/{name}", [](Request& req, Response& res) -> Awaitable<void> {
    const Context& ctx = req.context();
    // The client is never watched: nothing ends the context while the handler waits.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    auto body = co_await req.read_body(1 << 10);
    res.set_header("X-Seen", std::string(req.remote_address()) + " " + std::string(req.path_value("name")) +
                                 (ctx.err() ? " ended" : " live"));
    res.set_header("Content-Type", "text/plain");
    res.write(body ? *body : "no body");
  });
  router.handle("GET /boom", [](Request&, Response& res) -> Awaitable<void> {
    res.write("partial");
    throw std::runtime_error("boom");
    co_return;
  });
  Log log;
  // The last argument is the address the handler sees as the client's, as there is no socket to
  // take one from.
  LocalExchange local(rt, router.handler(), {.error_log = log.sink()}, "10.0.0.9:4711");
  // Runs one request on the runtime and blocks until it is done, so it must be called from outside
  // the runtime's single thread. The answer is copied out of the exchange, which the next request
  // reuses, and its Date line is removed to allow an exact comparison.
  auto serve = [&](std::string request) {
    return boost::asio::co_spawn(
               rt.executor(),
               [&local, request]() -> Awaitable<Result<std::string>> {
                 auto r = co_await local.serve(request);
                 if (!r) co_return fail(r.error());
                 co_return std::regex_replace(std::string(*r), std::regex("Date: [^\r]*\r\n"), "");
               },
               boost::asio::use_future)
        .get();
  };
  struct Case {
    std::string request;
    std::string answer;  // without the Date line; empty: serve fails
  };
  // Order matters, as all requests go through the same exchange: the fourth follows an exception
  // and must show nothing of it. The refused ones declare 9 bytes but bring 5, use chunked coding,
  // or lack the Host field.
  const std::vector<Case> cases = {
      {"POST /echo/a%20b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 OK\r\nX-Seen: 10.0.0.9:4711 a b live\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"},
      {"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
       "Content-Length: 19\r\n\r\n404 page not found\n"},
      {"GET /boom HTTP/1.0\r\nHost: x\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 22\r\nConnection: close\r\n\r\nInternal Server Error\n"},
      // A second request on the same exchange starts from a clean one.
      {"POST /echo/b HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-Seen: 10.0.0.9:4711 b live\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n"},
      // What a connection reads with Beast, or answers 400 itself, is not taken.
      {"POST /echo/a HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nhello", ""},
      {"POST /echo/a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", ""},
      {"GET /missing HTTP/1.1\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    auto got = serve(c.request);
    if (c.answer.empty()) {
      EXPECT_FALSE(got) << c.request;
    } else {
      ASSERT_TRUE(got) << c.request << ": " << got.error().message();
      EXPECT_EQ(*got, c.answer) << c.request;
    }
  }
  // Exactly one line: neither the 404 nor the refused requests may log anything.
  EXPECT_THAT(log.snapshot(), ::testing::ElementsAre(HasSubstr("panic serving 10.0.0.9:4711: exception: boom")));
}

// Requests on one connection may share a store object, never its values: each request starts
// with an empty store, a request's values go when it ends, and a context held past its request
// keeps that request's values.
TEST(LocalExchangeTest, EachRequestSeesOnlyItsOwnStore) {
  IoRuntime rt{1};
  std::vector<Context> held;
  // Weak pointers show when a store lets go of its values without keeping them alive.
  std::vector<std::weak_ptr<int>> tokens;
  Router router;
  router.handle("POST /put/{v}", [&](Request& req, Response& res) -> Awaitable<void> {
    std::string before;
    res.set_header("X-Before", req.store().get_as("v", before) ? before : "none");
    // Long enough that the text does not fit inside a string object, so the value read back at the
    // end depends on the held store having kept its memory.
    req.store().set("v", std::string(req.path_value("v")) + " with some room past the inline bytes");
    auto token = std::make_shared<int>(0);
    tokens.push_back(token);
    // Moved in, which makes the store the sole owner. The token expires exactly when the store
    // drops its values.
    req.store().set("token", std::move(token));
    if (req.query_value("keep") == "1") held.push_back(req.context());
    co_return;
  });
  LocalExchange local(rt, router.handler());
  // Sends one request and returns what the handler found in the store beforehand, "none" for an
  // empty one. Failures come back as other texts, so the comparison in the loop catches them.
  auto before = [&](const std::string& target) {
    return boost::asio::co_spawn(
               rt.executor(),
               [&local, target]() -> Awaitable<std::string> {
                 auto r = co_await local.serve("POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
                 if (!r) co_return "failed: " + r.error().message();
                 std::smatch m;
                 // Needs a name of its own: the match results point into this string until the
                 // value is copied out.
                 const std::string text(*r);
                 if (!std::regex_search(text, m, std::regex("X-Before: ([^\r]*)"))) co_return "no header";
                 co_return m[1].str();
               },
               boost::asio::use_future)
        .get();
  };
  struct Case {
    std::string target;
    std::vector<bool> tokens_alive;  // after the request, of every request so far
  };
  // The last entry of each row is true, since a finished request's values stay in the store until
  // the next request takes it over. The first stays true throughout because held keeps that
  // request's context.
  const std::vector<Case> cases = {
      {"/put/a?keep=1", {true}},
      {"/put/b", {true, true}},   // a's store is held: b has its own
      {"/put/c", {true, false, true}},  // b's store was free: c took it over, b's values went
      {"/put/d", {true, false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(before(c.target), "none");
    ASSERT_EQ(tokens.size(), c.tokens_alive.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) EXPECT_EQ(!tokens[i].expired(), c.tokens_alive[i]) << i;
  }
  ASSERT_EQ(held.size(), 1u);
  std::string kept;
  ASSERT_TRUE(request_store(held[0])->get_as("v", kept));
  EXPECT_EQ(kept, "a with some room past the inline bytes");
  // Drops the last context that refers to the first request's store, and the token goes with it.
  held.clear();
  EXPECT_TRUE(tokens[0].expired());
}

// A router inside another's chain (a route of it, or asked by a middleware) runs its chain while
// the outer one is suspended, and the outer chain goes on after it; every request on the
// connection starts its chain afresh.
TEST(LocalExchangeTest, RoutersInsideAChainLeaveTheOuterChainWhole) {
  IoRuntime rt{1};
  std::string trace;
  // Makes a middleware that writes "name(" before the rest of the chain and ")" after it, so the
  // trace shows the nesting. The post in between suspends the coroutine, so the chain has to
  // continue correctly from a resumed one and not just from nested calls.
  auto step = [&trace](std::string name) -> Middleware {
    return [&trace, name](Request&, Response&, Next& next) -> Awaitable<void> {
      trace += name + "(";
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      co_await next();
      trace += ")";
    };
  };
  // Ends a chain by writing its name and the value of {x}, which is empty for routes without that
  // wildcard.
  auto leaf = [&trace](std::string name) -> Handler {
    return [&trace, name](Request& req, Response&) -> Awaitable<void> {
      trace += name + std::string(req.path_value("x"));
      co_return;
    };
  };
  Router inner;
  inner.use(step("i"));
  inner.handle("GET /nested/{x}", leaf("inner:"));
  inner.handle("GET /asked", leaf("asked"));
  Router outer;
  outer.use(step("o"));
  // The inner router's handler is an ordinary route of the outer one. It matches the path again
  // and sets {x} for its own leaf.
  outer.handle("GET /nested/{x}", inner.handler());
  // The group has no prefix and two middlewares. The second runs the whole inner router on the
  // same request and then goes on with the outer chain, so both routers are in progress at once.
  auto asking = outer.group("", {step("g"), [&inner](Request& req, Response& res, Next& next) -> Awaitable<void> {
                                   co_await inner.serve(req, res);
                                   co_await next();
                                 }});
  asking.get("/asked", leaf("outer"));
  asking.get("/plain/{x}", leaf("plain:"));
  LocalExchange local(rt, outer.handler());
  struct Case {
    std::string target;
    std::string trace;
  };
  // In "o(g(i(asked)outer))" the inner chain opens and closes entirely before the outer leaf runs.
  // /asked comes twice in a row, so a position left over from the first run would change the
  // second trace.
  const std::vector<Case> cases = {
      {"/nested/a", "o(i(inner:a))"},
      {"/asked", "o(g(i(asked)outer))"},
      {"/asked", "o(g(i(asked)outer))"},
      {"/nested/b", "o(i(inner:b))"},
      // The asked router has no such route: its 404 runs through its own middleware, and the
      // outer chain still goes on.
      {"/plain/c", "o(g(i()plain:c))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The trace needs no lock: handlers append to it only while the test waits on the future.
    trace.clear();
    auto got = boost::asio::co_spawn(
                   rt.executor(),
                   [&local, target = c.target]() -> Awaitable<Result<std::string>> {
                     auto r = co_await local.serve("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
                     if (!r) co_return fail(r.error());
                     co_return std::string(*r);
                   },
                   boost::asio::use_future)
                   .get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(trace, c.trace);
  }
}

}  // namespace
}  // namespace malvoss::platform::httpd
