/*
 * Turns what a handler put into an exchange into bytes on the connection's socket. Response::write
 * adds to ex.out; a flush or finish leads to write_out, which settles an unread request body, has
 * stage_out build the head once and frame the body, tries one direct send and awaits the rest.
 * out_written then counts the body bytes and clears ex.out for the next piece. Status and headers
 * matter until head_sent is set; after that only body and framing follow. The header list with its
 * reusable strings and the plain error and redirect answers live here too.
 */
#include "platform/httpd/http_server_internal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "platform/fs/paths.hpp"
#include "platform/text/mime.hpp"

namespace malvoss::platform::httpd {

namespace {

bool is_token_char(unsigned char c) { return kTokenChars[c]; }

// Compares whole items of a comma-separated list after trimming blanks: "keep-alive, close" holds
// "close", while "closed" does not.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    // The last item has no comma after it. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once per second per thread.
std::string_view http_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Per thread, so no lock is needed. The returned view points into this buffer, and a later call
  // on the same thread may rewrite it: copy it at once.
  thread_local char buf[32];
  thread_local std::time_t last = -1;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    last = now;
  }
  // The format has a fixed width of 29 bytes for a four-digit year, which leaves room for the
  // terminating NUL in the 32.
  return {buf, 29};
}

void append_hex(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, r.ptr);
}

bool body_allowed_for_status(int code) {
  if (code >= 100 && code < 200) return false;
  return code != 204 && code != 304;
}

}  // namespace

// ---- Headers ----------------------------------------------------------------------------------

namespace {

// Writes the canonical form of `name` into `out`, reusing its storage.
void assign_canonical_key(std::string& out, std::string_view name) {
  // Most names come canonical already ("Content-Type"): they are copied as they are.
  bool upper = true;
  // Both loops share `i` and `upper`: the first stops at the byte that needs a change, and the
  // second goes on from there. For "Content-type" that is index 8, with `upper` true after the
  // dash, so 't' becomes 'T'.
  std::size_t i = 0;
  for (; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_token_char(static_cast<unsigned char>(c))) break;
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) break;
    upper = c == '-';
  }
  out.assign(name);
  for (; i < out.size(); ++i) {
    char& c = out[i];
    if (!is_token_char(static_cast<unsigned char>(c))) {
      // A byte outside the token set means the name has no canonical form, so the case changes
      // made so far are undone.
      out.assign(name);
      return;
    }
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
}

// True when `canon`, a name assign_canonical_key made, is what it makes of `name`, without making
// it: a spare field's name is checked against every header set, and callers often spell a name
// otherwise ("X-Request-ID" for "X-Request-Id"). The canonical form of a name of token bytes
// depends only on its letters' case-folded value, so equal ones fold equal; any other name
// stays as it is, and so must match exactly.
bool holds_canonical_key(const std::string& canon, std::string_view name) noexcept {
  if (canon.size() != name.size()) return false;
  // The empty test comes first because an empty view may hold a null pointer, which memcmp must
  // not be given.
  if (name.empty() || std::memcmp(canon.data(), name.data(), name.size()) == 0) return true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = canon[i];
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
    if (c != name[i] && ascii_lower(c) != ascii_lower(name[i])) return false;
  }
  return true;
}

}  // namespace

std::string canonical_header_key(std::string_view name) {
  std::string out;
  assign_canonical_key(out, name);
  return out;
}

void Headers::clear() noexcept {
  // Kept only as far as the spares' room goes: clearing never allocates. Reversed, so that the
  // next answer setting the same fields in the same order gets each its own name back.
  if (spare_.empty()) {
    // append_field takes spares from the back, hence the reversal: fields A, B, C become spares C,
    // B, A, and A is handed out first. The swap also gives fields_ the room that spare_ had.
    std::swap(fields_, spare_);
    // By member: a swap of the strings' own is shorter code than a Field's three moves.
    for (std::size_t i = 0, j = spare_.size(); i + 1 < j; ++i) {
      --j;
      spare_[i].name.swap(spare_[j].name);
      spare_[i].value.swap(spare_[j].value);
    }
  } else {
    for (auto& f : fields_) {
      // Growing spare_ could throw out of a noexcept function. Fields that find no room are
      // destroyed by the clear below.
      if (spare_.size() == spare_.capacity()) break;
      spare_.push_back(std::move(f));
    }
  }
  fields_.clear();
}

void Headers::append_field(std::string_view name, std::string_view value) {
  // With room to spare, a spare field is filled where it joins the others: nothing moves, so a
  // `name` or `value` viewing another field stays valid.
  if (!spare_.empty() && fields_.size() < fields_.capacity()) {
    Field& f = fields_.emplace_back(std::move(spare_.back()));
    spare_.pop_back();
    if (!holds_canonical_key(f.name, name)) assign_canonical_key(f.name, name);
    f.value.assign(value);
    return;
  }
  // Else filled before it joins the others: `name` or `value` may view another field, which
  // growing the vector would move.
  Field f;
  if (!spare_.empty()) {
    f = std::move(spare_.back());
    spare_.pop_back();
  }
  if (!holds_canonical_key(f.name, name)) assign_canonical_key(f.name, name);
  f.value.assign(value);
  fields_.push_back(std::move(f));
}

// The first field of that name keeps its place and gets the value; later ones go. With A:1, B:2,
// A:3, setting A to 9 leaves A:9, B:2.
void Headers::set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.name, name); });
  if (first == fields_.end()) {
    append_field(name, value);
    return;
  }
  first->value.assign(value);
  // The kept field's own name is compared, because `name` may view a later field, which remove_if
  // overwrites as it shifts the others down. The kept field lies before that range and stays put.
  const std::string& key = first->name;
  fields_.erase(std::remove_if(std::next(first), fields_.end(), [&](const Field& f) { return iequals(f.name, key); }),
                fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) { append_field(name, value); }

// Removed fields are destroyed, not moved to spare_, so their strings' room is lost to later
// answers.
void Headers::del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.name, name); }),
                fields_.end());
}

bool Headers::has(std::string_view name) const noexcept {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.name, name); });
}

// The first match wins. An absent field and an empty one both give an empty view; has() tells them
// apart. The view lasts only until the fields change.
std::string_view Headers::get(std::string_view name) const noexcept {
  for (const auto& f : fields_) {
    if (iequals(f.name, name)) return f.value;
  }
  return {};
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (iequals(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

// An unknown code gives an empty view, which build_head replaces with "status code N".
std::string_view status_text(int code) noexcept {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// ---- writing the answer -----------------------------------------------------------------------

namespace {

// The answer fields that the head's framing depends on, found in one pass.
struct FramingFields {
  // These two point into the header list, so a set or del on it can leave them stale; the flags
  // below stay readable.
  const Headers::Field* connection = nullptr;
  const Headers::Field* content_length = nullptr;
  bool content_type = false;
  bool transfer_encoding = false;
  bool date = false;
};

FramingFields framing_fields(const Headers& h) {
  using namespace std::string_view_literals;
  FramingFields f;
  for (const auto& field : h.fields()) {
    // The length tells most names apart before a byte is compared.
    switch (field.name.size()) {
      case 4:
        if (iequals(field.name, "Date"sv)) f.date = true;
        break;
      case 10:
        if (!f.connection && iequals(field.name, "Connection"sv)) f.connection = &field;
        break;
      case 12:
        if (iequals(field.name, "Content-Type"sv)) f.content_type = true;
        break;
      case 14:
        if (!f.content_length && iequals(field.name, "Content-Length"sv)) f.content_length = &field;
        break;
      case 17:
        if (iequals(field.name, "Transfer-Encoding"sv)) f.transfer_encoding = true;
        break;
      default:
        break;
    }
  }
  return f;
}

}  // namespace

// Decides how the client finds the body's end, then writes the head into c.head. Without
// `streaming`, ex.out must already hold the whole body, since its size becomes the length.
// stage_out calls this once per answer, before head_sent is set.
void build_head(Conn& c, bool streaming) {
  auto& ex = c.ex;
  auto& h = ex.headers;
  const int code = ex.status ? ex.status : 200;
  const bool body_ok = body_allowed_for_status(code);
  FramingFields ff = framing_fields(h);
  if (ff.connection && has_token(ff.connection->value, "close")) ex.close = true;

  // The type is guessed from the first kSniffLen bytes at most, and only when the handler named
  // none. An empty body gives nothing to look at.
  if (body_ok && !ff.content_type && !ex.out.empty() && !ff.transfer_encoding) {
    h.set("Content-Type", detect_content_type(std::string_view(ex.out).substr(0, kSniffLen)));
    // The set may have grown the field list and moved it, so the pointers must be found again.
    ff = framing_fields(h);
  }

  ex.chunked = false;
  ex.close_delimited = false;
  ex.declared_length.reset();
  // The whole answer is known: its length replaces any the handler set, where that stood (else
  // it comes last), and any Transfer-Encoding goes.
  const bool own_length = !streaming && body_ok && !ex.head_method;
  if (!streaming) {
    if (own_length) {
      // Written below, with the fields.
    } else if (ex.head_method && body_ok && !ff.content_length && !ex.out.empty()) {
      // A HEAD answer sends no body but states the size of what the handler wrote. With nothing
      // written no length is claimed, since 0 could be untrue for the same GET.
      std::string len;
      append_uint(len, ex.out.size());
      h.set("Content-Length", len);
    }
  } else if (body_ok && !ex.head_method) {
    std::string_view cl = ff.content_length ? std::string_view(ff.content_length->value) : std::string_view();
    std::uint64_t n = 0;
    auto parsed = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    // The number must fill the whole value: "12" is taken, while "12x" and an empty value fall
    // through to the other framings. `cl` views the field, so it must not be used after the del
    // calls below.
    if (!cl.empty() && parsed.ec == std::errc{} && parsed.ptr == cl.data() + cl.size()) {
      ex.declared_length = n;
      h.del("Transfer-Encoding");
    } else if (ex.version >= 11) {
      // A stream of unknown length on HTTP/1.1 goes out in chunks. Content-Length has to go, as
      // the two framings exclude each other.
      h.del("Content-Length");
      h.set("Transfer-Encoding", "chunked");
      ex.chunked = true;
    } else {
      h.del("Content-Length");
      // HTTP/1.0 has no chunked coding, so only closing the connection can mark the body's end.
      ex.close_delimited = true;
      ex.close = true;
    }
  }

  // From here on ex.close is the single answer to whether the connection is reused: the Connection
  // field below and the serving loop both follow it. A stopping server keeps no connection.
  const bool keep = ex.keep_alive && !ex.close && !c.srv->stopping.load(std::memory_order_relaxed);
  if (!keep) ex.close = true;

  // The head is written in place, into room for the longest it can be: one pass of copies.
  auto text = status_text(code);
  // The put calls check no bounds, so every piece written below must be counted here. The fixed
  // pieces, with 20-digit numbers, come to 165 bytes at most, within the 256; each field adds 4
  // for ": " and the line end.
  std::size_t room = 256 + text.size();
  for (const auto& f : h.fields()) room += f.name.size() + f.value.size() + 4;
  auto& out = c.head;
  out.resize(room);
  char* p = out.data();
  // Inlined, so that the fixed pieces are copied without a call.
  auto put = [&p](std::string_view s) __attribute__((always_inline)) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  auto put_uint = [&p](std::uint64_t v) { p = std::to_chars(p, p + 24, v).ptr; };
  put("HTTP/1.1 ");
  // The usual three digits are written without a conversion call: 404 gives 404 / 100 = 4, 40 % 10
  // = 0 and 404 % 10 = 4.
  if (code >= 100 && code <= 999) {
    p[0] = static_cast<char>('0' + code / 100);
    p[1] = static_cast<char>('0' + code / 10 % 10);
    p[2] = static_cast<char>('0' + code % 10);
    p += 3;
  } else {
    put_uint(static_cast<std::uint64_t>(code));
  }
  *p++ = ' ';
  // A code without a known text, such as 299, reads "HTTP/1.1 299 status code 299".
  if (text.empty()) {
    put("status code ");
    put_uint(static_cast<std::uint64_t>(code));
  } else {
    put(text);
  }
  put("\r\n");
  auto put_length = [&] {
    put("Content-Length: ");
    put_uint(ex.out.size());
    put("\r\n");
  };
  bool length_put = false;
  for (const auto& f : h.fields()) {
    // Only the framing names need a closer look (they all have 10 bytes or more).
    if (f.name.size() >= 10) {
      // The handler's Connection field was read for "close" above and is not copied; the one line
      // written at the end reflects ex.close.
      if (iequals(f.name, "Connection")) continue;
      if (own_length) {
        if (iequals(f.name, "Transfer-Encoding")) continue;
        if (iequals(f.name, "Content-Length")) {
          // The first Content-Length is replaced in its place and any further ones are dropped, so
          // exactly one goes out.
          if (!length_put) put_length();
          length_put = true;
          continue;
        }
      }
    }
    put(f.name);
    put(": ");
    // A header value never carries a line break onto the wire.
    char* at = p;
    put(f.value);
    const std::size_t n = f.value.size();
    // Line breaks are rare, so two scans come before any rewriting. Each CR or LF becomes a space,
    // which keeps the length: "a\r\nb" turns into "a", two spaces and "b".
    if (std::memchr(at, '\r', n) || std::memchr(at, '\n', n)) std::replace_if(at, p, [](char ch) { return ch == '\r' || ch == '\n'; }, ' ');
    put("\r\n");
  }
  if (own_length && !length_put) put_length();
  // Only the flag is read here; the pointers in `ff` may be stale after the changes above.
  if (!ff.date) {
    put("Date: ");
    put(http_date());
    put("\r\n");
  }
  // HTTP/1.1 connections persist unless told otherwise, so only a close is announced; for older
  // versions keeping the connection must be said.
  if (ex.close) {
    put("Connection: close\r\n");
  } else if (ex.version < 11) {
    put("Connection: keep-alive\r\n");
  }
  put("\r\n");
  out.resize(static_cast<std::size_t>(p - out.data()));
}

namespace {

// Frames what the handler buffered, once any unread body was settled: the head (the first time),
// the body and the chunk framing, in c.out_bufs.
void stage_out(Conn& c, bool final) {
  auto& ex = c.ex;
  std::string_view body = ex.out;
  std::string_view suffix;
  if (!ex.head_sent) {
    if (ex.bad_framing) {
      // Whatever the handler meant to answer, the request itself was malformed.
      ex.status = 0;
      ex.headers.clear();
      ex.out.clear();
      ex.size = 0;
      ex.close = true;
      Response res(&ex);
      error(res, "400 Bad Request", 400);
      // ex.out was cleared and refilled, so the view taken at the top no longer describes it.
      body = ex.out;
    }
    build_head(c, !final);
    ex.head_sent = true;
  } else {
    // The head went out with an earlier piece and must not be sent again. The string now serves
    // for the chunk's size line alone.
    c.head.clear();
  }
  const int code = ex.status ? ex.status : 200;
  // Whatever was buffered for a HEAD request or for a 1xx, 204 or 304 answer is dropped here, or
  // the client would take it for the start of the next answer.
  if (ex.head_method || !body_allowed_for_status(code)) body = {};
  if (ex.declared_length) {
    // Never sends more than was declared: with 10 declared and 8 sent, a piece of 5 is cut to 2.
    // The inner min keeps the subtraction from wrapping below zero.
    auto room = *ex.declared_length - std::min(*ex.declared_length, ex.sent_body);
    if (body.size() > room) body = body.substr(0, room);
  }
  if (ex.chunked) {
    // A piece of 26 bytes goes out as "1a", line end, the bytes, line end. An empty piece that is
    // not final must write nothing, because a chunk of size zero ends the body.
    if (!body.empty()) {
      append_hex(c.head, body.size());
      c.head.append("\r\n");
      suffix = final ? std::string_view("\r\n0\r\n\r\n") : std::string_view("\r\n");
    } else if (final) {
      suffix = "0\r\n\r\n";
    }
  }
  // The buffers only point at c.head, ex.out and literals, so neither string may change until the
  // write is over. out_body counts the payload without its framing.
  c.out_bufs = {asio::buffer(c.head), asio::buffer(body.data(), body.size()),
                asio::buffer(suffix.data(), suffix.size())};
  c.out_body = body.size();
}

// Most answers fit in the socket's buffer: they are sent at once, sparing a trip through the
// scheduler. Leaves in c.out_bufs what the socket did not take now; true when that is nothing
// (or the write failed, in `ec`).
bool offer_out(Conn& c, error_code& ec) {
  std::size_t done = c.socket.write_some(c.out_bufs, ec);
  // A full socket is no failure: the error is cleared and everything is left to the waiting write.
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    done = 0;
  }
  if (ec || done == asio::buffer_size(c.out_bufs)) return true;
  // Walks past the bytes already sent. With buffers of 100, 50 and 7 and 120 sent, the first is
  // emptied, the second loses 20 and the third stays whole.
  for (auto& b : c.out_bufs) {
    const std::size_t skip = std::min(done, b.size());
    b += skip;
    done -= skip;
  }
  return false;
}

// Closes the books on a staged piece; it must run after the write, since it clears the ex.out that
// the buffers view.
Status out_written(Conn& c, bool final, bool guarded, const error_code& ec) {
  auto& ex = c.ex;
  ex.sent_body += c.out_body;
  ex.out.clear();
  if (ec) {
    ex.close = true;
    if (guarded) {
      // In a guarded write an ended context is reported as the cause, ahead of the socket's own
      // error.
      if (auto e = c.context().err()) {
        ex.write_error = *e;
        return fail(*e);
      }
    }
    ex.write_error = c.io_error("write", ec);
    return fail(*ex.write_error);
  }
  // With 10 bytes declared and 7 sent, the client would take the next answer's first bytes for the
  // missing ones, so the connection cannot be reused.
  if (final && ex.declared_length && ex.sent_body != *ex.declared_length) ex.close = true;
  return Status{};
}

}  // namespace

// Tries to send the last piece without suspending. On false, `st` is untouched and the caller must
// go on with write_out, final: either a request body still has to be settled, or the socket took
// only part.
bool write_final_now(Conn& c, Status& st) {
  if (!c.ex.head_sent && !c.ex.body_done()) return false;
  stage_out(c, true);
  error_code ec;
  if (!offer_out(c, ec)) {
    // Tells write_out to continue with the remaining buffers; staging again would repeat bytes
    // already sent.
    c.out_staged = true;
    return false;
  }
  st = out_written(c, true, false, ec);
  return true;
}

// Takes the same framing path with a string in place of the socket. It settles no unread request
// body, so that body must have come whole with the head, as in LocalExchange::serve.
void write_final_into(Conn& c, std::string& into) {
  stage_out(c, true);
  for (const auto& b : c.out_bufs) into.append(static_cast<const char*>(b.data()), b.size());
  (void)out_written(c, true, false, error_code{});
}

// Writes what the handler buffered. `final`: the handler is done (last chunk and terminator).
Awaitable<Status> write_out(const std::shared_ptr<Conn>& c, bool final, bool guarded) {
  auto& ex = c->ex;
  // A staged answer that the socket took part of (write_final_now) goes on from there.
  if (!c->out_staged) {
    // Settling comes before staging because it can set ex.close or ex.bad_framing, and the head
    // depends on both.
    if (!ex.head_sent && !ex.body_done()) co_await settle_unread_body(c, guarded);
    stage_out(*c, final);
    error_code ec;
    if (offer_out(*c, ec)) co_return out_written(*c, final, guarded, ec);
  }
  c->out_staged = false;
  error_code ec;
  if (guarded) {
    IoGuard guard(c);
    auto [e, n] = co_await asio::async_write(c->socket, c->out_bufs, kTuple);
    ec = e;
  } else {
    // The serving loop comes this way after the handler is done and the exchange has ended.
    auto [e, n] = co_await asio::async_write(c->socket, c->out_bufs, kTuple);
    ec = e;
  }
  co_return out_written(*c, final, guarded, ec);
}

// The shared pointer is taken by value, so the connection outlives the suspensions of this
// coroutine. Flushing a finished answer succeeds without doing anything.
Awaitable<Status> flush_impl(std::shared_ptr<Conn> c) {
  auto& ex = c->ex;
  if (ex.hijacked) co_return fail(ErrHijacked);
  if (ex.write_error) co_return fail(*ex.write_error);
  if (ex.finished) co_return Status{};  // the answer is complete
  if (auto e = c->context().err()) co_return fail(*e);
  co_return co_await write_out(c, false, true);
}


// ---- Response ---------------------------------------------------------------------------------

void Response::set_status(int code) noexcept {
  // Once the head is out a new status could not reach the client, so it is ignored.
  if (!ex_->head_sent) ex_->status = code;
}
int Response::status() const noexcept { return ex_->status ? ex_->status : 200; }
bool Response::status_set() const noexcept { return ex_->status != 0; }
Headers& Response::headers() noexcept { return ex_->headers; }

void Response::write(std::string_view data) {
  // After a hijack or finish() there is no answer left to add to, and the data is dropped without
  // an error.
  if (ex_->hijacked || ex_->finished) return;
  if (auto* filter = ex_->write_filter) {
    thread_local std::string rewritten;
    rewritten.clear();
    // A false result means the filter leaves this piece alone, and it is appended unchanged below.
    if (filter->rewrite(ex_->headers, data, rewritten)) {
      ex_->out.append(rewritten);
      ex_->size += rewritten.size();
      // A scratch string above 64 KiB is given back, so that one large piece does not hold that
      // memory for the thread's lifetime.
      if (rewritten.capacity() > (64 << 10)) std::string().swap(rewritten);
      return;
    }
  }
  ex_->out.append(data);
  // Counts body bytes as handed on, after any rewriting; a flush empties ex.out but leaves this
  // total.
  ex_->size += data.size();
}

void Response::set_write_filter(WriteFilter* filter) noexcept { ex_->write_filter = filter; }
WriteFilter* Response::write_filter() const noexcept { return ex_->write_filter; }

std::size_t Response::size() const noexcept { return ex_->size; }
bool Response::written() const noexcept { return ex_->status != 0 || ex_->size > 0; }
bool Response::head_sent() const noexcept { return ex_->head_sent; }

Awaitable<Status> Response::flush() { co_return co_await flush_impl(conn_of(ex_)); }

// Sends the pieces from the caller's own memory, without copying them into ex.out on the usual
// path, so they must stay valid until the awaitable completes.
Awaitable<Status> Response::flush_pieces(std::span<const std::string_view> pieces) {
  auto c = conn_of(ex_);
  auto& ex = c->ex;
  // What was buffered goes first, which keeps the order. It also sends the head, and so settles
  // ex.chunked for the code below.
  if (auto st = co_await flush_impl(c); !st) co_return st;
  if (ex.finished) co_return Status{};
  std::size_t total = 0;
  for (auto p : pieces) total += p.size();
  // An empty chunk would end the body.
  if (total == 0) co_return Status{};
  const int code = ex.status ? ex.status : 200;
  if (ex.head_method || !body_allowed_for_status(code) || ex.declared_length || ex.write_filter) {
    // The length rules of write_out apply: take the copying path.
    for (auto p : pieces) write(p);
    co_return co_await flush_impl(c);
  }
  auto& bufs = c->gather;
  bufs.clear();
  // The earlier flush is done with this string, so it can hold the size line. It must not change
  // again before the write ends, as a buffer points at it.
  c->head.clear();
  if (ex.chunked) {
    append_hex(c->head, total);
    c->head.append("\r\n");
    bufs.push_back(asio::buffer(c->head));
  }
  for (auto p : pieces) {
    if (!p.empty()) bufs.push_back(asio::buffer(p.data(), p.size()));
  }
  if (ex.chunked) bufs.push_back(asio::buffer("\r\n", 2));
  ex.size += total;
  error_code ec;
  std::size_t done = c->socket.write_some(bufs, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    done = 0;
  }
  if (!ec && done < asio::buffer_size(bufs)) {
    // Finds the first buffer not fully sent. With sizes 4, 100 and 2 and 50 bytes done, `first`
    // becomes 1 and 46 bytes of that buffer are skipped. `done` is below the total, so the loop
    // stays in range.
    std::size_t first = 0;
    while (done >= bufs[first].size()) done -= bufs[first++].size();
    bufs[first] += done;
    std::span<const asio::const_buffer> rest(bufs.data() + first, bufs.size() - first);
    IoGuard guard(c);
    auto [e, n] = co_await asio::async_write(c->socket, rest, kTuple);
    ec = e;
  }
  ex.sent_body += total;
  if (ec) co_return fail(c->response_write_failed(ec));
  co_return Status{};
}

Awaitable<Status> Response::finish() {
  auto c = conn_of(ex_);
  auto& ex = c->ex;
  if (ex.hijacked) co_return fail(ErrHijacked);
  if (ex.write_error) co_return fail(*ex.write_error);
  if (ex.finished) co_return Status{};
  if (auto e = c->context().err()) co_return fail(*e);
  // Set before the write, so the serving loop does not send a second final piece and later writes
  // are dropped.
  ex.finished = true;
  co_return co_await write_out(c, true, true);
}

Status Response::flush_sync() {
  auto c = conn_of(ex_);
  // The calling thread blocks until the connection's executor has run the flush. An I/O thread
  // could be waiting for work that only it can run.
  if (c->srv->on_io_thread()) {
    throw std::logic_error("http: flush_sync on an I/O thread; co_await flush() instead");
  }
  return asio::co_spawn(c->socket.get_executor(), flush_impl(c), asio::use_future).get();
}

void Response::abort() noexcept { ex_->aborted = true; }
bool Response::aborted() const noexcept { return ex_->aborted; }
void Response::add_error(Error err) { ex_->errors.push_back(std::move(err)); }
const std::vector<Error>& Response::errors() const noexcept { return ex_->errors; }
// Before the head is sent this also puts "Connection: close" in it; afterwards it only ends the
// connection once the answer is out.
void Response::close_connection() noexcept { ex_->close = true; }
// The serving loop then leaves without writing what is still buffered.
void Response::cut() noexcept { ex_->cut = true; }

// ---- helpers ----------------------------------------------------------------------------------

void error(Response& res, std::string_view text, int code) {
  auto& h = res.headers();
  // A length set earlier described another body. Text already in ex.out is kept, though, so a
  // caller replacing an answer clears it first, as stage_out does.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  res.set_status(code);
  res.write(text);
  res.write("\n");
}

void not_found(Response& res) { error(res, "404 page not found", 404); }

void redirect(const Request& req, Response& res, std::string_view location, int code) {
  std::string loc(location);
  // A relative location is resolved against the request's path, as a browser would.
  if (loc.find("://") == std::string::npos && (loc.empty() || loc.front() != '/')) {
    // For path "/a/b" and location "../c?x=1", olddir is "/a/" and "/a/../c" gets cleaned. The
    // query is cut off first and put back afterwards, so dots or slashes in it stay as they are.
    std::string olddir = req.path();
    auto slash = olddir.rfind('/');
    olddir = slash == std::string::npos ? "/" : olddir.substr(0, slash + 1);
    std::string query;
    auto q = loc.find('?');
    if (q != std::string::npos) {
      query = loc.substr(q);
      loc.resize(q);
    }
    // Remembered here because cleaning may drop the final slash, which matters to how the target
    // resolves its own relative links.
    const bool trailing = !loc.empty() && loc.back() == '/';
    loc = path::clean(olddir + loc);
    if (trailing && loc.back() != '/') loc += '/';
    loc += query;
  }
  auto& h = res.headers();
  // Asked before the type is set below: a handler that chose its own type is left to write its own
  // body. HEAD gets the type without the body.
  const bool had_type = h.has("Content-Type");
  h.set("Location", loc);
  if (!had_type && (req.method() == "GET" || req.method() == "HEAD")) {
    h.set("Content-Type", "text/html; charset=utf-8");
  }
  res.set_status(code);
  if (!had_type && req.method() == "GET") {
    // The location stands inside a quoted attribute, so quotes, angle brackets and ampersands are
    // written as entities; the Location field keeps the plain text.
    std::string esc;
    for (char ch : loc) {
      switch (ch) {
        case '&': esc += "&amp;"; break;
        case '<': esc += "&lt;"; break;
        case '>': esc += "&gt;"; break;
        case '"': esc += "&#34;"; break;
        case '\'': esc += "&#39;"; break;
        default: esc += ch;
      }
    }
    res.write("<a href=\"" + esc + "\">" + std::string(status_text(code)) + "</a>.\n\n");
  }
}

}  // namespace malvoss::platform::httpd
