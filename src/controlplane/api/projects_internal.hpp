// The cross-node project list's records and its assembly, apart from the handlers.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/json/json_record.hpp"
#include "platform/time/time.hpp"

namespace malvoss::controlplane::api {

// One project of a node's list as this list keeps it: the node's Project without its times.
struct ProjectRecord {
  std::string id;
  std::string canonical;
  std::string vcs;
  static constexpr auto json_record() {
    using T = ProjectRecord;
    namespace json = platform::json;
    return json::record("projectRecord", json::field("id", &T::id), json::field("canonical", &T::canonical),
                        json::field("vcs", &T::vcs, json::omitempty));
  }
};

struct ProjectNodeView {
  std::string node_id;
  bool online = false;
  platform::TimePoint last_seen = platform::kZeroTime;
  std::string canonical;
  static constexpr auto json_record() {
    using T = ProjectNodeView;
    namespace json = platform::json;
    return json::record("projectNodeView", json::field("node_id", &T::node_id), json::field("online", &T::online),
                        json::field("last_seen", &T::last_seen),
                        json::field("canonical", &T::canonical, json::omitempty));
  }
};

struct ProjectView {
  std::string key;
  std::string id;
  std::string canonical;
  std::string vcs;
  std::string primary_node_id;
  std::string alias;
  std::vector<ProjectNodeView> nodes;
  platform::TimePoint last_seen = platform::kZeroTime;
  static constexpr auto json_record() {
    using T = ProjectView;
    namespace json = platform::json;
    return json::record("projectView", json::field("key", &T::key), json::field("id", &T::id),
                        json::field("canonical", &T::canonical), json::field("vcs", &T::vcs, json::omitempty),
                        json::field("primary_node_id", &T::primary_node_id, json::omitempty),
                        json::field("alias", &T::alias, json::omitempty), json::field("nodes", &T::nodes),
                        json::field("last_seen", &T::last_seen));
  }
};

// One node's knowledge of one project.
struct ProjectContribution {
  std::string project_id;
  std::string canonical;
  std::string vcs;
  std::string node_id;
  bool online = false;
  platform::TimePoint last_seen = platform::kZeroTime;
};

// The list under construction, in the order keys first appeared.
struct ProjectBuild {
  std::vector<ProjectView> views;
  std::map<std::string, std::size_t> index;  // key -> position in views
};

// The project id, except that OpenCode's shared "global" id becomes "global:<canonical>".
std::string project_key(std::string_view project_id, std::string_view canonical);
// The first contribution to a key fixes its id, canonical and vcs; a node is listed once, with
// its first contribution; the project's last_seen is the latest of its nodes.
void add_project_node(ProjectBuild& build, const std::string& key, const ProjectContribution& c);
// Newest last_seen first, equal times by key.
void sort_projects(std::vector<ProjectView>& views);

}  // namespace malvoss::controlplane::api
