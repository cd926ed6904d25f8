// The interactive chat: each typed line is posted as a message ("CreateInitialMessage"), then the
// session's event stream ("SessionEvents") is followed and printed until a run event ends the
// turn. The first reply's project and task are kept, so the conversation stays in them.
//
//   cli::ChatIO io{.input = stdin_reader, .out = std::cout};
//   auto st = cli::chat(lifecycle_ctx, endpoint, first_message, io);  // fails only on the first message
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/client.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/text/line_scanner.hpp"

namespace malvoss::cli {

// Longest input or stream line, its line end included.
inline constexpr std::size_t kChatMaxLine = 64 * 1024;

struct ChatIO {
  platform::ReadFn input;  // the typed lines
  std::ostream& out;       // answers and the prompt
};

struct ChatOptions {
  platform::Duration stream_timeout = std::chrono::seconds(600);  // the whole stream of a turn
};

// One event as the reader assembles it.
struct SseEvent {
  std::string event;
  std::string data;
};

// Prints one event; true when it ends the turn. `print_inline` is true while streamed text
// stands on an unfinished line.
bool handle_sse_event(const SseEvent& ev, bool& print_inline, std::ostream& out);

// The turn's event-stream reader, fed with body chunks as they arrive. An event is closed by an
// empty line; of several data lines the last wins; a data text that is a JSON string literal
// is its decoded value.
class SseTurnReader {
 public:
  explicit SseTurnReader(std::ostream& out);

  // False once the turn ended or a line was too long.
  bool feed(std::string_view chunk);
  // End of the body; `read_error` is the failure that ended reading, if any. An event that no
  // empty line closed is dropped. Errors read "SSE scan error: ...".
  platform::Status finish(const std::optional<platform::Error>& read_error);

  bool turn_ended() const noexcept { return ended_; }

 private:
  bool line(std::string_view line);

  std::ostream& out_;
  platform::LineSplitter lines_;
  SseEvent ev_;
  bool print_inline_ = false;
  bool ended_ = false;
};

// Reads a whole event-stream body from `body`.
platform::Status parse_sse(const platform::ReadFn& body, std::ostream& out);

// Posts one message; project and task ids are sent when not empty.
platform::Result<NewMessageResponse> send_new_message(const platform::Context& ctx, const Endpoint& ep,
                                                      const std::string& content, const std::string& project_id,
                                                      const std::string& task_id);

// Follows one session's events until the turn ends or the stream does.
platform::Status stream_session_events(const platform::Context& ctx, const Endpoint& ep, const std::string& session_id,
                                       std::ostream& out, platform::Duration timeout = std::chrono::seconds(600));

// The conversation: the first message (when not empty), then one turn per typed line until end
// of input, "/exit" or "/quit". Fails only when the first message does ("initial message
// failed: ..."); later failures are logged and the prompt returns.
platform::Status chat(const platform::Context& ctx, const Endpoint& ep, const std::string& first_message,
                      const ChatIO& io, const ChatOptions& options = {});

}  // namespace malvoss::cli
