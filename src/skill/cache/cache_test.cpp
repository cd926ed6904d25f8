/*
 * Checks packages from two sides. The first test packs an in-memory map, reads it back through
 * ZipReader and compares repeated and concurrent builds byte for byte. The second writes a skill
 * folder to a temporary directory, packs what a directory walk finds there, and lets unzip,
 * zipinfo and python3 judge the archive, so those programs must be installed. The helpers throw
 * when their setup or reading fails, which GoogleTest reports as a failed test.
 */
#include "skill/cache/cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "platform/base/context.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/process/process.hpp"
#include "skill/archive/archive.hpp"
#include "skill/archive/zip_reader.hpp"

namespace malvoss::skill::cache {
namespace {

namespace fs = std::filesystem;
using archive::ZipReader;

const std::string kDoc = "---\nname: report\ndescription: Quarterly reports.\n---\nWrite the report.\n";

// Success becomes the empty string, so comparing with "" prints the error's message when the check
// fails.
std::string text_of(const platform::Status& s) { return s ? "" : s.error().message(); }

// Names and contents of every entry, in archive order.
std::vector<std::pair<std::string, std::string>> contents(const std::string& zip) {
  // The reader refers to the bytes of `zip`, which the caller keeps alive throughout.
  auto zr = ZipReader::open(zip);
  if (!zr) throw std::runtime_error(zr.error().message());
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i < zr->entries().size(); ++i) {
    // The cap of 1 MiB is far above any content used here, so nothing is cut short.
    auto data = zr->read_entry(i, 1 << 20);
    if (!data) throw std::runtime_error(data.error().message());
    out.emplace_back(zr->entries()[i].name, *data);
  }
  return out;
}

TEST(SkillZip, CanonicalPackage) {
  // Covers the special cases together: junk by file name, by name prefix and by folder, a
  // backslash in a path, and an empty file.
  const std::map<std::string, std::string> files{
      {"b.txt", "bee"}, {"a/c.txt", "sea"}, {".DS_Store", "junk"}, {"x/._y", "junk"},
      {"__MACOSX/z", "junk"}, {"dir\\win.txt", "slashes"}, {"empty", ""}};
  auto zip = generate_skill_zip(kDoc, files);
  ASSERT_TRUE(zip) << zip.error().message();
  // Comparing whole vectors pins the order as well: the document first, then the files by byte
  // order, with the three junk entries gone.
  EXPECT_EQ(contents(*zip), (std::vector<std::pair<std::string, std::string>>{
                                {"SKILL.md", kDoc}, {"a/c.txt", "sea"}, {"b.txt", "bee"},
                                {"dir/win.txt", "slashes"}, {"empty", ""}}));
  EXPECT_EQ(text_of(archive::validate(*zip)), "");

  // Equal inputs, equal bytes: again, and from two threads at once.
  EXPECT_EQ(*generate_skill_zip(kDoc, files), *zip);
  // The lambdas capture by reference, which holds because both futures are waited for before
  // `files` goes out of scope.
  auto a = std::async(std::launch::async, [&] { return *generate_skill_zip(kDoc, files); });
  auto b = std::async(std::launch::async, [&] { return *generate_skill_zip(kDoc, files); });
  EXPECT_EQ(a.get(), *zip);
  EXPECT_EQ(b.get(), *zip);

  // A "SKILL.md" among the supporting files is written, and refused by validation.
  auto twice = generate_skill_zip(kDoc, {{"SKILL.md", kDoc}});
  ASSERT_TRUE(twice);
  EXPECT_EQ(text_of(archive::validate(*twice)), "zip contains duplicate entry \"SKILL.md\"");
}

// A fresh directory for each instance, removed by the destructor even when an ASSERT leaves the
// test early.
struct Tmp {
  std::string path;
  Tmp() {
    auto d = platform::make_temp_dir("", "malvoss-skillzip-*");
    if (!d) throw std::runtime_error(d.error().message());
    path = *d;
  }
  ~Tmp() { fs::remove_all(path); }
  std::string operator/(std::string_view rel) const { return platform::path::join(path, rel); }
  void file(std::string_view rel, std::string_view data) const {
    fs::create_directories(fs::path(*this / rel).parent_path());
    // The temporary stream closes at the end of the statement, so the data is written out before
    // anything reads the file.
    std::ofstream(*this / rel, std::ios::binary) << data;
  }
};

// Runs a program to its end and returns whether it succeeded along with its output. Errors are
// merged into the output, so a failed check can print both; if the program cannot start, the text
// is the start error.
std::pair<bool, std::string> run(std::string program, std::vector<std::string> args) {
  auto out = std::make_shared<std::string>();
  platform::ProcessOptions cmd{.program = std::move(program), .args = std::move(args)};
  // The callback holds its own reference to the buffer, which therefore lives as long as the
  // callback does.
  cmd.out = platform::Redirect::capture([out](std::string_view c) { out->append(c); });
  cmd.err = platform::Redirect::to_stdout();
  auto p = platform::Process::start(platform::Context::background(), std::move(cmd));
  if (!p) return {false, p.error().message()};
  // Braced initialisers are evaluated from left to right, so the wait is over before the output is
  // copied.
  return {static_cast<bool>(p->wait()), *out};
}

// A hand-written skill folder, packed as the run pipeline packs one, read by unzip, zipinfo
// and Python's zipfile.
TEST(SkillZip, StrictReadersAcceptThePackage) {
  Tmp t;
  t.file("skill/SKILL.md", kDoc);
  t.file("skill/scripts/build.sh", "#!/bin/sh\necho build\n");
  t.file("skill/scripts/.DS_Store", "junk");
  t.file("skill/__MACOSX/scripts/._build.sh", "junk");
  t.file("skill/说明.txt", "中文说明\n");
  std::map<std::string, std::string> files;
  auto walked = platform::filepath::walk_dir(
      t / "skill", [&](const std::string& p, const platform::filepath::DirEntry& d,
                       const std::optional<platform::Error>&) -> platform::filepath::WalkAction {
        const std::string rel = *platform::filepath::rel(t / "skill", p);
        // Junk files are collected as well, leaving it to the generator to drop them. The document
        // is left out because it is passed separately.
        if (!d.is_dir() && rel != "SKILL.md") files[rel] = *platform::read_file(p, 1 << 20);
        return platform::filepath::WalkAction::Continue;
      });
  ASSERT_TRUE(walked);
  auto zip = generate_skill_zip(kDoc, files);
  ASSERT_TRUE(zip) << zip.error().message();
  // The programs below need a file on disk; it lies beside the skill folder, not in it.
  ASSERT_TRUE(platform::write_file_atomic(t / "skill.zip", *zip, 0644, false));

  auto [tested, test_out] = run("unzip", {"-t", t / "skill.zip"});
  EXPECT_TRUE(tested) << test_out;
  EXPECT_NE(test_out.find("No errors detected"), std::string::npos) << test_out;

  auto [listed, list_out] = run("unzip", {"-Z1", t / "skill.zip"});
  ASSERT_TRUE(listed) << list_out;
  // Debian's unzip reads names of archives made on MS-DOS in the OEM code page even when they
  // are flagged UTF-8, so only the ASCII names are compared here; Python decodes all of them.
  EXPECT_TRUE(list_out.starts_with("SKILL.md\nscripts/build.sh\n")) << list_out;
  // Five files were written and two of them are junk, which leaves three names, one per line.
  EXPECT_EQ(std::count(list_out.begin(), list_out.end(), '\n'), 3);

  auto [info, info_out] = run("zipinfo", {"-v", t / "skill.zip"});
  ASSERT_TRUE(info) << info_out;
  std::istringstream lines(info_out);
  // Each line that mentions an extra field must be the one giving its length, and that length must
  // be zero. Counting the lines proves the loop saw one for each of the three entries instead of
  // passing on no match.
  int extra_lines = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("extra field") == std::string::npos) continue;
    ++extra_lines;
    EXPECT_TRUE(line.find("length of extra field:") != std::string::npos && line.ends_with(" 0 bytes"))
        << line;
  }
  EXPECT_EQ(extra_lines, 3);
  // Confirms that an entry has no data descriptor behind its data.
  EXPECT_NE(info_out.find("extended local header:                          no"), std::string::npos)
      << info_out;

  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "assert z.comment == b''\n"
      "for i in z.infolist():\n"
      "    print(i.filename, i.compress_type, i.date_time, len(i.extra), i.external_attr,\n"
      "          len(i.comment), z.read(i).decode() == open(sys.argv[2] + '/' + i.filename).read())\n";
  auto [py, py_out] = run("python3", {"-c", script, t / "skill.zip", t / "skill"});
  ASSERT_TRUE(py) << py_out;
  // Method 8 is deflate, and a zero MS-DOS date reads as year 1980, month 0, day 0. The final True
  // says the content equals the file in the folder.
  EXPECT_EQ(py_out,
            "SKILL.md 8 (1980, 0, 0, 0, 0, 0) 0 0 0 True\n"
            "scripts/build.sh 8 (1980, 0, 0, 0, 0, 0) 0 0 0 True\n"
            "说明.txt 8 (1980, 0, 0, 0, 0, 0) 0 0 0 True\n");
}

}  // namespace
}  // namespace malvoss::skill::cache
