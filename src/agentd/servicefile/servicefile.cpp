/*
 * Keeps one JSON record per user, the service's address and password, in a state directory taken
 * from the environment. Writing, reading and removing each work out the location afresh through
 * path(), so they agree as long as the environment stays the same. A write fills a temporary file
 * and renames it over the target, so a reader finds either the previous record or the complete new
 * one. Reading rejects a record without the two fields that writing demands.
 */
#include "agentd/servicefile/servicefile.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "agentd/config/userdirs.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/text/text.hpp"

namespace malvoss::agentd::servicefile {

using platform::fail;
using platform::wrap;

platform::Result<std::string> path() {
  // An unset variable and one holding only blanks are treated alike: both trim to nothing and lead
  // to the home directory.
  const char* xdg = std::getenv("XDG_STATE_HOME");
  auto state = platform::trim_space(xdg ? xdg : "");
  if (!state.empty()) return platform::path::join(state, "malvoss", "opencode-service.json");
  auto home = config::user_home_dir();
  if (!home) return fail(wrap(home.error(), "resolve home directory for opencode service file"));
  return platform::path::join(*home, ".local", "state", "malvoss", "opencode-service.json");
}

platform::Status write(Info info, platform::Clock& clock) {
  if (platform::trim_space(info.url).empty()) return fail("servicefile: url is required");
  if (info.password.empty()) return fail("servicefile: password is required");
  if (platform::is_zero(info.updated)) info.updated = clock.now();
  auto p = path();
  if (!p) return fail(p.error());
  // The temporary file is made in the target's own directory because rename cannot cross file
  // systems.
  const std::string dir = platform::path::dir(*p);
  if (auto st = config::mkdir_all(dir, 0700); !st) {
    return fail(wrap(st.error(), fmt::format("create service file directory {}", dir)));
  }
  auto data = platform::json::encode_indent(info);
  if (!data) return fail(wrap(data.error(), "encode service file"));
  *data += '\n';
  auto tmp = platform::create_temp(dir, ".opencode-service-*.tmp");
  if (!tmp) return fail(wrap(tmp.error(), "create temporary service file"));
  const std::string tmp_path = tmp->path();
  struct Cleanup {
    const std::string& p;
    ~Cleanup() { std::remove(p.c_str()); }  // gone already after a rename
  } cleanup{tmp_path};
  if (auto st = tmp->write_all(*data); !st) return fail(wrap(st.error(), "write temporary service file"));
  // Closed before the rename, so an error that shows up only at close leaves the previous record
  // in place.
  if (auto st = tmp->close(); !st) return fail(wrap(st.error(), "close temporary service file"));
  if (std::rename(tmp_path.c_str(), p->c_str()) != 0) {
    return fail(wrap(platform::link_error("rename", tmp_path, *p, errno), fmt::format("replace service file {}", *p)));
  }
  return {};
}

platform::Result<Info> read() {
  auto p = path();
  if (!p) return fail(p.error());
  auto text = platform::read_file(*p, 1 << 20);
  if (!text) return fail(wrap(text.error(), fmt::format("read service file {}", *p)));
  auto info = platform::json::decode<Info>(*text);
  if (!info) return fail(wrap(info.error(), fmt::format("decode service file {}", *p)));
  // JSON that parses can still lack these fields. Port and pid are not checked, so a record may
  // carry 0 for both.
  if (platform::trim_space(info->url).empty() || info->password.empty()) {
    return fail(fmt::format("decode service file {}: invalid service file", *p));
  }
  return info;
}

platform::Status remove() {
  auto p = path();
  if (!p) return fail(p.error());
  if (std::remove(p->c_str()) != 0 && errno != ENOENT) {
    return fail(wrap(platform::path_error("remove", *p, errno), fmt::format("remove service file {}", *p)));
  }
  return {};
}

}  // namespace malvoss::agentd::servicefile
