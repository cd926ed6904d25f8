/*
 * Builds the directory of Skills that one agent run sees: a "skills" folder under the task
 * directory filled with symlinks into a shared repository root. prepare_skills empties that view,
 * links the system Skills, then the Skills from the request's plugin snapshots, then those named
 * in user messages, downloading what is not installed yet. Both download paths ask the server for
 * URLs, check the package's SHA-256, swap the unpacked directory into place and record it in the
 * .seed-manifest file. That read, install and write sequence runs under the repository lock for
 * the root. Most failures are logged and cost the run a Skill rather than stopping it, and the
 * returned cleanup callback removes the view again.
 */
#include "worker/agentrun/skill_preparer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "core/logs/logs.hpp"
#include "malvoss/workspace_root.hpp"
#include "platform/fs/dirs.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/http/http_client.hpp"
#include "platform/httpd/http_server.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/text.hpp"
#include "skill/archive/archive.hpp"
#include "skill/chip.hpp"
#include "worker/agentrun/plugin_policy.hpp"
#include "worker/identity/identity.hpp"
#include "worker/skillstate/manifest.hpp"
#include "worker/skillstate/repository_lock.hpp"

namespace malvoss::worker::agentrun {

namespace {

namespace logs = core::logs;

namespace fp = platform::filepath;
namespace http = platform::http;
namespace json = platform::json;
using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;
using platform::go_quote;

// 64 MiB, that is 67,108,864 bytes. A package of exactly this size is accepted and one byte more
// is rejected.
constexpr std::uint64_t kMaxPackageBytes = 64ull * 1024 * 1024;
// Caps how much of the URL response is held in memory; the stream is stopped once this many bytes
// have been collected.
constexpr std::size_t kMaxURLResponseBytes = 2'000'000;
constexpr std::string_view kDownloadURLsPath = "/v1/plugins/skills/download-urls";

// Names a connector Skill by plugin and revision instead of by Skill code. Values are built by
// position with push_back, so the field order matters.
struct ConnectorSkillRef {
  std::string plugin_id;
  std::int64_t revision = 0;
  static constexpr auto json_record() {
    using T = ConnectorSkillRef;
    return json::record("connectorSkillDownloadRef", json::field("plugin_id", &T::plugin_id),
                        json::field("revision", &T::revision));
  }
};

// Request body for the URL lookup. skill_codes carries no omitempty flag, unlike the other fields,
// so it is sent even when only connector Skills are asked for. resolve_download_urls fills this by
// position, so reordering the fields would mix up values there.
struct DownloadURLRequest {
  std::vector<std::string> skill_codes;
  std::vector<ConnectorSkillRef> connector_skills;
  std::string scene;
  std::uint64_t actor_uin = 0;
  std::string project_id;
  static constexpr auto json_record() {
    using T = DownloadURLRequest;
    constexpr unsigned o = json::omitempty;
    return json::record("skillDownloadURLRequest", json::field("skill_codes", &T::skill_codes),
                        json::field("connector_skills", &T::connector_skills, o), json::field("scene", &T::scene, o),
                        json::field("actor_uin", &T::actor_uin, o), json::field("project_id", &T::project_id, o));
  }
};

// One server entry as received. resolve_download_urls overwrites code and sha256 with their
// normalized forms before handing it on, so later comparisons can use plain equality.
struct SkillDownloadURL {
  std::string code;
  std::int64_t revision = 0;
  std::string sha256;
  std::string download_url;
  static constexpr auto json_record() {
    using T = SkillDownloadURL;
    return json::record("skillDownloadURLResponse", json::field("code", &T::code),
                        json::field("revision", &T::revision), json::field("sha256", &T::sha256),
                        json::field("download_url", &T::download_url));
  }
};

struct DownloadURLData {
  std::vector<SkillDownloadURL> skills;
  static constexpr auto json_record() {
    using T = DownloadURLData;
    return json::record("skillDownloadURLData", json::field("skills", &T::skills));
  }
};

// Envelope around the result. A non-zero code means failure even when the HTTP status is 2xx.
struct DownloadURLResponse {
  std::int64_t code = 0;
  DownloadURLData data;
  static constexpr auto json_record() {
    using T = DownloadURLResponse;
    return json::record("skillDownloadURLEnvelope", json::field("code", &T::code), json::field("data", &T::data));
  }
};

// Built on first use and shared by all artifact downloads; initialization of a function-local
// static is thread-safe. It is separate from the Preparer's own client, which talks to the
// configured server.
const http::Client& default_client() {
  static const http::Client c{http::ClientOptions{}};
  return c;
}

bool not_exist(const Error& e) { return e.is(platform::ErrNotExist); }

// lstat: 0 exists, ENOENT absent, other errno an error.
int lstat_errno(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0 ? 0 : errno; }

// stat follows symlinks, so a linked file counts. Anything that is not a directory passes, while a
// missing file, a dangling link or another stat error gives false.
bool is_regular_file_following(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The test for a usable Skill directory. It also works on view entries, because the path is
// resolved through the symlink.
bool has_skill_document(const std::string& dir) { return is_regular_file_following(fp::join(dir, "SKILL.md")); }

std::string plain_status(int code) {
  return fmt::format("{} {}", code, platform::httpd::status_text(code));
}

}  // namespace

// Points entry at skill_dir, replacing an earlier symlink but leaving a real file or directory
// untouched. Problems are only logged, so callers cannot tell whether the link was made. As the
// last call wins for a symlinked name, a plugin Skill takes over from a system Skill that was
// linked before it.
void replace_run_skill_link(const Context& ctx, const std::string& skill_dir, const std::string& entry) {
  struct stat st{};
  int err = lstat_errno(entry, st);
  if (err != 0 && err != ENOENT) {
    logs::warn_contextf(ctx, "inspect Skill link target failed: path={} error={}", entry,
                        platform::path_error("lstat", entry, err));
    return;
  }
  if (err == 0) {
    // lstat does not follow the link, so this looks at the entry itself. Only links may be
    // unlinked here; real content at that path is kept.
    if (!S_ISLNK(st.st_mode)) {
      logs::warn_contextf(ctx, "skip Skill link because target is not a symlink: path={}", entry);
      return;
    }
    // symlink fails on an existing path, so the old link has to go first. ENOENT is fine, since
    // the entry being gone is the wanted state.
    if (::unlink(entry.c_str()) != 0 && errno != ENOENT) {
      logs::warn_contextf(ctx, "remove stale Skill link failed: path={} error={}", entry,
                          platform::path_error("remove", entry, errno));
      return;
    }
  }
  if (::symlink(skill_dir.c_str(), entry.c_str()) != 0) {
    logs::warn_contextf(ctx, "create Skill link failed: source={} target={} error={}", skill_dir, entry,
                        platform::link_error("symlink", skill_dir, entry, errno));
  }
}

namespace {

// Must be owned by a shared_ptr, because prepare_skills calls shared_from_this to keep the object
// alive inside the cleanup callback.
class Preparer final : public SkillPreparer, public std::enable_shared_from_this<Preparer> {
 public:
  explicit Preparer(PluginSkillPreparerOptions o)
      : server_addr_(platform::trim_space(o.server_addr)),
        auth_token_(platform::trim_space(o.auth_token)),
        http_client_(http::ClientOptions{}),
        committer_(std::move(o.baseline_committer)),
        skills_root_(std::move(o.skills_root)) {}

  Result<SkillPreparation> prepare_skills(const Context& ctx, domain::RunRequest* req,
                                          const WorkspacePreparation& ws) override;

 private:
  // Values from the run request that go into each URL lookup. They are passed along by reference
  // rather than stored in the Preparer, so no run's identity stays behind in the object.
  struct RunFacts {
    std::uint64_t actor_uin = 0;
    std::string project_id;
  };
  using Resolved = std::map<std::string, SkillDownloadURL>;

  // A configured resolver wins over the default location in the workspace state directory. The
  // result is not cached: each preparation step asks again and handles a failure in its own way.
  Result<std::string> resolve_skills_root() const {
    if (skills_root_) return skills_root_();
    return workspace_root::join_workspace({workspace_root::kStateDirName, "skills"});
  }

  void full_cleanup(const Context& ctx, const std::string& view) const;
  void link_system_skills(const Context& ctx, const std::string& root_or_empty, const std::string& view,
                          const DisabledPluginPolicy& policy) const;
  void prepare_plugin_skills(const Context& ctx, const std::vector<domain::PluginSnapshot>& snapshots,
                             const std::string& view, const DisabledPluginPolicy& policy, const RunFacts& facts);
  platform::Status prepare_invoked_skills(const Context& ctx, const std::vector<domain::InputMessage>& messages,
                                          const std::string& view, const DisabledPluginPolicy& policy,
                                          const RunFacts& facts);
  platform::Status install_latest_skills(const Context& ctx, const std::vector<std::string>& codes,
                                         const std::string& view, const RunFacts& facts);
  Result<std::map<std::string, skillstate::InstallRecord>> read_and_repair_manifest(const Context& ctx,
                                                                                    const std::string& root);
  void commit_baseline(const Context& ctx, const std::vector<std::string>& codes);
  void restore_baseline(const Context& ctx, const std::string& code);
  Result<Resolved> resolve_download_urls(const Context& ctx, const std::vector<std::string>& codes,
                                         const std::vector<ConnectorSkillRef>& refs, const RunFacts& facts) const;
  Result<std::string> install_skill_from_url(const Context& ctx, const std::string& root, const std::string& code,
                                             const SkillDownloadURL& entry) const;

  // Trimmed on construction. An empty address makes every URL lookup fail, though Skills that are
  // already installed and current can still be linked.
  std::string server_addr_;
  // Trimmed on construction. When empty, the Authorization header is left out altogether.
  std::string auth_token_;
  http::Client http_client_;
  // May be null, in which case baseline commits and restores are skipped. Optional abilities such
  // as importing, resetting or the locked calls are found by dynamic_cast, so a committer
  // implements only what it supports.
  std::shared_ptr<SkillBaselineCommitter> committer_;
  SkillsRootResolver skills_root_;
};

// Prefers the task directory and falls back to the work directory. For a task_dir of "/t" the view
// is "/t/skills". Values that are only whitespace count as empty.
Result<std::string> task_skill_view_root(const WorkspacePreparation& ws) {
  auto dir = platform::trim_space(ws.task_dir);
  if (dir.empty()) dir = platform::trim_space(ws.work_dir);
  if (dir.empty()) return platform::fail("task or work directory is required");
  return fp::join(dir, "skills");
}

// Leaves an empty directory at view. Whatever it held is lost, so anything worth keeping must be
// imported before this call.
Status reset_task_skill_view(const std::string& view) {
  if (auto s = platform::remove_all(view); !s) return s;
  return platform::mkdir_all(view, 0755);
}

// Fails only for a null request; other problems are logged and the run goes on with fewer Skills
// or with no view. The caller should run the returned cleanup whichever way preparation ended.
Result<SkillPreparation> Preparer::prepare_skills(const Context& ctx, domain::RunRequest* req,
                                                  const WorkspacePreparation& ws) {
  // Carries a callback that does nothing, so callers can invoke cleanup without checking whether a
  // view was resolved.
  SkillPreparation none{"", [] {}};
  if (!req) return platform::fail("run request is required");
  RunFacts facts{req->business_keys.uin_pk, std::string(platform::trim_space(req->workspace.project_id))};
  // Receives the request as a mutable pointer and runs before plugins and messages are read, so
  // changes it makes there are seen by the steps below.
  auto policy = apply_disabled_plugin_policy(ctx, req);
  auto view_r = task_skill_view_root(ws);
  if (!view_r) {
    logs::warn_contextf(ctx, "resolve task Skill directory failed; continuing without run Skill view: error={}",
                        view_r.error());
    return none;
  }
  std::string view = *view_r;
  auto self = shared_from_this();
  SkillPreparation out;
  // Set before the view is touched, so a failed reset still returns working cleanup. The callback
  // owns copies of the context and path and a reference to this object, and can therefore run
  // after the caller has dropped the preparer.
  out.cleanup = [self, ctx, view] { self->full_cleanup(ctx, view); };
  // Has to come before the reset, which would delete the directories the importer is given.
  if (auto* imp = dynamic_cast<TaskSkillDirectoryImporter*>(committer_.get())) imp->import_task_skill_dirs(ctx, view);
  if (auto s = reset_task_skill_view(view); !s) {
    logs::warn_contextf(ctx, "prepare task Skill directory failed; continuing without run Skill view: root={} error={}",
                        view, s.error());
    return out;
  }
  auto root = resolve_skills_root();
  // A root that could not be resolved is passed as an empty string, which makes system linking a
  // no-op. The later steps resolve the root themselves and report the error.
  link_system_skills(ctx, root ? *root : std::string(), view, policy);
  prepare_plugin_skills(ctx, req->plugins, view, policy, facts);
  if (auto s = prepare_invoked_skills(ctx, req->input.messages, view, policy, facts); !s) {
    logs::warn_contextf(ctx, "prepare invoked Skills failed; continuing without failed Skills: error={}", s.error());
  }
  // Set only once the view directory exists. On the earlier returns view_dir is not filled in.
  out.view_dir = view;
  return out;
}

// Runs at the end of the task: import from the view, restore the repository, then delete the view.
// Import must precede deletion, since it reads the same path. Each failure is logged and the next
// step still runs, unless an exception is thrown.
void Preparer::full_cleanup(const Context& ctx, const std::string& view) const {
  try {
    if (auto* imp = dynamic_cast<TaskSkillDirectoryImporter*>(committer_.get())) imp->import_task_skill_dirs(ctx, view);
    if (auto* rs = dynamic_cast<TaskSkillRepositoryResetter*>(committer_.get())) {
      // The run's context may already be cancelled at this point, so the restore gets one detached
      // from that cancellation.
      if (auto s = rs->restore_all(platform::without_cancel(ctx)); !s) {
        logs::warn_contextf(ctx, "restore Worker Skill repository during task cleanup failed: {}", s.error());
      }
    }
    if (auto s = platform::remove_all(view); !s) {
      logs::warn_contextf(ctx, "remove task Skill directory failed: root={} error={}", view, s.error());
    }
  } catch (const std::exception& e) {
    logs::warn_contextf(ctx, "remove task Skill directory failed: root={} error={}", view, e.what());
  }
}

void Preparer::link_system_skills(const Context& ctx, const std::string& root, const std::string& view,
                                  const DisabledPluginPolicy& policy) const {
  if (root.empty()) return;
  std::string system = fp::join(root, ".system");
  auto entries = fp::read_dir(system);
  if (!entries) {
    // A repository without a .system directory is a normal state and is not worth a warning.
    if (not_exist(entries.error())) return;
    logs::warn_contextf(ctx, "link worker system Skills failed; continuing: root={} error={}", view, entries.error());
    return;
  }
  for (const auto& e : *entries) {
    // Skips plain files, names unfit as a single path component, and Skills the run's policy has
    // disabled.
    if (!e.is_dir() || !safe_path_id(e.name) || policy.skill_disabled(e.name)) continue;
    replace_run_skill_link(ctx, fp::join(system, e.name), fp::join(view, e.name));
  }
}

// Callers hold the repository lock, as this may rewrite the manifest. If the reader reported
// problems, the records it did return are written back. A failed rewrite is only logged, and the
// records are still used for this run.
Result<std::map<std::string, skillstate::InstallRecord>> Preparer::read_and_repair_manifest(const Context& ctx,
                                                                                            const std::string& root) {
  std::string path = fp::join(root, ".seed-manifest");
  auto m = skillstate::read(path);
  if (!m) return platform::fail(m.error());
  if (!m->warnings.empty()) {
    logs::warn_contextf(ctx, "repair worker Skill install manifest: issues={} refresh=[{}] warnings=[{}]",
                        m->warnings.size(), fmt::join(m->refresh_codes, " "), fmt::join(m->warnings, " "));
    if (auto s = skillstate::write(path, m->records); !s) {
      logs::warn_contextf(ctx, "repair worker Skill install manifest failed: {}", s.error());
    } else {
      // The code list is empty because only the manifest changed, not any installed Skill
      // directory.
      commit_baseline(ctx, {});
    }
  }
  return std::move(m->records);
}

// Called with the repository lock held. A committer offering the locked interface is called
// through that, others through the plain method. Failure is logged and never undoes an install.
void Preparer::commit_baseline(const Context& ctx, const std::vector<std::string>& codes) {
  if (!committer_) return;
  Status s;
  if (auto* l = dynamic_cast<LockedSkillBaselineCommitter*>(committer_.get())) {
    s = l->commit_installed_locked(ctx, codes);
  } else {
    s = committer_->commit_installed(ctx, codes);
  }
  if (!s) logs::warn_contextf(ctx, "commit Worker Skill baseline failed: {}", s.error());
}

// Same choice between locked and plain call as in commit_baseline, for a single Skill. The caller
// carries on with whatever is on disk if the restore fails.
void Preparer::restore_baseline(const Context& ctx, const std::string& code) {
  if (!committer_) return;
  Status s;
  if (auto* l = dynamic_cast<LockedSkillBaselineCommitter*>(committer_.get())) {
    s = l->restore_locked(ctx, code);
  } else {
    s = committer_->restore(ctx, code);
  }
  if (!s) logs::warn_contextf(ctx, "restore local-only Worker Skill {} baseline failed: {}", go_quote(code), s.error());
}

// Brings the repository to the revisions pinned by the snapshots, then links them into the view.
// The first loop sorts names into ready to link or needing download, the second installs the
// latter, and the links come last. Nothing is returned: a Skill that fails is logged and not
// linked.
void Preparer::prepare_plugin_skills(const Context& ctx, const std::vector<domain::PluginSnapshot>& snapshots,
                                     const std::string& view, const DisabledPluginPolicy& policy,
                                     const RunFacts& facts) {
  auto root_r = resolve_skills_root();
  if (!root_r) {
    logs::warn_contextf(ctx, "resolve worker Skill directory failed: {}", root_r.error());
    return;
  }
  const std::string root = *root_r;
  // Held until the function returns, including during downloads, so that the manifest read below
  // and the write at the end form one update with no other lock holder in between.
  std::lock_guard lk(skillstate::skill_repository_lock(root));
  if (auto s = platform::mkdir_all(root, 0755); !s) {
    logs::warn_contextf(ctx, "create worker Skill directory failed: {}", s.error());
    return;
  }
  auto records_r = read_and_repair_manifest(ctx, root);
  if (!records_r) {
    logs::warn_contextf(ctx, "read worker Skill install manifest failed: {}", records_r.error());
    return;
  }
  auto records = std::move(*records_r);

  std::vector<const domain::PluginSnapshot*> sorted;
  for (const auto& s : snapshots) sorted.push_back(&s);
  // When several snapshots lead to the same name, the later valid one in this order decides.
  // Stable sorting keeps request order for equal codes, which makes the outcome predictable.
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->code < b->code; });

  std::map<std::string, PluginSkillDescriptor> descriptors;
  std::map<std::string, std::string> to_link;  // name → installed directory
  std::set<std::string> marked;
  std::set<std::string> plain_codes;
  std::vector<ConnectorSkillRef> refs;
  bool changed = false;
  for (const auto* s : sorted) {
    auto d = plugin_snapshot_skill(*s);
    if (!d) {
      logs::warn_contextf(ctx, "skip invalid project Skill snapshot: plugin_id={} code={} revision={} error={}",
                          s->plugin_id, s->code, s->revision, d.error());
      continue;
    }
    // A valid snapshot need not carry a Skill. That is not an error, so it is passed over without
    // a log line.
    if (!*d) continue;
    auto& desc = **d;
    if (policy.skill_disabled(desc.code)) {
      logs::info_contextf(ctx, "disabled embedded Skill for run: code={} plugin_id={}", desc.code, s->plugin_id);
      continue;
    }
    auto name = organization_skill_name(desc.code);
    if (!name || desc.revision < 1) {
      logs::warn_contextf(ctx, "skip invalid project Skill {}: code={} revision={}", go_quote(s->code),
                          name ? std::string("<nil>") : name.error().message(), s->revision);
      continue;
    }
    descriptors[*name] = desc;
    auto rec = records.find(*name);
    // Either the new or the recorded policy being local-only triggers a restore, so a Skill that
    // is just leaving that policy is restored too. This precedes the check below, which looks for
    // SKILL.md in the restored directory.
    if (desc.sync_policy == skillstate::SyncPolicy::kLocalOnly ||
        (rec != records.end() && rec->second.sync_policy.value == skillstate::SyncPolicy::kLocalOnly)) {
      restore_baseline(ctx, *name);
    }
    std::string dir = fp::join(root, *name);
    // The installed copy is reused only if revision and hash both match and SKILL.md is still
    // there. With revision 3 recorded and revision 4 in the snapshot, the Skill is downloaded
    // again. Only the recorded hash is lowercased here.
    bool current = rec != records.end() && rec->second.revision == desc.revision &&
                   platform::to_lower(rec->second.sha256) == desc.sha256 && has_skill_document(dir);
    if (current) {
      // A change of policy alone needs no download, but the manifest must be rewritten to remember
      // it.
      if (rec->second.sync_policy.value != desc.sync_policy) {
        rec->second.sync_policy.value = desc.sync_policy;
        changed = true;
      }
      to_link[*name] = dir;
      marked.erase(*name);
      continue;
    }
    // A name is in marked or in to_link, never both, so each branch removes it from the other when
    // a duplicate snapshot changes the decision. Names that stay marked after a failed download
    // get no link, even if an older revision is still on disk.
    marked.insert(*name);
    to_link.erase(*name);
    if (desc.connector_ref) {
      refs.push_back({desc.connector_ref->plugin_id, desc.connector_ref->revision});
    } else {
      plain_codes.insert(*name);
    }
  }

  std::vector<std::string> installed;
  if (!marked.empty()) {
    auto resolved = resolve_download_urls(ctx, {plain_codes.begin(), plain_codes.end()}, refs, facts);
    if (!resolved) {
      logs::warn_contextf(ctx, "resolve project Skill download URLs failed: {}", resolved.error());
    } else {
      for (const auto& name : marked) {
        const auto& desc = descriptors[name];
        auto it = resolved->find(name);
        if (it == resolved->end()) {
          logs::warn_contextf(ctx, "skip project Skill {}: server returned no download URL", go_quote(name));
          continue;
        }
        // The snapshot pins an exact artifact. If the server offers, say, revision 5 while the
        // snapshot says 4, the Skill is skipped rather than run at a different version.
        if (it->second.revision != desc.revision || it->second.sha256 != desc.sha256) {
          logs::warn_contextf(ctx, "skip project Skill {}: server returned mismatched artifact identity",
                              go_quote(name));
          continue;
        }
        auto dir = install_skill_from_url(ctx, root, name, it->second);
        if (!dir) {
          logs::warn_contextf(ctx, "skip project Skill {}: {}", go_quote(name), dir.error());
          continue;
        }
        // Recorded only after the directory is in place, so the manifest does not announce an
        // install that failed.
        records[name] = skillstate::InstallRecord{it->second.sha256, it->second.revision,
                                                  skillstate::SyncPolicy{desc.sync_policy}};
        to_link[name] = *dir;
        installed.push_back(name);
        logs::info_contextf(ctx, "installed project Skill {} revision={}", go_quote(name), it->second.revision);
        changed = true;
      }
    }
  }
  if (changed) {
    // If the write fails, the baseline is not committed, but the new directories are still linked
    // below. The next run finds the old record and downloads again.
    if (auto s = skillstate::write(fp::join(root, ".seed-manifest"), records); !s) {
      logs::warn_contextf(ctx, "write worker Skill install manifest failed: {}", s.error());
    } else {
      commit_baseline(ctx, installed);  // `marked` is ordered, so these are sorted
    }
  }
  // Done last, so links point at directories that are current or freshly installed.
  for (const auto& [name, dir] : to_link) replace_run_skill_link(ctx, dir, fp::join(view, name));
}

// Collects the Skills named in user messages that the run cannot see yet and installs them. A bad
// or disabled name is skipped, while an lstat error other than ENOENT ends the whole step before
// anything is installed. The set removes repeated mentions and gives a sorted order.
Status Preparer::prepare_invoked_skills(const Context& ctx, const std::vector<domain::InputMessage>& messages,
                                        const std::string& view, const DisabledPluginPolicy& policy,
                                        const RunFacts& facts) {
  // An unresolved root is not reported here. It matters only if something has to be installed, and
  // install_latest_skills then returns the error.
  auto root = resolve_skills_root();
  std::set<std::string> wanted;
  for (const auto& m : messages) {
    if (m.role != "user") continue;
    for (const auto& raw : skill::parse_tokens_only(m.content)) {
      auto code = organization_skill_name(raw);
      if (!code) {
        logs::warn_contextf(ctx, "skip invalid invoked Skill {}: {}", go_quote(raw), code.error());
        continue;
      }
      if (policy.skill_disabled(*code)) {
        logs::info_contextf(ctx, "skip explicitly invoked disabled Skill: code={}", *code);
        continue;
      }
      std::string entry = fp::join(view, *code);
      bool system = root && has_skill_document(fp::join(*root, ".system", *code));
      // A system Skill, or one already linked with its SKILL.md, satisfies the mention. A plugin
      // Skill that failed earlier has no such entry, so mentioning it leads to another attempt
      // here.
      if (system || has_skill_document(entry)) continue;
      struct stat st{};
      int err = lstat_errno(entry, st);
      if (err != 0 && err != ENOENT) {
        auto e = platform::path_error("lstat", entry, err);
        logs::warn_contextf(ctx, "inspect invoked Skill {} in run view: {}", go_quote(*code), e);
        return platform::fail(platform::wrap(e, fmt::format("inspect Skill {} in run view", go_quote(*code))));
      }
      wanted.insert(*code);
    }
  }
  if (wanted.empty()) return {};
  return install_latest_skills(ctx, {wanted.begin(), wanted.end()}, view, facts);
}

// Installs whatever revision the server returns, with no comparison against the manifest, so a
// recorded Skill is downloaded again. One failing code does not stop the others: errors are
// gathered and joined at the end, after the successes have been linked and recorded.
Status Preparer::install_latest_skills(const Context& ctx, const std::vector<std::string>& codes,
                                       const std::string& view, const RunFacts& facts) {
  auto root_r = resolve_skills_root();
  if (!root_r) return platform::fail(platform::wrap(root_r.error(), "resolve worker Skill directory"));
  const std::string root = *root_r;
  // Covers the whole read, install and manifest write, as in prepare_plugin_skills. That function
  // has released its own lock by the time this one runs.
  std::lock_guard lk(skillstate::skill_repository_lock(root));
  if (auto s = platform::mkdir_all(root, 0755); !s) {
    return platform::fail(platform::wrap(s.error(), "create worker Skill directory"));
  }
  auto records = read_and_repair_manifest(ctx, root);
  if (!records) return platform::fail(platform::wrap(records.error(), "read worker Skill install manifest"));
  auto resolved = resolve_download_urls(ctx, codes, {}, facts);
  if (!resolved) return platform::fail(platform::wrap(resolved.error(), "resolve download URLs"));
  std::vector<Error> errors;
  std::vector<std::string> installed;
  for (const auto& code : codes) {
    auto it = resolved->find(code);
    if (it == resolved->end()) {
      logs::warn_contextf(ctx, "skip invoked Skill {}: server returned no download URL", go_quote(code));
      errors.push_back(Error::make(fmt::format("Skill {}: server returned no download URL", go_quote(code))));
      continue;
    }
    auto dir = install_skill_from_url(ctx, root, code, it->second);
    if (!dir) {
      logs::warn_contextf(ctx, "skip invoked Skill {}: {}", go_quote(code), dir.error());
      errors.push_back(platform::wrap(dir.error(), fmt::format("Skill {}", go_quote(code))));
      continue;
    }
    (*records)[code] = skillstate::InstallRecord{it->second.sha256, it->second.revision,
                                                 skillstate::SyncPolicy{std::string(skillstate::SyncPolicy::kPublish)}};
    // Linked immediately, so a later failure to write the manifest does not take the Skill away
    // from this run.
    replace_run_skill_link(ctx, *dir, fp::join(view, code));
    installed.push_back(code);
    logs::info_contextf(ctx, "installed invoked Skill {} revision={}", go_quote(code), it->second.revision);
  }
  if (!installed.empty()) {
    if (auto s = skillstate::write(fp::join(root, ".seed-manifest"), *records); !s) {
      logs::warn_contextf(ctx, "write worker Skill install manifest for invoked Skills failed: {}", s.error());
    } else {
      commit_baseline(ctx, installed);
    }
  }
  if (auto joined = platform::join(std::move(errors))) return platform::fail(*joined);
  return {};
}

// Asks the server where to download the given Skills and returns the entries keyed by normalized
// name. Entries that do not validate are left out, so callers must treat a missing key as "no
// URL". Neither the SHA-256 nor the revision is compared with a snapshot here; that is the
// caller's job.
Result<Preparer::Resolved> Preparer::resolve_download_urls(const Context& ctx, const std::vector<std::string>& codes,
                                                           const std::vector<ConnectorSkillRef>& refs,
                                                           const RunFacts& facts) const {
  if (server_addr_.empty()) return platform::fail("server address is required");
  DownloadURLRequest body{codes, refs, "", facts.actor_uin, facts.project_id};
  auto encoded = json::encode(body);
  if (!encoded) return platform::fail(platform::wrap(encoded.error(), "encode skill download URL request"));
  http::Request req;
  req.method = "POST";
  req.url = identity::server_base_url(server_addr_) + std::string(kDownloadURLsPath);
  if (!auth_token_.empty()) req.headers.set("Authorization", "Bearer " + auth_token_);
  req.headers.set("Content-Type", "application/json");
  req.body = std::move(*encoded);

  int status = 0;
  std::string text;
  bool over = false;
  http::StreamHandlers h;
  h.on_response = [&](const http::Response& head) {
    status = head.status;
    // Returning false stops the stream, so the body of an error response is not read.
    return status >= 200 && status < 300;
  };
  h.on_data = [&](std::string_view chunk) {
    // With 1,999,000 bytes collected and a chunk of 4,000, room is 1,000: that much is appended,
    // over is set and the stream stops. The subtraction cannot wrap, because text never grows past
    // the cap.
    auto room = kMaxURLResponseBytes - text.size();
    if (chunk.size() > room) over = true;
    text.append(chunk.substr(0, room));
    return text.size() < kMaxURLResponseBytes;
  };
  auto sent = http_client_.stream(ctx, req, h);
  // A status of 0 means that no response head arrived. With a status present, the checks below
  // take over, since a stream stopped by a handler may also be reported as failed.
  if (!sent && status == 0) {
    return platform::fail(platform::wrap(sent.error(), "request skill download URLs"));
  }
  if (status < 200 || status > 299) {
    return platform::fail(fmt::format("request skill download URLs: unexpected status {}", plain_status(status)));
  }
  // A stop caused by the size cap is let through to the decoder, which then works on the truncated
  // text. Any other broken stream is an error.
  if (!sent && !over) return platform::fail(platform::wrap(sent.error(), "decode skill download URL response"));
  json::DecodeOptions opts;
  // Only the first JSON value is decoded, so text following it does not matter.
  opts.first_value_only = true;
  auto decoded = json::decode<DownloadURLResponse>(text, opts);
  if (!decoded) return platform::fail(platform::wrap(decoded.error(), "decode skill download URL response"));
  if (decoded->code != 0) {
    return platform::fail(fmt::format("skill download URL request failed with code {}", decoded->code));
  }
  Resolved out;
  for (auto& s : decoded->data.skills) {
    auto name = organization_skill_name(s.code);
    auto sha = normalized_sha256(s.sha256);
    // Unusable entries are dropped one by one instead of failing the lookup for the other Skills.
    if (!name || !sha || s.revision < 1 || platform::trim_space(s.download_url).empty()) continue;
    s.code = *name;
    s.sha256 = *sha;
    // If the server repeats a name, the last valid entry wins.
    out[*name] = std::move(s);
  }
  return out;
}

// Streams a package to target without holding it in memory. The handlers can only answer continue
// or stop, so they leave the cause in local variables that are examined afterwards. A partial file
// may remain on failure; the caller's temporary directory removes it. No authorization header is
// sent to this URL.
Status download_artifact(const Context& ctx, const std::string& url, const std::string& target) {
  http::Request req;
  req.method = "GET";
  req.url = url;
  int status = 0;
  bool too_large_declared = false;
  int fd = -1;
  std::optional<Error> open_err;
  std::optional<Error> write_err;
  std::uint64_t copied = 0;
  http::StreamHandlers h;
  h.on_response = [&](const http::Response& head) {
    status = head.status;
    if (status < 200 || status > 299) return false;
    auto cl = head.headers.get("Content-Length");
    if (!cl.empty()) {
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
      // Refuses early when the declared length is already too large. A header that is not entirely
      // a number is ignored, and the count of bytes received decides instead.
      if (ec == std::errc() && p == cl.data() + cl.size() && n > kMaxPackageBytes) {
        too_large_declared = true;
        return false;
      }
    }
    // O_EXCL requires that target does not exist yet, which holds in a new temporary directory.
    // O_CLOEXEC keeps the descriptor from being inherited by programs started meanwhile.
    fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      open_err = platform::path_error("open", target, errno);
      return false;
    }
    return true;
  };
  h.on_data = [&](std::string_view chunk) {
    // Permits one byte beyond the limit, so that copied can tell a package of exactly 67,108,864
    // bytes from a larger one. Once the extra byte is written the stream stops, so room does not
    // fall below zero.
    auto room = kMaxPackageBytes + 1 - copied;
    if (chunk.size() > room) chunk = chunk.substr(0, room);
    // write may take only part of the data, so the loop continues with the rest; an interrupted
    // call is simply repeated.
    while (!chunk.empty()) {
      auto n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        write_err = platform::path_error("write", target, errno);
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
      copied += static_cast<std::uint64_t>(n);
    }
    return copied <= kMaxPackageBytes;
  };
  auto sent = default_client().stream(ctx, req, h);
  // Safe to call when nothing was opened, and resets fd so that a second call does not close it
  // twice.
  auto close_fd = [&]() -> std::optional<Error> {
    if (fd < 0) return std::nullopt;
    int r = ::close(fd);
    fd = -1;
    if (r != 0) return platform::path_error("close", target, errno);
    return std::nullopt;
  };
  if (status == 0) {
    close_fd();
    if (!sent) return platform::fail(platform::wrap(sent.error(), "download skill package"));
    return platform::fail("download skill package: no response");
  }
  if (status < 200 || status > 299) {
    return platform::fail(fmt::format("download skill package: unexpected status {}", plain_status(status)));
  }
  if (too_large_declared) return platform::fail(fmt::format("skill package exceeds {} byte limit", kMaxPackageBytes));
  if (open_err) return platform::fail(platform::wrap(*open_err, "create skill download temp"));
  if (write_err) {
    close_fd();
    return platform::fail(platform::wrap(*write_err, "write skill package"));
  }
  // When copied is over the limit, the stream was stopped on purpose, and the size error further
  // down is the more useful message.
  if (!sent && copied <= kMaxPackageBytes) {
    close_fd();
    return platform::fail(platform::wrap(sent.error(), "write skill package"));
  }
  // close can report a write error that was delayed until now, so success is not returned before
  // it has been checked.
  if (auto e = close_fd()) return platform::fail(platform::wrap(*e, "close skill package"));
  if (copied > kMaxPackageBytes) return platform::fail(fmt::format("skill package exceeds {} byte limit", kMaxPackageBytes));
  return {};
}

// Swaps work into dest by renaming, keeping the previous version as dest plus ".backup" until the
// new one is in place. For "/r/foo" the old copy waits at "/r/foo.backup". Callers hold the
// repository lock, since dest is absent for a moment between the two renames.
Status replace_installed_skill(const std::string& work, const std::string& dest) {
  std::string backup = dest + ".backup";
  if (auto s = platform::remove_all(backup); !s) {
    return platform::fail(platform::wrap(s.error(), "remove stale skill install backup"));
  }
  // On a first install there is no dest to move, so a not-exist error is accepted.
  if (auto s = platform::rename_path(dest, backup); !s && !not_exist(s.error())) {
    return platform::fail(platform::wrap(s.error(), "back up installed skill"));
  }
  if (auto s = platform::rename_path(work, dest); !s) {
    // Puts the previous version back. Not-exist means there was none, and then only the promotion
    // error is reported.
    auto back = platform::rename_path(backup, dest);
    if (!back && !not_exist(back.error())) {
      return platform::fail(fmt::format("promote installed skill: {}; restore previous skill: {}", s.error(),
                                        back.error()));
    }
    return platform::fail(platform::wrap(s.error(), "promote installed skill"));
  }
  if (auto s = platform::remove_all(backup); !s) {
    return platform::fail(platform::wrap(s.error(), "remove replaced skill"));
  }
  return {};
}

// Downloads, verifies and unpacks one package, returning the installed directory. The existing
// install is not touched until the new content has passed the hash and SKILL.md checks. code
// becomes a path component under root, so it must already have gone through
// organization_skill_name, as both callers ensure.
Result<std::string> Preparer::install_skill_from_url(const Context& ctx, const std::string& root,
                                                     const std::string& code, const SkillDownloadURL& entry) const {
  auto sha = normalized_sha256(entry.sha256);
  if (!sha) return platform::fail(platform::wrap(sha.error(), "invalid Skill artifact sha256"));
  // Created inside root so that the final move is a rename between siblings. The leading dot keeps
  // it apart from Skill names, which may not start with one.
  auto work_r = platform::make_temp_dir(root, ".skill-install-*");
  if (!work_r) return platform::fail(platform::wrap(work_r.error(), "create Skill install temp"));
  const std::string work = *work_r;
  // Deletes the working directory on every return. After a successful install it has been renamed
  // to dest, so nothing is left at this path.
  struct Remove {
    std::string path;
    ~Remove() { (void)platform::remove_all(path); }
  } remove_work{work};

  std::string pkg = fp::join(work, "package.zip");
  if (auto s = download_artifact(ctx, entry.download_url, pkg); !s) return platform::fail(s.error());
  auto bytes = platform::read_file(pkg, kMaxPackageBytes + 1);
  if (!bytes) return platform::fail(platform::wrap(bytes.error(), "read downloaded skill package"));
  // work itself becomes the installed Skill, so the archive has to be gone before the move or it
  // would be installed along with the content.
  if (auto s = platform::remove_path(pkg); !s) {
    return platform::fail(platform::wrap(s.error(), "remove downloaded skill package"));
  }
  // Hashes the bytes in memory, the same ones that are extracted next, so the check applies to
  // exactly what gets unpacked.
  if (platform::crypto::sha256_hex(*bytes) != *sha) return platform::fail("downloaded skill package sha256 mismatch");
  if (auto s = skill::archive::extract(*bytes, work); !s) {
    return platform::fail(platform::wrap(s.error(), "validate and extract skill package"));
  }
  // SKILL.md must sit at the top level of the unpacked package; one inside a subfolder does not
  // count.
  if (!has_skill_document(work)) return platform::fail("downloaded skill package does not contain SKILL.md");
  std::string dest = fp::join(root, code);
  if (auto s = replace_installed_skill(work, dest); !s) return platform::fail(s.error());
  return dest;
}

}  // namespace

// Returns the trimmed value if it can serve as a single path component: " foo " gives "foo", while
// "", "..", "a/b" and "a\b" are rejected. Use the returned string rather than the input, which may
// still have the whitespace.
Result<std::string> safe_path_id(std::string_view value) {
  auto v = platform::trim_space(value);
  if (v.empty() || v == "." || v == ".." || v.starts_with('/') || v.find('/') != std::string_view::npos ||
      v.find('\\') != std::string_view::npos) {
    return platform::fail(fmt::format("invalid path identifier {}", go_quote(v)));
  }
  return std::string(v);
}

// Adds reserved names to the path check. Names with a leading dot are refused because the
// repository root keeps its own entries there, such as .system, .seed-manifest and the temporary
// install directories.
Result<std::string> organization_skill_name(std::string_view value) {
  auto id = safe_path_id(value);
  if (!id) return platform::fail(id.error());
  if (*id == "runs" || *id == ".system" || id->starts_with('.')) {
    return platform::fail(fmt::format("reserved skill name {}", go_quote(*id)));
  }
  return id;
}

// Returns the normalized names of snapshot Skills whose sync policy is local-only, sorted and
// without duplicates. The policy decides, not the presence of a connector reference. Invalid
// snapshots and names are skipped silently.
std::vector<std::string> connector_skill_codes(const std::vector<domain::PluginSnapshot>& snapshots) {
  std::set<std::string> out;
  for (const auto& s : snapshots) {
    auto d = plugin_snapshot_skill(s);
    if (!d || !*d || (*d)->sync_policy != skillstate::SyncPolicy::kLocalOnly) continue;
    if (auto name = organization_skill_name((*d)->code)) out.insert(std::move(*name));
  }
  return {out.begin(), out.end()};
}

// Creates the object through make_shared, which prepare_skills relies on when it calls
// shared_from_this.
std::shared_ptr<SkillPreparer> new_plugin_skill_preparer(PluginSkillPreparerOptions options) {
  return std::make_shared<Preparer>(std::move(options));
}

}  // namespace malvoss::worker::agentrun
