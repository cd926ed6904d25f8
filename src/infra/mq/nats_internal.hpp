// Pieces shared by the NATS bus's translation units.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "infra/mq/nats_bus.hpp"
#include "platform/async/sync.hpp"

namespace malvoss::infra::mq {

namespace logs = core::logs;

namespace detail {

// A reply inbox kept for reuse: a synchronous subscription on "<base>.*". Each request through
// it gets the reply subject "<base>.<n>" with a fresh n; whatever arrives for an older n (a
// second answer, the wake-up of a cancelled wait) is dropped.
struct ReplyInbox {
  natsSubscription* sub = nullptr;
  std::string base;
  std::uint64_t n = 0;
  ~ReplyInbox() { natsSubscription_Destroy(sub); }
};

// Reply inboxes of finished requests, so that a request costs one publish and no subscribe and
// unsubscribe of its own.
class ReplyInboxes {
 public:
  std::unique_ptr<ReplyInbox> take();
  void give_back(std::unique_ptr<ReplyInbox> inbox);
  void clear();

 private:
  static constexpr std::size_t kKept = 64;
  std::mutex mu_;
  std::vector<std::unique_ptr<ReplyInbox>> free_;
};

// A request of send_request_then, waiting for its answer.
struct ReplyWaiter {
  CoreRequesterBytes::AnswerHandler done;
  std::string subject;  // where the request went
  std::string inbox;    // where its answer comes
  platform::AfterCancel hook;
};

// The answers of send_request_then: one wildcard subscription "<base>.*", made on first use,
// delivers every one of them (request n answers on "<base>.<n>"), so a request costs no
// subscription of its own and no thread waits for it.
struct ReplyMux {
  std::mutex mu;
  natsSubscription* sub = nullptr;  // set once, under mu
  bool completes = false;           // the completion callback is set
  platform::Signal complete;
  std::string base;  // fixed before the subscription exists
  std::uint64_t n = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<ReplyWaiter>> waiting;

  // The waiter of request n, removed; null when it is gone already.
  std::shared_ptr<ReplyWaiter> take(std::uint64_t id);
  // Every waiter, removed.
  std::vector<std::shared_ptr<ReplyWaiter>> take_all();
};

// Ends the reply subscription and waits for its last callback; before the connection goes.
void end_replies(const std::shared_ptr<ReplyMux>& mux);

}  // namespace detail

struct NatsBus::Core {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  NatsOptions opts;
  std::atomic<bool> closed{false};
  // Read: work on the connection; write: close().
  std::shared_mutex mu;
  detail::ReplyInboxes inboxes;  // destroyed before the connection
  std::shared_ptr<detail::ReplyMux> replies = std::make_shared<detail::ReplyMux>();  // ended before the connection

  Core() = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core();
};

namespace detail {

using Core = NatsBus::Core;
using TimePoint = platform::Context::Clock::time_point;

struct Delivery {
  explicit Delivery(std::shared_ptr<Core> c) : core(std::move(c)) {}
  std::shared_ptr<Core> core;
  std::atomic<bool> settled{false};
};

// "<text>: <cause>", keeping the cause matchable.
platform::Error wrap_cause(std::string text, const platform::Error& cause);

// A libnats failure in the words of the Go client ("nats: timeout", "nats: connection closed");
// NATS_NO_RESPONDERS is ErrNoResponders itself. JetStream API failures carry the server's text.
platform::Error nats_error(natsStatus s);

struct MsgDeleter {
  void operator()(natsMsg* m) const noexcept { natsMsg_Destroy(m); }
};
using MsgPtr = std::unique_ptr<natsMsg, MsgDeleter>;

std::string_view payload(natsMsg* m) noexcept;
BusMessage to_bus_message(natsMsg* m, const std::shared_ptr<Core>& core);

// The earlier of ctx's deadline and `bound` from now.
TimePoint deadline_within(const platform::Context& ctx, platform::Duration bound);

// Options for a JetStream management call made under ctx: its wait is what is left of ctx's
// deadline, at most the API's own 5 s.
jsOptions js_options(const platform::Context& ctx);

// The reply subject of one request: a reused inbox when one is free, else a new one. Given back
// for reuse when the request got its answer; dropped (unsubscribed) after a wait that ended
// otherwise, so no late answer can reach a later request.
class Inbox {
 public:
  // `name` is the reply subject, also when subscribing fails.
  static platform::Result<Inbox> open(std::shared_ptr<Core> core, std::string& name);
  Inbox(Inbox&&) noexcept = default;
  Inbox& operator=(Inbox&&) = delete;
  ~Inbox();

  const std::string& name() const noexcept { return name_; }
  // The answer; ends with ctx's error when ctx ends first, or ErrDeadlineExceeded when
  // `deadline` passes.
  platform::Result<MsgPtr> next(const platform::Context& ctx, std::optional<TimePoint> deadline = std::nullopt);

 private:
  Inbox(std::shared_ptr<Core> core, std::unique_ptr<ReplyInbox> in, std::string name)
      : core_(std::move(core)), in_(std::move(in)), name_(std::move(name)) {}
  std::shared_ptr<Core> core_;
  std::unique_ptr<ReplyInbox> in_;
  std::string name_;
  bool answered_ = false;
};

// A new inbox subject name.
std::string new_inbox();

// The two halves of js_publish: the send, whose inbox then waits for the acknowledgement.
platform::Result<Inbox> js_publish_send(const std::shared_ptr<Core>& core, const platform::Context& ctx,
                                        const std::string& subject, std::string_view data,
                                        std::string_view msg_id = {});
platform::Status js_publish_ack(Inbox& inbox, const platform::Context& ctx, TimePoint deadline);

// Publishes to a stream and waits for its acknowledgement until `deadline` or ctx's end. A
// non-empty `msg_id` goes as the "Nats-Msg-Id" header (the stream's de-duplication).
platform::Status js_publish(const std::shared_ptr<Core>& core, const platform::Context& ctx, TimePoint deadline, const std::string& subject,
                            std::string_view data, std::string_view msg_id = {});

// The stream whose subjects cover `subject` (the server's look-up); fails with "nats: no stream
// matches subject" when there is none.
platform::Result<std::string> stream_by_subject(const std::shared_ptr<Core>& core, const platform::Context& ctx, std::string_view subject);

// A stored message's place in its stream.
struct StoredAt {
  std::uint64_t seq = 0;
  platform::TimePoint time{};
};

// The first message of `stream` on `subject` at or after sequence `seq`; nullopt when there is
// none.
platform::Result<std::optional<StoredAt>> next_stored(const std::shared_ptr<Core>& core, const platform::Context& ctx,
                                                      const std::string& stream, std::uint64_t seq,
                                                      std::string_view subject);

// The closure of one asynchronous subscription. libnats calls `deliver` on the subscription's
// delivery thread and tells `complete` once the subscription is closed and its last callback
// has returned.
struct PushState {
  std::function<void(natsMsg*)> deliver;
  std::string topic;
  platform::Context ctx = platform::Context::background();
  platform::Signal complete;
};

struct PushRun {
  natsSubscription* sub = nullptr;
  std::shared_ptr<PushState> state;
  bool completes = false;  // the completion callback is set
  // The consumer is an ordered one the library made (and remakes after a reconnect or a gap):
  // the subscription ends without asking the library to delete it (see finish_push).
  bool ordered = false;
};

void push_message_cb(natsConnection*, natsSubscription*, natsMsg* m, void* closure);

// Sets up a subscription through `make` (given libnats's callback and closure); under the
// caller's lock.
platform::Result<PushRun> start_push(std::shared_ptr<PushState> state,
                                     const std::function<natsStatus(natsSubscription**, void*)>& make);
// Waits until ctx ends, unsubscribes (a failure goes to `unsubscribe_failed`) and waits for the
// last callback. An ordered subscription only removes its interest: its consumer is left to the
// server, which drops an ephemeral consumer nobody listens to.
void finish_push(const platform::Context& ctx, PushRun& run,
                 const std::function<void(const platform::Error&)>& unsubscribe_failed);

// Settles through the message's acknowledgement subject; `final` marks it settled.
platform::Status settle(const std::shared_ptr<Delivery>& d, const std::string& reply, std::string_view body,
                        bool final);
// The negative acknowledgement after a handler exception: delayed by the back-off for the
// delivery count the reply subject carries.
void nak_after_panic(const Core& core, const std::shared_ptr<Delivery>& d, const std::string& reply);

}  // namespace detail
}  // namespace malvoss::infra::mq
