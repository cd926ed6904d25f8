// The overview index: which agent sessions each node has, what state each is in, how many
// permission answers each waits for, and its title. It is built only from control-plane events
// (the hub's state events and the periodic "node.snapshot" of the instance holding the node),
// so every instance of a cluster holds the same picture.
//
// Per node it keeps a watermark (owner id, cluster sequence) of the last accepted stamped event:
// events older than it from the same owner are refused, and snapshots of a former holder never
// overwrite the picture of the node's current holder.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "controlplane/event/event.hpp"
#include "platform/base/clock.hpp"
#include "platform/json/json_record.hpp"
#include "platform/time/time.hpp"

namespace malvoss::controlplane::overview {

namespace json = platform::json;

using State = std::string;
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateWaitingPermission = "waiting_permission";
inline constexpr std::string_view kStateIdle = "idle";
inline constexpr std::string_view kStateError = "error";

struct Permission {
  std::string id;
  std::string session_id;
  std::string action;
  std::vector<std::string> resources;
  std::string message;

  static constexpr auto json_record() {
    using T = Permission;
    return json::record("Permission", json::field("id", &T::id), json::field("session_id", &T::session_id),
                        json::field("action", &T::action), json::field("resources", &T::resources),
                        json::field("message", &T::message, json::omitempty));
  }
};

struct Session {
  std::string session_id;
  std::string title;
  State state;
  std::int64_t pending = 0;
  platform::TimePoint last_activity = platform::kZeroTime;

  static constexpr auto json_record() {
    using T = Session;
    return json::record("Session", json::field("session_id", &T::session_id),
                        json::field("title", &T::title, json::omitempty), json::field("state", &T::state),
                        json::field("pending_permissions", &T::pending),
                        json::field("last_activity", &T::last_activity));
  }
};

struct Node {
  std::string node_id;
  std::vector<Session> sessions;

  static constexpr auto json_record() {
    using T = Node;
    return json::record("Node", json::field("node_id", &T::node_id), json::field("sessions", &T::sessions));
  }
};

// The payload of a "node.snapshot" event.
struct SnapshotPayload {
  std::vector<Session> sessions;

  static constexpr auto json_record() {
    return json::record("SnapshotPayload", json::field("sessions", &SnapshotPayload::sessions));
  }
};

struct NodeSnapshot {
  std::vector<Session> sessions;  // latest activity first
  std::string owner;              // the node's watermark; empty and 0 when there is none
  std::int64_t seq = 0;
};

class Index {
 public:
  // `clock` gives the activity time of events without one; idle and error sessions are pruned
  // once they are `idle_ttl` older than the latest applied event.
  explicit Index(platform::Clock& clock = platform::system_clock(),
                 platform::Duration idle_ttl = std::chrono::minutes(30));
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  void apply(const event::Event& ev);
  // Nodes by id; each node's sessions latest activity first.
  std::vector<Node> snapshot() const;
  NodeSnapshot snapshot_node_with_watermark(std::string_view node_id) const;
  // Empty when the node or session is unknown.
  std::string title(std::string_view node_id, std::string_view session_id) const;

 private:
  struct SessionState {
    std::string session_id;
    std::string title;
    State state;
    std::map<std::string, Permission, std::less<>> pending;
    platform::TimePoint last_activity = platform::kZeroTime;
    std::int64_t pending_count = 0;
  };
  using Sessions = std::map<std::string, SessionState, std::less<>>;
  struct Watermark {
    std::string owner;
    std::int64_t seq = 0;
  };
  // Idle and error sessions by last activity, so pruning visits only those that are due.
  using QuietKey = std::tuple<platform::TimePoint, std::string, std::string>;

  bool accept_locked(const event::Event& ev);
  void apply_snapshot(const event::Event& ev);
  void prune_locked(platform::TimePoint now);
  void unindex_locked(const std::string& node_id, const SessionState& s);
  void index_locked(const std::string& node_id, const SessionState& s);
  void drop_node_locked(std::string_view node_id);
  static std::vector<Session> rows(const Sessions& sessions);

  platform::Clock& clock_;
  platform::Duration idle_ttl_;
  mutable std::mutex mu_;
  std::map<std::string, Sessions, std::less<>> nodes_;
  std::map<std::string, Watermark, std::less<>> watermarks_;
  std::set<QuietKey> quiet_;
};

}  // namespace malvoss::controlplane::overview
