// The one reader of the server and command-line configuration files: read the file, replace
// "$NAME" and "${NAME}" references in the whole text by environment values, then decode the
// YAML into the target. Failures are reported on standard output (where operators of these
// processes have always looked for them) and returned.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "config/server.hpp"
#include "config/worker.hpp"
#include "platform/base/error.hpp"

namespace malvoss::config {

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

struct LoadOptions {
  EnvLookup lookup;              // unset: the process environment
  std::ostream* out = nullptr;   // failure lines; null: standard output
};

// Fills `target` from the file; what decoded before a type error stays in it. A read failure
// prints "[config] laod <path> failed, <error>", a decode failure "[config] decode <path>
// failed, <error>".
platform::Status load_yaml_local_file(std::string_view path, WorkerConfig& target, const LoadOptions& options = {});
platform::Status load_yaml_local_file(std::string_view path, Config& target, const LoadOptions& options = {});

// Configuration files larger than this are refused.
inline constexpr std::size_t kMaxConfigFileBytes = 16 << 20;

// The whole file, at most kMaxConfigFileBytes; failures read "open <path>: no such file or
// directory" and the like, wrapping platform::ErrNotExist for a missing file.
platform::Result<std::string> read_file(std::string_view path);

// Environment-variable references replaced, as the file reader does before decoding.
std::string expand_env(std::string_view text, const EnvLookup& lookup);

}  // namespace malvoss::config
