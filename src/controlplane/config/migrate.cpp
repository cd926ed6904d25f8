/*
 * Moves the contents of folders under older names to their current places in the user's
 * configuration and state directories. An old folder is renamed whole when the new one does not
 * exist; otherwise, or if the rename fails, its files are copied one by one without overwriting. A
 * copy leaves the old folder in place, so later runs walk it again and fill only the gaps.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "controlplane/config/config.hpp"
#include "platform/fs/dirs.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"

namespace malvoss::controlplane::config {

using platform::fail;
using platform::Status;
namespace filepath = platform::filepath;

namespace {

constexpr const char* kLegacyDirNames[] = {"Halvine", "halvine"};
// Files of a configuration folder; the cap only guards against a runaway read.
constexpr std::size_t kMaxCopiedFile = std::size_t{1} << 32;

bool exists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a dangling link counts as missing, as does a path that cannot be
  // examined.
  return ::stat(path.c_str(), &st) == 0;
}

Status copy_missing(const std::string& from, const std::string& to) {
  return filepath::walk_dir(from, [&](const std::string& path, const filepath::DirEntry& entry,
                                      const std::optional<platform::Error>& err) -> filepath::WalkAction {
    if (err) return *err;
    auto rel = filepath::rel(from, path);
    if (!rel) return rel.error();
    const std::string target = filepath::join(to, *rel);
    if (entry.is_dir()) {
      if (auto st = platform::mkdir_all(target, 0700); !st) return st.error();
      return filepath::WalkAction::Continue;
    }
    // What the new folder already holds wins, which also lets a run that stopped halfway be
    // repeated.
    if (exists(target)) return filepath::WalkAction::Continue;
    auto info = entry.info();
    if (!info) return info.error();
    auto data = platform::read_file(path, kMaxCopiedFile);
    if (!data) return data.error();
    if (auto st = platform::mkdir_all(filepath::dir(target), 0700); !st) return st.error();
    // Keeps only the permission bits: 0100644 becomes 0644. A file with none gets 0600, so that
    // its owner can read the copy.
    mode_t mode = info->st_mode & 0777;
    if (mode == 0) mode = 0600;
    if (auto st = platform::write_file_atomic(target, *data, mode, false); !st) return st.error();
    return filepath::WalkAction::Continue;
  });
}

}  // namespace

Status migrate_from(const std::string& from, const std::string& to) {
  if (from == to || !exists(from)) return {};
  if (!exists(to)) {
    const std::string parent = filepath::dir(to);
    // rename does not create the target's parent, so it has to exist first.
    if (auto st = platform::mkdir_all(parent, 0700); !st) {
      return fail(platform::wrap(st.error(), fmt::format("config: prepare {}", parent)));
    }
    // A rename across volumes fails; the copy below covers it.
    if (std::rename(from.c_str(), to.c_str()) == 0) return {};
  }
  return copy_missing(from, to);
}

Status migrate_legacy_dirs(const Host& host) {
  std::vector<platform::Error> errors;
  if (host.user_config_dir) {
    if (auto dir = host.user_config_dir()) {
      for (const char* name : kLegacyDirNames) {
        if (std::string_view(name) == "Malvoss") continue;
        if (auto st = migrate_from(filepath::join(*dir, name), filepath::join(*dir, "Malvoss")); !st) {
          errors.push_back(st.error());
        }
      }
    }
  }
  if (host.home_dir) {
    if (auto home = host.home_dir()) {
      const std::string state = filepath::join(*home, ".local", "state");
      for (const char* name : kLegacyDirNames) {
        if (auto st = migrate_from(filepath::join(state, name), filepath::join(state, "malvoss")); !st) {
          errors.push_back(st.error());
        }
      }
    }
  }
  // Failures are gathered rather than returned at once, so one bad folder does not stop the rest.
  if (auto joined = platform::join(std::move(errors))) return fail(*joined);
  return {};
}

}  // namespace malvoss::controlplane::config
