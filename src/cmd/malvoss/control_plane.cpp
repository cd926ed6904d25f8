/*
 * Builds the control plane as one service member and runs it. open_control_plane checks the
 * settings, runs two migrations, picks the storage and bus pair, makes sure an administrator
 * exists and creates the server. Each step after the store opens has to undo the earlier ones on
 * failure, which it does through StorageAndBus::close_all. On success the server and the bus
 * closer move into ControlPlaneRuntime, whose run blocks until the server ends and whose close
 * shuts the server before the bus.
 */
#include "cmd/malvoss/control_plane.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "agentd/config/userdirs.hpp"
#include "cmd/malvoss/defaults.hpp"
#include "cmd/malvoss/window.hpp"
#include "controlplane/bootstrap/bootstrap.hpp"
#include "controlplane/modelconfig/modelconfig.hpp"
#include "controlplane/server.hpp"
#include "controlplane/store/store.hpp"
#include "core/logs/logs.hpp"
#include "infra/mq/local/bus.hpp"
#include "infra/mq/nats_bus.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/text/text.hpp"

namespace malvoss::cmd {

using platform::Context;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;
using platform::wrap;

namespace {

// The control plane's server with the bus it runs on.
class ControlPlaneRuntime final : public ServiceMember {
 public:
  ControlPlaneRuntime(std::unique_ptr<controlplane::Server> srv, std::function<Status()> close_bus)
      : srv_(std::move(srv)), close_bus_(std::move(close_bus)) {}

  Status run(const Context& ctx) override {
    if (!srv_) return fail("control plane runtime is not initialized");
    // The address line goes out once the server listens.
    auto [lctx, stop] = platform::with_cancel(ctx);
    // wait_listening blocks, and run below blocks too, so the wait gets its own thread. It uses
    // the derived context, which can be cancelled without touching the caller's ctx.
    std::thread announce([this, lctx = lctx] {
      if (auto addr = srv_->wait_listening(lctx)) core::logs::infof("{}", open_line(*addr));
    });
    auto st = srv_->run(ctx);
    // Cancel before joining: if the server returned without ever listening, the announcing thread
    // would still be waiting and join would hang. The join must also come before returning,
    // because the thread uses this and a joinable std::thread ends the process when destroyed.
    stop();
    announce.join();
    return st;
  }

  Status close() override {
    if (!srv_) return {};
    // An error from the server does not stop the bus from being closed; both errors are collected
    // and returned as one.
    std::vector<Error> errs;
    if (auto st = srv_->close(); !st) errs.push_back(st.error());
    if (close_bus_) {
      if (auto st = close_bus_(); !st) errs.push_back(wrap(st.error(), "close control plane bus"));
      // Dropping the closer keeps a second close from closing the bus again, and releases the
      // closer's share of the bus.
      close_bus_ = nullptr;
    }
    if (auto joined = platform::join(std::move(errs))) return fail(*joined);
    return {};
  }

 private:
  std::unique_ptr<controlplane::Server> srv_;
  std::function<Status()> close_bus_;
};

// What the server is built on, held together until ownership passes on. close_all is for failure
// paths: it ignores close errors so that the caller can report the original one, and it skips
// members that were never set.
struct StorageAndBus {
  std::shared_ptr<controlplane::store::Store> store;
  std::function<Status()> close_bus;
  controlplane::Deps deps;
  void close_all() {
    if (close_bus) (void)close_bus();
    if (store) (void)store->close();
  }
};

Result<StorageAndBus> open_storage_and_bus(bool cluster, const controlplane::config::Config& cfg) {
  StorageAndBus out;
  controlplane::store::StoreOptions so;
  // A callback rather than a fixed flag, so the log level is read whenever the store asks.
  so.log_debug = [] { return core::logs::enabled(core::logs::Level::Debug); };
  if (cluster) {
    // Runs before cfg.database and cfg.nats are dereferenced below.
    if (auto st = cfg.validate_cluster(); !st) return fail(wrap(st.error(), "control plane cluster config"));
    auto store = controlplane::store::Store::open_postgres(cfg.database->url, cfg.database->debug, so);
    if (!store) return fail(wrap(store.error(), "open control plane store"));
    auto bus = infra::mq::new_nats(cfg.nats->url);
    if (!bus) {
      (void)(*store)->close();
      return fail(wrap(bus.error(), "connect control plane bus"));
    }
    std::shared_ptr<infra::mq::NatsBus> b(std::move(*bus));
    out.store = *store;
    out.deps = controlplane::Deps::of(*b);
    // The closure shares ownership of the bus, so the bus outlives this function even though only
    // the closer is handed back.
    out.close_bus = [b] { return b->close(); };
    return out;
  }
  auto store = controlplane::store::Store::open(cfg.db_path, so);
  if (!store) return fail(wrap(store.error(), "open control plane store"));
  auto b = std::make_shared<infra::mq::local::Bus>();
  out.store = *store;
  out.deps = controlplane::Deps::of(*b);
  out.close_bus = [b] { return b->close(); };
  return out;
}

// Providers of the older section move to where the local OpenCode reads them.
void migrate_model_providers() {
  auto path = controlplane::modelconfig::default_path();
  if (!path) return;
  auto moved = controlplane::modelconfig::migrate_providers(*path);
  // Three outcomes: an error is logged and startup goes on, true is logged as a move, and false
  // stays silent.
  if (!moved) {
    core::logs::warnf("controlplane: migrate model providers: {}", moved.error().message());
  } else if (*moved) {
    core::logs::infof("controlplane: moved model providers to the location OpenCode reads");
  }
}

}  // namespace

std::string open_line(std::string_view listen) {
  return fmt::format("malvoss: open {} in a browser", window_url(listen, "/"));
}

Result<bool> cluster_mode(const controlplane::config::Config& cfg) {
  // A section that is present but has a blank url counts as not configured. With a database url
  // and a nats url of spaces, db is true and nats is false, so the result is an error rather than
  // single-machine mode.
  const bool db = cfg.database && !platform::trim_space(cfg.database->url).empty();
  const bool nats = cfg.nats && !platform::trim_space(cfg.nats->url).empty();
  if (db != nats) {
    return fail(
        "database and nats must be configured together: set both for cluster mode, or neither for single-machine "
        "mode");
  }
  return db;
}

// The file sits beside the database: /data/cp.db gives /data/initial-admin-password.txt. An empty
// db_path, or a bare name such as cp.db whose directory is ".", falls back to Malvoss under the
// user config directory, and to the working directory if that is unknown.
std::string initial_password_file(const controlplane::config::Config& cfg, const Environment& env) {
  std::string dir = cfg.db_path.empty() ? std::string() : platform::path::dir(cfg.db_path);
  if (dir.empty() || dir == ".") {
    auto conf = env.user_config_dir();
    dir = conf ? env.join({*conf, "Malvoss"}) : std::string(".");
  }
  return env.join({dir, "initial-admin-password.txt"});
}

Status write_initial_password(const std::string& path, std::string_view login, std::string_view password) {
  if (auto st = agentd::config::mkdir_all(platform::path::dir(path), 0700); !st) {
    return fail(wrap(st.error(), "create password directory"));
  }
  // A file that does not exist is the normal case, so ENOENT is not an error; any other failure
  // stops before the new password is written.
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    return fail(Error::with_causes(fmt::format("remove stale password file: remove {}: {}", path, std::strerror(errno)),
                                   {platform::path_error("remove", path, errno)}));
  }
  const std::string text = fmt::format(
      "# Malvoss 首次启动口令\n#\n# 登录名：{}\n# 首次登录后请修改密码，然后删除本文件。\npassword: {}\n", login, password);
  if (auto st = platform::write_file_atomic(path, text, 0600, true); !st) {
    return fail(wrap(st.error(), "write password file"));
  }
  return {};
}

Result<std::unique_ptr<ServiceMember>> open_control_plane(const controlplane::config::Config& cfg,
                                                          const Environment& env) {
  if (auto st = cfg.validate(); !st) return fail(wrap(st.error(), "control plane config"));
  // A failed migration is only a warning, unlike the settings check above, which stops startup.
  if (auto st = controlplane::config::migrate_legacy_dirs(config_host(env)); !st) {
    core::logs::warnf("controlplane: migrate legacy data dirs: {}", st.error().message());
  }
  migrate_model_providers();
  auto cluster = cluster_mode(cfg);
  if (!cluster) return fail(cluster.error());
  auto sb = open_storage_and_bus(*cluster, cfg);
  if (!sb) return fail(sb.error());
  // Generated on every start, but written out only when the bootstrap step reports that it created
  // the administrator.
  auto password = controlplane::bootstrap::new_password(24);
  if (!password) {
    sb->close_all();
    return fail(password.error());
  }
  auto bg = Context::background();
  auto admin = controlplane::bootstrap::ensure_admin_with_password(bg, sb->store.get(), *password);
  if (!admin) {
    sb->close_all();
    return fail(wrap(admin.error(), "bootstrap admin"));
  }
  if (admin->created) {
    const std::string path = initial_password_file(cfg, env);
    const std::string login = admin->user.email;
    // The account already exists at this point, so a failed write is logged and startup continues.
    // The log names the login and the path, not the password.
    if (auto st = write_initial_password(path, login, *password); !st) {
      core::logs::warnf("control plane: created admin {}; the initial password was not saved: {}",
                        platform::go_quote(login), st.error().message());
    } else {
      core::logs::warnf(
          "control plane: created admin {}; initial password saved to {} (mode 0600). Change it after the first "
          "login, then delete that file.",
          platform::go_quote(login), path);
    }
  }
  auto srv = controlplane::Server::create(cfg, sb->store, sb->deps);
  if (!srv) {
    sb->close_all();
    return fail(wrap(srv.error(), "start control plane"));
  }
  // From here the runtime is responsible for closing the bus, so close_all must not be called
  // after this move.
  return std::unique_ptr<ServiceMember>(std::make_unique<ControlPlaneRuntime>(std::move(*srv), std::move(sb->close_bus)));
}

}  // namespace malvoss::cmd
