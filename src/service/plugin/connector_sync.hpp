// The system connector templates: at every start each configured MCP connector is written as
// its channel row and a system "mcp" plugin of origin "builtin_connector" whose current revision
// holds the connector/v1 definition that users' connectors are instantiated from. A packaged
// connector skill is stored as a content-addressed system artifact. A sync that changes nothing
// writes no revision.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "service/definition/plugin_definition.hpp"
#include "service/plugin/skill_package.hpp"
#include "types/catalogue.hpp"

namespace malvoss::service::plugin {

// One configured connector into the database, under a process-wide lock held for the whole
// call: "created", "updated", "restored" or "unchanged". `skills_dir` holds the connector skill
// folders. A failure changes nothing in the database. `clock` (null: the system clock) stamps
// revisions.
platform::Result<std::string> sync_system_connector_template(const platform::Context& ctx,
                                                             const platform::sql::Db& db,
                                                             std::string_view skills_dir,
                                                             const types::MCPConnectorSpec& spec,
                                                             platform::Clock* clock = nullptr);

// The channel of a spec: status exactly "active" or "inactive", the channel rules (the OAuth
// application check only for active channels), OAuth only with the "baidu-netdisk" handler.
platform::Result<types::MCPChannel> normalize_system_connector_spec(const types::MCPConnectorSpec& spec);

// The connector skill's package (none without a skill code), named as its folder.
platform::Result<std::optional<PreparedSkillPackage>> prepare_builtin_connector_skill(
    std::string_view skills_dir, const types::MCPChannel& channel);

// The template's connector/v1 definition for the channel and its skill (none: no skill).
std::string connector_template_definition(const types::MCPChannel& channel,
                                          const definition::ConnectorSkillDefinition* skill);

// Whether two JSON texts hold the same value, members in any order; unreadable texts never match.
bool same_json(std::string_view a, std::string_view b);

}  // namespace malvoss::service::plugin
