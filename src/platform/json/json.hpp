// JSON: one reader and one writer shared by every wire form, stored file and API body.
//
// Output is byte-for-byte what peers written against Go's encoding/json expect: compact,
// `<` `>` `&` escaped as \u003c \u003e \u0026 (on by default, `escape_html = false` turns it off),
// U+2028/U+2029 always escaped, invalid UTF-8 written as \ufffd, floats in the shortest
// round-trip form ("1e+21", "1e-7", plain between 1e-6 and 1e21, no ".0"), NaN/Inf an error,
// and the two-space MarshalIndent layout when `indent` is set.
//
// Input is checked first (errors carry Go's texts, "invalid character '<' looking for beginning
// of value", "unexpected end of JSON input", because callers classify by them) and then read
// by a pull Reader. Strings read back with invalid UTF-8 and lone surrogates replaced by U+FFFD.
//
// This header is light (no Boost.JSON): records are declared in "platform/json/json_record.hpp"
// and that header gives `encode`, `encode_indent`, `decode` for any supported type. Trees
// (`boost::json::value`) are parsed and written with the functions at the bottom; include
// <boost/json/value.hpp> where you touch a tree.
#pragma once

#include <boost/json/fwd.hpp>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace malvoss::platform {
struct ZonedTime;
}  // namespace malvoss::platform

namespace malvoss::platform::json {

struct EncodeOptions {
  bool escape_html = true;  // <, >, & as \u003c, \u003e, \u0026 (strings and raw members)
  bool indent = false;      // Go MarshalIndent(v, "", "  "): two spaces per level, "{}"/"[]" when empty
  bool sort_keys = false;   // tree objects only: keys sorted like a Go map; default is insertion order
};

struct DecodeOptions {
  // Read only the first JSON value of the text and ignore whatever follows it (a stream
  // decoder's view of a body). Then empty input fails with ErrNoValue ("EOF") and a cut value
  // with "unexpected EOF". Strict mode (default) rejects trailing data and says "unexpected end
  // of JSON input" for both.
  bool first_value_only = false;
};

// Payload of every syntax error (`err.as<json::SyntaxError>()`): byte offset of the fault.
struct SyntaxError {
  std::size_t offset = 0;
};

// First-value mode on empty or blank input.
inline const Error ErrNoValue = Error::make("EOF");

// Pre-encoded JSON embedded as a member (Go's json.RawMessage). Empty = absent: omitted under
// omitempty, written as null otherwise. Written compacted; invalid text fails the encode.
// Decoding stores the member's exact text ("null" included).
struct RawJson {
  std::string text;
  bool empty() const noexcept { return text.empty(); }
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// Text kept beside its JSON string forms (with and without HTML escaping), made once: settings
// an answer writes on every request are copied into it, not escaped again each time.
class QuotedText {
 public:
  QuotedText() = default;
  explicit QuotedText(std::string text);
  const std::string& text() const noexcept { return text_; }
  // What Writer::string(text()) writes under that escape_html setting.
  std::string_view quoted(bool escape_html) const noexcept { return escape_html ? html_ : plain_; }

 private:
  std::string text_;
  std::string plain_;
  std::string html_;
};

// Byte fields: standard padded base64 on the wire.
using Bytes = std::vector<std::uint8_t>;

// Checks `text` and returns the offset just past the (first) value. Go's error texts; nesting
// deeper than 1000 levels fails with "invalid character '[' exceeded max depth" (trees deeper
// than that fail to encode too).
Result<std::size_t> scan(std::string_view text, const DecodeOptions& opts = {});
inline bool valid(std::string_view text) { return scan(text).has_value(); }

// Streams JSON onto the end of `out`. Commas, colons and indentation are placed automatically:
// call key() before each member value. The first failing value (NaN, invalid raw text) is kept
// and the writer carries on; finish() reports it. Never throws on data.
//
// The writer works in `out`'s spare room: the text is complete in `out` after finish() (or when
// the writer is destroyed), not before.
class Writer {
 public:
  explicit Writer(std::string& out, const EncodeOptions& opts = {})
      : out_(&out), len_(out.size()), html_(opts.escape_html), indent_(opts.indent),
        sort_keys_(opts.sort_keys) {}
  ~Writer() {
    if (!finished_) out_->resize(len_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);
  // A key known to need no escaping (a record's declared key, checked when it is declared).
  void plain_key(std::string_view k);

  void null();
  void boolean(bool b);
  void integer(std::int64_t v);
  void uinteger(std::uint64_t v);
  void number(double v);     // float64 rules
  void number32(float v);    // float32 rules (shortest for float)
  void string(std::string_view s);
  void string(const QuotedText& s);  // its prepared form, copied
  void bytes(const std::uint8_t* data, std::size_t n);  // standard padded base64 string
  void time(TimePoint t);                               // RFC 3339, nanoseconds, UTC "Z"
  void time(const ZonedTime& t);                        // RFC 3339, nanoseconds, its offset
  void raw(std::string_view json);                      // validated, compacted (or re-indented)
  // The string a checked JSON string literal (quotes included) stands for, exactly as string()
  // writes it; a literal whose escapes are already the writer's own is copied, not decoded and
  // escaped again (a long tool output read from one JSON text and written into another).
  void string_literal(std::string_view literal);
  void value(const boost::json::value& v);              // a tree; see EncodeOptions::sort_keys
  void value(const boost::json::object& v);

  // Trims `out` to the text written and returns the first error, if any.
  Status finish();

  void fail(Error err) {
    if (!err_) err_ = std::move(err);
  }
  bool ok() const noexcept { return !err_.has_value(); }

 private:
  char* room(std::size_t n) {
    if (out_->size() - len_ < n) grow(n);
    return out_->data() + len_;
  }
  void grow(std::size_t n);
  void put(char c) {
    *room(1) = c;
    ++len_;
  }
  void put(const char* s, std::size_t n);
  void before_value();
  char* start_value(std::size_t n);
  void open(char c);
  void close(char c);
  void newline(int depth);
  char* quote(char* d, std::string_view s);
  void tree(const boost::json::value& v);
  void sorted_members(const boost::json::object& obj);
  bool too_deep();

  std::string* out_;
  std::size_t len_;  // bytes of `out_` holding text; the rest is spare room
  bool html_;
  bool indent_;
  bool sort_keys_;
  bool need_comma_ = false;  // an element was written at this level
  bool after_key_ = false;   // the next value belongs to the key just written
  bool finished_ = false;    // `out_` holds exactly the text
  int depth_ = 0;
  int tree_base_ = 0;  // depth_ where the tree being written started
  std::optional<Error> err_;
};

// Appends `s` as a JSON string literal (escaping as described at the top).
void append_quoted(std::string& out, std::string_view s, bool escape_html = true);
// Appends `v` in Go's float64 form; false (nothing appended) for NaN/Inf.
bool append_float(std::string& out, double v);

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

namespace detail {
// The member names down to the value being read, for error texts. Held inline to a depth that
// covers nearly every record, so that reading one allocates nothing for it.
class FieldPath {
 public:
  void push_back(std::string_view key) {
    if (n_ < kInline) {
      inline_[n_] = key;
    } else {
      deeper_.push_back(key);
    }
    ++n_;
  }
  void pop_back() {
    --n_;
    if (n_ >= kInline) deeper_.pop_back();
  }
  bool empty() const noexcept { return n_ == 0; }
  template <class F>
  void each(F&& f) const {
    for (std::size_t i = 0; i < n_ && i < kInline; ++i) f(inline_[i]);
    for (const auto& key : deeper_) f(key);
  }

 private:
  static constexpr std::size_t kInline = 8;
  std::array<std::string_view, kInline> inline_{};
  std::vector<std::string_view> deeper_;
  std::size_t n_ = 0;
};
}  // namespace detail

// Pull reader over text that scan() accepted (it does not re-check syntax). Decoders built on
// it follow Go: a value of the wrong kind records the first mismatch and decoding carries on.
class Reader {
 public:
  explicit Reader(std::string_view checked) : p_(checked.data()), end_(checked.data() + checked.size()) {}

  Kind peek();
  void skip();
  std::string_view raw();           // next value's exact text
  void null();
  bool boolean();
  std::string_view number();        // the literal, e.g. "-1.5e3"
  std::string_view string();        // unescaped; valid until the next string()
  void begin_object();
  bool next_key(std::string_view& key);  // false once the object ends; key valid until the next key
  void begin_array();
  bool next_element();                   // false once the array ends

  // Error context for messages "... into Go struct field <Struct>.<path> of type <T>".
  void push_field(std::string_view struct_name, std::string_view key) {
    path_.push_back(key);
    struct_ = struct_name;
  }
  void pop_field(std::string_view previous_struct) {
    path_.pop_back();
    struct_ = previous_struct;
  }
  std::string_view struct_name() const noexcept { return struct_; }

  // Records "json: cannot unmarshal <kind> into ... of type <T>" and skips the value.
  using TypeName = std::string (*)();
  void mismatch(TypeName type);
  // Records "json: cannot unmarshal number <literal> into ... of type <T>".
  void bad_number(std::string_view literal, TypeName type);
  void fail(Error err) {
    if (!err_) err_ = std::move(err);
  }
  Status status() const;
  // Reads the next value with `read(*this)` and its errors apart: the first is returned, not
  // recorded here, and reads as it would if the value were the whole text (its field path
  // starts afresh). For a member whose fault must not spoil the value around it, without a
  // second pass over its text.
  template <class F>
  std::optional<Error> read_apart(F&& read) {
    auto err = std::exchange(err_, std::nullopt);
    auto path = std::exchange(path_, {});
    const auto outer = struct_;
    struct_ = {};
    read(*this);
    std::swap(err, err_);
    path_ = std::move(path);
    struct_ = outer;
    return err;
  }

  // Typed reads shared by the record codecs: each handles null (value untouched) and mismatch.
  void read(std::string& out);
  void read(bool& out);
  void read(double& out);
  void read(float& out);
  // The integer reads return true when `out` was set (not for null or a bad value).
  bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, TypeName type);
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, TypeName type);
  void read(Bytes& out);
  void read(RawJson& out);
  void read(TimePoint& out);
  void read(ZonedTime& out);
  void read(boost::json::value& out);
  // An object (Go's map[string]any); null leaves `out` alone, another kind is a mismatch.
  void read(boost::json::object& out);

 private:
  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  void type_error(std::string value, TypeName type);
  void build(boost::json::value& out);

  const char* p_;
  const char* end_;
  std::string buf_;  // unescaped string
  std::string key_;  // unescaped key
  detail::FieldPath path_;
  std::string_view struct_;
  std::optional<Error> err_;
};

// ---- Trees (include <boost/json/value.hpp> to use the results) ----

// Parses into a tree: integers that fit stay int64/uint64, other numbers become double
// (overflow is an error, as it is for a float64), duplicate keys keep the last value.
Result<boost::json::value> parse(std::string_view text, const DecodeOptions& opts = {});
// Writes a tree; object members in insertion order unless `opts.sort_keys`.
Result<std::string> encode(const boost::json::value& v, const EncodeOptions& opts = {});
// %v of a tree as Go prints a decoded `any`: "map[k:v ...]" in key order, "[a b]", strings
// bare, "<nil>", every number as a float64 ("12.5", "1e+06").
std::string go_v(const boost::json::value& v);

}  // namespace malvoss::platform::json
