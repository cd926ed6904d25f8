/*
 * Tests the package functions on zips assembled byte by byte in memory, and on archives made by
 * running the `zip` program, which the last test needs. Crafted entries are described by `Spec`
 * values that `make_zip` serializes, so headers can disagree with the data behind them. Outcomes
 * are compared as exact error text, with "" standing for success. Tests that touch the disk work
 * in a temporary folder that is removed when the test ends.
 */
#include "skill/archive/archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/process/process.hpp"
#include "skill/archive/zip_reader.hpp"

namespace malvoss::skill::archive {
namespace {

namespace fs = std::filesystem;

// A small zip writer for crafted packages: stored (or pre-deflated) entries with any Unix mode
// and any declared size, so limits can be crossed without writing the bytes they count.
struct Spec {
  std::string name{};
  std::string data{};
  // File type and permission bits together: 0100644 is a regular file, 040755 a folder, 0120777 a
  // symbolic link. Zero makes `make_zip` mark the entry as coming from MS-DOS.
  std::uint32_t mode = 0100644;
  std::optional<std::uint32_t> declared{};  // uncompressed size to claim
  bool deflated = false;                    // `data` is raw deflate output of `real`
  // When unset, the checksum is taken over `data` as it stands. That is right for stored entries
  // only, so a deflated one has to supply its own.
  std::optional<std::uint32_t> crc{};       // of the uncompressed data
};

void put16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
// Zip numbers are little-endian, low byte first: 0x04034b50 comes out as 50 4b 03 04, the "PK"
// mark of a local header.
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t crc_of(std::string_view d) {
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(d.data()), d.size()));
}

// Each entry adds a local header with its data to `out` and a matching record to `cd`; the central
// directory and the end record follow after the loop. There are no Zip64 fields, so sizes and
// offsets must fit 32 bits and the entry count 16.
std::string make_zip(const std::vector<Spec>& specs) {
  std::string out;
  std::string cd;
  for (const auto& e : specs) {
    // Taken before the header is appended, because the central record must point at the header's
    // first byte.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = e.crc ? *e.crc : crc_of(e.data);
    const std::uint32_t size = e.declared ? *e.declared : static_cast<std::uint32_t>(e.data.size());
    const std::uint32_t method = e.deflated ? 8 : 0;
    // The local header and the central record share this run of fields in the same order. Writing
    // both through one lambda keeps them in agreement, false sizes included.
    auto common = [&](std::string& s) {
      put16(s, 20);  // version needed
      put16(s, 0);   // flags
      put16(s, method);
      put16(s, 0);  // time
      put16(s, 0);  // date
      put32(s, crc);
      // The compressed size is the real length of `data` even when `declared` is set. The
      // archive's layout therefore stays intact, and only the uncompressed size is untrue.
      put32(s, static_cast<std::uint32_t>(e.data.size()));
      put32(s, size);
      put16(s, static_cast<std::uint32_t>(e.name.size()));
      put16(s, 0);  // extra
    };
    put32(out, 0x04034b50);
    common(out);
    out += e.name;
    out += e.data;
    put32(cd, 0x02014b50);
    // The high byte names the system that made the entry, 3 being Unix, and it decides how a
    // reader interprets the external attributes below.
    put16(cd, e.mode ? (3u << 8) | 20 : 20);  // made by Unix, or MS-DOS without a mode
    common(cd);
    put16(cd, 0);  // comment
    put16(cd, 0);  // disk
    put16(cd, 0);  // internal attributes
    // Unix creators keep the mode in the upper 16 bits of the external attributes.
    put32(cd, e.mode << 16);
    put32(cd, offset);
    cd += e.name;
  }
  // Must be read before `cd` is appended, as the end record stores where the directory starts.
  const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out += cd;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The count is written twice: entries on this disk, then entries in total. They are equal in a
  // single-part archive.
  put16(out, static_cast<std::uint32_t>(specs.size()));
  put16(out, static_cast<std::uint32_t>(specs.size()));
  put32(out, static_cast<std::uint32_t>(cd.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

// `chunks` copies of `chunk`, raw-deflated, with the CRC of the whole.
std::pair<std::string, std::uint32_t> deflate_repeated(const std::string& chunk, int chunks) {
  z_stream z{};
  // Negative window bits give raw deflate data without the zlib header and trailer, which is the
  // form zip entries hold.
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  std::uint32_t crc = 0;
  char buf[1 << 16];
  // All chunks feed one deflate stream and one running CRC. `chunks` must be at least 1, or
  // Z_FINISH is never passed and the stream has no end.
  for (int i = 0; i < chunks; ++i) {
    crc = static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size()));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z.avail_in = static_cast<uInt>(chunk.size());
    const int flush = i + 1 == chunks ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled buffer may mean more output is waiting, so deflate is called again until
    // it leaves room to spare.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return {out, crc};
}

// Has both front matter and a body, so it passes validation and the other entries in a package
// decide the result.
const std::string kDoc = "---\nname: demo\ndescription: A demo.\n---\nDo the thing.\n";

Spec doc(std::string name = "SKILL.md", std::string data = kDoc) {
  return Spec{.name = std::move(name), .data = std::move(data)};
}

// A package of exactly `total` bytes: the document plus one filler entry.
std::string package_of_size(std::size_t total) {
  // Measured with an empty filler. Entries are stored uncompressed, so each filler byte adds
  // exactly one byte to the archive. `total` must not be smaller than this overhead, or the
  // subtraction wraps.
  const std::size_t overhead = make_zip({doc(), Spec{.name = "fill"}}).size();
  return make_zip({doc(), Spec{.name = "fill", .data = std::string(total - overhead, 'x')}});
}

// Turns a status into a plain string, so that a failed comparison prints the message itself.
std::string text_of(const platform::Status& s) { return s ? "" : s.error().message(); }

TEST(SkillArchive, ValidateTable) {
  std::string mib_doc = "---\nname: big\n---\n";
  // Pads the body until the whole document is exactly 1048576 bytes, the largest size accepted.
  mib_doc += std::string((1u << 20) - mib_doc.size(), 'b');
  std::vector<Spec> many{doc()};
  // The loop adds 1999 folders to the one document, which makes 2000 entries. Using folders also
  // shows that they count toward the limit.
  for (int i = 1; i < 2000; ++i) many.push_back(Spec{.name = "d" + std::to_string(i) + "/", .mode = 040755});
  std::vector<Spec> too_many = many;
  too_many.push_back(Spec{.name = "one-more/", .mode = 040755});
  // The entries sized with `half` and `rest` carry no data. Validation adds up the declared sizes
  // and reads the document alone, so 134217728 + 134217674 + the document's 54 bytes meet the
  // 268435456 limit exactly.
  const std::uint32_t half = 128u << 20;
  // The 256 MiB rows count the document's bytes too.
  const auto rest = static_cast<std::uint32_t>(half - kDoc.size());

  struct Row {
    const char* label;
    std::string zip;
    std::string want;  // "" when valid
  } rows[] = {
      {"minimal", make_zip({doc()}), ""},
      {"zero bytes", "", "open zip: Not a zip archive"},
      {"not a zip", "hello there, not a zip at all", "open zip: Not a zip archive"},
      {"empty archive", make_zip({}), "zip does not contain SKILL.md"},
      {"SKILL.md as a folder", make_zip({Spec{.name = "SKILL.md/", .mode = 040755}}),
       "zip does not contain SKILL.md"},
      {"document in a folder, lower case", make_zip({doc("pkg/skill.md")}), ""},
      {"MS-DOS entries without a mode", make_zip({Spec{.name = "SKILL.md", .data = kDoc, .mode = 0}}), ""},
      {"two documents", make_zip({doc("a/SKILL.md"), doc("b/SKILL.md")}), "zip contains duplicate SKILL.md"},
      {"front matter without body", make_zip({doc("SKILL.md", "---\nname: x\n---\n")}),
       "SKILL.md in zip is invalid: content is required"},
      {"text without front matter", make_zip({doc("SKILL.md", "Just text.")}), ""},
      {"broken front matter", make_zip({doc("SKILL.md", "---\nname: x\n")}),
       "SKILL.md in zip is invalid: frontmatter closing delimiter not found"},
      {"a/../b", make_zip({doc(), Spec{.name = "a/../b"}}), ""},
      {"../b", make_zip({doc(), Spec{.name = "../b"}}),
       "invalid zip entry: path traversal detected (\"../b\")"},
      {"a/../../b", make_zip({doc(), Spec{.name = "a/../../b"}}),
       "invalid zip entry: path traversal detected (\"a/../../b\")"},
      {"./", make_zip({doc(), Spec{.name = "./", .mode = 040755}}),
       "invalid zip entry: path traversal detected (\"./\")"},
      {"empty name", make_zip({doc(), Spec{.name = ""}}),
       "invalid zip entry: absolute path detected (\"\")"},
      {"/etc/x", make_zip({doc(), Spec{.name = "/etc/x"}}),
       "invalid zip entry: absolute path detected (\"/etc/x\")"},
      {"a\\b", make_zip({doc(), Spec{.name = "a\\b"}}),
       "invalid zip entry: absolute path detected (\"a\\\\b\")"},
      {"a/b beside a//b", make_zip({doc(), Spec{.name = "a/b"}, Spec{.name = "a//b"}}),
       "zip contains duplicate entry \"a/b\""},
      {"folder beside its file", make_zip({doc(), Spec{.name = "a/", .mode = 040755}, Spec{.name = "a/x"}}), ""},
      {"folder by its mode only", make_zip({doc(), Spec{.name = "d", .mode = 040755}}), ""},
      {"symbolic link", make_zip({doc(), Spec{.name = "link", .data = "/etc/passwd", .mode = 0120777}}),
       "invalid zip entry \"link\": links and special files are not allowed"},
      {"named pipe", make_zip({doc(), Spec{.name = "fifo", .mode = 010644}}),
       "invalid zip entry \"fifo\": links and special files are not allowed"},
      {"name not UTF-8", make_zip({doc(), Spec{.name = "\xff.txt"}}),
       "invalid zip entry: path is not valid UTF-8"},
      {"document of 1 MiB", make_zip({doc("SKILL.md", mib_doc)}), ""},
      {"document declared 1 MiB + 1", make_zip({Spec{.name = "SKILL.md", .data = kDoc, .declared = (1u << 20) + 1}}),
       "SKILL.md exceeds 1048576 byte limit"},
      {"declared sizes of 256 MiB",
       make_zip({doc(), Spec{.name = "x", .declared = half}, Spec{.name = "y", .declared = rest}}),
       ""},
      {"declared sizes of 256 MiB + 1",
       make_zip({doc(), Spec{.name = "x", .declared = half}, Spec{.name = "y", .declared = rest + 1}}),
       "skill package extraction exceeds 268435456 byte limit"},
      {"2000 entries", make_zip(many), ""},
      {"2001 entries", make_zip(too_many), "skill package has too many files"},
      {"64 MiB", package_of_size(64u << 20), ""},
      {"64 MiB + 1", std::string((64u << 20) + 1, 'x'), "skill package exceeds 67108864 byte limit"},
  };
  // The trace puts the row's label into a failure message; the loop goes on to the remaining rows.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(text_of(validate(r.zip)), r.want);
  }
  // Confirms that the "64 MiB" row really sits on the limit. It is found by position, second from
  // the end, so rows added after it mean changing this index.
  EXPECT_EQ(rows[std::size(rows) - 2].zip.size(), 64u << 20);
}

struct Tmp {
  std::string path;
  Tmp() {
    auto d = platform::make_temp_dir("", "malvoss-archive-*");
    // A constructor can't return an error, so a folder that can't be made ends the test by
    // exception.
    if (!d) throw std::runtime_error(d.error().message());
    path = *d;
  }
  ~Tmp() { fs::remove_all(path); }
  // Lets tests write `t / "out"` for a path inside the folder. It binds tighter than `+`, so it
  // can stand inside a string concatenation without brackets.
  std::string operator/(std::string_view rel) const { return platform::path::join(path, rel); }
};

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SkillArchive, ExtractWritesEachFileOnce) {
  Tmp t;
  // The last name cleans to "b.txt", so its file belongs directly under the destination. "empty/"
  // has no files in it and should leave nothing behind.
  const std::string zip = make_zip({doc(), Spec{.name = "scripts/", .mode = 040755},
                                    Spec{.name = "scripts/run.sh", .data = "#!/bin/sh\n", .mode = 0100755},
                                    Spec{.name = "empty/", .mode = 040755},
                                    Spec{.name = "x/../b.txt", .data = "b"}});
  ASSERT_EQ(text_of(extract(zip, t / "out/skill")), "");
  EXPECT_EQ(slurp(t / "out/skill/SKILL.md"), kDoc);
  EXPECT_EQ(slurp(t / "out/skill/scripts/run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(slurp(t / "out/skill/b.txt"), "b");
  EXPECT_FALSE(fs::exists(t / "out/skill/empty"));
  struct stat st {};
  ASSERT_EQ(::stat((t / "out/skill/scripts/run.sh").c_str(), &st), 0);
  // The archive says 0755 for the script, yet files are created as 0644 less the process umask.
  // The umask can be read only by setting it, so the lambda sets 0 and puts the old value back at
  // once.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

  // An existing file is never replaced.
  fs::create_directories(t / "pre");
  // The temporary stream is closed at the end of this statement, so "old" is on disk before the
  // extraction starts.
  std::ofstream(t / "pre/SKILL.md") << "old";
  EXPECT_EQ(text_of(extract(zip, t / "pre")),
            "create skill entry \"SKILL.md\": open " + t / "pre/SKILL.md" + ": file exists");
  EXPECT_EQ(slurp(t / "pre/SKILL.md"), "old");

  // Validation comes first and its error is returned as it is.
  EXPECT_EQ(text_of(extract(make_zip({}), t / "bad")), "zip does not contain SKILL.md");
  // A package that fails validation must not even cause the destination folder to be created.
  EXPECT_FALSE(fs::exists(t / "bad"));
}

TEST(SkillArchive, ExtractHoldsEntriesToTheirHeaders) {
  Tmp t;
  // Eight MiB of zeros behind a header that promises 1000 bytes.
  auto [bomb, bomb_crc] = deflate_repeated(std::string(1 << 20, '\0'), 8);
  const std::string over = make_zip(
      {doc(), Spec{.name = "bomb.bin", .data = bomb, .declared = 1000, .deflated = true, .crc = bomb_crc}});
  // Validation accepts it because it decompresses nothing but SKILL.md, and the declared 1000
  // bytes are well within the total. The false size can come to light only during extraction.
  ASSERT_EQ(text_of(validate(over)), "");
  EXPECT_EQ(text_of(extract(over, t / "over")),
            "extract zip entry \"bomb.bin\": zip: entry data is longer than its declared size");
  // The target file is created before its data is read and stays after the failure, so its size
  // can be checked. Bytes past the declared 1000 must not have reached it.
  EXPECT_LE(fs::file_size(t / "over/bomb.bin"), 1000u);

  // Ten copies of "abc" make 30 bytes against a declared 31, so the data ends one byte early.
  auto [small, small_crc] = deflate_repeated("abc", 10);
  EXPECT_EQ(text_of(extract(make_zip({doc(), Spec{.name = "short", .data = small, .declared = 31,
                                                  .deflated = true, .crc = small_crc}}),
                            t / "short")),
            "extract zip entry \"short\": zip: entry data is shorter than its declared size");
  // The size is true here and only the checksum is wrong, which leaves the CRC test as the one
  // that fails.
  EXPECT_EQ(text_of(extract(make_zip({doc(), Spec{.name = "crc", .data = "data", .crc = 1}}), t / "crc")),
            "extract zip entry \"crc\": CRC error");
}

TEST(SkillArchive, MacOSJunkPaths) {
  for (const char* p : {"__MACOSX/a", "__MACOSX\\a", "a/.DS_Store", ".DS_Store", "a/._b", "a\\._b", "._x"})
    EXPECT_TRUE(is_macos_junk_path(p)) << p;
  // Near misses: the folder name without a separator, the same folder below the top, and the
  // marker text in the middle of a file name.
  for (const char* p : {"__MACOSX", "a/__MACOSX/b", "a.DS_Store", "a/b._c", "", "SKILL.md"})
    EXPECT_FALSE(is_macos_junk_path(p)) << p;
}

// The command's exit status and combined output.
std::pair<bool, std::string> run(std::string program, std::vector<std::string> args, std::string dir) {
  // The capture callback holds its own reference, so the buffer lives as long as the callback
  // does, even if this function returns early.
  auto out = std::make_shared<std::string>();
  platform::ProcessOptions cmd{.program = std::move(program), .args = std::move(args), .dir = std::move(dir)};
  cmd.out = platform::Redirect::capture([out](std::string_view c) { out->append(c); });
  cmd.err = platform::Redirect::to_stdout();
  auto p = platform::Process::start(platform::Context::background(), std::move(cmd));
  if (!p) return {false, p.error().message()};
  // Braced initializers are evaluated left to right, so the wait is over before the output is
  // copied.
  return {static_cast<bool>(p->wait()), *out};
}

TEST(SkillArchive, PackagesMadeByZip) {
  Tmp t;
  fs::create_directories(t / "src/skill/scripts");
  std::ofstream(t / "src/skill/SKILL.md") << kDoc;
  std::ofstream(t / "src/skill/scripts/run.sh") << "echo hi\n";
  // A relative target is resolved from the folder that holds the link, so "run" points at
  // skill/scripts/run.sh.
  fs::create_symlink("scripts/run.sh", t / "src/skill/run");

  // zip -y stores the link as a link, which a package may not hold.
  auto [ok_y, out_y] = run("zip", {"-q", "-r", "-y", t / "linked.zip", "skill"}, t / "src");
  ASSERT_TRUE(ok_y) << out_y;
  EXPECT_EQ(text_of(validate(slurp(t / "linked.zip"))),
            "invalid zip entry \"skill/run\": links and special files are not allowed");

  // Without -y the link's target is stored as a file; folders come as entries of their own.
  auto [ok, out] = run("zip", {"-q", "-r", t / "plain.zip", "skill"}, t / "src");
  ASSERT_TRUE(ok) << out;
  const std::string plain = slurp(t / "plain.zip");
  auto zr = ZipReader::open(plain);
  ASSERT_TRUE(zr) << zr.error().message();
  std::vector<std::string> names;
  for (const auto& e : zr->entries())
    names.push_back(e.name + (e.kind == EntryKind::Directory ? " (dir)" : ""));
  // The order in which `zip` stores a folder's contents isn't fixed, so the names are sorted
  // before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"skill/ (dir)", "skill/SKILL.md", "skill/run",
                                             "skill/scripts/ (dir)", "skill/scripts/run.sh"}));
  ASSERT_EQ(text_of(extract(plain, t / "out")), "");
  // The link arrives as an ordinary file with a copy of the script's text.
  EXPECT_EQ(slurp(t / "out/skill/run"), "echo hi\n");
  EXPECT_EQ(slurp(t / "out/skill/SKILL.md"), kDoc);
}

}  // namespace
}  // namespace malvoss::skill::archive
