/*
 * Reads active MCP channels and writes a channel by its code. The upsert first looks for a live
 * row and locks it, inserts when there is none, and looks again when the insert added nothing, so
 * that both the found row and one created meanwhile end in the same update.
 */
#include "infra/db/mcp_channel_dao.hpp"

#include "platform/sql/model.hpp"

namespace malvoss::infra::db {

namespace sql = platform::sql;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;
using types::MCPChannel;

namespace {

constexpr std::string_view kActive = "active";

Result<std::optional<MCPChannel>> locked_by_code(const Context& ctx, const sql::Db& db, std::string_view code) {
  sql::Query q = sql::where("channel = ?", {code});
  q.for_update = true;
  return sql::first<MCPChannel>(ctx, db, q);
}

}  // namespace

Result<std::vector<MCPChannel>> list_active_mcp_channels(const Context& ctx, const sql::Db& db) {
  sql::Query q = sql::where("status = ?", {kActive});
  q.order = "channel ASC, id ASC";
  return sql::find<MCPChannel>(ctx, db, q);
}

Result<std::optional<MCPChannel>> get_active_mcp_channel_by_channel(const Context& ctx, const sql::Db& db,
                                                                    std::string_view channel) {
  return sql::first<MCPChannel>(ctx, db, sql::where("channel = ? AND status = ?", {channel, kActive}));
}

Status upsert_mcp_channel(const Context& ctx, const sql::Db& db, MCPChannel& channel) {
  auto existing = locked_by_code(ctx, db, channel.channel);
  if (!existing) return fail(existing.error());
  if (!*existing) {
    channel.id = 0;
    // With an empty OnConflict a taken code yields zero affected rows instead of an error, and the
    // zero leads to the second lookup.
    auto n = sql::create(ctx, db, channel, sql::OnConflict{});
    if (!n) return fail(n.error());
    if (*n > 0) return {};
    // Another writer created it meanwhile, or a deleted channel holds the code.
    existing = locked_by_code(ctx, db, channel.channel);
    if (!existing) return fail(existing.error());
    if (!*existing) return fail(platform::wrap(sql::ErrNoRows, "upsert mcp channel " + channel.channel));
  }
  const std::uint64_t id = (*existing)->id;
  std::vector<sql::Assignment> sets;
  // The channel code is left out because it was the search key. A new column that upserts should
  // overwrite has to be added here; otherwise it is written on insert only.
  for (const char* column : {"name", "description", "skill_code", "transport", "url", "headers", "auth_type",
                             "auth_config", "status"}) {
    const sql::ColumnDef* c = MCPChannel::table().def().column(column);
    auto v = c->bind(&channel);
    if (!v) return fail(v.error());
    // A null value for a column without a default is stored as null through the other branch.
    if (v->is_null() && c->default_sql) {
      sets.push_back(sql::set_expr(column, *c->default_sql));  // an empty document takes its default
    } else {
      sets.push_back(sql::set(column, std::move(*v)));
    }
  }
  auto n = sql::update<MCPChannel>(ctx, db, sql::where("id = ?", {id}), sets);
  if (!n) return fail(n.error());
  // Set only after the update succeeded; on the insert path the id was reset to 0 beforehand, so a
  // caller's old id does not survive there.
  channel.id = id;
  return {};
}

}  // namespace malvoss::infra::db
