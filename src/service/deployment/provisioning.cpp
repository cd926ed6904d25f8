/*
 * Finds or creates the worker deployment record of a digital assistant, and an organisation's
 * default assistant if there is none. New deployments are made in ensure_for, which looks for an
 * existing one by assistant id before it inserts. The mark methods then move that record between
 * pending, ready and stopped. The work here consists of database reads and writes, and because
 * each step looks before it creates, a repeated call picks up the records an earlier one left.
 */
#include "service/deployment/provisioning.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/snowflake/snowflake.hpp"
#include "infra/db/digital_assistant_dao.hpp"
#include "infra/db/worker_deployment_dao.hpp"
#include "platform/text/text.hpp"

namespace malvoss::service::deployment {

namespace db = infra::db;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// The local static is built once, on first use, so the returned reference stays valid after the
// call.
const platform::Error& err_db_required() {
  static const auto e = platform::Error::make("worker provisioning database is required");
  return e;
}

// Gives a new id on each call, so use it only for a new record or an empty public_id; otherwise an
// id already in use would change.
std::string new_deployment_public_id() { return "wrk_" + core::snowflake::generate_id_base58(); }

}  // namespace

// Built from the organisation id alone, so the default assistant can be found again without a
// stored reference: for organisation 42 it is the prefix followed by o42. With another format the
// lookup would miss existing assistants and create new ones.
std::string default_assistant_public_id(std::uint64_t org_id) {
  return fmt::format("{}o{}", db::kDefaultAssistantPublicIDPrefix, org_id);
}

// Worker ids are requested per organisation, so the name carries both numbers; organisation 7 with
// worker 3 ends in o7-w3.
std::string deployment_name(std::uint64_t org_id, std::uint64_t worker_id) {
  return fmt::format("tovrin-worker-o{}-w{}", org_id, worker_id);
}

// A missing configuration and a blank value are treated alike: "  " trims to nothing and gives
// "default".
std::string deployment_namespace(const std::optional<config::SchedulerConfig>& scheduler) {
  std::string ns = scheduler ? std::string(platform::trim_space(scheduler->namespace_)) : std::string();
  return ns.empty() ? "default" : ns;
}

// Returns the trimmed root as it is, with no organisation or worker part added; " /srv/ws "
// becomes /srv/ws.
std::string deployment_workspace_path(const std::optional<config::SchedulerConfig>& scheduler) {
  std::string root = scheduler ? std::string(platform::trim_space(scheduler->workspace_host_path_root)) : std::string();
  return root.empty() ? "/data/workspace" : root;
}

WorkerProvisioningService::WorkerProvisioningService(platform::sql::Db db,
                                                     std::optional<config::SchedulerConfig> scheduler)
    : db_(std::move(db)), scheduler_(std::move(scheduler)) {}

Result<types::WorkerDeployment> WorkerProvisioningService::ensure_default_worker_for_org(
    const Context& ctx, std::uint64_t org_id, std::uint64_t owner_uin) const {
  return ensure_default_worker_for_org(ctx, db_, org_id, owner_uin);
}

// Leaves the organisation with an active default assistant and a deployment that points to it. The
// assistant is settled first because the deployment stores its id. If all is already in order,
// nothing is written.
Result<types::WorkerDeployment> WorkerProvisioningService::ensure_default_worker_for_org(
    const Context& ctx, const platform::sql::Db& handle, std::uint64_t org_id, std::uint64_t owner_uin) const {
  if (!handle.is_open()) return fail(err_db_required());
  if (org_id == 0) return fail("org_id is required");

  const std::string public_id = default_assistant_public_id(org_id);
  auto found = db::get_digital_assistant_by_public_id(ctx, handle, db::unscoped, public_id);
  if (!found) return fail(found.error());
  types::DigitalAssistant assistant;
  // A failed query has already returned above, so an empty result here really means that no such
  // assistant exists and one may be created.
  if (*found) {
    assistant = std::move(**found);
  } else {
    assistant.public_id = public_id;
    assistant.org_id = org_id;
    assistant.owner_id = owner_uin;
    assistant.name = std::string(kDefaultAssistantName);
    assistant.description = std::string(kDefaultAssistantDescription);
    assistant.status = std::string(kAssistantActive);
    assistant.version = 0;
    assistant.system_prompt = std::string(kDefaultAssistantSystemPrompt);
    // The id is not set here but is read below for the deployment, so this relies on the create
    // call filling it in on the same object.
    if (auto st = db::create_digital_assistant(ctx, handle, assistant); !st) return fail(st.error());
  }
  // An existing default assistant in any other status is switched back to active by this call. One
  // created just above already is.
  if (assistant.status != kAssistantActive) {
    assistant.status = std::string(kAssistantActive);
    if (auto st = db::update_digital_assistant(ctx, handle, assistant); !st) return fail(st.error());
  }

  auto worker1 = db::get_default_worker_deployment(ctx, handle, org_id);
  if (!worker1) return fail(worker1.error());
  // ensure_for searches by assistant id first, so a deployment that the default lookup did not
  // return is reused.
  if (!*worker1) return ensure_for(ctx, handle, &assistant);
  types::WorkerDeployment dep = std::move(**worker1);
  // Gathers both repairs into a single update and skips the write when neither is needed.
  bool dirty = false;
  if (dep.public_id.empty()) {
    dep.public_id = new_deployment_public_id();
    dirty = true;
  }
  // If the assistant had to be created again under another id, the old deployment is pointed to it
  // and keeps its worker id and name.
  if (dep.digital_assistant_id != assistant.id) {
    dep.digital_assistant_id = assistant.id;
    dirty = true;
  }
  if (dirty) {
    if (auto st = db::update_worker_deployment(ctx, handle, dep); !st) return fail(st.error());
  }
  return dep;
}

Result<types::WorkerDeployment> WorkerProvisioningService::ensure_for_assistant(
    const Context& ctx, const types::DigitalAssistant* assistant) const {
  return ensure_for(ctx, db_, assistant);
}

// Returns the assistant's deployment, creating it if there is none. An existing record comes back
// as stored, apart from filling in an empty public id, so a changed scheduler configuration
// affects only deployments created later.
Result<types::WorkerDeployment> WorkerProvisioningService::ensure_for(const Context& ctx,
                                                                      const platform::sql::Db& handle,
                                                                      const types::DigitalAssistant* assistant) const {
  if (!handle.is_open()) return fail(err_db_required());
  if (assistant == nullptr) return fail("digital assistant is required");

  auto existing = db::get_worker_deployment_by_assistant_id(ctx, handle, db::unscoped, assistant->id);
  if (!existing) return fail(existing.error());
  if (*existing) {
    types::WorkerDeployment dep = std::move(**existing);
    if (dep.public_id.empty()) {
      dep.public_id = new_deployment_public_id();
      if (auto st = db::update_worker_deployment(ctx, handle, dep); !st) return fail(st.error());
    }
    return dep;
  }

  auto next = db::next_worker_id(ctx, handle, assistant->org_id);
  if (!next) return fail(next.error());
  types::WorkerDeployment dep;
  dep.public_id = new_deployment_public_id();
  dep.org_id = assistant->org_id;
  dep.digital_assistant_id = assistant->id;
  dep.worker_id = *next;
  // Needs org_id and worker_id, so both must be assigned before this line.
  dep.deployment_name = deployment_name(dep.org_id, dep.worker_id);
  dep.namespace_ = deployment_namespace(scheduler_);
  // An inactive assistant still gets a record, but as stopped. Ready is not set here; that takes
  // mark_assistant_ready.
  dep.status = std::string(assistant->status == kAssistantActive ? kDeploymentPending : kDeploymentStopped);
  dep.workspace_path = deployment_workspace_path(scheduler_);
  if (auto st = db::create_worker_deployment(ctx, handle, dep); !st) return fail(st.error());
  return dep;
}

// Marking an assistant that has no deployment creates one first and then updates it. A closed
// database or null assistant comes back as an error from ensure_for. last_error is cleared so that
// an old failure does not stand beside the new status.
Status WorkerProvisioningService::mark(const Context& ctx, const types::DigitalAssistant* assistant,
                                       std::string_view status) const {
  auto dep = ensure_for(ctx, db_, assistant);
  if (!dep) return fail(dep.error());
  dep->status = std::string(status);
  dep->last_error.clear();
  return db::update_worker_deployment(ctx, db_, *dep);
}

// Activation makes the deployment pending, not ready, even if it was ready before.
Status WorkerProvisioningService::mark_assistant_active(const Context& ctx,
                                                        const types::DigitalAssistant* assistant) const {
  return mark(ctx, assistant, kDeploymentPending);
}

Status WorkerProvisioningService::mark_assistant_ready(const Context& ctx,
                                                       const types::DigitalAssistant* assistant) const {
  return mark(ctx, assistant, kDeploymentReady);
}

// Does not go through mark, which would create a deployment just to stop it; with no record this
// succeeds and writes nothing. The handle and null checks are repeated because ensure_for is
// bypassed.
Status WorkerProvisioningService::mark_assistant_stopped(const Context& ctx,
                                                         const types::DigitalAssistant* assistant) const {
  if (!db_.is_open()) return fail(err_db_required());
  if (assistant == nullptr) return fail("digital assistant is required");
  auto existing = db::get_worker_deployment_by_assistant_id(ctx, db_, db::unscoped, assistant->id);
  if (!existing) return fail(existing.error());
  if (!*existing) return {};
  types::WorkerDeployment dep = std::move(**existing);
  dep.status = std::string(kDeploymentStopped);
  dep.last_error.clear();
  return db::update_worker_deployment(ctx, db_, dep);
}

}  // namespace malvoss::service::deployment
