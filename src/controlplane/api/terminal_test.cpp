/*
 * Runs the browser terminal socket and the terminal create and close endpoints against a test
 * server whose node is a scripted agent. A test dials a socket with the account's session cookie,
 * waits until the agent has seen the attach, then publishes terminal events or sends browser
 * messages. It compares what the browser reads back, in order, with what is expected, and the
 * calls recorded by the agent show what reached the node. Tests that need a whole event under
 * their control publish it on the terminal's bus subject, while the others go through the agent.
 * Terminal ids keep the rows of one table apart, because they share a server and a single growing
 * list of calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "controlplane/api/api_test_support.hpp"
#include "messaging/subjects.hpp"
#include "platform/text/encoding.hpp"

namespace malvoss::controlplane::api {
namespace {

using namespace api::testing;
using platform::WebSocketConn;
using platform::WebSocketMessageType;

std::string b64(std::string_view s) { return platform::base64::Std.encode(s); }

// The data object of an output event. The terminal id goes in unescaped, so it must hold no quote
// or backslash; base64 text never does.
std::string output(std::string_view pty, std::string_view bytes) {
  return R"({"pty_id":")" + std::string(pty) + R"(","data":")" + b64(bytes) + R"("})";
}

// A terminal node: attach fails for terminals named "dead", everything else succeeds.
struct TerminalFixture {
  // The server comes first because the account and the agent are built from it, and it is
  // destroyed last, after the agent that refers to it.
  ApiTestServer srv;
  TestAccount acct = srv.create_account("u@example.com");
  // The match is on the whole parameter text, so no other terminal a test attaches to may have
  // "dead" in its parameters.
  ScriptedAgent agent{srv, "box", [](const AgentCall& call) {
                        if (call.method == "pty.attach" && call.params.find("dead") != std::string::npos) {
                          return AgentReply::fail("pty_not_found", "no such terminal");
                        }
                        // The create test expects this id back as the body of its response.
                        if (call.method == "pty.create") return AgentReply::ok(R"({"id":"p-new"})");
                        return AgentReply::ok("null");
                      }};
  TerminalFixture() { srv.grant(agent.node_id(), acct.id); }

  // Hands back the failed handshake instead of asserting, so that a test can look at the refusal.
  // The session is fixed to "s1", which is why events for "s2" count as another session's.
  platform::Result<WebSocketConn> dial(std::string pty, std::string host = "",
                                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    platform::WebSocketDialOptions d;
    d.headers = std::move(headers);
    d.headers.emplace_back("Cookie", std::string(authn::kSessionCookieName) + "=" + acct.session_token);
    // A given host replaces the whole address, port included; it must still lead to this server,
    // as "localhost:<port>" does.
    std::string addr = host.empty() ? srv.address() : host;
    return platform::dial_websocket(srv.io(), platform::Context::background(),
                                    "ws://" + addr + "/api/pty/" + agent.node_id() + "/s1/" + pty + "/ws", d);
  }

  // Waits until the agent has seen `n` calls of `method` for this terminal.
  bool wait_for(std::string_view method, std::string_view pty, std::size_t n = 1) {
    // 500 tries 10 ms apart, so about 5 s before giving up. True means at least `n` calls; a test
    // that needs an exact number uses count() afterwards.
    for (int i = 0; i < 500; ++i) {
      if (count(method, pty) >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::size_t count(std::string_view method, std::string_view pty) {
    std::size_t n = 0;
    for (const auto& c : agent.calls()) {
      // The closing quote is part of the pattern: without it a search for "p1" would also count
      // the calls for "p10" to "p19".
      if (c.method == method && c.params.find(R"("pty_id":")" + std::string(pty) + "\"") != std::string::npos) ++n;
    }
    return n;
  }
};

// Everything the socket delivers until it ends: "bin:<bytes>" (or "bin#<size>" when long),
// "text:<json>".
std::vector<std::string> drain(WebSocketConn& ws) {
  std::vector<std::string> out;
  for (;;) {
    // Each read gets a fresh 10 s. A read that times out leaves the loop just as a closed socket
    // does, so a row has to bring its socket to an end or it costs the full wait.
    auto [ctx, cancel] = platform::with_timeout(platform::Context::background(), 10s);
    auto m = ws.read(ctx);
    if (!m) break;
    if (m->type == WebSocketMessageType::Binary) {
      // Long output is reduced to its size, so rows expecting "bin#1048576" check the length and
      // not the bytes; the tests further down compare contents.
      out.push_back(m->data.size() > 64 ? "bin#" + std::to_string(m->data.size()) : "bin:" + m->data);
    } else {
      out.push_back("text:" + m->data);
    }
  }
  return out;
}

// An error message in the form drain() gives it, "text:" prefix included. `message` is not
// escaped.
std::string err(std::string_view message) { return R"(text:{"type":"error","message":")" + std::string(message) + "\"}"; }

// All rows share one fixture, so each has a terminal id of its own; the counts at the end would
// otherwise mix rows.
TEST(TerminalSocket, FaultRows) {
  TerminalFixture f;
  struct Row {
    std::string name;
    std::string pty;
    // Runs once the socket is attached. `expect` is then the full list drain() must return, so an
    // extra message fails the row as much as a missing one.
    std::function<void(TerminalFixture&, WebSocketConn&, const std::string& pty)> act;
    std::vector<std::string> expect;
  };
  // Returns nothing because ASSERT_TRUE needs a void function; a failure leaves only this lambda,
  // and the row goes on to its drain.
  auto send = [](WebSocketConn& ws, WebSocketMessageType t, std::string data) {
    ASSERT_TRUE(ws.write(platform::Context::background(), t, data));
  };
  std::vector<Row> rows = {
      {"other session and terminal skipped, exit ends", "p1",
       [](TerminalFixture& f, WebSocketConn&, const std::string& p) {
         // The two foreign events go first: had either been let through, it would stand before
         // "bin:hi" in the list.
         f.agent.send_event("pty.output", "s2", output(p, "other session"));
         f.agent.send_event("pty.output", "s1", output("p-other", "other terminal"));
         f.agent.send_event("pty.output", "s1", output(p, "hi"));
         f.agent.send_event("pty.exit", "s1", R"({"pty_id":")" + p + "\"}");
       },
       {"bin:hi", R"(text:{"type":"exit"})"}},
      {"output after the exit never arrives", "p19",
       [](TerminalFixture& f, WebSocketConn&, const std::string& p) {
         f.agent.send_event("pty.output", "s1", output(p, "hi"));
         f.agent.send_event("pty.exit", "s1", R"({"pty_id":")" + p + "\"}");
         f.agent.send_event("pty.output", "s1", output(p, "late"));
       },
       {"bin:hi", R"(text:{"type":"exit"})"}},
      {"bad base64", "p2",
       [](TerminalFixture& f, WebSocketConn&, const std::string& p) {
         f.agent.send_event("pty.output", "s1", R"({"pty_id":")" + p + R"(","data":"%%"})");
       },
       {err("invalid terminal data")}},
      {"bad event data", "p3",
       [](TerminalFixture& f, WebSocketConn&, const std::string& p) {
         // The data member is a number, so the payload itself is refused and the base64 decoder
         // has no part in it; hence a different message from the row above.
         f.agent.send_event("pty.output", "s1", R"({"pty_id":")" + p + R"(","data":5})");
       },
       {err("invalid terminal event")}},
      {"output queued before a fault still arrives, in order", "p10",
       [](TerminalFixture& f, WebSocketConn&, const std::string& p) {
         f.agent.send_event("pty.output", "s1", output(p, "a"));
         f.agent.send_event("pty.output", "s1", output(p, "b"));
         // "Yw==" would be the byte "c"; the "!" in the place of the last padding character makes
         // it a decoding fault. The socket ends there, so the output after it is not delivered.
         f.agent.send_event("pty.output", "s1", R"({"pty_id":")" + p + R"(","data":"Yw=!"})");
         f.agent.send_event("pty.output", "s1", output(p, "never"));
       },
       {"bin:a", "bin:b", err("invalid terminal data")}},
      {"event without data on the terminal's subject", "p11",
       [](TerminalFixture& f, WebSocketConn&, const std::string& p) {
         auto subject = messaging::control_plane_pty_subject(f.agent.node_id(), p);
         ASSERT_TRUE(subject);
         // The type is a valid "pty.exit", yet without a data member nothing says which terminal
         // ended, so the browser gets the fault and not an exit.
         ASSERT_TRUE(f.srv.bus().publish_core(platform::Context::background(), *subject,
                                              R"({"node_id":")" + f.agent.node_id() +
                                                  R"(","session_id":"s1","type":"pty.exit","time":"2026-01-01T00:00:00Z"})"));
       },
       {err("invalid terminal event")}},
      {"escaped strings in an event read as their values", "p12",
       [](TerminalFixture& f, WebSocketConn&, const std::string& p) {
         auto subject = messaging::control_plane_pty_subject(f.agent.node_id(), p);
         ASSERT_TRUE(subject);
         // "s1", "pty.output", "p12" and the base64 "/w==" (one byte 0xFF), each with an escape.
         ASSERT_TRUE(f.srv.bus().publish_core(
             platform::Context::background(), *subject,
             R"({"node_id":")" + f.agent.node_id() +
                 R"(","session_id":"\u00731","type":"pty\u002eoutput","data":{"pty_id":"p\u00312","data":"\/w=="}})"));
         // Good output does not end the socket, so the exit is sent to let drain() return without
         // waiting for its deadline.
         f.agent.send_event("pty.exit", "s1", R"({"pty_id":")" + p + "\"}");
       },
       {"bin:\xff", R"(text:{"type":"exit"})"}},
      {"long output read apart from its event: only this terminal's, the last data member, escapes as values",
       "p13",
       [](TerminalFixture& f, WebSocketConn&, const std::string& p) {
         auto subject = messaging::control_plane_pty_subject(f.agent.node_id(), p);
         ASSERT_TRUE(subject);
         // `data` is raw JSON placed as it is, which lets a row send text that is not valid JSON.
         // `tail` closes the event's outer object; an empty one leaves the event cut short.
         auto publish = [&](const std::string& session, const std::string& data, std::string_view tail = "}") {
           ASSERT_TRUE(f.srv.bus().publish_core(platform::Context::background(), *subject,
                                                R"({"node_id":")" + f.agent.node_id() + R"(","session_id":")" +
                                                    session + R"(","type":"pty.output","data":)" + data +
                                                    std::string(tail)));
         };
         // 300 bytes make exactly 400 base64 characters without padding, so pieces can be joined
         // and still have a length that is a multiple of four.
         const std::string a = b64(std::string(300, 'a'));
         const std::string ff = b64(std::string(300, '\xff'));  // all '/'
         // This and the next three events must leave no trace, not even an error: one is for
         // another session and the others are not valid JSON as a whole.
         publish("s2", R"({"pty_id":")" + p + R"(","data":")" + a + R"("})");
         publish("s1", R"({"pty_id":")" + p + R"(","data":")" + a + R"("})", "");  // cut short
         publish("s1", R"({"pty_id":")" + p + R"(","data":")" + a + "\n" + a + R"("})");  // a raw line break
         // 400 + 4 + 400 characters is still a multiple of four, so the length alone does not give
         // the line breaks away as it would with the 801 characters above.
         publish("s1", R"({"pty_id":")" + p + R"(","data":")" + a + "\r\n\r\n" + a + R"("})");  // a quantum's worth
         // With the member given twice the last one counts: 200 bytes arrive, not 300.
         publish("s1", R"({"pty_id":")" + p + R"(","data":")" + a + R"(","data":")" + b64(std::string(200, 'b')) + R"("})");
         // The backslash joins the first "/" of the base64 into the escape "\/", which stands for
         // one "/". The value is again 400 characters, so 300 bytes arrive.
         publish("s1", R"({"pty_id":")" + p + R"(","data":"\)" + ff + R"("})");
         // Here data is a string and not an object. The event is valid JSON for this session, so
         // it is reported instead of skipped, and that ends the row.
         publish("s1", "\"" + a + "\"");
       },
       {"bin#200", "bin#300", err("invalid terminal event")}},
      {"output of 1 MiB passes, one byte more ends", "p4",
       [](TerminalFixture& f, WebSocketConn&, const std::string& p) {
         // 1 << 20 is exactly kMaxPtyOutputBytes, so the limit itself is allowed.
         f.agent.send_event("pty.output", "s1", output(p, std::string(1 << 20, 'o')));
         f.agent.send_event("pty.output", "s1", output(p, std::string((1 << 20) + 1, 'o')));
       },
       {"bin#1048576", err("terminal output is too large")}},
      {"input of 64 KiB passes, one byte more ends", "p5",
       [&send](TerminalFixture&, WebSocketConn& ws, const std::string&) {
         // 65,536 is exactly kMaxPtyInputBytes. Accepted input brings no reply, so the check that
         // it reached the node comes after the loop.
         send(ws, WebSocketMessageType::Binary, std::string(65536, 'i'));
         send(ws, WebSocketMessageType::Binary, std::string(65537, 'i'));
       },
       {err("terminal input is too large")}},
      {"resize 0", "p6",
       [&send](TerminalFixture&, WebSocketConn& ws, const std::string&) {
         send(ws, WebSocketMessageType::Text, R"({"type":"resize","cols":0,"rows":30})");
       },
       {err("invalid terminal size")}},
      {"Resize is unknown", "p7",
       [&send](TerminalFixture&, WebSocketConn& ws, const std::string&) {
         send(ws, WebSocketMessageType::Text, R"({"type":"Resize","cols":100,"rows":30})");
       },
       {err("unknown terminal control")}},
      {"not a control", "p8",
       [&send](TerminalFixture&, WebSocketConn& ws, const std::string&) {
         send(ws, WebSocketMessageType::Text, "nope");
       },
       {err("invalid terminal control")}},
      {"resize then close", "p9",
       [&send](TerminalFixture&, WebSocketConn& ws, const std::string&) {
         send(ws, WebSocketMessageType::Text, R"({"type":"resize","cols":100,"rows":30})");
         // A close asked for by the browser ends the socket without any message, hence the empty
         // list.
         send(ws, WebSocketMessageType::Text, R"({"type":"close"})");
       },
       {}},
      {"failed attach", "dead", [](TerminalFixture&, WebSocketConn&, const std::string&) {},
       {err("terminal is unavailable")}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto ws = f.dial(row.pty);
    ASSERT_TRUE(ws) << ws.error().message();
    // The row's events must not go out before the socket is attached, or they could be missed and
    // the list would come up short.
    ASSERT_TRUE(f.wait_for("pty.attach", row.pty));
    row.act(f, *ws, row.pty);
    EXPECT_EQ(drain(*ws), row.expect);
    // Holds for "dead" as well: the terminal is closed on the node even when the attach failed.
    EXPECT_TRUE(f.wait_for("pty.close", row.pty));
  }
  // What reached the node: the 64 KiB input whole, the resize, and one close per socket.
  std::map<std::string, std::string> seen;
  // The last call of each method wins. Only "p5" writes and only "p9" resizes, so a forwarded
  // 65,537-byte input would replace the good one and fail the comparison.
  for (const auto& c : f.agent.calls()) {
    if (c.method == "pty.write") seen["write"] = c.params;
    if (c.method == "pty.resize") seen["resize"] = c.params;
  }
  EXPECT_EQ(seen["write"], R"({"pty_id":"p5","data":")" + b64(std::string(65536, 'i')) + "\"}");
  EXPECT_EQ(seen["resize"], R"({"pty_id":"p9","cols":100,"rows":30})");
  // wait_for() above proved at least one close per terminal; after all rows have run, this proves
  // there was no second.
  for (const auto& row : rows) EXPECT_EQ(f.count("pty.close", row.pty), 1u) << row.pty;
}

TEST(TerminalSocket, UpgradeRows) {
  TerminalFixture f;
  auto port = f.srv.address().substr(f.srv.address().rfind(':') + 1);
  // Five minutes in the past makes this node stale, while the agent's own node stays usable.
  // Access is granted too, so the refusal below is about the node's state.
  auto offline = f.srv.add_node("cold", platform::system_clock().now() - std::chrono::minutes(5));
  f.srv.grant(offline, f.acct.id);
  struct Row {
    std::string name;
    std::string host;
    std::string origin;
    int status;  // 101: upgraded
  };
  std::vector<Row> rows = {
      {"no origin", "", "", 101},
      {"same origin", "", "http://" + f.srv.address(), 101},
      {"host differs in case only", "localhost:" + port, "http://LocalHost:" + port, 101},
      {"another port", "", "http://127.0.0.1:1", 403},
      {"foreign origin", "", "https://evil.example", 403},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::pair<std::string, std::string>> h;
    if (!row.origin.empty()) h.emplace_back("Origin", row.origin);
    // The row's index makes the terminal id, "u-0" to "u-4". The subtraction works only because
    // `row` refers to the element in the vector and is not a copy.
    auto ws = f.dial("u-" + std::to_string(&row - rows.data()), row.host, h);
    if (row.status == 101) {
      ASSERT_TRUE(ws) << ws.error().message();
      ws->close();
    } else {
      ASSERT_FALSE(ws);
      // Checked before it is dereferenced below: a dial that failed for another reason, such as a
      // refused connection, has no handshake status.
      ASSERT_TRUE(ws.error().as<platform::WebSocketHandshakeError>()) << ws.error().message();
      EXPECT_EQ(ws.error().as<platform::WebSocketHandshakeError>()->status, row.status);
    }
  }
  // A stale node is answered in JSON before any upgrade, and the node hears nothing. (The rows'
  // sockets above may still be closing their own terminals: only calls for this one count.)
  auto calls_for_p1 = [&] {
    // Kept in a variable so that begin() and end() belong to the same list.
    auto calls = f.agent.calls();
    return std::count_if(calls.begin(), calls.end(), [](const AgentCall& c) { return c.params.find("\"p1\"") != std::string::npos; });
  };
  // Dialed by hand because the fixture's dial() always names the agent's node.
  platform::WebSocketDialOptions d;
  d.headers.emplace_back("Cookie", std::string(authn::kSessionCookieName) + "=" + f.acct.session_token);
  auto ws = platform::dial_websocket(f.srv.io(), platform::Context::background(),
                                     f.srv.ws_url("/api/pty/" + offline + "/s1/p1/ws"), d);
  ASSERT_FALSE(ws);
  ASSERT_TRUE(ws.error().as<platform::WebSocketHandshakeError>());
  EXPECT_EQ(ws.error().as<platform::WebSocketHandshakeError>()->status, 409);
  EXPECT_EQ(calls_for_p1(), 0);
}

TEST(TerminalSocket, BusNeverWaitsAndSecondSocketSeesExit) {
  TerminalFixture f;
  auto one = f.dial("p1");
  auto two = f.dial("p1");
  ASSERT_TRUE(one && two);
  // Both sockets attach on their own, even to the same terminal, so two calls are awaited.
  ASSERT_TRUE(f.wait_for("pty.attach", "p1", 2));
  // 2,000 events while neither browser reads: every publish returns, extra events are dropped.
  auto subject = messaging::control_plane_pty_subject(f.agent.node_id(), "p1");
  ASSERT_TRUE(subject);
  const std::string ev = R"({"node_id":")" + f.agent.node_id() + R"(","session_id":"s1","type":"pty.output","data":)" +
                         output("p1", std::string(1000, 'x')) + R"(,"time":"2026-01-01T00:00:00Z"})";
  // 2,000 is well beyond the 1,024 slots of kPtyEventSlots, so a publisher that waited for room
  // would hang here.
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(f.srv.bus().publish_core(platform::Context::background(), *subject, ev));

  // Closing the first socket closes the terminal on the node; the node's exit reaches the second.
  one->close();
  ASSERT_TRUE(f.wait_for("pty.close", "p1"));
  f.agent.send_event("pty.exit", "s1", R"({"pty_id":"p1"})");
  auto rest = drain(*two);
  ASSERT_FALSE(rest.empty());
  // Only the last message is checked, since how many outputs were dropped depends on timing.
  EXPECT_EQ(rest.back(), R"(text:{"type":"exit"})");
  // The second socket sends a close of its own after the exit, although the first has already
  // closed the terminal.
  EXPECT_TRUE(f.wait_for("pty.close", "p1", 2));
}

// Publishes `n` outputs of `size(i)` bytes, each tagged with its number, while the browser does
// not read, then reads them back: each must arrive whole, with its own bytes, in order. With
// `exit`, the node's exit follows them and must come last.
void publish_then_read_outputs(int n, std::size_t (*size)(int), bool exit) {
  // `n` must stay within kPtyEventSlots: nothing is read until all is published, and events beyond
  // the queue's room are dropped, which would look like lost output.
  TerminalFixture f;
  auto ws = f.dial("p1");
  ASSERT_TRUE(ws) << ws.error().message();
  ASSERT_TRUE(f.wait_for("pty.attach", "p1"));
  auto subject = messaging::control_plane_pty_subject(f.agent.node_id(), "p1");
  ASSERT_TRUE(subject);
  // Output 27 is "#27#" followed by "b"s. The tag shows a wrong order and the letter shows bytes
  // left from another output. `size(i)` must be at least the tag's length, or the result is longer
  // than asked for.
  auto bytes = [size](int i) {
    std::string s(size(i), static_cast<char>('a' + i % 26));
    const std::string tag = "#" + std::to_string(i) + "#";
    s.replace(0, tag.size(), tag);
    return s;
  };
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(f.srv.bus().publish_core(platform::Context::background(), *subject,
                                         R"({"node_id":")" + f.agent.node_id() +
                                             R"(","session_id":"s1","type":"pty.output","data":)" + output("p1", bytes(i)) +
                                             "}"));
  }
  if (exit) f.agent.send_event("pty.exit", "s1", R"({"pty_id":"p1"})");
  for (int i = 0; i < n; ++i) {
    auto [ctx, cancel] = platform::with_timeout(platform::Context::background(), 10s);
    auto m = ws->read(ctx);
    ASSERT_TRUE(m) << i << ": " << m.error().message();
    ASSERT_EQ(m->type, WebSocketMessageType::Binary) << i;
    // A plain comparison instead of ASSERT_EQ, so that a failure prints the first 12 bytes and not
    // two whole outputs.
    ASSERT_TRUE(m->data == bytes(i)) << i << ": " << m->data.substr(0, 12);
  }
  if (exit) {
    // Exactly one message may be left: the exit, with no output repeated after the last one read.
    EXPECT_EQ(drain(*ws), std::vector<std::string>{R"(text:{"type":"exit"})"});
  } else {
    ws->close();
  }
}

// Written output buffers are reused for later events: a burst of long outputs of several sizes
// must still arrive whole, each with its own bytes.
TEST(TerminalSocket, LongOutputsArriveIntactWhileTheirBuffersAreReused) {
  // The sizes run 5,000, 8,000, 11,000, 14,000 and 17,000, all above PtyBuffers::kMinKept. A
  // buffer may thus be larger than its next output, and sending its capacity instead of the size
  // would show as extra bytes.
  publish_then_read_outputs(300, [](int i) -> std::size_t { return 5000 + (i % 5) * 3000; }, false);
}

// Output published off the socket's thread may go to the socket at once; ~7 MiB is more than the
// socket takes while nobody reads, so it takes only part of one, and what follows (large, small,
// the exit) must wait behind its rest.
TEST(TerminalSocket, OutputSentAtOnceFromAnotherThreadKeepsItsOrder) {
  // Every third output is 100 bytes, below kSendNowBytes, and the rest are 256 KiB, above it. Of
  // the 40 outputs 27 are large, 6.75 MiB together.
  publish_then_read_outputs(40, [](int i) -> std::size_t { return i % 3 == 2 ? 100 : 256 * 1024; }, true);
}

TEST(TerminalSocket, BrowserThatStopsReadingIsDropped) {
  TerminalFixture f;
  // Shortened before the dial, so that the socket opened next gives up on an unread write within
  // the test's time.
  f.srv.api().pty_write_timeout = 200ms;
  auto ws = f.dial("p1");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(f.wait_for("pty.attach", "p1"));
  auto subject = messaging::control_plane_pty_subject(f.agent.node_id(), "p1");
  // 1 MiB is the largest output allowed. One byte more would end the socket for its size and the
  // write timeout would go untested.
  const std::string ev = R"({"node_id":")" + f.agent.node_id() + R"(","session_id":"s1","type":"pty.output","data":)" +
                         output("p1", std::string(1 << 20, 'x')) + R"(,"time":"2026-01-01T00:00:00Z"})";
  // Output keeps coming until the socket gives up on the browser and closes the terminal.
  for (int i = 0; i < 400 && f.count("pty.close", "p1") == 0; ++i) {
    ASSERT_TRUE(f.srv.bus().publish_core(platform::Context::background(), *subject, ev));
    std::this_thread::sleep_for(5ms);
  }
  // The loop also stops after 400 events, about 2 s of pauses, so this check is what decides the
  // test.
  EXPECT_TRUE(f.wait_for("pty.close", "p1"));
}

TEST(TerminalApi, CreateAndCloseRows) {
  TerminalFixture f;
  auto c = f.srv.sign_in(f.acct);
  const std::string base = "/api/sessions/" + f.agent.node_id() + "/s1/pty";
  struct Row {
    std::string body;
    int status;
    std::string expect;  // params sent, or the error message
  };
  // The first row shows the defaults, 80 by 24 with an empty command and no arguments. The next
  // has the largest width and the smallest height that pass, and 1,001 and -1 lie just outside or
  // below the range.
  std::vector<Row> rows = {
      {R"({"directory":"/w"})", 200,
       R"({"session_id":"s1","directory":"/w","cols":80,"rows":24,"command":"","args":[]})"},
      {R"({"directory":"/w","cols":1000,"rows":1,"command":"bash","args":["-l"]})", 200,
       R"({"session_id":"s1","directory":"/w","cols":1000,"rows":1,"command":"bash","args":["-l"]})"},
      {R"({"directory":"/w","cols":1001})", 400, "invalid terminal size"},
      {R"({"directory":"/w","rows":-1})", 400, "invalid terminal size"},
      {R"({"directory":"w"})", 400, "directory must be absolute"},
      {R"({})", 400, "directory is required"},
      {"[", 400, "invalid request body"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    // Taken before the request, so that a refused one can be shown to have sent the node nothing.
    auto before = f.agent.calls().size();
    auto r = c.post(base, row.body);
    ASSERT_EQ(r.status, row.status) << r.body;
    if (row.status != 200) {
      EXPECT_EQ(r.message(), row.expect);
      EXPECT_EQ(f.agent.calls().size(), before);
      continue;
    }
    EXPECT_EQ(platform::trim_space(r.body), R"({"id":"p-new"})");
    // The newest call is this row's own, as the requests run one at a time and the response
    // carries the agent's answer.
    EXPECT_EQ(f.agent.calls().back().params, row.expect);
  }
  // "p9" was never created here: the request is passed to the node, and the agent's "null" comes
  // back as the body.
  auto r = c.del(base + "/p9");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(platform::trim_space(r.body), "null");
  EXPECT_EQ(f.agent.calls().back().method, "pty.close");
  EXPECT_EQ(f.agent.calls().back().params, R"({"pty_id":"p9"})");
}

}  // namespace
}  // namespace malvoss::controlplane::api
