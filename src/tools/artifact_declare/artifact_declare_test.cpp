/*
 * Runs the tool against a throwaway repository and compares its complete answers, its error texts
 * and the exact bytes left in the manifest. The fixture supplies one report to declare and an
 * empty manifest; a context that names both sends lines there, while a bare context makes the tool
 * work out repository and turn by itself. Manifest lines pile up within a test, so the order of
 * calls decides what the closing comparison must hold.
 */
#include "tools/artifact_declare/artifact_declare.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "tools/tool.hpp"
#include "workspace/workspace_test_util.hpp"

namespace malvoss::tools::artifact_declare {
namespace {

using workspace::test::read_file;
using workspace::test::write_file;
namespace fs = std::filesystem;

class Declare : public workspace::test::WorkspaceTest {
 protected:
  // The paths below build on the base fixture's root_, so its SetUp goes first. The manifest
  // starts as an empty file, which lets later comparisons account for all bytes that calls add to
  // it.
  void SetUp() override {
    WorkspaceTest::SetUp();
    repo_ = root_ + "/projects/1/prj/repo";
    manifest_ = repo_ + "/.tovrin/tasks/task_1/turns/req_1/artifacts.jsonl";
    write_file(manifest_, "");
    write_file(repo_ + "/docs/report.md", "# report\n");
  }
  // work_dir copies repo before the following line moves from it; with the two swapped, work_dir
  // would receive a moved-from string.
  platform::Context with_tc(std::string repo, std::string manifest) const {
    ToolContext tc;
    tc.work_dir = repo;
    tc.metadata.repo_dir = std::move(repo);
    tc.metadata.artifact_manifest_path = std::move(manifest);
    return context_with_tool_context(platform::Context::background(), std::move(tc));
  }
  // The blanks around the repository path are deliberate: the tests expect plain relative paths
  // such as docs/report.md, which works only if the tool ignores them.
  platform::Context run_ctx() const { return with_tc(" " + repo_ + " ", manifest_); }
  // Folds success and failure into one string. The "error: " prefix keeps a refusal from passing
  // for an answer, so a table row needs a single comparison.
  std::string call(const platform::Context& ctx, const std::string& input) const {
    auto r = tool_.execute(ctx, input);
    return r ? *r : "error: " + r.error().message();
  }
  // The path is pasted in without JSON escaping, so it must hold no quote or backslash.
  std::string path_input(const std::string& p) const { return "{\"path\":\"" + p + "\"}"; }

  ArtifactDeclareTool tool_;
  std::string repo_, manifest_;
};

TEST_F(Declare, Declaration) {
  EXPECT_EQ(tool_.name(), "artifact_declare");
  // Searches the encoded schema as text, so it relies on compact output with no blank after the
  // colon.
  EXPECT_EQ(encode_schema(tool_.input_schema()).find("\"enum\":[\"file\"]") != std::string::npos, true);

  // The "./" segment must vanish: the answer gives the cleaned path relative to the repository.
  // Only path is sent, so this also fixes the defaults: the answer shows empty title and
  // mime_type, whereas the manifest line checked below leaves such empty members out.
  EXPECT_EQ(call(run_ctx(), path_input(repo_ + "/docs/./report.md")),
            "{\"artifact\":{\"artifact_type\":\"file\",\"description\":\"\",\"filename\":\"report.md\","
            "\"is_final\":true,\"mime_type\":\"\",\"path\":\"docs/report.md\",\"title\":\"\"},\"ok\":true}");
  // A string "false" is no boolean: still final. The source is written, not echoed.
  EXPECT_EQ(call(run_ctx(), "{\"path\":\"" + repo_ + "/docs/report.md\",\"title\":\" <R> \",\"is_final\":\"false\","
                            "\"artifact_type\":\"file\",\"mime_type\":\" text/markdown \",\"source\":\" tool \"}"),
            "{\"artifact\":{\"artifact_type\":\"file\",\"description\":\"\",\"filename\":\"report.md\","
            "\"is_final\":true,\"mime_type\":\"text/markdown\",\"path\":\"docs/report.md\",\"title\":\"\\u003cR\\u003e\"},"
            "\"ok\":true}");
  // A real JSON false is honoured, unlike the string above, and an empty artifact_type counts as
  // "file", as the third manifest line shows.
  EXPECT_NE(call(run_ctx(), "{\"path\":\"" + repo_ + "/docs/report.md\",\"is_final\":false,\"artifact_type\":\"\"}")
                .find("\"is_final\":false"),
            std::string::npos);
  // Every call appends one line.
  EXPECT_EQ(read_file(manifest_),
            "{\"path\":\"docs/report.md\",\"artifact_type\":\"file\",\"is_final\":true}\n"
            "{\"path\":\"docs/report.md\",\"title\":\"\\u003cR\\u003e\",\"mime_type\":\"text/markdown\","
            "\"artifact_type\":\"file\",\"is_final\":true,\"source\":\"tool\"}\n"
            "{\"path\":\"docs/report.md\",\"artifact_type\":\"file\",\"is_final\":false}\n");
}

TEST_F(Declare, Refusals) {
  fs::create_directories(repo_ + "/docs/sub");
  fs::create_directories(base_ + "/outside");
  write_file(base_ + "/outside/secret.txt", "s");
  fs::create_symlink(base_ + "/outside", repo_ + "/out");
  write_file(base_ + "/other/repo/a.md", "a");
  // These files really exist, so their rows are refused for where they lie and not for being
  // missing. docs/cache is itself a file, which shows that the last path component is tested as
  // well as the directories above it.
  for (const char* p : {"logs/a.md", "x/tmp/a.md", "a/.cache/b.md", ".git/config", ".tovrin/memory/m.md", "docs/cache",
                        "y/log/z.md", "..hidden/a.md"}) {
    write_file(repo_ + "/" + p, "x");
  }
  struct Row {
    std::string input, want;
  } rows[] = {
      {"", "input is required"},
      {"null", "input is required"},
      {"{}", "path is required"},
      {"{\"path\":\"  \"}", "path is required"},
      {"[1]", "decode tool input: json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"{\"path\":\"docs/report.md\"}", "path must be absolute"},
      {"{\"path\":3}", "path must be absolute"},
      {"{\"path\":\"" + repo_ + "/docs/report.md\",\"artifact_type\":\"image\"}", "artifact_type must be file"},
      {path_input(repo_), "artifact path must be inside the project repository"},
      {path_input(repo_ + "/.."), "artifact path must be inside the project repository"},
      {path_input(base_ + "/other/repo/a.md"), "artifact path must be inside the project repository"},
      {path_input(repo_ + "/logs/a.md"), "path must not target temporary, log, or cache paths"},
      {path_input(repo_ + "/x/tmp/a.md"), "path must not target temporary, log, or cache paths"},
      {path_input(repo_ + "/a/.cache/b.md"), "path must not target temporary, log, or cache paths"},
      {path_input(repo_ + "/docs/cache"), "path must not target temporary, log, or cache paths"},
      {path_input(repo_ + "/y/log/z.md"), "path must not target temporary, log, or cache paths"},
      {path_input(repo_ + "/.git/config"), "path must not target runtime paths"},
      {path_input(repo_ + "/.tovrin/memory/m.md"), "path must not target runtime paths"},
      {path_input(repo_ + "/docs/sub"), "artifact path must be a file: docs/sub"},
      {path_input(repo_ + "/docs/missing.md"), "artifact does not exist: docs/missing.md"},
      {path_input(repo_ + "/out/secret.txt"), "path escapes project workspace"},
      {path_input(repo_ + "/..hidden/a.md"), "path escapes output directory"},
  };
  // All rows share a context that names repository and manifest, so inference plays no part here.
  // The trace prints the input of a failing row.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    EXPECT_EQ(call(run_ctx(), r.input), "error: " + r.want);
  }
  EXPECT_EQ(read_file(manifest_), "");  // nothing written by a refused call

  // validate() reports the input faults alone.
  EXPECT_EQ(tool_.validate("{\"path\":\"rel\"}").error().message(), "path must be absolute");
  EXPECT_EQ(tool_.validate("{\"path\":\"/a\",\"artifact_type\":\"Image\"}").error().message(), "artifact_type must be file");
  // A missing file passes, because validate() judges the input alone; execute() refuses the same
  // path above with "artifact does not exist".
  EXPECT_TRUE(tool_.validate(path_input(repo_ + "/docs/missing.md")));
}

TEST_F(Declare, InfersTheNewestTurnOfTheNewestTask) {
  // Two tasks of one time: the greater name wins; within it, the newest turn.
  const std::string tasks = repo_ + "/.tovrin/tasks";
  write_file(tasks + "/task_2/turns/req_a/artifacts.jsonl", "");
  write_file(tasks + "/task_2/turns/req_b/artifacts.jsonl", "");
  // Times are stamped only after the files are written, since creating an entry in a directory
  // renews that directory's own time. A fixed base also gives exact ties: task_1 and task_2 both
  // get `when`, so the name picks task_2, while req_a at `when` plus five minutes beats the
  // greater name req_b.
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(tasks + "/task_2/turns/req_a", when + std::chrono::minutes(5));
  fs::last_write_time(tasks + "/task_2/turns/req_b", when);
  fs::last_write_time(tasks + "/task_1", when);
  fs::last_write_time(tasks + "/task_2", when);
  // zz-link sorts after both tasks and is no older than they are, so it would win if links were
  // counted.
  fs::create_directory_symlink(tasks + "/task_1", tasks + "/zz-link");  // links do not count

  // No tool context, and one without a manifest, both infer.
  const std::string input = path_input(repo_ + "/docs/report.md");
  // The first 12 characters are exactly {"artifact": and tell success from an error; the manifests
  // read below show which turn received the line.
  EXPECT_EQ(call(platform::Context::background(), input).substr(0, 12), "{\"artifact\":");
  EXPECT_EQ(call(with_tc(repo_, " "), input).substr(0, 12), "{\"artifact\":");
  // One line from each of the two calls: the second still finds req_a to be the newest turn after
  // the first has written there.
  EXPECT_EQ(read_file(tasks + "/task_2/turns/req_a/artifacts.jsonl"),
            "{\"path\":\"docs/report.md\",\"artifact_type\":\"file\",\"is_final\":true}\n"
            "{\"path\":\"docs/report.md\",\"artifact_type\":\"file\",\"is_final\":true}\n");
  EXPECT_EQ(read_file(manifest_), "");

  // A repository without tasks, and a file outside every repository.
  write_file(base_ + "/bare/.tovrin/state", "");
  // Writing .tovrin/state created the marker directory without a tasks directory, so the
  // repository is found and the search fails one step later.
  write_file(base_ + "/bare/a.md", "a");
  EXPECT_EQ(call(platform::Context::background(), path_input(base_ + "/bare/a.md")),
            "error: resolve latest task directory: open " + base_ + "/bare/.tovrin/tasks: no such file or directory");
  // Now a task exists but its turns directory is empty, which moves the failure from the task step
  // to the turn step.
  fs::create_directories(base_ + "/bare/.tovrin/tasks/t/turns");
  EXPECT_EQ(call(platform::Context::background(), path_input(base_ + "/bare/a.md")),
            "error: resolve latest turn directory: no child directories in " + base_ + "/bare/.tovrin/tasks/t/turns");
  // This case needs every directory above base_ to be free of a .tovrin entry, because the marker
  // is looked for upwards from the file.
  write_file(base_ + "/loose/a.md", "a");
  EXPECT_EQ(call(platform::Context::background(), path_input(base_ + "/loose/a.md")),
            "error: project repository marker .tovrin not found from artifact path");
}

}  // namespace
}  // namespace malvoss::tools::artifact_declare
