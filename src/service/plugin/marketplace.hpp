// The official Skill marketplace's shared steps: what makes an item's system source valid, the
// published release of a kind and code, the copy of a source revision into an organisation
// Skill, and the process-wide auto-install lock. The installs of users, workers and invoked-Skill
// bindings all go through these, so they accept and refuse the same sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/sync.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"
#include "service/plugin/contract.hpp"
#include "types/catalogue.hpp"

namespace malvoss::service::plugin {

inline constexpr std::string_view kInstallInstalled = "installed";
inline constexpr std::string_view kInstallUpdated = "updated";
inline constexpr std::string_view kInstallAlreadyPresent = "already_present";
inline constexpr std::string_view kInstallAlreadyCurrent = "already_current";

struct MarketplaceSource {
  types::Plugin plugin;
  types::PluginRevision revision;
  std::optional<types::PluginRevisionContent> content;  // only when asked for
};

// The item's system source plugin, its published current revision with a package whose system
// upload matches the definition, and (with `content_required`) its content row. Each broken rule
// is an error with its own text.
Result<MarketplaceSource> load_marketplace_source(const Context& ctx, const platform::sql::Db& db,
                                                  const types::PluginMarketplaceItem* item, bool content_required);

struct MarketplaceRelease {
  types::PluginMarketplaceItem item;
  types::Plugin source_plugin;
  types::PluginRevision source_revision;
};

// The live published item of the kind and code with its validated source (no content); none
// without such an item; a source that fails validation is the error.
Result<std::optional<MarketplaceRelease>> load_published_marketplace_release_by_identity(const Context& ctx,
                                                                                        const platform::sql::Db& db,
                                                                                        std::string_view kind,
                                                                                        std::string_view code);

// The content view of a revision and its content row; none without either. The stored SKILL.md
// must parse ("parse stored SKILL.md: ...").
Result<std::optional<PluginRevisionContentView>> plugin_revision_content_view(
    const types::PluginRevision* revision, const types::PluginRevisionContent* content);

struct MarketplaceInstall {
  types::Plugin plugin;
  std::string operation;  // kInstall*
};

// Copies the source revision and content into the organisation's Skill of the item's code inside
// the caller's transaction `tx`: created, restored or given the next revision. `publisher_type` is
// "user" or "worker". A live copy is left alone without `overwrite` ("already_present").
Result<MarketplaceInstall> install_marketplace_skill_into_org(
    const Context& ctx, const platform::sql::Db& tx, std::uint64_t org, std::string_view publisher_type,
    std::uint64_t publisher_id, const types::PluginMarketplaceItem& item, const types::PluginRevision& source_revision,
    const types::PluginRevisionContent& source_content, bool overwrite, platform::Clock& clock);

// The organisation revision was copied from this item's source revision: same item and source
// revision ids, and the same package (or, when either names none, the same definition).
bool same_marketplace_revision(const types::PluginMarketplaceItem* item, const types::PluginRevision* source_revision,
                               const types::PluginRevision& org_revision);

// Serialises automatic installs and invoked-Skill bindings of one organisation and code within
// the process ("<org>:<code>"); different keys never wait for each other.
Result<platform::KeyedMutex::Guard> lock_skill_auto_install(const Context& ctx, std::uint64_t org,
                                                            std::string_view code);

}  // namespace malvoss::service::plugin
