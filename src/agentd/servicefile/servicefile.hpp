// "opencode-service.json": where the local OpenCode service that this user's agent drives can be
// reached, with its password, so that other processes of the user (the terminal launcher, a
// restarted agent) find the same service.
#pragma once

#include <string>

#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"
#include "platform/time/time.hpp"

namespace malvoss::agentd::servicefile {

struct Info {
  std::string url;
  std::string password;
  int port = 0;
  int pid = 0;
  platform::TimePoint updated = platform::kZeroTime;

  static constexpr auto json_record() {
    namespace json = platform::json;
    return json::record("Info", json::field("url", &Info::url), json::field("password", &Info::password),
                        json::field("port", &Info::port), json::field("pid", &Info::pid),
                        json::field("updated", &Info::updated));
  }
};

// $XDG_STATE_HOME/malvoss/opencode-service.json, else ~/.local/state/malvoss/….
platform::Result<std::string> path();
// Publishes `info` (a zero `updated` becomes now, UTC): folder 0700, file 0600, replaced through
// a rename; not flushed to disk.
platform::Status write(Info info, platform::Clock& clock = platform::system_clock());
// A missing file gives an error that wraps platform::ErrNotExist.
platform::Result<Info> read();
// A missing file is no error.
platform::Status remove();

}  // namespace malvoss::agentd::servicefile
