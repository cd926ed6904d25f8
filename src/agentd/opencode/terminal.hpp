// One attached OpenCode persistent terminal: binary input and resize frames out, output in.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agentd/opencode/types.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::platform {
class WebSocketConn;
}

namespace malvoss::agentd::opencode {

// The WebSocket binary message type, as Read reports it.
inline constexpr int kBinaryMessage = 2;

struct TerminalMessage {
  int type = kBinaryMessage;
  std::string data;
};

// "invalid terminal size CxR" unless both lie in 1..65535.
platform::Status validate_terminal_size(int cols, int rows);

class TerminalConn {
 public:
  // `early`: output that came before the connection was handed over, read first.
  explicit TerminalConn(std::unique_ptr<platform::WebSocketConn> conn, std::deque<std::string> early = {});
  ~TerminalConn();
  TerminalConn(const TerminalConn&) = delete;
  TerminalConn& operator=(const TerminalConn&) = delete;

  // Empty input sends nothing.
  platform::Status write_input(const platform::Context& ctx, std::string_view data);
  // The size is kept for later input frames even when the write fails.
  platform::Status resize(const platform::Context& ctx, TerminalSize size);
  // The next binary message; text (control) messages are skipped. One reader at a time.
  platform::Result<TerminalMessage> read(const platform::Context& ctx);
  // Reads on the connection's own I/O runtime, so that an open terminal holds no thread: `sink`
  // gets each binary message in turn and returns false to stop; then `done` runs once, with the
  // error that ended reading, or none when the sink stopped it. Both run on the runtime's
  // threads and must not block. Returns at once; counts as the one reader, so never beside read().
  void read_each(platform::Context ctx, std::function<bool(TerminalMessage&&)> sink,
                 std::function<void(std::optional<platform::Error>)> done);
  // Drops the connection at once, without a close frame; later calls return the first result.
  platform::Status close();

 private:
  platform::Status write_binary(const platform::Context& ctx, const std::string& frame);

  // Shared with a running read_each, which outlives neither the connection's close nor its I/O
  // runtime.
  std::shared_ptr<platform::WebSocketConn> conn_;
  std::mutex early_mu_;
  std::deque<std::string> early_;
  std::mutex write_mu_;
  TerminalSize size_{80, 24};
  std::once_flag close_once_;
};

}  // namespace malvoss::agentd::opencode
