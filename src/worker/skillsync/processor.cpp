/*
 * Publishes the skill changes a run left in the worker repository, then returns the repository to
 * its committed state. process holds the repository lock throughout: pass imports the run's skill
 * folder and sorts the changes into those to restore and those to publish, and publish_change
 * builds, uploads and announces one package. After pass, whether it succeeded or not, process
 * imports again and resets everything. Storage settings and upload URLs come through
 * StorageClient, so create accepts another implementation.
 */
#include "worker/skillsync/processor.hpp"

#include <set>

#include <fmt/format.h>

#include "core/logs/logs.hpp"
#include "infra/mq/bus.hpp"
#include "messaging/skill_package.hpp"
#include "messaging/subjects.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/text.hpp"
#include "storage/storage.hpp"
#include "worker/agentrun/presigned_put.hpp"
#include "worker/skillsync/package.hpp"

namespace malvoss::worker::skillsync {

namespace logs = core::logs;
using platform::Context;
using platform::Error;
using platform::go_quote;
using platform::Result;
using platform::Status;

namespace {

// Caches nothing: both calls ask the server again with the stored address and token.
class ServerStorageClient final : public StorageClient {
 public:
  ServerStorageClient(std::string addr, std::string token) : addr_(std::move(addr)), token_(std::move(token)) {}
  Result<identity::StorageConfig> config(const Context& ctx) override {
    return identity::get_storage_config(ctx, addr_, token_);
  }
  Result<std::string> presign_upload(const Context& ctx, std::string_view bucket, std::string_view key) override {
    return identity::get_presign_upload_url(ctx, addr_, token_, bucket, key);
  }

 private:
  std::string addr_;
  std::string token_;
};

}  // namespace

std::shared_ptr<StorageClient> new_server_storage_client(std::string server_addr, std::string auth_token) {
  return std::make_shared<ServerStorageClient>(std::move(server_addr), std::move(auth_token));
}

// The zero bytes keep the parts apart: run "a1" with code "b" and run "a" with code "1b" would
// otherwise join to the same text. Equal inputs give an equal id, so a repeated event for the same
// package and run can be recognised. The id keeps 32 of the 64 hex digits.
std::string skill_event_id(std::uint64_t worker_id, std::string_view run_id, std::string_view code,
                           std::string_view digest) {
  std::string text = std::to_string(worker_id);
  text.append(1, '\0').append(run_id).append(1, '\0').append(code).append(1, '\0').append(digest);
  return "skill_evt_" + platform::crypto::sha256_hex(text).substr(0, 32);
}

Result<std::unique_ptr<Processor>> Processor::create(std::uint64_t org_id, std::uint64_t worker_id,
                                                     std::string_view server_addr, std::string_view auth_token,
                                                     const Repository* repository, infra::mq::Publisher* publisher,
                                                     std::shared_ptr<StorageClient> storage) {
  if (org_id == 0 || worker_id == 0)
    return platform::fail("organization and worker are required for Skill synchronization");
  if (!repository) return platform::fail("Skill repository is required");
  if (!publisher) return platform::fail("Skill event publisher is required");
  auto addr = platform::trim_space(server_addr);
  if (addr.empty()) return platform::fail("server address is required for Skill synchronization");
  std::unique_ptr<Processor> p(new Processor);
  p->org_id_ = org_id;
  p->worker_id_ = worker_id;
  p->repo_ = *repository;
  // Kept as a plain pointer and not owned, so the publisher must outlive the processor. The
  // repository object is copied and need not.
  p->publisher_ = publisher;
  // The address and token are used only when no client is passed in, yet a blank address is
  // refused above in either case.
  p->storage_ = storage ? std::move(storage)
                        : new_server_storage_client(std::string(addr), std::string(platform::trim_space(auth_token)));
  return p;
}

Status Processor::process(const Context& ctx, const RunContext& run) const {
  if (repo_.root().empty() || platform::trim_space(run.run_id).empty())
    return platform::fail("Skill post-run context is required");
  // Not cut by the context: a pass always reaches its reset.
  std::lock_guard lk(repo_.lock());
  Status result;
  // An exception from the pass becomes a failed status, so the reset below still runs. The caller
  // gets the result of the pass; errors of the reset are only logged.
  try {
    result = pass(ctx, run);
  } catch (const std::exception& e) {
    result = platform::fail(fmt::format("Skill post-run pass failed: {}", e.what()));
  }
  try {
    // Runs even when pass returned before its own import, as it does when ensure_locked fails.
    repo_.import_task_skill_dirs_locked(ctx, run.task_skill_dir);
    // The reset gets a context detached from cancellation, as a cancelled run could otherwise stop
    // it and leave its edits to the next run.
    auto keep = platform::without_cancel(ctx);
    if (auto r = repo_.restore_all_locked(keep); !r)
      logs::warn_contextf(ctx, "restore Worker Skill repository after Run failed: {}", r.error());
  } catch (const std::exception& e) {
    logs::warn_contextf(ctx, "restore Worker Skill repository after Run failed: {}", e.what());
  }
  return result;
}

// The order matters: the import comes before the change list so that imported edits appear in it,
// and the local-only set must be complete before the changes are sorted.
Status Processor::pass(const Context& ctx, const RunContext& run) const {
  if (auto e = repo_.ensure_locked(ctx); !e) return e;
  repo_.import_task_skill_dirs_locked(ctx, run.task_skill_dir);
  // The lock is held since ensure: nothing else can have touched the repository.
  auto changes = repo_.changes_locked(ctx, true);
  if (!changes) return platform::fail(changes.error());

  std::set<std::string, std::less<>> local_only;
  for (const auto& c : run.local_only_skill_codes) {
    if (auto code = skillstate::valid_skill_code(c)) local_only.insert(*code);
  }
  // A manifest error is held back, not returned at once, so that the restores below still happen;
  // it then stops the publication.
  std::optional<Error> manifest_err;
  auto manifest = repo_.committed_install_manifest_locked(ctx, true);
  if (!manifest) {
    manifest_err = manifest.error();
  } else {
    for (const auto& [code, rec] : manifest->records) {
      if (rec.sync_policy.value == skillstate::SyncPolicy::kLocalOnly) local_only.insert(code);
    }
    // Warnings count as an error here although the good records were used: a dropped line may have
    // marked its skill local-only, and that skill would then be published.
    if (!manifest->warnings.empty()) {
      std::string list;
      for (const auto& w : manifest->warnings) list += (list.empty() ? "" : " ") + w;
      manifest_err = Error::make(fmt::format("committed Skill manifest is invalid: [{}]", list));
    }
  }

  // Deletions are not published. They are undone here for local-only skills, and for every skill
  // when the run publishes; the others are left to the reset in process.
  for (const auto& code : changes->deleted) {
    if (!local_only.contains(code) && !run.publish_changes) continue;
    if (auto r = repo_.restore_locked(ctx, code); !r)
      logs::warn_contextf(ctx, "restore deleted Skill {}: {}", go_quote(code), r.error());
  }
  std::vector<Change> candidates;
  for (const auto& change : changes->changed) {
    if (local_only.contains(change.code)) {
      if (auto r = repo_.restore_locked(ctx, change.code); !r)
        logs::warn_contextf(ctx, "restore local-only Skill {}: {}", go_quote(change.code), r.error());
    } else if (run.publish_changes) {
      candidates.push_back(change);
    }
  }
  // Tested before the empty list, so a bad manifest fails the pass even with nothing to publish.
  if (manifest_err) return platform::fail(platform::wrap(*manifest_err, "read committed Skill manifest before publication"));
  if (candidates.empty()) return {};

  auto config = storage_->config(ctx);
  if (!config) return platform::fail(platform::wrap(config.error(), "get Skill storage config"));
  if (platform::trim_space(config->bucket).empty()) return platform::fail("Skill storage bucket is required");
  // A failed publication is logged and the next candidate is tried, so the pass still succeeds.
  for (const auto& change : candidates) {
    if (auto r = publish_change(ctx, run, change, *config); !r)
      logs::warn_contextf(ctx, "publish Skill {} change: {}", go_quote(change.code), r.error());
  }
  return {};
}

// The upload comes before the event, so the URI is announced only once the package is stored.
Status Processor::publish_change(const Context& ctx, const RunContext& run, const Change& change,
                                 const identity::StorageConfig& config) const {
  auto package = build_package(repo_.root(), change.code);
  if (!package) return platform::fail(package.error());
  const std::string digest = platform::crypto::sha256_hex(*package);
  // The key comes from the digest of the package, so uploading identical content again for the
  // same organisation reaches the same object.
  const std::string key = fmt::format("plugins/{}/skills/{}.zip", org_id_, digest);
  std::string scheme(platform::trim_space(config.scheme));
  if (scheme.empty()) scheme = "s3";
  auto uri = storage::build_uri(scheme, config.bucket, key);
  if (!uri) return platform::fail(platform::wrap(uri.error(), "build Skill storage URI"));
  auto url = storage_->presign_upload(ctx, config.bucket, key);
  if (!url) return platform::fail(platform::wrap(url.error(), "get Skill presigned upload URL"));

  // Taken before the package is moved into the upload, since the event needs the size afterwards.
  const auto size = static_cast<std::int64_t>(package->size());
  // A returned value means failure. Only the status stage has a server reply to quote; the other
  // two wrap an error.
  if (auto f = agentrun::put_presigned(ctx, nullptr, *url, "application/zip", std::move(*package))) {
    switch (f->stage) {
      case agentrun::PutFailure::Stage::create:
        return platform::fail(platform::wrap(f->err, "create Skill upload request"));
      case agentrun::PutFailure::Stage::send:
        return platform::fail(platform::wrap(f->err, "upload Skill package"));
      case agentrun::PutFailure::Stage::status:
        return platform::fail(fmt::format("upload Skill package returned {}: {}", f->status, f->body));
    }
  }

  messaging::SkillPackageUploadedEvent event;
  event.event_id = skill_event_id(worker_id_, run.run_id, change.code, digest);
  event.worker_id = worker_id_;
  event.run_id = run.run_id;
  event.project_id = run.project_id;
  event.actor_uin = run.actor_uin;
  event.skill_code = change.code;
  event.change_type = change.type;
  event.storage_uri = *uri;
  event.sha256 = digest;
  event.file_size = size;
  event.filename = change.code + ".zip";
  event.mime_type = "application/zip";
  auto subject = messaging::skill_package_uploaded_subject(org_id_);
  if (!subject) return platform::fail(subject.error());
  if (auto p = publisher_->publish(ctx, *subject, event); !p)
    return platform::fail(platform::wrap(p.error(), "publish Skill package event"));
  // Comes last, so an error here means the event has already gone out; the full reset in process
  // still follows.
  if (auto r = repo_.restore_locked(ctx, change.code); !r)
    return platform::fail(platform::wrap(r.error(), "restore published Skill"));
  return {};
}

}  // namespace malvoss::worker::skillsync
