/*
 * Turns a finished runtime execution into a completed run result. The required path reconciles the
 * workspace, collects and uploads artifacts, commits and pushes the repository, and then builds
 * the result and its events; an error from one of these steps ends it, while a failed upload
 * merely marks its record. The upload step edits the records in place before they become payloads,
 * so storage fields and status reach both the result and the events. A separate best-effort path
 * hands the result to an optional processor and logs its failure. The object keeps just its
 * options between calls; the rest travels through arguments and the worker's identity profile.
 */
#include "worker/agentrun/finalizer.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "core/logs/logs.hpp"
#include "core/snowflake/snowflake.hpp"
#include "messaging/subjects.hpp"
#include "platform/fs/files.hpp"
#include "platform/http/url.hpp"
#include "platform/process/process.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "storage/storage.hpp"
#include "worker/agentrun/presigned_put.hpp"
#include "workspace/artifacts.hpp"
#include "workspace/snapshot.hpp"
#include "workspace/workspace.hpp"
#include "worker/identity/git_remote.hpp"
#include "worker/identity/identity.hpp"
#include "worker/identity/static_routes.hpp"

namespace malvoss::worker::agentrun {

namespace {

namespace http = platform::http;
namespace logs = core::logs;
namespace msg = messaging;
using domain::RunResult;
using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;
using workspace::ArtifactRecord;

constexpr std::string_view kCommitMessage = "task: agent run workspace";

std::string trimmed(std::string_view s) { return std::string(platform::trim_space(s)); }

// Used for payload defaults on values that are already trimmed, so a field of blanks counts as
// empty too.
std::string or_else(std::string v, std::string_view fallback) {
  if (v.empty()) return std::string(fallback);
  return v;
}

// The task workspace the library reads; none without repository or manifest.
std::optional<workspace::TaskWorkspace> workspace_plan(const WorkspacePreparation& w) {
  workspace::TaskWorkspace ws;
  ws.repo_dir = trimmed(w.repo_dir);
  ws.task_dir = trimmed(w.task_dir);
  ws.artifact_manifest_path = trimmed(w.artifact_manifest_path);
  ws.effective_work_dir = trimmed(w.work_dir);
  // Both paths are trimmed first, so a blank one counts as missing. The callers treat nullopt as
  // nothing to do and succeed; push_workspace does not consult this plan, so a repository without
  // a manifest is still committed.
  if (ws.repo_dir.empty() || ws.artifact_manifest_path.empty()) return std::nullopt;
  return ws;
}

// One git command in the repository, output and error together, killed when ctx ends.
struct Git {
  // Held by reference: a Git value must not outlive the context it was made from.
  const Context& ctx;
  std::string dir;

  // Without env the optional is passed on empty; the commit and the push supply their own
  // environment.
  platform::CombinedOutput run(std::vector<std::string> args,
                               std::optional<std::vector<std::string>> env = std::nullopt) const {
    args.insert(args.begin(), "git");
    return platform::run_combined(ctx, args, dir, std::move(env));
  }
};

// The program's output for error texts and logs: trimmed, URL passwords masked.
std::string shown(const platform::CombinedOutput& out) {
  return trimmed(platform::url::redact_url_passwords(out.output));
}

// Call this only when out.status holds an error, since it is read unconditionally. The text has
// the form "git push: <error>: <output>", and the status error is also attached as the cause.
Error git_error(std::string_view what, const platform::CombinedOutput& out) {
  return Error::with_causes(fmt::format("git {}: {}: {}", what, out.status.error().message(), shown(out)),
                            {out.status.error()});
}

// Makes a new artifact id at each call, so convert a record once and copy the payload afterwards.
// Blank fields fall back: a record with neither title nor filename shows its relative path for
// both. The "failed" status set by upload_artifacts survives, because "completed" fills in only an
// empty one.
msg::ArtifactPayload artifact_payload_from_record(const ArtifactRecord& r) {
  msg::ArtifactPayload p;
  p.artifact_id = storage::generate_file_public_id();
  p.title = or_else(trimmed(r.title), trimmed(r.relative_path));
  p.filename = or_else(trimmed(r.filename), trimmed(r.relative_path));
  p.original_name = trimmed(r.original_name);
  p.description = trimmed(r.description);
  p.mime_type = trimmed(r.mime_type);
  p.artifact_type = or_else(trimmed(r.artifact_type), "file");
  p.file_size = r.file_size;
  p.relative_path = trimmed(r.relative_path);
  p.previous_relative_path = trimmed(r.previous_path);
  p.storage_key = trimmed(r.storage_key);
  p.storage_uri = trimmed(r.storage_uri);
  p.sha256 = r.sha256;
  p.source = or_else(trimmed(r.source), "agent_declared");
  p.status = or_else(trimmed(r.status), "completed");
  return p;
}

class FinalizerImpl final : public Finalizer {
 public:
  explicit FinalizerImpl(FinalizerOptions o) : o_(std::move(o)) {}

  // The order matters: reconciling updates the manifest that collecting reads, and the push comes
  // last, so artifacts may already be uploaded when a push error fails the run. The result is
  // built only after these steps have succeeded.
  Result<Finalization> finalize_required(const Context& ctx, const PreparedRun* prepared,
                                         const agent::ExecutionResult* exec, const JournalSnapshot&) override {
    if (!prepared || !exec) return platform::fail("prepared run and runtime result are required");
    if (!prepared->request) return platform::fail("prepared run request is required");
    const WorkspacePreparation& w = prepared->workspace;

    if (auto s = reconcile(ctx, w); !s) return platform::fail(wrap(s.error(), "reconcile workspace"));
    auto artifacts = collect_artifacts(ctx, w, prepared->request->workspace.project_id);
    if (!artifacts) return platform::fail(wrap(artifacts.error(), "collect artifacts"));
    if (auto s = push_workspace(ctx, w.repo_dir); !s) return platform::fail(wrap(s.error(), "push workspace"));

    RunResult result;
    result.run_id = prepared->request->run_id;
    result.trace_id = prepared->request->trace_id;
    result.status = std::string(domain::kRunStatusCompleted);
    result.message = exec->message;
    result.usage = agent::ensure_usage(exec->usage);
    result.tool_calls = exec->tool_calls;
    msg::RunMetadataPayload meta;
    meta.runtime = prepared->execution.runtime;
    meta.work_dir = w.work_dir;
    meta.provider_id = exec->provider_conversation_id;
    result.metadata = std::move(meta);
    // Taken after the uploads and the push, so their duration counts towards the run.
    result.completed_at = (o_.clock ? *o_.clock : platform::system_clock()).now();

    Finalization fin;
    fin.events.reserve(artifacts->size());
    for (auto& p : *artifacts) {
      msg::RunEventBody body;
      body.event = std::string(msg::kArtifactDeclared);
      body.payload.content = p.title;
      // Copied, not moved: the same payload goes into the result below, and both must carry the
      // same artifact id.
      body.payload.artifact = p;
      fin.events.push_back(std::move(body));
    }
    // Must follow the loop, which still reads the payloads; moving them earlier would leave no
    // events to build.
    result.artifacts = std::move(*artifacts);
    fin.result = std::move(result);
    return fin;
  }

  void post_run_best_effort(const Context& ctx, const PreparedRun* prepared, const RunResult* result,
                            const JournalSnapshot&) override {
    if (!o_.post_run_processor || !result) return;
    const std::string_view st = result->status;
    if (st != domain::kRunStatusCompleted && st != domain::kRunStatusCancelled && st != domain::kRunStatusFailed) {
      return;
    }
    // Starts as success and is replaced by the processor's answer or, in the handler, by the
    // exception's text, so both kinds of failure reach the one warning below.
    Status s;
    try {
      s = o_.post_run_processor->process(ctx, prepared, *result);
    } catch (const std::exception& e) {
      s = platform::fail(fmt::format("unexpected exception: {}", e.what()));
    }
    if (!s) logs::warn_contextf(ctx, "post-run processing failed without changing Run status: {}", s.error());
  }

 private:
  // Succeeds without work when there is no plan or the repository directory does not exist. The
  // tree recorded before the run is passed as the baseline for the comparison.
  Status reconcile(const Context& ctx, const WorkspacePreparation& w) const {
    auto plan = workspace_plan(w);
    if (!plan) return {};
    struct stat st {};
    // errno is meaningful only after stat has failed, hence the order of the tests. Failures other
    // than a missing directory go on to the reconcile call, which can report them.
    if (::stat(plan->repo_dir.c_str(), &st) != 0 && errno == ENOENT) return {};
    return workspace::git_diff_reconcile(ctx, &*plan, w.pre_run_tree_sha);
  }

  // Returns an empty list, not an error, when there is no plan or the filters leave nothing.
  // Failing to read the records is an error, but a record that is filtered out is dropped without
  // a message.
  Result<std::vector<msg::ArtifactPayload>> collect_artifacts(const Context& ctx, const WorkspacePreparation& w,
                                                              std::string_view project_id) const {
    auto plan = workspace_plan(w);
    if (!plan) return std::vector<msg::ArtifactPayload>{};
    auto records = workspace::collect_final_artifacts(ctx, &*plan);
    if (!records) return platform::fail(records.error());
    std::vector<ArtifactRecord> kept;
    for (auto& r : *records) {
      if (workspace::is_runtime_internal_path(r.relative_path)) continue;
      // Here the join serves as a test: a path it refuses against the repository drops the record
      // instead of failing the run. upload_artifact repeats the join to get the actual path.
      if (!workspace::safe_join(plan->repo_dir, r.relative_path)) continue;
      if (workspace::should_skip_artifact_file(r.relative_path)) continue;
      kept.push_back(std::move(r));
    }
    if (kept.empty()) return std::vector<msg::ArtifactPayload>{};
    // Has to run before the conversion below, as it writes the storage key, URI and status into
    // the records that the payloads copy.
    upload_artifacts(ctx, plan->repo_dir, project_id, kept);
    std::vector<msg::ArtifactPayload> out;
    out.reserve(kept.size());
    for (const auto& r : kept) out.push_back(artifact_payload_from_record(r));
    return out;
  }

  // Reports nothing to the caller: a failure is logged and stored in the record concerned, and the
  // loop goes on with the next. Without a server address, organisation or project the records stay
  // as they were collected.
  void upload_artifacts(const Context& ctx, const std::string& repo_dir, std::string_view project_id,
                        std::vector<ArtifactRecord>& records) const {
    const auto profile = identity::get();
    const std::string server = trimmed(profile->server_addr);
    const std::string project = trimmed(project_id);
    if (server.empty() || profile->org_id == 0 || project.empty()) return;

    // A failed lookup does not stop the batch. The bucket is then empty and no key is generated,
    // so a record that brought no key of its own is marked failed by upload_artifact.
    std::optional<identity::StorageConfig> cfg;
    if (auto c = identity::get_storage_config(ctx, server, o_.auth_token)) {
      cfg = std::move(*c);
    } else {
      logs::warn_contextf(ctx, "get storage config from server: {}", c.error());
    }
    const std::string bucket = cfg ? cfg->bucket : std::string();
    const std::string scheme = cfg ? cfg->scheme : std::string("s3");

    for (auto& r : records) {
      std::string uri;
      if (!bucket.empty()) {
        // With organisation 7, project p1 and original name "report.pdf" the key is
        // projects/7/p1/artifacts/<id>.pdf. The generated id keeps files of the same name apart.
        r.storage_key = fmt::format("projects/{}/{}/artifacts/{}{}", profile->org_id, project,
                                    core::snowflake::generate_id_base58(), artifact_extension(r.original_name));
        if (auto u = storage::build_uri(scheme, bucket, r.storage_key)) uri = std::move(*u);
      }
      // Set before the upload and cleared again if that fails. A URI that could not be built is
      // left empty, and the upload is still tried.
      r.storage_uri = uri;
      if (auto s = upload_artifact(ctx, server, bucket, repo_dir, r); !s) {
        logs::warn_contextf(ctx, "upload artifact {} to server: {}", r.relative_path, s.error());
        // What was not stored must not be announced as stored.
        r.storage_uri.clear();
        r.status = "failed";
      }
    }
  }

  // Resolves the path, reads the file, obtains a presigned URL and sends the bytes. It leaves the
  // record untouched; the caller turns an error into the "failed" status.
  Status upload_artifact(const Context& ctx, const std::string& server, const std::string& bucket,
                         const std::string& repo_dir, const ArtifactRecord& r) const {
    auto path = workspace::safe_join(repo_dir, r.relative_path);
    if (!path) {
      return platform::fail(wrap(path.error(), fmt::format("resolve artifact path {}", platform::go_quote(r.relative_path))));
    }
    // No size limit is applied, so the whole file is held in memory until the upload ends.
    auto data = platform::read_file(*path, std::numeric_limits<std::size_t>::max());
    if (!data) return platform::fail(wrap(data.error(), "read artifact file"));
    if (r.storage_key.empty()) return platform::fail("artifact storage key is empty");
    auto url = identity::get_presign_upload_url(ctx, server, o_.auth_token, bucket, r.storage_key);
    if (!url) return platform::fail(wrap(url.error(), "get presign upload url"));

    // With 100 bytes recorded and 120 read, the upload is refused before anything is sent. The
    // check has to precede the move of the data below.
    if (static_cast<std::int64_t>(data->size()) != r.file_size) {
      // The file changed since it was hashed: its bytes are not the ones the record describes.
      return platform::fail(wrap(Error::make(fmt::format("http: ContentLength={} with Body length {}", r.file_size,
                                                         data->size())),
                                 "upload artifact file"));
    }
    // An empty answer means success; otherwise the stage tells which fields of the failure to use.
    auto failed = put_presigned(ctx, o_.upload_client.get(), *url, r.mime_type, std::move(*data));
    if (!failed) return {};
    switch (failed->stage) {
      case PutFailure::Stage::create:
        return platform::fail(wrap(failed->err, "create artifact upload request"));
      case PutFailure::Stage::send:
        return platform::fail(wrap(failed->err, "upload artifact file"));
      // The server answered but refused, so the message after the switch is built from the HTTP
      // status and body instead of err.
      case PutFailure::Stage::status:
        break;
    }
    return platform::fail(fmt::format("upload artifact file returned {}: {}", failed->status, failed->body));
  }

  // Commits the changes in the checkout and pushes them to origin. A blank directory, a missing
  // .git, no changes or no origin all count as success; a git command that fails while saving the
  // work fails the run.
  Status push_workspace(const Context& ctx, std::string_view repo) const {
    const Git git{ctx, trimmed(repo)};
    if (git.dir.empty()) return {};
    struct stat st {};
    // lstat does not follow links and the kind of entry is not checked, so a .git file, as linked
    // worktrees have, is accepted like a directory.
    if (::lstat((git.dir + "/.git").c_str(), &st) != 0) return {};

    // The explicit option overrides a git configuration that hides untracked files; otherwise a
    // run that only created files could look unchanged.
    auto status = git.run({"status", "--porcelain", "--untracked-files=all"});
    if (!status.ok()) return platform::fail(git_error("status", status));
    if (platform::trim_space(status.output).empty()) {
      logs::info_contextf(ctx, "skip git commit: no workspace changes (repo_dir={})", git.dir);
      return {};
    }
    if (auto add = git.run({"add", "--all"}); !add.ok()) return platform::fail(git_error("add", add));
    // With --quiet, git exits 0 when the index equals HEAD and 1 when it differs, so ok() means
    // there is nothing to commit. This can happen despite the status output above, for instance
    // when only files inside a submodule were edited.
    if (git.run({"diff", "--cached", "--quiet"}).ok()) {
      logs::info_contextf(ctx, "skip git commit: nothing staged after add (repo_dir={})", git.dir);
      return {};
    }
    auto commit = git.run({"commit", "-m", std::string(kCommitMessage)}, identity::git_author_env());
    if (!commit.ok()) {
      // git exits non-zero when there is nothing to commit. Another run sharing the checkout may
      // have committed the same changes since the check above, so this counts as success.
      if (commit.exit && commit.output.find("nothing to commit") != std::string::npos) {
        logs::info_contextf(ctx, "skip git commit: nothing to commit (repo_dir={})", git.dir);
        return {};
      }
      logs::error_contextf(ctx, "git commit artifacts: {}: {}", commit.status.error(), shown(commit));
      // A run whose work was not saved has not completed.
      return platform::fail(git_error("commit", commit));
    }
    // Asked after the commit, so a purely local repository still keeps the run's work in its
    // history.
    if (!git.run({"remote", "get-url", "origin"}).ok()) {
      logs::info_contextf(ctx, "push_workspace skipped: no origin remote (local repo)");
      return {};
    }
    // The commit just made goes to origin's main, whatever branch is checked out. The remote's
    // credential travels in the environment only.
    auto push = git.run({"push", "origin", "HEAD:main"}, platform::environment_with(identity::git_remote_env()));
    // The commit already exists locally at this point; the error still fails the run, because the
    // work did not reach origin.
    if (!push.ok()) {
      logs::error_contextf(ctx, "git push failed: {}: {}", push.status.error(), shown(push));
      return platform::fail(git_error("push", push));
    }
    logs::info_contextf(ctx, "push_workspace completed: repo_dir={}", git.dir);
    return {};
  }

  FinalizerOptions o_;
};

}  // namespace

std::string artifact_extension(std::string_view name) {
  // The index is tested and then lowered, so the body sees size-1 down to 0 and an empty name
  // skips the loop without unsigned wrap-around. "a.tar.gz" gives ".gz", ".env" gives ".env", and
  // "v1.2/readme" gives "" because the slash is met first.
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == '.') return std::string(name.substr(i));
    if (name[i] == '/' || name[i] == '\\') break;
  }
  return {};
}

std::shared_ptr<Finalizer> new_finalizer(FinalizerOptions options) {
  return std::make_shared<FinalizerImpl>(std::move(options));
}

}  // namespace malvoss::worker::agentrun
