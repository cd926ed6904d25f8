/*
 * Tests the local file helpers directly, without a server or a node. The name helpers and the
 * number parser are pure functions checked from tables, while save_unique runs against real
 * temporary directories, including existing links, competing threads and a directory where each
 * candidate name is taken. save_unique returns an error or nothing, so a false result means
 * success and the path comes back through its last argument.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "controlplane/api/files_internal.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::controlplane::api::files {
namespace {

// Runs each input through all three helpers, because they treat the same text differently.
// safe_file_name repairs what it can and signals failure with an empty string, while the two
// upload helpers return nullopt.
TEST(FileHelpers, NamesAndFolders) {
  struct Row {
    std::string in;
    std::string safe;     // safe_file_name
    std::string upload;   // upload_name, "!" for refused
    std::string subdir;   // upload_subdir, "!" for refused
  };
  // upload_name keeps "?" and "*" but refuses control characters, which safe_file_name turns into
  // "_". upload_subdir leaves backslashes alone and checks for ".." after resolving the path:
  // "a/../b" becomes "b" and passes, while "a..b" still contains ".." and is refused. The explicit
  // length 9 keeps the text after the NUL, which a plain literal would lose.
  std::vector<Row> rows = {
      {"report.pdf", "report.pdf", "report.pdf", "report.pdf"},
      {R"(C:\w\out\report.pdf)", "report.pdf", "report.pdf", "C:\\w\\out\\report.pdf"},
      {R"(..\..\evil.txt)", "evil.txt", "evil.txt", "!"},
      {"what?*.txt", "what__.txt", "what?*.txt", "what?*.txt"},
      {" a<b>|\":c ", "a_b____c", " a<b>|\":c ", " a<b>|\":c "},
      {"..", "", "!", "!"},
      {"/", "", "!", "!"},
      {"dir/", "dir", "dir", "dir"},
      {"a/../b", "b", "b", "b"},
      {"a..b", "a..b", "a..b", "!"},
      {"", "", "!", "uploads"},
      {std::string("a.txt\0.sh", 9), "a.txt_.sh", "!", "!"},
      {"line\nbreak\x7f", "line_break_", "!", "!"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(safe_file_name(r.in), r.safe);
    EXPECT_EQ(upload_name(r.in).value_or("!"), r.upload);
    EXPECT_EQ(upload_subdir(r.in).value_or("!"), r.subdir);
  }
}

TEST(FileHelpers, ParseInt64) {
  EXPECT_EQ(parse_int64("4194304"), 4194304);
  EXPECT_EQ(parse_int64("-5"), -5);
  EXPECT_EQ(parse_int64("+7"), 7);
  // The whole text must be one number, so "12x" and "1.5" fail instead of yielding a prefix.
  // 9223372036854775808 is one more than the largest signed 64-bit value.
  for (std::string_view bad : {"", "abc", "1.5", "+-1", "++1", "9223372036854775808", "12x"}) {
    EXPECT_FALSE(parse_int64(bad).has_value()) << bad;
  }
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(FileHelpers, SaveTakesTheNextFreeName) {
  auto dir = testing::TempDir::create("downloads");
  ASSERT_TRUE(dir);
  const std::string d = dir->path().string();
  std::string written;
  ASSERT_FALSE(save_unique(d, "report.pdf", "one", written));
  EXPECT_EQ(written, d + "/report.pdf");
  ASSERT_FALSE(save_unique(d, "report.pdf", "two", written));
  EXPECT_EQ(written, d + "/report (1).pdf");
  EXPECT_EQ(slurp(d + "/report.pdf"), "one");
  EXPECT_EQ(slurp(d + "/report (1).pdf"), "two");

  // A link placed at the next name is never written through.
  std::filesystem::create_symlink(d + "/outside", d + "/report (2).pdf");
  // The link's target does not exist, yet the link itself occupies "report (2).pdf", so the save
  // moves on to 3.
  ASSERT_FALSE(save_unique(d, "report.pdf", "three", written));
  EXPECT_EQ(written, d + "/report (3).pdf");
  // Opening the link for writing would have created this target.
  EXPECT_FALSE(std::filesystem::exists(d + "/outside"));

  ASSERT_FALSE(save_unique(d, "成果文件", "x", written));
  EXPECT_EQ(written, d + "/成果文件");
}

// Both threads want the same new name in each of 20 rounds. Finding a free name and creating the
// file must be one step, otherwise both could pick the same path and one content would be lost.
TEST(FileHelpers, ConcurrentSavesWriteTwoFiles) {
  auto dir = testing::TempDir::create("downloads");
  ASSERT_TRUE(dir);
  const std::string d = dir->path().string();
  for (int round = 0; round < 20; ++round) {
    std::string name = "f" + std::to_string(round) + ".txt";
    std::string a, b;
    std::thread t1([&] { EXPECT_FALSE(save_unique(d, name, "A", a)); });
    std::thread t2([&] { EXPECT_FALSE(save_unique(d, name, "B", b)); });
    t1.join();
    t2.join();
    // Who gets the plain name is left open. Each returned path must hold its own thread's content.
    ASSERT_NE(a, b);
    EXPECT_EQ(slurp(a), "A");
    EXPECT_EQ(slurp(b), "B");
  }
}

TEST(FileHelpers, TooManyOfOneName) {
  auto dir = testing::TempDir::create("downloads");
  ASSERT_TRUE(dir);
  const std::string d = dir->path().string();
  std::ofstream(d + "/x.log") << "";
  // Together with the plain "x.log" this occupies all 1000 names that save_unique may try.
  for (int n = 1; n <= 999; ++n) std::ofstream(d + "/x (" + std::to_string(n) + ").log") << "";
  std::string written;
  auto err = save_unique(d, "x.log", "data", written);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->too_many);
  EXPECT_EQ(err->message, "同名文件过多: x.log");
}

}  // namespace
}  // namespace malvoss::controlplane::api::files
