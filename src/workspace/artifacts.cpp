/*
 * Reduces the manifest to the entries that count as final and describes each from its file on
 * disk. Collection has two passes: lines are decoded, checked and merged in a map keyed by cleaned
 * path, then each surviving entry is stat'ed, hashed and typed. Both manifest walks pass final
 * entries through effective_final_artifact_path, so they agree on which paths count and how they
 * are spelled. The skip and internal-path predicates look at the path text alone.
 */
#include "workspace/artifacts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/line_scanner.hpp"
#include "platform/text/mime.hpp"
#include "platform/text/text.hpp"
#include "workspace/manifest_reader.hpp"

namespace malvoss::workspace {

using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;
namespace path = platform::path;

namespace {

constexpr std::array<std::string_view, 2> kRuntimeInternalDirs = {".opencode", ".tovrin"};
constexpr std::array<std::string_view, 2> kAttendanceInternalDirs = {".attendance-work", ".attendance-pages"};
constexpr std::array<std::string_view, 10> kBuiltinExcludedDirs = {"tmp",          "temp",   "logs", "log",   ".cache",
                                                                   "node_modules", "vendor", "dist", "build", "target"};
constexpr std::array<std::string_view, 3> kSkippedNames = {".DS_Store", "Thumbs.db", ".gitignore"};
constexpr std::array<std::string_view, 3> kSkippedExts = {".swp", ".swo", ".log"};

template <std::size_t N>
bool has(const std::array<std::string_view, N>& list, std::string_view v) {
  for (auto m : list) {
    if (m == v) return true;
  }
  return false;
}

// The path is a member or lies under one.
template <std::size_t N>
bool under_any(const std::array<std::string_view, N>& dirs, std::string_view p) {
  for (auto d : dirs) {
    // The '/' test keeps a mere name prefix out: in ".opencodex/a" p[9] is 'x', so ".opencode"
    // does not match. The size comparison comes first because p[d.size()] must lie inside the
    // view.
    if (p == d || (p.size() > d.size() && p.substr(0, d.size()) == d && p[d.size()] == '/')) return true;
  }
  return false;
}

std::string backslashes_to_slashes(std::string_view p) {
  std::string out(p);
  for (auto& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool has_windows_volume(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
}

std::string trimmed(std::string_view s) { return std::string(platform::trim_space(s)); }

Result<std::string> sha256_file(const std::string& abs) {
  const int fd = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(platform::wrap(platform::path_error("open", abs, errno), "open artifact for hash"));
  platform::File f(fd, abs);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  platform::crypto::Digest digest(platform::crypto::Digest::Algorithm::Sha256);
  // A fixed 256 KiB buffer keeps memory flat however large the artifact is.
  std::vector<char> buf(256 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(platform::wrap(platform::path_error("read", abs, errno), "hash artifact"));
    }
    if (n == 0) break;
    digest.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return platform::hex::encode(digest.finish());
}

// Declared type, else the extension's, else the content's; "" when the file cannot be read.
std::string detect_mime_type(const std::string& abs, std::string_view declared) {
  if (!platform::trim_space(declared).empty()) return normalize_mime_type(declared);
  const std::string ext = path::ext(path::base(abs));
  if (!ext.empty()) {
    // An extension without a known type falls through to sniffing the content.
    if (auto t = platform::type_by_extension(ext)) return normalize_mime_type(*t);
  }
  const int fd = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  platform::File f(fd, abs);
  std::array<char, platform::kSniffLen> head{};
  std::size_t got = 0;
  // read may return fewer bytes than asked for, so the loop goes on until the head is full or the
  // file ends. An empty file leaves got at 0 and is still sniffed.
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return normalize_mime_type(platform::detect_content_type(std::string_view(head.data(), got)));
}

// After trimming the match is exact: "Diff", a blank and any other value become "agent_declared".
std::string resolve_artifact_source(std::string_view source) {
  return platform::trim_space(source) == "diff" ? "diff" : "agent_declared";
}

}  // namespace

std::string normalize_mime_type(std::string_view v) {
  v = platform::trim_space(v);
  if (v.empty()) return "";
  if (auto mt = platform::parse_media_type(v)) return platform::to_lower(mt->type);
  // Without a ';' find gives npos and substr keeps the whole value. Case is left alone here:
  // "Text/Weird x; a=b" becomes "Text/Weird x".
  return trimmed(v.substr(0, v.find(';')));
}

bool is_runtime_internal_path(std::string_view rel) {
  return under_any(kRuntimeInternalDirs, platform::trim_space(rel));
}

bool is_attendance_internal_path(std::string_view rel) {
  return under_any(kAttendanceInternalDirs, path::clean(backslashes_to_slashes(platform::trim_space(rel))));
}

// Directory names match in any case, file names and extensions exactly: "BUILD/x.md" is skipped,
// "RUN.LOG" is kept.
bool should_skip_artifact_file(std::string_view rel) {
  const std::string p = path::clean(platform::trim_space(rel));
  std::string_view rest = p;
  std::string_view last;
  while (true) {
    const std::size_t slash = rest.find('/');
    // With no slash left, substr(0, npos) takes the whole rest, so last ends as the file name for
    // the checks after the loop. That name is held against the directory list too, which is why
    // "logs" and "a/dist" are skipped.
    last = rest.substr(0, slash);
    if (has(kBuiltinExcludedDirs, platform::to_lower(last))) return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (has(kSkippedNames, last)) return true;
  return has(kSkippedExts, path::ext(last));
}

Result<EffectivePath> effective_final_artifact_path(std::string_view repo_dir, const ManifestArtifact& entry) {
  // Leaves before any check, so a non-final entry may hold an absolute or escaping path without
  // failing the manifest.
  if (!entry.is_final) return EffectivePath{};
  const std::string raw = backslashes_to_slashes(platform::trim_space(entry.path));
  auto invalid = [&] { return fail(fmt::format("invalid artifact path {}", platform::go_quote(entry.path))); };
  // The drive test is needed beside the leading slash: "C:\x.txt" has become "C:/x.txt", which
  // does not start with '/'.
  if (raw.empty() || raw.front() == '/' || has_windows_volume(raw)) return invalid();
  std::string cleaned = path::clean(raw);
  // Tested after cleaning, which brings a hidden ".." to the front: "a/../../x" becomes "../x".
  // The prefix includes the slash so that a name such as "..notes" stays valid.
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) return invalid();
  if (is_attendance_internal_path(cleaned)) return EffectivePath{std::move(cleaned), false};
  if (!platform::trim_space(repo_dir).empty()) {
    // Only the verdict counts: the joined path is dropped and the caller gets the relative one.
    if (auto joined = safe_join(repo_dir, cleaned); !joined) {
      return fail(platform::wrap(joined.error(), fmt::format("invalid artifact path {}", platform::go_quote(entry.path))));
    }
  }
  return EffectivePath{std::move(cleaned), true};
}

Result<std::vector<ArtifactRecord>> collect_final_artifacts(const platform::Context& ctx, const TaskWorkspace* ws) {
  std::vector<ArtifactRecord> records;
  if (ws == nullptr || platform::trim_space(ws->artifact_manifest_path).empty()) return records;
  detail::ManifestReader reader;
  auto opened = reader.open(ws->artifact_manifest_path);
  if (!opened) return fail(platform::wrap(opened.error(), "open artifact manifest"));
  if (!*opened) return records;

  std::map<std::string, ManifestArtifact> kept;  // byte order of the cleaned paths
  while (true) {
    if (auto err = ctx.err()) return fail(*err);
    if (!reader.next()) break;
    auto entry = json::decode<ManifestArtifact>(reader.line());
    if (!entry) return fail(platform::wrap(entry.error(), "parse artifact manifest"));
    if (!entry->is_final) continue;
    auto eff = effective_final_artifact_path(ws->repo_dir, *entry);
    if (!eff) return fail(eff.error());
    if (!eff->is_final) continue;
    // A later line replaces an earlier one for the same path, unless it carries an old path: then
    // only previous_path is taken over and its other fields are dropped. A rename that comes first
    // is inserted whole.
    auto it = kept.find(eff->path);
    if (it != kept.end() && !platform::trim_space(entry->previous_path).empty()) {
      it->second.previous_path = entry->previous_path;
      continue;
    }
    // build_artifact_record copies entry.path into relative_path and derives the storage key from
    // it, so the cleaned form must be in place before the move.
    entry->path = eff->path;
    kept.insert_or_assign(eff->path, std::move(*entry));
  }
  // next() returns false on a read error as well as at the end; without this check a manifest cut
  // short would pass for a complete one.
  if (auto err = reader.err()) return fail(platform::wrap(*err, "read artifact manifest"));

  records.reserve(kept.size());
  // Hashing waits until the merge is done, so a path declared many times is read once.
  for (const auto& [p, entry] : kept) {
    auto rec = build_artifact_record(*ws, entry);
    if (!rec) return fail(rec.error());
    records.push_back(std::move(*rec));
  }
  return records;
}

Result<ArtifactRecord> build_artifact_record(const TaskWorkspace& ws, const ManifestArtifact& entry) {
  const std::string quoted = platform::go_quote(entry.path);
  auto abs = safe_join(ws.repo_dir, entry.path);
  if (!abs) return fail(platform::wrap(abs.error(), fmt::format("validate artifact path {}", quoted)));
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0) {
    return fail(platform::wrap(platform::path_error("stat", *abs, errno), fmt::format("stat artifact {}", quoted)));
  }
  // On POSIX a directory opens for reading and only the read fails, so this early test gives a
  // clearer message than the hash step would.
  if (S_ISDIR(st.st_mode)) return fail(fmt::format("artifact {} is a directory", quoted));
  auto sum = sha256_file(*abs);
  if (!sum) return fail(sum.error());
  auto key = ws.storage_key(entry.path);
  if (!key) return fail(key.error());

  // Filled once every step that can fail has passed. An undetectable type is no failure, just an
  // empty mime_type.
  ArtifactRecord r;
  const std::string name = path::base(entry.path);
  r.title = trimmed(entry.title);
  if (r.title.empty()) r.title = name;
  r.filename = name;
  r.original_name = name;
  r.description = trimmed(entry.description);
  r.artifact_type = trimmed(entry.artifact_type);
  if (r.artifact_type.empty()) r.artifact_type = "file";
  r.relative_path = entry.path;
  r.previous_path = trimmed(entry.previous_path);
  r.storage_key = std::move(*key);
  r.mime_type = detect_mime_type(*abs, entry.mime_type);
  r.file_size = static_cast<std::int64_t>(st.st_size);
  r.sha256 = std::move(*sum);
  r.source = resolve_artifact_source(entry.source);
  r.status = "completed";
  return r;
}

// Works out no size, hash or type. Spellings that clean to one path, such as "./a.txt" and
// "a.txt", collapse in the set.
Result<std::set<std::string>> manifest_final_paths(std::string_view manifest_path, std::string_view repo_dir) {
  std::set<std::string> paths;
  detail::ManifestReader reader;
  auto opened = reader.open(std::string(manifest_path));
  if (!opened) return fail(platform::wrap(opened.error(), "open manifest"));
  if (!*opened) return paths;
  while (reader.next()) {
    auto entry = json::decode<ManifestArtifact>(reader.line());
    if (!entry) return fail(platform::wrap(entry.error(), fmt::format("parse artifact manifest line {}", reader.line_number())));
    auto eff = effective_final_artifact_path(repo_dir, *entry);
    if (!eff) return fail(eff.error());
    if (eff->is_final) paths.insert(std::move(eff->path));
  }
  if (auto err = reader.err()) return fail(platform::wrap(*err, "read artifact manifest"));
  return paths;
}

}  // namespace malvoss::workspace
