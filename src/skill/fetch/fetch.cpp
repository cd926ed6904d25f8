/*
 * Turns an "owner/repo/path" identifier into a skill bundle by trying one ref after another. Each
 * attempt streams the zip into memory under a byte cap, unpacks it into a temporary directory of
 * its own, finds the document there and reads the files beside it. A failure of any kind in one
 * attempt, be it a missing ref or an archive without a skill, leads on to the next ref. Whatever
 * an attempt unpacked is removed when it fails; on success the directory passes to the caller
 * through the bundle. The limits and the host come from the options, which the calls only read.
 */
#include "skill/fetch/fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>
#include <unordered_set>
#include <utility>

#include "platform/fs/dirs.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/http/url.hpp"
#include "platform/text/strconv.hpp"
#include "platform/text/text.hpp"
#include "skill/archive/zip_reader.hpp"
#include "skill/catalog/document.hpp"

namespace malvoss::skill::fetch {

namespace {

namespace filepath = platform::filepath;
using platform::Error;
using platform::fail;
using platform::go_quote;
using platform::Result;
using platform::Status;
using platform::wrap;

constexpr std::string_view kSkillMD = "SKILL.md";
// 1 << 20 is 1,048,576 bytes. The limit is applied per file and an oversized file is left out of
// the bundle rather than failing the import.
constexpr std::size_t kMaxSupportingFileBytes = 1 << 20;
constexpr int kMaxRedirects = 10;

// Compared byte for byte with the owner and repo as the user typed them, so "nvidia/skills" gets
// the community level although "NVIDIA/skills" is listed.
constexpr std::string_view kTrustedRepos[] = {
    "openai/skills",
    "anthropics/skills",
    "huggingface/skills",
    "NVIDIA/skills",
};

Error invalid_identifier(std::string_view identifier) {
  return Error::make("invalid GitHub identifier " + go_quote(identifier) + ": expected owner/repo/path");
}

// Removes the unpack directory unless the bundle that names it is handed out.
class TempDirGuard {
 public:
  // Takes over a directory that already exists; an empty name means there is nothing to remove.
  explicit TempDirGuard(std::string dir) : dir_(std::move(dir)) {}
  // Not copyable, because two guards on one directory would remove it while the other still counts
  // on it.
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;
  ~TempDirGuard() {
    if (!dir_.empty()) (void)platform::remove_all(dir_);
  }
  const std::string& dir() const noexcept { return dir_; }
  // Leaves dir_ empty, which turns the destructor into a no-op. References obtained from dir() see
  // the empty string from then on.
  std::string release() { return std::exchange(dir_, std::string()); }

 private:
  std::string dir_;
};

// The comparison is exact, so "skill.md" does not count, and neither does a folder called
// "SKILL.md".
bool is_file_named(const filepath::DirEntry& entry, std::string_view name) {
  return !entry.is_dir() && entry.name == name;
}

// Any stat failure counts as absent, a denied permission included. A folder of that name counts as
// present.
bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Every file named exactly "SKILL.md" below `root`, in walk order; `first_only` stops at one.
std::vector<std::string> find_skill_md_paths(const std::string& root, bool first_only) {
  std::vector<std::string> found;
  (void)filepath::walk_dir(root, [&](const std::string& p, const filepath::DirEntry& entry,
                                     const std::optional<Error>& err) -> filepath::WalkAction {
    // Walk errors are passed over, so an unreadable spot shortens the result instead of failing
    // the search.
    if (err) return filepath::WalkAction::Continue;
    if (is_file_named(entry, kSkillMD)) {
      found.push_back(p);
      if (first_only) return filepath::WalkAction::SkipAll;
    }
    return filepath::WalkAction::Continue;
  });
  return found;
}

// The skill's supporting files: everything under `skill_dir` but the document, macOS litter,
// files over 1 MiB and nested skills (folders holding their own "SKILL.md").
std::map<std::string, std::string> collect_files(const std::string& skill_dir) {
  std::map<std::string, std::string> files;
  (void)filepath::walk_dir(skill_dir, [&](const std::string& p, const filepath::DirEntry& entry,
                                          const std::optional<Error>& err) -> filepath::WalkAction {
    // A folder that cannot be read is left out as a whole, a single file on its own; neither fails
    // the import.
    if (err) return entry.is_dir() ? filepath::WalkAction::SkipDir : filepath::WalkAction::Continue;
    if (entry.is_dir()) {
      // The starting folder holds a "SKILL.md" itself, so without the first test the walk would
      // end at once with no files.
      if (p != skill_dir && exists(filepath::join(p, kSkillMD))) return filepath::WalkAction::SkipDir;
      return filepath::WalkAction::Continue;
    }
    auto rel = filepath::rel(skill_dir, p);
    if (!rel || *rel == kSkillMD || is_macos_junk_path(*rel)) return filepath::WalkAction::Continue;
    // A file that cannot be read within the limit is dropped without an error.
    if (auto data = platform::read_file(p, kMaxSupportingFileBytes)) files.emplace(*rel, std::move(*data));
    return filepath::WalkAction::Continue;
  });
  return files;
}

}  // namespace

std::string trust_level_for_repo(std::string_view repo) {
  const bool trusted = std::find(std::begin(kTrustedRepos), std::end(kTrustedRepos), repo) !=
                       std::end(kTrustedRepos);
  return std::string(trusted ? kTrustTrusted : kTrustCommunity);
}

GitHubSource::GitHubSource(platform::http::Client client, GitHubSourceOptions options)
    : client_(std::move(client)), options_(std::move(options)) {}

GitHubSource new_github_source(platform::http::Client client, GitHubSourceOptions options) {
  return GitHubSource(std::move(client), std::move(options));
}

// Splits at the first two slashes and leaves the rest as the path: "acme/tools/skills/pdf" gives
// owner "acme", repo "tools" and path "skills/pdf". The path is stored as typed, not cleaned, and
// so appears in the bundle's identifier when the document lies directly in that folder.
Result<GitHubSource::Identifier> GitHubSource::parse_identifier(std::string_view identifier) {
  const std::size_t first = identifier.find('/');
  if (first == std::string_view::npos) return fail(invalid_identifier(identifier));
  const std::size_t second = identifier.find('/', first + 1);
  Identifier id;
  id.owner = std::string(identifier.substr(0, first));
  if (second == std::string_view::npos) {
    id.repo = std::string(identifier.substr(first + 1));
  } else {
    id.repo = std::string(identifier.substr(first + 1, second - first - 1));
    id.path = std::string(platform::trim_space(identifier.substr(second + 1)));
  }
  if (id.path.empty()) id.path = ".";
  // The path is read relative to the archive whatever its leading slashes, so it is checked
  // that way too: "/../x" climbs out just as "../x" does.
  std::string_view rel = id.path;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  // Cleaning resolves inner ".." parts first, so "a/../b" passes as "b" while "a/../../b" becomes
  // "../b" and is refused.
  const std::string cleaned = filepath::clean(rel);
  if (cleaned == ".." || cleaned.starts_with("../")) return fail(invalid_identifier(identifier));
  return id;
}

Result<SkillBundle> GitHubSource::fetch(const platform::Context& ctx, std::string_view identifier) const {
  auto id = parse_identifier(identifier);
  if (!id) return fail(id.error());
  // The reason for a failure on "main" is discarded. If "master" fails too, the caller reads only
  // about "master", even when "main" exists but holds no skill.
  auto bundle = fetch_ref(ctx, *id, "heads", "main");
  if (bundle) return bundle;
  bundle = fetch_ref(ctx, *id, "heads", "master");
  if (bundle) return bundle;
  return fail(wrap(bundle.error(), "download GitHub skill"));
}

Result<SkillBundle> GitHubSource::fetch_version(const platform::Context& ctx,
                                                std::string_view identifier,
                                                std::string_view version) const {
  auto id = parse_identifier(identifier);
  if (!id) return fail(id.error());
  if (version.empty()) return fetch(ctx, identifier);
  // The branch is tried first, so it wins when a branch and a tag share a name.
  auto branch = fetch_ref(ctx, *id, "heads", version);
  if (branch) return branch;
  auto tag = fetch_ref(ctx, *id, "tags", version);
  if (tag) return tag;
  // Both failures appear in the text, but only the tag's error is attached as a cause.
  return fail(Error::with_causes("download GitHub skill ref " + go_quote(version) + ": branch: " +
                                     branch.error().message() + "; tag: " + tag.error().message(),
                                 {tag.error()}));
}

Result<SkillBundle> GitHubSource::fetch_ref(const platform::Context& ctx, const Identifier& id,
                                            std::string_view kind, std::string_view ref) const {
  namespace http = platform::http;
  std::string_view host = options_.github_host;
  while (host.ends_with('/')) host.remove_suffix(1);
  // Each segment escaped on its own: a "?" or "#" in a name stays part of the path, while a
  // ref such as "release/1.x" keeps its slashes as GitHub expects.
  std::string ref_path;
  for (std::size_t pos = 0;;) {
    const std::size_t slash = ref.find('/', pos);
    // At the last segment slash is npos and the count becomes huge, which substr cuts to the end
    // of the string. For "release/1.x" the loop appends "release", "/" and then "1.x".
    ref_path += platform::url::path_escape(ref.substr(pos, slash - pos));
    if (slash == std::string_view::npos) break;
    ref_path += '/';
    pos = slash + 1;
  }
  http::Request req;
  req.method = "GET";
  req.url = fmt::format("{}/{}/{}/archive/refs/{}/{}.zip", host, platform::url::path_escape(id.owner),
                        platform::url::path_escape(id.repo), kind, ref_path);
  req.max_redirects = kMaxRedirects;
  // Only the validity of the URL matters here; a malformed host is reported as a request error
  // before anything is sent.
  if (auto u = platform::url::parse_url(req.url); !u) return fail(wrap(u.error(), "create request"));

  const std::uint64_t cap = options_.max_archive_bytes;
  int status = 0;
  bool got_head = false;
  bool too_large = false;
  std::string body;
  http::StreamHandlers handlers;
  // The handlers note why they stopped in status and too_large, which are examined after the
  // stream call returns. Returning false ends the transfer early.
  handlers.on_response = [&](const http::Response& head) {
    got_head = true;
    status = head.status;
    if (status != 200) return false;  // the body is not read, and the exchange is closed
    // Refuses an oversized archive before any of its body arrives. A missing or unreadable length
    // is let through, as the data handler counts the real bytes.
    if (auto declared = platform::parse_uint(head.headers.get("Content-Length"), 10);
        declared && *declared > cap) {
      too_large = true;
      return false;
    }
    return true;
  };
  handlers.on_data = [&](std::string_view chunk) {
    // The body never grows past the cap, so the subtraction cannot wrap; adding the chunk size to
    // the body size instead could overflow. An archive of exactly cap bytes is accepted.
    if (chunk.size() > cap - body.size()) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto resp = client_.stream(ctx, req, handlers);
  // Once a response head has been seen, the failure happened while reading the body, hence the two
  // different prefixes.
  if (!resp) return fail(wrap(resp.error(), got_head ? "read zip" : "download"));
  if (status != 200) {
    // Dropping the last letter makes "heads" into "head" and "tags" into "tag" for the message.
    return fail(fmt::format("GitHub returned status {} for {} {}", status, kind.substr(0, kind.size() - 1), ref));
  }
  if (too_large) return fail(fmt::format("read zip: GitHub archive exceeds {} byte limit", cap));
  return extract_skill(body, id);
}

Result<SkillBundle> GitHubSource::extract_skill(std::string_view zip, const Identifier& id) const {
  auto zr = archive::ZipReader::open(zip);
  if (!zr) return fail(wrap(zr.error(), "open zip"));
  const auto& entries = zr->entries();
  // Checked before the temporary directory is made, so an archive with too many entries writes
  // nothing to disk.
  if (entries.size() > options_.max_archive_files) return fail("GitHub archive has too many files");

  auto made = platform::make_temp_dir(options_.temp_dir, "tovrin-skill-*");
  if (!made) return fail(wrap(made.error(), "create temp dir"));
  // The guard starts right after the directory exists, so each return below removes it. The name
  // is cleaned because targets are later compared with it as a plain string prefix.
  TempDirGuard guard(filepath::clean(*made));
  const std::string& tmp = guard.dir();

  // GitHub puts the whole snapshot under one folder ("repo-ref/").
  std::string prefix;
  for (const auto& e : entries) {
    const std::string_view top = std::string_view(e.name).substr(0, e.name.find('/'));
    if (!top.empty()) {
      prefix = std::string(top) + "/";
      break;
    }
  }
  if (prefix.empty()) return fail("empty zip or unexpected structure");

  const auto over_budget = [&] {
    return fail(fmt::format("GitHub archive extraction exceeds {} byte limit", options_.max_extracted_bytes));
  };
  // Selects what gets written: entries below the top folder that are not directories. Folders are
  // created from the paths of their files, so an empty folder in the archive does not appear on
  // disk.
  const auto unpacked = [&](const archive::ZipEntry& e) {
    return e.kind != archive::EntryKind::Directory && e.name.size() > prefix.size() &&
           e.name.starts_with(prefix);
  };
  std::uint64_t declared = 0;
  for (const auto& e : entries) {
    if (!unpacked(e)) continue;
    // The running sum never exceeds the limit, so the subtraction cannot wrap. With a limit of 10
    // and 6 bytes declared so far, an entry of 4 passes and one of 5 is refused before any file is
    // written.
    if (e.size > options_.max_extracted_bytes - declared) return over_budget();
    declared += e.size;
  }

  constexpr std::size_t kBufferBytes = 256 << 10;
  auto buf = std::make_unique_for_overwrite<char[]>(kBufferBytes);
  // Remembers folders already made, to avoid a mkdir_all for each file in the same one.
  std::unordered_set<std::string> dirs{tmp};
  std::uint64_t written = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const archive::ZipEntry& e = entries[i];
    if (!unpacked(e)) continue;
    const std::string target = filepath::join(tmp, std::string_view(e.name).substr(prefix.size()));
    // An entry whose target falls outside the directory is skipped and the import goes on. The
    // slash matters: without it a sibling whose name merely begins with the same characters would
    // pass.
    if (!target.starts_with(tmp + "/")) continue;
    const std::string parent = filepath::dir(target);
    if (!dirs.contains(parent)) {
      if (auto s = platform::mkdir_all(parent, 0755); !s) return fail(wrap(s.error(), "create dir"));
      dirs.insert(parent);
    }
    auto in = zr->open_entry(i);
    if (!in) return fail(wrap(in.error(), "open zip entry"));
    // A repeated name truncates the earlier file, so the later entry wins. O_NOFOLLOW makes the
    // open fail if the target is a symbolic link. Permissions stored in the archive are not
    // applied.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(wrap(platform::path_error("open", target, errno), "create file"));
    platform::File out(fd, target);
    for (;;) {
      auto n = in->read(std::span<char>(buf.get(), kBufferBytes));
      if (!n) return fail(wrap(n.error(), "extract file"));
      if (*n == 0) break;
      written += *n;
      // Counts the bytes really produced, independently of the sizes that the entries declared
      // above.
      if (written > options_.max_extracted_bytes) return over_budget();
      if (auto w = out.write_all(std::string_view(buf.get(), *n)); !w)
        return fail(wrap(w.error(), "extract file"));
    }
    // The result is checked because a delayed write error may first show up at close.
    if (auto c = out.close(); !c) return fail(wrap(c.error(), "extract file"));
  }

  // Locate the skill.
  std::string path = id.path;
  std::string skill_dir = path == "." ? tmp : filepath::join(tmp, path);
  std::string doc_path = filepath::join(skill_dir, kSkillMD);
  const auto not_found = [&] { return fail("SKILL.md not found in " + id.owner + "/" + id.repo); };
  if (!exists(doc_path)) {
    // From the root, the one document anywhere; from a folder, the first one inside it.
    const bool root = path == ".";
    // From the root the whole tree is searched so that a second skill is noticed; inside a folder
    // the first hit is enough.
    const auto found = find_skill_md_paths(skill_dir, !root);
    if (found.empty()) return not_found();
    if (root && found.size() > 1) {
      return fail("multiple SKILL.md files found in " + id.owner + "/" + id.repo +
                  "; use a tree link to a skill directory or a blob link to SKILL.md");
    }
    doc_path = found.front();
    skill_dir = filepath::dir(doc_path);
    auto rel = filepath::rel(tmp, skill_dir);
    if (!rel) return fail(wrap(rel.error(), "resolve skill dir"));
    // The identifier then names the folder where the document was found: "acme/one" becomes
    // "acme/one/skills/pdf".
    path = *rel;
  }

  auto content = platform::read_file(doc_path, options_.max_extracted_bytes);
  if (!content) return fail(wrap(content.error(), "read SKILL.md"));
  auto doc = catalog::parse_document(*content);
  if (!doc) return fail(wrap(doc.error(), "parse SKILL.md"));

  SkillBundle bundle;
  bundle.meta.name = doc->manifest.name;
  bundle.meta.description = doc->manifest.description;
  bundle.meta.identifier = id.owner + "/" + id.repo + "/" + path;
  bundle.meta.source = std::string(kSourceGitHub);
  bundle.meta.trust_level = trust_level_for_repo(id.owner + "/" + id.repo);
  bundle.content = std::move(*content);
  bundle.files = collect_files(skill_dir);
  // Comes last, since tmp refers to the guard's string and is empty afterwards, and since an
  // earlier release would leave the directory behind on a failed return.
  bundle.temp_dir = guard.release();
  return bundle;
}

}  // namespace malvoss::skill::fetch
