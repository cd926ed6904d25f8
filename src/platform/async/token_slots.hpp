// Items owned by one thread, named to other threads by a token (slot and generation), and the
// hand-over of tokens from those threads. The owner registers and drops items on its thread; a
// token of a dropped item names nothing, even once its slot holds another item.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace malvoss::platform {

// The owner's thread only.
template <class T>
class TokenSlots {
 public:
  std::uint64_t add(T* item) {
    std::uint32_t slot = 0;
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    } else {
      slot = static_cast<std::uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    auto& e = slots_[slot];
    e.item = item;
    return (static_cast<std::uint64_t>(++e.generation) << 32) | slot;
  }

  void remove(std::uint64_t token) {
    if (find(token) == nullptr) return;
    const auto slot = static_cast<std::uint32_t>(token);
    slots_[slot].item = nullptr;
    free_.push_back(slot);
  }

  // The item of `token`, or null once it was removed.
  T* find(std::uint64_t token) const {
    const auto slot = static_cast<std::uint32_t>(token);
    if (slot >= slots_.size()) return nullptr;
    const auto& e = slots_[slot];
    return e.generation == static_cast<std::uint32_t>(token >> 32) ? e.item : nullptr;
  }

 private:
  struct Slot {
    T* item = nullptr;
    std::uint32_t generation = 0;
  };
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
};

// Tokens handed to the owner by any thread; the owner drains them in one task.
class TokenInbox {
 public:
  // Any thread. True when the caller must post the owner's drain (none is pending).
  bool push(std::span<const std::uint64_t> tokens) {
    std::lock_guard lk(mu_);
    pending_.insert(pending_.end(), tokens.begin(), tokens.end());
    return !std::exchange(posted_, true);
  }

  // Any thread. Takes the tokens, leaving `tokens` empty (swapped in whole when none wait).
  bool push(std::vector<std::uint64_t>& tokens) {
    std::lock_guard lk(mu_);
    if (pending_.empty()) {
      pending_.swap(tokens);
    } else {
      pending_.insert(pending_.end(), tokens.begin(), tokens.end());
    }
    tokens.clear();
    return !std::exchange(posted_, true);
  }

  // The owner's drain: the tokens pushed so far, into `work` (empty on entry, its capacity kept).
  void take(std::vector<std::uint64_t>& work) {
    std::lock_guard lk(mu_);
    work.swap(pending_);
    posted_ = false;
  }

 private:
  std::mutex mu_;
  std::vector<std::uint64_t> pending_;
  bool posted_ = false;
};

}  // namespace malvoss::platform
