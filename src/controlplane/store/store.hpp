// The control-plane store: one SQLite file (or a private in-memory database) for a single
// machine, or a PostgreSQL database shared by the instances of a cluster. It holds the ten
// tables of records.hpp and is shared by every control-plane component.
//
// Every operation takes the caller's Context first; statements run under it. Single-row reads
// give nullopt when nothing matches. Errors name the action and the quoted key, then the
// cause. Every "now" comes from the store's Clock and every time written is UTC, so times
// compare in order also as SQLite text. Calls block: run them on the blocking pool.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controlplane/store/records.hpp"
#include "controlplane/store/sql_log.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"

namespace malvoss::controlplane::store {

using platform::Context;
using platform::Result;
using platform::Status;

inline const platform::Error ErrUserNotFound = platform::Error::make("user not found");
inline const platform::Error ErrSessionNotFound = platform::Error::make("session not found");
inline const platform::Error ErrNodeNotFound = platform::Error::make("node not found");
inline const platform::Error ErrNodeAlreadyClaimed = platform::Error::make("node already claimed");
inline const platform::Error ErrNodeNotOwner = platform::Error::make("node not owned by user");
inline const platform::Error ErrClaimNotFound = platform::Error::make("claim not found");
inline const platform::Error ErrClaimTaken = platform::Error::make("claim already claimed");
inline const platform::Error ErrClaimNotClaimed = platform::Error::make("claim is not claimed yet");
inline const platform::Error ErrClaimCodeTaken = platform::Error::make("claim code already in use");

// A live session read with its account's role and status.
struct SessionAccount {
  UserSession session;
  std::string role;
  std::string status;
};

// A node read with the account's role on it.
struct NodeAccess {
  Node node;
  std::optional<std::string> role;  // nullopt: the account is no member
};

struct StoreOptions {
  // "Now" of every operation and of the times the database layer fills; null: the system clock.
  platform::Clock* clock = nullptr;
  // Where the statement log writes; null: standard output.
  LogSink log_sink;
  // Whether the process logs at debug: then the statement log also writes single-row reads that
  // found nothing. Null: never.
  std::function<bool()> log_debug;
};

class Store {
 public:
  // The SQLite store at `path` (its folder created 0700), or a private in-memory database for
  // exactly ":memory:". One connection, WAL, 5 s busy timeout; statement log at warn.
  static Result<std::shared_ptr<Store>> open(std::string_view path, StoreOptions options = {});
  // The cluster store: at most 20 connections, 5 idle, one hour of life each. Statement log
  // silent, or info with `debug`.
  static Result<std::shared_ptr<Store>> open_postgres(std::string_view url, bool debug, StoreOptions options = {});

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes once; later calls return no error. Operations after it fail.
  Status close();

  // The database handle (for operations of later parts that live beside the store).
  platform::sql::Db db() const;
  platform::Clock& clock() const noexcept { return *clock_; }
  // The clock's now, to the microsecond the databases keep.
  TimePoint now() const;

  // ---- nodes ----
  // Every node by name.
  Result<std::vector<Node>> list_nodes(const Context& ctx);
  // Sets last_seen (and updated_at to now); "touch node %q: node not found" for a missing id.
  Status touch_node(const Context& ctx, std::string_view id, TimePoint at);

  // ---- memberships (ids are tested trimmed, written untrimmed) ----
  // Role trimmed, blank = "member", else exactly "owner" or "member"; an existing row of the
  // pair stays as it is.
  Status add_node_member(const Context& ctx, NodeMember member);
  Status remove_node_member(const Context& ctx, std::string_view node_id, std::string_view user_id);
  // The account's role on the node; nullopt without a row or with a blank id.
  Result<std::optional<std::string>> node_role(const Context& ctx, std::string_view node_id,
                                               std::string_view user_id);
  // Nodes the account is a member of, by name then id.
  Result<std::vector<Node>> list_nodes_for_user(const Context& ctx, std::string_view user_id);
  // Nodes without any member, by name then id.
  Result<std::vector<Node>> list_unclaimed_nodes(const Context& ctx);
  // Makes the account owner of a node without members, in one transaction decided by a
  // conditional update; ErrNodeAlreadyClaimed or ErrNodeNotFound inside "claim node %q for
  // user %q: ...". On PostgreSQL it needs READ COMMITTED (the default): its recheck must see
  // a competitor's committed owner row.
  Status claim_node_to_user(const Context& ctx, std::string_view node_id, std::string_view user_id);

  // ---- node rows ----
  Result<std::optional<Node>> lookup_node_by_credential(const Context& ctx, std::string_view credential_hash);
  Result<std::optional<Node>> node_by_id(const Context& ctx, std::string_view id);
  // The node of exactly this id and the account's role on it (node_role's answer), one
  // statement; nullopt for a blank or unknown id.
  Result<std::optional<NodeAccess>> node_access(const Context& ctx, std::string_view node_id,
                                                std::string_view user_id);
  Status set_node_credential(const Context& ctx, std::string_view node_id, std::string_view credential_hash);
  // A node that connected with the enrollment token: reuses the oldest unclaimed node of the
  // name (its id, credential, claim and creation times), else a new id; writes the whole row.
  Result<Node> upsert_legacy_node(const Context& ctx, Node node);
  // Machine facts always; the name only when meta's is not blank (stored trimmed).
  Status update_node_meta(const Context& ctx, std::string_view node_id, const Node& meta);
  // The owner's delete of a node with its members, claims, project index rows, the
  // account-scoped primary-node marks and the members' and global inbox and alias
  // preferences; one transaction.
  Status delete_node_for_owner(const Context& ctx, std::string_view node_id, std::string_view user_id);

  // ---- node aliases (preferences "node.alias.<node>", user "" = global) ----
  // A blank alias deletes the entry.
  Status set_node_alias_for(const Context& ctx, std::string_view user_id, std::string_view node_id,
                            std::string_view alias);
  Result<std::optional<std::string>> get_node_alias_for(const Context& ctx, std::string_view user_id,
                                                        std::string_view node_id);
  Result<std::map<std::string, std::string>> list_node_aliases_for(const Context& ctx, std::string_view user_id);

  // ---- pairing claims ----
  // Pair key trimmed, code trimmed and upper-cased, both required; expires_at required (UTC);
  // status blank = "pending", else one of pending, claimed, expired. A code held by another
  // pending, unlapsed claim gives ErrClaimCodeTaken. An existing pair key returns the stored
  // claim (as claim_by_pair_key reads it).
  Result<NodeClaim> create_claim(const Context& ctx, NodeClaim claim);
  // The newest pending claim of the code whose deadline is after `now`.
  Result<std::optional<NodeClaim>> claim_by_code(const Context& ctx, std::string_view code, TimePoint now);
  // Whatever its status; a lapsed pending claim reads as "expired" (the row is unchanged).
  Result<std::optional<NodeClaim>> claim_by_pair_key(const Context& ctx, std::string_view pair_key);
  Result<std::optional<NodeClaim>> claim_by_id(const Context& ctx, std::string_view id);
  // pending -> expired; no match is no error.
  Status expire_pending_claim(const Context& ctx, std::string_view id);
  // Deletes the claims that were never claimed and whose deadline is before `now` (a pairing
  // connection that left expires its claim; nothing else removes them). The rows deleted.
  Result<std::int64_t> delete_lapsed_claims(const Context& ctx, TimePoint now);
  // One transaction: the pending, unlapsed claim becomes the account's, with a new node named
  // by free_node_name and an owner row. ErrClaimTaken / ErrClaimNotFound inside
  // "bind claim %q: ...".
  Result<Node> bind_claim_to_user(const Context& ctx, std::string_view claim_id, std::string_view user_id,
                                  std::string_view node_name);
  // The claim transition alone; nullopt when it did not happen.
  Result<std::optional<NodeClaim>> claim_claim_for_user(const Context& ctx, std::string_view claim_id,
                                                        std::string_view user_id);
  // claimed -> node recorded; repeating with the same node is harmless.
  Status mark_claim_delivered(const Context& ctx, std::string_view claim_id, std::string_view node_id);
  // Machine facts of a pending claim (empty values included).
  Status update_claim_machine(const Context& ctx, std::string_view claim_id, const NodeClaim& machine);
  // Counts a failed bind; past `limit` the claim expires. True while still pending.
  Result<bool> bump_claim_attempts(const Context& ctx, std::string_view claim_id, std::int64_t limit);

  // ---- project index ----
  // One multi-row insert; an existing (project_key, node_id) gets project_id, canonical, vcs,
  // last_seen and updated_at replaced. An empty list runs nothing.
  Status upsert_project_index(const Context& ctx, std::vector<ProjectIndex> rows);
  // Most recently seen first.
  Result<std::vector<ProjectIndex>> list_project_index(const Context& ctx);

  // ---- project preferences (user "" = global) ----
  Result<std::vector<ProjectPreference>> list_project_preferences_for(const Context& ctx, std::string_view user_id);
  Result<std::vector<ProjectPreference>> list_project_preferences(const Context& ctx) {
    return list_project_preferences_for(ctx, "");
  }
  Status set_project_primary_node_for(const Context& ctx, std::string_view user_id, std::string_view project_key,
                                      std::string_view node_id);
  Status set_project_primary_node(const Context& ctx, std::string_view project_key, std::string_view node_id) {
    return set_project_primary_node_for(ctx, "", project_key, node_id);
  }

  // ---- preferences (user "" = global) ----
  Result<std::optional<std::string>> get_preference_for(const Context& ctx, std::string_view user_id,
                                                        std::string_view key);
  Result<std::optional<std::string>> get_preference(const Context& ctx, std::string_view key) {
    return get_preference_for(ctx, "", key);
  }
  Status set_preference_for(const Context& ctx, std::string_view user_id, std::string_view key,
                            std::string_view value);
  Status set_preference(const Context& ctx, std::string_view key, std::string_view value) {
    return set_preference_for(ctx, "", key, value);
  }
  Result<std::map<std::string, std::string>> list_preferences_for(const Context& ctx, std::string_view user_id);
  Result<std::map<std::string, std::string>> list_preferences(const Context& ctx) {
    return list_preferences_for(ctx, "");
  }

  // ---- automations (every scoped operation treats another account's row as absent) ----
  // Fills the record in place: a new UUID for an empty id, next_run_at = now + interval when
  // zero, created_at and updated_at = now. No field is validated.
  Status create_automation(const Context& ctx, Automation* automation);
  // Soonest due first; a blank node id lists every node.
  Result<std::vector<Automation>> list_automations_for(const Context& ctx, std::string_view user_id,
                                                       std::string_view node_id);
  Result<std::optional<Automation>> automation_by_id_for(const Context& ctx, std::string_view id,
                                                         std::string_view user_id);
  // Enabling, or a new interval while enabled, reschedules to now + interval. Writes the
  // seven columns of the patch and the schedule; never the lease or last-run columns.
  Result<std::optional<Automation>> update_automation_for(const Context& ctx, std::string_view id,
                                                          std::string_view user_id, const AutomationUpdate& patch,
                                                          TimePoint now);
  // True when a row was deleted.
  Result<bool> delete_automation_for(const Context& ctx, std::string_view id, std::string_view user_id);
  // An enabled automation becomes due at `now`; false for a missing, foreign or disabled one.
  Result<bool> trigger_automation_for(const Context& ctx, std::string_view id, std::string_view user_id,
                                      TimePoint now);
  // Enabled, next_run_at <= now and no lease held (locked_until NULL or < now); soonest first;
  // a limit <= 0 means 10.
  Result<std::vector<std::string>> due_automation_ids(const Context& ctx, TimePoint now, std::int64_t limit);
  // One conditional update: only a row due at `now` is leased until `lease_end`. nullopt when
  // another runner won or the row is no longer due.
  Result<std::optional<Automation>> claim_automation(const Context& ctx, std::string_view id, std::string_view owner,
                                                     TimePoint now, TimePoint lease_end);
  // Ties the session made for the run due at `due` to the row while `owner` holds the lease, before
  // the prompt goes out: a run retried after a lapsed lease finds them and reuses the session and
  // the prompt's idempotency key. False when the lease is no longer `owner`'s.
  Result<bool> record_automation_session(const Context& ctx, std::string_view id, std::string_view owner,
                                         TimePoint due, std::string_view session_id);
  // Recorded only while `owner` still names the lease; clears it and the run's session. False
  // otherwise.
  Result<bool> complete_automation(const Context& ctx, std::string_view id, std::string_view owner,
                                   const AutomationResult& result);

  // ---- push devices (one row per push token) ----
  // Registers the device for the trimmed account (required); a stored token keeps its id and
  // creation time and moves to this account.
  Result<Device> upsert_device_for_user(const Context& ctx, std::string_view user_id, Device device);
  // Without an account: a stored token keeps its account.
  Result<Device> upsert_device(const Context& ctx, Device device);
  Result<std::vector<Device>> list_devices(const Context& ctx);
  // By created_at then id; a blank account lists nothing.
  Result<std::vector<Device>> list_devices_for_user(const Context& ctx, std::string_view user_id);
  // The devices of every member of the node (one join); a blank node lists nothing.
  Result<std::vector<Device>> list_devices_for_node(const Context& ctx, std::string_view node_id);
  // With a non-blank account, only that account's device.
  Status delete_device_for_user(const Context& ctx, std::string_view id, std::string_view user_id);
  Status delete_device(const Context& ctx, std::string_view id) { return delete_device_for_user(ctx, id, ""); }
  Status touch_device(const Context& ctx, std::string_view id, TimePoint at);

  // ---- accounts ----
  Result<std::int64_t> count_users(const Context& ctx);
  // E-mail normalised (trimmed, lower-cased) and required; a blank id gets a UUID. A taken
  // e-mail fails before the insert ("create user %q: email already registered") or, for a
  // concurrent creator, on the unique index.
  Result<User> create_user(const Context& ctx, User user);
  Result<std::optional<User>> user_by_email(const Context& ctx, std::string_view email);
  Result<std::optional<User>> user_by_id(const Context& ctx, std::string_view id);
  // The earliest created active administrator.
  Result<std::optional<User>> first_admin_user(const Context& ctx);
  // Sets password_hash and updated_at; ErrUserNotFound (unwrapped) when no row changed.
  Status update_user_password(const Context& ctx, std::string_view user_id, std::string_view password_hash);

  // ---- login sessions ----
  // expires_at = now + lifetime (not checked: zero or less is never found), last_seen_at = now.
  Result<UserSession> create_session(const Context& ctx, std::string_view user_id, std::string_view token_hash,
                                     std::string_view user_agent, platform::Duration lifetime);
  // A session whose expiry is strictly later than now. A blank hash runs no statement.
  Result<std::optional<UserSession>> session_by_token_hash(const Context& ctx, std::string_view token_hash);
  // The same session joined with its account in one statement; nullopt also when the account
  // is gone. Nothing is kept between calls: a deleted session or changed account shows at once.
  Result<std::optional<SessionAccount>> session_account_by_token_hash(const Context& ctx,
                                                                      std::string_view token_hash);
  // Sets expires_at and last_seen_at; a missing session wraps ErrSessionNotFound.
  Status touch_session(const Context& ctx, std::string_view session_id, TimePoint expires_at, TimePoint last_seen);
  Status delete_session(const Context& ctx, std::string_view session_id);
  Status delete_user_sessions(const Context& ctx, std::string_view user_id);
  // Every session of the user but `keep_session_id` (all of them when it is blank).
  Status delete_other_user_sessions(const Context& ctx, std::string_view user_id, std::string_view keep_session_id);

 private:
  Store(platform::sql::Db db, platform::Clock* clock);
  static Status migrate(const Context& ctx, const platform::sql::Db& db);
  Result<Device> register_device(const Context& ctx, std::optional<std::string> user_id, Device device);

  mutable std::mutex mu_;
  bool closed_ = false;
  platform::sql::Db db_;
  platform::Clock* clock_;
};

// The renewal callback the principal resolver uses when it has no other.
using TouchSessionFn = std::function<Status(const Context&, std::string_view, TimePoint, TimePoint)>;
TouchSessionFn touch_session_fn(std::shared_ptr<Store> store);

// The filter of per-user keys ("u/<user>/<key>"): for a user, the rest after the prefix
// (possibly empty); for user "", any key not starting with "u/". nullopt when it does not
// belong.
std::optional<std::string> strip_user_key(std::string_view user_id, std::string_view stored_key);
// "u/<user>/<key>" for a user, the bare key for "".
std::string user_key(std::string_view user_id, std::string_view key);

// "node_" / "device_" + 16 lower-case hex digits from the cryptographic source.
Result<std::string> new_node_id();
Result<std::string> new_device_id();

// Trimmed and lower-cased with full Unicode case mapping.
std::string normalize_email(std::string_view email);

}  // namespace malvoss::controlplane::store
