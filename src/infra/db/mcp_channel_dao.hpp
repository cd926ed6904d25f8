// MCP channels (tovrin_mcp_channel): one per connector platform, describing the MCP server an
// organisation can connect. The channel code is unique over the whole table, deleted rows
// included.
//
// Every function takes the request Context and a handle (the database or a transaction on it)
// and returns the database's errors unchanged; reads see live rows only.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "types/catalogue.hpp"

namespace malvoss::infra::db {

// Active channels by channel code, then id.
platform::Result<std::vector<types::MCPChannel>> list_active_mcp_channels(const platform::Context& ctx,
                                                                         const platform::sql::Db& db);
platform::Result<std::optional<types::MCPChannel>> get_active_mcp_channel_by_channel(const platform::Context& ctx,
                                                                                    const platform::sql::Db& db,
                                                                                    std::string_view channel);
// Inserts the channel, or writes name, description, skill_code, transport, url, headers,
// auth_type, auth_config and status (zero values included: an empty status is stored empty, not
// "active") to the live channel with its code, whose id the record then receives. Writers of one code take turns on the channel's row lock,
// held until the caller's transaction ends (run it in one); a concurrent first insert is
// settled by the unique code. When only a deleted channel holds the code nothing is written and
// the error is ErrNoRows.
platform::Status upsert_mcp_channel(const platform::Context& ctx, const platform::sql::Db& db,
                                    types::MCPChannel& channel);

}  // namespace malvoss::infra::db
