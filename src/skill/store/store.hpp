// The writable side of the worker's skills: one directory per skill under a root, holding
// "SKILL.md", any supporting files and, for installed skills, ".skill-metadata".
//
// Every changing operation ends one of three ways: a Result with success true; a Result with
// success false and one of the six refusal codes (what an agent is shown and can act on); or
// an error (bad input, unsafe paths, file-system faults, a cancelled Context). Every file is
// replaced through a temporary file, a flush and one rename, so a reader sees the old file or
// the new one. The store keeps no state but its root and takes no locks: operations on one
// skill are not serialised.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::skill::store {

// A refusal kind: `code` goes into Result::error_code, the refusal's own text into
// Result::error.
struct SkillError {
  std::string_view code;
  std::string_view message;
};
inline constexpr SkillError ErrSkillExists{"skill_exists", "skill already exists"};
inline constexpr SkillError ErrSkillNotFound{"skill_not_found", "skill not found"};
inline constexpr SkillError ErrDocumentInvalid{"document_invalid", "invalid skill document"};
inline constexpr SkillError ErrPatchNoMatch{"patch_no_match", "old_text was not found"};
inline constexpr SkillError ErrPatchAmbiguous{"patch_ambiguous",
                                              "old_text matched multiple locations"};
inline constexpr SkillError ErrPathInvalid{"path_invalid", "invalid file path"};

inline constexpr std::size_t kMaxNameLength = 64;
inline constexpr std::size_t kMaxDescriptionLength = 1024;
inline constexpr std::size_t kMaxSkillContentChars = 1048576;
inline constexpr std::size_t kMaxSupportingFileBytes = 1048576;
// The worker keeps a directory of its own under this name in the root.
inline constexpr std::string_view kReservedName = "runs";

struct CreateRequest {
  std::string name;
  std::string content;  // the whole SKILL.md
};

struct InstallRequest {
  std::string name;
  std::string content;
  std::map<std::string, std::string> files;  // relative path -> content
  bool force = false;
  std::string source;
  std::string skill_id;
};

struct PatchRequest {
  std::string name;
  std::string file_path;  // blank or "SKILL.md" (any case): the document
  std::string old_text;
  std::string new_text;
  bool replace_all = false;
};

struct EditRequest {
  std::string name;
  std::string content;
};

struct WriteFileRequest {
  std::string name;
  std::string file_path;
  std::string file_content;
};

struct RemoveFileRequest {
  std::string name;
  std::string file_path;
};

struct DeleteRequest {
  std::string name;
};

// The answer of every changing operation. JSON (encode): "success", "action", "name", then
// "message", "path", "error", "error_code", each of the last four left out when empty.
struct Result {
  bool success = false;
  std::string action;  // "create" (also for install), "patch", "edit", "delete", ...
  std::string name;    // trimmed
  std::string message;
  std::string path;
  std::string error;
  std::string error_code;
};

// Compact JSON of a Result, HTML characters escaped.
platform::Result<std::string> encode(const Result& r);

// A skill found on disk: its directory name as it is there, and its directory.
struct Skill {
  std::string name;
  std::string path;
};

// Where an installed skill came from.
struct SkillMetadata {
  std::string source;
  std::string skill_id;
};

class SkillStore {
 public:
  // A missing store: every operation fails with "skill store is nil".
  SkillStore() = default;

  // The absolute root; empty for a missing store.
  const std::string& root_dir() const noexcept { return root_; }

  platform::Result<Result> create(const platform::Context& ctx, const CreateRequest& req) const;
  // Replaces a whole skill directory in one move (staged in ".skill-install-*", the old one
  // kept as ".skill-backup-<name>-*" until the move succeeded).
  platform::Result<Result> install(const platform::Context& ctx, const InstallRequest& req) const;
  platform::Result<Result> patch(const platform::Context& ctx, const PatchRequest& req) const;
  platform::Result<Result> edit(const platform::Context& ctx, const EditRequest& req) const;
  platform::Result<Result> write_file(const platform::Context& ctx,
                                      const WriteFileRequest& req) const;
  platform::Result<Result> remove_file(const platform::Context& ctx,
                                       const RemoveFileRequest& req) const;
  platform::Result<Result> delete_skill(const platform::Context& ctx,
                                        const DeleteRequest& req) const;

  // The direct child of the root holding a "SKILL.md" whose name equals `name` without regard
  // to letter case, first in name order. "skill \"x\" not found" also for a missing root.
  platform::Result<Skill> find(const platform::Context& ctx, std::string_view name) const;

 private:
  friend platform::Result<SkillStore> new_skill_store(std::string_view root);
  explicit SkillStore(std::string root) : root_(std::move(root)), valid_(true) {}

  platform::Status prologue(const platform::Context& ctx, const std::string& name) const;
  platform::Result<Skill> find_skill(const std::string& name) const;

  std::string root_;
  bool valid_ = false;
};

// <workspace root>/.tovrin/skills; the workspace root's error unchanged.
platform::Result<std::string> default_skill_root();

// A store over `root`, trimmed (blank: default_skill_root()) and made absolute ("resolve
// skill root: …"). The directory need not exist.
platform::Result<SkillStore> new_skill_store(std::string_view root);

// ".skill-metadata" of a skill directory: keys matched without regard to case, others
// ignored. Read and decode failures come back unchanged (ErrNotExist for a missing file).
platform::Result<SkillMetadata> read_skill_metadata(std::string_view skill_dir);

}  // namespace malvoss::skill::store
