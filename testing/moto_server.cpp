#include "testing/moto_server.hpp"

#include <chrono>

#include <fmt/format.h>

namespace malvoss::testing {

using platform::fail;
using platform::Result;

namespace {
constexpr std::chrono::seconds kStartTimeout{60};  // importing moto is slow on a loaded machine
}

MotoServer::MotoServer(TempDir dir, ChildProcess proc, std::uint16_t port)
    : dir_(std::move(dir)),
      proc_(std::move(proc)),
      port_(port),
      endpoint_(fmt::format("http://127.0.0.1:{}", port)) {}

Result<MotoServer> MotoServer::start() {
  constexpr std::string_view what = "start moto server (python3 -m moto.server)";
  auto dir = TempDir::create("moto");
  if (!dir) return fail(wrap(dir.error(), what));
  auto port = free_port();
  if (!port) return fail(wrap(port.error(), what));

  auto proc = ChildProcess::spawn({
      .argv = {"python3", "-m", "moto.server", "-H", "127.0.0.1", "-p", std::to_string(*port)},
      // Unbuffered, so that an import error is in the log when the start fails.
      .env = {{"HOME", dir->path().string()}, {"PYTHONUNBUFFERED", "1"}},
      .cwd = dir->path(),
      .log = *dir / "moto.log",
  });
  if (!proc) return fail(wrap(proc.error(), what));
  if (auto ready = wait_for_port(*port, kStartTimeout, &*proc); !ready) {
    return fail(wrap(ready.error(), what));
  }
  return MotoServer(std::move(*dir), std::move(*proc), *port);
}

}  // namespace malvoss::testing
