/*
 * Readies a copy of a run's request and assembles the system prompt from it. Preparation lets the
 * message provider and then the invoked skills work on the copy, and an error from either ends it;
 * the prompt comes last, so it reflects what they changed. The section builders signal "leave me
 * out" with an empty string, which the assembling loop checks after trimming. Trouble with the
 * skill catalog, the memory or the workspace therefore costs some prompt text but does not stop
 * the run.
 */
#include "worker/agentrun/context/context.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "core/logs/logs.hpp"
#include "memory/local/store.hpp"
#include "platform/fs/paths.hpp"
#include "platform/text/text.hpp"
#include "platform/time/duration.hpp"
#include "platform/time/time.hpp"
#include "prompts/prompts.hpp"
#include "worker/agentrun/context/invoked_skills.hpp"
#include "workspace/workspace.hpp"

namespace malvoss::worker::agentrun::context {

namespace logs = core::logs;
using domain::RunRequest;
using platform::Result;
using platform::Status;

namespace {

std::string trimmed(std::string_view s) { return std::string(platform::trim_space(s)); }
// For comparing with fixed words such as a member type or a scene: " User " becomes "user".
std::string lower_trimmed(std::string_view s) { return platform::to_lower(platform::trim_space(s)); }
// Only a truly empty string takes the fallback, so callers trim first: a name of two blanks is
// trimmed to "" and then replaced.
std::string or_default(std::string v, std::string_view fallback) { return v.empty() ? std::string(fallback) : v; }

// Built once, on the first call, and shared afterwards; C++ makes that initialization thread-safe.
// The transparent std::less<> permits a lookup by string_view without building a std::string. A
// channel without an entry here gets no platform section.
const std::map<std::string, std::string_view, std::less<>>& platform_prompt_keys() {
  static const std::map<std::string, std::string_view, std::less<>> keys{
      {"wechat", prompts::kAgentSystemPlatformWechat},
      {"feishu", prompts::kAgentSystemPlatformFeishu},
      {"slack", prompts::kAgentSystemPlatformSlack},
      {"api", prompts::kAgentSystemPlatformApi},
  };
  return keys;
}

// Adapts the store to the reader interface. It shares ownership, so the store lives at least as
// long as the reader, and it uses the pointer unchecked: memory_reader, which creates it, turns a
// null store away first.
class StoreMemoryReader final : public MemoryReader {
 public:
  explicit StoreMemoryReader(std::shared_ptr<const memory::local::Store> s) : store_(std::move(s)) {}
  Result<std::string> build_prompt_block(const platform::Context& ctx) const override {
    return store_->build_prompt_block(ctx);
  }

 private:
  std::shared_ptr<const memory::local::Store> store_;
};

// Tests only that an entry named .git exists, be it a directory or, as in a linked worktree, a
// plain file. A blank directory is refused up front, since "" would otherwise make the path
// "/.git" at the root of the file system.
bool is_git_repository(std::string_view dir) {
  if (platform::trim_space(dir).empty()) return false;
  struct stat st {};
  return ::stat((std::string(dir) + "/.git").c_str(), &st) == 0;
}

// Puts one "- name: description" line per skill into the registry prompt. If the catalog cannot be
// resolved, a warning is logged and the text is still returned, with an empty list; a failing
// list() does the same without a warning.
std::string build_skill_loading_context(const platform::Context& ctx, const RunRequest* request) {
  std::string list;
  // A variable declared in the if condition stays in scope in the else branches, which is how the
  // next one can use the catalog.
  if (auto catalog = catalog_for_request(request); !catalog) {
    logs::warn_contextf(ctx, "resolve run skill catalog: {}", catalog.error());
  } else if (auto summaries = catalog->list()) {
    std::vector<std::string> lines;
    lines.reserve(summaries->size());
    for (const auto& s : *summaries) lines.push_back("- " + s.name + ": " + s.description);
    list = fmt::format("{}", fmt::join(lines, "\n"));
  }
  std::string text = prompts::get(prompts::kAgentNativeSkillLoading);
  // 13 is the length of "{skills_data}" with its braces, so the two must change together. Only the
  // first occurrence is replaced, and a prompt without the placeholder is returned unchanged.
  if (auto at = text.find("{skills_data}"); at != std::string::npos) text.replace(at, 13, list);
  return text;
}

// An absent reader, a failed read and a blank block all end as "", so memory trouble never fails
// the prompt. The log tells the last two apart: a warning for the failure, a debug entry for the
// blank block.
std::string build_memory_context(const platform::Context& ctx, const MemoryReader* memory) {
  if (!memory) return {};
  auto block = memory->build_prompt_block(ctx);
  if (!block) {
    logs::warn_contextf(ctx, "Agent memory context skipped: build prompt block error={}", block.error());
    return {};
  }
  std::string text = trimmed(*block);
  if (text.empty()) {
    logs::debug_contextf(ctx, "Agent memory context skipped: empty prompt block");
    return {};
  }
  logs::info_contextf(ctx, "Agent memory context built: len={}", text.size());
  return text;
}

// The date is there for any request; the other entries appear only when their field is not empty.
std::string build_run_meta_context(const RunRequest* request, platform::TimePoint now, const date::time_zone* zone) {
  if (!request) return {};
  std::vector<std::string> lines{"- 当前日期: " + run_date(now, zone)};
  if (!request->conversation.id.empty()) lines.push_back("- 会话ID: " + request->conversation.id);
  if (!request->model.model.empty()) lines.push_back("- 模型: " + request->model.model);
  if (!request->model.provider.empty()) lines.push_back("- Provider: " + request->model.provider);
  return fmt::format("## 运行信息\n{}", fmt::join(lines, "\n"));
}

std::string build_platform_context(const RunRequest* request) {
  if (!request) return {};
  const auto& keys = platform_prompt_keys();
  // The channel is looked up exactly as given, without trimming or lower-casing.
  auto it = keys.find(request->actor.channel);
  if (it == keys.end()) return {};
  return trimmed(prompts::get(it->second));
}

}  // namespace

Status PassthroughSessionMessageProvider::complete_claimed(const platform::Context&, RunRequest*) { return {}; }

// A null request passes, as does any input type other than "message"; an empty Status means
// success.
Status PassthroughSessionMessageProvider::prepare(const platform::Context&, RunRequest* request) {
  if (request && request->input.type == domain::kInputTypeMessage && request->input.messages.empty()) {
    return platform::fail(ErrNoPendingSessionMessages);
  }
  return {};
}

std::shared_ptr<MemoryReader> memory_reader(std::shared_ptr<const memory::local::Store> store) {
  // Returning null rather than a reader around nothing lets build_memory_context skip the section
  // with its own null check.
  if (!store) return nullptr;
  return std::make_shared<StoreMemoryReader>(std::move(store));
}

std::string run_date(platform::TimePoint now, const date::time_zone* zone) {
  static constexpr std::array<std::string_view, 7> kDays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                         "Thursday", "Friday", "Saturday"};
  const platform::CivilTime c = platform::civil_time(now, zone ? zone : platform::local_location());
  // The modulo accepts both ways of numbering Sunday: 0 stays 0 and 7 becomes 0, while Monday to
  // Saturday remain 1 to 6.
  return fmt::format("{:04}-{:02}-{:02} ({})", c.year, c.month, c.day, kDays[static_cast<std::size_t>(c.weekday % 7)]);
}

// Gives "" only when name, description and system prompt are all blank, and build_system_prompt
// then falls back to the default identity. With at least one of them set, the missing ones are
// skipped one by one and the constraints follow in full.
std::string build_assistant_persona_context(const RunRequest* request) {
  if (!request) return {};
  const std::string name = trimmed(request->assistant.name);
  const std::string description = trimmed(request->assistant.description);
  const std::string system_prompt = trimmed(request->assistant.system_prompt);
  if (name.empty() && description.empty() && system_prompt.empty()) return {};
  std::string out = "<identity_override>\n";
  out += "你运行在 tovrin 平台中，但当前对用户展示和执行任务的第一身份是被召唤的 AI 队友。\n";
  if (!name.empty()) out += "\n\n队友名称：" + name;
  if (!description.empty()) out += "\n\n队友描述：" + description;
  if (!system_prompt.empty()) out += "\n\n队友能力：\n" + system_prompt;
  out += "\n</identity_override>";
  out += "\n\n";
  out += "<identity_constraints>\n";
  // The constraints refer to the fields by the labels written above (队友名称, 队友描述, 队友能力), so
  // renaming a label means changing it in both places.
  out += "你的身份、名称与能力以本标签内的“队友名称”“队友描述”“队友能力”为准，是唯一的准确来源。\n";
  out += "当用户询问“你是谁”“你是干什么的”“你能做什么”或要求自我介绍时，必须：\n";
  out += "1. 原样引用“队友名称”作为你的名称，逐字不变，禁止改写、音译、拼写变形或自创名号；\n";
  out += "2. 能力描述一律来自“队友描述/队友能力”，不要补充其内容之外的能力，也不要遗漏；\n";
  out += "3. 不要自行编造平台名、公司名、版本或与系统无关的身份信息。\n";
  out += "</identity_constraints>";
  return out;
}

// Lists users, AI teammates and this turn's user messages under three headings. Once there is at
// least one member or message, all three headings appear, even above an empty list. Of a message
// only the id and the sender are given, not its text.
std::string build_project_context_section(const RunRequest* request) {
  if (!request) return {};
  if (request->project.members.empty() && request->input.messages.empty()) return {};
  std::string out = "## 协作成员\n";
  out += "\n### 用户\n";
  for (const auto& m : request->project.members) {
    // A member whose type is neither "user" nor "assistant" shows up in neither list.
    if (lower_trimmed(m.member_type) != "user") continue;
    out += fmt::format("- {}（用户 ID：{}；角色：{}）\n", or_default(trimmed(m.name), "未命名用户"), m.member_id,
                       or_default(trimmed(m.member_role), "member"));
  }
  out += "\n### AI 队友\n";
  for (const auto& m : request->project.members) {
    if (lower_trimmed(m.member_type) != "assistant") continue;
    out += fmt::format("- {}（角色：{}）\n", or_default(trimmed(m.name), "未命名队友"),
                       or_default(trimmed(m.member_role), "member"));
  }
  out += "\n### 本轮用户消息\n";
  for (const auto& msg : request->input.messages) {
    // Without an id there is nothing to refer to the message by, so it is skipped like the
    // messages of other roles.
    if (lower_trimmed(msg.role) != "user" || platform::trim_space(msg.id).empty()) continue;
    out +=
        fmt::format("- message_id={}：{}（用户 ID：{}）\n", msg.id, or_default(trimmed(msg.sender_name), "未命名用户"),
                    msg.sender_user_id ? std::to_string(*msg.sender_user_id) : std::string("未提供"));
  }
  return trimmed(out);
}

std::string build_scene_context_section(const RunRequest* request) {
  // Other scenes, and a request without one, add no section.
  if (!request || lower_trimmed(request->input.scene) != "bid_comparison") return {};
  std::string out = trimmed(prompts::get(prompts::kAgentSceneBidComparison));
  const std::string format = lower_trimmed(request->input.output_format);
  // The delivery format is optional: when it is blank, the scene prompt stands alone. The added
  // text ranks this setting above a format mentioned in the user's message.
  if (!format.empty()) {
    out += "\n\n## 本次最终交付格式\n\n";
    out += "本次配置的最终交付格式为 `" + format + "`。该结构化配置优先于用户正文中的格式描述，";
    out += "必须直接生成该格式的最终文件。";
  }
  return out;
}

// Has two forms. The full one, with directories and visibility rules, needs a nonzero org, a task,
// a request id and a workspace that resolves; if one of these is lacking, only the project id is
// given. Without a project id there is no section.
std::string build_workspace_context(const RunRequest* request) {
  if (!request) return {};
  const std::string project = trimmed(request->workspace.project_id);
  if (project.empty()) return {};
  std::string task = trimmed(request->workspace.task_id);
  // The workspace's own task id wins; the run's task id only fills in for a blank one.
  if (task.empty()) task = trimmed(request->task_id);
  const std::string request_id = trimmed(request->workspace.request_id);
  if (request->workspace.org_id != 0 && !task.empty() && !request_id.empty()) {
    workspace::TaskWorkspaceRequest req;
    req.org_id = request->workspace.org_id;
    req.project_id = project;
    req.task_id = task;
    req.request_id = request_id;
    req.requested_work_dir = request->runtime.work_dir;
    // A failure to resolve is not logged; control just falls through to the short form.
    if (auto ws = workspace::resolve_task_workspace(req)) {
      return fmt::format(
          "## 工作区信息\n\n- 项目 ID: {}\n- 项目根目录: {}\n- 是否为 Git 仓库: {}\n\n**工作区可见性规则：**\n"
          "- 仅项目工作目录下的内容对用户可见，可被用户访问和下载。\n"
          "- 不需要让用户看见的临时文件、中间产物，应在项目临时目录: {} 中创建。\n\n**运行系统环境：**\n- Host: {}",
          project, ws->repo_dir, is_git_repository(ws->repo_dir) ? "是" : "否", ws->turn_tmp_dir, kHostOS);
    }
  }
  return "## 工作区信息\n\n- 项目 ID: " + project;
}

std::string ContextBuilder::build_system_prompt(const platform::Context& ctx, const RunRequest* request) const {
  // Both fields may be null: the system clock steps in here, and run_date replaces a null zone
  // with the local one.
  platform::Clock& c = clock ? *clock : platform::system_clock();
  std::string identity = build_assistant_persona_context(request);
  if (platform::trim_space(identity).empty()) identity = prompts::get(prompts::kAgentSystemDefault);

  // The order of the entries is the order in the prompt. The size must match their number: with
  // too few entries the array is padded with empty std::function objects, and calling one throws.
  // The lambdas capture locals by reference, which holds because they are called only inside this
  // function.
  const std::array<std::pair<std::string_view, std::function<std::string()>>, 15> sections{{
      {"identity", [&] { return identity; }},
      {"communication", [] { return prompts::get(prompts::kAgentSystemCommunication); }},
      {"output_boundary", [] { return prompts::get(prompts::kAgentSystemOutputBoundary); }},
      {"conversation_context", [] { return prompts::get(prompts::kAgentSystemMultiSpeakerContext); }},
      {"task_completion", [] { return prompts::get(prompts::kAgentNativeTaskCompletion); }},
      {"tool_enforcement", [] { return prompts::get(prompts::kAgentNativeToolEnforcement); }},
      {"skill_loading", [&] { return build_skill_loading_context(ctx, request); }},
      {"memory_guidance", [] { return prompts::get(prompts::kAgentSystemMemoryGuidance); }},
      {"project", [&] { return build_project_context_section(request); }},
      {"scene", [&] { return build_scene_context_section(request); }},
      {"workspace", [&] { return build_workspace_context(request); }},
      {"artifact_declaration", [] { return prompts::get(prompts::kAgentNativeArtifactDeclaration); }},
      {"memory", [&] { return build_memory_context(ctx, memory.get()); }},
      {"run_meta", [&] { return build_run_meta_context(request, c.now(), zone); }},
      {"platform", [&] { return build_platform_context(request); }},
  }};

  std::vector<std::string_view> kept;
  std::string prompt;
  for (const auto& [name, build] : sections) {
    // Trimming comes before the emptiness test, so a section of nothing but blanks is dropped too
    // and leaves no stray separator or name in the log.
    const std::string text = trimmed(build());
    if (text.empty()) continue;
    if (!prompt.empty()) prompt += "\n\n";
    prompt += text;
    kept.push_back(name);
  }
  logs::info_contextf(ctx,
                      "Agent system prompt built: run_id={} trace_id={} sections={} section_count={} prompt_len={}",
                      request ? request->run_id : std::string(), request ? request->trace_id : std::string(),
                      fmt::join(kept, ","), kept.size(), prompt.size());
  return prompt;
}

// The caller's request is not modified; all changes go to the clone that is returned. Both steps
// log their error with the run and trace ids before passing it on, and no partly prepared copy
// gets out.
Result<std::shared_ptr<RunRequest>> ContextBuilder::prepare(const platform::Context& ctx,
                                                            const RunRequest* request) const {
  if (!request) return platform::fail("request context is required");
  platform::Clock& c = clock ? *clock : platform::system_clock();
  const platform::TimePoint started = c.now();
  logs::info_contextf(ctx,
                      "Agent context prepare started: run_id={} trace_id={} assistant_id={} conversation_id={} "
                      "input_type={} messages={} attachments={}",
                      request->run_id, request->trace_id, request->assistant.public_id, request->conversation.id,
                      request->input.type, request->input.messages.size(), request->input.attachments.size());
  // The null check above must come first, because the log entry already reads the request's
  // fields.
  std::shared_ptr<RunRequest> copy = domain::clone_request(request);
  // Without a provider the messages stay as they came, and a run without messages is not refused
  // here.
  if (session_messages) {
    if (auto s = session_messages->prepare(ctx, copy.get()); !s) {
      logs::warn_contextf(ctx, "Agent session context prepare failed: run_id={} trace_id={} error={}", copy->run_id,
                          copy->trace_id, s.error());
      return platform::fail(s.error());
    }
  }
  // Has to run after the session messages and before the prompt, which reads the same copy.
  if (auto s = apply_invoked_skills(ctx, copy.get()); !s) {
    logs::warn_contextf(ctx, "Agent invoke skills failed: run_id={} trace_id={} error={}", copy->run_id, copy->trace_id,
                        s.error());
    return platform::fail(s.error());
  }
  const std::string system_prompt = build_system_prompt(ctx, copy.get());
  // Start and end are read from the same clock, so an injected clock also governs the elapsed
  // time.
  logs::info_contextf(ctx, "Agent context prepare completed: run_id={} trace_id={} system_prompt_len={} elapsed={}",
                      copy->run_id, copy->trace_id, system_prompt.size(), platform::format_duration(c.now() - started));
  return copy;
}

}  // namespace malvoss::worker::agentrun::context
