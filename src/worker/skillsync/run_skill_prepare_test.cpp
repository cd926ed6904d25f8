// The run skill preparation against the worker skill repository, with a loopback stand-in of
// the API server's download-URL route whose presigned GET URLs point at packages in moto.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>

#include "platform/text/crypto.hpp"
#include "testing/fake_http.hpp"
#include "testing/moto_server.hpp"
#include "testing/storage_api/moto_objects.hpp"
#include "worker/agentrun/skill_preparer.hpp"
#include "worker/skillsync/baseline_committer.hpp"
#include "worker/skillsync/package.hpp"
#include "worker/skillsync/test_support.hpp"

namespace malvoss::worker::skillsync {
namespace {

using namespace testsupport;
using agentrun::SkillPreparation;
using malvoss::testing::FakeHttpServer;
using malvoss::testing::FakeReply;
using malvoss::testing::RecordedRequest;
using platform::Context;
namespace ar = agentrun;
namespace dm = agentrun::domain;

const Context bg = Context::background();
constexpr const char* kToken = "worker-token";

// The digest and revision are what the server will claim for the zip. They need not fit the bytes,
// and the refusal cases pair them wrongly on purpose.
struct Package {
  std::string zip;
  std::string sha;
  std::int64_t revision = 1;
  std::string url{};  // where the download-URL answer points; set by publish
};

// One moto server and one bucket serve the whole test process, started on first use. The server is
// static inside the initialiser because it has to outlive it: the presigned URLs point at it.
malvoss::testing::MotoObjects& packages() {
  static auto objects = [] {
    static auto server = malvoss::testing::MotoServer::start();
    if (!server) throw std::runtime_error("moto: " + server.error().message());
    auto o = malvoss::testing::MotoObjects::start(server->endpoint(), "skill-packages");
    if (!o) throw std::runtime_error("moto bucket: " + o.error().message());
    return std::move(*o);
  }();
  return *objects;
}

// Two sides meet in the preparer under test: published_ holds what the server offers, and the
// snapshot helpers build what a run asks for. A test sets them to agree or to differ, calls
// prepare_skills, then looks at the view, the requests, the log and the commits. mu_ guards
// published_, which answer() reads while it serves a request.
class RunSkillPrepare : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = malvoss::testing::TempDir::create("runskills");
    ASSERT_TRUE(t);
    tmp_ = std::make_unique<malvoss::testing::TempDir>(std::move(*t));
    base = tmp_->path().string();
    root = base + "/skills";
    auto r = Repository::open(root);
    ASSERT_TRUE(r) << r.error().message();
    repo = *r;
    // The first baseline exists before any run, so a test's commit counts cover only what the
    // preparation adds.
    ASSERT_TRUE(repo.ensure(bg));
    server.on("POST /v1/plugins/skills/download-urls", [this](const RecordedRequest& req) { return answer(req); });
    preparer = make_preparer(ar::new_plugin_skill_preparer, new_baseline_committer(repo));
  }

  // Takes the factory and the committer as arguments so a test can build a preparer without a
  // committer. The root is copied into the callback, which therefore does not depend on the
  // fixture's field.
  template <class F>
  std::shared_ptr<ar::SkillPreparer> make_preparer(F f, std::shared_ptr<ar::SkillBaselineCommitter> c) {
    std::string r = root;
    // The address is passed without its scheme, and the token with a space on each side. answer()
    // compares the header exactly, so a token sent untrimmed would get 401.
    return f({.server_addr = server.url().substr(std::string_view("http://").size()),
              .auth_token = std::string(" ") + kToken + " ",
              .baseline_committer = std::move(c),
              .skills_root = [r] { return platform::Result<std::string>(r); }});
  }

  // A package of skill `code` (front-matter name `code`) with a body that tells it apart.
  Package package(const std::string& code, const std::string& body, std::int64_t revision = 1) {
    // A new source folder per call, so two versions of the same skill never mix their files.
    std::string src = base + "/src-" + std::to_string(counter_++);
    put(src + "/" + code + "/SKILL.md", skill_md(code, body));
    put(src + "/" + code + "/scripts/run.sh", "echo " + body + "\n");
    auto zip = build_package(src, code);
    EXPECT_TRUE(zip) << zip.error().message();
    return {*zip, platform::crypto::sha256_hex(*zip), revision};
  }
  // Stores `p` in moto as the download of `code`; the download-URL answer lists it with a
  // presigned GET URL. Keys are unique per call, so a test never reads a package it replaced.
  void publish(const std::string& code, Package p) {
    p.url = store(code + "-" + std::to_string(p.revision), p.zip);
    std::lock_guard lk(mu_);
    published_[code] = std::move(p);
  }
  std::string store(const std::string& name, const std::string& bytes) {
    // The bucket is shared by all tests of the process, so the key carries this test's temporary
    // folder name as well as the counter.
    auto url = packages().publish("pkg/" + tmp_->path().filename().string() + "/" + name + "-" +
                                      std::to_string(counter_++) + ".zip",
                                  bytes);
    EXPECT_TRUE(url) << url.error().message();
    return url ? *url : std::string();
  }
  // Answers `code`'s download with `reply` from the loopback server: a body without a declared
  // length, which object storage never sends.
  void serve_directly(const std::string& code, FakeReply reply, Package p) {
    const std::string path = "/direct/" + code + "-" + std::to_string(counter_++) + ".zip";
    server.on("GET " + path, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
    // The zip in `p` is not served here; the body comes from `reply`, and only the digest and
    // revision of `p` reach the answer.
    p.url = server.url() + path;
    std::lock_guard lk(mu_);
    published_[code] = std::move(p);
  }
  void unpublish(const std::string& code) {
    std::lock_guard lk(mu_);
    published_.erase(code);
  }

  // Plays the download-URL route. It refuses a wrong token or content type, then lists the
  // published skills in the order the request names them, followed by those of the connectors.
  FakeReply answer(const RecordedRequest& req) {
    if (req.header("Authorization") != std::string("Bearer ") + kToken) return FakeReply::json(401, R"({"code":401})");
    if (req.header("Content-Type") != "application/json") return FakeReply::json(415, R"({"code":415})");
    auto body = boost::json::parse(req.body).as_object();
    boost::json::array skills;
    std::lock_guard lk(mu_);
    auto add = [&](const std::string& code) {
      auto it = published_.find(code);
      // An unpublished code is left out of a successful answer instead of failing it; the preparer
      // turns that gap into "server returned no download URL".
      if (it == published_.end()) return;
      skills.push_back({{"code", code},
                        {"revision", it->second.revision},
                        {"sha256", it->second.sha},
                        {"download_url", it->second.url}});
    };
    for (const auto& c : body.at("skill_codes").as_array()) add(std::string(c.as_string()));
    if (auto* refs = body.if_contains("connector_skills")) {
      for (const auto& ref : refs->as_array()) {
        // A connector is looked up by plugin id alone; the revision sent with it is not checked.
        auto it = connector_skill_.find(std::string(ref.at("plugin_id").as_string()));
        if (it != connector_skill_.end()) add(it->second);
      }
    }
    boost::json::object out{{"code", 0}, {"data", {{"skills", skills}}}, {"message", "ok"}};
    return FakeReply::json(200, boost::json::serialize(out));
  }

  // Revision and digest come from `p`, so a test can name one package here while the server
  // publishes another under the same code.
  dm::PluginSnapshot skill_snapshot(const std::string& code, const Package& p) {
    return {"plug-" + code, code, "skill", p.revision,
            {R"({"schema":"skill/v1","artifact":{"file_upload_id":"f","sha256":")" + p.sha + R"("}})"}};
  }
  dm::PluginSnapshot connector_snapshot(const std::string& conn, const std::string& skill, const Package& p) {
    // Registers the connector for answer(), so the snapshot must be built before the run that
    // requests it. The plugin's own revision is fixed at 5, apart from the skill's revision inside
    // the definition, which lets a test tell which of the two was used.
    connector_skill_["plug-" + conn] = skill;
    return {"plug-" + conn, conn, "mcp", 5,
            {R"({"schema":"connector/v1","channel":"c","mode":"skill_only","auth":{"type":"","bindings":{}},)"
             R"("skill":{"code":")" + skill + R"(","revision":)" + std::to_string(p.revision) +
             R"(,"artifact":{"file_upload_id":"f","sha256":")" + p.sha + R"("}}})"}};
  }
  static std::string chip(const std::string& code) {
    return R"(<skill-chip data-code=")" + code + R"(">)" + code + "</skill-chip>";
  }
  ar::WorkspacePreparation ws(const std::string& task) const {
    return {.work_dir = base + "/work", .task_dir = base + "/" + task};
  }
  // Keeps the POST bodies only, which drops the package downloads made by GET from the same
  // server.
  std::vector<std::string> url_requests() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.method == "POST") out.push_back(r.body);
    return out;
  }
  // Marks a symlink with "@" and anything else with "/", so one comparison checks names and kinds
  // together. A missing view gives an empty list. The expected lists follow read_dir's order, with
  // upper case before lower case.
  static std::vector<std::string> view_entries(const std::string& view) {
    std::vector<std::string> out;
    auto e = platform::filepath::read_dir(view);
    if (!e) return out;
    for (const auto& d : *e) out.push_back(d.name + (d.type == platform::filepath::FileType::Symlink ? "@" : "/"));
    return out;
  }

  FakeHttpServer server;
  std::unique_ptr<malvoss::testing::TempDir> tmp_;
  std::string base;
  std::string root;
  Repository repo;
  std::shared_ptr<ar::SkillPreparer> preparer;
  std::mutex mu_;
  std::map<std::string, Package> published_;
  std::map<std::string, std::string> connector_skill_;  // plugin id → skill code
  int counter_ = 0;
};

TEST_F(RunSkillPrepare, FirstRunInstallsEverythingSecondRunIsFree) {
  LogCapture logs;
  // A skill under .system is on disk already: it must appear in the view without being requested
  // from the server.
  put(root + "/.system/sys/SKILL.md", skill_md("sys"));
  auto alpha = package("alpha", "alpha one", 2);
  auto Beta = package("Beta", "beta one");
  auto conn = package("ghskill", "connector skill", 3);
  auto inv = package("invoked", "invoked one");
  publish("alpha", alpha);
  publish("Beta", Beta);
  publish("ghskill", conn);
  publish("invoked", inv);

  dm::RunRequest req;
  req.business_keys.uin_pk = 77;
  // Padded on purpose; the request bodies below must carry it trimmed.
  req.workspace.project_id = " proj-1 ";
  req.plugins = {skill_snapshot("alpha", alpha), skill_snapshot("Beta", Beta), connector_snapshot("gh", "ghskill", conn)};
  // Only chips in user messages count. The assistant's chip names "never", which must show up in
  // neither the requests nor the view.
  req.input.messages = {{.role = "user", .content = "use " + chip("invoked") + " and " + chip("sys"), .sender_name = ""},
                        {.role = "assistant", .content = chip("never"), .sender_name = ""}};
  const int before = commit_count(root);
  auto p = preparer->prepare_skills(bg, &req, ws("task1"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->view_dir, base + "/task1/skills");
  EXPECT_EQ(view_entries(p->view_dir),
            (std::vector<std::string>{"Beta@", "alpha@", "ghskill@", "invoked@", "sys@"}));
  for (const auto& code : {"alpha", "Beta", "ghskill", "invoked", "sys"})
    EXPECT_TRUE(exists(p->view_dir + "/" + code + "/SKILL.md")) << code;
  EXPECT_EQ(get(p->view_dir + "/alpha/scripts/run.sh"), "echo alpha one\n");

  auto reqs = url_requests();
  // Two steps, two requests: first the skills of the snapshot, then those that are only invoked.
  ASSERT_EQ(reqs.size(), 2u);
  // Codes are sorted with upper case first. The connector's skill is asked for by plugin id and
  // plugin revision 5, not by its code ghskill or its skill revision 3.
  EXPECT_EQ(reqs[0], R"({"skill_codes":["Beta","alpha"],"connector_skills":[{"plugin_id":"plug-gh","revision":5}],)"
                     R"("actor_uin":77,"project_id":"proj-1"})");
  EXPECT_EQ(reqs[1], R"({"skill_codes":["invoked"],"actor_uin":77,"project_id":"proj-1"})");

  auto manifest = get(root + "/.seed-manifest");
  // The record ends with the sync policy: "publish" for a skill plugin or an invoked skill,
  // "local_only" for one that a connector carries. The connector's line holds skill revision 3,
  // not plugin revision 5.
  EXPECT_NE(manifest.find("alpha:" + alpha.sha + ":2:publish"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("ghskill:" + conn.sha + ":3:local_only"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("invoked:" + inv.sha + ":1:publish"), std::string::npos) << manifest;
  EXPECT_EQ(commit_count(root), before + 2);  // one baseline per step
  EXPECT_EQ(git(root, {"log", "-2", "--format=%s"}),
            "chore(skill): 更新 Server Skill 基线\nchore(skill): 更新 Server Skill 基线\n");
  // HEAD is the invoked skill's commit, so HEAD~1 is the commit of the snapshot step.
  auto tracked = git(root, {"ls-tree", "-r", "--name-only", "HEAD~1"});
  EXPECT_NE(tracked.find("alpha/SKILL.md"), std::string::npos);
  EXPECT_NE(tracked.find("Beta/scripts/run.sh"), std::string::npos);
  EXPECT_NE(tracked.find(".seed-manifest"), std::string::npos);
  EXPECT_EQ(git(root, {"status", "--porcelain"}), "");
  EXPECT_TRUE(logs.has_prefix("installed project Skill \"alpha\" revision=2"));

  p->cleanup();
  EXPECT_FALSE(exists(p->view_dir));

  // Everything current: no request, no commit (the invoked skill is in no snapshot, so it
  // would be fetched again; leave it out here).
  server.clear_requests();
  dm::RunRequest again;
  again.plugins = req.plugins;
  auto q = preparer->prepare_skills(bg, &again, ws("task2"));
  ASSERT_TRUE(q);
  // Counts every request, downloads included, so zero means that the manifest and the files on
  // disk were enough.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(commit_count(root), before + 2);
  // "invoked" is still installed but this run does not name it, so it gets no link; "sys" is
  // linked although no message mentions it.
  EXPECT_EQ(view_entries(q->view_dir), (std::vector<std::string>{"Beta@", "alpha@", "ghskill@", "sys@"}));
  q->cleanup();
}

// One good row among rows that each fail for a different reason. A bad row costs only itself: the
// preparation succeeds, and the view holds just the good skill.
TEST_F(RunSkillPrepare, SnapshotRows) {
  LogCapture logs;
  auto good = package("good", "g");
  // Only this one is published. "gone" has a valid name and revision, so it passes the snapshot
  // checks and drops out when the server's answer lacks it.
  publish("good", good);
  auto zero = package("zero", "z");
  auto c0 = package("czero", "c", 0);
  dm::RunRequest req;
  req.plugins = {skill_snapshot("good", good),
                 {"plug-zero", "zero", "skill", 0, skill_snapshot("zero", zero).definition},
                 connector_snapshot("cz", "czero", c0),
                 {"plug-runs", "runs", "skill", 1, skill_snapshot("runs", good).definition},
                 {"plug-sys", ".system", "skill", 1, skill_snapshot(".system", good).definition},
                 {"plug-dot", ".x", "skill", 1, skill_snapshot(".x", good).definition},
                 {"plug-gone", "gone", "skill", 1, skill_snapshot("gone", good).definition}};
  auto p = preparer->prepare_skills(bg, &req, ws("t"));
  ASSERT_TRUE(p);
  EXPECT_EQ(view_entries(p->view_dir), (std::vector<std::string>{"good@"}));
  EXPECT_TRUE(logs.has_prefix(
      "skip invalid project Skill snapshot: plugin_id=plug-zero code=zero revision=0 error=Skill revision must be positive"));
  // The definition decoder refuses a connector skill of revision 0 before the name rule.
  EXPECT_TRUE(logs.has_prefix("skip invalid project Skill snapshot: plugin_id=plug-cz code=cz revision=5 "
                              "error=parse Connector definition: connector skill artifact is incomplete"));
  // The reserved names borrow the definition of "good", so nothing but the name can be the reason
  // for the refusal.
  EXPECT_TRUE(logs.has_prefix("skip invalid project Skill \"runs\": code=reserved skill name \"runs\" revision=1"));
  EXPECT_TRUE(logs.has_prefix("skip invalid project Skill \".system\": code=reserved skill name \".system\""));
  EXPECT_TRUE(logs.has_prefix("skip invalid project Skill \".x\": code=reserved skill name \".x\""));
  EXPECT_TRUE(logs.has_prefix("skip project Skill \"gone\": server returned no download URL"));
  p->cleanup();
}

TEST_F(RunSkillPrepare, MissingDocumentDownloadsAgainPolicyChangeCommitsOnly) {
  auto s = package("s", "one");
  publish("s", s);
  dm::RunRequest req;
  req.plugins = {skill_snapshot("s", s)};
  auto p = preparer->prepare_skills(bg, &req, ws("t"));
  ASSERT_TRUE(p);
  p->cleanup();
  // SKILL.md gone from the committed tree (as a run that deleted it and nobody reset).
  ASSERT_EQ(::unlink((root + "/s/SKILL.md").c_str()), 0);
  server.clear_requests();
  dm::RunRequest r2;
  r2.plugins = req.plugins;
  auto q = preparer->prepare_skills(bg, &r2, ws("t"));
  ASSERT_TRUE(q);
  // The manifest still records the right digest and revision, so it is the missing SKILL.md alone
  // that forces the new download.
  EXPECT_EQ(url_requests().size(), 1u);
  EXPECT_TRUE(exists(root + "/s/SKILL.md"));
  q->cleanup();

  // The manifest records "publish"; the same package carried by a connector is local-only.
  server.clear_requests();
  const int before = commit_count(root);
  dm::RunRequest r3;
  // Code, digest and revision equal the installed ones; only the policy differs. That rewrites the
  // manifest line and commits it, with no request and no skill file touched.
  r3.plugins = {connector_snapshot("c", "s", s)};
  auto r = preparer->prepare_skills(bg, &r3, ws("t"));
  ASSERT_TRUE(r);
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(commit_count(root), before + 1);
  EXPECT_EQ(git(root, {"show", "--name-only", "--format=", "HEAD"}), ".seed-manifest\n");
  EXPECT_NE(get(root + "/.seed-manifest").find(":1:local_only"), std::string::npos);
  r->cleanup();
}

TEST_F(RunSkillPrepare, RefusedAnswersAndPackagesKeepTheOldInstall) {
  LogCapture logs;
  auto v1 = package("s", "version one");
  publish("s", v1);
  dm::RunRequest req;
  req.plugins = {skill_snapshot("s", v1)};
  auto p = preparer->prepare_skills(bg, &req, ws("t"));
  ASSERT_TRUE(p);
  p->cleanup();
  // Version one is installed and committed by now; every refused case below must leave HEAD at
  // this commit.
  const std::string head = git(root, {"rev-parse", "HEAD"});

  auto v2 = package("s", "version two", 2);
  // Zipped from the parent folder, so the document sits at inner/SKILL.md instead of at the top.
  // The digest is that of these very bytes, so the digest check passes and the missing top-level
  // SKILL.md is what refuses it.
  auto nested = [&] {
    std::string src = base + "/nested";
    put(src + "/inner/SKILL.md", skill_md("inner"));
    sh(src, {"zip", "-q", "-r", "../nested.zip", "inner"});
    std::string zip = get(base + "/nested.zip");
    return Package{zip, platform::crypto::sha256_hex(zip), 2};
  }();
  // 65 MiB is 68157440 bytes, above the limit of 67108864 (64 MiB). Its digest is wrong too, yet
  // the expected warning is the one about size.
  std::string big(65ull * 1024 * 1024, 'x');
  // `serve` changes what the server offers for "s" just before the run; `warning` is the start of
  // the log line that must follow.
  struct Case {
    const char* name;
    std::function<void()> serve;
    std::string warning;
  };
  // Each case replaces the entry of the one before, and the last removes it. In the first, the
  // revision and the claimed digest fit the snapshot and only the bytes are wrong; in the second,
  // the bytes are right but the answer says revision 3 where 2 was asked for.
  std::vector<Case> cases = {
      {"wrong digest",
       [&] { publish("s", {v1.zip, v2.sha, 2}); },
       "skip project Skill \"s\": downloaded skill package sha256 mismatch"},
      {"another revision", [&] { publish("s", {v2.zip, v2.sha, 3}); },
       "skip project Skill \"s\": server returned mismatched artifact identity"},
      {"declared 65 MiB", [&] { publish("s", {big, v2.sha, 2}); },
       "skip project Skill \"s\": skill package exceeds 67108864 byte limit"},
      {"65 MiB without length",
       [&] {
         FakeReply r;
         // Sixty-five pieces of 1 MiB with no length declared, so the limit can only be noticed
         // while the body is being read.
         for (int i = 0; i < 65; ++i) r.chunks.push_back(std::string(1024 * 1024, 'x'));
         serve_directly("s", std::move(r), {"", v2.sha, 2});
       },
       "skip project Skill \"s\": skill package exceeds 67108864 byte limit"},
      {"SKILL.md only in a folder", [&] { publish("s", nested); },
       "skip project Skill \"s\": downloaded skill package does not contain SKILL.md"},
      {"dropped entry", [&] { unpublish("s"); }, "skip project Skill \"s\": server returned no download URL"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two cases expect the same warning, so a line left over from the earlier one would satisfy
    // the later one.
    logs.clear();
    c.serve();
    dm::RunRequest r;
    // The snapshot names revision 2 with the digest the server should have (v2, or nested's).
    Package want = std::string(c.name) == "SKILL.md only in a folder" ? nested : v2;
    r.plugins = {skill_snapshot("s", want)};
    auto q = preparer->prepare_skills(bg, &r, ws("t"));
    // A refused skill does not fail the preparation; the run goes on with the version already
    // installed.
    ASSERT_TRUE(q);
    EXPECT_TRUE(logs.has_prefix(c.warning)) << ::testing::PrintToString(logs.messages());
    EXPECT_EQ(get(root + "/s/SKILL.md"), skill_md("s", "version one"));
    EXPECT_EQ(git(root, {"rev-parse", "HEAD"}), head);
    q->cleanup();
    // The replacement must not leave its backup folder behind.
    EXPECT_FALSE(exists(root + "/s.backup"));
  }
  // Package downloads carry no authorisation of ours (a presigned URL is its own).
  int gets = 0;
  // Moto's downloads do not pass through this server, so the GETs seen here come from the case
  // without a declared length.
  for (const auto& r : server.requests()) {
    if (r.method == "GET") {
      ++gets;
      EXPECT_EQ(r.header("Authorization"), "");
    }
  }
  // Without this the loop could find no GET and prove nothing.
  EXPECT_GT(gets, 0);
  // The digest comparison ignores letter case: an upper-case answer installs.
  unpublish("s");
  publish("s", {v2.zip, v2.sha, 2});
  {
    std::lock_guard lk(mu_);
    // Changes only what the server will answer; the snapshot below still carries the lower-case
    // digest, so the two differ in case alone.
    for (auto& ch : published_["s"].sha) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  dm::RunRequest r;
  r.plugins = {skill_snapshot("s", v2)};
  auto q = preparer->prepare_skills(bg, &r, ws("t"));
  ASSERT_TRUE(q);
  EXPECT_EQ(get(root + "/s/SKILL.md"), skill_md("s", "version two"));
  q->cleanup();
}

TEST_F(RunSkillPrepare, InvokedSkills) {
  LogCapture logs;
  put(root + "/.system/sys/SKILL.md", skill_md("sys"));
  auto snap = package("snap", "s");
  auto one = package("one", "1");
  publish("snap", snap);
  publish("one", one);
  dm::RunRequest req;
  req.plugins = {skill_snapshot("snap", snap)};
  // Four chips: "sys" is on disk, "snap" comes with the snapshot, "one" has to be fetched, and
  // "two" is unknown to the server.
  req.input.messages = {{.role = "user", .content = chip("sys") + chip("snap") + chip("one") + chip("two"), .sender_name = ""}};
  auto p = preparer->prepare_skills(bg, &req, ws("t"));
  ASSERT_TRUE(p);
  auto reqs = url_requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Only the two codes not yet at hand are requested. User and project are unset in this run, so
  // both fields are missing from the body.
  EXPECT_EQ(reqs[1], R"({"skill_codes":["one","two"]})");
  EXPECT_TRUE(logs.has_prefix("prepare invoked Skills failed; continuing without failed Skills: error=Skill \"two\": "
                              "server returned no download URL"));
  EXPECT_EQ(view_entries(p->view_dir), (std::vector<std::string>{"one@", "snap@", "sys@"}));
  // "one" is installed and committed although "two" failed in the same step.
  EXPECT_EQ(git(root, {"show", "--name-only", "--format=", "HEAD"}), ".seed-manifest\none/SKILL.md\none/scripts/run.sh\n");
  p->cleanup();
}

TEST_F(RunSkillPrepare, ViewKeepsRealFoldersReplacesStaleLinksImportsLeftovers) {
  LogCapture logs;
  auto s = package("s", "one");
  publish("s", s);
  // The same path that ws("t") leads to, so the preparer finds these leftovers in the view it is
  // about to build.
  const std::string view = base + "/t/skills";
  // Left by an earlier run of this task: a skill folder of its own, and a link whose target is gone.
  put(view + "/mine/SKILL.md", skill_md("mine"));
  // The link dangles, so a check that follows links would take the entry for absent, and creating
  // the new link would then fail on the existing name.
  ASSERT_EQ(::symlink((base + "/nowhere").c_str(), (view + "/s").c_str()), 0);
  dm::RunRequest req;
  req.plugins = {skill_snapshot("s", s)};
  auto p = preparer->prepare_skills(bg, &req, ws("t"));
  ASSERT_TRUE(p);
  EXPECT_TRUE(exists(root + "/mine/SKILL.md"));  // imported before the reset
  // The old folder "mine" was moved into the repository, so it is gone from the view; the run does
  // not ask for it, so it gets no link either.
  EXPECT_EQ(view_entries(view), (std::vector<std::string>{"s@"}));
  p->cleanup();

  // A real folder at an entry is never replaced; a link is.
  put(base + "/real/s/SKILL.md", skill_md("s", "mine"));
  // The skill folder comes first and the entry to replace second.
  ar::replace_run_skill_link(bg, root + "/s", base + "/real/s");
  EXPECT_EQ(get(base + "/real/s/SKILL.md"), skill_md("s", "mine"));
  EXPECT_TRUE(logs.has_prefix("skip Skill link because target is not a symlink: path=" + base + "/real/s"));
  ASSERT_EQ(::symlink((base + "/nowhere").c_str(), (base + "/real/l").c_str()), 0);
  ar::replace_run_skill_link(bg, root + "/s", base + "/real/l");
  // Read through the new link, this is the installed document, not the text of the folder tried
  // before.
  EXPECT_EQ(get(base + "/real/l/SKILL.md"), skill_md("s", "one"));

  // With neither a task nor a work directory there is no place for a view. The run still succeeds,
  // with an empty view_dir and a cleanup that can be called as usual.
  ar::WorkspacePreparation none{};
  auto n = preparer->prepare_skills(bg, &req, none);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->view_dir, "");
  n->cleanup();
  EXPECT_TRUE(logs.has_prefix("resolve task Skill directory failed; continuing without run Skill view: "
                              "error=task or work directory is required"));
  // A null request is a returned error, unlike the problems above, which end as warnings.
  EXPECT_FALSE(preparer->prepare_skills(bg, nullptr, ws("t")));
}

TEST_F(RunSkillPrepare, NoCommitterInstallsWithoutCommits) {
  auto s = package("s", "one");
  publish("s", s);
  // With a null committer the skill is still installed and linked, but the commit count stays as
  // it was.
  auto bare = make_preparer(ar::new_plugin_skill_preparer, nullptr);
  const int before = commit_count(root);
  dm::RunRequest req;
  req.plugins = {skill_snapshot("s", s)};
  auto p = bare->prepare_skills(bg, &req, ws("t"));
  ASSERT_TRUE(p);
  EXPECT_TRUE(exists(p->view_dir + "/s/SKILL.md"));
  EXPECT_EQ(commit_count(root), before);
  p->cleanup();
  EXPECT_TRUE(exists(root + "/s/SKILL.md"));  // no reset without a resetter
}

TEST_F(RunSkillPrepare, ConcurrentRunsNeverInterleaveGit) {
  // A git wrapper on PATH records each command's start and end; overlaps mean two ran at once.
  std::string bin = base + "/bin";
  std::string log = base + "/git.log";
  // Resolved before PATH changes; looked up later, it would find the wrapper, which would then
  // call itself.
  std::string real(platform::trim_space(sh(base, {"sh", "-c", "command -v git"})));
  // mkdir either creates the folder or fails, in one step, so the folder "held" works as a lock
  // between processes. A wrapper that cannot create it logs an overlap. The real git runs as a
  // child and not through exec, so the trap removes the folder after git has ended.
  put(bin + "/git", "#!/bin/sh\necho x >> " + base + "/git.calls\nif mkdir " + base + "/held 2>/dev/null; then trap 'rmdir " + base +
                        "/held' EXIT; else echo \"overlap $*\" >> " + log + "; fi\n" + std::string(real) +
                        " \"$@\"\n");
  ASSERT_EQ(::chmod((bin + "/git").c_str(), 0755), 0);
  // PATH changes before the threads start and is put back after they are joined, because changing
  // the environment while other threads read it is undefined.
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);

  std::vector<Package> pkgs;
  for (int i = 0; i < 5; ++i) {
    pkgs.push_back(package("k" + std::to_string(i), "body"));
    publish("k" + std::to_string(i), pkgs.back());
  }
  std::vector<std::thread> threads;
  // Sized in advance, so each thread writes its own element and needs no lock.
  std::vector<std::vector<std::string>> views(5);
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      dm::RunRequest req;
      // Every run wants the same five skills but starts at a different one: run 3 lists k3, k4,
      // k0, k1, k2. The runs therefore compete for the same installs.
      for (int j = 0; j < 5; ++j) req.plugins.push_back(skill_snapshot("k" + std::to_string((i + j) % 5), pkgs[(i + j) % 5]));
      auto p = preparer->prepare_skills(bg, &req, ws("task" + std::to_string(i)));
      // A failed run leaves its list empty, which the comparison after the join reports.
      if (!p) return;
      views[i] = view_entries(p->view_dir);
    });
  }
  for (auto& t : threads) t.join();
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(exists(base + "/git.calls"));  // the wrapper was the git that ran
  // The log is created by the first overlap, so its absence means that no two git commands ran at
  // once.
  EXPECT_FALSE(exists(log)) << get(log);
  for (const auto& v : views) EXPECT_EQ(v, (std::vector<std::string>{"k0@", "k1@", "k2@", "k3@", "k4@"}));
}

TEST(ConnectorSkillCodes, DistinctSortedNames) {
  const std::string sha(64, 'c');
  auto conn = [&](std::string code, std::string skill) {
    return dm::PluginSnapshot{"p-" + code, code, "mcp", 1,
                              {R"({"schema":"connector/v1","channel":"c","mode":"skill_only","auth":{"type":"","bindings":{}},)"
                               R"("skill":{"code":")" + skill + R"(","revision":1,"artifact":{"file_upload_id":"f","sha256":")" + sha + R"("}}})"}};
  };
  // "zz" is named by two connectors and comes out once. "runs" and ".hidden" are reserved names,
  // and the last row is a plain skill and not a connector, so only "aa" and "zz" remain, sorted.
  EXPECT_EQ(ar::connector_skill_codes({conn("b", "zz"), conn("a", "zz"), conn("c", "aa"), conn("d", "runs"),
                                       conn("e", ".hidden"),
                                       {"p", "plain", "skill", 1, {R"({"schema":"skill/v1","artifact":{"file_upload_id":"f","sha256":")" + sha + R"("}})"}}}),
            (std::vector<std::string>{"aa", "zz"}));
}

}  // namespace
}  // namespace malvoss::worker::skillsync
