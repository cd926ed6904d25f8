/*
 * Runs the feedback service against a migrated test database, an in-memory file store and local
 * HTTP servers that play the model and Feishu. A test seeds members, files and perhaps a default
 * model, submits, then calls shutdown(), since records are filed on worker threads and can only be
 * counted once the queue has drained. What the remote sides received is then read back from the
 * recorded requests, and what the workers reported from the captured logs. The queue tests hold
 * workers on stalled requests and move a manual clock, so that capacity and the shutdown grace do
 * not depend on real timing. The text-cleaning steps are tested alone, without the fixture.
 */
#include "service/feedback/feedback.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter/user.hpp"
#include "chatflow/model.hpp"
#include "infra/db/file_upload_dao.hpp"
#include "infra/db/llm_model_dao.hpp"
#include "infra/db/migrate.hpp"
#include "infra/db/test_support.hpp"
#include "llm/caller_http.hpp"
#include "llm/manager_db.hpp"
#include "llmprotocol/adapter.hpp"
#include "platform/http/outbound_guard.hpp"
#include "platform/sql/model.hpp"
#include "testing/fake_http.hpp"
#include "testing/fake_llm.hpp"
#include "testing/log_capture.hpp"

namespace malvoss::service::feedback {
namespace {

namespace sql = platform::sql;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::RecordedRequest;

constexpr std::string_view kTokenRoute = "POST /open-apis/auth/v3/tenant_access_token/internal";
constexpr std::string_view kUploadRoute = "POST /open-apis/drive/v1/medias/upload_all";
constexpr std::string_view kRecordRoute = "POST /open-apis/bitable/v1/apps/{app}/tables/{table}/records";
// The concrete form of kRecordRoute for the app and table configured in make(). Replies are set
// under the route pattern, but recorded requests carry the real path, so FakeFeishu::at() needs
// this one.
constexpr std::string_view kRecordPath = "/open-apis/bitable/v1/apps/bas_app/tables/tbl/records";
constexpr std::string_view kUploadPath = "/open-apis/drive/v1/medias/upload_all";

// Files served from memory under their public ids, as the file service would serve them.
class MemoryFiles final : public file::FileService {
 public:
  struct Entry {
    std::string name;
    std::string mime;
    std::string bytes;
  };
  // Replaces whatever was stored under the id. The lock pairs with download_file(), which runs on
  // worker threads.
  void put(std::string id, Entry e) {
    std::lock_guard lk(mu_);
    files_[std::move(id)] = std::move(e);
  }
  // The operations these tests do not need return an error, so a service that came to depend on
  // one would notice.
  Result<file::UploadFileResult> upload_file(const Context&, const file::UploadFileRequest&) const override {
    return platform::fail("not used");
  }
  // The numeric argument is ignored: any known id is served to any caller. The refusal of another
  // organisation's file in SubmissionChecks therefore cannot come from here, but from the database
  // record written by add_file().
  Result<file::FileDownload> download_file(const Context&, std::uint64_t, std::string_view public_id) const override {
    std::lock_guard lk(mu_);
    auto it = files_.find(std::string(public_id));
    if (it == files_.end()) return platform::fail(file::ErrGetFileDownload);
    file::FileDownload out;
    // The body gets its own copy of the bytes, so reading it needs neither the lock nor the map
    // entry once this call has returned.
    out.body = std::make_unique<Body>(it->second.bytes);
    out.info.file_name = it->second.name;
    out.info.mime_type = it->second.mime;
    out.info.size = static_cast<std::int64_t>(it->second.bytes.size());
    return out;
  }
  Result<file::FileDownload> download_file_by_uri(const Context&, std::uint64_t, std::string_view) const override {
    return platform::fail("not used");
  }
  Result<std::string> presign_download_url(const Context&, std::uint64_t, std::string_view,
                                           std::string_view) const override {
    return platform::fail("not used");
  }

 private:
  class Body final : public storage::ReadCloser {
   public:
    explicit Body(std::string data) : data_(std::move(data)), reader_(data_) {}
    Result<std::size_t> read(std::span<char> buf) override { return reader_.read(buf); }
    platform::Status close() override { return {}; }

   private:
    // Must stay declared before reader_: members are initialised in declaration order, and reader_
    // is built from this one.
    std::string data_;
    storage::BytesReader reader_;
  };
  // Mutable because the download is const yet has to lock.
  mutable std::mutex mu_;
  std::map<std::string, Entry> files_;
};

// The open platform's three routes; each answers what the test last set.
class FakeFeishu {
 public:
  // Starts with a successful answer on each route, so a test only replaces the one it is about.
  FakeFeishu() {
    set(kTokenRoute, FakeReply::json(200, R"({"code":0,"tenant_access_token":"t-ok","expire":7200})"));
    set(kUploadRoute, FakeReply::json(200, R"({"code":0,"data":{"file_token":"boxTok"}})"));
    set(kRecordRoute, FakeReply::json(200, R"({"code":0,"data":{"record":{"record_id":"rec1"}}})"));
    // Handlers are registered once and look the reply up on each request, which is why set() also
    // works while the server and the workers are already running.
    for (auto route : {kTokenRoute, kUploadRoute, kRecordRoute})
      http.on(std::string(route), std::function<FakeReply(const RecordedRequest&)>([this, route](const RecordedRequest& r) {
                // Held while the reply function runs as well, so such a function must not call
                // set(): the mutex is not recursive and the request would deadlock.
                std::lock_guard lk(mu_);
                auto fn = replies_.at(std::string(route));
                return fn(r);
              }));
  }
  void set(std::string_view route, FakeReply reply) {
    set(route, [reply](const RecordedRequest&) { return reply; });
  }
  // Replaces the route's earlier reply. Requests that were already answered or are stalled keep
  // the reply they were given.
  void set(std::string_view route, std::function<FakeReply(const RecordedRequest&)> fn) {
    std::lock_guard lk(mu_);
    replies_.insert_or_assign(std::string(route), std::move(fn));
  }
  // Keeps the order in which the server lists its requests; tests index into the result. The match
  // is on the exact path, without patterns.
  std::vector<RecordedRequest> at(std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : http.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  std::mutex mu_;
  std::map<std::string, std::function<FakeReply(const RecordedRequest&)>> replies_;
  FakeHttpServer http;  // last: stopped before the replies go
};

// The uin is the id of the membership row that joins a user to an organisation, not the id of the
// user; see add_member().
struct Member {
  std::uint64_t org = 0;
  std::uint64_t uin = 0;
};

class FeedbackTest : public infra::db::test::DaoTest {
 protected:
  void SetUp() override {
    llmprotocol::init(platform::system_clock());
    open_db("feedback");
    infra::db::MigrationOptions options;
    options.clock = &clock_;
    auto st = infra::db::run_migrations(ctx_, db_, options);
    ASSERT_TRUE(st) << st.error().message();
    // The fakes are reached over loopback, so the guard is created with that range and the same
    // guard goes into both HTTP clients below.
    auto guard = platform::http::OutboundGuard::create({"127.0.0.0/8"});
    ASSERT_TRUE(guard);
    auto manager = std::make_shared<llm::ManagerDb>(db_, chatflow::new_chat_http_client(*guard), nullptr, &clock_);
    platform::http::ClientOptions opts;
    opts.outbound_guard = *guard;
    invoker_ = std::make_shared<modelrouter::ModelRouter>(
        manager, std::make_shared<llm::CallerHTTP>(platform::http::Client(opts), nullptr));
    files_ = std::make_shared<MemoryFiles>();
  }

  // The clock and the Feishu base URL are always overwritten, whatever the caller passed; queue
  // size, workers, size cap and grace are kept. The service holds a raw pointer to grace_clock_,
  // so it must be destroyed before the fixture, as a local variable of the test is.
  std::unique_ptr<FeedbackService> make(FeedbackSettings settings = {}, bool enabled = true) {
    settings.clock = &grace_clock_;
    settings.feishu.base_url = feishu_.http.url();
    config::FeishuConfig cfg{enabled, "cli_a", "sec", "bas_app", "tbl"};
    return std::make_unique<FeedbackService>(db_, files_, cfg, invoker_, adapter::new_user(db_), std::move(settings));
  }

  Member add_member(std::uint64_t org, std::string name, std::string phone) {
    types::User u;
    // The counter keeps public ids distinct when a test adds several members.
    u.public_id = "usr_" + std::to_string(++users_);
    u.name = std::move(name);
    u.phone = std::move(phone);
    // The user is created first because the membership row below needs its id. The checks are
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(sql::create(ctx_, db_, u));
    types::UserOrg m;
    m.user_id = u.id;
    m.org_id = org;
    EXPECT_TRUE(sql::create(ctx_, db_, m));
    return {org, m.id};
  }

  // A file record of the organisation, its bytes served by the file service.
  void add_file(std::uint64_t org, const std::string& id, std::string name, std::string mime, std::string bytes) {
    // Both halves are needed: a submission is checked against the record, while the worker reads
    // the bytes from the file service.
    types::FileUpload f;
    f.public_id = id;
    f.org_id = org;
    f.owner_id = 1;
    f.filename = name;
    f.original_name = name;
    f.mime_type = mime;
    f.file_size = static_cast<std::int64_t>(bytes.size());
    f.storage_uri = "local://files/" + id;
    EXPECT_TRUE(infra::db::create_file_upload(ctx_, db_, f));
    // The strings are moved only here, after the record has copied them and taken the size from
    // `bytes`.
    files_->put(id, {std::move(name), std::move(mime), std::move(bytes)});
  }

  // Optional on purpose: a test that leaves it out gets the fallback summary, because the
  // organisation then has no default model to call.
  void add_default_model(std::uint64_t org) {
    types::LLMModel m;
    m.org_id = org;
    m.code = "llm_fake";
    m.name = "fake-default";
    m.provider = "openai";
    m.model_name = "fake-default";
    m.base_url = llm::normalize_llm_base_url(llm_.root_url());
    m.base_url_has_v1 = true;
    m.api_key_encrypted = "sk-fake";
    m.status = "active";
    m.is_default = true;
    ASSERT_TRUE(infra::db::create_llm_model(ctx_, db_, m));
  }

  static SubmitFeedbackRequest request(const Member& m, std::string type, std::string content,
                                       std::vector<std::string> ids = {}) {
    // The version carries blanks on both sides, so that trimming is exercised; the record is
    // expected to hold "1.4.2".
    return {m.org, m.uin, std::move(type), std::move(content), std::move(ids), {"desktop", " 1.4.2 "}};
  }

  // The fields of the one record filed, as JSON.
  boost::json::object filed_fields() {
    // Call it after shutdown(), when the record has been sent. With no record it returns an empty
    // object instead of indexing an empty list, so the failed count is reported first.
    auto recs = feishu_.at(kRecordPath);
    EXPECT_EQ(recs.size(), 1u);
    if (recs.empty()) return {};
    return boost::json::parse(recs[0].body).as_object().at("fields").as_object();
  }

  // Separate from the fixture's clock_, which serves the migrations and the model manager:
  // advancing this one affects only the service's shutdown grace.
  platform::ManualClock grace_clock_;
  testing::FakeLlm llm_;
  FakeFeishu feishu_;
  std::shared_ptr<modelrouter::ModelRouter> invoker_;
  std::shared_ptr<MemoryFiles> files_;
  int users_ = 0;
};

// The count is in copies of the string, so for a single Chinese character it is characters and not
// bytes: repeat("字", 300) is 300 characters but 900 bytes of UTF-8.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_P(FeedbackTest, SubmissionChecks) {
  auto svc = make();
  const auto alice = add_member(7, "Alice", "13812345678");
  add_member(8, "Bob", "13900001111");
  add_file(8, "file_other", "x.txt", "text/plain", "x");
  struct Row {
    const char* name;
    SubmitFeedbackRequest req;
    std::string want;  // "" when accepted
    Error sentinel = ErrFeedbackSubmitFailed;
  };
  // The limit of nine applies to the list as sent, before blank ids are dropped: ten blanks are
  // refused here, while nine blanks are accepted below and yield no attachment.
  const std::vector<std::string> ten_blanks(10, " ");
  // Each row breaks one rule and keeps the others, so the error shows which check refused it. The
  // type is trimmed but its case matters: " problem " passes further down, "Problem" does not. A
  // missing file and another organisation's file give the same error, so the answer does not tell
  // the caller that the file exists elsewhere.
  for (const auto& row : std::vector<Row>{
           {"capitalised key", request(alice, "Problem", "x"), "invalid feedback type", ErrFeedbackInvalidType},
           {"blank type", request(alice, "  ", "x"), "feedback type is required", ErrFeedbackTypeRequired},
           {"blank content", request(alice, "other", " \n "), "feedback content is required", ErrFeedbackContentRequired},
           {"301 characters", request(alice, "other", repeat("字", 301)), "feedback content exceeds limit: 300",
            ErrFeedbackContentTooLong},
           {"ten blank ids", request(alice, "other", "x", ten_blanks), "too many attachments", ErrFeedbackTooManyFiles},
           {"another organisation's file", request(alice, "other", "x", {"file_other"}), "attachment not found",
            ErrFeedbackAttachmentMissing},
           {"no such file", request(alice, "other", "x", {" file_none "}), "attachment not found",
            ErrFeedbackAttachmentMissing},
           {"no organisation", request({0, alice.uin}, "other", "x"), "not authenticated", ErrFeedbackNotAuthenticated},
           {"unknown member", request({7, 999}, "other", "x"), "submit feedback failed", ErrFeedbackSubmitFailed},
       }) {
    SCOPED_TRACE(row.name);
    auto got = svc->submit_feedback(ctx_, row.req);
    ASSERT_FALSE(got);
    // Text and identity are checked separately because they can differ: the length error adds the
    // limit to its message, ": 300", and must still match its sentinel.
    EXPECT_EQ(got.error().message(), row.want);
    EXPECT_TRUE(got.error().is(row.sentinel));
  }
  EXPECT_EQ(feishu_.http.request_count(), 0u);  // nothing refused reached Feishu

  // Set before the first accepted submission, since a worker may call it as soon as a job is
  // queued. The submissions above were all refused, so no worker has used it yet.
  svc->summarize_feedback = [](const Context&, const FeedbackJob&) -> Result<FeedbackSummary> {
    return FeedbackSummary{"标题", "理解"};
  };
  // The largest inputs that still pass: exactly 300 characters, and nine attachment ids.
  for (const auto& req : {request(alice, " problem ", repeat("字", 300)),
                          request(alice, "problem", "nine blanks", std::vector<std::string>(9, ""))}) {
    auto got = svc->submit_feedback(ctx_, req);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, "accepted");
  }
  svc->shutdown();  // drains the queue
  auto recs = feishu_.at(kRecordPath);
  ASSERT_EQ(recs.size(), 2u);
  // Two workers may file in either order, so only what both records share is checked.
  for (const auto& r : recs) {
    auto fields = boost::json::parse(r.body).as_object().at("fields").as_object();
    EXPECT_EQ(fields.at("问题类型"), "BUG");
    // Without attachments the field is left out altogether, not sent as an empty list.
    EXPECT_FALSE(fields.contains("附件"));
  }
  EXPECT_TRUE(feishu_.at(kUploadPath).empty());
}

TEST_P(FeedbackTest, DisabledFeishuRefusesEverySubmission) {
  const auto alice = add_member(7, "Alice", "13812345678");
  for (bool given : {true, false}) {
    // Two ways to have no Feishu client: a configuration that is present but disabled, and none at
    // all. The second needs the constructor directly, as make() always supplies a configuration.
    auto svc = given ? make({}, false)
                     : std::make_unique<FeedbackService>(db_, files_, std::nullopt, invoker_, adapter::new_user(db_));
    auto got = svc->submit_feedback(ctx_, request(alice, "problem", "x"));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(ErrFeedbackNotConfigured));
    EXPECT_EQ(got.error().message(), "feedback service is not configured");
  }
}

// A new user's path: a problem with one image, summarised by the model, filed with the image.
TEST_P(FeedbackTest, RecordIsFiledWithTheSummaryAndTheAttachments) {
  testing::CapturedLogs logs;
  // The name is blank after trimming, so the record's submitter falls back to the phone number,
  // itself trimmed.
  const auto anon = add_member(7, "  ", " 13812345678 ");
  add_default_model(7);
  add_file(7, "file_png", "shot.png", "IMAGE/png", "\x89PNG-bytes");
  add_file(7, "file_log", "app.log", "text/plain", "log line");
  // The reply comes in a code fence that has to be removed before parsing. Cleaning the title
  // strips the leading "【" but keeps the "】" inside, which leaves "BUG】登录后白屏"; the understanding
  // loses its outer blanks.
  llm_.script({testing::FakeTurn::say(
      "```json\n{\"title\":\"【BUG】登录后白屏\",\"understanding\":\" 用户登录后页面空白，可能影响所有新用户。 \"}\n```")});
  // Refuses only the upload whose body names app.log. A refusal of this kind costs that one
  // attachment, and the record is still filed with the other.
  feishu_.set(kUploadRoute, [](const RecordedRequest& r) {
    if (r.body.find("app.log") != std::string::npos)
      return FakeReply::json(200, R"({"code":1062009,"msg":"file size exceed the limit"})");
    return FakeReply::json(200, R"({"code":0,"data":{"file_token":"boxPng"}})");
  });
  auto svc = make();
  auto got = svc->submit_feedback(ctx_, request(anon, "problem", " 登录后白屏了 ", {"file_png", " ", "file_log"}));
  ASSERT_TRUE(got) << got.error().message();
  svc->shutdown();

  const auto fields = filed_fields();
  EXPECT_EQ(fields, boost::json::parse(R"({
    "问题名称": "BUG】登录后白屏",
    "问题描述": "登录后白屏了\n\n---\n问题理解：\n用户登录后页面空白，可能影响所有新用户。",
    "问题类型": "BUG",
    "提交人": "13812345678",
    "手机号": "13812345678",
    "版本号": "1.4.2",
    "附件": [{"file_token": "boxPng"}]
  })").as_object());

  auto uploads = feishu_.at(kUploadPath);
  // Three ids were submitted; the blank one is dropped, and the rest are uploaded in the order
  // given, so the image comes first.
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_NE(uploads[0].body.find("bitable_image"), std::string::npos);  // the MIME type, lower-cased
  EXPECT_NE(uploads[1].body.find("bitable_file"), std::string::npos);

  auto chats = llm_.chat_requests();
  ASSERT_EQ(chats.size(), 1u);
  auto body = boost::json::parse(chats[0].body).as_object();
  EXPECT_EQ(body.at("model"), "fake-default");
  EXPECT_EQ(body.at("temperature").to_number<double>(), 0.2);
  EXPECT_EQ(body.at("response_format").at("type"), "json_object");
  EXPECT_EQ(body.at("reasoning_effort"), "low");
  const std::string prompt(body.at("messages").at(0).at("content").as_string());
  EXPECT_NE(prompt.find("BUG"), std::string::npos);
  EXPECT_NE(prompt.find("登录后白屏了"), std::string::npos);
  // Neither placeholder may survive in the prompt: both must have been replaced by the label and
  // the content checked above.
  EXPECT_EQ(prompt.find("{content}"), std::string::npos);
  EXPECT_EQ(prompt.find("{feedback_type}"), std::string::npos);

  EXPECT_TRUE(logs.has_prefix("upload attachment to feishu failed public_id=file_log: feishu upload attachment failed: "
                              "code=1062009 msg=file size exceed the limit, skipping attachment"));
  // The attachment count is that of the files actually uploaded, one of the two, and the phone
  // field keeps only the first three and last four digits.
  EXPECT_TRUE(logs.has("feedback async create record: title=\"BUG】登录后白屏\" submitter=\"13812345678\" "
                       "phone=\"138****5678\" version=\"1.4.2\" attachments=1"));
  EXPECT_TRUE(logs.has("feedback async submitted record_id=rec1"));
  EXPECT_EQ(logs.text().find("phone=\"13812345678\""), std::string::npos);
}

TEST_P(FeedbackTest, WithoutADefaultModelTheFallbackSummaryIsFiled) {
  testing::CapturedLogs logs;
  const auto alice = add_member(7, "Alice", "13812345678");
  auto svc = make();
  // 36 characters, over the 30 a title may have: the title is cut to 30 plus an ellipsis, while
  // the description below keeps the content whole.
  const std::string content = repeat("很", 35) + "!";
  ASSERT_TRUE(svc->submit_feedback(ctx_, request(alice, "suggestion", content)));
  svc->shutdown();
  const auto fields = filed_fields();
  EXPECT_EQ(fields.at("问题名称").as_string(), repeat("很", 30) + "…");
  EXPECT_EQ(fields.at("问题描述").as_string(), content + "\n\n---\n问题理解：\n用户提交了反馈，待进一步查看原文与附件。");
  EXPECT_EQ(fields.at("问题类型"), "优化");
  EXPECT_EQ(fields.at("提交人"), "Alice");
  EXPECT_TRUE(logs.has("feedback summary llm failed, using fallback: no default LLM model configured for org 7"));
  // The summary fails while the model is being looked up, so no chat request is ever sent.
  EXPECT_TRUE(llm_.chat_requests().empty());
}

TEST_P(FeedbackTest, AnUnusableReplyFallsBack) {
  const auto alice = add_member(7, "Alice", "13812345678");
  add_default_model(7);
  struct Row {
    std::string reply;
    std::string warning;
  };
  // Three ways to be unusable: not JSON, blank, and valid JSON with an empty field. The first
  // warning is given only up to the point where the parser's own message begins.
  for (const auto& row : std::vector<Row>{
           {"sure, here it is", "feedback summary llm failed, using fallback: parse feedback summary: "},
           {" \n ", "feedback summary llm failed, using fallback: generate feedback summary: empty response"},
           {R"({"title":"T","understanding":""})",
            "feedback summary llm failed, using fallback: parse feedback summary: empty title or understanding"},
       }) {
    SCOPED_TRACE(row.reply);
    testing::CapturedLogs logs;
    // The fake outlives the rows, and filed_fields() expects exactly one record, so the previous
    // row's requests have to go. The service is made anew as well, because it takes nothing more
    // after shutdown().
    feishu_.http.clear_requests();
    llm_.script({testing::FakeTurn::say(row.reply)});
    auto svc = make();
    ASSERT_TRUE(svc->submit_feedback(ctx_, request(alice, "experience", "卡顿")));
    svc->shutdown();
    // The content is short enough to serve as the fallback title unchanged.
    EXPECT_EQ(filed_fields().at("问题名称").as_string(), "卡顿");
    EXPECT_TRUE(logs.has_prefix(row.warning));
  }
}

TEST_P(FeedbackTest, AFeishuPermissionRefusalFilesNothing) {
  testing::CapturedLogs logs;
  const auto alice = add_member(7, "Alice", "13812345678");
  add_file(7, "file_a", "a.txt", "text/plain", "a");
  // The refusal arrives as HTTP 200 with a non-zero code in the body. Unlike the size refusal in
  // the test above, a permission error ends the whole job: no record is filed, and the log carries
  // the permission message.
  feishu_.set(kUploadRoute, FakeReply::json(200, R"({"code":91403,"msg":"no access"})"));
  auto svc = make();
  svc->summarize_feedback = [](const Context&, const FeedbackJob&) -> Result<FeedbackSummary> {
    return FeedbackSummary{"标题", "理解"};
  };
  // Still accepted, because uploads start only after the caller has been answered.
  ASSERT_TRUE(svc->submit_feedback(ctx_, request(alice, "other", "x", {"file_a"})));
  svc->shutdown();
  EXPECT_TRUE(feishu_.at(kRecordPath).empty());
  EXPECT_TRUE(logs.has("feedback async upload attachments failed: " + ErrFeedbackFeishuPermission.message()));
}

TEST_P(FeedbackTest, AnAttachmentOverTheSizeCapIsSkipped) {
  testing::CapturedLogs logs;
  const auto alice = add_member(7, "Alice", "13812345678");
  // One byte over the cap of 64 and exactly at it: the cap is inclusive, so the first is skipped
  // and the second uploaded.
  add_file(7, "file_big", "big.bin", "application/octet-stream", std::string(65, 'b'));
  add_file(7, "file_ok", "ok.bin", "application/octet-stream", std::string(64, 'o'));
  auto svc = make({.max_attachment_bytes = 64});
  svc->summarize_feedback = [](const Context&, const FeedbackJob&) -> Result<FeedbackSummary> {
    return FeedbackSummary{"标题", "理解"};
  };
  ASSERT_TRUE(svc->submit_feedback(ctx_, request(alice, "other", "x", {"file_big", "file_ok"})));
  svc->shutdown();
  auto uploads = feishu_.at(kUploadPath);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_NE(uploads[0].body.find("ok.bin"), std::string::npos);
  EXPECT_EQ(filed_fields().at("附件"), boost::json::parse(R"([{"file_token":"boxTok"}])"));
  EXPECT_TRUE(logs.has_prefix("upload attachment to feishu failed public_id=file_big: "));
}

TEST(FeedbackSteps, CleaningParsingAndDescription) {
  struct Title {
    std::string in, want;
  };
  // Blanks, quotes, brackets and closing punctuation are stripped from the ends only, which is why
  // the comma in "a, b." stays. A title made of nothing else becomes empty. At 31 characters it is
  // cut to 30 and given an ellipsis.
  for (const auto& row : std::vector<Title>{{" 「登录失败！」 ", "登录失败"},
                                           {"【BUG】闪退", "BUG】闪退"},
                                           {"\"?!\"", ""},
                                           {repeat("长", 31), repeat("长", 30) + "…"},
                                           {"a, b.", "a, b"}}) {
    EXPECT_EQ(sanitize_feedback_title(row.in), row.want) << row.in;
  }
  // The leading blank goes before counting: 301 characters remain, of which 300 are kept.
  EXPECT_EQ(sanitize_feedback_understanding(" " + repeat("懂", 301)), repeat("懂", 300) + "…");

  struct Parse {
    std::string reply;
    std::string want;  // "title|understanding" or the error
  };
  // The fence may or may not name a language. The title "【】" is not empty as sent but is after
  // cleaning, and is refused like a missing one.
  for (const auto& row : std::vector<Parse>{
           {"```json\n{\"title\":\"T\",\"understanding\":\"U\"}\n```", "T|U"},
           {"```\n{\"title\":\"T\",\"understanding\":\"U\"}```", "T|U"},
           {"{\"title\":\"【】\",\"understanding\":\"U\"}", "parse feedback summary: empty title or understanding"},
           {"[1]", "parse feedback summary: json: cannot unmarshal array into Go value of type feedbackSummaryPayload"},
       }) {
    auto got = parse_feedback_summary(row.reply);
    // An error is compared only over the length of `want`, so the parser may append details; a
    // parsed summary must match in full.
    EXPECT_EQ(got ? got->title + "|" + got->understanding : got.error().message().substr(0, row.want.size()), row.want)
        << row.reply;
  }

  // Each value contains the other's placeholder, which shows that inserted text is not scanned
  // again. Replacing the type first and the content second would give "t={feedback_type}
  // c={feedback_type}" instead.
  EXPECT_EQ(fill_feedback_prompt("t={feedback_type} c={content}", "{content}", "{feedback_type}"),
            "t={content} c={feedback_type}");
  // A blank part is left out together with its separator or heading, so neither result has a
  // dangling divider.
  EXPECT_EQ(build_feedback_description("c", " "), "c");
  EXPECT_EQ(build_feedback_description(" ", "u"), "问题理解：\nu");
  // Cleaning leaves nothing of this content, so a fixed title takes its place.
  EXPECT_EQ(fallback_feedback_summary(" 「」 ").title, "用户反馈");
}

class QueueTest : public FeedbackTest {
 protected:
  // Two workers held by a stalled record request, two more submissions queued.
  std::unique_ptr<FeedbackService> fill(const Member& m) {
    // Set before any submission, so that the first two record requests already stall and each
    // keeps one worker busy.
    feishu_.set(kRecordRoute, FakeReply::json(200, R"({"code":0,"data":{"record":{"record_id":"r"}}})")
                                  .with_fault(testing::Fault::stall));
    auto svc = make({.queue_size = 2, .workers = 2});
    svc->summarize_feedback = [](const Context&, const FeedbackJob&) -> Result<FeedbackSummary> {
      return FeedbackSummary{"标题", "理解"};
    };
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(svc->submit_feedback(ctx_, request(m, "other", "held")));
    // Both workers must be busy before more is submitted. Otherwise one of the first two jobs
    // could still be waiting in the queue, and the queue of two would fill up one submission too
    // early.
    EXPECT_TRUE(feishu_.http.wait_for_stalled(2));
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(svc->submit_feedback(ctx_, request(m, "other", "queued")));
    // The fifth submission: two are held by workers and two are queued, so there is no room left.
    auto full = svc->submit_feedback(ctx_, request(m, "other", "refused"));
    EXPECT_FALSE(full);
    if (!full) {
      EXPECT_TRUE(full.error().is(ErrFeedbackSubmitFailed));
      EXPECT_EQ(full.error().message(), "submit feedback failed");
    }
    return svc;
  }
  // shutdown() runs on another thread, and the clock or the server should be touched only once its
  // grace timer exists. Polls for up to 5000 steps of a millisecond, then fails.
  void wait_for_grace_timer() {
    for (int i = 0; i < 5000 && grace_clock_.pending() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(grace_clock_.pending(), 0u);
  }
};

TEST_P(QueueTest, AFullQueueRefusesAndShutdownFilesTheQueuedWithinTheGrace) {
  testing::CapturedLogs logs;
  auto svc = fill(add_member(7, "Alice", "13812345678"));
  auto done = std::async(std::launch::async, [&] { svc->shutdown(); });
  wait_for_grace_timer();
  // Replaced before the release: a worker that is let go takes the next queued job at once and
  // would otherwise run into the stalling reply again.
  feishu_.set(kRecordRoute, FakeReply::json(200, R"({"code":0,"data":{"record":{"record_id":"r"}}})"));
  feishu_.http.release();
  done.get();
  // The two held plus the two queued; the refused fifth never reaches Feishu.
  EXPECT_EQ(feishu_.at(kRecordPath).size(), 4u);
  EXPECT_FALSE(logs.has_prefix("feedback dropped at shutdown"));
  EXPECT_FALSE(svc->submit_feedback(ctx_, request({7, 1}, "other", "late")));
}

TEST_P(QueueTest, WhatTheGraceDoesNotCoverIsLoggedAsDropped) {
  testing::CapturedLogs logs;
  const auto alice = add_member(7, "Alice", "13812345678");
  auto svc = fill(alice);
  auto done = std::async(std::launch::async, [&] { svc->shutdown(); });
  wait_for_grace_timer();
  // Exactly the default grace, which fill() leaves unchanged. Nothing has released the server, so
  // the held requests can end only by being cancelled.
  grace_clock_.advance(std::chrono::seconds(10));
  done.get();
  EXPECT_EQ(feishu_.at(kRecordPath).size(), 2u);  // the two in flight, cancelled
  int dropped = 0;
  // Counts exact messages, one expected for each job still queued. The two in flight are not
  // reported as dropped; they end with the failed request checked below.
  for (const auto& m : logs.messages("ERROR"))
    if (m == "feedback dropped at shutdown: org=7 uin=" + std::to_string(alice.uin) + " type=\"其他\" attachments=0") ++dropped;
  EXPECT_EQ(dropped, 2);
  EXPECT_TRUE(logs.has_prefix("feedback async create feishu record failed: create record request failed: "));
}

INSTANTIATE_TEST_SUITE_P(Dialects, FeedbackTest, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);
// A derived fixture is a suite of its own and needs its own instantiation. One dialect is enough
// here, as these tests are about threads and timing rather than SQL.
INSTANTIATE_TEST_SUITE_P(Dialects, QueueTest, ::testing::Values(sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::feedback
