// A private libcurl transport, kept as small as the S3 driver needs until the platform HTTP
// client is available to it. libcurl hands a response body to callbacks as it arrives; object
// bodies are pulled by their reader instead. Each exchange runs on its own thread and passes its chunks
// through a small bounded buffer, so a slow reader holds the transfer back rather than
// piling the object up in memory. Closing the body early cancels the exchange.
#include "storage/driver/s3driver/transport.hpp"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/context.hpp"

#include <curl/curl.h>

namespace malvoss::storage::driver::s3driver {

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

// One exchange on the worker thread: request headers and body out, response head and
// chunks into `ex`. Cancellation of `ctx` or a closed body aborts it.
void perform(const Context& ctx, const HttpRequest& in, Exchange& ex) {
  struct State {
    const Context* ctx = nullptr;
    const HttpRequest* in = nullptr;
    Exchange* ex = nullptr;
    std::size_t sent = 0;
    int status = 0;
    Fields headers;
    std::optional<Error> read_err;
  } st;
  st.ctx = &ctx;
  st.in = &in;
  st.ex = &ex;

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : in.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  hdrs = curl_slist_append(hdrs, "Expect:");
  hdrs = curl_slist_append(hdrs, "Accept:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hdr_guard(hdrs, curl_slist_free_all);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, in.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  if (in.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, in.method.c_str());
  }
  const bool has_body = in.body_reader != nullptr || !in.body.empty() || in.method == "PUT" ||
                        in.method == "POST";
  if (has_body) {
    const curl_off_t len = in.body_reader ? in.content_length : static_cast<curl_off_t>(in.body.size());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, len);
    curl_easy_setopt(c, CURLOPT_READDATA, &st);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, +[](char* buf, size_t size, size_t n, void* p) -> size_t {
      auto* s = static_cast<State*>(p);
      const std::size_t room = size * n;
      if (s->in->body_reader) {
        auto got = s->in->body_reader->read({buf, room});
        if (!got) {
          s->read_err = got.error();
          return CURL_READFUNC_ABORT;
        }
        return *got;
      }
      const std::size_t k = std::min(room, s->in->body.size() - s->sent);
      std::memcpy(buf, s->in->body.data() + s->sent, k);
      s->sent += k;
      return k;
    });
  }
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t n, void* p) -> size_t {
    auto* s = static_cast<State*>(p);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      s->headers.clear();
      auto sp = line.find(' ');
      s->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line.empty()) {
      if (s->status >= 200) {  // the final head (not "100 Continue")
        std::lock_guard lock(s->ex->mu);
        s->ex->head = true;
        s->ex->status = s->status;
        s->ex->headers = s->headers;
        s->ex->cv.notify_all();
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      s->headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
    }
    return size * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* p) -> size_t {
    auto* s = static_cast<State*>(p);
    std::unique_lock lock(s->ex->mu);
    s->ex->cv.wait(lock, [&] { return s->ex->buffered < kMaxBuffered || s->ex->closed; });
    if (s->ex->closed) return 0;  // aborts the transfer
    s->ex->chunks.emplace_back(data, size * n);
    s->ex->buffered += size * n;
    s->ex->cv.notify_all();
    return size * n;
  });
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &st);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION,
                   +[](void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                     auto* s = static_cast<State*>(p);
                     return s->ctx->done() ? 1 : 0;
                   });
  const CURLcode rc = curl_easy_perform(c);

  std::lock_guard lock(ex.mu);
  ex.done = true;
  if (rc != CURLE_OK) {
    if (st.read_err) {
      ex.err = *st.read_err;
    } else if (auto e = ctx.err(); e && rc == CURLE_ABORTED_BY_CALLBACK) {
      ex.err = *e;
    } else {
      ex.err = Error::make(std::string(in.method) + " " + in.url.substr(0, in.url.find('?')) + ": " +
                           curl_easy_strerror(rc));
    }
  }
  ex.cv.notify_all();
}

class CurlTransport final : public Transport {
 public:
  CurlTransport() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  Result<HttpResponse> round_trip(const Context& ctx, const HttpRequest& in) override {
    auto ex = std::make_shared<Exchange>();
    auto [cctx, cancel] = platform::with_cancel(ctx);
    std::thread worker([ex, cctx, req = in] { perform(cctx, req, *ex); });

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
};

}  // namespace

std::shared_ptr<Transport> default_transport() {
  static const auto shared = std::make_shared<CurlTransport>();
  return shared;
}

}  // namespace malvoss::storage::driver::s3driver
