// The NATS bus beyond the conformance table: start-up and streams, settling single messages,
// handler exceptions, sequence edges, pull consumers, close and cancellation.
#include "infra/mq/nats_bus.hpp"

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "infra/mq/nats_test_support.hpp"
#include "infra/mq/test_support.hpp"
#include "messaging/streams.hpp"
#include "platform/json/json.hpp"

namespace malvoss::infra::mq {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Status;
using testing::Got;
using testing::Logs;
using testing::NatsPeer;
using testing::outcome;
using testing::Running;
using testing::until;
using testing::without_inbox;
using Clock = std::chrono::steady_clock;

// This context has no deadline and is not cancelled, so a call given it ends by its answer, by an
// error or by the bus's own limits. Tests that need an end of their own derive a context from it.
const Context bg = Context::background();
// Kept as a std::string because the libnats calls below need a null-terminated name from c_str().
const std::string kEvents(messaging::kControlPlaneEventStream);

// send_request_then's outcome: "send: <error>" when nothing was sent, else the answer or the
// error its callback got (inbox names dropped), or "no callback" after 10 s.
std::string request_then(NatsBus& bus, const Context& ctx, const std::string& subject, std::string_view data) {
  // The promise and the counter are shared with the callback because it may still run after this
  // function has returned "no callback"; captured references to locals would dangle by then.
  auto got = std::make_shared<std::promise<platform::Result<std::string>>>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto sent = bus.send_request_then(ctx, subject, data, [got, calls](platform::Result<std::string> r) {
    // Just the first call fulfils the promise. A second set_value would throw on the thread that
    // runs the callback, so further calls are only counted and show up in the returned text.
    if (calls->fetch_add(1) == 0) got->set_value(std::move(r));
  });
  if (!sent) return "send: " + sent.error().message();
  auto f = got->get_future();
  if (f.wait_for(10s) != std::future_status::ready) return "no callback";
  auto r = f.get();
  std::string out = r ? *r : without_inbox(r.error().message());
  // Called once: a second call would show by now.
  std::this_thread::sleep_for(20ms);
  if (calls->load() != 1) out += "; called " + std::to_string(calls->load()) + " times";
  return out;
}

// Several pairs stand in the table in both orders because the test is not symmetric: "a.*.>"
// against "a.b.c.d" overlaps, the reverse does not. "org.>" and "org.*.usage.llm" overlap both
// ways although they have two and four tokens.
TEST(NatsSubjectsOverlap, DecidesLikeTheStreamTableExpects) {
  struct Case {
    const char* s1;
    const char* s2;
    bool overlap;
  } cases[] = {
      {"a.*.>", "a.b.c.d", true},   {"a.b.c.d", "a.*.>", false}, {"a.>", "a.*", true},   {"x.*", "y.>", false},
      {"a.b", "a.b.c", false},      {"a.b", "a.b", true},        {"org.>", "org.*.usage.llm", true},
      {"org.*.usage.llm", "org.>", true},                        {"a.*", "a.b", true},  {"a.b", "a.c", false},
      {"cp.events.node.>", "org.*.usage.llm", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::subjects_overlap(c.s1, c.s2), c.overlap) << c.s1 << " / " << c.s2;
  }
}

// Needs no server: the delivery facts come from the text of the reply subject alone. In the first
// row 3.17.9 reads as delivery 3, stream sequence 17, consumer sequence 9. The second row has two
// more tokens ahead of the stream name, so the same facts sit two places later. The last row has
// "x" where a number belongs, which rejects the whole subject.
TEST(NatsManualDelivery, MessagesNotDeliveredByAStreamConsumer) {
  struct Case {
    const char* reply;
    const char* metadata;
  } cases[] = {
      {"$JS.ACK.S.C.3.17.9.1700000000000000000.0", "stream=17 consumer=9 delivered=3"},
      {"$JS.ACK.hub.ACC.S.C.2.40.5.1700000000000000000.1.tok", "stream=40 consumer=5 delivered=2"},
      {"", "nats metadata: nats: not a jetstream message"},
      {"_INBOX.abc", "nats metadata: nats: not a jetstream message"},
      {"$JS.ACK.S.C.x.17.9.1.0", "nats metadata: nats: not a jetstream message"},
  };
  for (const auto& c : cases) {
    BusMessage m;
    m.reply = c.reply;
    auto md = new_manual_delivery(m)->metadata();
    const std::string got = md ? fmt::format("stream={} consumer={} delivered={}", md->stream, md->consumer, md->num_delivered)
                               : md.error().message();
    EXPECT_EQ(got, c.metadata) << c.reply;
  }
  // Nothing to settle through.
  BusMessage plain;
  plain.reply = "_INBOX.abc";
  // Reading metadata needs no more than the subject, but settling needs the message that the
  // subscription received. A hand-built BusMessage has none, so ack() must fail with an error
  // rather than appear to succeed.
  EXPECT_EQ(outcome(new_manual_delivery(plain)->ack()), "nats: message is not bound to subscription/connection");
}

// Runs start-up against three situations in turn: an empty server, the same server with one stream
// changed, and a second server where a foreign stream was there first. The log lines tell
// creation, update and omission apart.
TEST(NatsBusIntegration, StreamsAreCreatedThenUpdatedAndForeignOverlapsTolerated) {
  Logs logs;
  NatsPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  // The bus itself is not kept, since what counts is what start-up leaves on the server. The later
  // peer.bus() then meets existing streams and has to take the update path.
  ASSERT_TRUE(peer.bus());
  EXPECT_EQ(logs.find(core::logs::Level::Info, "Created JetStream stream").size(), messaging::stream_configs().size());
  EXPECT_EQ(logs.find(core::logs::Level::Info, "Created JetStream stream 'CONTROLPLANE_EVENT_STREAM'"),
            std::vector<std::string>{"Created JetStream stream 'CONTROLPLANE_EVENT_STREAM' with subjects: [cp.events.node.>]"});

  // Someone changed a stream; the next start puts the table's settings back.
  jsStreamInfo* si = nullptr;
  jsErrCode jerr{};
  ASSERT_EQ(js_GetStreamInfo(&si, peer.js(), kEvents.c_str(), nullptr, &jerr), NATS_OK);
  // MaxAge is in nanoseconds. The change is made on the configuration just read, so the update
  // differs from the stream's current settings in this one field.
  si->Config->MaxAge = std::chrono::nanoseconds(1h).count();
  jsStreamInfo* updated = nullptr;
  ASSERT_EQ(js_UpdateStream(&updated, peer.js(), si->Config, nullptr, &jerr), NATS_OK);
  jsStreamInfo_Destroy(updated);
  jsStreamInfo_Destroy(si);
  ASSERT_TRUE(peer.bus());
  EXPECT_EQ(logs.find(core::logs::Level::Info, "Updated JetStream stream 'CONTROLPLANE_EVENT_STREAM'"),
            std::vector<std::string>{"Updated JetStream stream 'CONTROLPLANE_EVENT_STREAM' with subjects: [cp.events.node.>]"});
  ASSERT_EQ(js_GetStreamInfo(&si, peer.js(), kEvents.c_str(), nullptr, &jerr), NATS_OK);
  // The 1 h set above must be gone: start-up wrote the 24 h of the stream table over it.
  EXPECT_EQ(si->Config->MaxAge, std::chrono::nanoseconds(24h).count());
  jsStreamInfo_Destroy(si);

  // A server where a foreign stream already holds every organisation subject.
  NatsPeer foreign;
  // A fresh server is needed because the foreign stream has to exist before the bus starts for the
  // first time; on the first server the org streams are already there and would themselves block
  // it.
  ASSERT_NO_FATAL_FAILURE(foreign.start());
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  const char* subjects[] = {"org.>"};
  cfg.Name = "FOREIGN";
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  // The configuration only borrows the name and the subject array, so both must stay alive until
  // this call returns.
  ASSERT_EQ(js_AddStream(&si, foreign.js(), &cfg, nullptr, &jerr), NATS_OK);
  jsStreamInfo_Destroy(si);
  auto bus = foreign.bus();
  ASSERT_TRUE(bus);
  const auto warnings = logs.find(core::logs::Level::Warn, "JetStream stream ");
  EXPECT_EQ(warnings.size(), 5u);  // every org.* stream of the table
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "JetStream stream \"LLM_USAGE_STREAM\" was not created because existing streams overlap its "
                      "subjects; preserving existing streams: expected_subjects=[org.*.usage.llm] "
                      "conflicts=[FOREIGN:[org.>]]"),
            warnings.end());
  EXPECT_EQ(foreign.last_seq("LLM_USAGE_STREAM"), 0u);
  // The foreign stream keeps its subjects and takes the publishes.
  ASSERT_TRUE(bus->publish(bg, "org.1.usage.llm", 1));
  EXPECT_EQ(foreign.last_seq("FOREIGN"), 1u);
  // This subject lies outside org.>, so its stream was created as usual: an overlap costs the
  // overlapping streams, not the whole start-up.
  ASSERT_TRUE(bus->publish(bg, "cp.events.node.n1", 1));

  // Nobody at the address.
  auto none = new_nats("nats://127.0.0.1:1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "failed to connect to NATS: nats: no servers available for connection");
  EXPECT_EQ(logs.find(core::logs::Level::Error, "Failed to connect to NATS: ").size(), 1u);
}

// "first; second", the second evaluated after the first.
std::string then(std::string first, const std::function<std::string()>& second) { return first + "; " + second(); }

// One settlement case: what the handler does with the first delivery, and what follows.
struct Settle {
  const char* name;
  // The returned text is compared with the entry of want_first at the same index.
  std::function<std::string(ManualDelivery&)> first;  // runs on the handler's thread
  // Total deliveries expected, the first included. The handler acknowledges anything after the
  // first, so a case that asks for redelivery ends at 2.
  int deliveries;
  // A lower bound. Zero has a second meaning in the checks below: the redelivery must then also
  // come sooner than the ack wait, which tells a prompt one from a timeout.
  std::chrono::milliseconds min_gap;  // between the first two deliveries
  bool unsettled_first = false;       // the first delivery is settled later, off the handler
};

// Each case has its own subject and its own durable consumer on one shared stream. The cases can
// therefore run side by side, and the slow ones wait out their ack timeouts together instead of
// one after another.
TEST(NatsBusIntegration, ManualDeliveryOutcomes) {
  NatsPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  // Long enough that a busy machine cannot stretch the in-progress beats past it.
  constexpr auto kAckWait = 2s;
  // The ack wait is an option of the bus, so it applies to each consumer created here. Left at
  // zero it would be the server's 30 s, and the "left unsettled" case would take that long to come
  // back.
  auto bus = peer.bus({.ack_wait = kAckWait});
  ASSERT_TRUE(bus);
  // Cases with two settlements go through then(), because two plain arguments could be evaluated
  // in either order. "left unsettled" asks for a gap of 3/4 of the ack wait, 1.5 s of 2 s, since
  // the server starts counting before the handler notes the time. The in-progress case must stay
  // last: its index is taken from the table's size.
  const std::vector<Settle> cases = {
      {"ack", [](ManualDelivery& d) { return outcome(d.ack()); }, 1, 0ms},
      {"ack twice", [](ManualDelivery& d) { return then(outcome(d.ack()), [&] { return outcome(d.ack()); }); }, 1, 0ms},
      {"nak", [](ManualDelivery& d) { return outcome(d.nak()); }, 2, 0ms},
      {"nak_with_delay 0", [](ManualDelivery& d) { return outcome(d.nak_with_delay(0ms)); }, 2, 0ms},
      {"nak_with_delay", [](ManualDelivery& d) { return outcome(d.nak_with_delay(150ms)); }, 2, 150ms},
      {"term", [](ManualDelivery& d) { return then(outcome(d.term()), [&] { return outcome(d.nak()); }); }, 1, 0ms},
      {"left unsettled", [](ManualDelivery&) { return std::string("ok"); }, 2, kAckWait * 3 / 4},
      {"in progress, acknowledged after twice the ack wait", [](ManualDelivery&) { return std::string("ok"); }, 1, 0ms,
       true},
  };
  // Parallel to cases, row by row, so a case added or moved there needs the same change here.
  // After ack() or term() a second settlement must report an error, whichever kind it is.
  const std::vector<std::string> want_first = {"ok", "ok; nats: message was already acknowledged", "ok", "ok", "ok",
                                               "ok; nats: message was already acknowledged", "ok", "ok"};
  // mu guards the other fields, which the handler's thread writes and the test's thread reads.
  struct Seen {
    std::mutex mu;
    std::vector<Clock::time_point> at;
    std::vector<std::string> metadata;
    std::string first;
    std::unique_ptr<ManualDelivery> later;
  };
  std::vector<std::unique_ptr<Seen>> seen;
  std::vector<std::unique_ptr<Running>> subs;
  std::vector<std::uint64_t> seqs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto subject = "cp.events.node.md" + std::to_string(i);
    ASSERT_TRUE(bus->publish(bg, subject, static_cast<int>(i)));
    // Read straight after the publish and before the next case publishes, so it is the stream
    // sequence of exactly this message. The metadata check at the end relies on that.
    seqs.push_back(peer.last_seq(kEvents));
    seen.push_back(std::make_unique<Seen>());
    // i and subject are copied because the subscription goes on running after this turn of the
    // loop has ended.
    subs.push_back(std::make_unique<Running>([&, i, subject](const Context& c) {
      return bus->subscribe_manual_durable(c, subject, "md" + std::to_string(i), [&, i](const BusMessage& m) {
        Seen& s = *seen[i];
        auto d = new_manual_delivery(m);
        std::lock_guard lk(s.mu);
        // The time is noted before the message is settled, so the gap to the second delivery
        // includes the whole delay asked for by nak_with_delay.
        s.at.push_back(Clock::now());
        auto md = d->metadata();
        s.metadata.push_back(md ? fmt::format("{}/{}/{}", md->stream, md->consumer, md->num_delivered)
                                : md.error().message());
        // Acknowledging the second delivery whatever the case ends the redeliveries, so the
        // consumer can reach the "acked" state checked below.
        if (s.at.size() > 1) {
          (void)d->ack();
        } else if (cases[i].unsettled_first) {
          s.first = "ok";
          // Moving the wrapper out of the handler keeps the delivery open after the handler
          // returns. A manual subscription must not settle it on its own in the meantime.
          s.later = std::move(d);
        } else {
          s.first = cases[i].first(*d);
        }
      });
    }));
  }
  // Settled from another thread after the handler returned: work in progress, twice, past the
  // ack wait, then done.
  const std::size_t ip = cases.size() - 1;
  ASSERT_TRUE(until([] {}, [&] {
    std::lock_guard lk(seen[ip]->mu);
    return seen[ip]->later != nullptr;
  }));
  // The three steps come about 1.33 s, 2.67 s and 4 s after the delivery was seen. Each
  // in_progress() restarts the 2 s ack wait, so no gap reaches it, although the total is twice as
  // long. Without these calls the server would redeliver after 2 s and the case would count two
  // deliveries.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(kAckWait * 2 / 3);
    std::lock_guard lk(seen[ip]->mu);
    EXPECT_EQ(outcome(i < 2 ? seen[ip]->later->in_progress() : seen[ip]->later->ack()), "ok");
  }

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto consumer = "md" + std::to_string(i);
    // Checked before the counts are read, so that they belong to a consumer with nothing left to
    // settle.
    EXPECT_EQ(peer.settled(kEvents, consumer), "acked");
    Seen& s = *seen[i];
    std::lock_guard lk(s.mu);
    EXPECT_EQ(s.first, want_first[i]);
    ASSERT_EQ(s.at.size(), static_cast<std::size_t>(cases[i].deliveries));
    // The text is stream sequence, consumer sequence, delivery count. Each consumer sees a single
    // message, so its first delivery is 1/1. A redelivery keeps the stream sequence but takes a
    // new consumer sequence: with stream sequence 7, "7/1/1" is followed by "7/2/2".
    EXPECT_EQ(s.metadata[0], fmt::format("{}/1/1", seqs[i]));
    if (s.at.size() > 1) {
      EXPECT_EQ(s.metadata[1], fmt::format("{}/2/2", seqs[i]));
      EXPECT_GE(s.at[1] - s.at[0], cases[i].min_gap);
      // These cases ask for redelivery at once. A gap as long as the ack wait would mean that the
      // nak had no effect and the timeout brought the message back.
      if (cases[i].min_gap == 0ms) {
        EXPECT_LT(s.at[1] - s.at[0], kAckWait);
      }
    }
  }
}

TEST(NatsBusIntegration, HandlerExceptionsAreLoggedAndBackedOff) {
  Logs logs;
  NatsPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  // The cap lies below the first doubling so that both rules show in three throws: 100 ms, then
  // 200 ms and 400 ms before the cap, both cut to 150 ms.
  auto bus = peer.bus({.panic_backoff = 100ms, .panic_backoff_max = 150ms});
  ASSERT_TRUE(bus);
  struct Case {
    const char* name;
    std::string consumer;
    bool manual;
    int throws;  // deliveries that throw before one succeeds
    // The start of the expected log entry. It ends in a newline because the stack trace follows on
    // the next lines.
    const char* log;
  } cases[] = {
      {"durable", "px1", false, 3, "Panic in handler for topic 'cp.events.node.px1', consumer 'px1': boom\n"},
      {"manual", "px2", true, 1, "Panic in manual handler for topic 'cp.events.node.px2', consumer 'px2': boom\n"},
      {"ordered", "", false, 1, "Panic in handler for topic 'cp.events.node.px3': boom\n"},
  };
  // Numbers the subjects px1 to px3 in table order. The log texts in the table contain these
  // subjects, so the rows cannot be reordered on their own.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto subject = "cp.events.node.px" + std::to_string(++n);
    // Both messages are stored before anyone subscribes, so the test also relies on each kind of
    // subscription delivering what the stream already holds. Message 2 follows the throwing one to
    // show that an exception does not stop the subscription.
    ASSERT_TRUE(bus->publish(bg, subject, 1));
    ASSERT_TRUE(bus->publish(bg, subject, 2));
    std::mutex mu;
    std::vector<std::pair<std::string, Clock::time_point>> calls;
    Got done;
    auto handler = [&](const BusMessage& m) {
      int so_far = 0;
      {
        std::lock_guard lk(mu);
        calls.emplace_back(m.data, Clock::now());
        // Counts the deliveries of message 1 including the current one. With throws = 3,
        // deliveries one to three throw and the fourth goes through.
        so_far = static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const auto& e) { return e.first == "1"; }));
      }
      if (m.data == "1" && so_far <= c.throws) throw std::runtime_error("boom");
      // A manual subscription leaves the acknowledgement to its handler; without this line its
      // consumer would not settle.
      if (c.manual) (void)new_manual_delivery(m)->ack();
      done.add(m.data);
    };
    Running sub([&](const Context& ctx) {
      return c.manual ? bus->subscribe_manual_durable(ctx, subject, c.consumer, handler)
                      : bus->subscribe(ctx, subject, c.consumer, handler);
    });
    // An unguarded handler's message counts as handled; a durable one comes back.
    ASSERT_TRUE(done.wait_for(c.consumer.empty() ? 1 : 2));
    EXPECT_EQ(outcome(sub.stop()), "context canceled");
    const auto panics = logs.find(core::logs::Level::Error, c.log);
    ASSERT_EQ(panics.size(), static_cast<std::size_t>(c.consumer.empty() ? 1 : c.throws));
    EXPECT_GT(panics[0].size(), std::string_view(c.log).size());  // the stack follows
    // An ordered subscription has no durable consumer to inspect and no redelivery to time, so its
    // case ends here.
    if (c.consumer.empty()) continue;
    EXPECT_EQ(peer.settled(kEvents, c.consumer), "acked");
    // Redeliveries of the poison message wait 100 ms, then 150 ms (doubled, capped).
    std::vector<Clock::time_point> firsts;
    for (const auto& [data, at] : calls) {
      if (data == "1") firsts.push_back(at);
    }
    // One delivery for each throw plus the one that succeeded. More would mean a redelivery caused
    // by something other than the exception.
    ASSERT_EQ(firsts.size(), static_cast<std::size_t>(c.throws + 1));
    for (std::size_t i = 1; i < firsts.size(); ++i) {
      EXPECT_GE(firsts[i] - firsts[i - 1], i == 1 ? 100ms : 150ms) << "redelivery " << i;
    }
  }
}

// With a last sequence of 2, the first case starts at 3, exactly the next message. A start two
// past the end lies in a gap: the bus warns and takes new messages only. Zero and negative starts
// also mean new messages only, but without a warning.
TEST(NatsBusIntegration, SubscribeFromAroundTheStreamsEnd) {
  Logs logs;
  NatsPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  auto bus = peer.bus();
  ASSERT_TRUE(bus);
  const std::string subject = "cp.events.node.sf";
  ASSERT_TRUE(bus->publish(bg, subject, 1));
  ASSERT_TRUE(bus->publish(bg, subject, 2));
  struct Case {
    std::int64_t offset;  // from the stream's last sequence; 0 stands for 0 itself, -100 for -5
    bool warns;
  } cases[] = {{1, false}, {2, true}, {0, false}, {-100, false}};
  for (const auto& c : cases) {
    // Read again for each case, because the earlier cases have added messages and moved the
    // stream's end.
    const auto last = static_cast<std::int64_t>(peer.last_seq(kEvents));
    // Offsets 0 and -100 are markers for the fixed starts 0 and -5; other offsets are added to the
    // last sequence.
    const std::int64_t start = c.offset == 0 ? 0 : c.offset == -100 ? -5 : last + c.offset;
    SCOPED_TRACE(start);
    // The log keeps the entries of earlier cases, so the warning of this case is found by the
    // growth of this count.
    const auto warned = logs.find(core::logs::Level::Warn, "Local recovery seq").size();
    Got got, probes;
    {
      Running sub([&](const Context& ctx) {
        // Payloads are JSON, so the string probe arrives with its quotes. Keeping probes in a list
        // of their own lets got be compared exactly, however many probes were needed.
        return bus->subscribe_from(ctx, subject, start, [&](const BusMessage& m) {
          (m.data == "\"probe\"" ? probes : got).add(m.data);
        });
      });
      if (start == last + 1) {
        // From the next sequence: the next message arrives whenever it was published.
        ASSERT_TRUE(bus->publish(bg, subject, 3));
      } else {
        // Probes only after the check against the stream's end, which they would move.
        if (c.warns) {
          // With last = 10 the case starts at 12. A single probe stored too early would make the
          // last sequence 11, and 12 would then be the ordinary next message, with no warning.
          ASSERT_TRUE(until([] {}, [&] { return logs.find(core::logs::Level::Warn, "Local recovery seq").size() > warned; }));
        }
        // A subscription to new messages misses whatever is published before its consumer exists.
        // The probe is repeated until one arrives; from then on message 3 cannot be missed.
        ASSERT_TRUE(until([&] { (void)bus->publish(bg, subject, std::string("probe")); }, [&] { return probes.size() > 0; }));
        ASSERT_TRUE(bus->publish(bg, subject, 3));
      }
      ASSERT_TRUE(got.wait_for(1));
    }
    EXPECT_EQ(got.items(), std::vector<std::string>{"3"});
    const auto warnings = logs.find(core::logs::Level::Warn, "Local recovery seq");
    EXPECT_EQ(warnings.size() - warned, c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(warnings.back(), fmt::format("Local recovery seq {} for topic {} is beyond stream {} last seq {}; "
                                             "subscribing to new messages only",
                                             start, subject, kEvents, last));
    }
    // Which consumer it became shows in its closing line.
    const auto closing = logs.find(core::logs::Level::Info, "Unsubscribed from topic: " + subject);
    // Only the start at last + 1 keeps its sequence in the closing line. The start past the end
    // was turned into a plain subscription and must look like one.
    EXPECT_EQ(closing.back(), start == last + 1 ? fmt::format("Unsubscribed from topic: {} (from seq {})", subject, start)
                                                : "Unsubscribed from topic: " + subject);
  }
}

TEST(NatsBusIntegration, StreamReadersResumeAfterTheServerRestarts) {
  NatsPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  // Writer and reader have separate connections, which lose the server and find it again
  // independently, so messages can be stored while the readers are still away.
  auto writer = peer.bus();
  auto reader = peer.bus();
  ASSERT_TRUE(writer && reader);
  const std::string subject = "cp.events.node.restart";
  // Taken before anything is published, so the reader that starts from a time may also receive the
  // earliest probes.
  const auto since = std::chrono::system_clock::now();
  struct Reader {
    const char* name;
    std::function<Status(const Context&, BytesHandler)> subscribe;
    Got got;
  } readers[] = {
      {"new only", [&](const Context& c, BytesHandler h) { return reader->subscribe_bytes(c, subject, 0, h); }, {}},
      {"from a time", [&](const Context& c, BytesHandler h) { return reader->subscribe_bytes_since(c, subject, since, h); }, {}},
  };
  // Declared after readers, so it is destroyed first: the subscriptions end before the lists that
  // their handlers write to.
  std::vector<std::unique_ptr<Running>> subs;
  for (auto& r : readers) {
    subs.push_back(std::make_unique<Running>([&r](const Context& ctx) {
      return r.subscribe(ctx, [&r](const Context&, std::string_view payload) -> Status {
        r.got.add(std::string(payload));
        return {};
      });
    }));
  }
  // The first probe each one gets marks its start.
  for (auto& r : readers) {
    ASSERT_TRUE(until([&] { (void)writer->publish(bg, subject, std::string("probe")); }, [&] { return r.got.size() > 0; }))
        << r.name;
  }
  // Waits until both readers have the item, not just the faster one.
  auto has = [&](const std::string& item) {
    return until([] {}, [&] {
      return std::all_of(std::begin(readers), std::end(readers), [&](const Reader& r) {
        const auto items = r.got.items();
        return std::find(items.begin(), items.end(), item) != items.end();
      });
    });
  };
  // ASSERT_TRUE needs a function returning void and leaves only this lambda when it fails, so the
  // test's own checks still run afterwards.
  auto publish = [&](int from, int to) {
    for (int i = from; i <= to; ++i) {
      // Until the writer has reconnected, publishing fails and is repeated.
      ASSERT_TRUE(until([] {}, [&] { return static_cast<bool>(writer->publish(bg, subject, i)); }));
    }
  };
  publish(1, 5);
  ASSERT_TRUE(has("5"));
  peer.server().kill();
  ASSERT_TRUE(peer.server().restart());
  // Stored while the readers may still be away; they get them, once each and in order.
  publish(6, 10);
  ASSERT_TRUE(has("10")) << fmt::format("{} / {}", fmt::join(readers[0].got.items(), ","),
                                         fmt::join(readers[1].got.items(), ","));
  for (auto& r : readers) {
    auto items = r.got.items();
    // The number of probes depends on timing, so they are removed. What remains is compared as a
    // whole, which catches a lost, a repeated and a misplaced message alike.
    std::erase(items, "\"probe\"");
    EXPECT_EQ(items, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"})) << r.name;
  }
  // Ending them now also ends ordered consumers the library has just remade.
  subs.clear();
}

// Stands in for the server while it is away: accepts each attempt to reach it and hangs up at
// once, so a client's reconnection attempts can be counted instead of timed.
class RefusingListener {
 public:
  // Takes over the port of the stopped server. SO_REUSEADDR is needed because old connections of
  // that server may linger on the port and would otherwise make bind() fail.
  explicit RefusingListener(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The chain stops at the first call that fails and leaves bound_ false, which the test checks
    // through bound(). The queue of 64 holds attempts that arrive while refuse() is busy with
    // another one.
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 64) == 0;
  }
  ~RefusingListener() {
    // Closing the socket gives the port back, which the real server needs before it can start on
    // it again.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after it had been given to
  // something else.
  RefusingListener(const RefusingListener&) = delete;
  RefusingListener& operator=(const RefusingListener&) = delete;

  bool bound() const { return bound_; }
  // Hangs up on attempts until `n` were made; false when they stop coming first.
  bool refuse(int n) {
    const auto end = Clock::now() + testing::kPatience;
    // Only accepted connections count. A poll that times out or fails just starts the next turn,
    // and its 100 ms limit makes sure the deadline above is looked at regularly even when no
    // attempt comes.
    for (int seen = 0; seen < n;) {
      if (Clock::now() >= end) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      if (int c = ::accept(fd_, nullptr, nullptr); c >= 0) {
        ::close(c);
        ++seen;
      }
    }
    return true;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// The client library used to give up after 60 attempts and close the connection for good; the
// bus keeps trying, and everything comes back once the server does.
TEST(NatsBusIntegration, TheBusOutlastsAnOutageOfAnyLength) {
  NatsPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  NatsOptions opts;
  // At the default interval of 2 s, the 100 attempts below would take more than three minutes.
  opts.reconnect_wait = 1ms;
  auto bus = peer.bus(opts);
  ASSERT_TRUE(bus);
  const std::string subject = "cp.events.node.outage";
  Got got;
  Running sub([&](const Context& ctx) {
    return bus->subscribe_bytes(ctx, subject, 0, [&](const Context&, std::string_view payload) -> Status {
      got.add(std::string(payload));
      return {};
    });
  });
  ASSERT_TRUE(until([&] { (void)bus->publish(bg, subject, std::string("probe")); }, [&] { return got.size() > 0; }));
  auto publish = [&](int from, int to) {
    for (int i = from; i <= to; ++i) {
      ASSERT_TRUE(until([] {}, [&] { return static_cast<bool>(bus->publish(bg, subject, i)); })) << i;
    }
  };
  publish(1, 3);
  peer.server().kill();
  {
    // The block's end closes the listener, so the port is free before the server is restarted on
    // it.
    RefusingListener away(peer.server().port());
    ASSERT_TRUE(away.bound());
    // Well past the old limit of 60 (the peer's own connection adds a few attempts).
    ASSERT_TRUE(away.refuse(100));
  }
  ASSERT_TRUE(peer.server().restart());
  publish(4, 6);
  // 6 is the last message published and the reader gets them in stream order, so once it has
  // arrived no later one is expected.
  ASSERT_TRUE(until([] {}, [&] {
    const auto items = got.items();
    return std::find(items.begin(), items.end(), "6") != items.end();
  })) << got.size();
  auto items = got.items();
  std::erase(items, "\"probe\"");
  EXPECT_EQ(items, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
}

// The server recognises a repeat by its message id and acknowledges it without storing it, so the
// publisher sees success both times. The stream's last sequence shows what was really stored.
TEST(NatsBusIntegration, PublishWithIdStoresARepeatOnce) {
  NatsPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  auto bus = peer.bus();
  ASSERT_TRUE(bus);
  const std::string stream(messaging::kSessionRunStream);
  const std::string subject = "org.1.session.s1.run.state";
  ASSERT_TRUE(bus->publish_with_id(bg, subject, std::string("a"), "run-1:9"));
  ASSERT_TRUE(bus->publish_with_id(bg, subject, std::string("a"), "run-1:9")) << "a repeat is acknowledged";
  EXPECT_EQ(peer.last_seq(stream), 1u);
  ASSERT_TRUE(bus->publish_with_id(bg, subject, std::string("b"), "run-1:10"));
  ASSERT_TRUE(bus->publish(bg, subject, std::string("c")));
  ASSERT_TRUE(bus->publish(bg, subject, std::string("c")));
  // One for the repeated id, one for the new id and two for the plain publishes. The last two
  // carry the same data but no id, and equal content alone does not make a repeat.
  EXPECT_EQ(peer.last_seq(stream), 4u) << "other ids and plain publishes are stored";
}

TEST(NatsBusIntegration, PullConsumers) {
  Logs logs;
  NatsPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  auto bus = peer.bus();
  ASSERT_TRUE(bus);

  // A handler error in the middle of a batch: that message comes back, the others are done.
  const std::string subject = "cp.events.node.pb";
  Got probes;
  {
    // This first subscriber exists to create the durable consumer. The probes show that it is
    // working before it ends.
    Running first([&](const Context& c) {
      return bus->subscribe_pull(c, kEvents, subject, "pb", [&](const Context&, std::string_view p) {
        probes.add(std::string(p));
        return Status{};
      });
    });
    ASSERT_TRUE(until([&] { (void)bus->publish(bg, subject, std::string("probe")); }, [&] { return probes.size() > 0; }));
    // A probe still on its way when this subscriber ends would wait out the ack timeout.
    ASSERT_EQ(peer.settled(kEvents, "pb", true), "acked");
  }
  // Published while nobody is subscribed. The consumer stays on the server, so these messages wait
  // there for the second subscriber under the same name.
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(bus->publish(bg, subject, i));
  Got calls;
  std::atomic<bool> failed{false};
  {
    Running second([&](const Context& c) {
      return bus->subscribe_pull(c, kEvents, subject, "pb", [&](const Context&, std::string_view p) -> Status {
        if (p == "\"probe\"") return {};
        calls.add(std::string(p));
        // exchange returns the old value, so just the first delivery of 2 fails and its redelivery
        // succeeds. A handler that always failed would keep the message coming back.
        if (p == "2" && !failed.exchange(true)) return platform::fail("not now");
        return {};
      });
    });
    // Three messages and one redelivery.
    ASSERT_TRUE(calls.wait_for(4));
    EXPECT_EQ(peer.settled(kEvents, "pb"), "acked");
  }
  auto got = calls.items();
  // The redelivered 2 may come before or after 3, so the order is taken out of the comparison.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "2", "3"}));
  EXPECT_EQ(logs.find(core::logs::Level::Warn, "Pull handler failed"),
            std::vector<std::string>{"Pull handler failed for subject 'cp.events.node.pb': not now"});
  // Looked up after the block above has ended the second subscription, because this line is
  // written when a subscription closes.
  EXPECT_EQ(logs.find(core::logs::Level::Info, "Unsubscribed from pull subject: ").back(),
            "Unsubscribed from pull subject: cp.events.node.pb (durable: pb)");

  // A durable that exists with another filter is used as it is.
  jsConsumerConfig cc;
  // Made directly through libnats, so that the bus finds a durable it did not create. A pull
  // consumer has its messages acknowledged one by one, hence the explicit policy.
  jsConsumerConfig_Init(&cc);
  cc.Durable = "other";
  cc.AckPolicy = js_AckExplicit;
  cc.FilterSubject = "cp.events.node.theirs";
  jsConsumerInfo* ci = nullptr;
  jsErrCode jerr{};
  ASSERT_EQ(js_AddConsumer(&ci, peer.js(), kEvents.c_str(), &cc, nullptr, &jerr), NATS_OK);
  jsConsumerInfo_Destroy(ci);
  Got theirs;
  // Asks for the subject "ours" under a name whose consumer filters on "theirs". Receiving a
  // message on "theirs" proves that the existing consumer was bound.
  Running bound([&](const Context& c) {
    return bus->subscribe_pull(c, kEvents, "cp.events.node.ours", "other", [&](const Context&, std::string_view p) {
      theirs.add(std::string(p));
      return Status{};
    });
  });
  ASSERT_TRUE(bus->publish(bg, "cp.events.node.theirs", 9));
  // If nothing arrives, the message shows what the subscription returned, as an early return is
  // the likely cause.
  EXPECT_TRUE(theirs.wait_for(1)) << outcome(bound.returned(0s).value_or(Status{}));
  ASSERT_EQ(js_GetConsumerInfo(&ci, peer.js(), kEvents.c_str(), "other", nullptr, &jerr), NATS_OK);
  // The bus must not have rewritten the filter, since the durable may serve someone else.
  EXPECT_STREQ(ci->Config->FilterSubject, "cp.events.node.theirs");
  jsConsumerInfo_Destroy(ci);
}

// Reply inboxes are reused, so answers to an earlier request can still arrive on an inbox that now
// serves another one. The bus must tell them apart by the reply subject.
TEST(NatsBusIntegration, LateAnswersNeverReachALaterRequest) {
  NatsPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  auto bus = peer.bus();
  ASSERT_TRUE(bus);
  // Two responders answer every request; a slow one answers after its requester gave up.
  Got probes;
  auto responder = [&](std::string tag) -> CoreHandler {
    // The tag is copied because the handler outlives the call that made it. Returning nullopt for
    // a probe sends no answer.
    return [&, tag](const Context&, std::string_view p) -> std::optional<std::string> {
      if (p == "probe") {
        probes.add(tag);
        return std::nullopt;
      }
      if (p.starts_with("slow")) std::this_thread::sleep_for(50ms);
      return std::string(p) + " from " + tag;
    };
  };
  Running one([&](const Context& c) { return bus->subscribe_core(c, "cp.node.twice.request", "", responder("one")); });
  // Neither subscription names a queue, so both receive each request and both answer. One answer
  // is therefore always surplus and arrives when its request may already be over.
  Running two([&](const Context& c) { return bus->subscribe_core(c, "cp.node.twice.request", "", responder("two")); });
  // Both responders have been heard once the first and the latest tag differ: "one", "one", "two"
  // ends the wait, two probes from "one" do not.
  ASSERT_TRUE(until([&] { (void)bus->publish_core(bg, "cp.node.twice.request", "probe"); },
                    [&] { return probes.size() >= 2 && probes.items()[0] != probes.items().back(); }));
  for (int i = 0; i < 20; ++i) {
    // Requests 4, 9, 14 and 19 are slow: their responders sleep 50 ms against a deadline of 20 ms,
    // so their answers fall into the requests that follow.
    const std::string ask = (i % 5 == 4 ? "slow" : "ask") + std::to_string(i);
    auto [ctx, cancel] = platform::with_timeout(bg, 20ms);
    auto r = bus->request_bytes(i % 5 == 4 ? ctx : bg, "cp.node.twice.request", ask);
    cancel();
    if (i % 5 == 4) {
      EXPECT_TRUE(r.error().is(platform::ErrDeadlineExceeded)) << outcome(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    // The text " from " after the request keeps ask1 from matching an answer to ask10.
    EXPECT_TRUE(r->starts_with(ask + " from ")) << *r;
  }
}

TEST(NatsBusIntegration, RequestWithoutAnObjectBodyIsSentAsItIs) {
  NatsPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  auto bus = peer.bus();
  ASSERT_TRUE(bus);
  const std::string subject = "org.1.worker.2.cmd.file";
  // The body is a string, not an object. The comparison with the stored bytes at the end shows
  // that the bus added nothing to it.
  auto value = platform::json::parse(R"({"id":"x","body":"text"})");
  auto [ctx, cancel] = platform::with_timeout(bg, 200ms);
  // The stream takes the message but nobody answers it, so the call runs into its 200 ms deadline.
  // That failure does not take the message back, which is why it can be read from the stream
  // below.
  auto r = bus->request(ctx, subject, *value);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(without_inbox(r.error().message()), "failed to receive reply on inbox _INBOX: context deadline exceeded");
  natsMsg* m = nullptr;
  jsErrCode jerr{};
  ASSERT_EQ(js_GetLastMsg(&m, peer.js(), "WORKER_CMD_STREAM", subject.c_str(), nullptr, &jerr), NATS_OK);
  EXPECT_EQ(std::string(natsMsg_GetData(m), natsMsg_GetDataLength(m)), R"({"id":"x","body":"text"})");
  natsMsg_Destroy(m);
}

// One subscription of each kind, plain, durable push and pull, is running when the bus closes. The
// pull loop needs the connection for its next fetch and ends by itself; the other two merely wait.
TEST(NatsBusIntegration, ClosingLeavesRunningSubscriptionsToTheirContext) {
  static constexpr const char* kNoReply =
      "Failed to respond on core subject 'cp.live.cl': nats: message does not have a reply";
  Logs logs;
  NatsPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  auto bus = peer.bus();
  ASSERT_TRUE(bus);
  Got probes;
  Running core([&](const Context& c) {
    return bus->subscribe_core(c, "cp.live.cl", "", [&](const Context&, std::string_view p) {
      probes.add("core:" + std::string(p));
      // An answer to a plain publish has nowhere to go.
      return std::optional<std::string>("answer");
    });
  });
  Running durable([&](const Context& c) {
    return bus->subscribe(c, "cp.events.node.cl", "cl", [&](const BusMessage&) { probes.add("durable"); });
  });
  Running pull([&](const Context& c) {
    return bus->subscribe_pull(c, kEvents, "cp.events.node.clp", "clp", [&](const Context&, std::string_view) {
      probes.add("pull");
      return Status{};
    });
  });
  // All three must be working before the close. The failed answer also has to be in the log by
  // then, because after the close it would not fail for want of a reply subject.
  ASSERT_TRUE(until(
      [&] {
        (void)bus->publish_core(bg, "cp.live.cl", "x");
        (void)bus->publish(bg, "cp.events.node.cl", 1);
        (void)bus->publish(bg, "cp.events.node.clp", 1);
      },
      [&] {
        auto items = probes.items();
        // The failed answer is logged after the handler has returned.
        return std::count(items.begin(), items.end(), "core:x") && std::count(items.begin(), items.end(), "durable") &&
               std::count(items.begin(), items.end(), "pull") && !logs.find(core::logs::Level::Warn, kNoReply).empty();
      }));

  ASSERT_TRUE(bus->close());
  // The pull loop's next fetch fails on the closed connection.
  auto pulled = pull.returned();
  ASSERT_TRUE(pulled);
  EXPECT_EQ(outcome(*pulled), "fetch from stream 'CONTROLPLANE_EVENT_STREAM' subject 'cp.events.node.clp': nats: connection closed");
  // The others wait for their contexts.
  EXPECT_FALSE(core.returned(20ms));
  EXPECT_EQ(outcome(core.stop()), "context canceled");
  EXPECT_EQ(outcome(durable.stop()), "context canceled");
  // Ending a subscription after the close cannot reach the connection any more. That shows as a
  // warning only; the status returned is still that of the context.
  EXPECT_EQ(logs.find(core::logs::Level::Warn, "Failed to unsubscribe from core subject"),
            std::vector<std::string>{"Failed to unsubscribe from core subject 'cp.live.cl': nats: connection closed"});
  EXPECT_EQ(logs.find(core::logs::Level::Warn, "Failed to unsubscribe from topic"),
            std::vector<std::string>{"Failed to unsubscribe from topic 'cp.events.node.cl': nats: connection closed"});
}

TEST(NatsBusIntegration, AnswersGoToTheirCallbacks) {
  NatsPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  auto bus = peer.bus();
  ASSERT_TRUE(bus);
  // Answers out of order: "slow" ones wait for the next request to be answered first.
  Got asked;
  // The reply object is handed to a thread, so the handler returns at once and a later request can
  // be answered before an earlier one.
  Running responder([&](const Context& c) {
    return bus->subscribe_core_replies(c, "cp.node.cb.request", "", [&](const Context&, std::string_view p,
                                                                         std::unique_ptr<CoreReply> reply) {
      asked.add(std::string(p));
      // Returning here drops the reply unsent, so the requester keeps waiting until its context
      // ends or the bus closes.
      if (p == "probe" || p == "silent" || p == "hold") return;
      std::thread([p = std::string(p), reply = std::move(reply)] {
        if (p.starts_with("slow")) std::this_thread::sleep_for(100ms);
        reply->send("re:" + p);
      }).detach();
    });
  });
  ASSERT_TRUE(until([&] { (void)bus->publish_core(bg, "cp.node.cb.request", "probe"); }, [&] { return asked.size() > 0; }));

  // The cases share one bus and run in table order. The last one closes it and must stay last.
  struct Case {
    const char* name;
    std::function<std::string()> call;
    const char* want;
  } cases[] = {
      {"answered", [&] { return request_then(*bus, bg, "cp.node.cb.request", "ask"); }, "re:ask"},
      {"answers side by side reach their own requests",
       [&] {
         std::string slow;
         std::thread t([&] { slow = request_then(*bus, bg, "cp.node.cb.request", "slow1"); });
         // Gives slow1 time to be sent first. Its answer takes 100 ms, so fast2 overtakes it while
         // both wait on the shared reply subscription.
         std::this_thread::sleep_for(20ms);
         std::string fast = request_then(*bus, bg, "cp.node.cb.request", "fast2");
         t.join();
         return slow + ", " + fast;
       },
       "re:slow1, re:fast2"},
      {"a late answer reaches no later request",
       [&] {
         auto [ctx, cancel] = platform::with_timeout(bg, 20ms);
         std::string first = request_then(*bus, ctx, "cp.node.cb.request", "slow3");
         cancel();
         // Waits past the moment the first one's answer comes.
         auto [later, stop] = platform::with_timeout(bg, 300ms);
         // slow3 gives up after 20 ms and is answered after about 100 ms, well within the 300 ms
         // of this request. If the late answer were matched wrongly, this call would return
         // "re:slow3" instead of its own timeout.
         std::string next = request_then(*bus, later, "cp.node.cb.request", "silent");
         stop();
         return first + ", " + next;
       },
       "failed to receive reply on inbox _INBOX for subject 'cp.node.cb.request': context deadline exceeded, "
       "failed to receive reply on inbox _INBOX for subject 'cp.node.cb.request': context deadline exceeded"},
      {"nobody listening", [&] { return request_then(*bus, bg, "cp.node.cbnobody.request", "ask"); },
       "no responders for subject 'cp.node.cbnobody.request': nats: no responders available for request"},
      {"the bus closes while a request waits; later sends fail at once",
       [&] {
         std::string waiting;
         std::thread t([&] { waiting = request_then(*bus, bg, "cp.node.cb.request", "hold"); });
         (void)until([] {}, [&] {
           // The close may only come once the responder has seen the request; otherwise the send
           // itself could fail and the waiting path would not be tested.
           auto items = asked.items();
           return std::count(items.begin(), items.end(), "hold") > 0;
         });
         (void)bus->close();
         t.join();
         // The first text comes from the callback, which the close must still call. The second
         // starts with "send: " because the bus refused the request and returned the error
         // directly.
         return waiting + "; " + request_then(*bus, bg, "cp.node.cb.request", "ask");
       },
       "failed to receive reply on inbox _INBOX for subject 'cp.node.cb.request': nats: connection closed; send: NATS "
       "client is closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.want);
  }
}

TEST(NatsBusIntegration, WaitsEndWithTheContext) {
  NatsPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  auto bus = peer.bus();
  ASSERT_TRUE(bus);
  // A responder that never answers.
  Got asked;
  // A listener is needed although it never answers: without one the server reports at once that
  // there are no responders, and no call would wait long enough to be cancelled.
  Running silent([&](const Context& c) {
    return bus->subscribe_core(c, "cp.node.silent.request", "", [&](const Context&, std::string_view) {
      asked.add("x");
      return std::optional<std::string>();
    });
  });
  ASSERT_TRUE(until([&] { (void)bus->publish_core(bg, "cp.node.silent.request", "probe"); }, [&] { return asked.size() > 0; }));
  struct Case {
    const char* name;
    std::function<std::string(const Context&)> call;
    const char* want;
  } cases[] = {
      {"request_bytes", [&](const Context& c) { return outcome(bus->request_bytes(c, "cp.node.silent.request", "x")); },
       "failed to receive reply on inbox _INBOX for subject 'cp.node.silent.request': context canceled"},
      {"send_request_then", [&](const Context& c) { return request_then(*bus, c, "cp.node.silent.request", "x"); },
       "failed to receive reply on inbox _INBOX for subject 'cp.node.silent.request': context canceled"},
      {"request_reply", [&](const Context& c) { return outcome(bus->request_reply(c, "cp.node.silent.request", 1)); },
       "failed to receive reply on inbox _INBOX for subject cp.node.silent.request: context canceled"},
      {"request", [&](const Context& c) { return outcome(bus->request(c, "org.1.worker.1.cmd.file", 1)); },
       "failed to receive reply on inbox _INBOX: context canceled"},
      {"subscribe_pull", [&](const Context& c) {
         return outcome(bus->subscribe_pull(c, kEvents, "cp.events.node.w", "w", [](const Context&, std::string_view) { return Status{}; }));
       },
       "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = platform::with_cancel(bg);
    // Started before the call, which blocks this thread until the cancellation arrives.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    const auto start = Clock::now();
    EXPECT_EQ(without_inbox(c.call(ctx)), c.want);
    // Far below the waits the calls have of their own (none, or a 1 s fetch).
    EXPECT_LT(Clock::now() - start, 900ms);
    canceller.join();
  }
}

}  // namespace
}  // namespace malvoss::infra::mq

namespace malvoss::infra::mq {
namespace {

// Gives "none" while the consumer does not exist and an empty text when it has no deliver group,
// so callers can poll it until the consumer appears.
std::string deliver_group(const NatsPeer& peer, const std::string& consumer) {
  jsConsumerInfo* ci = nullptr;
  jsErrCode jerr{};
  if (js_GetConsumerInfo(&ci, peer.js(), kEvents.c_str(), consumer.c_str(), nullptr, &jerr) != NATS_OK) return "none";
  std::string g = ci->Config->DeliverGroup ? ci->Config->DeliverGroup : "";
  jsConsumerInfo_Destroy(ci);
  return g;
}

// Several server processes run one projector each on the same durable consumer.
TEST(NatsBusIntegration, ProcessesShareADurableConsumer) {
  NatsPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  {
    const std::string consumer = "shared";
    const std::string subject = "cp.events.node." + consumer;
    // Two buses with a connection each stand in for two server processes.
    auto a = peer.bus();
    auto b = peer.bus();
    ASSERT_TRUE(a && b);
    std::mutex mu;
    std::map<std::string, int> seen;
    std::array<int, 2> per_bus{};
    auto handler = [&](int who) {
      return [&, who](const BusMessage& m) {
        auto d = new_manual_delivery(m);
        // The two subscriptions call their handlers independently, so the shared counters need the
        // lock.
        std::lock_guard lk(mu);
        ++seen[m.data];
        ++per_bus[who];
        (void)d->ack();
      };
    };
    Running ra([&](const Context& c) { return a->subscribe_manual_durable(c, subject, consumer, handler(0)); });
    // The second subscriber starts only after the consumer exists with its own name as deliver
    // group. It therefore always joins an existing consumer and does not compete to create it.
    ASSERT_TRUE(until([] {}, [&] { return deliver_group(peer, consumer) == consumer; }));
    Running rb([&](const Context& c) { return b->subscribe_manual_durable(c, subject, consumer, handler(1)); });
    // A subscription returns early only when it fails, so still running after 300 ms means it was
    // accepted. A push consumer without a deliver group would not take a second subscriber.
    EXPECT_FALSE(rb.returned(300ms)) << "the second process could not bind the consumer";
    constexpr int kMessages = 40;
    for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(a->publish(bg, subject, i));
    EXPECT_EQ(peer.settled(kEvents, consumer, true), "acked");
    std::lock_guard lk(mu);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kMessages));
    for (const auto& [data, n] : seen) EXPECT_EQ(n, 1) << data;
    // The server shares the messages out as it likes, so no even split is expected. Together with
    // the count of one per message, this shows that the second bus took part and did not receive
    // copies.
    EXPECT_GT(per_bus[1], 0);
  }
}

}  // namespace
}  // namespace malvoss::infra::mq
