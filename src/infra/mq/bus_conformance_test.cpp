// One table of what each bus does for each operation, run against the in-process bus
// (BusConformance) and against a real nats-server with JetStream (BusConformanceIntegration).
// A row's outcome is text; a bus for which a row holds nullopt does not offer the operation.
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "infra/mq/bus.hpp"
#include "infra/mq/local/bus.hpp"
#include "infra/mq/nats_bus.hpp"
#include "infra/mq/nats_test_support.hpp"
#include "infra/mq/test_support.hpp"
#include "messaging/streams.hpp"
#include "platform/async/sync.hpp"
#include "platform/json/json.hpp"

namespace malvoss::infra::mq {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Status;
using testing::Got;
using testing::outcome;
using testing::Running;
using testing::until;
using testing::without_inbox;

// Root context with no cancel and no deadline. A call given it has to end by itself, so rows that
// expect a silent peer wrap it in a timeout or cancel first.
const Context bg = Context::background();
const std::string kEvents(messaging::kControlPlaneEventStream);

// One bus under test, seen through the interfaces both buses serve.
struct Harness {
  // Selects the expected column in run_table. Rows also read it to decide how many deliveries to
  // wait for, since the two buses hand on different numbers of messages.
  bool nats = false;
  // The pointers are borrowed. The test that fills the harness keeps the bus, and for NATS the
  // peer, alive until the table has run.
  EventBus* events = nullptr;
  BytesSubscriber* bytes = nullptr;
  CorePublisher* core_pub = nullptr;
  CoreSubscriber* core_sub = nullptr;
  CoreRequesterBytes* req_bytes = nullptr;
  PullSubscriber* pull = nullptr;
  CoreRequester* req_reply = nullptr;  // the in-process bus has none
  std::function<Status()> close;
  testing::NatsPeer* peer = nullptr;  // NATS only

  // Without a peer there is no server to ask for a sequence, so the in-process bus reports 0.
  std::uint64_t last_seq(const std::string& stream) const { return peer ? peer->last_seq(stream) : 0; }
  // The in-process bus has no consumer state to look up. Its "-" goes into the outcome text, so
  // one row body serves both columns.
  std::string settled(const std::string& stream, const std::string& consumer) const {
    return peer ? peer->settled(stream, consumer) : "-";
  }
};

// Space-separated inside brackets: {"1", "2"} gives "[1 2]" and an empty list gives "[]", so
// having received nothing is still visible in an outcome.
std::string join(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

// For rows where several handlers record independently and arrival order is not part of the
// contract. It takes its own copy, so the caller's list keeps its order.
std::string sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return join(items);
}

// The items are fetched once into a local, so that both iterators passed to find belong to the
// same vector.
bool has(const Got& g, const std::string& item) {
  auto items = g.items();
  return std::find(items.begin(), items.end(), item) != items.end();
}

// Stream handlers that keep payloads and count probes apart.
constexpr std::string_view kProbe = "\"probe\"";
// Both Got objects are captured by reference and must outlive the subscription. Probes go to their
// own list because their number varies from run to run, which would upset both wait_for counts and
// expected payloads.
MessageHandler keep(Got& got, Got& probes, std::string tag = "") {
  return [&got, &probes, tag](const BusMessage& m) {
    // Stream publishes carry JSON, so the string probe arrives with its quotes, unlike the bare
    // "probe" that rows send through publish_core.
    if (m.data == kProbe) return probes.add(tag);
    got.add(m.data);
  };
}
BytesHandler keep_bytes(Got& got, Got& probes, std::string tag) {
  return [&got, &probes, tag](const Context&, std::string_view p) -> Status {
    if (p == kProbe) {
      probes.add(tag);
      return {};
    }
    // With tag "pull" a payload 1 is recorded as "pull:1"; with an empty tag it stays "1".
    got.add(tag.empty() ? std::string(p) : tag + ":" + std::string(p));
    return {};
  };
}

// Publishes stream probes until every tag has seen one.
void probe_stream(Harness& h, const std::string& subject, const Got& probes, std::vector<std::string> tags) {
  // A subscription that takes only new messages misses whatever is published before it is in
  // place, so the probe is repeated until each tag has reported. ASSERT_TRUE returns from this
  // helper only: after a failure the row still runs on and its outcome is compared too.
  ASSERT_TRUE(until([&] { (void)h.events->publish(bg, subject, std::string("probe")); },
                    [&] { return std::all_of(tags.begin(), tags.end(), [&](const auto& t) { return has(probes, t); }); }));
}

struct Row {
  const char* operation;
  // t is the table prefix plus the row's index, such as "r4". Rows build subjects and durable
  // names from it, which keeps them clear of messages that other rows left in the shared stream.
  std::function<std::string(Harness&, const std::string& t)> run;
  std::optional<std::string> nats;
  std::optional<std::string> local;
};

// Several expected texts contain the row's index, for example 'nostream.r1' for the second row.
// Inserting, removing or moving a row shifts the indices after it, and those texts must change
// with it.
std::vector<Row> rows() {
  return {
      {"publish reaches bytes subscribers and one pull member",
       [](Harness& h, const std::string& t) {
         // Declared before the Running objects, and so destroyed after them: the handlers hold
         // references to both lists. The other rows keep the same order.
         Got got, probes;
         const auto subject = "cp.events.node." + t;
         Running bytes([&](const Context& c) { return h.bytes->subscribe_bytes(c, subject, 0, keep_bytes(got, probes, "bytes")); });
         Running pull([&](const Context& c) { return h.pull->subscribe_pull(c, kEvents, subject, t, keep_bytes(got, probes, "pull")); });
         probe_stream(h, subject, probes, {"bytes", "pull"});
         if (auto st = h.events->publish(bg, subject, 1); !st) return st.error().message();
         // One publish is expected twice, once through each kind of subscription. They deliver
         // independently, hence the sorted result.
         got.wait_for(2);
         return sorted(got.items());
       },
       "[bytes:1 pull:1]", "[bytes:1 pull:1]"},

      {"publish on a subject no stream covers",
       [](Harness& h, const std::string& t) { return outcome(h.events->publish(bg, "nostream." + t, 1)); },
       "failed to publish message to topic 'nostream.r1': nats: no response from stream", "ok"},

      {"publish of a value without a JSON form",
       [](Harness& h, const std::string& t) {
         // NaN has no JSON representation, so the publish fails while marshalling. The in-process
         // text names the subject, the NATS text does not.
         return outcome(h.events->publish(bg, "cp.events.node." + t, std::numeric_limits<double>::quiet_NaN()));
       },
       "failed to marshal message: json: unsupported value: NaN",
       "local: marshal cp.events.node.r2: json: unsupported value: NaN"},

      {"request on a stream subject, answered at body.reply_to",
       [](Harness& h, const std::string& t) {
         const auto subject = "org.1.worker." + t + ".cmd.file";
         // The responder reads the stored request and answers with a plain publish.
         Running responder([&](const Context& c) {
           // An empty consumer name replays stored messages first, so on NATS the request is
           // answered even if it is stored before this subscription is up. No probing is needed.
           return h.events->subscribe(c, subject, "", [&](const BusMessage& m) {
             auto v = platform::json::parse(m.data);
             // The request built below has only x in its body. The reply_to read here is put there
             // by request() itself, and the answer goes to it as a plain core publish.
             const auto& body = v->as_object().at("body").as_object();
             std::string answer = "pong:" + std::string(body.at("x").as_string());
             (void)h.core_pub->publish_core(bg, std::string(body.at("reply_to").as_string()), answer);
           });
         });
         auto req = platform::json::parse(R"({"id":"1","type":"worker.command","body":{"x":"hi"}})");
         auto [ctx, cancel] = platform::with_timeout(bg, testing::kPatience);
         auto reply = h.events->request(ctx, subject, *req);
         cancel();
         return reply ? "reply " + reply->data : reply.error().message();
       },
       "reply pong:hi", "local: JetStream request is not supported; use RequestBytes"},

      {"subscribe without consumer: ordered, stored messages first",
       [](Harness& h, const std::string& t) {
         const auto subject = "cp.events.node." + t;
         for (int i = 1; i <= 2; ++i) (void)h.events->publish(bg, subject, i);
         Got got, probes;
         Running sub([&](const Context& c) { return h.events->subscribe(c, subject, "", keep(got, probes)); });
         // In process the messages published before the subscription are not delivered, so there
         // is nothing to wait for and the expected list is empty.
         if (h.nats) got.wait_for(2);
         // stop() yields what the subscribe call returned, which shows that ending its context
         // comes back as "context canceled" on both buses.
         return join(got.items()) + " " + outcome(sub.stop());
       },
       "[1 2] context canceled", "[] context canceled"},

      {"subscribe with consumer: durable, acknowledged, resumed",
       [](Harness& h, const std::string& t) {
         const auto subject = "cp.events.node." + t;
         (void)h.events->publish(bg, subject, 1);
         Got first, second, probes;
         {
           Running sub([&](const Context& c) { return h.events->subscribe(c, subject, t, keep(first, probes)); });
           if (h.nats) first.wait_for(1);
         }
         (void)h.events->publish(bg, subject, 2);
         // Same durable name t as before. Message 1 was acknowledged under it, so the second
         // subscription resumes at 2; a fresh consumer would see 1 again.
         Running sub([&](const Context& c) { return h.events->subscribe(c, subject, t, keep(second, probes)); });
         if (h.nats) second.wait_for(1);
         return join(first.items()) + " " + join(second.items()) + " " + h.settled(kEvents, t);
       },
       "[1] [2] acked", "[] [] -"},

      {"subscribe_manual_durable: the handler settles",
       [](Harness& h, const std::string& t) {
         const auto subject = "cp.events.node." + t;
         (void)h.events->publish(bg, subject, 1);
         Got got;
         Running sub([&](const Context& c) {
           return h.events->subscribe_manual_durable(c, subject, t, [&](const BusMessage& m) {
             // Acknowledging is left to the handler here, and the result of ack() is recorded
             // beside the payload: "1 ok". settled() then confirms it from the server's side.
             got.add(m.data + " " + outcome(new_manual_delivery(m)->ack()));
           });
         });
         if (h.nats) got.wait_for(1);
         return join(got.items()) + " " + h.settled(kEvents, t);
       },
       "[1 ok] acked", "[] -"},

      {"subscribe_from a stream sequence",
       [](Harness& h, const std::string& t) {
         const auto subject = "cp.events.node." + t;
         for (int i = 1; i <= 3; ++i) (void)h.events->publish(bg, subject, i);
         // With three messages just stored, last - 1 is the sequence of the second: if the last is
         // 12, from is 11 and 2 and 3 are delivered. The cast comes before the subtraction because
         // the in-process last_seq is 0, which gives -1 instead of wrapping round.
         const auto from = static_cast<std::int64_t>(h.last_seq(kEvents)) - 1;
         Got got, probes;
         Running sub([&](const Context& c) { return h.events->subscribe_from(c, subject, from, keep(got, probes)); });
         if (h.nats) got.wait_for(2);
         return join(got.items()) + " " + outcome(sub.stop());
       },
       "[2 3] context canceled", "[] context canceled"},

      {"subscribe_from 0 and -5: new messages only",
       [](Harness& h, const std::string& t) {
         // Stored before either subscription exists. It must show up in neither list, which is
         // what "new messages only" means for 0 and for a negative start.
         const auto subject = "cp.events.node." + t;
         (void)h.events->publish(bg, subject, 1);
         Got zero, negative, probes;
         Running a([&](const Context& c) { return h.events->subscribe_from(c, subject, 0, keep(zero, probes, "zero")); });
         Running b([&](const Context& c) { return h.events->subscribe_from(c, subject, -5, keep(negative, probes, "neg")); });
         // In process these handlers receive nothing, so a probe would never be seen and the
         // helper would fail. On NATS both must be live before 2 is published, or they could miss
         // it.
         if (h.nats) probe_stream(h, subject, probes, {"zero", "neg"});
         (void)h.events->publish(bg, subject, 2);
         if (h.nats) {
           zero.wait_for(1);
           negative.wait_for(1);
         }
         return join(zero.items()) + " " + join(negative.items());
       },
       "[2] [2]", "[] []"},

      {"subscribe_bytes from sequence 1",
       [](Harness& h, const std::string& t) {
         const auto subject = "cp.events.node." + t;
         (void)h.events->publish(bg, subject, 1);
         Got got, probes;
         Running sub([&](const Context& c) { return h.bytes->subscribe_bytes(c, subject, 1, keep_bytes(got, probes, "")); });
         // Sequence 1 replays on NATS but not in process, so the probe is what makes sure the
         // in-process subscription is there to receive 2.
         probe_stream(h, subject, probes, {""});
         (void)h.events->publish(bg, subject, 2);
         // NATS delivers the stored 1 and the new 2; the in-process bus delivers only the 2
         // published while the subscription is up.
         got.wait_for(h.nats ? 2 : 1);
         return join(got.items());
       },
       "[1 2]", "[2]"},

      {"subscribe_pull: the members of one durable share the messages",
       [](Harness& h, const std::string& t) {
         const auto subject = "cp.events.node." + t;
         Got got, probes;
         Running a([&](const Context& c) { return h.pull->subscribe_pull(c, kEvents, subject, t, keep_bytes(got, probes, "a")); });
         Running b([&](const Context& c) { return h.pull->subscribe_pull(c, kEvents, subject, t, keep_bytes(got, probes, "b")); });
         // Each probe goes to one member of the durable, so they are repeated until both members
         // have taken one. Only then is the sharing of the four messages a test of two live
         // members.
         probe_stream(h, subject, probes, {"a", "b"});
         for (int i = 1; i <= 4; ++i) (void)h.events->publish(bg, subject, i);
         got.wait_for(4);
         std::vector<std::string> payloads;
         // Cuts the one-letter tag and its colon, "a:3" to "3". Which member got which message is
         // not fixed, only that each payload arrives once in total.
         for (const auto& s : got.items()) payloads.push_back(s.substr(2));
         return sorted(payloads) + " " + h.settled(kEvents, t);
       },
       "[1 2 3 4] acked", "[1 2 3 4] -"},

      {"publish_core reaches every plain subscriber and queue members",
       [](Harness& h, const std::string& t) {
         const auto subject = "cp.live." + t;
         Got got, probes;
         auto member = [&](std::string tag) -> CoreHandler {
           return [&, tag](const Context&, std::string_view p) -> std::optional<std::string> {
             (p == "probe" ? probes : got).add(tag);
             return std::nullopt;
           };
         };
         Running p1([&](const Context& c) { return h.core_sub->subscribe_core(c, subject, "", member("plain")); });
         Running p2([&](const Context& c) { return h.core_sub->subscribe_core(c, subject, "", member("plain2")); });
         Running q1([&](const Context& c) { return h.core_sub->subscribe_core(c, subject, "q", member("queue")); });
         Running q2([&](const Context& c) { return h.core_sub->subscribe_core(c, subject, "q", member("queue2")); });
         // Each plain subscriber and each queue member has to have seen a probe. On NATS a probe
         // reaches one member of "q" at a time, so this can take several rounds. EXPECT is used
         // because ASSERT contains a bare return, which does not compile in a lambda returning a
         // string.
         EXPECT_TRUE(until([&] { (void)h.core_pub->publish_core(bg, subject, "probe"); }, [&] {
           return has(probes, "plain") && has(probes, "plain2") && has(probes, "queue") && has(probes, "queue2");
         }));
         (void)h.core_pub->publish_core(bg, subject, "hi");
         // NATS gives the message to both plain subscribers and to one member of "q", making 3.
         // The in-process bus gives it to both queue members as well, making 4.
         got.wait_for(h.nats ? 3 : 4);
         int plain = 0, queue = 0;
         // The prefix test also covers "plain2", and everything else counts as queue.
         for (const auto& s : got.items()) (s.starts_with("plain") ? plain : queue)++;
         return "plain=" + std::to_string(plain) + " queue=" + std::to_string(queue);
       },
       "plain=2 queue=1", "plain=2 queue=2"},

      {"subscribe_core answers: present, empty, absent",
       [](Harness& h, const std::string& t) {
         Got probes;
         auto responder = [&](std::string tag, std::optional<std::string> answer) -> CoreHandler {
           // An empty string and nullopt are different answers: the first is a reply with no
           // bytes, shown as "[]", the second sends no reply at all.
           return [&, tag, answer](const Context&, std::string_view p) -> std::optional<std::string> {
             if (p == "probe") {
               probes.add(tag);
               return std::nullopt;
             }
             return answer;
           };
         };
         const std::string base = "cp.node." + t;
         Running a([&](const Context& c) { return h.core_sub->subscribe_core(c, base + ".a", "", responder("a", "pong")); });
         Running b([&](const Context& c) { return h.core_sub->subscribe_core(c, base + ".b", "", responder("b", "")); });
         Running n([&](const Context& c) { return h.core_sub->subscribe_core(c, base + ".n", "", responder("n", std::nullopt)); });
         EXPECT_TRUE(until(
             [&] {
               for (const char* s : {".a", ".b", ".n"}) (void)h.core_pub->publish_core(bg, base + s, "probe");
             },
             [&] { return has(probes, "a") && has(probes, "b") && has(probes, "n"); }));
         std::string out;
         for (const char* s : {".a", ".b", ".n"}) {
           // A new deadline for each request. On NATS the unanswered ".n" uses up its 200 ms and
           // must not eat into another's time; in process it fails with no responders instead.
           auto [ctx, cancel] = platform::with_timeout(bg, 200ms);
           auto r = h.req_bytes->request_bytes(ctx, base + s, "ask");
           cancel();
           // The inbox name in the error differs per request, so it is reduced to a bare _INBOX
           // before comparing.
           out += r ? "[" + *r + "] " : without_inbox(r.error().message());
         }
         return out;
       },
       "[pong] [] failed to receive reply on inbox _INBOX for subject 'cp.node.r12.n': context deadline exceeded",
       "[pong] [] local: request cp.node.r12.n: nats: no responders available for request"},

      {"request_bytes with nobody listening",
       [](Harness& h, const std::string& t) {
         // The context has no deadline, so the row can only finish if the bus itself reports that
         // nobody listens.
         auto r = h.req_bytes->request_bytes(bg, "cp.node." + t + ".request", "ask");
         if (r) return std::string("answered");
         // Checks that the sentinel can be found in the wrapped error, since callers may test for
         // it instead of reading the text.
         return r.error().message() + (is(r.error(), ErrNoResponders) ? " (ErrNoResponders)" : "");
       },
       "no responders for subject 'cp.node.r13.request': nats: no responders available for request (ErrNoResponders)",
       "local: request cp.node.r13.request: nats: no responders available for request (ErrNoResponders)"},

      {"request_reply with and without a responder",
       [](Harness& h, const std::string& t) {
         const auto subject = "cp.node." + t + ".request";
         Got probes;
         Running responder([&](const Context& c) {
           return h.core_sub->subscribe_core(c, subject, "", [&](const Context&, std::string_view p) {
             probes.add(std::string(p));
             // Turns the request 7 into {"ok":7}. The probes are "0", valid JSON as well, and
             // their answers go nowhere because a plain publish has no reply address.
             return std::optional<std::string>("{\"ok\":" + std::string(p) + "}");
           });
         });
         EXPECT_TRUE(until([&] { (void)h.core_pub->publish_core(bg, subject, "0"); }, [&] { return probes.size() > 0; }));
         auto r = h.req_reply->request_reply(bg, subject, 7);
         std::string out = r ? "reply " + r->data : r.error().message();
         // Nothing subscribes to the longer subject. The error must still match ErrNoResponders
         // after being wrapped in the inbox text.
         auto none = h.req_reply->request_reply(bg, subject + ".nobody", 7);
         out += none ? std::string("; answered") : "; " + without_inbox(none.error().message());
         if (!none && is(none.error(), ErrNoResponders)) out += " (ErrNoResponders)";
         return out;
       },
       "reply {\"ok\":7}; failed to receive reply on inbox _INBOX for subject cp.node.r14.request.nobody: nats: no "
       "responders available for request (ErrNoResponders)",
       std::nullopt},

      {"request_bytes of a 43 MiB forwarded upload; 65 MiB is above the server's limit",
       [](Harness& h, const std::string& t) {
         const auto subject = "cp.node." + t + ".request";
         Got probes;
         Running echo([&](const Context& c) {
           return h.core_sub->subscribe_core(c, subject, "", [&](const Context&, std::string_view p) {
             if (p == "probe") probes.add("echo");
             // Echoing the whole payload makes the reply as large as the request, so both
             // directions are exercised by a single call.
             return std::optional<std::string>(p);
           });
         });
         EXPECT_TRUE(until([&] { (void)h.core_pub->publish_core(bg, subject, "probe"); }, [&] { return probes.size() > 0; }));
         auto size = [&](std::size_t n) {
           auto r = h.req_bytes->request_bytes(bg, subject, std::string(n, 'x'));
           return r ? std::to_string(r->size()) : r.error().message();
         };
         // 43 << 20 is 45088768 bytes and 65 << 20 is 68157440. NATS refuses the second before
         // sending; the in-process bus has no such limit and echoes both.
         return size(43 << 20) + "; " + size(65 << 20);
       },
       "45088768; failed to send request to subject 'cp.node.r15.request': nats: maximum payload exceeded",
       "45088768; 68157440"},

      {"subscriptions whose ctx has already ended",
       [](Harness& h, const std::string& t) {
         auto [ctx, cancel] = platform::with_cancel(bg);
         // Cancelled before either subscribe call. Both must return at once, as nothing else would
         // end them.
         cancel();
         auto core = h.core_sub->subscribe_core(ctx, "cp.live." + t, "",
                                                [](const Context&, std::string_view) { return std::optional<std::string>(); });
         auto stream = h.events->subscribe(ctx, "cp.events.node." + t, "", [](const BusMessage&) {});
         return outcome(core) + "; " + outcome(stream);
       },
       "context canceled; failed to subscribe to topic 'cp.events.node.r16': context canceled",
       "context canceled; context canceled"},

      {"send_request_bytes: sent by the call on NATS, by wait() in process; answered by wait()",
       [](Harness& h, const std::string& t) {
         const auto subject = "cp.node." + t + ".request";
         Got asked;
         Running responder([&](const Context& c) {
           return h.core_sub->subscribe_core(c, subject, "", [&](const Context&, std::string_view p) {
             asked.add(std::string(p));
             return std::optional<std::string>("re:" + std::string(p));
           });
         });
         // The responder records every request in the same list, so the probe shows that it is
         // live and "ask" later shows that the request went out.
         EXPECT_TRUE(until([&] { (void)h.core_pub->publish_core(bg, subject, "probe"); },
                           [&] { return has(asked, "probe"); }));
         auto sent = h.req_bytes->send_request_bytes(bg, subject, "ask");
         if (!sent) return sent.error().message();
         // The in-process bus runs the responder on the sender's thread: had it sent, it shows now.
         const bool out = h.nats ? until([] {}, [&] { return has(asked, "ask"); }) : has(asked, "ask");
         auto r = (*sent)->wait(bg);
         std::string s = std::string(out ? "sent" : "not sent") + "; " + (r ? *r : r.error().message());
         auto none = h.req_bytes->send_request_bytes(bg, subject + ".nobody", "ask");
         if (!none) return s + "; send: " + none.error().message();
         auto nr = (*none)->wait(bg);
         // A missing responder shows up in wait() and not in the send, so the send has to succeed
         // on both buses.
         return s + (nr ? "; answered" : is(nr.error(), ErrNoResponders) ? "; ErrNoResponders" : "; " + nr.error().message());
       },
       "sent; re:ask; ErrNoResponders", "not sent; re:ask; ErrNoResponders"},

      {"send_publish: a page sent before its acknowledgements are awaited is stored in send order",
       [](Harness& h, const std::string& t) {
         Got got, probes;
         const auto subject = "cp.events.node." + t;
         // Sequence 0 means new messages only, hence the probe before the page is sent.
         Running bytes([&](const Context& c) { return h.bytes->subscribe_bytes(c, subject, 0, keep_bytes(got, probes, "")); });
         probe_stream(h, subject, probes, {""});
         // Keeps the pending publishes alive until they are awaited. All three are sent before the
         // first wait, so the order [1 2 3] comes from the sends and not from acknowledgements in
         // between.
         std::vector<std::unique_ptr<PendingPublish>> page;
         for (int v : {1, 2, 3}) {
           auto sent = h.events->send_publish(bg, subject, v);
           if (!sent) return sent.error().message();
           page.push_back(std::move(*sent));
         }
         std::string s;
         for (auto& p : page) s += outcome(p->wait(bg)) + "; ";
         got.wait_for(3);
         auto stray = h.events->send_publish(bg, "nostream." + t, 1);
         // Whether the missing stream is reported by the send or by the wait, the same text
         // results. The in-process bus has no streams to miss and answers ok.
         return s + join(got.items()) + "; " + (stray ? outcome((*stray)->wait(bg)) : stray.error().message());
       },
       "ok; ok; ok; [1 2 3]; failed to publish message to topic 'nostream.r18': nats: no response from stream",
       "ok; ok; ok; [1 2 3]; ok"},

      // Last: the bus is closed afterwards.
      {"subscribe_core's ready: what is sent right after it is answered, no probing",
       [](Harness& h, const std::string& t) {
         const auto subject = "cp.node." + t + ".request";
         platform::Signal ready;
         Running responder([&](const Context& c) {
           return h.core_sub->subscribe_core(
               c, subject, "", [](const Context&, std::string_view p) { return std::optional<std::string>(std::string(p)); },
               [&] { ready.fire(); });
         });
         // Bounds the wait, so a bus that does not call ready fails the row instead of hanging it.
         auto [wctx, cancel] = platform::with_timeout(bg, 10s);
         if (!ready.wait(wctx)) return std::string("never ready");
         auto r = h.req_bytes->request_bytes(bg, subject, "first");
         return r ? "answered " + *r : r.error().message();
       },
       "answered first", "answered first"},

      {"subscribe_core_detached: delivers from ready until its ctx ends, then ends once; an ended ctx",
       [](Harness& h, const std::string& t) {
         const auto subject = "cp.live." + t;
         Got got, said;
         auto keep = [&](const Context&, std::string_view p) {
           got.add(std::string(p));
           return std::optional<std::string>();
         };
         auto [ctx, cancel] = platform::with_cancel(bg);
         // No Running object owns this subscription: the call returns and the callbacks tell its
         // state. The handler and callbacks refer to locals of this row, so the row waits for
         // "ended" before it goes on.
         h.core_sub->subscribe_core_detached(ctx, subject, "", keep, [&] { said.add("ready"); }, [&] { said.add("ended"); });
         if (!said.wait_for(1)) return std::string("never ready");
         (void)h.core_pub->publish_core(bg, subject, "a");
         got.wait_for(1);
         cancel();
         said.wait_for(2);
         (void)h.core_pub->publish_core(bg, subject, "b");
         // A delivery that must not happen cannot be waited for. The pause gives "b" time to
         // appear in the list if the subscription were still active.
         std::this_thread::sleep_for(100ms);
         Got late;
         // ctx has already ended, yet both callbacks are expected, in the same order and once
         // each, so code waiting on either one is released.
         h.core_sub->subscribe_core_detached(ctx, subject, "", keep, [&] { late.add("ready"); }, [&] { late.add("ended"); });
         late.wait_for(2);
         return join(got.items()) + " " + join(said.items()) + " " + join(late.items());
       },
       "[a] [ready ended] [ready ended]", "[a] [ready ended] [ready ended]"},

      {"close, twice, then every operation",
       [](Harness& h, const std::string& t) {
         // An already ended context for the subscriptions below. The in-process bus still accepts
         // them after close, and with a live context they would block.
         auto [done, cancel] = platform::with_cancel(bg);
         cancel();
         std::vector<std::string> out;
         out.push_back(outcome(h.close()));
         // Closing a second time must also report ok.
         out.push_back(outcome(h.close()));
         out.push_back(outcome(h.events->publish(bg, "cp.events.node." + t, 1)));
         out.push_back(outcome(h.core_pub->publish_core(bg, "cp.live." + t, "x")));
         out.push_back(outcome(h.req_bytes->request_bytes(bg, "cp.live." + t, "x")));
         out.push_back(outcome(h.core_sub->subscribe_core(done, "cp.live." + t, "",
                                                          [](const Context&, std::string_view) { return std::nullopt; })));
         out.push_back(outcome(h.pull->subscribe_pull(done, kEvents, "cp.events.node." + t, t,
                                                      [](const Context&, std::string_view) { return Status{}; })));
         std::string s;
         for (const auto& o : out) s += (s.empty() ? "" : "; ") + o;
         return s;
       },
       "ok; ok; NATS client is closed; NATS client is closed; NATS client is closed; NATS client is closed; NATS client "
       "is closed",
       "ok; ok; ok; ok; local: request cp.live.r21: nats: no responders available for request; context canceled; "
       "context canceled"},
  };
}

// Subscriptions whose handler answers through a reply handle, now or later.
std::vector<Row> reply_rows() {
  return {
      {"subscribe_core_replies: answered later from another thread, dropped unanswered, held past the request",
       [](Harness& h, const std::string& t) {
         Got probes;
         // Guards answerers and held, which the handlers of three subscriptions change and the row
         // itself reads at the end.
         std::mutex mu;
         // A jthread joins when destroyed. The vector is declared before subs, so it is destroyed
         // after the subscriptions that add to it.
         std::vector<std::jthread> answerers;
         std::vector<std::unique_ptr<CoreReply>> held;
         auto handler = [&](std::string tag) -> CoreReplyHandler {
           return [&, tag](const Context&, std::string_view p, std::unique_ptr<CoreReply> reply) {
             if (p == "probe") {
               probes.add(tag);
               reply->send("nobody asked");
               return;
             }
             std::lock_guard lk(mu);
             // "late" moves the handle to another thread and answers there, after the handler may
             // have returned. "held" stores it. "drop" matches neither branch, so its handle is
             // destroyed unanswered when the handler ends.
             if (tag == "late")
               answerers.emplace_back([reply = std::move(reply), a = "late:" + std::string(p)] { reply->send(a); });
             if (tag == "held") held.push_back(std::move(reply));
           };
         };
         const std::string base = "cp.node." + t;
         std::vector<std::unique_ptr<Running>> subs;
         for (const char* tag : {"late", "drop", "held"}) {
           // tag is captured by value, because the subscription runs on after the loop variable
           // has moved to the next name.
           subs.push_back(std::make_unique<Running>([&, tag](const Context& c) {
             return h.core_sub->subscribe_core_replies(c, base + "." + tag, "", handler(tag));
           }));
         }
         EXPECT_TRUE(until(
             [&] {
               for (const char* tag : {"late", "drop", "held"}) (void)h.core_pub->publish_core(bg, base + "." + tag, "probe");
             },
             [&] { return has(probes, "late") && has(probes, "drop") && has(probes, "held"); }));
         std::vector<std::string> out;
         for (const char* tag : {"late", "drop", "held"}) {
           // On NATS both "drop" and "held" run into this deadline. In process a dropped handle
           // ends the request at once with no responders, and only the held one times out.
           auto [ctx, cancel] = platform::with_timeout(bg, 200ms);
           auto r = h.req_bytes->request_bytes(ctx, base + "." + tag, "ask");
           cancel();
           out.push_back(r ? "[" + *r + "]" : without_inbox(r.error().message()));
         }
         std::lock_guard lk(mu);
         // The requests are over by now. Sending on a handle this late must do nothing worse than
         // go unheard.
         for (auto& r : held) r->send("too late");
         return join(out);
       },
       "[[late:ask] failed to receive reply on inbox _INBOX for subject 'cp.node.a0.drop': context deadline exceeded "
       "failed to receive reply on inbox _INBOX for subject 'cp.node.a0.held': context deadline exceeded]",
       "[[late:ask] local: request cp.node.a0.drop: nats: no responders available for request local: request "
       "cp.node.a0.held: context deadline exceeded]"},

      {"subscribe_core_replies: a queue group shares the requests; no handler",
       [](Harness& h, const std::string& t) {
         const auto subject = "cp.node." + t + ".request";
         Got probes;
         auto member = [&](std::string tag) -> CoreReplyHandler {
           return [&, tag](const Context&, std::string_view p, std::unique_ptr<CoreReply> reply) {
             // Returning without a send drops the handle, which is fine for a probe since no one
             // awaits an answer.
             if (p == "probe") return probes.add(tag);
             reply->send(tag);
           };
         };
         Running a([&](const Context& c) { return h.core_sub->subscribe_core_replies(c, subject, "q", member("a")); });
         Running b([&](const Context& c) { return h.core_sub->subscribe_core_replies(c, subject, "q", member("b")); });
         EXPECT_TRUE(until([&] { (void)h.core_pub->publish_core(bg, subject, "probe"); },
                           [&] { return has(probes, "a") && has(probes, "b"); }));
         auto r = h.req_bytes->request_bytes(bg, subject, "ask");
         // Either member may take the request, so both names map to the same text.
         const std::string answer = r ? (*r == "a" || *r == "b" ? "one member" : *r) : r.error().message();
         // A null handler must be refused by the call itself: bg never ends, so a subscription
         // that was accepted would block here.
         return answer + "; " + outcome(h.core_sub->subscribe_core_replies(bg, subject, "", nullptr));
       },
       "one member; subscribe core subject 'cp.node.a1.request': handler is nil",
       "one member; local: subscribe core handler is nil"},
  };
}

// Runs the rows in table order against the same bus, so state such as stored messages or a closed
// bus carries over from row to row.
void run_table(Harness& h, const std::vector<Row>& table, const std::string& prefix) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Row& row = table[i];
    const auto& want = h.nats ? row.nats : row.local;
    // Skips the row but not its index, so names like "r15" are the same for both buses.
    if (!want) continue;
    SCOPED_TRACE(row.operation);
    EXPECT_EQ(row.run(h, prefix + std::to_string(i)), *want);
  }
}

// rows() ends with closing the bus, so it runs last.
void run_table(Harness& h) {
  // The separate prefixes keep the subjects of the two tables apart: the first rows use "a0" and
  // "r0".
  run_table(h, reply_rows(), "a");
  run_table(h, rows(), "r");
}

TEST(BusConformance, InProcessBus) {
  // One object serves every interface in the harness. req_reply and peer stay null, which
  // last_seq, settled and the nullopt row allow for.
  local::Bus bus;
  Harness h;
  h.events = &bus;
  h.bytes = &bus;
  h.core_pub = &bus;
  h.core_sub = &bus;
  h.req_bytes = &bus;
  h.pull = &bus;
  h.close = [&] { return bus.close(); };
  run_table(h);
}

TEST(BusConformanceIntegration, NatsBus) {
  testing::NatsPeer peer;
  // start() reports problems through fatal assertions, which end only start() itself. The wrapper
  // stops this test too, before a bus is requested.
  ASSERT_NO_FATAL_FAILURE(peer.start());
  // Declared after peer and so destroyed before it: the client goes away while its server side
  // still exists. The harness holds only raw pointers into it.
  auto bus = peer.bus();
  ASSERT_TRUE(bus);
  Harness h;
  h.nats = true;
  h.events = bus.get();
  h.bytes = bus.get();
  h.core_pub = bus.get();
  h.core_sub = bus.get();
  h.req_bytes = bus.get();
  h.pull = bus.get();
  h.req_reply = bus.get();
  h.close = [&] { return bus->close(); };
  h.peer = &peer;
  run_table(h);
}

}  // namespace
}  // namespace malvoss::infra::mq
