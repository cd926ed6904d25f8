// The bus contract: every process reaches NATS, or the in-process substitute of a single-node
// control plane, only through these interfaces.
//
// Two families of operations:
// - stream operations (persisted in the JetStream stream that covers the subject; consumers may
//   start at a sequence, resume under a durable name and acknowledge): Publisher, Subscriber,
//   EventBus, PullSubscriber, BytesSubscriber, ManualDelivery;
// - core operations (not stored): CorePublisher, CoreSubscriber, CoreRequester,
//   CoreRequesterBytes.
//
// Served by NatsBus (infra/mq/nats_bus.hpp) and the in-process local::Bus
// (infra/mq/local/bus.hpp), which implements a subset (see its header).
//
// Subscription operations block their caller until ctx ends, then end the subscription and
// return ctx's error; they return earlier only with a set-up error, and then no handler was
// called. When one returns, no handler call of that subscription is running any more. A caller
// that must stay subscribed checks ctx when the call returns and subscribes again after a pause
// (platform::run_until_done).
//
// Handlers run on other threads than the subscribing one: on the NATS bus one subscription's
// messages arrive one at a time, in order, on that subscription's delivery thread (pull
// consumers call their handler on the subscribing thread); on the in-process bus handlers run
// synchronously on the publisher's thread, with no bus lock held, and may use the bus again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::infra::mq {

// A plain request found nobody to answer it. Both buses return this one value, wrapped in a text
// that names the subject; match it with platform::is.
inline const platform::Error ErrNoResponders = platform::Error::make("nats: no responders available for request");

// Header name → values, as received.
using Headers = std::map<std::string, std::vector<std::string>, std::less<>>;

namespace detail {
// The NATS bus's settlement state of one received message.
struct Delivery;
}  // namespace detail

// A received message, as the NATS bus hands it to a MessageHandler and returns it from
// request() and request_reply().
struct BusMessage {
  std::string subject;
  // Where an answer goes. For a message delivered by a stream consumer: the acknowledgement
  // subject, which also carries the delivery metadata.
  std::string reply;
  // An empty payload with a first "Status" value of "503" is the server's notice that nobody
  // listens on the requested subject.
  Headers headers;
  std::string data;
  // Set by the NATS bus; shared by every copy, so a message is settled once whichever copy
  // new_manual_delivery() wraps.
  std::shared_ptr<detail::Delivery> delivery;
};

// The delivery facts of one stream message.
struct Metadata {
  std::uint64_t stream = 0;         // sequence of the message in its stream
  std::uint64_t consumer = 0;       // sequence of this delivery in the consumer
  std::uint64_t num_delivered = 0;  // 1 on the first delivery

  friend bool operator==(const Metadata&, const Metadata&) = default;
};

using MessageHandler = std::function<void(const BusMessage&)>;
// An error means "not handled"; what that does depends on the subscription.
using BytesHandler = std::function<platform::Status(const platform::Context&, std::string_view payload)>;
// nullopt: no answer; a value (also an empty one) is the answer.
using CoreHandler =
    std::function<std::optional<std::string>(const platform::Context&, std::string_view payload)>;

// A value that travels as its JSON encoding: anything platform::json::encode accepts (records,
// json::RawJson, boost::json::value with its header included). It refers to the caller's
// object, like a string_view, and is encoded by the bus that sends it.
class JsonValue {
 public:
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, JsonValue>)
  JsonValue(const T& v)  // NOLINT(google-explicit-constructor): reads like passing the value
      : obj_(&v), encode_([](const void* p) { return platform::json::encode(*static_cast<const T*>(p)); }) {}

  platform::Result<std::string> encode() const { return encode_(obj_); }

 private:
  const void* obj_;
  platform::Result<std::string> (*encode_)(const void*);
};

// The acknowledgement of a stream publish already sent.
class PendingPublish {
 public:
  virtual ~PendingPublish() = default;
  // Waits for the stream's acknowledgement or the end of ctx, with publish's errors. Once.
  virtual platform::Status wait(const platform::Context& ctx) = 0;
};

class Publisher {
 public:
  virtual ~Publisher() = default;
  // Stores the value's JSON in the stream that covers `subject`; returns once the stream has
  // acknowledged it.
  virtual platform::Status publish(const platform::Context& ctx, std::string_view subject, JsonValue value) = 0;
  // publish, and the stream stores one message per `msg_id` within its duplicate window (two
  // minutes by default): a repeat is acknowledged without a second copy, so a sender may send
  // again what it saw no acknowledgement for. A bus without such a window publishes again.
  virtual platform::Status publish_with_id(const platform::Context& ctx, std::string_view subject, JsonValue value,
                                           std::string_view msg_id) {
    (void)msg_id;
    return publish(ctx, subject, value);
  }
  // publish_with_id in two halves, so that many publishes travel at once and their
  // acknowledgements are collected afterwards: a bus that can send at once has sent when this
  // returns (its acknowledgement wait starts then); the others send in wait(). The value is
  // encoded before this returns. An empty `msg_id` is a plain publish.
  virtual platform::Result<std::unique_ptr<PendingPublish>> send_publish(const platform::Context& ctx,
                                                                         std::string_view subject, JsonValue value,
                                                                         std::string_view msg_id = {});
  // Publishes an Envelope with body.reply_to set to a fresh inbox on a stream subject, then
  // waits for the first message on that inbox, or until ctx ends (no time limit of its own).
  virtual platform::Result<BusMessage> request(const platform::Context& ctx, std::string_view subject,
                                               JsonValue value) = 0;
};

namespace detail {
// The publish kept for wait(), its value already encoded.
class DeferredPublish final : public PendingPublish {
 public:
  DeferredPublish(Publisher& bus, std::string_view subject, std::string data, std::string_view msg_id)
      : bus_(bus), subject_(subject), data_{std::move(data)}, msg_id_(msg_id) {}
  platform::Status wait(const platform::Context& ctx) override {
    if (msg_id_.empty()) return bus_.publish(ctx, subject_, data_);
    return bus_.publish_with_id(ctx, subject_, data_, msg_id_);
  }

 private:
  Publisher& bus_;
  std::string subject_;
  platform::json::RawJson data_;
  std::string msg_id_;
};
}  // namespace detail

inline platform::Result<std::unique_ptr<PendingPublish>> Publisher::send_publish(const platform::Context&,
                                                                                 std::string_view subject,
                                                                                 JsonValue value,
                                                                                 std::string_view msg_id) {
  auto data = value.encode();
  if (!data) return platform::fail(data.error());
  return std::unique_ptr<PendingPublish>(
      std::make_unique<detail::DeferredPublish>(*this, subject, std::move(*data), msg_id));
}

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Empty consumer: an ordered consumer from the first message the stream holds for the
  // subject, acknowledging nothing. Otherwise the durable consumer of that name: each message
  // is acknowledged after the handler returns, and negatively acknowledged when it throws.
  virtual platform::Status subscribe(const platform::Context& ctx, std::string_view subject,
                                     std::string_view consumer, MessageHandler handler) = 0;
  // From stream sequence start_seq; start_seq <= 0 or beyond the stream's last sequence + 1
  // gives new messages only. Acknowledged automatically once the handler returns.
  virtual platform::Status subscribe_from(const platform::Context& ctx, std::string_view subject,
                                          std::int64_t start_seq, MessageHandler handler) = 0;
  // The durable consumer of that name; the handler settles every message itself
  // (new_manual_delivery). One that throws gets its message negatively acknowledged.
  virtual platform::Status subscribe_manual_durable(const platform::Context& ctx, std::string_view subject,
                                                    std::string_view consumer, MessageHandler handler) = 0;
};

// The stream bus.
class EventBus : public Publisher, public Subscriber {};

// Offered by both buses beside the interfaces above; the control plane's cluster bus is
// EventBus plus this.
class BytesSubscriber {
 public:
  virtual ~BytesSubscriber() = default;
  // Like subscribe_from, but the handler gets ctx and the payload, and a handler error is only
  // logged (the message still counts as handled).
  virtual platform::Status subscribe_bytes(const platform::Context& ctx, std::string_view subject,
                                           std::int64_t start_seq, BytesHandler handler) = 0;
  // The same from the first message the stream stored at or after `since` (its own clock), so
  // a reader that starts late, or again after a set-up error, misses nothing stored since then.
  virtual platform::Status subscribe_bytes_since(const platform::Context& ctx, std::string_view subject,
                                                 platform::TimePoint since, BytesHandler handler) = 0;
};

class CorePublisher {
 public:
  virtual ~CorePublisher() = default;
  // Plain publish; returns once the server has received it (within 5 s when ctx has no
  // deadline).
  virtual platform::Status publish_core(const platform::Context& ctx, std::string_view subject,
                                        std::string_view data) = 0;
  // True when publish_core never waits on the network, so an event loop may call it (the
  // in-process bus, whose handlers run on the publisher's thread and never block).
  virtual bool publish_core_never_blocks() const { return false; }
};

// The way back to the requester of one plain message. send() may be called from any thread,
// also after the handler returned; only the first call counts. A reply destroyed unanswered is
// no answer (as nullopt from a CoreHandler). A message that was published, not requested, has
// nowhere to go: its answer is dropped.
class CoreReply {
 public:
  virtual ~CoreReply() = default;
  virtual void send(std::string_view data) = 0;
};
using CoreReplyHandler = std::function<void(const platform::Context&, std::string_view payload,
                                            std::unique_ptr<CoreReply> reply)>;

class CoreSubscriber {
 public:
  virtual ~CoreSubscriber() = default;
  // Plain subscription; a non-empty queue joins that queue group (one member gets each
  // message). A reply from the handler is sent to the requester. `ready`, when given, is called
  // once the subscription is in place: whatever is published after it reaches the handler.
  virtual platform::Status subscribe_core(const platform::Context& ctx, std::string_view subject,
                                          std::string_view queue, CoreHandler handler,
                                          std::function<void()> ready = {}) = 0;
  // subscribe_core without holding the caller: returns at once; `ready` (may be empty) runs once
  // the subscription is in place or failed to be, `ended` (may be empty) once it is over (ctx
  // ended, or set-up failed) and no handler call of it runs any more. Ending ctx waits for a
  // handler call in progress, so a handler never ends its own subscription's ctx. By default a
  // thread of its own holds subscribe_core; a bus whose subscriptions need no thread does better.
  virtual void subscribe_core_detached(const platform::Context& ctx, std::string_view subject,
                                       std::string_view queue, CoreHandler handler, std::function<void()> ready,
                                       std::function<void()> ended) {
    auto once = std::make_shared<std::function<void()>>(std::move(ready));
    auto fire = [once] {
      if (*once) std::exchange(*once, nullptr)();
    };
    std::thread([this, ctx, subject = std::string(subject), queue = std::string(queue), handler = std::move(handler),
                 fire, ended = std::move(ended)]() mutable {
      (void)subscribe_core(ctx, subject, queue, std::move(handler), fire);
      fire();  // a set-up failure: nothing else said so
      if (ended) ended();
    }).detach();
  }
  // The same, but the handler answers through `reply` whenever it has the answer, so that it
  // need not hold the delivery thread while the answer is worked out elsewhere. Replies sent
  // after the subscription ended still reach their requesters.
  virtual platform::Status subscribe_core_replies(const platform::Context& ctx, std::string_view subject,
                                                  std::string_view queue, CoreReplyHandler handler,
                                                  std::function<void()> ready = {}) = 0;
};

class CoreRequester {
 public:
  virtual ~CoreRequester() = default;
  // Plain request of the value's JSON; waits for an answer or the end of ctx. Nobody
  // listening: an error matching ErrNoResponders.
  virtual platform::Result<BusMessage> request_reply(const platform::Context& ctx, std::string_view subject,
                                                     JsonValue value) = 0;
};

// The answer of a request already sent.
class PendingBytes {
 public:
  virtual ~PendingBytes() = default;
  // Waits for the answer or the end of ctx, with request_bytes' errors. Once.
  virtual platform::Result<std::string> wait(const platform::Context& ctx) = 0;
};

class CoreRequesterBytes {
 public:
  virtual ~CoreRequesterBytes() = default;
  // Plain request of bytes; the answer's payload. Nobody answering: an error wrapping
  // ErrNoResponders.
  virtual platform::Result<std::string> request_bytes(const platform::Context& ctx, std::string_view subject,
                                                      std::string_view data) = 0;
  // request_bytes in two halves, so that the wait can go to another thread while the request
  // travels: a bus that can send at once has sent when this returns; the others send in wait().
  virtual platform::Result<std::unique_ptr<PendingBytes>> send_request_bytes(const platform::Context& ctx,
                                                                             std::string_view subject,
                                                                             std::string_view data);

  // Gets the outcome of a request sent by send_request_then.
  using AnswerHandler = std::function<void(platform::Result<std::string>)>;
  // True when send_request_then works on this bus.
  virtual bool answers_by_callback() const { return false; }
  // send_request_bytes without a thread that waits: the answer goes to `done` on a thread of
  // the bus's. An error: nothing is on its way and `done` is never called. Otherwise `done` is
  // called once, with what wait() would have returned; the end of ctx ends the wait at once (a
  // later answer is dropped).
  virtual platform::Status send_request_then(const platform::Context& ctx, std::string_view subject,
                                             std::string_view data, AnswerHandler done);
};

namespace detail {
// The request_bytes call kept for wait().
class DeferredBytes final : public PendingBytes {
 public:
  DeferredBytes(CoreRequesterBytes& bus, std::string_view subject, std::string_view data)
      : bus_(bus), subject_(subject), data_(data) {}
  platform::Result<std::string> wait(const platform::Context& ctx) override {
    return bus_.request_bytes(ctx, subject_, data_);
  }

 private:
  CoreRequesterBytes& bus_;
  std::string subject_;
  std::string data_;
};
}  // namespace detail

inline platform::Status CoreRequesterBytes::send_request_then(const platform::Context&, std::string_view subject,
                                                             std::string_view, AnswerHandler) {
  return platform::fail("request to subject '" + std::string(subject) + "': this bus cannot answer by callback");
}

inline platform::Result<std::unique_ptr<PendingBytes>> CoreRequesterBytes::send_request_bytes(
    const platform::Context&, std::string_view subject, std::string_view data) {
  return std::unique_ptr<PendingBytes>(std::make_unique<detail::DeferredBytes>(*this, subject, data));
}

class PullSubscriber {
 public:
  virtual ~PullSubscriber() = default;
  // The durable pull consumer `durable` on `stream`, filtered to `subject`. A handler error
  // negatively acknowledges the message (delivered again); success acknowledges it.
  virtual platform::Status subscribe_pull(const platform::Context& ctx, std::string_view stream,
                                          std::string_view subject, std::string_view durable,
                                          BytesHandler handler) = 0;
};

// Settles one stream message. May be used from any thread, also after the handler returned,
// while the message is not yet settled. Nothing waits for the server's confirmation.
class ManualDelivery {
 public:
  virtual ~ManualDelivery() = default;
  virtual platform::Status ack() = 0;
  // Still working: the server restarts the message's acknowledgement wait.
  virtual platform::Status in_progress() = 0;
  virtual platform::Result<Metadata> metadata() const = 0;
  // Deliver again at once.
  virtual platform::Status nak() = 0;
  // Deliver again after `delay`; a delay that is not positive is a plain nak().
  virtual platform::Status nak_with_delay(platform::Duration delay) = 0;
  // Never deliver again.
  virtual platform::Status term() = 0;
};

}  // namespace malvoss::infra::mq
