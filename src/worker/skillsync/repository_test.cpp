/*
 * Runs the skill repository against real git in a temporary directory and judges the outcome by
 * files and git output as well as by returned statuses. The fixture opens a repository on a root
 * of its own, and baseline() brings it to a known HEAD; a test then edits, moves or deletes files
 * and calls the operation under test. The tests use the methods that take the root's mutex
 * themselves, so a test must not hold lock() around them. Import returns nothing, so its test
 * captures the log to see the refusals.
 */
#include "worker/skillsync/repository.hpp"

#include <signal.h>

#include <fstream>
#include <thread>

#include "worker/skillsync/test_support.hpp"

namespace malvoss::worker::skillsync {
namespace {

using namespace testsupport;
namespace fp = platform::filepath;
using platform::Context;

const Context bg = Context::background();

class SkillRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = malvoss::testing::TempDir::create("skillrepo");
    ASSERT_TRUE(t);
    tmp_ = std::make_unique<malvoss::testing::TempDir>(std::move(*t));
    // One level below the temporary directory, so a run's view or a pid file can sit beside the
    // repository without showing up in its git status.
    root = tmp_->path().string() + "/skills";
    auto r = Repository::open(root);
    ASSERT_TRUE(r) << r.error().message();
    repo = *r;
  }
  std::string at(std::string_view rel) const { return root + "/" + std::string(rel); }
  // A baseline holding the given skills, committed as installed.
  void baseline(const std::vector<std::string>& codes) {
    // A failed ASSERT in this helper returns from the helper only; the calling test carries on, so
    // the first reported failure is the one to read.
    ASSERT_TRUE(repo.ensure(bg));
    for (const auto& c : codes) put(at(c + "/SKILL.md"), skill_md(c));
    // Written empty so the commit tracks it; a later edit is then a change to a tracked file,
    // which the changes test expects not to be reported.
    put(at(".seed-manifest"), "");
    auto s = repo.commit_installed(bg, codes);
    ASSERT_TRUE(s) << s.error().message();
  }

  std::unique_ptr<malvoss::testing::TempDir> tmp_;
  std::string root;
  Repository repo;
};

TEST_F(SkillRepo, EnsureMakesFirstBaselineOnceAndAppendsMissingBlock) {
  ASSERT_TRUE(repo.ensure(bg));
  EXPECT_TRUE(exists(at(".git")));
  // The next check compares the file with the constant itself, so only this length notices an edit
  // to the block's text.
  EXPECT_EQ(kManagedIgnoreBlock.size(), 164u);
  EXPECT_EQ(get(at(".gitignore")), kManagedIgnoreBlock);
  EXPECT_EQ(git(root, {"log", "--format=%s"}), "chore(skill): 初始化 Worker Skill 基线\n");
  EXPECT_EQ(git(root, {"ls-tree", "-r", "--name-only", "HEAD"}), ".gitignore\n");
  const std::string head = git(root, {"rev-parse", "HEAD"});
  ASSERT_TRUE(repo.ensure(bg));
  EXPECT_EQ(git(root, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(git(root, {"status", "--porcelain"}), "");

  // A baseline whose ignore file lacks the block and its final newline.
  put(at(".gitignore"), "node_modules/");
  put(at("alpha/SKILL.md"), skill_md("alpha"));
  git(root, {"add", "-A"});
  git(root, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "user baseline"});
  put(at("alpha/SKILL.md"), skill_md("alpha", "edited"));  // a run's edit stays out of the commit
  ASSERT_TRUE(repo.ensure(bg));
  // The old last line had no newline, so ensure has to add one first; otherwise the block's first
  // line would join "node_modules/" into one pattern.
  EXPECT_EQ(get(at(".gitignore")), "node_modules/\n" + std::string(kManagedIgnoreBlock));
  EXPECT_EQ(git(root, {"log", "-1", "--format=%s"}), "chore(skill): 更新 Worker Skill 忽略规则\n");
  EXPECT_EQ(git(root, {"show", "--name-only", "--format=", "HEAD"}), ".gitignore\n");
  // Three commits: the first baseline, the user baseline made above, and the ignore-rule update.
  EXPECT_EQ(commit_count(root), 3);
  EXPECT_EQ(git(root, {"log", "-1", "--format=%an <%ae>"}), "tovrin-worker-o0-w0 <worker-w0@org0.malvoss.invalid>\n");
}

TEST_F(SkillRepo, CommitInstalledCommitsOnlyChanges) {
  baseline({"alpha"});
  const int commits = commit_count(root);
  EXPECT_EQ(git(root, {"log", "-1", "--format=%s"}), "chore(skill): 更新 Server Skill 基线\n");
  // Neither the same unchanged skill nor an empty list adds a commit, and both still count as
  // success.
  ASSERT_TRUE(repo.commit_installed(bg, {"alpha"}));
  ASSERT_TRUE(repo.commit_installed(bg, {}));
  EXPECT_EQ(commit_count(root), commits);
  // One reserved code fails the whole call, even though "alpha" beside it is valid.
  auto bad = repo.commit_installed(bg, {"alpha", "runs"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid organization Skill code \"runs\"");
}

TEST_F(SkillRepo, ChangesReportCreatedUpdatedDeletedOnly) {
  baseline({"alpha", "beta", "gamma"});
  // A tracked top-level file with no SKILL.md under its name. Once changed it is listed under
  // deleted, although the file is still there.
  put(at("notes"), "plain");
  git(root, {"add", "notes"});
  git(root, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "notes"});

  put(at("newone/SKILL.md"), skill_md("newone"));
  put(at("newone/ref/a.txt"), "x");
  put(at("alpha/SKILL.md"), skill_md("alpha", "changed"));
  ASSERT_TRUE(platform::remove_path(at("beta/SKILL.md")));
  git(root, {"mv", "gamma", "gamma2"});  // a staged rename: only the new name counts
  put(at("notes"), "changed");
  put(at(".system/builtin/SKILL.md"), "x");
  put(at("runs/r1/log"), "x");
  put(at(".seed-manifest"), "edited\n");

  auto c = repo.changes(bg);
  ASSERT_TRUE(c) << c.error().message();
  // One entry per code, however many of its files changed: newone has two new files and appears
  // once. The edits under .system and runs and to .seed-manifest appear in neither list.
  EXPECT_EQ(c->changed, (std::vector<Change>{{"alpha", "updated"}, {"gamma2", "created"}, {"newone", "created"}}));
  EXPECT_EQ(c->deleted, (std::vector<std::string>{"beta", "notes"}));
}

TEST_F(SkillRepo, RestoreOneAndAll) {
  baseline({"alpha"});
  put(at("fresh/SKILL.md"), skill_md("fresh"));
  put(at("alpha/SKILL.md"), "edited");
  put(at("alpha/scratch.tmp"), "ignored");
  put(at("alpha/extra.md"), "added");
  ASSERT_TRUE(repo.restore(bg, "fresh"));
  EXPECT_FALSE(exists(at("fresh")));
  ASSERT_TRUE(repo.restore(bg, "alpha"));
  EXPECT_EQ(get(at("alpha/SKILL.md")), skill_md("alpha"));
  // Restoring one skill also clears files git does not track, whether ignored (scratch.tmp) or
  // merely untracked (extra.md); checking out the committed files alone would leave both.
  EXPECT_FALSE(exists(at("alpha/scratch.tmp")));
  EXPECT_FALSE(exists(at("alpha/extra.md")));
  EXPECT_FALSE(repo.restore(bg, ".system"));

  put(at(".system/builtin/SKILL.md"), "kept");
  put(at("runs/r1/out"), "x");
  put(at(".skill-task-txn-1/target"), "alpha\n");
  put(at("left.tmp"), "x");
  put(at("other/SKILL.md"), skill_md("other"));
  ASSERT_TRUE(platform::remove_all(at("alpha")));
  ASSERT_TRUE(repo.restore_all(bg));
  EXPECT_EQ(get(at(".system/builtin/SKILL.md")), "kept");
  for (auto gone : {"runs", ".skill-task-txn-1", "left.tmp", "other"}) EXPECT_FALSE(exists(at(gone))) << gone;
  EXPECT_EQ(get(at("alpha/SKILL.md")), skill_md("alpha"));
  // "!!" marks an ignored path. As the only line, it shows that the tree matches HEAD and that
  // nothing but .system is left over.
  EXPECT_EQ(git(root, {"status", "--porcelain", "--ignored"}), "!! .system/\n");
}

TEST_F(SkillRepo, ImportMovesTaskSkillsAndRefusesTheRoot) {
  LogCapture logs;
  baseline({"alpha"});
  const std::string view = tmp_->path().string() + "/view";
  put(view + "/alpha/SKILL.md", skill_md("alpha", "from the run"));
  put(view + "/brand/SKILL.md", skill_md("brand"));
  put(view + "/loose.txt", "x");
  put(view + "/.hidden/SKILL.md", "x");
  // The link points at a skill inside the repository itself; following it would make the import
  // move alpha onto its own place.
  ASSERT_EQ(::symlink(at("alpha").c_str(), (view + "/linked").c_str()), 0);

  repo.import_task_skill_dirs(bg, view);
  EXPECT_EQ(get(at("alpha/SKILL.md")), skill_md("alpha", "from the run"));
  EXPECT_EQ(get(at("brand/SKILL.md")), skill_md("brand"));
  EXPECT_FALSE(exists(view + "/alpha"));
  EXPECT_TRUE(exists(view + "/linked"));
  EXPECT_FALSE(exists(at("linked")));
  EXPECT_FALSE(exists(at(".hidden")));
  auto msgs = logs.messages();
  EXPECT_TRUE(logs.has_prefix("skip non-directory task Skill entry: path=" + view + "/loose.txt"));
  EXPECT_TRUE(logs.has_prefix("skip reserved or invalid task Skill directory: path=" + view + "/.hidden"));
  // A link is passed over silently, unlike the loose file and the hidden folder, which each log a
  // warning.
  for (const auto& m : msgs) EXPECT_EQ(m.find("linked"), std::string::npos) << m;
  auto listed = fp::read_dir(root);
  ASSERT_TRUE(listed);
  for (const auto& e : *listed) EXPECT_FALSE(e.name.starts_with(".skill-task-txn-")) << e.name;

  logs.clear();
  put(at("inner/sub/SKILL.md"), skill_md("sub"));
  // A source inside the root is refused as a whole, so sub stays where it is.
  repo.import_task_skill_dirs(bg, at("inner"));
  EXPECT_TRUE(exists(at("inner/sub/SKILL.md")));
  EXPECT_FALSE(exists(at("sub")));
  EXPECT_TRUE(logs.has_prefix("skip task Skill import from managed repository: source=" + at("inner")));
}

TEST_F(SkillRepo, EnsureRollsBackAnInterruptedReplacement) {
  baseline({"alpha"});
  // The crash: the old skill went to the backup, the new one never arrived.
  ASSERT_TRUE(platform::mkdir_all(at(".skill-task-txn-42"), 0700));
  // The target file names the skill that the backup folder belongs to; recovery needs both to put
  // alpha back.
  put(at(".skill-task-txn-42/target"), "alpha\n");
  ASSERT_TRUE(platform::rename_path(at("alpha"), at(".skill-task-txn-42/backup")));
  put(at(".skill-task-txn-stray"), "not a folder");
  ASSERT_TRUE(repo.ensure(bg));
  EXPECT_EQ(get(at("alpha/SKILL.md")), skill_md("alpha"));
  EXPECT_FALSE(exists(at(".skill-task-txn-42")));
  EXPECT_FALSE(exists(at(".skill-task-txn-stray")));
}

TEST_F(SkillRepo, CommittedManifestCarriesWarnings) {
  baseline({});
  auto none = repo.committed_install_manifest(bg);
  ASSERT_TRUE(none);
  const std::string hex(64, 'b');
  put(at(".seed-manifest"), "alpha:" + hex + ":1:local_only\nbad:" + hex + ":0\n");
  ASSERT_TRUE(repo.commit_installed(bg, {}));
  put(at(".seed-manifest"), "");  // the working copy is not what counts
  auto m = repo.committed_install_manifest(bg);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->records.size(), 1u);
  EXPECT_EQ(m->records.at("alpha").sync_policy.value, "local_only");
  EXPECT_EQ(m->warnings, std::vector<std::string>{"line 2 has invalid revision"});
}

TEST_F(SkillRepo, CancelledCommandLeavesNoGitProcess) {
  baseline({"alpha"});
  const std::string pidfile = tmp_->path().string() + "/hook.pid";
  // exec replaces the shell with sleep under the same process id, so the number written to the pid
  // file is that of the sleeping process.
  put(at(".git/hooks/pre-commit"), "#!/bin/sh\necho $$ > " + pidfile + "\nexec sleep 60\n");
  ASSERT_EQ(::chmod(at(".git/hooks/pre-commit").c_str(), 0755), 0);
  // The commit needs a real change: with nothing to commit the hook would not run, and the
  // canceller below would wait for its pid file forever.
  put(at("alpha/SKILL.md"), skill_md("alpha", "new revision"));
  auto [ctx, cancel] = platform::with_cancel(bg);
  // Waits for content and not just for the file, because the shell creates the file before echo
  // writes to it.
  std::thread canceller([&, cancel = cancel] {
    while (get(pidfile) == "<missing>" || get(pidfile).empty()) std::this_thread::yield();
    cancel();
  });
  auto s = repo.commit_installed(ctx, {"alpha"});
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("git commit --only -m chore(skill): 更新 Server Skill 基线 -- .seed-manifest alpha: signal: killed"))
      << s.error().message();
  const int pid = std::stoi(get(pidfile));
  // The hook's sleep was in git's process group: gone, or at most a zombie awaiting init.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // If the file cannot be read, the process is gone and the test passes. Otherwise the state
  // letter follows the closing bracket of the command name, and only Z is accepted.
  if (std::getline(stat, line)) {
    EXPECT_NE(line.find(") Z"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace malvoss::worker::skillsync
