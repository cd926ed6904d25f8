/*
 * Runs the skill store against real directories and checks both what an operation answers and what
 * it leaves on disk. A test makes a temporary tree and a store over its "skills" directory, then
 * works through the store or puts files in place by hand. Answers are flattened to one line, so a
 * table can mix successes, refusals and errors. Table rows share one store and may build on
 * earlier rows. The install tests also swap the process-wide log environment for a recording sink
 * and restore it afterwards.
 */
#include "skill/store/store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>

#include "core/logs/logs.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"

namespace malvoss::skill::store {
namespace {

namespace fs = std::filesystem;
namespace logs = core::logs;
using platform::Context;
using platform::path::join;

// Owns one temporary directory and deletes it with its contents at the end. Pass it by reference:
// the destructor of a copy would delete the directory while the test still uses it.
struct Tree {
  std::string path;
  Tree() {
    auto dir = platform::make_temp_dir("", "malvoss-store-*");
    if (!dir) throw std::runtime_error(dir.error().message());
    // Links are resolved because the tests compare full paths as strings; a temporary directory
    // reached through a link would otherwise have two spellings.
    path = *platform::filepath::eval_symlinks(*dir);
  }
  ~Tree() { fs::remove_all(path); }
  std::string operator/(std::string_view rel) const { return join(path, rel); }
  // Writes to disk without asking the store, which is how tests get a mixed-case skill name or a
  // directory without SKILL.md.
  void file(std::string_view rel, std::string_view data) const {
    fs::create_directories(fs::path(*this / rel).parent_path());
    std::ofstream(*this / rel, std::ios::binary) << data;
  }
  // A file that cannot be opened reads as an empty string, so a match with non-empty text also
  // proves that it exists.
  std::string read(std::string_view rel) const {
    std::ifstream in(*this / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(std::string_view rel) const { return fs::exists(fs::symlink_status(*this / rel)); }
  // Names in a directory, temporary and hidden ones included.
  std::set<std::string> names(std::string_view rel) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(*this / rel)) out.insert(e.path().filename());
    return out;
  }
};

// doc("x") gives "---\nname: x\ndescription: Does things\n---\nSteps.\n". It ends in exactly one
// newline as long as the body brings none of its own, and stored() relies on that.
std::string doc(std::string_view name, std::string_view body = "Steps.",
                std::string_view description = "Does things") {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) +
         "\n---\n" + std::string(body) + "\n";
}

SkillStore store_in(const Tree& t) {
  auto s = new_skill_store(t / "skills");
  if (!s) throw std::runtime_error(s.error().message());
  return *s;
}

// The document as the store keeps it: trimmed.
std::string stored(std::string d) {
  // Takes off the one newline that doc() adds; a body ending in more white space would need more
  // than this.
  d.pop_back();
  return d;
}

const Context bg = Context::background();

// "ok <message>" / "refused <code>: <error>" / "error: <text>": one line per outcome.
std::string outcome(const platform::Result<Result>& r) {
  if (!r) return "error: " + r.error().message();
  if (r->success) return "ok " + r->message;
  return "refused " + r->error_code + ": " + r->error;
}

// Seventeen requests go to one store: four must end up on disk and thirteen must leave no
// directory. Two rows also pin the order of the checks: "bigger" holds a document named "big" yet
// is refused for its size, and "Runs" is refused for its capital letter, not as the reserved name.
TEST(SkillStore, NamesAndDocumentsAreCheckedBeforeAnythingIsWritten) {
  Tree t;
  const SkillStore s = store_in(t);
  const std::string n64(64, 'a');
  const std::string n65(65, 'a');
  // The document's size check counts bytes of the trimmed text: pad the body to the limit.
  const std::string head = "---\nname: big\ndescription: d\n---\n";
  // The head is 33 bytes, so the body gets 1048576 - 33 = 1048543 and the whole is exactly at the
  // limit. A final newline would be trimmed and not count, so there is none.
  const std::string at_limit = head + std::string(kMaxSkillContentChars - head.size(), 'x');

  struct Case {
    std::string name;
    std::string content;
    std::string want;
  };
  const std::vector<Case> cases = {
      {n64, doc(n64), "ok Skill \"" + n64 + "\" created."},
      {"  spaced  ", doc("spaced"), "ok Skill \"spaced\" created."},
      {n65, doc(n65), "error: skill name exceeds 64 characters"},
      {"", doc("x"), "error: skill name is required"},
      {"runs", doc("runs"), "error: invalid skill name \"runs\": name is reserved by the Worker"},
      {"Runs", doc("Runs"),
       "error: invalid skill name \"Runs\": use lowercase letters, numbers, hyphens, dots, and "
       "underscores; must start with a letter or digit"},
      {"-x", doc("-x"),
       "error: invalid skill name \"-x\": use lowercase letters, numbers, hyphens, dots, and "
       "underscores; must start with a letter or digit"},
      {"big", at_limit, "ok Skill \"big\" created."},
      {"bigger", at_limit + "x", "error: SKILL.md exceeds 1048576 characters"},
      {"d1024", doc("d1024", "Steps.", std::string(1024, 'd')), "ok Skill \"d1024\" created."},
      {"d1025", doc("d1025", "Steps.", std::string(1025, 'd')),
       "error: description exceeds 1024 characters"},
      {"my-skill", doc("My-Skill"),
       "error: frontmatter name \"My-Skill\" must match skill name \"my-skill\""},
      {"blank", " \n\t", "error: SKILL.md content cannot be empty"},
      {"plain", "no front matter", "error: frontmatter must include name"},
      {"nodesc", "---\nname: nodesc\n---\nBody", "error: frontmatter must include description"},
      {"nobody", "---\nname: nobody\ndescription: d\n---\n  \n",
       "error: SKILL.md must have content after frontmatter"},
      {"broken", "---\nname: broken\n", "error: parse SKILL.md frontmatter: frontmatter closing delimiter not found"},
  };
  for (const auto& c : cases) {
    auto r = s.create(bg, {c.name, c.content});
    EXPECT_EQ(outcome(r), c.want) << c.name;
    if (r && r->success) {
      const std::string trimmed(platform::trim_space(c.name));
      EXPECT_EQ(r->name, trimmed);
      EXPECT_EQ(r->path, t / ("skills/" + trimmed));
    }
  }
  EXPECT_EQ(t.names("skills"), (std::set<std::string>{n64, "big", "d1024", "spaced"}));
  EXPECT_EQ(t.read("skills/spaced/SKILL.md"), stored(doc("spaced")));
  struct stat st {};
  ASSERT_EQ(::stat((t / "skills/spaced/SKILL.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(t.names("skills/spaced"), std::set<std::string>{"SKILL.md"});  // no temp files

  auto [ctx, cancel] = platform::with_cancel(bg);
  cancel();
  // The request is valid in itself, so the cancelled Context is what stops it.
  EXPECT_EQ(outcome(s.create(ctx, {"late", doc("late")})), "error: context canceled");
  EXPECT_EQ(outcome(SkillStore().create(bg, {"x", doc("x")})), "error: skill store is nil");
}

TEST(SkillStore, FindIgnoresCaseAndDirectoriesWithoutDocument) {
  Tree t;
  const SkillStore s = store_in(t);
  EXPECT_EQ(s.find(bg, "ghost").error().message(), "skill \"ghost\" not found");  // no root yet

  // create refuses capital letters, so the mixed-case skill has to be placed by hand.
  t.file("skills/My-Skill/SKILL.md", doc("My-Skill"));
  auto found = s.find(bg, "my-skill");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->name, "My-Skill");
  EXPECT_EQ(found->path, t / "skills/My-Skill");
  // create also looks without regard to case. Otherwise the two spellings would be two skills on
  // one file system and a single shared directory on another.
  EXPECT_EQ(outcome(s.create(bg, {"my-skill", doc("my-skill")})),
            "refused skill_exists: skill \"my-skill\" already exists at " + t / "skills/My-Skill");

  // A directory without SKILL.md is no skill: everything but create refuses it.
  t.file("skills/plain/notes.txt", "keep me");
  const std::string missing = "refused skill_not_found: skill \"plain\" not found";
  EXPECT_EQ(outcome(s.edit(bg, {"plain", doc("plain")})), missing);
  EXPECT_EQ(outcome(s.patch(bg, {"plain", "", "Steps", "x", false})), missing);
  EXPECT_EQ(outcome(s.write_file(bg, {"plain", "a.txt", "x"})), missing);
  EXPECT_EQ(outcome(s.remove_file(bg, {"plain", "notes.txt"})), missing);
  EXPECT_EQ(outcome(s.delete_skill(bg, {"plain"})), missing);
  // create adds its document to the existing directory and keeps the other files; a forced install
  // replaces the directory as a whole.
  EXPECT_EQ(outcome(s.create(bg, {"plain", doc("plain")})), "ok Skill \"plain\" created.");
  EXPECT_EQ(t.read("skills/plain/notes.txt"), "keep me");
  EXPECT_EQ(t.names("skills/plain"), (std::set<std::string>{"SKILL.md", "notes.txt"}));
}

// The rows build on each other. "Run make.\nThen make again." becomes "Run build.\nThen build
// again.", then the first line gets a second space and the last line is removed, leaving "Run
// build.". Removing that too would leave no body, so the patch is refused and the file stays as it
// was.
TEST(SkillStore, PatchReplacesExactTextInDocumentOrFile) {
  Tree t;
  const SkillStore s = store_in(t);
  ASSERT_TRUE(s.create(bg, {"demo", doc("demo", "Run make.\nThen make again.")}));
  ASSERT_TRUE(s.write_file(bg, {"demo", "scripts/run.sh", "echo a; echo a"}));
  const std::string doc_path = t / "skills/demo/SKILL.md";

  struct Case {
    PatchRequest req;
    std::string want;
    std::string path;  // of a success
  };
  // The row whose old_text is two spaces runs when the document contains two spaces in a row, so
  // blank text is rejected even where it would match. Text that is not found is a refusal, but a
  // supporting file that cannot be read is an error.
  const std::vector<Case> cases = {
      {{"demo", "", "absent", "x", false}, "refused patch_no_match: old_text was not found", ""},
      {{"demo", "", "make", "build", false},
       "refused patch_ambiguous: old_text matched multiple locations; pass replace_all=true or "
       "provide a more unique old_text",
       ""},
      {{"demo", "./SKILL.md", "make", "build", true},
       "ok Patched skill \"demo\" with 2 replacement(s).", doc_path},
      {{"demo", "skill.md", "Run build.", "Run  build.", false},
       "ok Patched skill \"demo\" with 1 replacement(s).", doc_path},
      {{"demo", "", "\nThen build again.", "", false},
       "ok Patched skill \"demo\" with 1 replacement(s).", doc_path},
      {{"demo", "", "Run  build.", "", false},
       "refused document_invalid: patch would break SKILL.md: SKILL.md must have content after "
       "frontmatter",
       ""},
      {{"demo", "scripts/run.sh", "echo a", "echo b", true},
       "ok Patched skill \"demo\" with 2 replacement(s).", t / "skills/demo/scripts/run.sh"},
      {{"demo", "scripts/none.sh", "x", "y", false},
       "error: read target file " + t / "skills/demo/scripts/none.sh" + ": open " +
           t / "skills/demo/scripts/none.sh" + ": no such file or directory",
       ""},
      {{"demo", "../other/x", "x", "y", false}, "error: path traversal is not allowed", ""},
      {{"demo", "", "  ", "y", false}, "error: old_text is required for patch", ""},
      {{"ghost", "", "x", "y", false}, "refused skill_not_found: skill \"ghost\" not found", ""},
  };
  for (const auto& c : cases) {
    auto r = s.patch(bg, c.req);
    EXPECT_EQ(outcome(r), c.want) << c.req.old_text;
    if (r) {
      EXPECT_EQ(r->action, "patch");
      EXPECT_EQ(r->path, c.path);
    }
  }
  EXPECT_EQ(t.read("skills/demo/SKILL.md"), "---\nname: demo\ndescription: Does things\n---\nRun  build.");
  EXPECT_EQ(t.read("skills/demo/scripts/run.sh"), "echo b; echo b");
}

TEST(SkillStore, SupportingFilesStayInsideTheSkillAndOffLinks) {
  Tree t;
  const SkillStore s = store_in(t);
  ASSERT_TRUE(s.create(bg, {"kit", doc("kit")}));

  struct Case {
    std::string path;
    std::string want;
  };
  // "." stands for the skill directory itself, and ".GIT" is caught below the top level and in
  // capitals. The path with a null byte needs its length of 3, because the literal alone would end
  // at "a".
  const std::vector<Case> refused = {
      {"SKILL.md", "SKILL.md must be changed with patch or edit"},
      {"skill.MD", "SKILL.md must be changed with patch or edit"},
      {"docs\\a.txt", "file_path must use forward slashes"},
      {"../x", "path traversal is not allowed"},
      {".", "path traversal is not allowed"},
      {"docs/.GIT/config", "file_path cannot access Git internals"},
      {std::string("a\0b", 3), "file_path contains a null byte"},
      {"/etc/passwd", "absolute file_path is not allowed"},
      {"  ", "file_path is required"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(outcome(s.write_file(bg, {"kit", c.path, "x"})), "error: " + c.want) << c.path;
    EXPECT_EQ(outcome(s.remove_file(bg, {"kit", c.path})), "error: " + c.want) << c.path;
  }
  EXPECT_EQ(outcome(s.write_file(bg, {"kit", "big.bin", std::string(kMaxSupportingFileBytes + 1, 'x')})),
            "error: big.bin exceeds 1048576 characters");
  EXPECT_EQ(t.names("skills/kit"), std::set<std::string>{"SKILL.md"});

  auto written = s.write_file(bg, {"kit", "a/b/c.txt", "deep"});
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->message, "File \"a/b/c.txt\" written to skill \"kit\".");
  EXPECT_EQ(written->path, t / "skills/kit/a/b/c.txt");
  EXPECT_EQ(t.read("skills/kit/a/b/c.txt"), "deep");

  // A component that is a link is refused before anything is written through it.
  fs::create_directories(t / "outside");
  // The link leads to a real directory, so without the check the write below would land outside
  // the skill.
  fs::create_symlink(t / "outside", t / "skills/kit/docs");
  EXPECT_EQ(outcome(s.write_file(bg, {"kit", "docs/x.txt", "x"})),
            "error: skill path \"docs/x.txt\" contains a symbolic link");
  // The target has no x.txt, so following the link would give a failed read; this error shows that
  // the path is checked first.
  EXPECT_EQ(outcome(s.patch(bg, {"kit", "docs/x.txt", "x", "y", false})),
            "error: skill path \"docs/x.txt\" contains a symbolic link");
  t.file("skills/kit/file.txt", "f");
  EXPECT_EQ(outcome(s.write_file(bg, {"kit", "file.txt/x", "x"})),
            "error: skill path component \"file.txt\" is not a directory");
  EXPECT_TRUE(t.names("outside").empty());

  // Removing the only file of a/b/ prunes b and a but never the skill directory.
  EXPECT_EQ(outcome(s.remove_file(bg, {"kit", "a/b/c.txt"})),
            "ok File \"a/b/c.txt\" removed from skill \"kit\".");
  EXPECT_FALSE(t.exists("skills/kit/a"));
  EXPECT_EQ(outcome(s.remove_file(bg, {"kit", "file.txt"})),
            "ok File \"file.txt\" removed from skill \"kit\".");
  EXPECT_EQ(outcome(s.remove_file(bg, {"kit", "nope.txt"})),
            "refused path_invalid: file \"nope.txt\" not found");
  EXPECT_EQ(t.names("skills/kit"), (std::set<std::string>{"SKILL.md", "docs"}));
}

// A link in the root can lead anywhere, so following it would change or delete files outside the
// store. The target holds a valid SKILL.md, so the refusals come from the link and not from a
// missing document.
TEST(SkillStore, LinkedSkillDirectoryIsNeverChangedOrRemoved) {
  Tree t;
  const SkillStore s = store_in(t);
  t.file("elsewhere/linked/SKILL.md", doc("linked"));
  t.file("elsewhere/linked/notes.txt", "n");
  fs::create_directories(t / "skills");
  fs::create_symlink(t / "elsewhere/linked", t / "skills/linked");

  const std::string refused = "error: skill directory must not be a symbolic link";
  EXPECT_EQ(outcome(s.delete_skill(bg, {"linked"})), refused);
  EXPECT_EQ(outcome(s.edit(bg, {"linked", doc("linked", "New.")})), refused);
  EXPECT_EQ(outcome(s.patch(bg, {"linked", "", "Steps", "x", false})), refused);
  EXPECT_EQ(outcome(s.write_file(bg, {"linked", "x.txt", "x"})), refused);
  EXPECT_EQ(outcome(s.remove_file(bg, {"linked", "notes.txt"})), refused);
  EXPECT_TRUE(fs::is_symlink(t / "skills/linked"));
  EXPECT_EQ(t.names("elsewhere/linked"), (std::set<std::string>{"SKILL.md", "notes.txt"}));
  // Compared with doc(), not stored(): the file was placed by hand, and a rewrite by the store
  // would have trimmed its final newline.
  EXPECT_EQ(t.read("elsewhere/linked/SKILL.md"), doc("linked"));

  ASSERT_TRUE(s.create(bg, {"real", doc("real")}));
  auto gone = s.delete_skill(bg, {"real"});
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->message,
            "Local Skill \"real\" deleted; the Server Skill was not deleted and a committed "
            "baseline is restored after successful Run post-processing.");
  EXPECT_EQ(gone->path, t / "skills/real");
  EXPECT_FALSE(t.exists("skills/real"));
}

// Keeps the "msg" text of each record in order. A record that is not JSON or has no "msg" makes
// write() throw.
class Records : public logs::Sink {
 public:
  platform::Status write(std::string_view record) override {
    std::lock_guard lk(mu_);
    auto v = boost::json::parse(record);
    messages_.emplace_back(v.as_object().at("msg").as_string());
    return {};
  }
  std::vector<std::string> messages() {
    std::lock_guard lk(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
};

// Sends the default logger's records to records_ for one test. Logging is process-wide, so the
// environment is saved before it is replaced and put back at the end; otherwise later tests would
// log into this sink.
class SkillStoreInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = logs::environment();
    logs::Environment env = logs::default_environment();
    // The lambda holds its own shared_ptr, so the sink lives as long as the environment that uses
    // it, even past the fixture.
    env.stdout_sink = [r = records_] { return r; };
    logs::set_environment(env);
    logs::set_level(logs::Level::Info);  // rebuilds the default logger over the sink
  }
  void TearDown() override {
    // The environment goes back first, because set_level then rebuilds the default logger over it.
    logs::set_environment(saved_);
    logs::set_level(logs::Level::Info);
  }
  std::shared_ptr<Records> records_ = std::make_shared<Records>();
  logs::Environment saved_;
};

TEST_F(SkillStoreInstall, ReplacesTheWholeDirectoryAndLeavesNothingBehind) {
  Tree t;
  const SkillStore s = store_in(t);
  ASSERT_TRUE(s.create(bg, {"pack", doc("pack")}));
  ASSERT_TRUE(s.write_file(bg, {"pack", "old.txt", "old"}));

  InstallRequest req{"pack", doc("pack", "New steps."), {{"scripts/go.sh", "go"}}, false,
                     "market<1>", "42"};
  auto refused = s.install(bg, req);
  ASSERT_TRUE(refused);
  EXPECT_EQ(outcome(refused), "refused skill_exists: skill \"pack\" already exists at " + t / "skills/pack");
  EXPECT_EQ(refused->action, "create");

  req.force = true;
  auto installed = s.install(bg, req);
  EXPECT_EQ(outcome(installed), "ok Skill \"pack\" installed.");
  EXPECT_EQ(installed->action, "create");
  EXPECT_EQ(t.names("skills"), std::set<std::string>{"pack"});  // no staging, no backup
  EXPECT_EQ(t.names("skills/pack"), (std::set<std::string>{".skill-metadata", "SKILL.md", "scripts"}));
  EXPECT_EQ(t.read("skills/pack/SKILL.md"), stored(doc("pack", "New steps.")));
  EXPECT_EQ(t.read("skills/pack/scripts/go.sh"), "go");
  EXPECT_EQ(t.read("skills/pack/.skill-metadata"), R"({"source":"market\u003c1\u003e","skill_id":"42"})");

  auto meta = read_skill_metadata(t / "skills/pack");
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->source, "market<1>");
  EXPECT_EQ(meta->skill_id, "42");
  t.file("skills/other/.skill-metadata", R"({"SOURCE":"gh","Skill_ID":"7","extra":1})");
  meta = read_skill_metadata(t / "skills/other");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->source + "|" + meta->skill_id, "gh|7");
  auto none = read_skill_metadata(t / "skills/ghost");
  ASSERT_FALSE(none);
  // The error keeps its kind, so a caller can tell a skill without metadata from one whose
  // metadata is unreadable.
  EXPECT_TRUE(none.error().is(platform::ErrNotExist));

  // A fresh install with neither source nor id writes no metadata; bad entries stop it first.
  EXPECT_EQ(outcome(s.install(bg, {"fresh", doc("fresh"), {{"../x", "x"}}, false, "", ""})),
            "error: file \"../x\": path traversal is not allowed");
  // This succeeds without force, so the failed attempt just before left no skill of that name.
  EXPECT_EQ(outcome(s.install(bg, {"fresh", doc("fresh"), {}, false, "", ""})),
            "ok Skill \"fresh\" installed.");
  EXPECT_EQ(t.names("skills/fresh"), std::set<std::string>{"SKILL.md"});
  EXPECT_TRUE(records_->messages().empty());
}

// Failing to write the metadata must not fail the install. The entry ".skill-metadata/x" turns
// that name into a directory, and the source "src" is enough to make the store write metadata even
// though the skill id is empty.
TEST_F(SkillStoreInstall, MetadataThatCannotBeWrittenOnlyWarns) {
  Tree t;
  const SkillStore s = store_in(t);
  // A directory where the metadata file would go makes its final rename fail.
  auto r = s.install(bg, {"meta", doc("meta"), {{".skill-metadata/x", "x"}}, false, "src", ""});
  EXPECT_EQ(outcome(r), "ok Skill \"meta\" installed.");
  const auto msgs = records_->messages();
  ASSERT_EQ(msgs.size(), 1u);
  // Only the beginning is compared, since the paths after it change from run to run.
  EXPECT_TRUE(msgs[0].starts_with("write .skill-metadata for meta: replace file: rename ")) << msgs[0];
  EXPECT_EQ(t.names("skills"), std::set<std::string>{"meta"});
}

// The Results are filled by position, in the order success, action, name, message, path, error,
// error_code; reordering the struct's fields would change what these lines test.
TEST(SkillStore, ResultJsonKeepsKeyOrderAndDropsEmptyMembers) {
  EXPECT_EQ(*encode(Result{false, "edit", "x", "", "", "skill \"x\" not found", "skill_not_found"}),
            R"({"success":false,"action":"edit","name":"x","error":"skill \"x\" not found","error_code":"skill_not_found"})");
  EXPECT_EQ(*encode(Result{true, "create", "a<b", "done", "/p", "", ""}),
            R"({"success":true,"action":"create","name":"a\u003cb","message":"done","path":"/p"})");
  EXPECT_EQ(*encode(Result{}), R"({"success":false,"action":"","name":""})");
}

TEST(SkillStore, DefaultRootIsUnderTheWorkspace) {
  Tree t;
  ::setenv("MALVOSS_WORKSPACE_ROOT", (t / "ws").c_str(), 1);
  auto s = new_skill_store("  ");
  ::unsetenv("MALVOSS_WORKSPACE_ROOT");
  ASSERT_TRUE(s) << s.error().message();
  // The variable is already unset here, so the root was worked out when the store was made and not
  // on this call.
  EXPECT_EQ(s->root_dir(), t / "ws/.tovrin/skills");
}

}  // namespace
}  // namespace malvoss::skill::store
