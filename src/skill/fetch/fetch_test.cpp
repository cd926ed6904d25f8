/*
 * Imports skills end to end from real git repositories, with a local HTTP server in the place of
 * GitHub. The test first builds the repositories and registers their zip archives under ref keys,
 * then runs a table of identifiers and options against them. For each case it checks either the
 * exact error text or the resulting bundle, and counts the unpack directories to see that failures
 * leave none and successes exactly one. The cases share the server and the unpack directory, so
 * each must clean up before the next. The trust table is checked separately, without a server.
 */
#include "skill/fetch/fetch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process/process.hpp"
#include "testing/fake_http.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::skill::fetch {
namespace {

namespace fs = std::filesystem;
using malvoss::testing::FakeHttpServer;
using malvoss::testing::FakeReply;
using malvoss::testing::RecordedRequest;
using malvoss::testing::TempDir;

// The description sits on a line of its own, which the import test later looks for in the bundle's
// content.
std::string doc(const std::string& name, const std::string& description) {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\n# " + name + "\n\nUse it.\n";
}

void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  // The temporary stream is destroyed at the end of the statement, so the data is flushed and the
  // file closed before git reads it. An existing file is replaced.
  std::ofstream(p, std::ios::binary) << data;
}

// Runs one git command and throws when it fails, which fails the test at the broken step. The args
// must not be empty, since the message uses the first one.
void git(const fs::path& dir, std::vector<std::string> args) {
  // Identity, signing and ignore rules are given on the command line so that the settings of the
  // user running the tests do not decide the outcome. -C needs a directory that already exists.
  std::vector<std::string> argv{"git", "-C", dir.string(), "-c", "user.name=Test",
                                "-c", "user.email=test@example.com", "-c", "commit.gpgsign=false",
                                "-c", "tag.gpgsign=false", "-c", "core.excludesFile=/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = platform::run_combined(platform::Context::background(), argv);
  if (!out.ok()) throw std::runtime_error("git " + args.front() + ": " + out.output);
}

// A repository on `branch` holding `files`, committed.
fs::path make_repo(const fs::path& dir, const std::string& branch,
                   const std::map<std::string, std::string>& files) {
  fs::create_directories(dir);
  git(dir, {"init", "-q", "-b", branch});
  for (const auto& [rel, data] : files) write(dir / rel, data);
  // -f adds ignored files too, so the commit holds exactly what the test wrote.
  git(dir, {"add", "-A", "-f"});
  git(dir, {"commit", "-q", "-m", "snapshot"});
  return dir;
}

// What GitHub serves for a ref: `git archive` with the "<repo>-<ref>/" folder.
std::string archive(const fs::path& repo, const std::string& name, const std::string& ref) {
  // The zip lies beside the repository, not inside it, where a later "add -A" would commit it. The
  // name and ref keep apart several archives made from one repository.
  const fs::path out = repo.parent_path() / (name + "-" + ref + ".zip");
  git(repo, {"archive", "--format=zip", "--prefix=" + name + "-" + ref + "/", "-o", out.string(), ref});
  std::ifstream in(out, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Looks at direct children only, which is where the unpack directories are made.
int count_unpack_dirs(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("tovrin-skill-")) ++n;
  return n;
}

// GitHub's web host: the archive route answers 302 to the code host's path, which serves the
// zip, or 404 for a ref the repository lacks.
class GitHubStandIn {
 public:
  GitHubStandIn() {
    // One route serves both hops: a path under /codeload/ returns the zip, and another path is
    // treated as an archive address to redirect.
    fake_.on("GET /{path...}", [this](const RecordedRequest& r) {
      constexpr std::string_view kCode = "/codeload/";
      if (r.path.starts_with(kCode)) {
        const auto it = zips_.find(r.path.substr(kCode.size()));
        // A ref nobody registered is still redirected first and gets its 404 here, so the importer
        // must report the status of the last hop.
        if (it == zips_.end()) return FakeReply::text(404, "Not Found");
        FakeReply reply;
        reply.headers = {{"Content-Type", "application/zip"}};
        reply.body = it->second;
        return reply;
      }
      // /{owner}/{repo}/archive/refs/{kind}/{ref}.zip
      const std::string_view p = r.path;
      const auto at = p.find("/archive/refs/");
      if (at == std::string_view::npos || !p.ends_with(".zip")) return FakeReply::text(404, "Not Found");
      // 14 is the length of "/archive/refs/" and 4 that of ".zip". For
      // "/acme/one/archive/refs/heads/main.zip" at is 9, so the parts are "acme/one" and 37 - 9 -
      // 14 - 4 = 10 characters, "heads/main".
      const std::string key = std::string(p.substr(1, at - 1)) + "/" +
                              std::string(p.substr(at + 14, p.size() - at - 14 - 4));
      return FakeReply::text(302, "").with_header("Location", std::string(kCode) + key);
    });
  }
  // `key` is "owner/repo/heads/main" or "owner/repo/tags/1.2.0".
  void serve(const std::string& key, std::string zip) { zips_[key] = std::move(zip); }
  std::string url() const { return fake_.url(); }
  std::vector<RecordedRequest> requests() const { return fake_.requests(); }

 private:
  // Declared before the server, so it is destroyed after it and the handler never sees a dead map.
  // It has no lock: the test registers its archives before the first import.
  std::map<std::string, std::string> zips_;
  FakeHttpServer fake_;
};

TEST(GitHubImport, ImportsFromArchives) {
  auto t = TempDir::create("fetch");
  ASSERT_TRUE(t);
  const fs::path repos = *t / "repos";
  const fs::path unpack = *t / "unpack";
  // Made once here; its count of unpack directories is meaningful only because nothing else writes
  // into it.
  fs::create_directories(unpack);
  GitHubStandIn gh;

  const fs::path rooted = make_repo(repos / "rooted", "main", {{"SKILL.md", doc("rooted", "Whole repo")}, {"notes.md", "n"}});
  gh.serve("acme/rooted/heads/main", archive(rooted, "rooted", "main"));
  // The same repository is served under two spellings that differ only in letter case, so the
  // trust level is the only thing that can differ in the result apart from the identifier.
  gh.serve("NVIDIA/skills/heads/main", archive(rooted, "skills", "main"));
  gh.serve("nvidia/skills/heads/main", archive(rooted, "skills", "main"));

  // The single document lies two folders down, so an import of the bare repository must search for
  // it and report the folder it found.
  const fs::path one = make_repo(repos / "one", "main",
                                 {{"README.md", "top"}, {"skills/pdf/SKILL.md", doc("pdf", "Read PDFs")},
                                  {"skills/pdf/guide.md", "g"}});
  gh.serve("acme/one/heads/main", archive(one, "one", "main"));

  const fs::path two = make_repo(repos / "two", "main",
                                 {{"a/x/SKILL.md", doc("x", "X")}, {"b/SKILL.md", doc("b", "B")}});
  // An import reports the last attempt's failure, so these repositories have a master too.
  git(two, {"branch", "master"});
  gh.serve("acme/two/heads/main", archive(two, "two", "main"));
  gh.serve("acme/two/heads/master", archive(two, "two", "master"));

  // Holds only a lower-case "skill.md", which must not be taken for the document.
  const fs::path none = make_repo(repos / "none", "main", {{"README.md", "r"}, {"docs/skill.md", doc("lower", "L")}});
  git(none, {"branch", "master"});
  gh.serve("acme/none/heads/main", archive(none, "none", "main"));
  gh.serve("acme/none/heads/master", archive(none, "none", "master"));

  // tools: the tag 1.2.0 holds an older document than main.
  const fs::path tools = make_repo(repos / "tools", "main",
                                   {{"skills/pdf/SKILL.md", doc("pdf", "Old PDFs")}, {"docs/intro.md", "i"},
                                    {"other/SKILL.md", doc("other", "Other")}});
  // Tagged before the files below are added, so the tag keeps the description "Old PDFs" and a
  // skill folder with nothing but its document. An import of the tag must therefore return no
  // supporting files.
  git(tools, {"tag", "1.2.0"});
  write(tools / "skills/pdf/SKILL.md", doc("pdf", "Read PDFs"));
  write(tools / "skills/pdf/README.md", "readme");
  write(tools / "skills/pdf/scripts/run.sh", "echo hi\n");
  // This and the next three files must be missing from the bundle: litter, a file of 2,097,152
  // bytes against the limit of 1,048,576, and a nested skill with its own file. Only README.md and
  // scripts/run.sh remain.
  write(tools / "skills/pdf/.DS_Store", "junk");
  write(tools / "skills/pdf/data.bin", std::string(2 << 20, 'd'));
  write(tools / "skills/pdf/child/SKILL.md", doc("child", "Nested"));
  write(tools / "skills/pdf/child/more.md", "m");
  git(tools, {"add", "-A", "-f"});
  git(tools, {"commit", "-q", "-m", "grow"});
  // Created after the second commit, so master has the same content as main. A failure on main is
  // then repeated on master and shows its own text, not a 404.
  git(tools, {"branch", "master"});
  gh.serve("acme/tools/heads/main", archive(tools, "tools", "main"));
  gh.serve("acme/tools/heads/master", archive(tools, "tools", "master"));
  gh.serve("acme/tools/tags/1.2.0", archive(tools, "tools", "1.2.0"));

  // Has no main at all, so a successful import proves the step to master.
  const fs::path legacy = make_repo(repos / "legacy", "master", {{"SKILL.md", doc("legacy", "Old")}, {"a.md", "a"}});
  gh.serve("acme/legacy/heads/master", archive(legacy, "legacy", "master"));

  // Has no master, so the failure on main, a missing document, is hidden behind the 404 of the
  // second attempt.
  const fs::path bare = make_repo(repos / "bare", "main", {{"README.md", "nothing here"}});
  gh.serve("acme/bare/heads/main", archive(bare, "bare", "main"));

  // One import with its expected outcome. A non-empty error means that failure is expected and the
  // remaining expectations are ignored.
  struct Case {
    std::string name;
    std::string identifier;
    // Unset and empty differ: unset calls fetch, while "" calls fetch_version and must give the
    // same result as fetch.
    std::optional<std::string> version{};  // fetch_version when set
    // Applied after the common options, so a case can lower one limit and leave the rest alone.
    std::function<void(GitHubSourceOptions&)> tune{};
    std::string error{};                   // the failure expected, else a bundle
    std::string identifier_out{};
    std::string skill_name{};
    std::string description{};
    // In sorted order, because the bundle keeps its files in a std::map and the test compares the
    // lists element by element.
    std::vector<std::string> files{};
    std::string trust = "community";
  };
  const std::vector<Case> cases = {
      {.name = "one part", .identifier = "skills",
       .error = R"(invalid GitHub identifier "skills": expected owner/repo/path)"},
      {.name = "climbs out", .identifier = "acme/tools/../../x",
       .error = R"(invalid GitHub identifier "acme/tools/../../x": expected owner/repo/path)"},
      {.name = "climbs out past a leading slash", .identifier = "acme/tools//../x",
       .error = R"(invalid GitHub identifier "acme/tools//../x": expected owner/repo/path)"},
      {.name = "top-level document", .identifier = "acme/rooted", .identifier_out = "acme/rooted/.",
       .skill_name = "rooted", .description = "Whole repo", .files = {"notes.md"}},
      {.name = "one nested skill", .identifier = "acme/one", .identifier_out = "acme/one/skills/pdf",
       .skill_name = "pdf", .description = "Read PDFs", .files = {"guide.md"}},
      {.name = "two skills", .identifier = "acme/two",
       .error = "download GitHub skill: multiple SKILL.md files found in acme/two; use a tree link to a "
                "skill directory or a blob link to SKILL.md"},
      {.name = "lower-case document only", .identifier = "acme/none",
       .error = "download GitHub skill: SKILL.md not found in acme/none"},
      {.name = "path", .identifier = "acme/tools/skills/pdf", .identifier_out = "acme/tools/skills/pdf",
       .skill_name = "pdf", .description = "Read PDFs", .files = {"README.md", "scripts/run.sh"}},
      {.name = "path with a doubled slash", .identifier = "acme/tools//skills/pdf",
       .identifier_out = "acme/tools//skills/pdf", .skill_name = "pdf", .description = "Read PDFs",
       .files = {"README.md", "scripts/run.sh"}},
      {.name = "path folder above the skill", .identifier = "acme/tools/skills",
       .identifier_out = "acme/tools/skills/pdf", .skill_name = "pdf", .description = "Read PDFs",
       .files = {"README.md", "scripts/run.sh"}},
      {.name = "path folder with no skill below", .identifier = "acme/tools/docs",
       .error = "download GitHub skill: SKILL.md not found in acme/tools"},
      {.name = "master when main is missing", .identifier = "acme/legacy", .identifier_out = "acme/legacy/.",
       .skill_name = "legacy", .description = "Old", .files = {"a.md"}},
      {.name = "main without a skill and no master", .identifier = "acme/bare",
       .error = "download GitHub skill: GitHub returned status 404 for head master"},
      {.name = "tag only", .identifier = "acme/tools/skills/pdf", .version = "1.2.0",
       .identifier_out = "acme/tools/skills/pdf", .skill_name = "pdf", .description = "Old PDFs"},
      {.name = "neither branch nor tag", .identifier = "acme/tools/skills/pdf", .version = "9.9",
       .error = R"(download GitHub skill ref "9.9": branch: GitHub returned status 404 for head 9.9; )"
                "tag: GitHub returned status 404 for tag 9.9"},
      {.name = "empty version", .identifier = "acme/legacy", .version = "", .identifier_out = "acme/legacy/.",
       .skill_name = "legacy", .description = "Old", .files = {"a.md"}},
      {.name = "trusted spelling", .identifier = "NVIDIA/skills", .identifier_out = "NVIDIA/skills/.",
       .skill_name = "rooted", .description = "Whole repo", .files = {"notes.md"}, .trust = "trusted"},
      {.name = "other spelling", .identifier = "nvidia/skills", .identifier_out = "nvidia/skills/.",
       .skill_name = "rooted", .description = "Whole repo", .files = {"notes.md"}},
      {.name = "archive over the cap", .identifier = "acme/legacy",
       .tune = [](GitHubSourceOptions& o) { o.max_archive_bytes = 100; },
       .error = "download GitHub skill: read zip: GitHub archive exceeds 100 byte limit"},
      {.name = "too many entries", .identifier = "acme/legacy",
       .tune = [](GitHubSourceOptions& o) { o.max_archive_files = 2; },
       .error = "download GitHub skill: GitHub archive has too many files"},
      {.name = "unpacked bytes over the budget", .identifier = "acme/legacy",
       .tune = [](GitHubSourceOptions& o) { o.max_extracted_bytes = 10; },
       .error = "download GitHub skill: GitHub archive extraction exceeds 10 byte limit"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitHubSourceOptions opts{.github_host = gh.url(), .temp_dir = unpack.string()};
    if (c.tune) c.tune(opts);
    const GitHubSource src = new_github_source(platform::http::Client(), opts);
    const auto ctx = platform::Context::background();
    auto got = c.version ? src.fetch_version(ctx, c.identifier, *c.version) : src.fetch(ctx, c.identifier);
    if (!c.error.empty()) {
      // On an unexpected success the identifier is printed, to show which skill was found.
      ASSERT_FALSE(got) << got->meta.identifier;
      EXPECT_EQ(got.error().message(), c.error);
      // Covers both attempts of the import: neither may leave its directory behind.
      EXPECT_EQ(count_unpack_dirs(unpack), 0);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->meta.identifier, c.identifier_out);
    EXPECT_EQ(got->meta.name, c.skill_name);
    EXPECT_EQ(got->meta.description, c.description);
    EXPECT_EQ(got->meta.source, "github");
    EXPECT_EQ(got->meta.trust_level, c.trust);
    EXPECT_THAT(got->content, ::testing::HasSubstr("description: " + c.description + "\n"));
    std::vector<std::string> files;
    for (const auto& [rel, data] : got->files) files.push_back(rel);
    EXPECT_EQ(files, c.files);
    // Exactly one directory, the one handed over in the bundle; a second would be a leftover from
    // a failed attempt or an earlier case.
    EXPECT_EQ(count_unpack_dirs(unpack), 1);
    EXPECT_EQ(fs::path(got->temp_dir).parent_path(), unpack);
    EXPECT_TRUE(fs::exists(fs::path(got->temp_dir)));
    // The test is the caller here and owns the directory. Left in place, it would break the count
    // of the next case.
    fs::remove_all(got->temp_dir);
  }

  // The archive route was asked first and its redirect followed.
  const auto reqs = gh.requests();
  ASSERT_GE(reqs.size(), 2u);
  bool redirected = false;
  // The imports run one after another, so a followed redirect is the very next recorded request.
  // Writing the bound as i + 1 keeps the look-ahead inside the list.
  for (std::size_t i = 0; i + 1 < reqs.size(); ++i)
    redirected |= reqs[i].path == "/acme/one/archive/refs/heads/main.zip" &&
                  reqs[i + 1].path == "/codeload/acme/one/heads/main";
  EXPECT_TRUE(redirected);
}

TEST(GitHubImport, TrustTableIsExact) {
  for (const char* r : {"openai/skills", "anthropics/skills", "huggingface/skills", "NVIDIA/skills"})
    EXPECT_EQ(trust_level_for_repo(r), "trusted") << r;
  // Near misses of listed names: other letter case, an extra path part and the empty string. A
  // comparison by prefix or without case would wrongly accept some of them.
  for (const char* r : {"nvidia/skills", "OpenAI/skills", "openai/skills/x", ""})
    EXPECT_EQ(trust_level_for_repo(r), "community") << r;
}

}  // namespace
}  // namespace malvoss::skill::fetch
