/*
 * Keeps a file tree as one vector sorted by path and answers HTTP requests from it. Folders are
 * not stored: one exists when some path starts with its name and a slash, so lookups are binary
 * searches for a path or a prefix. serve_files turns the URL path into a tree name and picks a
 * redirect, a 404, a listing or the file; serve_content then settles the type and byte ranges.
 * Trees hold views, so the file bytes must outlive every tree and handler made from them.
 */
#include "platform/text/html.hpp"
#include "platform/httpd/static_files.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/mime.hpp"
#include "platform/fs/paths.hpp"
#include "platform/http/url.hpp"

namespace malvoss::platform {

namespace {

// Only paths are compared, so a probe with empty data can be used in the binary searches below.
// Sort and searches must share this order.
bool less_path(const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; }

// Go's fs.ValidPath.
bool valid_path(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  for (;;) {
    auto i = name.find('/');
    auto elem = name.substr(0, i);
    // A leading, trailing or doubled slash shows up as an empty element: "/a", "a/" and "a//b" are
    // all refused.
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (i == std::string_view::npos) return true;
    name.remove_prefix(i + 1);
  }
}

}  // namespace

// Copies the entries but not the bytes they point to. The searches rely on the sort done here.
EmbeddedFs::EmbeddedFs(std::span<const EmbeddedFile> files) : files_(files.begin(), files.end()) {
  std::sort(files_.begin(), files_.end(), less_path);
}

Result<EmbeddedFs> EmbeddedFs::sub(std::string_view dir) const {
  if (!valid_path(dir)) return fail("sub " + std::string(dir) + ": invalid argument");
  if (dir == ".") return *this;
  EmbeddedFs out;
  // The slash keeps "site" from matching "site2/x". The string needs a name of its own because the
  // probe below only views it.
  std::string prefix = std::string(dir) + "/";
  // Paths with a common prefix lie side by side in sorted order, so the scan starts at the first
  // one and stops at the first mismatch.
  auto it = std::lower_bound(files_.begin(), files_.end(), EmbeddedFile{prefix, {}}, less_path);
  for (; it != files_.end() && it->path.starts_with(prefix); ++it) {
    // "site/app.js" becomes "app.js", a view into the same storage. Cutting the same prefix from
    // each path keeps their order, so the new tree needs no sort.
    out.files_.push_back({it->path.substr(prefix.size()), it->data});
  }
  return out;
}

const EmbeddedFile* EmbeddedFs::file(std::string_view name) const noexcept {
  auto it = std::lower_bound(files_.begin(), files_.end(), EmbeddedFile{name, {}}, less_path);
  // The search gives the first path not less than name, which may be a different file, so equality
  // is checked. The pointer returned leads into this tree's vector and is valid no longer than
  // that.
  if (it == files_.end() || it->path != name) return nullptr;
  return &*it;
}

bool EmbeddedFs::is_dir(std::string_view name) const noexcept {
  // The root counts as a folder even in an empty tree.
  if (name == ".") return true;
  std::string prefix = std::string(name) + "/";
  auto it = std::lower_bound(files_.begin(), files_.end(), EmbeddedFile{prefix, {}}, less_path);
  return it != files_.end() && it->path.starts_with(prefix);
}

std::vector<EmbeddedFs::DirEntry> EmbeddedFs::read_dir(std::string_view name) const {
  std::vector<DirEntry> out;
  if (!is_dir(name)) return out;
  // For the root the prefix is empty and matches every path.
  std::string prefix = name == "." ? std::string() : std::string(name) + "/";
  std::set<std::string> seen;
  auto it = std::lower_bound(files_.begin(), files_.end(), EmbeddedFile{prefix, {}}, less_path);
  for (; it != files_.end() && it->path.starts_with(prefix); ++it) {
    std::string_view rest = it->path.substr(prefix.size());
    auto slash = rest.find('/');
    std::string entry(rest.substr(0, slash));
    // Files below the same subfolder repeat its name, so "assets/a" and "assets/b" give one
    // "assets" entry. A slash after the name marks a folder.
    if (seen.insert(entry).second) out.push_back({entry, slash != std::string_view::npos});
  }
  // Path order is not name order: "a-b" sorts before "a/x" because '-' is less than '/', yet the
  // folder "a" belongs before "a-b".
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

namespace httpd {

namespace {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// no_overlap means that ranges were well formed but all of them began past the end; invalid means
// that the header could not be parsed.
enum class RangeError { none, invalid, no_overlap };

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// from_chars takes no plus sign, so one is stripped first. The whole text must be used up: "12x"
// fails, as does a value too large for 64 bits. A minus is accepted, so callers check the sign.
bool parse_int(std::string_view s, std::int64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

// Go's parseRange.
RangeError parse_range(std::string_view s, std::uint64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return RangeError::invalid;
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  const auto isize = static_cast<std::int64_t>(size);
  for (;;) {
    auto comma = s.find(',');
    std::string_view ra = trim_ows(s.substr(0, comma));
    // Empty list items are skipped, so "bytes=" alone yields no ranges and the whole file is sent.
    if (!ra.empty()) {
      auto dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeError::invalid;
      std::string_view start = trim_ows(ra.substr(0, dash));
      std::string_view end = trim_ows(ra.substr(dash + 1));
      ByteRange r;
      // A missing start asks for the last bytes: "-3" of 20 gives start 17, length 3. A count
      // above the size is cut to it, so "-50" gives all 20.
      if (start.empty()) {
        if (end.empty() || end.front() == '-') return RangeError::invalid;
        std::int64_t i = 0;
        if (!parse_int(end, i) || i < 0) return RangeError::invalid;
        if (i > isize) i = isize;
        r.start = static_cast<std::uint64_t>(isize - i);
        r.length = size - r.start;
        out.push_back(r);
      } else {
        std::int64_t i = 0;
        if (!parse_int(start, i) || i < 0) return RangeError::invalid;
        // A start past the end does not fail the request yet, since another range in the list may
        // still overlap.
        if (i >= isize) {
          no_overlap = true;
        } else {
          r.start = static_cast<std::uint64_t>(i);
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            std::int64_t e = 0;
            if (!parse_int(end, e) || i > e) return RangeError::invalid;
            // The end is inclusive and cut to the last byte: for 20 bytes "2-4" has length 3, and
            // "15-99" becomes 15 to 19, length 5.
            if (e >= isize) e = isize - 1;
            r.length = static_cast<std::uint64_t>(e - i + 1);
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (no_overlap && out.empty()) return RangeError::no_overlap;
  return RangeError::none;
}

// The header names the last byte, not the one after it: start 2 and length 3 of 20 give "bytes
// 2-4/20".
std::string content_range(const ByteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" + std::to_string(size);
}

// The location is relative, so the client resolves it against the URL it asked for. The query is
// kept: "./" with x=1 becomes "./?x=1".
void local_redirect(Request& req, Response& res, std::string location) {
  if (!req.raw_query().empty()) location += "?" + std::string(req.raw_query());
  res.set_header("Location", location);
  res.set_status(301);
}


void dir_list(const EmbeddedFs& fs, std::string_view name, Response& res) {
  res.set_header("Content-Type", "text/html; charset=utf-8");
  res.write("<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n");
  for (const auto& e : fs.read_dir(name)) {
    // The slash makes the link lead straight to the folder's own URL, without the redirect
    // serve_files would give.
    std::string n = e.is_dir ? e.name + "/" : e.name;
    std::string href = url::Url{.path = n}.string();
    res.write("<a href=\"" + href + "\">" + html_escape(n) + "</a>\n");
  }
  res.write("</pre>\n");
}

void serve_content(Request& req, Response& res, std::string_view name, std::string_view data) {
  auto& h = res.headers();
  std::string ctype;
  // A type already set on the response wins. ctype keeps a copy because each multipart part
  // repeats it after the header itself has been replaced.
  if (!h.has("Content-Type")) {
    auto by_ext = type_by_extension(path::ext(name));
    ctype = by_ext ? *by_ext : detect_content_type(data.substr(0, kSniffLen));
    h.set("Content-Type", ctype);
  } else {
    ctype = std::string(h.get("Content-Type"));
  }
  const std::uint64_t size = data.size();
  std::string_view range = req.header("Range");
  // No validators exist for these files, so an If-Range never matches: send the whole file.
  if (!range.empty() && (req.method() == "GET" || req.method() == "HEAD") && !req.header("If-Range").empty()) {
    range = {};
  }
  std::vector<ByteRange> ranges;
  int code = 200;
  std::string_view body = data;
  std::string multipart;
  if (!range.empty()) {
    switch (parse_range(range, size, ranges)) {
      case RangeError::none: break;
      case RangeError::no_overlap:
        // In an empty file any start is past the end, so the empty body is sent with 200 instead
        // of a 416.
        if (size == 0) {
          ranges.clear();
          break;
        }
        h.set("Content-Range", "bytes */" + std::to_string(size));
        error(res, "invalid range: failed to overlap", 416);
        return;
      case RangeError::invalid:
        error(res, "invalid range", 416);
        return;
    }
    std::uint64_t total = 0;
    for (const auto& r : ranges) total += r.length;
    // Ranges that add up to more than the file are ignored: "0-15,5-19" of 20 bytes asks for 31,
    // so the whole file goes out with 200.
    if (total > size) ranges.clear();
  }
  if (ranges.size() == 1) {
    const auto& r = ranges.front();
    code = 206;
    h.set("Content-Range", content_range(r, size));
    body = data.substr(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.length));
  } else if (ranges.size() > 1) {
    code = 206;
    auto rnd = crypto::random_bytes(30);
    std::string boundary = rnd ? hex::encode(*rnd) : std::string(60, '0');
    bool first = true;
    for (const auto& r : ranges) {
      // The line break before a boundary belongs to the boundary, not to the part's data, so the
      // first one has none.
      multipart += first ? "--" : "\r\n--";
      first = false;
      multipart += boundary + "\r\nContent-Range: " + content_range(r, size) + "\r\nContent-Type: " + ctype + "\r\n\r\n";
      multipart.append(data.substr(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.length)));
    }
    multipart += "\r\n--" + boundary + "--\r\n";
    h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    // body is only a view, so multipart is declared outside this branch to live until the write.
    body = multipart;
  }
  h.set("Accept-Ranges", "bytes");
  // Set for HEAD too, which gets the length a GET would have while the body is held back below.
  if (h.get("Content-Encoding").empty()) h.set("Content-Length", std::to_string(body.size()));
  res.set_status(code);
  if (req.method() != "HEAD") res.write(body);
}

}  // namespace

void serve_files(const EmbeddedFs& fs, std::string_view url_path, Request& req, Response& res) {
  std::string upath(url_path);
  if (upath.empty() || upath.front() != '/') upath.insert(upath.begin(), '/');
  // Decided before any lookup, so the redirect is sent whether or not such a file exists.
  if (upath.ends_with("/index.html")) {
    local_redirect(req, res, "./");
    return;
  }
  // Cleaning drops the trailing slash, "/notes/" becoming "notes", so the slash checks below look
  // at upath instead.
  std::string cleaned = path::clean(upath);
  std::string name = cleaned == "/" ? "." : cleaned.substr(1);
  const EmbeddedFile* f = fs.file(name);
  const bool dir = !f && fs.is_dir(name);
  if (!f && !dir) {
    not_found(res);
    return;
  }
  // Relative links in a page resolve against the last slash, so "/notes" is sent to "notes/"
  // before anything is served from the folder.
  if (dir && upath.back() != '/') {
    local_redirect(req, res, path::base(upath) + "/");
    return;
  }
  if (!dir && upath.back() == '/') {
    local_redirect(req, res, "../" + path::base(upath));
    return;
  }
  if (dir) {
    std::string index = name == "." ? "index.html" : name + "/index.html";
    if (const EmbeddedFile* idx = fs.file(index)) {
      serve_content(req, res, "index.html", idx->data);
      return;
    }
    dir_list(fs, name, res);
    return;
  }
  serve_content(req, res, path::base(name), f->data);
}

// The handler owns its tree. Captures live in the closure and not in the coroutine, so the stored
// handler must outlive each call it is running.
Handler file_server(EmbeddedFs fs) {
  return [fs = std::move(fs)](Request& req, Response& res) -> Awaitable<void> {
    serve_files(fs, req.path(), req, res);
    co_return;
  };
}

}  // namespace httpd
}  // namespace malvoss::platform
