/*
 * Turns a listen address into a local URL and shows it in a browser window. The first browser
 * found on PATH is started in app mode; with none, the URL goes to xdg-open. Lookup and start go
 * through the two functions of a WindowHost, so a caller can replace both. Failures travel up as a
 * Status and end as a warning in the outermost function, so a missing window does not stop the
 * caller.
 */
#include "cmd/malvoss/window.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <thread>

#include "agentd/config/userdirs.hpp"
#include "core/logs/logs.hpp"
#include "platform/fs/paths.hpp"
#include "platform/process/process.hpp"

namespace malvoss::cmd {

using platform::Status;

// Splits at the last colon, so the colons inside a bracketed IPv6 host stay with the host:
// "[::]:9000" gives host "[::]" and port "9000". A wildcard is an address to bind, not one to
// visit, hence the loopback. Without a colon the whole text is the host, so "localhost" gets port
// 8787.
std::string window_url(std::string_view listen, std::string_view path) {
  std::string_view host = listen, port;
  if (auto i = listen.rfind(':'); i != std::string_view::npos) {
    host = listen.substr(0, i);
    port = listen.substr(i + 1);
  }
  std::string h(host);
  if (h.empty() || h == "::" || h == "[::]" || h == "0.0.0.0") h = "127.0.0.1";
  return fmt::format("http://{}:{}{}", h, port.empty() ? std::string_view("8787") : port, path);
}

std::string first_existing(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    struct stat st {};
    // stat follows symbolic links, so a link to a browser counts and a dangling one is skipped.
    if (!p.empty() && ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return p;
  }
  return {};
}

WindowHost WindowHost::process() {
  WindowHost h;
  h.look_path = [](std::string_view name) { return platform::look_path(name); };
  h.start = [](const std::string& program, const std::vector<std::string>& args) -> Status {
    platform::ProcessOptions o;
    o.program = program;
    o.args = args;
    // The background context keeps the child independent of the caller's lifetime.
    auto p = platform::Process::start(platform::Context::background(), std::move(o));
    if (!p) return platform::fail(p.error());
    // Someone has to wait for the child or it would stay a zombie after it exits; the thread owns
    // the process handle and drops the exit status.
    std::thread([proc = std::move(*p)]() mutable { (void)proc.wait(); }).detach();
    return {};
  };
  return h;
}

std::vector<std::string> browser_candidates(const WindowHost& host) {
  std::vector<std::string> out;
  for (const char* name : {"chromium", "google-chrome", "microsoft-edge"}) {
    // A name that is not on PATH is simply left out, so the result may be empty.
    if (auto p = host.look_path(name)) out.push_back(*p);
  }
  return out;
}

// The system handler is used only when no browser was found; a browser that fails to start is
// reported as an error and nothing else is tried.
Status open_app_window(const std::string& url, const std::string& profile_dir, const WindowHost& host) {
  const std::string browser = first_existing(browser_candidates(host));
  if (browser.empty()) return open_with_system_handler(url, host);
  std::string profile = profile_dir;
  // Without a usable profile folder the window still opens, in the browser's default profile.
  if (!profile.empty() && !agentd::config::mkdir_all(profile, 0700)) profile.clear();
  std::vector<std::string> args = {"--app=" + url,
                                   "--window-size=1440,900",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-session-crashed-bubble",
                                   "--disable-features=Translate"};
  if (!profile.empty()) args.push_back("--user-data-dir=" + profile);
  if (auto st = host.start(browser, args); !st) {
    return platform::fail(platform::wrap(st.error(), fmt::format("window: start {}", platform::path::base(browser))));
  }
  return {};
}

Status open_with_system_handler(const std::string& url, const WindowHost& host) {
  // Both failures below carry this error as a cause next to the concrete one.
  static const platform::Error no_browser = platform::Error::make("window: no browser available");
  auto handler = host.look_path("xdg-open");
  if (!handler) {
    return platform::fail(platform::Error::with_causes(
        fmt::format("{}: {}", no_browser.message(), handler.error().message()), {no_browser, handler.error()}));
  }
  if (auto st = host.start(*handler, {url}); !st) {
    return platform::fail(platform::Error::with_causes(
        fmt::format("{}: {}", no_browser.message(), st.error().message()), {no_browser, st.error()}));
  }
  return {};
}

void maybe_open_window(bool open, std::string_view listen, const Environment& env, const WindowHost& host) {
  if (!open) return;
  const std::string url = window_url(listen, kWorkbenchPath);
  std::string profile;
  // With no user config folder the profile stays empty, and open_app_window then leaves out
  // --user-data-dir.
  if (auto dir = env.user_config_dir()) profile = env.join({*dir, "Malvoss", "window-profile"});
  if (auto st = open_app_window(url, profile, host); !st) {
    core::logs::warnf("malvoss: open app window: {}", st.error().message());
    return;
  }
  core::logs::infof("malvoss: opened workbench window at {}", url);
}

}  // namespace malvoss::cmd
