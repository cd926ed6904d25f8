/*
 * Turns a run request into an execution a runtime can carry out, working on a clone so that the
 * caller's request stays as it was. Control passes once through prepare: plugin policy, model
 * check and model route come first, then workspace, skills, session messages, prompts, tools and
 * MCP servers, with later steps reading what earlier ones wrote into the clone. Results wait in
 * locals and are moved into the PreparedRun at the end. Undo actions gather in the Preparation's
 * cleanup as things are registered, so a failure after the route exists still hands the caller the
 * means to remove it.
 */
#include "worker/agentrun/preparer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/logs/logs.hpp"
#include "modelrouter/store.hpp"
#include "platform/text/text.hpp"
#include "worker/agentrun/connector_mcp.hpp"
#include "worker/agentrun/context/context.hpp"
#include "worker/agentrun/context/invoked_skills.hpp"
#include "worker/agentrun/plugin_policy.hpp"
#include "worker/agentrun/provider_session.hpp"
#include "worker/agentrun/run_tool_contexts.hpp"
#include "worker/agentrun/skill_preparer.hpp"
#include "worker/agentrun/tool_provider.hpp"
#include "worker/agentrun/workspace_manager.hpp"
#include "worker/identity/identity.hpp"
#include "workspace/snapshot.hpp"
#include "workspace/workspace.hpp"

namespace malvoss::worker::agentrun {

namespace logs = core::logs;
using domain::RunRequest;
using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;

namespace {

constexpr std::string_view kUploadRelDir = "uploads";
constexpr std::string_view kRunSkillsEnv = "MALVOSS_RUN_SKILLS_DIR=";

std::string trimmed(std::string_view s) { return std::string(platform::trim_space(s)); }

// Must run before routing, which overwrites the model name and key. A blank model would by then
// read ":r1" for run r1 and pass as filled in.
Status validate_model_config(const RunRequest& r) {
  if (platform::trim_space(r.model.provider).empty()) return platform::fail("llm provider is required");
  if (platform::trim_space(r.model.model).empty()) return platform::fail("llm model is required");
  if (platform::trim_space(r.model.api_key).empty()) return platform::fail("llm api_key is required");
  return {};
}

// Blank counts as empty, and the winner is returned trimmed: {"  ", " t1 "} gives "t1". If no
// value qualifies the result is "".
std::string first_non_empty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (auto t = platform::trim_space(v); !t.empty()) return std::string(t);
  }
  return {};
}

workspace::TaskWorkspaceRequest workspace_request(const RunRequest* r) {
  workspace::TaskWorkspaceRequest req;
  if (!r) return req;
  req.org_id = r->workspace.org_id;
  req.project_id = trimmed(r->workspace.project_id);
  // The workspace's own task id wins, and the run's task id is used when that one is blank.
  req.task_id = first_non_empty({r->workspace.task_id, r->task_id});
  req.request_id = trimmed(r->workspace.request_id);
  req.requested_work_dir = trimmed(r->runtime.work_dir);
  return req;
}

// Runs first to its end before second and skips an empty function. The result has no guard against
// being called twice: a second call would run both again.
std::function<void()> chain_cleanup(std::function<void()> first, std::function<void()> second) {
  return [first = std::move(first), second = std::move(second)] {
    if (first) first();
    if (second) second();
  };
}

// Gives a Preparation a callable cleanup from the start, so a caller can invoke it even when
// nothing was set up.
void noop() {}

// Keeps no state of a single run: that lives in the locals of prepare and in the shared stores,
// and p_ is not changed after construction.
class PreparerImpl final : public Preparer {
 public:
  explicit PreparerImpl(PreparerParts p) : p_(std::move(p)) {}

  Preparation prepare(const Context& ctx, std::shared_ptr<const RunRequest> request) override {
    Preparation out;
    out.cleanup = noop;
    if (!request) return failed(std::move(out), Error::make("request context is required"));
    if (!p_.builder) return failed(std::move(out), Error::make("context builder is required"));

    std::shared_ptr<RunRequest> copy = domain::clone_request(request.get());
    // Comes before any step that reads copy->plugins, so a disabled connector reaches neither the
    // MCP server list nor the environment.
    apply_disabled_plugin_policy(ctx, copy.get());
    if (auto s = validate_model_config(*copy); !s) return failed(std::move(out), s.error());

    // The model route: from here on every way out forgets it.
    std::string credential;
    auto proxy = resolve_model_routing(*copy, credential);
    if (!proxy) return failed(std::move(out), proxy.error());
    std::function<void()> route_cleanup = noop;
    // Without a store the proxy name is empty and there is no route to remove. The lambda holds
    // the store by shared_ptr, so the cleanup still works if the preparer is gone by then.
    if (p_.model_store && !proxy->empty()) {
      route_cleanup = [store = p_.model_store, name = *proxy] { store->remove(name); };
    }
    // Set before the workspace step, because each failure from here on returns out together with
    // its cleanup.
    out.cleanup = route_cleanup;

    auto ws = prepare_workspace(ctx, *copy);
    if (!ws) return failed(std::move(out), platform::wrap(ws.error(), "prepare workspace"));
    // Steps that get only the copy, such as the system prompt builder, can see the resolved paths
    // only if they are written back here.
    copy->runtime.work_dir = ws->work_dir;
    copy->workspace.repo_dir = ws->repo_dir;

    if (p_.skill_preparer) {
      auto skills = p_.skill_preparer->prepare_skills(ctx, copy.get(), *ws);
      if (!skills) return failed(std::move(out), platform::wrap(skills.error(), "prepare run skills"));
      // The skill cleanup goes in front, so it runs while the model route still exists. If the
      // skill step returns no cleanup, the route cleanup stays in place alone.
      if (skills->cleanup) out.cleanup = chain_cleanup(std::move(skills->cleanup), route_cleanup);
      ws->skill_dir = skills->view_dir;
      copy->workspace.skill_dir = skills->view_dir;
    }

    // Taken ahead of attachment ingestion and of the run itself, so the tree shows the repository
    // as it was before them. A failed capture does not stop preparation.
    if (!ws->repo_dir.empty()) ws->pre_run_tree_sha = workspace::capture_pre_run_tree_safe(ctx, ws->repo_dir);

    if (p_.builder->session_messages) {
      if (auto s = p_.builder->session_messages->prepare(ctx, copy.get()); !s) {
        return failed(std::move(out), platform::wrap(s.error(), "prepare session context"));
      }
    }
    // Skills are looked up through the copy's skill_dir, so this has to follow the skill step that
    // fills it in.
    if (auto s = context::apply_invoked_skills(ctx, copy.get()); !s) {
      return failed(std::move(out), platform::wrap(s.error(), "apply invoked skills"));
    }
    // Built after routing, so the prompt names the model by its proxy name, such as "gpt:r1".
    std::string system_prompt = p_.builder->build_system_prompt(ctx, copy.get());

    // Goes before the two readers of input.attachments below, the inline images and the attachment
    // text, so that both see the list as ingestion leaves it.
    if (p_.attachment_ingestor) p_.attachment_ingestor->ingest_attachments(ctx, *copy);
    std::vector<agent::Attachment> inline_images =
        multimodal_attachments_for_runtime(ctx, copy->input.attachments, p_.attachment_limits);

    std::string prompt = domain::build_user_input(copy.get());
    // The newline is added only between two non-empty parts; a run with files and no text gets a
    // prompt without a leading blank line.
    if (std::string files = domain::build_attachment_text(copy->input.attachments); !files.empty()) {
      if (!prompt.empty()) prompt += "\n";
      prompt += files;
    }

    agent::ProviderSession session;
    if (p_.session_store) session = resolve_provider_session(ctx, *copy);

    std::vector<agent::Message> history;
    history.reserve(copy->conversation.messages.size());
    for (const auto& m : copy->conversation.messages) history.push_back({m.role, m.content});

    std::vector<std::shared_ptr<agent::Tool>> tools;
    if (p_.tool_provider) {
      auto t = p_.tool_provider->tools_for(copy.get(), *ws);
      if (!t) return failed(std::move(out), platform::wrap(t.error(), "prepare runtime tools"));
      tools = std::move(*t);
    }

    const std::string kind = trimmed(copy->runtime.kind);
    std::vector<agent::MCPServerConfig> servers;
    // Decides both about the connector servers here and about the worker's own server further
    // down.
    const bool takes_mcp = runtime_supports_mcp_connectors(kind);
    if (takes_mcp) {
      servers = prepare_mcp_servers(ctx, copy->plugins);
      if (!servers.empty()) {
        logs::info_contextf(ctx, "connector MCP prepared for run: runtime={} count={} servers={}", kind, servers.size(),
                            describe_connector_mcp(servers));
      }
    } else if (const std::size_t n = count_mcp_plugin_snapshots(copy->plugins); n > 0) {
      // A runtime that takes no MCP servers still runs, so this warns and goes on.
      logs::warn_contextf(ctx, "connector MCP skipped: runtime {} does not accept MCP connectors: plugin_count={}",
                          platform::go_quote(kind), n);
    }
    // Not tied to takes_mcp: connector variables are prepared for a runtime without MCP support
    // too.
    std::vector<std::string> env = prepare_connector_runtime_env(ctx, copy->plugins);
    if (!ws->skill_dir.empty()) env.push_back(std::string(kRunSkillsEnv) + ws->skill_dir);
    // Compares whole NAME=value strings, which gives a fixed order whatever the order of the
    // plugins: ALPHA=..., then MALVOSS_RUN_SKILLS_DIR=..., then ZED=...
    std::sort(env.begin(), env.end());

    if (takes_mcp && p_.run_tool_contexts && p_.worker_mcp && !trimmed(p_.worker_mcp->url).empty()) {
      // The last thing registered. No failure return follows it, so the token always gets its
      // removal chained into the cleanup below.
      const std::string token = p_.run_tool_contexts->add(run_tool_context(*copy, *ws));
      // A copy, because p_.worker_mcp is shared by the runs of this preparer; writing the token
      // into it would carry one run's token into the next.
      agent::MCPServerConfig own = *p_.worker_mcp;
      // The reserved name replaces whatever name the configured entry has, even a blank one.
      own.name = std::string(kReservedMCPCode);
      own.headers[std::string(kRunTokenHeader)] = token;
      servers.insert(servers.begin(), std::move(own));
      // Appended behind the existing chain, so the token is removed after the skills and the
      // route.
      out.cleanup =
          chain_cleanup(std::move(out.cleanup), [contexts = p_.run_tool_contexts, token] { contexts->remove(token); });
    }

    auto run = std::make_shared<PreparedRun>();
    // Moves the caller's original, not the copy, so request must not be read after this line.
    run->request = std::move(request);
    agent::ExecutionRequest& e = run->execution;
    e.execution_id = copy->run_id;
    e.trace_id = copy->trace_id;
    e.runtime = kind;
    e.session_key = copy->conversation.id;
    e.instance_key = copy->assistant.public_id;
    e.mode = copy->execution_mode;
    e.system_prompt = std::move(system_prompt);
    e.prompt = std::move(prompt);
    e.messages = std::move(history);
    e.attachments = std::move(inline_images);
    // The copy's model has been through routing: with a store it holds the proxy name and the
    // run's router key, not the upstream ones.
    const domain::ModelOptions& m = copy->model;
    e.model = agent::ModelConfig{m.provider,      m.model,       m.api_key, m.base_url,          m.vision,
                                 m.max_tokens,    m.temperature, m.top_p,   m.frequency_penalty, m.presence_penalty,
                                 m.context_limit, m.output_limit};
    e.tools = std::move(tools);
    e.mcp_servers = std::move(servers);
    e.extra_env = std::move(env);
    e.policy.permission_mode = copy->policy.permission_mode;
    e.policy.allowed_tools = copy->capability.allowed_tools;
    // Reads the paths from ws, so it has to stay ahead of the move of *ws below.
    e.filesystem =
        agent::FilesystemContext{ws->work_dir, ws->repo_dir, ws->task_dir, ws->skill_dir, std::string(kUploadRelDir)};
    e.provider_session = std::move(session);
    run->workspace = std::move(*ws);
    out.run = std::move(run);
    return out;
  }

 private:
  // Clears the run but leaves out.cleanup alone, which is how a late failure still carries the
  // undo steps gathered so far.
  static Preparation failed(Preparation out, Error err) {
    out.run.reset();
    out.status = platform::fail(std::move(err));
    return out;
  }

  // Registers the upstream model under the run's proxy name and points the request at the
  // router; `credential` gets the run's router key. Answers the proxy name ("" without a store).
  Result<std::string> resolve_model_routing(RunRequest& r, std::string& credential) const {
    std::string proxy;
    if (p_.model_store) {
      // The run id in the name keeps runs apart: two runs on the same model get separate routes,
      // and removing one leaves the other.
      proxy = proxy_model_name(r.model.model, r.run_id);
      modelrouter::UpstreamConfig cfg;
      cfg.model_id = r.model.model_id;
      cfg.model_name = proxy;
      cfg.provider = trimmed(r.model.provider);
      cfg.base_url = trimmed(r.model.base_url);
      cfg.api_key = trimmed(r.model.api_key);
      cfg.base_url_has_v1 = r.model.base_url_has_v1;
      cfg.temperature = r.model.temperature;
      // The configuration is filled from the upstream values above, so this must come before
      // r.model is overwritten. On failure the request is still unrouted and the cleanup does
      // nothing.
      auto key = p_.model_store->put(std::move(cfg));
      if (!key) return platform::fail(platform::wrap(key.error(), "register model route"));
      credential = std::move(*key);
      const domain::BusinessKeys& b = r.business_keys;
      // Filed under the same proxy name as the route, and only once the route has been accepted,
      // so a refused route leaves no keys behind.
      p_.model_store->put_biz(proxy, modelrouter::BusinessKeys{b.project_pk_id, b.session_pk_id, b.message_pk_id,
                                                               b.assistant_id, b.uin_pk});
      r.model.model = proxy;
      // The router takes only the run's credential; the upstream key stays in the store.
      r.model.api_key = credential;
    }
    const auto profile = identity::get();
    // Without an identity profile the base URL becomes empty.
    r.model.base_url = profile ? modelrouter::proxy_base_url(profile->worker_addr) : std::string();
    return proxy;
  }

  // With a manager the whole decision is the manager's. Otherwise a project run gets a task
  // workspace, and a run without a project gets the directory it asks for or, failing that, a
  // temporary one.
  Result<WorkspacePreparation> prepare_workspace(const Context& ctx, const RunRequest& r) const {
    if (p_.workspace_manager) return p_.workspace_manager->prepare_workspace(ctx, workspace_request(&r));
    WorkspacePreparation out;
    const std::string project = trimmed(r.workspace.project_id);
    if (!project.empty()) {
      workspace::TaskWorkspaceRequest req;
      req.org_id = r.workspace.org_id;
      req.project_id = project;
      req.task_id = first_non_empty({r.workspace.task_id, r.task_id});
      req.request_id = r.workspace.request_id;
      req.requested_work_dir = r.runtime.work_dir;
      auto ws = workspace::prepare_task_workspace(ctx, req);
      if (!ws) return platform::fail(ws.error());
      out.work_dir = ws->effective_work_dir;
      out.repo_dir = ws->repo_dir;
      out.task_dir = ws->task_dir;
      out.artifact_manifest_path = ws->artifact_manifest_path;
      return out;
    }
    // No repository is set on this path; the empty repo_dir makes prepare skip the tree capture.
    out.work_dir = trimmed(r.runtime.work_dir);
    if (out.work_dir.empty()) {
      auto temp = workspace::prepare_temp_workspace();
      if (!temp) return platform::fail(temp.error());
      out.work_dir = std::move(*temp);
    }
    return out;
  }

  // Looks up a session the runtime can resume, by conversation id and runtime kind. Not finding
  // one is never fatal: a blank key part, a lookup error, a missing or failed binding each give an
  // empty session.
  agent::ProviderSession resolve_provider_session(const Context& ctx, const RunRequest& r) const {
    const std::string conversation = trimmed(r.conversation.id);
    const std::string kind = trimmed(r.runtime.kind);
    if (conversation.empty() || kind.empty() || !p_.session_store) return {};
    ProviderSessionKey key;
    key.internal_session_id = conversation;
    key.provider = kind;
    auto got = p_.session_store->get_provider_session(ctx, key);
    if (!got) {
      logs::warn_contextf(ctx, "Resolve provider session failed: provider={} session={} error={}", kind, conversation,
                          got.error());
      return {};
    }
    // The lookup itself succeeded here; an empty optional means that nothing is stored for this
    // key.
    if (!*got) return {};
    const std::string id = trimmed((*got)->provider_session_id);
    if (id.empty() || (*got)->status == kProviderSessionFailed) return {};
    return agent::ProviderSession{id, true};
  }

  PreparerParts p_;
};

}  // namespace

std::string proxy_model_name(std::string_view model, std::string_view run_id) {
  return trimmed(model) + ":" + std::string(run_id);
}

std::shared_ptr<Preparer> new_preparer(PreparerParts parts) { return std::make_shared<PreparerImpl>(std::move(parts)); }

}  // namespace malvoss::worker::agentrun
