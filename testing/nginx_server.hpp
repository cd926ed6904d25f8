// A real nginx on loopback ports, for tests and benchmarks of HTTP clients and proxies.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/base/error.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::testing {

struct NginxOptions {
  int workers = 1;
  // Directives of the http block ahead of the server (upstreams, keep-alive settings).
  std::string http{};
  // The server's directives and locations, served on the plain port and, with a certificate, on
  // the TLS port as well.
  std::string server{};
  std::string tls_cert{};  // PEM certificate chain; set: a second port speaks TLS
  std::string tls_key{};
  std::string cpus{};      // a taskset list such as "4-7"; empty: not pinned
};

class NginxServer {
 public:
  // Writes nginx.conf into a temp dir (readable by the workers, which run unprivileged when the
  // master is root), starts `nginx` in the foreground and waits until its ports accept.
  static platform::Result<NginxServer> start(NginxOptions opts = {});

  std::uint16_t port() const noexcept { return port_; }
  std::uint16_t tls_port() const noexcept { return tls_port_; }  // 0 without a certificate
  std::string base() const;  // "http://127.0.0.1:PORT"
  const std::filesystem::path& dir() const noexcept { return dir_.path(); }
  pid_t pid() const noexcept { return proc_.pid(); }  // the master
  std::string error_log() const;

 private:
  NginxServer(TempDir dir, ChildProcess proc, std::uint16_t port, std::uint16_t tls_port)
      : dir_(std::move(dir)), proc_(std::move(proc)), port_(port), tls_port_(tls_port) {}

  TempDir dir_;  // declared first: outlives the process using it
  ChildProcess proc_;
  std::uint16_t port_;
  std::uint16_t tls_port_;
};

}  // namespace malvoss::testing
