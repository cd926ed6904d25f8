// The NATS bus: the bus contract (infra/mq/bus.hpp) over a NATS server with JetStream, through
// libnats. The server, the task worker and a clustered control plane use it.
//
// new_nats() connects (sending every write at once rather than on the client's flush timer),
// opens JetStream and creates or updates the streams of messaging::stream_configs(). A stream
// whose subjects a foreign stream already covers is left out with a warning.
//
// Locking: a read/write lock over the connection; operations hold it for reading only while
// they work on the connection (a publish, setting up a subscription or an inbox), never while
// they wait for an answer, while a subscription lives or while a handler runs. close() takes it
// for writing, so no operation starts its work on the connection afterwards: every later
// operation fails with ErrBusClosed. Subscriptions made before close() still return when their
// own ctx ends.
//
// Requests (plain, and the stream publish waiting for its acknowledgement) take a reply inbox
// from a small set of reused inbox subscriptions and match the answer by its reply subject, so a
// request costs one publish. Waits end with ctx (cancelled or past its deadline): answers,
// stream acknowledgements and fetches are interrupted at once, flushes within 50 ms. The JetStream management calls libnats makes
// while a subscription is set up (stream and consumer look-ups) are bounded by ctx's deadline
// and the JetStream API wait (5 s) and notice a cancellation when they return.
//
// Durable consumers (subscribe with a name, subscribe_manual_durable, subscribe_pull) are
// created by the bus and outlive their subscriptions; the next subscription under the same name
// resumes where the last one left off. Consumers of ordered and from-sequence subscriptions end
// with them.
//
// A handler that throws is caught and logged with a stack trace: a durable subscription's
// message is then negatively acknowledged with a back-off that doubles with each delivery
// (NatsOptions), so a poison message does not spin; an exception in a pull handler counts as a
// handler error but is redelivered with the same back-off; elsewhere the message counts as
// handled (acknowledged where the consumer acknowledges) and a core request gets no answer.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "infra/mq/bus.hpp"

namespace malvoss::infra::mq {

// Every operation of a closed NATS bus fails with this.
inline const platform::Error ErrBusClosed = platform::Error::make("NATS client is closed");

// The bus's own intervals; the defaults are the production values.
struct NatsOptions {
  // Wait for a stream's acknowledgement of a publish (also inside request()).
  platform::Duration publish_timeout = std::chrono::seconds(5);
  // Bound of publish_core's flush when ctx has no deadline.
  platform::Duration flush_timeout = std::chrono::seconds(5);
  // One fetch of a pull consumer waits at most this long for its batch.
  platform::Duration fetch_wait = std::chrono::seconds(1);
  // Acknowledgement wait of the durable push consumers the bus creates; zero leaves it to the
  // server (30 s). Existing consumers keep theirs.
  platform::Duration ack_wait{0};
  // Redelivery delay after a handler exception: base × 2^(deliveries − 1), at most max.
  platform::Duration panic_backoff = std::chrono::seconds(1);
  platform::Duration panic_backoff_max = std::chrono::minutes(1);
  // Wait between two attempts to reach the server again after the connection is lost. The bus
  // keeps trying for as long as the server is away; subscriptions come back with it, stream
  // readers after the last message they got.
  platform::Duration reconnect_wait = std::chrono::seconds(2);
};

class NatsBus;

// Connects to `url`, opens JetStream and creates or updates the streams. Failures close the
// connection and read "failed to connect to NATS: …", "failed to create JetStream context: …"
// or "failed to initialize NATS streams: …".
platform::Result<std::unique_ptr<NatsBus>> new_nats(std::string_view url, NatsOptions opts = {});

// Wraps a message a stream consumer delivered, to settle it and read its metadata. Settling a
// message the bus did not deliver fails with "nats: message is not bound to
// subscription/connection"; settling one twice with "nats: message was already acknowledged".
std::unique_ptr<ManualDelivery> new_manual_delivery(const BusMessage& msg);

class NatsBus final : public EventBus,
                      public BytesSubscriber,
                      public CorePublisher,
                      public CoreSubscriber,
                      public CoreRequester,
                      public CoreRequesterBytes,
                      public PullSubscriber {
 public:
  struct Core;

  ~NatsBus() override;
  NatsBus(const NatsBus&) = delete;
  NatsBus& operator=(const NatsBus&) = delete;

  // The connection itself, for plain-subject work the bus does not cover (status and file
  // replies of the worker). Owned by the bus.
  natsConnection* conn() const noexcept;

  platform::Status publish(const platform::Context& ctx, std::string_view subject, JsonValue value) override;
  // The id travels as the "Nats-Msg-Id" header.
  platform::Status publish_with_id(const platform::Context& ctx, std::string_view subject, JsonValue value,
                                   std::string_view msg_id) override;
  // Sent at once; the acknowledgement wait ends `publish_timeout` after the send.
  platform::Result<std::unique_ptr<PendingPublish>> send_publish(const platform::Context& ctx,
                                                                 std::string_view subject, JsonValue value,
                                                                 std::string_view msg_id = {}) override;
  platform::Result<BusMessage> request(const platform::Context& ctx, std::string_view subject,
                                       JsonValue value) override;
  platform::Status subscribe(const platform::Context& ctx, std::string_view subject, std::string_view consumer,
                             MessageHandler handler) override;
  platform::Status subscribe_from(const platform::Context& ctx, std::string_view subject, std::int64_t start_seq,
                                  MessageHandler handler) override;
  platform::Status subscribe_manual_durable(const platform::Context& ctx, std::string_view subject,
                                            std::string_view consumer, MessageHandler handler) override;
  platform::Status subscribe_bytes(const platform::Context& ctx, std::string_view subject, std::int64_t start_seq,
                                   BytesHandler handler) override;
  platform::Status subscribe_bytes_since(const platform::Context& ctx, std::string_view subject,
                                         platform::TimePoint since, BytesHandler handler) override;
  platform::Status subscribe_pull(const platform::Context& ctx, std::string_view stream, std::string_view subject,
                                  std::string_view durable, BytesHandler handler) override;
  platform::Status publish_core(const platform::Context& ctx, std::string_view subject,
                                std::string_view data) override;
  platform::Status subscribe_core(const platform::Context& ctx, std::string_view subject, std::string_view queue,
                                  CoreHandler handler, std::function<void()> ready = {}) override;
  platform::Status subscribe_core_replies(const platform::Context& ctx, std::string_view subject,
                                          std::string_view queue, CoreReplyHandler handler,
                                          std::function<void()> ready = {}) override;
  platform::Result<BusMessage> request_reply(const platform::Context& ctx, std::string_view subject,
                                             JsonValue value) override;
  platform::Result<std::string> request_bytes(const platform::Context& ctx, std::string_view subject,
                                              std::string_view data) override;
  // Sends before it returns (send-at-once connection); the answer is waited for by wait().
  platform::Result<std::unique_ptr<PendingBytes>> send_request_bytes(const platform::Context& ctx,
                                                                     std::string_view subject,
                                                                     std::string_view data) override;
  // The answer arrives on one reply subscription that the bus shares among such requests.
  bool answers_by_callback() const override { return true; }
  platform::Status send_request_then(const platform::Context& ctx, std::string_view subject, std::string_view data,
                                     AnswerHandler done) override;
  // Closes the connection once; later calls do nothing. Always succeeds.
  platform::Status close();

 private:
  friend platform::Result<std::unique_ptr<NatsBus>> new_nats(std::string_view, NatsOptions);
  explicit NatsBus(std::shared_ptr<Core> core);

  platform::Status subscribe_ordered(const platform::Context& ctx, std::string_view topic, MessageHandler handler);
  platform::Status subscribe_durable(const platform::Context& ctx, std::string_view topic, std::string_view consumer,
                                     MessageHandler handler, bool manual);

  std::shared_ptr<Core> core_;
};

namespace detail {

// The system's overlap test of two subject filters (not symmetric when the token counts differ).
bool subjects_overlap(std::string_view s1, std::string_view s2);

// The delivery facts carried by a JetStream acknowledgement subject.
platform::Result<Metadata> parse_ack_subject(std::string_view reply);

}  // namespace detail
}  // namespace malvoss::infra::mq
