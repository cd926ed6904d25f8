/*
 * Prepares the directories a run works in. Without a project id the run gets a temporary
 * directory; with one, a clone URL is built from the Gitea settings and passed with the git remote
 * environment to the task workspace code. If the planned repository already exists, a credential
 * in its origin URL is removed first. The resulting paths are copied into the
 * WorkspacePreparation.
 */
#include "worker/agentrun/workspace_manager.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <utility>
#include <vector>

#include "core/logs/logs.hpp"
#include "platform/http/url.hpp"
#include "platform/process/process.hpp"
#include "platform/text/text.hpp"
#include "worker/identity/git_remote.hpp"

namespace malvoss::worker::agentrun {

namespace logs = core::logs;
using platform::Result;

namespace {

// Follows symbolic links; a missing path or another stat error counts as no directory.
bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A clone made with a credential in its URL (as earlier workers did) keeps it in .git/config,
// where the agent reads it; the remote keeps its URL without it.
void strip_origin_user_info(const platform::Context& ctx, const std::string& repo) {
  const std::vector<std::string> get{"git", "remote", "get-url", "origin"};
  auto got = platform::run_combined(ctx, get, repo);
  // Clean-up is best effort: with no readable origin it ends quietly and the preparation goes on.
  if (!got.ok()) return;
  auto u = platform::url::parse_url(platform::trim_space(got.output));
  // Without user info there is nothing to remove, so .git/config is not rewritten on later runs.
  if (!u || !u->user) return;
  u->user.reset();
  const std::vector<std::string> set{"git", "remote", "set-url", "origin", u->string()};
  auto r = platform::run_combined(ctx, set, repo);
  if (!r.ok()) {
    logs::warn_contextf(ctx, "remove credential from origin URL of {}: {}", repo, r.status.error());
    return;
  }
  logs::info_contextf(ctx, "removed credential from origin URL: repo_dir={}", repo);
}

class WorkspaceManagerImpl final : public WorkspaceManager {
 public:
  WorkspaceManagerImpl(std::string env, std::optional<GiteaAccess> access)
      : env_(std::move(env)), access_(std::move(access)) {}

  Result<WorkspacePreparation> prepare_workspace(const platform::Context& ctx,
                                                 const workspace::TaskWorkspaceRequest& in) override {
    WorkspacePreparation out;
    workspace::TaskWorkspaceRequest req = in;
    // A project id of only spaces counts as none; the trimmed form is what the clone URL and the
    // task workspace get.
    req.project_id = std::string(platform::trim_space(in.project_id));
    if (req.project_id.empty()) {
      auto temp = workspace::prepare_temp_workspace();
      if (!temp) return platform::fail(temp.error());
      out.work_dir = std::move(*temp);
      // Only work_dir is set, so run_tool_context adds no metadata unless a skill directory is
      // filled in later.
      return out;
    }
    auto url = gitea_clone_url(env_, access_, req.org_id, req.project_id);
    if (!url) return platform::fail(url.error());
    req.clone_url = std::move(*url);
    req.remote_env = identity::git_remote_env();
    // A failure to plan is ignored here; the result of prepare_task_workspace below decides. A
    // .git that is a file rather than a directory is left alone.
    if (auto planned = workspace::resolve_task_workspace(req); planned && is_dir(planned->repo_dir + "/.git")) {
      strip_origin_user_info(ctx, planned->repo_dir);
    }
    auto ws = workspace::prepare_task_workspace(ctx, req);
    if (!ws) return platform::fail(ws.error());
    out.work_dir = ws->effective_work_dir;
    out.project_root = ws->project_root;
    out.repo_dir = ws->repo_dir;
    out.task_dir = ws->task_dir;
    out.artifact_manifest_path = ws->artifact_manifest_path;
    return out;
  }

 private:
  std::string env_;
  std::optional<GiteaAccess> access_;
};

}  // namespace

Result<std::string> gitea_clone_url(std::string_view env, const std::optional<GiteaAccess>& access,
                                    std::uint64_t org_id, std::string_view project_id) {
  // Only project runs get here, so a worker without Gitea settings can still serve runs in
  // temporary directories.
  if (!access) return platform::fail("gitea is required for project workspace");
  auto u = platform::url::parse_url(platform::trim_space(access->endpoint));
  if (!u) return platform::fail(platform::wrap(u.error(), "parse gitea endpoint"));
  // Text can parse as a URL and still lack a scheme or host, as a bare path does.
  if (u->scheme.empty() || u->host.empty()) {
    return platform::fail(fmt::format("invalid gitea endpoint {}", platform::go_quote(access->endpoint)));
  }
  // User info in the endpoint must not reach the clone URL, since git would store it in
  // .git/config. The access token is not used here either.
  u->user.reset();
  // Trailing slashes go first, so the join gives one slash: path "/git//", owner "team", env
  // "prod", org 7 and project "p1" give "/git/team/prod-7-p1.git".
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/" + access->owner + "/" + fmt::format("{}-{}-{}.git", env, org_id, project_id);
  u->path = std::move(path);
  // The raw form belongs to the endpoint's old path and would no longer match the new one.
  u->raw_path.clear();
  u->fragment.clear();
  u->raw_fragment.clear();
  return u->string();
}

std::shared_ptr<WorkspaceManager> new_workspace_manager(std::string env, std::string endpoint, std::string owner,
                                                        std::string access_token) {
  std::optional<GiteaAccess> access;
  // One empty value leaves access unset, which shows only when a project run asks for its clone
  // URL.
  if (!endpoint.empty() && !owner.empty() && !access_token.empty()) {
    access = GiteaAccess{std::move(endpoint), std::move(owner), std::move(access_token)};
  }
  return std::make_shared<WorkspaceManagerImpl>(std::move(env), std::move(access));
}

}  // namespace malvoss::worker::agentrun
