#include "platform/httpd/sse_hub.hpp"

#include <algorithm>

#include "platform/httpd/sse_hub_internal.hpp"

namespace malvoss::platform::httpd {

namespace detail {

struct SseHubState {
  mutable std::mutex mu;
  std::vector<std::shared_ptr<SseSubscriberState>> subs;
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
  for (const auto& s : st_->subs) {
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
    s->wake_locked();
    ++taken;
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
