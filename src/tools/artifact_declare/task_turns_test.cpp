// Two turns of one task on real git, as the run pipeline drives them: prepare, snapshot, the
// agent's work, reconcile, collect.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process/process.hpp"
#include "tools/artifact_declare/artifact_declare.hpp"
#include "tools/tool.hpp"
#include "workspace/artifacts.hpp"
#include "workspace/snapshot.hpp"
#include "workspace/workspace.hpp"
#include "workspace/workspace_test_util.hpp"

namespace malvoss::tools::artifact_declare {
namespace {

using workspace::test::git;
using workspace::test::read_file;
using workspace::test::write_file;
namespace fs = std::filesystem;

// The tool prints 64 hex digits followed by the file name, so the first 64 characters are the
// digest. Using an outside program gives a value that does not depend on the code under test. If
// the run fails, the expectation is recorded and the short output then fails the caller's
// comparison too.
std::string sha256sum(const std::string& file) {
  const std::vector<std::string> argv = {"sha256sum", file};
  auto r = platform::run_combined(platform::Context::background(), argv);
  EXPECT_TRUE(r.ok()) << r.output;
  return r.output.substr(0, 64);
}

// The scripted agent: a shell script run in the work directory.
void agent(const std::string& work_dir, const std::string& script) {
  // With -e the shell stops at the first failing command, so a broken step shows up in the exit
  // status. The assertion below returns from this helper only; the calling test carries on.
  const std::vector<std::string> argv = {"sh", "-ec", script};
  auto r = platform::run_combined(platform::Context::background(), argv, work_dir);
  ASSERT_TRUE(r.ok()) << r.output;
}

class TaskTurnsIntegration : public workspace::test::WorkspaceTest {};

TEST_F(TaskTurnsIntegration, TwoTurnsOfOneTask) {
  // Kept in a variable because the test compares the checked-out .gitignore with it: preparing a
  // workspace must leave the project's own rules as they are.
  const std::string own_ignore = "# this project's own rules\n*.o\n";
  // Each seed file has a role: the draft is renamed in turn 1, old.txt is deleted there, and
  // notes.txt stays untouched until turn 2 edits it.
  const std::string url = make_origin("origin", {{".gitignore", own_ignore},
                                                 {"docs/draft.md", "a draft that the agent renames later on\n"},
                                                 {"old.txt", "to be deleted\n"},
                                                 {"notes.txt", "notes v1\n"}});
  const auto ctx = platform::Context::background();
  workspace::TaskWorkspaceRequest req{.org_id = 3, .project_id = "prj_a", .task_id = "task_1", .request_id = "req_1",
                                      .clone_url = url};

  // Turn 1.
  auto ws = workspace::prepare_task_workspace(ctx, req);
  ASSERT_TRUE(ws) << ws.error().message();
  const std::string repo = ws->repo_dir;
  EXPECT_EQ(read_file(repo + "/.gitignore"), own_ignore);
  // The newlines on both sides make this a match of a whole line. The rule sits in the clone's
  // private exclude file, which keeps turn files out of the "add --all" below without a change to
  // any tracked file.
  EXPECT_NE(read_file(repo + "/.git/info/exclude").find("\n.tovrin/tasks/\n"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(ws->turn_tmp_dir) && fs::is_directory(ws->turn_log_dir));
  EXPECT_EQ(fs::file_size(ws->artifact_manifest_path), 0u);
  EXPECT_EQ(ws->effective_work_dir, repo);
  // The snapshot has to fall between preparation and the agent's work, as reconciling compares
  // against it. 40 characters is the length of a SHA-1 object name in hex.
  const std::string before = workspace::capture_pre_run_tree_safe(ctx, repo);
  ASSERT_EQ(before.size(), 40u);

  // One script covers a new file with an extension, one without, a rename, a deletion and a state
  // file under .tovrin/tasks. In printf "%%" yields a single percent sign, so out/summary starts
  // with %PDF and its type can come only from its bytes.
  agent(ws->effective_work_dir,
        "mkdir -p out docs/final .tovrin/tasks/task_1/claude\n"
        "printf 'chart,value\\n1,2\\n' > out/table.csv\n"
        "printf '%%PDF-1.4\\nnot much of a document' > out/summary\n"
        "mv docs/draft.md docs/final/report.md\n"
        "rm old.txt\n"
        "printf '{\"session\":1}' > .tovrin/tasks/task_1/claude/state.json\n");
  // Reconciling comes before collecting: nothing was declared in this turn, so the manifest has
  // only the lines that the diff supplies.
  ASSERT_TRUE(workspace::git_diff_reconcile(ctx, &*ws, before));
  auto records = workspace::collect_final_artifacts(ctx, &*ws);
  ASSERT_TRUE(records) << records.error().message();
  // Three records from five changes: the renamed report and the two new files under out. The
  // deleted old.txt and the agent's state.json must yield none. The indexes below expect the
  // records in path order.
  ASSERT_EQ(records->size(), 3u) << read_file(ws->artifact_manifest_path);
  const auto& report = (*records)[0];
  EXPECT_EQ(report.relative_path, "docs/final/report.md");
  EXPECT_EQ(report.previous_path, "docs/draft.md");
  EXPECT_EQ(report.mime_type, "text/markdown");
  const auto& summary = (*records)[1];
  EXPECT_EQ(summary.relative_path, "out/summary");
  EXPECT_EQ(summary.mime_type, "application/pdf");  // by sniffing
  const auto& table = (*records)[2];
  EXPECT_EQ(table.relative_path, "out/table.csv");
  EXPECT_EQ(table.mime_type, "text/csv");  // by extension
  for (const auto& r : *records) {
    SCOPED_TRACE(r.relative_path);
    EXPECT_EQ(r.source, "diff");
    EXPECT_EQ(r.sha256, sha256sum(repo + "/" + r.relative_path));
    // fs::file_size is unsigned and the record's size is compared as signed, hence the cast.
    // out/table.csv, for instance, has 12 + 4 = 16 bytes.
    EXPECT_EQ(r.file_size, static_cast<std::int64_t>(fs::file_size(repo + "/" + r.relative_path)));
    EXPECT_EQ(r.storage_key, r.relative_path);
  }

  const std::string manifest1 = read_file(ws->artifact_manifest_path);

  // Between the turns the turn's work is committed and pushed, and a colleague pushes too.
  git(repo, {"add", "--all"});
  git(repo, {"commit", "-q", "-m", "turn 1"});
  // HEAD:main updates main at the origin whatever the local branch is called.
  git(repo, {"push", "-q", "origin", "HEAD:main"});
  EXPECT_EQ(git(repo, {"ls-files", ".tovrin"}), "");  // the runs' state never entered git
  const std::string colleague = base_ + "/colleague";
  // The clone is made after the turn's push, so the colleague's commit sits on top of it. From an
  // earlier clone the push to main would be refused as not a fast-forward.
  git(base_, {"clone", "-q", url, colleague});
  write_file(colleague + "/from-colleague.md", "hello\n");
  git(colleague, {"add", "--all"});
  git(colleague, {"commit", "-q", "-m", "colleague"});
  git(colleague, {"push", "-q", "origin", "main"});

  // Turn 2: the agent moves one file, edits another and declares the moved one.
  req.request_id = "req_2";
  // Only request_id has changed, so this is a second turn of the same task. The checks below keep
  // using the first turn's repo path, since the checkout is shared, while the manifest must be a
  // new, empty one.
  auto ws2 = workspace::prepare_task_workspace(ctx, req);
  ASSERT_TRUE(ws2) << ws2.error().message();
  EXPECT_EQ(read_file(repo + "/from-colleague.md"), "hello\n");  // pulled
  EXPECT_EQ(fs::file_size(ws2->artifact_manifest_path), 0u);
  // A fresh snapshot is needed: measured against the first one, turn 1's files would count as
  // changes of this turn again.
  const std::string before2 = workspace::capture_pre_run_tree_safe(ctx, repo);
  ASSERT_EQ(before2.size(), 40u);
  agent(ws2->effective_work_dir,
        "mkdir -p deliver\n"
        "mv out/table.csv deliver/table.csv\n"
        "printf 'notes v2\\n' > notes.txt\n");

  ToolContext tc;
  tc.work_dir = ws2->effective_work_dir;
  tc.metadata.repo_dir = ws2->repo_dir;
  tc.metadata.artifact_manifest_path = ws2->artifact_manifest_path;
  const ArtifactDeclareTool tool;
  // Declared after the move, because the tool refuses a path that does not exist, and before
  // reconciling, so the agent's line stands first in the manifest.
  auto declared = tool.execute(context_with_tool_context(ctx, tc),
                               "{\"path\":\"" + repo + "/deliver/table.csv\",\"title\":\"Table\"}");
  ASSERT_TRUE(declared) << declared.error().message();

  ASSERT_TRUE(workspace::git_diff_reconcile(ctx, &*ws2, before2));
  EXPECT_EQ(read_file(ws2->artifact_manifest_path),
            "{\"path\":\"deliver/table.csv\",\"title\":\"Table\",\"artifact_type\":\"file\",\"is_final\":true}\n"
            "{\"path\":\"deliver/table.csv\",\"previous_path\":\"out/table.csv\",\"is_final\":true,\"source\":\"diff\"}\n");
  auto records2 = workspace::collect_final_artifacts(ctx, &*ws2);
  ASSERT_TRUE(records2) << records2.error().message();
  // The two manifest lines for one path become one record: title and source come from the
  // declaration, previous_path from the diff. The edit of notes.txt produces neither a line nor a
  // record.
  ASSERT_EQ(records2->size(), 1u);
  EXPECT_EQ(records2->at(0).relative_path, "deliver/table.csv");
  EXPECT_EQ(records2->at(0).previous_path, "out/table.csv");
  EXPECT_EQ(records2->at(0).title, "Table");
  EXPECT_EQ(records2->at(0).source, "agent_declared");

  EXPECT_EQ(read_file(ws->artifact_manifest_path), manifest1);  // turn 1's is as turn 1 left it
}

}  // namespace
}  // namespace malvoss::tools::artifact_declare
