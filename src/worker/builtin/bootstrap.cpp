/*
 * Turns one discovery pass into the `cli` section the worker goes on with. Each status is logged
 * first; then, if something is installed and no default is configured, a default is chosen from
 * the same list.
 */
#include "worker/builtin/bootstrap.hpp"

#include "core/logs/logs.hpp"

namespace malvoss::worker::builtin {

namespace logs = core::logs;

config::CLIEnginesConfig BootstrapService::bootstrap(std::optional<config::CLIEnginesConfig> cli) const {
  config::CLIEnginesConfig section = cli ? std::move(*cli) : config::CLIEnginesConfig{};
  logs::infof("Starting CLI discovery...");
  // Without a discovery service the list is empty, which ends in the same warning and early return
  // as finding nothing installed.
  const auto statuses = discovery_ ? discovery_->discover_available_cli() : std::vector<CLIToolStatus>{};
  bool any = false;
  for (const auto& st : statuses) {
    if (st.installed) {
      any = true;
      logs::infof("  - {}: {} (v{}) @ {}", st.display_name, st.name, st.version, st.path);
    } else {
      logs::infof("  - {}: not installed (install: {})", st.display_name, st.install_cmd);
    }
  }
  // Returning here leaves an empty default empty, and guarantees that at least one installed entry
  // exists below, so `pick` cannot be null when it is read.
  if (!any) {
    logs::warnf("No CLI runtimes available");
    return section;
  }
  if (section.default_runtime.empty()) {
    const CLIToolStatus* pick = nullptr;
    for (const auto& st : statuses) {
      if (st.installed && st.is_default) {
        pick = &st;
        break;
      }
    }
    if (pick == nullptr) {
      for (const auto& st : statuses) {
        if (st.installed) {
          pick = &st;
          break;
        }
      }
    }
    section.default_runtime = pick->name;
    logs::infof("Auto-detected default runtime: {}", section.default_runtime);
  }
  logs::infof("CLI bootstrap complete; Skills are projected per run");
  return section;
}

}  // namespace malvoss::worker::builtin
