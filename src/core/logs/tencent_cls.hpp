// Tencent Cloud Log Service sink: records are decoded into key-text pairs, batched and sent in
// the background by an asynchronous producer, so logging never waits on the network; a full
// buffer makes a write wait at most `max_block`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logs/config.hpp"
#include "core/logs/logger.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace malvoss::core::logs {

using namespace std::chrono_literals;

struct ClsProducerSettings {
  std::size_t total_size_limit = 104857600;  // bytes buffered before writes wait
  int send_workers = 50;
  platform::Duration max_block = 5s;  // longest wait of a write for buffer room
  std::size_t batch_max_bytes = 524288;
  std::size_t batch_max_count = 4096;
  platform::Duration linger = 2000ms;  // a batch is sent at the latest this long after its first record
  int retries = 10;
  int max_reserved_attempts = 11;  // attempts remembered in a failure report
  platform::Duration base_retry_backoff = 100ms;
  platform::Duration max_retry_backoff = 50000ms;
  platform::Duration request_timeout = 10000ms;
  int idle_connections = 50;
  platform::Duration close_timeout = 500ms;  // longest wait of close() for unsent batches
};

// A sink that must be closed at exit.
class ClosableSink : public Sink {
 public:
  virtual platform::Status close() = 0;
};

class ClsProducer;

class TencentClsSink final : public ClosableSink {
 public:
  TencentClsSink(std::unique_ptr<ClsProducer> producer, std::string topic_id, std::string region);
  ~TencentClsSink() override;

  // Decodes the JSON record and hands one log entry to the producer.
  platform::Status write(std::string_view record) override;
  // Sends what is buffered, waiting at most the producer's close timeout; idempotent.
  platform::Status close() override;

  const std::string& region() const noexcept { return region_; }

 private:
  std::unique_ptr<ClsProducer> producer_;
  std::string topic_id_;
  std::string region_;
};

// Builds and starts the producer. An endpoint that is not a usable URL fails (and
// "create tencent cls producer failed: <error>" is printed to standard output).
platform::Result<std::shared_ptr<TencentClsSink>> new_tencent_cls_syncer(const TencentCLSConfig& config,
                                                                         const ClsProducerSettings& settings = {},
                                                                         platform::Clock& clock =
                                                                             platform::system_clock());

namespace detail {

// One log of a batch.
struct ClsLog {
  std::int64_t time = 0;  // Unix seconds
  std::vector<std::pair<std::string, std::string>> contents;
};

// The protobuf LogGroupList holding one LogGroup with `logs`.
std::string encode_log_group_list(const std::vector<ClsLog>& logs);

// A record's top-level members as text: strings as they are, numbers in plain decimal,
// booleans as true/false, null as "<nil>", objects and arrays as compact JSON.
platform::Result<std::vector<std::pair<std::string, std::string>>> record_contents(std::string_view json);

// The Authorization header value of a request, signed with HMAC-SHA1 over the method, path,
// query parameters and headers (names lower-cased and sorted), valid from `start` to `end`
// (Unix seconds).
std::string cls_authorization(std::string_view secret_id, std::string_view secret_key, std::string_view method,
                              std::string_view path, const std::vector<std::pair<std::string, std::string>>& params,
                              const std::vector<std::pair<std::string, std::string>>& headers, std::int64_t start,
                              std::int64_t end);

}  // namespace detail

}  // namespace malvoss::core::logs
