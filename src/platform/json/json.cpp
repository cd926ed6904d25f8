/*
 * Walks JSON text with a single cursor and turns it into C++ values by the rules of Go's decoder,
 * error wording included. Reader moves the cursor with hardly any bounds tests, so its text must
 * already have passed a syntax check; parse does that by calling scan and handing on only the
 * prefix it accepts. A read that meets the wrong kind of value records an error and steps past the
 * value, so the walk goes on and the caller asks status() at the end. Separate helpers compare
 * keys without regard to case and print a value in the form of Go's %v.
 */
#include "platform/json/json.hpp"

#include "platform/json/json_internal.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "platform/time/zoned_time.hpp"

#include <boost/json/value.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/json/json_record.hpp"

namespace malvoss::platform::json {
namespace {

using detail::plain_run;
using detail::utf8_len;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Parses a JSON number literal as Go's ParseFloat does: overflow is an error, underflow gives 0.
template <class F>
bool parse_go_float(std::string_view lit, F& out) {
  F v{};
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) {
    if (!std::isfinite(v)) return false;
    out = v;
    return true;
  }
  // from_chars reports both overflow and underflow as out of range and leaves v alone, so the
  // literal itself has to tell which it was.
  if (r.ec != std::errc::result_out_of_range) return false;
  // Out of range: decide between overflow and underflow by the decimal magnitude.
  std::size_t i = 0;
  const bool neg = !lit.empty() && lit[0] == '-';
  if (neg) ++i;
  // mag is the power of ten when the number is written as 0.ddd times 10^mag with a nonzero first
  // digit: 12.5 gives 2 and 0.001 gives -2. With the exponent added, 1e400 ends at 401 and fails,
  // while 1e-400 ends at -399 and becomes zero.
  long mag = 0;
  bool seen = false;
  for (; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) {
    if (lit[i] != '0') seen = true;
    if (seen) ++mag;
  }
  if (i < lit.size() && lit[i] == '.') {
    for (++i; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) {
      if (seen) break;
      if (lit[i] != '0') {
        seen = true;
        break;
      }
      --mag;
    }
    while (i < lit.size() && lit[i] >= '0' && lit[i] <= '9') ++i;
  }
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    // Reading lit[i + 1] relies on the JSON grammar, which puts a sign or a digit after the e.
    // from_chars takes a minus but not a plus, hence the extra step over '+'.
    const bool neg_exp = lit[i + 1] == '-';
    long e = 0;
    if (std::from_chars(lit.data() + i + 1 + (lit[i + 1] == '+'), lit.data() + lit.size(), e).ec !=
        std::errc()) {
      e = neg_exp ? -1'000'000 : 1'000'000;  // an exponent too long for a long
    }
    mag += e;
  }
  if (mag > 0) return false;
  // An underflow keeps its sign, so -1e-400 gives -0.
  out = neg ? -F{0} : F{0};
  return true;
}

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Go's StdEncoding.DecodeString: line breaks ignored, padding required.
Status decode_base64(std::string_view s, Bytes& out) {
  // out is filled as the text is read, so after a failure it holds the bytes decoded up to that
  // point; a caller that must keep its old value decodes into a temporary.
  out.clear();
  out.reserve(s.size() / 4 * 3);
  auto corrupt = [](std::size_t at) {
    return fail("illegal base64 data at input byte " + std::to_string(at));
  };
  std::uint32_t acc = 0;
  int have = 0;         // sextets in the current quantum
  std::size_t qstart = 0;
  int pad = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\r' || c == '\n') continue;
    // Once padding has begun, only more '=' up to a full quantum of four may follow, line breaks
    // aside. Anything else, a further quantum included, is reported at its own position.
    if (pad > 0) {
      if (c == '=' && have + pad < 4) {
        ++pad;
        continue;
      }
      return corrupt(i);
    }
    if (c == '=') {
      // One sextet carries only six bits, less than a byte, so padding is accepted after two or
      // three sextets and nowhere else.
      if (have < 2) return corrupt(i);
      pad = 1;
      continue;
    }
    const int v = b64_value(c);
    if (v < 0) return corrupt(i);
    if (have == 0) qstart = i;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (pad > 0) {
    // A short quantum leaves spare low bits, which are shifted out unchecked. QQ== holds 12 bits,
    // 1040, and 1040 >> 4 is 65, the letter A; QUI= holds 18 bits and gives two bytes, A and B.
    if (have + pad != 4) return corrupt(s.size());
    if (have == 2) {
      out.push_back(static_cast<std::uint8_t>(acc >> 4));
    } else {
      out.push_back(static_cast<std::uint8_t>(acc >> 10));
      out.push_back(static_cast<std::uint8_t>(acc >> 2));
    }
    return {};
  }
  // Text that stops inside a quantum without padding is reported at the start of that quantum:
  // QUJDQQ fails at byte 4, not at its end.
  if (have != 0) return corrupt(qstart);
  return {};
}

}  // namespace

// ---- Reader ----

Status Reader::status() const {
  if (err_) return platform::fail(*err_);
  return {};
}

// Tells the kind from the first character and consumes only the white space before it. Whatever
// matches no case counts as a number, which holds only because checked text leaves a digit or a
// minus there.
Kind Reader::peek() {
  ws();
  switch (*p_) {
    case 'n':
      return Kind::null;
    case 't':
    case 'f':
      return Kind::boolean;
    case '"':
      return Kind::string;
    case '[':
      return Kind::array;
    case '{':
      return Kind::object;
    default:
      return Kind::number;
  }
}

namespace {
inline bool number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}
// p at an opening quote of checked text; returns past the closing quote.
inline const char* skip_string(const char* p, const char* end) {
  ++p;
  for (;;) {
    p = reinterpret_cast<const char*>(plain_run<false, false>(reinterpret_cast<const unsigned char*>(p),
                                                              reinterpret_cast<const unsigned char*>(end)));
    if (*p == '"') return p + 1;
    p += 2;  // an escape
  }
}
}  // namespace

void Reader::skip() {
  ws();
  switch (*p_) {
    case '"':
      p_ = skip_string(p_, end_);
      return;
    case 't':
    case 'n':
      p_ += 4;
      return;
    case 'f':
      p_ += 5;
      return;
    case '{':
    case '[': {
      int depth = 0;
      do {
        const char c = *p_;
        // Strings are stepped over whole so that brackets inside them do not count: in {"a":"}"}
        // the first closing brace must not bring depth to 0.
        if (c == '"') {
          p_ = skip_string(p_, end_);
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        ++p_;
      } while (depth > 0);
      return;
    }
    default:
      while (p_ < end_ && number_char(*p_)) ++p_;
  }
}

// The view starts after the leading white space and points into the reader's text, so it lasts no
// longer than that text does.
std::string_view Reader::raw() {
  ws();
  const char* start = p_;
  skip();
  return {start, static_cast<std::size_t>(p_ - start)};
}

// Moves on by the length of the word without looking at it, so call it only after peek() has
// answered Kind::null.
void Reader::null() {
  ws();
  p_ += 4;
}

bool Reader::boolean() {
  ws();
  if (*p_ == 't') {
    p_ += 4;
    return true;
  }
  p_ += 5;
  return false;
}

std::string_view Reader::number() {
  ws();
  const char* start = p_;
  while (p_ < end_ && number_char(*p_)) ++p_;
  return {start, static_cast<std::size_t>(p_ - start)};
}

namespace {
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
inline std::uint32_t hex4(const char* p) {
  return static_cast<std::uint32_t>(hex_value(p[0]) << 12 | hex_value(p[1]) << 8 |
                                    hex_value(p[2]) << 4 | hex_value(p[3]));
}

// Unescapes the checked string literal at `p` (opening quote). Returns a view into the text
// when nothing needed changing, else into `buf`. Invalid UTF-8 bytes and unpaired surrogate
// escapes become U+FFFD, as Go's decoder does.
std::string_view read_string(const char*& p, const char* end, std::string& buf) {
  const char* start = ++p;
  const auto* uend = reinterpret_cast<const unsigned char*>(end);
  for (;;) {
    p = reinterpret_cast<const char*>(plain_run<false, true>(reinterpret_cast<const unsigned char*>(p), uend));
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      std::string_view v(start, static_cast<std::size_t>(p - start));
      ++p;
      return v;
    }
    if (c == '\\') break;
    if (c >= 0x80) {
      // Checked text ends with the closing quote, so a sequence never runs off the end
      // unnoticed: utf8_len sees the quote as a bad continuation byte.
      const auto* q = reinterpret_cast<const unsigned char*>(p);
      const int n = utf8_len(q, q + 4);
      if (n == 0) break;
      p += n;
      continue;
    }
    ++p;
  }
  // Everything before the character that stopped the scan is already good and is taken over
  // unchanged; p still points at that character.
  buf.assign(start, static_cast<std::size_t>(p - start));
  for (;;) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      ++p;
      return buf;
    }
    if (c == '\\') {
      const char e = p[1];
      p += 2;
      switch (e) {
        case 'b': buf.push_back('\b'); break;
        case 'f': buf.push_back('\f'); break;
        case 'n': buf.push_back('\n'); break;
        case 'r': buf.push_back('\r'); break;
        case 't': buf.push_back('\t'); break;
        case 'u': {
          std::uint32_t r = hex4(p);
          p += 4;
          if (r >= 0xD800 && r < 0xE000) {
            if (r < 0xDC00 && p[0] == '\\' && p[1] == 'u') {
              const std::uint32_t lo = hex4(p + 2);
              if (lo >= 0xDC00 && lo < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
                p += 6;
                append_rune(buf, r);
                break;
              }
            }
            r = 0xFFFD;
          }
          append_rune(buf, r);
          break;
        }
        default:  // '"', '\\', '/'
          buf.push_back(e);
      }
      continue;
    }
    if (c >= 0x80) {
      const auto* q = reinterpret_cast<const unsigned char*>(p);
      const int n = utf8_len(q, q + 4);
      if (n == 0) {
        // Invalid bytes are replaced one at a time, so two of them in a row give two replacement
        // characters.
        buf.append(kReplacement);
        ++p;
      } else {
        buf.append(p, static_cast<std::size_t>(n));
        p += n;
      }
      continue;
    }
    const char* run = p;
    p = reinterpret_cast<const char*>(plain_run<false, true>(reinterpret_cast<const unsigned char*>(p), uend));
    buf.append(run, static_cast<std::size_t>(p - run));
  }
}
}  // namespace

// The result may view buf_, which the next call to string() reuses; copy or consume it before
// reading on.
std::string_view Reader::string() {
  ws();
  return read_string(p_, end_, buf_);
}

void Reader::begin_object() {
  ws();
  ++p_;
}

// Serves the first member and later ones alike, since it takes the comma itself. On true the
// cursor is past the colon and the caller must consume the value before calling again; on false
// the closing brace is already consumed. Keys have a buffer of their own, key_, so reading a
// string value leaves the key intact, but reading a nested object may overwrite it.
bool Reader::next_key(std::string_view& key) {
  ws();
  if (*p_ == ',') {
    ++p_;
    ws();
  }
  if (*p_ == '}') {
    ++p_;
    return false;
  }
  key = read_string(p_, end_, key_);
  ws();
  ++p_;  // ':'
  return true;
}

void Reader::begin_array() {
  ws();
  ++p_;
}

// Follows the same protocol as next_key: after true the caller must consume exactly one value, and
// false means the closing bracket has been passed.
bool Reader::next_element() {
  ws();
  if (*p_ == ',') {
    ++p_;
    ws();
  }
  if (*p_ == ']') {
    ++p_;
    return false;
  }
  return true;
}

void Reader::type_error(std::string value, TypeName type) {
  // The first type error stays and later ones are dropped. The type name comes from a function, so
  // the string for it is built only when a message is needed.
  if (err_) return;
  std::string msg = "json: cannot unmarshal " + value;
  // With no struct and no path, a string read into a bool gives "json: cannot unmarshal string
  // into Go value of type bool"; otherwise the struct name and the path, joined by dots, say where
  // it happened.
  if (!struct_.empty() || !path_.empty()) {
    msg += " into Go struct field ";
    msg += struct_;
    path_.each([&](std::string_view f) {
      msg += '.';
      msg += f;
    });
    msg += " of type ";
  } else {
    msg += " into Go value of type ";
  }
  msg += type();
  err_ = Error::make(std::move(msg));
}

void Reader::mismatch(TypeName type) {
  static constexpr const char* kNames[] = {"null", "bool", "number", "string", "array", "object"};
  // kNames is indexed by the numeric value of Kind, so its order has to follow that enum. The kind
  // is taken before skip() moves the cursor off the value.
  type_error(kNames[static_cast<int>(peek())], type);
  skip();
}

// The literal has been consumed by the time it is judged, so unlike mismatch this must not skip
// anything.
void Reader::bad_number(std::string_view literal, TypeName type) {
  type_error("number " + std::string(literal), type);
}

namespace {
std::string name_string() { return "string"; }
std::string name_bool() { return "bool"; }
std::string name_float64() { return "float64"; }
std::string name_float32() { return "float32"; }
std::string name_bytes() { return "[]uint8"; }
std::string name_uint8() { return "uint8"; }
}  // namespace

// A null is consumed without an error and leaves the target as it was, as Go does for such types;
// the bool, number and time reads do the same.
void Reader::read(std::string& out) {
  switch (peek()) {
    case Kind::string:
      out.assign(string());
      return;
    case Kind::null:
      null();
      return;
    default:
      mismatch(&name_string);
  }
}

void Reader::read(bool& out) {
  switch (peek()) {
    case Kind::boolean:
      out = boolean();
      return;
    case Kind::null:
      null();
      return;
    default:
      mismatch(&name_bool);
  }
}

void Reader::read(double& out) {
  switch (peek()) {
    case Kind::number: {
      const auto lit = number();
      if (!parse_go_float(lit, out)) bad_number(lit, &name_float64);
      return;
    }
    case Kind::null:
      null();
      return;
    default:
      mismatch(&name_float64);
  }
}

void Reader::read(float& out) {
  switch (peek()) {
    case Kind::number: {
      const auto lit = number();
      // Parsing straight to float applies float's own range: 1e39 fits a double but is an error
      // here, and out then keeps its old value.
      if (!parse_go_float(lit, out)) bad_number(lit, &name_float32);
      return;
    }
    case Kind::null:
      null();
      return;
    default:
      mismatch(&name_float32);
  }
}

// True means out was set. False covers both a recorded error and a plain null, so a caller must
// not take false alone for a failure.
bool Reader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, TypeName type) {
  switch (peek()) {
    case Kind::number: {
      const auto lit = number();
      std::int64_t v = 0;
      auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
      // from_chars stops at a point or an exponent, so the test on r.ptr refuses 1.0 and 1e2 even
      // though their values are whole.
      if (r.ec != std::errc() || r.ptr != lit.data() + lit.size() || v < min || v > max) {
        bad_number(lit, type);
        return false;
      }
      out = v;
      return true;
    }
    case Kind::null:
      null();
      return false;
    default:
      mismatch(type);
      return false;
  }
}

bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, TypeName type) {
  switch (peek()) {
    case Kind::number: {
      const auto lit = number();
      std::uint64_t v = 0;
      auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
      // For an unsigned type from_chars accepts no minus sign, so -1 fails as a bad number, and so
      // does -0.
      if (r.ec != std::errc() || r.ptr != lit.data() + lit.size() || v > max) {
        bad_number(lit, type);
        return false;
      }
      out = v;
      return true;
    }
    case Kind::null:
      null();
      return false;
    default:
      mismatch(type);
      return false;
  }
}

void Reader::read(Bytes& out) {
  switch (peek()) {
    case Kind::string: {
      // A bad text leaves the field as it was (a duplicate key keeps its first value).
      Bytes decoded;
      if (auto ok = decode_base64(string(), decoded); !ok) {
        fail(ok.error());
      } else {
        out = std::move(decoded);
      }
      return;
    }
    case Kind::array:  // Go also takes a list of numbers for a byte slice
      out.clear();
      begin_array();
      while (next_element()) {
        // b starts at 0 for each element and is pushed whatever read_unsigned answers, so the
        // length is kept: [1,300,null] gives 1, 0, 0 and an error for 300 only.
        std::uint64_t b = 0;
        read_unsigned(b, 255, &name_uint8);
        out.push_back(static_cast<std::uint8_t>(b));
      }
      return;
    case Kind::null:
      null();
      // A byte slice can itself be nil in Go, so null empties the target here instead of leaving
      // it alone.
      out.clear();
      return;
    default:
      mismatch(&name_bytes);
  }
}

// Takes a value of whatever kind, null included, as a copy of its exact text with inner white
// space kept.
void Reader::read(RawJson& out) { out.text.assign(raw()); }

void Reader::read(TimePoint& out) {
  switch (peek()) {
    case Kind::string: {
      auto t = parse_rfc3339(string());
      if (t) {
        out = *t;
      } else {
        fail(t.error());
      }
      return;
    }
    case Kind::null:
      null();
      return;
    default:
      fail(Error::make("Time.UnmarshalJSON: input is not a JSON string"));
      // fail() only records the error, so the value still has to be passed for the next read to
      // start in the right place. A string that does not parse was already consumed by string().
      skip();
  }
}

void Reader::read(ZonedTime& out) {
  switch (peek()) {
    case Kind::string: {
      auto t = parse_rfc3339_zoned(string());
      if (t) {
        out = *t;
      } else {
        fail(t.error());
      }
      return;
    }
    case Kind::null:
      null();
      return;
    default:
      fail(Error::make("Time.UnmarshalJSON: input is not a JSON string"));
      skip();
  }
}

void Reader::read(boost::json::value& out) { build(out); }

namespace {
std::string name_object_map() { return "map[string]interface {}"; }
}  // namespace

void Reader::read(boost::json::object& out) {
  switch (peek()) {
    case Kind::null:
      null();
      return;
    case Kind::object: {
      // build() fills a value, so the object is made in a temporary and then moved out. The target
      // is replaced whole, not merged with what it held.
      boost::json::value v;
      build(v);
      out = std::move(v.get_object());
      return;
    }
    default:
      mismatch(&name_object_map);
  }
}

// Recurses once per nesting level and overwrites out whatever it held before.
void Reader::build(boost::json::value& out) {
  switch (peek()) {
    case Kind::null:
      null();
      out = nullptr;
      return;
    case Kind::boolean:
      out = boolean();
      return;
    case Kind::string: {
      const auto s = string();
      out = boost::json::string_view(s.data(), s.size());
      return;
    }
    case Kind::number: {
      const auto lit = number();
      const char* b = lit.data();
      const char* e = b + lit.size();
      // "-0" stays a float so that it is written back as -0.
      if (lit.find_first_of(".eE") == std::string_view::npos && lit != "-0") {
        // A whole number takes the first form that holds it: int64, then uint64, then double.
        // 9223372036854775808 is one too large for int64 and becomes a uint64;
        // 18446744073709551616 falls through to double.
        std::int64_t i = 0;
        if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) {
          out = i;
          return;
        }
        std::uint64_t u = 0;
        if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) {
          out = u;
          return;
        }
      }
      double d = 0;
      if (parse_go_float(lit, d)) {
        out = d;
      } else {
        // A number too large for a double, such as 1e999, leaves null in the tree and an error in
        // the reader, and the walk goes on.
        out = nullptr;
        bad_number(lit, &name_float64);
      }
      return;
    }
    case Kind::array: {
      auto& arr = out.emplace_array();
      begin_array();
      while (next_element()) build(arr.emplace_back(nullptr));
      return;
    }
    case Kind::object: {
      auto& obj = out.emplace_object();
      begin_object();
      std::string_view key;
      while (next_key(key)) {
        // The slot is looked up before the value is built because a nested object reuses the key's
        // buffer. A repeated name finds the same slot, so {"a":1,"a":2} keeps 2.
        auto& slot = obj[boost::json::string_view(key.data(), key.size())];
        build(slot);
      }
      return;
    }
  }
}

// ---- Free functions ----
Result<boost::json::value> parse(std::string_view text, const DecodeOptions& opts) {
  // The check has to come first, since Reader does not test the syntax again. Cutting the text at
  // *end keeps whatever follows the accepted value out of its reach.
  auto end = scan(text, opts);
  if (!end) return fail(end.error());
  Reader r(text.substr(0, *end));
  boost::json::value v;
  r.read(v);
  // Type and range errors surface only here, after the whole value is built; v is then dropped.
  if (auto s = r.status(); !s) return fail(s.error());
  return v;
}


bool is_null(const boost::json::value& v) noexcept { return v.is_null(); }
bool is_empty(const boost::json::object& v) noexcept { return v.empty(); }

// Compares both names in upper case, folding ASCII letters only, so "appId" matches "APPID"; other
// bytes of the declared name must match exactly. The two indexes are separate because one input
// rune can take several bytes for one declared letter.
bool fold_key_equal(std::string_view declared, std::string_view input) noexcept {
  std::size_t i = 0, j = 0;
  while (i < declared.size() && j < input.size()) {
    auto a = static_cast<unsigned char>(declared[i]);
    auto b = static_cast<unsigned char>(input[j]);
    if (a >= 'a' && a <= 'z') a -= 32;
    // The only non-ASCII runes that fold to ASCII letters: KELVIN SIGN and LATIN SMALL LONG S.
    if (b == 0xE2 && input.substr(j, 3) == "\xE2\x84\xAA") {
      b = 'K';
      // Together with the ++j below this passes all three bytes of the sign; the two-byte rune in
      // the next branch needs one less.
      j += 2;
    } else if (b == 0xC5 && input.substr(j, 2) == "\xC5\xBF") {
      b = 'S';
      j += 1;
    } else if (b >= 'a' && b <= 'z') {
      b -= 32;
    }
    if (a != b) return false;
    ++i;
    ++j;
  }
  // Both names must be used up, or a name would match its own prefix.
  return i == declared.size() && j == input.size();
}

namespace {
void append_go_v(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "<nil>"; return;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    // Go decodes a number into an interface as float64, so integers are printed through double as
    // well, with its rounding above 2^53.
    case boost::json::kind::int64: out += platform::go_v(static_cast<double>(v.get_int64())); return;
    case boost::json::kind::uint64: out += platform::go_v(static_cast<double>(v.get_uint64())); return;
    case boost::json::kind::double_: out += platform::go_v(v.get_double()); return;
    case boost::json::kind::string: out.append(v.get_string().data(), v.get_string().size()); return;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(' ');
        first = false;
        append_go_v(out, e);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      std::vector<const boost::json::key_value_pair*> members;
      for (const auto& kv : v.get_object()) members.push_back(&kv);
      // Go prints maps in key order, so the members are sorted, by pointer to avoid copying them:
      // {"b":"x","a":[true,null]} prints as map[a:[true <nil>] b:x].
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out += "map[";
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out.push_back(' ');
        out.append(members[i]->key().data(), members[i]->key().size());
        out.push_back(':');
        append_go_v(out, members[i]->value());
      }
      out.push_back(']');
      return;
    }
  }
}
}  // namespace

std::string go_v(const boost::json::value& v) {
  std::string out;
  append_go_v(out, v);
  return out;
}

}  // namespace malvoss::platform::json

