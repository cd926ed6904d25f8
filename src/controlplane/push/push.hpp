// Push notifications. The notifier reads the durable stream of node events, turns permission
// requests and finished executions into notifications, drops repeats, and sends one message
// per registered phone of the node's members through Expo.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controlplane/event/event.hpp"
#include "controlplane/store/store.hpp"
#include "infra/mq/bus.hpp"
#include "platform/async/chan.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/http/http_client.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::controlplane::push {

using platform::Context;
using platform::Duration;
using platform::Result;
using platform::Status;
namespace json = platform::json;

// One message for one device, as Expo takes it.
struct Message {
  std::string to;
  std::string title;
  std::string body;
  std::map<std::string, std::string> data;
  std::string tag;
  std::string channel_id;
  std::string priority;

  static constexpr auto json_record() {
    using T = Message;
    return json::record("Message", json::field("to", &T::to), json::field("title", &T::title),
                        json::field("body", &T::body), json::field("data", &T::data, json::omitempty),
                        json::field("tag", &T::tag, json::omitempty),
                        json::field("channelId", &T::channel_id, json::omitempty),
                        json::field("priority", &T::priority, json::omitempty));
  }
  bool operator==(const Message&) const = default;
};

// The registered devices of a node's members.
class DeviceSource {
 public:
  virtual ~DeviceSource() = default;
  virtual Result<std::vector<store::Device>> list_devices_for_node(const Context& ctx, std::string_view node_id) = 0;
};

// The store as a device source.
std::shared_ptr<DeviceSource> store_device_source(std::shared_ptr<store::Store> store);

class Sender {
 public:
  virtual ~Sender() = default;
  virtual Status send(const Context& ctx, const std::vector<Message>& messages) = 0;
};

inline constexpr std::string_view kDefaultExpoEndpoint = "https://exp.host/--/api/v2/push/send";
// Expo's documented limit of messages per request.
inline constexpr std::size_t kExpoBatch = 100;

class ExpoSender final : public Sender {
 public:
  ExpoSender(std::string endpoint, std::optional<platform::http::Client> client);
  // One request per 100 messages, in order; the first failure (status, or a ticket with status
  // "error") ends the call.
  Status send(const Context& ctx, const std::vector<Message>& messages) override;
  const std::string& endpoint() const noexcept { return endpoint_; }

 private:
  Status send_batch(const Context& ctx, const Message* first, std::size_t count);

  std::string endpoint_;
  platform::http::Client client_;
};

// An absent client becomes one with a 10 s overall time-out.
std::shared_ptr<ExpoSender> new_expo_sender(std::optional<platform::http::Client> client = std::nullopt);
std::shared_ptr<ExpoSender> new_expo_sender_with_endpoint(std::string endpoint,
                                                          std::optional<platform::http::Client> client = std::nullopt);

using LabelFn = std::function<std::string(std::string_view node_id)>;
using SessionTitleFn = std::function<std::string(std::string_view node_id, std::string_view session_id)>;

struct NotifierOptions {
  platform::Clock* clock = nullptr;  // null: the system clock
  // Events waiting for a sender; a burst waits here instead of being dropped.
  std::size_t queue = 256;
  int senders = 4;
  Duration repeat_window = std::chrono::seconds(120);
  // Size of the de-duplication map at which old entries are swept before a new one.
  std::size_t seen_sweep_at = 256;
  // Pause before subscribing again when the subscription ended; zero or less: 1 s.
  Duration retry_delay = std::chrono::seconds(1);
  // Where warnings go; null: the default logger.
  std::function<void(const std::string&)> warn;
};

struct NotifierOption {
  std::function<void(class Notifier&)> apply;
};
// Labels sessions by their title when it is not blank; an empty function does nothing.
NotifierOption with_session_title(SessionTitleFn fn);

class Notifier {
 public:
  // An empty label function labels a node by its id.
  Notifier(std::shared_ptr<DeviceSource> devices, std::shared_ptr<Sender> sender, LabelFn label = {},
           NotifierOptions options = {}, std::vector<NotifierOption> opts = {});
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Reads the durable consumer until ctx ends, subscribing again after `retry_delay` whenever
  // the subscription ends; the senders run meanwhile. Fails only without a subscriber.
  Status run(const Context& ctx, infra::mq::PullSubscriber* subscriber);
  // Builds, de-duplicates and sends the notification of one event.
  void handle(const Context& ctx, const event::Event& ev);

 private:
  friend NotifierOption with_session_title(SessionTitleFn fn);
  struct Notification {
    std::string key, title, body, channel_id, priority, permission_id, kind;
  };
  // Decodes and queues without waiting; never fails, so the bus acknowledges every message.
  Status handle_payload(std::string_view payload);
  // The events handle() can turn into a notification.
  static bool may_notify(const event::Event& ev);
  std::optional<Notification> permission_notification(const event::Event& ev) const;
  Notification completion_notification(const event::Event& ev) const;
  std::string session_label(const event::Event& ev) const;
  bool first_seen(const std::string& key);
  void forget(const std::string& key);
  void warn(const std::string& message) const;

  std::shared_ptr<DeviceSource> devices_;
  std::shared_ptr<Sender> sender_;
  LabelFn label_;
  SessionTitleFn session_title_;
  NotifierOptions options_;
  platform::Clock* clock_;
  platform::Chan<event::Event> queue_;
  std::mutex mu_;
  std::map<std::string, platform::TimePoint, std::less<>> seen_;
};

}  // namespace malvoss::controlplane::push
