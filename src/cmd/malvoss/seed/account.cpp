// The "oss" account seeds: organisation, administrator, membership, default teammate and worker 1.
#include <fmt/format.h>

#include <cstdlib>

#include "cmd/malvoss/seed/steps.hpp"
#include "core/logs/logs.hpp"
#include "core/snowflake/snowflake.hpp"
#include "infra/db/digital_assistant_dao.hpp"
#include "infra/db/user_org_dao.hpp"
#include "infra/db/worker_deployment_dao.hpp"
#include "platform/sql/errors.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/bcrypt.hpp"
#include "platform/text/text.hpp"
#include "service/deployment/provisioning.hpp"
#include "types/accounts.hpp"
#include "types/catalogue.hpp"

namespace malvoss::cmd::seed::detail {

namespace sql = platform::sql;
namespace db = infra::db;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// This code is written when the organisation is created and is the key by which later steps find
// it, so both sides must use the same constant.
constexpr std::string_view kDefaultOrgCode = "default_org";
constexpr std::uint64_t kDefaultWorkerID = 1;

std::string env(const char* name) {
  // getenv returns null for an unset variable, and a string must not be built from null; callers
  // therefore see unset and empty as the same.
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

sql::Query ordered(sql::Query q) {
  // Fixes which row a "first" query returns: with several matches, the lowest id wins on every
  // run.
  q.order = "id ASC";
  return q;
}

Result<std::optional<types::Organization>> org_by_code(const Context& ctx, const sql::Db& h) {
  return sql::first<types::Organization>(ctx, h, ordered(sql::where("code = ?", {std::string(kDefaultOrgCode)})));
}

Result<std::optional<types::User>> user_by_email(const Context& ctx, const sql::Db& h, const std::string& email) {
  return sql::first<types::User>(ctx, h, ordered(sql::where("email = ?", {email})));
}

Status seed_default_organization(const Context& ctx, const sql::Db& h) {
  // Counts all organisations, not only the default code. One existing row under another code is
  // enough to skip this step, which is why the deployment step has a fallback.
  auto n = sql::count<types::Organization>(ctx, h);
  if (!n) return fail(n.error());
  if (*n > 0) return {};
  types::Organization org;
  org.public_id = "org_" + core::snowflake::generate_id_base58();
  org.code = std::string(kDefaultOrgCode);
  org.name = "默认组织";
  org.type = "company";
  org.status = "active";
  if (auto st = sql::create(ctx, h, org); !st) return fail(st.error());
  core::logs::info_contextf(ctx, "seed: default organization created");
  return {};
}

Status seed_default_user(const Context& ctx, const sql::Db& h, const Options& options) {
  // This check comes before the credentials, so a production start without an admin password fails
  // only while the table has no users. Existing users are never changed here.
  auto n = sql::count<types::User>(ctx, h);
  if (!n) return fail(n.error());
  if (*n > 0) return {};
  const AdminCredentials cred = admin_credentials(options);
  if (cred.password.empty()) return fail("MALVOSS_ADMIN_PASSWORD is required when MALVOSS_ENV=production");
  // Only the hash is placed in the row; the log lines below name the email and leave the password
  // out.
  auto hash = platform::crypto::bcrypt_hash(cred.password, platform::crypto::kBcryptDefaultCost);
  if (!hash) return fail(hash.error());
  types::User user;
  user.public_id = "usr_" + core::snowflake::generate_id_base58();
  user.name = "Admin User";
  user.email = cred.email;
  user.password = std::move(*hash);
  if (auto st = sql::create(ctx, h, user); !st) return fail(st.error());
  core::logs::info_contextf(ctx, "seed: default user created (email={})", cred.email);
  if (cred.builtin_password) {
    core::logs::warn_contextf(ctx,
                              "seed: default user {} has the built-in development password; set "
                              "MALVOSS_ADMIN_PASSWORD or change it after the first login",
                              cred.email);
  }
  return {};
}

Status seed_default_user_org(const Context& ctx, const sql::Db& h, const Options& options) {
  auto n = sql::count<types::UserOrg>(ctx, h);
  if (!n) return fail(n.error());
  if (*n > 0) return {};
  // Derived from the same options as in the user step, so on a fresh database this finds the
  // administrator just created. If users exist but none has this email, the step fails with
  // ErrNoRows instead of linking someone else.
  const std::string email = admin_credentials(options).email;
  auto user = user_by_email(ctx, h, email);
  if (!user) return fail(user.error());
  if (!*user) return fail(platform::wrap(sql::ErrNoRows, fmt::format("find user with email {}", email)));
  auto org = org_by_code(ctx, h);
  if (!org) return fail(org.error());
  if (!*org) return fail(platform::wrap(sql::ErrNoRows, fmt::format("find organization with code {}", kDefaultOrgCode)));
  types::UserOrg membership;
  // Two outer checks have passed by now: the query itself succeeded and the row exists.
  // Dereferencing the inner optional is valid only after both.
  membership.user_id = (*user)->id;
  membership.org_id = (*org)->id;
  membership.is_default = true;
  if (auto st = sql::create(ctx, h, membership); !st) return fail(st.error());
  core::logs::info_contextf(ctx, "seed: default user-org association created (user_id={}, org_id={})",
                            membership.user_id, membership.org_id);
  return {};
}

Status seed_default_worker_deployment(const Context& ctx, const sql::Db& h, const Options& options) {
  auto org = org_by_code(ctx, h);
  if (!org) return fail(org.error());
  // When the default code is absent, the organisation with the lowest id is used, so a database
  // that already had its own organisation still gets a worker. Only an empty table is an error.
  if (!*org) {
    org = sql::first<types::Organization>(ctx, h, ordered({}));
    if (!org) return fail(org.error());
    if (!*org) return fail(platform::wrap(sql::ErrNoRows, "find default organization"));
  }
  const std::uint64_t org_id = (*org)->id;

  auto owner = user_by_email(ctx, h, admin_credentials(options).email);
  if (!owner) return fail(owner.error());
  // The same fallback applies to the owner, for instance after the administrator's email setting
  // has changed.
  if (!*owner) {
    owner = sql::first<types::User>(ctx, h, ordered({}));
    if (!owner) return fail(owner.error());
    if (!*owner) return fail(platform::wrap(sql::ErrNoRows, "find default teammate owner"));
  }

  // The public id is computed from the organisation id, so each run looks for the same teammate
  // and a repeat start finds it instead of adding another.
  const std::string public_id = service::deployment::default_assistant_public_id(org_id);
  auto found =
      sql::first<types::DigitalAssistant>(ctx, h, ordered(sql::where("org_id = ? AND public_id = ?", {org_id, public_id})));
  if (!found) return fail(found.error());
  types::DigitalAssistant assistant;
  // An existing teammate is used as it stands, keeping its name, prompt and owner. In the other
  // branch the id comes from the insert, and the deployment below depends on it.
  if (*found) {
    assistant = std::move(**found);
  } else {
    assistant.public_id = public_id;
    assistant.org_id = org_id;
    assistant.owner_id = (*owner)->id;
    assistant.name = std::string(service::deployment::kDefaultAssistantName);
    assistant.description = std::string(service::deployment::kDefaultAssistantDescription);
    assistant.status = "active";
    assistant.system_prompt = std::string(service::deployment::kDefaultAssistantSystemPrompt);
    if (auto st = db::create_digital_assistant(ctx, h, assistant); !st) return fail(st.error());
  }

  // Looked up by organisation and worker number rather than by teammate, so a deployment bound to
  // a different teammate is still found and can be corrected below.
  auto dep = db::get_worker_deployment_by_org_worker_id(ctx, h, org_id, kDefaultWorkerID);
  if (!dep) return fail(dep.error());
  if (!*dep) {
    types::WorkerDeployment d;
    d.org_id = org_id;
    d.digital_assistant_id = assistant.id;
    d.worker_id = kDefaultWorkerID;
    d.deployment_name = service::deployment::deployment_name(org_id, kDefaultWorkerID);
    d.namespace_ = "default";
    d.status = "pending";
    d.workspace_path = "/data/workspace";
    if (auto st = db::create_worker_deployment(ctx, h, d); !st) return fail(st.error());
    core::logs::info_contextf(ctx, "seed: default worker deployment created (org_id={}, worker_id=1)", org_id);
    return {};
  }
  // Handles a teammate that was created anew under another id. If the deployment points to 3 and
  // the teammate is now 7, it is rebound to 7 and its other fields are kept; when the ids agree
  // nothing is written.
  if ((*dep)->digital_assistant_id != assistant.id) {
    (*dep)->digital_assistant_id = assistant.id;
    if (auto st = db::update_worker_deployment(ctx, h, **dep); !st) return fail(st.error());
    core::logs::info_contextf(ctx, "seed: default worker deployment rebound (org_id={}, worker_id=1)", org_id);
  }
  return {};
}

}  // namespace

// Works out the administrator's email and password from the environment and the options. In
// production an unset password stays empty, and the user step turns that into an error when it has
// to create the user.
AdminCredentials admin_credentials(const Options& options) {
  AdminCredentials c;
  c.email = std::string(platform::trim_space(env("MALVOSS_ADMIN_EMAIL")));
  if (c.email.empty()) c.email = std::string(db::kBuiltinAdminEmail);
  // Taken exactly as set, unlike the email, because spaces may be part of a password.
  c.password = env("MALVOSS_ADMIN_PASSWORD");
  // The environment name is trimmed and lowercased before comparison, so " Production " also
  // blocks the development password. Unset counts as not production.
  if (c.password.empty() && platform::to_lower(platform::trim_space(env("MALVOSS_ENV"))) != "production") {
    c.password = options.dev_admin_password;
    // Set only on this fallback path, and it makes the user step log its warning after creating
    // the account.
    c.builtin_password = c.password == kDefaultDevAdminPassword;
  }
  return c;
}

Status seed_account(const Context& ctx, const sql::Db& h, const Options& options) {
  // The order matters: the membership needs the organisation and the user, and the deployment
  // needs an organisation and an owner. The first failure stops the rest. Since each step checks
  // for existing rows itself, a later run passes over what was already created and continues from
  // there.
  if (auto st = seed_default_organization(ctx, h); !st) return st;
  if (auto st = seed_default_user(ctx, h, options); !st) return st;
  if (auto st = seed_default_user_org(ctx, h, options); !st) return st;
  return seed_default_worker_deployment(ctx, h, options);
}

}  // namespace malvoss::cmd::seed::detail
