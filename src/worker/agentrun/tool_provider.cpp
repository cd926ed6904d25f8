/*
 * Turns the tools of a registry into runtime tools for one run. tools_for builds a single
 * ToolContext from the request and the workspace, then gives a shared, read-only pointer to it to
 * the adapter around each tool it keeps. On execute the adapter lets a validating tool check the
 * input, puts the ToolContext into the call's context and runs the tool.
 */
#include "worker/agentrun/tool_provider.hpp"

#include <utility>

#include "platform/text/text.hpp"
#include "tools/tool.hpp"

namespace malvoss::worker::agentrun {

namespace {

using platform::Context;
using platform::Result;

}  // namespace

tools::ToolContext run_tool_context(const domain::RunRequest& request, const WorkspacePreparation& workspace) {
  tools::ToolContext tc;
  tc.run_id = request.run_id;
  tc.trace_id = request.trace_id;
  tc.assistant_public_id = request.assistant.public_id;
  tc.user_id = request.actor.user_id;
  tc.account_id = request.actor.account_id;
  tc.channel = request.actor.channel;
  tc.conversation_id = request.conversation.id;
  tc.external_id = request.actor.external_id;
  tc.work_dir = workspace.work_dir;
  // One non-empty path of the three switches on the whole block: a workspace with only skill_dir
  // also carries the model settings, API key included, while repo_dir stays empty.
  if (!workspace.repo_dir.empty() || !workspace.artifact_manifest_path.empty() || !workspace.skill_dir.empty()) {
    tc.metadata.repo_dir = workspace.repo_dir;
    tc.metadata.artifact_manifest_path = workspace.artifact_manifest_path;
    tc.metadata.skill_dir = workspace.skill_dir;
    const auto& m = request.model;
    // The values are positional, so their order must follow the members of ToolModelMetadata. The
    // casts are explicit because brace initialisation rejects implicit narrowing.
    tc.metadata.model = tools::ToolModelMetadata{m.provider,
                                                 m.model,
                                                 m.api_key,
                                                 m.base_url,
                                                 m.vision,
                                                 static_cast<int>(m.max_tokens),
                                                 static_cast<int>(m.output_limit)};
  }
  return tc;
}

namespace {

class ToolAdapter final : public agent::Tool {
 public:
  ToolAdapter(tools::ToolPtr tool, std::shared_ptr<const tools::ToolContext> tool_ctx)
      : tool_(std::move(tool)), tool_ctx_(std::move(tool_ctx)) {}

  agent::ToolDefinition definition() const override {
    // tools_for drops null tools before wrapping, so this guards adapters built another way;
    // execute answers the same case with an error.
    if (!tool_) return {};
    return agent::ToolDefinition{tool_->name(), tool_->description(),
                                 platform::json::RawJson{tools::encode_schema(tool_->input_schema())}};
  }

  Result<agent::ToolResult> execute(const Context& ctx, const platform::json::RawJson& input) override {
    if (!tool_) return platform::fail("tool is required");
    // Validation is optional: the cast finds it only on tools that also implement Validator. A
    // refusal returns before execute, so the tool does not run on that input.
    if (const auto* v = dynamic_cast<const tools::Validator*>(tool_.get())) {
      if (auto st = v->validate(input.text); !st) {
        return agent::ToolResult{.error = st.error().message(), .is_error = true};
      }
    }
    auto out = tool_->execute(tools::context_with_tool_context(ctx, *tool_ctx_), input.text);
    if (!out) return agent::ToolResult{.error = out.error().message(), .is_error = true};
    return agent::ToolResult{.content = std::move(*out)};
  }

 private:
  tools::ToolPtr tool_;
  std::shared_ptr<const tools::ToolContext> tool_ctx_;
};

class RegistryToolProvider final : public ToolProvider {
 public:
  explicit RegistryToolProvider(std::shared_ptr<const tools::Registry> registry) : registry_(std::move(registry)) {}

  Result<std::vector<std::shared_ptr<agent::Tool>>> tools_for(const domain::RunRequest* request,
                                                              const WorkspacePreparation& workspace) const override {
    // The registry is checked first, so with both missing the caller gets the registry error.
    if (!registry_) return platform::fail("tool registry is required");
    if (request == nullptr) return platform::fail("tool request is required");
    auto listed = registry_->list();
    auto tool_ctx = std::make_shared<const tools::ToolContext>(run_tool_context(*request, workspace));
    std::vector<std::shared_ptr<agent::Tool>> out;
    out.reserve(listed.size());
    for (auto& t : listed) {
      // The name is trimmed only for this test; definition() passes it on as the tool gives it.
      if (!t || platform::trim_space(t->name()).empty()) continue;
      out.push_back(std::make_shared<ToolAdapter>(std::move(t), tool_ctx));
    }
    return out;
  }

 private:
  std::shared_ptr<const tools::Registry> registry_;
};

}  // namespace

std::shared_ptr<ToolProvider> new_registry_tool_provider(std::shared_ptr<const tools::Registry> registry) {
  return std::make_shared<RegistryToolProvider>(std::move(registry));
}

}  // namespace malvoss::worker::agentrun
