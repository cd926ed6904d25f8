// Streaming reader of multipart/form-data bodies: parts in order, each with its headers, each
// body read as a stream, so a file part of any size passes through a fixed buffer.
//
//   auto boundary = multipart_boundary(req.header("Content-Type"));   // else not multipart
//   MultipartReader mr([&](char* p, std::size_t n) { return req.read_some_sync(p, n); }, *boundary);
//   while (auto part = mr.next_part()) {                 // Result<std::optional<MultipartPart>>
//     if (!*part) break;                                 // the closing boundary
//     if ((*part)->form_name() == "title") auto v = read_multipart_field(mr, 64);
//     else ... mr.read(buf, size) until 0 ...
//   }
//
// Parsing follows Go's mime/multipart reader: a preamble before the first boundary is skipped,
// a boundary line may carry trailing blanks, a delimiter not followed by "--", blanks or a line
// end is body data. Unread bytes of a part are skipped by next_part().
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/httpd/http_server.hpp"

namespace malvoss::platform::httpd {

inline const Error ErrMultipartFieldTooLarge = Error::make("multipart form field too large");
inline const Error ErrNotMultipart = Error::make("request Content-Type isn't multipart/form-data");
inline const Error ErrMissingBoundary = Error::make("no multipart boundary param in Content-Type");

// The boundary of a "multipart/form-data" Content-Type; ErrNotMultipart for another type or a
// value that does not parse, ErrMissingBoundary without one.
Result<std::string> multipart_boundary(std::string_view content_type);

struct MultipartPart {
  Headers headers;
  // The "name" of a "form-data" disposition, else "".
  std::string form_name() const;
  // The last path element of the disposition's "filename", or "" when it has none.
  std::string file_name() const;
};

class MultipartReader {
 public:
  // Up to `size` bytes into `data`; 0 at the end of the body.
  using Source = std::function<Result<std::size_t>(char* data, std::size_t size)>;

  MultipartReader(Source source, std::string boundary);

  // The next part (the rest of the current one is skipped), or nullopt after the closing
  // boundary. A body that ends first fails ("multipart: NextPart: unexpected EOF").
  Result<std::optional<MultipartPart>> next_part();
  // The current part's bytes; 0 at its end (and before the first part).
  Result<std::size_t> read(char* data, std::size_t size);
  // Reads and drops every remaining part.
  Status drain();

 private:
  enum class State { Start, Headers, Body, PartEnd, Done };
  Result<bool> fill();  // false at the end of the source
  Result<std::optional<std::string>> line();  // one line without its CRLF; nullopt at EOF
  Status read_headers(MultipartPart& part);
  // How many of `avail`'s first bytes surely belong to the part; `at_end` when the delimiter
  // that ends it starts at 0.
  std::size_t body_bytes(std::string_view avail, bool& at_end) const;

  Source source_;
  std::string dash_boundary_;  // "--" + boundary
  std::string delimiter_;      // "\r\n--" + boundary
  std::string buf_;
  std::size_t pos_ = 0;   // first unread byte of buf_
  std::size_t safe_ = 0;  // bytes from pos_ already known to be body, so not scanned again
  bool eof_ = false;
  State state_ = State::Start;
};

// A form field's text, surrounding blanks removed: at most `limit` bytes (one more is read to
// tell), else ErrMultipartFieldTooLarge.
Result<std::string> read_multipart_field(MultipartReader& reader, std::size_t limit);

}  // namespace malvoss::platform::httpd
