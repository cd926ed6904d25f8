/*
 * Maps each record type to its database table: column names, constraints and indexes, tied to
 * struct members by member pointers. Each table() builds its description on the first call and
 * keeps it in a function-local static, which C++ initialises once even when threads race, so the
 * returned reference stays valid until the program's statics are destroyed. store_tables() gathers
 * these definitions and adds the primary keys. A new field needs its column here as well as its
 * member, and a new table also needs an entry in that list.
 */
#include "controlplane/store/records.hpp"

#include "platform/sql/model.hpp"

namespace malvoss::controlplane::store {

namespace {

// Primary-key columns are NOT NULL in every dialect; declaring it keeps the migration from
// trying to relax them on PostgreSQL.
void primary(sql::ColumnSpec& c) { c.not_null(); }

}  // namespace

// The two string lists are each stored as JSON in one text column. The name index is not unique,
// so several nodes may share a name. The same holds for credential_hash, where nodes without a
// credential all hold an empty string.
const sql::Table<Node>& Node::table() {
  static const auto t = sql::TableBuilder<Node>("nodes", "Node")
                            .column("id", &Node::id, primary)
                            .column("name", &Node::name, [](auto& c) { c.not_null().index("idx_nodes_name_lookup"); })
                            .column("os", &Node::os)
                            .column("arch", &Node::arch)
                            .column("agent_version", &Node::agent_version)
                            .json("capabilities", &Node::capabilities, [](auto& c) { c.type("text"); })
                            .json("workspace_roots", &Node::workspace_roots, [](auto& c) { c.type("text"); })
                            .column("credential_hash", &Node::credential_hash, [](auto& c) { c.index(); })
                            .column("claimed_at", &Node::claimed_at)
                            .column("last_seen", &Node::last_seen)
                            .created_at(&Node::created_at)
                            .updated_at(&Node::updated_at)
                            .build();
  return t;
}

// node_id and user_id form the key together, so an account has at most one role per node. The key
// leads with node_id, which helps lookups by node; finding all nodes of one account needs the
// separate index on user_id. The role is plain text here, so its allowed values are enforced by
// the store's code, not by the table.
const sql::Table<NodeMember>& NodeMember::table() {
  static const auto t = sql::TableBuilder<NodeMember>("node_members", "NodeMember")
                            .column("node_id", &NodeMember::node_id, primary)
                            .column("user_id", &NodeMember::user_id,
                                    [](auto& c) { c.not_null().index("idx_node_member_user"); })
                            .column("role", &NodeMember::role)
                            .column("granted_by", &NodeMember::granted_by)
                            .created_at(&NodeMember::created_at)
                            .build();
  return t;
}

// The unique push_token means two device rows can't hold the same token. Since the column is also
// NOT NULL, at most one row could hold an empty one.
const sql::Table<Device>& Device::table() {
  static const auto t = sql::TableBuilder<Device>("devices", "Device")
                            .column("id", &Device::id, primary)
                            .column("user_id", &Device::user_id, [](auto& c) { c.index(); })
                            .column("name", &Device::name, [](auto& c) { c.not_null(); })
                            .column("platform", &Device::platform, [](auto& c) { c.not_null(); })
                            .column("push_token", &Device::push_token, [](auto& c) { c.not_null().unique_index(); })
                            .column("last_seen", &Device::last_seen)
                            .created_at(&Device::created_at)
                            .updated_at(&Device::updated_at)
                            .build();
  return t;
}

// Two key columns let several nodes report the same project: "p" on node_a and "p" on node_b are
// two rows, and a second "p" on node_a would conflict with the first.
const sql::Table<ProjectIndex>& ProjectIndex::table() {
  static const auto t = sql::TableBuilder<ProjectIndex>("project_indices", "ProjectIndex")
                            .column("project_key", &ProjectIndex::project_key, primary)
                            .column("node_id", &ProjectIndex::node_id, primary)
                            .column("project_id", &ProjectIndex::project_id)
                            .column("canonical", &ProjectIndex::canonical)
                            .column("vcs", &ProjectIndex::vcs)
                            .column("last_seen", &ProjectIndex::last_seen)
                            .created_at(&ProjectIndex::created_at)
                            .updated_at(&ProjectIndex::updated_at)
                            .build();
  return t;
}

// The scope is part of the key text, so "p" and "u/mem1/p" are unrelated rows to the database.
// primary_node_id is declared without a link to the nodes table; when a node is deleted, the store
// itself has to empty it in the user-scoped rows.
const sql::Table<ProjectPreference>& ProjectPreference::table() {
  static const auto t = sql::TableBuilder<ProjectPreference>("project_preferences", "ProjectPreference")
                            .column("project_key", &ProjectPreference::project_key, primary)
                            .column("primary_node_id", &ProjectPreference::primary_node_id)
                            .column("alias", &ProjectPreference::alias)
                            .created_at(&ProjectPreference::created_at)
                            .updated_at(&ProjectPreference::updated_at)
                            .build();
  return t;
}

// One row per full key. The alias u1 gives node_a sits under "u/u1/node.alias.node_a", and the
// global one under "node.alias.node_a". With no user column to filter on, listing one user's
// entries depends on the key's prefix.
const sql::Table<Preference>& Preference::table() {
  static const auto t = sql::TableBuilder<Preference>("preferences", "Preference")
                            .column("key", &Preference::key, primary)
                            .column("value", &Preference::value)
                            .created_at(&Preference::created_at)
                            .updated_at(&Preference::updated_at)
                            .build();
  return t;
}

// On PostgreSQL the unique index compares email text as stored, so it stops duplicate accounts
// only if every writer trims and lower-cases first. Two spellings that differ in case would
// otherwise both be accepted.
const sql::Table<User>& User::table() {
  static const auto t = sql::TableBuilder<User>("users", "User")
                            .column("id", &User::id, primary)
                            .column("email", &User::email, [](auto& c) { c.not_null().unique_index(); })
                            .column("display_name", &User::display_name)
                            .column("password_hash", &User::password_hash, [](auto& c) { c.secret(); })
                            .column("role", &User::role)
                            .column("status", &User::status)
                            .created_at(&User::created_at)
                            .updated_at(&User::updated_at)
                            .build();
  return t;
}

// token_hash is unique, so a hash leads to one session at most. The user_id index is not unique:
// one account may have several sessions at once. The table has no updated_at; later activity goes
// into last_seen_at.
const sql::Table<UserSession>& UserSession::table() {
  static const auto t = sql::TableBuilder<UserSession>("user_sessions", "UserSession")
                            .column("id", &UserSession::id, primary)
                            .column("user_id", &UserSession::user_id, [](auto& c) { c.not_null().index(); })
                            .column("token_hash", &UserSession::token_hash,
                                    [](auto& c) { c.not_null().unique_index().secret(); })
                            .column("user_agent", &UserSession::user_agent)
                            .column("expires_at", &UserSession::expires_at)
                            .column("last_seen_at", &UserSession::last_seen_at)
                            .created_at(&UserSession::created_at)
                            .build();
  return t;
}

// pair_key is unique but code is merely indexed, so two claims may carry the same code and a
// lookup by code must allow for more than one row.
const sql::Table<NodeClaim>& NodeClaim::table() {
  static const auto t = sql::TableBuilder<NodeClaim>("node_claims", "NodeClaim")
                            .column("id", &NodeClaim::id, primary)
                            .column("pair_key", &NodeClaim::pair_key, [](auto& c) { c.unique_index().secret(); })
                            .column("code", &NodeClaim::code, [](auto& c) { c.index(); })
                            .column("node_name", &NodeClaim::node_name)
                            .column("os", &NodeClaim::os)
                            .column("arch", &NodeClaim::arch)
                            .column("agent_version", &NodeClaim::agent_version)
                            .column("status", &NodeClaim::status)
                            .column("claimed_by", &NodeClaim::claimed_by)
                            .column("node_id", &NodeClaim::node_id)
                            .column("instance_id", &NodeClaim::instance_id)
                            .column("attempts", &NodeClaim::attempts)
                            .column("expires_at", &NodeClaim::expires_at)
                            .created_at(&NodeClaim::created_at)
                            .build();
  return t;
}

// last_run_at, locked_until and run_due_at are optional in the record, so "none" differs from any
// time value; next_run_at is a plain time whose default is the zero time. enabled, next_run_at and
// lock_owner are indexed separately, not as one combined index. The lock and run columns are
// stored so that a run in progress can be picked up again from the row.
const sql::Table<Automation>& Automation::table() {
  static const auto t = sql::TableBuilder<Automation>("automations", "Automation")
                            .column("id", &Automation::id, primary)
                            .column("user_id", &Automation::user_id, [](auto& c) { c.not_null().index(); })
                            .column("name", &Automation::name, [](auto& c) { c.not_null(); })
                            .column("node_id", &Automation::node_id, [](auto& c) { c.not_null().index(); })
                            .column("directory", &Automation::directory, [](auto& c) { c.not_null(); })
                            .column("prompt", &Automation::prompt, [](auto& c) { c.not_null(); })
                            .column("interval_seconds", &Automation::interval_seconds, [](auto& c) { c.not_null(); })
                            .column("enabled", &Automation::enabled, [](auto& c) { c.not_null().index(); })
                            .column("next_run_at", &Automation::next_run_at, [](auto& c) { c.index(); })
                            .column("last_run_at", &Automation::last_run_at)
                            .column("last_status", &Automation::last_status)
                            .column("last_error", &Automation::last_error)
                            .column("last_session_id", &Automation::last_session_id)
                            .column("lock_owner", &Automation::lock_owner, [](auto& c) { c.index(); })
                            .column("locked_until", &Automation::locked_until)
                            .column("run_due_at", &Automation::run_due_at)
                            .column("run_session_id", &Automation::run_session_id)
                            .created_at(&Automation::created_at)
                            .updated_at(&Automation::updated_at)
                            .build();
  return t;
}

// The key columns are given as plain strings that the compiler can't check against the
// declarations above, so renaming a key column means changing it in both places. For the
// two-column keys the list must name both, otherwise the same user on two nodes, or the same
// project on two nodes, would collide.
const std::vector<StoreTable>& store_tables() {
  // The first call also builds every listed table through its table() function. The stored
  // pointers refer to definitions held by those statics, so they don't dangle while the program
  // runs.
  static const std::vector<StoreTable> tables = {
      {&Node::table().def(), {"id"}},
      {&NodeMember::table().def(), {"node_id", "user_id"}},
      {&Device::table().def(), {"id"}},
      {&ProjectIndex::table().def(), {"project_key", "node_id"}},
      {&ProjectPreference::table().def(), {"project_key"}},
      {&Preference::table().def(), {"key"}},
      {&User::table().def(), {"id"}},
      {&UserSession::table().def(), {"id"}},
      {&NodeClaim::table().def(), {"id"}},
      {&Automation::table().def(), {"id"}},
  };
  return tables;
}

}  // namespace malvoss::controlplane::store
