// The control plane as a service member of `serve` and local mode: settings check, store and bus
// (SQLite with the in-process bus, or PostgreSQL with NATS), the first administrator, the server.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cmd/malvoss/environment.hpp"
#include "cmd/malvoss/services.hpp"
#include "controlplane/config/config.hpp"
#include "platform/base/error.hpp"

namespace malvoss::cmd {

// The control plane composed from its configuration.
platform::Result<std::unique_ptr<ServiceMember>> open_control_plane(const controlplane::config::Config& cfg,
                                                                    const Environment& env);

// Cluster mode when both a database and NATS are configured, single-machine when neither is.
platform::Result<bool> cluster_mode(const controlplane::config::Config& cfg);
// Where the generated password of the first administrator is written, and the writing of it.
std::string initial_password_file(const controlplane::config::Config& cfg, const Environment& env);
platform::Status write_initial_password(const std::string& path, std::string_view login, std::string_view password);

// The log line naming the address to open once a control plane listens.
std::string open_line(std::string_view listen);

}  // namespace malvoss::cmd
