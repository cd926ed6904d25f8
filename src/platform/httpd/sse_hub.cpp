#include "platform/httpd/sse_hub.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

#include "platform/async/async.hpp"
#include "platform/httpd/sse_hub_internal.hpp"

namespace malvoss::platform::httpd {

namespace detail {

// Streams a publish gathers for one shard before it hands them over.
constexpr std::size_t kHandOver = 128;

struct SseHubState {
  mutable std::mutex mu;
  std::vector<std::shared_ptr<SseSubscriberState>> subs;
  std::vector<std::shared_ptr<SseShard>> shards;  // those with streams registered
  bool closed = false;

  void remove(SseSubscriberState* s) {
    std::lock_guard lk(mu);
    if (s->index >= subs.size() || subs[s->index].get() != s) return;
    const std::size_t i = s->index;
    subs[i] = std::move(subs.back());
    subs[i]->index = i;
    subs.pop_back();
  }
};

void SseShard::ready(std::vector<std::uint64_t>& tokens) {
  if (!inbox_.push(tokens)) return;
  boost::asio::post(*io_, [self = shared_from_this()] { self->run(); });
}

std::uint64_t SseShard::add(SseShardStream* s) { return slots_.add(s); }

void SseShard::remove(std::uint64_t token) { slots_.remove(token); }

void SseShard::run() {
  inbox_.take(work_);
  const std::size_t n = work_.size();
  // Each delivery is a system call long: one stream ahead is far enough to have its state in
  // cache, two ahead for the stream itself.
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 2 < n) {
      if (auto* s = slots_.find(work_[i + 2])) __builtin_prefetch(s);
    }
    if (i + 1 < n) {
      if (auto* s = slots_.find(work_[i + 1])) {
        for (const void* p : s->touches) __builtin_prefetch(p);
      }
    }
    // A token of an earlier stream in the same slot names nothing.
    if (auto* s = slots_.find(work_[i])) s->deliver(batch_, joined_);
  }
  work_.clear();
  joined_.clear();
}

std::shared_ptr<SseShard> attach_shard(SseHubState& hub, boost::asio::io_context& io) {
  if (!single_threaded(io)) return nullptr;
  std::lock_guard lk(hub.mu);
  for (auto& s : hub.shards) {
    if (s->io() == &io) {
      ++s->streams;
      return s;
    }
  }
  auto s = std::make_shared<SseShard>(io);
  s->streams = 1;
  hub.shards.push_back(s);
  return s;
}

void detach_shard(SseHubState& hub, const std::shared_ptr<SseShard>& shard) {
  std::lock_guard lk(hub.mu);
  // A shard without streams is forgotten, so that none outlives its runtime in the list.
  if (--shard->streams == 0) std::erase(hub.shards, shard);
}

}  // namespace detail

SseSubscription& SseSubscription::operator=(SseSubscription&& other) noexcept {
  if (this != &other) {
    SseSubscription old(std::move(*this));
    hub_ = std::move(other.hub_);
    state_ = std::move(other.state_);
  }
  return *this;
}

SseSubscription::~SseSubscription() {
  if (!state_) return;
  hub_->remove(state_.get());
  std::lock_guard lk(state_->mu);
  state_->closed = true;
  state_->queue.clear();
  state_->wake_locked();
}

std::size_t SseSubscription::dropped() const {
  if (!state_) return 0;
  std::lock_guard lk(state_->mu);
  return state_->dropped;
}

SseHub::SseHub() : st_(std::make_shared<detail::SseHubState>()) {}

SseHub::~SseHub() { close(); }

SseSubscription SseHub::subscribe(SseSubscriberOptions options) {
  auto s = std::make_shared<detail::SseSubscriberState>();
  s->cap = std::max<std::size_t>(1, options.queue);
  s->overflow = options.overflow;
  s->hub = st_.get();
  SseSubscription sub;
  sub.hub_ = st_;
  sub.state_ = s;
  std::lock_guard lk(st_->mu);
  if (st_->closed) {
    s->closed = true;
    return sub;
  }
  s->index = st_->subs.size();
  st_->subs.push_back(std::move(s));
  return sub;
}

std::size_t SseHub::publish(const SseFrame& frame) {
  if (!frame) return 0;
  std::size_t taken = 0;
  std::lock_guard lk(st_->mu);
  const auto& subs = st_->subs;
  const std::size_t n = subs.size();
  for (std::size_t i = 0; i < n; ++i) {
    // The states are scattered: fetch a few ahead.
    if (i + 8 < n) __builtin_prefetch(subs[i + 8].get());
    const auto& s = subs[i];
    std::lock_guard slk(s->mu);
    if (s->closed || s->overflowed) continue;
    if (s->queue.size() >= s->cap) {
      if (s->overflow == SseOverflow::Drop) {
        ++s->dropped;
        continue;
      }
      s->overflowed = true;
      s->wake_locked();
      continue;
    }
    s->queue.push_back(frame);
    ++taken;
    if (s->shard == nullptr || !s->on_ready) {
      s->wake_locked();
    } else if (!std::exchange(s->notified, true)) {
      auto& tokens = s->shard->publishing;
      tokens.push_back(s->token);
      // With many streams the shard starts writing while the rest are queued.
      if (tokens.size() >= detail::kHandOver) s->shard->ready(tokens);
    }
  }
  // One hand-off per shard (per kHandOver streams) rather than a wake-up per stream.
  for (const auto& shard : st_->shards) {
    if (!shard->publishing.empty()) shard->ready(shard->publishing);
  }
  return taken;
}

std::size_t SseHub::subscribers() const {
  std::lock_guard lk(st_->mu);
  return st_->subs.size();
}

void SseHub::close() {
  std::vector<std::shared_ptr<detail::SseSubscriberState>> subs;
  {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    subs.swap(st_->subs);
  }
  for (auto& s : subs) {
    std::lock_guard lk(s->mu);
    s->closed = true;
    s->wake_locked();
  }
}

}  // namespace malvoss::platform::httpd
