// A moto server (S3 and other AWS APIs) on a loopback port, for integration tests.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/error.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::testing {

class MotoServer {
 public:
  // Starts `python3 -m moto.server` (python3 from PATH) on 127.0.0.1 and a free port, with HOME
  // and the working directory in a temp dir, and waits until it accepts connections.
  static platform::Result<MotoServer> start();
  // One server for the whole test binary, started on first use; throws when it cannot start.
  static MotoServer& shared();

  // Creates `bucket` (S3 has no bucket operation in our storage contract), signed by curl itself.
  platform::Status create_bucket(const std::string& bucket) const;

  const std::string& endpoint() const noexcept { return endpoint_; }  // "http://127.0.0.1:PORT"
  std::uint16_t port() const noexcept { return port_; }

 private:
  MotoServer(TempDir dir, ChildProcess proc, std::uint16_t port);

  TempDir dir_;  // declared first: outlives the process using it
  ChildProcess proc_;
  std::uint16_t port_;
  std::string endpoint_;
};

}  // namespace malvoss::testing
