// Removal of the legacy links that coding CLIs' global skill folders (~/.claude/skills,
// ~/.agents/skills, ~/.config/opencode/skills) once held into the workspace skill root: a link
// named x leading to <workspace>/.tovrin/skills/x. Done once per workspace: a marker under the
// state folder's "migrations" records it, and while it exists nothing is looked at again.
#pragma once

#include <string_view>

#include "platform/base/error.hpp"
#include "skill/seed/host.hpp"

namespace malvoss::skill::seed {

inline constexpr std::string_view kLegacyLinksCleanupVersion = "remove-global-cli-skill-links-v1";
inline constexpr std::string_view kLegacyLinksCleanupMarker = "remove-global-cli-skill-links-v1.json";

struct LegacyGlobalSkillLinksCleanupReport {
  bool already_completed = false;
  int removed = 0;  // links removed by this call
};

// Makes sure the state folder exists, reads the home directory from $HOME ("resolve user home
// directory: …") and runs the cleanup unless the marker exists. Only links are removed, never
// their targets; any failure leaves no marker, so the next start tries again.
platform::Result<LegacyGlobalSkillLinksCleanupReport> cleanup_legacy_global_skill_links_once(
    const Host& host = current_host());

}  // namespace malvoss::skill::seed
