/*
 * Checks plan publishing from end to end: a plan file is written to a temporary directory, an
 * event is published, and the returned body, the stored object or the error is compared with exact
 * expected values. One test stores into a moto server through a fake storage API; the others
 * script the API's replies over local HTTP. The two retry tests run publish on a second thread and
 * drive its waits with a manual clock, so no test sits through the real backoff.
 */
#include "worker/agentrun/plan_publisher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/text/crypto.hpp"
#include "testing/moto_server.hpp"
#include "testing/storage_api/fake_storage_api.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::worker::agentrun {
namespace {

namespace msg = messaging;
using malvoss::testing::FakeHttpServer;
using malvoss::testing::FakeReply;
using platform::Context;
using namespace std::chrono_literals;

const Context bg = Context::background();

// Started on first use and then shared for the rest of the process, since a function-local static
// is initialised once. A failed start throws, because ASSERT macros need a void function and this
// one returns a reference.
malvoss::testing::MotoServer& moto() {
  static auto server = [] {
    auto s = malvoss::testing::MotoServer::start();
    if (!s) throw std::runtime_error("moto: " + s.error().message());
    return std::make_unique<malvoss::testing::MotoServer>(std::move(*s));
  }();
  return *server;
}

std::string lines(int n, bool final_lf = false) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    if (i > 1) out += "\n";
    out += "line " + std::to_string(i);
  }
  if (final_lf) out += "\n";
  return out;
}

class PlanFiles : public ::testing::Test {
 protected:
  // Fills dir_ before a test body runs, so write can dereference it. A failed creation is fatal
  // and the body is skipped.
  void SetUp() override {
    auto d = malvoss::testing::TempDir::create("plan");
    ASSERT_TRUE(d) << d.error().message();
    dir_.emplace(std::move(*d));
  }
  // Binary mode keeps each LF a single byte, which the size and hash checks rely on. The temporary
  // stream is destroyed at the end of its statement, so the file is flushed and closed before the
  // path is handed out. Writing the same name again replaces the old text.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = (dir_->path() / name).string();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::optional<malvoss::testing::TempDir> dir_;
};

// An API server whose storage configuration answers, and whose presign fails every time.
struct FailingApi {
  FakeHttpServer http;
  FailingApi() {
    http.on("GET /v1/static/storage-config",
            FakeReply::json(200, R"({"code":0,"message":"success","data":{"scheme":"s3","bucket":"b"}})"));
    http.on("GET /v1/static/b/{key...}", FakeReply::text(500, "presign failed"));
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(http.port()); }
  // Stands for the number of upload attempts: each attempt asks for one presigned URL under bucket
  // "b", while the storage-config request has a different prefix. Each comparison adds 0 or 1.
  std::size_t presigns() const {
    std::size_t n = 0;
    for (const auto& r : http.requests()) n += r.path.starts_with("/v1/static/b/");
    return n;
  }
};

std::string phase_of(const platform::Error& e) {
  const PlanPublishError* p = e.own_as<PlanPublishError>();
  return p ? p->phase : "<not a PlanPublishError>";
}

// The same fixture under its own suite name, so a gtest filter can pick or leave out the test that
// needs the moto server.
class PlanPublisherIntegration : public PlanFiles {};

TEST_F(PlanPublisherIntegration, PublishesIntoStorageUpToTheSizeLimit) {
  auto api = malvoss::testing::FakeStorageApi::start(moto().endpoint(), {.bucket = "plans-1", .auth_token = "tok"});
  ASSERT_TRUE(api) << api.error().message();
  auto pub = new_plan_publisher({.server_addr = (*api)->addr(), .org_id = 12, .auth_token = "tok"});

  const std::string text = lines(5);
  auto body = pub->publish(bg, agent::new_plan_ready_event(write("work/PLAN.md", text), "PLAN.md", "ses-1"));
  ASSERT_TRUE(body) << body.error().message();
  ASSERT_TRUE(*body);
  EXPECT_EQ((*body)->event, "plan.published");
  const msg::PlanPublishedPayload& p = *(*body)->payload.plan_published;
  // With position 0, rfind can match only at the start, so this is a prefix test. The key, URI and
  // directive below are then built from the returned id.
  EXPECT_EQ(p.file_id.rfind("file_", 0), 0u);
  EXPECT_EQ(p.storage_key, "projects/12/sess/ses-1/plans/" + p.file_id + ".md");
  EXPECT_EQ(p.storage_uri, "s3://plans-1/" + p.storage_key);
  EXPECT_EQ(p.filename, "PLAN.md");
  EXPECT_EQ(p.original_name, "PLAN.md");
  EXPECT_EQ(p.mime_type, "text/markdown");
  // Five lines of 6 bytes and 4 line feeds between them: 30 + 4 = 34.
  EXPECT_EQ(p.file_size, 34);
  EXPECT_EQ(p.sha256, platform::crypto::sha256_hex(text));
  EXPECT_EQ(p.summary_lines, 5);
  EXPECT_EQ(p.total_lines, 5);
  EXPECT_EQ(p.directive, ":::plan{\"file_id\":\"" + p.file_id + "\",\"summary_lines\":5,\"total_lines\":5}\n" + text +
                             "\n:::");
  EXPECT_EQ((*api)->object(p.storage_key).value(), text);

  // The limit is inclusive: exactly 256 * 1024 = 262144 bytes is published, and one byte more,
  // below, is refused in the "read" phase.
  const std::string big(kPlanFileLimit, 'p');
  auto at_limit = pub->publish(bg, agent::new_plan_ready_event(write("big.md", big), "", "ses-2"));
  ASSERT_TRUE(at_limit) << at_limit.error().message();
  const msg::PlanPublishedPayload& b = *(*at_limit)->payload.plan_published;
  EXPECT_EQ(b.file_size, static_cast<std::int64_t>(kPlanFileLimit));
  EXPECT_EQ(b.original_name, dir_->path().string() + "/big.md") << "the path when there is no display path";
  EXPECT_EQ((*api)->object(b.storage_key).value().size(), kPlanFileLimit);

  const std::string over = write("over.md", big + "p");
  auto refused = pub->publish(bg, agent::new_plan_ready_event(over, "", ""));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "plan publish read: read plan file " + over + ": plan file exceeds the size limit");
  EXPECT_EQ(phase_of(refused.error()), "read");
}

TEST_F(PlanFiles, LineCountsAndTheKey) {
  FakeHttpServer upload;
  upload.on("PUT /put", FakeReply::text(200, ""));
  // Path cleaning is off because an empty session id leaves "//" inside the storage key, and the
  // check on the request target needs to see it exactly as sent.
  FakeHttpServer api(malvoss::testing::FakeHttpOptions{.clean_path = false});
  api.on("GET /v1/static/storage-config", FakeReply::json(200, R"({"code":0,"data":{"scheme":"s3","bucket":"b"}})"));
  // The presign reply is the bare upload URL as text; it points at the second server, which takes
  // the PUT.
  api.on("GET /v1/static/b/{key...}", FakeReply::text(200, upload.url() + "/put"));
  auto pub = new_plan_publisher({.server_addr = api.url(), .org_id = 3});

  auto no_session = pub->publish(bg, agent::new_plan_ready_event(write("p.md", "plan"), "", ""));
  ASSERT_TRUE(no_session) << no_session.error().message();
  const msg::PlanPublishedPayload& n = *(*no_session)->payload.plan_published;
  EXPECT_EQ(n.storage_key, "projects/3/sess//plans/" + n.file_id + ".md") << "the empty session segment stays";
  EXPECT_EQ(api.requests().back().target, "/v1/static/b/" + n.storage_key + "?operation=upload");
  struct Case {
    std::string text;
    std::int64_t summary, total;
    std::string summary_text;
  } cases[] = {
      {lines(5), 5, 5, lines(5)},
      {lines(45), 20, 45, lines(20)},
      {"a\nb\n", 3, 3, "a\nb\n"},
  };
  // The summary stops at 20 lines, so 45 lines report 20 of 45. A final LF opens one more, empty
  // line: "a\nb\n" counts as 3, and its directive shows a blank line before the closing marker.
  for (const auto& c : cases) {
    auto body = pub->publish(bg, agent::new_plan_ready_event(write("p.md", c.text), "", "s"));
    ASSERT_TRUE(body) << body.error().message();
    const msg::PlanPublishedPayload& p = *(*body)->payload.plan_published;
    EXPECT_EQ(p.summary_lines, c.summary);
    EXPECT_EQ(p.total_lines, c.total);
    EXPECT_TRUE(p.directive.ends_with("}\n" + c.summary_text + "\n:::")) << p.directive;
  }
  EXPECT_EQ(upload.requests().back().header("Content-Type"), "text/markdown");
}

TEST_F(PlanFiles, FailuresNameTheirPhase) {
  FakeHttpServer api;
  api.on("GET /v1/static/storage-config", FakeReply::json(200, R"({"code":0,"data":{"scheme":"ftp","bucket":"b"}})"));
  const std::string plan = write("p.md", "the plan");
  struct Case {
    std::string path;
    std::string server;
    std::uint64_t org;
    std::string phase, error;
  } cases[] = {
      {"", "h:1", 1, "validate", "plan publish validate: plan.ready missing path"},
      {write("blank.md", " \n\t"), "h:1", 1, "read",
       "plan publish read: read plan file " + dir_->path().string() + "/blank.md: plan file is empty"},
      {dir_->path().string() + "/none.md", "", 0, "read",
       "plan publish read: read plan file " + dir_->path().string() + "/none.md: open " + dir_->path().string() +
           "/none.md: no such file or directory"},
      {plan, "h:1", 0, "validate", R"(plan publish validate: missing identity: server_addr="h:1" org_id=0)"},
      {plan, api.url(), 4, "uri", "plan publish uri: build storage uri: storage: invalid storage path"},
  };
  // The cases also pin the order of the checks. The missing file comes with an empty server and
  // org 0 yet reports "read", so the file is read before the identity is checked; the org 0 case
  // therefore needs a real plan to reach "validate". Only the last case gets as far as the storage
  // configuration, whose "ftp" scheme is rejected.
  for (const auto& c : cases) {
    auto pub = new_plan_publisher({.server_addr = c.server, .org_id = c.org});
    auto r = pub->publish(bg, agent::new_plan_ready_event(c.path, "", "s"));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(phase_of(r.error()), c.phase);
  }

  auto pub = new_plan_publisher({.server_addr = "h:1", .org_id = 1});
  // The type says plan.ready but the payload is a message update, so the type alone is not enough
  // to publish. The null payload reference below likewise gives success without a body, not an
  // error.
  agent::NodeEvent other = agent::new_message_update_event("m", "x");
  other.type = std::string(agent::kEventPlanReady);
  EXPECT_FALSE(pub->publish(bg, other).value()) << "not a plan payload: nothing";
  agent::NodeEvent null_ref;
  null_ref.type = std::string(agent::kEventPlanReady);
  null_ref.payload = agent::PayloadRef<agent::PlanReadyPayload>{};
  EXPECT_FALSE(pub->publish(bg, null_ref).value());
}

TEST_F(PlanFiles, ThreeAttemptsOneAndTwoSecondsApart) {
  FailingApi api;
  platform::ManualClock clock;
  auto pub = new_plan_publisher({.server_addr = api.addr(), .org_id = 5, .clock = &clock});
  const std::string plan = write("p.md", "plan");
  std::optional<platform::Result<std::optional<msg::RunEventBody>>> got;
  std::thread t([&] { got = pub->publish(bg, agent::new_plan_ready_event(plan, "", "s")); });

  // Polls in real time for up to about 10 seconds (2000 steps of 5 ms), because the publisher
  // thread needs real time to reach a wait on the manual clock.
  auto wait_until = [](auto pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(5ms);
    return pred();
  };
  // One pending wait means the first attempt has failed and the thread is parked; advancing the
  // clock earlier could move time before the wait is registered.
  ASSERT_TRUE(wait_until([&] { return clock.pending() == 1; }));
  EXPECT_EQ(api.presigns(), 1u);
  clock.advance(999ms);
  EXPECT_EQ(api.presigns(), 1u);
  clock.advance(1ms);
  // Both conditions matter: the second presign is counted before the thread enters its 2 s wait,
  // so the count alone would let the clock move too early.
  ASSERT_TRUE(wait_until([&] { return api.presigns() == 2 && clock.pending() == 1; }));
  clock.advance(1999ms);
  EXPECT_EQ(api.presigns(), 2u);
  clock.advance(1ms);
  // The join returns without another advance, so no wait follows the third failure. It also makes
  // reading got safe from a race with the thread that wrote it.
  t.join();
  EXPECT_EQ(api.presigns(), 3u);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().message(), "plan publish upload: plan upload failed after 3 retries");
  EXPECT_EQ(phase_of(got->error()), "upload");
}

TEST_F(PlanFiles, ACancelDuringTheFirstWaitReturnsAtOnce) {
  FailingApi api;
  platform::ManualClock clock;
  auto pub = new_plan_publisher({.server_addr = api.addr(), .org_id = 5, .clock = &clock});
  const std::string plan = write("p.md", "plan");
  auto [ctx, cancel] = platform::with_cancel(bg);
  std::optional<platform::Result<std::optional<msg::RunEventBody>>> got;
  std::thread t([&, c = ctx] { got = pub->publish(c, agent::new_plan_ready_event(plan, "", "s")); });
  for (int i = 0; i < 2000 && clock.pending() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(clock.pending(), 1u);
  // Cancelled while parked in the first backoff: the wait ends with the context's error instead of
  // the retry message, and the presign count stays at 1.
  cancel();
  t.join();  // the clock never moved
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().message(), "plan publish upload: context canceled");
  EXPECT_TRUE(platform::is(got->error(), platform::ErrCanceled));
  EXPECT_EQ(api.presigns(), 1u);
}

}  // namespace
}  // namespace malvoss::worker::agentrun
