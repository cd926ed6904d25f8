// The small routes through the API test assembly: the global and storage configuration,
// presigned addresses on the local driver and on moto, the worker token exchange, the worker
// status query over a real nats-server, and the batch permission check.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "adapter/permission/service.hpp"
#include "api/apitest/assembly.hpp"
#include "api/handler/small_routes.hpp"
#include "infra/db/project_dao.hpp"
#include "infra/db/resource_binding_dao.hpp"
#include "infra/db/resource_dao.hpp"
#include "infra/filestore/filestore.hpp"
#include "infra/mq/nats_bus.hpp"
#include "messaging/subjects.hpp"
#include "platform/json/json_record.hpp"
#include "platform/time/time.hpp"
#include "testing/moto_server.hpp"
#include "testing/nats_server.hpp"
#include "testing/storage_api/moto_objects.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::api::handler {
namespace {

namespace filestore = infra::filestore;
using apitest::Assembly;
using apitest::Member;
using malvoss::testing::WireResponse;
using platform::Context;
using namespace std::chrono_literals;

// Gives an empty object for malformed or non-object JSON, so code_of and message_of can report a
// missing field as a plain mismatch. Tests that call at("data") on the result directly get an
// exception instead, which gtest reports as a failure.
boost::json::object parse(const WireResponse& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  return !ec && v.is_object() ? v.as_object() : boost::json::object{};
}
std::int64_t code_of(const WireResponse& r) {
  auto o = parse(r);
  // The fallback -1 equals no code expected in the tables below, so a reply without the envelope
  // cannot pass as success, whose code is 0.
  return o.contains("code") ? o.at("code").to_number<std::int64_t>() : -1;
}
std::string message_of(const WireResponse& r) {
  auto o = parse(r);
  return o.contains("message") ? std::string(o.at("message").as_string()) : "";
}

// Runs a shell command (test-built arguments only) and gives its standard output.
std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // A command that cannot start gives the empty string, which differs from both outputs the tests
  // compare against. The exit status is not used; the checks rest on the output.
  if (!p) return out;
  char buf[4096];
  // Appends exactly n bytes per round, so output longer than the 4096-byte buffer is kept whole;
  // fread returning 0 ends the loop at end of output.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Accepts "good-token" for any worker and records the token it was given.
class RecordingParser final : public adapter::account::TokenParser {
 public:
  explicit RecordingParser(std::shared_ptr<const adapter::account::TokenParser> real) : real_(std::move(real)) {}
  // Both members are mutable because issue_worker is const in the interface. The mutex guards
  // `seen`, which is filled while a request is handled and read from the test's thread.
  mutable std::mutex mu;
  mutable std::vector<std::string> seen;
  platform::Result<adapter::account::IssuedWorkerToken> issue_worker(const Context& ctx, std::uint64_t org,
                                                                     std::uint64_t worker,
                                                                     std::string_view token) const override {
    {
      std::lock_guard lk(mu);
      // Recorded before the token is judged, so refused tokens appear in the list as well as
      // accepted ones.
      seen.emplace_back(token);
    }
    // The made-up token encodes the worker id, so worker 3 gets "wt-3" and the test can tell that
    // the id from the request body arrived here. A different token goes on to the real parser,
    // which supplies the refusal for "nope".
    if (token == "good-token") return adapter::account::IssuedWorkerToken{"wt-" + std::to_string(worker), 1'900'000'000};
    return real_->issue_worker(ctx, org, worker, token);
  }
  platform::Result<types::Caller> parse_user(const Context& ctx, std::string_view t) const override {
    return real_->parse_user(ctx, t);
  }
  platform::Result<types::Caller> parse_worker(const Context& ctx, std::string_view t) const override {
    return real_->parse_worker(ctx, t);
  }

 private:
  std::shared_ptr<const adapter::account::TokenParser> real_;
};

// Answers the status subject of one worker with `answer`, or stays silent when it gives nullopt.
class Responder {
 public:
  // Runs the subscription on its own thread, since the subscribe call goes on serving requests
  // until its context is cancelled. `bus` is borrowed and must outlive this object, as must
  // whatever `answer` captures by reference.
  Responder(infra::mq::NatsBus& bus, std::string subject, std::function<std::optional<std::string>()> answer)
      : answer_(std::move(answer)) {
    auto [ctx, cancel] = platform::with_cancel(Context::background());
    cancel_ = cancel;
    std::promise<void> ready;
    auto subscribed = ready.get_future();
    thread_ = std::thread([this, &bus, ctx, subject, &ready] {
      (void)bus.subscribe_core_replies(
          ctx, subject, "",
          [this](const Context&, std::string_view, std::unique_ptr<infra::mq::CoreReply> reply) {
            // With nullopt the request is received but not answered. The caller then waits until
            // its time-out, which differs from a subject that nobody subscribes to.
            if (auto body = answer_()) reply->send(*body);
          },
          [&ready] { ready.set_value(); });
    });
    // Holds the constructor until the ready callback has fired, so a query sent right after
    // construction finds a subscriber. It also keeps the local promise alive while the thread
    // still refers to it.
    subscribed.wait();
  }
  ~Responder() {
    // Cancel comes before join: the thread leaves the subscription because of the cancelled
    // context, so the opposite order would wait forever. Leaving out the join would end the
    // process, as a joinable std::thread may not be destroyed.
    cancel_();
    thread_.join();
  }

 private:
  std::function<std::optional<std::string>()> answer_;
  platform::CancelFunc cancel_;
  std::thread thread_;
};

// Common ground for the tests: SetUp builds the assembly and a local file store but does not start
// serving. Each test registers the routes it needs on the engine, then calls serve(), and only
// then sends requests or uses alice_.
class SmallRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = Assembly::start({.name = "small_routes"});
    ASSERT_TRUE(a) << a.error().message();
    a_ = std::move(*a);
    auto d = malvoss::testing::TempDir::create("small-routes");
    ASSERT_TRUE(d);
    tmp_.emplace(std::move(*d));
    use_local();
  }
  // filestore::init takes no handle and returns none to keep, so the chosen store is shared state
  // of the process. SetUp calls this for each test, which also undoes a switch to moto made by an
  // earlier one.
  void use_local() {
    config::StorageConfig section;
    section.driver = "local";
    section.local_dir = (tmp_->path() / "store").string();
    section.base_url = "http://127.0.0.1:1/v1/static";  // the local driver signs addresses below it
    ASSERT_TRUE(filestore::init(&section));
  }
  void use_moto() {
    auto& moto = malvoss::testing::MotoServer::shared();
    // The process id in the name gives each test process a bucket of its own. The bucket has to
    // exist before the store is set up on it and before curl uploads into it.
    const std::string bucket = "small-" + std::to_string(::getpid());
    ASSERT_TRUE(malvoss::testing::create_moto_bucket(moto.endpoint(), bucket));
    config::StorageConfig section;
    section.driver = "minio";
    section.endpoint = moto.endpoint();
    section.access_key = "testing";
    section.secret_key = "testing";
    section.region = "us-east-1";
    section.bucket = bucket;
    ASSERT_TRUE(filestore::init(&section));
  }
  // Starts the server and signs up alice, whose token, organisation id and user id the tests use.
  // Before this call alice_ is a default Member, so paths and rows built from it must come later.
  void serve() {
    ASSERT_TRUE(a_->serve());
    auto m = a_->sign_up("alice@example.com");
    ASSERT_TRUE(m) << m.error().message();
    alice_ = *m;
  }

  std::unique_ptr<Assembly> a_;
  std::optional<malvoss::testing::TempDir> tmp_;
  Member alice_;
};

// Registers the same route twice under different prefixes, so one assembly can show both
// configurations side by side. A null section must leave phone-code login on, and a section with
// the flag off must turn it off.
TEST_F(SmallRoutes, GlobalConfig) {
  auto& eng = a_->engine();
  auto absent = eng.v1().group("/absent");
  register_global_routes(absent, *a_->edition(), nullptr);
  config::IAMConfig off;
  off.phone_code_login_enabled = false;
  auto disabled = eng.v1().group("/off");
  register_global_routes(disabled, *a_->edition(), &off);
  serve();
  auto r = a_->get("/v1/absent/GlobalConfig");
  ASSERT_EQ(r.status, 200) << r.body;
  // Compares the serialized text, which fixes the field names, their order and their types
  // together. A renamed or added field fails here even when its value is harmless.
  EXPECT_EQ(boost::json::serialize(parse(r).at("data")),
            R"({"edition":"oss","deploy_mode":"saas","max_orgs_per_user":1,"phone_code_login_enabled":true})");
  EXPECT_FALSE(parse(a_->get("/v1/off/GlobalConfig")).at("data").at("phone_code_login_enabled").as_bool());
}

// Registers the routes once and then swaps the store beneath them. The second pass expects scheme
// "s3" and the new bucket from the same routes, so a handler that kept the store it saw at
// registration would fail.
TEST_F(SmallRoutes, StorageConfigAndPresignOnBothDrivers) {
  register_static_routes(a_->engine().static_group());
  serve();
  auto worker = a_->worker_token(7);
  ASSERT_TRUE(worker);
  const std::string org = std::to_string(alice_.org_id);

  for (const std::string driver : {"local", "minio"}) {
    SCOPED_TRACE(driver);
    if (driver == "minio") use_moto();
    // An ASSERT inside use_moto returns from that helper alone. Without this check the loop would
    // go on against the local store and report misleading mismatches.
    if (HasFatalFailure()) return;
    const std::string bucket = filestore::default_bucket();
    auto cfg = a_->get("/v1/static/storage-config");
    EXPECT_EQ(parse(cfg).at("data").at("scheme").as_string(), driver == "local" ? "file" : "s3") << cfg.body;
    EXPECT_EQ(parse(cfg).at("data").at("bucket").as_string(), bucket);

    // The caller's organisation id is the second segment: for organisation 5 the key is
    // "projects/5/a/b.txt". The refusal cases below vary one thing at a time from this path.
    const std::string own = "/v1/static/" + bucket + "/projects/" + org + "/a/b.txt";
    struct Case {
      std::string name, path, token;
      int status;
      std::string body;  // empty: a URL
    };
    // Refusals come in three kinds: 401 without a usable token, 400 for a bad operation or an
    // empty key, and 403 for a key or bucket that is not the caller's. "UPLOAD" is refused because
    // the operation is case-sensitive, while "%20download%20" passes because surrounding spaces
    // are trimmed. The key "a.txt" fails for having no second segment at all.
    const Case cases[] = {
        {"no token", own + "?operation=upload", "", 401, "authentication required"},
        {"bad token", own + "?operation=upload", "not-a-token", 401, "authentication required"},
        {"operation in capitals", own + "?operation=UPLOAD", alice_.token, 400,
         "operation query parameter must be 'upload' or 'download'"},
        {"no key", "/v1/static/" + bucket + "/?operation=upload", alice_.token, 400, "bucket and key are required"},
        {"another organisation's key", "/v1/static/" + bucket + "/projects/999/a.txt?operation=download", alice_.token,
         403, "key outside the caller's organization"},
        {"a key without an organisation", "/v1/static/" + bucket + "/a.txt?operation=download", alice_.token, 403,
         "key outside the caller's organization"},
        {"another bucket", "/v1/static/other-bucket/projects/" + org + "/a.txt?operation=download", alice_.token, 403,
         "key outside the caller's organization"},
        {"user upload", own + "?operation=upload", alice_.token, 200, ""},
        {"worker download", own + "?operation=%20download%20", *worker, 200, ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = a_->get(c.path, c.token);
      EXPECT_EQ(r.status, c.status) << r.body;
      // Checked before the branch on the body, so refusals must be plain text just like the
      // addresses, not the JSON envelope.
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      if (!c.body.empty()) {
        EXPECT_EQ(r.body, c.body);
        // A refusal must not carry an expiry, since there is no address for it to describe.
        EXPECT_FALSE(r.has_header("X-Presign-Expires-At"));
        continue;
      }
      EXPECT_TRUE(r.body.starts_with("http")) << r.body;
      auto at = platform::parse_rfc3339(r.header("X-Presign-Expires-At"));
      ASSERT_TRUE(at) << r.header("X-Presign-Expires-At");
      // Parsing the header and formatting it again must give the same text. That pins whole
      // seconds and the local zone's offset: a value with a fraction, or one written in another
      // offset, would come back changed.
      EXPECT_EQ(platform::format_time(*at, "2006-01-02T15:04:05Z07:00", platform::local_location()),
                r.header("X-Presign-Expires-At"));
    }
    // The local pass ends here, because its addresses start with the base_url from use_local,
    // which is not the address of this assembly's server.
    if (driver != "minio") continue;
    // The addresses work against real object storage: curl -T up, then the bytes back.
    const auto file = tmp_->path() / "payload.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before curl reads it.
    std::ofstream(file) << "presigned bytes";
    const auto up = a_->get(own + "?operation=upload", alice_.token).body;
    // The single quotes keep the '&' between query parameters from being taken by the shell. The
    // body goes to /dev/null and -w prints the status, so the output is exactly "200" on success.
    EXPECT_EQ(shell("curl -sS -o /dev/null -w '%{http_code}' -T '" + file.string() + "' '" + up + "'"), "200");
    // Signs the same key again for the other operation, so the bytes that come back are those the
    // upload stored.
    const auto down = a_->get(own + "?operation=download", alice_.token).body;
    EXPECT_EQ(shell("curl -sS '" + down + "'"), "presigned bytes");
  }
}

// Covers where the bootstrap token is taken from, then the refusals. The handler gets a recording
// parser, so the test sees the token that was chosen and not just the reply.
TEST_F(SmallRoutes, WorkerToken) {
  auto parser = std::make_shared<RecordingParser>(a_->edition()->token_parser());
  WorkerAuthHandler(parser, a_->pool()).register_routes(a_->engine().v1());
  serve();
  auto post = [&](std::string body, std::vector<std::string> headers = {}) {
    return a_->request("POST", "/v1/workers/token", body, {}, std::move(headers));
  };
  auto ok = post(R"({"org_id":1,"worker_id":3,"bootstrap_token":"good-token"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(boost::json::serialize(parse(ok).at("data")),
            R"({"auth_token":"wt-3","expired_at":1900000000,"token_type":"Bearer"})");
  // The header wins over the body: had "body" been used, the real parser would have received it
  // and it would show up in `seen`.
  EXPECT_EQ(post(R"({"org_id":1,"worker_id":3,"bootstrap_token":"body"})", {"X-Worker-Bootstrap-Token: good-token"}).status,
            200);
  // A header of blanks counts as absent, so the body's token is used, and its surrounding spaces
  // are trimmed before the parser sees it.
  EXPECT_EQ(post(R"({"org_id":1,"worker_id":3,"bootstrap_token":" good-token "})", {"X-Worker-Bootstrap-Token:   "}).status,
            200);
  {
    std::lock_guard lk(parser->mu);
    // Must run before the table below, whose "bad token" case also reaches the parser and would
    // add "nope" to the list.
    EXPECT_EQ(parser->seen, (std::vector<std::string>{"good-token", "good-token", "good-token"}));
  }
  struct Case {
    std::string name, body;
    int status;
    std::int64_t code;
    std::string message;
  };
  // A worker_id of 0 fails the 'required' rule just as a missing one does. A token of blanks is
  // trimmed to nothing and gets its own message, distinct from that of a token which was refused.
  const Case cases[] = {
      {"worker_id 0", R"({"org_id":1,"worker_id":0,"bootstrap_token":"good-token"})", 400, 40001,
       "Key: 'issueWorkerTokenRequest.WorkerID' Error:Field validation for 'WorkerID' failed on the 'required' tag"},
      {"no token", R"({"org_id":1,"worker_id":3,"bootstrap_token":"  "})", 401, 50001,
       "worker bootstrap token is required"},
      {"bad token", R"({"org_id":1,"worker_id":3,"bootstrap_token":"nope"})", 401, 50001,
       "invalid worker bootstrap token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(code_of(r), c.code);
    EXPECT_EQ(message_of(r), c.message);
  }
}

// Builds the reply of a healthy worker. The concurrency of 4 is the value the 200 case reads back
// through the route.
std::string snapshot_json(std::uint64_t org, std::uint64_t worker) {
  messaging::WorkerStatusSnapshot s;
  s.org_id = org;
  s.worker_id = worker;
  s.max_concurrency = 4;
  s.snapshot_at = 1'750'000'000;
  return platform::json::encode(s).value();
}

TEST_F(SmallRoutes, WorkerStatusOverNats) {
  auto server = malvoss::testing::NatsServer::start();
  ASSERT_TRUE(server) << server.error().message();
  auto worker_bus = infra::mq::new_nats(server->url());
  ASSERT_TRUE(worker_bus);
  // Worker and server sides have separate connections, so a query and its reply really pass
  // through the nats-server.
  auto server_bus = infra::mq::new_nats(server->url());
  ASSERT_TRUE(server_bus);
  const std::uint64_t org = a_->default_org().id;
  auto subject = [&](std::uint64_t w) { return messaging::worker_ops_status_subject(org, w).value(); };
  // The responders are declared after the bus and are therefore destroyed before it, so their
  // threads have stopped by the time the connection goes.
  Responder good(**worker_bus, subject(1), [&] { return std::optional(snapshot_json(org, 1)); });
  Responder silent(**worker_bus, subject(2), [] { return std::optional<std::string>(); });
  Responder garbage(**worker_bus, subject(3), [] { return std::optional<std::string>("busy"); });
  // The reply time-out is a setting: short here, so the silent worker costs little.
  auto svc = std::make_shared<service::deployment::WorkerOpsService>(server_bus->get(), 200ms);
  WorkerOpsHandler(svc, a_->pool()).register_routes(a_->engine().org());
  serve();

  const std::string o = std::to_string(org);
  struct Case {
    std::string name, query;
    int status;
    std::int64_t code;
    std::string message;
  };
  // Workers 1 to 3 have a responder and worker 9 has none. Silence runs into the 200 ms time-out
  // and gives 504, while a subject without a subscriber gives 503. "busy" is not a JSON snapshot
  // and gives 502. The last case needs alice to belong to the default organisation: its id is
  // accepted, and that id plus one is a mismatch.
  const Case cases[] = {
      {"answers", "orgid=" + o + "&workerid=1", 200, 0, "success"},
      {"silent", "orgid=" + o + "&workerid=2", 504, 50001, "worker status query timed out"},
      {"absent", "orgid=" + o + "&workerid=9", 503, 50001, "worker status query unavailable"},
      {"garbage", "orgid=" + o + "&workerid=3", 502, 50001, "worker status query bad response"},
      {"no orgid", "workerid=1", 400, 40001, "orgid is required"},
      {"orgid zero", "orgid=0&workerid=1", 400, 40001, "orgid must be a positive integer"},
      {"workerid letters", "orgid=" + o + "&workerid=abc", 400, 40001, "workerid must be a positive integer"},
      {"no workerid", "orgid=" + o, 400, 40001, "workerid is required"},
      {"another organisation", "orgid=" + std::to_string(org + 1) + "&workerid=1", 403, 40301, "organization mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = a_->get("/v1/ops/workers/status?" + c.query, alice_.token);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(code_of(r), c.code);
    EXPECT_EQ(message_of(r), c.message);
    if (c.status == 200) EXPECT_EQ(parse(r).at("data").at("max_concurrency").to_number<int>(), 4);
  }
}

// Builds alice's right to the project as a chain of rows: project, then resource, then binding.
// The order matters, because the resource stores project.id and the binding stores res.id, and
// both ids are known only once the row before has been created.
TEST_F(SmallRoutes, BatchCheckPermission) {
  auto permissions = adapter::permission::new_permission_service(a_->db());
  PermissionHandler(new_permission_batch_checker(permissions), a_->pool()).register_routes(a_->engine().org());
  serve();
  // A project alice administers.
  types::Project project;
  project.public_id = "prj_one";
  project.org_id = alice_.org_id;
  project.owner_id = alice_.uin;
  project.name = "one";
  ASSERT_TRUE(infra::db::create_project(a_->ctx(), a_->db(), project));
  types::Resource res;
  res.org_id = alice_.org_id;
  res.uin = alice_.uin;
  res.type = std::string(types::kResourceTypeProject);
  res.biz_id = project.id;
  ASSERT_TRUE(infra::db::create_resource(a_->ctx(), a_->db(), res));
  types::ResourceBinding rb;
  rb.org_id = alice_.org_id;
  rb.uin = alice_.uin;
  rb.resource_id = res.id;
  rb.role = "admin";
  ASSERT_TRUE(infra::db::create_resource_binding(a_->ctx(), a_->db(), rb));

  // The first item is padded with spaces, and the reply must show the trimmed values. The second
  // names an unsupported type: it is refused with the guard's text while the call stays at 200 and
  // the first item stays allowed.
  auto two = a_->post("/v1/BatchCheckPermission",
                      R"({"items":[{"action":" project:view ","resource":{"type":" project ","public_id":" prj_one "}},
                                   {"action":"plugin:use","resource":{"type":"plugin","public_id":"p"}}]})",
                      alice_.token);
  ASSERT_EQ(two.status, 200) << two.body;
  EXPECT_EQ(boost::json::serialize(parse(two).at("data")),
            R"([{"action":"project:view","resource":{"type":"project","public_id":"prj_one"},"allowed":true,"reason":"allowed"},)"
            R"({"action":"plugin:use","resource":{"type":"plugin","public_id":"p"},"allowed":false,)"
            R"("reason":"GuardByPublicID: unsupported resource type \"plugin\""}])");

  auto worker = a_->worker_token(7);
  ASSERT_TRUE(worker);
  struct Case {
    std::string name, body, token;
    int status;
    std::int64_t code;
    std::string message;
  };
  // A missing list and an empty one differ: without "items" the 'required' rule fails with 400,
  // while [] passes with nothing to check. A resource type of one space counts as missing. The
  // worker's token is valid but stands for no user, so this route answers 401.
  const Case cases[] = {
      {"blank type", R"({"items":[{"action":"a","resource":{"type":" ","public_id":"x"}}]})", alice_.token, 400, 40001,
       "resource.type is required"},
      {"no items", R"({})", alice_.token, 400, 40001,
       "Key: 'batchCheckPermissionRequest.Items' Error:Field validation for 'Items' failed on the 'required' tag"},
      {"worker", R"({"items":[{"action":"a","resource":{"type":"project","public_id":"x"}}]})", *worker, 401, 40101,
       "unauthorized"},
      {"empty list", R"({"items":[]})", alice_.token, 200, 0, "success"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = a_->post("/v1/BatchCheckPermission", c.body, c.token);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(code_of(r), c.code);
    EXPECT_EQ(message_of(r), c.message);
    // An empty list must come back as [], not as null.
    if (c.status == 200) EXPECT_EQ(boost::json::serialize(parse(r).at("data")), "[]");
  }
}

}  // namespace
}  // namespace malvoss::api::handler
