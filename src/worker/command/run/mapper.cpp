/*
 * Turns a run command received by the worker into the request that the agent run domain works on,
 * in two steps. `task_from_command` first flattens envelope and payload into a `RunTask`, and
 * `request_from_worker_task` then regroups that task into the request's sections, converting
 * attachments on the way. Both copy from const inputs and report no errors: apart from fallbacks
 * for two ids, values pass through unchecked, so a blank field in the command stays blank in the
 * request.
 */
#include <string_view>

#include "core/logs/logs.hpp"
#include "platform/text/text.hpp"
#include "worker/command/run/task.hpp"

namespace malvoss::worker::command::run {

namespace domain = agentrun::domain;

namespace {

// The first value that is not blank, taken as it stands.
std::string first_usable(std::initializer_list<const std::string*> values) {
  // Trimming only decides whether a value counts; the returned copy keeps its spaces. For " ",
  // "t1", "c1" the result is "t1". If all are blank the result is empty.
  for (const std::string* v : values) {
    if (!platform::trim_space(*v).empty()) return *v;
  }
  return {};
}

}  // namespace

// Identity, time, trace and route come from the envelope, the rest from the payload. A new payload
// field has to be added here and again in `request_from_worker_task` to reach the run.
RunTask task_from_command(const messaging::WorkerCommandEnvelope& env, const messaging::RunCommandPayload& payload) {
  RunTask t;
  t.id = env.id;
  t.created_at = env.created_at;
  t.trace = env.trace;
  t.route = env.route;
  t.task_type = payload.task_type;
  t.execution_mode = payload.execution_mode;
  t.actor = payload.actor;
  t.execution = payload.execution;
  t.workspace = payload.workspace;
  t.project = payload.project;
  t.input = payload.input;
  t.model = payload.model;
  t.runtime = payload.runtime;
  t.policy = payload.policy;
  t.plugins = payload.plugins;
  // These ids are separate from the `workspace`, `project` and `route` sections copied above; they
  // end up in the request's `business_keys`.
  t.project_id = payload.project_id;
  t.session_id = payload.session_id;
  t.message_id = payload.message_id;
  t.assistant_id = payload.assistant_id;
  t.uin = payload.uin;
  t.client_ip = env.route.client_ip;
  return t;
}

// Keeps the order and number of attachments and writes one log line for each. The log says only
// whether a URL is present, not what it is.
std::vector<domain::Attachment> attachments_from_task(const std::vector<messaging::Attachment>& in) {
  std::vector<domain::Attachment> out;
  out.reserve(in.size());
  for (const auto& a : in) {
    domain::Attachment d;
    d.id = a.id;
    d.name = a.name;
    d.mime_type = a.mime_type;
    d.url = a.url;
    d.attachment_role = a.attachment_role;
    core::logs::infof(
        "[forensic][mapper] attachment from task: name={} mime={} attachment_role={} url_nonempty={}",
        platform::go_quote(a.name), platform::go_quote(a.mime_type), platform::go_quote(a.attachment_role),
        !a.url.empty());
    out.push_back(std::move(d));
  }
  return out;
}

domain::RunRequest request_from_worker_task(const RunTask& t) {
  domain::RunRequest r;
  // A run needs an id even when the trace names none, so the task id and then the command's own id
  // stand in. `r.task_id` below has no such fallback and may stay blank.
  r.run_id = first_usable({&t.trace.run_id, &t.trace.task_id, &t.id});
  r.trace_id = t.trace.trace_id;
  r.task_id = t.trace.task_id;
  r.execution_mode = t.execution_mode;

  r.assistant.id = t.execution.assistant_id;
  r.assistant.public_id = t.execution.assistant_public_id;
  r.assistant.name = t.execution.assistant_name;
  r.assistant.description = t.execution.assistant_desc;
  r.assistant.system_prompt = t.execution.system_prompt;
  r.assistant.skills = t.execution.skills;
  r.assistant.tools = t.execution.tools;

  r.actor.user_id = t.actor.user_id;
  r.actor.display_name = t.actor.display_name;
  r.actor.channel = t.actor.channel;
  r.actor.external_id = t.actor.external_id;
  r.actor.account_id = t.actor.account_id;

  // The conversation takes the session id from the route, while `business_keys.session_pk_id`
  // takes the one from the payload. The two are not interchangeable.
  r.conversation.id = t.route.session_id;

  r.workspace.org_id = t.route.org_id;
  r.workspace.project_id = t.workspace.project_id;
  r.workspace.task_id = t.trace.task_id;
  // The command id stands in when the trace has no request id, so the request can still be matched
  // to its command.
  r.workspace.request_id = first_usable({&t.trace.request_id, &t.id});

  r.project.name = t.project.name;
  r.project.description = t.project.description;
  r.project.objective = t.project.objective;
  r.project.members = t.project.members;

  r.input.type = t.input.type;
  r.input.scene = t.input.scene;
  r.input.output_format = t.input.output_format;
  r.input.messages.reserve(t.input.messages.size());
  for (const auto& m : t.input.messages) {
    domain::InputMessage im;
    im.id = m.message_id;
    im.role = m.role;
    im.content = m.content;
    // A sender id of 0 means none was given, so the field keeps its default instead of holding 0
    // as if it were a user.
    if (m.sender_user_id != 0) im.sender_user_id = m.sender_user_id;
    im.sender_name = m.sender_name;
    r.input.messages.push_back(std::move(im));
  }
  r.input.attachments = attachments_from_task(t.input.attachments);

  r.runtime.kind = t.runtime.kind;
  r.runtime.work_dir = t.runtime.work_dir;

  r.model.model_id = t.model.model_id;
  r.model.provider = t.model.provider;
  r.model.model = t.model.model;
  r.model.api_key = t.model.api_key;
  r.model.base_url = t.model.base_url;
  r.model.base_url_has_v1 = t.model.base_url_has_v1;
  r.model.temperature = t.model.temperature;
  r.model.max_tokens = t.model.max_tokens;
  r.model.vision = t.model.vision;
  r.model.top_p = t.model.top_p;
  r.model.frequency_penalty = t.model.frequency_penalty;
  r.model.presence_penalty = t.model.presence_penalty;
  r.model.context_limit = t.model.context_limit;
  r.model.output_limit = t.model.output_limit;

  // The same list as `r.assistant.tools`: the tools configured for the assistant are also the ones
  // the run is allowed. A change to one source should consider both.
  r.capability.allowed_tools = t.execution.tools;

  r.policy.require_approval = t.policy.require_approval;
  r.policy.permission_mode = t.policy.permission_mode;
  r.policy.disabled_plugins = t.policy.disabled_plugins;

  r.plugins.reserve(t.plugins.size());
  for (const auto& p : t.plugins) {
    domain::PluginSnapshot s;
    s.plugin_id = p.plugin_id;
    s.code = p.code;
    s.kind = p.kind;
    s.revision = p.revision;
    // Builds a separate string, so the snapshot owns its definition text and does not depend on
    // the task.
    s.definition.text = std::string(p.definition.text);
    r.plugins.push_back(std::move(s));
  }

  // The numeric-style keys come from the payload by way of the task, the public ids from the
  // route.
  r.business_keys.project_pk_id = t.project_id;
  r.business_keys.session_pk_id = t.session_id;
  r.business_keys.message_pk_id = t.message_id;
  r.business_keys.assistant_id = t.assistant_id;
  r.business_keys.uin_pk = t.uin;
  r.business_keys.assistant_public_id = t.route.assistant_public_id;
  r.business_keys.worker_public_id = t.route.worker_public_id;
  return r;
}

}  // namespace malvoss::worker::command::run
