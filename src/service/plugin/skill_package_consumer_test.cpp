/*
 * Runs the Skill package consumer against real peers: moto as the object store, a NATS server as
 * the bus and PostgreSQL as the database. The fixture starts both servers once for the suite and
 * builds two organisations for each test, so every foreign actor, key or project has a real
 * counterpart. put_package uploads bytes and returns a matching event, which a test then spoils in
 * one place or sends unchanged. Two tests call the processing function directly and compare row
 * counts; the last goes through the bus and checks how messages are settled.
 */
#include "service/plugin/skill_package_consumer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "infra/db/file_upload_dao.hpp"
#include "infra/db/project_dao.hpp"
#include "infra/filestore/filestore.hpp"
#include "infra/mq/nats_test_support.hpp"
#include "messaging/subjects.hpp"
#include "platform/base/context.hpp"
#include "service/plugin/test_support.hpp"
#include "testing/moto_server.hpp"
#include "testing/storage_api/moto_objects.hpp"

namespace malvoss::service::plugin {
namespace {

namespace sql = platform::sql;
namespace db = infra::db;
namespace filestore = infra::filestore;
using messaging::SkillPackageUploadedEvent;
using test::Member;
using test::skill_md;

// Used both for the bucket moto creates and for the storage section in SetUp; the event URIs must
// name the same bucket.
constexpr std::string_view kBucket = "skill-packages";

// The worker side against moto and nats-server, the server side on PostgreSQL.
class SkillPackageConsumerIntegration : public test::PluginDbTest {
 protected:
  // The servers are started once and shared by all tests of the suite, so tests must not rely on
  // an empty bucket. Fresh object keys keep them apart.
  static void SetUpTestSuite() {
    auto m = malvoss::testing::MotoServer::start();
    ASSERT_TRUE(m) << m.error().message();
    moto_ = new malvoss::testing::MotoServer(std::move(*m));
    auto objects = malvoss::testing::MotoObjects::start(moto_->endpoint(), std::string(kBucket));
    ASSERT_TRUE(objects) << objects.error().message();
    // release() gives up ownership, so TearDownTestSuite has to delete the object.
    objects_ = objects->release();
    peer_ = new infra::mq::testing::NatsPeer;
    ASSERT_NO_FATAL_FAILURE(peer_->start());
  }
  // Deletes in reverse order of creation. If the set-up stopped early, the remaining pointers are
  // still null and deleting them does nothing.
  static void TearDownTestSuite() {
    delete peer_;
    delete objects_;
    delete moto_;
  }

  void SetUp() override {
    // Has to come first: the helpers below need the database that the base class prepares.
    PluginDbTest::SetUp();
    config::StorageConfig section;
    section.driver = "minio";
    section.endpoint = moto_->endpoint();
    section.access_key = "testing";
    section.secret_key = "testing";
    section.region = "us-east-1";
    section.bucket = std::string(kBucket);
    // Must happen before any package is processed, since the consumer reads objects through
    // filestore and asks it for the default storage and bucket.
    auto st = filestore::init(&section);
    ASSERT_TRUE(st) << st.error().message();
    org_ = make_org("acme");
    other_org_ = make_org("other");
    alice_ = add_member(org_, "alice");
    // A genuine member, but of the other organisation: the membership check must refuse him by
    // organisation and not because he is unknown.
    outsider_ = add_member(other_org_, "otto");
    project_ = make_project(org_, "p1");
    foreign_project_ = make_project(other_org_, "p2");
  }

  std::uint64_t make_project(std::uint64_t org, const std::string& name) {
    types::Project p;
    p.public_id = "prj_" + name;
    p.org_id = org;
    p.owner_id = 1;
    p.name = name;
    auto st = db::create_project(ctx_, db_, p);
    EXPECT_TRUE(st) << st.error().message();
    return p.id;
  }

  // The package a worker uploads (already standard) and the event announcing it.
  SkillPackageUploadedEvent put_package(const std::string& bytes, const std::string& code = "pdf",
                                        std::string key = "") {
    // The default key lies under the organisation's own prefix and contains a new UUID, so two
    // packages in one test do not share a storage URI.
    if (key.empty()) key = "plugins/" + std::to_string(org_) + "/skills/" + platform::crypto::uuid_v4() + ".zip";
    auto st = objects_->put(key, bytes);
    EXPECT_TRUE(st) << st.error().message();
    SkillPackageUploadedEvent e;
    e.event_id = "evt-" + platform::crypto::uuid_v4();
    e.worker_id = 3;
    e.run_id = "run-1";
    e.project_id = project_;
    e.actor_uin = alice_.uin;
    e.skill_code = code;
    e.change_type = "created";
    e.storage_uri = "s3://" + std::string(kBucket) + "/" + key;
    // Digest and size are taken from the bytes as given, so even a package that is not standard
    // passes the first digest comparison.
    e.sha256 = platform::crypto::sha256_hex(bytes);
    e.file_size = static_cast<std::int64_t>(bytes.size());
    e.filename = code + ".zip";
    e.mime_type = "application/zip";
    return e;
  }

  // Generated by the same function the server uses, so preparing it again should give identical
  // bytes. Another `extra` changes notes.txt and with it the digest, which makes a new revision.
  std::string standard(const std::string& name, const std::string& extra = "x") {
    return skill::cache::generate_skill_zip(skill_md(name), {{"notes.txt", extra}}).value();
  }

  // Skips the bus and passes org_ as the organisation, the value the handler would take from the
  // subject.
  Status process(const SkillPackageUploadedEvent& e) {
    return process_skill_package_uploaded(ctx_, db_, org_, e, clock_);
  }

  struct Counts {
    std::int64_t uploads, revisions, bindings;
    bool operator==(const Counts&) const = default;
  };
  // Uploads are filtered by purpose, revisions and bindings counted over the whole table. The
  // tests compare absolute numbers, so other fixture code must not create such rows.
  Counts counts() {
    return {*sql::count<types::FileUpload>(ctx_, db_, sql::where("purpose = ?", {"skill_package"})),
            *sql::count<types::PluginRevision>(ctx_, db_), *sql::count<types::ProjectPluginBinding>(ctx_, db_)};
  }

  static inline malvoss::testing::MotoServer* moto_ = nullptr;
  static inline malvoss::testing::MotoObjects* objects_ = nullptr;
  static inline infra::mq::testing::NatsPeer* peer_ = nullptr;
  std::uint64_t org_ = 0, other_org_ = 0, project_ = 0, foreign_project_ = 0;
  Member alice_, outsider_;
};

TEST_P(SkillPackageConsumerIntegration, StandardPackageBecomesABoundRevisionOnce) {
  auto e = put_package(standard("pdf"));
  // An upper-case digest must be accepted; the upload record is checked below to hold it in lower
  // case.
  e.sha256 = platform::to_upper(e.sha256);
  ASSERT_TRUE(process(e));
  auto plugin = db::get_organization_plugin_by_identity(ctx_, db_, org_, "skill", "pdf");
  ASSERT_TRUE(plugin && *plugin);
  EXPECT_EQ((*plugin)->current_revision, 1);
  auto rev = db::get_current_plugin_revision(ctx_, db_, &**plugin);
  ASSERT_TRUE(rev && *rev);
  EXPECT_EQ((*rev)->published_by_type, "worker");
  EXPECT_EQ((*rev)->published_by_id, alice_.uin);
  // The event's actor, not the worker, becomes the owner of the new plugin.
  EXPECT_EQ(roles_of(**plugin)[alice_.uin], "owner");
  auto bound = db::is_plugin_bound_to_project(ctx_, db_, project_, (*plugin)->id);
  ASSERT_TRUE(bound);
  EXPECT_TRUE(*bound);
  auto upload = sql::first<types::FileUpload>(ctx_, db_, sql::where("purpose = ?", {"skill_package"}));
  ASSERT_TRUE(upload && *upload);
  EXPECT_EQ((*upload)->sha256, platform::to_lower(e.sha256));
  EXPECT_EQ((*upload)->owner_id, alice_.uin);
  EXPECT_EQ((*upload)->org_id, org_);
  const Counts once = counts();
  // One upload, one revision, one binding; kept as the baseline for the second delivery.
  EXPECT_EQ(once, (Counts{1, 1, 1}));

  // Delivered again: the upload record, the revision and the binding are found, not made.
  ASSERT_TRUE(process(e));
  EXPECT_EQ(counts(), once);

  // A binding a user removed comes back enabled with the next package of the Skill.
  ASSERT_TRUE(db::remove_project_plugin_binding(ctx_, db_, project_, (*plugin)->id));
  ASSERT_TRUE(process(put_package(standard("pdf", "y"))));
  bound = db::is_plugin_bound_to_project(ctx_, db_, project_, (*plugin)->id);
  ASSERT_TRUE(bound);
  EXPECT_TRUE(*bound);
  // The second package carries "y" instead of "x" in notes.txt, so it counts as new content and
  // raises the revision from 1 to 2.
  EXPECT_EQ(reload(**plugin).current_revision, 2);
}

TEST_P(SkillPackageConsumerIntegration, BadEventsAreTerminatedAndLeaveNothing) {
  const std::string good = standard("pdf");
  // Holds a valid document and announces its own correct digest, yet differs from the zip the
  // server generates. Only the second digest comparison can catch it.
  const std::string loose = test::stored_zip({{"SKILL.md", skill_md("pdf")}});
  struct Case {
    std::string name;
    // A function and not a value, so the upload happens inside the loop, under the trace that
    // names the case.
    std::function<SkillPackageUploadedEvent()> event;
    std::string message;
  };
  // Each case departs from a good event in one respect, so the expected message shows which check
  // refused it.
  const std::vector<Case> cases = {
      {"deletion", [&] { auto e = put_package(good); e.change_type = "deleted"; return e; },
       "unsupported Skill change type \"deleted\""},
      {"bad code", [&] { auto e = put_package(good); e.skill_code = "runs"; return e; },
       "invalid organization Skill code \"runs\""},
      {"no actor", [&] { auto e = put_package(good); e.actor_uin = 0; return e; }, "actor_uin is required"},
      {"foreign actor", [&] { auto e = put_package(good); e.actor_uin = outsider_.uin; return e; },
       "actor_uin is not a member of the organization"},
      {"foreign key",
       [&] { return put_package(good, "pdf", "plugins/" + std::to_string(other_org_) + "/skills/a.zip"); },
       "storage_uri is outside the organization"},
      {"climbing key",
       [&] {
         auto e = put_package(good);
         // Starts with the right prefix and leaves it through "..". No object is stored under this
         // key; the prefix check comes before any read.
         e.storage_uri = "s3://" + std::string(kBucket) + "/plugins/" + std::to_string(org_) + "/../" +
                         std::to_string(other_org_) + "/b.zip";
         return e;
       },
       "storage_uri is outside the organization"},
      {"wrong size", [&] { auto e = put_package(good); e.file_size += 1; return e; },
       "Skill package size does not match event"},
      {"wrong digest", [&] { auto e = put_package(good); e.sha256 = std::string(64, 'a'); return e; },
       "Skill package SHA-256 does not match event"},
      {"not standard", [&] { return put_package(loose); }, "standard Skill package SHA-256 does not match event"},
      {"other name", [&] { return put_package(good, "docx"); }, "Skill manifest name does not match event code"},
      {"foreign project", [&] { auto e = put_package(good); e.project_id = foreign_project_; return e; },
       "project does not belong to organization"},
      {"too big",
       [&] {
         auto e = put_package(std::string(static_cast<std::size_t>(kMaxWorkerSkillPackageBytes) + 1, 'z'));
         // The object has 67,108,865 bytes, but the event claims the permitted 67,108,864. Field
         // validation therefore passes, and the limit inside read_package has to stop it.
         e.file_size = kMaxWorkerSkillPackageBytes;
         return e;
       },
       "Skill package exceeds size limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = process(c.event());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    // The marker matters as much as the text: without it the handler would retry the event instead
    // of terminating it.
    EXPECT_TRUE(is_permanent_skill_package_error(st.error()));
    // Most telling for the foreign project: upload and revision are already written when the
    // project check fails, so zeros show that the transaction was rolled back.
    EXPECT_EQ(counts(), (Counts{0, 0, 0}));
  }
  // A 64 MiB file size itself is within the limit.
  auto e = put_package(good);
  // Only the field check runs here, so the small stored package does not have to match the claimed
  // size.
  e.file_size = kMaxWorkerSkillPackageBytes;
  EXPECT_TRUE(validate_skill_package_event(e));
  e.file_size += 1;
  EXPECT_EQ(validate_skill_package_event(e).error().message(), "invalid Skill package file_size");

  // Without a database the event is retried, not dropped.
  auto no_db = process_skill_package_uploaded(ctx_, sql::Db(), org_, put_package(good), clock_);
  ASSERT_FALSE(no_db);
  EXPECT_EQ(no_db.error().message(), "database is required");
  EXPECT_FALSE(is_permanent_skill_package_error(no_db.error()));
}

// Over the bus: a bad subject and a broken body are terminated, a database failure is handed
// back and succeeds on the delivery after the delay, a good event is acknowledged.
TEST_P(SkillPackageConsumerIntegration, SettlesMessagesOnTheBus) {
  auto bus = peer_->bus();
  ASSERT_TRUE(bus);
  // Cancelling this context is what ends the subscription and lets the consumer thread be joined.
  auto [ctx, cancel] = platform::with_cancel(ctx_);
  SkillPackageConsumerOptions options;
  // Short, so that the redelivery arrives well within the guard below; the default would be five
  // seconds.
  options.retry_delay = std::chrono::milliseconds(50);
  options.clock = &clock_;
  // Guards `outcomes`, which the bus callback fills while the test thread polls it.
  std::mutex mu;
  std::vector<std::pair<std::string, SkillPackageOutcome>> outcomes;
  std::atomic<int> first_deliveries{0};
  // The subscription call holds its thread until the context ends, so it needs one of its own. The
  // context is copied into the lambda.
  std::thread consumer([&, ctx = ctx] {
    (void)bus->subscribe_manual_durable(ctx, messaging::kAllSkillPackageSubjects, kSkillPackageConsumerName,
                                        [&](const infra::mq::BusMessage& msg) {
                                          // The first delivery of each message finds the database away.
                                          const bool down = msg.data.find("evt-retry") != std::string::npos &&
                                                            first_deliveries.fetch_add(1) == 0;
                                          // A default-constructed handle is not open, so
                                          // processing fails with "database is required", an
                                          // unmarked error that leads to Retried.
                                          auto o = handle_skill_package_uploaded_message(
                                              ctx, down ? sql::Db() : db_, msg, options);
                                          std::lock_guard lk(mu);
                                          outcomes.emplace_back(msg.subject, o);
                                        });
  });
  // A fatal assertion leaves only this lambda; the test itself goes on and then fails on the
  // outcomes.
  auto publish = [&](const std::string& subject, const std::string& data) {
    jsErrCode jerr{};
    ASSERT_EQ(js_Publish(nullptr, peer_->js(), subject.c_str(), data.data(), static_cast<int>(data.size()), nullptr,
                         &jerr),
              NATS_OK);
  };
  auto e = put_package(standard("pdf"));
  // The callback searches the raw message for this text to pick the one whose first delivery
  // fails.
  e.event_id = "evt-retry";
  // "x" is no organisation id, so the subject alone ends this message before its body is decoded.
  publish("org.x.skill.package.uploaded", "{}");
  publish(*messaging::skill_package_uploaded_subject(org_), "{not json");
  publish(*messaging::skill_package_uploaded_subject(org_), *json::encode(e));
  // Until the fourth settlement (a failure guard, not a wait for an interval).
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lk(mu);
      // Three messages give four settlements, because the retried one is settled twice. The loop
      // gives up after about 2000 × 5 ms, or 10 seconds.
      if (outcomes.size() >= 4) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Asks on the server's side, before the subscription is cancelled, whether the acknowledgement
  // has arrived.
  EXPECT_EQ(peer_->settled("SKILL_PACKAGE_STREAM", std::string(kSkillPackageConsumerName), true), "acked");
  cancel();
  // After the join no callback can write any more, so `outcomes` is read below without the lock.
  consumer.join();
  std::vector<SkillPackageOutcome> got;
  for (const auto& [s, o] : outcomes) got.push_back(o);
  // The order is fixed too: both broken messages go first, then the good event is handed back and
  // acknowledged on its second delivery.
  EXPECT_THAT(got, ::testing::ElementsAre(SkillPackageOutcome::Terminated, SkillPackageOutcome::Terminated,
                                          SkillPackageOutcome::Retried, SkillPackageOutcome::Acked));
  // The failed first delivery stopped at the database check and wrote nothing, so exactly one of
  // each row exists.
  EXPECT_EQ(counts(), (Counts{1, 1, 1}));
}

INSTANTIATE_TEST_SUITE_P(Postgres, SkillPackageConsumerIntegration, ::testing::Values(platform::sql::Dialect::postgres),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::plugin
