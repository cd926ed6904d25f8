// The workbench app window offered after local mode or `serve` started: a Chromium-family
// browser from PATH in app mode with its own profile, else the desktop's URL handler.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/malvoss/environment.hpp"
#include "platform/base/error.hpp"

namespace malvoss::cmd {

inline constexpr std::string_view kWorkbenchPath = "/malvoss/app.html";

// "http://" + host + ":" + port + path; a wildcard or empty host is 127.0.0.1, no port 8787.
std::string window_url(std::string_view listen, std::string_view path);
// The first path that exists and is not a folder; "" when none does.
std::string first_existing(const std::vector<std::string>& paths);

// How windows are started; the defaults search PATH and start detached children.
struct WindowHost {
  std::function<platform::Result<std::string>(std::string_view name)> look_path;
  // Starts the program and reaps it in the background; the caller never waits for it.
  std::function<platform::Status(const std::string& program, const std::vector<std::string>& args)> start;
  static WindowHost process();
};

// The browsers tried, in order.
std::vector<std::string> browser_candidates(const WindowHost& host);
platform::Status open_app_window(const std::string& url, const std::string& profile_dir, const WindowHost& host);
platform::Status open_with_system_handler(const std::string& url, const WindowHost& host);
// With `open` set: the workbench window for the listen address; failures are only logged.
void maybe_open_window(bool open, std::string_view listen, const Environment& env,
                       const WindowHost& host = WindowHost::process());

}  // namespace malvoss::cmd
