// The built-in skills: a source tree shipped with the program, found at start, and copied into
// <workspace>/.tovrin/skills/.system at every worker start. Only what changed since the last
// start is copied: ".seed-manifest" there records one content hash per skill ("name:hash"
// lines, sorted by name). Skills that left the source are removed from the target.
//
// Runs once on the start-up path; holds no lock and no state but the files.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "skill/seed/host.hpp"

namespace malvoss::skill::seed {

inline constexpr const char* kSkillsDirEnv = "MALVOSS_SKILLS_DIR";
inline constexpr std::string_view kSeedManifestName = ".seed-manifest";

// Cause of "no skill directories found in <source>".
inline const platform::Error ErrNoSkillDirectories = platform::Error::make("no skill directories found");

// The built-in skill tree for `subdir` ("worker", "server", "connectors"): the first existing
// directory of MALVOSS_SKILLS_DIR (whatever the subdir), `source`, then
// "backend/skills/<subdir>" under the working directory and each of its parents, under the
// executable's folder and each of its parents, and "/app/backend/skills/<subdir>". Returned
// trimmed, not made absolute. Error: "built-in skills directory not found".
platform::Result<std::string> resolve_builtin_skills_source(std::string_view source, std::string_view subdir,
                                                            const Host& host = current_host());

// Syncs the worker's built-in skills (the "worker" tree) into the workspace's ".system" folder.
platform::Status sync_to_tovrin_dir(std::string_view source, const Host& host = current_host());

// The sync itself, from a resolved source into `target`. Skills are the source's directories
// holding a "SKILL.md", plus those under its ".system" folder, one flat list of names.
platform::Status sync_skill_dir(std::string_view source, std::string_view target);

// SHA-256 (lower-case hex) over the sorted per-file digests of SHA-256(relative path, NUL,
// bytes): names and bytes count, modes and times do not. Links are read through; a link to a
// directory fails.
platform::Result<std::string> compute_dir_hash(std::string_view dir);

}  // namespace malvoss::skill::seed
