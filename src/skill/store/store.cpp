/*
 * Stores skills as directories under one root, each holding a SKILL.md and optional supporting
 * files, and carries out the requests that change them. Each store operation trims the name and
 * passes prologue before it looks at the disk. Paths inside a skill are resolved by
 * resolve_inside, which refuses links, and file contents are written by atomic_write. Bad input
 * and I/O failures come back as errors, while outcomes a caller can react to, such as an existing
 * skill or an ambiguous patch, come back as a Result with success false and an error code.
 */
#include "skill/store/store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/logs/logs.hpp"
#include "malvoss/workspace_root.hpp"
#include "platform/fs/dirs.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/regex.hpp"
#include "platform/text/text.hpp"
#include "skill/catalog/catalog.hpp"
#include "skill/catalog/document.hpp"

namespace malvoss::skill::store {

namespace {

namespace json = platform::json;
namespace filepath = platform::filepath;
using platform::Error;
using platform::fail;
using platform::go_quote;
using platform::Status;

constexpr std::string_view kDocumentName = "SKILL.md";
constexpr std::string_view kMetadataName = ".skill-metadata";
// The metadata file is a small object; anything larger is not one the store wrote.
constexpr std::size_t kMaxMetadataBytes = 1 << 20;

std::string trimmed(std::string_view s) { return std::string(platform::trim_space(s)); }

// The JSON form of Result. success, action and name are written even when empty; the other four
// disappear when empty, so a success carries no error keys. encode fills this struct by position,
// so the order of the members must match the order used there.
struct ResultJson {
  bool success;
  std::string action;
  std::string name;
  std::string message;
  std::string path;
  std::string error;
  std::string error_code;
  static constexpr auto json_record() {
    using T = ResultJson;
    return json::record("Result", json::field("success", &T::success),
                        json::field("action", &T::action), json::field("name", &T::name),
                        json::field("message", &T::message, json::omitempty),
                        json::field("path", &T::path, json::omitempty),
                        json::field("error", &T::error, json::omitempty),
                        json::field("error_code", &T::error_code, json::omitempty));
  }
};

// Used for both writing and reading the metadata file, which keeps the key names the same on both
// sides.
struct SkillMetadataJson {
  std::string source;
  std::string skill_id;
  static constexpr auto json_record() {
    using T = SkillMetadataJson;
    return json::record("SkillMetadata", json::field("source", &T::source),
                        json::field("skill_id", &T::skill_id));
  }
};

Result done(std::string action, std::string name, std::string message, std::string path) {
  return Result{true, std::move(action), std::move(name), std::move(message), std::move(path), "", ""};
}

// Builds a refusal that travels as an ordinary value: the caller's Result holds a value, and
// success is false inside it. The code comes from the SkillError, the text from the call site.
Result refuse(std::string action, std::string name, std::string error, const SkillError& kind) {
  return Result{false, std::move(action), std::move(name), "", "", std::move(error),
                std::string(kind.code)};
}

// Expects a cleaned relative path, where climbing out can appear only at the front: "a/../../b"
// has become "../b" by then. "." is refused as well, since it names the root itself and not
// something in it. A name such as "..x" passes.
bool escapes(std::string_view rel) {
  return rel == "." || rel == ".." || rel.starts_with("../");
}

// The pattern makes a name a single path component: no slash, no upper case, no leading dot.
// "a.b_c-1" passes; "-a", "A" and ".x" do not. The ban on a leading dot also keeps skill names
// apart from the ".skill-install-" and ".skill-backup-" folders that install puts in the same
// root.
Status validate_name(const std::string& name) {
  static const platform::Regex kNamePattern =
      platform::Regex::must_compile("^[a-z0-9][a-z0-9._-]*$");
  constexpr std::string_view label = "skill name";
  if (name.empty()) return fail(fmt::format("{} is required", label));
  if (name.size() > kMaxNameLength)
    return fail(fmt::format("{} exceeds {} characters", label, kMaxNameLength));
  // The length was checked before this, so the quoted name in the message is never longer than the
  // limit.
  if (!kNamePattern.match(name))
    return fail(fmt::format("invalid {} {}: use lowercase letters, numbers, hyphens, dots, and "
                            "underscores; must start with a letter or digit",
                            label, go_quote(name)));
  if (name == kReservedName)
    return fail(fmt::format("invalid {} {}: name is reserved by the Worker", label, go_quote(name)));
  return {};
}

// Accepts a document only when it has frontmatter with the expected name, a description, and text
// after it. The limits compare size(), which counts bytes. The checks stop at the first failure,
// so one problem is reported at a time.
Status validate_skill_document(std::string_view content, std::string_view expected_name) {
  if (platform::trim_space(content).empty()) return fail("SKILL.md content cannot be empty");
  if (content.size() > kMaxSkillContentChars)
    return fail(fmt::format("SKILL.md exceeds {} characters", kMaxSkillContentChars));
  auto doc = catalog::parse_document(content);
  if (!doc) return fail(platform::wrap(doc.error(), "parse SKILL.md frontmatter"));
  const std::string_view front_name = platform::trim_space(doc->manifest.name);
  if (front_name.empty()) return fail("frontmatter must include name");
  // The comparison is exact after trimming, so "Foo" does not match "foo". This ties the document
  // to the name the request used and keeps a patch or an edit from renaming a skill.
  if (front_name != expected_name)
    return fail(fmt::format("frontmatter name {} must match skill name {}", go_quote(front_name),
                            go_quote(expected_name)));
  if (platform::trim_space(doc->manifest.description).empty())
    return fail("frontmatter must include description");
  if (doc->manifest.description.size() > kMaxDescriptionLength)
    return fail(fmt::format("description exceeds {} characters", kMaxDescriptionLength));
  if (platform::trim_space(doc->body).empty())
    return fail("SKILL.md must have content after frontmatter");
  return {};
}

// Judges the path by its text alone and does not touch the disk. Links and existing components are
// left to resolve_inside, which the callers run afterwards.
Status validate_supporting_file_path(std::string_view raw) {
  const std::string_view p = platform::trim_space(raw);
  if (p.empty()) return fail("file_path is required");
  // System calls end a path at the first NUL, so without this check the path opened could be
  // shorter than the path examined.
  if (p.find('\0') != std::string_view::npos) return fail("file_path contains a null byte");
  if (p.find('\\') != std::string_view::npos) return fail("file_path must use forward slashes");
  if (filepath::is_abs(p)) return fail("absolute file_path is not allowed");
  // Cleaning comes before the checks below, so they see the path with its dots resolved: "a/../b"
  // becomes "b" and passes, "a/../../b" becomes "../b" and is refused.
  const std::string cleaned = filepath::clean(p);
  if (escapes(cleaned)) return fail("path traversal is not allowed");
  // Ignores case, so "skill.md" is refused like "./SKILL.md". Changes to the document must go
  // through patch or edit, which validate the whole text. A SKILL.md in a subfolder, such as
  // "docs/SKILL.md", is allowed.
  if (platform::equal_fold(cleaned, kDocumentName))
    return fail(fmt::format("{} must be changed with patch or edit", kDocumentName));
  // Compares each component as a whole: "docs/.git/config" is refused at its second part, while
  // ".gitignore" passes. For the last part slash is npos, and substr then takes all that is left.
  for (std::string_view rest = cleaned;;) {
    const std::size_t slash = rest.find('/');
    if (platform::equal_fold(rest.substr(0, slash), ".git"))
      return fail("file_path cannot access Git internals");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

Status validate_supporting_file_content(std::string_view file_path, std::string_view content) {
  if (content.size() > kMaxSupportingFileBytes)
    return fail(fmt::format("{} exceeds {} characters", file_path, kMaxSupportingFileBytes));
  return {};
}

// lstat looks at the entry itself, so a link to a directory is recognised as a link and refused
// with its own message. A missing directory is an error too.
Status validate_skill_directory(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return fail(platform::wrap(platform::path_error("lstat", dir, errno), "inspect skill directory"));
  if (S_ISLNK(st.st_mode)) return fail("skill directory must not be a symbolic link");
  if (!S_ISDIR(st.st_mode)) return fail("skill path is not a directory");
  return {};
}

// `rel` joined to `root`, refused when it leaves the root lexically or when any existing
// component on the way is a link; missing trailing components are left for the writer.
platform::Result<std::string> resolve_inside(std::string_view root, std::string_view rel) {
  const std::string clean_root = filepath::clean(root);
  const std::string target = filepath::join(clean_root, filepath::clean(rel));
  // The target is turned back into a path relative to the root, so the test covers the joined
  // result and not just the input. With root "/s/a" and rel "x/../y" the target is "/s/a/y" and
  // inside is "y".
  auto inside = filepath::rel(clean_root, target);
  if (!inside) return fail(platform::wrap(inside.error(), "resolve target path"));
  if (escapes(*inside)) return fail("target path escapes skill directory");
  // The walk below looks at components under the root, so the root itself has to be checked here.
  if (auto s = validate_skill_directory(clean_root); !s) return fail(s.error());

  std::string so_far = clean_root;
  // Grows the path by one component per turn. For "docs/a.md" it examines root/docs and then
  // root/docs/a.md.
  for (std::string_view rest = *inside;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    so_far = filepath::join(so_far, part);
    struct stat st {};
    if (::lstat(so_far.c_str(), &st) != 0) {
      // errno is saved at once, because later calls may overwrite it.
      const int err = errno;
      // Below a missing component nothing exists, so no link can follow and the walk may end.
      // Other errors, such as a denied permission, leave the question open and are returned.
      if (err == ENOENT) break;
      return fail(platform::wrap(platform::path_error("lstat", so_far, err),
                                 "inspect skill path " + so_far));
    }
    // Applies to the last component as well; otherwise patch could read a file outside the skill
    // through a link.
    if (S_ISLNK(st.st_mode))
      return fail(fmt::format("skill path {} contains a symbolic link", go_quote(rel)));
    // Components in the middle must be directories. The last may be of another kind, since it is
    // the entry the caller wants to read, replace or remove.
    if (!last && !S_ISDIR(st.st_mode))
      return fail(fmt::format("skill path component {} is not a directory", go_quote(part)));
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  return target;
}

// Creates the parent directories, then replaces the file through a flushed temporary file of
// mode 0600, which the file keeps.
Status atomic_write(const std::string& path, std::string_view content) {
  if (auto made = platform::mkdir_all(filepath::dir(path), 0755); !made)
    return fail(platform::wrap(made.error(), "create parent dir"));
  // Filled in by the write to tell which stage failed; it serves only to pick the wording of the
  // error.
  platform::AtomicWriteStep step{};
  auto written = platform::write_file_atomic(path, content, 0600, true, &step);
  if (written) return {};
  // Also the text for a step the switch does not name.
  std::string_view what = "replace file";
  switch (step) {
    case platform::AtomicWriteStep::CreateTemp: what = "create temp file"; break;
    case platform::AtomicWriteStep::Write:
    case platform::AtomicWriteStep::Chmod: what = "write temp file"; break;
    case platform::AtomicWriteStep::Sync: what = "sync temp file"; break;
    case platform::AtomicWriteStep::Close: what = "close temp file"; break;
    case platform::AtomicWriteStep::Rename:
    case platform::AtomicWriteStep::SyncDir: what = "replace file"; break;
  }
  return fail(platform::wrap(written.error(), what));
}

// Removes `dir` and its ancestors while they are empty, never `root` itself.
void remove_empty_parents(const std::string& root, std::string dir) {
  // Climbs one level per turn. With root "/r/s" and dir "/r/s/a/b" it removes b, then a if that is
  // now empty, and stops at "/r/s". Errors end the climb silently, because the removal the caller
  // asked for has already succeeded.
  while (dir != root) {
    auto rel = filepath::rel(root, dir);
    // Stops the climb if dir lies outside the root, or is the root written differently, in which
    // case the relative path is ".".
    if (!rel || escapes(*rel)) return;
    auto entries = filepath::read_dir(dir);
    if (!entries || !entries->empty()) return;
    if (!platform::remove_path(dir)) return;
    dir = filepath::dir(dir);
  }
}

Status write_skill_metadata(const std::string& dir, const std::string& source,
                            const std::string& skill_id) {
  auto text = json::encode(SkillMetadataJson{source, skill_id});
  if (!text) return fail(text.error());
  return atomic_write(filepath::join(dir, kMetadataName), *text);
}

// Counts matches that do not overlap: "aa" occurs once in "aaa". replace_occurrences advances the
// same way, so the count patch reports equals the replacements made. The needle must not be empty,
// or the search would stay at the same position for ever; patch refuses a blank old_text before
// calling.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

// Replaces the first match or all of them. The search continues behind the old text in the input,
// so inserted text is not searched again and replacing "a" with "aa" comes to an end.
std::string replace_occurrences(std::string_view text, std::string_view old_text,
                                std::string_view new_text, bool all) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  // For "a-a" with "a" to "b": the match at 0 appends "b" and sets from to 1, the match at 2
  // appends "-" and "b" and sets from to 3, and the tail is empty, giving "b-b".
  for (std::size_t at = text.find(old_text); at != std::string_view::npos;
       at = text.find(old_text, from)) {
    out.append(text.substr(from, at - from)).append(new_text);
    from = at + old_text.size();
    if (!all) break;
  }
  out.append(text.substr(from));
  return out;
}

// Removes a directory tree when the scope ends; release() once it has been moved away.
class TreeGuard {
 public:
  explicit TreeGuard(std::string path) : path_(std::move(path)) {}
  // One guard owns one path; a copy would remove the tree when the first of the two went out of
  // scope.
  TreeGuard(const TreeGuard&) = delete;
  TreeGuard& operator=(const TreeGuard&) = delete;
  ~TreeGuard() {
    // The result is dropped because a destructor has no caller to report to. After a successful
    // install the path has been renamed away, so the finished skill is not affected.
    if (!path_.empty()) (void)platform::remove_all(path_);
  }

 private:
  std::string path_;
};

}  // namespace

platform::Result<std::string> encode(const Result& r) {
  return json::encode(ResultJson{r.success, r.action, r.name, r.message, r.path, r.error,
                                 r.error_code});
}

platform::Result<std::string> default_skill_root() {
  return workspace_root::join_workspace({".tovrin", "skills"});
}

// A blank root selects the workspace default. The path is made absolute here, so a later change of
// the working directory does not move the store. The directory is not created at this point;
// create and install do that when they need it.
platform::Result<SkillStore> new_skill_store(std::string_view root) {
  std::string dir = trimmed(root);
  if (dir.empty()) {
    auto def = default_skill_root();
    if (!def) return fail(def.error());
    dir = *std::move(def);
  }
  auto abs = filepath::abs(dir);
  if (!abs) return fail(platform::wrap(abs.error(), "resolve skill root"));
  return SkillStore(*std::move(abs));
}

// A missing or malformed file is returned as an error and not as empty metadata, so callers must
// expect it for skills made by create or installed without source and id.
platform::Result<SkillMetadata> read_skill_metadata(std::string_view skill_dir) {
  auto text = platform::read_file(filepath::join(skill_dir, kMetadataName), kMaxMetadataBytes);
  if (!text) return fail(text.error());
  auto meta = json::decode<SkillMetadataJson>(*text);
  if (!meta) return fail(meta.error());
  return SkillMetadata{std::move(meta->source), std::move(meta->skill_id)};
}

// The common gate of the store's operations: cancellation first, then the store itself, then its
// root, then the name. It expects the name already trimmed, since the pattern refuses spaces.
Status SkillStore::prologue(const platform::Context& ctx, const std::string& name) const {
  if (auto err = ctx.err()) return fail(*err);
  if (!valid_) return fail("skill store is nil");
  if (platform::trim_space(root_).empty()) return fail("skill root is required");
  return validate_name(name);
}

// Matches directory names without regard to case, so a request for "foo" finds a folder "Foo". The
// returned Skill carries the name and path as they are on disk, and callers should use that path
// instead of joining the requested name to the root.
platform::Result<Skill> SkillStore::find_skill(const std::string& name) const {
  std::optional<Skill> found;
  auto walked = catalog::walk_skill_dirs(root_, [&](const std::string& dir, const std::string&) -> Status {
    if (!platform::equal_fold(dir, name)) return {};
    found = Skill{dir, filepath::join(root_, dir)};
    // The stop error is how the visitor ends the walk early.
    return fail(catalog::ErrStopWalk);
  });
  // A hit is examined before the walk's status, so the deliberate stop is not mistaken for a
  // failure.
  if (found) return *std::move(found);
  // A root that does not exist yet simply holds no skills, so it leads to the plain "not found"
  // error below.
  if (!walked && !walked.error().is(platform::ErrNotExist))
    return fail(platform::wrap(walked.error(), "find skill " + go_quote(name)));
  return fail("skill " + go_quote(name) + " not found");
}

platform::Result<Skill> SkillStore::find(const platform::Context& ctx, std::string_view name) const {
  const std::string n = trimmed(name);
  if (auto s = prologue(ctx, n); !s) return fail(s.error());
  return find_skill(n);
}

platform::Result<Result> SkillStore::create(const platform::Context& ctx,
                                            const CreateRequest& req) const {
  const std::string name = trimmed(req.name);
  if (auto s = prologue(ctx, name); !s) return fail(s.error());
  // Trimmed once up front, so the text that is validated is the text that is written, without
  // leading or trailing blank lines.
  const std::string content = trimmed(req.content);
  if (auto s = validate_skill_document(content, name); !s) return fail(s.error());
  // Has to come before the directory is made: mkdir_all accepts a folder that is already there,
  // and the write after it would replace that skill's SKILL.md.
  if (auto existing = find_skill(name)) {
    return refuse("create", name,
                  fmt::format("skill {} already exists at {}", go_quote(name), existing->path),
                  ErrSkillExists);
  }
  const std::string dir = filepath::join(root_, name);
  if (auto made = platform::mkdir_all(dir, 0755); !made)
    return fail(platform::wrap(made.error(), "create skill dir"));
  if (auto s = atomic_write(filepath::join(dir, kDocumentName), content); !s) return fail(s.error());
  return done("create", name, fmt::format("Skill {} created.", go_quote(name)), dir);
}

// Builds the complete skill in a temporary folder and then renames it into place, so a failure
// while writing files leaves an installed version as it was. With force the old version is moved
// aside first and restored if the final move fails.
platform::Result<Result> SkillStore::install(const platform::Context& ctx,
                                             const InstallRequest& req) const {
  const std::string name = trimmed(req.name);
  if (auto s = prologue(ctx, name); !s) return fail(s.error());
  const std::string content = trimmed(req.content);
  if (auto s = validate_skill_document(content, name); !s) return fail(s.error());
  // Every file is checked before the first write, so a bad path in the last entry does not leave a
  // half-built folder.
  for (const auto& [rel, data] : req.files) {
    if (auto s = validate_supporting_file_path(rel); !s)
      return fail(platform::wrap(s.error(), "file " + go_quote(rel)));
    if (auto s = validate_supporting_file_content(rel, data); !s) return fail(s.error());
  }
  // With force an existing skill does not stop the install. Refusals and successes here report the
  // action "create", not "install".
  if (auto existing = find_skill(name); existing && !req.force) {
    return refuse("create", name,
                  fmt::format("skill {} already exists at {}", go_quote(name), existing->path),
                  ErrSkillExists);
  }
  // The temporary folder is made inside the root, so the root must exist first.
  if (auto made = platform::mkdir_all(root_, 0755); !made)
    return fail(platform::wrap(made.error(), "ensure skill root"));

  // Staging in the root puts the folder next to its final place, so the move is a rename within
  // one directory and not a copy across file systems.
  auto staging = platform::make_temp_dir(root_, ".skill-install-*");
  if (!staging) return fail(platform::wrap(staging.error(), "create temp dir"));
  const TreeGuard staged(*staging);  // gone by the move on success; removed on any other way out
  if (auto s = atomic_write(filepath::join(*staging, kDocumentName), content); !s)
    return fail(platform::wrap(s.error(), "stage SKILL.md"));
  for (const auto& [rel, data] : req.files) {
    // Resolved against the staged tree as it stands at this moment, so entries can clash with each
    // other: once "a" is staged as a file, "a/b" is refused because "a" is not a directory.
    auto target = resolve_inside(*staging, rel);
    if (!target) return fail(platform::wrap(target.error(), "resolve " + go_quote(rel)));
    if (auto s = atomic_write(*target, data); !s)
      return fail(platform::wrap(s.error(), "stage " + go_quote(rel)));
  }

  const std::string final_dir = filepath::join(root_, name);
  // Stays empty unless an old version was really moved aside. The rollback and the final cleanup
  // both rely on that.
  std::string backup;
  if (req.force) {
    auto made = platform::make_temp_dir(root_, ".skill-backup-" + name + "-*");
    if (!made) return fail(platform::wrap(made.error(), "create backup path"));
    // Only the unique name is wanted: the old skill is moved there.
    if (auto s = platform::remove_path(*made); !s)
      return fail(platform::wrap(s.error(), "prepare backup path"));
    // With force but no installed version the rename reports that nothing exists, which is
    // accepted, and the install goes on as a first one.
    if (auto moved = platform::rename_path(final_dir, *made); moved) {
      backup = *made;
    } else if (!moved.error().is(platform::ErrNotExist)) {
      return fail(platform::wrap(moved.error(), "backup existing skill"));
    }
  }
  if (auto moved = platform::rename_path(*staging, final_dir); !moved) {
    // Puts the old version back. Its result is ignored so that the caller gets the error of the
    // move that started the trouble.
    if (!backup.empty()) (void)platform::rename_path(backup, final_dir);
    return fail(platform::wrap(moved.error(), "move skill to final location"));
  }
  // The old version is deleted only after the new one is in place, because until then it is needed
  // for the rollback.
  if (!backup.empty()) (void)platform::remove_all(backup);

  // Written when at least one of the two values is given. The skill is already in place by now, so
  // a failure is logged and the install still counts as done.
  if (!req.source.empty() || !req.skill_id.empty()) {
    if (auto s = write_skill_metadata(final_dir, req.source, req.skill_id); !s)
      core::logs::warn_contextf(ctx, "write .skill-metadata for {}: {}", name, s.error().message());
  }
  return done("create", name, fmt::format("Skill {} installed.", go_quote(name)), final_dir);
}

platform::Result<Result> SkillStore::patch(const platform::Context& ctx,
                                           const PatchRequest& req) const {
  const std::string name = trimmed(req.name);
  if (auto s = prologue(ctx, name); !s) return fail(s.error());
  // Only the test for blankness trims; the search uses old_text as given, with its spaces and line
  // breaks. This check also gives count_occurrences the non-empty needle it needs.
  if (platform::trim_space(req.old_text).empty()) return fail("old_text is required for patch");
  auto skill = find_skill(name);
  if (!skill) return refuse("patch", name, skill.error().message(), ErrSkillNotFound);
  // Resolved even when another file is to be patched, so a skill whose directory or SKILL.md is a
  // link is refused in either case.
  auto document = resolve_inside(skill->path, kDocumentName);
  if (!document) return fail(document.error());

  const std::string_view wanted = platform::trim_space(req.file_path);
  // An empty file_path means the document. So does another spelling, such as "./skill.md", and the
  // target is then the SKILL.md path resolved above, not the spelling in the request.
  const bool is_document =
      wanted.empty() || platform::equal_fold(filepath::clean(wanted), kDocumentName);
  std::string target = *document;
  if (!is_document) {
    if (auto s = validate_supporting_file_path(req.file_path); !s) return fail(s.error());
    auto resolved = resolve_inside(skill->path, req.file_path);
    if (!resolved) return fail(resolved.error());
    target = *std::move(resolved);
  }

  // The read itself sets no size limit; the size rules are applied to the patched text below.
  auto text = platform::read_file(target, std::numeric_limits<std::size_t>::max());
  if (!text) return fail(platform::wrap(text.error(), "read target file " + target));
  const std::size_t matches = count_occurrences(*text, req.old_text);
  if (matches == 0) return refuse("patch", name, "old_text was not found", ErrPatchNoMatch);
  // Several matches need replace_all, since the store cannot tell which one was meant. After this
  // line there is either one match or all are to be replaced, so matches is also the number of
  // replacements reported.
  if (matches > 1 && !req.replace_all) {
    return refuse("patch", name,
                  "old_text matched multiple locations; pass replace_all=true or provide a more "
                  "unique old_text",
                  ErrPatchAmbiguous);
  }
  const std::string patched = replace_occurrences(*text, req.old_text, req.new_text, req.replace_all);
  if (is_document) {
    // The whole patched document is validated before writing, so a patch that drops the
    // description or changes the name leaves the file untouched. This comes back as a refusal,
    // while an oversized supporting file is an error.
    if (auto s = validate_skill_document(patched, name); !s)
      return refuse("patch", name, "patch would break SKILL.md: " + s.error().message(),
                    ErrDocumentInvalid);
  } else if (auto s = validate_supporting_file_content(req.file_path, patched); !s) {
    return fail(s.error());
  }
  if (auto s = atomic_write(target, patched); !s) return fail(s.error());
  return done("patch", name,
              fmt::format("Patched skill {} with {} replacement(s).", go_quote(name), matches),
              target);
}

// Replaces the whole SKILL.md of an existing skill and leaves its supporting files alone. The
// document is validated before the skill is looked up, so a bad document is reported even when the
// skill does not exist. The result carries the skill's directory, not the file.
platform::Result<Result> SkillStore::edit(const platform::Context& ctx, const EditRequest& req) const {
  const std::string name = trimmed(req.name);
  if (auto s = prologue(ctx, name); !s) return fail(s.error());
  const std::string content = trimmed(req.content);
  if (auto s = validate_skill_document(content, name); !s) return fail(s.error());
  auto skill = find_skill(name);
  if (!skill) return refuse("edit", name, skill.error().message(), ErrSkillNotFound);
  auto document = resolve_inside(skill->path, kDocumentName);
  if (!document) return fail(document.error());
  if (auto s = atomic_write(*document, content); !s) return fail(s.error());
  return done("edit", name, fmt::format("Skill {} updated.", go_quote(name)), skill->path);
}

// Creates or replaces one supporting file; atomic_write makes the folders on the way. Path and
// size are checked before the lookup, and empty content is allowed and gives an empty file.
platform::Result<Result> SkillStore::write_file(const platform::Context& ctx,
                                                const WriteFileRequest& req) const {
  const std::string name = trimmed(req.name);
  if (auto s = prologue(ctx, name); !s) return fail(s.error());
  if (auto s = validate_supporting_file_path(req.file_path); !s) return fail(s.error());
  if (auto s = validate_supporting_file_content(req.file_path, req.file_content); !s)
    return fail(s.error());
  auto skill = find_skill(name);
  if (!skill) return refuse("write_file", name, skill.error().message(), ErrSkillNotFound);
  // The text check above cannot see links, so the path is resolved again on disk below the skill's
  // real directory.
  auto target = resolve_inside(skill->path, req.file_path);
  if (!target) return fail(target.error());
  if (auto s = atomic_write(*target, req.file_content); !s) return fail(s.error());
  return done("write_file", name,
              fmt::format("File {} written to skill {}.", go_quote(req.file_path), go_quote(name)),
              *target);
}

platform::Result<Result> SkillStore::remove_file(const platform::Context& ctx,
                                                 const RemoveFileRequest& req) const {
  const std::string name = trimmed(req.name);
  if (auto s = prologue(ctx, name); !s) return fail(s.error());
  if (auto s = validate_supporting_file_path(req.file_path); !s) return fail(s.error());
  auto skill = find_skill(name);
  if (!skill) return refuse("remove_file", name, skill.error().message(), ErrSkillNotFound);
  auto target = resolve_inside(skill->path, req.file_path);
  if (!target) return fail(target.error());
  if (auto removed = platform::remove_path(*target); !removed) {
    // A file that is not there is a refusal the caller can react to; other failures of the removal
    // are returned as errors.
    if (removed.error().is(platform::ErrNotExist))
      return refuse("remove_file", name, "file " + go_quote(req.file_path) + " not found",
                    ErrPathInvalid);
    return fail(platform::wrap(removed.error(), "remove skill file"));
  }
  // Runs after the file is gone, since its folder can be empty only then. The skill's own
  // directory is the limit and stays.
  remove_empty_parents(skill->path, filepath::dir(*target));
  return done("remove_file", name,
              fmt::format("File {} removed from skill {}.", go_quote(req.file_path), go_quote(name)),
              *target);
}

// Removes the skill's directory with everything in it, using the path found on disk, so a folder
// "Foo" is deleted on a request for "foo".
platform::Result<Result> SkillStore::delete_skill(const platform::Context& ctx,
                                                  const DeleteRequest& req) const {
  const std::string name = trimmed(req.name);
  if (auto s = prologue(ctx, name); !s) return fail(s.error());
  auto skill = find_skill(name);
  if (!skill) return refuse("delete", name, skill.error().message(), ErrSkillNotFound);
  // Repeats the link check directly on the directory, as this operation does not go through
  // resolve_inside. A linked skill folder is refused instead of being removed.
  if (auto s = validate_skill_directory(skill->path); !s) return fail(s.error());
  if (auto s = platform::remove_all(skill->path); !s)
    return fail(platform::wrap(s.error(), "delete skill dir"));
  return done("delete", name,
              fmt::format("Local Skill {} deleted; the Server Skill was not deleted and a committed "
                          "baseline is restored after successful Run post-processing.",
                          go_quote(name)),
              skill->path);
}

}  // namespace malvoss::skill::store
