// multipart/form-data bodies, byte for byte as Go's mime/multipart Writer makes them: parts in
// the order written, each part's headers sorted by name, "\r\n" line ends, a random 60-digit hex
// boundary unless one is set.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"

namespace malvoss::platform {

class MultipartWriter {
 public:
  // Receives the body as it is written.
  using Sink = std::function<Status(std::string_view bytes)>;

  // Writes into `sink`.
  explicit MultipartWriter(Sink sink);
  // Appends to `*out`, which must outlive the writer.
  explicit MultipartWriter(std::string* out);

  const std::string& boundary() const noexcept { return boundary_; }
  // Replaces the random boundary; only before the first part. 1 to 70 characters from
  // letters, digits and '()+_,-./:=? and blanks (not last); otherwise
  // "mime: invalid boundary character" (or "mime: SetBoundary called after write").
  Status set_boundary(std::string_view boundary);
  // "multipart/form-data; boundary=<b>", the boundary quoted when it holds special characters.
  std::string form_data_content_type() const;

  // Starts a part with these headers (written sorted by name, values of one name in order).
  // A CR or LF in a name or value (so in a field or file name below) is refused, writing nothing.
  Status create_part(std::vector<std::pair<std::string, std::string>> headers);
  // Content-Disposition: form-data; name="<field>"
  Status create_form_field(std::string_view field);
  // Content-Disposition: form-data; name="<field>"; filename="<file>"
  // Content-Type: application/octet-stream
  Status create_form_file(std::string_view field, std::string_view filename);
  // create_form_field, then the value.
  Status write_field(std::string_view field, std::string_view value);
  // Appends to the part started last.
  Status write(std::string_view data);
  // Writes the closing boundary. Nothing can be written afterwards.
  Status close();

 private:
  Status emit(std::string_view bytes);

  Sink sink_;
  std::string boundary_;
  bool in_part_ = false;
  bool started_ = false;
  bool closed_ = false;
};

// Go's escaping of quoted header parameters: backslash and double quote get a backslash.
std::string multipart_escape_quotes(std::string_view s);

}  // namespace malvoss::platform
