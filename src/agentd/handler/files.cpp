// Workspace confinement and the file methods.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "agentd/handler/internal.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/text.hpp"

namespace malvoss::agentd::handler {

using platform::fail;
namespace filepath = platform::filepath;

namespace {

Result<std::string> relative_slash(const std::string& base, const std::string& target) {
  return filepath::rel(base, target);  // Linux: "/" already
}

// Puts the context in front of the cause's text, as in "file.list: resolve directory: ...", and
// attaches the cause itself as well, so the new error keeps more than a flat string.
Error wrapped(std::string_view context, const Error& cause) {
  return Error::with_causes(fmt::format("{}: {}", context, cause.message()), {cause});
}

// Creates every missing directory of `dir` with mode 0755.
Status make_dirs(const std::string& dir) {
  struct stat st {};
  // stat follows links, so a link to a directory counts as present. Any stat error, not just a
  // missing entry, falls through to the creation below, and mkdir then reports the reason.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(platform::path_error("mkdir", dir, ENOTDIR));
  }
  std::string parent = filepath::dir(dir);
  // Climbs until an ancestor exists and creates on the way back: for /w/a/b with only /w present,
  // /w/a is made first, then /w/a/b. A path that is its own parent, such as "/", ends the climb.
  if (parent != dir) {
    if (auto s = make_dirs(parent); !s) return s;
  }
  // EEXIST is no error because another process may have made the directory since the stat above.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(platform::path_error("mkdir", dir, errno));
  return {};
}

// Directory names that recent_files does not descend into. The bare entry name is compared, so
// they match at any depth.
const std::set<std::string> kSkippedDirs = {"node_modules", ".git", ".next", "dist", "build",
                                            "__pycache__", ".venv", "venv", ".cache", ".turbo"};

}  // namespace

// Looks only at the front of the path, so it needs a cleaned one in which any ".." that remains
// stands first; "a/../../x" would not be recognised.
bool escapes_root(const std::string& rel) {
  return rel == ".." || rel.rfind("../", 0) == 0 || filepath::is_abs(rel);
}

// Compares path elements rather than characters: from /w, the target /w/a gives "a" and is inside,
// while /w2 gives "../w2" and is outside, though it shares the prefix. A target with no relative
// form counts as outside.
bool path_within(const std::string& root, const std::string& target) {
  auto rel = filepath::rel(root, target);
  if (!rel) return false;
  if (*rel == ".") return true;
  return !escapes_root(*rel);
}

Status Handler::confine_directory(const std::string& directory) const {
  // With no roots configured every directory passes, even an empty one, so callers that need a
  // directory must test for that themselves.
  if (roots_.empty()) return {};
  if (directory.empty()) return fail("directory is required when workspace_roots is configured");
  auto abs = filepath::abs(directory);
  if (!abs) return fail(wrapped("resolve directory", abs.error()));
  // Both sides resolved through their deepest existing ancestors: a root reached through a link,
  // and a directory named in either form, compare by where they really lead, and a tail still to
  // be made cannot hide an in-root link to the outside.
  auto real = filepath::resolve_existing(*abs);
  if (!real) return fail("directory is outside workspace_roots");
  for (const auto& root : roots_) {
    auto root_abs = filepath::abs(root);
    // A root that cannot be made absolute or resolved is passed over, so one missing root does not
    // block the others. If no root matches, the request is refused.
    if (!root_abs) continue;
    auto real_root = filepath::resolve_existing(*root_abs);
    if (real_root && path_within(*real_root, *real)) return {};
  }
  return fail("directory is outside workspace_roots");
}

// Checks in two stages: first on the text of the path, then through platform::confine for what
// links on disk lead to. The result is the path as named, not its resolved form.
Result<std::string> Handler::confine_path(const std::string& directory, const std::string& path) const {
  auto dir = filepath::abs(directory);
  if (!dir) return fail(wrapped("resolve root", dir.error()));
  if (!roots_.empty()) {
    if (auto s = confine_directory(directory); !s) return fail(s.error());
  }
  std::string cleaned = filepath::clean(path);
  // With directory /w, the path "a/../b" becomes /w/b. An absolute path is not re-rooted: /w/b is
  // accepted as it stands and /etc fails the next test.
  std::string target = filepath::is_abs(cleaned) ? cleaned : filepath::join(*dir, path);
  if (!path_within(*dir, target)) return fail("path is outside the workspace directory");
  auto rel = filepath::rel(*dir, target);
  auto confined = platform::confine(*dir, rel ? *rel : ".");
  // Only an escape is refused here. Other errors from confine do not end the call, and the target
  // is still returned.
  if (!confined && confined.error().is(platform::ErrEscapesRoot)) {
    return fail("path resolves outside the workspace directory");
  }
  return target;
}

Result<json::RawJson> list_files(const Handler& h, OpenCodeAPI& oc, const Context& ctx, std::string_view params) {
  auto p = decode_params(protocol::kFileList, params);
  if (!p) return fail(p.error());
  if (p->directory.empty()) return fail("file.list: directory is required");
  if (auto s = h.confine_directory(p->directory); !s) return fail(s.error());
  auto dir = filepath::abs(p->directory);
  if (!dir) return fail(wrapped("file.list: resolve directory", dir.error()));
  auto target = h.confine_path(*dir, p->path);
  if (!target) return fail(target.error());
  auto rel = relative_slash(*dir, *target);
  if (!rel) return fail(wrapped("file.list: resolve relative path", rel.error()));
  // The directory itself, for example from path ".", is sent to OpenCode as an empty string.
  std::string r = *rel == "." ? "" : *rel;
  auto list = oc.list_files(ctx, *dir, r);
  if (!list) return fail(list.error());
  return to_json(*list);
}

Result<json::RawJson> read_file(const Handler& h, OpenCodeAPI& oc, const std::vector<std::string>& roots,
                                const Context& ctx, std::string_view params) {
  auto p = decode_params(protocol::kFileRead, params);
  if (!p) return fail(p.error());
  std::string directory = p->directory;
  // An omitted directory falls back to the first workspace root; the other file methods insist on
  // one.
  if (directory.empty() && !roots.empty()) directory = roots.front();
  if (directory.empty()) return fail("file.read: directory is required");
  if (auto s = h.confine_directory(directory); !s) return fail(s.error());
  // Trimming serves this test alone. The path is used untrimmed afterwards, since spaces can be
  // part of a file name.
  if (platform::trim_space(p->path).empty()) return fail("file.read: path is required");
  auto dir = filepath::abs(directory);
  if (!dir) return fail(wrapped("file.read: resolve directory", dir.error()));
  auto target = h.confine_path(*dir, p->path);
  if (!target) return fail(target.error());
  auto rel = relative_slash(*dir, *target);
  if (!rel) return fail(wrapped("file.read: resolve relative path", rel.error()));
  std::int64_t limit = p->max_bytes;
  // Too large a value is cut to 4194304, while zero or a negative one gets the default of 524288
  // rather than an error.
  if (limit > 4194304) limit = 4194304;
  if (limit <= 0) limit = 524288;
  auto content = oc.read_file(ctx, *dir, *rel, limit);
  if (!content) return fail(content.error());
  protocol::FileReadResult out;
  out.path = *rel;
  // NUL is valid UTF-8, so it needs its own test to send binary data down the base64 branch. Data
  // that ends inside a multi-byte character fails the first test and is encoded too.
  if (platform::valid_utf8(content->data) && content->data.find('\0') == std::string::npos) {
    out.encoding = "utf-8";
    out.content = content->data;
  } else {
    out.encoding = "base64";
    out.content = platform::base64::Std.encode(content->data);
  }
  // Size and truncation are passed on as OpenCode gave them. They cannot be worked out from the
  // content, which base64 makes longer.
  out.size = content->size;
  out.truncated = content->truncated;
  return to_json(out);
}

// Writes to the node's disk directly, without OpenCode. Confinement and decoding come before
// make_dirs, so a request they refuse leaves no new directories behind.
Result<json::RawJson> write_file(const Handler& h, std::string_view params) {
  auto p = decode_params(protocol::kFileWrite, params);
  if (!p) return fail(p.error());
  if (p->directory.empty()) return fail("file.write: directory is required");
  if (auto s = h.confine_directory(p->directory); !s) return fail(s.error());
  if (platform::trim_space(p->path).empty()) return fail("file.write: path is required");
  auto dir = filepath::abs(p->directory);
  if (!dir) return fail(wrapped("file.write: resolve directory", dir.error()));
  auto target = h.confine_path(*dir, p->path);
  if (!target) return fail(target.error());
  std::string bytes = p->content;
  // Any other encoding value, an empty one included, means the content is written as it is.
  if (p->encoding == "base64") {
    auto decoded = platform::base64::Std.decode(p->content);
    if (!decoded) return fail(wrapped("file.write: decode content", decoded.error()));
    bytes = std::move(*decoded);
  }
  if (auto s = make_dirs(filepath::dir(*target)); !s) return fail(wrapped("file.write: create parent dir", s.error()));
  // Never through a link at the last step: the check above is a snapshot.
  int fd = ::open(target->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  // A link as the last path element ends up here as well, because O_NOFOLLOW makes open fail on
  // it.
  if (fd < 0) {
    Error cause = platform::path_error("open", *target, errno);
    return fail(wrapped(fmt::format("file.write: write {}", *target), cause));
  }
  platform::File file(fd, *target);
  // The open has already cut an existing file to zero length, so after an error here the file may
  // hold only part of the new content.
  if (auto s = file.write_all(bytes); !s) return fail(wrapped(fmt::format("file.write: write {}", *target), s.error()));
  // Some file systems report a failed write only on close, so its result decides success too.
  if (auto s = file.close(); !s) return fail(wrapped(fmt::format("file.write: write {}", *target), s.error()));
  auto rel = relative_slash(*dir, *target);
  if (!rel) return fail(wrapped("file.write: resolve relative path", rel.error()));
  // Counts the decoded bytes: base64 content "aGk=" reports 2, not 4.
  return to_json(protocol::FileWriteResult{*rel, static_cast<std::int64_t>(bytes.size())});
}

Result<json::RawJson> recent_files(const Handler& h, std::string_view params) {
  auto p = decode_params(protocol::kFileRecent, params);
  if (!p) return fail(p.error());
  if (p->directory.empty()) return fail("file.recent: directory is required");
  if (auto s = h.confine_directory(p->directory); !s) return fail(s.error());
  auto dir = filepath::abs(p->directory);
  if (!dir) return fail(wrapped("file.recent: resolve directory", dir.error()));
  // A limit outside 1 to 200 gives 60 and is not clamped, so 500 returns at most 60 entries.
  const std::size_t count = p->limit >= 1 && p->limit <= 200 ? static_cast<std::size_t>(p->limit) : 60;
  const std::int64_t threshold = p->since;
  std::vector<protocol::FileRecentEntry> entries;
  std::size_t visited = 0;
  auto walked = filepath::walk_dir(*dir, [&](const std::string& path, const filepath::DirEntry& e,
                                             const std::optional<Error>& err) -> filepath::WalkAction {
    if (err) return filepath::WalkAction::Continue;  // unreadable: passed over, not counted
    // Directories and files both count, before any filtering. At entry 20001 the walk ends without
    // an error, and the answer is built from what was found so far.
    if (++visited > 20000) return filepath::WalkAction::SkipAll;
    if (e.is_dir()) {
      // The starting directory is exempt, so a request for a directory that is itself called
      // "build" still lists its files.
      if (path != *dir && kSkippedDirs.count(e.name)) return filepath::WalkAction::SkipDir;
      return filepath::WalkAction::Continue;
    }
    auto info = e.info();
    // A file can vanish between being listed and being examined; it is left out and the walk goes
    // on.
    if (!info) return filepath::WalkAction::Continue;
    const std::int64_t mtime = info->st_mtim.tv_sec;
    // Works in whole seconds and includes the bound: a file changed exactly at "since" is kept.
    if (mtime < threshold) return filepath::WalkAction::Continue;
    auto rel = filepath::rel(*dir, path);
    if (!rel) return filepath::WalkAction::Continue;
    entries.push_back(protocol::FileRecentEntry{*rel, static_cast<std::int64_t>(info->st_size), mtime});
    return filepath::WalkAction::Continue;
  });
  if (!walked) return fail(wrapped("file.recent: walk directory", walked.error()));
  // Sorting must come before the cut, or the newest files could be dropped. Files with the same
  // second stay in walk order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const protocol::FileRecentEntry& a, const protocol::FileRecentEntry& b) { return a.mod_time > b.mod_time; });
  // The size test matters because resize would otherwise pad a short list with blank entries.
  if (entries.size() > count) entries.resize(count);
  return to_json(entries);
}

}  // namespace malvoss::agentd::handler
