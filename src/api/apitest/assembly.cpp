/*
 * Builds one API server inside the test process, over a PostgreSQL database created for it, and
 * drives it through real HTTP requests. start() fills Impl in order of dependency: database,
 * migrations, default organisation, account edition, engine. serve() then puts the engine's
 * handler behind a server on the runtime, and post, get and request reach it through port(). The
 * sign-up, teammate and token helpers skip HTTP and work on the edition, the database or the token
 * code directly. One ManualClock is handed to the database, the migrations, the edition, the SMS
 * sender and the worker tokens, so a test moves time for them together.
 */
#include "api/apitest/assembly.hpp"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "adapter/edition.hpp"
#include "api/auth/identity.hpp"
#include "api/auth/token.hpp"
#include "infra/db/migrate.hpp"
#include "infra/filestore/filestore.hpp"
#include "infra/sms/sms.hpp"
#include "platform/httpd/http_server.hpp"
#include "platform/sql/model.hpp"
#include "testing/postgres_server.hpp"

namespace malvoss::api::apitest {

namespace sql = platform::sql;
using platform::fail;
using platform::Result;
using platform::Status;

// Members are destroyed in reverse order, so each one is declared after what it uses: the server
// goes first, then engine, edition, database, pool, runtime and clock. Impl lives on the heap,
// which keeps the address of clock stable for the parts that were given a pointer to it.
struct Assembly::Impl {
  platform::Context ctx = platform::Context::background();
  // Some time in 2025, whole seconds.
  platform::ManualClock clock{platform::TimePoint{} + std::chrono::seconds(1'750'000'000)};
  platform::IoRuntime rt{2};
  // After the runtime: the pool drains first, as its jobs resume coroutines on the runtime.
  std::unique_ptr<platform::BlockingPool> pool;
  sql::Db db;
  std::string url;
  std::shared_ptr<const adapter::account::Edition> edition;
  types::Organization default_org;
  std::unique_ptr<router::Engine> engine;
  std::unique_ptr<platform::httpd::Server> server;
  // Kept from start() until serve(), because the HTTP server that takes the limit is built only
  // then.
  std::uint64_t max_body_bytes = 0;
};

Assembly::Assembly() : impl_(std::make_unique<Impl>()) {}

// Closes the server while the engine, pool and database still exist. The pointer is null when
// start() failed partway or the test never called serve().
Assembly::~Assembly() {
  if (impl_->server) impl_->server->close();
}

// Each early return drops the half-filled assembly, and the destructor then releases what was
// built so far.
Result<std::unique_ptr<Assembly>> Assembly::start(Options opts) {
  std::unique_ptr<Assembly> a(new Assembly());
  Impl& m = *a->impl_;
  m.pool = std::make_unique<platform::BlockingPool>(opts.pool_threads);
  m.max_body_bytes = opts.max_body_bytes;

  auto pg = testing::PostgresServer::shared();
  if (!pg) return fail(pg.error());
  auto url = (*pg)->create_database(opts.name);
  if (!url) return fail(url.error());
  m.url = *url;
  // The handle and the migrations take a pointer to the assembly's clock, so it has to outlive
  // them.
  sql::Options so;
  so.clock = &m.clock;
  so.max_open = opts.max_db_connections;
  so.max_idle = opts.max_db_idle;
  so.logger = opts.statement_logger;
  auto db = sql::open_postgres(m.ctx, *url, so);
  if (!db) return fail(db.error());
  m.db = *db;
  infra::db::MigrationOptions mo;
  mo.clock = &m.clock;
  if (auto st = infra::db::run_migrations(m.ctx, m.db, mo); !st) return fail(st.error());

  // Needs the migrated tables. The row stays a member because add_teammate() and worker_token()
  // read its id later, and make_creator() saves it again.
  m.default_org.public_id = "org_default";
  m.default_org.code = "default_org";
  m.default_org.name = "Default";
  if (auto st = sql::create(m.ctx, m.db, m.default_org); !st) return fail(st.error());

  adapter::account::Config ec;
  ec.db = m.db;
  // worker_token() signs with this same constant.
  ec.jwt_secret = std::string(kJwtSecret);
  ec.env = "test";
  ec.aliyun = opts.aliyun;
  ec.sms_sender = infra::sms::new_sender(opts.aliyun, m.clock);
  ec.clock = &m.clock;
  m.edition = adapter::new_edition(ec);

  router::EngineOptions eo;
  eo.token_parser = m.edition->token_parser();
  eo.pool = m.pool.get();
  // Answers every variable name with an empty string, so what the engine looks up here does not
  // depend on the machine running the test. The caller options get a copy, taken before eo is
  // moved away.
  eo.env = [](std::string_view) { return std::string(); };
  eo.caller.env = eo.env;
  m.engine = std::make_unique<router::Engine>(std::move(eo));
  return a;
}

// The references handed out here point into Impl and are valid only as long as the Assembly.
router::Engine& Assembly::engine() noexcept { return *impl_->engine; }
platform::BlockingPool& Assembly::pool() noexcept { return *impl_->pool; }
platform::ManualClock& Assembly::clock() noexcept { return impl_->clock; }
const sql::Db& Assembly::db() const noexcept { return impl_->db; }
const std::string& Assembly::db_url() const noexcept { return impl_->url; }
const std::shared_ptr<const adapter::account::Edition>& Assembly::edition() const noexcept { return impl_->edition; }
const types::Organization& Assembly::default_org() const noexcept { return impl_->default_org; }
const platform::Context& Assembly::ctx() const noexcept { return impl_->ctx; }

Status Assembly::serve() {
  platform::httpd::ServerOptions so;
  so.max_body_bytes = impl_->max_body_bytes;
  impl_->server = std::make_unique<platform::httpd::Server>(impl_->rt, impl_->engine->handler(), so);
  // Port 0 lets the system pick a free port, so assemblies can run side by side; port() reports
  // the one chosen.
  if (auto st = impl_->server->listen("127.0.0.1:0"); !st) return st;
  impl_->server->start();
  return {};
}

std::uint16_t Assembly::port() const { return impl_->server ? impl_->server->port() : 0; }

namespace {

// A failed connection and a failed request both end in a default-constructed WireResponse, so the
// test sees an unexpected answer and not an error value.
testing::WireResponse call(std::uint16_t port, std::string_view method, std::string_view path, std::string_view body,
                           std::string_view token, std::vector<std::string> headers = {}) {
  // A POST gets the JSON type even with an empty body and other methods only with a body, so a
  // plain GET carries none.
  if (method == "POST" || !body.empty()) headers.emplace_back("Content-Type: application/json");
  if (!token.empty()) headers.push_back("Authorization: Bearer " + std::string(token));
  auto c = testing::WireClient::connect(port);
  if (!c) return testing::WireResponse{};
  auto r = c->request(method, path, std::move(headers), body);
  return r ? *r : testing::WireResponse{};
}

}  // namespace

testing::WireResponse Assembly::post(std::string_view path, std::string_view body, std::string_view token) const {
  return call(port(), "POST", path, body, token);
}

testing::WireResponse Assembly::get(std::string_view path, std::string_view token) const {
  return call(port(), "GET", path, {}, token);
}

testing::WireResponse Assembly::request(std::string_view method, std::string_view path, std::string_view body,
                                       std::string_view token, std::vector<std::string> headers) const {
  return call(port(), method, path, body, token, std::move(headers));
}

// Takes two steps: registering gives a refresh token and the list of memberships, and choose_uin()
// turns that token and the first membership's uin into the user token. The tokens in Member come
// from the second step.
Result<Member> Assembly::sign_up(std::string_view email, std::string_view password, std::string_view name) {
  auto auth = impl_->edition->auth();
  adapter::account::RegisterByEmailInput in;
  in.email = std::string(email);
  in.password = std::string(password);
  in.confirm_password = in.password;
  in.name = std::string(name);
  auto reg = auth->register_by_email(impl_->ctx, in);
  if (!reg) return fail(reg.error());
  // front() below is undefined on an empty list, so this case must end here.
  if (reg->organizations.empty()) return fail(platform::Error::make("registered without a membership"));
  adapter::account::ChooseUinInput choose;
  choose.refresh_token = reg->refresh_token;
  choose.uin = reg->organizations.front().uin;
  auto chosen = auth->choose_uin(impl_->ctx, choose);
  if (!chosen) return fail(chosen.error());
  Member out;
  // Falls back to the user info when the answer leaves user_id at zero: 0 with an info id of 7
  // gives 7.
  out.user_id = chosen->user_id ? chosen->user_id : chosen->user_info.id;
  out.public_id = chosen->user_info.public_id;
  out.uin = chosen->uin;
  out.org_id = chosen->org.id;
  out.token = chosen->jwt_token;
  out.refresh_token = chosen->refresh_token;
  return out;
}

// Changes the assembly's own copy of the row and then saves it, so default_org() shows the new
// creator without a reread.
Status Assembly::make_creator(const Member& m) {
  impl_->default_org.created_by_uin = m.uin;
  return sql::save(impl_->ctx, impl_->db, impl_->default_org);
}

// The assistant is inserted first because the deployment row refers to its id. The public ids come
// from the name: "default" gives "assistant_default" and "wrk_default", so two teammates of one
// name would share them.
Result<types::DigitalAssistant> Assembly::add_teammate(std::string_view name, std::uint64_t worker_id) {
  types::DigitalAssistant a;
  a.public_id = "assistant_" + std::string(name);
  a.org_id = impl_->default_org.id;
  a.name = std::string(name);
  a.status = "active";
  a.visibility = "private";
  if (auto st = sql::create(impl_->ctx, impl_->db, a); !st) return fail(st.error());
  types::WorkerDeployment d;
  d.public_id = "wrk_" + std::string(name);
  d.org_id = a.org_id;
  d.digital_assistant_id = a.id;
  d.worker_id = worker_id;
  d.deployment_name = "worker-" + std::string(name);
  d.status = "ready";
  if (auto st = sql::create(impl_->ctx, impl_->db, d); !st) return fail(st.error());
  return a;
}

Result<std::string> Assembly::worker_token(std::uint64_t worker_id) const {
  // Valid for one hour on the ManualClock, so a test that moves time further needs a new token.
  auto t = auth::generate_worker_token(impl_->default_org.id, worker_id, kJwtSecret, std::chrono::hours(1),
                                       impl_->clock);
  if (!t) return fail(t.error());
  return t->token;
}

// Builds the caller from the member's ids alone and marks it as authenticated; the member's token
// is not looked at.
platform::Context Assembly::as(const Member& m) const {
  auto caller = std::make_shared<const types::Caller>(
      types::Caller{m.uin, m.org_id, 0, std::string(types::kCallerKindUser), types::kAuthStateSucc});
  return auth::with_context(impl_->ctx, caller, nullptr);
}

// The environment variable is set for the whole process and replaces an earlier value, so a later
// call with another directory moves the workspace root for code that reads it afterwards.
platform::Status use_local_storage(const std::filesystem::path& dir) {
  ::setenv("MALVOSS_WORKSPACE_ROOT", (dir / "workspaces").c_str(), 1);
  config::StorageConfig storage;
  storage.driver = "local";
  storage.local_dir = (dir / "objects").string();
  storage.base_url = "http://127.0.0.1:1";
  return infra::filestore::init(&storage);
}

}  // namespace malvoss::api::apitest
