// Nodes, memberships and aliases.
#include <fmt/format.h>

#include "controlplane/store/internal.hpp"
#include "controlplane/store/store.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/text.hpp"

namespace malvoss::controlplane::store {

namespace sql = platform::sql;
using detail::blank;
using detail::find_one;
using platform::fail;
using platform::go_quote;
using platform::wrap;

namespace {

// True for a node without any member. It names nodes.id of the enclosing statement, so it fits
// only statements on the nodes table, and it holds no placeholder, so it adds nothing to the
// argument list.
constexpr const char* kNoMembers = "NOT EXISTS (SELECT 1 FROM node_members WHERE node_members.node_id = nodes.id)";
constexpr std::string_view kAliasPrefix = "node.alias.";

// Turns an outcome into a Status, adding the name of the step to an error. It lets the
// transactions below return or test each step in one expression.
Status step(const Status& st, std::string_view what) {
  if (st) return {};
  return fail(wrap(st.error(), what));
}

// The same for calls that return a value, which is dropped. Callers that need the row count must
// read it before or instead of this.
template <class T>
Status step(const Result<T>& r, std::string_view what) {
  if (r) return {};
  return fail(wrap(r.error(), what));
}

}  // namespace

// ---- memberships ----

Status Store::add_node_member(const Context& ctx, NodeMember member) {
  if (blank(member.node_id)) return fail("member node id is required");
  if (blank(member.user_id)) return fail("member user id is required");
  // Only the role is trimmed, and an empty one becomes "member". The ids are checked for blankness
  // but stored as they were passed.
  member.role = std::string(platform::trim_space(member.role));
  if (member.role.empty()) member.role = "member";
  if (member.role != "owner" && member.role != "member") {
    return fail(fmt::format("unsupported node role {}", go_quote(member.role)));
  }
  if (platform::is_zero(member.created_at)) member.created_at = now();
  // A repeated node and user pair meets this conflict target. do_update is left at its default
  // here, while upsert_legacy_node turns it on to overwrite the row.
  sql::OnConflict oc;
  oc.columns = {"node_id", "user_id"};
  if (auto n = sql::create(ctx, db(), member, oc); !n) {
    return fail(wrap(n.error(), fmt::format("add member {} to node {}", go_quote(member.user_id),
                                            go_quote(member.node_id))));
  }
  return {};
}

Status Store::remove_node_member(const Context& ctx, std::string_view node_id, std::string_view user_id) {
  if (blank(node_id)) return fail("member node id is required");
  if (blank(user_id)) return fail("member user id is required");
  // The number of removed rows is not looked at, so removing someone who is not a member succeeds.
  auto n = sql::remove<NodeMember>(ctx, db(), sql::where("node_id = ? AND user_id = ?", {node_id, user_id}));
  if (!n) return fail(wrap(n.error(), fmt::format("remove member {} from node {}", go_quote(user_id), go_quote(node_id))));
  return {};
}

// Separates three outcomes: an error when the read fails, an empty optional when there is no
// membership or an id is blank, and otherwise the stored role.
Result<std::optional<std::string>> Store::node_role(const Context& ctx, std::string_view node_id,
                                                    std::string_view user_id) {
  if (blank(node_id) || blank(user_id)) return std::optional<std::string>();
  auto m = find_one<NodeMember>(ctx, db(), sql::where("node_id = ? AND user_id = ?", {node_id, user_id}));
  if (!m) {
    return fail(wrap(m.error(), fmt::format("lookup role of user {} on node {}", go_quote(user_id), go_quote(node_id))));
  }
  if (!*m) return std::optional<std::string>();
  return std::optional<std::string>((*m)->role);
}

Result<std::vector<Node>> Store::list_nodes_for_user(const Context& ctx, std::string_view user_id) {
  if (blank(user_id)) return std::vector<Node>();
  // EXISTS tests for a membership without joining, so the result holds plain node rows, each at
  // most once.
  sql::Query q = sql::where(
      "EXISTS (SELECT 1 FROM node_members WHERE node_members.node_id = nodes.id AND node_members.user_id = ?)",
      {user_id});
  q.order = "name ASC, id ASC";
  auto rows = sql::find<Node>(ctx, db(), q);
  if (!rows) return fail(wrap(rows.error(), fmt::format("list nodes for user {}", go_quote(user_id))));
  return rows;
}

// Membership decides whether a node is unclaimed; claimed_at is not consulted.
Result<std::vector<Node>> Store::list_unclaimed_nodes(const Context& ctx) {
  sql::Query q = sql::where(kNoMembers);
  q.order = "name ASC, id ASC";
  auto rows = sql::find<Node>(ctx, db(), q);
  if (!rows) return fail(wrap(rows.error(), "list unclaimed nodes"));
  return rows;
}

// Makes the user the owner of a node that has no members. The claim is an update guarded by the
// no-members test, then a recount of members, then the owner row, all in one transaction. The time
// is read once, so claimed_at, updated_at and the owner row agree.
Status Store::claim_node_to_user(const Context& ctx, std::string_view node_id, std::string_view user_id) {
  if (blank(node_id)) return fail("claim node id is required");
  if (blank(user_id)) return fail("claim user id is required");
  const TimePoint now = this->now();
  auto st = db().transaction(ctx, [&](const sql::Db& tx) -> Status {
    // The recheck must see a competitor's committed owner row, which REPEATABLE READ would hide.
    if (tx.dialect() == sql::Dialect::postgres) {
      // PostgreSQL accepts this statement only before the first query of a transaction, so it has
      // to stay ahead of the update.
      if (auto r = tx.exec(ctx, "SET TRANSACTION ISOLATION LEVEL READ COMMITTED"); !r) return fail(r.error());
    }
    // The conditional update takes the node's row lock; of two claimers only one finds no
    // member when the other's owner row is committed, which the recheck below sees.
    auto changed = sql::update<Node>(ctx, tx, sql::where(std::string("id = ? AND ") + kNoMembers, {node_id}),
                                     {sql::set("claimed_at", now), sql::set("updated_at", now)});
    if (!changed) return step(changed, "lock for claim");
    if (*changed > 0) {
      // Under READ COMMITTED each statement gets a new snapshot. Say A and B claim together: B's
      // update waits for A's row lock, and after A commits it can still report 1 changed row from
      // its older view of node_members. This separate count then finds A's owner row, and B gets
      // ErrNodeAlreadyClaimed.
      auto members = sql::count<NodeMember>(ctx, tx, sql::where("node_id = ?", {node_id}));
      if (!members) return step(members, "recheck node members");
      if (*members > 0) return fail(ErrNodeAlreadyClaimed);
      NodeMember owner{std::string(node_id), std::string(user_id), "owner", std::string(user_id), now};
      return step(sql::create(ctx, tx, owner), "create owner row");
    }
    // No row was changed, either because the node has members or because it does not exist.
    // Counting by id alone tells the two apart.
    auto nodes = sql::count<Node>(ctx, tx, sql::where("id = ?", {node_id}));
    if (!nodes) return step(nodes, "check node after claim");
    return fail(*nodes > 0 ? ErrNodeAlreadyClaimed : ErrNodeNotFound);
  });
  if (!st) return fail(wrap(st.error(), fmt::format("claim node {} for user {}", go_quote(node_id), go_quote(user_id))));
  return {};
}

// ---- node rows ----

Result<std::optional<Node>> Store::lookup_node_by_credential(const Context& ctx, std::string_view credential_hash) {
  const std::string_view hash = platform::trim_space(credential_hash);
  // A blank hash must not reach the query: upsert_legacy_node saves new nodes with an empty
  // credential_hash, and those would match.
  if (hash.empty()) return std::optional<Node>();
  auto n = find_one<Node>(ctx, db(), sql::where("credential_hash = ?", {hash}));
  if (!n) return fail(wrap(n.error(), "lookup node by credential"));
  return n;
}

Result<std::optional<Node>> Store::node_by_id(const Context& ctx, std::string_view id) {
  const std::string_view trimmed = platform::trim_space(id);
  if (trimmed.empty()) return std::optional<Node>();
  auto n = find_one<Node>(ctx, db(), sql::where("id = ?", {trimmed}));
  if (!n) return fail(wrap(n.error(), fmt::format("lookup node {}", go_quote(trimmed))));
  return n;
}

// Reads a node and the user's role on it in one statement. The left join keeps the node when the
// user is not a member, so an empty optional means that the node is missing, while a result with
// no role set means that the user has no membership.
Result<std::optional<NodeAccess>> Store::node_access(const Context& ctx, std::string_view node_id,
                                                     std::string_view user_id) {
  if (blank(node_id)) return std::optional<NodeAccess>();
  const sql::Db handle = db();
  const sql::Dialect d = handle.dialect();
  // The member's user id tells "no row" from a row whose role is NULL.
  const std::string text = "SELECT " + sql::select_columns(d, Node::table().def(), "nodes") +
                           ",node_members.user_id AS member_user,node_members.role AS member_role"
                           " FROM nodes LEFT JOIN node_members ON node_members.node_id = nodes.id"
                           " AND node_members.user_id = ? WHERE nodes.id = ?";
  // A blank account matches no member row.
  const std::string_view user = blank(user_id) ? std::string_view{} : user_id;
  auto row = handle.query_row(ctx, text, {user, node_id});
  const auto what = [&] { return fmt::format("lookup node {} for user {}", go_quote(node_id), go_quote(user_id)); };
  if (!row) {
    if (platform::is(row.error(), sql::ErrNoRows)) return std::optional<NodeAccess>();
    return fail(wrap(row.error(), what()));
  }
  NodeAccess out;
  if (auto st = sql::read_record(*row, out.node); !st) return fail(wrap(st.error(), what()));
  auto member = row->get<std::optional<std::string>>("member_user");
  auto role = row->get<std::optional<std::string>>("member_role");
  if (!member) return fail(wrap(member.error(), what()));
  if (!role) return fail(wrap(role.error(), what()));
  // A member row with a NULL role gives an empty role string, which differs from no role at all.
  // The blank test keeps the role unset for a blank account whatever the join returned.
  if (*member && !blank(user_id)) out.role = role->value_or("");
  return std::optional<NodeAccess>(std::move(out));
}

Status Store::set_node_credential(const Context& ctx, std::string_view node_id, std::string_view credential_hash) {
  if (blank(node_id)) return fail("node id is required");
  // The hash is trimmed just as lookup_node_by_credential trims its argument, so both sides
  // compare equal. A blank one is refused, so this call cannot clear a credential.
  const std::string_view hash = platform::trim_space(credential_hash);
  if (hash.empty()) return fail("node credential hash is required");
  auto n = sql::update<Node>(ctx, db(), sql::where("id = ?", {node_id}),
                             {sql::set("credential_hash", hash), sql::set("updated_at", now())});
  if (!n) return fail(wrap(n.error(), fmt::format("set credential for node {}", go_quote(node_id))));
  if (*n == 0) return fail(fmt::format("set credential for node {}: node not found", go_quote(node_id)));
  return {};
}

// Saves a node identified by name alone. Only nodes without members are considered, so a name that
// belongs to a claimed node leads to a new row and leaves the claimed one untouched. If several
// match, the oldest is reused.
Result<Node> Store::upsert_legacy_node(const Context& ctx, Node node) {
  if (blank(node.name)) return fail("node name is required");
  const sql::Db handle = db();
  sql::Query q = sql::where(std::string("name = ? AND ") + kNoMembers, {node.name});
  q.order = "created_at ASC, id ASC";
  auto found = find_one<Node>(ctx, handle, q);
  if (!found) return fail(wrap(found.error(), fmt::format("lookup legacy node {}", go_quote(node.name))));
  // A hash supplied by the caller is discarded. Only the one already stored is carried over, so
  // saving by name can neither set nor change a credential.
  node.credential_hash.clear();
  if (*found) {
    node.id = (*found)->id;
    node.credential_hash = (*found)->credential_hash;
    node.claimed_at = (*found)->claimed_at;
    node.created_at = (*found)->created_at;
  } else {
    auto id = new_node_id();
    if (!id) return fail(id.error());
    node.id = std::move(*id);
    node.created_at = platform::kZeroTime;
  }
  node.updated_at = now();
  sql::OnConflict oc;
  // A reused node carries its stored id, so the insert becomes an update of that row; a new id is
  // simply inserted.
  oc.columns = {"id"};
  oc.do_update = true;
  if (auto n = sql::create(ctx, handle, node, oc); !n) {
    return fail(wrap(n.error(), fmt::format("save legacy node {}", go_quote(node.name))));
  }
  return node;
}

// Overwrites the reported metadata of an existing node. The five listed columns are written even
// when meta leaves them empty, whereas a blank name keeps the stored one.
Status Store::update_node_meta(const Context& ctx, std::string_view node_id, const Node& meta) {
  if (blank(node_id)) return fail("node id is required");
  const auto& def = Node::table().def();
  const sql::Dialect d = db().dialect();
  std::vector<sql::Assignment> sets;
  // Converts a field through its column definition, so it is encoded for the dialect in use, and a
  // field that binds to nothing is written as a default sql::Value. The name must be a column of
  // Node, because the looked-up definition is dereferenced at once.
  auto bind = [&](const char* column, const Node& rec) {
    const sql::ColumnDef* c = def.column(column);
    auto v = c->bind(&rec);
    sets.push_back(sql::set(column, v ? sql::column_value(d, *c, *v) : sql::Value()));
  };
  for (const char* c : {"os", "arch", "agent_version", "capabilities", "workspace_roots"}) bind(c, meta);
  if (!blank(meta.name)) sets.push_back(sql::set("name", platform::trim_space(meta.name)));
  sets.push_back(sql::set("updated_at", now()));
  auto n = sql::update<Node>(ctx, db(), sql::where("id = ?", {node_id}), sets);
  if (!n) return fail(wrap(n.error(), fmt::format("update meta for node {}", go_quote(node_id))));
  if (*n == 0) return fail(fmt::format("update meta for node {}: node not found", go_quote(node_id)));
  return {};
}

// Deletes a node and the rows that refer to it in one transaction, after checking that the user
// owns it. Dependent rows go first and the node last.
Status Store::delete_node_for_owner(const Context& ctx, std::string_view node_id, std::string_view user_id) {
  if (blank(node_id) || blank(user_id)) return fail("node id and user id are required");
  const std::string n(node_id);
  return db().transaction(ctx, [&](const sql::Db& tx) -> Status {
    auto role = find_one<NodeMember>(ctx, tx, sql::where("node_id = ? AND user_id = ?", {n, user_id}));
    if (!role) return step(role, "lookup node role");
    // Someone without a membership gets the same error as for a node that does not exist. Only a
    // member with another role learns that ownership is missing.
    if (!*role) return fail(ErrNodeNotFound);
    if ((*role)->role != "owner") return fail(ErrNodeNotOwner);
    // The members are read before their rows are deleted, because their user ids are needed below
    // to build the per-user preference keys.
    auto members = sql::find<NodeMember>(ctx, tx, sql::where("node_id = ?", {n}));
    if (!members) return step(members, "list node members");
    if (auto st = step(sql::remove<NodeMember>(ctx, tx, sql::where("node_id = ?", {n})), "delete node members"); !st) {
      return st;
    }
    if (auto st = step(sql::remove<NodeClaim>(ctx, tx, sql::where("node_id = ?", {n})), "delete node claims"); !st) {
      return st;
    }
    if (auto st = step(sql::remove<ProjectIndex>(ctx, tx, sql::where("node_id = ?", {n})), "delete project index");
        !st) {
      return st;
    }
    // Account-scoped marks only; global rows and updated_at stay.
    auto cleared = sql::update<ProjectPreference>(ctx, tx, sql::where("primary_node_id = ? AND SUBSTR(project_key, 1, 2) = ?", {n, "u/"}),
                                                  {sql::set("primary_node_id", "")}, {.touch_updated_at = false});
    if (auto st = step(cleared, "clear project primary node"); !st) return st;
    // Deletes one preference by its exact key. A key that was never set is no error, since the row
    // count is ignored.
    auto drop = [&](const std::string& key, std::string_view what) {
      return step(sql::remove<Preference>(ctx, tx, sql::where("key = ?", {key})), what);
    };
    for (const auto& m : *members) {
      if (auto st = drop(user_key(m.user_id, "inbox.dir." + n), "delete inbox preference"); !st) return st;
      if (auto st = drop(user_key(m.user_id, std::string(kAliasPrefix) + n), "delete node alias"); !st) return st;
    }
    // These two keys carry no user part, so the loop over the members does not reach them.
    if (auto st = drop("inbox.dir." + n, "delete legacy inbox preference"); !st) return st;
    if (auto st = drop(std::string(kAliasPrefix) + n, "delete legacy node alias"); !st) return st;
    auto gone = sql::remove<Node>(ctx, tx, sql::where("id = ?", {n}));
    if (!gone) return step(gone, "delete node");
    // A membership can exist without its node row; the call then reports the node as not found.
    if (*gone == 0) return fail(ErrNodeNotFound);
    return {};
  });
}

// ---- aliases ----

Status Store::set_node_alias_for(const Context& ctx, std::string_view user_id, std::string_view node_id,
                                 std::string_view alias) {
  if (blank(node_id)) return fail("node id is required");
  const std::string key = std::string(kAliasPrefix) + std::string(node_id);
  const std::string_view trimmed = platform::trim_space(alias);
  if (!trimmed.empty()) return set_preference_for(ctx, user_id, key, trimmed);
  // A blank alias means removal, so the row is deleted instead of storing an empty value. Clearing
  // an alias that was never set succeeds.
  auto n = sql::remove<Preference>(ctx, db(), sql::where("key = ?", {user_key(user_id, key)}));
  if (!n) return fail(wrap(n.error(), fmt::format("clear node alias for {}", go_quote(node_id))));
  return {};
}

Result<std::optional<std::string>> Store::get_node_alias_for(const Context& ctx, std::string_view user_id,
                                                             std::string_view node_id) {
  auto v = get_preference_for(ctx, user_id, std::string(kAliasPrefix) + std::string(node_id));
  if (!v) return v;
  // A stored value of only whitespace counts as no alias, which matches how list_node_aliases_for
  // skips it.
  if (!*v || platform::trim_space(**v).empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(platform::trim_space(**v)));
}

// Returns the user's aliases keyed by node id. The prefix query narrows the rows, and the loop
// then checks each key exactly and cuts the node id out of it.
Result<std::map<std::string, std::string>> Store::list_node_aliases_for(const Context& ctx, std::string_view user_id) {
  const std::string prefix = user_key(user_id, kAliasPrefix);
  auto rows = sql::find<Preference>(ctx, db(), sql::where("key LIKE ?", {prefix + "%"}));
  if (!rows) return fail(wrap(rows.error(), "list node aliases"));
  std::map<std::string, std::string> out;
  for (const auto& r : *rows) {
    // LIKE may return more ("_" and "%" in the id, loose case): the exact test decides.
    auto key = strip_user_key(user_id, r.key);
    if (!key || !key->starts_with(kAliasPrefix)) continue;
    // The prefix is 11 characters long, so "node.alias.node_a" yields "node_a". A key that ends
    // right after the prefix gives an empty id and is skipped.
    std::string node = key->substr(kAliasPrefix.size());
    std::string alias(platform::trim_space(r.value));
    if (!node.empty() && !alias.empty()) out[std::move(node)] = std::move(alias);
  }
  return out;
}

}  // namespace malvoss::controlplane::store
