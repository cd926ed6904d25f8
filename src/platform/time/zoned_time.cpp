/*
 * Moves instants between TimePoint and RFC 3339 text that carries a UTC offset. in_zone asks the
 * zone for its offset, the writer shifts the instant by it before printing, and the parser gets
 * the instant from parse_rfc3339 and only recovers the offset from the tail. Zero times drop their
 * offset on each path.
 */
#include "platform/time/zoned_time.hpp"

#include <chrono>
#include <cstdlib>

namespace malvoss::platform {

ZonedTime in_zone(TimePoint t, const date::time_zone* tz) {
  if (is_zero(t)) return ZonedTime{};
  return ZonedTime{t, civil_time(t, tz).offset_seconds};
}

void append_rfc3339_nano(std::string& out, const ZonedTime& t) {
  if (is_zero(t.at) || t.offset_seconds == 0) {
    append_rfc3339_nano(out, t.at);
    return;
  }
  // The wall reading is the instant moved by the offset, written as UTC with its "Z" replaced.
  append_rfc3339_nano(out, t.at + std::chrono::seconds{t.offset_seconds});
  out.pop_back();
  // Whole minutes only: -12600 s gives 210, so h = 3, m = 30 and the text ends in "-03:30".
  const int off = std::abs(t.offset_seconds) / 60;
  const int h = off / 60, m = off % 60;
  const char sign = t.offset_seconds < 0 ? '-' : '+';
  out += {sign, char('0' + h / 10), char('0' + h % 10), ':', char('0' + m / 10), char('0' + m % 10)};
}

std::string format_rfc3339_nano(const ZonedTime& t) {
  std::string out;
  append_rfc3339_nano(out, t);
  return out;
}

Result<ZonedTime> parse_rfc3339_zoned(std::string_view s) {
  auto at = parse_rfc3339(s);
  if (!at) return fail(at.error());
  if (is_zero(*at)) return ZonedTime{};
  ZonedTime z{*at, 0};
  // A valid text ends in "Z" or "±hh:mm".
  if (!s.ends_with('Z') && s.size() >= 6) {
    const auto tail = s.substr(s.size() - 6);
    // Digits are read unchecked because parse_rfc3339 has already accepted the text. "+05:30"
    // gives 5 * 3600 + 30 * 60 = 19800.
    const int secs = ((tail[1] - '0') * 10 + (tail[2] - '0')) * 3600 + ((tail[4] - '0') * 10 + (tail[5] - '0')) * 60;
    z.offset_seconds = tail[0] == '-' ? -secs : secs;
  }
  return z;
}

}  // namespace malvoss::platform
