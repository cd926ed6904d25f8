/*
 * Scans three skill folders under the home directory for symbolic links that lead to the
 * same-named skill below the state folder, unlinks them, and records the run in a JSON marker. The
 * entry point resolves the state and home directories first, returns early if the marker exists,
 * then adds up the counts from each folder. The marker is written last, so a failure in any folder
 * leaves it absent; links unlinked before the failure stay gone and are not in the next run's
 * count.
 */
#include "skill/seed/cleanup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/fs/dirs.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/json/json.hpp"

namespace malvoss::skill::seed {

namespace {

namespace filepath = platform::filepath;
using platform::fail;
using platform::path_error;
using platform::Result;
using platform::Status;
using platform::TimePoint;
using platform::wrap;

// Relative to the home directory and scanned in this order; a failure in one ends the run before
// the next.
constexpr std::string_view kCLISkillDirs[] = {".claude/skills", ".agents/skills", ".config/opencode/skills"};

// readlink adds no terminator and cuts a long target silently, so a completely filled buffer is
// taken as possibly cut. A target of exactly 256 bytes is read again with 512.
Result<std::string> read_link(const std::string& p) {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return fail(path_error("readlink", p, errno));
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// A legacy link is named after a skill and leads, lexically, to that skill's directory.
Result<bool> is_legacy_global_skill_link(const std::string& link, const std::string& name,
                                         const std::string& legacy_root) {
  auto target = read_link(link);
  if (!target) return fail(wrap(target.error(), "read CLI Skill link " + link));
  // A relative target counts from the folder holding the link, not from the working directory.
  if (!filepath::is_abs(*target)) *target = filepath::join(filepath::dir(link), *target);
  auto abs_target = filepath::abs(*target);
  if (!abs_target) return fail(wrap(abs_target.error(), "resolve CLI Skill link " + link));
  auto abs_root = filepath::abs(legacy_root);
  if (!abs_root) return fail(wrap(abs_root.error(), "resolve legacy Skills directory"));
  // The comparison is on path text, so a target that reaches the same directory through another
  // link does not match and the link is kept.
  return *abs_target == filepath::join(*abs_root, name);
}

Result<int> remove_legacy_links_in_cli_skill_dir(const std::string& dir, const std::string& legacy_root) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    // A missing folder contributes zero and is no error.
    if (errno == ENOENT) return 0;
    return fail(wrap(path_error("lstat", dir, errno), "inspect CLI Skill directory " + dir));
  }
  if (!S_ISDIR(st.st_mode)) return 0;  // a file, or a link: not looked into
  auto entries = filepath::read_dir(dir);
  if (!entries) return fail(wrap(entries.error(), "read CLI Skill directory " + dir));
  int removed = 0;
  for (const auto& e : *entries) {
    const std::string p = filepath::join(dir, e.name);
    if (::lstat(p.c_str(), &st) != 0)
      return fail(wrap(path_error("lstat", p, errno), "inspect CLI Skill entry " + p));
    if (!S_ISLNK(st.st_mode)) continue;
    auto legacy = is_legacy_global_skill_link(p, e.name, legacy_root);
    if (!legacy) return fail(legacy.error());
    if (!*legacy) continue;
    // ENOENT means the link vanished after the lstat above; that is accepted and still counted as
    // removed.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
      return fail(wrap(path_error("remove", p, errno), "remove legacy CLI Skill link " + p));
    ++removed;
  }
  return removed;
}

// Builds the JSON in memory, writes it to a temporary file and renames that into place, so the
// marker's name appears only with its full content.
Status write_marker(const std::string& path, std::string_view version, int removed, TimePoint completed_at) {
  const std::string dir = filepath::dir(path);
  if (auto s = platform::mkdir_all(dir, 0700); !s)
    return fail(wrap(s.error(), "create legacy Skill link cleanup marker directory"));
  std::string text;
  {
    platform::json::Writer w(text);
    w.begin_object();
    w.key("version");
    w.string(version);
    w.key("removed");
    w.integer(removed);
    w.key("completed_at");
    w.time(completed_at);
    w.end_object();
    if (auto s = w.finish(); !s) return fail(wrap(s.error(), "encode legacy Skill link cleanup marker"));
  }
  text.push_back('\n');

  // Created beside the marker because rename cannot cross file systems.
  auto f = platform::create_temp(dir, ".legacy-skill-links-*");
  if (!f) return fail(wrap(f.error(), "create legacy Skill link cleanup marker"));
  const std::string tmp = f->path();
  // Callers build the error, errno included, before this runs, so the unlink cannot overwrite it.
  const auto give_up = [&](const platform::Error& err, std::string_view what) {
    ::unlink(tmp.c_str());
    return fail(wrap(err, what));
  };
  if (auto s = f->write_all(text); !s) return give_up(s.error(), "write legacy Skill link cleanup marker");
  if (auto s = f->chmod(0600); !s) return give_up(s.error(), "set legacy Skill link cleanup marker permissions");
  if (auto s = f->close(); !s) return give_up(s.error(), "close legacy Skill link cleanup marker");
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return give_up(platform::link_error("rename", tmp, path, errno), "publish legacy Skill link cleanup marker");
  return {};
}

}  // namespace

Result<LegacyGlobalSkillLinksCleanupReport> cleanup_legacy_global_skill_links_once(const Host& host) {
  auto state = workspace_root::ensure_state_dir(host.workspace);
  if (!state) return fail(state.error());
  auto home = user_home_dir(host);
  if (!home) return fail(wrap(home.error(), "resolve user home directory"));

  const std::string marker = filepath::join(*state, "migrations", kLegacyLinksCleanupMarker);
  struct stat st {};
  if (::stat(marker.c_str(), &st) == 0) return LegacyGlobalSkillLinksCleanupReport{.already_completed = true};
  // Any other error leaves it unknown whether the cleanup ran, so nothing is scanned.
  if (errno != ENOENT)
    return fail(wrap(path_error("stat", marker, errno), "read legacy Skill link cleanup marker"));

  const std::string legacy_root = filepath::join(*state, "skills");
  int removed = 0;
  for (const std::string_view rel : kCLISkillDirs) {
    auto n = remove_legacy_links_in_cli_skill_dir(filepath::join(*home, rel), legacy_root);
    if (!n) return fail(n.error());
    removed += *n;
  }
  const platform::Clock& clock = host.clock ? *host.clock : platform::system_clock();
  // Written even when removed is 0, so a home without legacy links is not scanned again.
  if (auto s = write_marker(marker, kLegacyLinksCleanupVersion, removed, clock.now()); !s) return fail(s.error());
  return LegacyGlobalSkillLinksCleanupReport{.already_completed = false, .removed = removed};
}

}  // namespace malvoss::skill::seed
