/*
 * Digests chunks in order, at first on the caller's thread and then on a worker fed through a
 * queue of views. Tickets count chunks: queued_ is the last one given out, done_ the last one
 * digested, and waiting compares the two. StagedDigest adds a ring of owned buffers, so callers
 * can reuse their memory at once.
 */
#include "platform/text/digest_worker.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace malvoss::platform::crypto {

DigestWorker::DigestWorker(Digest::Algorithm algorithm, std::size_t inline_bytes)
    : digest_(algorithm), inline_left_(inline_bytes) {}

DigestWorker::~DigestWorker() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    if (!queue_.empty()) queue_.erase(queue_.begin() + 1, queue_.end());  // the front may be in progress
  }
  work_cv_.notify_one();
  thread_.join();
}

void DigestWorker::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    work_cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
    // Woken with nothing queued means stop_ is set.
    if (queue_.empty()) return;
    const std::string_view chunk = queue_.front();
    // Hashing runs unlocked so that update() can keep queueing; the chunk stays at the front until
    // it is digested.
    lk.unlock();
    digest_.update(chunk);
    lk.lock();
    queue_.pop_front();
    ++done_;
    done_cv_.notify_all();
    if (stop_) return;
  }
}

DigestWorker::Ticket DigestWorker::update(std::string_view data) {
  if (!thread_.joinable()) {
    // With 4000 inline bytes and chunks of 3000, the first is digested here and leaves 1000; the
    // second starts the thread.
    if (no_thread_ || data.size() <= inline_left_) {
      inline_left_ -= std::min(inline_left_, data.size());
      digest_.update(data);
      return done_ = ++queued_;
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Remembered, so later chunks stay inline and no further thread start is tried.
      no_thread_ = true;
      digest_.update(data);
      return done_ = ++queued_;
    }
  }
  Ticket t;
  {
    std::lock_guard lk(mu_);
    queue_.push_back(data);
    t = ++queued_;
  }
  work_cv_.notify_one();
  return t;
}

void DigestWorker::wait(Ticket t) {
  if (!thread_.joinable()) return;  // inline chunks are done on return
  std::unique_lock lk(mu_);
  done_cv_.wait(lk, [&] { return done_ >= t; });
}

std::string DigestWorker::finish() {
  if (thread_.joinable()) {
    {
      std::unique_lock lk(mu_);
      done_cv_.wait(lk, [&] { return done_ >= queued_; });
      stop_ = true;
    }
    work_cv_.notify_one();
    thread_.join();
  }
  return digest_.finish();
}

StagedDigest::StagedDigest(Digest::Algorithm algorithm, std::size_t slot_bytes, std::size_t slots)
    : slot_bytes_(std::max<std::size_t>(slot_bytes, 1)),
      slots_(std::max<std::size_t>(slots, 1)),
      tickets_(slots_.size(), 0),
      worker_(algorithm, slot_bytes_) {}

void StagedDigest::update(std::string_view data) {
  if (fill_ == 0 && cur_ == 0 && !slots_[0]) {
    // Still inside the inline stretch: digest straight from the caller's bytes.
    const std::size_t k = std::min(worker_.inline_room(), data.size());
    if (k > 0) {
      worker_.update(data.substr(0, k));
      data.remove_prefix(k);
    }
    if (data.empty()) return;
  }
  while (!data.empty()) {
    auto& slot = slots_[cur_];
    if (!slot) slot = std::make_unique_for_overwrite<char[]>(slot_bytes_);
    const std::size_t k = std::min(slot_bytes_ - fill_, data.size());
    std::memcpy(slot.get() + fill_, data.data(), k);
    fill_ += k;
    data.remove_prefix(k);
    if (fill_ == slot_bytes_) {
      tickets_[cur_] = worker_.update({slot.get(), fill_});
      cur_ = (cur_ + 1) % slots_.size();
      fill_ = 0;
      // A slot not used before has ticket 0 and passes at once; with a single slot this waits for
      // the chunk just queued.
      worker_.wait(tickets_[cur_]);  // the next slot's old bytes are digested
    }
  }
}

std::string StagedDigest::finish() {
  // The last slot is usually only partly filled, so its bytes are handed over here.
  if (fill_ > 0) worker_.update({slots_[cur_].get(), fill_});
  fill_ = 0;
  return worker_.finish();
}

}  // namespace malvoss::platform::crypto
