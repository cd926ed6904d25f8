/*
 * Runs nats-server as a child process with its configuration, log and JetStream store in one temp
 * dir. start() writes the configuration once and calls spawn(), which needs just the dir and the
 * port. restart() calls spawn() with the same two, so the URL, payload limit and store dir carry
 * over. kill() ends the process and leaves the rest of the object as it was.
 */
#include "testing/nats_server.hpp"

#include <chrono>
#include <fstream>

#include <signal.h>

#include <fmt/format.h>

namespace malvoss::testing {

using platform::fail;
using platform::Result;

namespace {
constexpr std::chrono::seconds kStartTimeout{30};
}

NatsServer::NatsServer(TempDir dir, ChildProcess proc, std::uint16_t port)
    : dir_(std::move(dir)),
      proc_(std::move(proc)),
      port_(port),
      url_(fmt::format("nats://127.0.0.1:{}", port)) {}

Result<NatsServer> NatsServer::start(NatsServerOptions opts) {
  auto exe = find_executable("nats-server");
  // spawn() looks the program up again; this first check names the missing package before a temp
  // dir is made.
  if (!exe) return fail(wrap(exe.error(), "start NATS server (Debian package nats-server)"));
  auto dir = TempDir::create("nats");
  if (!dir) return fail(wrap(dir.error(), "start NATS server"));
  auto port = free_port();
  if (!port) return fail(wrap(port.error(), "start NATS server"));

  auto conf = *dir / "nats.conf";
  {
    std::ofstream out(conf);
    // Both limits are in bytes: the default 64 << 20 gives max_payload 67108864 and max_pending
    // 134217728.
    out << "max_payload: " << opts.max_payload << "\n";
    // A client's pending buffer must hold one whole message.
    out << "max_pending: " << 2 * opts.max_payload << "\n";
    if (!out.flush()) return fail(fmt::format("start NATS server: write {}", conf.string()));
  }

  auto proc = spawn(dir->path(), *port);
  if (!proc) return fail(wrap(proc.error(), "start NATS server"));
  return NatsServer(std::move(*dir), std::move(*proc), *port);
}

Result<ChildProcess> NatsServer::spawn(const std::filesystem::path& dir, std::uint16_t port) {
  auto exe = find_executable("nats-server");
  if (!exe) return fail(exe.error());
  auto proc = ChildProcess::spawn({
      .argv = {exe->string(), "-c", (dir / "nats.conf").string(), "-js", "-a", "127.0.0.1", "-p",
               std::to_string(port), "-sd", (dir / "jetstream").string()},
      .env = {{"HOME", dir.string()}},
      .cwd = dir,
      .log = dir / "nats-server.log",
  });
  if (!proc) return proc;
  // The server turns JetStream on before it accepts clients, so a connect means ready.
  if (auto ready = wait_for_port(port, kStartTimeout, &*proc); !ready) return fail(ready.error());
  return proc;
}

void NatsServer::kill() {
  // SIGKILL cannot be caught, so the server gets no orderly shutdown. It is sent just while the
  // child runs, since the pid of a reaped child may be reused.
  if (proc_.running()) (void)::kill(proc_.pid(), SIGKILL);
  (void)proc_.wait();
}

platform::Status NatsServer::restart() {
  // The old process must be gone first, or the new one could not bind the same port.
  kill();
  auto proc = spawn(dir_.path(), port_);
  if (!proc) return fail(wrap(proc.error(), "restart NATS server"));
  proc_ = std::move(*proc);
  return {};
}

}  // namespace malvoss::testing
