// The server's side of usage reporting: the consumer of the workers' usage messages, the bus
// adapter it subscribes through, and the POST "/llm/usage" route for outside reporters.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "llm/llm.hpp"
#include "platform/base/clock.hpp"

namespace malvoss::infra::mq {
class Subscriber;
}
namespace malvoss::platform::httpd {
class Group;
}

namespace malvoss::llm {

inline constexpr std::string_view kUsageConsumerSubject = "org.*.usage.llm";
inline constexpr std::string_view kUsageConsumerName = "llm-usage-consumer";
inline constexpr std::size_t kUsageReportMaxBody = std::size_t{1} << 20;

// An error means "not stored": the message is delivered again later.
using UsageHandler = std::function<Status(std::string_view payload)>;

class UsageSubscriber {
 public:
  virtual ~UsageSubscriber() = default;
  // Blocks while the subscription lives; returns when ctx ends, or at once when subscribing fails.
  virtual Status subscribe(const Context& ctx, std::string_view subject, std::string_view consumer,
                           UsageHandler handler) = 0;
};

struct BusUsageSubscriberOptions {
  // How long a message whose handler failed waits before it is delivered again.
  platform::Duration redeliver_delay = std::chrono::seconds(5);
};

// The durable manual-settlement subscription: acknowledged when the handler stored the message,
// negatively acknowledged with the delay otherwise.
class BusUsageSubscriber final : public UsageSubscriber {
 public:
  explicit BusUsageSubscriber(infra::mq::Subscriber& bus, BusUsageSubscriberOptions opts = {})
      : bus_(bus), opts_(opts) {}
  Status subscribe(const Context& ctx, std::string_view subject, std::string_view consumer,
                   UsageHandler handler) override;

 private:
  infra::mq::Subscriber& bus_;
  BusUsageSubscriberOptions opts_;
};

struct UsageConsumerOptions {
  platform::Clock* clock = nullptr;  // the system clock when null
  platform::Duration restart_pause = std::chrono::seconds(1);
};

// Stores every usage message through `recorder` (synchronously, so a failed write is
// redelivered) until ctx ends; a message that is not a record is logged and dropped.
void start_usage_consumer(const Context& ctx, Recorder& recorder, UsageSubscriber& sub,
                          UsageConsumerOptions opts = {});

// The handler the consumer subscribes with.
UsageHandler usage_message_handler(const Context& ctx, Recorder& recorder);

// POST "/llm/usage" on `routes`.
void register_usage_route(platform::httpd::Group& routes, std::shared_ptr<Recorder> recorder,
                          platform::Clock* clock = nullptr);

}  // namespace malvoss::llm
