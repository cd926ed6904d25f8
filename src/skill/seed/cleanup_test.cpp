/*
 * Runs the cleanup against real folders and links in a temporary directory, with environment and
 * clock supplied by the fixture. The tests cover which links go and which stay, the marker's exact
 * bytes and permissions, the early return on an existing marker, and the runs without CLI folders
 * or without HOME. Each test gets a fresh tree from SetUp, and the host's callback reads the
 * fixture's environment map at call time, so a test can change it between calls.
 */
#include "skill/seed/cleanup.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "testing/tempdir.hpp"

namespace malvoss::skill::seed {
namespace {

namespace fs = std::filesystem;
using malvoss::testing::TempDir;

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// rather than throws.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// symlink_status looks at the link itself, so a dangling link counts too.
bool is_link(const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); }

// host_ refers back to env_ and clock_ of the same fixture, so it must not be used after the
// fixture ends.
class LegacyLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = TempDir::create("links");
    ASSERT_TRUE(t);
    tmp_ = std::make_unique<TempDir>(std::move(*t));
    root_ = tmp_->path() / "ws";
    home_ = tmp_->path() / "home";
    skills_ = root_ / ".tovrin/skills";
    marker_ = root_ / ".tovrin/migrations/remove-global-cli-skill-links-v1.json";
    env_ = {{"MALVOSS_WORKSPACE_ROOT", root_.string()}, {"HOME", home_.string()}};
    host_.workspace.os = "linux";
    host_.workspace.getenv = [this](const std::string& k) {
      const auto it = env_.find(k);
      // An unknown variable yields an empty string, which user_home_dir takes as undefined.
      return it == env_.end() ? std::string() : it->second;
    };
    host_.clock = &clock_;
    // Only the skills exist at first; the home directory is not created, so each test adds the CLI
    // folders it needs.
    fs::create_directories(skills_ / "x/sub");
    fs::create_directories(skills_ / "y");
  }

  std::unique_ptr<TempDir> tmp_;
  fs::path root_, home_, skills_, marker_;
  std::map<std::string, std::string> env_;
  // 2025-03-04T05:06:07.5Z
  platform::ManualClock clock_{platform::TimePoint(std::chrono::seconds(1741064767)) + std::chrono::milliseconds(500)};
  Host host_;
};

// Places one link per case; the expected count of 2 is the absolute link claude/x plus the
// relative opencode/x.
TEST_F(LegacyLinks, RemovesOnlyLinksToTheirOwnSkillOnce) {
  const fs::path claude = home_ / ".claude/skills";
  const fs::path agents_real = home_ / "agents-real";
  const fs::path opencode = home_ / ".config/opencode/skills";
  fs::create_directories(claude);
  fs::create_directories(agents_real);
  fs::create_directories(opencode);
  fs::create_directories(home_ / ".agents");
  fs::create_directory_symlink(agents_real, home_ / ".agents/skills");  // the folder itself a link

  fs::create_directory_symlink(skills_ / "x", claude / "x");                          // removed
  // The four parent steps lead from .config/opencode/skills past home to the temporary directory,
  // where ws lies.
  fs::create_directory_symlink("../../../../ws/.tovrin/skills/x", opencode / "x");    // relative: removed
  fs::create_directory_symlink(skills_ / "y", claude / "z");                          // another skill: kept
  // A link named skills would have to lead to skills/skills under the state folder, so the root
  // itself does not match.
  fs::create_directory_symlink(skills_, claude / "skills");                           // the root: kept
  fs::create_directory_symlink(skills_ / "x/sub", claude / "sub");                    // below a skill: kept
  fs::create_directory_symlink(skills_ / "y", agents_real / "y");                     // not looked at
  fs::create_directories(claude / "real");                                            // folders and files: kept
  std::ofstream(claude / "y") << "file";

  auto got = cleanup_legacy_global_skill_links_once(host_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->already_completed);
  EXPECT_EQ(got->removed, 2);
  // Checks the link itself; a plain exists would follow it and report on the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(claude / "x")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(opencode / "x")));
  EXPECT_TRUE(fs::exists(skills_ / "x/sub")) << "the target stays";
  for (const char* kept : {"z", "skills", "sub"}) EXPECT_TRUE(is_link(claude / kept)) << kept;
  EXPECT_TRUE(is_link(agents_real / "y"));
  EXPECT_TRUE(fs::is_directory(claude / "real"));
  EXPECT_EQ(read(claude / "y"), "file");

  EXPECT_EQ(read(marker_),
            R"({"version":"remove-global-cli-skill-links-v1","removed":2,"completed_at":"2025-03-04T05:06:07.5Z"})"
            "\n");
  struct stat st {};
  ASSERT_EQ(::stat(marker_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(marker_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : fs::directory_iterator(marker_.parent_path()))
    EXPECT_EQ(e.path(), marker_) << "no temporary file left";

  // Done once: a new legacy link is left alone now.
  fs::create_directory_symlink(skills_ / "x", claude / "x");
  got = cleanup_legacy_global_skill_links_once(host_);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->already_completed);
  EXPECT_EQ(got->removed, 0);
  EXPECT_TRUE(is_link(claude / "x"));
}

// The legacy link would qualify for removal in each round, so its survival shows that the scan did
// not run.
TEST_F(LegacyLinks, AnyMarkerStopsAtOnce) {
  const fs::path claude = home_ / ".claude/skills";
  fs::create_directories(claude);
  fs::create_directory_symlink(skills_ / "x", claude / "x");
  for (const char* kind : {"empty file", "invalid JSON", "folder"}) {
    SCOPED_TRACE(kind);
    // Clears the marker left by the previous round; without this, creating the folder would meet
    // the existing file.
    fs::remove_all(marker_);
    fs::create_directories(marker_.parent_path());
    if (std::string_view(kind) == "folder") {
      fs::create_directory(marker_);
    } else {
      std::ofstream(marker_) << (std::string_view(kind) == "empty file" ? "" : "{not json");
    }
    auto got = cleanup_legacy_global_skill_links_once(host_);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->already_completed);
    EXPECT_TRUE(is_link(claude / "x"));
  }
}

TEST_F(LegacyLinks, NoFoldersAndNoHome) {
  auto got = cleanup_legacy_global_skill_links_once(host_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->removed, 0);
  EXPECT_THAT(read(marker_), ::testing::HasSubstr(R"("removed":0,)"));

  // Without a home nothing is looked at and no marker is written.
  fs::remove(marker_);
  env_.erase("HOME");
  got = cleanup_legacy_global_skill_links_once(host_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "resolve user home directory: $HOME is not defined");
  EXPECT_FALSE(fs::exists(marker_));
}

}  // namespace
}  // namespace malvoss::skill::seed
