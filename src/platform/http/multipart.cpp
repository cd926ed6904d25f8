/*
 * Builds a multipart body piece by piece and hands each piece to the sink at once, keeping only
 * the boundary and three state flags between calls. create_part writes a delimiter and headers,
 * write adds content to that part, and close writes the final delimiter. The field and file
 * helpers just build headers and go through create_part, so its line break check covers them too.
 * The boundary must be settled before the first part, since all delimiters and the content type
 * have to agree on it.
 */
#include "platform/http/multipart.hpp"

#include <algorithm>

#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/text.hpp"

namespace malvoss::platform {

namespace {

std::string random_boundary() {
  // A failing random source leaves a fixed boundary; the body stays well-formed.
  auto bytes = crypto::random_bytes(30);
  // 30 bytes give 60 hex digits, within the 70 characters that set_boundary allows.
  return bytes ? hex::encode(*bytes) : std::string(60, '0');
}

}  // namespace

std::string multipart_escape_quotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

MultipartWriter::MultipartWriter(Sink sink) : sink_(std::move(sink)), boundary_(random_boundary()) {}

MultipartWriter::MultipartWriter(std::string* out)
    : MultipartWriter([out](std::string_view bytes) -> Status {
        out->append(bytes);
        return {};
      }) {}

Status MultipartWriter::set_boundary(std::string_view boundary) {
  if (started_) return fail("mime: SetBoundary called after write");
  if (boundary.empty() || boundary.size() > 70) return fail("mime: invalid boundary length");
  for (std::size_t i = 0; i < boundary.size(); ++i) {
    const char c = boundary[i];
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    const bool punct = std::string_view("'()+_,-./:=?").find(c) != std::string_view::npos;
    // A blank passes only if something follows it: in "ab " the blank has i = 2, and i + 1 equals
    // the size 3, so it is refused.
    const bool inner_blank = c == ' ' && i + 1 != boundary.size();
    if (!alnum && !punct && !inner_blank) return fail("mime: invalid boundary character");
  }
  boundary_.assign(boundary);
  return {};
}

std::string MultipartWriter::form_data_content_type() const {
  std::string b = boundary_;
  // Some characters that set_boundary accepts, such as ':', '=' and the blank, would break an
  // unquoted parameter. Wrapping in quotes is enough, because it refuses '"' and '\\', which would
  // need escaping.
  if (b.find_first_of("()<>@,;:\\\"/[]?= ") != std::string::npos) b = "\"" + b + "\"";
  return "multipart/form-data; boundary=" + b;
}

Status MultipartWriter::emit(std::string_view bytes) { return sink_(bytes); }

Status MultipartWriter::create_part(std::vector<std::pair<std::string, std::string>> headers) {
  if (closed_) return fail("multipart: write after close");
  // A line break would end the header early and let a name (often a user's file name) forge
  // headers or parts of its own.
  for (const auto& [name, value] : headers) {
    // Joining name and value lets one search cover both. The check comes before any flag changes,
    // so after a refusal the previous part is still open for write.
    if ((name + value).find_first_of("\r\n") != std::string::npos) {
      return fail("multipart: line break in part header " + go_quote(name));
    }
  }
  // The sort has to be stable so that repeated names keep the caller's order: X-Zeta z, then
  // X-Zeta y, stays that way.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The line break before a delimiter ends the previous part's content, which write leaves
  // unterminated; the first part has nothing to end.
  std::string head = started_ ? "\r\n--" : "--";
  head += boundary_;
  head += "\r\n";
  for (const auto& [name, value] : headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "\r\n";
  // Set before the sink runs, so the boundary is locked even if the sink reports an error.
  started_ = true;
  in_part_ = true;
  return emit(head);
}

Status MultipartWriter::create_form_field(std::string_view field) {
  return create_part(
      {{"Content-Disposition", "form-data; name=\"" + multipart_escape_quotes(field) + "\""}});
}

Status MultipartWriter::create_form_file(std::string_view field, std::string_view filename) {
  return create_part({{"Content-Disposition", "form-data; name=\"" + multipart_escape_quotes(field) +
                                                  "\"; filename=\"" +
                                                  multipart_escape_quotes(filename) + "\""},
                      {"Content-Type", "application/octet-stream"}});
}

Status MultipartWriter::write_field(std::string_view field, std::string_view value) {
  if (auto st = create_form_field(field); !st) return st;
  return write(value);
}

Status MultipartWriter::write(std::string_view data) {
  if (closed_ || !in_part_) return fail("multipart: can't write to finished part");
  // Comes after the state check, so an empty write to a finished part still fails; otherwise the
  // sink is not called.
  if (data.empty()) return {};
  return emit(data);
}

Status MultipartWriter::close() {
  if (closed_) return fail("multipart: write after close");
  // The flags change before emit, so a second close fails even when the sink failed the first
  // time. Setting started_ also locks the boundary of a writer closed without parts.
  closed_ = true;
  in_part_ = false;
  started_ = true;
  return emit("\r\n--" + boundary_ + "--\r\n");
}

}  // namespace malvoss::platform
