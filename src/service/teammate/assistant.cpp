/*
 * Implements the lifecycle of a teammate: name check, creation from scratch or from a template,
 * reading, listing, editing, status changes and deletion. Each public operation first takes the
 * caller and organisation from the context; those on an existing teammate load its row and let
 * DigitalAssistantAccessManager judge the action before anything is written. Rows become client
 * records in view, which also decides what the caller may see. Creation and status changes reach
 * beyond the database to worker provisioning, and stopping also reaches the scheduler, where those
 * are configured. Template creation is built from the plain create, set_status and the getter.
 */
#include "service/teammate/assistant.hpp"

#include <utility>

#include "adapter/permission/service.hpp"
#include "core/snowflake/snowflake.hpp"
#include "infra/db/ai_teammate_template_dao.hpp"
#include "infra/db/digital_assistant_dao.hpp"
#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/db/worker_deployment_dao.hpp"
#include "platform/text/text.hpp"
#include "service/deployment/provisioning.hpp"
#include "service/teammate/service_impl.hpp"
#include "worker/scheduler.hpp"

namespace malvoss::service::teammate {

namespace db = infra::db;
using platform::fail;
using platform::Error;

namespace {

constexpr std::string_view kSourceCustom = "custom";
// A row with this source has its role name, prompt and expertise guarded in
// update_digital_assistant.
constexpr std::string_view kSourceTemplate = "template";

std::string trimmed(std::string_view s) { return std::string(platform::trim_space(s)); }

}  // namespace

std::string generate_assistant_public_id() { return "assistant_" + core::snowflake::generate_id_base58(); }

AssistantServiceImpl::AssistantServiceImpl(platform::sql::Db db, std::shared_ptr<worker::WorkerScheduler> scheduler,
                                           std::shared_ptr<const deployment::WorkerProvisioningService> provisioning,
                                           std::shared_ptr<const adapter::account::UserRepository> users)
    : db_(std::move(db)),
      scheduler_(std::move(scheduler)),
      provisioning_(std::move(provisioning)),
      users_(std::move(users)) {}

// Shared by create and rename. exclude_id is the teammate being renamed, so that keeping its own
// name is not taken for a clash.
Status AssistantServiceImpl::ensure_name_available(const Context& ctx, std::uint64_t org_id, std::string_view name,
                                                   std::uint64_t exclude_id) const {
  auto taken = db::digital_assistant_name_exists(ctx, db_, org_id, name, exclude_id);
  if (!taken) return fail(taken.error());
  if (*taken) return fail(ErrNameExists);
  return {};
}

// Picks the first non-blank of the stored role name, the template's name and the teammate's own
// name. A teammate called "Ada" without a role name, made from the template "Writer", shows
// "Writer"; without a template it shows "Ada". A failed or empty template lookup just moves on to
// the next choice, so a view never fails over this label.
std::string AssistantServiceImpl::resolve_role_name(const Context& ctx, const types::DigitalAssistant& a) const {
  std::string role = trimmed(a.role_name);
  if (!role.empty()) return role;
  if (a.template_id) {
    auto t = db::get_ai_teammate_template_by_id(ctx, db_, *a.template_id);
    if (t && *t) {
      std::string name = trimmed((*t)->name);
      if (!name.empty()) return name;
    }
  }
  return trimmed(a.name);
}

// Copies a stored row into the client record and adds what depends on the caller. It has no error
// to return: a failed role or deployment lookup leaves the matching field unset. It does not
// refuse anyone either, so callers must have checked access or narrowed their query beforehand.
DigitalAssistant AssistantServiceImpl::view(const Context& ctx, const types::Caller& caller,
                                            const types::DigitalAssistant& a) const {
  DigitalAssistant v;
  v.id = a.id;
  v.public_id = a.public_id;
  v.org_id = a.org_id;
  v.owner_id = a.owner_id;
  v.name = a.name;
  v.role_name = resolve_role_name(ctx, a);
  v.description = a.description;
  v.avatar = a.avatar;
  v.status = a.status;
  v.version = a.version;
  v.expertise.assign(a.expertise.begin(), a.expertise.end());
  // Rows with an empty visibility are treated as public by resolve_role, so they are shown that
  // way too.
  v.visibility = a.visibility.empty() ? std::string(kVisibilityPublic) : a.visibility;
  v.template_id = a.template_id;
  v.source = a.source;
  v.created_at = a.created_at;
  v.updated_at = a.updated_at;
  // A caller from another organisation could only get a not-found error from resolve_role, so the
  // lookup is spared.
  if (caller.org_id == a.org_id) {
    auto role = DigitalAssistantAccessManager(db_).resolve_role(ctx, caller.org_id, caller.uin, &a);
    // The empty role of a public viewer yields no permission entry at all.
    if (role && !role->empty()) {
      v.permission = DigitalAssistantPermission{*role};
      // The prompt goes out to owners and admins only. A member, or a viewer without a role, gets
      // the record with it left empty.
      if (*role == types::kRoleOwner || *role == types::kRoleAdmin) v.system_prompt = a.system_prompt;
    }
  }
  auto dep = db::get_worker_deployment_by_assistant_id(ctx, db_, db::unscoped, a.id);
  if (dep && *dep) v.deployment = WorkerDeploymentStatus{(*dep)->public_id, (*dep)->status, (*dep)->last_error};
  return v;
}

// Turns a missing row into the not-found error and moves the row out to the caller. It checks
// neither organisation nor role: update, status change and delete each run require on the result
// before using it.
Result<types::DigitalAssistant> AssistantServiceImpl::load_by_id(const Context& ctx, std::uint64_t id) const {
  auto a = db::get_digital_assistant_by_id(ctx, db_, db::unscoped, id);
  if (!a) return fail(a.error());
  if (!*a) return fail(ErrDigitalAssistantNotFound);
  return std::move(**a);
}

Result<CheckDigitalAssistantNameResponse> AssistantServiceImpl::check_digital_assistant_name(
    const Context& ctx, const CheckDigitalAssistantNameRequest& req) const {
  auto caller = adapter::permission::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  const std::string name = trimmed(req.name);
  if (name.empty()) return fail(ErrNameRequired);
  // Asks the database directly instead of going through ensure_name_available, because a taken
  // name is a normal answer here and not an error.
  auto taken = db::digital_assistant_name_exists(ctx, db_, caller->org_id, name, req.exclude_id);
  if (!taken) return fail(taken.error());
  return CheckDigitalAssistantNameResponse{!*taken};
}

// Stores a private draft owned by the caller and gives it a worker deployment. The steps that only
// read or prepare come first, then one transaction writes the rows, then provisioning runs on the
// stored teammate. create_digital_assistant_from_template also goes through here, so these rules
// hold for both ways of creating.
Result<DigitalAssistant> AssistantServiceImpl::create_digital_assistant(
    const Context& ctx, const CreateDigitalAssistantRequest& req) const {
  auto caller = adapter::permission::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  const std::string name = trimmed(req.name);
  const std::string public_id = generate_assistant_public_id();
  if (name.empty()) return fail(ErrNameRequired);
  // Exclude id 0, as the new teammate has no row of its own to leave out.
  if (auto st = ensure_name_available(ctx, caller->org_id, name, 0); !st) return fail(st.error());
  if (provisioning_) {
    // Ensured before the insert, so a failure here ends the call with no teammate stored.
    auto def = provisioning_->ensure_default_worker_for_org(ctx, caller->org_id, caller->uin);
    if (!def) return fail(platform::wrap(def.error(), "ensure default worker deployment"));
  }
  auto dup = db::digital_assistant_public_id_exists(ctx, db_, db::unscoped, public_id, 0);
  if (!dup) return fail(dup.error());
  if (*dup) return fail(ErrPublicIDExists);

  std::vector<std::string> expertise = normalize_expertise(req.expertise);
  // Inference applies only if nothing survives normalising: the labels {" ", ""} count as none and
  // are inferred, while {"Sales"} is kept as it is.
  if (expertise.empty()) expertise = infer_assistant_expertise(name, req.description, req.system_prompt);

  types::DigitalAssistant a;
  a.public_id = public_id;
  a.org_id = caller->org_id;
  a.owner_id = caller->uin;
  // Set explicitly, because an empty visibility would be read as public.
  a.visibility = std::string(kVisibilityPrivate);
  a.name = name;
  a.role_name = trimmed(req.role_name);
  a.description = req.description;
  a.avatar = req.avatar;
  a.system_prompt = req.system_prompt;
  // A draft cannot be used, even by its owner, until its status becomes "active".
  a.status = "draft";
  a.version = 0;
  a.expertise.assign(expertise.begin(), expertise.end());
  a.template_id = req.template_id;
  a.source = trimmed(req.source);
  if (a.source.empty()) a.source = std::string(kSourceCustom);

  // The teammate, its resource and the owner's binding are written in one transaction, so that a
  // teammate is not left with half of its permission rows. All calls inside must use tx, not db_,
  // to take part in it.
  auto st = db_.transaction(ctx, [&](const platform::sql::Db& tx) -> Status {
    if (auto s = db::create_digital_assistant(ctx, tx, a); !s) return s;
    // Asked through tx as well. Without the tables the teammate row alone is enough, since the
    // owner column then decides access.
    auto tables = DigitalAssistantAccessManager(tx).resource_tables_available(ctx);
    if (!tables) return fail(tables.error());
    if (!*tables) return {};
    types::Resource r;
    r.org_id = a.org_id;
    r.uin = caller->uin;
    r.type = std::string(types::kResourceTypeAssistant);
    // a is captured by reference, so this is the id that the insert above filled in. r.id reaches
    // the binding in the same way.
    r.biz_id = a.id;
    if (auto s = db::create_resource(ctx, tx, r); !s) {
      return fail(platform::wrap(s.error(), "create digital assistant resource"));
    }
    types::ResourceBinding b;
    b.org_id = a.org_id;
    b.uin = caller->uin;
    b.resource_id = r.id;
    b.role = std::string(types::kRoleOwner);
    if (auto s = db::create_resource_binding(ctx, tx, b); !s) {
      return fail(platform::wrap(s.error(), "create digital assistant owner binding"));
    }
    return {};
  });
  if (!st) return fail(st.error());

  if (provisioning_) {
    // Needs the stored teammate with its id, hence after the transaction. An error here is
    // returned although the rows are already in place.
    auto dep = provisioning_->ensure_for_assistant(ctx, &a);
    if (!dep) return fail(platform::wrap(dep.error(), "ensure worker deployment"));
  }
  return view(ctx, *caller, a);
}

// Common end of both getters: they differ only in the lookup, whose whole result is handed in so
// that its error and the missing row are treated in one place. The view permission is checked
// before any record is built.
Result<DigitalAssistantDetail> AssistantServiceImpl::detail(const Context& ctx, const types::Caller& caller,
                                                            Result<std::optional<types::DigitalAssistant>> found) const {
  if (!found) return fail(found.error());
  if (!*found) return fail(ErrDigitalAssistantNotFound);
  const types::DigitalAssistant& a = **found;
  auto role = DigitalAssistantAccessManager(db_).require(ctx, caller.org_id, caller.uin, &a, kActionAssistantView);
  if (!role) return fail(role.error());
  DigitalAssistantDetail d;
  // Assigns the base part of the detail record, which has no fields of its own.
  static_cast<DigitalAssistant&>(d) = view(ctx, caller, a);
  return d;
}

Result<DigitalAssistantDetail> AssistantServiceImpl::get_digital_assistant_by_id(const Context& ctx,
                                                                                 std::uint64_t id) const {
  auto caller = adapter::permission::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  return detail(ctx, *caller, db::get_digital_assistant_by_id(ctx, db_, db::unscoped, id));
}

Result<DigitalAssistantDetail> AssistantServiceImpl::get_digital_assistant_by_public_id(
    const Context& ctx, std::string_view public_id) const {
  auto caller = adapter::permission::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  return detail(ctx, *caller, db::get_digital_assistant_by_public_id(ctx, db_, db::unscoped, public_id));
}

// Loads the row, checks permission, changes the copy in memory and saves it with one write. Any
// refusal returns before that write, so a request with one bad field changes nothing.
Result<DigitalAssistant> AssistantServiceImpl::update_digital_assistant(
    const Context& ctx, std::uint64_t id, const UpdateDigitalAssistantRequest& req) const {
  auto caller = adapter::permission::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  auto loaded = load_by_id(ctx, id);
  if (!loaded) return fail(loaded.error());
  types::DigitalAssistant a = std::move(*loaded);
  auto role = DigitalAssistantAccessManager(db_).require(ctx, caller->org_id, caller->uin, &a, kActionAssistantUpdate);
  if (!role) return fail(role.error());

  // For a teammate made from a template, resending the stored role name or prompt is accepted, so
  // a form may post them back unchanged. Expertise is refused whenever it is present, even with
  // equal labels.
  if (a.source == kSourceTemplate) {
    const std::string role_name = trimmed(req.role_name);
    if (!role_name.empty() && role_name != a.role_name) return fail(ErrTemplateRoleNameLocked);
    if (req.system_prompt && *req.system_prompt != a.system_prompt) return fail(ErrTemplateSystemPromptLocked);
    if (req.expertise) return fail(ErrTemplateExpertiseLocked);
  }
  if (!req.name.empty()) {
    // The outer test sees the raw text: "" means leave the name alone, while "  " is a blank name
    // and fails.
    const std::string name = trimmed(req.name);
    if (name.empty()) return fail(ErrNameRequired);
    if (auto st = ensure_name_available(ctx, a.org_id, name, a.id); !st) return fail(st.error());
    a.name = name;
  }
  if (!req.role_name.empty()) a.role_name = trimmed(req.role_name);
  if (!req.description.empty()) a.description = req.description;
  if (!req.avatar.empty()) a.avatar = req.avatar;
  if (req.system_prompt) a.system_prompt = *req.system_prompt;
  if (req.expertise) {
    // A present but empty list clears the labels. They are inferred again by the next update that
    // sends no expertise.
    auto labels = normalize_expertise(*req.expertise);
    a.expertise.assign(labels.begin(), labels.end());
  } else if (a.expertise.empty()) {
    // Uses the values as already changed above, so a new name or description in the same request
    // counts.
    auto labels = infer_assistant_expertise(a.name, a.description, a.system_prompt);
    a.expertise.assign(labels.begin(), labels.end());
  }
  if (auto st = db::update_digital_assistant(ctx, db_, a); !st) return fail(st.error());
  return view(ctx, *caller, a);
}

Status AssistantServiceImpl::update_digital_assistant_status(const Context& ctx, std::uint64_t id,
                                                             const UpdateDigitalAssistantStatusRequest& req) const {
  auto caller = adapter::permission::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  auto loaded = load_by_id(ctx, id);
  if (!loaded) return fail(loaded.error());
  types::DigitalAssistant a = std::move(*loaded);
  auto role =
      DigitalAssistantAccessManager(db_).require(ctx, caller->org_id, caller->uin, &a, kActionAssistantStatusUpdate);
  if (!role) return fail(role.error());
  return set_status(ctx, a, req.status);
}

// Saves the status, then brings the worker into line: "active" marks the deployment active,
// "draft", "archived" and "inactive" mark it stopped and stop its process, and any other text is
// stored without touching the worker. It checks no permission, so the caller has to. The row is
// saved first, which means that a worker error comes back with the new status already stored.
Status AssistantServiceImpl::set_status(const Context& ctx, types::DigitalAssistant& a, std::string_view status) const {
  a.status = std::string(status);
  // update_digital_assistant stamps updated_at with the handle's clock.
  if (auto st = db::update_digital_assistant(ctx, db_, a); !st) return st;
  if (!provisioning_) return {};
  if (status == "active") {
    if (auto st = provisioning_->mark_assistant_active(ctx, &a); !st) {
      return fail(platform::wrap(st.error(), "mark worker deployment active"));
    }
    return {};
  }
  if (status != "draft" && status != "archived" && status != "inactive") return {};
  if (auto st = provisioning_->mark_assistant_stopped(ctx, &a); !st) {
    return fail(platform::wrap(st.error(), "mark worker deployment stopped"));
  }
  if (!scheduler_) return {};
  auto dep = db::get_worker_deployment_by_assistant_id(ctx, db_, db::unscoped, a.id);
  if (!dep) return fail(dep.error());
  // With no deployment row there is no name to hand to the scheduler, and so nothing to stop.
  if (!*dep) return {};
  if (auto st = scheduler_->stop(ctx, (*dep)->deployment_name); !st) {
    return fail(platform::wrap(st.error(), "stop worker deployment"));
  }
  return {};
}

// Fills an ordinary create request from the template, then activates the result, so the caller
// gets a teammate ready for use instead of a draft. Role name, prompt and expertise come from the
// template whatever the request says; name, description and avatar may be overridden.
Result<DigitalAssistantDetail> AssistantServiceImpl::create_digital_assistant_from_template(
    const Context& ctx, const CreateDigitalAssistantFromTemplateRequest& req) const {
  auto caller = adapter::permission::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  auto tmpl = db::get_ai_teammate_template_by_id(ctx, db_, req.template_id);
  if (!tmpl) return fail(tmpl.error());
  if (!*tmpl) return fail(ErrTemplateNotFound);
  const types::AITeammateTemplate& t = **tmpl;
  if (t.status != "active") return fail(ErrTemplateInactive);

  CreateDigitalAssistantRequest create;
  // A blank name falls back to the template's. A second teammate created that way in one
  // organisation therefore fails with ErrNameExists. A given name is passed on untrimmed, since
  // create trims it.
  create.name = trimmed(req.name).empty() ? t.name : req.name;
  create.role_name = t.name;
  create.description = trimmed(req.description).empty() ? t.description : req.description;
  create.avatar = trimmed(req.avatar).empty() ? t.avatar : req.avatar;
  create.system_prompt = t.system_prompt;
  create.expertise.assign(t.expertise.begin(), t.expertise.end());
  create.template_id = t.id;
  // This value is what makes later updates refuse changes to the template's fields.
  create.source = std::string(kSourceTemplate);
  auto made = create_digital_assistant(ctx, create);
  if (!made) return fail(made.error());

  // create returns a client view, while set_status saves a whole row, so the row is read again.
  auto loaded = load_by_id(ctx, made->id);
  if (!loaded) return fail(loaded.error());
  if (auto st = set_status(ctx, *loaded, "active"); !st) return fail(st.error());
  // Counted only once the teammate is active, so failed attempts do not raise the count.
  if (auto st = db::increment_ai_teammate_template_use_count(ctx, db_, t.id); !st) return fail(st.error());
  // Read afresh because made still describes the draft.
  return get_digital_assistant_by_id(ctx, made->id);
}

Result<DigitalAssistantList> AssistantServiceImpl::list_digital_assistant(
    const Context& ctx, const ListDigitalAssistantRequest& req) const {
  auto caller = adapter::permission::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  types::PageQuery q;
  q.offset = req.offset;
  q.limit = req.limit;
  auto tables = DigitalAssistantAccessManager(db_).resource_tables_available(ctx);
  if (!tables) return fail(tables.error());
  // With the permission tables the listing is narrowed by the viewer's uin, without them by owner
  // or public visibility, matching the two ways resolve_role decides. view refuses nobody, so this
  // filter is what limits the rows.
  q.add_filter(*tables ? "viewer_uin" : "owner_or_public_uin", {std::to_string(caller->uin)});
  // A status that is present but empty still filters, unlike an empty keyword or source, which is
  // ignored.
  if (req.status) q.add_exact_filter("status", {*req.status});
  if (req.keyword && !req.keyword->empty()) q.add_filter("keyword", {*req.keyword});
  if (req.source && !req.source->empty()) q.add_exact_filter("source", {*req.source});
  auto page = db::list_digital_assistant(ctx, db_, caller->org_id, 0, q);
  if (!page) return fail(page.error());
  DigitalAssistantList out;
  out.total = page->total;
  out.offset = req.offset;
  out.limit = req.limit;
  // view does its own role and deployment lookups for each row, so the number of queries grows
  // with the page size.
  for (const auto& a : page->rows) out.items.push_back(view(ctx, *caller, a));
  return out;
}

Status AssistantServiceImpl::delete_digital_assistant(const Context& ctx, std::uint64_t id) const {
  auto caller = adapter::permission::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  auto loaded = load_by_id(ctx, id);
  if (!loaded) return fail(loaded.error());
  const types::DigitalAssistant a = std::move(*loaded);
  // Checked ahead of require, which would report a teammate of another organisation as not found
  // instead of denied.
  if (a.org_id != caller->org_id) return fail(ErrPermissionDenied);
  auto role = DigitalAssistantAccessManager(db_).require(ctx, caller->org_id, caller->uin, &a, kActionAssistantDelete);
  if (!role) return fail(role.error());
  auto tables = DigitalAssistantAccessManager(db_).resource_tables_available(ctx);
  if (!tables) return fail(tables.error());
  // Without the permission tables the lookups in the transaction below could not run, and there is
  // only the one row to remove.
  if (!*tables) return db::delete_digital_assistant(ctx, db_, db::unscoped, a.id);
  // Removes the bindings, then the resource they point to, then the teammate, so no step leaves a
  // row referring to one already gone. A teammate without a resource row is simply deleted.
  return db_.transaction(ctx, [&](const platform::sql::Db& tx) -> Status {
    auto res = db::get_resource_by_biz_id(ctx, tx, a.org_id, types::kResourceTypeAssistant, a.id);
    if (!res) return fail(res.error());
    if (*res) {
      auto bindings = db::list_resource_bindings_by_resource_id(ctx, tx, db::unscoped, (*res)->id);
      if (!bindings) return fail(bindings.error());
      for (const auto& b : *bindings) {
        if (auto st = db::delete_resource_binding(ctx, tx, db::unscoped, b.id); !st) return st;
      }
      if (auto st = db::delete_resource(ctx, tx, db::unscoped, (*res)->id); !st) return st;
    }
    return db::delete_digital_assistant(ctx, tx, db::unscoped, a.id);
  });
}

// Hands the implementation out behind the const interface, so callers need not include
// service_impl.hpp.
std::shared_ptr<const DigitalAssistantService> new_digital_assistant_service(
    platform::sql::Db db, std::shared_ptr<worker::WorkerScheduler> scheduler,
    std::shared_ptr<const deployment::WorkerProvisioningService> provisioning,
    std::shared_ptr<const adapter::account::UserRepository> users) {
  return std::make_shared<AssistantServiceImpl>(std::move(db), std::move(scheduler), std::move(provisioning),
                                                std::move(users));
}

}  // namespace malvoss::service::teammate
