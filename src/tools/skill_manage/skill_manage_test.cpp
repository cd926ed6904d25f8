/*
 * Runs the tool against a real store in a temporary workspace and compares answers, error texts
 * and the files left on disk. The fixture points MALVOSS_WORKSPACE_ROOT at that workspace, and its
 * call() runs validate and execute on each input to check that they agree. Further tests cover the
 * description, the encoded schemas, registration, and reading a saved skill back with skill_use.
 * The environment variable and the working directory belong to the whole process, so these tests
 * must not run in parallel threads.
 */
#include "tools/skill_manage/skill_manage.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "tools/skill_use/skill_use.hpp"

namespace malvoss::tools::skill_manage {
namespace {

namespace fs = std::filesystem;
using platform::Context;

// Reads in binary so that line ends are compared as written. A file that can't be opened gives "",
// which then fails the comparison.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A workspace root in a temp dir for the whole test, and the tool made over it.
class SkillManage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::make_temp_dir("", "malvoss-skill-manage-*");
    ASSERT_TRUE(dir);
    // Expected answers contain root_ as plain text, so links in the temporary path are resolved
    // first; otherwise two spellings of one directory could differ.
    ws_ = *platform::filepath::eval_symlinks(*dir);
    ::setenv("MALVOSS_WORKSPACE_ROOT", ws_.c_str(), 1);
    // Has to follow the setenv, because new_tool resolves the workspace root while it builds the
    // store and the description.
    auto t = new_tool();
    ASSERT_TRUE(t) << t.error().message();
    tool_ = *t;
    root_ = ws_ + "/.tovrin/skills";
  }
  void TearDown() override {
    ::unsetenv("MALVOSS_WORKSPACE_ROOT");
    fs::remove_all(ws_);
  }

  // The answer text, or "error: …"; Validate first when `validate` is set, as the run's tool
  // adapter does, and then Execute must agree with it.
  std::string call(std::string_view input, const Context& ctx = Context::background()) const {
    // ToolPtr doesn't offer validate; the cast crosses over to Validator, the tool's other base
    // class.
    const auto* v = dynamic_cast<const Validator*>(tool_.get());
    auto checked = v->validate(input);
    // Runs even after validate has refused the input, since the point is to see execute refuse it
    // with the same message.
    auto out = tool_->execute(ctx, input);
    if (!checked) {
      EXPECT_FALSE(out) << input;
      // Leaves before out.error() is read, which a successful result doesn't have. The odd text
      // then fails the caller's comparison too.
      if (out) return "validate passed what execute refused";
      EXPECT_EQ(out.error().message(), checked.error().message());
      return "error: " + checked.error().message();
    }
    return out ? *out : "error: " + out.error().message();
  }

  std::string ws_;
  std::string root_;
  ToolPtr tool_;
};

// In a raw string each \n stays as a backslash and an "n", so the text can be pasted into a JSON
// string and becomes real line breaks only when the tool decodes it.
constexpr std::string_view kDoc = R"(---\nname: demo\ndescription: Demo skill\n---\nRun make. Then make again.)";

TEST_F(SkillManage, InputRulesAndStoreAnswers) {
  // Blanks around the name and blank lines around the content show what the tool trims itself and
  // what it leaves to the store.
  const std::string create = R"({"action":"create","name":"  demo  ","content":"\n\n)" + std::string(kDoc) + R"(\n\n"})";
  struct Case {
    std::string input;
    std::string want;
  };
  // The cases share one store and run in order, each building on the files the earlier ones left.
  // The second create fails because the first succeeded, and the patches rely on "make" standing
  // twice in the document. With replace_all 1, read as false, that is ambiguous; "TRUE" turns both
  // into "build" and " true " turns both into "go". In the "ghost" case, offset 11 is where "demo"
  // starts in kDoc, counting \n as two characters.
  const std::vector<Case> cases = {
      {"", "error: input is required"},
      {"null", "error: input is required"},
      {"[]", "error: decode tool input: json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {R"({"name":"demo"})", "error: action is required"},
      {R"({"action":"create","name":"  "})", "error: name is required"},
      {R"({"action":"Create","name":"demo","content":"x"})",
       "error: unknown action \"Create\": use create, patch, edit, delete, write_file, or remove_file"},
      {R"({"action":"create","name":"demo","content":" \n "})", "error: content is required for create"},
      {R"({"action":"edit","name":"demo"})", "error: content is required for edit"},
      {R"({"action":"edit","name":"ghost","content":")" + std::string(kDoc).replace(11, 4, "ghost") + R"("})",
       R"({"success":false,"action":"edit","name":"ghost","error":"skill \"ghost\" not found","error_code":"skill_not_found"})"},
      // The name reaches the store trimmed; the content untrimmed, and the store trims it.
      {create, R"({"success":true,"action":"create","name":"demo","message":"Skill \"demo\" created.","path":")" +
                   root_ + R"(/demo"})"},
      {create, R"({"success":false,"action":"create","name":"demo","error":"skill \"demo\" already exists at )" +
                   root_ + R"(/demo","error_code":"skill_exists"})"},
      {R"({"action":"patch","name":"demo","old_text":"make"})", "error: new_text is required for patch"},
      {R"({"action":"patch","name":"demo","new_text":"x"})", "error: old_text is required for patch"},
      // Blanks pass the tool's check (only "" fails it) but not the store's.
      {R"({"action":"patch","name":"demo","old_text":"   ","new_text":"x"})", "error: old_text is required for patch"},
      {R"({"action":"patch","name":"demo","old_text":"make","new_text":"build","replace_all":1})",
       R"({"success":false,"action":"patch","name":"demo","error":"old_text matched multiple locations; pass replace_all=true or provide a more unique old_text","error_code":"patch_ambiguous"})"},
      {R"({"action":"patch","name":"demo","old_text":"make","new_text":"build","replace_all":"TRUE"})",
       R"({"success":true,"action":"patch","name":"demo","message":"Patched skill \"demo\" with 2 replacement(s).","path":")" +
           root_ + R"(/demo/SKILL.md"})"},
      {R"({"action":"patch","name":"demo","old_text":"build","new_text":"go","replace_all":" true "})",
       R"({"success":true,"action":"patch","name":"demo","message":"Patched skill \"demo\" with 2 replacement(s).","path":")" +
           root_ + R"(/demo/SKILL.md"})"},
      {R"({"action":"patch","name":"demo","old_text":" Then go again.","new_text":null})",
       R"({"success":true,"action":"patch","name":"demo","message":"Patched skill \"demo\" with 1 replacement(s).","path":")" +
           root_ + R"(/demo/SKILL.md"})"},
      {R"({"action":"write_file","name":"demo","file_content":"x"})", "error: file_path is required for write_file"},
      {R"({"action":"write_file","name":"demo","file_path":"a.txt"})", "error: file_content is required for write_file"},
      {R"({"action":"write_file","name":"demo","file_path":" n.txt ","file_content":12.5})",
       R"({"success":true,"action":"write_file","name":"demo","message":"File \"n.txt\" written to skill \"demo\".","path":")" +
           root_ + R"(/demo/n.txt"})"},
      {R"({"action":"write_file","name":"demo","file_path":"o.json","file_content":{"b":[1,true],"a":"\u003c"}})",
       R"({"success":true,"action":"write_file","name":"demo","message":"File \"o.json\" written to skill \"demo\".","path":")" +
           root_ + R"(/demo/o.json"})"},
      {R"({"action":"write_file","name":"demo","file_path":"../x","file_content":"x"})", "error: path traversal is not allowed"},
      {R"({"action":"remove_file","name":"demo"})", "error: file_path is required for remove_file"},
      {R"({"action":"remove_file","name":"demo","file_path":"gone.txt"})",
       R"({"success":false,"action":"remove_file","name":"demo","error":"file \"gone.txt\" not found","error_code":"path_invalid"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.input), c.want) << c.input;

  // "Run make. Then make again." has become "Run go. Then go again." after two patches, and the
  // null new_text has removed the second sentence.
  EXPECT_EQ(slurp(root_ + "/demo/SKILL.md"), "---\nname: demo\ndescription: Demo skill\n---\nRun go.");
  // The number 12.5 was given as file_content and is stored as its text.
  EXPECT_EQ(slurp(root_ + "/demo/n.txt"), "12.5");
  // An object given as file_content is stored as compact JSON with its keys sorted, "a" before "b"
  // although the input had "b" first, and with "<" written as an escape.
  EXPECT_EQ(slurp(root_ + "/demo/o.json"), R"({"a":"\u003c","b":[1,true]})");

  // Comes after the file checks, as deleting the skill removes its whole directory.
  EXPECT_EQ(call(R"({"action":"delete","name":"demo"})"),
            R"({"success":true,"action":"delete","name":"demo","message":"Local Skill \"demo\" deleted; the Server Skill was not deleted and a committed baseline is restored after successful Run post-processing.","path":")" +
                root_ + R"(/demo"})");
  EXPECT_FALSE(fs::exists(root_ + "/demo"));

  // The input itself is valid, so the missing store is the only ground for refusal. "/x" merely
  // goes into the description.
  const SkillManageTool bare(nullptr, "/x");
  EXPECT_EQ(bare.execute(Context::background(), R"({"action":"delete","name":"demo"})").error().message(),
            "skill store is not initialized");
}

TEST_F(SkillManage, DescriptionNamesTheRootAndEveryAction) {
  const std::string d = tool_->description();
  EXPECT_EQ(tool_->name(), "skill_manage");
  EXPECT_EQ(tool_->type_name(), "*skill_manage.Tool");
  EXPECT_TRUE(d.starts_with("管理技能（创建、更新、删除）。")) << d;
  // Also shows that the root was resolved: with the fallback, the text would name
  // "~/.tovrin/skills".
  EXPECT_NE(d.find("\n\t新技能创建在 " + root_ + "/ 目录下；已有技能在其所在位置直接修改。\n"), std::string::npos) << d;

  // Sections in order; one line per action, its name in a 12-character column.
  std::size_t at = 0;
  // Each search starts behind the previous match, so the parts must appear in this order. The two
  // bare "\n\n" at the end stand for the breaks before the last two paragraphs.
  for (std::string_view part :
       {"\n\n操作：", "\n  create      ", "\n  patch       ", "\n  edit        ", "\n  delete      ",
        "\n  write_file  ", "\n  remove_file ", "\n\n何时创建：\n  - ", "\n何时更新：\n  - ", "\n\n", "\n\n"}) {
    const std::size_t next = d.find(part, at);
    // Has to stop the test, since `at` would otherwise be computed from npos.
    ASSERT_NE(next, std::string::npos) << part;
    at = next + part.size();
  }
  EXPECT_EQ(d.find('\n', at), std::string::npos) << "the last paragraph ends the text";
  EXPECT_NE(d.find("old_text → new_text"), std::string::npos);
}

TEST_F(SkillManage, BothSkillToolsInOneRegistry) {
  // A minimal third tool. Its name "read" sorts before both skill tools although it is registered
  // last, so the list below shows name order rather than insertion order.
  class Other : public BaseTool {
   public:
    Other() : BaseTool("read", "reads", Schema{"object", {}, {}}) {}
    platform::Result<std::string> execute(const Context&, std::string_view) const override { return ""; }
    std::string_view type_name() const override { return "*test.Other"; }
  };
  auto reg = new_registry();
  // Inside this namespace the bare name means skill_manage's function; the one of skill_use is
  // qualified.
  EXPECT_EQ(register_tool(nullptr).error().message(), "tool registry is required");
  ASSERT_TRUE(register_tool(reg.get()));
  ASSERT_TRUE(skill_use::register_tool(reg.get()));
  ASSERT_TRUE(reg->register_tool(std::make_shared<Other>()));

  std::vector<std::string> names;
  for (const auto& t : reg->list()) names.push_back(t->name());
  // The names also show that the two skill tools don't replace each other in the registry.
  EXPECT_EQ(names, (std::vector<std::string>{"read", "skill_manage", "skill_use"}));

  // The schemas are compared as whole strings, so a changed description, key order or enum shows
  // up here. An empty enum is left out of the encoding, as "name" and "path" show.
  EXPECT_EQ(encode_schema(reg->get("skill_use").value()->input_schema()),
            R"({"type":"object","required":["action"],"properties":{)"
            R"("action":{"type":"string","description":"操作类型：list 列出技能，get 获取技能正文，read_file 读取技能目录下的文件","enum":["list","get","read_file"]},)"
            R"("name":{"type":"string","description":"技能名称，get 和 read_file 时必填"},)"
            R"("path":{"type":"string","description":"技能目录内的相对文件路径，read_file 时必填"}}})");
  // Properties come out sorted by name: "content" precedes "name", although manage_schema adds
  // "name" first.
  EXPECT_EQ(encode_schema(reg->get("skill_manage").value()->input_schema()),
            R"({"type":"object","required":["action","name"],"properties":{)"
            R"("action":{"type":"string","description":"要执行的操作。","enum":["create","patch","edit","delete","write_file","remove_file"]},)"
            R"("content":{"type":"string","description":"完整的 SKILL.md 内容，包括 YAML frontmatter 和 Markdown 正文。create 和 edit 时必填。"},)"
            R"("file_content":{"type":"string","description":"文件内容。write_file 时必填。"},)"
            R"("file_path":{"type":"string","description":"Skill 目录内的相对路径，可位于任意层级。write_file/remove_file 时必填且不能是 SKILL.md；patch 时可选，省略或传 SKILL.md 时修改主文档。"},)"
            R"("name":{"type":"string","description":"Skill 名称。使用小写字母、数字、连字符、下划线或点，最长 64 字符。create 时为新技能名，其他操作时必须匹配已有 Skill。"},)"
            R"("new_text":{"type":"string","description":"patch 替换文本。可以为空字符串，用于删除匹配文本。"},)"
            R"("old_text":{"type":"string","description":"patch 要查找的文本。除非 replace_all=true，否则必须唯一。应包含足够上下文来确保唯一匹配。"},)"
            R"("replace_all":{"type":"boolean","description":"patch 使用。是否替换所有匹配项，而不是要求唯一匹配。默认 false。"}}})");
}

// What an agent does: save a skill, fix it, add a script, then load it back with skill_use,
// from the workspace's skills and from a run's copy of them.
TEST_F(SkillManage, SavedSkillIsReadBackThroughSkillUse) {
  // Strings come back bare and other values as JSON, so a boolean reads "true" and an array keeps
  // its brackets. A missing key makes at() throw, which fails the test.
  auto field = [](const std::string& answer, std::string_view key) {
    auto v = boost::json::parse(answer);
    const auto& m = v.as_object().at(key);
    return m.is_string() ? std::string(m.get_string()) : boost::json::serialize(m);
  };
  EXPECT_EQ(field(call(R"({"action":"create","name":"deploy","content":"---\nname: deploy\ndescription: Ship it\n---\n1. make build\n2. make push\n"})"),
                  "success"),
            "true");
  // "make" stands in both steps, so a patch without replace_all is refused. The next patch still
  // finds 2 matches, which shows that the refusal changed nothing.
  EXPECT_EQ(field(call(R"({"action":"patch","name":"deploy","old_text":"make","new_text":"just"})"), "error_code"),
            "patch_ambiguous");
  EXPECT_EQ(field(call(R"({"action":"patch","name":"deploy","old_text":"make","new_text":"just","replace_all":true})"),
                  "message"),
            "Patched skill \"deploy\" with 2 replacement(s).");
  // The "scripts" directory doesn't exist before this call, so the write has to create it.
  EXPECT_EQ(field(call(R"({"action":"write_file","name":"deploy","file_path":"scripts/ship.sh","file_content":"#!/bin/sh\njust push\n"})"),
                  "path"),
            root_ + "/deploy/scripts/ship.sh");

  // Copied only after all the edits, so that both places hold the same skill and one set of
  // expectations fits both.
  const std::string run_dir = ws_ + "/run-skills";
  fs::copy(root_, run_dir, fs::copy_options::recursive);
  ToolContext in_run;
  // This is the directory skill_use is expected to read from when the context carries it.
  in_run.metadata.skill_dir = run_dir;
  const auto use = skill_use::new_skill_use_tool();
  // The first context has no tool context and leads to the workspace's skills, the second to the
  // run's copy.
  for (const Context& ctx : {Context::background(), context_with_tool_context(Context::background(), in_run)}) {
    const std::string dir = tool_context_from(ctx) ? run_dir : root_;
    auto listed = use->execute(ctx, R"({"action":"list"})");
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(field(*listed, "count"), "1");
    auto got = use->execute(ctx, R"({"action":"get","name":"deploy"})");
    ASSERT_TRUE(got);
    // The body comes without its frontmatter and final newline, while read_file below keeps the
    // script's last "\n".
    EXPECT_EQ(field(*got, "content"), "1. just build\n2. just push");
    // Lists the added script but not SKILL.md itself.
    EXPECT_EQ(field(*got, "linked_files"), R"(["scripts/ship.sh"])");
    EXPECT_EQ(field(*got, "skill_dir"), dir + "/deploy");
    auto read = use->execute(ctx, R"({"action":"read_file","name":"deploy","path":"scripts/ship.sh"})");
    ASSERT_TRUE(read);
    EXPECT_EQ(field(*read, "content"), "#!/bin/sh\njust push\n");
  }
  fs::remove_all(root_ + "/deploy");  // the run's copy stays readable on its own
  // With the workspace's skill gone, a success can only come from the copy.
  auto from_run = use->execute(context_with_tool_context(Context::background(), in_run),
                               R"({"action":"get","name":"deploy"})");
  ASSERT_TRUE(from_run);
  EXPECT_EQ(field(*from_run, "success"), "true");
}

// Doesn't use the fixture, whose SetUp needs new_tool to succeed.
TEST(SkillManageNoRoot, RegistrationFailsWhenNoWorkspaceRootResolves) {
  // A relative root under a working directory that no longer exists cannot be made absolute.
  auto dir = platform::make_temp_dir("", "malvoss-skill-manage-cwd-*");
  ASSERT_TRUE(dir);
  // Taken before the change of directory, because it can't be asked for once the current one is
  // removed.
  const std::string back = fs::current_path();
  ASSERT_EQ(::chdir(dir->c_str()), 0);
  // Removed only after the process has moved into it, which leaves the process without a valid
  // working directory.
  fs::remove(*dir);
  ::setenv("MALVOSS_WORKSPACE_ROOT", "ws", 1);
  auto reg = new_registry();
  // Only stored here and checked further down. A failing ASSERT returns at once, so the variable
  // and the working directory must be restored first or later tests would inherit them.
  auto st = register_tool(reg.get());
  ::unsetenv("MALVOSS_WORKSPACE_ROOT");
  ASSERT_EQ(::chdir(back.c_str()), 0);
  ASSERT_FALSE(st);
  // The prefixes show the layers from the outside in: register_tool adds "skill_manage", new_tool
  // adds "skill manage: create store", and the rest comes from making the store.
  EXPECT_EQ(st.error().message(),
            "skill_manage: skill manage: create store: resolve MALVOSS_WORKSPACE_ROOT: getwd: no such file or "
            "directory");
  // The failure comes before the registry is touched, so no half-made tool is left in it.
  EXPECT_TRUE(reg->list().empty());
}

}  // namespace
}  // namespace malvoss::tools::skill_manage
