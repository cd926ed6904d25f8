/*
 * Turns a stream of body chunks into server-sent events. SseReader passes chunks to its line
 * splitter, whose callback hands each line to SseParser; the parser collects fields until an empty
 * line or the end of the stream dispatches them. A false from the consumer travels back through
 * the same calls and is remembered in `stopped_`, so finish() delivers nothing more. Call finish()
 * once after the last feed().
 */
#include "platform/http/sse_reader.hpp"

#include <utility>

namespace malvoss::platform {

bool SseParser::line(std::string_view line, const OnEvent& on_event) {
  if (first_line_) {
    first_line_ = false;
    if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  }
  if (line.empty()) return dispatch(on_event);
  if (line.front() == ':') return true;

  std::string_view field = line;
  std::string_view value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }

  if (field == "event") {
    type_.assign(value);
  } else if (field == "data") {
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (field == "retry") {
    // Digits only; anything else, or a value too large to hold, is ignored.
    std::uint64_t ms = 0;
    // Eighteen digits fit in 64 bits. A longer value may wrap in the loop, but `ok` is already
    // false and the result is dropped.
    bool ok = !value.empty() && value.size() <= 18;
    for (char c : value) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      ms = ms * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok) retry_ms_ = ms;
  }
  return true;
}

bool SseParser::finish(const OnEvent& on_event) { return dispatch(on_event); }

bool SseParser::dispatch(const OnEvent& on_event) {
  if (!has_data_) {
    // An event type without data must not stick to the next event.
    type_.clear();
    return true;
  }
  // The id is copied, not moved, because later events without an id of their own repeat it.
  SseEvent event{std::move(type_), std::move(data_), last_id_};
  // Moved-from strings have an unspecified value, so they are cleared explicitly before the next
  // event is collected.
  type_.clear();
  data_.clear();
  has_data_ = false;
  return on_event(event);
}

SseReader::SseReader(SseParser::OnEvent on_event, LineLimits limits)
    : on_event_(std::move(on_event)), lines_(limits) {
  // The callback captures `this`, which is why the reader cannot be copied.
  on_line_ = [this](std::string_view l) {
    if (parser_.line(l, on_event_)) return true;
    stopped_ = true;
    return false;
  };
}

bool SseReader::feed(std::string_view chunk) { return lines_.feed(chunk, on_line_); }

bool SseReader::finish() {
  if (stopped_) return false;
  // A last line without a line ending is delivered here and must reach the parser before its
  // finish(), or its data would be lost.
  lines_.finish(on_line_);
  if (stopped_) return false;
  stopped_ = true;
  return parser_.finish(on_event_);
}

}  // namespace malvoss::platform
