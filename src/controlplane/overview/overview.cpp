/*
 * Turns node events into a table of sessions per node, from which readers take copies under the
 * same lock. A snapshot event replaces all of a node's rows, a resync event drops them, and an
 * event that names a session changes that one row. Before any of them touches the table,
 * accept_locked() checks the event's owner and sequence number against the node's watermark.
 * Sessions in a quiet state are also entered in quiet_, ordered by last activity, so that pruning
 * can stop at the first recent one. Each change must therefore keep that index and the table in
 * step.
 */
#include "controlplane/overview/overview.hpp"

#include <algorithm>

#include "platform/text/text.hpp"

namespace malvoss::controlplane::overview {

namespace {

struct TitlePayload {
  std::string title;
  static constexpr auto json_record() { return json::record("TitlePayload", json::field("title", &TitlePayload::title)); }
};
struct IdPayload {
  std::string id;
  static constexpr auto json_record() { return json::record("IdPayload", json::field("id", &IdPayload::id)); }
};

// Whether `text` may hold an object: the payloads read here are records, and anything else
// (a string, a number, null) gives none of their members, so it is not worth a decode and the
// error it would build.
bool may_be_object(std::string_view text) {
  const auto at = text.find_first_not_of(" \t\n\r");
  return at != std::string_view::npos && text[at] == '{';
}

// A payload that does not decode counts as absent: the error is dropped, and the event still
// applies without the detail it would have given.
template <class T>
std::optional<T> read_payload(const json::RawJson& data) {
  if (!may_be_object(data.text)) return std::nullopt;
  auto v = json::decode<T>(data.text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::string title_from(const event::Event& ev) {
  auto p = read_payload<TitlePayload>(ev.data);
  return p ? p->title : std::string();
}

std::string permission_id(const event::Event& ev) {
  auto p = read_payload<IdPayload>(ev.data);
  return p ? p->id : std::string();
}

std::optional<Permission> permission_from(const event::Event& ev) {
  auto p = read_payload<Permission>(ev.data);
  if (!p || p->id.empty()) return std::nullopt;
  // The session is taken from the event itself, replacing whatever the payload said.
  p->session_id = ev.session_id;
  return p;
}

// The states a session may expire from; a running session or one waiting for a permission is not
// entered in quiet_, so pruning leaves it alone.
bool quiet(std::string_view state) { return state == kStateIdle || state == kStateError; }

// A snapshot row brings a count but no permission entries, so with pending 3 and no entries the
// total is 3; as soon as entries are known, their number is used instead.
std::int64_t pending_total(std::size_t entries, std::int64_t count) {
  return entries >= 1 ? static_cast<std::int64_t>(entries) : count;
}

}  // namespace

Index::Index(platform::Clock& clock, platform::Duration idle_ttl) : clock_(clock), idle_ttl_(idle_ttl) {}

// Events without an owner pass and leave the mark as it is. Under the same owner an older number
// is refused but an equal one passes: at mark 7, 6 is dropped while 7 and 8 are taken. Numbers of
// different owners are not compared, so a new owner's 3 replaces an old owner's 90. The caller
// holds mu_.
bool Index::accept_locked(const event::Event& ev) {
  if (ev.owner.empty()) return true;
  auto it = watermarks_.find(ev.node_id);
  if (it == watermarks_.end()) {
    watermarks_.emplace(ev.node_id, Watermark{ev.owner, ev.cluster_seq});
    return true;
  }
  auto& wm = it->second;
  if (ev.owner == wm.owner) {
    if (ev.cluster_seq < wm.seq) return false;
    wm.seq = ev.cluster_seq;
    return true;
  }
  // Another owner: the node moved to another instance. Its stamped events take over; a former
  // holder's snapshot must not overwrite the new holder's picture.
  if (ev.type == event::kTypeNodeSnapshot) return false;
  wm = Watermark{ev.owner, ev.cluster_seq};
  return true;
}

// The key is built from the session's current activity time, so this must run before that time or
// the state changes; afterwards the old entry could no longer be found.
void Index::unindex_locked(const std::string& node_id, const SessionState& s) {
  if (quiet(s.state)) quiet_.erase(QuietKey{s.last_activity, node_id, s.session_id});
}

void Index::index_locked(const std::string& node_id, const SessionState& s) {
  if (quiet(s.state)) quiet_.emplace(s.last_activity, node_id, s.session_id);
}

void Index::drop_node_locked(std::string_view node_id) {
  auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return;
  // The index entries are removed while the rows still exist, since their keys are built from
  // them. The watermark stays, so older events of the same owner are still refused after the drop.
  for (const auto& [_, s] : it->second) unindex_locked(it->first, s);
  nodes_.erase(it);
}

void Index::apply(const event::Event& ev) {
  if (ev.type == event::kTypeNodeSnapshot) {
    // Handed over before the lock is taken, because apply_snapshot() decodes first and then locks
    // mu_ itself.
    apply_snapshot(ev);
    return;
  }
  const auto activity = platform::is_zero(ev.time) ? clock_.now() : ev.time;
  std::lock_guard lk(mu_);
  if (!accept_locked(ev)) return;
  if (ev.type == "agent.resync_required") {
    drop_node_locked(ev.node_id);
    return;
  }
  // By now the watermark has already moved, so an event without a session still counts towards the
  // order.
  if (ev.session_id.empty()) return;

  auto node_it = nodes_.try_emplace(ev.node_id).first;
  auto [sit, created] = node_it->second.try_emplace(ev.session_id);
  auto& s = sit->second;
  if (created)
    s.session_id = ev.session_id;
  else
    unindex_locked(node_it->first, s);
  s.last_activity = activity;

  const std::string_view type = ev.type;
  if (type == "session.created" || type == "session.updated") {
    // A title or other update does not wake a session: an idle or failed one keeps its state, and
    // only a new row starts as running.
    if (s.state.empty()) s.state = kStateRunning;
    if (auto t = title_from(ev); !t.empty()) s.title = std::move(t);
  } else if (type == "permission.asked") {
    s.state = kStateWaitingPermission;
    if (auto p = permission_from(ev)) s.pending[p->id] = std::move(*p);
    s.pending_count = static_cast<std::int64_t>(s.pending.size());
  } else if (type == "permission.replied" || type == "permission.resolved") {
    // Without a readable id nothing is erased, and the state below still follows from the entries
    // that remain.
    if (auto id = permission_id(ev); !id.empty()) s.pending.erase(id);
    s.pending_count = static_cast<std::int64_t>(s.pending.size());
    if (s.pending.empty()) s.state = kStateRunning;
  } else if (type == "session.execution.failed") {
    s.state = kStateError;
    s.pending.clear();
    s.pending_count = 0;
  } else if (type == "session.execution.succeeded" || type == "session.execution.interrupted") {
    s.state = kStateIdle;
    s.pending.clear();
    s.pending_count = 0;
  } else if (s.state.empty()) {
    s.state = kStateRunning;
  }
  index_locked(node_it->first, s);
  // Expiry is measured from this event's time, not from the clock when the event has a time of its
  // own.
  prune_locked(activity);
}

void Index::prune_locked(platform::TimePoint now) {
  const auto cutoff = now - idle_ttl_;
  while (!quiet_.empty()) {
    auto first = quiet_.begin();
    const auto& [last, node_id, session_id] = *first;
    // The oldest entry comes first, so the loop ends at the first one young enough. A session
    // exactly idle_ttl_ old stays, as the comparison is strict.
    if (!(last < cutoff)) break;
    if (auto nit = nodes_.find(node_id); nit != nodes_.end()) {
      nit->second.erase(session_id);
      if (nit->second.empty()) nodes_.erase(nit);
    }
    // Erased last, because last, node_id and session_id refer into this entry.
    quiet_.erase(first);
  }
}

void Index::apply_snapshot(const event::Event& ev) {
  if (ev.node_id.empty()) return;
  const auto fallback = platform::is_zero(ev.time) ? clock_.now() : ev.time;
  if (ev.data.empty() || platform::trim_space(ev.data.text) == "null") return;
  auto payload = json::decode<SnapshotPayload>(ev.data.text);
  if (!payload) return;

  // The new table is built before the lock is taken, and a payload that does not decode has
  // already returned, so it changes neither the rows nor the watermark.
  Sessions table;
  for (auto& row : payload->sessions) {
    if (row.session_id.empty()) continue;
    SessionState s;
    s.session_id = row.session_id;
    s.title = std::move(row.title);
    s.state = row.state.empty() ? State(kStateRunning) : std::move(row.state);
    s.pending_count = std::max<std::int64_t>(row.pending, 0);
    s.last_activity = platform::is_zero(row.last_activity) ? fallback : row.last_activity;
    // If a session id appears twice, the later row wins.
    table.insert_or_assign(row.session_id, std::move(s));
  }

  std::lock_guard lk(mu_);
  if (!accept_locked(ev)) return;
  drop_node_locked(ev.node_id);
  // An accepted snapshot without usable sessions leaves the node with no entry at all, rather than
  // an empty one.
  if (table.empty()) return;
  auto [it, _] = nodes_.emplace(ev.node_id, std::move(table));
  for (const auto& [__, s] : it->second) index_locked(it->first, s);
}

std::vector<Session> Index::rows(const Sessions& sessions) {
  std::vector<Session> out;
  out.reserve(sessions.size());
  for (const auto& [_, s] : sessions)
    out.push_back(Session{s.session_id, s.title, s.state, pending_total(s.pending.size(), s.pending_count),
                          s.last_activity});
  // Newest activity first; rows with equal times keep the order they had in the table.
  std::stable_sort(out.begin(), out.end(),
                   [](const Session& a, const Session& b) { return a.last_activity > b.last_activity; });
  return out;
}

std::vector<Node> Index::snapshot() const {
  std::lock_guard lk(mu_);
  std::vector<Node> out;
  out.reserve(nodes_.size());
  for (const auto& [id, sessions] : nodes_) out.push_back(Node{id, rows(sessions)});
  return out;
}

// Rows and watermark are read under one lock, so they describe the same moment. A node whose rows
// were dropped or pruned can still return its owner and sequence number with no sessions.
NodeSnapshot Index::snapshot_node_with_watermark(std::string_view node_id) const {
  std::lock_guard lk(mu_);
  NodeSnapshot out;
  if (auto it = nodes_.find(node_id); it != nodes_.end()) out.sessions = rows(it->second);
  if (auto it = watermarks_.find(node_id); it != watermarks_.end()) {
    out.owner = it->second.owner;
    out.seq = it->second.seq;
  }
  return out;
}

// Returns an empty string for an unknown node or session, the same as for a session without a
// title.
std::string Index::title(std::string_view node_id, std::string_view session_id) const {
  std::lock_guard lk(mu_);
  auto nit = nodes_.find(node_id);
  if (nit == nodes_.end()) return {};
  auto sit = nit->second.find(session_id);
  return sit == nit->second.end() ? std::string() : sit->second.title;
}

}  // namespace malvoss::controlplane::overview
