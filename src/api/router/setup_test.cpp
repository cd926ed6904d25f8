/*
 * Builds the whole server composition against a running NATS server and a migrated Postgres
 * database, then judges it by its log lines, its exposed pieces and real HTTP replies. The broker
 * and database are started once and shared by the suite, while each test gets its own bus,
 * edition, environment map and cancellable context. Tests go through compose(), which fills in the
 * pool, context and environment lookup. Between two compositions they call reset(), which ends the
 * context before destroying the old one, because the destructor joins consumers that run on that
 * context.
 */
#include "api/router/setup.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapter/account/auth.hpp"
#include "adapter/account/edition.hpp"
#include "adapter/edition.hpp"
#include "api/auth/identity.hpp"
#include "infra/db/migrate.hpp"
#include "infra/mq/nats_bus.hpp"
#include "platform/httpd/http_server.hpp"
#include "platform/sql/model.hpp"
#include "service/conversation/poster.hpp"
#include "service/plugin/managed_credentials.hpp"
#include "testing/fake_http.hpp"
#include "testing/fake_http_client.hpp"
#include "testing/log_capture.hpp"
#include "testing/nats_server.hpp"
#include "testing/postgres_server.hpp"
#include "types/accounts.hpp"
#include "types/catalogue.hpp"
#include "worker/scheduler.hpp"

namespace malvoss::api::router {
namespace {

using malvoss::testing::FakeHttpServer;
using malvoss::testing::FakeReply;

// The family and consumer lines in the order the composition writes them.
const std::vector<std::string> kFamilyLines = {
    "Plugin OAuth callback routes registered successfully",
    "Auth routes registered successfully",
    "Worker auth routes registered successfully",
    "Client update routes registered successfully",
    "Frontend event routes registered successfully",
    "Global routes registered successfully",
    "File anonymous read routes registered successfully",
    "LLM usage report route registered successfully",
    "Digital assistant routes registered successfully",
    "AI teammate template routes registered successfully",
    "LLM model routes registered successfully",
    "Session routes registered successfully",
    "Project routes registered successfully",
    "Permission routes registered successfully",
    "Project file routes registered successfully",
    "Task routes registered successfully",
    "Automation routes registered successfully",
    "File upload route registered successfully",
    "Organization routes registered successfully",
    "Department routes registered successfully",
    "User routes registered successfully",
    "Plugin repository routes registered successfully",
    "Official plugin marketplace routes registered successfully",
    "Feedback routes registered successfully",
    "Worker ops routes registered successfully",
};
// Checked for presence only, not order: each must appear with consumers on and be absent with them
// off. The LLM usage consumer is left out because its line is expected in both modes.
const std::vector<std::string> kConsumerLines = {
    "Reliable task outbox dispatcher started",
    "Session run state projector started",
    "Session run stream projector started",
    "Task run state projector started",
    "Skill package uploaded consumer started",
    "Automation scheduler started",
};

// Holds what must outlive a composition. The static servers span the suite, so rows written by one
// test or loop pass are still there for the next.
class SetupRouterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto nats = malvoss::testing::NatsServer::start();
    ASSERT_TRUE(nats) << nats.error().message();
    nats_ = new malvoss::testing::NatsServer(std::move(*nats));
    auto pg = malvoss::testing::PostgresServer::shared();
    ASSERT_TRUE(pg) << pg.error().message();
    auto url = (*pg)->create_database("setup_router");
    ASSERT_TRUE(url) << url.error().message();
    auto db = platform::sql::open_postgres(platform::Context::background(), *url, {});
    ASSERT_TRUE(db) << db.error().message();
    // An ASSERT above returns from this function only, so an early failure leaves db_ null; SetUp
    // checks for that and fails each test instead of dereferencing it.
    db_ = new platform::sql::Db(*db);
    ASSERT_TRUE(infra::db::run_migrations(platform::Context::background(), *db_));
    // The organisation a member signs up into.
    types::Organization org;
    org.public_id = "org_default";
    org.code = "default_org";
    org.name = "Default";
    ASSERT_TRUE(platform::sql::create(platform::Context::background(), *db_, org));
    // Its default teammate (the composition's default assistant id 1) on a ready worker 1.
    types::DigitalAssistant teammate;
    teammate.public_id = "assistant_default";
    // Relies on the create call above having filled org.id. The teammate's own id is not set, so
    // being id 1 depends on it being the first assistant inserted; add further ones after it.
    teammate.org_id = org.id;
    teammate.name = "default";
    teammate.status = "active";
    teammate.visibility = "private";
    ASSERT_TRUE(platform::sql::create(platform::Context::background(), *db_, teammate));
    types::WorkerDeployment deployment;
    deployment.public_id = "wrk_default";
    deployment.org_id = org.id;
    deployment.digital_assistant_id = teammate.id;
    deployment.worker_id = 1;
    deployment.deployment_name = "worker-default";
    deployment.status = "ready";
    ASSERT_TRUE(platform::sql::create(platform::Context::background(), *db_, deployment));
  }
  // Deleting a null pointer does nothing, so this also holds when the broker never started.
  static void TearDownTestSuite() {
    delete nats_;
    nats_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(nats_ && db_) << "suite set-up failed";
    reset();
    auto bus = infra::mq::new_nats(nats_->url());
    ASSERT_TRUE(bus) << bus.error().message();
    // Shared because compose() passes the bus twice, once as the owning event bus and once as a
    // raw requester pointer; the fixture's reference keeps the raw one valid.
    bus_ = std::shared_ptr<infra::mq::NatsBus>(std::move(*bus));
    adapter::account::Config ec;
    ec.db = *db_;
    ec.jwt_secret = "setup-router-secret";
    edition_ = adapter::new_edition(ec);
  }

  // The order matters: cancelling lets the consumers finish, destroying the composition joins
  // them, and only then is the bus they use closed.
  void TearDown() override {
    cancel_();
    composed_.reset();
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the bus may never have been
    // made.
    if (bus_) (void)bus_->close();
  }

  // Overwrites any pool and context in `opts` but keeps a caller's `env`. The returned reference
  // is valid until the next reset() or compose().
  Composition& compose(config::Config cfg, SetupOptions opts = {}) {
    opts.pool = &pool_;
    opts.ctx = ctx_;
    // Looks names up in env_ rather than the process environment, so results don't depend on the
    // machine. A test fills env_ before composing; a name not in the map counts as unset.
    if (!opts.env) opts.env = [this](std::string_view name) -> std::optional<std::string> {
        auto it = env_.find(std::string(name));
        if (it == env_.end()) return std::nullopt;
        return it->second;
      };
    // The new composition is built before the assignment destroys the old one. Without a reset()
    // first, both would be alive together and the old destructor would wait on a context that
    // hasn't ended.
    composed_ = setup_router(edition_, bus_, bus_.get(), *db_, nullptr, std::move(cfg), std::move(opts));
    return *composed_;
  }

  // Ends the composition's consumers and drops it; the next compose gets a fresh context.
  void reset() {
    cancel_();
    composed_.reset();
    auto [ctx, cancel] = platform::with_cancel(platform::Context::background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  // A member's organisation token, signed up under `email` on the edition.
  std::string sign_up(const std::string& email) {
    // Takes two steps: registration yields a refresh token and the member's organisations, then
    // choosing the first organisation's uin yields the token bound to it. An empty string comes
    // back on failure.
    auto auth = edition_->auth();
    adapter::account::RegisterByEmailInput in;
    in.email = email;
    in.password = "Setup-Passw0rd-1";
    in.confirm_password = in.password;
    in.name = "member";
    auto reg = auth->register_by_email(platform::Context::background(), in);
    EXPECT_TRUE(reg) << reg.error().message();
    // EXPECT_TRUE doesn't stop the function, so this guard prevents reading a failed result or the
    // front of an empty list.
    if (!reg || reg->organizations.empty()) return {};
    adapter::account::ChooseUinInput choose;
    choose.refresh_token = reg->refresh_token;
    choose.uin = reg->organizations.front().uin;
    auto chosen = auth->choose_uin(platform::Context::background(), choose);
    EXPECT_TRUE(chosen) << chosen.error().message();
    return chosen ? chosen->jwt_token : std::string();
  }

  // The positions of `lines` in the log, in the order given; -1 for a missing line.
  static std::vector<long> positions(const std::string& log, const std::vector<std::string>& lines) {
    std::vector<long> at;
    for (const auto& l : lines) {
      // The surrounding quotes make the whole logged string match, not a longer message that
      // contains it. Every search starts at the beginning of the log, so callers must compare the
      // positions to check order.
      auto p = log.find("\"" + l + "\"");
      at.push_back(p == std::string::npos ? -1 : static_cast<long>(p));
    }
    return at;
  }

  static malvoss::testing::NatsServer* nats_;
  static platform::sql::Db* db_;
  // Declared before composed_, so it is destroyed after it; the composition needs the pool for its
  // whole life.
  platform::BlockingPool pool_{4};
  platform::Context ctx_ = platform::Context::background();
  platform::CancelFunc cancel_;
  std::shared_ptr<infra::mq::NatsBus> bus_;
  std::shared_ptr<const adapter::account::Edition> edition_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Composition> composed_;
};

malvoss::testing::NatsServer* SetupRouterTest::nats_ = nullptr;
platform::sql::Db* SetupRouterTest::db_ = nullptr;

TEST_F(SetupRouterTest, FamiliesAndConsumersAreLoggedInOrder) {
  struct Case {
    const char* name;
    bool consumers_off;
  };
  for (const Case& c : {Case{"consumers on", false}, Case{"consumers off", true}}) {
    SCOPED_TRACE(c.name);
    malvoss::testing::CapturedLogs logs;
    config::Config cfg;
    cfg.server = config::ServerConfig{};
    cfg.server->disable_event_consumers = c.consumers_off;
    Composition& comp = compose(cfg);
    // Read as soon as compose() returns, so the lines checked below must be written during setup,
    // not later by a background thread.
    const std::string log = logs.text();

    auto families = positions(log, kFamilyLines);
    for (std::size_t i = 0; i < families.size(); ++i) {
      EXPECT_GE(families[i], 0) << kFamilyLines[i];
      // A missing line has position -1, so it fails the check above and can also fail the
      // comparison with its predecessor. The first line has none to compare with.
      if (i > 0) EXPECT_LT(families[i - 1], families[i]) << kFamilyLines[i];
    }
    const auto usage = log.find("\"LLM usage consumer started\"");
    EXPECT_NE(usage, std::string::npos);
    EXPECT_GT(static_cast<long>(usage), families.back());
    for (const auto& line : kConsumerLines) {
      // One comparison covers both modes: found must equal "consumers on", so a stray line with
      // them off fails just like a missing one with them on.
      EXPECT_EQ(log.find("\"" + line + "\"") != std::string::npos, !c.consumers_off) << line;
    }
    EXPECT_EQ(log.find("Session event consumers disabled by config") != std::string::npos, c.consumers_off);
    EXPECT_EQ(comp.dispatcher != nullptr, !c.consumers_off);
    // No scheduler section: no launcher, no reconciler.
    EXPECT_EQ(comp.launcher, nullptr);
    EXPECT_EQ(log.find("Worker deployment reconciler started"), std::string::npos);
    // The poster the session family uses follows the switch and wakes the dispatcher.
    ASSERT_NE(comp.poster, nullptr);
    EXPECT_EQ(comp.poster->dispatch_enabled, !c.consumers_off);
    EXPECT_EQ(static_cast<bool>(comp.poster->on_queued), !c.consumers_off);

    // Over HTTP, a member's posts are refused only with the consumers off; the session itself
    // can still be made.
    platform::IoRuntime rt{1};
    platform::httpd::Server server(rt, comp.engine->handler());
    ASSERT_TRUE(server.listen("127.0.0.1:0"));
    server.start();
    auto conn = malvoss::testing::WireClient::connect(server.port());
    ASSERT_TRUE(conn);
    const std::string auth = "Authorization: Bearer " + sign_up(std::string(c.consumers_off ? "off" : "on") + "@example.com");
    auto made = conn->request("POST", "/v1/CreateSession", {auth}, R"({"type":"chat"})");
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 200) << made->body;
    auto session = boost::json::parse(made->body).at("data").at("session_id").as_string();
    const std::string add =
        R"({"session_id":")" + std::string(session) + R"(","role":"user","content":"hi"})";
    for (const auto& [path, body] : {std::pair<std::string, std::string>{"/v1/AddMessage", add},
                                     {"/v1/CreateInitialMessage", R"({"content":"hi"})"}}) {
      auto r = conn->request("POST", path, {auth}, body);
      ASSERT_TRUE(r);
      // Both the status and the message must match, so some other error with consumers on isn't
      // taken for a refusal. The check doesn't demand that the post succeeds.
      const bool refused = r->status == 503 && r->body.find(R"("message":"run dispatch unavailable")") != std::string::npos;
      EXPECT_EQ(refused, c.consumers_off) << path << " " << r->status << " " << r->body;
    }
    // The server is closed before reset() destroys the engine whose handler it serves.
    server.close();
    reset();
  }
}

TEST_F(SetupRouterTest, TheSchedulerSectionDecidesLauncherAndReconciler) {
  struct Case {
    const char* name;
    std::string mode;
    bool launcher;
    const char* line;
  };
  for (const Case& c : {Case{"unknown mode", "kubernetes", false, "Worker scheduler initialization failed: "},
                        Case{"process", "process", true, "Worker deployment reconciler started"}}) {
    SCOPED_TRACE(c.name);
    malvoss::testing::CapturedLogs logs;
    config::Config cfg;
    cfg.scheduler = config::SchedulerConfig{};
    cfg.scheduler->mode = c.mode;
    // A program that exits at once with success, so a worker started from it wouldn't linger.
    cfg.scheduler->worker_binary = "/bin/true";
    Composition& comp = compose(cfg);
    const std::string log = logs.text();
    EXPECT_EQ(comp.launcher != nullptr, c.launcher);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    // For the unknown mode this adds what the line check can't: the reconciler must not start when
    // no launcher was made.
    EXPECT_EQ(log.find("Worker deployment reconciler started") != std::string::npos, c.launcher);
    reset();
  }
}

TEST_F(SetupRouterTest, ManagedCredentialEntriesReplaceAndDrop) {
  FakeHttpServer provider;
  provider.on("POST /credentials",
              FakeReply::json(200, R"({"code":0,"response":{"schema":"managed-credentials/v1","values":{"api_key":"from-http"}}})"));
  env_["QUELBO_TOKEN"] = "svc-secret";
  config::Config cfg;
  // The key is padded and capitalised on purpose: it must be found below as "quelbo". The token
  // reference expands through env_ to "svc-secret".
  cfg.managed_credentials[" Quelbo "] = {provider.url() + "/credentials", "${QUELBO_TOKEN}"};
  // This name is not in env_, so the lookup returns nothing and the entry must be dropped, despite
  // its valid URL.
  cfg.managed_credentials["other"] = {provider.url() + "/credentials", "$UNSET_TOKEN"};
  Composition& comp = compose(cfg);
  ASSERT_NE(comp.managed_credentials, nullptr);
  EXPECT_TRUE(comp.managed_credentials->can_resolve("quelbo"));
  EXPECT_FALSE(comp.managed_credentials->can_resolve("other"));

  // "quelbo" is the configured HTTP provider now, sent the expanded service token.
  auto ctx = platform::with_value(platform::Context::background(), api::auth::kTokenKey, std::string("user-jwt"));
  auto values = comp.managed_credentials->resolve(ctx, "quelbo", "drive", "Drive", "run");
  ASSERT_TRUE(values) << values.error().message();
  EXPECT_EQ(values->at("api_key"), "from-http");
  const auto reqs = provider.requests();
  // Fatal, since the next line indexes the first request.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("X-Tovrin-Credential-Token"), "svc-secret");
}

TEST_F(SetupRouterTest, GiteaIsUsedOnlyWhenReachableAndRecentEnough) {
  FakeHttpServer old_gitea, new_gitea;
  old_gitea.on("GET /api/v1/version", FakeReply::json(200, R"({"version":"1.10.0"})"));
  new_gitea.on("GET /api/v1/version", FakeReply::json(200, R"({"version":"1.11.0"})"));
  std::string unreachable;
  {
    // The inner scope destroys this server once its URL is copied, leaving an address where it no
    // longer listens.
    FakeHttpServer gone;
    unreachable = gone.url();
  }
  struct Case {
    const char* name;
    std::string endpoint;
    bool used;
  };
  // The two versions bracket the minimum: 1.10.0 must be turned down and 1.11.0 accepted.
  for (const Case& c : {Case{"unreachable", unreachable, false}, Case{"1.10.0", old_gitea.url(), false},
                        Case{"1.11.0", new_gitea.url(), true}}) {
    SCOPED_TRACE(c.name);
    malvoss::testing::CapturedLogs logs;
    config::Config cfg;
    cfg.gitea = config::GiteaConfig{true, c.endpoint, "tok", "bot"};
    Composition& comp = compose(cfg);
    const std::string log = logs.text();
    EXPECT_EQ(comp.gitea != nullptr, c.used);
    const auto first = log.find("create gitea client: ");
    EXPECT_EQ(first != std::string::npos, !c.used);
    // Searching again from one past the first match proves the failure is logged exactly once.
    if (first != std::string::npos) EXPECT_EQ(log.find("create gitea client: ", first + 1), std::string::npos);

    // The server runs either way.
    platform::IoRuntime rt{1};
    platform::httpd::Server server(rt, comp.engine->handler());
    ASSERT_TRUE(server.listen("127.0.0.1:0"));
    server.start();
    auto conn = malvoss::testing::WireClient::connect(server.port());
    ASSERT_TRUE(conn);
    auto r = conn->request("GET", "/healthz", {}, "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The two event streams sit on the organisation group: a caller without a token is refused
    // there, where an unknown route is not found.
    for (const char* path : {"/v1/SessionEvents", "/v1/GlobalEvents", "/v1/NoSuchStream"}) {
      auto s = conn->request("POST", path, {}, "{}");
      ASSERT_TRUE(s);
      // Wrapped in string_view to compare text; comparing the char pointers would compare
      // addresses.
      EXPECT_EQ(s->status, std::string_view(path) == "/v1/NoSuchStream" ? 404 : 401) << path << " " << s->body;
    }
    server.close();
    reset();
  }
}

}  // namespace
}  // namespace malvoss::api::router
