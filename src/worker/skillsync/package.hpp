// A skill's package: its folder in the repository as the canonical zip ("SKILL.md" first, the
// other files in sorted order), built in memory from at most 64 MiB of source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace malvoss::worker::skillsync {

inline constexpr std::uint64_t kPackageSourceLimit = 64ull << 20;

// Paths left out of a package (relative to the skill folder, "\" read as "/"): any element
// ".git", "__pycache__" or ".cache"; a last element ".DS_Store" or ending in ".tmp"; for
// folders a last element beginning ".skill-install-" or ".skill-backup-".
bool ignored_package_path(std::string_view rel, bool is_dir);

// The package of skill `code` under `root`. The document's front-matter name must equal the
// code and its body must not be empty; a link or special file refuses the skill; the source
// budget is checked before each file is read.
platform::Result<std::string> build_package(std::string_view root, std::string_view code);

}  // namespace malvoss::worker::skillsync
