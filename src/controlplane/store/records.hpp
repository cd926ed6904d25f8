// The records of the control-plane store, one per table. Times are UTC instants; a zero
// time (kZeroTime) means unset where a record says so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/sql/record.hpp"
#include "platform/sql/schema.hpp"
#include "platform/time/time.hpp"

namespace malvoss::controlplane::store {

using platform::TimePoint;
namespace sql = platform::sql;

// `nodes`: a machine running the node agent.
struct Node {
  std::string id{};  // "node_" + 16 hex digits
  std::string name{};
  std::string os{};
  std::string arch{};
  std::string agent_version{};
  std::vector<std::string> capabilities{};
  std::vector<std::string> workspace_roots{};
  std::string credential_hash{};  // hash of the node's bearer credential; "" until issued
  TimePoint claimed_at = platform::kZeroTime;
  TimePoint last_seen = platform::kZeroTime;
  TimePoint created_at = platform::kZeroTime;
  TimePoint updated_at = platform::kZeroTime;
  static const sql::Table<Node>& table();
  bool operator==(const Node&) const = default;
};

// `node_members`: an account's role on a node.
struct NodeMember {
  std::string node_id{};
  std::string user_id{};
  std::string role{};  // "owner" or "member"
  std::string granted_by{};
  TimePoint created_at = platform::kZeroTime;
  static const sql::Table<NodeMember>& table();
  bool operator==(const NodeMember&) const = default;
};

// `devices`: a phone that receives push notifications.
struct Device {
  std::string id;  // "device_" + 16 hex digits
  std::string user_id;
  std::string name;
  std::string platform;  // "android" or "ios"
  std::string push_token;
  TimePoint last_seen = platform::kZeroTime;
  TimePoint created_at = platform::kZeroTime;
  TimePoint updated_at = platform::kZeroTime;
  static const sql::Table<Device>& table();
  bool operator==(const Device&) const = default;
};

// `project_indices`: the last project list each node reported.
struct ProjectIndex {
  std::string project_key;
  std::string node_id;
  std::string project_id;
  std::string canonical;
  std::string vcs;
  TimePoint last_seen = platform::kZeroTime;
  TimePoint created_at = platform::kZeroTime;
  TimePoint updated_at = platform::kZeroTime;
  static const sql::Table<ProjectIndex>& table();
  bool operator==(const ProjectIndex&) const = default;
};

// `project_preferences`: per-project choices, global or per user ("u/<user>/<key>").
struct ProjectPreference {
  std::string project_key;
  std::string primary_node_id;
  std::string alias;
  TimePoint created_at = platform::kZeroTime;
  TimePoint updated_at = platform::kZeroTime;
  static const sql::Table<ProjectPreference>& table();
  bool operator==(const ProjectPreference&) const = default;
};

// `preferences`: key-value entries, global or per user ("u/<user>/<key>").
struct Preference {
  std::string key;
  std::string value;
  TimePoint created_at = platform::kZeroTime;
  TimePoint updated_at = platform::kZeroTime;
  static const sql::Table<Preference>& table();
  bool operator==(const Preference&) const = default;
};

// `users`: a browser account.
struct User {
  std::string id;
  std::string email;  // trimmed, lower-cased
  std::string display_name;
  std::string password_hash;
  std::string role;    // "admin" or "user"
  std::string status;  // "active"
  TimePoint created_at = platform::kZeroTime;
  TimePoint updated_at = platform::kZeroTime;
  static const sql::Table<User>& table();
  bool operator==(const User&) const = default;
};

// `user_sessions`: a browser login, kept by the hash of its token.
struct UserSession {
  std::string id;
  std::string user_id;
  std::string token_hash;
  std::string user_agent;
  TimePoint expires_at = platform::kZeroTime;
  TimePoint last_seen_at = platform::kZeroTime;
  TimePoint created_at = platform::kZeroTime;
  static const sql::Table<UserSession>& table();
  bool operator==(const UserSession&) const = default;
};

// `node_claims`: a pairing claim.
struct NodeClaim {
  std::string id{};
  std::string pair_key{};
  std::string code{};
  std::string node_name{};
  std::string os{};
  std::string arch{};
  std::string agent_version{};
  std::string status{};  // "pending", "claimed", "expired"
  std::string claimed_by{};
  std::string node_id{};
  std::string instance_id{};
  std::int64_t attempts = 0;
  TimePoint expires_at = platform::kZeroTime;
  TimePoint created_at = platform::kZeroTime;
  static const sql::Table<NodeClaim>& table();
  bool operator==(const NodeClaim&) const = default;
};

// `automations`: an interval prompt run on a node.
struct Automation {
  std::string id;
  std::string user_id;
  std::string name;
  std::string node_id;
  std::string directory;
  std::string prompt;
  std::int64_t interval_seconds = 0;
  bool enabled = false;
  TimePoint next_run_at = platform::kZeroTime;
  std::optional<TimePoint> last_run_at;
  std::string last_status;
  std::string last_error;
  std::string last_session_id;
  std::string lock_owner;
  std::optional<TimePoint> locked_until;
  // The run in progress: its due time and the session made for it (kept until the run is
  // recorded, so a retry after a lapsed lease sends the same prompt to the same session).
  std::optional<TimePoint> run_due_at;
  std::string run_session_id;
  TimePoint created_at = platform::kZeroTime;
  TimePoint updated_at = platform::kZeroTime;
  static const sql::Table<Automation>& table();
  bool operator==(const Automation&) const = default;
};

// A partial change of an automation; an absent field keeps the stored value.
struct AutomationUpdate {
  std::optional<std::string> name{};
  std::optional<std::string> prompt{};
  std::optional<std::string> directory{};
  std::optional<std::int64_t> interval_seconds{};
  std::optional<bool> enabled{};
};

// What a runner records after a run.
struct AutomationResult {
  TimePoint ran_at = platform::kZeroTime;
  TimePoint next_run_at = platform::kZeroTime;
  std::string status;  // "ok" or "error"
  std::string error;
  std::string session_id;
};

// A table of the store with its primary key, which the declaration itself cannot carry.
struct StoreTable {
  const sql::TableDef* def;
  std::vector<std::string> primary_key;
};

// The ten tables in the order the migration creates or extends them.
const std::vector<StoreTable>& store_tables();

}  // namespace malvoss::controlplane::store
