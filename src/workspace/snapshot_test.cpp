/*
 * Checks the snapshot and diff code at two levels: the parser of git's name-status output on
 * literal strings, and the whole chain against a real repository. The fixture makes a new
 * repository and a workspace whose manifest lies in an ignored folder. The tests then write files,
 * take a snapshot, change the files and compare the trees, entries or manifest text that result.
 */
#include "workspace/snapshot.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "workspace/workspace_internal.hpp"
#include "workspace/workspace_test_util.hpp"

namespace malvoss::workspace {
namespace {

using test::read_file;
using test::write_file;
namespace fs = std::filesystem;
using namespace std::string_literals;

// Writes each entry as its path, with "<-" and the old path for a rename. An entry that is not
// final or has another source gets a visible marker, so comparing the text covers those fields
// too.
std::string entries_text(const std::vector<ManifestArtifact>& entries) {
  std::string out;
  for (const auto& e : entries) {
    out += e.path;
    if (!e.previous_path.empty()) out += "<-" + e.previous_path;
    if (!e.is_final || e.source != "diff") out += "(not a diff entry)";
    out += ";";
  }
  return out;
}

// The s suffix keeps the embedded NULs, where a plain C string would end at the first.
// "A\0\0M\0b\0" splits into A, "", M, b, "": A takes the empty path and is dropped, and b remains.
// In "R100\0old\0" the empty piece after the last NUL stands in for the new path, so no entry
// comes out.
TEST(DiffWalk, NameStatusPieces) {
  struct Row {
    std::string output, want;
  } rows[] = {
      {"M\0a.txt\0"s, "a.txt;"},
      {"R087\0old.md\0new.md\0"s, "new.md<-old.md;"},
      {"C100\0src.md\0copy.md\0"s, "copy.md;"},
      {"T\0link\0A\0b c \0"s, "link;b c ;"},  // paths as git prints them
      {"\0\0M\0a\0"s, "a;"},
      {"A\0.attendance-work/x.png\0A\0.attendance-pages\0M\0keep.md\0"s, "keep.md;"},
      {"A\0.tovrin/tasks/t/state.json\0A\0.git/x\0A\0.tovrin/memory/m.md\0A\0.opencode/s\0"s,
       ".tovrin/memory/m.md;.opencode/s;"},
      {"A\0\0M\0b\0"s, "b;"},
      {"R100\0old\0"s, ""},  // cut short
      {"M\0a\0A"s, "a;"},
      {"M"s, ""},
      {""s, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(entries_text(detail::diff_entries(r.output)), r.want);
  }
}

class Snapshot : public test::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    repo_ = base_ + "/repo";
    fs::create_directories(repo_);
    test::git(repo_, {"init", "-q", "-b", "main"});
    // Later tests depend on both patterns: *.o drives the ignored-file case, and .tovrin/tasks/
    // keeps the manifest itself out of the snapshots.
    write_file(repo_ + "/.gitignore", "*.o\n.tovrin/tasks/\n");
    ws_.repo_dir = repo_;
    ws_.artifact_manifest_path = repo_ + "/.tovrin/tasks/t/turns/r/artifacts.jsonl";
    fs::create_directories(fs::path(ws_.artifact_manifest_path).parent_path());
  }
  std::string snapshot() {
    auto tree = capture_pre_run_tree(platform::Context::background(), repo_);
    EXPECT_TRUE(tree) << tree.error().message();
    return tree ? *tree : "";
  }
  std::string tree_files(const std::string& tree) { return test::git(repo_, {"ls-tree", "-r", "--name-only", tree}); }
  platform::Status reconcile(const std::string& before) {
    return git_diff_reconcile(platform::Context::background(), &ws_, before);
  }
  std::string repo_;
  TaskWorkspace ws_;
};

TEST_F(Snapshot, TreesWithoutTouchingTheRepository) {
  // Temporary indexes go to a folder of this test's, which must be empty again at the end.
  const std::string tmp = base_ + "/tmp";
  fs::create_directories(tmp);
  test::ScopedEnv tmpdir("TMPDIR", tmp);
  EXPECT_EQ(capture_pre_run_tree(platform::Context::background(), "  ").value(), "");
  EXPECT_EQ(capture_pre_run_tree(platform::Context::background(), base_).value(), "");  // no .git
  EXPECT_EQ(capture_pre_run_tree_safe(platform::Context::background(), base_ + "/none"), "");

  // No commit yet: the snapshot starts from the empty tree; ignored files stay out.
  write_file(repo_ + "/a.md", "a");
  write_file(repo_ + "/build.o", "obj");
  write_file(repo_ + "/.tovrin/tasks/t/state", "s");
  const std::string first = snapshot();
  // Forty hex digits make a SHA-1 id, git's usual object format.
  ASSERT_EQ(first.size(), 40u);
  EXPECT_EQ(tree_files(first), ".gitignore\na.md\n");
  EXPECT_FALSE(fs::exists(repo_ + "/.git/index"));  // the repository's own index is not touched

  test::git(repo_, {"add", "--all"});
  test::git(repo_, {"commit", "-q", "-m", "one"});
  const std::string index_before = read_file(repo_ + "/.git/index");
  write_file(repo_ + "/b.md", "b");
  const std::string second = snapshot();
  EXPECT_EQ(tree_files(second), ".gitignore\na.md\nb.md\n");
  EXPECT_EQ(read_file(repo_ + "/.git/index"), index_before);
  // b.md is still untracked, so staging it for the snapshot did not reach the repository's index.
  EXPECT_EQ(test::git(repo_, {"status", "--porcelain"}), "?? b.md\n");
  EXPECT_EQ(snapshot(), second);  // nothing changed, the same tree
  EXPECT_TRUE(fs::is_empty(tmp));

}

TEST_F(Snapshot, DiffOfTwoTrees) {
  write_file(repo_ + "/keep.md", "same");
  write_file(repo_ + "/edit.md", "v1");
  // Git pairs renames by likeness of content; this file is moved unchanged, so its old and new
  // names match up.
  write_file(repo_ + "/old-name.md", "a file long enough that git sees the rename\n");
  write_file(repo_ + "/gone.md", "bye");
  const std::string before = snapshot();
  write_file(repo_ + "/edit.md", "v2");
  fs::rename(repo_ + "/old-name.md", repo_ + "/new-name.md");
  fs::remove(repo_ + "/gone.md");
  write_file(repo_ + "/added.md", "new");
  const std::string after = snapshot();

  auto got = diff_artifacts(platform::Context::background(), repo_, before, after);
  ASSERT_TRUE(got) << got.error().message();
  // gone.md is missing because the diff filter leaves deletions out, and keep.md because it did
  // not change. The order is git's, by path.
  EXPECT_EQ(entries_text(*got), "added.md;edit.md;new-name.md<-old-name.md;");
  // Ids are trimmed before they are compared, so the padded copy counts as equal.
  EXPECT_TRUE(diff_artifacts(platform::Context::background(), repo_, before, " " + before + " ")->empty());
  EXPECT_TRUE(diff_artifacts(platform::Context::background(), repo_, "", after)->empty());
  EXPECT_TRUE(diff_artifacts(platform::Context::background(), base_, before, after)->empty());  // no .git

  // The bound is a setting; an unknown tree is git's failure, quoted.
  auto bounded = diff_artifacts(platform::Context::background(), repo_, before, after, {.diff_timeout = {}});
  // A zero timeout has run out before git can answer, so nothing follows the last colon.
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().message(), "git diff-tree " + before + ".." + after + ": context deadline exceeded: ");
  // Forty f's have the form of an id but name no object here, so git itself fails.
  auto unknown = diff_artifacts(platform::Context::background(), repo_, before, std::string(40, 'f'));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with("git diff-tree " + before + ".." + std::string(40, 'f') +
                                                    ": exit status 128: fatal:"))
      << unknown.error().message();
}

TEST_F(Snapshot, ReconcileAppendsUndeclaredChanges) {
  write_file(repo_ + "/edit.md", "v1");
  write_file(repo_ + "/gone.md", "bye");
  const std::string before = snapshot();
  write_file(repo_ + "/edit.md", "v2");
  write_file(repo_ + "/a.md", "a");
  write_file(repo_ + "/b <&>.md", "b");
  fs::remove(repo_ + "/gone.md");
  // This line names edit.md but not as final, so it does not count as a declaration and the whole
  // diff is appended, edit.md included.
  write_file(ws_.artifact_manifest_path, "{\"path\":\"edit.md\",\"is_final\":false}\n");
  ASSERT_TRUE(reconcile(before));
  // The old line stays first and the new ones follow in path order, with <, & and > written as
  // Unicode escapes. The deleted gone.md gives no line.
  EXPECT_EQ(read_file(ws_.artifact_manifest_path),
            "{\"path\":\"edit.md\",\"is_final\":false}\n"
            "{\"path\":\"a.md\",\"is_final\":true,\"source\":\"diff\"}\n"
            "{\"path\":\"b \\u003c\\u0026\\u003e.md\",\"is_final\":true,\"source\":\"diff\"}\n"
            "{\"path\":\"edit.md\",\"is_final\":true,\"source\":\"diff\"}\n");
}

TEST_F(Snapshot, ReconcileWithDeclarationsKeepsOnlyTheirRenames) {
  write_file(repo_ + "/drafts/report.md", "a report long enough for rename detection\n");
  write_file(repo_ + "/other.md", "o1");
  const std::string before = snapshot();
  fs::create_directories(repo_ + "/final");
  fs::rename(repo_ + "/drafts/report.md", repo_ + "/final/report.md");
  write_file(repo_ + "/other.md", "o2");
  const std::string declared = "{\"path\":\"final/report.md\",\"title\":\"Report\",\"is_final\":true}\n";
  write_file(ws_.artifact_manifest_path, declared);
  // The edit of other.md is dropped: once a final file is declared, only renames leading to a
  // declared path are added.
  ASSERT_TRUE(reconcile(before));
  EXPECT_EQ(read_file(ws_.artifact_manifest_path),
            declared +
                "{\"path\":\"final/report.md\",\"previous_path\":\"drafts/report.md\",\"is_final\":true,\"source\":\"diff\"}\n");

  // Two manifest lines now name the same path. Collection yields one artifact, with title and
  // source from the declaration and the old path from the diff.
  auto got = collect_final_artifacts(platform::Context::background(), &ws_);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at(0).title, "Report");
  EXPECT_EQ(got->at(0).previous_path, "drafts/report.md");
  EXPECT_EQ(got->at(0).source, "agent_declared");
}

TEST_F(Snapshot, ReconcileDoesNothingOrFailsEarly) {
  write_file(repo_ + "/a.md", "a");
  const std::string before = snapshot();
  write_file(repo_ + "/a.md", "changed");
  EXPECT_TRUE(git_diff_reconcile(platform::Context::background(), nullptr, before));
  EXPECT_TRUE(reconcile(""));  // the pre-run snapshot failed
  // Both calls return before the manifest is opened, which would have created the file.
  EXPECT_FALSE(fs::exists(ws_.artifact_manifest_path));

  // A bad declaration fails before any git command; nothing is appended.
  write_file(ws_.artifact_manifest_path, "{\"path\":\"../x\",\"is_final\":true}\n");
  auto st = reconcile(before);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid artifact path \"../x\"");
  EXPECT_EQ(read_file(ws_.artifact_manifest_path), "{\"path\":\"../x\",\"is_final\":true}\n");

  // A snapshot that cannot be taken is only a warning.
  write_file(ws_.artifact_manifest_path, "");
  fs::rename(repo_ + "/.git", repo_ + "/.git-away");
  // A .git that is a plain file passes the existence test but makes the git commands fail, so this
  // takes the error path and not the one for a directory without a repository.
  write_file(repo_ + "/.git", "not a repository");
  EXPECT_TRUE(reconcile(before));
  EXPECT_EQ(read_file(ws_.artifact_manifest_path), "");
}

}  // namespace
}  // namespace malvoss::workspace
