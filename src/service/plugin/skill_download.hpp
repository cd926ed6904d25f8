// The pieces of the Skill download answer (`PluginServiceImpl::resolve_skill_download_urls`)
// that stand on their own: the code list rule, who may download which Skill, and connector
// Skills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "service/plugin/contract.hpp"
#include "types/work.hpp"

namespace malvoss::service::plugin {

// Distinct codes and connector references one request may name.
inline constexpr std::size_t kMaxSkillDownloadCodes = 100;

// Trimmed, without blanks and repeats, ascending.
std::vector<std::string> unique_skill_codes(const std::vector<std::string>& codes);

// The codes whose active organisation Skill the actor may download: bound (enabled) to the
// project, public, or granted "plugin:use" to a non-zero actor. A few reads for all codes.
Result<std::set<std::string, std::less<>>> downloadable_skill_codes(const Context& ctx, const platform::sql::Db& db,
                                                                    std::uint64_t org, std::uint64_t actor,
                                                                    const types::Project* project,
                                                                    std::span<const std::string> codes);

// The embedded Skills of the organisation's active connectors at their current revisions, each
// checked against its system template and presigned; a reference that fails any check is left
// out silently, and a Skill code is served once.
std::vector<SkillDownloadURL> resolve_connector_skill_downloads(const Context& ctx, const platform::sql::Db& db,
                                                                std::uint64_t org,
                                                                const std::vector<ConnectorSkillRef>& refs);

}  // namespace malvoss::service::plugin
