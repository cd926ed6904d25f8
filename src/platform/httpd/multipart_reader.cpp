/*
 * Splits a multipart/form-data body, pulled from a byte source, into parts. The bytes of buf_ from
 * pos_ on are fetched but not yet handed out; line(), read() and next_part() consume from there
 * and call fill() when it runs short. next_part() has to come first: it parses the boundary line
 * and the headers and sets state_ to Body, where read() hands out what body_bytes() has cleared.
 * read() stops in front of the delimiter and leaves it for the following next_part(). Once the
 * source has reported its end, it is not asked again.
 */
#include "platform/httpd/multipart_reader.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/fs/paths.hpp"
#include "platform/text/mime.hpp"
#include "platform/text/text.hpp"

namespace malvoss::platform::httpd {

namespace {

constexpr std::size_t kChunk = 1 << 20;
// A read at least this large, with nothing but a possible delimiter prefix buffered, takes the
// source's bytes straight into the caller's buffer (one copy fewer).
constexpr std::size_t kDirectRead = 64 << 10;
// A part's header block, and any line before the first boundary, may hold this much.
constexpr std::size_t kMaxHeaderBytes = 64 << 10;

// Shared by input that ends in the headers, in a body or at a delimiter. Input that ends before
// the first boundary line gets a text of its own in next_part().
const Error ErrUnexpectedEOF = Error::make("multipart: NextPart: unexpected EOF");

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<MediaType> disposition(const Headers& h) {
  auto v = h.get("Content-Disposition");
  if (v.empty()) return std::nullopt;
  auto mt = parse_media_type(v);
  if (!mt) return std::nullopt;
  return std::move(*mt);
}

}  // namespace

Result<std::string> multipart_boundary(std::string_view content_type) {
  if (content_type.empty()) return fail(ErrNotMultipart);
  auto mt = parse_media_type(content_type);
  if (!mt || mt->type != "multipart/form-data") return fail(ErrNotMultipart);
  auto it = mt->params.find("boundary");
  if (it == mt->params.end()) return fail(ErrMissingBoundary);
  return it->second;
}

std::string MultipartPart::form_name() const {
  auto d = disposition(headers);
  if (!d || d->type != "form-data") return {};
  auto it = d->params.find("name");
  return it == d->params.end() ? std::string() : it->second;
}

std::string MultipartPart::file_name() const {
  auto d = disposition(headers);
  if (!d) return {};
  auto it = d->params.find("filename");
  // An empty filename is answered here, so path::base() is not called with one.
  // "dir/sub/report.pdf" gives "report.pdf".
  if (it == d->params.end() || it->second.empty()) return {};
  return path::base(it->second);
}

// The delimiter includes the CRLF before the dashes, so that line end is not handed out as body.
// The first boundary has no such CRLF to match and is compared with dash_boundary_ instead.
MultipartReader::MultipartReader(Source source, std::string boundary)
    : source_(std::move(source)), dash_boundary_("--" + boundary), delimiter_("\r\n--" + boundary) {
  buf_.reserve(kChunk + delimiter_.size());
}

Result<bool> MultipartReader::fill() {
  if (eof_) return false;
  // Moving the unread bytes to the front shifts them, so views into buf_ do not survive a fill();
  // callers keep offsets relative to pos_ or build the view again.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const std::size_t old = buf_.size();
  Result<std::size_t> n = std::size_t{0};
  // The new room is not zeroed first: the source overwrites what it returns.
  buf_.resize_and_overwrite(old + kChunk, [&](char* p, std::size_t) {
    n = source_(p + old, kChunk);
    // On a source error the size falls back to `old`, so the bytes already buffered stay readable.
    return old + (n ? *n : 0);
  });
  if (!n) return fail(n.error());
  if (*n == 0) eof_ = true;
  return *n > 0;
}

std::size_t MultipartReader::body_bytes(std::string_view avail, bool& at_end) const {
  const std::size_t dl = delimiter_.size();
  at_end = false;
  if (avail.size() < dl) return 0;
  const void* hit = ::memmem(avail.data(), avail.size(), delimiter_.data(), dl);
  // No delimiter: all but a tail that may begin one.
  if (hit == nullptr) return avail.size() - dl + 1;
  const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - avail.data());
  // Returning `at` with at_end false hands out what precedes the hit; when `at` is 0, read()
  // fetches more and scans again.
  if (avail.size() < at + dl + 2) return at;  // what follows it is not here yet
  const char c0 = avail[at + dl];
  const char c1 = avail[at + dl + 1];
  const bool boundary = (c0 == '-' && c1 == '-') || c0 == ' ' || c0 == '\t' || c0 == '\r' || c0 == '\n';
  // A false hit frees only its first byte, since a real delimiter could begin right after it. With
  // boundary "B", "abc\r\n--Bx" has its hit at 3 and gives 4.
  if (!boundary) return at + 1;
  at_end = at == 0;
  return at;
}

Result<std::optional<std::string>> MultipartReader::line() {
  std::size_t scanned = 0;  // bytes after pos_ known to hold no line end
  for (;;) {
    auto nl = buf_.find('\n', pos_ + scanned);
    if (nl != std::string::npos) {
      std::string_view l(buf_.data() + pos_, nl - pos_);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      std::string out(l);
      pos_ = nl + 1;
      return std::optional<std::string>(std::move(out));
    }
    scanned = buf_.size() - pos_;
    if (scanned > kMaxHeaderBytes) return fail("multipart: message too large");
    auto more = fill();
    if (!more) return fail(more.error());
    // A last line without a line end counts as end of input; its bytes stay in buf_.
    if (!*more) return std::optional<std::string>();
  }
}

Status MultipartReader::read_headers(MultipartPart& part) {
  std::size_t total = 0;
  for (;;) {
    auto l = line();
    if (!l) return fail(l.error());
    if (!*l) return fail(ErrUnexpectedEOF);
    const std::string& s = **l;
    // The 2 stands for the line end, so many short lines add up to the limit as well.
    total += s.size() + 2;
    if (total > kMaxHeaderBytes) return fail("multipart: message too large");
    if (s.empty()) return {};
    if (s.front() == ' ' || s.front() == '\t') {
      // A folded line continues the previous field.
      if (part.headers.fields().empty()) return fail("malformed MIME header initial line: " + s);
      // Copied, because del() takes the field out of the list before add() uses its name and
      // value.
      auto last = part.headers.fields().back();
      part.headers.del(last.name);
      part.headers.add(last.name, last.value + " " + std::string(trim_blanks(s)));
      continue;
    }
    auto colon = s.find(':');
    if (colon == std::string::npos || colon == 0) return fail("malformed MIME header line: " + s);
    std::string_view name = trim_blanks(std::string_view(s).substr(0, colon));
    part.headers.add(name, trim_blanks(std::string_view(s).substr(colon + 1)));
  }
}

Result<std::optional<MultipartPart>> MultipartReader::next_part() {
  using Out = std::optional<MultipartPart>;
  if (state_ == State::Done) return Out();
  if (state_ == State::Start) {
    for (;;) {
      auto l = line();
      if (!l) return fail(l.error());
      if (!*l) return fail("multipart: NextPart: EOF");
      auto s = trim_blanks(**l);
      if (s == dash_boundary_) break;
      // A closing boundary in first place means a body with no parts, which is no error.
      if (s.size() == dash_boundary_.size() + 2 && s.starts_with(dash_boundary_) && s.ends_with("--")) {
        state_ = State::Done;
        return Out();
      }
    }
  } else {
    if (state_ == State::Body) {
      char scratch[16 << 10];
      for (;;) {
        auto n = read(scratch, sizeof scratch);
        if (!n) return fail(n.error());
        if (*n == 0) break;
      }
    }
    // At the delimiter that ended the part.
    while (buf_.size() - pos_ < delimiter_.size() + 2) {
      auto more = fill();
      if (!more) return fail(more.error());
      if (!*more) return fail(ErrUnexpectedEOF);
    }
    pos_ += delimiter_.size();
    // Whatever follows the closing "--" is left unread.
    if (buf_.compare(pos_, 2, "--") == 0) {
      state_ = State::Done;
      return Out();
    }
    // The rest of the delimiter's line may hold only blanks; " junk" after the boundary fails
    // here.
    auto l = line();
    if (!l) return fail(l.error());
    if (!*l) return fail(ErrUnexpectedEOF);
    if (!trim_blanks(**l).empty()) return fail("multipart: expecting a new Part; got line " + **l);
  }
  state_ = State::Headers;
  safe_ = 0;
  MultipartPart part;
  if (auto st = read_headers(part); !st) return fail(st.error());
  state_ = State::Body;
  return Out(std::move(part));
}

Result<std::size_t> MultipartReader::read(char* data, std::size_t size) {
  // A zero `size` gives 0 as well, which a caller cannot tell from the end of the part.
  if (state_ != State::Body || size == 0) return std::size_t{0};
  for (;;) {
    const std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
    if (safe_ == 0) {
      bool at_end = false;
      safe_ = body_bytes(avail, at_end);
      if (at_end) {
        state_ = State::PartEnd;
        return std::size_t{0};
      }
    }
    if (safe_ > 0) {
      const std::size_t n = std::min(safe_, size);
      std::memcpy(data, avail.data(), n);
      pos_ += n;
      safe_ -= n;
      return n;
    }
    // Only a tail too short to hold a delimiter may be moved out here; anything longer was scanned
    // above and may need just one or two more bytes, which fill() brings.
    if (size >= kDirectRead && !eof_ && avail.size() < delimiter_.size()) {
      // The held-back tail goes first, the source fills the rest (whole, so reads stay large
      // however the source's chunks fall), and whatever may not be body (a delimiter and all
      // after it, or a tail that may begin one) goes back to the buffer.
      const std::size_t k = avail.size();
      // Must come before buf_.clear(), as `avail` points into buf_.
      std::memmove(data, avail.data(), k);
      buf_.clear();
      pos_ = 0;
      std::size_t total = k;
      while (total < size) {
        auto n = source_(data + total, size - total);
        if (!n) {
          // Everything gathered so far returns to the buffer, so an error from the source loses no
          // bytes.
          buf_.assign(data, total);
          return fail(n.error());
        }
        if (*n == 0) {
          eof_ = true;
          break;
        }
        total += *n;
      }
      // The source ended without a new byte. With eof_ set, the next round passes this branch by
      // and fails through fill().
      if (total == k) {
        buf_.assign(data, k);
        continue;
      }
      const std::string_view got(data, total);
      bool at_end = false;
      const std::size_t safe = body_bytes(got, at_end);
      // Bytes past the returned count remain in the caller's buffer but are not part of the
      // result; they come again from buf_.
      buf_.assign(got.substr(safe));
      if (safe > 0) return safe;
      continue;
    }
    auto more = fill();
    if (!more) return fail(more.error());
    if (!*more) return fail(ErrUnexpectedEOF);
  }
}

Status MultipartReader::drain() {
  for (;;) {
    auto p = next_part();
    if (!p) return fail(p.error());
    if (!*p) return {};
  }
}

Result<std::string> read_multipart_field(MultipartReader& reader, std::size_t limit) {
  std::string out;
  char buf[4096];
  while (out.size() <= limit) {
    // Asks for at most one byte over the limit: with limit 4 and "12345", five bytes arrive, the
    // loop ends and the call fails. Blanks count towards the limit, as trimming comes last.
    auto n = reader.read(buf, std::min(sizeof buf, limit + 1 - out.size()));
    if (!n) return fail(n.error());
    if (*n == 0) return std::string(trim_space(out));
    out.append(buf, *n);
  }
  return fail(ErrMultipartFieldTooLarge);
}

}  // namespace malvoss::platform::httpd
