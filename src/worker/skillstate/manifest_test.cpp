/*
 * Checks the manifest's text format through parse with a table of inputs, then read and write
 * against real files in a temporary directory. The table compares records, refresh codes and
 * warnings exactly, so the wording and order of the warnings are fixed by it too. The file tests
 * cover a missing file, an empty one, a round trip, and the rule that a refused write leaves the
 * old content in place.
 */
#include "worker/skillstate/manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs/files.hpp"
#include "platform/text/text.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::worker::skillstate {
namespace {

const std::string kHex(64, 'a');
// Has 64 digits with an upper-case first half, so it passes the checks but must come back as 32
// "a" and 32 "f".
const std::string kHexUpper = std::string(32, 'A') + std::string(32, 'f');

TEST(ManifestParse, Table) {
  struct Case {
    std::string name;
    std::string content;
    std::map<std::string, InstallRecord> records;
    std::vector<std::string> refresh;
    std::vector<std::string> warnings;
  };
  // Revision 3 with the default policy, which is what both the three-field case and "beta" in the
  // duplicates case must produce.
  const InstallRecord pub{kHex, 3, {"publish"}};
  const std::vector<Case> cases = {
      {"empty", "", {}, {}, {}},
      {"legacy two fields", "alpha:" + kHex + "\n", {}, {"alpha"}, {"line 1 uses legacy format"}},
      {"three fields publish", "alpha:" + kHex + ":3\n", {{"alpha", pub}}, {}, {}},
      {"four fields local_only, CRLF", "alpha:" + kHex + ":2:local_only\r\n",
       {{"alpha", {kHex, 2, {"local_only"}}}}, {}, {}},
      {"upper hex stored lower", "alpha:" + kHexUpper + ":1",
       {{"alpha", {std::string(32, 'a') + std::string(32, 'f'), 1, {"publish"}}}}, {}, {}},
      {"duplicates", "alpha:" + kHex + ":1\nalpha:" + kHex + ":2\nbeta:" + kHex + ":3\n", {{"beta", pub}},
       {"alpha"}, {"skill \"alpha\" has duplicate records"}},
      {"duplicate with an invalid line", "alpha:" + kHex + ":1\nalpha:" + kHex + ":0\n", {}, {"alpha"},
       {"line 2 has invalid revision", "skill \"alpha\" has duplicate records"}},
      {"63 digits", "a:" + std::string(63, 'a') + ":1", {}, {}, {"line 1 has invalid sha256"}},
      {"65 digits", "a:" + std::string(65, 'a') + ":1", {}, {}, {"line 1 has invalid sha256"}},
      {"g digit", "a:" + std::string(63, 'a') + "g:1", {}, {}, {"line 1 has invalid sha256"}},
      {"bad codes not counted",
       "runs:" + kHex + ":1\n.system:" + kHex + ":1\n.x:" + kHex + ":1\na/b:" + kHex + ":1\na\\b:" + kHex +
           ":1\nruns:" + kHex + ":1\n",
       {}, {},
       {"line 1 has invalid skill name", "line 2 has invalid skill name", "line 3 has invalid skill name",
        "line 4 has invalid skill name", "line 5 has invalid skill name", "line 6 has invalid skill name"}},
      {"revisions 0, -1, x", "a:" + kHex + ":0\nb:" + kHex + ":-1\nc:" + kHex + ":x\n", {}, {},
       {"line 1 has invalid revision", "line 2 has invalid revision", "line 3 has invalid revision"}},
      {"signed revision accepted", "a:" + kHex + ":+4\n", {{"a", {kHex, 4, {"publish"}}}}, {}, {}},
      {"policy case differs", "a:" + kHex + ":1:Publish\n", {}, {}, {"line 1 has invalid sync policy"}},
      {"five fields", "a:" + kHex + ":1:publish:x\n", {}, {}, {"line 1 has invalid field count"}},
      {"one field", "a\n", {}, {}, {"line 1 has invalid field count"}},
      {"blank lines counted", "\n  \nbad:" + kHex + ":zero\n", {}, {}, {"line 3 has invalid revision"}},
  };
  for (const auto& c : cases) {
    // Names the case in a failure, since the loop carries on after a failed EXPECT.
    SCOPED_TRACE(c.name);
    auto m = parse(c.content);
    EXPECT_EQ(m.records, c.records);
    EXPECT_EQ(m.refresh_codes, c.refresh);
    EXPECT_EQ(m.warnings, c.warnings);
  }
}

TEST(ManifestFile, MissingAndEmptyReadEmpty) {
  auto dir = *malvoss::testing::TempDir::create("manifest");
  const std::string path = dir.path().string() + "/.seed-manifest";
  auto missing = read(path);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_TRUE(missing->records.empty());
  EXPECT_TRUE(missing->warnings.empty());
  // An empty map still creates the file, with no bytes in it, and that must read the same as no
  // file at all.
  ASSERT_TRUE(write(path, {}));
  auto empty = read(path);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->records.empty() && empty->warnings.empty() && empty->refresh_codes.empty());
  EXPECT_EQ(*platform::read_file(path, 1 << 20), "");
}

TEST(ManifestFile, WriteReadRoundTripAndFailedWriteKeepsFile) {
  auto dir = *malvoss::testing::TempDir::create("manifest");
  const std::string path = dir.path().string() + "/.seed-manifest";
  // Listed with "zeta" first, while the expected text starts with "alpha": the file follows the
  // map's order, not the order of insertion.
  std::map<std::string, InstallRecord> recs = {
      {"zeta", {kHexUpper, 7, {"local_only"}}},
      {"alpha", {kHex, 1, {"publish"}}},
  };
  ASSERT_TRUE(write(path, recs));
  const std::string want = "alpha:" + kHex + ":1:publish\nzeta:" + platform::to_lower(kHexUpper) + ":7:local_only\n";
  EXPECT_EQ(*platform::read_file(path, 1 << 20), want);
  auto back = read(path);
  ASSERT_TRUE(back);
  // write folds the digest to lower case, so the expected record is folded too before the two maps
  // are compared.
  recs["zeta"].sha256 = platform::to_lower(kHexUpper);
  EXPECT_EQ(back->records, recs);
  EXPECT_TRUE(back->warnings.empty() && back->refresh_codes.empty());

  struct Bad {
    std::map<std::string, InstallRecord> records;
    std::string error;
  };
  // Each entry breaks one check of write: policy, revision, digest length, then code.
  const std::vector<Bad> bads = {
      {{{"beta", {kHex, 1, {""}}}}, "invalid Skill \"beta\" sync policy \"\""},
      {{{"beta", {kHex, 0, {"publish"}}}}, "invalid Skill \"beta\" revision"},
      {{{"beta", {"abc", 1, {"publish"}}}}, "invalid Skill \"beta\" sha256: must be a 64-character hexadecimal value"},
      {{{"runs", {kHex, 1, {"publish"}}}}, "invalid organization Skill code \"runs\""},
  };
  for (const auto& b : bads) {
    // The bad code sorts between "alpha" and "zeta", so write has already formatted a good record
    // when it refuses. The unchanged file then shows that nothing was written on the way.
    auto all = recs;
    all.insert(b.records.begin(), b.records.end());
    auto s = write(path, all);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), b.error);
    EXPECT_EQ(*platform::read_file(path, 1 << 20), want);
  }
}

}  // namespace
}  // namespace malvoss::worker::skillstate
