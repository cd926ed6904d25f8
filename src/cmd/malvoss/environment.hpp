// What the command entry reads from its surroundings: environment variables, the home and
// configuration folders, whether a file exists, and the operating system, whose path defaults
// differ. Tests pass their own; the process uses Environment::process().
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace malvoss::cmd {

struct Environment {
  std::string os = "linux";  // "linux", "windows", "darwin", …
  std::function<std::optional<std::string>(std::string_view)> lookup;
  std::function<platform::Status(std::string_view name, std::string_view value)> set;
  std::function<bool(const std::string& path)> exists;  // something is at the path

  // The variable's value, "" when unset.
  std::string get(std::string_view name) const;
  // $HOME (%USERPROFILE% on windows); an error when it is empty.
  platform::Result<std::string> home_dir() const;
  // The per-user configuration folder: $XDG_CONFIG_HOME or ~/.config; %AppData% on windows;
  // ~/Library/Application Support on darwin.
  platform::Result<std::string> user_config_dir() const;
  // Path elements joined with this system's separator.
  std::string join(std::initializer_list<std::string_view> elems) const;

  static Environment process();
};

}  // namespace malvoss::cmd
