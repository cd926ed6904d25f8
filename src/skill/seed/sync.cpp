/*
 * Copies built-in skill directories into the workspace and keeps the copy in step with the source
 * by content hash. A source directory is picked from a candidate list, its skills are listed and
 * checked for duplicate names, and each skill's hash is compared with the one in the target's
 * manifest; a differing or unrecorded skill is copied to a temporary directory and renamed in.
 * Names found only in the old manifest are then removed. The new manifest is written last, so an
 * error that ends the sync earlier leaves the old one in place, and the next sync compares against
 * it again.
 */
#include "skill/seed/sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "core/logs/logs.hpp"
#include "platform/fs/dirs.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/text.hpp"
#include "skill/catalog/catalog.hpp"

namespace malvoss::skill::seed {

namespace {

namespace filepath = platform::filepath;
namespace logs = core::logs;
using platform::Error;
using platform::fail;
using platform::go_quote;
using platform::Result;
using platform::Status;
using platform::wrap;

constexpr std::string_view kSkillMD = "SKILL.md";
constexpr std::string_view kSystemDir = ".system";
// Built-in skills are our own files, read whole; the manifest is our own small file.
constexpr std::size_t kWholeFile = std::numeric_limits<std::size_t>::max() - 1;
constexpr std::size_t kMaxManifestBytes = 64 << 20;

struct SkillSource {
  std::string name;
  std::string path;
};

// Follows links, and reports false on any stat error, not just a missing path.
bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// `rel` under `start` and under each of its parents, up to the root.
void find_parent_dir_candidates(const std::string& start, const std::string& rel,
                                std::vector<std::string>& out) {
  std::string dir = filepath::clean(start);
  for (;;) {
    out.push_back(filepath::join(dir, rel));
    std::string parent = filepath::dir(dir);
    // The parent of the root is the root itself, which ends the loop. From /a/b the candidates are
    // /a/b, /a and /, each with rel appended.
    if (parent == dir) break;
    dir = std::move(parent);
  }
}

Result<std::string> expand_path(std::string_view p, const Host& host) {
  const std::string_view path = platform::trim_space(p);
  if (path.empty()) return fail("path is required");
  // Only a bare ~ or a leading ~/ is expanded; ~name stays as written. For ~/ws, substr(2) leaves
  // ws to join to the home directory.
  if (path == "~" || path.starts_with("~/")) {
    auto home = user_home_dir(host);
    if (!home) return fail(home.error());
    return path == "~" ? *home : filepath::join(*home, path.substr(2));
  }
  return std::string(path);
}

// Appends to out without clearing it, so that two roots can be gathered into one list. Entries
// that do not qualify are skipped with a debug message.
Status append_skill_sources(const std::string& dir, std::vector<SkillSource>& out) {
  auto entries = filepath::read_dir(dir);
  if (!entries) return fail(entries.error());
  for (const auto& e : *entries) {
    const std::string p = filepath::join(dir, e.name);
    if (!e.is_dir()) {
      logs::debugf("Skipping non-directory entry in skills root: {}", p);
      continue;
    }
    // The caller reads this folder separately as a second root; skipping it here also keeps a
    // .system nested inside it out.
    if (e.name == kSystemDir) {
      logs::debugf("Skipping hidden Skill source directory: {}", p);
      continue;
    }
    struct stat st {};
    if (::stat(filepath::join(p, kSkillMD).c_str(), &st) != 0) {
      logs::debugf("Skipping directory without {}: {}", kSkillMD, p);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      logs::debugf("Skipping directory where {} is a directory: {}", kSkillMD, p);
      continue;
    }
    out.push_back({e.name, p});
  }
  return {};
}

Result<std::vector<SkillSource>> list_skill_sources(const std::string& source) {
  std::vector<SkillSource> skills;
  if (auto s = append_skill_sources(source, skills); !s) return fail(s.error());
  const std::string system = filepath::join(source, kSystemDir);
  struct stat st {};
  if (::stat(system.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      if (auto s = append_skill_sources(system, skills); !s) return fail(s.error());
    }
  } else if (errno != ENOENT) {
    return fail(platform::path_error("stat", system, errno));
  }
  // An empty source is an error, which makes the sync stop before it could treat every recorded
  // skill as removed.
  if (skills.empty()) return fail(Error::with_causes(ErrNoSkillDirectories.message() + " in " + source,
                                                     {ErrNoSkillDirectories}));
  // Sorting puts equal names side by side, so comparing neighbours finds every duplicate. Being
  // stable, it keeps the top-level skill ahead of the .system one, so the message names the
  // top-level path first.
  std::stable_sort(skills.begin(), skills.end(),
                   [](const SkillSource& a, const SkillSource& b) { return a.name < b.name; });
  for (std::size_t i = 1; i < skills.size(); ++i) {
    if (skills[i].name == skills[i - 1].name) {
      return fail("duplicate built-in Skill " + go_quote(skills[i].name) + " in " + skills[i - 1].path +
                  " and " + skills[i].path);
    }
  }
  return skills;
}

// A missing manifest is an ordinary first sync and gives an empty map. Warnings from the parser
// are logged and the values it did return are used.
Result<std::map<std::string, std::string>> read_seed_manifest(const std::string& path) {
  auto text = platform::read_file(path, kMaxManifestBytes);
  if (!text) {
    if (text.error().is(platform::ErrNotExist)) return std::map<std::string, std::string>{};
    return fail(text.error());
  }
  auto parsed = catalog::parse_seed_manifest(*text);
  for (const auto& w : parsed.warnings) logs::warnf("{}", w);
  return std::move(parsed.values);
}

// Writes `data` to a new file `path` with exactly `mode`.
Status write_new_file(const std::string& path, std::string_view data, mode_t mode) {
  // O_EXCL refuses an existing file. The file starts as 0600 and gets its final mode after the
  // data is written, because the mode given to open is subject to the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(platform::path_error("open", path, errno));
  platform::File f(fd, path);
  if (auto s = f.write_all(data); !s) return s;
  if (auto s = f.chmod(mode); !s) return s;
  return f.close();
}

// Renames a finished temporary file over the manifest, so the old one stays readable until the new
// one is complete. O_TRUNC discards the content of a leftover temporary file.
Status write_seed_manifest(const std::string& path, const std::map<std::string, std::string>& manifest) {
  std::string text;
  for (const auto& [name, hash] : manifest) text += name + ":" + hash + "\n";
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(platform::path_error("open", tmp, errno));
  platform::File f(fd, tmp);
  Status s = f.write_all(text);
  if (s) s = f.close();
  if (s && ::rename(tmp.c_str(), path.c_str()) != 0) s = fail(platform::link_error("rename", tmp, path, errno));
  if (!s) ::unlink(tmp.c_str());
  return s;
}

// Replaces `dst` with a fresh copy of `src`, built beside it as "<dst>.tmp" and renamed in.
Status copy_dir(const std::string& src, const std::string& dst) {
  const std::string tmp = dst + ".tmp";
  // A leftover from an interrupted run would mix old files into the copy and make write_new_file
  // fail on O_EXCL.
  if (auto s = platform::remove_all(tmp); !s) return fail(wrap(s.error(), "remove stale tmp dir " + tmp));
  const auto give_up = [&](Error err) {
    (void)platform::remove_all(tmp);
    return fail(std::move(err));
  };
  auto walked = filepath::walk_dir(src, [&](const std::string& p, const filepath::DirEntry& entry,
                                            const std::optional<Error>& err) -> filepath::WalkAction {
    if (err) return *err;
    auto rel = filepath::rel(src, p);
    if (!rel) return rel.error();
    const std::string target = filepath::join(tmp, *rel);
    if (entry.is_dir()) {
      // The walk has to deliver a directory before its contents, since write_new_file does not
      // create parents.
      if (auto s = platform::mkdir_all(target, 0755); !s) return s.error();
      return filepath::WalkAction::Continue;
    }
    // Through a link to a file: its bytes and its permission bits.
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return platform::path_error("stat", p, errno);
    auto data = platform::read_file(p, kWholeFile);
    if (!data) return data.error();
    if (auto s = write_new_file(target, *data, st.st_mode & 0777); !s) return s.error();
    return filepath::WalkAction::Continue;
  });
  if (!walked) return give_up(walked.error());
  // The old copy is removed only once the new one is complete. It has to go before the rename,
  // which cannot replace a directory that is not empty.
  if (auto s = platform::remove_all(dst); !s) return give_up(wrap(s.error(), "remove target dir " + dst));
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    return give_up(wrap(platform::link_error("rename", tmp, dst, errno), "rename tmp dir to " + dst));
  }
  return {};
}

// A manifest name that may be removed from the target: one plain directory name.
bool removable_name(const std::string& name) {
  // These names come from a file and are joined to the target for recursive removal: . would mean
  // the target itself, and .. or a/../.. would lead out of it.
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

}  // namespace

Result<std::string> resolve_builtin_skills_source(std::string_view source, std::string_view subdir,
                                                  const Host& host) {
  const std::string rel = filepath::join("backend", "skills", subdir);
  std::vector<std::string> candidates;
  if (host.workspace.getenv) candidates.push_back(host.workspace.getenv(kSkillsDirEnv));
  candidates.emplace_back(source);
  if (host.workspace.getwd) {
    // A working directory that cannot be determined just adds no candidates; the same goes for the
    // executable path below.
    if (auto wd = host.workspace.getwd()) find_parent_dir_candidates(*wd, rel, candidates);
  }
  if (host.executable) {
    if (auto exe = host.executable()) find_parent_dir_candidates(filepath::dir(*exe), rel, candidates);
  }
  candidates.push_back(filepath::join("/", "app", rel));
  for (const auto& c : candidates) {
    const std::string dir(platform::trim_space(c));
    if (!dir.empty() && is_dir(dir)) return dir;
  }
  return fail("built-in skills directory not found");
}

Status sync_to_tovrin_dir(std::string_view source_arg, const Host& host) {
  auto source = resolve_builtin_skills_source(source_arg, "worker", host);
  if (!source) return fail(source.error());
  auto joined = workspace_root::join_workspace({workspace_root::kStateDirName, "skills", std::string(kSystemDir)},
                                               host.workspace);
  if (!joined) return fail(joined.error());
  auto target = expand_path(*joined, host);
  if (!target) return fail(target.error());
  if (auto s = platform::mkdir_all(*target, 0755); !s)
    return fail(wrap(s.error(), "create workspace skills directory"));
  logs::infof("Syncing worker built-in skills from {} to {}", *source, *target);
  return sync_skill_dir(*source, *target);
}

Status sync_skill_dir(std::string_view source_in, std::string_view target_in) {
  const std::string source(source_in);
  const std::string target(target_in);
  auto skills = list_skill_sources(source);
  if (!skills) return fail(skills.error());
  if (auto s = platform::mkdir_all(target, 0755); !s) return s;

  const std::string manifest_path = filepath::join(target, kSeedManifestName);
  std::map<std::string, std::string> old_manifest;
  if (auto m = read_seed_manifest(manifest_path)) {
    old_manifest = std::move(*m);
  } else {
    // With old_manifest left empty, every skill is copied again and the removal loop below has
    // nothing to remove.
    logs::warnf("Failed to read seed manifest, will resync all: {}", m.error());
  }

  std::map<std::string, std::string> manifest;
  for (const auto& skill : *skills) {
    auto hash = compute_dir_hash(skill.path);
    if (!hash) return fail(wrap(hash.error(), "compute hash for " + skill.name));
    manifest[skill.name] = *hash;
    const auto old = old_manifest.find(skill.name);
    // Only the recorded hash is compared; the files in the target are not looked at.
    if (old != old_manifest.end() && old->second == *hash) {
      logs::debugf("skill {} unchanged, skipping", skill.name);
      continue;
    }
    logs::infof("skill {} changed (old={}, new={}), syncing...", skill.name,
                old == old_manifest.end() ? std::string() : old->second, *hash);
    if (auto s = copy_dir(skill.path, filepath::join(target, skill.name)); !s)
      return fail(wrap(s.error(), "copy skill " + skill.name));
  }

  // Only names the manifest once recorded are candidates, so this loop leaves other folders in the
  // target alone. A failed removal is logged and does not stop the sync.
  for (const auto& [name, hash] : old_manifest) {
    if (manifest.contains(name) || !removable_name(name)) continue;
    logs::infof("skill {} removed from source, cleaning up", name);
    if (auto s = platform::remove_all(filepath::join(target, name)); !s)
      logs::warnf("Failed to remove stale skill {}: {}", name, s.error());
  }

  if (auto s = write_seed_manifest(manifest_path, manifest); !s) return fail(wrap(s.error(), "write seed manifest"));
  return {};
}

Result<std::string> compute_dir_hash(std::string_view dir_in) {
  const std::string dir(dir_in);
  std::vector<std::string> digests;
  auto walked = filepath::walk_dir(dir, [&](const std::string& p, const filepath::DirEntry& entry,
                                            const std::optional<Error>& err) -> filepath::WalkAction {
    if (err) return *err;
    // Directories add no digest, so an empty one does not affect the hash.
    if (entry.is_dir()) return filepath::WalkAction::Continue;
    auto rel = filepath::rel(dir, p);
    if (!rel) return rel.error();
    auto data = platform::read_file(p, kWholeFile);
    if (!data) return data.error();
    std::string input = std::move(*rel);
    // The NUL keeps name and content apart: file ab holding c and file a holding bc would
    // otherwise give the same input abc.
    input.push_back('\0');
    input += *data;
    digests.push_back(platform::crypto::sha256_hex(input));
    return filepath::WalkAction::Continue;
  });
  if (!walked) return fail(walked.error());
  // Sorting makes the result independent of the order in which the walk visits files.
  std::sort(digests.begin(), digests.end());
  std::string all;
  // A SHA-256 digest is 32 bytes, hence 64 hex digits per entry.
  all.reserve(digests.size() * 64);
  for (const auto& d : digests) all += d;
  return platform::crypto::sha256_hex(all);
}

}  // namespace malvoss::skill::seed
