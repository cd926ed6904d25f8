/*
 * Carries a terminal session over a WebSocket. Input and size changes go out as binary frames: a
 * type byte, the size in four bytes and, for input, the data. Output comes back either by blocking
 * read() calls or through read_each(), which starts a coroutine that feeds a callback. Both hand
 * out the frames in early_ before they read the socket, so output keeps its order. Writers share
 * write_mu_, which also guards the last size set.
 */
#include "agentd/opencode/terminal.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "platform/async/async.hpp"
#include "platform/httpd/websocket.hpp"

namespace malvoss::agentd::opencode {

using platform::Error;
using platform::fail;

namespace {

// Columns, then rows, each as two bytes with the high byte first: 80x24 becomes 00 50 00 18, and
// 300 columns become 01 2c.
void put_size(std::string& out, TerminalSize s) {
  auto c = static_cast<unsigned>(s.cols);
  auto r = static_cast<unsigned>(s.rows);
  out.push_back(static_cast<char>((c >> 8) & 0xff));
  out.push_back(static_cast<char>(c & 0xff));
  out.push_back(static_cast<char>((r >> 8) & 0xff));
  out.push_back(static_cast<char>(r & 0xff));
}

Error read_error(const Error& cause) {
  return Error::with_causes("read opencode terminal: " + cause.message(), {cause});
}

// The parameters are taken by value so that the coroutine owns them, the connection included,
// while it is suspended. done gets no error when the sink ended the reading by returning false,
// and the cause otherwise.
platform::Awaitable<void> read_loop(std::shared_ptr<platform::WebSocketConn> conn, platform::Context ctx,
                                    std::deque<std::string> early, std::function<bool(TerminalMessage&&)> sink,
                                    std::function<void(std::optional<Error>)> done) {
  std::optional<Error> why;
  try {
    for (; !early.empty(); early.pop_front()) {
      if (!sink(TerminalMessage{kBinaryMessage, std::move(early.front())})) {
        done(std::nullopt);
        co_return;
      }
    }
    for (;;) {
      auto msg = co_await conn->async_read(ctx);
      if (!msg) {
        why = read_error(msg.error());
        break;
      }
      if (msg->type != platform::WebSocketMessageType::Binary) continue;
      if (!sink(TerminalMessage{kBinaryMessage, std::move(msg->data)})) break;
    }
  } catch (const std::exception& e) {
    // The reader ends here either way; whoever waits for it learns why.
    conn->close();
    why = Error::make(std::string("read opencode terminal: ") + e.what());
  }
  done(std::move(why));
}

}  // namespace

platform::Status validate_terminal_size(int cols, int rows) {
  // 65535 is the most that put_size can carry in two bytes; 65536 would be sent as 0.
  if (cols < 1 || cols > 65535 || rows < 1 || rows > 65535) {
    return fail(fmt::format("invalid terminal size {}x{}", cols, rows));
  }
  return {};
}

TerminalConn::TerminalConn(std::unique_ptr<platform::WebSocketConn> conn, std::deque<std::string> early)
    : conn_(std::move(conn)), early_(std::move(early)) {}

TerminalConn::~TerminalConn() { close(); }

platform::Status TerminalConn::write_binary(const platform::Context& ctx, const std::string& frame) {
  if (auto err = ctx.err()) return fail(*err);
  // The connection's own write honours the context: its deadline bounds the write and its end
  // interrupts it.
  auto s = conn_->write(ctx, platform::WebSocketMessageType::Binary, frame);
  if (!s) return fail(Error::with_causes("write opencode terminal: " + s.error().message(), {s.error()}));
  return {};
}

platform::Status TerminalConn::write_input(const platform::Context& ctx, std::string_view data) {
  if (data.empty()) return {};
  // Held through the write, so that the size in this frame cannot be older than a resize already
  // sent.
  std::lock_guard lk(write_mu_);
  TerminalSize s = size_;
  // Every input frame carries a size, so 80x24 stands in until resize() has set one. "ls" then
  // goes out as 01 00 50 00 18 6c 73.
  if (s.cols <= 0 || s.rows <= 0) s = TerminalSize{80, 24};
  std::string frame;
  frame.reserve(5 + data.size());
  frame.push_back('\x01');
  put_size(frame, s);
  frame.append(data);
  return write_binary(ctx, frame);
}

platform::Status TerminalConn::resize(const platform::Context& ctx, TerminalSize size) {
  if (auto s = validate_terminal_size(size.cols, size.rows); !s) return s;
  std::lock_guard lk(write_mu_);
  size_ = size;
  std::string frame;
  frame.push_back('\x00');
  put_size(frame, size);
  return write_binary(ctx, frame);
}

platform::Result<TerminalMessage> TerminalConn::read(const platform::Context& ctx) {
  if (auto err = ctx.err()) return fail(*err);
  {
    std::lock_guard lk(early_mu_);
    if (!early_.empty()) {
      TerminalMessage m{kBinaryMessage, std::move(early_.front())};
      early_.pop_front();
      return m;
    }
  }
  while (true) {
    auto msg = conn_->read(ctx);
    if (!msg) return fail(Error::with_causes("read opencode terminal: " + msg.error().message(), {msg.error()}));
    // Frames that are not binary are skipped, and the loop waits for the next one.
    if (msg->type == platform::WebSocketMessageType::Binary) return TerminalMessage{kBinaryMessage, std::move(msg->data)};
  }
}

void TerminalConn::read_each(platform::Context ctx, std::function<bool(TerminalMessage&&)> sink,
                             std::function<void(std::optional<Error>)> done) {
  auto ex = conn_ ? conn_->executor() : boost::asio::any_io_executor{};
  // Without an executor there is nowhere to run the reader, so done is called right here, before
  // read_each returns.
  if (!ex) {
    done(read_error(platform::ErrWebSocketClosed));
    return;
  }
  std::deque<std::string> early;
  {
    std::lock_guard lk(early_mu_);
    // Takes the early frames away under the lock, so a later read() cannot deliver them a second
    // time.
    early.swap(early_);
  }
  platform::spawn(ex, read_loop(conn_, std::move(ctx), std::move(early), std::move(sink), std::move(done)),
                  "opencode terminal reader");
}

platform::Status TerminalConn::close() {
  // The destructor calls close() too, so the connection is closed once however often this runs.
  std::call_once(close_once_, [&] {
    if (conn_) conn_->close();
  });
  return {};
}

}  // namespace malvoss::agentd::opencode
