// A spawned `malvoss server --config` on PostgreSQL, its own nats-server and moto, with the calls a
// client makes to it (log in, JSON posts), and `malvoss worker <cli>` processes that reach it with
// a bootstrap token. Shared by the server's end-to-end tests, the client's and the road bench.
#pragma once

#include <fmt/format.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/http_client.hpp"
#include "platform/sql/db.hpp"
#include "testing/moto_server.hpp"
#include "testing/nats_server.hpp"
#include "testing/postgres_server.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"
#include "tests/e2e/spawned.hpp"

namespace malvoss::e2e {

inline constexpr std::string_view kServerAdminPassword = "Server-e2e-Passw0rd";
inline constexpr std::string_view kWorkerBootstrapToken = "e2e-worker-bootstrap-7c2";
inline const fs::path kTestingDir = fs::path(__FILE__).parent_path().parent_path().parent_path() / "testing";

struct HttpAnswer {
  int status = 0;  // 0: no answer (the error is in `body`)
  std::string body;
  // The answer's JSON object ("code", "message", "data"); empty when the body is not one.
  boost::json::object json() const {
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec);
    return !ec && v.is_object() ? v.as_object() : boost::json::object{};
  }
  // A string member of "data", or "" when absent.
  std::string data_string(std::string_view key) const {
    auto o = json();
    const auto* d = o.if_contains("data");
    if (d == nullptr || !d->is_object()) return {};
    const auto* v = d->as_object().if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
  }
};

// The server's peers and configuration; `start` spawns it and waits for "Listening on :<port>".
class SpawnedServer {
 public:
  // `database` names the test's own PostgreSQL database (created fresh).
  explicit SpawnedServer(const std::string& database) : dir_(testing::TempDir::create("e2e-server").value()) {
    auto nats = testing::NatsServer::start();
    if (!nats) {
      error_ = "nats: " + nats.error().message();
      return;
    }
    nats_.emplace(std::move(*nats));
    auto pg = testing::PostgresServer::shared();
    if (!pg) {
      error_ = "postgres: " + pg.error().message();
      return;
    }
    auto url = (*pg)->create_database(database);
    if (!url) {
      error_ = "database: " + url.error().message();
      return;
    }
    db_url_ = *url;
    moto_ = &testing::MotoServer::shared();
    if (!moto_->create_bucket("malvoss-e2e")) error_ = "moto bucket";
    port_ = free_port();
  }
  SpawnedServer(const SpawnedServer&) = delete;
  SpawnedServer& operator=(const SpawnedServer&) = delete;

  // Empty when the peers came up; else what did not.
  const std::string& error() const { return error_; }
  const fs::path& dir() const { return dir_.path(); }
  int port() const { return port_; }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  const std::string& db_url() const { return db_url_; }
  testing::NatsServer& nats() { return *nats_; }
  testing::MotoServer& moto() { return *moto_; }

  // The configuration file on the given NATS address (the server's own by default); `extra`
  // lines are appended (an `llm:` section, a `scheduler:`, a `workspace_root:`).
  fs::path write_config(const std::string& extra = "", std::optional<std::string> nats_url = std::nullopt) const {
    const fs::path p = dir() / "server.yaml";
    std::ofstream(p) << "server:\n  port: \"" << port_ << "\"\n  jwt:\n    secret: e2e-jwt-secret\n"
                     << "  outbound_allowed_networks: [127.0.0.0/8]\n"
                     << "env: e2e\n"
                     << "nats:\n  url: " << nats_url.value_or(nats_->url()) << "\n"
                     << "database:\n  url: " << db_url_ << "\n"
                     << "storage:\n  driver: minio\n  endpoint: " << moto_->endpoint()
                     << "\n  access_key: test\n  secret_key: test\n  region: us-east-1\n  bucket: malvoss-e2e\n"
                     << "worker_auth:\n  bootstrap_tokens: [{token: \"" << kWorkerBootstrapToken
                     << "\", org_id: 1, worker_id: 1}]\n"
                     << extra;
    return p;
  }

  // An `llm:` section naming one OpenAI-compatible default model at `base_url`.
  static std::string llm_section(const std::string& base_url, const std::string& model = "fake-chat") {
    return fmt::format("llm:\n  provider: openai\n  api_key: upstream-key\n  model: {}\n  base_url: \"{}\"\n", model,
                       base_url);
  }

  // A `scheduler:` section in "process" mode launching the built `malvoss worker`, with the
  // launched worker's machine under dir(): a home naming this server's bus and the default CLI,
  // the pinned coding CLIs first in PATH, a workspace. `extra_env` lines join the worker's env.
  std::string process_scheduler_section(const std::vector<std::pair<std::string, std::string>>& extra_env = {}) const {
    const fs::path home = dir() / "worker-home";
    const fs::path bin = dir() / "worker-bin";
    const fs::path ws = dir() / "worker-ws";
    std::error_code ec;
    for (const auto& d : {home / ".malvoss", bin, ws}) fs::create_directories(d, ec);
    for (const char* cli : {"claude", "codex", "opencode"}) {
      const fs::path link = bin / cli;
      if (!fs::exists(link, ec)) fs::create_symlink(fs::canonical(kTestingDir / "node_modules/.bin" / cli), link, ec);
    }
    std::ofstream(home / ".malvoss" / "config.yaml") << "nats:\n  url: " << nats_->url() << "\ncli:\n  default: claude\n";
    const char* path = std::getenv("PATH");
    std::string env = fmt::format(
        "    HOME: {}\n    PATH: {}\n    XDG_CONFIG_HOME: {}\n    XDG_DATA_HOME: {}\n    XDG_STATE_HOME: {}\n"
        "    MALVOSS_WORKSPACE_ROOT: {}\n    DISABLE_AUTOUPDATER: \"1\"\n"
        "    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: \"1\"\n",
        home.string(), bin.string() + ":" + (path ? path : "/usr/bin:/bin"), (home / ".config").string(),
        (home / ".local" / "share").string(), (home / ".local" / "state").string(), ws.string());
    for (const auto& [k, v] : extra_env) env += fmt::format("    {}: \"{}\"\n", k, v);
    return fmt::format("scheduler:\n  mode: process\n  worker_binary: {}\n  working_dir: {}\n  server_addr: {}\n  env:\n{}",
                       MALVOSS_BINARY, dir().string(), url(), env);
  }

  // One text cell of the server's database ("" for NULL), or what went wrong, prefixed "no ".
  std::string sql_text(const std::string& query) const {
    auto db = platform::sql::open_postgres(platform::Context::background(), db_url_, {});
    if (!db) return "no database: " + db.error().message();
    auto row = db->query_row(platform::Context::background(), query);
    if (!row) return "no row: " + row.error().message();
    auto s = row->get<std::string>(0);
    return s ? *s : std::string();
  }
  // A statement on the server's database: "" or its error.
  std::string sql_exec(const std::string& statement) const {
    auto db = platform::sql::open_postgres(platform::Context::background(), db_url_, {});
    if (!db) return "no database: " + db.error().message();
    auto done = db->exec(platform::Context::background(), statement);
    return done ? std::string() : done.error().message();
  }
  // The status of organisation 1's deployment of `worker_id`.
  std::string deployment_status(int worker_id = 1) const {
    return sql_text(fmt::format("SELECT status FROM tovrin_worker_deployment WHERE org_id = 1 AND worker_id = {}", worker_id));
  }

  // Spawns `malvoss server <args>` (the administrator's password in its environment), not waiting.
  platform::Result<testing::ChildProcess> spawn(std::vector<std::string> args, const std::string& log = "server.log") {
    testing::ChildProcess::Options o;
    o.argv = {MALVOSS_BINARY, "server"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {{"MALVOSS_ADMIN_PASSWORD", std::string(kServerAdminPassword)}, {"HOME", (dir() / "home").string()}};
    o.cwd = dir();
    o.log = dir() / log;
    o.grace = std::chrono::milliseconds(20000);
    return testing::ChildProcess::spawn(std::move(o));
  }

  // Spawns the server on `write_config(extra)` and waits until it listens (false: it ended or
  // timed out; its log tail is in `last_error()`). A restart names a log of its own.
  bool start(const std::string& extra = "", const std::string& log_name = "server.log") {
    auto proc = spawn({"--config", write_config(extra).string()}, log_name);
    if (!proc) {
      error_ = proc.error().message();
      return false;
    }
    proc_.emplace(std::move(*proc));
    const std::string listening = fmt::format("Listening on :{}", port_);
    eventually([&] { return log().find(listening) != std::string::npos || !proc_->running(); }, std::chrono::seconds(90));
    if (log().find(listening) == std::string::npos || !proc_->running()) {
      error_ = proc_->log_tail();
      return false;
    }
    return true;
  }
  const std::string& last_error() const { return error_; }
  testing::ChildProcess& process() { return *proc_; }
  bool running() const { return proc_ && proc_->running(); }
  std::string log() const { return proc_ ? slurp(proc_->log()) : std::string(); }
  // SIGTERM and wait; the status in waitpid() form.
  int stop() { return proc_ ? proc_->stop() : 0; }
  void forget() { proc_.reset(); }

  // The seeded administrator's account, read from the start-up log.
  std::string admin_account() const {
    std::smatch m;
    const std::string l = log();
    return std::regex_search(l, m, std::regex("default user created \\(email=([^)]+)\\)")) ? m[1].str()
                                                                                         : std::string("admin@malvoss.local");
  }

  // One request; `jwt` empty sends no Authorization.
  HttpAnswer call(const std::string& method, const std::string& path, const std::string& body,
                  const std::string& jwt = "") const {
    platform::http::Request r;
    r.method = method;
    r.url = url() + path;
    r.body = body;
    r.headers = {{"Content-Type", "application/json"}};
    if (!jwt.empty()) r.headers.add("Authorization", "Bearer " + jwt);
    platform::http::Client client;
    auto got = client.send(platform::Context::background(), r);
    if (!got) return {0, got.error().message()};
    return {got->status, got->body};
  }
  HttpAnswer post(const std::string& path, const std::string& body, const std::string& jwt = "") const {
    return call("POST", path, body, jwt);
  }

  // Logs in as the seeded administrator and chooses organisation 1: the session's jwt, or "".
  std::string login() const {
    boost::json::object creds{{"account", admin_account()}, {"password", std::string(kServerAdminPassword)}};
    const auto first = post("/v1/LoginByPassword", boost::json::serialize(creds));
    const std::string refresh = first.data_string("refresh_token");
    if (refresh.empty()) return {};
    boost::json::object choose{{"refresh_token", refresh}, {"uin", 1}};
    return post("/v1/ChooseUin", boost::json::serialize(choose)).data_string("jwt_token");
  }

 private:
  testing::TempDir dir_;
  std::optional<testing::NatsServer> nats_;
  testing::MotoServer* moto_ = nullptr;
  std::string db_url_;
  int port_ = 0;
  std::optional<testing::ChildProcess> proc_;
  std::string error_;
};

// `malvoss worker <kind>` for organisation 1, worker 1 of a spawned server: its own HOME (the bus
// address in ~/.malvoss/config.yaml), the pinned coding CLIs first in PATH, the bootstrap token.
class SpawnedWorker {
 public:
  static constexpr const char* kStarted = "Agent worker started: org_id=1 worker_id=1 topic=org.1.worker.1.cmd.run";

  SpawnedWorker() : dir_(testing::TempDir::create("e2e-worker").value()) {}

  // Lines appended to ~/.malvoss/config.yaml by `start` (a `run:` section).
  std::string config_extra;

  fs::path home() const { return dir_.path() / "home"; }
  fs::path workspace() const { return dir_.path() / "ws"; }
  fs::path bin() const { return dir_.path() / "bin"; }

  // Spawns it and waits for its start line (false: it ended or timed out; see `last_error()`).
  bool start(const std::string& kind, const SpawnedServer& server, const std::string& nats_url,
             std::vector<std::pair<std::string, std::string>> extra_env = {}) {
    std::error_code ec;
    for (const auto& d : {home() / ".malvoss", workspace(), bin()}) fs::create_directories(d, ec);
    for (const char* cli : {"claude", "codex", "opencode"}) {
      const fs::path link = bin() / cli;
      if (!fs::exists(link, ec)) fs::create_symlink(fs::canonical(kTestingDir / "node_modules/.bin" / cli), link, ec);
    }
    std::ofstream(home() / ".malvoss" / "config.yaml") << "nats:\n  url: " << nats_url << "\n" << config_extra;
    testing::ChildProcess::Options o;
    o.argv = {MALVOSS_BINARY, "worker",           kind,        "--org-id",          "1",
              "--worker-id",  "1",                "--server-addr", server.url(),    "--workspace-root",
              workspace().string(), "--listen-addr", ":" + std::to_string(free_port()), "--bootstrap-token",
              std::string(kWorkerBootstrapToken)};
    o.env = worker_environment(home(), bin());
    o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
    o.cwd = dir_.path();
    o.log = dir_.path() / (kind + ".log");
    o.grace = std::chrono::milliseconds(45000);
    auto child = testing::ChildProcess::spawn(std::move(o));
    if (!child) {
      error_ = child.error().message();
      return false;
    }
    proc_.emplace(std::move(*child));
    eventually([&] { return log().find(kStarted) != std::string::npos || !proc_->running(); }, std::chrono::seconds(120));
    if (log().find(kStarted) == std::string::npos) {
      error_ = proc_->log_tail();
      return false;
    }
    return true;
  }
  const std::string& last_error() const { return error_; }
  std::string log() const { return proc_ ? slurp(proc_->log()) : std::string(); }
  testing::ChildProcess& process() { return *proc_; }
  int stop() { return proc_ ? proc_->stop() : 0; }

 private:
  testing::TempDir dir_;
  std::optional<testing::ChildProcess> proc_;
  std::string error_;
};

}  // namespace malvoss::e2e
