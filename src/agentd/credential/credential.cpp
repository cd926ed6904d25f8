/*
 * Keeps the node credential in a small text file: default_path chooses the place, load reads it
 * and save replaces it. save writes a temporary file in the target's folder, flushes and closes
 * it, renames it over the target and then flushes the folder. A failure before the rename
 * therefore leaves the old file as it was. Both load and save trim, so callers do not see the
 * newline that save adds.
 */
#include "agentd/credential/credential.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "agentd/config/userdirs.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/text/text.hpp"

namespace malvoss::agentd::credential {

using platform::fail;
using platform::wrap;

namespace {
// A credential is a short token; anything near this size is not one.
constexpr std::size_t kMaxFileBytes = 1 << 20;
}  // namespace

std::string default_path(std::string_view config_path) {
  std::string p;
  if (!platform::trim_space(config_path).empty()) {
    p = platform::path::join(platform::path::dir(config_path), "node.credential");
  } else if (auto dir = config::user_config_dir(); dir && !dir->empty()) {
    p = platform::path::join(*dir, "Malvoss", "node.credential");
  } else {
    p = "node.credential";
  }
  // A relative configuration path is resolved here: conf/agent.yaml gives conf/node.credential
  // under the working directory.
  auto abs = platform::filepath::abs(p);
  return abs ? *abs : p;
}

platform::Result<std::optional<std::string>> load(std::string_view path) {
  if (platform::trim_space(path).empty()) return std::optional<std::string>();
  auto text = platform::read_file(path, kMaxFileBytes);
  if (!text) {
    // A missing file is the normal state before the first save; other read failures are reported.
    if (platform::is(text.error(), platform::ErrNotExist)) return std::optional<std::string>();
    return fail(wrap(text.error(), fmt::format("read node credential {}", path)));
  }
  auto cred = platform::trim_space(*text);
  if (cred.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(cred));
}

platform::Status save(std::string_view path, std::string_view credential) {
  if (platform::trim_space(path).empty()) return fail("save node credential: path is empty");
  auto cred = platform::trim_space(credential);
  if (cred.empty()) return fail("save node credential: credential is empty");
  const std::string dir = platform::path::dir(path);
  if (auto st = config::mkdir_all(dir, 0700); !st) {
    return fail(wrap(st.error(), fmt::format("create node credential directory {}", dir)));
  }
  // The temporary file must share the target's folder, since rename cannot cross file systems.
  auto tmp = platform::create_temp(dir, ".node.credential-*");
  if (!tmp) return fail(wrap(tmp.error(), fmt::format("create node credential temp file in {}", dir)));
  const std::string tmp_path = tmp->path();
  auto abandon = [&](platform::Error e) {
    (void)tmp->close();
    std::remove(tmp_path.c_str());
    return fail(std::move(e));
  };
  // The mode is set before the token is written, so the content is not exposed under wider
  // permissions.
  if (auto st = tmp->chmod(0600); !st) return abandon(wrap(st.error(), "chmod node credential temp file"));
  if (auto st = tmp->write_all(std::string(cred) + "\n"); !st) {
    return abandon(wrap(st.error(), "write node credential temp file"));
  }
  // Flushing before the rename keeps a crash from leaving the final name on unwritten data.
  if (auto st = tmp->sync(); !st) return abandon(wrap(st.error(), "sync node credential temp file"));
  if (auto st = tmp->close(); !st) return abandon(wrap(st.error(), "close node credential temp file"));
  if (std::rename(tmp_path.c_str(), std::string(path).c_str()) != 0) {
    // errno is captured before std::remove can overwrite it.
    auto e = platform::link_error("rename", tmp_path, path, errno);
    std::remove(tmp_path.c_str());
    return fail(wrap(e, fmt::format("replace node credential {}", path)));
  }
  config::sync_dir(dir);
  return {};
}

}  // namespace malvoss::agentd::credential
