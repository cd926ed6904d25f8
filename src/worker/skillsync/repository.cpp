/*
 * Keeps a folder of skills as a git work tree whose HEAD is the baseline, and runs git commands to
 * record, compare and restore it. Public methods take the root's lock and call their _locked twin;
 * the mutex is not recursive, so a caller already holding it must call the twins. Committing,
 * listing changes and reading the manifest first go through ensure_locked, unless told that it has
 * run. Installed skills are committed, a task's folders are moved in beside them, the differences
 * from HEAD are listed by skill, and a restore drops them. Replacing a skill leaves a transaction
 * folder on disk until it is finished, and later calls use it to repair an interrupted move.
 */
#include "worker/skillsync/repository.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/logs/logs.hpp"
#include "platform/fs/dirs.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/process/process.hpp"
#include "platform/text/text.hpp"
#include "worker/identity/identity.hpp"

namespace malvoss::worker::skillsync {

namespace fp = platform::filepath;
namespace logs = core::logs;
using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;

// Searched for byte for byte in .gitignore, so any edit to this text makes existing repositories
// get the new block appended after the old one and committed. Paths matched here never show up as
// skill changes, but the restores still remove them, except for ".system/".
const std::string_view kManagedIgnoreBlock =
    "# Tovrin worker-managed paths\n"
    ".system/\n"
    "runs/\n"
    ".skill-install-*/\n"
    ".skill-backup-*/\n"
    ".skill-task-backup-*/\n"
    ".skill-task-txn-*/\n"
    "**/__pycache__/\n"
    "**/.cache/\n"
    "*.tmp\n"
    ".DS_Store\n";

namespace {

constexpr std::string_view kFirstBaselineMessage = "chore(skill): 初始化 Worker Skill 基线";
constexpr std::string_view kIgnoreRulesMessage = "chore(skill): 更新 Worker Skill 忽略规则";
constexpr std::string_view kInstalledMessage = "chore(skill): 更新 Server Skill 基线";
constexpr std::string_view kManifestName = ".seed-manifest";
constexpr std::string_view kTxnPrefix = ".skill-task-txn-";

Error not_initialized() { return Error::make("Skill repository is not initialized"); }

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

platform::CombinedOutput run_git(const Context& ctx, const std::string& root, const std::vector<std::string>& args,
                                 std::optional<std::vector<std::string>> env = std::nullopt) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back("git");
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::run_combined(ctx, argv, root, std::move(env));
}

// Output of a successful command, else "git <args>: <cause>: <output>".
Result<std::string> git(const Context& ctx, const std::string& root, const std::vector<std::string>& args,
                        std::optional<std::vector<std::string>> env = std::nullopt) {
  auto r = run_git(ctx, root, args, std::move(env));
  if (r.ok()) return std::move(r.output);
  const Error& cause = r.status.error();
  return platform::fail(Error::with_causes(
      fmt::format("git {}: {}: {}", joined(args), cause.message(), platform::trim_space(r.output)), {cause}));
}

// Probes read the exit status alone.
bool git_probe(const Context& ctx, const std::string& root, const std::vector<std::string>& args) {
  // Any failed run reads as "no", not only a missing object, so callers can't tell absence from a
  // git error.
  return run_git(ctx, root, args).ok();
}

// Looks for SKILL.md in the HEAD commit, not in the index or on disk. A folder with other
// committed files but no committed SKILL.md counts as not tracked.
bool tracked(const Context& ctx, const std::string& root, const std::string& code) {
  return git_probe(ctx, root, {"cat-file", "-e", "HEAD:" + code + "/SKILL.md"});
}

// lstat; nullopt when the path does not exist.
Result<std::optional<struct stat>> lstat_path(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  // Only ENOENT means absent. Links are not followed, so a dangling link still counts as present.
  if (errno == ENOENT) return std::optional<struct stat>();
  return platform::fail(platform::path_error("lstat", path, errno));
}

Status write_whole(const std::string& path, std::string_view data, mode_t mode) {
  // The mode applies only when the file is created; an existing .gitignore keeps its own.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return platform::fail(platform::path_error("open", path, errno));
  platform::File f(fd, path);
  if (auto w = f.write_all(data); !w) return w;
  // The result of close is returned, as some write errors appear only then.
  return f.close();
}

// Appends the managed block unless ".gitignore" holds it byte for byte; true when it wrote.
Result<bool> ensure_ignore_rules(const std::string& root) {
  const std::string path = fp::join(root, ".gitignore");
  std::string content;
  auto read = platform::read_file(path, std::numeric_limits<std::size_t>::max());
  if (read) {
    content = std::move(*read);
  } else if (!platform::is(read.error(), platform::ErrNotExist)) {
    return platform::fail(platform::wrap(read.error(), "read Skill .gitignore"));
  }
  if (content.find(kManagedIgnoreBlock) != std::string::npos) return false;
  // Without this newline the last existing rule and the block's first line would merge into one
  // wrong pattern.
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += kManagedIgnoreBlock;
  if (auto w = write_whole(path, content, 0644); !w) return platform::fail(platform::wrap(w.error(), "write Skill .gitignore"));
  return true;
}

// Commits the given paths and nothing else, and makes no commit when they already equal HEAD, so
// repeated calls add no empty commits.
Status commit_paths(const Context& ctx, const std::string& root, std::vector<std::string> paths,
                    std::string_view message) {
  // With -A deleted files are staged too, so a skill that was removed or lost files is recorded as
  // it is on disk.
  std::vector<std::string> add = {"add", "-A", "--"};
  add.insert(add.end(), paths.begin(), paths.end());
  if (auto a = git(ctx, root, add); !a) return platform::fail(a.error());
  std::vector<std::string> diff = {"diff", "--cached", "--quiet", "--"};
  diff.insert(diff.end(), paths.begin(), paths.end());
  auto d = run_git(ctx, root, diff);
  if (d.ok()) return {};
  // With --quiet git exits with 0 for no difference and 1 for a difference. Any other code, or no
  // exit code at all, is a real failure.
  if (!d.exit || d.exit->code != 1)
    return platform::fail(platform::wrap(d.status.error(), "git " + joined(diff)));
  // --only leaves out whatever else is staged, so a pending edit to another skill can't slip into
  // the baseline.
  std::vector<std::string> commit = {"commit", "--only", "-m", std::string(message), "--"};
  commit.insert(commit.end(), paths.begin(), paths.end());
  if (auto c = git(ctx, root, commit, identity::git_author_env()); !c) return platform::fail(c.error());
  return {};
}

// Puts the old skill back when the new one never arrived, then drops the transaction.
Status recover_transaction(const std::string& txn) {
  auto target = platform::read_file(fp::join(txn, "target"), 4096);
  if (!target) return platform::fail(target.error());
  // The name becomes part of a path, so it is validated again after being read from disk.
  auto code = skillstate::valid_skill_code(*target);
  if (!code) return platform::fail(code.error());
  const std::string place = fp::join(fp::dir(txn), *code);
  const std::string backup = fp::join(txn, "backup");
  auto placed = lstat_path(place);
  if (!placed) return platform::fail(placed.error());
  auto backed = lstat_path(backup);
  if (!backed) return platform::fail(backed.error());
  // A missing skill with a backup means that the move stopped between the two renames, so the old
  // one goes back. If both exist, the new skill had arrived and the backup is dropped; if only the
  // skill exists, nothing had been moved yet.
  if (!*placed && *backed) {
    // Returning here keeps the transaction folder, and with it the only copy of the old skill, for
    // a later attempt.
    if (auto r = platform::rename_path(backup, place); !r) return r;
  }
  return platform::remove_all(txn);
}

// Handles each leftover transaction in the root by itself: a failure is logged and collected while
// the rest go on. Returns the joined errors, or nullopt if there were none.
std::optional<Error> recover_transactions(const Context& ctx, const std::string& root) {
  if (root.empty()) return not_initialized();
  auto entries = fp::read_dir(root);
  if (!entries) {
    if (platform::is(entries.error(), platform::ErrNotExist)) return std::nullopt;
    return entries.error();
  }
  std::vector<Error> errs;
  for (const auto& e : *entries) {
    if (!e.name.starts_with(kTxnPrefix)) continue;
    const std::string path = fp::join(root, e.name);
    if (e.is_dir()) {
      if (auto r = recover_transaction(path); !r) {
        logs::warn_contextf(ctx, "recover task Skill transaction failed: path={} error={}", path, r.error());
        errs.push_back(r.error());
      }
      continue;
    }
    // A plain file or link with this prefix can't hold a backup, so there is nothing to put back.
    logs::warn_contextf(ctx, "remove invalid task Skill transaction entry: path={}", path);
    if (auto r = platform::remove_all(path); !r) errs.push_back(r.error());
  }
  return platform::join(std::move(errs));
}

// Moves `source` to the skill's place; an existing skill goes through a transaction so that a
// crash never loses both.
Status replace_skill(const Context& ctx, const std::string& root, const std::string& source, const std::string& code) {
  const std::string target = fp::join(root, code);
  auto existing = lstat_path(target);
  if (!existing) return platform::fail(existing.error());
  // With nothing to lose, a single rename is enough and no transaction is opened.
  if (!*existing) return platform::rename_path(source, target);
  // Created inside the root, because recover_transactions finds interrupted moves by listing the
  // root for this prefix.
  auto txn = platform::make_temp_dir(root, std::string(kTxnPrefix) + "*");
  if (!txn) return platform::fail(txn.error());
  // Written before the old skill is moved: a backup without its name could not be put back.
  if (auto w = write_whole(fp::join(*txn, "target"), code + "\n", 0600); !w) return w;
  if (auto m = platform::rename_path(target, fp::join(*txn, "backup")); !m) return m;
  // The target is missing at this point, so recover_transaction restores the backup. The caller
  // gets the error of the failed move, and a failed recovery is only logged.
  if (auto m = platform::rename_path(source, target); !m) {
    if (auto back = recover_transaction(*txn); !back)
      logs::warn_contextf(ctx, "restore replaced Worker Skill after move failure failed: target={} error={}", target,
                          back.error());
    return m;
  }
  // The new skill is already in place, so this is no failure of the replacement; the next recovery
  // drops the leftover folder.
  if (auto rm = platform::remove_all(*txn); !rm)
    logs::warn_contextf(ctx, "remove completed task Skill transaction failed: path={} error={}", *txn, rm.error());
  return {};
}

// The skill code a status path belongs to, if any.
std::optional<std::string> code_of_path(std::string_view path) {
  std::string p(platform::trim_space(path));
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string first = p.substr(0, p.find('/'));
  if (first == ".system" || first == "runs" || first.starts_with('.')) return std::nullopt;
  auto code = skillstate::valid_skill_code(first);
  if (!code) return std::nullopt;
  return *code;
}

}  // namespace

Result<Repository> Repository::open(std::string_view root) {
  auto trimmed = platform::trim_space(root);
  if (trimmed.empty()) return platform::fail("Skill repository root is required");
  auto abs = fp::abs(trimmed);
  if (!abs) return platform::fail(platform::wrap(abs.error(), "resolve Skill repository root"));
  // The lock is looked up by the absolute path, so relative and absolute spellings of one folder
  // lead to the same mutex. Copies of a Repository carry the pointer and therefore share it too.
  std::string path = std::move(*abs);
  std::mutex* mu = &skill_repository_lock(path);
  return Repository(std::move(path), mu);
}

// A default-built repository has no lock of its own and uses the one for the empty path; its
// methods can then still lock before they find the root empty.
std::mutex& Repository::lock() const noexcept { return lock_ ? *lock_ : skill_repository_lock(""); }

Status Repository::ensure(const Context& ctx) const {
  std::lock_guard lk(lock());
  return ensure_locked(ctx);
}

void Repository::import_task_skill_dirs(const Context& ctx, std::string_view source) const {
  std::lock_guard lk(lock());
  import_task_skill_dirs_locked(ctx, source);
}

Status Repository::commit_installed(const Context& ctx, const std::vector<std::string>& codes) const {
  std::lock_guard lk(lock());
  return commit_installed_locked(ctx, codes);
}

Result<Repository::Changes> Repository::changes(const Context& ctx) const {
  std::lock_guard lk(lock());
  return changes_locked(ctx);
}

Status Repository::restore(const Context& ctx, std::string_view code) const {
  std::lock_guard lk(lock());
  return restore_locked(ctx, code);
}

Status Repository::restore_all(const Context& ctx) const {
  std::lock_guard lk(lock());
  return restore_all_locked(ctx);
}

Result<skillstate::Manifest> Repository::committed_install_manifest(const Context& ctx) const {
  std::lock_guard lk(lock());
  return committed_install_manifest_locked(ctx);
}

// Brings the root to a usable state and can be repeated: later calls skip what is already there.
// The order matters, since the first commit takes in everything on disk.
Status Repository::ensure_locked(const Context& ctx) const {
  if (root_.empty()) return platform::fail(not_initialized());
  if (auto m = platform::mkdir_all(root_, 0755); !m) return platform::fail(platform::wrap(m.error(), "create Skill repository"));
  const std::string dotgit = fp::join(root_, ".git");
  struct stat st {};
  if (::stat(dotgit.c_str(), &st) != 0) {
    // Only a missing .git leads to init. Other errors are returned, so a repository that merely
    // can't be inspected is not initialized again.
    if (errno != ENOENT)
      return platform::fail(platform::wrap(platform::path_error("stat", dotgit, errno), "inspect Skill repository"));
    if (auto init = git(ctx, root_, {"init"}); !init) return platform::fail(init.error());
  }
  // Must come before the first "add -A", or caches and transaction folders would become part of
  // the baseline.
  auto appended = ensure_ignore_rules(root_);
  if (!appended) return platform::fail(appended.error());
  // Done before the first commit so that a skill put back here is included in it. A failure is
  // only a warning and the repository stays usable.
  if (auto rec = recover_transactions(ctx, root_))
    logs::warn_contextf(ctx, "recover interrupted task Skill moves failed: root={} error={}", root_, *rec);
  // HEAD is missing in a new repository, but also when an earlier call stopped after init, so the
  // first commit is then tried again.
  if (!git_probe(ctx, root_, {"rev-parse", "--verify", "HEAD"})) {
    // Whatever skills already lie in the root become the baseline. The .gitignore written above
    // makes sure that there is something to commit.
    if (auto a = git(ctx, root_, {"add", "-A"}); !a) return platform::fail(a.error());
    auto c = git(ctx, root_, {"commit", "-m", std::string(kFirstBaselineMessage)}, identity::git_author_env());
    if (!c) return platform::fail(c.error());
    return {};
  }
  // Commits .gitignore alone, so skill edits waiting in the work tree stay visible as changes.
  if (*appended) return commit_paths(ctx, root_, {".gitignore"}, kIgnoreRulesMessage);
  return {};
}

// Moves the real skill folders of a task's directory into the root, replacing skills of the same
// name. It returns nothing: problems are logged, and a bad entry is skipped while the others go
// on.
void Repository::import_task_skill_dirs_locked(const Context& ctx, std::string_view source) const {
  auto trimmed = platform::trim_space(source);
  if (trimmed.empty() || root_.empty()) return;
  // An old skill from an interrupted move has to be back in place before this import decides
  // whether there is something to replace.
  if (auto rec = recover_transactions(ctx, root_))
    logs::warn_contextf(ctx, "recover interrupted task Skill moves failed: root={} error={}", root_, *rec);
  auto abs = fp::abs(trimmed);
  if (!abs) {
    logs::warn_contextf(ctx, "resolve task Skill directory failed: root={} error={}", trimmed, abs.error());
    return;
  }
  const std::string src = fp::clean(*abs);
  auto rel = fp::rel(fp::clean(root_), src);
  // Refuses the root itself and anything below it, which would move managed skills onto
  // themselves. For root /a/skills, the source /a/skills/x gives "x" and is refused, while /a/view
  // gives "../view" and goes on. Testing for "../" rather than ".." keeps a child named "..x"
  // inside.
  if (rel && (*rel == "." || !(*rel == ".." || rel->starts_with("../")))) {
    logs::warn_contextf(ctx, "skip task Skill import from managed repository: source={} root={}", src, root_);
    return;
  }
  auto top = lstat_path(src);
  if (!top) {
    logs::warn_contextf(ctx, "inspect task Skill directory failed: root={} error={}", src, top.error());
    return;
  }
  if (!*top) return;
  // lstat was used, so a source that is itself a link to a directory is refused here as well.
  if (!S_ISDIR((*top)->st_mode)) {
    logs::warn_contextf(ctx, "skip non-directory task Skill root: root={}", src);
    return;
  }
  auto entries = fp::read_dir(src);
  if (!entries) {
    if (!platform::is(entries.error(), platform::ErrNotExist))
      logs::warn_contextf(ctx, "read task Skill directory failed: root={} error={}", src, entries.error());
    return;
  }
  // This method does not call ensure_locked, so the root may not exist yet.
  if (auto m = platform::mkdir_all(root_, 0755); !m) {
    logs::warn_contextf(ctx, "create Worker Skill directory failed: root={} error={}", root_, m.error());
    return;
  }
  for (const auto& e : *entries) {
    const std::string path = fp::join(src, e.name);
    auto st = lstat_path(path);
    // An entry can vanish between the listing and this check; lstat_path then succeeds with no
    // value, and an ENOENT error is made up for the log.
    if (!st || !*st) {
      logs::warn_contextf(ctx, "inspect task Skill entry failed: path={} error={}", path,
                          st ? platform::path_error("lstat", path, ENOENT) : st.error());
      continue;
    }
    if (S_ISLNK((*st)->st_mode)) continue;  // a view's link to an installed skill
    if (!S_ISDIR((*st)->st_mode)) {
      logs::warn_contextf(ctx, "skip non-directory task Skill entry: path={}", path);
      continue;
    }
    auto code = skillstate::valid_skill_code(e.name);
    // A name that validation would change is refused too, so a folder is imported only under
    // exactly the name it has.
    if (!code || *code != e.name) {
      logs::warn_contextf(ctx, "skip reserved or invalid task Skill directory: path={} error={}", path,
                          code ? Error::make(fmt::format("invalid organization Skill code {}", platform::go_quote(e.name)))
                               : code.error());
      continue;
    }
    if (auto r = replace_skill(ctx, root_, path, *code); !r)
      logs::warn_contextf(ctx, "move task Skill directory failed: source={} target={} error={}", path,
                          fp::join(root_, *code), r.error());
  }
}

// Makes the present state of the named skills and the manifest the new baseline. All codes are
// validated before any is staged, so one bad code leaves the index as it was.
Status Repository::commit_installed_locked(const Context& ctx, const std::vector<std::string>& codes) const {
  if (auto e = ensure_locked(ctx); !e) return e;
  std::vector<std::string> paths;
  for (const auto& c : codes) {
    auto code = skillstate::valid_skill_code(c);
    if (!code) return platform::fail(code.error());
    paths.push_back(*code);
  }
  // The manifest goes into the same commit as its skills, so the two can't drift apart. It has to
  // exist on disk or in the index, because git add fails on a path that matches nothing.
  paths.emplace_back(kManifestName);
  std::sort(paths.begin(), paths.end());
  return commit_paths(ctx, root_, std::move(paths), kInstalledMessage);
}

// Lists the skills that differ from HEAD, split into changed and deleted. Pass ensured as true
// only when ensure_locked has already run under the same hold of the lock.
Result<Repository::Changes> Repository::changes_locked(const Context& ctx, bool ensured) const {
  if (!ensured) {
    if (auto e = ensure_locked(ctx); !e) return platform::fail(e.error());
  }
  // With -z paths come unquoted and end in NUL, so odd file names need no decoding. Ignored files
  // are not listed, so a skill whose only new file is a *.tmp counts as unchanged.
  auto out = git(ctx, root_, {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--", "."});
  if (!out) return platform::fail(out.error());
  // Many changed files of one skill collapse into one entry, and the set gives the results a
  // fixed, sorted order.
  std::set<std::string> codes;
  std::string_view rest = *out;
  bool skip_next = false;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    std::string_view entry = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    if (skip_next) {  // the source path of a rename or copy
      skip_next = false;
      continue;
    }
    if (entry.size() <= 3) continue;
    // Such an entry is followed by its source path, which has no status letters. Cutting three
    // characters from it as well would turn "alpha/SKILL.md" into "ha/SKILL.md" and report a skill
    // "ha".
    if (entry[0] == 'R' || entry[0] == 'C' || entry[1] == 'R' || entry[1] == 'C') skip_next = true;
    // An entry is two status letters, a blank and the path: " M alpha/SKILL.md" gives "alpha". The
    // first letter may be a blank, so the output must not be trimmed before this cut.
    if (auto code = code_of_path(entry.substr(3))) codes.insert(std::move(*code));
  }
  Changes result;
  for (const auto& code : codes) {
    const std::string doc = fp::join(root_, code, "SKILL.md");
    struct stat st {};
    // SKILL.md alone decides: without it a skill counts as deleted, even if other files remain in
    // its folder.
    if (::stat(doc.c_str(), &st) != 0) {
      // A plain file where the skill's folder was has no SKILL.md under it either.
      if (errno == ENOENT || errno == ENOTDIR) {
        result.deleted.push_back(code);
        continue;
      }
      // Any other error ends the whole listing, since guessing would report an unreadable skill as
      // deleted.
      return platform::fail(platform::wrap(platform::path_error("stat", doc, errno),
                                           fmt::format("inspect Skill {}", platform::go_quote(code))));
    }
    result.changed.push_back(Change{code, std::string(tracked(ctx, root_, code) ? kSkillUpdated : kSkillCreated)});
  }
  return result;
}

Status Repository::restore_locked(const Context& ctx, std::string_view code_in) const {
  if (root_.empty()) return platform::fail(not_initialized());
  auto code = skillstate::valid_skill_code(code_in);
  if (!code) return platform::fail(code.error());
  std::optional<Error> first;
  // git restore fails for a path that HEAD doesn't have, so a new skill skips this step and is
  // only cleaned away.
  if (tracked(ctx, root_, *code)) {
    if (auto r = git(ctx, root_, {"restore", "--source=HEAD", "--staged", "--worktree", "--", *code}); !r)
      first = r.error();
  }
  // Runs even when the restore failed, to undo as much as possible; the first error is the one
  // returned. -x takes ignored files as well.
  if (auto c = git(ctx, root_, {"clean", "-fdx", "--", *code}); !c && !first) first = c.error();
  if (first) return platform::fail(*first);
  return {};
}

Status Repository::restore_all_locked(const Context& ctx) const {
  if (root_.empty()) return platform::fail(not_initialized());
  std::vector<Error> errs;
  // Must run before the clean: --staged drops index entries that HEAD lacks, which turns files
  // added by a run into untracked ones that the clean then removes.
  if (auto r = git(ctx, root_, {"restore", "--source=HEAD", "--staged", "--worktree", "--", "."}); !r) {
    logs::warn_contextf(ctx, "restore Worker Skill Git baseline failed: root={} error={}", root_, r.error());
    errs.push_back(r.error());
  }
  // -x overrides the ignore rules, so runs/ and caches are removed too. The -e pattern spares
  // ".system/", and its leading slash limits that to the one directly in the root. This step runs
  // even if the restore failed.
  if (auto c = git(ctx, root_, {"clean", "-fdx", "-e", "/.system/", "--", "."}); !c) {
    logs::warn_contextf(ctx, "clean Worker Skill Git repository failed: root={} error={}", root_, c.error());
    errs.push_back(c.error());
  }
  if (auto joined_err = platform::join(std::move(errs))) return platform::fail(*joined_err);
  return {};
}

// Reads the manifest from the HEAD commit, not from disk, so a run that edited .seed-manifest has
// no influence on the result.
Result<skillstate::Manifest> Repository::committed_install_manifest_locked(const Context& ctx, bool ensured) const {
  if (!ensured) {
    if (auto e = ensure_locked(ctx); !e) return platform::fail(e.error());
  }
  // ls-tree succeeds with empty output when the file isn't in the commit, so a missing manifest,
  // which gives an empty one, is told apart from a git failure.
  auto listed = git(ctx, root_, {"ls-tree", "--name-only", "HEAD", "--", std::string(kManifestName)});
  if (!listed) return platform::fail(platform::wrap(listed.error(), "inspect committed Skill manifest"));
  if (platform::trim_space(*listed).empty()) return skillstate::Manifest{};
  auto shown = git(ctx, root_, {"show", std::string("HEAD:") + std::string(kManifestName)});
  if (!shown) return platform::fail(platform::wrap(shown.error(), "read committed Skill manifest"));
  return skillstate::parse(*shown);
}

}  // namespace malvoss::worker::skillsync
