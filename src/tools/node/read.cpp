/*
 * Answers a `read` call with a window of lines from one regular file, as a JSON object. The input
 * is parsed by the same function for validation and execution, then the path is resolved, checked
 * with stat and resolved again without links before it is opened. read_file_lines streams the
 * whole file, keeping the requested lines and counting the rest, so the answer can tell the total
 * and whether more follows. A missing file or a non-regular one is a normal answer with "exists"
 * false; bad input, paths outside the bounds and I/O failures are errors.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/fs/files.hpp"
#include "platform/text/text.hpp"
#include "tools/json.hpp"
#include "tools/node/node_tools.hpp"
#include "tools/node/paths.hpp"
#include "tools/node/util/util.hpp"

namespace malvoss::tools::node {
namespace {

using platform::fail;
using platform::Result;

// The limits in the description are plain text, so they must be changed together with
// kDefaultReadLimit and kMaxReadLimit.
Schema read_schema() {
  Schema s;
  s.type = "object";
  s.required = {"path"};
  s.properties["path"] = {"string", "File path inside the workspace", {}, nullptr};
  s.properties["offset"] = {"integer", "Starting line number, beginning at 1", {}, nullptr};
  s.properties["limit"] = {"integer", "Number of lines to read; defaults to 200 and is clamped to 1-2000", {}, nullptr};
  return s;
}

struct ReadInput {
  std::string path;  // trimmed
  std::int64_t offset = 0;
  std::int64_t limit = 0;
};

Result<ReadInput> parse_input(std::string_view raw) {
  auto decoded = decode_input(raw);
  if (!decoded) return fail(decoded.error());
  if (!*decoded) return fail("input is required");
  const boost::json::object& in = **decoded;
  ReadInput r;
  r.path = std::string(platform::trim_space(util::string_value(&in, "path")));
  if (r.path.empty()) return fail("path is required");
  auto offset = util::int_value(in.if_contains("offset"));
  if (!offset) return fail("offset must be an integer");
  if (*offset < 0) return fail("offset must be greater than or equal to 0");
  auto limit = util::int_value(in.if_contains("limit"));
  if (!limit) return fail("limit must be an integer");
  if (*limit < 0) return fail("limit must be greater than or equal to 0");
  r.offset = *offset;
  r.limit = *limit;
  return r;
}

// `total` counts the lines of the whole file, not just those kept, and goes on counting after the
// cap has cut the window.
struct Window {
  std::vector<std::string> lines;
  std::int64_t total = 0;
  bool cut = false;  // the text cap ended the window early
};

// Reads the file to its end to count its lines, keeping lines start.. (at most `limit`, and at
// most `max_bytes` of text). A line is each non-empty piece up to and including "\n", its
// trailing "\r"s and "\n" cut.
Result<Window> read_file_lines(const std::string& path, std::int64_t start, std::int64_t limit,
                               std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(platform::wrap(platform::path_error("open", path, errno), "read node file"));
  // Closes the descriptor on every way out, including a failed read.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  Window w;
  // Text bytes still allowed, shared by all kept lines; line ends are not charged.
  std::size_t budget = max_bytes;
  std::vector<char> buf(64 * 1024);
  bool in_line = false;   // a piece has begun
  bool keep = false;      // the current line is kept
  bool overflow = false;  // bytes of the current kept line were left out for the cap
  std::string cur;

  // Runs at the first byte of a line, so a final "\n" opens no further line: "a\nb\n" counts 2 and
  // "a\n\nb" counts 3. Whether the line is kept is decided here once, and holds however many reads
  // the line spans.
  auto begin_line = [&] {
    in_line = true;
    ++w.total;
    keep = !w.cut && w.total >= start && static_cast<std::int64_t>(w.lines.size()) < limit;
    overflow = false;
    cur.clear();
  };
  auto end_line = [&] {
    in_line = false;
    if (!keep) return;
    // After an overflow the end of the line was never stored, so a "\r" at the end of `cur` may
    // belong to the middle of the line and is left alone.
    if (!overflow) {
      while (!cur.empty() && (cur.back() == '\r' || cur.back() == '\n')) cur.pop_back();
    }
    // With 3 bytes left, "abcdef" is stored as "abcd", marked as overflowing and cut to "abc";
    // "abc\r" loses its "\r" above and fits whole. The cut backs off to a whole UTF-8 character,
    // and the shortened line still counts as shown, even when nothing of it remains.
    if (overflow || cur.size() > budget) {
      cur.resize(platform::valid_utf8_prefix(cur, budget).size());
      w.cut = true;
    }
    budget -= cur.size();
    w.lines.push_back(std::move(cur));
    cur = std::string();
  };
  auto take = [&](const char* p, std::size_t n) {
    if (!keep || overflow) return;
    // One byte past the budget tells a line that fits (after its "\r"s go) from one that does not.
    const std::size_t room = budget + 1 > cur.size() ? budget + 1 - cur.size() : 0;
    if (n > room) {
      cur.append(p, room);
      overflow = true;
      return;
    }
    cur.append(p, n);
  };

  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(platform::wrap(platform::path_error("read", path, errno), "read node file"));
    }
    if (n == 0) break;
    const char* p = buf.data();
    const char* end = p + n;
    while (p < end) {
      if (!in_line) begin_line();
      const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (!nl) {
        // The line goes on in the next buffer; in_line stays set, so it is not counted twice.
        take(p, static_cast<std::size_t>(end - p));
        break;
      }
      take(p, static_cast<std::size_t>(nl - p));
      end_line();
      p = nl + 1;
    }
  }
  // A last line without "\n" is still open here and would be lost without this call.
  if (in_line) end_line();
  return w;
}

// The answer for a path that cannot be read as a file; it is a successful result, so the caller
// sees JSON instead of an error.
std::string missing_answer(const std::string& path, std::string message) {
  boost::json::object o;
  o["exists"] = false;
  o["message"] = std::move(message);
  o["path"] = path;
  return json_string(o).value();  // texts and a boolean always encode
}

}  // namespace

NodeFileReadTool::NodeFileReadTool(ReadSettings settings)
    : BaseTool("read", "Read a file from the worker workspace with optional line ranges", read_schema()),
      settings_(settings) {}

platform::Status NodeFileReadTool::validate(std::string_view input) const {
  if (auto in = parse_input(input); !in) return fail(in.error());
  return {};
}

Result<std::string> NodeFileReadTool::execute(const platform::Context& ctx, std::string_view input) const {
  auto in = parse_input(input);
  if (!in) return fail(in.error());
  auto resolved = resolve_under_tool_work_dir(ctx, in->path);
  if (!resolved) return fail(resolved.error());

  std::int64_t limit = in->limit == 0 ? kDefaultReadLimit : in->limit;
  // A limit of 5000 becomes 2000.
  limit = util::clamp_int(limit, 1, kMaxReadLimit);

  struct stat st {};
  // Comes before the links are resolved, since resolving them fails for a missing file and would
  // turn the "does not exist" answer into an error.
  if (::stat(resolved->c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return missing_answer(in->path, fmt::format("file does not exist: {}", in->path));
    return fail(platform::wrap(platform::path_error("stat", *resolved, err), "check node file"));
  }
  // stat follows links, so a link to a regular file passes. Directories stop here, as do FIFOs,
  // whose open could block waiting for a writer.
  if (!S_ISREG(st.st_mode))
    return missing_answer(in->path, fmt::format("path is not a regular file: {}", in->path));

  auto real = resolve_existing_tool_path(ctx, in->path);
  if (!real) return fail(real.error());
  const std::int64_t offset = std::max<std::int64_t>(in->offset, 1);

  auto window = read_file_lines(*real, offset, limit, settings_.max_text_bytes);
  if (!window) return fail(window.error());

  const auto shown = static_cast<std::int64_t>(window->lines.size());
  // Offset 11 with 5 lines shown ends at 15, and a total of 40 then means more follows. An offset
  // past the end shows nothing, giving 0 here and no "has_more". A cut window has more even if its
  // last line is the file's last.
  const std::int64_t shown_end = shown > 0 ? offset + shown - 1 : 0;
  const bool has_more = window->cut || (window->total > 0 && shown > 0 && shown_end < window->total);

  std::string content, numbered;
  for (std::size_t i = 0; i < window->lines.size(); ++i) {
    if (i > 0) {
      content.push_back('\n');
      numbered.push_back('\n');
    }
    content.append(window->lines[i]);
    fmt::format_to(std::back_inserter(numbered), "{:6d}|{}", offset + static_cast<std::int64_t>(i), window->lines[i]);
  }
  if (has_more)
    fmt::format_to(std::back_inserter(numbered), "\n\n[file has {} lines, shown {}-{}]", window->total, offset, shown_end);

  boost::json::object o;
  o["content"] = std::move(content);
  // Copied here, because "numbered_content" below moves the string away.
  o["display"] = numbered;
  o["display_line_count"] = shown;
  o["exists"] = true;
  o["has_more"] = has_more;
  o["limit"] = limit;
  o["numbered_content"] = std::move(numbered);
  o["offset"] = offset;
  o["path"] = in->path;
  o["shown_end"] = shown_end;
  o["shown_start"] = offset;
  o["total_lines"] = window->total;
  return json_string(boost::json::value(std::move(o)));
}

}  // namespace malvoss::tools::node
