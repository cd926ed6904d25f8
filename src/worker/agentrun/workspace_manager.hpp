// The project workspace of a run: the task workspace with a clone of the project's repository
// from the repository server. The clone URL carries no credential; git gets it through the
// environment of its clone and pull only (identity::git_remote_env), so it is never stored in
// the workspace's git configuration, where the agent could read it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "worker/agentrun/prepared_run.hpp"
#include "workspace/workspace.hpp"

namespace malvoss::worker::agentrun {

class WorkspaceManager {
 public:
  virtual ~WorkspaceManager() = default;
  // No project: the workspace root's "temp" folder. Otherwise the task workspace with the
  // project's repository cloned or pulled; the request's own clone URL is not used.
  virtual platform::Result<WorkspacePreparation> prepare_workspace(const platform::Context& ctx,
                                                                   const workspace::TaskWorkspaceRequest& req) = 0;
};

struct GiteaAccess {
  std::string endpoint;
  std::string owner;
  std::string access_token;
};

// `env` is the first part of every project repository's name. Access is kept only when the
// endpoint, the owner and the token are all non-empty; without it every project run fails.
std::shared_ptr<WorkspaceManager> new_workspace_manager(std::string env, std::string endpoint, std::string owner,
                                                        std::string access_token);

// <endpoint path>/<owner>/<env>-<org>-<project>.git on the endpoint's scheme and host, query
// kept, fragment and user information dropped. Errors: "gitea is required for project
// workspace", "parse gitea endpoint: …", "invalid gitea endpoint %q".
platform::Result<std::string> gitea_clone_url(std::string_view env, const std::optional<GiteaAccess>& access,
                                              std::uint64_t org_id, std::string_view project_id);

}  // namespace malvoss::worker::agentrun
