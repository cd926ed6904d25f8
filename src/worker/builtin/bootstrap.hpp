// The worker start-up's coding-CLI bootstrap: one discovery, its result logged, and a default
// runtime picked into the `cli` section when the configuration names none.
#pragma once

#include <memory>
#include <optional>

#include "config/worker.hpp"
#include "worker/builtin/discovery.hpp"

namespace malvoss::worker::builtin {

class BootstrapService {
 public:
  explicit BootstrapService(std::shared_ptr<const CLIDiscoveryService> discovery)
      : discovery_(std::move(discovery)) {}

  // The section to use from now on: the one given (a new empty one when there is none), its
  // `default` filled in when empty and some CLI is installed: the installed flagged default,
  // else the first installed in discovery order. A `default` already set stays as it is.
  config::CLIEnginesConfig bootstrap(std::optional<config::CLIEnginesConfig> cli) const;

 private:
  std::shared_ptr<const CLIDiscoveryService> discovery_;
};

}  // namespace malvoss::worker::builtin
