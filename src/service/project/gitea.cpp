/*
 * Adapts the shared Git client to the repository interface that the project service calls, so
 * create_project can make a repository and later fill it without depending on Gitea types.
 */
#include "infra/git/gitea.hpp"
#include "service/project/project.hpp"

namespace malvoss::service::project {

namespace {

class GiteaRepositories final : public ProjectRepositoryClient {
 public:
  explicit GiteaRepositories(std::shared_ptr<const infra::git::Client> client) : client_(std::move(client)) {}

  Result<std::optional<HostedRepository>> create_repository(const Context& ctx,
                                                            const RepositoryCreateOptions& opts) const override {
    auto repo = infra::git::create_repo_with_retry(
        ctx, client_.get(), infra::git::CreateRepoOption{opts.name, opts.description, opts.private_, opts.auto_init});
    if (!repo) return platform::fail(repo.error());
    // Success yields an engaged optional even when the host sent no full name; create_project
    // checks for that and rejects it.
    return std::optional<HostedRepository>(HostedRepository{repo->id, std::move(repo->full_name)});
  }

  Status init_repository_structure(const Context& ctx, const types::Project& project) const override {
    return infra::git::init_repo_structure(ctx, client_.get(), project.gitea_repo_full_name);
  }

 private:
  // Shared ownership keeps the client alive as long as this adapter, whose methods pass it on as a
  // raw pointer.
  std::shared_ptr<const infra::git::Client> client_;
};

}  // namespace

std::shared_ptr<const ProjectRepositoryClient> new_gitea_repository_client(
    std::shared_ptr<const infra::git::Client> client) {
  return std::make_shared<GiteaRepositories>(std::move(client));
}

}  // namespace malvoss::service::project
