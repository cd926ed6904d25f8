/*
 * Runs the path rules and the MIME normaliser over plain strings, then drives collection against a
 * real manifest and real files in a repository under the test's base directory. The collection
 * tests write the manifest, run the collector and compare record fields or whole error messages,
 * so a change in wording, merging or sort order shows up here.
 */
#include "workspace/artifacts.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/text/crypto.hpp"
#include "workspace/workspace_test_util.hpp"

namespace malvoss::workspace {
namespace {

using test::write_file;
namespace fs = std::filesystem;

// The rows mark the borders of the rule: a directory name must match a whole element, so
// "distribution" is not "dist", and only the last extension counts, so ".gitignore.bak" passes.
TEST(ArtifactRules, ShouldSkipArtifactFile) {
  struct Row {
    const char* path;
    bool skip;
  } rows[] = {
      {"out/Build/report.pdf", true}, {"BUILD/x.md", true},        {"a/dist", true},
      {".DS_Store", true},            {"deep/er/.DS_Store", true}, {"x/Thumbs.db", true},
      {".gitignore", true},           {"run.log", true},           {"edit.swp", true},
      {"a/node_modules/p/i.js", true}, {"logs", true},             {".cache/a", true},
      {"RUN.LOG", false},             {"run.Log", false},          {"docs/report.pdf", false},
      {"distribution/a.md", false},   {"a/.gitignore.bak", false}, {" ./docs//x.md ", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(should_skip_artifact_file(r.path), r.skip);
  }
}

// "src/.tovrin/x" shows that a deeper element does not count, ".opencodex/a" that a shared prefix
// is not enough.
TEST(ArtifactRules, InternalPaths) {
  struct Row {
    const char* path;
    bool runtime, attendance;
  } rows[] = {
      {".opencode", true, false},
      {".opencode/state.json", true, false},
      {".tovrin/memory/project_memory.md", true, false},
      {" .tovrin ", true, false},
      {"src/.tovrin/x", false, false},
      {".git/config", false, false},  // not listed here
      {".opencodex/a", false, false},
      {".attendance-work/a.png", false, true},
      {"./.attendance-pages//b.html", false, true},
      {".attendance-work\\c.txt", false, true},
      {"docs/.attendance-work/a", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(is_runtime_internal_path(r.path), r.runtime);
    EXPECT_EQ(is_attendance_internal_path(r.path), r.attendance);
  }
}

TEST(ArtifactRules, NormalizeMimeType) {
  EXPECT_EQ(normalize_mime_type(" Text/HTML; Charset=UTF-8 "), "text/html");
  EXPECT_EQ(normalize_mime_type("application/PDF"), "application/pdf");
  EXPECT_EQ(normalize_mime_type("Text/Weird x; a=b"), "Text/Weird x");  // does not parse
  // A malformed parameter does not cost the type in front of it.
  EXPECT_EQ(normalize_mime_type("text/plain; broken"), "text/plain");
  EXPECT_EQ(normalize_mime_type("  "), "");
}

class Collect : public test::WorkspaceTest {
 protected:
  // The base set-up runs first because base_ is used right after it. Creating the manifest's
  // directory also creates the repository above it, but not the manifest itself.
  void SetUp() override {
    WorkspaceTest::SetUp();
    ws_.repo_dir = base_ + "/repo";
    ws_.artifact_manifest_path = base_ + "/repo/.tovrin/tasks/t/turns/r/artifacts.jsonl";
    fs::create_directories(base_ + "/repo/.tovrin/tasks/t/turns/r");
  }
  void manifest(std::string_view text) { write_file(ws_.artifact_manifest_path, text); }
  void file(const std::string& rel, std::string_view data) { write_file(ws_.repo_dir + "/" + rel, data); }
  platform::Result<std::vector<ArtifactRecord>> collect() {
    return collect_final_artifacts(platform::Context::background(), &ws_);
  }
  // A success becomes the text "no error", so an unexpected pass fails the comparison readably
  // instead of asking for an error that is not there.
  std::string error() {
    auto r = collect();
    return r ? "no error" : r.error().message();
  }
  TaskWorkspace ws_;
};

TEST_F(Collect, NothingToCollect) {
  EXPECT_TRUE(collect_final_artifacts(platform::Context::background(), nullptr)->empty());
  EXPECT_TRUE(collect()->empty());  // no manifest yet
  // The manifest now exists but holds only blank lines, which next() skips, so the walk ends
  // without an entry.
  manifest("\n   \n\t\n");
  EXPECT_TRUE(collect()->empty());
}

TEST_F(Collect, RecordsOfFinalEntries) {
  const std::string pdf = "%PDF-1.7\nbody";
  // Neither this file nor docs/empty has an extension, so their types come from the content: the
  // %PDF- head here, no bytes at all there.
  file("docs/Report", pdf);
  file("docs/notes.md", "# notes\n");
  file("docs/empty", "");
  file("docs/data.json", "{}");
  manifest(
      // Not final: never examined, whatever the path.
      "{\"path\":\"/etc/passwd\",\"is_final\":false}\n"
      "{\"path\":\"../../out\"}\n"
      "{\"path\":\"docs/notes.md\",\"is_final\":true,\"title\":\" First \",\"mime_type\":\"Text/Markdown; charset=UTF-8\"}\n"
      // The later line wins ...
      "{\"PATH\":\"docs\\\\notes.md\",\"Is_Final\":true,\"title\":\"Notes\",\"description\":\" d \",\"source\":\"Diff\"}\n"
      "{\"path\":\"./docs/Report\",\"is_final\":true,\"source\":\"diff\"}\n"
      // ... but a later rename only adds the old path.
      "{\"path\":\"docs/Report\",\"previous_path\":\"old/Report\",\"is_final\":true,\"source\":\"diff\","
      "\"title\":\"ignored\"}\n"
      "{\"path\":\"docs/empty\",\"is_final\":true,\"artifact_type\":\" \"}\n"
      "{\"path\":\"docs/data.json\",\"is_final\":true,\"unknown\":[1,2]}\n"
      "{\"path\":\".attendance-work/a.png\",\"is_final\":true}\n");
  auto got = collect();
  ASSERT_TRUE(got) << got.error().message();
  // Nine lines give four records: two are not final, the attendance one is dropped, and the other
  // six name four paths, with notes.md and Report declared twice.
  ASSERT_EQ(got->size(), 4u);
  const auto& report = (*got)[0];  // upper case sorts first
  EXPECT_EQ(report.relative_path, "docs/Report");
  // All that the second Report line adds; its title "ignored" is dropped, so the file name stands
  // in below.
  EXPECT_EQ(report.previous_path, "old/Report");
  EXPECT_EQ(report.title, "Report");
  EXPECT_EQ(report.source, "diff");
  EXPECT_EQ(report.mime_type, "application/pdf");  // sniffed: no extension
  EXPECT_EQ(report.file_size, static_cast<std::int64_t>(pdf.size()));
  EXPECT_EQ(report.sha256, platform::crypto::sha256_hex(pdf));
  EXPECT_EQ(report.storage_key, "docs/Report");
  EXPECT_EQ(report.filename, "Report");
  EXPECT_EQ(report.original_name, "Report");
  EXPECT_EQ(report.status, "completed");
  EXPECT_EQ(report.storage_uri, "");
  EXPECT_EQ(report.artifact_type, "file");

  EXPECT_EQ((*got)[1].relative_path, "docs/data.json");
  EXPECT_EQ((*got)[1].mime_type, "application/json");
  EXPECT_EQ((*got)[2].relative_path, "docs/empty");
  EXPECT_EQ((*got)[2].mime_type, "text/plain");
  EXPECT_EQ((*got)[2].artifact_type, "file");
  const auto& notes = (*got)[3];
  EXPECT_EQ(notes.title, "Notes");
  EXPECT_EQ(notes.description, "d");
  // The manifest says "Diff", which the case-sensitive match does not accept as "diff".
  EXPECT_EQ(notes.source, "agent_declared");
  EXPECT_EQ(notes.mime_type, "text/markdown");  // by extension: the later line declared none
}

// The declared type beats both the .png extension and the text inside; it is lower-cased and loses
// its q parameter.
TEST_F(Collect, DeclaredTypeWins) {
  file("a.png", "not a picture");
  manifest("{\"path\":\"a.png\",\"is_final\":true,\"mime_type\":\"Image/X-Custom; q=1\"}\n");
  auto got = collect();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->at(0).mime_type, "image/x-custom");
}

// The rows move from the path's text, through safe_join, to the file itself and at last to the
// manifest's syntax and line length.
TEST_F(Collect, Failures) {
  file("a.txt", "a");
  fs::create_directories(ws_.repo_dir + "/dir");
  fs::create_directories(base_ + "/outside");
  write_file(base_ + "/outside/s.txt", "secret");
  // link/s.txt looks clean as text and its target exists, so only a check that resolves the link
  // can refuse it.
  fs::create_symlink(base_ + "/outside", ws_.repo_dir + "/link");
  struct Row {
    std::string manifest, want;
  } rows[] = {
      {"{\"path\":\"/etc/passwd\",\"is_final\":true}\n", "invalid artifact path \"/etc/passwd\""},
      {"{\"path\":\"C:\\\\x.txt\",\"is_final\":true}\n", "invalid artifact path \"C:\\\\x.txt\""},
      {"{\"path\":\"a/../../x\",\"is_final\":true}\n", "invalid artifact path \"a/../../x\""},
      {"{\"path\":\" \",\"is_final\":true}\n", "invalid artifact path \" \""},
      {"{\"path\":\".git/config\",\"is_final\":true}\n",
       "invalid artifact path \".git/config\": runtime paths are not valid artifacts"},
      {"{\"path\":\"link/s.txt\",\"is_final\":true}\n",
       "invalid artifact path \"link/s.txt\": path escapes project workspace"},
      {"{\"path\":\"gone.txt\",\"is_final\":true}\n",
       "stat artifact \"gone.txt\": stat " + ws_.repo_dir + "/gone.txt: no such file or directory"},
      {"{\"path\":\"dir\",\"is_final\":true}\n", "artifact \"dir\" is a directory"},
      {"{\"path\":\"a.txt\",\"is_final\":\"yes\"}\n",
       "parse artifact manifest: json: cannot unmarshal string into Go struct field ManifestArtifact.is_final of type bool"},
      {"{\"path\":\"a.txt\"} {}\n", "parse artifact manifest: invalid character '{' after top-level value"},
      {"{\"path\":\"a.txt\",\"is_final\":true}\n" + std::string(70 * 1024, ' ') + "x\n",
       "read artifact manifest: bufio.Scanner: token too long"},
  };
  // The last row's second line holds 70 * 1024 = 71680 blanks and an x, past the 65536 limit. Its
  // first line is valid, yet the whole collection fails.
  for (const auto& r : rows) {
    // Cut to 80 characters because the last row runs to over 70 KiB.
    SCOPED_TRACE(r.manifest.substr(0, 80));
    manifest(r.manifest);
    EXPECT_EQ(error(), r.want);
  }

  // Cancelled before the call: a.txt exists and the line is valid, so the failure comes from the
  // context check made ahead of the first line.
  auto [ctx, cancel] = platform::with_cancel(platform::Context::background());
  cancel();
  manifest("{\"path\":\"a.txt\",\"is_final\":true}\n");
  auto got = collect_final_artifacts(ctx, &ws_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), platform::ErrCanceled));
}

TEST_F(Collect, FinalPathsOfTheManifest) {
  file("a.txt", "a");
  write_file(ws_.artifact_manifest_path,
             "{\"path\":\"./a.txt\",\"is_final\":true}\n\n{\"path\":\"b.txt\",\"is_final\":false}\n"
             "{\"path\":\".attendance-pages/x\",\"is_final\":true}\n");
  // b.txt is not final and the attendance path is dropped, which leaves "./a.txt" in its cleaned
  // form.
  auto got = manifest_final_paths(ws_.artifact_manifest_path, ws_.repo_dir);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::set<std::string>{"a.txt"}));
  EXPECT_TRUE(manifest_final_paths(base_ + "/none.jsonl", ws_.repo_dir)->empty());
  write_file(ws_.artifact_manifest_path, "{\"path\":\"a.txt\"}\n\nnot json\n");
  // The blank second line is counted, so the bad one is number 3 although it is only the second
  // entry read. The collector's message for the same fault carries no number.
  EXPECT_EQ(manifest_final_paths(ws_.artifact_manifest_path, ws_.repo_dir).error().message(),
            "parse artifact manifest line 3: invalid character 'o' in literal null (expecting 'u')");
}

}  // namespace
}  // namespace malvoss::workspace
