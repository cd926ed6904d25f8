/*
 * Serves conversation sessions to callers: it creates, reads, changes, lists and deletes them, and
 * turns stored messages and live run events into their public form. Work on a single existing
 * session starts by loading it, matching its organisation and then applying the owner or
 * shared-project rule; reading messages has a variant that also admits workers. Creating and
 * listing take the organisation and user from the caller instead. Message views project stored
 * chunks into events, skip those that do not project, and can fill in the artifact versions
 * current at that moment. The service object holds the database handle and collaborators that the
 * factory function gives it.
 */
#include "service/conversation/session_service.hpp"

#include <unordered_set>

#include "adapter/permission/service.hpp"
#include "api/auth/identity.hpp"
#include "core/logs/logs.hpp"
#include "core/snowflake/snowflake.hpp"
#include "infra/db/digital_assistant_dao.hpp"
#include "infra/db/project_dao.hpp"
#include "infra/db/project_file_dao.hpp"
#include "infra/db/run_dispatch_dao.hpp"
#include "infra/db/session_dao.hpp"
#include "infra/db/worker_deployment_dao.hpp"
#include "messaging/subjects.hpp"
#include "platform/async/select.hpp"
#include "platform/text/strconv.hpp"
#include "platform/text/text.hpp"
#include "service/deployment/resolution.hpp"
#include "service/teammate/access.hpp"

namespace malvoss::service::conversation {

namespace db = infra::db;
namespace perm = adapter::permission;
using platform::fail;

namespace {

// Page size for the query when the request has no positive limit, and also when it sets list_all.
constexpr std::int64_t kDefaultListLimit = 150;
// Eight attempts with a wait only between them come to at most 7 x 50 = 350 ms of waiting for one
// artifact.
constexpr int kArtifactVersionAttempts = 8;
constexpr auto kArtifactVersionRetry = std::chrono::milliseconds(50);
// Together with the message id as text, this identifies the dispatch task that belongs to a
// message.
constexpr std::string_view kSourceTypeSessionMessage = "session_message";
// Key in the metadata's extra map under which the reply ids are stored as a JSON list of strings.
constexpr std::string_view kReplyToMessageIDsKey = "reply_to_message_ids";

// Steps shared by both access rules: an authenticated caller with an organisation, the session,
// and the same organisation.
Result<SessionAccess> load_session_in_org(const Context& ctx, const platform::sql::Db& handle,
                                          std::string_view public_id) {
  auto caller = perm::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  // The lookup is not given the caller's organisation, so the comparison below is what keeps
  // organisations apart. It also means that a session of another organisation gives a permission
  // error and not "not found".
  auto s = db::get_session_by_public_id(ctx, handle, db::unscoped, public_id);
  if (!s) return fail(s.error());
  // The lookup has two layers: an error means the query failed, while a success holding nothing
  // means there is no such session.
  if (!*s) return fail(perm::ErrSessionNotFound);
  if ((*s)->org_id != caller->org_id) return fail(perm::ErrPermissionDenied);
  return SessionAccess{std::move(**s), *caller};
}

// A missing project id and a stored 0 both count as no project. A task session in project 7 is
// shared, while the same session without a project stays with its owner.
bool shared_in_org(const types::Session& s) {
  return (s.type == kSessionTypeTask || s.type == kSessionTypeProject) && s.project_id.value_or(0) != 0;
}

// Zero is refused along with text that does not parse, so a value returned from here can be used
// as an id without another check.
std::optional<std::uint64_t> parse_decimal_id(std::string_view text) {
  auto n = platform::parse_uint(text, 10);
  if (!n || *n == 0) return std::nullopt;
  return *n;
}

}  // namespace

// ---- Access ----

Result<SessionAccess> SessionServiceImpl::get_session_for_caller(const Context& ctx,
                                                                 std::string_view public_id) const {
  // In the member functions a plain db is the database member, while db:: is the infra::db
  // namespace, because name lookup before :: ignores variables.
  auto access = load_session_in_org(ctx, db, public_id);
  if (!access) return access;
  // Sharing is tested before ownership, so within the organisation a user other than the owner
  // passes for a shared session and is refused for a private one.
  if (shared_in_org(access->session)) return access;
  if (access->caller.uin != access->session.uin) return fail(perm::ErrPermissionDenied);
  return access;
}

// Gives the session to someone who wants to read its messages. Users are judged as in
// get_session_for_caller, but a worker is judged only by its project binding and never reaches the
// sharing rule. A worker whose teammate is not bound to the project is refused even when the
// session is shared.
Result<types::Session> SessionServiceImpl::get_session_messages_for_caller(const Context& ctx,
                                                                           std::string_view public_id) const {
  auto access = load_session_in_org(ctx, db, public_id);
  if (!access) return fail(access.error());
  const types::Caller& caller = access->caller;
  types::Session& s = access->session;
  if (caller.kind == types::kCallerKindWorker) {
    const std::uint64_t project_id = s.project_id.value_or(0);
    // Without a worker id or a project there is no binding to look for, so the request ends before
    // any further query.
    if (caller.worker_id == 0 || project_id == 0) return fail(perm::ErrPermissionDenied);
    // Worker ids are numbered per organisation: the worker is judged by its deployment's teammate.
    auto pc = perm::from_type_caller(ctx, db, caller);
    if (!pc) return fail(pc.error());
    // An assistant id of 0 means that no teammate was found for the worker, and it must not go
    // into the binding query as if it were one.
    if (pc->assistant_id == 0) return fail(perm::ErrPermissionDenied);
    auto bound = db::is_project_assistant_bound(ctx, db, s.org_id, project_id, pc->assistant_id);
    // A failed query is passed on as its own error, so that it is not taken for a refusal.
    if (!bound) return fail(bound.error());
    if (!*bound) return fail(perm::ErrPermissionDenied);
    // The name s is a reference into the local access, which a plain return would copy, hence the
    // explicit move.
    return std::move(s);
  }
  if (shared_in_org(s)) return std::move(s);
  if (caller.uin != s.uin) return fail(perm::ErrPermissionDenied);
  return std::move(s);
}

// ---- Session operations ----

Result<Session> SessionServiceImpl::create_session(const Context& ctx, const CreateSessionRequest& req) const {
  // The checks all come before the insert, so a request that fails one of them leaves no session
  // row behind.
  if (req.type.empty()) return fail(ErrSessionTypeRequired);
  auto caller = api::auth::from_context(ctx).caller;
  if (!caller || caller->uin == 0 || caller->org_id == 0) return fail(perm::ErrCallerOrgRequired);
  const std::uint64_t org = caller->org_id;

  // A caller may choose the public id. Chosen and generated ids both go through the existence
  // check that follows.
  std::string public_id = req.session_id.empty() ? "sess_" + core::snowflake::generate_id_base58() : req.session_id;
  auto exists = db::public_id_exists(ctx, db, db::unscoped, public_id, 0);
  if (!exists) return fail(exists.error());
  if (*exists) return fail(ErrSessionPublicIDExists);

  auto assistant_id = resolve_assistant_by_public_id(ctx, db, org, req.assistant_id);
  if (!assistant_id) return fail(assistant_id.error());
  // An id of 0 skips the access check, but is still handed to the worker resolution below together
  // with the inferrer.
  if (*assistant_id != 0) {
    auto a = db::get_digital_assistant_by_id(ctx, db, db::unscoped, *assistant_id);
    if (!a) return fail(a.error());
    if (!*a) return fail(teammate::ErrDigitalAssistantNotFound);
    // The role itself is not used; the call matters for its error when the caller may not use this
    // assistant.
    auto role = teammate::DigitalAssistantAccessManager(db).require(ctx, org, caller->uin, &**a,
                                                                     teammate::kActionAssistantUse);
    if (!role) return fail(role.error());
  }
  // Only checked: a session is never created for a teammate that cannot run.
  auto worker = deployment::resolve_runtime_worker(ctx, db, org, *assistant_id, inferrer.get());
  if (!worker) return fail(worker.error());

  types::Session s;
  s.public_id = std::move(public_id);
  s.type = req.type;
  // The owner and the organisation come from the caller's identity and not from the request.
  s.uin = caller->uin;
  s.org_id = org;
  s.status = std::string(kSessionStatusActive);
  s.title = req.title;
  s.message_count = 0;
  s.expired_at = req.expired_at;
  if (req.metadata) s.metadata = *req.metadata;
  auto st = db::create_session(ctx, db, s);
  if (!st) return fail(st.error());
  return project::convert_to_contract_session(s);
}

// Adds a runtime status to the stored session, looked up by the internal id for the current time.
// The create, update and list methods do not make this lookup.
Result<Session> SessionServiceImpl::get_session(const Context& ctx, std::string_view session_id) const {
  if (session_id.empty()) return fail(ErrSessionIDRequired);
  auto access = get_session_for_caller(ctx, session_id);
  if (!access) return fail(access.error());
  Session out = project::convert_to_contract_session(access->session);
  out.runtime_status = project::lookup_session_runtime_status(ctx, db, access->session.id, now_clock().now());
  return out;
}

Result<Session> SessionServiceImpl::update_session(const Context& ctx, std::string_view session_id,
                                                   const UpdateSessionRequest& req) const {
  auto access = get_session_for_caller(ctx, session_id);
  if (!access) return fail(access.error());
  types::Session& s = access->session;
  // An empty title is treated like an absent one, so it neither clears the title nor marks it as
  // set by hand.
  if (req.title && !req.title->empty()) {
    s.title = *req.title;
    s.title_manually_set = true;
  }
  // Metadata that is sent replaces the stored metadata as a whole, without merging, so the caller
  // has to send the entries it wants to keep.
  if (req.metadata) s.metadata = *req.metadata;
  if (req.expired_at) s.expired_at = req.expired_at;
  // Stamped on each update, even when the request changes no other field.
  s.updated_at = now_clock().now();
  auto st = db::update_session(ctx, db, s);
  if (!st) return fail(st.error());
  return project::convert_to_contract_session(s);
}

// The access check also supplies the internal id that the deletion needs, as the caller knows only
// the public one.
Status SessionServiceImpl::delete_session(const Context& ctx, std::string_view session_id) const {
  auto access = get_session_for_caller(ctx, session_id);
  if (!access) return fail(access.error());
  return db::delete_session(ctx, db, db::unscoped, access->session.id);
}

Result<SessionList> SessionServiceImpl::list_sessions(const Context& ctx, const ListSessionsRequest& req) const {
  auto caller = perm::must_caller_org(ctx);
  if (!caller) return fail(caller.error());
  types::PageQuery q;
  // The query gets cleaned-up values: an offset of -5 with a limit of 0 is run as offset 0 and
  // limit 150.
  q.offset = req.offset < 0 ? 0 : req.offset;
  q.limit = (req.limit <= 0 || req.list_all) ? kDefaultListLimit : req.limit;
  if (!req.type.empty()) q.add_exact_filter("type", {req.type});
  if (!req.status.empty()) q.add_exact_filter("status", {req.status});
  if (!req.keyword.empty()) q.add_filter("keyword", {req.keyword});
  if (!req.assistant_id.empty()) {
    auto id = resolve_assistant_by_public_id(ctx, db, caller->org_id, req.assistant_id);
    if (!id) return fail(id.error());
    // An id of 0 adds no filter, so the list is then not narrowed by assistant.
    if (*id != 0) q.add_filter("assistant_id", {std::to_string(*id)});
  }
  auto page = db::list_sessions(ctx, db, caller->org_id, caller->uin, q);
  if (!page) return fail(page.error());
  SessionList out;
  out.total = page->total;
  // Offset and limit are echoed as they were requested, not as they were used in the query.
  out.offset = req.offset;
  out.limit = req.limit;
  out.items.reserve(page->rows.size());
  for (const auto& s : page->rows) out.items.push_back(project::convert_to_contract_session(s));
  return out;
}

// Stores its arguments as given, without checking for null. The inferrer, for one, is later handed
// on as a raw pointer, which is null if none was supplied.
std::shared_ptr<SessionServiceImpl> new_session_service(
    platform::sql::Db db, std::shared_ptr<const perm::PermissionService> perm_service,
    std::shared_ptr<infra::mq::EventBus> eventbus, std::shared_ptr<const deployment::AssistantInferrer> inferrer,
    std::shared_ptr<const project::ProjectRepositoryClient> gitea_client,
    std::shared_ptr<const config::GiteaConfig> gitea_cfg, std::string env,
    std::shared_ptr<modelrouter::Invoker> model_invoker,
    std::shared_ptr<const adapter::account::UserRepository> user_repo,
    std::shared_ptr<const adapter::account::OrgRepository> org_repo, bool dispatch_enabled) {
  auto s = std::make_shared<SessionServiceImpl>();
  s->db = std::move(db);
  s->perm = std::move(perm_service);
  s->eventbus = std::move(eventbus);
  s->inferrer = std::move(inferrer);
  s->gitea_client = std::move(gitea_client);
  s->gitea_cfg = std::move(gitea_cfg);
  s->env = std::move(env);
  s->model_invoker = std::move(model_invoker);
  s->user_repo = std::move(user_repo);
  s->org_repo = std::move(org_repo);
  s->dispatch_enabled = dispatch_enabled;
  return s;
}

// ---- Message views ----

namespace {

// Common base of both public message views. With with_chunks false the chunk list stays empty, for
// the caller to fill in its own way.
SessionMessage convert_row(const types::SessionMessage& m, std::string_view session_public_id,
                           std::string_view assistant_public_id, bool with_chunks) {
  SessionMessage out;
  out.id = std::to_string(m.id);
  out.session_id = std::string(session_public_id);
  out.role = m.role;
  out.content = m.content;
  out.error_msg = m.error_msg;
  out.message_type = m.message_type;
  out.timestamp = m.timestamp;
  out.sequence = m.sequence;
  out.created_at = m.created_at;
  out.sender_uin = m.sender_uin;
  out.sender_name = m.sender_name;
  out.run_id = m.run_id;
  out.assistant_id = std::string(assistant_public_id);
  out.chunks.reserve(m.chunks.size());
  // Both arms of the conditional must have the same type, so each is written as a span. The empty
  // span makes the loop do nothing, and neither arm copies a chunk.
  for (const auto& c : with_chunks ? std::span<const types::MessageChunk>(m.chunks)
                                   : std::span<const types::MessageChunk>()) {
    if (auto ev = project_run_event_record(session_public_id, c)) {
      out.chunks.push_back(std::move(*ev));
    } else {
      // A chunk that cannot be projected costs only itself: it is logged and the rest of the
      // message is still returned.
      core::logs::warnf(
          "skipping unknown or invalid session message chunk: public_id={} message_id={} type={} seq={}",
          session_public_id, m.id, c.type, c.seq);
    }
  }
  out.artifacts.assign(m.artifacts.begin(), m.artifacts.end());
  out.attachments.assign(m.attachments.begin(), m.attachments.end());
  if (!m.metadata.extra.empty()) out.metadata = m.metadata;
  out.usage = m.usage;
  // The stored total is ignored and worked out again, so 10 input and 5 output tokens give 15 even
  // if 0 was stored. Cache tokens are not added.
  out.usage.total_tokens = m.usage.input_tokens + m.usage.output_tokens;
  return out;
}

}  // namespace

// This view makes no database lookup, so artifacts keep the version numbers already present in the
// message.
SessionMessage convert_to_contract_session_message(const types::SessionMessage& m, std::string_view session_public_id,
                                                   std::string_view assistant_public_id) {
  return convert_row(m, session_public_id, assistant_public_id, true);
}

// Returns 0 when no version could be found. A missing row is tried again, because it may appear
// shortly after, whereas a failed query is logged and ends the search at once.
std::int64_t SessionServiceImpl::lookup_artifact_version(const Context& ctx, std::uint64_t org_id,
                                                         std::string_view artifact_id) const {
  for (int attempt = 0; attempt < kArtifactVersionAttempts; ++attempt) {
    // The first attempt runs without delay. If the wait is cut short, for example by a cancelled
    // context, the lookup gives up with 0.
    if (attempt > 0 && !platform::sleep_for(ctx, now_clock(), kArtifactVersionRetry)) return 0;
    auto file = db::get_project_file_by_file_public_id(ctx, db, org_id, artifact_id);
    if (!file) {
      core::logs::warn_contextf(ctx, "resolve artifact version: artifact_id={} err={}", artifact_id,
                                file.error().message());
      return 0;
    }
    if (*file) return (*file)->version_no;
  }
  return 0;
}

// Takes the event by value because it writes the version into it before projecting, which leaves
// the caller's event unchanged.
std::optional<SessionEvent> SessionServiceImpl::project_session_run_event(const Context& ctx, std::uint64_t org_id,
                                                                          messaging::RunEventEnvelope event) const {
  auto& artifact = event.body.payload.artifact;
  // An artifact event that lacks its artifact passes through untouched, and project_run_event then
  // drops it.
  if (event.body.event == messaging::kArtifactDeclared && artifact) {
    // Overwrites whatever version the event carried, with 0 if the lookup finds nothing.
    artifact->version_no = lookup_artifact_version(ctx, org_id, artifact->artifact_id);
  }
  return project_run_event(event);
}

// Builds the full view in steps: the plain row, the state of its dispatch task, then chunks and
// artifacts with looked-up versions. Lookups run one after another, so each artifact without a
// file row can add its full retry time.
SessionMessage SessionServiceImpl::convert_to_contract_session_message(const Context& ctx, std::uint64_t org_id,
                                                                       const types::SessionMessage& m,
                                                                       std::string_view session_public_id) const {
  // The chunks are rebuilt below with current artifact versions.
  SessionMessage out =
      convert_row(m, session_public_id, assistant_id_to_public_id(ctx, &db, m.assistant_id), false);

  // The dispatch fields are an extra. If the task is missing or cannot be loaded, they keep their
  // defaults and the message is still returned.
  auto task = db::get_reliable_task_by_source(ctx, db, kSourceTypeSessionMessage, std::to_string(m.id));
  if (!task) {
    core::logs::warn_contextf(ctx, "load reliable task for message {}: {}", m.id, task.error().message());
  } else if (*task) {
    out.dispatch_state = (*task)->status;
    out.queue_deadline_at = (*task)->deadline_at;
    out.last_dispatch_error = (*task)->last_error;
  }

  for (const auto& c : m.chunks) {
    // The stored chunk is first turned back into a run event so that it can take the same path as
    // a live one, where the artifact version is set before projection.
    auto ev = run_event_from_record(session_public_id, c);
    if (!ev) {
      core::logs::warn_contextf(
          ctx, "skipping unknown or invalid session message chunk: public_id={} message_id={} type={} seq={}",
          session_public_id, m.id, c.type, c.seq);
      continue;
    }
    // An event that was rebuilt but does not project is left out without a log line, unlike the
    // failure above.
    if (auto pub = project_session_run_event(ctx, org_id, std::move(*ev))) out.chunks.push_back(std::move(*pub));
  }
  for (auto& a : out.artifacts) a.version_no = lookup_artifact_version(ctx, org_id, a.artifact_id);
  return out;
}

// ---- Reply ids and public-id look-ups ----

std::optional<std::uint64_t> message_id_from_request_id(std::string_view request_id) {
  // Reads the id out of a request id of the form req_ and a decimal number: " req_42 " gives 42,
  // while "42" and "req_0" give nothing.
  const std::string_view t = platform::trim_space(request_id);
  if (!t.starts_with("req_")) return std::nullopt;
  return parse_decimal_id(t.substr(4));
}

// Keeps valid ids in the order they first appear and skips the rest without an error: "7", " 3 ",
// "7" and "x" give 7 and 3.
std::vector<std::uint64_t> reply_message_ids(std::span<const std::string> raw, std::string_view fallback_request_id) {
  std::vector<std::uint64_t> out;
  std::unordered_set<std::uint64_t> seen;
  for (const auto& r : raw) {
    auto id = parse_decimal_id(platform::trim_space(r));
    // The insert reports false for an id already seen, which is how duplicates are dropped without
    // disturbing the order.
    if (id && seen.insert(*id).second) out.push_back(*id);
  }
  // The request id counts only when the list gave nothing at all: "x" alone with "req_42" gives
  // 42, but "7" with "req_42" gives just 7.
  if (out.empty()) {
    if (auto id = message_id_from_request_id(fallback_request_id)) out.push_back(*id);
  }
  return out;
}

std::vector<std::string> normalized_reply_id_strings(std::span<const std::string> raw) {
  std::vector<std::string> out;
  // The empty fallback lacks the req_ prefix and so never adds an id; the result comes from raw
  // alone.
  for (auto id : reply_message_ids(raw, "")) out.push_back(std::to_string(id));
  return out;
}

// Leaves the metadata untouched when no id is valid or the encoding fails, so an existing entry is
// then kept.
void attach_reply_to_message_ids(types::ObjectMetadata& metadata, std::span<const std::string> raw) {
  auto ids = normalized_reply_id_strings(raw);
  if (ids.empty()) return;
  auto text = json::encode(ids);
  if (!text) return;
  // The value is JSON text already, such as ["7","3"], and is wrapped as raw JSON. It replaces an
  // earlier entry under the same key.
  metadata.extra[std::string(kReplyToMessageIDsKey)] = json::RawJson{std::move(*text)};
}

// Gives an empty string for a null handle, a zero id, a failed query and a missing row alike, so a
// message can still be shown without its assistant. Callers cannot tell these cases apart.
std::string assistant_id_to_public_id(const Context& ctx, const platform::sql::Db* handle,
                                      std::uint64_t assistant_id) {
  if (!handle || assistant_id == 0) return "";
  auto a = db::get_digital_assistant_by_id(ctx, *handle, db::unscoped, assistant_id);
  if (!a || !*a) return "";
  return (*a)->public_id;
}

// Worker ids are only unique within an organisation, so both numbers are needed to find the
// deployment. Failures give an empty string, as for assistants.
std::string worker_id_to_public_id(const Context& ctx, const platform::sql::Db* handle, std::uint64_t org_id,
                                   std::uint64_t worker_id) {
  if (!handle || org_id == 0 || worker_id == 0) return "";
  auto d = db::get_worker_deployment_by_org_worker_id(ctx, *handle, org_id, worker_id);
  if (!d || !*d) return "";
  return (*d)->public_id;
}

// Callers here must handle two outcomes besides a real id: an error, which they return, and 0,
// which they treat as no particular assistant.
Result<std::uint64_t> resolve_assistant_by_public_id(const Context& ctx, const platform::sql::Db& handle,
                                                     std::uint64_t org_id, std::string_view public_id) {
  return deployment::resolve_assistant_by_public_id(ctx, handle, org_id, public_id);
}

}  // namespace malvoss::service::conversation
