// The read-only view of one skill root: every direct subdirectory (or link to one) holding a
// "SKILL.md" is a skill. The catalog keeps no cache: every call reads the disk again, so a
// change by the store or a sync is seen at once. It never writes, except to create a missing
// root when listing. A Catalog is a root path; any number of threads may use one.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "skill/catalog/document.hpp"

namespace malvoss::skill::catalog {

// One line of a listing.
struct Summary {
  std::string skill_id;
  std::string name;
  std::string description;
  std::string version;
  std::string category;
  std::vector<std::string> tags;
  bool always = false;
  std::vector<std::string> requires_tools;
  std::string source;  // "local" when nothing says otherwise
  std::string trust;   // "trusted" when the document says nothing
};

// One loaded skill.
struct Entry {
  Manifest manifest;  // defaults applied; metadata.source overridden by ".skill-metadata"
  std::string body;
  std::string dir;           // the skill's directory name
  std::string path;          // "SKILL.md"
  std::string absolute_dir;  // forward slashes
  std::string stored_skill_id;

  Summary summary() const;
};

// Payloads of the two failures callers tell apart (err.as<ErrSkillNotFound>()).
struct ErrSkillNotFound {
  std::string name;
  std::string message;  // "skill \"<name>\" not found"
};
struct ErrSkillManifestMismatch {
  std::string requested_name;
  std::string manifest_name;  // as the document wrote it, before defaults
  std::string path;           // of the SKILL.md, forward slashes
};

// Returned by a walk_skill_dirs visitor to end the walk without an error.
inline const platform::Error ErrStopWalk = platform::Error::make("stop skill walk");

class Catalog {
 public:
  // An absent catalog: every operation fails with "skill catalog is not initialized".
  Catalog() = default;

  const std::string& root() const noexcept { return root_; }

  // Every skill's summary, sorted by name. One unparsable document ("parse skill file <path>:
  // …") or two skills of the same name ("duplicate skill name \"x\"") fail the whole listing;
  // a document that cannot be read is left out.
  platform::Result<std::vector<Summary>> list() const;

  // The skill named `name`: the directory of that name when its manifest agrees (letter case
  // aside), else the one directory whose name differs from it in letter case only.
  platform::Result<Entry> get(std::string_view name) const;

  // A supporting file (or the document itself) by its path relative to the skill directory.
  // Paths that lead out of the skill, also through links, are refused with "invalid skill
  // file path \"p\": target path escapes skill directory".
  platform::Result<std::string> read_file(std::string_view name, std::string_view rel) const;

  // Relative paths (forward slashes, sorted) of the skill's files other than any "SKILL.md";
  // with `limit` above zero, the first `limit` met in walk order.
  platform::Result<std::vector<std::string>> list_files(std::string_view name, int limit) const;

 private:
  friend platform::Result<Catalog> new_catalog(std::string_view root);
  explicit Catalog(std::string root) : root_(std::move(root)) {}

  std::string root_;
};

// A catalog over `root`, trimmed and made absolute; the directory need not exist.
// Errors: "skill root is required", "resolve skill root: …".
platform::Result<Catalog> new_catalog(std::string_view root);
// A catalog over <workspace root>/.tovrin/skills ("resolve skill directory: …").
platform::Result<Catalog> new_catalog_from_default();

// The same operations on the default catalog, built at each call.
platform::Result<std::vector<Summary>> list();
platform::Result<Entry> get(std::string_view name);
platform::Result<std::string> read_file(std::string_view name, std::string_view rel);
platform::Result<std::vector<std::string>> list_files(std::string_view name, int limit);

// Calls `visit(dir name, path of its SKILL.md)` for each skill directory of `root` in name
// order. A visitor error ends the walk and comes back as it is, but ErrStopWalk ends it quietly.
// Error: "read skill root directory <root>: …".
using SkillDirVisitor =
    std::function<platform::Status(const std::string& dir, const std::string& skill_md)>;
platform::Status walk_skill_dirs(std::string_view root, const SkillDirVisitor& visit);

// The built-in skills' ".seed-manifest": "name: value" lines (the value may hold colons; a
// later line for a name wins). Lines without ":" are skipped with a warning.
struct SeedManifest {
  std::map<std::string, std::string> values;
  std::vector<std::string> warnings;  // "invalid line in seed manifest: <line>"
};
SeedManifest parse_seed_manifest(std::string_view text);

}  // namespace malvoss::skill::catalog
