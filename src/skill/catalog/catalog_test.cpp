/*
 * Runs the catalog against real directories and symlinks, because listing, lookup and confinement
 * all depend on what the file system reports. A Tree owns one temporary directory, make() roots a
 * catalog at its "skills" folder, and skill() supplies document text. The tests create the catalog
 * first and add files afterwards, so they also rely on each call reading the disk again. Error
 * texts are mostly compared whole, which makes their wording part of the contract. The last test
 * changes a process-wide environment variable and must not overlap with other code that reads it.
 */
#include "skill/catalog/catalog.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/text/text.hpp"

namespace malvoss::skill::catalog {
namespace {

namespace fs = std::filesystem;
using platform::path::join;

// Owns the directory and deletes it with everything below on destruction. Pass it by reference: a
// copy would remove the directory as soon as the copy went out of scope.
struct Tree {
  std::string path;
  Tree() {
    auto dir = platform::make_temp_dir("", "malvoss-catalog-*");
    // A constructor cannot use the ASSERT_ macros, which need a function returning void, so
    // failure is thrown and GoogleTest reports it.
    if (!dir) throw std::runtime_error(dir.error().message());
    // A temporary directory can sit behind a symlink, as /tmp does on macOS. Resolving it here
    // keeps the expected absolute paths equal to resolved ones.
    path = *platform::filepath::eval_symlinks(*dir);
  }
  ~Tree() { fs::remove_all(path); }
  std::string operator/(std::string_view rel) const { return join(path, rel); }
  void file(std::string_view rel, std::string_view data) const {
    fs::create_directories(fs::path(*this / rel).parent_path());
    // The temporary stream closes at the end of this statement, so the data is on disk before the
    // next call. Binary mode keeps line ends as given, and an existing file is replaced.
    std::ofstream(*this / rel, std::ios::binary) << data;
  }
  // The target is stored as written and need not exist. A relative one resolves from the link's
  // own folder: "a.txt" linked at "skills/pdf/inner" means "skills/pdf/a.txt", not a file at the
  // tree's root.
  void link(std::string_view target, std::string_view rel) const {
    fs::create_directories(fs::path(*this / rel).parent_path());
    fs::create_symlink(std::string(target), *this / rel);
  }
};

// skill("name: pdf") gives "---\nname: pdf\n---\nDo the thing.\n", the exact bytes the read_file
// table expects back.
std::string skill(std::string_view front, std::string_view body = "Do the thing.") {
  return "---\n" + std::string(front) + "\n---\n" + std::string(body) + "\n";
}

Catalog make(const Tree& t, std::string_view rel = "skills") {
  auto c = new_catalog(t / rel);
  if (!c) throw std::runtime_error(c.error().message());
  return *c;
}

TEST(SkillCatalog, ListReadsEveryDirectSkillDirectory) {
  Tree t;
  const Catalog c = make(t);

  // A missing root is created and lists nothing.
  auto empty = c.list();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(fs::is_directory(t / "skills"));

  // None of the next four entries may show up in the rows: a plain file, a folder without a
  // document, a document that is a directory, and a folder whose only document lies one level
  // deeper. They are dropped without an error, unlike a document that fails to parse.
  t.file("skills/loose.txt", "not a skill");
  fs::create_directories(t / "skills/nodoc");
  fs::create_directories(t / "skills/unreadable/SKILL.md");  // exists, cannot be read
  t.file("skills/.system/inner/SKILL.md", skill("name: inner"));  // nested: not seen
  t.file("skills/pdf/SKILL.md", skill("name: pdf\ndescription: PDF files\nversion: 2"));
  // The padding inside the JSON strings must be trimmed: the row below holds "marketplace" and
  // "42".
  t.file("skills/pdf/.skill-metadata", R"({"source":" marketplace ","skill_id":" 42 "})");
  // With no name in the manifest the folder name stands in, and the description then copies the
  // name, giving "noname|noname".
  t.file("skills/noname/SKILL.md", skill("version: 1"));
  t.file("skills/hub/SKILL.md", skill("name: hub\nmetadata:\n  source: github\n  trust: community"));
  // Broken metadata does not fail the listing. The skill keeps the source from its front matter
  // and gets an empty id.
  t.file("skills/hub/.skill-metadata", "{not json");
  // Names that differ only in case count as two skills, not as duplicates. The pair needs a
  // case-sensitive file system, since elsewhere the second write would land in the first folder.
  t.file("skills/Report/SKILL.md", skill("name: Report"));
  t.file("skills/report/SKILL.md", skill("name: report"));
  t.file("elsewhere/linked/SKILL.md", skill("name: linked"));
  t.link(t / "elsewhere/linked", "skills/linked");

  auto got = c.list();
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> rows;
  for (const auto& s : *got)
    rows.push_back(s.name + "|" + s.description + "|" + s.source + "|" + s.trust + "|" + s.skill_id);
  // Rows come in byte order, so "Report" precedes "hub". Where neither the front matter nor the
  // metadata file says otherwise, source is "local" and trust is "trusted".
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "Report|Report|local|trusted|",
                      "hub|hub|github|community|",
                      "linked|linked|local|trusted|",
                      "noname|noname|local|trusted|",
                      "pdf|PDF files|marketplace|trusted|42",
                      "report|report|local|trusted|",
                  }));

  // One document that does not parse fails the listing; two skills of one name too.
  t.file("skills/zbad/SKILL.md", "---\nname: a");
  auto bad = c.list();
  ASSERT_FALSE(bad);
  // The / operator binds tighter than +, so the path is joined before the text around it is added.
  EXPECT_EQ(bad.error().message(), "parse skill file " + t / "skills/zbad/SKILL.md" +
                                       ": frontmatter closing delimiter not found");
  // Lookup by name reports the unparseable document as not found, where list() passes on the parse
  // error.
  auto gone = c.get("zbad");
  ASSERT_FALSE(gone);
  ASSERT_NE(gone.error().as<ErrSkillNotFound>(), nullptr);
  EXPECT_EQ(gone.error().message(), "skill \"zbad\" not found");
  // This folder has to go before the duplicate check, or the next listing would have two faults to
  // report.
  fs::remove_all(t / "skills/zbad");

  // Duplicates are judged by manifest name: the folders "report" and "report2" differ, yet both
  // declare "report".
  t.file("skills/report2/SKILL.md", skill("name: report"));
  auto dup = c.list();
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate skill name \"report\"");

  // The visitor's stop marker ends a walk quietly.
  std::vector<std::string> seen;
  auto walked = walk_skill_dirs(c.root(), [&](const std::string& dir, const std::string&) {
    seen.push_back(dir);
    // The second visit ends the walk, so "linked" and later folders never reach the visitor, and
    // the walk still returns success.
    return seen.size() == 2 ? platform::Status(platform::fail(ErrStopWalk)) : platform::Status{};
  });
  EXPECT_TRUE(walked);
  EXPECT_EQ(seen, (std::vector<std::string>{"Report", "hub"}));
  // Walking a missing root directly is an error; the walk does not create the directory.
  EXPECT_EQ(walk_skill_dirs(t / "nope", [](const std::string&, const std::string&) {
              return platform::Status{};
            }).error().message(),
            "read skill root directory " + t / "nope" + ": open " + t / "nope" +
                ": no such file or directory");
}

TEST(SkillCatalog, GetFindsByNameAndStaysInsideTheRoot) {
  Tree t;
  const Catalog c = make(t);
  t.file("skills/pdf/SKILL.md", skill("name: pdf", "Read PDFs."));
  t.file("skills/pdf/.skill-metadata", R"({"source":"marketplace","skill_id":"42"})");
  t.file("skills/pdf-tools/SKILL.md", skill("name: PDF Tools"));
  // Documents a name must never reach: the root itself, its parent, a nested folder, a sibling.
  t.file("skills/SKILL.md", skill("name: ."));
  t.file("SKILL.md", skill("name: .."));
  t.file("skills/a/b/SKILL.md", skill("name: a/b"));
  // Each of these four documents declares the very name that would reach it as a path, so
  // comparing manifest names could not refuse them. The name itself has to be rejected.
  t.file("outside/SKILL.md", skill("name: ../outside"));

  // The request differs in case from the folder, and the result carries the folder's real name,
  // "pdf".
  auto pdf = c.get("PDF");
  ASSERT_TRUE(pdf) << pdf.error().message();
  EXPECT_EQ(pdf->dir, "pdf");
  EXPECT_EQ(pdf->path, "SKILL.md");
  EXPECT_EQ(pdf->absolute_dir, t / "skills/pdf");
  EXPECT_EQ(pdf->body, "Read PDFs.");
  // The id and the source both come from .skill-metadata; the source is also placed in the
  // manifest, whose front matter had none.
  EXPECT_EQ(pdf->stored_skill_id, "42");
  EXPECT_EQ(pdf->manifest.metadata.source, "marketplace");

  // The folder matches but its manifest says "PDF Tools", which gives a distinct error type
  // holding both names instead of "not found".
  auto mismatch = c.get("pdf-tools");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "Skill \"pdf-tools\" found at path " +
                                            t / "skills/pdf-tools/SKILL.md" +
                                            " but its manifest name is \"PDF Tools\".");
  const auto* m = mismatch.error().as<ErrSkillManifestMismatch>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->requested_name, "pdf-tools");
  EXPECT_EQ(m->manifest_name, "PDF Tools");
  // The case-insensitive search reports a mismatch the same way.
  auto upper = c.get("PDF-TOOLS");
  ASSERT_FALSE(upper);
  ASSERT_NE(upper.error().as<ErrSkillManifestMismatch>(), nullptr);

  // "PDF Tools" is a declared name, but no folder is called that, so it is not found: lookup goes
  // by folder. The other names are empty, dots, or contain a separator.
  for (const char* name : {"PDF Tools", "", ".", "..", "a/b", "a\\b", "../outside", "/etc"}) {
    auto got = c.get(name);
    // The streamed text is evaluated only when the assertion fails, which is just when got holds a
    // value to dereference.
    ASSERT_FALSE(got) << name << " found " << got->dir;
    // go_quote is needed for the backslash name, which appears doubled in the message; nf->name
    // keeps it raw.
    EXPECT_EQ(got.error().message(), "skill " + platform::go_quote(name) + " not found");
    const auto* nf = got.error().as<ErrSkillNotFound>();
    ASSERT_NE(nf, nullptr);
    EXPECT_EQ(nf->name, name);
  }
}

TEST(SkillCatalog, ReadFileConfinesPathsAndLinks) {
  Tree t;
  const Catalog c = make(t);
  t.file("skills/pdf/SKILL.md", skill("name: pdf"));
  t.file("skills/pdf/a.txt", "A");
  t.file("skills/pdf/sub/b.txt", "B");
  t.link("a.txt", "skills/pdf/inner");
  // An absolute link is allowed as long as its target stays inside the skill folder.
  t.link(t / "skills/pdf/sub/b.txt", "skills/pdf/inner-abs");
  t.link("/etc/hostname", "skills/pdf/host");
  t.link("../../secret.txt", "skills/pdf/sub/up");
  t.file("secret.txt", "S");
  // A skill folder that is itself a link, as run views make them.
  t.file("view-src/linked/SKILL.md", skill("name: linked"));
  t.file("view-src/linked/a.txt", "LA");
  t.link("a.txt", "view-src/linked/inner");
  t.link("/etc/hostname", "view-src/linked/host");
  // Confinement is measured from the folder the link resolves to. "a.txt" is readable although it
  // lies outside "skills", while "host" still leaves the resolved folder.
  t.link(t / "view-src/linked", "skills/linked");

  // Paths are judged after cleaning: "sub/../a.txt" becomes "a.txt" and is read, but
  // "sub/../../pdf/a.txt" becomes "../pdf/a.txt" and is refused, even though it would lead back
  // into the skill.
  struct Row {
    const char* skill;
    const char* rel;
    const char* want;   // content, or the error text after the skill-path prefix
    bool ok;
  } rows[] = {
      {"pdf", "", "target path escapes skill directory", false},
      {"pdf", ".", "target path escapes skill directory", false},
      {"pdf", "../x", "target path escapes skill directory", false},
      {"pdf", "sub/../../pdf/a.txt", "target path escapes skill directory", false},
      {"pdf", "/etc/passwd", "absolute path is not allowed", false},
      {"pdf", "host", "target path escapes skill directory", false},
      {"pdf", "sub/up", "target path escapes skill directory", false},
      {"pdf", "sub/../a.txt", "A", true},
      {"pdf", "inner", "A", true},
      {"pdf", "inner-abs", "B", true},
      {"pdf", "SKILL.md", "---\nname: pdf\n---\nDo the thing.\n", true},
      {"linked", "a.txt", "LA", true},
      {"linked", "inner", "LA", true},
      {"linked", "host", "target path escapes skill directory", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.skill) + " " + r.rel);
    auto got = c.read_file(r.skill, r.rel);
    if (r.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, r.want);
    } else {
      ASSERT_FALSE(got) << *got;
      // The message quotes the path as the caller gave it, not the resolved target.
      EXPECT_EQ(got.error().message(),
                "invalid skill file path " + platform::go_quote(r.rel) + ": " + r.want);
    }
  }
  auto missing = c.read_file("pdf", "nope.txt");
  ASSERT_FALSE(missing);
  // A file that is merely missing gives a read error, not a path error. Only the start is
  // compared, leaving the reason after the path free.
  EXPECT_TRUE(missing.error().message().starts_with("read skill file " + t / "skills/pdf/nope.txt"))
      << missing.error().message();
  EXPECT_NE(c.read_file("nope", "a.txt").error().as<ErrSkillNotFound>(), nullptr);
}

TEST(SkillCatalog, ListFilesSkipsDocumentsAndHonoursTheLimit) {
  Tree t;
  const Catalog c = make(t);
  t.file("skills/pdf/SKILL.md", skill("name: pdf"));
  t.file("skills/pdf/scripts/run.sh", "#!/bin/sh");
  t.file("skills/pdf/.skill-metadata", "{}");
  t.file("skills/pdf/sub/SKILL.md", skill("name: sub"));
  t.file("skills/two/SKILL.md", skill("name: two"));
  // Written in reverse order, so the sorted results below cannot come from creation order.
  t.file("skills/two/b.txt", "b");
  t.file("skills/two/a.txt", "a");
  t.file("real/linked/SKILL.md", skill("name: linked"));
  t.file("real/linked/x.txt", "x");
  t.link(t / "real/linked", "skills/linked");

  // SKILL.md is left out at every depth, including "sub/SKILL.md", while .skill-metadata is kept.
  // Paths are relative to the skill folder.
  EXPECT_EQ(*c.list_files("pdf", 0), (std::vector<std::string>{".skill-metadata", "scripts/run.sh"}));
  // The limit applies to the sorted names, so 1 yields "a.txt" although "b.txt" was written first.
  // Zero and negative limits mean no limit.
  EXPECT_EQ(*c.list_files("two", 1), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(*c.list_files("two", -1), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(*c.list_files("linked", 0), (std::vector<std::string>{"x.txt"}));
  EXPECT_NE(c.list_files("nope", 0).error().as<ErrSkillNotFound>(), nullptr);
}

TEST(SkillCatalog, ConstructorsAndSeedManifest) {
  // The root is trimmed before the check, so blanks alone count as empty.
  EXPECT_EQ(new_catalog("  ").error().message(), "skill root is required");
  EXPECT_EQ(Catalog().list().error().message(), "skill catalog is not initialized");
  EXPECT_EQ(Catalog().get("x").error().message(), "skill catalog is not initialized");
  // Trimming and cleaning turn this into "skills", made absolute from the current directory, hence
  // the computed expectation.
  auto rel = new_catalog(" some/../skills ");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->root(), *platform::filepath::abs("skills"));

  Tree t;
  t.file("ws/.tovrin/skills/pdf/SKILL.md", skill("name: pdf"));
  ::setenv("MALVOSS_WORKSPACE_ROOT", (t / "ws").c_str(), 1);
  // Both calls must run while the variable is set. Their results are checked only after it is
  // cleared, because a failed ASSERT returns at once and would leave it set for later tests.
  auto def = new_catalog_from_default();
  auto listed = list();
  ::unsetenv("MALVOSS_WORKSPACE_ROOT");
  ASSERT_TRUE(def) << def.error().message();
  EXPECT_EQ(def->root(), t / "ws/.tovrin/skills");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "pdf");

  // Traced: "a:1" sets a; the blank line is skipped; " b : 2:x " splits at its first colon and is
  // trimmed to b = "2:x"; "junk" has no colon and becomes a warning; the last line drops its CR
  // and replaces a with "3".
  const SeedManifest seed = parse_seed_manifest("a:1\n\n b : 2:x \njunk\na: 3\r\n");
  EXPECT_EQ(seed.values, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2:x"}}));
  EXPECT_EQ(seed.warnings, (std::vector<std::string>{"invalid line in seed manifest: junk"}));
}

}  // namespace
}  // namespace malvoss::skill::catalog
