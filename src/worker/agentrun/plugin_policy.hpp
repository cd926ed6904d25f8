// The run's disabled-plugin policy and what a plugin snapshot contributes as a skill. Applying
// the policy takes the switched-off snapshots out of the request, also switches off the skill a
// switched-off connector carries, and leaves the request's list clean and sorted.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "worker/agentrun/domain/request.hpp"

namespace malvoss::worker::agentrun {

struct DisabledPluginPolicy {
  std::set<std::string, std::less<>> skill_codes;  // trimmed, lower-cased
  std::set<std::string, std::less<>> mcp_codes;    // trimmed, lower-cased

  bool skill_disabled(std::string_view code) const;
  bool mcp_disabled(std::string_view code) const;
  void add_skill(std::string_view code);
  // Sorted by kind, then code: every "mcp" entry before every "skill" entry.
  std::vector<domain::DisabledPlugin> entries() const;
};

// The connector plugin and revision that carry a skill.
struct ConnectorSkillDownloadRef {
  std::string plugin_id;
  std::int64_t revision = 0;
};

struct PluginSkillDescriptor {
  std::string code;
  std::int64_t revision = 0;
  std::string sha256;       // normalised
  std::string sync_policy;  // "publish" or "local_only"
  std::optional<ConnectorSkillDownloadRef> connector_ref;
};

// Null request: empty sets. Entries with an empty code or another kind are warned and skipped.
DisabledPluginPolicy normalize_disabled_plugin_policy(const platform::Context& ctx, const domain::RunRequest* req);

// Changes the request in place: the kept snapshots in their order, the policy's entries.
DisabledPluginPolicy apply_disabled_plugin_policy(const platform::Context& ctx, domain::RunRequest* req);

// A skill snapshot's package, or a connector's skill; none for other kinds and for a connector
// without skill.
platform::Result<std::optional<PluginSkillDescriptor>> plugin_snapshot_skill(const domain::PluginSnapshot& snapshot);

// Trimmed, lower-cased, exactly 64 hex digits; else "must be a 64-character hexadecimal value".
platform::Result<std::string> normalized_sha256(std::string_view value);

}  // namespace malvoss::worker::agentrun
