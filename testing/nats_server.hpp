// A real nats-server with JetStream on a loopback port, for integration tests.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/error.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::testing {

struct NatsServerOptions {
  // Forwarded uploads reach ~43 MiB, far above the server's 1 MB default.
  std::int64_t max_payload = 64 << 20;
};

class NatsServer {
 public:
  // Starts `nats-server -js` on 127.0.0.1 and a free port, its store in a temp dir, and waits
  // until it accepts connections.
  static platform::Result<NatsServer> start(NatsServerOptions opts = {});

  const std::string& url() const noexcept { return url_; }  // "nats://127.0.0.1:PORT"
  std::uint16_t port() const noexcept { return port_; }
  const std::filesystem::path& dir() const noexcept { return dir_.path(); }

  // kill -9: clients see the server vanish; the store stays.
  void kill();
  // Starts the server again on the same port and store (after kill()), and waits until it
  // accepts connections.
  platform::Status restart();

 private:
  NatsServer(TempDir dir, ChildProcess proc, std::uint16_t port);
  static platform::Result<ChildProcess> spawn(const std::filesystem::path& dir, std::uint16_t port);

  TempDir dir_;        // declared first: outlives the process using it
  ChildProcess proc_;
  std::uint16_t port_;
  std::string url_;
};

}  // namespace malvoss::testing
