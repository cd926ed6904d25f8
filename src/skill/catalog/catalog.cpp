/*
 * Finds skills below one root directory and reads their documents and files. list walks the root
 * and turns each readable document into a summary. get first tries the directory with the
 * requested name, then walks the root for one that differs in letter case. read_file and
 * list_files begin with get, so a skill that get refuses gives them nothing to read. The free
 * functions do the same on a catalog over the default root, and walk_dirs is the directory walk
 * shared by list, get and outside callers.
 */
#include "skill/catalog/catalog.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include "malvoss/workspace_root.hpp"
#include "platform/fs/dirs.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/text.hpp"

namespace malvoss::skill::catalog {

namespace {

namespace json = platform::json;
namespace filepath = platform::filepath;
using platform::Error;
using platform::fail;
using platform::go_quote;
using platform::Result;
using platform::Status;

constexpr std::string_view kDocumentName = "SKILL.md";
constexpr std::string_view kMetadataName = ".skill-metadata";
// The metadata file is a small object; anything larger is not one the store wrote.
constexpr std::size_t kMaxMetadataBytes = 1 << 20;

Error not_initialized() { return Error::make("skill catalog is not initialized"); }

// The message serves as the error's text and as part of its payload, so it is copied into the
// payload instead of moved.
Error not_found(std::string_view name) {
  std::string msg = "skill " + go_quote(name) + " not found";
  return Error::with_payload(msg, ErrSkillNotFound{std::string(name), msg});
}

// An empty manifest name means that the document gave none, which needs its own wording. The
// message must be complete before the name and path are moved into the payload.
Error mismatch(std::string_view requested, std::string manifest_name, std::string path) {
  std::string msg =
      manifest_name.empty()
          ? "Skill " + go_quote(requested) + " found at path " + path +
                " but its manifest name does not match."
          : "Skill " + go_quote(requested) + " found at path " + path +
                " but its manifest name is " + go_quote(manifest_name) + ".";
  return Error::with_payload(
      std::move(msg), ErrSkillManifestMismatch{std::string(requested), std::move(manifest_name),
                                               std::move(path)});
}

// On Linux paths already use forward slashes; kept as one place that says so.
std::string to_slash(std::string p) { return p; }

struct SkillMetadata {
  std::string source;
  std::string skill_id;
  // Ties the JSON keys to the members they fill when the file is decoded.
  static constexpr auto json_record() {
    using T = SkillMetadata;
    return json::record("SkillMetadata", json::field("source", &T::source),
                        json::field("skill_id", &T::skill_id));
  }
};

// ".skill-metadata" of a skill directory, trimmed; nothing when missing or malformed.
SkillMetadata read_metadata(const std::string& dir) {
  auto text = platform::read_file(platform::path::join(dir, kMetadataName), kMaxMetadataBytes);
  // Failures here and below give empty fields, which make_entry takes as "no override". A broken
  // metadata file therefore never hides a skill or fails a listing.
  if (!text) return {};
  auto meta = json::decode<SkillMetadata>(*text);
  if (!meta) return {};
  return {std::string(platform::trim_space(meta->source)),
          std::string(platform::trim_space(meta->skill_id))};
}

// Sets no practical size limit, unlike the metadata file above.
Result<std::string> read_whole(const std::string& path) {
  return platform::read_file(path, std::numeric_limits<std::size_t>::max());
}

// Treats an unreadable and an unparsable document alike. list does not use it, because it has to
// report a parse error.
std::optional<Document> load_document(const std::string& path) {
  auto text = read_whole(path);
  if (!text) return std::nullopt;
  auto doc = parse_document(*text);
  if (!doc) return std::nullopt;
  return *std::move(doc);
}

// Expects a manifest that has already been normalized, since it takes the manifest as it is. `dir`
// is the directory's name below `root`, not a full path.
Entry make_entry(Document doc, const std::string& root, const std::string& dir) {
  Entry e;
  e.manifest = std::move(doc.manifest);
  e.body = std::move(doc.body);
  e.dir = dir;
  e.path = std::string(kDocumentName);
  e.absolute_dir = to_slash(platform::path::join(root, dir));
  const SkillMetadata meta = read_metadata(e.absolute_dir);
  // The stored source wins over the document's, but only when it is not blank.
  if (!meta.source.empty()) e.manifest.metadata.source = meta.source;
  e.stored_skill_id = meta.skill_id;
  return e;
}

// Keeps a requested name from acting as a path when get joins it to the root: "..", "a/b" and
// "a\b" are all turned away.
bool is_single_element(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

// Loads the skill in directory `dir` for the requested name: the entry when the manifest's
// name agrees without regard to case, a mismatch error when it does not, nothing when the
// document cannot be read or parsed.
std::optional<Result<Entry>> load_named(const std::string& root, const std::string& dir,
                                        std::string_view requested) {
  const std::string doc_path = platform::path::join(root, dir, kDocumentName);
  auto doc = load_document(doc_path);
  if (!doc) return std::nullopt;
  // Copied before normalize, which may change the name, because the mismatch error must show what
  // the document itself says.
  std::string written_name = doc->manifest.name;
  doc->manifest.normalize(dir);
  // A request for "REPORT" accepts a manifest named "report"; one named "summary" gives the
  // mismatch error.
  if (!platform::equal_fold(doc->manifest.name, requested))
    return Result<Entry>(fail(mismatch(requested, std::move(written_name), to_slash(doc_path))));
  return Result<Entry>(make_entry(*std::move(doc), root, dir));
}

// The skill directory with links resolved, for the checks that follow links.
Result<std::string> resolved_skill_dir(const std::string& root, const Entry& e,
                                       std::string_view name) {
  // The skill directory may itself be a link. Resolving it first lets the walk start in the real
  // directory and gives the relative paths the same base.
  auto real = filepath::eval_symlinks(platform::path::join(root, e.dir));
  if (!real) return fail(platform::wrap(real.error(), "resolve skill directory " + std::string(name)));
  return real;
}

// The skill directories of `root` in name order. Without `check_doc` the visitor also gets
// directories without a "SKILL.md" and tells them apart by reading it (one lookup less).
Status walk_dirs(std::string_view root, bool check_doc, const SkillDirVisitor& visit) {
  const std::string r(root);
  auto entries = filepath::read_dir(r);
  if (!entries) return fail(platform::wrap(entries.error(), "read skill root directory " + r));
  for (const auto& e : *entries) {
    struct stat st {};
    // The entry's own type settles plain directories and files; links are followed.
    if (e.type != filepath::FileType::Directory) {
      // Some file systems do not report an entry's type, so an unknown one is settled by stat, as
      // a link is. A dangling link fails there and is skipped.
      if (e.type != filepath::FileType::Symlink && e.type != filepath::FileType::Unknown) continue;
      if (::stat(e.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    }
    const std::string doc = platform::path::join(e.path, kDocumentName);
    // Tests only that something of that name exists; whether it can be read and parsed is left to
    // the visitor.
    if (check_doc && ::stat(doc.c_str(), &st) != 0) continue;
    if (auto s = visit(e.name, doc); !s) {
      // The sentinel becomes success here, so callers never see it as an error.
      if (s.error().is(ErrStopWalk)) return {};
      return s;
    }
  }
  return {};
}

}  // namespace

Summary Entry::summary() const {
  Summary s;
  s.skill_id = stored_skill_id;
  s.name = manifest.name;
  s.description = manifest.description;
  s.version = manifest.version;
  s.category = manifest.metadata.category;
  s.tags = manifest.metadata.tags;
  s.always = manifest.metadata.always;
  s.requires_tools = manifest.metadata.requires_tools;
  // This default and the next exist only in the summary; the entry's manifest keeps its empty
  // values.
  s.source = manifest.metadata.source.empty() ? "local" : manifest.metadata.source;
  s.trust = manifest.metadata.trust.empty() ? "trusted" : manifest.metadata.trust;
  return s;
}

Result<Catalog> new_catalog(std::string_view root) {
  const std::string_view trimmed = platform::trim_space(root);
  if (trimmed.empty()) return fail("skill root is required");
  // An absolute path keeps the catalog on the same directory if the process later changes its
  // working directory.
  auto abs = filepath::abs(trimmed);
  if (!abs) return fail(platform::wrap(abs.error(), "resolve skill root"));
  return Catalog(*std::move(abs));
}

Result<Catalog> new_catalog_from_default() {
  auto dir = workspace_root::join_workspace({".tovrin", "skills"});
  if (!dir) return fail(platform::wrap(dir.error(), "resolve skill directory"));
  return new_catalog(*dir);
}

Status walk_skill_dirs(std::string_view root, const SkillDirVisitor& visit) {
  return walk_dirs(root, true, visit);
}

Result<std::vector<Summary>> Catalog::list() const {
  if (root_.empty()) return fail(not_initialized());
  // Lets a root that does not exist yet list as empty. get leaves such a root missing and reports
  // "not found".
  if (auto made = platform::mkdir_all(root_, 0755); !made)
    return fail(platform::wrap(made.error(), "create skill directory " + root_));

  std::vector<Summary> out;
  std::unordered_set<std::string> names;
  // A document that is missing or cannot be read leaves its directory out either way.
  auto walked = walk_dirs(root_, false, [&](const std::string& dir,
                                            const std::string& doc_path) -> Status {
    auto text = read_whole(doc_path);
    // Success without an addition moves the walk on to the next directory, while the errors below
    // end it and fail the listing.
    if (!text) return {};
    auto doc = parse_document(*text);
    if (!doc) return fail(platform::wrap(doc.error(), "parse skill file " + doc_path));
    doc->manifest.normalize(dir);
    Entry e = make_entry(*std::move(doc), root_, dir);
    // Names are compared exactly, after normalization, so two that still differ in letter case are
    // not duplicates here.
    if (!names.insert(e.manifest.name).second)
      return fail("duplicate skill name " + go_quote(e.manifest.name));
    out.push_back(e.summary());
    return {};
  });
  if (!walked) return fail(walked.error());
  // The walk goes by directory name, but a manifest's name may differ from its directory's, so the
  // result needs its own order.
  std::sort(out.begin(), out.end(), [](const Summary& a, const Summary& b) { return a.name < b.name; });
  return out;
}

Result<Entry> Catalog::get(std::string_view name) const {
  if (root_.empty()) return fail(not_initialized());
  if (is_single_element(name)) {
    // A mismatch is as final as an entry: the walk below is reached only if the document could not
    // be loaded or the name is not a single path element.
    if (auto direct = load_named(root_, std::string(name), name)) return *std::move(direct);
  }
  std::optional<Result<Entry>> found;
  auto walked = walk_skill_dirs(root_, [&](const std::string& dir, const std::string&) -> Status {
    // The exact name has been tried above. With a directory "report", a request for "Report"
    // misses there on a case-sensitive file system and matches here.
    if (dir == name || !platform::equal_fold(dir, name)) return {};
    found = load_named(root_, dir, name);
    // Stops at the first candidate that gives an entry or a mismatch. One whose document cannot be
    // loaded leaves `found` empty, and the walk tries the next spelling.
    return found ? fail(ErrStopWalk) : Status{};
  });
  if (found) return *std::move(found);
  // A root that does not exist yet holds no skills.
  if (!walked && !walked.error().is(platform::ErrNotExist)) return fail(walked.error());
  return fail(not_found(name));
}

Result<std::string> Catalog::read_file(std::string_view name, std::string_view rel) const {
  auto entry = get(name);
  if (!entry) return fail(entry.error());
  auto invalid = [&](const Error& cause) {
    return fail(platform::wrap(cause, "invalid skill file path " + go_quote(rel)));
  };
  static const Error kEscapes = Error::make("target path escapes skill directory");
  if (platform::path::is_abs(rel)) return invalid(Error::make("absolute path is not allowed"));
  const std::string skill_dir = platform::path::join(root_, entry->dir);
  const std::string cleaned = platform::path::clean(rel);
  auto inside = filepath::rel(skill_dir, platform::path::join(skill_dir, cleaned));
  if (!inside) return invalid(platform::wrap(inside.error(), "resolve target path"));
  // "." is the skill directory itself, as from "a/..", and not a file in it. Testing for "../"
  // with its slash still admits a file whose name merely begins with two dots, such as "..notes".
  if (*inside == "." || *inside == ".." || inside->starts_with("../")) return invalid(kEscapes);
  // The lexical check alone would follow a link planted inside the skill to anywhere.
  auto target = platform::confine(skill_dir, cleaned);
  if (!target) {
    // A link that leads out gets the same text as a path that leads out; other failures, such as a
    // missing file, keep their own cause.
    if (target.error().is(platform::ErrEscapesRoot)) return invalid(kEscapes);
    return invalid(platform::wrap(target.error(), "resolve target path"));
  }
  // Reads the path that confine returned, not the one the caller passed.
  auto data = read_whole(*target);
  if (!data) return fail(platform::wrap(data.error(), "read skill file " + *target));
  return data;
}

Result<std::vector<std::string>> Catalog::list_files(std::string_view name, int limit) const {
  auto entry = get(name);
  if (!entry) return fail(entry.error());
  auto dir = resolved_skill_dir(root_, *entry, name);
  if (!dir) return fail(dir.error());

  std::vector<std::string> out;
  auto walked = filepath::walk_dir(
      *dir, [&](const std::string& p, const filepath::DirEntry& d,
                const std::optional<Error>& err) -> filepath::WalkAction {
        // One unreadable place fails the whole listing instead of giving a partial one.
        if (err) return *err;
        if (d.is_dir() || d.name == kDocumentName) return filepath::WalkAction::Continue;
        auto rel = filepath::rel(*dir, p);
        if (!rel) return rel.error();
        out.push_back(to_slash(*std::move(rel)));
        // A limit of zero or less means no limit, and testing that first keeps the cast from
        // turning a negative number into a huge one. With a limit of 2 the walk ends right after
        // the second file is added.
        if (limit > 0 && out.size() >= static_cast<std::size_t>(limit))
          return filepath::WalkAction::SkipAll;
        return filepath::WalkAction::Continue;
      });
  if (!walked) return fail(platform::wrap(walked.error(), "list skill files " + std::string(name)));
  // Walking directory by directory need not give the byte order of whole paths: "a.txt" sorts
  // before "a/b" because "." precedes "/". Sorting after the cut orders the chosen files but does
  // not change which were chosen.
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<Summary>> list() {
  auto c = new_catalog_from_default();
  if (!c) return fail(c.error());
  return c->list();
}

Result<Entry> get(std::string_view name) {
  auto c = new_catalog_from_default();
  if (!c) return fail(c.error());
  return c->get(name);
}

Result<std::string> read_file(std::string_view name, std::string_view rel) {
  auto c = new_catalog_from_default();
  if (!c) return fail(c.error());
  return c->read_file(name, rel);
}

Result<std::vector<std::string>> list_files(std::string_view name, int limit) {
  auto c = new_catalog_from_default();
  if (!c) return fail(c.error());
  return c->list_files(name, limit);
}

// Goes through the text line by line and never fails: a line it cannot use becomes a warning.
SeedManifest parse_seed_manifest(std::string_view text) {
  SeedManifest out;
  // For "a: 1\nb: x:y", 11 bytes long, the first line ends at 4 and the second at 11, the end of
  // the text. That sets the position to 12, which ends the loop. A final newline only yields one
  // more empty line, which is skipped.
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) lf = text.size();
    const std::string_view line = platform::trim_space(text.substr(pos, lf - pos));
    pos = lf + 1;
    if (line.empty()) continue;
    // Splitting at the first colon keeps later ones in the value: "b: x:y" gives "b" and "x:y".
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      out.warnings.push_back("invalid line in seed manifest: " + std::string(line));
      continue;
    }
    // A line that begins with a colon is stored under an empty name, without a warning.
    out.values[std::string(platform::trim_space(line.substr(0, colon)))] =
        std::string(platform::trim_space(line.substr(colon + 1)));
  }
  return out;
}

}  // namespace malvoss::skill::catalog
