// The run command of a posted message: everything the answering teammate's worker needs, read
// through the posting transaction, wrapped in a "worker.command" envelope for its run lane.
#include <map>
#include <set>
#include <string>
#include <utility>

#include "adapter/account/org.hpp"
#include "adapter/account/user.hpp"
#include "api/auth/identity.hpp"
#include "core/logs/logs.hpp"
#include "infra/db/digital_assistant_dao.hpp"
#include "infra/db/llm_model_dao.hpp"
#include "infra/db/project_dao.hpp"
#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/db/session_dao.hpp"
#include "infra/db/task_dao.hpp"
#include "infra/db/user_dao.hpp"
#include "infra/db/worker_deployment_dao.hpp"
#include "llm/llm.hpp"
#include "llm/manager_db.hpp"
#include "messaging/subjects.hpp"
#include "platform/sql/errors.hpp"
#include "platform/text/text.hpp"
#include "service/conversation/run_command_parts.hpp"
#include "skill/chip.hpp"

namespace malvoss::service::conversation {

namespace db = infra::db;
using platform::trim_space;

// ---- ProjectLookups ----

const Result<std::optional<types::Project>>& ProjectLookups::project() {
  // The optional holds the whole Result, so a failed read is kept too: a later caller gets the
  // same error without a second query. The reference points into this object and must not outlive
  // it.
  if (!project_) project_.emplace(db::get_project_by_id(ctx_, p_.db, db::unscoped, project_id_));
  return *project_;
}

const Result<std::optional<types::Resource>>& ProjectLookups::resource() {
  // Two levels must be told apart by callers: a failed Result is a read error, while a good Result
  // around an empty optional means that the project has no resource row.
  if (!resource_)
    resource_.emplace(db::get_resource_by_biz_id(ctx_, p_.db, org_id_, types::kResourceTypeProject, project_id_));
  return *resource_;
}

// Asks resource() first and stores one of three outcomes: a copy of its error, an empty list when
// the row is missing, or the result of listing the bindings by the row's id. A call on its own can
// therefore cost two queries.
const Result<std::vector<types::ResourceBinding>>& ProjectLookups::bindings() {
  if (!bindings_) {
    const auto& r = resource();
    if (!r) {
      bindings_.emplace(platform::fail(r.error()));
    } else if (!*r) {
      bindings_.emplace(std::vector<types::ResourceBinding>{});
    } else {
      bindings_.emplace(db::list_resource_bindings_by_resource_id(ctx_, p_.db, db::unscoped, (*r)->id));
    }
  }
  return *bindings_;
}

// ---- Parts ----

std::vector<std::string> filter_empty_strings(std::span<const std::string> texts) {
  // The trimmed piece is copied into a string of its own. For example, {"  You are Nova.  ", " "}
  // gives {"You are Nova."}.
  std::vector<std::string> out;
  for (const auto& t : texts)
    if (auto v = trim_space(t); !v.empty()) out.emplace_back(v);
  return out;
}

// Returns no error, so a missing teammate does not stop the build. A closed database or id 0 gives
// a blank target, an unreadable row gives one holding just the id, and a found row gives the full
// identity with its prompt. The found flag tells the caller whether the public id came from a row.
ExecutionTargetResult build_execution_target(const MessagePoster& p, const Context& ctx,
                                             const types::Session* session, std::uint64_t assistant_id,
                                             const types::SessionMessage* message) {
  ExecutionTargetResult out;
  if (!p.db.is_open() || assistant_id == 0) return out;
  auto found = db::get_digital_assistant_by_id(ctx, p.db, db::unscoped, assistant_id);
  // A read error and a missing row take the same path and differ only in the logged reason. For id
  // 42 the target carries 42 and the public id "42", and found stays false.
  if (!found || !*found) {
    core::logs::warn_contextf(ctx, "buildExecutionTarget: assistant {} not found, fallback to default identity: {}",
                              assistant_id, found ? platform::sql::ErrNoRows.message() : found.error().message());
    out.target.assistant_id = assistant_id;
    out.target.assistant_public_id = std::to_string(assistant_id);
    return out;
  }
  const types::DigitalAssistant& a = **found;
  out.found = true;
  auto& t = out.target;
  t.assistant_id = a.id;
  t.assistant_public_id = a.public_id;
  t.assistant_name = a.name;
  t.assistant_desc = a.description;
  t.system_prompt = a.system_prompt;
  // Without a message there is no query text for the evolution context, so the stored prompt goes
  // out as it is, untrimmed.
  if (!message) return out;
  auto evo = build_assistant_evolution_context(p, ctx, a.id, skill::display_text(message->content));
  // The query is the display text of the message, not its stored markup. A failure here costs only
  // the extension; the identity and stored prompt set above are still returned.
  if (!evo) {
    core::logs::warn_contextf(ctx, "buildExecutionTarget: assistant {} evolution context skipped: {}", assistant_id,
                              evo.error().message());
    return out;
  }
  // An empty extension leaves the stored prompt untouched and writes no prompt trace.
  if (evo->prompt_extension.empty()) return out;
  // Filtering before joining keeps the separator between two real texts only: a blank stored
  // prompt yields the extension alone, without leading empty lines.
  const std::string parts[] = {a.system_prompt, evo->prompt_extension};
  std::string joined;
  for (const auto& part : filter_empty_strings(parts)) {
    if (!joined.empty()) joined += "\n\n";
    joined += part;
  }
  t.system_prompt = std::string(trim_space(joined));
  // Must follow the assignment above, because the trace has to describe the very prompt that goes
  // to the worker.
  write_assistant_prompt_trace(p, ctx, session, message, assistant_id, t.system_prompt, *evo);
  return out;
}

// Gathers what it can and returns it at the first failed step: no project gives an empty context,
// and a failed resource or binding read gives name, description and objective without members.
// Within build_worker_task a missing project has already ended the build in resolve_workspace_ids,
// which looks at the same cached row.
messaging::ProjectContext build_project_context(const MessagePoster& p, const Context& ctx,
                                                const types::Session* session, std::uint64_t assistant_id,
                                                ProjectLookups& lookups) {
  messaging::ProjectContext out;
  if (!session || !session->project_id || *session->project_id == 0 || !p.db.is_open()) return out;
  const std::uint64_t project_id = *session->project_id;
  const auto& project = lookups.project();
  if (!project || !*project) {
    core::logs::warn_contextf(ctx, "buildProjectContext: project {} not found: {}", project_id,
                              project ? platform::sql::ErrNoRows.message() : project.error().message());
    return out;
  }
  out.name = (*project)->name;
  out.description = (*project)->description;
  out.objective = (*project)->objective;

  const auto& resource = lookups.resource();
  if (!resource) {
    core::logs::warn_contextf(ctx, "buildProjectContext: get project resource failed: {}", resource.error().message());
    return out;
  }
  if (!*resource) return out;
  const auto& bindings = lookups.bindings();
  if (!bindings) {
    core::logs::warn_contextf(ctx, "buildProjectContext: list bindings failed: {}", bindings.error().message());
    return out;
  }

  // A failed lookup becomes 0. Since members with id 0 are skipped below, no member is then marked
  // as the default.
  auto default_id = db::get_default_assistant_id_by_org(ctx, p.db, lookups.org_id());
  const std::uint64_t default_assistant = default_id ? *default_id : 0;

  // Distinct ids are collected first, in binding order, so that the names can be read in batches
  // instead of once per binding.
  std::vector<std::uint64_t> uins;
  std::vector<std::uint64_t> assistant_ids;
  {
    std::set<std::uint64_t> seen_uins, seen_assistants;
    for (const auto& b : *bindings) {
      if (b.uin && *b.uin != 0 && seen_uins.insert(*b.uin).second) uins.push_back(*b.uin);
      if (b.assistant_id && *b.assistant_id != 0 && seen_assistants.insert(*b.assistant_id).second)
        assistant_ids.push_back(*b.assistant_id);
    }
  }

  std::map<std::uint64_t, std::string> user_names;
  if (!uins.empty()) {
    // The repository takes precedence when it is set, and the user table is read only without one.
    // If the chosen read fails, the map stays empty and the names can still come from the
    // organisation below.
    if (p.user_repo) {
      if (auto users = p.user_repo->get_users_by_uins(ctx, uins))
        for (auto& [uin, info] : *users) user_names[uin] = std::move(info.name);
    } else if (auto users = db::get_users_by_uins(ctx, p.db, db::unscoped, uins)) {
      for (auto& [uin, user] : *users) user_names[uin] = std::move(user.name);
    }
    // The member name within the organisation overrides the account name, but a blank or
    // unreadable one leaves the account name in place.
    for (auto uin : uins) {
      if (auto member = p.org_member_name(ctx, uin); member && !trim_space(*member).empty()) user_names[uin] = *member;
    }
  }
  std::map<std::uint64_t, std::string> assistant_names;
  if (!assistant_ids.empty()) {
    if (auto found = db::get_assistants_by_ids(ctx, p.db, db::unscoped, assistant_ids))
      for (auto& a : *found) assistant_names[a.id] = std::move(a.name);
  }

  // Emits one entry per usable binding, in the order of the bindings. A name that was not found
  // stays empty and does not drop the member.
  for (const auto& b : *bindings) {
    messaging::MemberBrief m;
    // The teammate id is tested first, so a binding that carries both ids counts as a teammate.
    if (b.assistant_id && *b.assistant_id != 0) {
      const std::uint64_t id = *b.assistant_id;
      m.member_id = id;
      m.member_type = "assistant";
      m.member_role = b.role;
      if (auto it = assistant_names.find(id); it != assistant_names.end()) m.name = it->second;
      m.is_default = id == default_assistant;
      m.is_current_exec = id == assistant_id;
    } else if (b.uin && *b.uin != 0) {
      const std::uint64_t uin = *b.uin;
      m.member_id = uin;
      m.member_type = "user";
      m.member_role = b.role;
      if (auto it = user_names.find(uin); it != user_names.end()) m.name = it->second;
      // Compares with the owner of the session, not with the sender of the posted message: when
      // bob writes in alice's session, alice is still the current user.
      m.is_current_user = uin == session->uin;
    } else {
      // A binding with neither id, or with zeros only, names no member.
      continue;
    }
    out.members.push_back(std::move(m));
  }
  return out;
}

messaging::ModelOptions model_options_of(const types::LLMModel& m) {
  messaging::ModelOptions o;
  o.model_id = m.id;
  o.provider = m.provider;
  o.model = m.model_name;
  o.base_url = m.base_url;
  o.base_url_has_v1 = m.base_url_has_v1;
  o.api_key = m.api_key_encrypted;
  o.temperature = m.temperature;
  o.max_tokens = m.max_tokens;
  // Only a JSON boolean counts; the text "true" does not.
  if (auto it = m.config.find("vision"); it != m.config.end()) o.vision = trim_space(it->second.text) == "true";
  // Sampling values come from the same config map. The two limits are set only when the config has
  // a limit entry; otherwise they keep their defaults.
  const auto sampling = types::sampling_params_from_config(m.config);
  o.top_p = sampling.top_p;
  o.frequency_penalty = sampling.frequency_penalty;
  o.presence_penalty = sampling.presence_penalty;
  if (sampling.limit) {
    o.context_limit = sampling.limit->context;
    o.output_limit = sampling.limit->output;
  }
  return o;
}

// Only a missing default model leads to the fallback on any active model. A read error in either
// step ends the build.
Result<messaging::ModelOptions> resolve_worker_task_model(const MessagePoster& p, const Context& ctx,
                                                          std::uint64_t org_id) {
  if (!p.db.is_open()) return platform::fail("database is required to resolve worker task llm model");
  auto model = llm::resolve_default_llm_model(ctx, p.db, org_id);
  if (!model) return platform::fail(platform::wrap(model.error(), "get default llm model"));
  if (!*model) {
    model = db::get_any_active_llm_model(ctx, p.db, org_id);
    if (!model) return platform::fail(platform::wrap(model.error(), "get any active llm model"));
    if (!*model) return platform::fail("default llm model not found");
  }
  const types::LLMModel& m = **model;
  // The check covers the one model chosen above. An incomplete default is reported as an error and
  // does not lead to a try with another model. Whitespace counts as empty, so a key of " " is
  // refused.
  if (trim_space(m.provider).empty() || trim_space(m.model_name).empty() || trim_space(m.api_key_encrypted).empty())
    return platform::fail("default llm model config is incomplete");
  return model_options_of(m);
}

// Keeps count and order. Only the role is trimmed, and its case is left alone: " Main " becomes
// "Main".
std::vector<messaging::Attachment> convert_message_to_messaging_attachments(
    std::span<const types::MessageAttachment> attachments) {
  std::vector<messaging::Attachment> out;
  out.reserve(attachments.size());
  for (const auto& a : attachments) {
    messaging::Attachment m;
    m.id = a.file_upload_id;
    m.name = a.name;
    m.mime_type = a.mime_type;
    m.url = a.public_url;
    m.attachment_role = std::string(trim_space(a.attachment_role));
    out.push_back(std::move(m));
  }
  return out;
}

// An absent or zero id leaves its public id empty, which is a valid result. An id that is set but
// has no row fails the build, unlike the soft handling in build_project_context.
Result<WorkspaceIDs> resolve_workspace_ids(const MessagePoster& p, const Context& ctx, const types::Session& session,
                                           ProjectLookups& lookups) {
  WorkspaceIDs out;
  if (session.project_id && *session.project_id != 0) {
    const auto& project = lookups.project();
    if (!project) return platform::fail(platform::wrap(project.error(), "resolve session project"));
    if (!*project) return platform::fail(platform::wrap(platform::sql::ErrNoRows, "resolve session project"));
    out.project_public_id = (*project)->public_id;
  }
  if (session.task_id && *session.task_id != 0) {
    auto task = db::get_task_by_id(ctx, p.db, lookups.org_id(), *session.task_id);
    if (!task) return platform::fail(platform::wrap(task.error(), "resolve session task"));
    if (!*task) return platform::fail(platform::wrap(platform::sql::ErrNoRows, "resolve session task"));
    out.task_public_id = (*task)->public_id;
  }
  return out;
}

// ---- The run command ----

namespace {

// The window of the conversation since the answering teammate last spoke here, without the posted
// message; only task and project sessions have one.
std::vector<messaging::ChatMessage> history_window(const MessagePoster& p, const Context& ctx,
                                                   const types::Session& session,
                                                   const types::SessionMessage& message, std::uint64_t assistant_id) {
  // Both reads are soft: an error is logged and gives an empty window, so the posted message can
  // still be sent without its history.
  std::vector<messaging::ChatMessage> out;
  if (session.type != types::kSessionTypeTask && session.type != types::kSessionTypeProject) return out;
  auto last = db::get_last_assistant_message_created_at(ctx, p.db, session.id, assistant_id);
  if (!last) {
    core::logs::warn_contextf(ctx, "buildWorkerTask: get last assistant message time: {}", last.error().message());
    return out;
  }
  // A teammate that has not answered in this session yet gets no earlier messages, however many
  // others have written.
  if (!*last) return out;
  auto rows = db::get_session_window_messages(ctx, p.db, session.id, **last);
  if (!rows) {
    core::logs::warn_contextf(ctx, "buildWorkerTask: get session messages in range: {}", rows.error().message());
    return out;
  }
  // Seeding the set with the posted id drops that row if the window read returns it;
  // build_worker_task appends the message itself, and it would otherwise appear twice. The set
  // also drops any other repeated id.
  std::set<std::uint64_t> taken{message.id};
  // The extra place is for the posted message that the caller appends.
  out.reserve(rows->size() + 1);
  for (auto& m : *rows) {
    if (!taken.insert(m.id).second) continue;
    messaging::ChatMessage c;
    c.message_id = std::to_string(m.id);
    c.role = std::move(m.role);
    c.content = std::move(m.content);
    // A message without a sending user, such as a teammate's answer, gets sender 0.
    c.sender_user_id = m.sender_uin.value_or(0);
    c.sender_name = std::move(m.sender_name);
    out.push_back(std::move(c));
  }
  return out;
}

// A failed read and a missing deployment both give an empty text without a log line. The route
// still carries the numeric worker id.
std::string worker_public_id(const MessagePoster& p, const Context& ctx, std::uint64_t org_id,
                             std::uint64_t worker_id) {
  if (org_id == 0 || worker_id == 0) return "";
  auto d = db::get_worker_deployment_by_org_worker_id(ctx, p.db, org_id, worker_id);
  return d && *d ? (*d)->public_id : "";
}

}  // namespace

// Builds the subject and envelope but sends nothing. Routing, subject, workspace, model, plugins
// and envelope are required, and a failure in one of them ends the build. History, teammate
// identity and project context degrade to less content instead. The call is not purely a read:
// build_execution_target may write a prompt trace.
Result<WorkerTask> MessagePoster::build_worker_task(const Context& ctx, const types::Session& session,
                                                    const types::SessionMessage& message,
                                                    std::string_view execution_mode,
                                                    const MessageRoutingOverride* routing,
                                                    std::span<const MessageExecutionOptions> options) const {
  const auto identity = api::auth::from_context(ctx);
  // The session's organisation wins; the caller's is used only when the session has none.
  std::uint64_t org_id = session.org_id;
  if (org_id == 0 && identity.caller) org_id = identity.caller->org_id;

  // Covers the null pointer as well, so routing may be dereferenced from here on.
  if (!routing || routing->worker_id == 0)
    return platform::fail("no assistant routing provided for worker task: session " + session.public_id);
  auto subject = messaging::worker_command_subject(org_id, routing->worker_id, messaging::kLaneRun);
  if (!subject) return platform::fail(platform::wrap(subject.error(), "failed to construct worker command topic"));

  const std::uint64_t project_id = session.project_id.value_or(0);
  // Shared by the workspace ids, the project context and the MCP decision below. It keeps
  // references to this poster and to ctx, so it must stay local to the call.
  ProjectLookups lookups(*this, ctx, org_id, project_id);
  auto workspace = resolve_workspace_ids(*this, ctx, session, lookups);
  if (!workspace) return platform::fail(workspace.error());
  // A session without a task gets an id derived from the message: message 900 gives "task_900".
  // Set here once, so that the payload and the trace carry the same value.
  if (workspace->task_public_id.empty()) workspace->task_public_id = "task_" + std::to_string(message.id);
  const std::string request_id = "req_" + std::to_string(message.id);

  // Resolved before build_execution_target, so a missing model ends the build before a prompt
  // trace is written.
  auto model = resolve_worker_task_model(*this, ctx, org_id);
  if (!model) return platform::fail(model.error());

  const std::uint64_t assistant_id = routing->assistant_id;
  messaging::RunCommandPayload payload;
  // The window has to be assigned before the posted message is appended, which makes the posted
  // message the last one in the list.
  payload.input.messages = history_window(*this, ctx, session, message, assistant_id);
  {
    messaging::ChatMessage posted;
    posted.message_id = std::to_string(message.id);
    // Fixed rather than taken from the row: even a posted message stored with the role "assistant"
    // reaches the worker as the user's turn.
    posted.role = "user";
    posted.content = message.content;
    posted.sender_user_id = message.sender_uin.value_or(0);
    posted.sender_name = message.sender_name;
    payload.input.messages.push_back(std::move(posted));
  }

  auto target = build_execution_target(*this, ctx, &session, assistant_id, &message);
  payload.project = build_project_context(*this, ctx, &session, assistant_id, lookups);

  // Needs the bindings, which are usually cached by now, and must come before the snapshots
  // because the flag decides which plugins they may contain.
  const bool disable_mcp = should_disable_project_mcp(*this, ctx, org_id, lookups);
  auto plugins = resolve_project_plugin_snapshots(*this, ctx, org_id, project_id, disable_mcp);
  if (!plugins) return platform::fail(platform::wrap(plugins.error(), "resolve project plugin snapshots"));

  const std::string assistant_public_id = target.found ? target.target.assistant_public_id : "";
  payload.task_type = "agent.run";
  payload.execution_mode = normalize_execution_mode(execution_mode);
  // The actor is the session's owner; the sender of this message travels in the message entry
  // above.
  payload.actor.user_id = std::to_string(session.uin);
  payload.actor.channel = "session";
  payload.execution = std::move(target.target);
  payload.workspace.project_id = workspace->project_public_id;
  payload.workspace.task_id = workspace->task_public_id;
  payload.input.type = "message";
  payload.input.scene = std::string(trim_space(message.metadata.scene));
  payload.input.output_format = std::string(trim_space(message.metadata.output_format));
  payload.input.attachments = convert_message_to_messaging_attachments(message.attachments);
  payload.model = std::move(*model);
  // Only the first option counts, here as in run_not_after. Without options the policy keeps its
  // defaults.
  if (!options.empty()) payload.policy = options.front().policy;
  payload.plugins = std::move(*plugins);
  payload.project_id = project_id;
  payload.session_id = session.id;
  payload.message_id = message.id;
  payload.assistant_id = assistant_id;
  payload.assistant_public_id = assistant_public_id;
  payload.uin = session.uin;
  payload.not_after = run_not_after(options);

  messaging::TraceContext trace;
  trace.trace_id = session.public_id;
  trace.request_id = request_id;
  trace.task_id = workspace->task_public_id;
  trace.run_id = request_id;
  if (identity.trace) trace.req_id = identity.trace->request_id;

  messaging::RouteContext route;
  route.org_id = org_id;
  route.session_id = session.public_id;
  route.worker_id = routing->worker_id;
  route.worker_public_id = worker_public_id(*this, ctx, org_id, routing->worker_id);
  route.assistant_id = assistant_id;
  route.assistant_public_id = assistant_public_id;
  route.client_ip = llm::get_ctx_string(ctx, llm::kCtxClientIP);

  messaging::RunCommandMetadata metadata;
  metadata.session_id = session.public_id;
  metadata.message_type = message.message_type;
  metadata.sequence = message.sequence;

  // The id is made from session and sequence, for example session 42 and sequence 3 give
  // "msg_42_3", so building the same message again yields the same id. Route and trace are moved
  // in and must not be read afterwards.
  auto envelope = messaging::new_run_command(run_command_id(session.id, message.sequence), std::move(route),
                                             std::move(trace), payload, metadata, now_clock());
  if (!envelope) return platform::fail(envelope.error());
  return WorkerTask{std::move(*subject), std::move(*envelope)};
}

}  // namespace malvoss::service::conversation
