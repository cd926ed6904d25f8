// Push devices: one row per push token; racing registrations of a new token meet in the
// unique index on push_token.
#include <fmt/format.h>

#include "controlplane/store/internal.hpp"
#include "controlplane/store/store.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/text.hpp"

namespace malvoss::controlplane::store {

namespace sql = platform::sql;
using detail::blank;
using platform::fail;
using platform::go_quote;
using platform::wrap;

// Registers a device for an account. The trimmed id replaces any stored owner, so a token held by
// another user moves to this one. A blank id is an error here, not a registration without an
// account.
Result<Device> Store::upsert_device_for_user(const Context& ctx, std::string_view user_id, Device device) {
  const std::string_view user = platform::trim_space(user_id);
  if (user.empty()) return fail("device user is required");
  return register_device(ctx, std::string(user), std::move(device));
}

// The nullopt makes register_device keep the owner of a known token and give a new one an empty
// user_id. A user_id set in the passed device is overwritten either way.
Result<Device> Store::upsert_device(const Context& ctx, Device device) {
  return register_device(ctx, std::nullopt, std::move(device));
}

Result<Device> Store::register_device(const Context& ctx, std::optional<std::string> user_id, Device device) {
  if (blank(device.push_token)) return fail("push token is required");
  if (blank(device.name)) return fail("device name is required");
  if (device.platform != "android" && device.platform != "ios") {
    return fail(fmt::format("unsupported platform {}", go_quote(device.platform)));
  }
  const sql::Db handle = db();
  sql::Query q = sql::where("push_token = ?", {device.push_token});
  auto found = sql::first<Device>(ctx, handle, q);
  if (!found) return fail(wrap(found.error(), "lookup device"));
  const TimePoint now = this->now();
  if (*found) {
    // Only the id, the creation time and perhaps the owner come from the stored row. The caller's
    // other fields, last_seen included, replace what was stored, even when they are zero.
    device.id = (*found)->id;
    device.created_at = (*found)->created_at;
    device.user_id = user_id ? *user_id : (*found)->user_id;
  } else {
    auto id = new_device_id();
    if (!id) return fail(id.error());
    device.id = std::move(*id);
    device.created_at = now;
    device.user_id = user_id ? *user_id : std::string();
  }
  device.updated_at = now;
  sql::OnConflict oc;
  // The conflict target is id, not push_token. A known token carries its stored id, so the insert
  // turns into an update of that row. Two callers that both miss a new token hold different ids,
  // so the later insert breaks the token index and returns a "save device" error.
  oc.columns = {"id"};
  oc.do_update = true;
  if (auto n = sql::create(ctx, handle, device, oc); !n) return fail(wrap(n.error(), "save device"));
  return device;
}

Result<std::vector<Device>> Store::list_devices(const Context& ctx) {
  sql::Query q;
  q.order = "created_at ASC";
  auto rows = sql::find<Device>(ctx, db(), q);
  if (!rows) return fail(wrap(rows.error(), "list devices"));
  return rows;
}

Result<std::vector<Device>> Store::list_devices_for_user(const Context& ctx, std::string_view user_id) {
  const std::string_view user = platform::trim_space(user_id);
  // Unowned devices are stored with an empty user_id, so a query for a blank user would return
  // them all.
  if (user.empty()) return std::vector<Device>();
  sql::Query q = sql::where("user_id = ?", {user});
  q.order = "created_at ASC, id ASC";
  auto rows = sql::find<Device>(ctx, db(), q);
  if (!rows) return fail(wrap(rows.error(), fmt::format("list devices for user {}", go_quote(user))));
  return rows;
}

// Finds devices through their owners' memberships. Unowned devices drop out of the inner join,
// because add_node_member refuses a blank user id.
Result<std::vector<Device>> Store::list_devices_for_node(const Context& ctx, std::string_view node_id) {
  const std::string_view node = platform::trim_space(node_id);
  if (node.empty()) return std::vector<Device>();
  const sql::Db handle = db();
  const sql::Dialect d = handle.dialect();
  const std::string text = "SELECT " + sql::select_columns(d, Device::table().def(), "devices") +
                           " FROM devices JOIN node_members ON node_members.user_id = devices.user_id"
                           " WHERE node_members.node_id = ? ORDER BY devices.created_at ASC, devices.id ASC";
  auto rows = handle.query(ctx, text, {node});
  if (!rows) return fail(wrap(rows.error(), fmt::format("list devices for node {}", go_quote(node))));
  std::vector<Device> out(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if (auto st = sql::read_record((*rows)[i], out[i]); !st) {
      return fail(wrap(st.error(), fmt::format("list devices for node {}", go_quote(node))));
    }
  }
  return out;
}

// With a user, the row must match both id and owner, and another user's device gives the same
// "device not found" as an unknown id. A blank user matches by id alone.
Status Store::delete_device_for_user(const Context& ctx, std::string_view id, std::string_view user_id) {
  const std::string_view user = platform::trim_space(user_id);
  sql::Query q = user.empty() ? sql::where("id = ?", {id}) : sql::where("id = ? AND user_id = ?", {id, user});
  auto n = sql::remove<Device>(ctx, db(), q);
  if (!n) return fail(wrap(n.error(), fmt::format("delete device {}", go_quote(id))));
  if (*n == 0) return fail(fmt::format("delete device {}: device not found", go_quote(id)));
  return {};
}

// Stores the caller's time as last_seen but the store's clock as updated_at. The automatic
// updated_at is switched off because the column is already assigned here.
Status Store::touch_device(const Context& ctx, std::string_view id, TimePoint at) {
  auto n = sql::update<Device>(ctx, db(), sql::where("id = ?", {id}),
                               {sql::set("last_seen", at), sql::set("updated_at", now())},
                               sql::UpdateOptions{.touch_updated_at = false});
  if (!n) return fail(wrap(n.error(), fmt::format("touch device {}", go_quote(id))));
  if (*n == 0) return fail(fmt::format("touch device {}: device not found", go_quote(id)));
  return {};
}

}  // namespace malvoss::controlplane::store
