// Skill packages: the zip archives in which skills travel between server and workers.
// `validate` decides whether bytes are an acceptable package, `extract` validates and unpacks
// one. Both work on the bytes in memory, keep no state and run on any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/error.hpp"

namespace malvoss::skill::archive {

// Largest acceptable package (archive bytes).
inline constexpr std::uint64_t kMaxPackageBytes = 64ull << 20;

// Errors name the first bad entry in archive order, for example "skill package exceeds
// 67108864 byte limit", "skill package has too many files" (over 2000 entries), "invalid zip
// entry: path traversal detected (\"../b\")", "invalid zip entry \"l\": links and special
// files are not allowed", "zip contains duplicate entry \"a/b\"", "skill package extraction
// exceeds 268435456 byte limit" (declared sizes), "zip contains duplicate SKILL.md",
// "SKILL.md exceeds 1048576 byte limit", "SKILL.md in zip is invalid: …", "zip does not
// contain SKILL.md". The package's document is the one file entry whose last element is
// "SKILL.md" in any letter case; it must parse and have a body.
platform::Status validate(std::string_view zip);

// Validates, then writes every file entry under `dest` (created with its parents, 0755;
// empty directories are not made). Files are created exclusively with mode 0644, so an
// existing file is never overwritten ("create skill entry \"x\": …"). The bytes really written
// are held to the same 256 MiB budget. Files written before a failure stay: extract into a
// fresh directory and remove it when this fails.
platform::Status extract(std::string_view zip, std::string_view dest);

// macOS archive litter: anything under a top "__MACOSX/" (or "__MACOSX\"), and files named
// ".DS_Store" or starting with "._" at any depth.
bool is_macos_junk_path(std::string_view rel);

}  // namespace malvoss::skill::archive
