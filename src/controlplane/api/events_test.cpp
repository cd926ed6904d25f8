// GET /api/events through the real server: opening frame, visibility and filters, recompute on
// membership events, ping on the injected clock, resync when the hub drops a slow stream.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controlplane/api/api_test_support.hpp"
#include "controlplane/event/event.hpp"

namespace malvoss::controlplane::api {
namespace {

using testing::ApiTestServer;
using testing::TestAccount;

// A streaming reader of one event stream; `pause` stops reading from the socket.
class StreamReader {
 public:
  // The request runs on its own thread and fills status_, content_type_ and text_ under mu_, so a
  // test can publish and wait while the stream stays open. The URL and token are copied into the
  // lambda and do not depend on the arguments' lifetime.
  StreamReader(const ApiTestServer& srv, const TestAccount& who, std::string query) {
    std::tie(ctx_, cancel_) = platform::with_cancel(platform::Context::background());
    thread_ = std::thread([this, url = srv.base_url() + "/api/events" + query, token = who.session_token] {
      platform::http::Client client;
      platform::http::Request req;
      req.url = url;
      req.headers.set("Cookie", std::string(authn::kSessionCookieName) + "=" + token);
      platform::http::StreamHandlers h;
      h.on_response = [this](const platform::http::Response& head) {
        std::lock_guard lk(mu_);
        status_ = head.status;
        content_type_ = std::string(head.headers.get("Content-Type"));
        return true;
      };
      h.on_data = [this](std::string_view chunk) {
        std::unique_lock lk(mu_);
        // Blocking in the data callback is what stalls the reader: no more is read from the
        // socket, so its buffers fill and the server sees a slow client. The check of ctx_ lets a
        // paused reader be torn down.
        cv_.wait(lk, [&] { return !paused_ || ctx_.err(); });
        text_.append(chunk);
        cv_.notify_all();
        return true;
      };
      (void)client.stream(ctx_, req, h);
      // Set however the request finished, so wait_end() tells that the stream is over, not why.
      std::lock_guard lk(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~StreamReader() {
    // Cancelling comes first, but does not itself signal cv_: a callback waiting in a pause is
    // woken by the notify below, and only then can the join return.
    cancel_();
    {
      std::lock_guard lk(mu_);
      paused_ = false;
      cv_.notify_all();
    }
    thread_.join();
  }

  // Waits until the text read so far holds `what`.
  bool wait_for(std::string_view what, platform::Duration d = std::chrono::seconds(10)) {
    // Searches all the text since the start, so a string that arrived before the call counts at
    // once. To wait for a new event, the text must be unique to it.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return text_.find(what) != std::string::npos; });
  }
  bool wait_end(platform::Duration d = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return ended_; });
  }
  // Takes effect at the next chunk: one whose wait has already passed is still appended.
  void pause(bool on) {
    std::lock_guard lk(mu_);
    paused_ = on;
    cv_.notify_all();
  }
  std::string text() {
    // Returns a copy, since the reader's thread may append to text_ as soon as the lock is
    // released.
    std::lock_guard lk(mu_);
    return text_;
  }
  int status() {
    std::lock_guard lk(mu_);
    return status_;
  }
  std::string content_type() {
    std::lock_guard lk(mu_);
    return content_type_;
  }

 private:
  platform::Context ctx_ = platform::Context::background();
  platform::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  int status_ = 0;
  std::string content_type_;
  bool paused_ = false;
  bool ended_ = false;
};

event::Event ev(std::string node, std::string type, std::string session = {}, bool live = false) {
  event::Event e;
  e.node_id = std::move(node);
  e.type = std::move(type);
  e.session_id = std::move(session);
  e.live = live;
  return e;
}

// Four streams of one account see the same publishes and differ only in their query, so each
// difference between their frames comes from a filter.
TEST(EventsIntegration, DeliversVisibleEventsThroughFilters) {
  ApiTestServer srv;
  auto alice = srv.create_account("alice@example.com");
  const std::string mine = srv.add_node("mine");
  const std::string other = srv.add_node("other");
  srv.grant(mine, alice.id);
  auto& hub = srv.server().hub();

  StreamReader all(srv, alice, "");
  StreamReader by_session(srv, alice, "?session=S1");
  StreamReader live_true(srv, alice, "?live=true");
  StreamReader live_one(srv, alice, "?live=1");
  for (auto* s : {&all, &by_session, &live_true, &live_one}) ASSERT_TRUE(s->wait_for(": connected\n\n"));
  EXPECT_EQ(all.text().rfind(": connected\n\n", 0), 0u);
  EXPECT_EQ(all.status(), 200);
  EXPECT_EQ(all.content_type(), "text/event-stream");

  // The data holds spaces and a line break, which would split the frame's data line if it were
  // sent as given; the last check expects it as {"a":1}.
  auto d = ev(mine, "session.updated", "S1");
  d.data = json::RawJson{"{ \"a\" :\n 1 }"};
  hub.publish(d);                                      // delivered, data compacted on one line
  hub.publish(ev(mine, "session.updated", "S2"));      // other session
  hub.publish(ev(mine, "node.connected"));             // node-level, no session
  hub.publish(ev(other, "session.updated", "S1"));     // invisible node
  hub.publish(ev("", "session.updated", "S1"));        // no node id
  hub.publish(ev(mine, "session.text.delta", "S1", true));  // live
  // Passes all four filters and is published last, so once a stream shows it, whatever that stream
  // was to get from the earlier publishes is already in its text.
  hub.publish(ev(mine, "session.idle", "S1"));         // end marker
  for (auto* s : {&all, &by_session, &live_true, &live_one}) ASSERT_TRUE(s->wait_for("session.idle"));

  // Reduces each frame to "type/session" in order of arrival: the JSON starts 6 characters after
  // the match, past "data: ", and ends at the blank line. An event without a session gives
  // "node.connected/".
  auto frames = [](const std::string& t) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = t.find("data: ", at)) != std::string::npos) {
      auto end = t.find("\n\n", at);
      auto v = json::parse(t.substr(at + 6, end - at - 6));
      out.push_back(std::string(v->at("type").as_string()) + "/" +
                    (v->as_object().contains("session_id") ? std::string(v->at("session_id").as_string()) : ""));
      at = end;
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(frames(all.text()), (V{"session.updated/S1", "session.updated/S2", "node.connected/", "session.idle/S1"}));
  // The session filter drops S2 but keeps node.connected, as an event with no session concerns the
  // whole node.
  EXPECT_EQ(frames(by_session.text()), (V{"session.updated/S1", "node.connected/", "session.idle/S1"}));
  // Only the exact value "1" turns live events on; "true" behaves as if the parameter were absent.
  EXPECT_EQ(frames(live_true.text()), frames(all.text()));
  EXPECT_EQ(frames(live_one.text()),
            (V{"session.updated/S1", "session.updated/S2", "node.connected/", "session.text.delta/S1",
               "session.idle/S1"}));
  EXPECT_NE(all.text().find("\"data\":{\"a\":1}"), std::string::npos) << all.text();
}

TEST(EventsIntegration, FilteredNodeDeliveredOnceMembershipArrives) {
  ApiTestServer srv;
  auto bob = srv.create_account("bob@example.com");
  const std::string x = srv.add_node("x");
  StreamReader s(srv, bob, "?node=" + x);
  ASSERT_TRUE(s.wait_for(": connected\n\n"));
  auto& hub = srv.server().hub();
  hub.publish(ev(x, "session.updated", "before"));
  // The grant is stored before its event is published: the stream recomputes its visible nodes
  // when it handles that event, and must find the grant by then.
  srv.grant(x, bob.id);
  hub.publish(ev(x, "node.member.granted"));
  hub.publish(ev(x, "session.updated", "after"));
  ASSERT_TRUE(s.wait_for("\"after\""));
  auto t = s.text();
  EXPECT_EQ(t.find("\"before\""), std::string::npos);
  auto granted = t.find("node.member.granted");
  ASSERT_NE(granted, std::string::npos);
  // The membership event itself must be delivered too, ahead of what it made visible: the stream
  // recomputes before it tests the event against the visible set.
  EXPECT_LT(granted, t.find("\"after\""));
}

TEST(EventsIntegration, PingsOnTheInjectedClock) {
  platform::ManualClock clock;
  ApiTestServer srv(testing::ApiTestServerOptions{.clock = &clock});
  auto a = srv.create_account("a@example.com");
  StreamReader s(srv, a, "");
  ASSERT_TRUE(s.wait_for(": connected\n\n"));
  EXPECT_EQ(s.text().find(": ping"), std::string::npos);
  // The stream's ticker starts just after the opening frame: step until it has seen a period.
  bool pinged = false;
  // An advance made before the timer is armed does not count towards it, hence the repeated steps.
  // At worst this takes 100 waits of 100 ms, 10 s of real time.
  for (int i = 0; i < 100 && !pinged; ++i) {
    clock.advance(std::chrono::seconds(15));
    pinged = s.wait_for(": ping\n\n", std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(pinged);
}

// A reader that stalls while fewer than 256 events pile up loses none of them: what the socket
// did not take goes out first, and the rest follow in order.
TEST(EventsIntegration, StalledReaderGetsEveryEventInOrder) {
  ApiTestServer srv;
  auto a = srv.create_account("a@example.com");
  const std::string n = srv.add_node("n");
  srv.grant(n, a.id);
  StreamReader s(srv, a, "");
  ASSERT_TRUE(s.wait_for(": connected\n\n"));
  s.pause(true);
  // Kept below the stream's queue of 256, so that even if nothing drains during the pause the hub
  // has no reason to drop the stream. With 16 KiB of padding each, the events come to over 3 MB.
  constexpr int kEvents = 200;
  const std::string pad(16 << 10, 'x');
  for (int i = 0; i < kEvents; ++i) {
    auto e = ev(n, "session.updated", "S");
    // The closing # keeps numbers apart: a search for "#1#" does not match event 19.
    e.data = json::RawJson{"\"#" + std::to_string(i) + "#" + pad + "\""};
    srv.server().hub().publish(e);
  }
  s.pause(false);
  ASSERT_TRUE(s.wait_for("#" + std::to_string(kEvents - 1) + "#"));
  const auto t = s.text();
  std::size_t at = 0;
  for (int i = 0; i < kEvents; ++i) {
    const auto next = t.find("\"#" + std::to_string(i) + "#", at);
    ASSERT_NE(next, std::string::npos) << "event " << i;
    // The first marker from `at` on must be the expected one, which rules out a duplicate or a
    // swapped event as well as a lost one. Moving on by one character steps past the quote, so the
    // same marker is not found again.
    EXPECT_EQ(t.find("\"#", at), next) << "event " << i << " not next";
    at = next + 1;
  }
  EXPECT_EQ(t.find("resync"), std::string::npos);
}

// Streams of one shard take different events from the same publishes (a session filter lets
// only some through): each gets exactly its own, in order, however the writer groups them.
TEST(EventsIntegration, StreamsOfOneShardEachGetTheirOwnEvents) {
  // One shard puts both streams under the same writer, where frames joined for one stream may be
  // reused for the next; that reuse must not leak events between them.
  ApiTestServer srv({.server = [](ServerOptions& o) { o.shards = 1; }});
  auto a = srv.create_account("a@example.com");
  const std::string n = srv.add_node("n");
  srv.grant(n, a.id);
  StreamReader one(srv, a, "?session=S1");
  StreamReader all(srv, a, "");
  ASSERT_TRUE(one.wait_for(": connected\n\n"));
  ASSERT_TRUE(all.wait_for(": connected\n\n"));
  constexpr int kRounds = 300;
  // Groups of 100 rounds: 200 events to `all` stay within its 256 however late its shard's
  // thread runs (a busy machine), so that no stream is dropped for falling behind.
  constexpr int kGroup = 100;
  for (int i = 0; i < kRounds; ++i) {
    for (const char* session : {"S1", "S2"}) {
      auto e = ev(n, "session.updated", session);
      e.data = json::RawJson{"\"#" + std::string(session) + "-" + std::to_string(i) + "#\""};
      srv.server().hub().publish(e);
    }
    if ((i + 1) % kGroup == 0) { ASSERT_TRUE(all.wait_for("#S2-" + std::to_string(i) + "#")); }
  }
  const std::string last = "#S2-" + std::to_string(kRounds - 1) + "#";
  ASSERT_TRUE(all.wait_for(last));
  ASSERT_TRUE(one.wait_for("#S1-" + std::to_string(kRounds - 1) + "#"));
  struct Case {
    StreamReader* reader;
    std::vector<const char*> sessions;
  };
  for (const auto& tc : {Case{&one, {"S1"}}, Case{&all, {"S1", "S2"}}}) {
    const auto t = tc.reader->text();
    std::size_t at = 0;
    for (int i = 0; i < kRounds; ++i) {
      for (const char* session : tc.sessions) {
        const std::string want = "\"#" + std::string(session) + "-" + std::to_string(i) + "#";
        // Both searches start at the same place: equal positions mean that no foreign, repeated or
        // early event lies before the wanted one.
        ASSERT_EQ(t.find("\"#", at), t.find(want, at)) << want << " not next";
        at = t.find(want, at) + 1;
      }
    }
    // For `one`, this also catches a trailing S2 event, which the loop above would not reach.
    EXPECT_EQ(t.find("\"#", at), std::string::npos) << "more than its own";
  }
}

TEST(EventsIntegration, SlowStreamEndsWithResync) {
  ApiTestServer srv;
  auto a = srv.create_account("a@example.com");
  const std::string n = srv.add_node("n");
  srv.grant(n, a.id);
  StreamReader s(srv, a, "");
  ASSERT_TRUE(s.wait_for(": connected\n\n"));
  s.pause(true);
  // Large events fill the socket buffers, then the stream's 256-event queue.
  auto big = ev(n, "session.updated", "S");
  big.data = json::RawJson{"\"" + std::string(64 << 10, 'x') + "\""};
  // 1000 events of 64 KiB are over 60 MB.
  for (int i = 0; i < 1000; ++i) srv.server().hub().publish(big);
  // Reading resumes so that the server's pending write can finish; only then does the handler get
  // to the resync frame and return.
  s.pause(false);
  ASSERT_TRUE(s.wait_end());
  auto t = s.text();
  const std::string resync = "event: resync\ndata: {\"reason\":\"slow_consumer\"}\n\n";
  ASSERT_GE(t.size(), resync.size());
  // The frame must be the very last bytes, since the handler leaves its loop right after writing
  // it and the client takes it as the sign to reload.
  EXPECT_EQ(t.substr(t.size() - resync.size()), resync);
}

}  // namespace
}  // namespace malvoss::controlplane::api
