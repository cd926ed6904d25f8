#include "workspace/workspace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/base/clock.hpp"
#include "workspace/workspace_test_util.hpp"

namespace malvoss::workspace {
namespace {

using test::read_file;
using test::write_file;
namespace fs = std::filesystem;

std::string text_of(const platform::Result<std::string>& r) { return r ? *r : "error: " + r.error().message(); }

class Workspace : public test::WorkspaceTest {
 protected:
  TaskWorkspaceRequest request(std::string work_dir = "") const {
    return {.org_id = 7, .project_id = "prj_1", .task_id = "task_1", .request_id = "req_1",
            .requested_work_dir = std::move(work_dir)};
  }
  std::string repo() const { return root_ + "/projects/7/prj_1/repo"; }
};

TEST_F(Workspace, ResolveLayoutAndIds) {
  auto ws = resolve_task_workspace({.org_id = 7, .project_id = " /prj_1\\ ", .task_id = "task_1",
                                    .request_id = "req_1", .clone_url = " file:///x "});
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ(ws->workspace_root, root_);
  EXPECT_EQ(ws->project_root, root_ + "/projects/7/prj_1");
  EXPECT_EQ(ws->repo_dir, repo());
  EXPECT_EQ(ws->task_dir, repo() + "/.tovrin/tasks/task_1");
  EXPECT_EQ(ws->turn_dir, repo() + "/.tovrin/tasks/task_1/turns/req_1");
  EXPECT_EQ(ws->turn_tmp_dir, ws->turn_dir + "/tmp");
  EXPECT_EQ(ws->turn_log_dir, ws->turn_dir + "/logs");
  EXPECT_EQ(ws->artifact_manifest_path, ws->turn_dir + "/artifacts.jsonl");
  EXPECT_EQ(ws->effective_work_dir, repo());
  EXPECT_EQ(ws->clone_url, " file:///x ");
  EXPECT_FALSE(fs::exists(root_ + "/projects"));  // nothing on disk

  struct Row {
    TaskWorkspaceRequest req;
    std::string want;
  } rows[] = {
      {{.org_id = 0, .project_id = "p", .task_id = "t", .request_id = "r"}, "workspace org_id is required"},
      {{.org_id = 1, .project_id = "a/b", .task_id = "t", .request_id = "r"}, "workspace project_id is required"},
      {{.org_id = 1, .project_id = "..", .task_id = "t", .request_id = "r"}, "workspace project_id is required"},
      {{.org_id = 1, .project_id = " / ", .task_id = "t", .request_id = "r"}, "workspace project_id is required"},
      {{.org_id = 1, .project_id = "p", .task_id = "a\\b", .request_id = "r"}, "workspace task_id is required"},
      {{.org_id = 1, .project_id = "p", .task_id = "t", .request_id = "."}, "workspace request_id is required"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    auto got = resolve_task_workspace(r.req);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.want);
  }
}

TEST_F(Workspace, WorkDirs) {
  struct Row {
    std::string requested;
    std::string want;  // a path, or "error: …"
  } rows[] = {
      {"", repo()},
      {"  ", repo()},
      {".", repo()},
      {"src/app/", repo() + "/src/app"},
      {"a/../b", repo() + "/b"},
      {".tovrin/memory", repo() + "/.tovrin/memory"},
      {".gitlab", repo() + "/.gitlab"},
      {"../other", "error: runtime work_dir escapes project workspace"},
      {"a/../../x", "error: runtime work_dir escapes project workspace"},
      {".git/hooks", "error: runtime work_dir cannot point to runtime paths"},
      {".tovrin/tasks/task_1", "error: runtime work_dir cannot point to runtime paths"},
      {".tovrin", "error: runtime work_dir cannot point to runtime paths"},
      {repo() + "/deep/er", repo() + "/deep/er"},
      {repo() + "/.git", repo() + "/.git"},  // an absolute request only has to lie inside
      {root_ + "/elsewhere", "error: invalid runtime work_dir: path escapes project workspace"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.requested);
    auto ws = resolve_task_workspace(request(r.requested));
    EXPECT_EQ(ws ? ws->effective_work_dir : "error: " + ws.error().message(), r.want);
  }
}

TEST_F(Workspace, NormalizeRelativePath) {
  struct Row {
    std::string in, want;
  } rows[] = {
      {"./a//b/", "a/b"},
      {" docs/report.md ", "docs/report.md"},
      {"uploads/../a.txt", "a.txt"},
      {"a/b/../../c", "c"},
      {"a\\b", "a\\b"},  // a backslash is a name character here
      {"", "error: relative path is required"},
      {"   ", "error: relative path is required"},
      {"/etc/passwd", "error: relative path must not be absolute"},
      {".", "error: relative path escapes repository"},
      {"a/..", "error: relative path escapes repository"},
      {"..", "error: relative path escapes repository"},
      {"../x", "error: relative path escapes repository"},
      {"uploads/../../x", "error: relative path escapes repository"},
      {"..x", "..x"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(text_of(normalize_relative_path(r.in)), r.want);
  }
}

TEST_F(Workspace, SafeJoin) {
  const std::string root = base_ + "/root";
  fs::create_directories(root + "/inside");
  fs::create_directories(base_ + "/outside");
  fs::create_symlink(base_ + "/outside", root + "/out");
  fs::create_symlink(root + "/inside", root + "/in");
  struct Row {
    std::string child, want;
  } rows[] = {
      {"a/b.txt", root + "/a/b.txt"},
      {"./inside//x.md", root + "/inside/x.md"},
      {".gitignore", root + "/.gitignore"},
      {".tovrin/memory/project_memory.md", root + "/.tovrin/memory/project_memory.md"},
      {"in/x.md", root + "/in/x.md"},  // a link that stays inside
      {"not/yet/there.txt", root + "/not/yet/there.txt"},
      {"", "error: path is required"},
      {"/abs", "error: absolute paths are not allowed"},
      {".", "error: path escapes output directory"},
      {"a/../..", "error: path escapes output directory"},
      {"../x", "error: path escapes output directory"},
      {"..hidden/x", "error: path escapes output directory"},
      {".git/config", "error: runtime paths are not valid artifacts"},
      {".tovrin/tasks/t/turns/r/artifacts.jsonl", "error: runtime paths are not valid artifacts"},
      {".tovrin", "error: runtime paths are not valid artifacts"},
      {"out/secret.txt", "error: path escapes project workspace"},
      {"out/new/deeper.txt", "error: path escapes project workspace"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.child);
    EXPECT_EQ(text_of(safe_join(root, r.child)), r.want);
  }
}

TEST_F(Workspace, ServerPathsAndRepoRoot) {
  EXPECT_EQ(text_of(project_repo_path(7, 3, "prj_9")), root_ + "/projects/7/prj_9/repo");
  EXPECT_EQ(text_of(project_repo_path(7, 0, "prj_9")), "error: resolve worker workspace: worker_id is required");
  EXPECT_EQ(text_of(project_repo_path(0, 3, "prj_9")), "error: resolve worker workspace: org_id is required");
  EXPECT_EQ(text_of(project_repo_path(7, 3, "  ")), "error: public_id is required");
  EXPECT_EQ(project_memory_path("/r"), "/r/.tovrin/memory/project_memory.md");

  fs::create_directories(repo() + "/.tovrin");
  fs::create_directories(repo() + "/src/deep");
  EXPECT_EQ(text_of(find_repo_root(repo() + "/src/deep/")), repo());
  // Outside every repository the workspace root's own state directory is found, else nothing.
  fs::create_directories(root_ + "/.tovrin");
  EXPECT_EQ(text_of(find_repo_root(root_ + "/temp")), root_);
  EXPECT_EQ(text_of(find_repo_root(base_ + "/x/")), "error: repo root not found from " + base_ + "/x/");

  auto temp = prepare_temp_workspace();
  ASSERT_TRUE(temp) << temp.error().message();
  EXPECT_EQ(*temp, root_ + "/temp");
  EXPECT_TRUE(fs::is_directory(*temp));
}

TEST_F(Workspace, PrepareInitialisesAndKeepsWhatIsThere) {
  EXPECT_EQ(kDefaultGitignore.size(), 317u);
  auto ws = prepare_task_workspace(platform::Context::background(), request("src"));
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_TRUE(fs::is_directory(repo() + "/.git"));
  EXPECT_EQ(read_file(repo() + "/.gitignore"), kDefaultGitignore);
  EXPECT_TRUE(fs::is_directory(ws->turn_tmp_dir));
  EXPECT_TRUE(fs::is_directory(ws->turn_log_dir));
  EXPECT_TRUE(fs::is_directory(repo() + "/src"));
  EXPECT_EQ(fs::file_size(ws->artifact_manifest_path), 0u);
  EXPECT_EQ(fs::status(ws->artifact_manifest_path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(read_file(repo() + "/.git/info/exclude").find(".tovrin/tasks/") != std::string::npos, true);

  // Again: the manifest keeps its lines, a changed .gitignore stays byte for byte, and the
  // exclude line is not added twice (an exclude without a final line end gets one first).
  write_file(ws->artifact_manifest_path, "{\"path\":\"a\"}\n");
  write_file(repo() + "/.gitignore", "own-rules/");
  write_file(repo() + "/.git/info/exclude", "# mine\n*.bak");
  ASSERT_TRUE(prepare_task_workspace(platform::Context::background(), request("src")));
  ASSERT_TRUE(prepare_task_workspace(platform::Context::background(), request("src")));
  EXPECT_EQ(read_file(ws->artifact_manifest_path), "{\"path\":\"a\"}\n");
  EXPECT_EQ(read_file(repo() + "/.gitignore"), "own-rules/");
  EXPECT_EQ(read_file(repo() + "/.git/info/exclude"), "# mine\n*.bak\n.tovrin/tasks/\n");
}

TEST_F(Workspace, PrepareRefusesAWorkDirThatLinksOut) {
  ASSERT_TRUE(prepare_task_workspace(platform::Context::background(), request()));
  fs::create_directories(base_ + "/outside");
  fs::create_symlink(base_ + "/outside", repo() + "/escape");
  auto ws = prepare_task_workspace(platform::Context::background(), request("escape/sub"));
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().message(), "invalid runtime work_dir: path escapes project workspace");
}

TEST_F(Workspace, PrepareClonesThenPullsMain) {
  const std::string url = make_origin("origin", {{"README.md", "v1\n"}, {".gitignore", "*.o\n"}});
  auto req = request();
  req.clone_url = url;
  auto ws = prepare_task_workspace(platform::Context::background(), req);
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ(read_file(repo() + "/README.md"), "v1\n");
  EXPECT_EQ(read_file(repo() + "/.gitignore"), "*.o\n");

  // A new commit on the origin arrives with the next preparation.
  const std::string other = base_ + "/other";
  test::git(base_, {"clone", "-q", url, other});
  write_file(other + "/README.md", "v2\n");
  test::git(other, {"commit", "-q", "-am", "v2"});
  test::git(other, {"push", "-q", "origin", "main"});
  ASSERT_TRUE(prepare_task_workspace(platform::Context::background(), req));
  EXPECT_EQ(read_file(repo() + "/README.md"), "v2\n");

  // A pull that fails fails the preparation, with git's words.
  test::git(repo(), {"remote", "set-url", "origin", base_ + "/gone.git"});
  auto failed = prepare_task_workspace(platform::Context::background(), req);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("git pull: exit status 1: fatal:")) << failed.error().message();
}

TEST_F(Workspace, AReplacedRepositoryIsKeptAside) {
  const std::string url = make_origin("origin", {{"README.md", "from origin\n"}});
  // A local repository with an unpushed commit and no origin.
  ASSERT_TRUE(prepare_task_workspace(platform::Context::background(), request()));
  write_file(repo() + "/work.txt", "unpushed work\n");
  test::git(repo(), {"add", "work.txt"});
  test::git(repo(), {"commit", "-q", "-m", "local only"});

  platform::ManualClock clock(platform::TimePoint{} + std::chrono::seconds(1'750'000'000));
  auto req = request();
  req.clone_url = url;
  auto ws = prepare_task_workspace(platform::Context::background(), req, {.clock = &clock});
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ(read_file(repo() + "/README.md"), "from origin\n");
  const std::string aside = root_ + "/projects/7/prj_1/repo.orphaned-20250615T150640Z";
  EXPECT_EQ(read_file(aside + "/work.txt"), "unpushed work\n");
  EXPECT_NE(test::git(aside, {"log", "--oneline"}).find("local only"), std::string::npos);

  // Files without ".git" are set aside as well, under a name of their own.
  fs::remove_all(repo() + "/.git");
  auto again = prepare_task_workspace(platform::Context::background(), req, {.clock = &clock});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(read_file(aside + "-2/README.md"), "from origin\n");
  EXPECT_TRUE(fs::is_directory(repo() + "/.git"));
}

TEST_F(Workspace, FailedCloneLeavesNoRepositoryAndNoPassword) {
  auto req = request();
  req.clone_url = "http://bot:s3cr3t-t0ken@127.0.0.1:1/repo.git";
  auto ws = prepare_task_workspace(platform::Context::background(), req);
  ASSERT_FALSE(ws);
  const std::string& msg = ws.error().message();
  EXPECT_TRUE(msg.starts_with("git clone: exit status 128: ")) << msg;
  EXPECT_EQ(msg.find("s3cr3t-t0ken"), std::string::npos) << msg;
  EXPECT_FALSE(fs::exists(repo()));
}

TEST_F(Workspace, StorageKey) {
  auto ws = resolve_task_workspace(request());
  ASSERT_TRUE(ws);
  fs::create_directories(repo());
  EXPECT_EQ(text_of(ws->storage_key("./docs//a.md")), "docs/a.md");
  EXPECT_EQ(text_of(ws->storage_key(".git/HEAD")), "error: runtime paths are not valid artifacts");
}

}  // namespace
}  // namespace malvoss::workspace
