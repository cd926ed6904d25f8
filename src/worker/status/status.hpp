// The worker's status responder: answers the server's status requests on the worker's status
// subject with a live snapshot of its load, built by a StatusProvider (the run-lane handler).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "messaging/worker_status.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::infra::mq {
class CoreSubscriber;
class CoreReply;
}  // namespace malvoss::infra::mq
namespace malvoss::platform {
class BlockingPool;
class Semaphore;
}  // namespace malvoss::platform

namespace malvoss::worker::status {

// What the snapshot is built from. Status may block (it reads the run inbox).
class StatusProvider {
 public:
  virtual ~StatusProvider() = default;
  virtual messaging::WorkerStatusSnapshot status(const platform::Context& ctx) = 0;
};

struct Config {
  std::uint64_t org_id = 0;
  std::uint64_t worker_id = 0;
  platform::Duration query_timeout{};  // 2 s when zero or less
  int max_concurrent_queries = 0;      // 4 when zero or less
};

inline constexpr platform::Duration kDefaultQueryTimeout = std::chrono::seconds(2);
inline constexpr int kDefaultMaxConcurrentQueries = 4;

class Service {
 public:
  // Errors, in order: "worker org_id is required", "worker worker_id is required", "core nats
  // connection is required", "status provider is required". The connection, the provider and
  // the clock outlive the service.
  static platform::Result<std::unique_ptr<Service>> create(Config cfg, infra::mq::CoreSubscriber* conn,
                                                           StatusProvider* provider,
                                                           platform::Clock& clock = platform::system_clock());
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Serves until ctx ends, then returns ctx's error once every query in progress has replied.
  // `ready`, when given, is called once the subscription is in place.
  platform::Status start(const platform::Context& ctx, std::function<void()> ready = {});

  const Config& config() const noexcept { return cfg_; }

 private:
  Service(Config cfg, infra::mq::CoreSubscriber* conn, StatusProvider* provider, platform::Clock& clock);

  void handle(const std::string& subject, std::string_view payload, std::unique_ptr<infra::mq::CoreReply> reply);
  void answer(std::unique_ptr<infra::mq::CoreReply> reply);
  void reply_with(infra::mq::CoreReply& reply, const messaging::WorkerStatusSnapshot& snap);
  void query_done();

  Config cfg_;
  infra::mq::CoreSubscriber* conn_;
  StatusProvider* provider_;
  platform::Clock& clock_;
  std::unique_ptr<platform::Semaphore> query_slots_;
  std::unique_ptr<platform::BlockingPool> pool_;

  std::mutex state_mu_;  // stopped_, queries_
  std::condition_variable queries_cv_;
  bool stopped_ = false;
  std::int64_t queries_ = 0;  // queries in progress
};

}  // namespace malvoss::worker::status
