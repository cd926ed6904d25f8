/*
 * Serves scripted replies from a real HTTP server and keeps a copy of the requests it handles. A
 * middleware records the request first, then the matching route picks a reply and answer() writes
 * it or plays its fault. The record, the reply cursors, the router pointer and the hold count
 * share one mutex, and one condition variable wakes the tests that wait on them. Adding a route
 * builds a new router and swaps the pointer, and release() swaps the signal before it fires the
 * old one, so work in flight keeps what it started with.
 */
#include "testing/fake_http.hpp"

#include <algorithm>
#include <any>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "platform/async/async.hpp"
#include "platform/httpd/http_server.hpp"
#include "platform/httpd/router.hpp"
#include "platform/async/sync.hpp"
#include "platform/http/url.hpp"

namespace malvoss::testing {

namespace httpd = platform::httpd;
using platform::Awaitable;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // std::equal reads as many characters of b as a has, so the sizes must match first. tolower
  // needs the unsigned cast, since a negative char is undefined for it.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

constexpr std::size_t kMaxRecordedBody = 64 << 20;

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

std::string RecordedRequest::query_value(std::string_view key) const {
  auto values = platform::url::parse_query(raw_query);
  auto it = values.find(key);
  return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

FakeReply FakeReply::json(int status, std::string body) {
  FakeReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::text(int status, std::string body) {
  FakeReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

// Nothing adds the blank line that ends an event, so each frame has to bring its own. With no
// frames the reply is an ordinary one with an empty body.
FakeReply FakeReply::sse(std::vector<std::string> frames) {
  FakeReply r;
  r.headers.emplace_back("Content-Type", "text/event-stream");
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.chunks = std::move(frames);
  return r;
}

FakeReply FakeReply::with_fault(Fault f) && {
  fault = f;
  return std::move(*this);
}

FakeReply FakeReply::with_header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

struct FakeHttpServer::Impl {
  // Answers from fn when it is set, otherwise from replies. Old and new routers share the same
  // Route, so the place in the script survives a rebuild.
  struct Route {
    std::string pattern;
    std::vector<FakeReply> replies;
    std::size_t next = 0;
    std::function<FakeReply(const RecordedRequest&)> fn;
  };

  FakeHttpOptions options;
  platform::IoRuntime runtime{2};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> recorded;
  std::vector<std::shared_ptr<Route>> routes;
  std::shared_ptr<httpd::Router> router;
  std::shared_ptr<platform::Signal> release_signal = std::make_shared<platform::Signal>();
  std::size_t held = 0;
  std::unique_ptr<httpd::Server> server;

  Awaitable<void> hold(httpd::Request& req) {
    std::shared_ptr<platform::Signal> signal;
    {
      // Taking the signal and raising the count under one lock means that a test which sees the
      // request held will fire the signal it waits on when it calls release().
      std::lock_guard lk(mu);
      signal = release_signal;
      ++held;
    }
    cv.notify_all();
    // The lock is gone by now: release() needs it to end this wait, so keeping it across the
    // suspension would deadlock.
    co_await platform::async_wait(*signal, req.context());
    {
      std::lock_guard lk(mu);
      --held;
    }
    cv.notify_all();
  }

  Awaitable<void> answer(httpd::Request& req, httpd::Response& res, FakeReply reply) {
    if (reply.fault == Fault::reset) {
      res.cut();
      co_return;
    }
    if (reply.fault == Fault::stall) co_await hold(req);
    res.set_status(reply.status);
    for (const auto& [k, v] : reply.headers) res.headers().add(k, v);
    // stall_stream and cut stream even without chunks, so the head still goes out before the hold
    // or the drop.
    const bool streamed = !reply.chunks.empty() || reply.fault == Fault::stall_stream || reply.fault == Fault::cut;
    if (!streamed) {
      res.write(reply.body);
      co_return;
    }
    if (!co_await res.flush()) co_return;
    for (const auto& chunk : reply.chunks) {
      res.write(chunk);
      if (!co_await res.flush()) co_return;
    }
    if (reply.fault == Fault::stall_stream) {
      co_await hold(req);
      for (const auto& chunk : reply.tail) {
        res.write(chunk);
        if (!co_await res.flush()) co_return;
      }
    }
    if (reply.fault == Fault::cut) res.cut();
  }

  // Rebuilt whenever a route is added; requests hold on to the table they started with.
  void rebuild() {
    httpd::RouterOptions ro;
    ro.clean_path = options.clean_path;
    auto r = std::make_shared<httpd::Router>(ro);
    r->use([this](httpd::Request& req, httpd::Response&, httpd::Next& next) -> Awaitable<void> {
      RecordedRequest rec;
      rec.method = std::string(req.method());
      rec.target = std::string(req.target());
      rec.path = req.path();
      rec.raw_query = std::string(req.raw_query());
      for (const auto& [k, v] : req.headers()) rec.headers.emplace_back(std::string(k), std::string(v));
      auto body = co_await req.read_body(kMaxRecordedBody);
      if (body) rec.body = std::string(*body);
      rec.remote_address = std::string(req.remote_address());
      rec.pattern = std::string(req.pattern());
      // Copied before rec is moved into the shared list, so a computed route finds its own request
      // without searching among concurrent ones.
      req.store().set("fake-http-request", std::make_shared<const RecordedRequest>(rec));
      {
        std::lock_guard lk(mu);
        recorded.push_back(std::move(rec));
      }
      cv.notify_all();
      co_await next();
    });
    for (const auto& route : routes) {
      r->handle(route->pattern, [this, route](httpd::Request& req, httpd::Response& res) -> Awaitable<void> {
        FakeReply reply;
        if (route->fn) {
          // Runs without mu, so the callback may call requests(). Nothing serialises callbacks
          // either: one with state needs its own lock, as FakeLlm has.
          auto rec = std::any_cast<std::shared_ptr<const RecordedRequest>>(req.store().get("fake-http-request"));
          reply = route->fn(*rec);
        } else {
          std::lock_guard lk(mu);
          // With two replies the index goes 0, 1, 1, as min(2, 1) is 1. An empty list would wrap
          // size() - 1, which is why on() refuses one.
          reply = route->replies[std::min(route->next, route->replies.size() - 1)];
          ++route->next;
        }
        co_await answer(req, res, std::move(reply));
      });
    }
    std::lock_guard lk(mu);
    router = std::move(r);
  }

  void add(std::shared_ptr<Route> route) {
    {
      std::lock_guard lk(mu);
      routes.push_back(std::move(route));
    }
    // rebuild() locks mu itself, so the lock for push_back has to end before the call.
    rebuild();
  }
};

FakeHttpServer::FakeHttpServer(FakeHttpOptions options) : impl_(std::make_shared<Impl>()) {
  auto* im = impl_.get();
  im->options = options;
  im->rebuild();
  httpd::ServerOptions opts;
  opts.max_body_bytes = kMaxRecordedBody;
  opts.error_log = [](std::string_view) {};
  im->server = std::make_unique<httpd::Server>(
      im->runtime,
      [im](httpd::Request& req, httpd::Response& res) -> Awaitable<void> {
        // The local copy keeps this table alive across suspensions while on() installs another.
        std::shared_ptr<httpd::Router> router;
        {
          std::lock_guard lk(im->mu);
          router = im->router;
        }
        co_await router->serve(req, res);
      },
      opts);
  if (auto st = im->server->listen(options.listen); !st) throw std::runtime_error(st.error().message());
  im->server->start();
}

FakeHttpServer::~FakeHttpServer() {
  // Held handlers go on first, then the server closes and is destroyed while the Impl its handlers
  // point to still exists.
  release();
  impl_->server->close();
  impl_->server.reset();
}

std::string FakeHttpServer::url() const { return "http://" + impl_->server->address(); }
std::uint16_t FakeHttpServer::port() const { return impl_->server->port(); }

void FakeHttpServer::on(std::string pattern, std::vector<FakeReply> replies) {
  if (replies.empty()) throw std::invalid_argument("fake http: route without replies");
  auto route = std::make_shared<Impl::Route>();
  route->pattern = std::move(pattern);
  route->replies = std::move(replies);
  impl_->add(std::move(route));
}

void FakeHttpServer::on(std::string pattern, std::function<FakeReply(const RecordedRequest&)> fn) {
  auto route = std::make_shared<Impl::Route>();
  route->pattern = std::move(pattern);
  route->fn = std::move(fn);
  impl_->add(std::move(route));
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->recorded;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->recorded.size();
}

bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->recorded.size() >= n; });
}

std::size_t FakeHttpServer::stalled() const {
  std::lock_guard lk(impl_->mu);
  return impl_->held;
}

bool FakeHttpServer::wait_for_stalled(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->held >= n; });
}

void FakeHttpServer::release() {
  std::shared_ptr<platform::Signal> old;
  {
    std::lock_guard lk(impl_->mu);
    old = std::exchange(impl_->release_signal, std::make_shared<platform::Signal>());
  }
  // Fired after the swap, so a request that stalls from now on waits on the new signal. Each
  // resumed request lowers the held count itself, so stalled() can lag behind this call.
  old->fire();
}

// Leaves the route cursors alone, so scripts carry on where they were.
void FakeHttpServer::clear_requests() {
  std::lock_guard lk(impl_->mu);
  impl_->recorded.clear();
}

}  // namespace malvoss::testing
