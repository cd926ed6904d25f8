// The project an automation's runs work in: its linked project while the owner and the
// teammate are both bound to it, else a new project of the automation's own, numbered by a
// generation that never repeats.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/worker.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "types/automation.hpp"
#include "types/catalogue.hpp"
#include "types/work.hpp"

namespace malvoss::infra::git {
class Client;
}

namespace malvoss::service::automation {

using platform::Context;
using platform::Result;

class AutomationProjectProvisioner {
 public:
  // `gitea` and `gitea_cfg` may be absent; repositories are made only with both and `enabled`.
  AutomationProjectProvisioner(platform::sql::Db db, std::shared_ptr<const infra::git::Client> gitea,
                               std::optional<config::GiteaConfig> gitea_cfg, std::string env);

  // One transaction under the automation's row lock, so concurrent callers for one automation
  // meet one project. A failure rolls everything back; a repository already made stays, and
  // the next attempt asks for the same name.
  Result<types::Project> ensure_project(const Context& ctx, const types::Automation& automation) const;

 private:
  Result<types::Project> create_project(const Context& ctx, const platform::sql::Db& tx,
                                        const types::Automation& automation, std::int64_t generation) const;
  void bind_plugins_best_effort(const Context& ctx, const platform::sql::Db& tx, const types::Automation& automation,
                                const types::Project& project) const;

  platform::sql::Db db_;
  std::shared_ptr<const infra::git::Client> gitea_;
  std::optional<config::GiteaConfig> gitea_cfg_;
  std::string env_;
};

// The plugins a new project of the automation is bound to: the organisation's active plugins of
// owner scope "organization", each once by id, without "mcp" plugins that someone other than
// the automation's owner created.
Result<std::vector<types::Plugin>> list_org_visible_plugins_for_automation(const Context& ctx,
                                                                           const platform::sql::Db& db,
                                                                           const types::Automation& automation);

}  // namespace malvoss::service::automation
