// The post-run skill sync: after every finished run, publishes the skills a completed run
// created or changed (a zip package uploaded through a presigned URL, then a skill-package
// event on the bus) and puts the skill repository back at its baseline. Nothing is published
// after a failed or cancelled run, for a local-only skill, or for a deletion. A change not
// published in its pass is discarded by the final reset and never retried.
//
// A pass holds the repository root's lock from start to end, uploads included, so a run
// preparation on the same root waits for the reset and two passes never overlap.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "worker/identity/static_routes.hpp"
#include "worker/skillsync/repository.hpp"

namespace malvoss::infra::mq {
class Publisher;
}

namespace malvoss::worker::skillsync {

// Where packages go: the server's storage configuration and a presigned upload URL per key.
class StorageClient {
 public:
  virtual ~StorageClient() = default;
  virtual platform::Result<identity::StorageConfig> config(const platform::Context& ctx) = 0;
  virtual platform::Result<std::string> presign_upload(const platform::Context& ctx, std::string_view bucket,
                                                       std::string_view key) = 0;
};

// The API server's storage routes with the worker's address and token.
std::shared_ptr<StorageClient> new_server_storage_client(std::string server_addr, std::string auth_token);

struct RunContext {
  std::string run_id{};  // required
  std::uint64_t project_id = 0;
  std::uint64_t actor_uin = 0;
  bool publish_changes = false;  // true only after a completed run
  std::vector<std::string> local_only_skill_codes{};
  std::string task_skill_dir{};  // the run's skill view; its real folders are imported
};

class Processor {
 public:
  // The first failing check: "organization and worker are required for Skill synchronization",
  // "Skill repository is required", "Skill event publisher is required", "server address is
  // required for Skill synchronization". The publisher outlives the processor. `storage`
  // null: the server's storage routes.
  static platform::Result<std::unique_ptr<Processor>> create(std::uint64_t org_id, std::uint64_t worker_id,
                                                             std::string_view server_addr, std::string_view auth_token,
                                                             const Repository* repository,
                                                             infra::mq::Publisher* publisher,
                                                             std::shared_ptr<StorageClient> storage = nullptr);

  // One post-run pass. Returned errors are the pass's own; per-skill failures are warnings.
  platform::Status process(const platform::Context& ctx, const RunContext& run) const;

 private:
  Processor() = default;
  platform::Status pass(const platform::Context& ctx, const RunContext& run) const;
  platform::Status publish_change(const platform::Context& ctx, const RunContext& run, const Change& change,
                                  const identity::StorageConfig& config) const;

  std::uint64_t org_id_ = 0;
  std::uint64_t worker_id_ = 0;
  Repository repo_;
  infra::mq::Publisher* publisher_ = nullptr;
  std::shared_ptr<StorageClient> storage_;
};

// "skill_evt_" and the first 16 bytes, in hex, of the SHA-256 over worker id, run id, code and
// package digest joined by NUL: the same worker, run, skill and content give the same id.
std::string skill_event_id(std::uint64_t worker_id, std::string_view run_id, std::string_view code,
                           std::string_view digest);

}  // namespace malvoss::worker::skillsync
