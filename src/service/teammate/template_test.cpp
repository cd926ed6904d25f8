/*
 * Checks the seeding of the built-in templates and the template service, with each test run on
 * both PostgreSQL and SQLite. The two fixtures follow the same order: open a migrated database,
 * install a file store, then seed, because seeding stores the avatars through the store installed
 * last. The seeding tests repeat the run on changed data to see which values are overwritten and
 * which survive. The service tests read a seeded catalogue plus one inactive template.
 */
#include "service/teammate/template.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "infra/db/ai_teammate_template_dao.hpp"
#include "infra/db/file_upload_dao.hpp"
#include "infra/filestore/filestore.hpp"
#include "platform/fs/files.hpp"
#include "service/teammate/test_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/moto_server.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::service::teammate {
namespace {

namespace db = infra::db;
namespace sql = platform::sql;
using test::err_text;

// In catalogue order: the seeding test walks this list and expects sort_order to rise by 10 per
// entry. Each code is also the base name of its avatar file.
const std::vector<std::string> kCodes = {"bid-strategist",          "contract-review-expert", "data-analysis-expert",
                                         "document-generation-expert", "ai-ppt-expert",       "recruiting-expert",
                                         "stock-investment-expert"};

// One server instance serves every test that asks for it, so tests have to keep their data apart
// by bucket.
testing::MotoServer& moto() { return testing::MotoServer::shared(); }

// GET of a public URL: status and body.
std::pair<long, std::string> http_get(const std::string& url) {
  // The deleter frees the handle on every way out of the function.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  // The unary plus turns the lambda into a plain function pointer. curl_easy_setopt takes variadic
  // arguments, so no conversion from a closure object would happen by itself.
  curl_easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
        static_cast<std::string*>(out)->append(p, s * n);
        // libcurl aborts the transfer when the callback reports any other number than the bytes it
        // was handed.
        return s * n;
      });
  // Must be a long, since libcurl writes the response code through a long pointer. It stays 0 when
  // the transfer fails, which no check for 200 can mistake for success.
  long status = 0;
  if (curl_easy_perform(curl.get()) == CURLE_OK) curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return {status, body};
}

// Opens only the database in SetUp. Each test picks its storage with init_local() or init_moto()
// before it seeds.
class TemplateSeedTest : public test::TeammateTest {
 protected:
  // seed() passes a blank folder, which falls back to the environment variable, so a value left in
  // the environment would replace the built-in images.
  void SetUp() override {
    ::unsetenv(std::string(kTemplateAvatarDirEnv).c_str());
    open();
  }
  // The environment belongs to the whole process: a folder set by one test would otherwise leak
  // into the next.
  void TearDown() override { ::unsetenv(std::string(kTemplateAvatarDirEnv).c_str()); }

  // The folder is held in the fixture so that it outlives this call and the store keeps its files
  // for the whole test. A failed ASSERT leaves only this helper, not the calling test.
  void init_local() {
    auto dir = testing::TempDir::create("teammate_store");
    ASSERT_TRUE(dir) << dir.error().message();
    store_.emplace(std::move(*dir));
    config::StorageConfig section;
    section.driver = "local";
    section.local_dir = (store_->path() / "store").string();
    auto st = infra::filestore::init(&section);
    ASSERT_TRUE(st) << st.error().message();
  }
  // The bucket carries the dialect's name because both dialect runs use the same server. The
  // public URL expected in the S3 test is built from the same name.
  void init_moto() {
    const std::string bucket = std::string("avatars-") + sql::dialect_name(GetParam());
    ASSERT_TRUE(moto().create_bucket(bucket));
    config::StorageConfig section;
    section.driver = "minio";
    section.endpoint = moto().endpoint();
    section.access_key = "testing";
    section.secret_key = "testing";
    section.region = "us-east-1";
    section.bucket = bucket;
    auto st = infra::filestore::init(&section);
    ASSERT_TRUE(st) << st.error().message();
  }

  // Two layers are checked: the query may fail, and a query that succeeds may find no row. In both
  // cases the test is marked failed and an empty record comes back, so callers never dereference
  // nothing.
  types::AITeammateTemplate stored(const std::string& code) {
    auto t = db::get_ai_teammate_template_by_code(ctx_, db_, code);
    EXPECT_TRUE(t && *t) << code;
    return t && *t ? **t : types::AITeammateTemplate{};
  }
  // Returns -1 when the query fails, which no real count can equal. The error text is evaluated
  // only on failure, as gtest skips the streamed part otherwise.
  std::int64_t uploads() {
    auto n = sql::count<types::FileUpload>(ctx_, db_);
    EXPECT_TRUE(n) << n.error().message();
    return n.value_or(-1);
  }
  void seed() {
    auto st = seed_ai_teammate_templates(ctx_, db_, "");
    ASSERT_TRUE(st) << st.error().message();
  }

  // The whole restart story on the configured storage.
  void seed_twice_and_recover() {
    seed();
    // The expected order runs 10 for bid-strategist, 20 for contract-review-expert and so on up to
    // 70 for stock-investment-expert.
    std::int64_t order = 10;
    for (const auto& code : kCodes) {
      const auto t = stored(code);
      EXPECT_EQ(t.sort_order, order) << code;
      order += 10;
      // Stops here on any other value, since the lookup below takes the avatar as the public id of
      // a file record.
      ASSERT_TRUE(t.avatar.starts_with("file_")) << code << ": " << t.avatar;
      auto file = db::get_system_file_upload_by_public_id(ctx_, db_, t.avatar);
      ASSERT_TRUE(file && *file) << code;
      EXPECT_EQ((*file)->owner_scope, "system");
      EXPECT_EQ((*file)->purpose, "avatar");
      EXPECT_EQ((*file)->mime_type, "image/png");
      EXPECT_EQ((*file)->filename, code + ".png");
    }
    // Later checks compare against this baseline, so they measure what each further run adds and
    // not the absolute number of rows.
    const std::int64_t first_uploads = uploads();

    // Counts, avatars and an operator's rename before the next start.
    const auto bid = stored("bid-strategist");
    ASSERT_TRUE(db::increment_ai_teammate_template_use_count(ctx_, db_, bid.id));
    ASSERT_TRUE(db::increment_ai_teammate_template_recommend_count(ctx_, db_, bid.id));
    // The name belongs to the catalogue, so the next run has to write the built-in one back,
    // unlike the counts raised above.
    ASSERT_TRUE(sql::update<types::AITeammateTemplate>(ctx_, db_, sql::where("id = ?", {bid.id}),
                                                       {sql::set("name", "renamed")}));
    auto ppt = stored("ai-ppt-expert");
    // A plain URL is not a "file_" reference, so seeding has to leave it alone even though no file
    // record stands behind it.
    ASSERT_TRUE(db::update_ai_teammate_template_avatar_by_code(ctx_, db_, ppt.code, "https://cdn.example/ppt.png"));

    seed();
    // The second run uploads nothing: six avatars are still healthy and the seventh is the foreign
    // URL.
    EXPECT_EQ(uploads(), first_uploads);
    auto again = stored("bid-strategist");
    EXPECT_EQ(again.id, bid.id);
    EXPECT_EQ(again.name, "投标策略师");
    EXPECT_EQ(again.avatar, bid.avatar);
    EXPECT_EQ(again.use_count, 1);
    EXPECT_EQ(again.recommend_count, 1);
    EXPECT_EQ(stored("ai-ppt-expert").avatar, "https://cdn.example/ppt.png");

    // The object of one avatar is lost: the next start stores it again under a new id.
    auto data = stored("data-analysis-expert");
    auto file = db::get_system_file_upload_by_public_id(ctx_, db_, data.avatar);
    ASSERT_TRUE(file && *file);
    auto where = infra::filestore::parse_storage_uri((*file)->storage_uri);
    ASSERT_TRUE(where) << where.error().message();
    // Only the stored object goes; its file record stays. The next run can notice the loss only by
    // asking the store, not by finding the record.
    ASSERT_TRUE(infra::filestore::default_storage()->delete_object(ctx_, where->bucket, where->key));
    seed();
    // Exactly one more: the lost avatar is uploaded, the healthy ones are not.
    EXPECT_EQ(uploads(), first_uploads + 1);
    const auto restored = stored("data-analysis-expert");
    EXPECT_TRUE(restored.avatar.starts_with("file_"));
    EXPECT_NE(restored.avatar, data.avatar);
    EXPECT_EQ(stored("ai-ppt-expert").avatar, "https://cdn.example/ppt.png");
  }

  std::optional<testing::TempDir> store_;
};

TEST_P(TemplateSeedTest, LocalStorageSeedsKeepsAndRecoversAvatars) {
  init_local();
  seed_twice_and_recover();
}

TEST_P(TemplateSeedTest, S3StorageSeedsKeepsAndRecoversAvatars) {
  init_moto();
  seed_twice_and_recover();
  // The avatar has a public URL and is the built-in picture (read through a signed URL: the
  // test bucket is private).
  auto file = db::get_system_file_upload_by_public_id(ctx_, db_, stored("bid-strategist").avatar);
  ASSERT_TRUE(file && *file);
  auto url = infra::filestore::resolve_public_url(ctx_, (*file)->storage_uri);
  ASSERT_TRUE(url) << url.error().message();
  // The address is the endpoint, then the bucket, then the object key, which ends in the
  // template's code.
  EXPECT_EQ(*url, moto().endpoint() + "/avatars-" + sql::dialect_name(GetParam()) +
                      "/avatar/ai-teammate-template/bid-strategist.png");
  auto signed_url = infra::filestore::presign_download_for_file_upload(ctx_, **file, std::chrono::minutes(5));
  ASSERT_TRUE(signed_url) << signed_url.error().message();
  const auto [status, body] = http_get(*signed_url);
  EXPECT_EQ(status, 200);
  // 33 bytes are the 8-byte PNG signature plus the 25-byte IHDR chunk. The check has to stop the
  // test, because substr(16, 10) throws on a body shorter than 16 bytes. Width and height start at
  // offset 16, each as four big-endian bytes: 0x0258 is 600. The expected string is given its
  // length of 10, as it would otherwise end at its first zero byte.
  ASSERT_GT(body.size(), 33u);
  EXPECT_EQ(body.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // IHDR: 600 x 600, 8 bits, RGBA.
  EXPECT_EQ(body.substr(16, 10), std::string("\0\0\x02\x58\0\0\x02\x58\x08\x06", 10));
}

// The folder comes from the environment with spaces around it, while the path expected in the log
// has none, so the value must be trimmed before use.
TEST_P(TemplateSeedTest, AvatarFolderWithoutOneImage) {
  init_local();
  auto dir = testing::TempDir::create("teammate_avatars");
  ASSERT_TRUE(dir) << dir.error().message();
  for (const auto& code : kCodes) {
    if (code == "recruiting-expert") continue;
    // The code after the signature makes each file's content unique, so the read at the end shows
    // which image was stored. The temporary stream is closed at the end of the statement, before
    // seeding reads the file.
    std::ofstream(dir->path() / (code + ".png"), std::ios::binary) << "\x89PNG\r\n\x1a\n" << code;
  }
  ::setenv(std::string(kTemplateAvatarDirEnv).c_str(), ("  " + dir->path().string() + " ").c_str(), 1);
  // Has to exist before the run whose log lines it collects.
  testing::CapturedLogs logs;
  seed();
  // A missing image does not stop the run: the template is written, with an empty avatar.
  EXPECT_EQ(stored("recruiting-expert").avatar, "");
  EXPECT_NE(logs.text().find("AI teammate template avatar missing, skip upload: " +
                             (dir->path() / "recruiting-expert.png").string()),
            std::string::npos)
      << logs.text();
  // The others come from the folder, not from the built-in set.
  auto file = db::get_system_file_upload_by_public_id(ctx_, db_, stored("ai-ppt-expert").avatar);
  ASSERT_TRUE(file && *file);
  auto opened = infra::filestore::open_file_upload(ctx_, **file);
  ASSERT_TRUE(opened) << opened.error().message();
  // Larger than the content, which is 8 signature bytes plus the 13 of "ai-ppt-expert", 21 in all.
  // The resize below cuts the rest off.
  std::string body(64, '\0');
  auto n = (*opened)->read(body);
  ASSERT_TRUE(n) << n.error().message();
  body.resize(*n);
  (*opened)->close();
  EXPECT_EQ(body, std::string("\x89PNG\r\n\x1a\n") + "ai-ppt-expert");
}

TEST_P(TemplateSeedTest, SeedFailures) {
  init_local();
  EXPECT_EQ(err_text(seed_ai_teammate_templates(ctx_, sql::Db(), "")), "database is required");
  // A folder entry that is not a readable file: the read error names its path.
  auto dir = testing::TempDir::create("teammate_avatars_bad");
  ASSERT_TRUE(dir);
  // A directory under the image's name exists, so it does not count as missing, yet it cannot be
  // read as a file. That separates the error that ends the run from the absence that is only
  // logged.
  std::filesystem::create_directory(dir->path() / "bid-strategist.png");
  auto st = seed_ai_teammate_templates(ctx_, db_, dir->path().string());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("read ai teammate template avatar " +
                                               (dir->path() / "bid-strategist.png").string() + ": "))
      << st.error().message();
}

// ---- The template service ----

class TemplateServiceTest : public test::TeammateTest {
 protected:
  // The store has to be in place before seeding, which writes the avatars into it, and the service
  // is built last on the filled database.
  void SetUp() override {
    open();
    auto dir = testing::TempDir::create("teammate_store");
    ASSERT_TRUE(dir);
    store_.emplace(std::move(*dir));
    config::StorageConfig section;
    section.driver = "local";
    section.local_dir = (store_->path() / "store").string();
    ASSERT_TRUE(infra::filestore::init(&section));
    ASSERT_TRUE(seed_ai_teammate_templates(ctx_, db_, ""));
    // One inactive template of another code.
    types::AITeammateTemplate extra;
    extra.code = "retired";
    extra.name = "Retired";
    extra.category = "office";
    extra.system_prompt = "x";
    // Shares its category with two active templates, so the listing by "office" must give 2 and
    // not 3 as long as no status is asked for.
    extra.status = "inactive";
    ASSERT_TRUE(db::upsert_ai_teammate_template(ctx_, db_, extra));
    svc_ = new_ai_teammate_template_service(db_);
  }
  std::optional<testing::TempDir> store_;
  std::shared_ptr<const AITeammateTemplateService> svc_;
};

// A limit of 500 is answered with 10, so an excessive limit falls back to that value. With offset
// 1 and limit 2 the page starts at the second template, while the total stays 7.
TEST_P(TemplateServiceTest, Listing) {
  struct Case {
    std::string name;
    ListAITeammateTemplateRequest req;
    std::string first;
    // The total counts all matches before paging, limit is the value after normalising, and items
    // is the size of the returned page.
    std::int64_t total, limit, items;
  } cases[] = {
      {"default: active only", {}, "bid-strategist", 7, 10, 7},
      {"limit 500", [] { ListAITeammateTemplateRequest r; r.limit = 500; return r; }(), "bid-strategist", 7, 10, 7},
      {"limit 2", [] { ListAITeammateTemplateRequest r; r.limit = 2; r.offset = 1; return r; }(),
       "contract-review-expert", 7, 2, 2},
      {"status inactive", [] { ListAITeammateTemplateRequest r; r.status = "inactive"; return r; }(), "retired", 1, 10,
       1},
      {"category office", [] { ListAITeammateTemplateRequest r; r.category = "office"; return r; }(),
       "document-generation-expert", 2, 10, 2},
      {"keyword in the prompt", [] { ListAITeammateTemplateRequest r; r.keyword = "律师"; return r; }(),
       "contract-review-expert", 1, 10, 1},
  };
  // Not const, because the service rewrites the paging fields of the request it is given.
  for (auto& c : cases) {
    auto got = svc_->list_ai_teammate_templates(ctx_, c.req);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->total, c.total) << c.name;
    EXPECT_EQ(got->limit, c.limit) << c.name;
    // Has to stop the test on a mismatch: front() below is undefined on an empty list.
    ASSERT_EQ(static_cast<std::int64_t>(got->items.size()), c.items) << c.name;
    EXPECT_EQ(got->items.front().code, c.first) << c.name;
  }
}

// An id of 0 counts as not given, so the code decides; 0 with an empty code is the same as naming
// neither. Lookup by code also finds inactive templates, which the default listing hides.
TEST_P(TemplateServiceTest, FindingAndCounting) {
  auto bid = svc_->get_ai_teammate_template(ctx_, {std::nullopt, std::string("bid-strategist")});
  ASSERT_TRUE(bid) << bid.error().message();
  auto hr = svc_->get_ai_teammate_template(ctx_, {std::nullopt, std::string("recruiting-expert")});
  ASSERT_TRUE(hr);
  struct Case {
    std::string name;
    GetAITeammateTemplateRequest req;
    // Holds the expected code on success or the expected error text on failure, so one comparison
    // covers both.
    std::string want;
  } cases[] = {
      {"id wins over code", {hr->id, std::string("bid-strategist")}, "recruiting-expert"},
      {"id 0 uses the code", {0, std::string("bid-strategist")}, "bid-strategist"},
      {"inactive found", {std::nullopt, std::string("retired")}, "retired"},
      {"neither", {0, std::string()}, "id or code is required"},
      {"unknown code", {std::nullopt, std::string("nope")}, "ai teammate template not found"},
      {"unknown id", {999999, std::nullopt}, "ai teammate template not found"},
  };
  for (const auto& c : cases) {
    auto got = svc_->get_ai_teammate_template(ctx_, c.req);
    EXPECT_EQ(got ? got->code : got.error().message(), c.want) << c.name;
  }

  // Concurrent increases both land; each answer is its own read plus one.
  std::vector<platform::Result<AITeammateTemplate>> answers(2, platform::fail("unset"));
  // Each thread writes its own element of a vector that is not resized, so no lock is needed. The
  // elements start as failures, which would expose a thread that stored no answer.
  std::thread a([&] { answers[0] = svc_->increment_ai_teammate_template_use_count(ctx_, {bid->id, std::nullopt}); });
  std::thread b([&] { answers[1] = svc_->increment_ai_teammate_template_use_count(ctx_, {bid->id, std::nullopt}); });
  a.join();
  b.join();
  for (const auto& r : answers) {
    ASSERT_TRUE(r) << r.error().message();
    // Both calls may read 0 before either increase and both answer 1, or the later one may answer
    // 2. Only a lower bound holds for each answer.
    EXPECT_GE(r->use_count, 1);
  }
  auto rec = svc_->increment_ai_teammate_template_recommend_count(ctx_, {std::nullopt, std::string("bid-strategist")});
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->recommend_count, 1);
  auto after = svc_->get_ai_teammate_template(ctx_, {bid->id, std::nullopt});
  ASSERT_TRUE(after);
  // Had each call written back its own read plus one, two overlapping calls could leave 1 here.
  EXPECT_EQ(after->use_count, 2);
  EXPECT_EQ(after->recommend_count, 1);
  EXPECT_EQ(err_text(svc_->increment_ai_teammate_template_use_count(ctx_, {})), "id or code is required");
}

INSTANTIATE_TEST_SUITE_P(Dialects, TemplateSeedTest, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);
INSTANTIATE_TEST_SUITE_P(Dialects, TemplateServiceTest,
                         ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::teammate
