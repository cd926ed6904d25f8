/*
 * Runs the tool against real skill directories built in a temporary tree and compares its answers,
 * often as exact JSON text. Tree writes the files, in_run points a call at one of its directories,
 * and call or answer runs the tool and returns the raw text or the parsed object. The cases cover
 * input rules, listing, loading, failed lookups, the cut of long files, the choice of skill root
 * and registration. One test changes a process-wide environment variable and clears it before its
 * checks.
 */
#include "tools/skill_use/skill_use.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"

namespace malvoss::tools::skill_use {
namespace {

namespace fs = std::filesystem;
using platform::Context;

// Owns a fresh temporary directory and deletes it with its contents on destruction, so contexts
// built from its paths are useful just as long as it lives.
struct Tree {
  std::string path;
  Tree() {
    auto dir = platform::make_temp_dir("", "malvoss-skill-use-*");
    if (!dir) throw std::runtime_error(dir.error().message());
    // Symlinks are resolved so that paths built with operator/ can be compared as text with the
    // paths in the tool's answers.
    path = *platform::filepath::eval_symlinks(*dir);
  }
  ~Tree() { fs::remove_all(path); }
  std::string operator/(std::string_view rel) const { return platform::path::join(path, rel); }
  void file(std::string_view rel, std::string_view data) const {
    fs::create_directories(fs::path(*this / rel).parent_path());
    // The stream is a temporary that closes at the end of this statement, so the data is on file
    // before the tool reads it. Binary mode keeps the byte counts exact.
    std::ofstream(*this / rel, std::ios::binary) << data;
  }
  // Writes a SKILL.md with front between two "---" lines and body after them. The get test shows
  // that the newline added after body is not part of the returned content.
  void skill(std::string_view rel, std::string_view front, std::string_view body = "Steps.") const {
    file(std::string(rel) + "/SKILL.md", "---\n" + std::string(front) + "\n---\n" + std::string(body) + "\n");
  }
};

// A call that reads the skills under `dir`, as a run's tool context sets it.
Context in_run(std::string dir) {
  ToolContext tc;
  tc.metadata.skill_dir = std::move(dir);
  return context_with_tool_context(Context::background(), tc);
}

// Puts results and errors into one string. The "error: " prefix marks a failed call; an answer
// with "success" false comes back as plain JSON without it.
std::string call(const Context& ctx, std::string_view input) {
  auto out = SkillUseTool().execute(ctx, input);
  return out ? *out : "error: " + out.error().message();
}

// Strings come back without quotes and other values as JSON, so a null where text was expected
// shows up as a readable mismatch instead of an exception.
std::string text(const boost::json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : boost::json::serialize(v);
}

boost::json::object answer(const Context& ctx, std::string_view input) {
  const std::string out = call(ctx, input);
  // Text starting with "error: " is not JSON, so parse throws and the test fails when a call errs
  // unexpectedly.
  auto v = boost::json::parse(out);
  if (!v.is_object()) throw std::runtime_error(out);
  return v.as_object();
}

// Each input goes through validate, and the bad ones through execute as well, to hold both to the
// same messages.
TEST(SkillUse, InputRulesHoldForValidateAndExecute) {
  struct Case {
    std::string input;
    std::string want;  // "" when valid
  };
  const std::vector<Case> cases = {
      {"", "input is required"},
      {"null", "input is required"},
      {"{}", "action is required"},
      {R"({"action":" list "})", ""},
      {R"({"action":"LIST"})", "unsupported action \"LIST\""},
      {R"({"action":" delete "})", "unsupported action \"delete\""},
      {R"({"action":"get"})", "name is required"},
      {R"({"action":"get","name":5})", "name is required"},
      {R"({"action":"read_file","name":"pdf"})", "path is required"},
      {R"({"action":"read_file","path":"a.txt"})", "name is required"},
      {"[1]", "decode tool input: json: cannot unmarshal array into Go value of type map[string]interface {}"},
  };
  const SkillUseTool tool;
  for (const auto& c : cases) {
    auto v = tool.validate(c.input);
    EXPECT_EQ(v ? "" : v.error().message(), c.want) << c.input;
    if (!c.want.empty()) {
      // The directory need not exist, since parse_input rejects these inputs before a catalog is
      // chosen.
      auto e = tool.execute(in_run("/nonexistent"), c.input);
      ASSERT_FALSE(e) << c.input;
      EXPECT_EQ(e.error().message(), c.want);
    }
  }
  // The input is valid here, so the call gets past parsing and the error comes from the cancelled
  // Context.
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  cancel();
  EXPECT_EQ(call(ctx, R"({"action":"list"})"), "error: context canceled");
}

TEST(SkillUse, ListAnswersEverySkillAndItsCategories) {
  Tree t;
  EXPECT_EQ(call(in_run(t / "empty"), R"({"action":"list"})"),
            R"({"categories":[],"count":0,"hint":"Use skill_use with action=get and name=\u003cskill_name\u003e to see full content, tags, and linked files","skills":[],"success":true})");

  // The skills are written in the order pdf, csv, misc, and the checks below expect csv, misc,
  // pdf, that is, sorted by name.
  t.skill("skills/pdf", "name: pdf\ndescription: PDF <files>\nversion: 2\nmetadata:\n  category: docs\n  tags: [a, b]");
  t.skill("skills/csv", "name: csv\nmetadata:\n  category: docs\n  always: true\n  requires_tools: [read]");
  t.skill("skills/misc", "name: misc");
  auto out = answer(in_run(t / "skills"), R"({"action":"list"})");
  // Two skills share "docs" and misc has no category, so one entry remains.
  EXPECT_EQ(boost::json::serialize(out["categories"]), R"(["docs"])");
  EXPECT_EQ(out["count"].as_int64(), 3);
  const auto& skills = out["skills"].as_array();
  ASSERT_EQ(skills.size(), 3u);
  // The csv manifest has no description and its name is expected in that place. Its missing tags
  // come out as null.
  EXPECT_EQ(boost::json::serialize(skills[0]),
            R"({"always":true,"category":"docs","description":"csv","name":"csv","requires_tools":["read"],"source":"local","tags":null,"trust":"trusted","version":""})");
  EXPECT_EQ(text(skills[1].as_object().at("name")), "misc");
  EXPECT_EQ(boost::json::serialize(skills[2].as_object().at("tags")), R"(["a","b"])");

  // A listing that fails is the call's error.
  t.file("broken/bad/SKILL.md", "---\nname: [\n---\nx");
  // "error: " comes from call and "list skills: " from list_answer. The check stops at the file's
  // path, leaving the parser's own wording free to change.
  const std::string failed = call(in_run(t / "broken"), R"({"action":"list"})");
  EXPECT_TRUE(failed.starts_with("error: list skills: parse skill file " + t / "broken/bad/SKILL.md"))
      << failed;
}

TEST(SkillUse, GetReturnsTheDocumentAndUpToTenFiles) {
  Tree t;
  t.skill("skills/bare", "name: bare\ndescription: Bare", "Body & more.");
  // The name is sent with spaces around it to show that lookup uses the trimmed form. With no
  // files beside SKILL.md, both linked_files and usage_hint are null.
  EXPECT_EQ(call(in_run(t / "skills"), R"({"action":"get","name":" bare "})"),
            R"({"always":false,"category":"","content":"Body \u0026 more.","description":"Bare","linked_files":null,"name":"bare","path":"SKILL.md","requires_tools":null,"skill_dir":")" +
                t / "skills/bare" +
                R"(","success":true,"tags":null,"usage_hint":null,"version":""})");

  t.skill("skills/many", "name: many");
  // Twelve files against a limit of ten: f00 to f09 are named, f10 and f11 are left out. The
  // two-digit numbers make text order match numeric order, and SKILL.md itself is not expected
  // among them.
  for (int i = 0; i < 12; ++i) t.file(fmt::format("skills/many/f{:02}.txt", i), "x");
  auto out = answer(in_run(t / "skills"), R"({"action":"get","name":"many"})");
  EXPECT_EQ(boost::json::serialize(out["linked_files"]),
            R"(["f00.txt","f01.txt","f02.txt","f03.txt","f04.txt","f05.txt","f06.txt","f07.txt","f08.txt","f09.txt"])");
  EXPECT_EQ(text(out["usage_hint"]),
            "To view linked files, call skill_use with action=read_file and path set to a linked file path.");

  // The directory is alpha while the manifest says beta, which leads to the mismatch sentence
  // instead of "not found".
  t.skill("skills/alpha", "name: beta");
  out = answer(in_run(t / "skills"), R"({"action":"get","name":"alpha"})");
  EXPECT_EQ(text(out["error"]), "Skill 'alpha' found at path " + t / "skills/alpha/SKILL.md" +
                              " but its manifest name is 'beta'.");
}

TEST(SkillUse, FailedLookupsNameTheSkillsThereAre) {
  Tree t;
  // Skills are created from s21 down to s00, so the ascending names expected below can't come from
  // creation order. Of the 22, the cap of 20 leaves s00 to s19.
  for (int i = 0; i < 22; ++i) t.skill(fmt::format("skills/s{:02}", 21 - i), fmt::format("name: s{:02}", 21 - i));
  auto out = answer(in_run(t / "skills"), R"({"action":"get","name":"ghost"})");
  EXPECT_EQ(out["success"], false);
  EXPECT_EQ(text(out["error"]), "Skill 'ghost' not found.");
  EXPECT_EQ(text(out["hint"]), "Use skill_use with action=list to see all available skills");
  const auto& names = out["available_skills"].as_array();
  // The size is asserted, not just expected, because front and back on an empty array would be
  // undefined behaviour.
  ASSERT_EQ(names.size(), 20u);
  EXPECT_EQ(text(names.front()), "s00");
  EXPECT_EQ(text(names.back()), "s19");

  // A root whose listing fails still answers the lookup, with no names.
  t.skill("unlistable/good", "name: good");
  // The broken manifest makes listing this root fail, while lookups by name in it are still
  // expected to work.
  t.file("unlistable/bad/SKILL.md", "---\nname: [\n---\nx");
  EXPECT_EQ(call(in_run(t / "unlistable"), R"({"action":"read_file","name":"ghost","path":"a.txt"})"),
            R"({"available_skills":[],"error":"Skill 'ghost' not found.","hint":"Use skill_use with action=list to see all available skills","success":false})");

  // The skill is found and its path is refused, so the catalog's own message passes through
  // lookup_error_text unchanged.
  out = answer(in_run(t / "unlistable"), R"({"action":"read_file","name":"good","path":"../other/SKILL.md"})");
  EXPECT_EQ(text(out["error"]),
            "invalid skill file path \"../other/SKILL.md\": target path escapes skill directory");
  out = answer(in_run(t / "unlistable"), R"({"action":"read_file","name":"good","path":"missing.txt"})");
  EXPECT_EQ(text(out["error"]), "read skill file " + t / "unlistable/good/missing.txt" + ": open " +
                              t / "unlistable/good/missing.txt" + ": no such file or directory");
}

TEST(SkillUse, ReadFileCutsLongFilesAtACharacterBoundary) {
  Tree t;
  t.skill("skills/pdf", "name: pdf");
  const std::string e_acute = "\xc3\xa9";
  struct Case {
    std::string name;
    std::string data;
    std::size_t want_bytes;
    bool truncated;
  };
  // For split.txt the two-byte character would end at 131073, so the cut falls before it at
  // 131071. In exact.txt it ends at 131072, which is within the limit, and the file comes back
  // whole. A bad byte ends the text of a long file where it stands: at 100 in invalid.txt, and at
  // 0 in first.txt, which is still a success with empty content.
  const std::vector<Case> cases = {
      {"ascii.txt", std::string(200000, 'a'), 131072, true},
      {"split.txt", std::string(131071, 'a') + e_acute + "tail", 131071, true},
      {"exact.txt", std::string(131070, 'a') + e_acute, 131072, false},
      {"invalid.txt", std::string(100, 'a') + "\xff" + std::string(200000, 'a'), 100, true},
      {"first.txt", "\xff" + std::string(200000, 'a'), 0, true},
  };
  for (const auto& c : cases) {
    t.file("skills/pdf/" + c.name, c.data);
    // The path is sent with spaces around it, and the answer is expected to carry the trimmed
    // path.
    auto out = answer(in_run(t / "skills"), R"({"action":"read_file","name":"pdf","path":" )" + c.name + R"( "})");
    EXPECT_EQ(out["success"], true) << c.name;
    EXPECT_EQ(text(out["path"]), c.name);
    EXPECT_EQ(out["content"].as_string(), c.data.substr(0, c.want_bytes)) << c.name;
    // The size is that of the file on disk, not of the returned text.
    EXPECT_EQ(out["size"].as_int64(), static_cast<std::int64_t>(c.data.size())) << c.name;
    EXPECT_EQ(out["truncated"], c.truncated) << c.name;
  }
  // Within the limit a file comes back whole, invalid bytes included (the encoder writes U+FFFD for them).
  t.file("skills/pdf/small.bin", "a\xff");
  EXPECT_EQ(call(in_run(t / "skills"), R"({"action":"read_file","name":"pdf","path":"small.bin"})"),
            "{\"content\":\"a\\ufffd\",\"name\":\"pdf\",\"path\":\"small.bin\",\"size\":2,\"success\":true,\"truncated\":false}");
}

TEST(SkillUse, RunSkillDirectoryOrElseTheWorkspaceRoot) {
  Tree t;
  t.skill("run/skills/only-run", "name: only-run");
  // With MALVOSS_WORKSPACE_ROOT set to ws, the default catalog is expected to read .tovrin/skills
  // below it.
  t.skill("ws/.tovrin/skills/only-ws", "name: only-ws");
  ::setenv("MALVOSS_WORKSPACE_ROOT", (t / "ws").c_str(), 1);
  auto names = [](const boost::json::object& out) {
    std::vector<std::string> v;
    for (const auto& s : out.at("skills").as_array()) v.emplace_back(s.as_object().at("name").as_string());
    return v;
  };
  // The answers are collected while the variable is set and checked after it is cleared, so a
  // failing check can't leave it behind for other tests.
  const auto in_run_dir = answer(in_run(t / "run/skills"), R"({"action":"list"})");
  // A skill_dir of blanks is trimmed to nothing and must act like a call with no tool context.
  const auto blank = answer(in_run("  "), R"({"action":"list"})");
  const auto none = answer(Context::background(), R"({"action":"list"})");
  // A skill that exists just in the workspace must not be found through the run's directory.
  const auto miss = answer(in_run(t / "run/skills"), R"({"action":"get","name":"only-ws"})");
  ::unsetenv("MALVOSS_WORKSPACE_ROOT");
  EXPECT_EQ(names(in_run_dir), std::vector<std::string>{"only-run"});
  EXPECT_EQ(names(blank), std::vector<std::string>{"only-ws"});
  EXPECT_EQ(names(none), std::vector<std::string>{"only-ws"});
  EXPECT_EQ(text(miss.at("error")), "Skill 'only-ws' not found.");
}

TEST(SkillUse, IdentityAndRegistration) {
  const SkillUseTool tool;
  EXPECT_EQ(tool.name(), "skill_use");
  EXPECT_EQ(tool.description(),
            "管理和使用技能（Skill）。支持 list 列出所有可用技能，get 获取指定技能完整内容和可注入上下文，"
            "read_file 读取技能目录下的附加文件。当任务需要查看、选择或加载技能说明时调用此工具。");
  EXPECT_EQ(register_tool(nullptr).error().message(), "tool registry is required");
  auto reg = new_registry();
  ASSERT_TRUE(register_tool(reg.get()));
  // The type name is read through the registry's pointer, which shows that the registered object
  // is a SkillUseTool.
  EXPECT_EQ(reg->get("skill_use").value()->type_name(), "*skill_use.SkillUseTool");
}

}  // namespace
}  // namespace malvoss::tools::skill_use
