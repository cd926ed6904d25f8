/*
 * Checks that a package from the cache's writer is already in standard form, and which SKILL.md
 * documents are accepted. The first test packs a fixed folder and sends the bytes through
 * preparation and normalisation, expecting them back unaltered. The second compares the
 * validator's exact error texts, then reads a plugin identity from small stored archives, one with
 * a single SKILL.md in a subfolder and one with two.
 */
#include "service/plugin/skill_package.hpp"

#include <gtest/gtest.h>

#include "platform/text/crypto.hpp"
#include "service/plugin/test_support.hpp"
#include "skill/cache/cache.hpp"

namespace malvoss::service::plugin {
namespace {

using test::skill_md;

// The worker packs with the same writer, so its package must come out of the standard form
// unchanged, byte for byte: a pinned digest of one fixed folder guards the layout both sides share.
TEST(StandardSkillPackage, WorkerPackageIsAlreadyStandard) {
  const std::map<std::string, std::string> files = {
      {"scripts/run.sh", "#!/bin/sh\necho hi\n"}, {"README.md", "readme"}, {"a/b/c.txt", "c"}};
  auto zip = skill::cache::generate_skill_zip(skill_md("golden"), files);
  ASSERT_TRUE(zip) << zip.error().message();
  EXPECT_EQ(platform::crypto::sha256_hex(*zip), "d6718887cb251971ef76c676c3ef506c07abdc8919546500393678c44e7caa58");
  auto prepared = prepare_skill_package(*zip);
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared->archive, *zip);
  EXPECT_EQ(prepared->sha256, platform::crypto::sha256_hex(*zip));
  EXPECT_EQ(prepared->manifest.name, "golden");
  // Equal bytes alone would not show whether the archive had been rebuilt, so the flag is checked
  // too.
  auto normalized = normalize_skill_archive(*zip);
  ASSERT_TRUE(normalized);
  EXPECT_FALSE(normalized->rebuilt);
  std::vector<std::string> paths;
  for (const auto& f : prepared->content.file_index) paths.push_back(f.path);
  // The index is in byte order, so the capitalised names come before a/ and scripts/.
  EXPECT_EQ(paths, (std::vector<std::string>{"README.md", "SKILL.md", "a/b/c.txt", "scripts/run.sh"}));
}

TEST(StandardSkillPackage, DocumentRules) {
  struct Case {
    std::string doc;
    std::string error;  // empty: accepted
  };
  // The names sit on the edges of the rule: 64 characters pass and 65 fail, and a digit may lead
  // but a hyphen may not. A body of blanks counts as no content.
  const std::vector<Case> cases = {
      {skill_md("9tools"), ""},
      {skill_md("a.b_c-d"), ""},
      {skill_md(std::string(64, 'a')), ""},
      {skill_md(std::string(65, 'a')), "skill name exceeds 64 characters"},
      {skill_md("My-Skill"),
       "invalid skill name: use lowercase letters, numbers, hyphens, dots, underscores; start with letter or digit"},
      {skill_md("-lead"),
       "invalid skill name: use lowercase letters, numbers, hyphens, dots, underscores; start with letter or digit"},
      {"---\ndescription: d\n---\nbody\n", "frontmatter must include name"},
      {"---\nname: a\ndescription: d\n---\n  \n", "SKILL.md must have content after frontmatter"},
      {"---\nname: a\n", "parse SKILL.md: frontmatter closing delimiter not found"},
  };
  for (const auto& c : cases) {
    auto st = validate_skill_md_from_bytes(c.doc);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.doc << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.doc;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  // The identity of a package read from its one SKILL.md, wherever it sits.
  auto id = plugin_identity_from_skill_archive(test::stored_zip({{"x/y/SKILL.md", skill_md(" pdf ")}}));
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->code, "pdf");
  // The code loses the spaces around the name, while the double space inside the description
  // stays.
  EXPECT_EQ(id->description, "A skill named  pdf");
  // File names match without regard to case, so b/skill.md counts as a second document.
  auto two = plugin_identity_from_skill_archive(
      test::stored_zip({{"SKILL.md", skill_md("a")}, {"b/skill.md", skill_md("b")}}));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "skill package contains multiple SKILL.md files");
}

}  // namespace
}  // namespace malvoss::service::plugin
