// Project and preference endpoints. The cross-node project list asks every reachable visible
// node at once and fills in offline or silent nodes from the stored project index; the
// preferences are a small per-account key-value store ("" = the global entries of the local
// and enrollment-token principals).
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agentd/protocol/methods.hpp"
#include "controlplane/api/api.hpp"
#include "controlplane/api/projects_internal.hpp"
#include "controlplane/authz/authz.hpp"
#include "controlplane/store/store.hpp"
#include "platform/async/async.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/text.hpp"

namespace malvoss::controlplane::api {

namespace json = platform::json;
namespace proto = agentd::protocol;

// Answers project and preference requests with coroutines that hand store work to pool and await
// agent calls between those steps. For the cross-node list, live answers go into a ProjectBuild
// first and stored index rows after them, both through add_project_node, which merges by the key
// project_key gives. That order matters because the first contribution to a key decides what the
// project shows. Preferences are then laid over the merged views by position, so sort_projects has
// to come last: it moves views without updating the build's index. The handlers for a single node
// check that it exists before they call its agent.
std::string project_key(std::string_view project_id, std::string_view canonical) {
  // OpenCode files every directory outside a repository under one shared id; each stays its
  // own project here.
  if (project_id == "global") return "global:" + std::string(canonical);
  return std::string(project_id);
}

void add_project_node(ProjectBuild& build, const std::string& key, const ProjectContribution& c) {
  auto it = build.index.find(key);
  if (it == build.index.end()) {
    // The position is taken before the view is pushed: with two views present the new key gets 2,
    // which is where push_back then puts it. The two steps must stay together, or the index points
    // at the wrong view.
    it = build.index.emplace(key, build.views.size()).first;
    ProjectView view;
    view.key = key;
    view.id = c.project_id;
    view.canonical = c.canonical;
    view.vcs = c.vcs;
    build.views.push_back(std::move(view));
  }
  // Taken after the possible push_back, since growing the vector would leave an earlier reference
  // dangling.
  auto& view = build.views[it->second];
  // Runs before the duplicate check below, so a node's second contribution can still raise the
  // project's time although its entry is dropped.
  if (c.last_seen > view.last_seen) view.last_seen = c.last_seen;
  // A node that lists p1 at /a and again at /b shows up once, with /a.
  for (const auto& n : view.nodes)
    if (n.node_id == c.node_id) return;
  view.nodes.push_back(ProjectNodeView{c.node_id, c.online, c.last_seen, c.canonical});
}

// Views from one ProjectBuild have distinct keys, so the two comparisons settle each pair and the
// result does not depend on the order in which nodes were merged.
void sort_projects(std::vector<ProjectView>& views) {
  std::stable_sort(views.begin(), views.end(), [](const ProjectView& a, const ProjectView& b) {
    if (a.last_seen != b.last_seen) return a.last_seen > b.last_seen;
    return a.key < b.key;
  });
}

namespace {

struct NodeProjectsResponse {
  std::vector<ProjectRecord> projects;
  static constexpr auto json_record() {
    return json::record("nodeProjectsResponse", json::field("projects", &NodeProjectsResponse::projects));
  }
};
struct ProjectListResponse {
  std::vector<ProjectView> projects;
  static constexpr auto json_record() {
    return json::record("projectListResponse", json::field("projects", &ProjectListResponse::projects));
  }
};
struct CreateProjectRequest {
  std::string name;
  static constexpr auto json_record() {
    return json::record("createProjectRequest", json::field("name", &CreateProjectRequest::name));
  }
};
struct CreateProjectResponse {
  // Stays empty when the agent reports success without a result, and is still written out as an
  // empty string.
  std::string canonical;
  static constexpr auto json_record() {
    return json::record("createProjectResponse", json::field("canonical", &CreateProjectResponse::canonical));
  }
};
struct SetPrimaryNodeRequest {
  std::string node_id;
  static constexpr auto json_record() {
    return json::record("setPrimaryNodeRequest", json::field("node_id", &SetPrimaryNodeRequest::node_id));
  }
};
struct SetPreferenceRequest {
  std::string value;
  static constexpr auto json_record() {
    return json::record("setPreferenceRequest", json::field("value", &SetPreferenceRequest::value));
  }
};
struct PreferencesResponse {
  std::map<std::string, std::string> values;
  static constexpr auto json_record() {
    return json::record("preferencesResponse", json::field("values", &PreferencesResponse::values));
  }
};

// A node's "project.list" result as far as this list keeps it; empty or "null" is an empty list.
platform::Result<std::vector<ProjectRecord>> decode_project_list(std::string_view raw) {
  std::vector<ProjectRecord> out;
  // Blank text is not valid JSON, so it is caught before the decoder; "null" goes through the
  // decoder and leaves the list empty.
  if (platform::trim_space(raw).empty()) return out;
  std::vector<proto::Project> listed;
  // One undecodable item fails the whole list. The cross-node list then falls back to the node's
  // index rows, while the single-node handler answers 502.
  if (auto s = json::decode_into(raw, listed); !s) return platform::fail(s.error());
  out.reserve(listed.size());
  for (auto& p : listed) out.push_back(ProjectRecord{std::move(p.id), std::move(p.canonical), std::move(p.vcs)});
  return out;
}

// A node that reports no capabilities at all counts as able to list and is asked. One that reports
// some, but not this method, is skipped and shown from the index.
bool lists_projects(const NodeView& n) {
  return n.capabilities.empty() || std::find(n.capabilities.begin(), n.capabilities.end(), proto::kProjectList.name) !=
                                       n.capabilities.end();
}

// The store's own error text is left out of the response; callers return right after this.
void internal_error(Response& res) { API::write_api_error(res, 500, "internal_error", "internal error"); }

// One asked node's answer, written only by that node's task.
struct NodeResult {
  // Tells an empty list from no answer. With true and no projects the node's index rows are
  // suppressed; false, whether not asked, failed or undecodable, lets them through.
  bool ok = false;
  std::vector<ProjectRecord> projects;
};

}  // namespace

Awaitable<void> API::handle_list_projects(Request& req, Response& res) {
  const auto p = principal(req);
  auto ctx = req.context();
  auto visible_nodes = [this, ctx, p] { return list_visible_nodes(ctx, p); };
  auto nodes = co_await pool->run(ctx, std::move(visible_nodes));
  if (!nodes) {
    internal_error(res);
    co_return;
  }
  // Both reads share one trip to the pool, and a failure of the first skips the second. The index
  // is read for all nodes and narrowed to visible ones later, while the preferences are already
  // those of this account.
  auto read_index = [st = store, ctx, user = p.user_id]()
      -> platform::Result<std::pair<std::vector<store::ProjectIndex>, std::vector<store::ProjectPreference>>> {
    auto rows = st->list_project_index(ctx);
    if (!rows) return platform::fail(rows.error());
    auto prefs = st->list_project_preferences_for(ctx, user);
    if (!prefs) return platform::fail(prefs.error());
    return std::pair{std::move(*rows), std::move(*prefs)};
  };
  auto stored = co_await pool->run(ctx, std::move(read_index));
  if (!stored) {
    internal_error(res);
    co_return;
  }
  const auto& [rows, prefs] = *stored;

  // Ask every connected node that can list projects, all at once; a task writes only its slot.
  auto results = std::make_shared<std::vector<NodeResult>>(nodes->size());
  // Room for one message per node. Each task sends once, so try_send cannot find the channel full:
  // with five nodes and three asked, three messages go into five places.
  platform::Chan<std::size_t> done(nodes->size());
  // Counts the tasks really started. Waiting for nodes->size() messages would never end if a node
  // had been skipped.
  std::size_t asked = 0;
  auto ex = co_await boost::asio::this_coro::executor;
  for (std::size_t i = 0; i < nodes->size(); ++i) {
    const auto& n = (*nodes)[i];
    if (!n.connected || !lists_projects(n)) continue;
    ++asked;
    // The lambda captures nothing and takes what it needs as parameters, which are kept in the
    // coroutine's frame. Captures would live in the lambda object, which is gone at the end of
    // this loop pass while the task may still be suspended.
    auto task = [](API* api, platform::Context ctx, std::string node_id,
                   std::shared_ptr<std::vector<NodeResult>> results, std::size_t slot,
                   platform::Chan<std::size_t> done) -> Awaitable<void> {
      std::string method(proto::kProjectList.name);
      auto raw = co_await api->call_agent(ctx, std::move(node_id), std::move(method));
      if (raw) {
        if (auto list = decode_project_list(raw->text)) (*results)[slot] = NodeResult{true, std::move(*list)};
      }
      // Sent after a failure as well as after success; a path that skipped it would leave the
      // handler waiting below.
      done.try_send(slot);
    };
    platform::spawn(ex, task(this, ctx, n.id, results, i, done), "project.list");
  }
  for (std::size_t i = 0; i < asked; ++i) {
    // A background context keeps a cancelled request from ending the wait early. The results are
    // read, and the handler can return, only once each started task has reported; the tasks
    // themselves carry the request's context.
    auto bg = platform::Context::background();
    (void)co_await platform::async_recv(done, bg);
  }

  // Read once, so the rows saved from this request share one time.
  const auto now = clock->now();
  ProjectBuild build;
  std::vector<store::ProjectIndex> fresh;
  std::set<std::string> answered;
  std::map<std::string, bool> visible;  // node id -> connected
  // Nodes are merged in the order list_visible_nodes returned them, so the earliest one listing a
  // project supplies its canonical and vcs.
  for (std::size_t i = 0; i < nodes->size(); ++i) {
    const auto& n = (*nodes)[i];
    visible[n.id] = n.connected;
    const auto& r = (*results)[i];
    if (!r.ok) continue;
    answered.insert(n.id);
    for (const auto& rec : r.projects) {
      const auto key = project_key(rec.id, rec.canonical);
      // The view carries the node's own last_seen, whereas the index row below is stamped with the
      // time of this answer.
      add_project_node(build, key, {rec.id, rec.canonical, rec.vcs, n.id, true, n.last_seen});
      fresh.push_back(store::ProjectIndex{.project_key = key,
                                          .node_id = n.id,
                                          .project_id = rec.id,
                                          .canonical = rec.canonical,
                                          .vcs = rec.vcs,
                                          .last_seen = now});
    }
  }
  // A node's fresh answer replaces what the index held for it.
  for (const auto& row : rows) {
    auto v = visible.find(row.node_id);
    // Leaves out rows of nodes the caller cannot see, and rows of nodes that answered. A connected
    // node that stayed silent keeps its rows and is still shown as online.
    if (v == visible.end() || answered.contains(row.node_id)) continue;
    add_project_node(build, row.project_key,
                     {row.project_id, row.canonical, row.vcs, row.node_id, v->second, row.last_seen});
  }
  for (const auto& pref : prefs) {
    auto it = build.index.find(pref.project_key);
    // A preference for a project that is not in this list is passed over; it does not bring the
    // project back.
    if (it == build.index.end()) continue;
    build.views[it->second].primary_node_id = pref.primary_node_id;
    build.views[it->second].alias = pref.alias;
  }
  sort_projects(build.views);

  // Rows are added or updated, not removed. A project the node has stopped listing keeps its old
  // row, which shows again when that node next fails to answer.
  if (!fresh.empty()) {
    // The list stands even when the index cannot be refreshed.
    auto upsert = [st = store, ctx, fresh = std::move(fresh)] { return st->upsert_project_index(ctx, fresh); };
    (void)co_await pool->run(ctx, std::move(upsert));
  }
  write_json(res, 200, ProjectListResponse{std::move(build.views)});
}

// Gives the agent's list as it is now, without falling back to the index or refreshing it, so an
// agent failure reaches the caller as an error.
Awaitable<void> API::handle_node_projects(Request& req, Response& res) {
  const std::string node_id(req.path_value("id"));
  auto ctx = req.context();
  auto lookup = [this, ctx, node_id] { return find_node(ctx, node_id); };
  auto found = co_await pool->run(ctx, std::move(lookup));
  // Two layers: a failed result means the lookup itself broke, giving 500, while an empty value
  // inside a good result means the id is unknown, giving 404.
  if (!found) {
    internal_error(res);
    co_return;
  }
  if (!*found) {
    write_api_error(res, 404, "not_found", "node not found");
    co_return;
  }
  std::string method(proto::kProjectList.name);
  auto raw = co_await call_agent(ctx, node_id, std::move(method));
  if (!raw) {
    write_agent_error(res, raw.error());
    co_return;
  }
  auto list = decode_project_list(raw->text);
  if (!list) {
    write_api_error(res, 502, "agent_error", "invalid project list from agent");
    co_return;
  }
  write_json(res, 200, NodeProjectsResponse{std::move(*list)});
}

Awaitable<void> API::handle_create_project(Request& req, Response& res) {
  CreateProjectRequest body;
  // The body is checked before the node is looked up, so a bad body gets 400 even when the node id
  // is unknown.
  if (auto s = co_await decode_request(req, res, body); !s) {
    write_api_error(res, 400, "invalid_request", "invalid request body");
    co_return;
  }
  // The trimmed copy is what the agent receives: " demo " is sent as "demo", and a name of blanks
  // ends as empty and is refused.
  const std::string name(platform::trim_space(body.name));
  if (name.empty()) {
    write_api_error(res, 400, "invalid_request", "name is required");
    co_return;
  }
  const std::string node_id(req.path_value("id"));
  auto ctx = req.context();
  auto lookup = [this, ctx, node_id] { return find_node(ctx, node_id); };
  auto found = co_await pool->run(ctx, std::move(lookup));
  if (!found) {
    internal_error(res);
    co_return;
  }
  if (!*found) {
    write_api_error(res, 404, "not_found", "node not found");
    co_return;
  }
  const proto::ProjectCreateParams params{name};
  auto raw = co_await call_method(ctx, node_id, proto::kProjectCreate, params);
  if (!raw) {
    write_agent_error(res, raw.error());
    co_return;
  }
  CreateProjectResponse out;
  const auto result = platform::trim_space(raw->text);
  // No result, or "null", still counts as success and answers with an empty canonical. Anything
  // else has to decode and contain a canonical, or the answer is 502.
  if (!result.empty() && result != "null") {
    auto decoded = json::decode<proto::ProjectCreateResult>(raw->text);
    if (!decoded || !decoded->canonical) {
      write_api_error(res, 502, "agent_error", "invalid project create response from agent");
      co_return;
    }
    out.canonical = std::move(*decoded->canonical);
  }
  write_json(res, 200, out);
}

Awaitable<void> API::handle_set_project_primary_node(Request& req, Response& res) {
  const std::string key(req.path_value("key"));
  const auto p = principal(req);
  SetPrimaryNodeRequest body;
  if (auto s = co_await decode_request(req, res, body); !s) {
    write_api_error(res, 400, "invalid_request", "invalid request body");
    co_return;
  }
  if (body.node_id.empty()) {
    write_api_error(res, 400, "invalid_request", "node_id is required");
    co_return;
  }
  // Nothing is written here on refusal; the handler relies on allow_node having filled in the
  // response.
  if (!co_await allow_node(req, res, body.node_id)) co_return;
  auto ctx = req.context();
  auto lookup = [this, ctx, node_id = body.node_id] { return find_node(ctx, node_id); };
  auto found = co_await pool->run(ctx, std::move(lookup));
  if (!found) {
    internal_error(res);
    co_return;
  }
  if (!*found) {
    write_api_error(res, 404, "not_found", "node not found");
    co_return;
  }
  // Known means indexed on a node the caller can see, not necessarily the chosen one.
  auto is_known = [st = store, ctx, p, key]() -> platform::Result<bool> {
    auto visible = authz::visible_node_ids(ctx, st.get(), p);
    if (!visible) return platform::fail(visible.error());
    auto rows = st->list_project_index(ctx);
    if (!rows) return platform::fail(rows.error());
    // Both conditions must hold for the same row. A key indexed only on hidden nodes gets the same
    // 404 as an unknown key, so the answer does not reveal that it exists.
    return std::any_of(rows->begin(), rows->end(), [&](const store::ProjectIndex& r) {
      return r.project_key == key && visible->contains(r.node_id);
    });
  };
  auto known = co_await pool->run(ctx, std::move(is_known));
  if (!known) {
    internal_error(res);
    co_return;
  }
  if (!*known) {
    write_api_error(res, 404, "not_found", "project not found");
    co_return;
  }
  // Stored under the caller's user id, so the choice affects that account's list alone.
  auto set_primary = [st = store, ctx, user = p.user_id, key, node = body.node_id] {
    return st->set_project_primary_node_for(ctx, user, key, node);
  };
  auto stored = co_await pool->run(ctx, std::move(set_primary));
  if (!stored) {
    internal_error(res);
    co_return;
  }
  res.set_status(204);
}

Awaitable<void> API::handle_list_preferences(Request& req, Response& res) {
  const auto p = principal(req);
  auto ctx = req.context();
  auto list = [st = store, ctx, user = p.user_id] { return st->list_preferences_for(ctx, user); };
  auto values = co_await pool->run(ctx, std::move(list));
  if (!values) {
    internal_error(res);
    co_return;
  }
  write_json(res, 200, PreferencesResponse{std::move(*values)});
}

Awaitable<void> API::handle_set_preference(Request& req, Response& res) {
  const std::string key(req.path_value("key"));
  if (key.empty()) {
    write_api_error(res, 400, "invalid_request", "preference key is required");
    co_return;
  }
  // value starts out empty, so a body of {} stores an empty string under the key instead of being
  // refused.
  SetPreferenceRequest body;
  if (auto s = co_await decode_request(req, res, body); !s) {
    write_api_error(res, 400, "invalid_request", "invalid request body");
    co_return;
  }
  const auto p = principal(req);
  auto ctx = req.context();
  auto set = [st = store, ctx, user = p.user_id, key, value = body.value] {
    return st->set_preference_for(ctx, user, key, value);
  };
  auto stored = co_await pool->run(ctx, std::move(set));
  if (!stored) {
    internal_error(res);
    co_return;
  }
  res.set_status(204);
}

}  // namespace malvoss::controlplane::api
