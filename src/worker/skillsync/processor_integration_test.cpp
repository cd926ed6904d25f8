// The post-run skill sync against a real git, moto behind the storage-route stand-in, and a
// loopback nats-server.
#include "worker/skillsync/processor.hpp"

#include <nats/nats.h>
#include <unistd.h>

#include <condition_variable>
#include <future>

#include "infra/mq/nats_test_support.hpp"
#include "platform/text/crypto.hpp"
#include "testing/moto_server.hpp"
#include "testing/storage_api/fake_storage_api.hpp"
#include "worker/skillsync/package.hpp"
#include "worker/skillsync/test_support.hpp"

namespace malvoss::worker::skillsync {
namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using platform::Context;

const Context bg = Context::background();
constexpr std::uint64_t kOrg = 7;
constexpr std::uint64_t kWorker = 9;
// 64 hex digits, the length of a SHA-256 in hex, for the digest field of the manifest lines below.
const std::string kHex(64, 'c');

// Collects the messages of one subject. The NATS library calls on_msg on its own thread with this
// object's address, so the object must stay where it was built and got_ is touched only under mu_.
class Received {
 public:
  Received(natsConnection* nc, const std::string& subject) {
    EXPECT_EQ(natsConnection_Subscribe(&sub_, nc, subject.c_str(), &Received::on_msg, this), NATS_OK);
    // The flush waits until the server has seen the subscription; without it, a message published
    // right after could arrive first and be missed.
    EXPECT_EQ(natsConnection_Flush(nc), NATS_OK);
  }
  ~Received() { natsSubscription_Destroy(sub_); }
  // Returns as soon as at least n messages are there, or false after ten seconds. It can't show
  // that no more will come, so tests check the size of got() as well.
  bool wait_for(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return got_.size() >= n; });
  }
  // Hands out a copy, so a test can walk the list while on_msg still appends to the original.
  std::vector<std::pair<std::string, std::string>> got() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  static void on_msg(natsConnection*, natsSubscription*, natsMsg* m, void* self) {
    auto* r = static_cast<Received*>(self);
    {
      std::lock_guard lk(r->mu_);
      // Subject and data are copied before the message is destroyed below, and the length is
      // passed because the payload is bytes, not a C string.
      r->got_.emplace_back(natsMsg_GetSubject(m), std::string(natsMsg_GetData(m), natsMsg_GetDataLength(m)));
    }
    r->cv_.notify_all();
    natsMsg_Destroy(m);
  }
  natsSubscription* sub_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> got_;
};

// The server's storage routes, except that chosen keys get another upload URL.
class RedirectingStorage final : public StorageClient {
 public:
  RedirectingStorage(std::shared_ptr<StorageClient> inner, std::map<std::string, std::string> urls)
      : inner_(std::move(inner)), urls_(std::move(urls)) {}
  platform::Result<identity::StorageConfig> config(const Context& ctx) override { return inner_->config(ctx); }
  platform::Result<std::string> presign_upload(const Context& ctx, std::string_view bucket,
                                               std::string_view key) override {
    // Only an exact match on the whole key is redirected, so one skill's upload can be made to
    // fail while the others reach the real bucket in the same pass.
    if (auto it = urls_.find(std::string(key)); it != urls_.end()) return it->second;
    return inner_->presign_upload(ctx, bucket, key);
  }

 private:
  std::shared_ptr<StorageClient> inner_;
  std::map<std::string, std::string> urls_;
};

// The servers are started once for the suite, while each test gets its own temporary root, view
// and repository. Uploaded objects therefore outlive a test, and tests compare the bucket with a
// listing taken at their start instead of expecting it empty.
class SkillSyncIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto m = malvoss::testing::MotoServer::start();
    ASSERT_TRUE(m) << m.error().message();
    moto_ = new malvoss::testing::MotoServer(std::move(*m));
    // The storage routes are started on moto's endpoint, so moto has to be up first.
    auto api = malvoss::testing::FakeStorageApi::start(moto_->endpoint());
    ASSERT_TRUE(api) << api.error().message();
    api_ = api->release();
    peer_ = new infra::mq::testing::NatsPeer;
    ASSERT_NO_FATAL_FAILURE(peer_->start());
    bus_ = peer_->bus().release();
  }
  static void TearDownTestSuite() {
    // Taken down in the reverse order of creation, so nothing loses a server that it still uses.
    delete bus_;
    delete peer_;
    delete api_;
    delete moto_;
  }

  void SetUp() override {
    auto t = malvoss::testing::TempDir::create("skillsync");
    ASSERT_TRUE(t);
    tmp_ = std::make_unique<malvoss::testing::TempDir>(std::move(*t));
    root = tmp_->path().string() + "/skills";
    view = tmp_->path().string() + "/view";
    ASSERT_TRUE(platform::mkdir_all(view, 0755));
    repo = *Repository::open(root);
    // Runs before any skill is written, so the first commit holds just the ignore rules, and the
    // skills enter the baseline through commit_installed, as installed ones do.
    ASSERT_TRUE(repo.ensure(bg));
    // Installed: alpha and conn publish, keep is local-only, gone will be deleted.
    for (auto c : {"alpha", "conn", "keep", "gone"}) put(at(std::string(c) + "/SKILL.md"), skill_md(c));
    // The third field is the revision. The local_only in the fourth field is what holds back the
    // edit to "keep" in the first test; "conn" has no such mark and is held back by the run's own
    // list instead.
    put(at(".seed-manifest"), "alpha:" + kHex + ":1:publish\nconn:" + kHex + ":1\ngone:" + kHex +
                                  ":1\nkeep:" + kHex + ":2:local_only\n");
    ASSERT_TRUE(repo.commit_installed(bg, {"alpha", "conn", "gone", "keep"}));
    // Kept so that expect_baseline can prove that a pass makes no commit of its own.
    head = git(root, {"rev-parse", "HEAD"});
  }

  std::string at(std::string_view rel) const { return root + "/" + std::string(rel); }
  std::unique_ptr<Processor> processor(std::shared_ptr<StorageClient> storage = nullptr) {
    auto p = Processor::create(kOrg, kWorker, api_->addr(), "", &repo, bus_, std::move(storage));
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }
  RunContext completed(std::string run_id) {
    RunContext rc;
    rc.run_id = std::move(run_id);
    rc.actor_uin = 5;
    rc.publish_changes = true;
    // The blanks around "conn" must not stop it from matching the skill, and the invalid "../bad"
    // must not make the pass fail.
    rc.local_only_skill_codes = {" conn ", "../bad"};
    rc.task_skill_dir = view;
    return rc;
  }
  // The working tree equals the baseline and holds nothing else but ".system/".
  void expect_baseline() {
    EXPECT_EQ(git(root, {"rev-parse", "HEAD"}), head);
    // With --ignored the check also sees what the managed ignore rules hide, so a leftover runs/
    // folder or *.tmp file fails it too.
    EXPECT_EQ(git(root, {"status", "--porcelain", "--ignored", "--untracked-files=all"}), "");
    EXPECT_EQ(get(at("alpha/SKILL.md")), skill_md("alpha"));
  }
  // Keys under organization 7's prefix, the same number as kOrg.
  std::vector<std::string> keys() { return *api_->keys("plugins/7/skills/"); }

  static inline malvoss::testing::MotoServer* moto_ = nullptr;
  static inline malvoss::testing::FakeStorageApi* api_ = nullptr;
  static inline infra::mq::testing::NatsPeer* peer_ = nullptr;
  static inline infra::mq::NatsBus* bus_ = nullptr;

  std::unique_ptr<malvoss::testing::TempDir> tmp_;
  std::string root, view, head;
  Repository repo;
};

TEST_F(SkillSyncIntegration, CompletedRunPublishesCreatedAndUpdatedThenResets) {
  LogCapture logs;
  // Subscribed before the pass starts, because a plain NATS subscription gets no messages
  // published earlier.
  Received events(peer_->conn(), "org.7.skill.package.uploaded");
  const auto before = keys();
  // A new skill made in the view, with litter that stays out of the package.
  put(view + "/fresh/SKILL.md", skill_md("fresh", "A fresh skill."));
  put(view + "/fresh/ref/guide.md", "guide");
  for (auto junk : {"x.tmp", ".DS_Store", "__pycache__/m.pyc", ".cache/c", ".git/config", "ref/.DS_Store"})
    put(view + "/fresh/" + junk, "junk");
  // The import skips links, so this one stays in the view, while the real folder "fresh" is moved
  // into the root.
  ASSERT_EQ(::symlink(at("alpha").c_str(), (view + "/alpha").c_str()), 0);  // the view's link
  put(at("alpha/SKILL.md"), skill_md("alpha", "Better."));                    // edited through it
  put(at("keep/SKILL.md"), skill_md("keep", "local edit"));
  put(at("conn/SKILL.md"), skill_md("conn", "local edit"));
  // A deletion: it must bring no event, and the reset must bring the folder back.
  ASSERT_TRUE(platform::remove_all(at("gone")));

  auto p = processor();
  ASSERT_TRUE(p);
  auto s = p->process(bg, completed("run-1"));
  ASSERT_TRUE(s) << s.error().message();
  // Of five touched skills two are published: "keep" and "conn" are local-only and "gone" is a
  // deletion, which leaves "alpha" and "fresh".
  ASSERT_TRUE(events.wait_for(2));
  expect_baseline();
  EXPECT_FALSE(exists(at("fresh")));
  // The import moves the folder out of the view and the reset then removes it from the root, so it
  // is gone from both places.
  EXPECT_FALSE(exists(view + "/fresh"));
  EXPECT_EQ(get(at("gone/SKILL.md")), skill_md("gone"));

  auto got = events.got();
  ASSERT_EQ(got.size(), 2u);
  // Events are looked up by code, so the test doesn't depend on the order in which they arrive.
  std::map<std::string, std::string> by_code;
  for (const auto& [subject, body] : got) {
    EXPECT_EQ(subject, "org.7.skill.package.uploaded");
    auto code = std::string(boost::json::parse(body).as_object().at("skill_code").as_string());
    by_code[code] = body;
  }
  ASSERT_EQ(by_code.size(), 2u);
  // "alpha" has a SKILL.md in the baseline commit and so counts as updated; "fresh" has none there
  // and counts as created.
  for (const auto& [code, change] : std::map<std::string, std::string>{{"alpha", "updated"}, {"fresh", "created"}}) {
    auto ev = boost::json::parse(by_code[code]).as_object();
    const std::string digest(ev.at("sha256").as_string());
    const std::string key = "plugins/7/skills/" + digest + ".zip";
    auto zip = api_->object(key);
    ASSERT_TRUE(zip) << zip.error().message();
    EXPECT_EQ(platform::crypto::sha256_hex(*zip), digest);
    // The body is compared as a whole string, which also fixes the order of the fields and shows
    // that a project id of 0 is left out.
    const std::string want = "{\"event_id\":\"" + skill_event_id(kWorker, "run-1", code, digest) +
                             "\",\"worker_id\":9,\"run_id\":\"run-1\",\"actor_uin\":5,\"skill_code\":\"" + code +
                             "\",\"change_type\":\"" + change + "\",\"storage_uri\":\"s3://" + api_->bucket() + "/" +
                             key + "\",\"sha256\":\"" + digest + "\",\"file_size\":" + std::to_string(zip->size()) +
                             ",\"filename\":\"" + code + ".zip\",\"mime_type\":\"application/zip\"}";
    EXPECT_EQ(by_code[code], want);
    if (code == "fresh") {
      put(tmp_->path().string() + "/fresh.zip", *zip);
      const std::string listing = sh(tmp_->path().string(), {"unzip", "-Z1", "fresh.zip"});
      EXPECT_EQ(listing, "SKILL.md\nref/guide.md\n");
      const std::string l = sh(tmp_->path().string(), {"unzip", "-l", "fresh.zip"});
      EXPECT_LT(l.find("SKILL.md"), l.find("ref/guide.md"));
    }
  }
  EXPECT_EQ(keys().size(), before.size() + 2);
  // 42 is 10 characters of "skill_evt_" plus 32 hex digits for 16 bytes.
  EXPECT_EQ(skill_event_id(kWorker, "run-1", "fresh", "d").size(), 42u);
  EXPECT_TRUE(skill_event_id(kWorker, "run-1", "fresh", "d").starts_with("skill_evt_"));

  // The same content from another run: the same key, another event id, the project present.
  put(view + "/fresh/SKILL.md", skill_md("fresh", "A fresh skill."));
  put(view + "/fresh/ref/guide.md", "guide");
  auto again = completed("run-2");
  again.project_id = 3;
  ASSERT_TRUE(p->process(bg, again));
  ASSERT_TRUE(events.wait_for(3));
  // Index 2 is the third message, the only one of the second run, as the reset left "alpha"
  // unchanged.
  auto third = boost::json::parse(events.got()[2].second).as_object();
  auto first = boost::json::parse(by_code["fresh"]).as_object();
  // Equal digests show that packing the same files twice gives the same bytes, which is why the
  // object count below stays the same.
  EXPECT_EQ(third.at("sha256"), first.at("sha256"));
  EXPECT_EQ(third.at("storage_uri"), first.at("storage_uri"));
  EXPECT_NE(third.at("event_id"), first.at("event_id"));
  EXPECT_EQ(third.at("project_id").as_int64(), 3);
  EXPECT_EQ(keys().size(), before.size() + 2);
  // Warnings about a skill that could not be published start with this text, so none may appear
  // here.
  for (const auto& m : logs.messages()) EXPECT_FALSE(m.starts_with("publish Skill")) << m;
}

TEST_F(SkillSyncIntegration, FailedOrCancelledRunPublishesNothingAndResets) {
  Received events(peer_->conn(), "org.7.skill.package.uploaded");
  const auto before = keys();
  auto p = processor();
  ASSERT_TRUE(p);
  // The second round starts from what the first one's reset left, so an incomplete reset would
  // show there too.
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled);
    put(view + "/fresh/SKILL.md", skill_md("fresh"));
    put(at("alpha/SKILL.md"), skill_md("alpha", "Better."));
    put(at("alpha/new.md"), "new");
    ASSERT_TRUE(platform::remove_all(at("keep")));
    ASSERT_TRUE(platform::remove_all(at("gone")));
    // Git ignores runs/, so this file disappears only if the reset also cleans ignored paths.
    put(at("runs/r/x"), "x");
    auto rc = completed("run-f");
    rc.publish_changes = false;
    auto [ctx, cancel] = platform::with_cancel(bg);
    // Cancelled before the pass begins: process must return an error, yet the reset has to run to
    // its end all the same.
    if (cancelled) cancel();
    auto s = p->process(ctx, rc);
    EXPECT_EQ(bool(s), !cancelled);
    expect_baseline();
    EXPECT_TRUE(exists(at("keep/SKILL.md")));
    EXPECT_TRUE(exists(at("gone/SKILL.md")));
    EXPECT_FALSE(exists(at("fresh")));
  }
  EXPECT_EQ(keys(), before);
  EXPECT_TRUE(events.got().empty());
}

TEST_F(SkillSyncIntegration, RefusedSkillsAndForbiddenUploadWarnWhileOthersPublish) {
  LogCapture logs;
  Received events(peer_->conn(), "org.7.skill.package.uploaded");
  // Written straight into the root, not the view; as untracked folders they count as created
  // skills without an import.
  put(at("linked/SKILL.md"), skill_md("linked"));
  ASSERT_EQ(::symlink("/etc/hostname", at("linked/host").c_str()), 0);
  put(at("misnamed/SKILL.md"), skill_md("other"));
  // The front matter is valid but only blanks follow it, which counts as an empty body.
  put(at("nobody/SKILL.md"), "---\nname: nobody\n---\n  \n");
  put(at("huge/SKILL.md"), skill_md("huge"));
  {
    put(at("huge/blob.bin"), "");
    // A sparse file of exactly the limit, 67108864 bytes; SKILL.md beside it takes the sum over
    // the limit without the test writing 64 MiB.
    ASSERT_EQ(::truncate(at("huge/blob.bin").c_str(), static_cast<off_t>(kPackageSourceLimit)), 0);
  }
  put(at("denied/SKILL.md"), skill_md("denied"));
  put(at("okay/SKILL.md"), skill_md("okay"));

  // The object key contains the package digest, so the test builds the same package beforehand to
  // learn which key to redirect.
  auto denied = build_package(root, "denied");
  ASSERT_TRUE(denied);
  malvoss::testing::FakeHttpServer target;
  // The warning is expected to hold 4094 letters: that is what remains of the first 4096 bytes of
  // this body once the two leading blanks are trimmed.
  const std::string long_body = "  " + std::string(5000, 'n') + "  ";
  target.on("PUT /up", malvoss::testing::FakeReply::text(403, long_body));
  auto storage = std::make_shared<RedirectingStorage>(
      new_server_storage_client(api_->addr(), ""),
      std::map<std::string, std::string>{
          {"plugins/7/skills/" + platform::crypto::sha256_hex(*denied) + ".zip", target.url() + "/up"}});
  auto p = processor(storage);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->process(bg, completed("run-r")));
  ASSERT_TRUE(events.wait_for(1));
  ASSERT_EQ(events.got().size(), 1u);
  EXPECT_NE(events.got()[0].second.find("\"skill_code\":\"okay\""), std::string::npos);
  expect_baseline();
  for (auto c : {"linked", "misnamed", "nobody", "huge", "denied", "okay"}) EXPECT_FALSE(exists(at(c))) << c;

  // In order of skill code, since changes_locked collects the codes in a sorted set; the published
  // "okay" has no entry.
  const std::vector<std::string> want = {
      "publish Skill \"denied\" change: upload Skill package returned 403: " + std::string(4094, 'n'),
      "publish Skill \"huge\" change: collect Skill \"huge\" package: Skill \"huge\" package source exceeds 67108864 "
      "byte limit",
      "publish Skill \"linked\" change: collect Skill \"linked\" package: Skill \"linked\" contains link or special "
      "file \"host\"",
      "publish Skill \"misnamed\" change: Skill \"misnamed\" manifest name must match its directory",
      "publish Skill \"nobody\" change: Skill \"nobody\" document body is required",
  };
  std::vector<std::string> warned;
  for (const auto& m : logs.messages())
    if (m.starts_with("publish Skill")) warned.push_back(m);
  EXPECT_EQ(warned, want);
}

TEST_F(SkillSyncIntegration, InvalidCommittedManifestStopsBeforeUpload) {
  Received events(peer_->conn(), "org.7.skill.package.uploaded");
  const auto before = keys();
  put(at(".seed-manifest"), "alpha:" + kHex + ":1\nkeep:" + kHex + ":0\n");
  // With no codes given, only the manifest itself is committed.
  ASSERT_TRUE(repo.commit_installed(bg, {}));
  // That commit moved HEAD, so expect_baseline needs the new value.
  head = git(root, {"rev-parse", "HEAD"});
  // Two changes are waiting, so the empty bucket and bus below are due to the manifest, not to a
  // lack of work.
  put(at("alpha/SKILL.md"), skill_md("alpha", "Better."));
  put(at("conn/SKILL.md"), skill_md("conn", "local edit"));
  auto p = processor();
  ASSERT_TRUE(p);
  auto s = p->process(bg, completed("run-m"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "read committed Skill manifest before publication: committed Skill manifest is invalid: [line 2 has "
            "invalid revision]");
  // An error from the pass does not spare the reset.
  expect_baseline();
  EXPECT_EQ(keys(), before);
  EXPECT_TRUE(events.got().empty());
}

TEST_F(SkillSyncIntegration, BlankRunIdFailsWithoutTheLock) {
  auto p = processor();
  ASSERT_TRUE(p);
  // The test holds the lock while the pass runs on another thread. If process took the lock before
  // checking the run id, the wait below would time out.
  std::unique_lock held(repo.lock());
  auto fut = std::async(std::launch::async, [&] { return p->process(bg, RunContext{.run_id = "  "}); });
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto s = fut.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Skill post-run context is required");
  held.unlock();
  // A default-built repository has no root. create accepts the pointer, since it isn't null, and
  // process is what refuses it.
  const Repository missing;
  auto no_repo = Processor::create(kOrg, kWorker, api_->addr(), "", &missing, bus_);
  ASSERT_TRUE(no_repo);
  auto m = (*no_repo)->process(bg, completed("run-x"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "Skill post-run context is required");
}

TEST(SkillSyncProcessor, CreateChecksInOrder) {
  // open only resolves the path and finds its lock, so the folder need not exist.
  auto repo = *Repository::open("/tmp/x");
  // Needs only to be non-null: each row below makes create fail, so the pointer is never used.
  infra::mq::Publisher* pub = reinterpret_cast<infra::mq::Publisher*>(0x1);
  struct Case {
    std::uint64_t org, worker;
    const Repository* repo;
    infra::mq::Publisher* pub;
    std::string addr;
    std::string error;
  };
  // Where several inputs are missing, the row proves the order of the checks: the first lacks the
  // organization, repository, publisher and address, yet must report the organization. The last
  // has only a blank address, which counts as none.
  for (const auto& c : std::vector<Case>{
           {0, 1, nullptr, nullptr, "", "organization and worker are required for Skill synchronization"},
           {1, 0, &repo, pub, "a", "organization and worker are required for Skill synchronization"},
           {1, 1, nullptr, nullptr, "", "Skill repository is required"},
           {1, 1, &repo, nullptr, "", "Skill event publisher is required"},
           {1, 1, &repo, pub, "  ", "server address is required for Skill synchronization"},
       }) {
    auto p = Processor::create(c.org, c.worker, c.addr, "", c.repo, c.pub);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.error);
  }
}

}  // namespace
}  // namespace malvoss::worker::skillsync
