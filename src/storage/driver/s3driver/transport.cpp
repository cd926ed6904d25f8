// The platform HTTP client hands a response body to callbacks as it arrives; object bodies are
// pulled by their reader instead. Each exchange runs on its own thread and passes its chunks
// through a small bounded buffer, so a slow reader holds the transfer back rather than
// piling the object up in memory. Closing the body early cancels the exchange.
#include "storage/driver/s3driver/transport.hpp"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/base/context.hpp"

#include "platform/http/http_client.hpp"

namespace malvoss::storage::driver::s3driver {

namespace http = platform::http;

std::string HttpResponse::header(std::string_view name) const {
  auto eq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
      if (l(a[i]) != l(b[i])) return false;
    }
    return true;
  };
  for (const auto& [k, v] : headers)
    if (eq(k, name)) return v;
  return {};
}

namespace {

constexpr std::size_t kMaxBuffered = 4 << 20;

struct Exchange {
  std::mutex mu;
  std::condition_variable cv;
  bool head = false;  // the response's head arrived
  bool done = false;  // the exchange ended
  bool closed = false;
  int status = 0;
  Fields headers;
  std::deque<std::string> chunks;
  std::size_t front_used = 0;  // bytes of chunks.front() already read
  std::size_t buffered = 0;
  std::optional<Error> err;
};

class StreamedBody final : public ReadCloser {
 public:
  StreamedBody(std::shared_ptr<Exchange> ex, std::thread worker, platform::CancelFunc cancel)
      : ex_(std::move(ex)), worker_(std::move(worker)), cancel_(std::move(cancel)) {}
  ~StreamedBody() override { (void)close(); }

  Result<std::size_t> read(std::span<char> buf) override {
    std::unique_lock lock(ex_->mu);
    ex_->cv.wait(lock, [&] { return !ex_->chunks.empty() || ex_->done; });
    if (ex_->chunks.empty()) {
      if (ex_->err) return platform::fail(*ex_->err);
      return std::size_t{0};
    }
    std::string& front = ex_->chunks.front();
    const std::size_t n = std::min(buf.size(), front.size() - ex_->front_used);
    std::memcpy(buf.data(), front.data() + ex_->front_used, n);
    ex_->front_used += n;
    ex_->buffered -= n;
    if (ex_->front_used == front.size()) {
      ex_->chunks.pop_front();
      ex_->front_used = 0;
    }
    ex_->cv.notify_all();
    return n;
  }

  Status close() override {
    if (!worker_.joinable()) return {};
    {
      std::lock_guard lock(ex_->mu);
      ex_->closed = true;
      ex_->cv.notify_all();
    }
    cancel_();
    worker_.join();
    return {};
  }

 private:
  std::shared_ptr<Exchange> ex_;
  std::thread worker_;
  platform::CancelFunc cancel_;
};

class ClientTransport final : public Transport {
 public:
  Result<HttpResponse> round_trip(const Context& ctx, const HttpRequest& in) override {
    http::Request req;
    req.method = in.method;
    req.url = in.url;
    for (const auto& [k, v] : in.headers) req.headers.add(k, v);
    // Object bytes are passed through as stored, never decoded on the way.
    if (!req.headers.has("Accept-Encoding")) req.headers.add("Accept-Encoding", "identity");
    if (in.body_reader != nullptr) {
      Reader* r = in.body_reader;
      req.body_reader = [r](std::span<char> buf) { return r->read(buf); };
      req.content_length = static_cast<std::uint64_t>(in.content_length);
    } else {
      req.body = in.body;
    }

    auto ex = std::make_shared<Exchange>();
    auto [cctx, cancel] = platform::with_cancel(ctx);
    std::thread worker([this, ex, cctx, req = std::move(req)] {
      http::StreamHandlers h;
      h.on_response = [&](const http::Response& head) {
        std::lock_guard lock(ex->mu);
        ex->head = true;
        ex->status = head.status;
        for (const auto& f : head.headers.fields()) ex->headers.emplace_back(f.name, f.value);
        ex->cv.notify_all();
        return true;
      };
      h.on_data = [&](std::string_view chunk) {
        std::unique_lock lock(ex->mu);
        ex->cv.wait(lock, [&] { return ex->buffered < kMaxBuffered || ex->closed; });
        if (ex->closed) return false;
        ex->chunks.emplace_back(chunk);
        ex->buffered += chunk.size();
        ex->cv.notify_all();
        return true;
      };
      auto r = client_.stream(cctx, req, h);
      std::lock_guard lock(ex->mu);
      ex->done = true;
      if (!r) ex->err = r.error();
      ex->cv.notify_all();
    });

    std::unique_lock lock(ex->mu);
    ex->cv.wait(lock, [&] { return ex->head || ex->done; });
    if (!ex->head) {
      lock.unlock();
      worker.join();
      return platform::fail(ex->err ? *ex->err : Error::make("s3: no response"));
    }
    HttpResponse out;
    out.status = ex->status;
    out.headers = ex->headers;
    lock.unlock();
    out.body = std::make_unique<StreamedBody>(ex, std::move(worker), cancel);
    return out;
  }

 private:
  http::Client client_;
};

}  // namespace

std::shared_ptr<Transport> default_transport() {
  static const auto shared = std::make_shared<ClientTransport>();
  return shared;
}

}  // namespace malvoss::storage::driver::s3driver
