// The API test assembly: the server API as route tests meet it. A PostgreSQL database of its own
// (the shared test cluster) with every table migrated, the real "oss" account edition over it,
// the engine with the real middleware on a loopback port, an injected ManualClock, and members
// with real user tokens.
//
//   auto a = apitest::Assembly::start({.name = "llm_routes"});     // ASSERT_TRUE(a)
//   handler::LLMModelHandler(service, (*a)->pool()).register_routes((*a)->engine().org());
//   (*a)->serve();
//   auto alice = (*a)->sign_up("alice@example.com");                // member of "default_org"
//   auto r = (*a)->post("/v1/ListLLMModels", "{}", alice->token);
//
// Families register on engine() before serve(). Nothing here knows a route family: sign_up goes
// through the edition's AuthProvider, not through the login routes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/account/edition.hpp"
#include "api/router/engine.hpp"
#include "config/server.hpp"
#include "platform/async/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/sql/db.hpp"
#include "testing/fake_http_client.hpp"
#include "types/accounts.hpp"
#include "types/catalogue.hpp"

namespace malvoss::platform::httpd {
class Server;
}

namespace malvoss::api::apitest {

inline constexpr std::string_view kJwtSecret = "apitest-jwt-secret";
inline constexpr std::string_view kDefaultPassword = "Passw0rd!";

struct Options {
  std::string name = "api";  // the database's name hint
  // The SMS provider section (e.g. its endpoint on a FakeHttpServer); none: codes cannot be sent.
  std::optional<config::AliyunConfig> aliyun;
  std::size_t pool_threads = 4;
  // The server's body cap: above the file store's upload cap, as the API server's must be (the
  // JSON routes keep their own).
  std::uint64_t max_body_bytes = std::uint64_t{1} << 30;
  // The database handle's statement log (a benchmark's capture of what a route issues).
  std::shared_ptr<platform::sql::StatementLogger> statement_logger;
  int max_db_connections = 16;
  int max_db_idle = 2;
};

// A signed-in member: the user, its membership in the default organisation and a user token.
struct Member {
  std::uint64_t user_id = 0;
  std::string public_id;
  std::uint64_t uin = 0;
  std::uint64_t org_id = 0;
  std::string token;          // the user token (24 h on the assembly's clock)
  std::string refresh_token;  // the membership refresh token
};

class Assembly {
 public:
  // Opens and migrates the database, writes the default organisation ("default_org"), builds the
  // edition and the engine. Fails when PostgreSQL cannot be had.
  static platform::Result<std::unique_ptr<Assembly>> start(Options opts = {});
  ~Assembly();
  Assembly(const Assembly&) = delete;
  Assembly& operator=(const Assembly&) = delete;

  router::Engine& engine() noexcept;
  platform::BlockingPool& pool() noexcept;
  platform::ManualClock& clock() noexcept;
  const platform::sql::Db& db() const noexcept;
  // The database's connection URL (for a benchmark's pgbench).
  const std::string& db_url() const noexcept;
  const std::shared_ptr<const adapter::account::Edition>& edition() const noexcept;
  const types::Organization& default_org() const noexcept;
  const platform::Context& ctx() const noexcept;

  // Listens on 127.0.0.1 with a free port; call once, after the families registered.
  platform::Status serve();
  std::uint16_t port() const;

  // One request on a fresh connection; a JSON content type on POST, the bearer token when given.
  testing::WireResponse post(std::string_view path, std::string_view body, std::string_view token = {}) const;
  testing::WireResponse get(std::string_view path, std::string_view token = {}) const;
  // Any method, with the extra header lines ("Name: value"); a JSON content type when there is
  // a body.
  testing::WireResponse request(std::string_view method, std::string_view path, std::string_view body = {},
                                std::string_view token = {}, std::vector<std::string> headers = {}) const;

  // Registers `email` through the edition, chooses its default-organisation membership and
  // gives the member with its user token.
  platform::Result<Member> sign_up(std::string_view email, std::string_view password = kDefaultPassword,
                                   std::string_view name = {});
  // Records `m` as the creator of the default organisation.
  platform::Status make_creator(const Member& m);
  // An active AI teammate of the default organisation deployed as its worker `worker_id` ("ready");
  // the one on worker 1 is the organisation's default teammate, which projects need.
  platform::Result<types::DigitalAssistant> add_teammate(std::string_view name, std::uint64_t worker_id = 1);
  // A worker token for `worker_id` of the default organisation.
  platform::Result<std::string> worker_token(std::uint64_t worker_id) const;
  // The request Context of `m` as the caller middleware sets it, for calling services directly.
  platform::Context as(const Member& m) const;

 private:
  Assembly();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Puts the workers' workspaces (MALVOSS_WORKSPACE_ROOT, project memory) and a local object store
// under `dir`, for route tests that keep files. Presigned URLs point at an address nothing serves:
// they only travel to the test.
platform::Status use_local_storage(const std::filesystem::path& dir);

}  // namespace malvoss::api::apitest
