/*
 * Converts instants to and from text and calendar fields by Go's layout strings, with zone data
 * from the date library. Both directions walk a layout through next_chunk: format_reading prints
 * elements from a Reading, and parse_reading consumes the value and yields a CivilTime. An
 * Instant, seconds plus a non-negative nanosecond part, sits between TimePoint and the calendar
 * arithmetic, so that year 1 can be handled although a 64-bit nanosecond count cannot reach it. A
 * null zone pointer stands for UTC, and kZeroTime is a marker for year 1. The only state kept
 * between calls is the local zone, found once.
 */
#include "platform/time/time.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <optional>

#include "platform/time/duration.hpp"

namespace malvoss::platform {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Unix seconds of Go's zero time, 0001-01-01T00:00:00Z.
constexpr int64_t kZeroUnix = -62'135'596'800;

// An instant at Go's range and resolution: Unix seconds plus nanoseconds in [0, 1e9).
struct Instant {
  int64_t sec = 0;
  int32_t nsec = 0;
};

// The zero marker is translated to year 1 before any arithmetic, because its stored count is not a
// real distance from 1970.
Instant to_instant(TimePoint t) {
  if (is_zero(t)) return {kZeroUnix, 0};
  int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / kNanosPerSecond;
  int64_t rem = ns % kNanosPerSecond;
  // C++ division rounds toward zero, so times before 1970 need a borrow: -1 ns first gives second
  // 0 and remainder -1, then second -1 and 999999999.
  if (rem < 0) {
    rem += kNanosPerSecond;
    --sec;
  }
  return {sec, static_cast<int32_t>(rem)};
}

// The inverse of to_instant. Nullopt means that the instant does not fit a 64-bit nanosecond
// count; year 1 is the one exception and becomes the marker.
std::optional<TimePoint> from_instant(Instant in) {
  if (in.sec == kZeroUnix && in.nsec == 0) return kZeroTime;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // A coarse check that keeps the multiplications below from overflowing. One extra second is let
  // through at the low end, since the earliest valid instants lie partway into it; the exact tests
  // follow.
  if (in.sec > kMax / kNanosPerSecond || in.sec < kMin / kNanosPerSecond - 1) return std::nullopt;
  int64_t ns;
  if (in.sec < 0) {
    // From the second above, so that the earliest second (whose start is out of range) works.
    const int64_t base = (in.sec + 1) * kNanosPerSecond;
    // Between 1 and 1e9, the distance down from the start of the next second. For second -1 and
    // 999999999 ns, base is 0 and back is 1, which gives -1.
    const int64_t back = kNanosPerSecond - in.nsec;
    if (base < kMin + back) return std::nullopt;
    ns = base - back;
  } else {
    const int64_t base = in.sec * kNanosPerSecond;
    if (base > kMax - in.nsec) return std::nullopt;
    ns = base + in.nsec;
  }
  // The sentinel's own value is not a representable instant.
  if (ns == kMin) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(nanoseconds(ns)));
}

// One period of a zone: its offset and abbreviation, valid in [begin, end) Unix seconds.
struct ZonePeriod {
  // The defaults describe UTC, valid for the whole int64 range, so a default-made period needs no
  // special handling in the callers.
  int offset = 0;
  std::string abbrev = "UTC";
  int64_t begin = std::numeric_limits<int64_t>::min();
  int64_t end = std::numeric_limits<int64_t>::max();
};

// Falls back to the UTC defaults when there is no zone and also when the date library throws, so
// callers get a usable period and no exception of that kind.
ZonePeriod lookup(const date::time_zone* tz, int64_t unix) {
  if (!tz) return {};
  try {
    date::sys_info info = tz->get_info(date::sys_seconds(seconds(unix)));
    return {static_cast<int>(info.offset.count()), info.abbrev, info.begin.time_since_epoch().count(),
            info.end.time_since_epoch().count()};
  } catch (const std::exception&) {
    return {};
  }
}

// Rounds toward minus infinity, so that second -1 belongs to day -1 rather than day 0. Plain
// division would put the last second before 1970 on the wrong date.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Go's norm: moves whole multiples of `base` from lo into hi.
void norm(int64_t& hi, int64_t& lo, int64_t base) {
  // Borrows just enough to bring lo back to zero or above: with base 60, lo = -1 gives n = 1 and
  // lo = 59, while lo = -60 also gives n = 1 and lo = 0.
  if (lo < 0) {
    int64_t n = (-lo - 1) / base + 1;
    hi -= n;
    lo += n * base;
  }
  if (lo >= base) {
    int64_t n = lo / base;
    hi += n;
    lo -= n * base;
  }
}

// Wide integers throughout, so int arguments can be carried from one field to the next without
// overflow. Callers fill it by position, so the order of the fields matters.
struct Fields {
  int64_t year, month, day, hour, min, sec, nsec;
};

// The reading taken as UTC, normalised like time.Date. Nullopt when the year leaves the
// calendar's span (far beyond anything TimePoint holds).
std::optional<Instant> fields_as_utc(Fields f) {
  // Months count from zero while they are normalised: month 13 becomes m = 12, which turns into
  // the next year and m = 0, January.
  int64_t m = f.month - 1;
  norm(f.year, m, 12);
  // The carries must run from the smallest unit upward, since each step may push its neighbour out
  // of range. 23:59:60 becomes 23:60:00, then 24:00:00, then 00:00:00 on the following day.
  norm(f.sec, f.nsec, kNanosPerSecond);
  norm(f.min, f.sec, 60);
  norm(f.hour, f.min, 60);
  norm(f.day, f.hour, 24);
  // Bounds the year before it is narrowed to date::year, whose range is 16 bits, and the day
  // before it enters the sum below.
  if (f.year < -30000 || f.year > 30000 || f.day < -100'000'000 || f.day > 100'000'000) return std::nullopt;
  // Only the first of the month is built as a date and the day is added as a count, so a day past
  // the month's end rolls over: 32 January is the first plus 31 days, 1 February.
  auto first = date::year(static_cast<int>(f.year)) / date::month(static_cast<unsigned>(m + 1)) / 1;
  int64_t days = date::sys_days(first).time_since_epoch().count() + (f.day - 1);
  return Instant{days * 86400 + f.hour * 3600 + f.min * 60 + f.sec, static_cast<int32_t>(f.nsec)};
}

// time.Date's choice of offset for a local reading.
int64_t local_to_unix(int64_t local, const date::time_zone* tz) {
  // The reading is first looked up as if it were UTC, which can land in the wrong period near a
  // change of offset. The guess is then tested against that period's bounds.
  ZonePeriod p = lookup(tz, local);
  if (p.offset != 0) {
    int64_t utc = local - p.offset;
    // Takes the offset in force at the computed instant. If clocks jump from 02:00 (+1h) to 03:00
    // (+2h), the skipped reading 02:30 is first given +2h, lands before the jump, and is redone
    // with +1h; the result then reads as 03:30.
    if (utc < p.begin || utc >= p.end) p = lookup(tz, utc);
    return local - p.offset;
  }
  return local;
}

// An instant broken down in one zone, ready for printing. Weekday counts from 0 for Sunday, yday
// from 1 for 1 January, and offset is in seconds, positive when local time is ahead of UTC.
struct Reading {
  int64_t year;
  int month, day, hour, min, sec, nsec, weekday, yday, offset;
  std::string abbrev;
};

Reading read(TimePoint t, const date::time_zone* tz) {
  if (is_zero(t)) tz = nullptr;  // Go's zero time is always UTC
  Instant in = to_instant(t);
  // The offset depends on the instant, so the period is looked up by UTC seconds first; the date
  // and the time of day are then both taken from the shifted count.
  ZonePeriod p = lookup(tz, in.sec);
  int64_t local = in.sec + p.offset;
  int64_t days = floor_div(local, 86400);
  int64_t sod = local - days * 86400;
  date::sys_days sd{date::days(days)};
  date::year_month_day ymd{sd};
  date::sys_days jan1 = date::sys_days(ymd.year() / 1 / 1);
  Reading r;
  r.year = static_cast<int>(ymd.year());
  r.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  r.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  r.hour = static_cast<int>(sod / 3600);
  r.min = static_cast<int>(sod / 60 % 60);
  r.sec = static_cast<int>(sod % 60);
  r.nsec = in.nsec;
  r.weekday = static_cast<int>(date::weekday(sd).c_encoding());
  r.yday = static_cast<int>((sd - jan1).count()) + 1;
  r.offset = p.offset;
  r.abbrev = std::move(p.abbrev);
  return r;
}

// ---- Layout elements ------------------------------------------------------------------------

enum Std : int {
  // No element found: the chunk's prefix then holds what remains of the layout, and both walkers
  // stop.
  kNone = 0,
  kLongMonth,      // "January"
  kMonth,          // "Jan"
  kNumMonth,       // "1"
  kZeroMonth,      // "01"
  kLongWeekDay,    // "Monday"
  kWeekDay,        // "Mon"
  kDay,            // "2"
  kUnderDay,       // "_2"
  kZeroDay,        // "02"
  kUnderYearDay,   // "__2"
  kZeroYearDay,    // "002"
  kHour,           // "15"
  kHour12,         // "3"
  kZeroHour12,     // "03"
  kMinute,         // "4"
  kZeroMinute,     // "04"
  kSecond,         // "5"
  kZeroSecond,     // "05"
  kLongYear,       // "2006"
  kYear,           // "06"
  kPM,             // "PM"
  kpm,             // "pm"
  kTZ,             // "MST"
  kISO8601TZ,      // "Z0700"
  kISO8601SecondsTZ,       // "Z070000"
  kISO8601ShortTZ,         // "Z07"
  kISO8601ColonTZ,         // "Z07:00"
  kISO8601ColonSecondsTZ,  // "Z07:00:00"
  kNumTZ,                  // "-0700"
  kNumSecondsTz,           // "-070000"
  kNumShortTZ,             // "-07"
  kNumColonTZ,             // "-07:00"
  kNumColonSecondsTZ,      // "-07:00:00"
  kFracSecond0,            // ".0", ".00", ...: exactly that many digits
  kFracSecond9,            // ".9", ".99", ...: trailing zeros omitted
};

// Prefix, element and suffix are views into the layout and together cover it completely. They are
// valid only while the caller's layout text lives.
struct Chunk {
  std::string_view prefix;  // literal text before the element
  Std std = kNone;
  int digits = 0;        // fraction digits
  char separator = '.';  // fraction separator
  std::string_view elem;    // the element's own text
  std::string_view suffix;  // the rest of the layout
};

// Guards "Jan" and "Mon" against being found inside longer words: in "Month" the text after "Mon"
// starts with 't', so the word stays literal.
bool starts_lower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
// An index past the end counts as no digit, which lets callers look ahead without a length check.
bool digit_at(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's nextStdChunk.
Chunk next_chunk(std::string_view layout) {
  // Cuts the layout at i into literal text, an element of the given length and the rest. The
  // caller continues with the suffix.
  auto at = [&](size_t i, Std std, size_t len) {
    Chunk c;
    c.prefix = layout.substr(0, i);
    c.std = std;
    c.elem = layout.substr(i, len);
    c.suffix = layout.substr(i + len);
    return c;
  };
  auto has = [&](size_t i, std::string_view word) { return layout.substr(i).starts_with(word); };
  // The earliest match from the left wins, and at one position longer elements are tried before
  // those that begin them. Characters that match nothing stay part of the prefix.
  for (size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        if (has(i, "Jan")) {
          if (has(i, "January")) return at(i, kLongMonth, 7);
          if (!starts_lower(layout.substr(i + 3))) return at(i, kMonth, 3);
        }
        break;
      case 'M':
        if (has(i, "Mon")) {
          if (has(i, "Monday")) return at(i, kLongWeekDay, 6);
          if (!starts_lower(layout.substr(i + 3))) return at(i, kWeekDay, 3);
        }
        if (has(i, "MST")) return at(i, kTZ, 3);
        break;
      case '0':
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Std k0x[] = {kZeroMonth, kZeroDay, kZeroHour12, kZeroMinute, kZeroSecond, kYear};
          // The digit after the zero picks the entry: "04" has index 3, which is kZeroMinute. The
          // order of the table is therefore tied to the layout's reference digits 1 to 6.
          return at(i, k0x[layout[i + 1] - '1'], 2);
        }
        if (has(i, "002")) return at(i, kZeroYearDay, 3);
        break;
      case '1':
        if (has(i, "15")) return at(i, kHour, 2);
        return at(i, kNumMonth, 1);
      case '2':
        // Must come before the one-digit day, or "2006" would be read as day "2" followed by
        // literal text.
        if (has(i, "2006")) return at(i, kLongYear, 4);
        return at(i, kDay, 1);
      case '_':
        if (has(i, "_2")) {
          // "_2006" is a literal '_' and a year.
          if (has(i, "_2006")) return at(i + 1, kLongYear, 4);
          return at(i, kUnderDay, 2);
        }
        if (has(i, "__2")) return at(i, kUnderYearDay, 3);
        break;
      case '3':
        return at(i, kHour12, 1);
      case '4':
        return at(i, kMinute, 1);
      case '5':
        return at(i, kSecond, 1);
      case 'P':
        if (has(i, "PM")) return at(i, kPM, 2);
        break;
      case 'p':
        if (has(i, "pm")) return at(i, kpm, 2);
        break;
      case '-':
        // Longest forms first within each family: testing "-07" or "-0700" earlier would cut
        // "-070000" short and leave the rest as literal zeros. The 'Z' cases keep the same order
        // for the same reason.
        if (has(i, "-070000")) return at(i, kNumSecondsTz, 7);
        if (has(i, "-07:00:00")) return at(i, kNumColonSecondsTZ, 9);
        if (has(i, "-0700")) return at(i, kNumTZ, 5);
        if (has(i, "-07:00")) return at(i, kNumColonTZ, 6);
        if (has(i, "-07")) return at(i, kNumShortTZ, 3);
        break;
      case 'Z':
        if (has(i, "Z070000")) return at(i, kISO8601SecondsTZ, 7);
        if (has(i, "Z07:00:00")) return at(i, kISO8601ColonSecondsTZ, 9);
        if (has(i, "Z0700")) return at(i, kISO8601TZ, 5);
        if (has(i, "Z07:00")) return at(i, kISO8601ColonTZ, 6);
        if (has(i, "Z07")) return at(i, kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        // A separator alone is ordinary text; it opens a fraction only when a run of one repeated
        // digit, 0 or 9, follows it.
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // Only a fraction when the run of digits ends here.
          if (!digit_at(layout, j)) {
            // The element includes the separator but digits does not: ".000" is four characters
            // long with digits = 3.
            Chunk c = at(i, ch == '0' ? kFracSecond0 : kFracSecond9, j - i);
            c.digits = static_cast<int>(j - (i + 1));
            c.separator = layout[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // Nothing matched, so the whole layout becomes literal text, with kNone left as the marker for
  // the end.
  Chunk c;
  c.prefix = layout;
  return c;
}

// The tables are indexed by position: months by month - 1, days by weekday with Sunday at 0.
// lookup_name returns the same positions, so the order must not change.
constexpr std::array<std::string_view, 12> kLongMonths = {"January", "February", "March",     "April",
                                                          "May",     "June",     "July",      "August",
                                                          "September", "October", "November", "December"};
constexpr std::array<std::string_view, 12> kShortMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Go's appendInt: zero-padded to `width`, '-' first when negative.
void put_int(std::string& out, int64_t x, int width) {
  // The sign is handled apart and the digits are taken from an unsigned value, so even the
  // smallest int64 can be negated. The width counts digits only: -5 at width 4 prints "-0005".
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    out.push_back('-');
    u = -u;
  }
  char buf[24];
  char* e = buf + sizeof buf;
  char* w = e;
  // Runs at least once, so zero prints as "0". Digits are written backwards from the end of the
  // buffer, which has room for the 20 digits of the largest 64-bit value.
  do {
    *--w = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  for (int n = static_cast<int>(e - w); n < width; ++n) out.push_back('0');
  out.append(w, e);
}

// Writes nine padded digits first and shortens them afterwards: 12000000 ns becomes ".012000000",
// which three digits cut to ".012". Without the padding the leading zero would be lost.
void put_nano(std::string& out, int nsec, const Chunk& c) {
  bool trim = c.std == kFracSecond9;
  if (trim && (c.digits == 0 || nsec == 0)) return;
  size_t start = out.size();
  out.push_back(c.separator);
  put_int(out, nsec, 9);
  // Digits are dropped, not rounded, so 999999999 ns with three digits prints ".999" and does not
  // run over into the next second.
  if (c.digits < 9) out.resize(out.size() - 9 + static_cast<size_t>(c.digits));
  if (trim) {
    while (out.size() > start && out.back() == '0') out.pop_back();
    if (out.size() == start + 1) out.pop_back();  // the separator alone
  }
}

// Takes one element off the layout per round and appends its text. It cannot fail: text that is no
// element is copied as it stands.
std::string format_reading(const Reading& r, std::string_view layout) {
  std::string out;
  out.reserve(layout.size() + 10);
  while (!layout.empty()) {
    Chunk c = next_chunk(layout);
    out.append(c.prefix);
    // Tested after the prefix has been written, because the last chunk carries the trailing
    // literal text.
    if (c.std == kNone) break;
    layout = c.suffix;
    switch (c.std) {
      case kYear: put_int(out, (r.year < 0 ? -r.year : r.year) % 100, 2); break;
      case kLongYear: put_int(out, r.year, 4); break;
      case kMonth: out.append(kShortMonths[static_cast<size_t>(r.month - 1)]); break;
      case kLongMonth: out.append(kLongMonths[static_cast<size_t>(r.month - 1)]); break;
      case kNumMonth: put_int(out, r.month, 0); break;
      case kZeroMonth: put_int(out, r.month, 2); break;
      case kWeekDay: out.append(kShortDays[static_cast<size_t>(r.weekday)]); break;
      case kLongWeekDay: out.append(kLongDays[static_cast<size_t>(r.weekday)]); break;
      case kDay: put_int(out, r.day, 0); break;
      case kUnderDay:
        if (r.day < 10) out.push_back(' ');
        put_int(out, r.day, 0);
        break;
      case kZeroDay: put_int(out, r.day, 2); break;
      case kUnderYearDay:
        // Pads to three columns with blanks: day 7 prints as two blanks and "7", day 42 as one
        // blank and "42".
        if (r.yday < 100) out.append(r.yday < 10 ? "  " : " ");
        put_int(out, r.yday, 0);
        break;
      case kZeroYearDay: put_int(out, r.yday, 3); break;
      case kHour: put_int(out, r.hour, 2); break;
      // The twelve-hour clock has no hour 0: both 0 and 12 print as 12, and 13 prints as 1.
      case kHour12: put_int(out, r.hour % 12 == 0 ? 12 : r.hour % 12, 0); break;
      case kZeroHour12: put_int(out, r.hour % 12 == 0 ? 12 : r.hour % 12, 2); break;
      case kMinute: put_int(out, r.min, 0); break;
      case kZeroMinute: put_int(out, r.min, 2); break;
      case kSecond: put_int(out, r.sec, 0); break;
      case kZeroSecond: put_int(out, r.sec, 2); break;
      case kPM: out.append(r.hour >= 12 ? "PM" : "AM"); break;
      case kpm: out.append(r.hour >= 12 ? "pm" : "am"); break;
      case kISO8601TZ:
      case kISO8601SecondsTZ:
      case kISO8601ShortTZ:
      case kISO8601ColonTZ:
      case kISO8601ColonSecondsTZ:
      case kNumTZ:
      case kNumSecondsTz:
      case kNumShortTZ:
      case kNumColonTZ:
      case kNumColonSecondsTZ: {
        bool iso = c.std == kISO8601TZ || c.std == kISO8601SecondsTZ || c.std == kISO8601ShortTZ ||
                   c.std == kISO8601ColonTZ || c.std == kISO8601ColonSecondsTZ;
        // Only the elements starting with 'Z' shorten a zero offset to that letter; the purely
        // numeric ones go on to print "+0000" or their own form of it.
        if (r.offset == 0 && iso) {
          out.push_back('Z');
          break;
        }
        // Whole minutes, split into hours and minutes below: -16200 seconds gives -270, so '-',
        // then 270 / 60 = 4 and 270 % 60 = 30, printed as "-0430" without a colon.
        int zone = r.offset / 60;
        int abs_offset = r.offset;
        if (zone < 0) {
          out.push_back('-');
          zone = -zone;
          abs_offset = -abs_offset;
        } else {
          out.push_back('+');
        }
        put_int(out, zone / 60, 2);
        bool colon = c.std == kISO8601ColonTZ || c.std == kNumColonTZ || c.std == kISO8601ColonSecondsTZ ||
                     c.std == kNumColonSecondsTZ;
        if (colon) out.push_back(':');
        if (c.std != kNumShortTZ && c.std != kISO8601ShortTZ) put_int(out, zone % 60, 2);
        if (c.std == kISO8601SecondsTZ || c.std == kNumSecondsTz || c.std == kNumColonSecondsTZ ||
            c.std == kISO8601ColonSecondsTZ) {
          if (colon) out.push_back(':');
          put_int(out, abs_offset % 60, 2);
        }
        break;
      }
      case kTZ:
        // A zone without an abbreviation is printed as a signed hour and minute offset instead, so
        // the field is not left blank.
        if (!r.abbrev.empty()) {
          out.append(r.abbrev);
          break;
        }
        {
          int zone = r.offset / 60;
          out.push_back(zone < 0 ? '-' : '+');
          if (zone < 0) zone = -zone;
          put_int(out, zone / 60, 2);
          put_int(out, zone % 60, 2);
        }
        break;
      case kFracSecond0:
      case kFracSecond9: put_nano(out, r.nsec, c); break;
      case kNone: break;
    }
  }
  return out;
}

// ---- Parsing --------------------------------------------------------------------------------

struct ParseFailure {
  // Both views point into the layout or value passed to the parser, so a failure must be turned
  // into an Error while those texts still exist, as parse_civil_time does.
  std::string_view layout_elem;
  std::string_view value_elem;
  std::string message;  // ": <what> out of range" and the like; empty for "cannot parse"
};

// Builds one of two sentences. Without a message it names the text that did not fit and the layout
// element it was read as; with one, the message is added right after the quoted value and the two
// elements go unused.
Error parse_error(std::string_view layout, std::string_view value, const ParseFailure& f) {
  std::string text = "parsing time " + detail::time_quote(value);
  if (f.message.empty()) {
    text += " as " + detail::time_quote(layout) + ": cannot parse " + detail::time_quote(f.value_elem) + " as " +
            detail::time_quote(f.layout_elem);
  } else {
    text += f.message;
  }
  return Error::make(std::move(text));
}

// Go's atoi: an optional sign, then only digits.
std::optional<int64_t> atoi_go(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before the multiplication so that x cannot wrap, as in the duration parser.
    if (x > (uint64_t{1} << 63) / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > (uint64_t{1} << 63)) return std::nullopt;
  }
  auto v = static_cast<int64_t>(x);
  return neg ? -v : v;
}

// Go's getnum: one or two digits (exactly two when fixed).
std::optional<int> getnum(std::string_view& s, bool fixed) {
  // Consumes nothing on failure. When not fixed, "7:" yields 7 and leaves the colon; a second
  // digit, if present, is taken as well.
  if (!digit_at(s, 0)) return std::nullopt;
  if (!digit_at(s, 1)) {
    if (fixed) return std::nullopt;
    int v = s[0] - '0';
    s.remove_prefix(1);
    return v;
  }
  int v = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return v;
}

std::optional<int> getnum3(std::string_view& s, bool fixed) {
  int n = 0;
  size_t i = 0;
  for (; i < 3 && digit_at(s, i); ++i) n = n * 10 + (s[i] - '0');
  // Up to three digits are read, and all three are required for the zero-padded form. Text is
  // removed only on success.
  if (i == 0 || (fixed && i != 3)) return std::nullopt;
  s.remove_prefix(i);
  return n;
}

bool comma_or_period(char c) { return c == '.' || c == ','; }

// Go's parseNanoseconds over value[0, nbytes): a separator then digits.
bool parse_nanos(std::string_view value, size_t nbytes, int& nsec, std::string& range_err) {
  // Reads the first character without a length check, so callers must pass a non-empty value with
  // at least nbytes characters.
  if (!comma_or_period(value[0])) return false;
  // Ten bytes are the separator and nine digits; anything finer than a nanosecond is cut off
  // rather than rounded.
  if (nbytes > 10) nbytes = 10;
  auto ns = atoi_go(value.substr(1, nbytes - 1));
  if (!ns) return false;
  // atoi_go accepts a sign, so text like ".-5" gets this far and is reported as out of range.
  if (*ns < 0) {
    range_err = "fractional second";
    return true;
  }
  int64_t v = *ns;
  // Fills up to nine digits: ".25" has nbytes = 3, so 25 is multiplied by ten seven times and
  // becomes 250000000.
  for (size_t i = nbytes; i < 10; ++i) v *= 10;
  nsec = static_cast<int>(v);
  return true;
}

// Case-insensitive prefix lookup of a name table (ASCII letters only).
template <size_t N>
std::optional<int> lookup_name(const std::array<std::string_view, N>& tab, std::string_view& val) {
  for (size_t i = 0; i < N; ++i) {
    std::string_view v = tab[i];
    // Entries longer than the remaining text are passed over, so the comparison below never reads
    // past its end.
    if (val.size() < v.size()) continue;
    bool ok = true;
    for (size_t k = 0; k < v.size() && ok; ++k) {
      char c1 = val[k], c2 = v[k];
      if (c1 == c2) continue;
      // Setting this bit turns an ASCII capital into its small letter, so "JAN" matches "Jan". The
      // letter check keeps other characters from being matched this way.
      c1 = static_cast<char>(c1 | 0x20);
      c2 = static_cast<char>(c2 | 0x20);
      ok = c1 == c2 && c1 >= 'a' && c1 <= 'z';
    }
    if (ok) {
      val.remove_prefix(v.size());
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

// Go's skip: literal layout text; a blank matches any run of blanks.
bool skip(std::string_view& value, std::string_view prefix) {
  auto cutspace = [](std::string_view s) {
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
    return s;
  };
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // A blank in the layout also accepts a value that has already ended, but not one that goes
      // on with another character.
      if (!value.empty() && value[0] != ' ') return false;
      prefix = cutspace(prefix);
      value = cutspace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// Returns how many characters the sign and digits take, or 0 if there is no number or it exceeds
// 23: "+3" gives 2, "+24" gives 0.
size_t parse_signed_offset(std::string_view value) {
  if (value.empty() || (value[0] != '-' && value[0] != '+')) return 0;
  size_t i = 1;
  uint64_t x = 0;
  while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
    x = x * 10 + static_cast<uint64_t>(value[i] - '0');
    // Stops early so that a long run of digits cannot overflow x.
    if (x > 1000) return 0;
    ++i;
  }
  if (i == 1 || x > 23) return 0;
  return i;
}

// Go's parseTimeZone: the length of a zone abbreviation at the start of `value`, or 0.
size_t parse_time_zone(std::string_view value) {
  if (value.size() < 3) return 0;
  if (value.starts_with("ChST") || value.starts_with("MeST")) return 4;
  // An hour offset after GMT belongs to the name: "GMT+3" has length 5. If what follows is not a
  // valid offset, the name is just the three letters.
  if (value.starts_with("GMT")) return 3 + (value.size() > 3 ? parse_signed_offset(value.substr(3)) : 0);
  if (value[0] == '+' || value[0] == '-') return parse_signed_offset(value);
  size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') ++upper;
  // Three capitals pass as they are, five must end in 'T', and four must end in 'T' or be "WITA".
  // Counting stops at six, so longer runs of capitals are refused rather than cut.
  switch (upper) {
    case 5: return value[4] == 'T' ? 5 : 0;
    case 4: return value[3] == 'T' || value.starts_with("WITA") ? 4 : 0;
    case 3: return 3;
    default: return 0;
  }
}

bool is_leap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, since it indexes the table unchecked. parse_reading refuses other
// months before it calls this.
int days_in(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap(year)) return 29;
  return kDays[month - 1];
}

// The offset a zone abbreviation had in `tz` around `unix` (Go's lookupName, with the zone's
// periods sampled around the time instead of listed).
std::optional<int> offset_of_name(const date::time_zone* tz, std::string_view name, int64_t unix) {
  constexpr int64_t kHalfYear = 183 * 86400;
  std::optional<int> any;
  // A zone usually has its summer and winter names about half a year apart, so probing both sides
  // finds the name that is not in force at the given time.
  for (int64_t probe : {unix, unix - kHalfYear, unix + kHalfYear}) {
    ZonePeriod p = lookup(tz, probe);
    if (p.abbrev != name) continue;
    // The time passed in is a local reading taken as UTC, so it is corrected by the offset just
    // found and looked up again. The corrected lookup wins if it carries the name; otherwise the
    // first offset seen under that name is kept as a fallback.
    if (lookup(tz, unix - p.offset).abbrev == name) return lookup(tz, unix - p.offset).offset;
    if (!any) any = p.offset;
  }
  return any;
}

// Go's parse, giving the reading and its offset.
std::expected<CivilTime, ParseFailure> parse_reading(std::string_view layout, std::string_view value,
                                                     const date::time_zone* tz) {
  // A non-empty text means a field was readable but outside its range, while ok = false means it
  // was not readable at all. Both are examined once, after the switch.
  std::string range_err;
  bool am = false, pm = false;
  int64_t year = 0;
  // -1 marks a date field that the layout did not supply. The code after the loop needs this to
  // tell a missing day from a day of 0, which is an error.
  int month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool utc = false;
  std::optional<int> zone_offset;
  std::string_view zone_name;

  for (;;) {
    Chunk c = next_chunk(layout);
    // skip has already consumed the part that matched, so the failure quotes the value from the
    // first mismatch on.
    if (!skip(value, c.prefix)) return std::unexpected(ParseFailure{c.prefix, value, {}});
    if (c.std == kNone) {
      if (!value.empty()) {
        return std::unexpected(ParseFailure{{}, value, ": extra text: " + detail::time_quote(value)});
      }
      break;
    }
    layout = c.suffix;
    // The value as it was before this element. Cases may consume text and then fail, and the
    // message has to quote the field from its start.
    std::string_view hold = value;
    bool ok = true;
    switch (c.std) {
      case kYear: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        auto y = atoi_go(value.substr(0, 2));
        value.remove_prefix(2);
        if (!y) {
          ok = false;
          break;
        }
        // Two-digit years split at 69: "69" is 1969 and "68" is 2068.
        year = *y >= 69 ? *y + 1900 : *y + 2000;
        break;
      }
      case kLongYear: {
        // The first character must be a digit because atoi_go would also accept a sign, making
        // "-123" a year.
        if (value.size() < 4 || !digit_at(value, 0)) {
          ok = false;
          break;
        }
        auto y = atoi_go(value.substr(0, 4));
        value.remove_prefix(4);
        if (!y) ok = false;
        else year = *y;
        break;
      }
      case kMonth:
      case kLongMonth: {
        auto m = c.std == kMonth ? lookup_name(kShortMonths, value) : lookup_name(kLongMonths, value);
        if (!m) ok = false;
        else month = *m + 1;
        break;
      }
      case kNumMonth:
      case kZeroMonth: {
        auto m = getnum(value, c.std == kZeroMonth);
        if (!m) {
          ok = false;
          break;
        }
        month = *m;
        if (month <= 0 || month > 12) range_err = "month";
        break;
      }
      case kWeekDay:
        ok = lookup_name(kShortDays, value).has_value();  // checked, otherwise ignored
        break;
      case kLongWeekDay:
        ok = lookup_name(kLongDays, value).has_value();
        break;
      case kDay:
      case kUnderDay:
      case kZeroDay: {
        if (c.std == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        auto d = getnum(value, c.std == kZeroDay);
        if (!d) ok = false;
        else day = *d;  // checked against the month at the end
        break;
      }
      case kUnderYearDay:
      case kZeroYearDay: {
        // Strips at most two padding blanks, and only for the blank-padded form: two blanks and a
        // "7" leave "7" for getnum3.
        for (int i = 0; i < 2; ++i) {
          if (c.std == kUnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        }
        auto d = getnum3(value, c.std == kZeroYearDay);
        if (!d) ok = false;
        else yday = *d;
        break;
      }
      case kHour: {
        auto h = getnum(value, false);
        if (!h) {
          ok = false;
          break;
        }
        hour = *h;
        if (hour >= 24) range_err = "hour";
        break;
      }
      case kHour12:
      case kZeroHour12: {
        auto h = getnum(value, c.std == kZeroHour12);
        if (!h) {
          ok = false;
          break;
        }
        hour = *h;
        if (hour > 12) range_err = "hour";
        break;
      }
      case kMinute:
      case kZeroMinute: {
        auto m = getnum(value, c.std == kZeroMinute);
        if (!m) {
          ok = false;
          break;
        }
        min = *m;
        if (min >= 60) range_err = "minute";
        break;
      }
      case kSecond:
      case kZeroSecond: {
        auto s = getnum(value, c.std == kZeroSecond);
        if (!s) {
          ok = false;
          break;
        }
        sec = *s;
        if (sec >= 60) {
          range_err = "second";
          break;
        }
        // A fraction in the text but not in the layout is taken too.
        if (value.size() >= 2 && comma_or_period(value[0]) && digit_at(value, 1)) {
          Std next = next_chunk(layout).std;
          // The layout has its own fraction next, so the digits are left for that element to read.
          if (next == kFracSecond0 || next == kFracSecond9) break;
          size_t n = 2;
          while (digit_at(value, n)) ++n;
          ok = parse_nanos(value, n, nsec, range_err);
          value.remove_prefix(n);
        }
        break;
      }
      case kPM:
      case kpm: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        // The case must match the layout: "PM" in the layout accepts "PM" or "AM", and "pm"
        // accepts only the small forms.
        if (p == (c.std == kPM ? "PM" : "pm")) pm = true;
        else if (p == (c.std == kPM ? "AM" : "am")) am = true;
        else ok = false;
        break;
      }
      case kISO8601TZ:
      case kISO8601ShortTZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ColonSecondsTZ:
        // A literal 'Z' is accepted only for the ISO forms, and only here; any other text falls
        // through to the numeric reading shared by both families.
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        [[fallthrough]];
      case kNumTZ:
      case kNumShortTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumColonSecondsTZ: {
        // Forms without seconds keep this default, so one calculation below serves every width.
        // Each branch checks the length before it slices.
        std::string_view sign, hh, mm, ss = "00";
        if (c.std == kISO8601ColonTZ || c.std == kNumColonTZ) {
          if (value.size() < 6 || value[3] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2);
          value.remove_prefix(6);
        } else if (c.std == kNumShortTZ || c.std == kISO8601ShortTZ) {
          if (value.size() < 3) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = "00";
          value.remove_prefix(3);
        } else if (c.std == kISO8601ColonSecondsTZ || c.std == kNumColonSecondsTZ) {
          if (value.size() < 9 || value[3] != ':' || value[6] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2), ss = value.substr(7, 2);
          value.remove_prefix(9);
        } else if (c.std == kISO8601SecondsTZ || c.std == kNumSecondsTz) {
          if (value.size() < 7) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2), ss = value.substr(5, 2);
          value.remove_prefix(7);
        } else {
          if (value.size() < 5) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2);
          value.remove_prefix(5);
        }
        auto h = getnum(hh, true), m = getnum(mm, true), s = getnum(ss, true);
        if (!h || !m || !s) {
          ok = false;
          break;
        }
        // Offsets of 24 hours or 60 minutes are written in the wild; Go takes them.
        if (*h > 24) range_err = "time zone offset hour";
        if (*m > 60) range_err = "time zone offset minute";
        if (*s > 60) range_err = "time zone offset second";
        // Seconds ahead of UTC: "+05:30" gives (5 * 60 + 30) * 60 = 19800, and a minus sign flips
        // it.
        int off = (*h * 60 + *m) * 60 + *s;
        if (sign[0] == '-') off = -off;
        else if (sign[0] != '+') ok = false;
        zone_offset = off;
        break;
      }
      case kTZ: {
        // Tested first because parse_time_zone would also accept these three capitals as a zone
        // name, which would then have to be known to tz.
        if (value.starts_with("UTC")) {
          utc = true;
          value.remove_prefix(3);
          break;
        }
        size_t n = parse_time_zone(value);
        if (n == 0) {
          ok = false;
          break;
        }
        zone_name = value.substr(0, n);
        value.remove_prefix(n);
        break;
      }
      case kFracSecond0: {
        // The separator plus exactly as many digits as the layout shows; further digits stay in
        // the value for whatever comes next.
        size_t n = 1 + static_cast<size_t>(c.digits);
        if (value.size() < n) {
          ok = false;
          break;
        }
        ok = parse_nanos(value, n, nsec, range_err);
        value.remove_prefix(n);
        break;
      }
      case kFracSecond9: {
        // This fraction is optional. If none is present, nsec stays as it was and nothing is
        // consumed; if there is one, its whole run of digits is taken, however many nines the
        // layout has.
        if (value.size() < 2 || !comma_or_period(value[0]) || !digit_at(value, 1)) break;  // omitted
        size_t i = 0;
        while (digit_at(value, i + 1)) ++i;
        ok = parse_nanos(value, 1 + i, nsec, range_err);
        value.remove_prefix(1 + i);
        break;
      }
      case kNone:
        break;
    }
    // A range error takes precedence over an unreadable field, so its wording is the one reported
    // when both were set.
    if (!range_err.empty()) return std::unexpected(ParseFailure{c.elem, value, ": " + range_err + " out of range"});
    if (!ok) return std::unexpected(ParseFailure{c.elem, hold, {}});
  }
  // Applied after the loop because the marker may come before or after the hour. 3 PM becomes 15,
  // 12 PM stays 12, and 12 AM becomes 0.
  if (pm && hour < 12) hour += 12;
  else if (am && hour == 12) hour = 0;

  if (yday >= 0) {
    static constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
    int m = 0, d = 0;
    // The table describes a common year. In a leap year day 60 is 29 February and is set directly;
    // later days are moved back by one, so 61 becomes 60, 1 March.
    if (is_leap(year)) {
      if (yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (yday > 31 + 29) {
        --yday;
      }
    }
    if (yday < 1 || yday > 365) return std::unexpected(ParseFailure{{}, value, ": day-of-year out of range"});
    if (m == 0) {
      // A first guess that may be one month too low. Day 60 gives 59 / 31 + 1 = 2, but only 59
      // days precede March, so m becomes 3 and the day is 60 - 59 = 1.
      m = (yday - 1) / 31 + 1;
      if (kDaysBefore[m] < yday) ++m;
      d = yday - kDaysBefore[m - 1];
    }
    // Month and day given alongside the day of the year are not ignored: they must name the same
    // date.
    if (month >= 0 && month != m) {
      return std::unexpected(ParseFailure{{}, value, ": day-of-year does not match month"});
    }
    month = m;
    if (day >= 0 && day != d) return std::unexpected(ParseFailure{{}, value, ": day-of-year does not match day"});
    day = d;
  } else {
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  // Left until here because the day may be read before the month or year. With no year in the
  // layout the year is 0, which counts as a leap year, so 29 February is accepted.
  if (day < 1 || day > days_in(month, year)) return std::unexpected(ParseFailure{{}, value, ": day out of range"});

  CivilTime out;
  out.year = static_cast<int>(year);
  out.month = month;
  out.day = day;
  out.hour = hour;
  out.minute = min;
  out.second = sec;
  out.nanosecond = nsec;
  auto as_utc = fields_as_utc({year, month, day, hour, min, sec, nsec});
  int64_t local = as_utc ? as_utc->sec : 0;
  // The order sets precedence: an explicit UTC marker, then a numeric offset, then an
  // abbreviation, and the zone passed in only when the value names none.
  if (utc) {
    out.offset_seconds = 0;
  } else if (zone_offset) {
    out.offset_seconds = *zone_offset;
  } else if (!zone_name.empty()) {
    // An abbreviation the zone does not know (GMT+3 included) leaves the reading at UTC, as
    // Go does: it only labels the time with a made-up zone.
    out.offset_seconds = offset_of_name(tz, zone_name, local).value_or(0);
  } else {
    // local_to_unix picks the instant, and the difference from the local count is the offset in
    // force: a reading at local 7200 that maps to 3600 has an offset of 3600.
    out.offset_seconds = static_cast<int>(local - local_to_unix(local, tz));
  }
  return out;
}

std::string out_of_range(std::string_view value) {
  return "parsing time " + detail::time_quote(value) + ": time out of range";
}

void append_utc_rfc3339(std::string& out, TimePoint t, bool nano) {
  // Read without a zone, so the offset is zero and the closing 'Z' is true of the digits written.
  Reading r = read(t, nullptr);
  put_int(out, r.year, 4);
  out.push_back('-');
  put_int(out, r.month, 2);
  out.push_back('-');
  put_int(out, r.day, 2);
  out.push_back('T');
  put_int(out, r.hour, 2);
  out.push_back(':');
  put_int(out, r.min, 2);
  out.push_back(':');
  put_int(out, r.sec, 2);
  if (nano) {
    // Stands in for a layout's ".999999999", so trailing zeros are dropped and a whole second gets
    // no fraction. The separator keeps its default, a period.
    Chunk frac;
    frac.std = kFracSecond9;
    frac.digits = 9;
    put_nano(out, r.nsec, frac);
  }
  out.push_back('Z');
}

std::string format_utc_rfc3339(TimePoint t, bool nano) {
  std::string out;
  out.reserve(35);
  append_utc_rfc3339(out, t, nano);
  return out;
}

}  // namespace

std::string format_rfc3339_nano(TimePoint t) { return format_utc_rfc3339(t, true); }
void append_rfc3339_nano(std::string& out, TimePoint t) { append_utc_rfc3339(out, t, true); }
std::string format_rfc3339(TimePoint t) { return format_utc_rfc3339(t, false); }

std::string format_time(TimePoint t, std::string_view layout, const date::time_zone* tz) {
  return format_reading(read(t, tz), layout);
}

// Stops at calendar fields and an offset, without asking whether the time fits a TimePoint; that
// check belongs to to_time.
Result<CivilTime> parse_civil_time(std::string_view layout, std::string_view value, const date::time_zone* tz) {
  auto r = parse_reading(layout, value, tz);
  if (!r) return fail(parse_error(layout, value, r.error()));
  return *r;
}

Result<TimePoint> to_time(const CivilTime& c) {
  auto in = fields_as_utc({c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond});
  if (!in) return fail("time out of range");
  // A local reading minus its offset is UTC: 12:00 at +3600 becomes 11:00.
  in->sec -= c.offset_seconds;
  auto t = from_instant(*in);
  if (!t) return fail("time out of range");
  return *t;
}

Result<TimePoint> parse_time(std::string_view layout, std::string_view value, const date::time_zone* tz) {
  auto c = parse_civil_time(layout, value, tz);
  if (!c) return fail(c.error());
  auto t = to_time(*c);
  // Replaces the plain message from to_time with one that quotes the input text.
  if (!t) return fail(out_of_range(value));
  return *t;
}

// Go's RFC 3339 reader (time.Parse and JSON alike) is its layout parser: its strict checks are
// switched off, so a one-digit hour, a comma before the fraction and offsets up to 24:60 pass.
namespace {

// The form this system's own writers produce, "YYYY-MM-DDThh:mm:ss[.f…]Z" (at most nine
// fraction digits, years 1970 to 2261), read straight off its fixed positions; nullopt for
// anything else, valid or not, which the general parser then reads.
std::optional<TimePoint> parse_canonical_utc(std::string_view s) {
  // 20 characters is the form without a fraction and 30 the one with nine digits. The lower bound
  // also makes the fixed positions read below valid.
  if (s.size() < 20 || s.size() > 30 || s.back() != 'Z') return std::nullopt;
  auto digits = [&](std::size_t at, std::size_t n) -> int {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      // Characters below '0' wrap to large unsigned numbers, so the single comparison refuses
      // everything that is not a digit.
      const unsigned d = static_cast<unsigned char>(s[i]) - '0';
      if (d > 9) return -1;
      v = v * 10 + static_cast<int>(d);
    }
    return v;
  };
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  const int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  const int hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  // A field with a non-digit came back as -1 and fails the lower bounds here. The year limits keep
  // the nanosecond count positive and within int64. The last day of the month is left to ymd.ok().
  if (year < 1970 || year > 2261 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59)
    return std::nullopt;
  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;
  std::int64_t nanos = 0;
  if (s.size() > 20) {
    const std::size_t n = s.size() - 21;  // fraction digits between '.' and 'Z'
    if (s[19] != '.' || n == 0) return std::nullopt;
    // At most nine digits because of the length check, so the value fits an int.
    const int frac = digits(20, n);
    if (frac < 0) return std::nullopt;
    nanos = frac;
    // Scales to nanoseconds: ".5" has n = 1 and is multiplied by ten eight times, giving
    // 500000000.
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
  }
  const auto days = date::sys_days(ymd).time_since_epoch().count();
  const std::int64_t secs = static_cast<std::int64_t>(days) * 86400 + hour * 3600 + minute * 60 + second;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(nanoseconds(secs * kNanosPerSecond + nanos)));
}

}  // namespace

Result<TimePoint> parse_rfc3339(std::string_view s) {
  // The quick reader has no say over errors. Whatever it declines goes to parse_time, which
  // decides whether the text is valid and words the message.
  if (auto t = parse_canonical_utc(s)) return *t;
  return parse_time(kRFC3339, s);
}

// Unlike the parser, this accepts fields outside their usual range and carries them over: month 13
// is January of the next year, and second -1 is the last second of the minute before.
Result<TimePoint> make_time(int year, int month, int day, int hour, int minute, int second, int nanosecond,
                            const date::time_zone* tz) {
  auto in = fields_as_utc({year, month, day, hour, minute, second, nanosecond});
  if (!in) return fail("time out of range");
  // The fields were first counted as if they were UTC. This step turns the local count into a real
  // instant; the nanosecond part is unaffected.
  in->sec = local_to_unix(in->sec, tz);
  auto t = from_instant(*in);
  if (!t) return fail("time out of range");
  return *t;
}

CivilTime civil_time(TimePoint t, const date::time_zone* tz) {
  Reading r = read(t, tz);
  return CivilTime{static_cast<int>(r.year), r.month, r.day,    r.hour,   r.min,
                   r.sec,                    r.nsec,  r.offset, r.weekday};
}

int64_t unix_seconds(TimePoint t) { return to_instant(t).sec; }

int64_t unix_millis(TimePoint t) {
  Instant in = to_instant(t);
  // The nanosecond part is never negative, so this rounds down on both sides of 1970: -1 ns is
  // second -1 plus 999 ms, which is -1 ms.
  return in.sec * 1000 + in.nsec / 1'000'000;
}

TimePoint from_unix_seconds(int64_t s) {
  // Must come before the limits, since year 1 lies far below them and would otherwise be clamped.
  if (s == kZeroUnix) return kZeroTime;
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / kNanosPerSecond;
  if (s > kLimit) return TimePoint::max();
  // Times too early are clamped to one tick after the zero marker, so they do not turn into "no
  // time set". Times too late become the maximum.
  if (s < -kLimit) return kZeroTime + TimePoint::duration(1);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(seconds(s)));
}

TimePoint from_unix_millis(int64_t ms) {
  if (ms == kZeroUnix * 1000) return kZeroTime;
  // The same scheme in milliseconds: the limit is 9223372036854, the most that can be multiplied
  // by a million without overflow.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000;
  if (ms > kLimit) return TimePoint::max();
  if (ms < -kLimit) return kZeroTime + TimePoint::duration(1);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(ms)));
}

Result<const date::time_zone*> load_location(std::string_view name) {
  // A null pointer is a successful result here and means UTC, so callers must test the Result
  // itself and not the pointer inside it.
  if (name.empty() || name == "UTC") return nullptr;
  if (name == "Local") return local_location();
  // Names shaped like file paths are refused before the zone database is asked. The empty name was
  // dealt with above, so reading the first character is valid.
  if (name.find("..") != std::string_view::npos || name[0] == '/' || name[0] == '\\') {
    return fail("time: invalid location name");
  }
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return fail("unknown time zone " + std::string(name));
  }
}

const date::time_zone* local_location() {
  // Evaluated on the first call and kept for the life of the process; later changes to TZ have no
  // effect. C++ makes the initialisation of a local static run once even with several threads.
  static const date::time_zone* const local = []() -> const date::time_zone* {
    const char* env = std::getenv("TZ");
    try {
      // Unset and empty differ: with no TZ the system's zone is used, while an empty TZ means UTC.
      if (!env) return date::current_zone();
      std::string_view name = env;
      // TZ may carry a leading colon before the zone name, which is no part of the name to look
      // up.
      if (name.starts_with(':')) name.remove_prefix(1);
      if (name.empty() || name == "UTC") return nullptr;
      return date::locate_zone(name);
    } catch (const std::exception&) {
      return nullptr;  // Go falls back to UTC
    }
  }();
  return local;
}

}  // namespace malvoss::platform
