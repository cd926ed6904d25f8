// The standard Skill package: what every upload, import, seed and worker package is turned into
// before it is published. `prepare_skill_package` moves a SKILL.md that sits in a folder to the
// root, normalises and checks the document, regenerates the zip in the one deterministic layout
// and computes its SHA-256 and content snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "service/plugin/skill_publish.hpp"
#include "skill/archive/zip_reader.hpp"
#include "skill/catalog/document.hpp"

namespace malvoss::service::plugin {

// Skill names: lower-case letters, digits, ".", "_" and "-", starting with a letter or digit.
inline constexpr std::string_view kSkillNamePattern = "^[a-z0-9][a-z0-9._-]*$";
inline constexpr std::size_t kMaxSkillNameBytes = 64;

struct PreparedSkillPackage {
  std::string archive;  // the standard zip
  skill::catalog::Manifest manifest;  // name, description and metadata category trimmed
  std::string sha256;   // of `archive`, lower-case hex
  SkillRevisionContentDraft content;
};

platform::Result<PreparedSkillPackage> prepare_skill_package(std::string_view raw);

struct NormalizedArchive {
  std::string archive;
  bool rebuilt = false;
};
// The package with its one SKILL.md at the root: the input itself when it already is, else
// rebuilt from the SKILL.md's folder (entries outside it dropped).
platform::Result<NormalizedArchive> normalize_skill_archive(std::string_view zip);

// The document a Skill may be published from: a name (at most 64 bytes, the name pattern), a
// description and a body.
platform::Status validate_skill_md_from_bytes(std::string_view skill_md);

struct SkillIdentity {
  std::string code;
  std::string name;
  std::string description;
};
// Code and name are the SKILL.md's trimmed name, the description its trimmed description.
platform::Result<SkillIdentity> plugin_identity_from_skill_archive(std::string_view zip);

// The skill/v1 definition naming a stored package ("application/zip").
platform::Result<std::string> skill_package_definition(std::string_view file_upload_id, std::string_view sha256,
                                                       std::int64_t size_bytes);

// The whole uncompressed entry; errors name the entry as stored.
platform::Result<std::string> read_skill_archive_file(const skill::archive::ZipReader& reader, std::size_t index);

}  // namespace malvoss::service::plugin
