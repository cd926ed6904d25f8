// The subscriber state shared by SseHub (publishers, any thread) and SseWriter::pump (the
// stream's own executor), and the writer of one I/O shard.
//
// A stream whose runtime has one thread is written by its shard's writer while its coroutine is
// parked: a publish queues the frame with every subscriber as usual, but instead of waking each
// parked coroutine it hands each shard, once, the list of its streams that have frames queued.
// The shard's writer then takes each stream's queue and writes it straight to the socket in one
// gathered write, on that thread. The coroutine wakes only for what the writer leaves to it (a
// socket that took only part, a failed write) and for the heartbeat and the stream's end.
#pragma once

#include <boost/asio/io_context.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/async/token_slots.hpp"
#include "platform/httpd/sse_hub.hpp"
#include "platform/httpd/sse_writer.hpp"

namespace malvoss::platform::httpd::detail {

class SseShard;

struct SseSubscriberState : std::enable_shared_from_this<SseSubscriberState> {
  std::mutex mu;
  std::vector<SseFrame> queue;  // grows up to `cap`, keeps its capacity once drained
  std::size_t cap = 0;
  SseOverflow overflow = SseOverflow::Drop;
  bool overflowed = false;  // SseOverflow::Close: the queue filled; no more frames
  bool closed = false;      // unsubscribed or the hub closed
  bool heartbeat = false;   // the writer owes a heartbeat frame
  std::size_t dropped = 0;
  std::size_t index = 0;  // place in the hub's list
  SseHubState* hub = nullptr;

  // Set by the writer, under `mu`, while it waits for something to send; a publisher (or the
  // heartbeat, or the end of the request) takes and calls it.
  std::move_only_function<void()> on_ready;

  // While the stream is served by its shard's writer: a publisher that finds the coroutine
  // parked hands the stream to `shard` (as `token`) rather than waking it.
  SseShard* shard = nullptr;
  std::uint64_t token = 0;
  bool notified = false;  // a token of this stream is on its way to the shard

  // With `mu` held: resumes the waiting writer, once.
  void wake_locked() {
    if (auto ready = std::exchange(on_ready, nullptr)) ready();
  }
  void wake() {
    std::lock_guard lk(mu);
    wake_locked();
  }
};

// The frames a shard's writer last joined into one write, kept for the streams after it that
// take the very same frames (nearly always all of them: every stream takes every publish).
struct SseJoined {
  std::vector<SseFrame> frames;  // kept, so that no other frame can take their place
  std::vector<std::string_view> pieces;
  SseFrames wire;

  // `batch` as one write.
  const SseFrames& of(const std::vector<SseFrame>& batch) {
    if (batch != frames) {
      frames = batch;
      pieces.clear();
      for (const auto& f : frames) pieces.emplace_back(*f);
      wire.assign(pieces);
    }
    return wire;
  }
  void clear() { frames.clear(); }
};

// A stream as its shard's writer sees it. deliver() runs on the shard's thread and may use
// `batch` (empty on entry, to be left empty) for the frames it takes.
struct SseShardStream {
  virtual void deliver(std::vector<SseFrame>& batch, SseJoined& joined) = 0;

  // What deliver() reads first, fetched by the writer a stream ahead: with thousands of streams
  // each one's state is a cache miss, and the writer would otherwise wait on each in turn.
  std::array<const void*, 6> touches{};

 protected:
  ~SseShardStream() = default;
};

// The writer of one single-threaded I/O runtime. Its streams register on its thread and are
// known by a slot and a generation (the token); publishers tell it which tokens have frames.
class SseShard : public std::enable_shared_from_this<SseShard> {
 public:
  explicit SseShard(boost::asio::io_context& io) : io_(&io) {}

  boost::asio::io_context* io() const noexcept { return io_; }

  // Any thread: the streams of `tokens` have frames queued. Takes the tokens (leaves the vector
  // empty, its capacity kept).
  void ready(std::vector<std::uint64_t>& tokens);

  // On the shard's thread.
  std::uint64_t add(SseShardStream* s);
  void remove(std::uint64_t token);

  // The hub's bookkeeping, under its lock: the tokens gathered by the publish in progress, and
  // the streams registered.
  std::vector<std::uint64_t> publishing;
  std::size_t streams = 0;

 private:
  void run();

  boost::asio::io_context* io_;
  TokenInbox inbox_;
  // The shard's thread only.
  std::vector<std::uint64_t> work_;
  TokenSlots<SseShardStream> slots_;
  std::vector<SseFrame> batch_;
  SseJoined joined_;
};

// The writer of `io` for the streams of `hub`, made on first use; null when `io` runs on more
// than one thread (the shard's writer and a stream's coroutine must never run at once).
std::shared_ptr<SseShard> attach_shard(SseHubState& hub, boost::asio::io_context& io);
// A stream of `shard` is done with it (after SseShard::remove).
void detach_shard(SseHubState& hub, const std::shared_ptr<SseShard>& shard);

}  // namespace malvoss::platform::httpd::detail
