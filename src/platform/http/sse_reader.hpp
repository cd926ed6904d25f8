// Server-sent events: cuts a text/event-stream body into events.
//
// Field handling follows the event-stream format: "event", "data", "id" and "retry" fields,
// one blank after the colon dropped, a line without a colon is a field with an empty value,
// lines starting with ":" are comments, an empty line dispatches the event being collected,
// several data lines are joined with "\n", and an event without any data line is not
// dispatched. Lines are split as LineSplitter does ("\n" or "\r\n"; a lone "\r" does not end a
// line). Unlike a browser, an event still being collected when the stream ends is dispatched:
// the stream's readers here treat a body that ends without a final blank line as complete.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/text/line_scanner.hpp"

namespace malvoss::platform {

struct SseEvent {
  std::string type;  // the "event" field; empty when the event named none
  std::string data;  // the data lines joined with "\n"
  std::string id;    // the last "id" seen on the stream, which carries over to later events
};

class SseParser {
 public:
  // Receives each event; returns false to stop.
  using OnEvent = std::function<bool(const SseEvent& event)>;

  // Handles one line (without its line ending). False once `on_event` asked to stop.
  bool line(std::string_view line, const OnEvent& on_event);
  // End of stream: dispatches the event being collected, if it has data.
  bool finish(const OnEvent& on_event);

  // The reconnection time in milliseconds that the stream last set with "retry".
  std::optional<std::uint64_t> retry_ms() const noexcept { return retry_ms_; }

 private:
  bool dispatch(const OnEvent& on_event);

  bool first_line_ = true;
  bool has_data_ = false;
  std::string type_;
  std::string data_;
  std::string last_id_;
  std::optional<std::uint64_t> retry_ms_;
};

// LineSplitter and SseParser together, fed with body chunks as they arrive.
class SseReader {
 public:
  explicit SseReader(SseParser::OnEvent on_event, LineLimits limits = {});
  SseReader(const SseReader&) = delete;
  SseReader& operator=(const SseReader&) = delete;

  // False once the consumer asked to stop or a line was too long (err() is then ErrTooLong).
  bool feed(std::string_view chunk);
  // End of the body, or of reading after an error: the last line (unless a line was too long)
  // and the event being collected are handed over. False when the consumer had asked to stop.
  bool finish();

  const std::optional<Error>& err() const noexcept { return lines_.err(); }
  const SseParser& parser() const noexcept { return parser_; }

 private:
  SseParser::OnEvent on_event_;
  LineSplitter lines_;
  SseParser parser_;
  LineSplitter::OnLine on_line_;
  bool stopped_ = false;
};

}  // namespace malvoss::platform
