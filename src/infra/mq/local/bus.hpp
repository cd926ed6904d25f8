// The in-process bus: the control plane's bus when it runs on one machine without a NATS server
// (local mode, and `serve` without cluster settings). It stores nothing: a message reaches only
// the handlers registered at the moment it is published, synchronously, on the publisher's
// thread, with no bus lock held (a handler may publish or request on the same bus).
//
// What it does with each operation:
//   publish           JSON to every matching bytes subscriber in registration order, then to
//                     one member of each matching pull group (stream + durable), in turn; the
//                     first handler error ends the walk ("local: publish <subject>: <cause>")
//   request           always fails: JetStream request is not supported
//   subscribe*,       registered until ctx ends, never delivered to
//   subscribe_from,
//   subscribe_manual_durable
//   subscribe_bytes,  receives publish; the start sequence or time is ignored
//   subscribe_bytes_since
//   subscribe_pull    member of its stream+durable group; receives publish in turn
//   publish_core      every matching core subscriber, queue groups included; answers dropped
//   subscribe_core    receives publish_core and request_bytes
//   subscribe_core_replies
//                     the same; request_bytes waits until the reply is sent or dropped, or
//                     ctx ends; publish_core's replies go nowhere
//   request_bytes     the first answer among the matching core subscribers, one try per queue
//                     group (its first-registered member); none: ErrNoResponders; ctx ends
//                     while a reply is awaited: ctx's error
//   close             nothing
// There is no request_reply and no ManualDelivery. Subjects match only with a last ">" token
// (match_subject). Exceptions from handlers are not caught: they reach the publisher.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "infra/mq/bus.hpp"

namespace malvoss::infra::mq::local {

// `pattern` matches `subject` token by token ("." separated, byte for byte); only a last ">"
// token is a wildcard, standing for one or more tokens. "*" matches only itself.
bool match_subject(std::string_view pattern, std::string_view subject);

namespace detail {
struct Record;
struct ByteSub;
struct PullSub;
struct CoreSub;
struct PushSub;
}  // namespace detail

class Bus final : public EventBus,
                  public BytesSubscriber,
                  public CorePublisher,
                  public CoreSubscriber,
                  public CoreRequesterBytes,
                  public PullSubscriber {
 public:
  Bus();
  ~Bus() override;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  platform::Status publish(const platform::Context& ctx, std::string_view subject, JsonValue value) override;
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
  bool publish_core_never_blocks() const override { return true; }
  platform::Status subscribe_core(const platform::Context& ctx, std::string_view subject, std::string_view queue,
                                  CoreHandler handler, std::function<void()> ready = {}) override;
  platform::Status subscribe_core_replies(const platform::Context& ctx, std::string_view subject,
                                          std::string_view queue, CoreReplyHandler handler,
                                          std::function<void()> ready = {}) override;
  // Registered at once and removed by the end of ctx, on the thread that ends it: no thread.
  void subscribe_core_detached(const platform::Context& ctx, std::string_view subject, std::string_view queue,
                               CoreHandler handler, std::function<void()> ready,
                               std::function<void()> ended) override;
  platform::Result<std::string> request_bytes(const platform::Context& ctx, std::string_view subject,
                                              std::string_view data) override;
  // Does nothing: registered subscriptions stay until their contexts end.
  platform::Status close();

 private:
  struct Selected;
  struct CoreSnapshot;
  Selected select_handlers(std::string_view subject);
  CoreSnapshot snapshot_core_subs(std::string_view subject);
  platform::Status subscribe_push(const platform::Context& ctx, std::string_view subject, MessageHandler handler);
  template <class R>
  platform::Status hold(const platform::Context& ctx, std::vector<std::shared_ptr<R>>& list, std::shared_ptr<R> rec,
                        const std::function<void()>& ready = {});

  std::shared_mutex mu_;
  std::vector<std::shared_ptr<detail::ByteSub>> bytes_subs_;
  std::vector<std::shared_ptr<detail::PullSub>> pull_subs_;
  std::vector<std::shared_ptr<detail::CoreSub>> core_subs_;
  std::vector<std::shared_ptr<detail::PushSub>> push_subs_;
  std::map<std::string, std::uint64_t, std::less<>> cursor_;  // pull group → next turn; never shrinks
};

}  // namespace malvoss::infra::mq::local
