// A real PostgreSQL 15 cluster on a loopback port, for integration tests.
//
// CTest runs every test case in a process of its own, so a test asks for the process-wide
// shared() cluster and a fresh database in it rather than paying for initdb per suite.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::testing {

class PostgresServer {
 public:
  // initdb + pg_ctl start in a temp dir under /tmp: trust auth, 127.0.0.1 and a free port,
  // the unix socket inside the temp dir, durability off. As root, every PostgreSQL program
  // runs as the `postgres` user, since the server refuses to run as root.
  static platform::Result<std::unique_ptr<PostgresServer>> start();

  // The cluster of this process, started on first use and stopped at exit. A failed start is
  // remembered and returned to every caller.
  static platform::Result<PostgresServer*> shared();

  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;
  ~PostgresServer();  // pg_ctl stop -m fast

  std::uint16_t port() const noexcept { return port_; }
  const std::filesystem::path& dir() const noexcept { return dir_.path(); }

  // An outage: the server stops (pg_ctl stop -m immediate, clients see their connections cut)
  // and starts again on the same port and data.
  platform::Status stop();
  platform::Status restart();

  // "postgres://postgres@127.0.0.1:PORT/<database>?sslmode=disable"
  std::string url(std::string_view database) const;

  // Creates an empty database named after `name_hint` (lowercased, other characters turned
  // into '_') plus a number unique in this cluster, and returns its URL.
  platform::Result<std::string> create_database(std::string_view name_hint);

 private:
  struct RunAs {
    bool switch_user = false;  // run through `runuser -u postgres --`
    uid_t uid = 0;
    gid_t gid = 0;
  };
  PostgresServer(TempDir dir, RunAs run_as, std::uint16_t port);

  TempDir dir_;
  RunAs run_as_;
  std::uint16_t port_;
  std::atomic<int> databases_{0};
};

}  // namespace malvoss::testing
