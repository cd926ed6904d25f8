/*
 * Turns JSON records into protobuf log batches and posts them, signed, from a pool of worker
 * threads. A write decodes the record, stamps it with the producer's clock and adds it to the open
 * batch of its topic. That batch is sealed when it reaches a size or count limit, when its linger
 * timer fires or at close, and then waits in a queue for a worker. Writers, workers, timers and
 * close share this state under one mutex and one condition variable. Nothing leaves before
 * start(), and close() seals, waits, stops and joins in that order.
 */
#include "core/logs/tencent_cls.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/logs/http_post.hpp"
#include "core/logs/logs.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"
#include "platform/json/json.hpp"
#include "platform/time/time.hpp"
#include "platform/http/url.hpp"

namespace malvoss::core::logs {

namespace {

void print_stdout(const std::string& line) {
  // Text and newline go out in a single write call, past any stdio buffer; a failed or short write
  // is ignored.
  std::string text = line + "\n";
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, text.data(), text.size());
}

// ---- protobuf -------------------------------------------------------------------------------

void put_varint(std::string& out, std::uint64_t v) {
  // Seven bits go out per byte, lowest first, and the high bit marks that more follow: 300 becomes
  // 0xAC 0x02. Zero skips the loop and still yields one byte.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void put_bytes(std::string& out, int field, std::string_view bytes) {
  // Wire type 2 means length-delimited, so field 1 gets tag 10 and field 2 gets tag 18. The length
  // comes before the data, which is why nested messages are built completely before they are
  // wrapped.
  put_varint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
  put_varint(out, bytes.size());
  out.append(bytes);
}

std::string hex_hmac_sha1(std::string_view key, std::string_view data) {
  return platform::hex::encode(platform::crypto::hmac_sha1(key, data));
}

// Goes through a double to drop the exponent and trailing zeros: "1e3" becomes "1000" and "1.50"
// becomes "1.5". A literal outside the range of a double, such as 1e999, is returned unchanged.
std::string plain_decimal(std::string_view literal) {
  double v = 0;
  auto [p, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (ec != std::errc()) return std::string(literal);
  // Large enough for the longest fixed notation of a double, which takes a little over 300
  // characters at either end of the range.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return std::string(literal);
  return std::string(buf, r.ptr);
}

// Bytes a log holds in the buffer.
std::size_t log_bytes(const detail::ClsLog& log) {
  // An estimate for the buffer and batch limits, not the encoded size: one pair "level"/"info"
  // counts 16 + 5 + 4 + 4 = 29. The fixed 16 gives even a log without contents a cost.
  std::size_t n = 16;
  for (const auto& [k, v] : log.contents) n += k.size() + v.size() + 4;
  return n;
}

}  // namespace

namespace detail {

std::string encode_log_group_list(const std::vector<ClsLog>& logs) {
  // Built from the inside out: pair, log, group, list. The scratch strings are cleared on each
  // round instead of recreated, so they can keep their capacity.
  std::string group;
  std::string log_msg;
  std::string content;
  for (const auto& log : logs) {
    log_msg.clear();
    put_varint(log_msg, 1 << 3);  // time, varint
    put_varint(log_msg, static_cast<std::uint64_t>(log.time));
    for (const auto& [k, v] : log.contents) {
      content.clear();
      put_bytes(content, 1, k);
      put_bytes(content, 2, v);
      put_bytes(log_msg, 2, content);
    }
    put_bytes(group, 1, log_msg);
  }
  std::string list;
  put_bytes(list, 1, group);
  return list;
}

platform::Result<std::vector<std::pair<std::string, std::string>>> record_contents(std::string_view json) {
  // The reader gets just the slice up to the end of the first value, so text behind it, such as a
  // newline, is not looked at. Input that does not scan fails here, before any member is read.
  auto end = platform::json::scan(json, {.first_value_only = true});
  if (!end) return platform::fail(end.error());
  platform::json::Reader r(json.substr(0, *end));
  if (r.peek() != platform::json::Kind::object) {
    return platform::fail("json: cannot unmarshal " + std::string(json.substr(0, 1)) +
                          " into Go value of type map[string]interface {}");
  }
  std::vector<std::pair<std::string, std::string>> out;
  r.begin_object();
  std::string_view key;
  while (r.next_key(key)) {
    std::string k(key);
    switch (r.peek()) {
      case platform::json::Kind::string:
        out.emplace_back(std::move(k), std::string(r.string()));
        break;
      case platform::json::Kind::number:
        out.emplace_back(std::move(k), plain_decimal(r.number()));
        break;
      case platform::json::Kind::boolean:
        out.emplace_back(std::move(k), r.boolean() ? "true" : "false");
        break;
      case platform::json::Kind::null:
        r.null();
        out.emplace_back(std::move(k), "<nil>");
        break;
      default:
        out.emplace_back(std::move(k), std::string(r.raw()));
        break;
    }
  }
  if (auto st = r.status(); !st) return platform::fail(st.error());
  // Duplicate keys keep the last value, as a map does.
  std::vector<std::pair<std::string, std::string>> unique;
  // A repeated key is overwritten in its first position: {"a":1,"b":2,"a":3} gives a=3, then b=2.
  // The linear search keeps member order, at a cost that grows with the square of the member
  // count.
  for (auto& kv : out) {
    auto it = std::find_if(unique.begin(), unique.end(), [&](const auto& u) { return u.first == kv.first; });
    if (it != unique.end()) it->second = std::move(kv.second);
    else unique.push_back(std::move(kv));
  }
  return unique;
}

std::string cls_authorization(std::string_view secret_id, std::string_view secret_key, std::string_view method,
                              std::string_view path, const std::vector<std::pair<std::string, std::string>>& params,
                              const std::vector<std::pair<std::string, std::string>>& headers, std::int64_t start,
                              std::int64_t end) {
  // Returns the pairs as "k=v" joined by '&' and appends their names, joined by ';', to `list`.
  // Content-Type and Host give the list "content-type;host". Both come from the same sorted
  // sequence, so the names in the header match the order of the signed text.
  auto canonical = [](const std::vector<std::pair<std::string, std::string>>& kvs, std::string& list) {
    std::vector<std::pair<std::string, std::string>> sorted;
    for (const auto& [k, v] : kvs) sorted.emplace_back(platform::to_lower(k), platform::url::query_escape(v));
    std::sort(sorted.begin(), sorted.end());
    std::string text;
    for (const auto& [k, v] : sorted) {
      if (!text.empty()) {
        text += '&';
        list += ';';
      }
      text += platform::url::query_escape(k) + "=" + v;
      list += k;
    }
    return text;
  };
  std::string key_time = fmt::format("{};{}", start, end);
  std::string param_list;
  std::string header_list;
  std::string params_text = canonical(params, param_list);
  std::string headers_text = canonical(headers, header_list);
  std::string http = fmt::format("{}\n{}\n{}\n{}\n", platform::to_lower(method), path, params_text, headers_text);
  std::string to_sign = fmt::format("sha1\n{}\n{}\n", key_time, platform::crypto::sha1_hex(http));
  // The inner HMAC derives a key bound to the time window, and its hex text, not its raw bytes,
  // keys the outer one. Changing `start` or `end` therefore changes both steps.
  std::string signature = hex_hmac_sha1(hex_hmac_sha1(secret_key, key_time), to_sign);
  return fmt::format(
      "q-sign-algorithm=sha1&q-ak={}&q-sign-time={}&q-key-time={}&q-header-list={}&q-url-param-list={}&q-signature={}",
      secret_id, key_time, key_time, header_list, param_list, signature);
}

}  // namespace detail

// ---- producer -------------------------------------------------------------------------------

// Batches logs per topic and sends them on its own workers. Blocking waits (buffer room,
// retry backoff, close) are measured on the injected clock.
class ClsProducer {
 public:
  ClsProducer(platform::url::Url base, std::string secret_id, std::string secret_key, ClsProducerSettings settings,
              platform::Clock& clock)
      : base_(std::move(base)),
        secret_id_(std::move(secret_id)),
        secret_key_(std::move(secret_key)),
        settings_(std::move(settings)),
        clock_(clock),
        shared_(std::make_shared<Shared>()) {
    auto [ctx, cancel] = platform::with_cancel(platform::Context::background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  // The workers hold a raw `this`, so they must be joined before the members go away.
  ~ClsProducer() { (void)close(); }

  platform::TimePoint now() const { return clock_.now(); }

  void start() {
    // At least one worker runs even when the setting is zero or negative, otherwise sealed batches
    // would stay queued.
    int n = std::max(1, settings_.send_workers);
    for (int i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
  }

  platform::Status send(const std::string& topic, detail::ClsLog log) {
    std::size_t bytes = log_bytes(log);
    std::unique_lock lock(shared_->mu);
    if (closing_) return platform::fail("tencent cls producer is closed");
    // Such a log would not fit even into an empty buffer, so it is refused at once instead of
    // waiting out max_block.
    if (bytes > settings_.total_size_limit) return platform::fail("tencent cls log is larger than the buffer");
    if (buffered_ + bytes > settings_.total_size_limit) {
      bool room = wait_for(lock, settings_.max_block,
                           [&] { return closing_ || buffered_ + bytes <= settings_.total_size_limit; });
      // Closing also ends the wait, so it is tested before `room`, which is true in that case as
      // well.
      if (closing_) return platform::fail("tencent cls producer is closed");
      if (!room) return platform::fail("tencent cls producer buffer is full");
    }
    buffered_ += bytes;
    // Looked up after the wait, because the lock is released there and the map may change. The
    // reference dies once seal() erases the entry.
    Batch& batch = open_[topic];
    if (batch.logs.empty()) {
      batch.id = ++next_batch_id_;
      std::uint64_t id = batch.id;
      auto shared = shared_;
      // The id ties the timer to one batch. If batch 7 fills up and batch 8 opens for the same
      // topic, a late timer of batch 7 finds id 8 and leaves it alone. `gone` is tested before
      // `this` is used, since the callback may run after the producer is destroyed.
      batch.linger = clock_.after(settings_.linger, [this, shared, topic, id] {
        std::lock_guard g(shared->mu);
        if (shared->gone) return;
        auto it = open_.find(topic);
        if (it != open_.end() && it->second.id == id) seal(topic);
      });
    }
    batch.bytes += bytes;
    batch.logs.push_back(std::move(log));
    if (batch.bytes >= settings_.batch_max_bytes || batch.logs.size() >= settings_.batch_max_count) seal(topic);
    return {};
  }

  // Seals every open batch, waits up to `timeout` for the workers to send what is queued, then
  // stops them; what is still unsent is dropped.
  platform::Status close() {
    const platform::Duration timeout = settings_.close_timeout;
    {
      std::unique_lock lock(shared_->mu);
      if (!closing_) {
        closing_ = true;
        std::vector<std::string> topics;
        // Topics are copied first because seal() erases from the map being walked.
        for (auto& [topic, batch] : open_) topics.push_back(topic);
        for (const auto& topic : topics) seal(topic);
        shared_->cv.notify_all();
        // An empty queue is not enough: a batch already taken by a worker counts through
        // in_flight_ until its delivery ends.
        wait_for(lock, timeout, [&] { return ready_.empty() && in_flight_ == 0; });
      }
      stopping_ = true;
      shared_->gone = true;
      shared_->cv.notify_all();
    }
    // Cancelled and joined without the lock, since a worker needs it to leave its wait or finish
    // its accounting. A second close() skips the wait and finds no workers left.
    cancel_();
    for (auto& w : workers_) {
      if (w.joinable()) w.join();
    }
    workers_.clear();
    return {};
  }

 private:
  struct Batch {
    std::uint64_t id = 0;
    std::string topic;
    std::vector<detail::ClsLog> logs;
    std::size_t bytes = 0;
    std::shared_ptr<platform::Timer> linger;
  };
  // What timer callbacks may touch after the producer is gone.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool gone = false;
  };

  // Waits on the shared condition until `pred` or until `d` passes on the clock.
  template <class Pred>
  bool wait_for(std::unique_lock<std::mutex>& lock, platform::Duration d, Pred pred) {
    if (pred()) return true;
    // Shared with the callback, which may still run after this call has returned.
    auto fired = std::make_shared<bool>(false);
    auto shared = shared_;
    // The callback takes the same mutex, so the lock is dropped around the timer calls. Other
    // threads can change the state meanwhile, so callers must not rely on what they read before
    // the wait.
    lock.unlock();
    auto timer = clock_.after(d, [shared, fired] {
      std::lock_guard g(shared->mu);
      *fired = true;
      shared->cv.notify_all();
    });
    lock.lock();
    shared_->cv.wait(lock, [&] { return *fired || pred(); });
    lock.unlock();
    timer->stop();
    lock.lock();
    return pred();
  }

  // Call with the lock held. `topic` must not refer to the key inside open_, because it is read
  // after the erase. An unknown topic is a no-op.
  void seal(const std::string& topic) {
    auto it = open_.find(topic);
    if (it == open_.end()) return;
    Batch batch = std::move(it->second);
    open_.erase(it);
    if (batch.linger) batch.linger->stop();
    batch.linger.reset();
    batch.topic = topic;
    ready_.push_back(std::move(batch));
    shared_->cv.notify_all();
  }

  void work() {
    std::unique_lock lock(shared_->mu);
    for (;;) {
      shared_->cv.wait(lock, [&] { return stopping_ || !ready_.empty(); });
      // Tested before the queue, so batches still waiting when stopping_ is set are left behind.
      if (stopping_) return;
      Batch batch = std::move(ready_.front());
      ready_.pop_front();
      // Raised under the same lock as the pop, so close() cannot see an empty queue and no
      // delivery in between.
      ++in_flight_;
      lock.unlock();
      try {
        deliver(batch);
      } catch (const std::exception& ex) {
        print_stdout(std::string("send tencent cls message failed: ") + ex.what());
      }
      lock.lock();
      --in_flight_;
      // The room is given back after delivery whether it succeeded or not, so total_size_limit
      // covers open, queued and in-flight logs together.
      buffered_ -= batch.bytes;
      shared_->cv.notify_all();
    }
  }

  void deliver(const Batch& batch) {
    std::string body = detail::encode_log_group_list(batch.logs);
    platform::url::Url url = base_;
    url.path = url.path.ends_with('/') ? url.path + "structuredlog" : url.path + "/structuredlog";
    url.raw_path.clear();
    url.raw_query = "topic_id=" + platform::url::query_escape(batch.topic);
    std::string error;
    int attempts = 0;
    for (;;) {
      ++attempts;
      // Headers are signed anew on each attempt, because a signature covers 300 seconds and the
      // retries with their backoff can last longer. The encoded body is reused.
      std::int64_t now = platform::unix_seconds(clock_.now());
      detail::Headers headers = {{"Content-Type", "application/x-protobuf"}, {"Host", url.host}};
      std::string auth = detail::cls_authorization(secret_id_, secret_key_, "POST", url.path,
                                                   {{"topic_id", batch.topic}}, headers, now, now + 300);
      // Host was needed for the signature. The erase goes by position, so Host must stay second in
      // the list above.
      headers.erase(headers.begin() + 1);  // the client sends Host itself
      headers.emplace_back("Authorization", std::move(auth));
      auto answer = detail::http_post(ctx_, url.string(), headers, body, settings_.request_timeout);
      bool retry = false;
      if (!answer) {
        error = answer.error().message();
        retry = true;
      } else if (answer->status == 200) {
        return;
      } else {
        error = fmt::format("status {}: {}", answer->status, answer->body.substr(0, 512));
        // A transport error, 429 or a 5xx status is retried; another status ends the delivery, as
        // resending the same body is not attempted.
        retry = answer->status == 429 || answer->status >= 500;
      }
      // The first attempt is not a retry: with retries at 10, up to 11 requests are made.
      if (!retry || attempts > settings_.retries || ctx_.done()) break;
      auto backoff = settings_.base_retry_backoff;
      // Doubles per failed attempt: 100 ms, 200 ms, 400 ms and so on; after the tenth, 51200 ms is
      // cut to 50000. Stopping at the cap keeps the value from overflowing.
      for (int i = 1; i < attempts && backoff < settings_.max_retry_backoff; ++i) backoff *= 2;
      backoff = std::min(backoff, settings_.max_retry_backoff);
      std::unique_lock lock(shared_->mu);
      wait_for(lock, backoff, [&] { return stopping_; });
      if (stopping_) break;
    }
    print_stdout(fmt::format("send tencent cls message failed: {} logs after {} attempts: {}", batch.logs.size(),
                             attempts, error));
  }

  const platform::url::Url base_;
  const std::string secret_id_;
  const std::string secret_key_;
  const ClsProducerSettings settings_;
  // Held by reference, so the clock must outlive the producer.
  platform::Clock& clock_;
  std::shared_ptr<Shared> shared_;
  platform::Context ctx_ = platform::Context::background();
  platform::CancelFunc cancel_;

  // Guarded by shared_->mu.
  std::map<std::string, Batch> open_;
  std::deque<Batch> ready_;
  std::size_t buffered_ = 0;
  int in_flight_ = 0;
  std::uint64_t next_batch_id_ = 0;
  // Refuses new logs while the workers still drain the queue; stopping_ follows later and makes
  // the workers leave.
  bool closing_ = false;
  bool stopping_ = false;

  std::vector<std::thread> workers_;
};

// ---- sink -----------------------------------------------------------------------------------

TencentClsSink::TencentClsSink(std::unique_ptr<ClsProducer> producer, std::string topic_id, std::string region)
    : producer_(std::move(producer)), topic_id_(std::move(topic_id)), region_(std::move(region)) {}

// Defined here because the header only forward-declares ClsProducer, and unique_ptr needs the
// complete type to delete it.
TencentClsSink::~TencentClsSink() = default;

platform::Status TencentClsSink::write(std::string_view record) {
  auto contents = detail::record_contents(record);
  if (!contents) {
    print_stdout("unmarshal log failed: " + contents.error().message());
    return platform::fail(contents.error());
  }
  detail::ClsLog log;
  // The log carries the time of this call, not a time found inside the record.
  log.time = platform::unix_seconds(producer_->now());
  log.contents = std::move(*contents);
  auto st = producer_->send(topic_id_, std::move(log));
  if (!st) {
    print_stdout("send tencent cls message failed: " + st.error().message());
    return st;
  }
  return {};
}

platform::Status TencentClsSink::close() { return producer_->close(); }

platform::Result<std::shared_ptr<TencentClsSink>> new_tencent_cls_syncer(const TencentCLSConfig& config,
                                                                         const ClsProducerSettings& settings,
                                                                         platform::Clock& clock) {
  auto fail = [](platform::Error err) -> platform::Result<std::shared_ptr<TencentClsSink>> {
    print_stdout("create tencent cls producer failed: " + err.message());
    return platform::fail(std::move(err));
  };
  std::string endpoint(platform::trim_space(config.endpoint));
  if (endpoint.empty()) return fail(platform::Error::make("tencent cls: endpoint is empty"));
  if (endpoint.find("://") == std::string::npos) endpoint = "https://" + endpoint;
  auto url = platform::url::parse_url(endpoint);
  if (!url) return fail(platform::Error::make("tencent cls: invalid endpoint"));
  if ((url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    return fail(platform::Error::make("tencent cls: invalid endpoint " + url->redacted()));
  }
  // Scheme, host and path remain as the base; deliver() extends the path and sets its own query.
  url->user.reset();
  url->raw_query.clear();
  url->fragment.clear();
  auto producer = std::make_unique<ClsProducer>(*url, config.secret_id, config.secret_key, settings, clock);
  producer->start();
  auto sink = std::make_shared<TencentClsSink>(std::move(producer), config.topic_id, config.region);
  detail::add_closer(sink);
  return sink;
}

}  // namespace malvoss::core::logs
