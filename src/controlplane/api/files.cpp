// Node file endpoints: list, read, recent, upload (relayed to the node) and the save of a node
// file into this machine's Downloads folder.
#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

#include "agentd/protocol/methods.hpp"
#include "controlplane/api/api.hpp"
#include "controlplane/api/files_internal.hpp"
#include "platform/fs/dirs.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/text.hpp"

namespace malvoss::controlplane::api {

namespace files {

// Serves a node's files over the API. List, recent, read and upload turn the request into
// parameters, pass them to the node with call_method and return its JSON as it came. Save instead
// decodes what the node read and writes it to this machine's Downloads folder, on the pool. Each
// handler goes through require_node before it calls the node. The helpers in `files` turn request
// text into numbers, names and folders, and signal unusable input by an empty result, which the
// handler answers with an error or replaces with a default.
std::optional<std::int64_t> parse_int64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars accepts a minus but no plus, so one plus is stripped by hand: "+5" gives 5, while
  // "++5" and "+-5" are refused. Testing digits for empty first also makes s.front() valid.
  if (digits.empty() || digits.front() == '+' || (s.front() == '+' && digits.front() == '-')) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Refuses overflow as well as trailing text, so "12a" is no number rather than 12.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

namespace {

// path::base splits at slashes, so backslashes are turned first: C:\out\a.txt yields a.txt and not
// the whole string.
std::string slashed(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// A NUL ends the name where the file is created, so the answer would name another file than the
// one written; other control characters have no place in a name either.
bool has_control(std::string_view s) {
  // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative, hence below
  // 0x20, and names with non-ASCII letters would count as having control characters.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

// Repairs a name where upload_name() refuses one: C:\out\a?b.txt becomes a_b.txt. An empty result
// means that nothing usable was left, and the save then tries its next choice.
std::string safe_file_name(std::string_view raw) {
  std::string_view t = platform::trim_space(raw);
  if (t.empty()) return "";
  std::string base = platform::path::base(slashed(t));
  if (base == "." || base == ".." || base == "/") return "";
  for (char& c : base) {
    switch (c) {
      case '"': case '*': case ':': case '<': case '>': case '?': case '|':
        c = '_';
        break;
      default:
        if (has_control(std::string_view(&c, 1))) c = '_';
        break;
    }
  }
  // Trimmed again because taking the last element can expose new spaces: "dir/ a.txt" leaves "
  // a.txt".
  return std::string(platform::trim_space(base));
}

// Keeps only the last element, so "a/b.txt" uploads as b.txt; the folder comes from
// upload_subdir() alone.
std::optional<std::string> upload_name(std::string_view raw) {
  if (has_control(raw)) return std::nullopt;
  std::string base = platform::path::base(slashed(raw));
  if (base.empty() || base == "." || base == ".." || base == "/") return std::nullopt;
  return base;
}

// An empty value selects "uploads". The result is relative, without slashes at either end, as the
// caller joins it to the name with a slash of its own.
std::optional<std::string> upload_subdir(std::string_view raw) {
  if (has_control(raw)) return std::nullopt;
  std::string_view t = raw.empty() ? std::string_view("uploads") : raw;
  // The leading slash roots the path before cleaning, so that parent steps have nothing above the
  // root to climb to.
  std::string cleaned = platform::path::clean("/" + std::string(t));
  std::string_view s = cleaned;
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // The test looks for two dots anywhere, so a folder such as "a..b" is refused too. Empty means
  // the value named only the root, as "/" does.
  if (s.empty() || s.find("..") != std::string_view::npos) return std::nullopt;
  return std::string(s);
}

platform::Result<std::string> downloads_dir() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as missing: joined with "Downloads" it would not name a folder in the
  // user's home.
  if (home == nullptr || *home == '\0') return platform::fail("定位用户目录失败: $HOME is not defined");
  std::string dir = platform::path::join(std::string_view(home), "Downloads");
  if (auto st = platform::mkdir_all(dir, 0755); !st) return platform::fail("创建下载目录失败: " + st.error().message());
  return dir;
}

// Returns nullopt on success. written_path is filled before the data is written, so callers should
// use it only then.
std::optional<SaveError> save_unique(const std::string& dir, const std::string& name, std::string_view data,
                                     std::string& written_path) {
  const std::string first = platform::path::join(dir, name);
  const std::string ext = platform::path::ext(first);
  const std::string stem = first.substr(0, first.size() - ext.size());
  // Exclusive creation closes the window between "is this name free" and the write: two saves
  // picking the same name get two files.
  for (int n = 0; n <= 999; ++n) {
    // For report.pdf the tries are "report.pdf", "report (1).pdf" and so on up to "report
    // (999).pdf", 1000 names in all.
    std::string candidate = n == 0 ? first : stem + " (" + std::to_string(n) + ")" + ext;
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      // A link in the way counts as taken too: the save never writes through one.
      if (errno == EEXIST || errno == ELOOP) continue;
      return SaveError{false, "写入下载目录失败: " + platform::path_error("open", candidate, errno).message()};
    }
    platform::File f(fd, candidate);
    written_path = candidate;
    if (auto st = f.write_all(data); !st) return SaveError{false, "写入下载目录失败: " + st.error().message()};
    // Closing is checked as well, since some file systems report a failed write only then.
    if (auto st = f.close(); !st) return SaveError{false, "写入下载目录失败: " + st.error().message()};
    return std::nullopt;
  }
  return SaveError{true, "同名文件过多: " + platform::path::base(first)};
}

}  // namespace files

namespace {

namespace proto = agentd::protocol;

struct SaveFileRequest {
  std::string directory;
  std::string path;
  std::string name;
  static constexpr auto json_record() {
    using T = SaveFileRequest;
    return json::record("saveFileRequest", json::field("directory", &T::directory), json::field("path", &T::path),
                        json::field("name", &T::name));
  }
};

// size counts the bytes written here, after any base64 decoding; truncated is the node's own flag.
struct SaveFileResponse {
  std::string path;
  std::int64_t size = 0;
  bool truncated = false;
  static constexpr auto json_record() {
    using T = SaveFileResponse;
    return json::record("saveFileResponse", json::field("path", &T::path), json::field("size", &T::size),
                        json::field("truncated", &T::truncated));
  }
};

constexpr std::int64_t kDefaultReadBytes = 512 * 1024;
// Bounds the max_bytes a caller may ask for, and is also what a save requests.
constexpr std::int64_t kMaxReadBytes = 4 * 1024 * 1024;
constexpr int kDefaultRecentLimit = 60;
// Counts the raw body; base64 makes it a third larger on the way to the node, so 32 MiB becomes
// about 43 MiB. The 413 message names this limit in words and has to change with it.
constexpr std::size_t kMaxUploadBytes = 32 * 1024 * 1024;

struct DirPath {
  std::string directory;
  std::string path;
};

// The directory (required, absolute, as given) and the path of the query.
std::optional<DirPath> file_query(Response& res, Request& req) {
  DirPath q{req.query_value("directory"), req.query_value("path")};
  if (q.directory.empty()) {
    API::write_api_error(res, 400, "invalid_request", "directory is required");
    return std::nullopt;
  }
  if (!platform::path::is_abs(q.directory)) {
    API::write_api_error(res, 400, "invalid_request", "directory must be absolute");
    return std::nullopt;
  }
  return q;
}

// An empty result is sent as "null", so that the body is still valid JSON.
void write_result(Response& res, const json::RawJson& raw) {
  API::write_raw_json(res, 200, raw.empty() ? std::string_view("null") : std::string_view(raw.text));
}

}  // namespace

Awaitable<void> API::handle_file_list(Request& req, Response& res) {
  auto q = file_query(res, req);
  // file_query has already written the 400, so the handler must not answer again.
  if (!q) co_return;
  std::string node_id(req.path_value("id"));
  if (!co_await require_node(req, res, node_id)) co_return;
  proto::FileListParams params{q->directory, q->path};
  auto ctx = req.context();
  auto out = co_await call_method(ctx, node_id, proto::kFileList, params);
  if (!out) co_return write_agent_error(res, out.error());
  write_result(res, *out);
}

Awaitable<void> API::handle_file_recent(Request& req, Response& res) {
  auto q = file_query(res, req);
  if (!q) co_return;
  std::string node_id(req.path_value("id"));
  if (!co_await require_node(req, res, node_id)) co_return;
  proto::FileRecentParams params{q->directory, 0, kDefaultRecentLimit};
  // Held in named strings because trim_space gives views into them.
  const std::string since_raw = req.query_value("since"), limit_raw = req.query_value("limit");
  if (auto since = platform::trim_space(since_raw); !since.empty()) params.since = files::parse_int64(since).value_or(0);
  // A limit outside 1 to 200 falls back to 60 and is not clamped: 201 gives 60. A `since` that
  // does not parse becomes 0 in the same lenient way.
  if (auto limit = files::parse_int64(platform::trim_space(limit_raw)); limit && *limit >= 1 && *limit <= 200) {
    params.limit = static_cast<int>(*limit);
  }
  auto ctx = req.context();
  auto out = co_await call_method(ctx, node_id, proto::kFileRecent, params);
  if (!out) co_return write_agent_error(res, out.error());
  write_result(res, *out);
}

// Unlike the list, this accepts an empty directory and leaves the path to the node.
Awaitable<void> API::handle_file_content(Request& req, Response& res) {
  std::string directory(platform::trim_space(req.query_value("directory")));
  if (!directory.empty() && !platform::path::is_abs(directory)) {
    co_return write_api_error(res, 400, "invalid_request", "directory must be absolute");
  }
  std::string path = req.query_value("path");
  // Trimmed only for the test; the path goes to the node as given, since file names may begin or
  // end with spaces.
  if (platform::trim_space(path).empty()) co_return write_api_error(res, 400, "invalid_request", "path is required");
  std::string node_id(req.path_value("id"));
  if (!co_await require_node(req, res, node_id)) co_return;
  proto::FileReadParams params{directory, path, kDefaultReadBytes};
  const std::string max_raw = req.query_value("max_bytes");
  // Out of range means the default, not the nearest bound: a request for 5000000 bytes reads
  // 524288.
  if (auto mb = files::parse_int64(platform::trim_space(max_raw)); mb && *mb >= 1 && *mb <= kMaxReadBytes) {
    params.max_bytes = *mb;
  }
  auto ctx = req.context();
  auto out = co_await call_method(ctx, node_id, proto::kFileRead, params);
  if (!out) co_return write_agent_error(res, out.error());
  write_result(res, *out);
}

Awaitable<void> API::handle_file_upload(Request& req, Response& res) {
  auto q = file_query(res, req);
  if (!q) co_return;
  std::string node_id(req.path_value("id"));
  if (!co_await require_node(req, res, node_id)) co_return;
  std::string raw_name(platform::trim_space(req.query_value("name")));
  if (raw_name.empty()) co_return write_api_error(res, 400, "invalid_request", "name is required");
  auto name = files::upload_name(raw_name);
  if (!name) co_return write_api_error(res, 400, "invalid_request", "invalid name");
  auto subdir = files::upload_subdir(platform::trim_space(req.query_value("subdir")));
  if (!subdir) co_return write_api_error(res, 400, "invalid_request", "invalid subdir");
  // Read only after the node, name and folder have passed, so a request refused for those does not
  // first take up to 32 MiB into memory.
  auto body = co_await req.read_body(kMaxUploadBytes);
  if (!body) co_return write_api_error(res, 413, "payload_too_large", "附件超过 32 MiB，请拆分或压缩后再上传");
  if (body->empty()) co_return write_api_error(res, 400, "invalid_request", "file is empty");
  // The parameters travel as JSON, which cannot carry arbitrary bytes, hence base64. With no
  // subdir given, a.txt is written to "uploads/a.txt".
  proto::FileWriteParams params{q->directory, *subdir + "/" + *name, platform::base64::Std.encode(*body), "base64"};
  auto ctx = req.context();
  auto out = co_await call_method(ctx, node_id, proto::kFileWrite, params);
  if (!out) co_return write_agent_error(res, out.error());
  write_result(res, *out);
}

Awaitable<void> API::handle_file_save(Request& req, Response& res) {
  auto who = require_user(req, res);
  if (!who) co_return;
  // The save writes into this machine's own Downloads folder: administrators only (the local
  // browser is one), so other accounts allowed on a node cannot fill this machine's disk.
  if (!who->is_admin()) co_return write_api_error(res, 403, "forbidden", "forbidden");
  SaveFileRequest body;
  if (auto st = co_await decode_request(req, res, body); !st) {
    co_return write_api_error(res, 400, "invalid_request", st.error().message());
  }
  if (platform::trim_space(body.path).empty()) co_return write_api_error(res, 400, "invalid_request", "path is required");
  std::string node_id(req.path_value("id"));
  if (!co_await require_node(req, res, node_id)) co_return;
  proto::FileReadParams params{body.directory, body.path, kMaxReadBytes};
  auto ctx = req.context();
  auto out = co_await call_method(ctx, node_id, proto::kFileRead, params);
  if (!out) co_return write_agent_error(res, out.error());
  // The other handlers pass the node's answer through; here the content itself is needed. An
  // answer that cannot be read is the node's failure, so it gives 502 rather than 400.
  auto result = json::decode<proto::FileReadResult>(out->text);
  if (!result) co_return write_api_error(res, 502, "bad_agent_response", "无法解析节点返回的文件内容");
  std::string data = std::move(result->content);
  // Any other encoding value means the content is already the file's text.
  if (result->encoding == "base64") {
    auto decoded = platform::base64::Std.decode(data);
    if (!decoded) co_return write_api_error(res, 502, "bad_agent_response", "文件内容解码失败");
    data = std::move(*decoded);
  }
  // The name asked for comes first, then the last element of the node's path, then a fixed name,
  // so save_unique() always has one to work with.
  std::string name = files::safe_file_name(body.name);
  if (name.empty()) name = files::safe_file_name(body.path);
  if (name.empty()) name = "成果文件";

  // Carries the outcome back from the pool, so that the response is written only by the coroutine.
  struct Saved {
    int status = 200;
    std::string code;
    std::string message;
    std::string path;
    std::int64_t size = 0;
  };
  // Owns its copies of the name and data, and touches neither the request nor the response: it
  // runs on the pool, since creating and writing the file would block the I/O thread.
  auto fn = [name, data = std::move(data)]() -> Saved {
    auto dir = files::downloads_dir();
    if (!dir) return Saved{500, "downloads_dir", dir.error().message(), "", 0};
    std::string written;
    if (auto err = files::save_unique(*dir, name, data, written)) {
      // Running out of free names is reported under the folder's code, as it is the folder that
      // needs clearing; other failures are write_failed.
      return Saved{500, err->too_many ? "downloads_dir" : "write_failed", err->message, "", 0};
    }
    return Saved{200, "", "", written, static_cast<std::int64_t>(data.size())};
  };
  auto saved = co_await pool->run(ctx, std::move(fn));
  if (!saved) co_return;  // the caller has gone
  if (saved->status != 200) co_return write_api_error(res, saved->status, saved->code, saved->message);
  // Only result->content was moved from above, so truncated still holds the node's value.
  write_json(res, 200, SaveFileResponse{saved->path, saved->size, result->truncated});
}

}  // namespace malvoss::controlplane::api
