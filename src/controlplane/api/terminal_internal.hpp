// The output subscription of a browser terminal socket and the socket's limits.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "controlplane/api/api.hpp"
#include "controlplane/event/event.hpp"
#include "platform/async/chan.hpp"
#include "platform/async/sync.hpp"
#include "platform/httpd/websocket.hpp"

namespace malvoss::controlplane::api::terminal {

inline constexpr std::size_t kPtyEventSlots = 1024;
inline constexpr std::size_t kMaxPtyInputBytes = 64 * 1024;
inline constexpr std::size_t kMaxPtyOutputBytes = 1024 * 1024;
inline constexpr std::size_t kMaxPtyMessageBytes = 4 * 1024 * 1024;

// A terminal event as the socket uses it, decided on the bus's delivery task so that the
// socket's loop only writes: events of another session, terminal or type never get this far.
struct PtyFrame {
  enum class Kind {
    Output,    // `bytes` go to the browser
    Exit,      // the terminal ended
    BadEvent,  // the event's data is not a terminal payload
    BadData,   // the output is not base64
    TooLarge,  // the output is larger than kMaxPtyOutputBytes
  };
  Kind kind = Kind::Output;
  // Decoded straight from the event's text into a buffer of its own: never zero-filled first
  // nor copied after.
  std::unique_ptr<char[]> buf;
  std::size_t capacity = 0;  // of `buf`
  std::size_t size = 0;
  std::string_view bytes() const noexcept { return {buf.get(), size}; }
  std::optional<platform::Error> error;  // why, for the faults
};

// Output buffers the socket's writer hands back once written, for the next events to decode
// into. A stream of large output would otherwise allocate and free one buffer per event across
// two threads, and the allocator returns the freed memory to the system and faults it in again
// page by page. While output streams, what is kept is at most what the queue held anyway; once
// the writer has caught up, all but kIdleKeepBytes goes. Any thread.
class PtyBuffers {
 public:
  static constexpr std::size_t kMinKept = 4096;  // smaller ones cost the allocator little
  static constexpr std::size_t kMaxKept = kPtyEventSlots;
  static constexpr std::size_t kKeepBytes = 32 * 1024 * 1024;
  static constexpr std::size_t kIdleKeepBytes = 1024 * 1024;

  // A buffer of at least `n` bytes into `f` (buf and capacity).
  void take(std::size_t n, PtyFrame& f);
  // A frame's buffer, once its bytes are no longer needed.
  void give(PtyFrame& f);
  // Frees the oldest kept buffers beyond kIdleKeepBytes.
  void idle();

 private:
  struct Kept {
    std::unique_ptr<char[]> buf;
    std::size_t capacity;
  };
  std::mutex mu_;
  std::deque<Kept> kept_;  // the last given at the back
  std::size_t kept_bytes_ = 0;
};

struct PtySubscription {
  platform::Chan<PtyFrame> frames;
  std::shared_ptr<PtyBuffers> buffers;
  // Fired once the bus subscription is in place, or has ended (at once when there never was one).
  std::shared_ptr<platform::Signal> ready;
  // Fired once the bus subscription has ended (at once when there never was one).
  std::shared_ptr<platform::Signal> done;
  // Ends the subscription; may be called more than once.
  std::function<void()> unsubscribe;
};

// Output the bus handler may write to the socket itself while the writer is running and has
// nothing in hand: the frame goes out at once instead of through the queue and the writer's
// wake-up. On the socket's strand (the in-process bus publishing from the node link that the
// socket shares a thread with) any output may; from another thread only output of at least
// kSendNowBytes, which the handler has just decoded: queued behind others, it would be read
// back from memory rather than cache when written, while smaller output gains more from
// leaving together in one write. Anything else takes the queue, so the order holds.
inline constexpr std::size_t kSendNowBytes = 16 * 1024;

struct PtyDirect {
  std::shared_ptr<platform::WebSocketConn> ws;
  platform::Context ctx = platform::Context::background();  // the writer's
  std::atomic<bool> open{false};                            // the writer is running
  std::atomic<std::size_t> queued{0};                       // frames queued and not yet written

  bool write_now(std::string_view bytes) const {
    if (!open.load(std::memory_order_acquire) || queued.load(std::memory_order_acquire) != 0) return false;
    if (ws->try_write_now(ctx, platform::WebSocketMessageType::Binary, bytes)) return true;
    return bytes.size() >= kSendNowBytes && ws->try_send_now(ctx, platform::WebSocketMessageType::Binary, bytes);
  }
};

// The terminal's events for this session, queued without waiting (1,024 slots; more are
// dropped). Without a usable subject or core subscriber it logs a warning and nothing arrives.
// With `direct`, output may go to its socket at once (see PtyDirect).
PtySubscription subscribe_pty(const API& api, const platform::Context& ctx, const std::string& node_id,
                              const std::string& session_id, const std::string& pty_id,
                              std::shared_ptr<PtyDirect> direct = nullptr);

}  // namespace malvoss::controlplane::api::terminal
