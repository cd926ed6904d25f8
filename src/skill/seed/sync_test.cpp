/*
 * Runs the skill sync, the directory hash and the source lookup against real files in a temporary
 * directory. The fixture lays out a source tree and a workspace there and passes a Host made of
 * lambdas, so a test steers the lookup by changing a map entry or replacing a lambda. Log records
 * go to an in-memory sink, because several decisions of the sync show up nowhere else. Whether a
 * skill was recopied is judged by comparing inodes and modification times before and after a run.
 */
#include "skill/seed/sync.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/logs/logs.hpp"
#include "platform/text/crypto.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::skill::seed {
namespace {

namespace fs = std::filesystem;
namespace logs = core::logs;
using ::testing::HasSubstr;
using malvoss::testing::TempDir;

// Keeps log records in memory so that tests can search them. The mutex covers writing, searching
// and clearing, so a record arriving from another thread cannot disturb a search.
struct LogLines final : logs::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  platform::Status write(std::string_view record) override {
    std::lock_guard lk(mu);
    lines.emplace_back(record);
    return {};
  }
  // A record at `level` ("DEBUG", "INFO", "WARN") whose text holds `text`.
  bool has(std::string_view level, std::string_view text) {
    std::lock_guard lk(mu);
    // Both the level prefix, such as {"lvl":"WARN", and the text must occur in the same record; a
    // match spread over two records does not count. The search runs on the raw record as the
    // logger wrote it.
    const std::string lvl = "{\"lvl\":\"" + std::string(level) + "\"";
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(lvl) != std::string::npos && l.find(text) != std::string::npos;
    });
  }
  void clear() {
    std::lock_guard lk(mu);
    lines.clear();
  }
};

// Creates missing parent folders and replaces an existing file. The stream is a temporary, so it
// is flushed and closed at the end of the statement and the next line already sees the data.
void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A file that cannot be opened reads as an empty string, so a missing copy shows up as a failed
// comparison and not as an exception.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string doc(const std::string& name) { return "---\nname: " + name + "\ndescription: d\n---\nbody\n"; }

// Inode and modification time of every file under `dir`, by relative path.
std::map<std::string, std::pair<ino_t, std::int64_t>> stamps(const fs::path& dir) {
  std::map<std::string, std::pair<ino_t, std::int64_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // lstat stamps a link itself, not what it leads to. Directories are stamped too, so an added
    // or replaced entry also shows through its folder.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2000000005. A file
    // replaced by rename shows a new inode, one rewritten in place a new time.
    out[fs::relative(e.path(), dir).string()] = {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

// Paths under the folder that end in ".tmp". An empty list after a sync shows that no temporary
// file was left behind, also when the sync failed.
std::vector<std::string> tmp_leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().string());
  return out;
}

// Gives each test its own directory, environment map, Host and log sink. The source folder is not
// created here; a test writes the skills it needs before it syncs.
class SeedSync : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = TempDir::create("seed");
    ASSERT_TRUE(t);
    tmp_ = std::make_unique<TempDir>(std::move(*t));
    source_ = tmp_->path() / "builtin";
    root_ = tmp_->path() / "ws";
    target_ = root_ / ".tovrin/skills/.system";
    // MALVOSS_SKILLS_DIR points at the test's source tree, which is why the tests can call
    // sync_to_tovrin_dir with an empty source.
    env_ = {{"MALVOSS_WORKSPACE_ROOT", root_.string()}, {"MALVOSS_SKILLS_DIR", source_.string()},
            {"HOME", (tmp_->path() / "home").string()}};
    host_.workspace.os = "linux";
    // Reads the map at call time, so a test may change env_ after SetUp and the next lookup sees
    // it. An unset variable reads as an empty string.
    host_.workspace.getenv = [this](const std::string& k) {
      const auto it = env_.find(k);
      return it == env_.end() ? std::string() : it->second;
    };
    host_.workspace.getwd = [this]() -> platform::Result<std::string> { return (tmp_->path() / "cwd").string(); };
    host_.executable = [this]() -> platform::Result<std::string> { return (tmp_->path() / "bin/malvoss").string(); };

    // Starts from the current logging environment and swaps the sink alone. The lambda holds its
    // own shared_ptr, so the sink lives as long as the environment refers to it. Debug level is
    // needed because some of the expected records are DEBUG ones.
    logs::Environment env = logs::environment();
    env.stdout_sink = [l = log_] { return l; };
    logs::set_environment(env);
    logs::set_level(logs::Level::Debug);
  }
  void TearDown() override {
    // The logging setup is shared by the whole process; without this reset, later tests would go
    // on writing into this fixture's sink.
    logs::set_environment(logs::default_environment());
    logs::set_level(logs::Level::Info);
  }

  // Uses the function under test, so manifest checks built on it prove agreement with
  // compute_dir_hash, not the hash format. DirectoryHash pins the format on its own.
  std::string hash_of(const fs::path& dir) {
    auto h = compute_dir_hash(dir.string());
    EXPECT_TRUE(h) << h.error().message();
    return h ? *h : std::string();
  }

  std::unique_ptr<TempDir> tmp_;
  fs::path source_, root_, target_;
  std::map<std::string, std::string> env_;
  Host host_;
  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
};

// One workspace goes through a chain of syncs, each starting from the manifest the previous one
// left. The stages depend on their order, so moving one changes what the later ones prove.
TEST_F(SeedSync, CopiesOnlyWhatChanged) {
  write(source_ / "alpha/SKILL.md", doc("alpha"));
  write(source_ / "alpha/scripts/run.sh", "echo hi\n");
  fs::permissions(source_ / "alpha/scripts/run.sh", fs::perms(0750));
  write(source_ / "beta/SKILL.md", doc("beta"));
  write(source_ / "beta/.hidden", "h");
  write(source_ / ".system/gamma/SKILL.md", doc("gamma"));
  write(source_ / "notes/readme.md", "not a skill");
  write(source_ / "README.md", "top file");
  // In the target but in neither the source nor the manifest: cleanup works from recorded names,
  // so this folder has to survive every pass.
  write(target_ / "mine/keep.md", "never recorded, never removed");
  // A skill outside ".system", placed where the manifest name "../x" would lead. It is the bait
  // for the removal stage further down.
  write(root_ / ".tovrin/skills/x/SKILL.md", doc("x"));

  // First pass: everything copied, the manifest sorted with LF after every line.
  ASSERT_TRUE(sync_to_tovrin_dir("", host_));
  // gamma comes from the source's ".system" folder yet is listed under its bare name, in one
  // sorted list with the others.
  EXPECT_EQ(read(target_ / ".seed-manifest"), "alpha:" + hash_of(source_ / "alpha") + "\nbeta:" +
                                                  hash_of(source_ / "beta") + "\ngamma:" +
                                                  hash_of(source_ / ".system/gamma") + "\n");
  EXPECT_EQ(read(target_ / "alpha/scripts/run.sh"), "echo hi\n");
  EXPECT_EQ(fs::status(target_ / "alpha/scripts/run.sh").permissions(), fs::perms(0750));
  EXPECT_EQ(read(target_ / "beta/.hidden"), "h");
  EXPECT_TRUE(fs::exists(target_ / "gamma/SKILL.md"));
  EXPECT_FALSE(fs::exists(target_ / "notes"));
  EXPECT_TRUE(log_->has("INFO", "Syncing worker built-in skills from " + source_.string() + " to " + target_.string()));
  // "old=" is empty because no manifest existed yet, so there was no earlier hash to show.
  EXPECT_TRUE(log_->has("INFO", "skill alpha changed (old=, new=" + hash_of(source_ / "alpha") + "), syncing..."));
  EXPECT_TRUE(log_->has("DEBUG", "Skipping non-directory entry in skills root: " + (source_ / "README.md").string()));
  EXPECT_TRUE(log_->has("DEBUG", "Skipping directory without SKILL.md: " + (source_ / "notes").string()));
  EXPECT_THAT(tmp_leftovers(target_), ::testing::IsEmpty());

  // Unchanged: no file touched.
  auto before = stamps(target_ / "alpha");
  auto before_gamma = stamps(target_ / "gamma");
  log_->clear();
  ASSERT_TRUE(sync_to_tovrin_dir("", host_));
  EXPECT_EQ(stamps(target_ / "alpha"), before);
  EXPECT_EQ(stamps(target_ / "gamma"), before_gamma);
  EXPECT_TRUE(log_->has("DEBUG", "skill beta unchanged, skipping"));

  // One changed byte recopies that skill alone; a mode change recopies nothing.
  const auto beta_before = stamps(target_ / "beta");
  write(source_ / "beta/.hidden", "H");
  // The hash covers names and bytes but not modes, so gamma must keep its old stamps although its
  // source mode changed.
  fs::permissions(source_ / ".system/gamma/SKILL.md", fs::perms(0600));
  ASSERT_TRUE(sync_to_tovrin_dir("", host_));
  EXPECT_EQ(read(target_ / "beta/.hidden"), "H");
  EXPECT_NE(stamps(target_ / "beta"), beta_before);
  EXPECT_EQ(stamps(target_ / "alpha"), before);
  EXPECT_EQ(stamps(target_ / "gamma"), before_gamma);

  // A renamed file recopies its skill.
  fs::rename(source_ / "alpha/scripts/run.sh", source_ / "alpha/scripts/go.sh");
  ASSERT_TRUE(sync_to_tovrin_dir("", host_));
  EXPECT_TRUE(fs::exists(target_ / "alpha/scripts/go.sh"));
  EXPECT_FALSE(fs::exists(target_ / "alpha/scripts/run.sh"));
  // alpha was just recopied, so its stamps are taken afresh for the next comparisons.
  before = stamps(target_ / "alpha");

  // A damaged line recopies its skill, with a warning.
  std::string manifest = read(target_ / ".seed-manifest");
  // Cuts the colon out, turning "beta:<hash>" into "beta<hash>". The line no longer splits into
  // name and hash, so beta has no recorded hash and counts as changed.
  manifest.replace(manifest.find("beta:"), 5, "beta");
  write(target_ / ".seed-manifest", manifest);
  const auto beta_again = stamps(target_ / "beta");
  log_->clear();
  ASSERT_TRUE(sync_to_tovrin_dir("", host_));
  EXPECT_TRUE(log_->has("WARN", "invalid line in seed manifest: beta" + hash_of(source_ / "beta")));
  EXPECT_NE(stamps(target_ / "beta"), beta_again);
  EXPECT_EQ(stamps(target_ / "alpha"), before);

  // A skill gone from the source goes from the target; a name that climbs out removes nothing.
  fs::remove_all(source_ / ".system");
  // Adds a recorded name that the source does not have, which is exactly what marks a skill for
  // removal. From the target folder "../x" leads to .tovrin/skills/x, and that folder must remain.
  manifest = read(target_ / ".seed-manifest");
  write(target_ / ".seed-manifest", manifest + "../x:0000\n");
  log_->clear();
  ASSERT_TRUE(sync_to_tovrin_dir("", host_));
  EXPECT_FALSE(fs::exists(target_ / "gamma"));
  EXPECT_TRUE(log_->has("INFO", "skill gamma removed from source, cleaning up"));
  EXPECT_TRUE(fs::exists(root_ / ".tovrin/skills/x/SKILL.md"));
  EXPECT_TRUE(fs::exists(target_ / "mine/keep.md"));
  EXPECT_THAT(read(target_ / ".seed-manifest"), ::testing::Not(HasSubstr("gamma")));
  EXPECT_THAT(tmp_leftovers(target_), ::testing::IsEmpty());

  // A user who deleted an unchanged skill gets it back only once its source changes.
  fs::remove_all(target_ / "beta");
  // The manifest still records beta with the hash its source has now, so the sync skips it without
  // noticing that the target folder is gone.
  ASSERT_TRUE(sync_to_tovrin_dir("", host_));
  EXPECT_FALSE(fs::exists(target_ / "beta"));
}

TEST_F(SeedSync, UnreadableManifestResyncsAllAndRemovesNothing) {
  write(source_ / "alpha/SKILL.md", doc("alpha"));
  ASSERT_TRUE(sync_to_tovrin_dir("", host_));
  write(target_ / "stale/SKILL.md", doc("stale"));  // would go if the manifest listed it
  const auto before = stamps(target_ / "alpha");
  fs::remove(target_ / ".seed-manifest");
  // A directory under the manifest's name breaks both ends of the sync: it cannot be read as a
  // file at the start, and the new manifest cannot be renamed over it at the end. The copying in
  // between still happens.
  fs::create_directory(target_ / ".seed-manifest");

  log_->clear();
  auto s = sync_to_tovrin_dir("", host_);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), ::testing::StartsWith("write seed manifest: rename "));
  EXPECT_TRUE(log_->has("WARN", "Failed to read seed manifest, will resync all: read " +
                                    (target_ / ".seed-manifest").string()));
  EXPECT_NE(stamps(target_ / "alpha"), before);
  // With no readable manifest there is no list of earlier skills, so nothing may be treated as
  // removed from the source.
  EXPECT_TRUE(fs::exists(target_ / "stale/SKILL.md"));
  EXPECT_THAT(tmp_leftovers(target_), ::testing::IsEmpty());
}

TEST_F(SeedSync, RefusedSources) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string error;
  };
  const std::string src = source_.string();
  // In the first case "a" is a valid skill, yet it must not be copied once the clash over "x" is
  // found. In the second, "a" has no SKILL.md, and writing "b/SKILL.md/inner" makes b's SKILL.md a
  // folder, so neither counts as a skill.
  const std::vector<Case> cases = {
      {"same name directly and under .system",
       {{"x/SKILL.md", doc("x")}, {"a/SKILL.md", doc("a")}, {".system/x/SKILL.md", doc("x")}},
       "duplicate built-in Skill \"x\" in " + src + "/x and " + src + "/.system/x"},
      {"no skill directory", {{"a/readme.md", "r"}, {"b/SKILL.md/inner", "a folder"}},
       "no skill directories found in " + src},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Source and workspace are both rebuilt, so no case sees files or a manifest from the one
    // before.
    fs::remove_all(source_);
    fs::remove_all(root_);
    for (const auto& [rel, data] : c.files) write(source_ / rel, data);
    auto s = sync_to_tovrin_dir("", host_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_TRUE(!fs::exists(target_) || fs::is_empty(target_)) << "nothing copied";
  }
  EXPECT_TRUE(log_->has("DEBUG", "Skipping directory where SKILL.md is a directory: " + src + "/b"));
}

TEST_F(SeedSync, DirectoryHash) {
  const fs::path d = tmp_->path() / "h";
  write(d / "a", "x");
  write(d / "sub/b", "y");
  // Builds the expected hash by hand. The per-file digests are ordered by their own value, not by
  // path, which min and max do for two of them. The explicit lengths keep the NUL inside the
  // strings: "a", NUL, "x" is 3 bytes and "sub/b", NUL, "y" is 7.
  const std::string want = platform::crypto::sha256_hex(
      std::min(platform::crypto::sha256_hex(std::string("a\0x", 3)), platform::crypto::sha256_hex(std::string("sub/b\0y", 7))) +
      std::max(platform::crypto::sha256_hex(std::string("a\0x", 3)), platform::crypto::sha256_hex(std::string("sub/b\0y", 7))));
  EXPECT_EQ(hash_of(d), want);

  fs::create_symlink("a", d / "link");  // a link to a file counts with its target's bytes
  EXPECT_NE(hash_of(d), want);
  // The directory link is added last because from here on the hash of this folder fails.
  fs::create_directory_symlink("sub", d / "dirlink");
  auto h = compute_dir_hash(d.string());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "read " + (d / "dirlink").string() + ": is a directory");
}

TEST_F(SeedSync, SourceCandidates) {
  const fs::path t = tmp_->path();
  // The files named "k" exist just to bring their folders into being; the lookup asks for
  // directories, not for skills inside them.
  write(t / "envdir/k", "");
  write(t / "arg/k", "");
  write(t / "cwd/backend/skills/worker/k", "");
  write(t / "up/backend/skills/worker/k", "");
  write(t / "bin/backend/skills/server/k", "");
  struct Case {
    std::string name;
    std::string env_value;
    std::string source;
    std::string subdir;
    std::string wd;
    std::string want;  // "" for not found
  };
  // Each case leaves one candidate as the first that exists. "up/a/b" and "nowhere" are never
  // created, which shows that parents are tried even when the working directory itself is absent.
  // No tree built here has a "connectors" folder, so the last case finds nothing.
  const std::vector<Case> cases = {
      {"the variable wins whatever the subdir", "  " + (t / "envdir").string() + " ", (t / "arg").string(),
       "server", (t / "cwd").string(), (t / "envdir").string()},
      {"a variable naming a missing folder falls through", (t / "missing").string(), " " + (t / "arg").string(),
       "worker", "", (t / "arg").string()},
      {"the working directory", "", "", "worker", (t / "cwd").string(), (t / "cwd/backend/skills/worker").string()},
      {"a parent of the working directory", "", "", "worker", (t / "up/a/b").string(),
       (t / "up/backend/skills/worker").string()},
      {"beside the executable", "", "", "server", (t / "nowhere").string(), (t / "bin/backend/skills/server").string()},
      {"nothing", "", (t / "missing").string(), "connectors", (t / "nowhere").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_["MALVOSS_SKILLS_DIR"] = c.env_value;
    // An empty wd stands for a getwd that fails. The case using it still expects the source
    // argument to be found, so the failure must not end the lookup.
    host_.workspace.getwd = [wd = c.wd]() -> platform::Result<std::string> {
      if (wd.empty()) return platform::fail("getwd: gone");
      return wd;
    };
    auto got = resolve_builtin_skills_source(c.source, c.subdir, host_);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), "built-in skills directory not found");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace malvoss::skill::seed
