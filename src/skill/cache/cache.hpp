// The canonical package of a skill: equal inputs give byte-identical zip archives, so the
// SHA-256 of a package identifies its content (server and workers compare these digests).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace malvoss::skill::cache {

// "SKILL.md" first, then every supporting file in byte order of its path (backslashes written
// as "/"), macOS litter left out. Every entry is raw-deflated at level 6 and carries nothing
// else: zero MS-DOS time and date, no extra field, no attributes, no comment, no folder
// entries. `files` holds the supporting files only: a key "SKILL.md" becomes a second entry of
// that name, which validation refuses. Pure and thread-safe.
platform::Result<std::string> generate_skill_zip(std::string_view skill_md,
                                                 const std::map<std::string, std::string>& files);

}  // namespace malvoss::skill::cache
