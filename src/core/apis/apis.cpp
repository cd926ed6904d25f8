/*
 * Builds message texts and error answers for HTTP handlers, and catches what those handlers throw.
 * format_message renders a value list, through a Go-style formatter when the first of several
 * values is text; internal_error passes that text to response_message, which logs it, writes the
 * JSON body and ends the chain. recovery() wraps the rest of the chain and gives an escaped
 * exception to recover_from, which either just ends the chain or answers through internal_error.
 * The functions share no mutable state.
 */
#include "core/apis/apis.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include <boost/system/system_error.hpp>

#include "core/logs/logs.hpp"
#include "platform/text/text.hpp"

namespace malvoss::core::apis {

namespace httpd = platform::httpd;

namespace {

// ---- Go's fmt for the value kinds a message can hold -----------------------------------------

std::string type_name(const Value::Variant& v) {
  // The indexes follow the order of the alternatives in Value::Variant, as do those in format_one;
  // reordering the variant means changing both. The default is the error alternative.
  switch (v.index()) {
    case 0: return "string";
    case 1: return "int";
    case 2: return "uint";
    case 3: return "float64";
    case 4: return "bool";
    default: return "*errors.errorString";
  }
}

// An error is shown by its message, and the other kinds by go_v. This form serves single values,
// joined lists and the formatter's own complaints.
std::string plain(const Value::Variant& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, platform::Error>) {
          return x.message();
        } else {
          return platform::go_v(x);
        }
      },
      v);
}

// A width or precision of -1 means none was given, which differs from 0: "%.0s" prints nothing,
// "%s" the whole string.
struct Spec {
  bool minus = false;
  bool plus = false;
  bool zero = false;
  bool space = false;
  bool sharp = false;
  int width = -1;
  int prec = -1;
};

// Width counts runes, not bytes. A minus flag wins over zero padding, and zeros go after a sign:
// "-42" with the zero flag and width 5 gives "-0042".
std::string pad(std::string s, const Spec& sp, bool numeric) {
  const int len = static_cast<int>(platform::rune_count(s));
  if (sp.width <= len) return s;
  const auto n = static_cast<std::size_t>(sp.width - len);
  if (sp.minus) return s + std::string(n, ' ');
  if (sp.zero && numeric) {
    std::size_t sign = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
    return s.substr(0, sign) + std::string(n, '0') + s.substr(sign);
  }
  return std::string(n, ' ') + s;
}

// Reports a verb that does not fit the value inside the text instead of failing: "%d" with the
// string "x" gives "%!d(string=x)".
std::string bad_verb(char verb, const Value::Variant& v) {
  return std::string("%!") + verb + "(" + type_name(v) + "=" + plain(v) + ")";
}

// Takes the magnitude and sign apart and builds outwards: precision zeros, then the base prefix,
// then the sign. For -10 with "%#.4x" that is "a", "000a", "0x000a", "-0x000a". A plus flag wins
// over a space flag.
std::string format_integer(std::uint64_t mag, bool negative, char verb, const Spec& sp) {
  std::string digits;
  switch (verb) {
    case 'x': digits = fmt::format("{:x}", mag); break;
    case 'X': digits = fmt::format("{:X}", mag); break;
    case 'o': digits = fmt::format("{:o}", mag); break;
    case 'b': digits = fmt::format("{:b}", mag); break;
    default: digits = fmt::format("{}", mag); break;
  }
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) {
    digits.insert(0, static_cast<std::size_t>(sp.prec) - digits.size(), '0');
  }
  if (sp.sharp && (verb == 'x' || verb == 'X')) digits.insert(0, verb == 'x' ? "0x" : "0X");
  if (negative) {
    digits.insert(digits.begin(), '-');
  } else if (sp.plus) {
    digits.insert(digits.begin(), '+');
  } else if (sp.space) {
    digits.insert(digits.begin(), ' ');
  }
  return digits;
}

std::string format_one(char verb, const Spec& sp, const Value::Variant& v) {
  switch (v.index()) {
    case 0: {
      const auto& s = std::get<std::string>(v);
      std::string out;
      if (verb == 'v' || verb == 's') {
        out = s;
        if (sp.prec >= 0) {
          std::size_t at = 0;
          // Precision counts runes and cuts on a rune boundary: "%.2s" on text of three-byte
          // characters keeps 6 bytes.
          for (int k = 0; k < sp.prec && at < s.size(); ++k) at += platform::decode_rune(std::string_view(s).substr(at)).width;
          out.resize(at);
        }
      } else if (verb == 'q') {
        out = platform::go_quote(s);
      } else if (verb == 'x' || verb == 'X') {
        // Iterating as unsigned char keeps bytes from 0x80 up at two hex digits instead of turning
        // negative.
        for (unsigned char c : s) out += verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
      } else {
        return bad_verb(verb, v);
      }
      return pad(out, sp, false);
    }
    case 1:
    case 2: {
      std::uint64_t mag;
      bool neg = false;
      if (v.index() == 1) {
        auto i = std::get<std::int64_t>(v);
        neg = i < 0;
        // Negating in unsigned arithmetic avoids signed overflow for the smallest int64, whose
        // magnitude 2^63 does not fit in an int64.
        mag = neg ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
      } else {
        mag = std::get<std::uint64_t>(v);
      }
      if (verb == 'v' || verb == 'd' || verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b') {
        // A given precision turns zero padding off: 42 is "00042" with "%05d" but "  042" with
        // "%05.3d".
        return pad(format_integer(mag, neg, verb, sp), sp, sp.prec < 0);
      }
      if (verb == 'c' || verb == 'q') {
        std::string r;
        platform::append_rune(r, static_cast<char32_t>(mag));
        if (verb == 'c') return pad(r, sp, false);
        std::string q = platform::go_quote(r);
        // go_quote produces a double-quoted form, which is turned into a single-quoted one by
        // swapping the outer quotes. The two quote characters need their own handling: a single
        // quote must gain a backslash, and a double quote must lose the one go_quote gave it,
        // ending as '"'.
        if (r == "'") return pad("'\\''", sp, false);
        if (q.size() >= 2 && q.substr(1, q.size() - 2) == "\\\"") q = "\"\"\"";
        return pad("'" + q.substr(1, q.size() - 2) + "'", sp, false);
      }
      return bad_verb(verb, v);
    }
    case 3: {
      double d = std::get<double>(v);
      std::string out;
      if (verb == 'v' || verb == 'g') {
        // Without a precision go_v chooses the digits; the "f" and "e" verbs below fall back to 6
        // decimals instead.
        out = sp.prec >= 0 ? fmt::format("{:.{}g}", d, sp.prec) : platform::go_v(d);
      } else if (verb == 'f' || verb == 'F') {
        out = fmt::format("{:.{}f}", d, sp.prec >= 0 ? sp.prec : 6);
      } else if (verb == 'e' || verb == 'E') {
        const int p = sp.prec >= 0 ? sp.prec : 6;
        out = verb == 'e' ? fmt::format("{:.{}e}", d, p) : fmt::format("{:.{}E}", d, p);
      } else {
        return bad_verb(verb, v);
      }
      // The sign goes in before padding so that pad() can put zeros behind it: 3.14159 with
      // "%+08.2f" becomes "+3.14", then "+0003.14".
      if (sp.plus && !out.empty() && out[0] != '-') out.insert(out.begin(), '+');
      return pad(out, sp, true);
    }
    case 4:
      if (verb == 'v' || verb == 't') return pad(std::get<bool>(v) ? "true" : "false", sp, false);
      return bad_verb(verb, v);
    default: {
      const auto& e = std::get<platform::Error>(v);
      if (verb == 'v' || verb == 's') return pad(e.message(), sp, false);
      if (verb == 'q') return pad(platform::go_quote(e.message()), sp, false);
      return bad_verb(verb, v);
    }
  }
}

// Go's fmt.Sprintf over `args`.
std::string sprintf(std::string_view format, std::span<const Value> args) {
  std::string out;
  // Index of the next unused value. It advances only when a verb takes one, so what remains at the
  // end is the surplus.
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size();) {
    char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    Spec sp;
    // Flags may come in any order and repeat. A leading 0 is taken here, so "%08d" means the zero
    // flag and width 8.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') {
        sp.minus = true;
      } else if (f == '+') {
        sp.plus = true;
      } else if (f == '0') {
        sp.zero = true;
      } else if (f == ' ') {
        sp.space = true;
      } else if (f == '#') {
        sp.sharp = true;
      } else {
        break;
      }
    }
    // Reads a run of digits at i. With none it leaves the target untouched and returns false, so
    // an absent width stays -1.
    auto number = [&](int& target) {
      std::size_t start = i;
      int n = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') n = n * 10 + (format[i++] - '0');
      if (i > start) target = n;
      return i > start;
    };
    number(sp.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A dot without digits means precision 0, not an absent precision.
      if (!number(sp.prec)) sp.prec = 0;
    }
    // The format ended inside a directive: "50%" gives "50%!(NOVERB)". Leaving the loop still lets
    // unused values be listed below.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Too few values do not stop the formatting: the verb is marked, as in "%!d(MISSING)", and the
    // rest of the text follows.
    if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    out += format_one(verb, sp, args[next++].get());
  }
  // Surplus values are shown, not dropped: the format "a" with an extra 1 gives "a%!(EXTRA
  // int=1)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += type_name(args[k].get()) + "=" + plain(args[k].get());
    }
    out += ")";
  }
  return out;
}

// Compares text, ignoring case, because the caller has reduced the different exception types to a
// message. The cast to unsigned char is needed since std::tolower is undefined for negative
// values.
bool is_broken_connection(std::string_view what) {
  std::string lower;
  lower.reserve(what.size());
  for (char c : what) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("broken pipe") != std::string::npos || lower.find("connection reset by peer") != std::string::npos;
}

}  // namespace

std::string format_message(std::span<const Value> values) {
  if (values.empty()) return {};
  // Comes before the format case so that a lone text is taken literally: "100%" stays as it is.
  if (values.size() == 1) return plain(values.front().get());
  if (values.front().is_text()) return sprintf(std::get<std::string>(values.front().get()), values.subspan(1));
  std::string out;
  bool prev_text = false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const bool text = values[i].is_text();
    // For the values 1, 2, "a", 3 this yields "1 2a3": a blank between the two numbers, none on
    // either side of the text.
    if (i > 0 && !text && !prev_text) out += ' ';
    out += plain(values[i].get());
    prev_text = text;
  }
  return out;
}

std::string get_real_ip(const httpd::Request& req) {
  // An empty header counts as absent and falls through to the next source.
  if (auto ip = req.header("X-Real-Ip"); !ip.empty()) return std::string(ip);
  if (auto fwd = req.header("X-Forwarded-For"); !fwd.empty()) return std::string(fwd);
  return std::string(req.remote_address());
}

void response_message(httpd::Request& req, httpd::Response& res, std::uint32_t code, std::string_view message) {
  logs::warn_contextf(req.context(), "badrequest code {}, message: {}", code, message);
  // env and request_id stay empty and are therefore left out of the JSON, as is an empty message,
  // which leaves only the code.
  BaseResponse body;
  body.code = code;
  body.message = std::string(message);
  // An encoding failure leaves the body empty.
  if (auto encoded = platform::json::encode(body)) res.write(*encoded);
  res.abort();
}

void internal_error(httpd::Request& req, httpd::Response& res, std::span<const Value> values) {
  // Set here because response_message puts the code in the body but does not touch the HTTP
  // status.
  res.set_status(500);
  response_message(req, res, 500, format_message(values));
}

namespace {

// The answer to a handler that threw: out of line, so that the frame every request passes
// through holds only the try.
[[gnu::cold]] [[gnu::noinline]] void recover_from(httpd::Request& req, httpd::Response& res, std::exception_ptr failure) {
  std::string what;
  bool network = false;
  // Rethrowing is how the stored exception's type is found. The specific handlers must precede
  // std::exception, a base of both system_error types, or the network mark would be lost.
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    what = e.what();
    network = true;
  } catch (const std::system_error& e) {
    what = e.what();
    network = true;
  } catch (const platform::Error& e) {
    what = e.message();
    network = true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  // This function, the formatter, the handler and the unwinding machinery are not worth showing.
  const std::string trace = stack(4);
  // Both conditions are needed: a plain std::runtime_error that says "broken pipe" is still logged
  // as an error and answered with 500.
  if (network && is_broken_connection(what)) {
    logs::warn_contextf(req.context(), "{}\n{}", what, trace);
    res.add_error(platform::Error::make(what));
    res.abort();
    return;
  }
  logs::error_contextf(req.context(), "panic recovered: {}\n{}", what, trace);
  // The client gets only the fixed message; the exception's text and the stack go to the log.
  internal_error(req, res, {kRecoveredMessage});
}

}  // namespace

// It covers only what runs inside next(), so it has to be placed ahead of the middleware and
// handlers it should guard.
httpd::Middleware recovery() {
  return [](httpd::Request& req, httpd::Response& res, httpd::Next& next) -> platform::Awaitable<void> {
    // Keeps the exception alive after the catch block ends, so that recover_from can rethrow it;
    // null means the chain finished normally.
    std::exception_ptr failure;
    try {
      co_await next();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) [[unlikely]] recover_from(req, res, std::move(failure));
  };
}

}  // namespace malvoss::core::apis
