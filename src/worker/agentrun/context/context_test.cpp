/*
 * Checks the system prompt that ContextBuilder puts together for a run, and the request its
 * prepare step hands back. The fixture writes two skills to disk and holds a clock at a fixed
 * instant, so the prompt's text can be predicted to the letter. One test compares a whole prompt
 * and its log line, a table then changes one part of a bare request at a time, and the remaining
 * tests cover the identity text, an empty skill catalog with a failing memory reader, and prepare.
 * Expected fixed texts come from the prompt registry, so a reworded prompt needs no change here.
 */
#include "worker/agentrun/context/context.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/time/time.hpp"
#include "prompts/prompts.hpp"
#include "testing/log_capture.hpp"
#include "workspace/workspace_test_util.hpp"

namespace malvoss::worker::agentrun::context {
namespace {

using domain::RunRequest;
using platform::Context;

// Answers with the result it was built with, whatever context it gets. Holding a Result and not a
// string lets a test play a reader that fails as well as one that returns text.
class FixedMemory final : public MemoryReader {
 public:
  explicit FixedMemory(platform::Result<std::string> r) : r_(std::move(r)) {}
  platform::Result<std::string> build_prompt_block(const Context&) const override { return r_; }

 private:
  platform::Result<std::string> r_;
};

// The lookup is unwrapped without a check, so this zone must be loadable wherever the tests run.
const date::time_zone* shanghai() { return platform::load_location("Asia/Shanghai").value(); }

// 2026-03-05 20:00 UTC is Friday 2026-03-06 in Shanghai.
platform::ManualClock friday_clock() {
  // Shanghai is eight hours ahead of UTC, so this instant is 04:00 on the following day there. A
  // prompt dated in UTC would show 2026-03-05 and fail the date checks.
  return platform::ManualClock(platform::parse_rfc3339("2026-03-05T20:00:00Z").value());
}

class ContextTest : public workspace::test::WorkspaceTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, because the skill paths below are built from its base_.
    WorkspaceTest::SetUp();
    skills_ = base_ + "/run-skills";
    // pdf is written before docx, yet the expected prompt lists docx first, so the listing must
    // not depend on the order of creation.
    workspace::test::write_file(skills_ + "/pdf/SKILL.md", "---\nname: pdf\ndescription: Read PDFs\n---\nPDF body\n");
    workspace::test::write_file(skills_ + "/docx/SKILL.md",
                                "---\nname: docx\ndescription: Word files\n---\nDOCX body\n");
  }

  // Holds just the ids and the skill directory. Members, messages, model, scene and channel stay
  // empty, so a test that wants their sections has to fill them in.
  RunRequest base_request() const {
    RunRequest r;
    r.run_id = "r1";
    r.trace_id = "t-1";
    r.workspace.skill_dir = skills_;
    return r;
  }

  // Uses a new builder for each call, so nothing carries over between prompts. The builder borrows
  // the fixture's clock by pointer, which is fine because clock_ outlives it.
  std::string prompt_of(const RunRequest& r, std::shared_ptr<const MemoryReader> memory = nullptr) {
    ContextBuilder b;
    b.memory = std::move(memory);
    b.clock = &clock_;
    b.zone = shanghai();
    return b.build_system_prompt(Context::background(), &r);
  }

  std::string skills_;
  platform::ManualClock clock_ = friday_clock();
};

// Fills every field that feeds a section, then expects the full text, so a section that moves,
// vanishes or gains a blank line fails the test.
TEST_F(ContextTest, FullRequestGivesEverySectionInOrder) {
  RunRequest r = base_request();
  r.assistant.name = "Ada";
  r.assistant.description = "Writes reports";
  r.conversation.id = "sess_1";
  r.model.model = "gpt:r1";
  r.model.provider = "openai";
  r.actor.channel = "feishu";
  // The odd spellings are deliberate input: " Li " must come out trimmed, "Assistant" must still
  // land among the AI teammates, and the empty role must print as member.
  r.project.members = {{.member_id = 11, .member_type = "user", .member_role = "owner", .name = " Li "},
                       {.member_id = 12, .member_type = "Assistant", .member_role = "", .name = "Ada"}};
  r.input.messages = {{.id = "m1", .role = "user", .content = "hi", .sender_user_id = 11, .sender_name = "Li"}};
  r.input.scene = "bid_comparison";
  r.input.output_format = "xlsx";
  r.workspace.org_id = 7;
  r.workspace.project_id = "p1";
  r.workspace.task_id = "task1";
  r.workspace.request_id = "req1";
  // The expected repo path is made of org id 7 and project id p1 under root_. The .git directory
  // created inside it is what the prompt's Git line reports on.
  const std::string repo = root_ + "/projects/7/p1/repo";
  std::filesystem::create_directories(repo + "/.git");

  // Capturing has to begin before the prompt is built, or the line checked at the end would be
  // missed.
  testing::CapturedLogs logs;
  const std::string prompt =
      prompt_of(r, std::make_shared<FixedMemory>(std::string("\n<memory-context>\nm\n</memory-context>\n")));
  std::cout << "---- system prompt ----\n" << prompt << "\n---- end ----\n";

  std::string skill_loading = prompts::get(prompts::kAgentNativeSkillLoading);
  // 13 is the length of "{skills_data}": eleven characters and two braces. If the registry text
  // lost the placeholder, find would give npos and replace would throw, ending the test here.
  skill_loading.replace(skill_loading.find("{skills_data}"), 13, "- docx: Word files\n- pdf: Read PDFs");
  auto reg = [](std::string_view key) { return std::string(platform::trim_space(prompts::get(key))); };
  // The order of this list is the order under test. Its 15 entries match, one for one, the section
  // names and the section_count=15 in the log line below.
  const std::vector<std::string> want_sections = {
      build_assistant_persona_context(&r),
      reg(prompts::kAgentSystemCommunication),
      reg(prompts::kAgentSystemOutputBoundary),
      reg(prompts::kAgentSystemMultiSpeakerContext),
      reg(prompts::kAgentNativeTaskCompletion),
      reg(prompts::kAgentNativeToolEnforcement),
      std::string(platform::trim_space(skill_loading)),
      reg(prompts::kAgentSystemMemoryGuidance),
      "## 协作成员\n\n### 用户\n- Li（用户 ID：11；角色：owner）\n\n### AI 队友\n- Ada（角色：member）\n\n"
      "### 本轮用户消息\n- message_id=m1：Li（用户 ID：11）",
      reg(prompts::kAgentSceneBidComparison) +
          "\n\n## 本次最终交付格式\n\n本次配置的最终交付格式为 `xlsx`。该结构化配置优先于用户正文中的格式描述，"
          "必须直接生成该格式的最终文件。",
      "## 工作区信息\n\n- 项目 ID: p1\n- 项目根目录: " + repo +
          "\n- 是否为 Git 仓库: 是\n\n**工作区可见性规则：**\n- "
          "仅项目工作目录下的内容对用户可见，可被用户访问和下载。\n"
          "- 不需要让用户看见的临时文件、中间产物，应在项目临时目录: " +
          repo + "/.tovrin/tasks/task1/turns/req1/tmp 中创建。\n\n**运行系统环境：**\n- Host: linux",
      reg(prompts::kAgentNativeArtifactDeclaration),
      "<memory-context>\nm\n</memory-context>",
      "## 运行信息\n- 当前日期: 2026-03-06 (Friday)\n- 会话ID: sess_1\n- 模型: gpt:r1\n- Provider: openai",
      reg(prompts::kAgentSystemPlatformFeishu),
  };
  std::string want;
  for (const auto& s : want_sections) {
    // An empty section would only add a stray separator to the expected text, so it is stopped
    // here, where the cause is plain.
    ASSERT_FALSE(s.empty());
    // The separator goes before each section but the first, so two sections "a" and "b" give
    // "a\n\nb" with nothing trailing.
    want += (want.empty() ? "" : "\n\n") + s;
  }
  EXPECT_EQ(prompt, want);
  // prompt_len is the string's size in bytes, so a Chinese character counts for three in UTF-8.
  EXPECT_EQ(logs.count("INFO",
                       "Agent system prompt built: run_id=r1 trace_id=t-1 sections=identity,communication,"
                       "output_boundary,conversation_context,task_completion,tool_enforcement,skill_loading,"
                       "memory_guidance,project,scene,workspace,artifact_declaration,memory,run_meta,platform "
                       "section_count=15 prompt_len=" +
                           std::to_string(prompt.size())),
            1);
}

// Each case edits a fresh base_request and names a text that must appear, one that must not, or
// both.
TEST_F(ContextTest, SectionsPresentOrLeftOut) {
  struct Case {
    std::string name;
    std::function<void(RunRequest&)> edit;
    std::string present;  // text the prompt holds ("" for none)
    std::string absent;   // text it does not hold ("" for none)
  };
  const std::string default_identity = std::string(platform::trim_space(prompts::get(prompts::kAgentSystemDefault)));
  const std::string feishu = std::string(platform::trim_space(prompts::get(prompts::kAgentSystemPlatformFeishu)));
  const std::string scene = std::string(platform::trim_space(prompts::get(prompts::kAgentSceneBidComparison)));
  const std::vector<Case> cases = {
      {"no persona: default identity first", [](RunRequest&) {}, "", "队友名称："},
      {"one user member, no messages: four headings",
       [](RunRequest& r) {
         // The type must match after trimming and lower-casing, and the blank name must give way
         // to the placeholder name. The headings for teammates and messages stay even with nothing
         // under them.
         r.project.members = {{.member_id = 5, .member_type = " USER ", .member_role = "", .name = ""}};
       },
       "## 协作成员\n\n### 用户\n- 未命名用户（用户 ID：5；角色：member）\n\n### AI 队友\n\n### 本轮用户消息\n\n", ""},
      {"user message without id is not listed",
       [](RunRequest& r) {
         // An id of one blank counts as no id. The message still brings up the section's heading,
         // but gets no entry below it.
         r.input.messages.resize(1);
         r.input.messages[0].id = " ";
         r.input.messages[0].role = "user";
         r.input.messages[0].content = "x";
       },
       "### 本轮用户消息\n\n", "- message_id="},
      {"no members, no messages: no project", [](RunRequest&) {}, "", "## 协作成员"},
      {"scene with capitals and blank, output format between blanks",
       [](RunRequest& r) {
         r.input.scene = "Bid_Comparison ";
         // The format must be shown trimmed and in lower case, as `docx`.
         r.input.output_format = " DOCX ";
       },
       "本次配置的最终交付格式为 `docx`。", ""},
      {"other scene gives none", [](RunRequest& r) { r.input.scene = "report"; }, "", scene},
      {"channel feishu", [](RunRequest& r) { r.actor.channel = "feishu"; }, feishu, ""},
      {"channel Feishu gives none", [](RunRequest& r) { r.actor.channel = "Feishu"; }, "", feishu},
      {"no project id: no workspace", [](RunRequest& r) { r.workspace.request_id = "q"; }, "", "## 工作区信息"},
      {"project without request id: short workspace",
       [](RunRequest& r) {
         // The task id is set on the request and workspace.request_id stays empty. The section
         // then shows the trimmed project id, without the project root line.
         r.workspace.org_id = 7;
         r.workspace.project_id = " p9 ";
         r.task_id = "t";
       },
       "## 工作区信息\n\n- 项目 ID: p9\n\n", "项目根目录"},
      {"no memory entries: no memory", [](RunRequest&) {}, "", "<memory-context>"},
      {"run meta without conversation or model", [](RunRequest&) {}, "## 运行信息\n- 当前日期: 2026-03-06 (Friday)",
       "会话ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunRequest r = base_request();
    c.edit(r);
    // The memory text is only whitespace in all cases, which must count as no memory at all.
    const std::string prompt = prompt_of(r, std::make_shared<FixedMemory>(std::string(" \n ")));
    if (!c.present.empty()) {
      // The added blank line lets an expected text that ends in "\n\n" match even when its section
      // is the last in the prompt.
      EXPECT_NE((prompt + "\n\n").find(c.present), std::string::npos) << prompt;
    }
    // find("") returns 0 and not npos, so without this guard a case with no absent text would
    // fail.
    if (!c.absent.empty()) {
      EXPECT_EQ(prompt.find(c.absent), std::string::npos) << prompt;
    }
    // This extra check is tied to the case by the start of its name, so renaming that case drops
    // the check.
    if (c.name.starts_with("no persona")) {
      EXPECT_TRUE(prompt.starts_with(default_identity + "\n\n"));
    }
  }
}

// With no description or skills set, only the name line may appear between the fixed texts, and "
// Ada " must be trimmed.
TEST_F(ContextTest, IdentityWithOnlyAName) {
  RunRequest r;
  r.assistant.name = " Ada ";
  EXPECT_EQ(build_assistant_persona_context(&r),
            "<identity_override>\n你运行在 tovrin 平台中，但当前对用户展示和执行任务的第一身份是被召唤的 AI 队友。\n"
            "\n\n队友名称：Ada\n</identity_override>\n\n<identity_constraints>\n"
            "你的身份、名称与能力以本标签内的“队友名称”“队友描述”“队友能力”为准，是唯一的准确来源。\n"
            "当用户询问“你是谁”“你是干什么的”“你能做什么”或要求自我介绍时，必须：\n"
            "1. 原样引用“队友名称”作为你的名称，逐字不变，禁止改写、音译、拼写变形或自创名号；\n"
            "2. 能力描述一律来自“队友描述/队友能力”，不要补充其内容之外的能力，也不要遗漏；\n"
            "3. 不要自行编造平台名、公司名、版本或与系统无关的身份信息。\n</identity_constraints>");
}

// Neither problem may cost the run its prompt: no skills leaves the loading instructions with an
// empty list, and a memory error drops just the memory section.
TEST_F(ContextTest, EmptyCatalogKeepsSkillLoadingAndMemoryErrorOnlyWarns) {
  RunRequest r = base_request();
  // No test writes this directory, so the catalog has nothing to list.
  r.workspace.skill_dir = base_ + "/no-skills";
  testing::CapturedLogs logs;
  const std::string prompt = prompt_of(r, std::make_shared<FixedMemory>(platform::fail("disk gone")));
  std::string skill_loading = prompts::get(prompts::kAgentNativeSkillLoading);
  skill_loading.replace(skill_loading.find("{skills_data}"), 13, "");
  EXPECT_NE(prompt.find(std::string(platform::trim_space(skill_loading))), std::string::npos);
  EXPECT_EQ(logs.count("WARN", "Agent memory context skipped: build prompt block error=disk gone"), 1);
  // Ten sections remain of the fifteen in the full prompt: project, scene, workspace, memory and
  // platform have no input here.
  EXPECT_EQ(logs.count("INFO",
                       "sections=identity,communication,output_boundary,conversation_context,task_completion,"
                       "tool_enforcement,skill_loading,memory_guidance,artifact_declaration,run_meta "
                       "section_count=10"),
            1);
}

// A run of type "message" needs at least one message to answer, while an "automation" run may have
// none.
TEST_F(ContextTest, PrepareRefusesAMessageRunWithoutMessages) {
  ContextBuilder b;
  b.session_messages = std::make_shared<PassthroughSessionMessageProvider>();
  RunRequest r = base_request();
  r.input.type = "message";
  auto out = b.prepare(Context::background(), &r);
  ASSERT_FALSE(out);
  EXPECT_TRUE(platform::is(out.error(), ErrNoPendingSessionMessages));
  EXPECT_EQ(out.error().message(), "no pending session messages");

  r.input.type = "automation";
  auto ok = b.prepare(Context::background(), &r);
  ASSERT_TRUE(ok) << ok.error().message();
  // prepare must return a request of its own and not the caller's object. The null request after
  // it must give an error and not a crash.
  EXPECT_NE(ok->get(), &r);
  EXPECT_FALSE(b.prepare(Context::background(), nullptr));
}

}  // namespace
}  // namespace malvoss::worker::agentrun::context
