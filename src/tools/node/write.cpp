/*
 * Implements a tool that overwrites or appends to a file and answers with a JSON summary. Both
 * validate and execute go through parse_input, so they refuse the same inputs with the same
 * messages. execute then resolves the path, runs two checks on it and only then opens the file.
 * The first failure ends the call, so a refused path is never opened.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/fs/files.hpp"
#include "platform/text/text.hpp"
#include "tools/json.hpp"
#include "tools/node/node_tools.hpp"
#include "tools/node/paths.hpp"
#include "tools/node/security/security.hpp"
#include "tools/node/util/util.hpp"

namespace malvoss::tools::node {
namespace {

using platform::fail;
using platform::Result;

Schema write_schema() {
  Schema s;
  s.type = "object";
  s.required = {"path", "content"};
  s.properties["path"] = {"string", "File path inside the workspace", {}, nullptr};
  s.properties["content"] = {"string", "File content to write", {}, nullptr};
  s.properties["append"] = {"boolean", "Append to the file instead of overwriting it", {}, nullptr};
  return s;
}

struct WriteInput {
  std::string path;  // trimmed
  std::string content;
  bool append = false;
};

Result<WriteInput> parse_input(std::string_view raw) {
  auto decoded = decode_input(raw);
  if (!decoded) return fail(decoded.error());
  // Decoding can succeed and still yield no object, which is refused here before the double
  // dereference below.
  if (!*decoded) return fail("input is required");
  const boost::json::object& in = **decoded;
  WriteInput w;
  w.path = std::string(platform::trim_space(util::string_value(&in, "path")));
  if (w.path.empty()) return fail("path is required");
  // Looked up directly, because string_value gives "" for a missing or non-string member too,
  // while "" is valid content here and writes an empty file.
  const auto* content = in.if_contains("content");
  if (!content || !content->is_string()) return fail("content is required");
  w.content = std::string(content->get_string());
  auto append = util::bool_value(in.if_contains("append"));
  if (!append) return fail("append must be a boolean");
  w.append = *append;
  return w;
}

platform::Status write_file(const std::string& path, std::string_view content, bool append) {
  // The checks resolved every link on the way; O_NOFOLLOW keeps a link swapped in since then
  // from redirecting the write.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
  // The mode counts only when the file is created, and the umask still applies to it. O_CREAT
  // makes no parent directories, so a missing one is an error.
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return fail(platform::wrap(platform::path_error("open", path, errno), "write node file"));
  platform::File file(fd, path);
  if (auto s = file.write_all(content); !s) return fail(platform::wrap(s.error(), "write node file"));
  // Closed explicitly because a write error may surface only at close; the call must not report
  // success then.
  if (auto s = file.close(); !s) return fail(platform::wrap(s.error(), "write node file"));
  return {};
}

}  // namespace

NodeFileWriteTool::NodeFileWriteTool()
    : BaseTool("write", "Create or modify a file inside the worker workspace", write_schema()) {}

platform::Status NodeFileWriteTool::validate(std::string_view input) const {
  if (auto in = parse_input(input); !in) return fail(in.error());
  return {};
}

Result<std::string> NodeFileWriteTool::execute(const platform::Context& ctx, std::string_view input) const {
  auto in = parse_input(input);
  if (!in) return fail(in.error());
  auto resolved = resolve_under_tool_work_dir(ctx, in->path);
  if (!resolved) return fail(resolved.error());
  // The checks and the write all use the resolved path. The path as given serves only for
  // resolving and for the answer.
  if (auto s = security::is_write_denied(*resolved); !s) return fail(s.error());
  if (auto s = validate_writable_tool_path(ctx, *resolved); !s) return fail(s.error());
  if (auto s = write_file(*resolved, in->content, in->append); !s) return fail(s.error());

  // Counts the lines of the content passed in, not of the file, so an append reports just what it
  // added.
  const std::int64_t lines = util::count_content_lines(in->content);
  const char* action = in->append ? "appended" : "written";
  boost::json::object o;
  o["action"] = action;
  o["append"] = in->append;
  o["bytes_written"] = static_cast<std::int64_t>(in->content.size());
  o["line_count"] = lines;
  o["message"] = fmt::format("file {}: {} ({} lines)", action, in->path, lines);
  o["path"] = in->path;
  return json_string(boost::json::value(std::move(o)));
}

}  // namespace malvoss::tools::node
