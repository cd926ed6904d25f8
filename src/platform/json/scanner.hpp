// The syntax checker behind scan(), shared with the writer (which checks raw members with it)
// so that both can inline it; not part of the public interface.
#pragma once

#include <string>
#include <string_view>

#include "platform/json/json.hpp"
#include "platform/json/json_internal.hpp"
#include "platform/text/text.hpp"

namespace malvoss::platform::json::detail {

// Go's quoteChar: how a byte is shown in a syntax error.
inline std::string quote_char(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    case '\\': s += "\\\\"; break;
    default:
      // Control bytes without a short form are shown in hex, so 0x01 reads '\x01'.
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else if (c < 0x80) {
        s += static_cast<char>(c);
      } else if (c <= 0xA0 || c == 0xAD) {  // not printable as a rune U+0080..U+00A0, U+00AD
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else {
        append_rune(s, c);  // the byte read as the rune U+00XX
      }
  }
  s += '\'';
  return s;
}

// The offset travels in a SyntaxError payload beside the message, so it can be read without
// parsing the text.
inline Error syntax_error(std::string message, std::size_t offset) {
  return Error::with_payload(std::move(message), SyntaxError{offset});
}

// ---- Syntax check ----

class Scanner {
 public:
  // Keeps only pointers into `text`, so the bytes must outlive the run() call.
  Scanner(std::string_view text, bool first_only)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        first_only_(first_only) {}

  // A state machine of gotos instead of recursion: nesting costs one byte of `stack` per level,
  // not a call frame. Returns the offset just past the value, so "[1] " gives 3. p_ only moves
  // forward and is not reset, so use one Scanner per run.
  Result<std::size_t> run() {
    std::string stack;  // '{' / '[' per open container
  value:
    ws();
    if (p_ == end_) return eof();
    switch (*p_) {
      case '{':
        // Tested before the push, so kMaxDepth containers may be open at once and the next one
        // fails at its bracket.
        if (stack.size() >= kMaxDepth) return bad(p_, "exceeded max depth");
        stack.push_back('{');
        ++p_;
        ws();
        if (p_ == end_) return eof();
        // The empty object is accepted only here. A comma leads straight to `key`, so {"a":1,}
        // fails at the '}' with offset 8.
        if (*p_ == '}') {
          ++p_;
          stack.pop_back();
          goto after;
        }
        goto key;
      case '[':
        if (stack.size() >= kMaxDepth) return bad(p_, "exceeded max depth");
        stack.push_back('[');
        ++p_;
        ws();
        if (p_ == end_) return eof();
        // Likewise for arrays: after a comma `value` accepts no ']', so [1,] fails with offset 4.
        if (*p_ == ']') {
          ++p_;
          stack.pop_back();
          goto after;
        }
        goto value;
      case '"':
        if (auto e = string(); !e) return e;
        goto after;
      case 't':
        if (auto e = literal("true"); !e) return e;
        goto after;
      case 'f':
        if (auto e = literal("false"); !e) return e;
        goto after;
      case 'n':
        if (auto e = literal("null"); !e) return e;
        goto after;
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
          if (auto e = number(); !e) return e;
          goto after;
        }
        return bad(p_, "looking for beginning of value");
    }

  key:  // at the first non-space byte where a member name must start
    if (*p_ != '"') return bad(p_, "looking for beginning of object key string");
    if (auto e = string(); !e) return e;
    ws();
    if (p_ == end_) return eof();
    if (*p_ != ':') return bad(p_, "after object key");
    ++p_;
    goto value;

  after:
    // Tested before skipping space, so that p_ still sits right behind the top-level value when
    // `done` takes the offset.
    if (stack.empty()) goto done;
    ws();
    if (p_ == end_) return eof();
    if (stack.back() == '{') {
      if (*p_ == ',') {
        ++p_;
        // `key` does not skip space itself, unlike `value`, so it is done here.
        ws();
        if (p_ == end_) return eof();
        goto key;
      }
      if (*p_ == '}') {
        ++p_;
        // The closed container is itself a finished value of its parent, hence back to `after`
        // with the parent on top.
        stack.pop_back();
        goto after;
      }
      return bad(p_, "after object key:value pair");
    }
    if (*p_ == ',') {
      ++p_;
      goto value;
    }
    if (*p_ == ']') {
      ++p_;
      stack.pop_back();
      goto after;
    }
    return bad(p_, "after array element");

  done:
    // Here the rest of the input is left unread: "1 x" gives 1. Otherwise the x is an error at
    // offset 3.
    if (first_only_) return offset();
    const std::size_t end_of_value = offset();
    ws();
    if (p_ != end_) return bad(p_, "after top-level value");
    return end_of_value;
  }

 private:
  using R = Result<std::size_t>;

  void ws() { skip_space(p_, end_); }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  // Called with p_ at end_, so the offset is the input's length. In first-value mode, input of
  // nothing but space yields ErrNoValue, which tells "no more values" from a value cut short.
  R eof() const {
    if (!first_only_) return fail(syntax_error("unexpected end of JSON input", offset()));
    for (const unsigned char* q = begin_; q < end_; ++q)
      if (!is_space(*q)) return fail(syntax_error("unexpected EOF", offset()));
    return fail(ErrNoValue);
  }
  // Offsets count as Go's do: the bytes read, the offending one included.
  R bad(const unsigned char* at, std::string_view context) const {
    // Reached through bad_in_token() in first-value mode; without it *at would read past the
    // input.
    if (at == end_) return eof();
    return fail(syntax_error("invalid character " + quote_char(*at) + " " + std::string(context),
                             static_cast<std::size_t>(at - begin_) + 1));
  }
  // Inside a number, literal or escape, the end of input reads as a space would (Go's scanner).
  R bad_in_token(const unsigned char* at, std::string_view context) const {
    // For the whole text "tru" this reports ' ' in literal true at offset 3; in first-value mode
    // the same input gives "unexpected EOF".
    if (at == end_ && !first_only_)
      return fail(syntax_error("invalid character ' ' " + std::string(context), offset()));
    return bad(at, context);
  }
  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
  static bool hex(unsigned char c) {
    return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  // Enters with p_ on the opening quote and leaves it past the closing one. As in number() and
  // literal(), the 0 returned only means success; the position is in p_.
  R string() {
    ++p_;
    for (;;) {
      p_ = plain_run<true, false>(p_, end_);
      if (p_ == end_) return eof();
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return 0;
      }
      // What is neither a quote nor a control byte is taken for a backslash below, so plain_run
      // must stop at nothing else.
      if (c < 0x20) return bad(p_, "in string literal");
      ++p_;  // backslash
      if (p_ == end_) return bad_in_token(p_, "in string escape code");
      switch (*p_) {
        case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
          ++p_;
          break;
        case 'u':
          ++p_;
          for (int i = 0; i < 4; ++i, ++p_) {
            if (p_ == end_ || !hex(*p_)) return bad_in_token(p_, "in \\u hexadecimal character escape");
          }
          break;
        default:
          return bad(p_, "in string escape code");
      }
    }
  }

  // Checks the grammar only, not the range: 1e999 passes. Stops at the first byte that cannot
  // continue the number and leaves judging it to run().
  R number() {
    if (*p_ == '-') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return bad_in_token(p_, "in numeric literal");
    }
    // A leading zero ends the integer part, so in [01] the 1 is reported as an invalid character
    // after the array element.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return bad_in_token(p_, "after decimal point in numeric literal");
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      // The sign is optional but a digit is not: "1e" and "1e+" both fail here.
      if (p_ == end_ || !digit(*p_)) return bad_in_token(p_, "in exponent of numeric literal");
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    return 0;
  }

  // run() has already matched the first letter, so comparing starts at index 1. What follows the
  // word is left to run(): in "truex" the x fails after the top-level value.
  R literal(std::string_view word) {
    ++p_;
    for (std::size_t i = 1; i < word.size(); ++i, ++p_) {
      if (p_ == end_ || *p_ != static_cast<unsigned char>(word[i])) {
        return bad_in_token(p_, "in literal " + std::string(word) + " (expecting " +
                                    quote_char(static_cast<unsigned char>(word[i])) + ")");
      }
    }
    return 0;
  }

  // Keep begin_ first: members are initialised in declaration order, and p_ and end_ are computed
  // from it.
  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  bool first_only_;
};


}  // namespace malvoss::platform::json::detail
