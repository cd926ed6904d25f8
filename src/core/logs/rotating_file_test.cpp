/*
 * Runs RotatingFile on real files in a temporary directory, with a clock that stands still so that
 * backup names can be written out in full. Writing and cleaning happen on other threads, so the
 * tests call sync() before reading what write() produced and wait_idle() before listing what
 * cleanup left. rotate() and close() drain the queue themselves and need no sync() first.
 */
#include "core/logs/rotating_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/time/time.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::core::logs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kMiB = 1024 * 1024;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string read_gzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  // A marker instead of an empty string, so a missing file cannot pass for an empty one.
  if (!gz) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

mode_t mode_of(const fs::path& p) {
  // Zeroed, so a file that cannot be examined reports mode 0 and fails the comparison.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

void touch(const fs::path& p, std::string_view content = "old\n") {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file.
  std::ofstream(p, std::ios::binary) << content;
}

// The clock is not advanced here, so two rotations of one log would get the same backup name; each
// test rotates a given log only once.
class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = testing::TempDir::create("rotate");
    ASSERT_TRUE(t.has_value());
    dir_.emplace(std::move(*t));
  }
  fs::path dir() const { return dir_->path(); }

  // 2026-03-01T10:20:30.456Z
  platform::ManualClock clock_{platform::from_unix_millis(1772360430456)};
  std::optional<testing::TempDir> dir_;
};

TEST_F(RotatingFileTest, RotatesBySizeIntoTimeStampedBackups) {
  auto shanghai = platform::load_location("Asia/Shanghai").value();
  struct Case {
    bool localtime;
    std::string backup;
  };
  // Both cases use the same instant; Shanghai is eight hours ahead of UTC, so 10:20 becomes 18:20.
  for (const Case& c : {Case{false, "app-2026-03-01T10-20-30.456.log"}, Case{true, "app-2026-03-01T18-20-30.456.log"}}) {
    // Two levels are missing, so parents have to be made as well.
    fs::path sub = dir() / (c.localtime ? "local" : "utc") / "deeper";
    RotatingFileSettings s;
    s.filename = (sub / "app.log").string();
    s.maxsize = 1;
    s.localtime = c.localtime;
    RotatingFile f(s, clock_, shanghai);

    // 1048566 bytes leave room for exactly ten more. The next record brings the file to 1048576,
    // the limit, and the two bytes after it would make 1048578.
    std::string first(kMiB - 10, 'a');
    ASSERT_TRUE(f.write(first).has_value());  // missing directories are made
    // The writer thread creates the file, so its mode can be read only after this.
    f.sync();
    EXPECT_EQ(mode_of(sub / "app.log"), 0600u);
    EXPECT_EQ(mode_of(sub), 0755u);
    ASSERT_TRUE(f.write("0123456789").has_value());  // exactly the maximum: no rotation
    ASSERT_TRUE(f.write("x\n").has_value());         // one byte too many: rotate first
    f.sync();
    EXPECT_EQ(names_in(sub), (std::set<std::string>{"app.log", c.backup}));
    EXPECT_EQ(read_file(sub / c.backup), first + "0123456789");
    EXPECT_EQ(read_file(sub / "app.log"), "x\n");
  }
}

TEST_F(RotatingFileTest, OversizedRecordIsRefusedAndExistingFilesKeepTheirMode) {
  fs::path p = dir() / "svc.log";
  touch(p, "kept\n");
  ::chmod(p.c_str(), 0640);
  RotatingFileSettings s;
  s.filename = p.string();
  s.maxsize = 1;
  RotatingFile f(s, clock_, nullptr);

  // Refused inside write() before anything is queued, so the file can be checked without a sync().
  auto st = f.write(std::string(kMiB + 1, 'z'));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "write length 1048577 exceeds maximum file size 1048576");
  EXPECT_EQ(read_file(p), "kept\n");

  ASSERT_TRUE(f.write("more\n").has_value());  // appended to the existing file
  f.sync();
  EXPECT_EQ(read_file(p), "kept\nmore\n");
  ASSERT_TRUE(f.rotate().has_value());
  EXPECT_EQ(mode_of(p), 0640u) << "a rotated file's successor keeps its mode";
  EXPECT_EQ(read_file(dir() / "svc-2026-03-01T10-20-30.456.log"), "kept\nmore\n");

  // After close() the next write opens the file again.
  ASSERT_TRUE(f.close().has_value());
  // The file reopened here is the empty successor made by rotate(), so it holds nothing but this
  // record.
  ASSERT_TRUE(f.write("again\n").has_value());
  f.sync();
  EXPECT_EQ(read_file(p), "again\n");
}

TEST_F(RotatingFileTest, CleanupKeepsNewestBackupsWithinAgeAndCompresses) {
  // Existing backups, newest first: 02-28 (and its .gz twin), 02-27, 02-20, 01-01; plus files
  // that are not backups of this log.
  for (const char* name : {"app-2026-02-28T00-00-00.000.log", "app-2026-02-28T00-00-00.000.log.gz",
                           "app-2026-02-27T00-00-00.000.log", "app-2026-02-20T00-00-00.000.log",
                           "app-2026-01-01T00-00-00.000.log", "other-2026-01-01T00-00-00.000.log",
                           "app-not-a-time.log"}) {
    // Each file holds its own name, so a compressed copy can be traced to its source.
    touch(dir() / name, std::string("content of ") + name);
  }
  struct Case {
    std::string name;
    int maxbackups;
    int maxage;
    bool compress;
    std::set<std::string> want_backups;  // besides app.log and the untouched files
  };
  // The backup that rotate() makes of app.log below. It is the newest and takes up one place in
  // the count.
  const std::string fresh = "app-2026-03-01T10-20-30.456.log";
  // Keeping two leaves the fresh backup and the 02-28 pair. Three days back from 03-01 10:20 is
  // 02-26 10:20, so 02-27 stays and 02-20 goes. Compression alone removes no backup time, but the
  // 02-28 pair shrinks to its .gz.
  std::vector<Case> cases = {
      {"keep two (a .gz twin counts with its original)", 2, 0, false,
       {fresh, "app-2026-02-28T00-00-00.000.log", "app-2026-02-28T00-00-00.000.log.gz"}},
      {"younger than three days", 0, 3, false,
       {fresh, "app-2026-02-28T00-00-00.000.log", "app-2026-02-28T00-00-00.000.log.gz",
        "app-2026-02-27T00-00-00.000.log"}},
      {"compress what is kept", 0, 0, true,
       {fresh + ".gz", "app-2026-02-28T00-00-00.000.log.gz", "app-2026-02-27T00-00-00.000.log.gz",
        "app-2026-02-20T00-00-00.000.log.gz", "app-2026-01-01T00-00-00.000.log.gz"}},
  };
  // Cleanup deletes files, so each case works on its own copy of the directory.
  for (const auto& c : cases) {
    auto t = testing::TempDir::create("cleanup");
    ASSERT_TRUE(t.has_value());
    for (const auto& e : fs::directory_iterator(dir())) fs::copy(e.path(), t->path() / e.path().filename());
    touch(t->path() / "app.log", "current\n");

    RotatingFileSettings s;
    s.filename = (t->path() / "app.log").string();
    s.maxbackups = c.maxbackups;
    s.maxage = c.maxage;
    s.compress = c.compress;
    RotatingFile f(s, clock_, nullptr);
    ASSERT_TRUE(f.rotate().has_value()) << c.name;
    // rotate() flags the cleanup before it returns, so this cannot return before the pass has run.
    f.wait_idle();

    std::set<std::string> want = c.want_backups;
    want.insert({"app.log", "other-2026-01-01T00-00-00.000.log", "app-not-a-time.log"});
    EXPECT_EQ(names_in(t->path()), want) << c.name;
    if (c.compress) {
      EXPECT_EQ(read_gzip(t->path() / (fresh + ".gz")), "current\n");
      EXPECT_EQ(read_gzip(t->path() / "app-2026-02-20T00-00-00.000.log.gz"),
                "content of app-2026-02-20T00-00-00.000.log");
    }
  }
}

}  // namespace
}  // namespace malvoss::core::logs
