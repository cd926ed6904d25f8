// The WebSocket connection shared by the translation units of websocket*.cpp: framing helpers,
// the connection (`ConnImpl` over a plain or a TLS stream) and the client handshake. Not for
// other rooms: it pulls in Beast. Each stream type is instantiated in a file of its own
// (websocket_plain.cpp, websocket_tls.cpp), so the heavy code compiles in parallel.
//
// Every connection runs on a strand of its own, so the stream is only ever touched there. Reads
// and the closing handshake are coroutines spawned onto that strand; writes are queued frames
// that one gathered write sends together. An operation that must end early (context cancelled,
// deadline or timeout passed) closes the socket from the strand, which completes whatever is
// pending with an error.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <unordered_set>

#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/text.hpp"  // go_quote
#include "platform/http/url.hpp"
#include "platform/httpd/websocket_accept.hpp"

namespace malvoss::platform {

// Named rather than anonymous: the translation units share these entities.
namespace ws_detail {


namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
namespace bssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
// The executor that serialises a connection: a strand of our own, the HTTP connection's strand
// the stream already runs on (one hop per completion, not two), or the executor of a runtime
// with one thread.
using Strand = asio::any_io_executor;
using ErrorCode = boost::system::error_code;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

inline std::string endpoint_text(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

inline std::string remote_text(const tcp::socket& s) {
  ErrorCode ec;
  auto ep = s.remote_endpoint(ec);
  return ec ? std::string() : endpoint_text(ep);
}

inline bool ascii_equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The peer went away without a close frame.
inline bool is_abrupt_end(const ErrorCode& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == bssl::error::stream_truncated;
}

enum class StopReason { None, Canceled, Deadline, Timeout };

// Watches one operation: when its context ends, or its deadline or own timeout passes, it runs
// `interrupt` on the strand (once, and only while the operation is still pending).
class OpWatch {
 public:
  OpWatch(const Strand& strand, const Context& ctx, Duration own_timeout, std::function<void()> interrupt)
      : state_(std::make_shared<State>()) {
    state_->interrupt = std::move(interrupt);
    std::optional<Context::Clock::time_point> when;
    StopReason kind = StopReason::None;
    if (auto d = ctx.deadline()) {
      when = *d;
      kind = StopReason::Deadline;
    }
    if (own_timeout > Duration::zero()) {
      auto own = Context::Clock::now() + own_timeout;
      if (!when || own < *when) {
        when = own;
        kind = StopReason::Timeout;
      }
    }
    if (when) {
      timer_.emplace(strand);
      timer_->expires_at(*when);
      timer_->async_wait([st = state_, kind](const ErrorCode& ec) {
        if (!ec) st->stop(kind);
      });
    }
    hook_ = ctx.on_cancel([st = state_, strand] { asio::post(strand, [st] { st->stop(StopReason::Canceled); }); });
  }
  OpWatch(const OpWatch&) = delete;
  OpWatch& operator=(const OpWatch&) = delete;
  ~OpWatch() { finish(); }

  // On the strand, once the operation has completed.
  void finish() {
    if (state_->finished) return;
    state_->finished = true;
    state_->interrupt = nullptr;
    if (timer_) timer_->cancel();
    hook_.stop();
  }

  // The error of an operation that this watch ended, or nullopt.
  std::optional<Error> error(const Context& ctx) const {
    switch (state_->reason) {
      case StopReason::None:
        return std::nullopt;
      case StopReason::Canceled:
        if (auto e = ctx.err()) return e;
        return ErrCanceled;
      case StopReason::Deadline:
        return ErrDeadlineExceeded;
      case StopReason::Timeout:
        return ErrWebSocketTimeout;
    }
    return std::nullopt;
  }

 private:
  struct State {
    bool finished = false;
    StopReason reason = StopReason::None;
    std::function<void()> interrupt;

    void stop(StopReason why) {
      if (finished || reason != StopReason::None) return;
      reason = why;
      if (interrupt) interrupt();
    }
  };

  std::shared_ptr<State> state_;
  std::optional<asio::steady_timer> timer_;  // only when there is a time to watch
  AfterCancel hook_;
};

inline Status check_close_frame(int code, std::string_view reason) {
  bool valid = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
  if (!valid) return fail(fmt::format("websocket: invalid close code {}", code));
  if (reason.size() > kMaxCloseReason) return fail("websocket: close reason longer than 123 bytes");
  return {};
}

// ---- framing ----

enum class Op : unsigned char { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

inline constexpr std::size_t kMaxHeader = 14;
// Frames in a row a writer on the strand may send without giving up the thread.
inline constexpr int kInPlaceStreak = 16;
// Each read asks for this much; the buffer is kept and reused by the connection.
inline constexpr std::size_t kReadChunk = 16 * 1024;
// Frames up to this size are copied side by side into one buffer for the gathered write: fewer
// pieces per sendmsg than a header and a payload each.
inline constexpr std::size_t kCoalesceFrame = 1024;
// One gathered write takes frames up to about this many bytes; the rest waits for the next.
inline constexpr std::size_t kBatchBytes = 256 * 1024;

// Writes the header of a final (FIN) frame; returns its length.
inline std::size_t put_header(unsigned char* out, Op op, std::uint64_t len, const unsigned char* mask) {
  std::size_t n = 0;
  out[n++] = static_cast<unsigned char>(0x80 | static_cast<unsigned char>(op));
  const unsigned char m = mask ? 0x80 : 0;
  if (len < 126) {
    out[n++] = static_cast<unsigned char>(m | len);
  } else if (len <= 0xFFFF) {
    out[n++] = static_cast<unsigned char>(m | 126);
    out[n++] = static_cast<unsigned char>(len >> 8);
    out[n++] = static_cast<unsigned char>(len);
  } else {
    out[n++] = static_cast<unsigned char>(m | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<unsigned char>(len >> shift);
  }
  if (mask) {
    std::memcpy(out + n, mask, 4);
    n += 4;
  }
  return n;
}

// XORs `n` bytes with the key, the first byte with key byte `offset % 4`; dst may equal src.
inline void apply_mask(char* dst, const char* src, std::size_t n, const unsigned char* key, std::size_t offset) {
  unsigned char k[8];
  for (std::size_t i = 0; i < 8; ++i) k[i] = key[(offset + i) & 3];
  std::uint64_t k64;
  std::memcpy(&k64, k, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= k64;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < n; ++i) dst[i] = static_cast<char>(static_cast<unsigned char>(src[i]) ^ k[i & 7]);
}

struct FrameHeader {
  bool fin = false;
  bool rsv = false;
  Op op = Op::Continuation;
  bool masked = false;
  unsigned char mask[4] = {};
  std::uint64_t len = 0;
};

// Parses a frame header from `p`; returns its length, or 0 when more bytes are needed.
inline std::size_t parse_header(const unsigned char* p, std::size_t avail, FrameHeader& h) {
  if (avail < 2) return 0;
  h.fin = (p[0] & 0x80) != 0;
  h.rsv = (p[0] & 0x70) != 0;
  h.op = static_cast<Op>(p[0] & 0x0F);
  h.masked = (p[1] & 0x80) != 0;
  std::size_t n = 2;
  std::uint64_t len = p[1] & 0x7F;
  if (len == 126) {
    if (avail < 4) return 0;
    len = (std::uint64_t{p[2]} << 8) | p[3];
    n = 4;
  } else if (len == 127) {
    if (avail < 10) return 0;
    len = 0;
    for (std::size_t i = 2; i < 10; ++i) len = (len << 8) | p[i];
    n = 10;
  }
  if (h.masked) {
    if (avail < n + 4) return 0;
    std::memcpy(h.mask, p + n, 4);
    n += 4;
  }
  h.len = len;
  return n;
}

inline bool is_control(Op op) { return static_cast<unsigned char>(op) >= 8; }

using WriteHandler = asio::any_completion_handler<void(Status)>;

// Completes a write on the executor its caller runs on.
inline void complete(WriteHandler h, Status st) {
  if (!h) return;
  auto ex = asio::get_associated_executor(h, asio::system_executor());
  asio::dispatch(ex, [h = std::move(h), st = std::move(st)]() mutable { std::move(h)(std::move(st)); });
}

// The caller of a write of several messages, settled by the last of its frames with the first
// failure among them.
struct WriteGroup {
  std::size_t left = 0;
  Status first;
  WriteHandler done;

  void settle(Status st) {
    if (!st && first) first = std::move(st);
    if (--left == 0) complete(std::move(done), std::move(first));
  }
};

// The watch on one context, shared by the frames of that context that follow each other in the
// queue: a burst of writes costs one hook and one timer rather than one of each per frame.
struct FrameWatch {
  Context ctx = Context::background();
  AfterCancel hook;
  std::optional<asio::steady_timer> deadline;
  std::size_t frames = 0;  // unsettled frames using it
};

// One frame waiting to go out, or going out.
struct OutFrame {
  unsigned char head[kMaxHeader];
  std::size_t head_len = 0;
  std::string_view payload;  // the caller's bytes, or `owned`
  std::string owned;         // the payload when it had to be copied (masked, or a control frame)
  WriteHandler handler;      // empty: nobody waits (pong, close answer)
  std::shared_ptr<WriteGroup> group;  // instead of `handler`: one of several messages
  Context ctx = Context::background();
  std::shared_ptr<FrameWatch> watch;
  StopReason stop = StopReason::None;
  bool in_flight = false;
  bool done = false;
};
using FramePtr = std::shared_ptr<OutFrame>;

}  // namespace ws_detail

using namespace ws_detail;


// ---- the connection ----

class WebSocketConn::Impl : public std::enable_shared_from_this<WebSocketConn::Impl> {
 public:
  Impl(Strand strand, Duration write_timeout, std::shared_ptr<void> keep)
      : strand_(std::move(strand)), write_timeout_(write_timeout), keep_(std::move(keep)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  virtual ~Impl() = default;

  virtual Awaitable<Result<WebSocketMessage>> read(Context ctx) = 0;
  // Queues one message from any thread; `done` gets the outcome once the frame went out (or not).
  virtual void start_write(Context ctx, WebSocketMessageType type, std::string_view data, WriteHandler done) = 0;
  // Queues one message that nobody waits for (post_write); the frame keeps `data`.
  virtual void start_post(Context ctx, WebSocketMessageType type, std::string data, WriteHandler done) = 0;
  // Queues several messages at once; `done` gets the first failure once all of them are settled.
  virtual void start_write_all(Context ctx, WebSocketMessageType type, std::vector<std::string_view> data,
                               WriteHandler done) = 0;
  virtual Awaitable<Status> write_close(Context ctx, int code, std::string_view reason) = 0;
  // For a caller running on the strand: sends one message at once when the socket takes it
  // (see ConnImpl::write_direct); `rest` is then awaited with await_frame().
  struct Direct {
    bool whole = false;
    FramePtr rest;
  };
  virtual Direct write_in_place(const Context& ctx, WebSocketMessageType type, std::string_view data) = 0;
  // See WebSocketConn::try_write_now; on the strand.
  virtual bool write_now(const Context& ctx, WebSocketMessageType type, std::string_view data) = 0;
  // See WebSocketConn::try_send_now; off the strand.
  virtual bool send_now_from_outside(const Context& ctx, WebSocketMessageType type, std::string_view data) = 0;
  // On the strand: the outcome of a queued frame that nobody waits for yet.
  Awaitable<Status> await_frame(FramePtr f) {
    auto init = [f](auto handler) {
      WriteHandler h(std::move(handler));
      f->handler.swap(h);
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Status)>(init, asio::use_awaitable);
  }
  // On the strand: drops the network connection, failing whatever is pending.
  virtual void interrupt() = 0;

  void close() noexcept {
    if (closed_.exchange(true)) return;
    try {
      asio::post(strand_, [self = shared_from_this()] { self->interrupt(); });
    } catch (...) {
      // Only allocation can fail here; the socket then closes with the last handle.
    }
  }

  std::function<void()> interrupter() {
    return [w = weak_from_this()] {
      if (auto self = w.lock()) self->interrupt();
    };
  }

  Strand strand_;
  std::string remote_;
  Duration write_timeout_;
  std::atomic<bool> closed_{false};

 private:
  std::shared_ptr<void> keep_;  // what the stream refers to (the TLS context); outlives it
};

namespace ws_detail {


// The framing runs on the raw stream (TCP, or TLS over TCP), always on the connection's strand.
// Writes are queued as ready frames; while one gathered write is in flight, later frames wait and
// then all go out together in the next one. Each caller's write completes once its own frame was
// written, so a writer still waits for the network (back-pressure) without a coroutine per frame.
template <class Stream>
class ConnImpl final : public WebSocketConn::Impl {
 public:
  template <class... Args>
  ConnImpl(Strand strand, Duration write_timeout, std::shared_ptr<void> keep, bool client, Args&&... args)
      : Impl(std::move(strand), write_timeout, std::move(keep)),
        stream_(std::forward<Args>(args)...),
        client_(client),
        batch_timer_(strand_),
        close_wait_(strand_) {
    if (client_) {
      std::uint64_t seed = 0;
      if (auto r = crypto::random_bytes(sizeof seed)) std::memcpy(&seed, r->data(), sizeof seed);
      mask_rng_.seed(seed ^ static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    }
    lend_socket();
  }

  Stream& stream() { return stream_; }
  beast::flat_buffer& read_buffer() { return rbuf_; }

  // Frames go straight to the socket when there is no TLS (Beast's stream adds a timer check
  // and an allocation to every operation).
  auto& io() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      return stream_.socket();
    } else {
      return stream_;
    }
  }
  void set_max_message(std::uint64_t n) { max_message_ = n; }

  void interrupt() override {
    broken_ = true;
    take_back_socket();
    beast::get_lowest_layer(stream_).close();
    close_wait_.cancel();
    batch_timer_.cancel();
  }

  Awaitable<Result<WebSocketMessage>> read(Context ctx) override {
    auto self = shared_from_this();
    if (auto e = ctx.err()) co_return fail(*e);
    if (close_done_) co_return fail(close_error());
    if (closed_ || broken_) co_return fail(ErrWebSocketClosed);
    if (reading_) co_return fail("websocket: another read is in progress");
    reading_ = true;
    if (!ctx.deadline()) {
      auto watch = read_watch(ctx);
      watch->fired = false;
      watched_read_ = true;
      auto m = co_await next_message(false);
      watched_read_ = false;
      reading_ = false;
      close_wait_.cancel();
      if (!m && watch->fired) {
        if (auto e = ctx.err()) co_return fail(*e);
        co_return fail(ErrCanceled);
      }
      co_return m;
    }
    // `self` keeps the connection alive while the watch can fire.
    OpWatch watch(strand_, ctx, Duration::zero(), [this] { interrupt(); });
    auto m = co_await next_message(false);
    watch.finish();
    reading_ = false;
    close_wait_.cancel();
    if (!m) {
      if (auto e = watch.error(ctx)) co_return fail(*e);
    }
    co_return m;
  }

  // The watch of reads whose context has no deadline, kept from one read to the next while they
  // use the same context: a reader in a loop costs one hook, not one per message. The context's
  // end interrupts a read in flight, and nothing between reads.
  struct ReadWatch {
    Context ctx = Context::background();
    AfterCancel hook;
    bool fired = false;  // it interrupted the read in flight
    ~ReadWatch() { hook.stop(); }
  };
  std::shared_ptr<ReadWatch> read_watch(const Context& ctx) {
    if (read_watch_ && read_watch_->ctx.ends_with(ctx)) return read_watch_;
    auto w = std::make_shared<ReadWatch>();
    w->ctx = ctx;
    std::weak_ptr<ReadWatch> ww = w;
    std::weak_ptr<ConnImpl> wc = self_ptr();
    w->hook = ctx.on_cancel([ww, wc, strand = strand_] {
      asio::post(strand, [ww, wc] {
        auto watch = ww.lock();
        auto conn = wc.lock();
        if (!watch || !conn || !conn->watched_read_ || conn->read_watch_ != watch) return;
        watch->fired = true;
        conn->interrupt();
      });
    });
    read_watch_ = w;
    return w;
  }

  void start_write(Context ctx, WebSocketMessageType type, std::string_view data, WriteHandler done) override {
    const Op op = type == WebSocketMessageType::Text ? Op::Text : Op::Binary;
    if (running_in(strand_)) return write_one(std::move(ctx), op, data, std::move(done));
    asio::dispatch(strand_, [self = self_ptr(), ctx = std::move(ctx), op, data, done = std::move(done)]() mutable {
      self->write_one(std::move(ctx), op, data, std::move(done));
    });
  }

  void start_post(Context ctx, WebSocketMessageType type, std::string data, WriteHandler done) override {
    const Op op = type == WebSocketMessageType::Text ? Op::Text : Op::Binary;
    auto f = std::make_shared<OutFrame>();
    f->ctx = std::move(ctx);
    f->owned = std::move(data);
    f->handler.swap(done);
    if (running_in(strand_)) return post_one(std::move(f), op);
    asio::dispatch(strand_, [self = self_ptr(), f = std::move(f), op]() mutable { self->post_one(std::move(f), op); });
  }

  void start_write_all(Context ctx, WebSocketMessageType type, std::vector<std::string_view> data,
                       WriteHandler done) override {
    const Op op = type == WebSocketMessageType::Text ? Op::Text : Op::Binary;
    asio::dispatch(strand_, [self = self_ptr(), ctx = std::move(ctx), op, data = std::move(data),
                             done = std::move(done)]() mutable {
      if (data.empty()) return complete(std::move(done), Status{});
      // Every frame's outcome arrives on the strand; the last one settles the caller.
      auto group = std::make_shared<WriteGroup>();
      group->left = data.size();
      group->done.swap(done);
      for (auto d : data) {
        auto f = std::make_shared<OutFrame>();
        f->ctx = ctx;
        f->group = group;
        self->enqueue(std::move(f), op, d, false);
      }
      if (!self->writing_ && !self->queue_.empty()) self->flush();
    });
  }

  Awaitable<Status> write_close(Context ctx, int code, std::string_view reason) override {
    auto self = shared_from_this();
    if (auto st = check_close_frame(code, reason); !st) co_return st;
    if (auto e = ctx.err()) co_return fail(*e);
    if (closed_ || broken_ || close_sent_ || close_done_) co_return fail(ErrWebSocketClosed);
    close_sent_ = true;
    OpWatch watch(strand_, ctx, write_timeout_, interrupter());
    std::string payload;
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xFF));
    payload.append(reason);
    auto sent = co_await send_control(Op::Close, payload);
    // Then the peer's answer: a running read takes it, or this reads (and drops) until it comes.
    std::optional<Error> read_err;
    if (sent) {
      while (!close_done_ && !broken_) {
        if (reading_) {
          close_wait_.expires_at(asio::steady_timer::time_point::max());
          (void)co_await close_wait_.async_wait(kTuple);
          continue;
        }
        reading_ = true;
        auto r = co_await next_message(true);
        reading_ = false;
        if (!r) {
          if (!close_done_) read_err = r.error();
          break;
        }
      }
    }
    watch.finish();
    if (close_done_) {
      teardown();
      co_return Status{};
    }
    Error err = ErrWebSocketClosed;
    if (auto e = watch.error(ctx)) {
      err = *e;
    } else if (!sent) {
      err = sent.error();
    } else if (read_err) {
      err = *read_err;
    }
    interrupt();
    co_return fail(std::move(err));
  }

 private:
  std::shared_ptr<ConnImpl> self_ptr() { return std::static_pointer_cast<ConnImpl>(shared_from_this()); }

  // ---- writing ----

  // Fills in the frame's header and payload (masked into a copy on the client side).
  void frame(OutFrame& f, Op op, std::string_view data, bool copy) {
    if (client_) {
      unsigned char key[4];
      const auto r = static_cast<std::uint32_t>(mask_rng_());
      std::memcpy(key, &r, 4);
      f.owned.resize(data.size());
      apply_mask(f.owned.data(), data.data(), data.size(), key, 0);
      f.payload = f.owned;
      f.head_len = put_header(f.head, op, data.size(), key);
      return;
    }
    if (copy) {
      f.owned.assign(data);
      f.payload = f.owned;
    } else {
      f.payload = data;
    }
    f.head_len = put_header(f.head, op, data.size(), nullptr);
  }

  // On the strand.
  void write_one(Context ctx, Op op, std::string_view data, WriteHandler done) {
    auto d = write_direct(ctx, op, data);
    if (d.whole) {
      // The caller resumes once this call has returned, on its own executor.
      asio::post(strand_, [h = std::move(done)]() mutable { complete(std::move(h), Status{}); });
      return;
    }
    if (d.rest) {
      d.rest->handler.swap(done);  // (the move assignment of Boost 1.81 recurses)
      return;
    }
    auto f = std::make_shared<OutFrame>();
    f->ctx = std::move(ctx);
    f->handler.swap(done);
    enqueue(std::move(f), op, data);
  }

  // On the strand. A posted frame is not offered to the socket at once: the write starts when the
  // strand's current turn is over, so that everything posted meanwhile (a burst of output, or
  // posts from other threads queued on the strand) leaves in one gathered write.
  void post_one(FramePtr f, Op op) {
    const std::string_view data = f->owned;  // masked in place on the client side
    enqueue(std::move(f), op, data, false);
    if (writing_ || queue_.empty() || flush_posted_) return;
    flush_posted_ = true;
    asio::post(strand_, [self = self_ptr()] {
      self->flush_posted_ = false;
      if (!self->writing_ && !self->queue_.empty()) self->flush();
    });
  }

  Direct write_in_place(const Context& ctx, WebSocketMessageType type, std::string_view data) override {
    // A writer that the socket always keeps up with would never let the thread's other work
    // run: every so many frames, one goes the queued way, whose completion is posted.
    if (++in_place_streak_ >= kInPlaceStreak) {
      in_place_streak_ = 0;
      return {};
    }
    return write_direct(ctx, type == WebSocketMessageType::Text ? Op::Text : Op::Binary, data);
  }

  bool write_now(const Context& ctx, WebSocketMessageType type, std::string_view data) override {
    if (now_this_turn_) return false;
    auto d = write_direct(ctx, type == WebSocketMessageType::Text ? Op::Text : Op::Binary, data);
    if (!d.whole && !d.rest) return false;
    // Later messages of this turn queue up; the next turn may send at once again.
    now_this_turn_ = true;
    asio::post(strand_, [self = self_ptr()] { self->now_this_turn_ = false; });
    return true;
  }

  bool send_now_from_outside(const Context& ctx, WebSocketMessageType type, std::string_view data) override {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      if (closed_ || ctx.done() || running_in(strand_)) return false;
      unsigned char head[kMaxHeader];
      const std::size_t head_len =
          put_header(head, type == WebSocketMessageType::Text ? Op::Text : Op::Binary, data.size(), nullptr);
      FramePtr rest;
      {
        std::lock_guard lk(lent_mu_);
        if (!lent_) return false;
        const std::size_t sent = send_now(lent_fd_, head, head_len, data);
        if (sent == 0) return false;
        if (sent == head_len + data.size()) return true;
        // The strand sends the rest before anything else; until then the socket is not lent.
        rest = std::make_shared<OutFrame>();
        rest->ctx = ctx;
        if (sent < head_len) rest->owned.assign(reinterpret_cast<const char*>(head) + sent, head_len - sent);
        const std::size_t from = sent < head_len ? 0 : sent - head_len;
        rest->owned.append(data.substr(from));
        rest->payload = rest->owned;
        lent_ = false;
        lent_rest_ = rest;
      }
      asio::post(strand_, [self = self_ptr()] {
        self->claim_socket();
        if (!self->writing_ && !self->queue_.empty()) self->flush();
      });
      return true;
    } else {
      return false;
    }
  }

  // The socket is lent to writers on other threads (send_now_from_outside) while the strand has
  // nothing to send: they take turns by lent_mu_, held across each of their sends, and the
  // strand takes the socket back before it sends or closes. Server side, plain TCP only.
  void lend_socket() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      if (client_ || lent_here_ || writing_ || !queue_.empty() || closed_ || broken_ || close_sent_ || close_done_) {
        return;
      }
      std::lock_guard lk(lent_mu_);
      lent_fd_ = io().native_handle();
      lent_ = true;
      lent_here_ = true;
    }
  }
  // Before the strand sends: what a writer elsewhere left unsent goes first.
  void claim_socket() {
    if (!lent_here_) return;
    lent_here_ = false;
    FramePtr rest;
    {
      std::lock_guard lk(lent_mu_);
      lent_ = false;
      rest = std::move(lent_rest_);
    }
    if (!rest) return;
    watch(rest);
    queue_.insert(queue_.begin(), std::move(rest));
  }
  // Before the socket closes: no writer elsewhere touches it again.
  void take_back_socket() {
    lent_here_ = false;
    std::lock_guard lk(lent_mu_);
    lent_ = false;
    lent_rest_.reset();
  }

  // On the strand. With nothing in flight or queued, the frame is offered to the socket at once
  // without waiting. `whole`: the socket took all of it. `rest`: the part it did not take is a
  // queued frame (with its watch, its share of the write timeout and a gathered write) and
  // nobody waits for it yet. Neither: nothing was sent.
  Direct write_direct(const Context& ctx, Op op, std::string_view data) {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      claim_socket();
      if (writing_ || !queue_.empty() || closed_ || broken_ || close_sent_ || close_done_ || ctx.done()) {
        lend_socket();
        return {};
      }
      unsigned char head[kMaxHeader];
      std::string_view payload = data;
      std::size_t head_len = 0;
      if (client_) {
        unsigned char key[4];
        const auto r = static_cast<std::uint32_t>(mask_rng_());
        std::memcpy(key, &r, 4);
        masked_.resize(data.size());
        apply_mask(masked_.data(), data.data(), data.size(), key, 0);
        payload = masked_;
        head_len = put_header(head, op, data.size(), key);
      } else {
        head_len = put_header(head, op, data.size(), nullptr);
      }
      const std::size_t total = head_len + payload.size();
      const std::size_t sent = send_now(io().native_handle(), head, head_len, payload);
      if (sent == total) {
        lend_socket();
        return {.whole = true, .rest = nullptr};
      }
      if (sent > 0) {
        auto f = std::make_shared<OutFrame>();
        f->ctx = ctx;
        std::string rest(reinterpret_cast<const char*>(head), head_len);
        rest.append(payload);
        f->owned = rest.substr(sent);
        f->payload = f->owned;
        f->head_len = 0;
        watch(f);
        push(f);
        return {.whole = false, .rest = std::move(f)};
      }
    }
    return {};
  }

  // One non-blocking send of a frame; the bytes the socket took (0 when it would block or
  // failed: the queued path then meets the same error and reports it).
  static std::size_t send_now(int fd, const unsigned char* head, std::size_t head_len, std::string_view payload) {
    iovec iov[2] = {{const_cast<unsigned char*>(head), head_len},
                    {const_cast<char*>(payload.data()), payload.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = payload.empty() ? 1 : 2;
    for (;;) {
      const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return 0;
    }
  }

  // `now`: start writing at once when idle; otherwise the caller flushes.
  void enqueue(FramePtr f, Op op, std::string_view data, bool now = true) {
    if (auto e = f->ctx.err()) return settle(*f, fail(*e));
    if (closed_ || broken_ || close_sent_ || close_done_) return settle(*f, fail(ErrWebSocketClosed));
    frame(*f, op, data, false);
    watch(f);
    if (now) return push(std::move(f));
    queue_.push_back(std::move(f));
  }

  // Arms the frame's context: its end takes the waiting frames of that context out of the
  // queue, and breaks the connection when one of them is already on its way.
  void watch(const FramePtr& f) {
    if (last_watch_ && last_watch_->frames > 0 && last_watch_->ctx.ends_with(f->ctx)) {
      ++last_watch_->frames;
      f->watch = last_watch_;
      return;
    }
    auto w = std::make_shared<FrameWatch>();
    w->ctx = f->ctx;
    w->frames = 1;
    std::weak_ptr<FrameWatch> ww = w;
    std::weak_ptr<ConnImpl> wc = self_ptr();
    if (auto d = f->ctx.deadline()) {
      w->deadline.emplace(strand_);
      w->deadline->expires_at(*d);
      w->deadline->async_wait([ww, wc](const ErrorCode& ec) {
        if (ec) return;
        auto watch = ww.lock();
        auto conn = wc.lock();
        if (watch && conn) conn->stop_watched(watch, StopReason::Deadline);
      });
    }
    w->hook = f->ctx.on_cancel([ww, wc, strand = strand_] {
      asio::post(strand, [ww, wc] {
        auto watch = ww.lock();
        auto conn = wc.lock();
        if (watch && conn) conn->stop_watched(watch, StopReason::Canceled);
      });
    });
    f->watch = w;
    last_watch_ = std::move(w);
  }

  void stop_watched(const std::shared_ptr<FrameWatch>& w, StopReason why) {
    auto hit = [&](const FramePtr& f) { return f->watch == w && !f->done && f->stop == StopReason::None; };
    bool on_its_way = false;
    for (auto& f : batch_) {
      if (!hit(f)) continue;
      f->stop = why;
      on_its_way = true;
    }
    std::vector<FramePtr> stopped;
    std::erase_if(queue_, [&](const FramePtr& f) {
      if (!hit(f)) return false;
      f->stop = why;
      stopped.push_back(f);
      return true;
    });
    if (on_its_way && !batch_out_) interrupt();  // a frame cannot be taken back half-way
    for (auto& f : stopped) finish(*f, fail(stop_error(*f)));
  }

  static Error stop_error(const OutFrame& f) {
    switch (f.stop) {
      case StopReason::Canceled:
        if (auto e = f.ctx.err()) return *e;
        return ErrCanceled;
      case StopReason::Deadline:
        return ErrDeadlineExceeded;
      case StopReason::Timeout:
      case StopReason::None:
        break;
    }
    return ErrWebSocketTimeout;
  }

  void finish(OutFrame& f, Status st) {
    f.done = true;
    if (auto w = std::move(f.watch); w && --w->frames == 0) {
      if (w->deadline) w->deadline->cancel();
      w->hook.stop();
      if (last_watch_ == w) last_watch_.reset();
    }
    settle(f, std::move(st));
  }

  static void settle(OutFrame& f, Status st) {
    if (auto g = std::move(f.group)) return g->settle(std::move(st));
    complete(std::move(f.handler), std::move(st));
  }

  void push(FramePtr f) {
    queue_.push_back(std::move(f));
    if (!writing_) flush();
  }

  static std::size_t wire_size(const OutFrame& f) { return f.head_len + f.payload.size(); }

  // Writes what is queued in one gathered write, up to kBatchBytes (at least one frame); small
  // frames are copied side by side into one piece.
  void flush() {
    claim_socket();
    std::size_t take = 0;
    std::size_t bytes = 0;
    std::size_t small = 0;
    while (take < queue_.size() && (take == 0 || bytes < kBatchBytes)) {
      const std::size_t n = wire_size(*queue_[take++]);
      bytes += n;
      if (n <= kCoalesceFrame) small += n;
    }
    if (take == queue_.size()) {
      batch_.swap(queue_);
      queue_.clear();
    } else {
      batch_.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + take));
      queue_.erase(queue_.begin(), queue_.begin() + take);
    }
    bufs_.clear();
    wire_.clear();
    wire_.reserve(small);  // the pieces point into it: it must not move while it fills
    for (auto& f : batch_) {
      f->in_flight = true;
      const std::size_t n = wire_size(*f);
      if (n > kCoalesceFrame) {
        bufs_.emplace_back(f->head, f->head_len);
        if (!f->payload.empty()) bufs_.emplace_back(f->payload.data(), f->payload.size());
        continue;
      }
      const char* at = wire_.data() + wire_.size();
      wire_.append(reinterpret_cast<const char*>(f->head), f->head_len);
      wire_.append(f->payload);
      if (!bufs_.empty() && static_cast<const char*>(bufs_.back().data()) + bufs_.back().size() == at) {
        bufs_.back() = asio::const_buffer(bufs_.back().data(), bufs_.back().size() + n);
      } else {
        bufs_.emplace_back(at, n);
      }
    }
    writing_ = true;
    batch_timed_out_ = false;
    if (write_timeout_ > Duration::zero()) {
      // Each write moves the deadline; the timer is armed once and, when it goes off early,
      // re-armed at the current deadline, so a stream of quick writes costs no timer work.
      batch_deadline_ = asio::steady_timer::clock_type::now() + write_timeout_;
      if (!batch_timer_armed_) arm_batch_timer();
    }
    batch_out_ = false;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      sent_bufs_ = 0;
      send_batch();
    } else {
      asio::async_write(io(), bufs_,
                        asio::bind_executor(strand_, [self = self_ptr()](const ErrorCode& ec, std::size_t) {
                          self->written(ec);
                        }));
    }
  }

  // Plain TCP: the batch goes out by non-blocking sends made on the strand, so the strand knows
  // when its last byte is in the socket. A completion handler can be queued behind the peer's
  // answer to the frame it wrote; a context that ends in between must not break the connection.
  void send_batch() {
    constexpr std::size_t kMaxIov = 64;
    while (sent_bufs_ < bufs_.size()) {
      iovec iov[kMaxIov];
      std::size_t n_iov = 0;
      for (std::size_t i = sent_bufs_; i < bufs_.size() && n_iov < kMaxIov; ++i)
        iov[n_iov++] = {const_cast<void*>(bufs_[i].data()), bufs_[i].size()};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = n_iov;
      const ssize_t n = ::sendmsg(io().native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          io().async_wait(asio::ip::tcp::socket::wait_write,
                          asio::bind_executor(strand_, [self = self_ptr()](const ErrorCode& ec) {
                            if (ec) return self->written(ec);
                            self->send_batch();
                          }));
          return;
        }
        const ErrorCode ec(errno, boost::system::system_category());
        asio::post(strand_, [self = self_ptr(), ec] { self->written(ec); });
        return;
      }
      auto left = static_cast<std::size_t>(n);
      while (left > 0 && sent_bufs_ < bufs_.size()) {
        auto& b = bufs_[sent_bufs_];
        if (left < b.size()) {
          b += left;
          left = 0;
        } else {
          left -= b.size();
          ++sent_bufs_;
        }
      }
    }
    batch_out_ = true;
    asio::post(strand_, [self = self_ptr()] { self->written(ErrorCode{}); });
  }

  void arm_batch_timer() {
    batch_timer_armed_ = true;
    batch_timer_.expires_at(batch_deadline_);
    batch_timer_.async_wait([w = std::weak_ptr<ConnImpl>(self_ptr())](const ErrorCode& ec) {
      auto self = w.lock();
      if (!self) return;
      self->batch_timer_armed_ = false;
      if (ec || !self->writing_ || self->batch_out_ || self->broken_) return;
      if (asio::steady_timer::clock_type::now() < self->batch_deadline_) return self->arm_batch_timer();
      self->batch_timed_out_ = true;
      self->interrupt();
    });
  }

  void written(const ErrorCode& ec) {
    writing_ = false;
    std::vector<FramePtr> batch;
    batch.swap(batch_);
    std::vector<FramePtr> dropped;
    if (ec) {
      if (!broken_) interrupt();
      dropped.swap(queue_);
    } else if (!queue_.empty()) {
      flush();
    }
    // Callers resume only now, with the connection's state settled.
    for (auto& f : batch) {
      if (!ec) {
        finish(*f, Status{});
      } else if (f->stop != StopReason::None) {
        finish(*f, fail(stop_error(*f)));
      } else {
        finish(*f, fail(batch_timed_out_ ? ErrWebSocketTimeout : write_error(ec)));
      }
    }
    for (auto& f : dropped) finish(*f, fail(ErrWebSocketClosed));
    if (batch_.empty()) {
      batch.clear();
      batch_.swap(batch);  // keep the capacity
    }
    lend_socket();
  }

  Error write_error(const ErrorCode& ec) {
    if (close_done_ || closed_ || broken_) return ErrWebSocketClosed;
    return io_error(ec);
  }

  // Sends a control frame in turn with the data frames and waits until it is written.
  Awaitable<Status> send_control(Op op, std::string_view payload) {
    auto f = std::make_shared<OutFrame>();
    frame(*f, op, payload, true);
    auto init = [this, f](auto handler) {
      WriteHandler h(std::move(handler));
      f->handler.swap(h);
      push(f);
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Status)>(init, asio::use_awaitable);
  }

  void send_pong(std::string_view payload) {
    auto f = std::make_shared<OutFrame>();
    frame(*f, Op::Pong, payload, true);
    push(std::move(f));
  }

  // The connection ends after the closing handshake.
  void teardown() {
    take_back_socket();
    beast::get_lowest_layer(stream_).close();
    close_wait_.cancel();
    batch_timer_.cancel();
  }

  // ---- reading ----

  // One read of what has arrived into rbuf_, awaited by the reader itself (no coroutine frame of
  // its own per read); its outcome goes through filled().
  auto fill() { return io().async_read_some(rbuf_.prepare(kReadChunk), kTuple); }
  Status filled(const std::tuple<ErrorCode, std::size_t>& got) {
    if (const auto& ec = std::get<0>(got)) {
      if (close_done_) return fail(close_error());
      if (closed_ || broken_) return fail(ErrWebSocketClosed);
      return fail(io_error(ec));
    }
    rbuf_.commit(std::get<1>(got));
    return {};
  }

  // Sends close `code` with `reason` (so the peer learns why) unless a close frame went out
  // already, then drops the connection.
  Awaitable<Result<WebSocketMessage>> fail_connection(int code, Error err, std::string_view reason) {
    if (!close_sent_) {
      close_sent_ = true;
      std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
      payload.append(reason.substr(0, kMaxCloseReason));
      (void)co_await send_control(Op::Close, payload);
    }
    interrupt();
    co_return fail(std::move(err));
  }

  Awaitable<Result<WebSocketMessage>> protocol_error(std::string what) {
    return fail_connection(kCloseProtocolError, Error::make("websocket: " + what), what);
  }

  // A close frame from the peer: answered with its code unless this side closed first.
  Awaitable<Result<WebSocketMessage>> on_close(std::string payload) {
    int code = kCloseNoStatus;
    std::string reason;
    if (payload.size() == 1) co_return co_await protocol_error("close frame with a one-byte payload");
    if (payload.size() >= 2) {
      code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
      reason = payload.substr(2);
      if (!check_close_frame(code, "") || !valid_utf8(reason)) {
        co_return co_await protocol_error(fmt::format("invalid close frame (code {})", code));
      }
    }
    peer_code_ = code;
    peer_reason_ = std::move(reason);
    if (!close_sent_) {
      close_sent_ = true;
      std::string answer;
      if (code != kCloseNoStatus) answer = payload.substr(0, 2);
      (void)co_await send_control(Op::Close, answer);
    }
    close_done_ = true;
    teardown();
    co_return fail(close_error());
  }

  // Reads frames until a whole data message (dropped when `discard`), the peer's close or an error.
  Awaitable<Result<WebSocketMessage>> next_message(bool discard) {
    for (;;) {
      if (!in_frame_) {
        auto data = rbuf_.cdata();
        const auto* p = static_cast<const unsigned char*>(data.data());
        FrameHeader h;
        const std::size_t used = parse_header(p, data.size(), h);
        if (used == 0) {
          if (auto st = filled(co_await fill()); !st) co_return fail(st.error());
          continue;
        }
        if (h.rsv) co_return co_await protocol_error("reserved bits set");
        if (h.masked == client_) {
          co_return co_await protocol_error(client_ ? "masked frame from the server" : "unmasked frame from the client");
        }
        if (is_control(h.op)) {
          if (h.op != Op::Close && h.op != Op::Ping && h.op != Op::Pong) {
            co_return co_await protocol_error("unknown opcode");
          }
          if (!h.fin || h.len > 125) co_return co_await protocol_error("fragmented or oversized control frame");
          if (data.size() < used + h.len) {
            if (auto st = filled(co_await fill()); !st) co_return fail(st.error());
            continue;
          }
          std::string payload(reinterpret_cast<const char*>(p) + used, static_cast<std::size_t>(h.len));
          if (h.masked) apply_mask(payload.data(), payload.data(), payload.size(), h.mask, 0);
          rbuf_.consume(used + static_cast<std::size_t>(h.len));
          if (h.op == Op::Close) co_return co_await on_close(std::move(payload));
          if (h.op == Op::Ping && !close_sent_) send_pong(payload);
          continue;
        }
        if (h.op == Op::Continuation) {
          if (!in_message_) co_return co_await protocol_error("continuation frame without a message");
        } else if (h.op == Op::Text || h.op == Op::Binary) {
          if (in_message_) co_return co_await protocol_error("new message inside a fragmented one");
          in_message_ = true;
          msg_type_ = h.op == Op::Text ? WebSocketMessageType::Text : WebSocketMessageType::Binary;
          msg_.clear();
          msg_size_ = 0;
        } else {
          co_return co_await protocol_error("unknown opcode");
        }
        if (max_message_ != 0 && (h.len > max_message_ || msg_size_ + h.len > max_message_)) {
          co_return co_await fail_connection(kCloseMessageTooBig, ErrWebSocketReadLimit,
                                             fmt::format("message larger than {} bytes", max_message_));
        }
        rbuf_.consume(used);
        in_frame_ = true;
        frame_fin_ = h.fin;
        frame_left_ = h.len;
        frame_masked_ = h.masked;
        std::memcpy(frame_mask_, h.mask, 4);
        frame_offset_ = 0;
        msg_size_ += h.len;
        if (!discard) msg_.reserve(msg_.size() + static_cast<std::size_t>(std::min<std::uint64_t>(h.len, 1 << 20)));
      }
      // Payload of a data frame, as far as it has arrived.
      auto data = rbuf_.cdata();
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), frame_left_));
      if (take > 0) {
        if (!discard) {
          // Appended (no zero-fill first), then unmasked in place while still in cache.
          const auto at = msg_.size();
          msg_.append(static_cast<const char*>(data.data()), take);
          if (frame_masked_) apply_mask(msg_.data() + at, msg_.data() + at, take, frame_mask_, frame_offset_);
        }
        frame_offset_ += take;
        frame_left_ -= take;
        rbuf_.consume(take);
      }
      if (frame_left_ > 0) {
        if (auto st = filled(co_await fill()); !st) co_return fail(st.error());
        continue;
      }
      in_frame_ = false;
      if (!frame_fin_) continue;
      in_message_ = false;
      if (discard) continue;
      if (msg_type_ == WebSocketMessageType::Text && !valid_utf8(msg_)) {
        co_return co_await fail_connection(kCloseInvalidPayload,
                                           Error::make("websocket: text message is not valid UTF-8"),
                                           "text message is not valid UTF-8");
      }
      WebSocketMessage m{msg_type_, std::move(msg_)};
      msg_ = std::string();
      co_return m;
    }
  }

  Error io_error(const ErrorCode& ec) {
    if (is_abrupt_end(ec)) {
      return Error::with_payload(fmt::format("websocket: close {}: {}", kCloseAbnormal, ec.message()),
                                 WebSocketCloseError{kCloseAbnormal, ""});
    }
    return Error::make("websocket: " + ec.message());
  }

  Error close_error() {
    std::string msg = fmt::format("websocket: close {}", peer_code_);
    if (!peer_reason_.empty()) msg += ": " + peer_reason_;
    return Error::with_payload(std::move(msg), WebSocketCloseError{peer_code_, peer_reason_});
  }

  Stream stream_;
  const bool client_;
  std::mt19937_64 mask_rng_;
  std::uint64_t max_message_ = 0;

  // Writing.
  std::vector<FramePtr> queue_;  // waiting for the next write
  std::vector<FramePtr> batch_;  // in the write in flight
  std::vector<asio::const_buffer> bufs_;
  std::string wire_;  // the small frames of the write in flight, side by side
  bool flush_posted_ = false;  // a posted frame's write is due once the strand's turn is over
  std::shared_ptr<FrameWatch> last_watch_;  // of the frame queued last, while it has frames
  std::string masked_;  // client side: the frame offered at once, masked
  int in_place_streak_ = 0;
  bool now_this_turn_ = false;  // a write_now() message went out during the strand's current turn
  bool lent_here_ = false;      // the strand's view: lent_ was set and not yet taken back
  std::mutex lent_mu_;
  bool lent_ = false;   // guarded: writers elsewhere may send on lent_fd_
  int lent_fd_ = -1;    // guarded
  FramePtr lent_rest_;  // guarded: what one of them left unsent
  asio::steady_timer batch_timer_;
  asio::steady_timer::time_point batch_deadline_{};  // of the write in flight
  bool batch_timer_armed_ = false;
  bool writing_ = false;
  bool batch_timed_out_ = false;
  bool batch_out_ = false;     // every byte of the write in flight is in the socket
  std::size_t sent_bufs_ = 0;  // pieces of bufs_ wholly sent

  // Reading.
  beast::flat_buffer rbuf_;
  bool reading_ = false;
  std::shared_ptr<ReadWatch> read_watch_;
  bool watched_read_ = false;  // a read() under read_watch_ is in flight
  bool in_frame_ = false;
  bool frame_fin_ = false;
  bool frame_masked_ = false;
  unsigned char frame_mask_[4] = {};
  std::uint64_t frame_left_ = 0;
  std::size_t frame_offset_ = 0;
  bool in_message_ = false;
  WebSocketMessageType msg_type_ = WebSocketMessageType::Text;
  std::string msg_;
  std::uint64_t msg_size_ = 0;

  // Closing.
  bool close_sent_ = false;
  bool close_done_ = false;  // close frames went both ways; the connection is down
  bool broken_ = false;
  int peer_code_ = kCloseNoStatus;
  std::string peer_reason_;
  asio::steady_timer close_wait_;  // a closer waits here for a running read to see the answer
};

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using ImplPtr = std::shared_ptr<WebSocketConn::Impl>;

template <class T>
T run_blocking(const Strand& strand, Awaitable<T> op) {
  if (running_in(strand)) throw std::logic_error("websocket: blocking call on the connection's own strand");
  return asio::co_spawn(strand, std::move(op), asio::use_future).get();
}

// ---- client ----

struct DialTarget {
  bool tls = false;
  std::string host;         // name or address, without brackets
  std::string port;
  std::string host_header;  // as in the URL, with any port
  std::string target;       // escaped path and query
};

Result<DialTarget> parse_target(std::string_view raw);
Result<std::string> normalised_pin(std::string_view pin);
Result<std::shared_ptr<bssl::context>> tls_context(const WebSocketDialOptions& opts, bool pinned);
// The leaf certificate must hash (SHA-256 over its DER form) to `pin`.
Status check_pin(SSL* ssl, std::string_view pin);
Error tls_handshake_error(SSL* ssl, const ErrorCode& ec);
Error handshake_error(const bhttp::response<bhttp::empty_body>& res, const ErrorCode& ec);

// Where the TCP connection goes first: the target itself, or an http:// proxy to tunnel through.
struct ProxyHop {
  bool via_proxy = false;
  std::string host, port;
  std::string display;        // the proxy URL without its password, for errors
  std::string authorization;  // "Basic ..." from the proxy URL's user info
};

Result<ProxyHop> proxy_hop(const WebSocketDialOptions& opts, const DialTarget& t);

template <class Stream>
Awaitable<Status> client_handshake(std::shared_ptr<ConnImpl<Stream>> impl, Context ctx, DialTarget t,
                                   WebSocketDialOptions opts, std::string pin) {
  constexpr bool kTls = std::is_same_v<Stream, TlsStream>;
  auto& stream = impl->stream();
  auto& lowest = beast::get_lowest_layer(stream);
  auto resolver = std::make_shared<tcp::resolver>(impl->strand_);
  OpWatch watch(impl->strand_, ctx, opts.handshake_timeout, [resolver, interrupt = impl->interrupter()] {
    resolver->cancel();
    interrupt();
  });
  auto stage_error = [&](const ErrorCode& ec, std::string what) -> Error {
    if (auto e = watch.error(ctx)) return wrap(*e, what);
    return Error::make(what + ": " + ec.message());
  };

  auto hop = proxy_hop(opts, t);
  if (!hop) co_return fail(hop.error());
  const std::string& dial_host = hop->via_proxy ? hop->host : t.host;
  const std::string& dial_port = hop->via_proxy ? hop->port : t.port;
  auto [rec, endpoints] = co_await resolver->async_resolve(dial_host, dial_port, kTuple);
  if (rec) co_return fail(stage_error(rec, "resolve " + dial_host));
  auto [cec, ep] = co_await lowest.async_connect(endpoints, kTuple);
  if (cec) co_return fail(stage_error(cec, fmt::format("connect {}", hop->via_proxy ? hop->display : t.host_header)));
  impl->remote_ = endpoint_text(ep);
  ErrorCode ignored;
  lowest.socket().set_option(tcp::no_delay(true), ignored);
  if (hop->via_proxy) {
    // CONNECT host:port, then everything else runs inside the tunnel.
    const std::string authority = t.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", t.host, t.port)
                                                                        : fmt::format("{}:{}", t.host, t.port);
    std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
    if (!hop->authorization.empty()) req += "Proxy-Authorization: " + hop->authorization + "\r\n";
    req += "\r\n";
    auto [wec, wn] = co_await asio::async_write(lowest.socket(), asio::buffer(req), kTuple);
    if (wec) co_return fail(stage_error(wec, "proxy connect " + hop->display));
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body
    auto [rdec, rn] = co_await bhttp::async_read_header(lowest.socket(), buf, parser, kTuple);
    if (rdec) co_return fail(stage_error(rdec, "proxy connect " + hop->display));
    const auto& res = parser.get();
    if (res.result_int() != 200) {
      co_return fail(fmt::format("proxy connect {}: {} {}", hop->display, res.result_int(), std::string(res.reason())));
    }
  }

  if constexpr (kTls) {
    SSL* ssl = stream.native_handle();
    ErrorCode not_ip;
    asio::ip::make_address(t.host, not_ip);
    if (not_ip) SSL_set_tlsext_host_name(ssl, t.host.c_str());
    if (pin.empty()) {
      // OpenSSL checks the name against the certificate during the chain verification.
      if (not_ip) {
        SSL_set1_host(ssl, t.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str());
      }
    }
    auto [hec] = co_await stream.async_handshake(bssl::stream_base::client, kTuple);
    if (hec) {
      if (auto e = watch.error(ctx)) co_return fail(wrap(*e, "tls handshake"));
      co_return fail(tls_handshake_error(ssl, hec));
    }
    if (!pin.empty()) {
      if (auto st = check_pin(ssl, pin); !st) co_return st;
    }
  }

  auto key_bytes = crypto::random_bytes(16);
  if (!key_bytes) co_return fail(wrap(key_bytes.error(), "websocket handshake"));
  const std::string key = base64::Std.encode(*key_bytes);
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, t.target, 11};
  req.set(bhttp::field::host, t.host_header);
  req.set(bhttp::field::upgrade, "websocket");
  req.set(bhttp::field::connection, "Upgrade");
  req.set(bhttp::field::sec_websocket_key, key);
  req.set(bhttp::field::sec_websocket_version, "13");
  // The first header of a name replaces a default one; repeats add to it.
  std::unordered_set<std::string> seen;
  for (const auto& [name, value] : opts.headers) {
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (seen.insert(std::move(lower)).second) {
      req.set(name, value);
    } else {
      req.insert(name, value);
    }
  }
  auto [wec, wn] = co_await bhttp::async_write(stream, req, kTuple);
  if (wec) {
    if (auto e = watch.error(ctx)) co_return fail(wrap(*e, "websocket handshake"));
    co_return fail("websocket handshake: " + wec.message());
  }
  // Frames the server sends right after its answer stay in the connection's read buffer.
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.skip(true);
  auto [rec2, rn] = co_await bhttp::async_read_header(stream, impl->read_buffer(), parser, kTuple);
  if (rec2) {
    if (auto e = watch.error(ctx)) co_return fail(wrap(*e, "websocket handshake"));
    co_return fail("websocket handshake: " + rec2.message());
  }
  const auto& res = parser.get();
  auto has_token = [&](bhttp::field f, std::string_view want) {
    for (auto tok : bhttp::token_list(res[f])) {
      if (beast::iequals(tok, beast::string_view(want.data(), want.size()))) return true;
    }
    return false;
  };
  ErrorCode bad;
  if (res.version() != 11) {
    bad = bws::error::bad_http_version;
  } else if (res.result() != bhttp::status::switching_protocols) {
    bad = bws::error::upgrade_declined;
  } else if (!has_token(bhttp::field::connection, "upgrade")) {
    bad = bws::error::no_connection_upgrade;
  } else if (!has_token(bhttp::field::upgrade, "websocket")) {
    bad = bws::error::no_upgrade_websocket;
  } else if (res.find(bhttp::field::sec_websocket_accept) == res.end()) {
    bad = bws::error::no_sec_accept;
  } else if (res[bhttp::field::sec_websocket_accept] !=
             base64::Std.encode(crypto::sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"))) {
    bad = bws::error::bad_sec_accept;
  }
  if (bad) co_return fail(handshake_error(res, bad));
  impl->set_max_message(opts.max_message);
  co_return Status{};
}

// A client connection over each stream, its handshake done (websocket_plain.cpp, websocket_tls.cpp).
Awaitable<Result<ImplPtr>> dial_plain(Strand strand, Context ctx, DialTarget t, WebSocketDialOptions opts);
Awaitable<Result<ImplPtr>> dial_tls(Strand strand, Context ctx, DialTarget t, WebSocketDialOptions opts,
                                    std::string pin, std::shared_ptr<bssl::context> tls);

}  // namespace ws_detail

}  // namespace malvoss::platform
