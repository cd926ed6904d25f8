#include "testing/tempdir.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace malvoss::testing {

using platform::fail;
using platform::Result;

Result<TempDir> TempDir::create(std::string_view prefix, const std::filesystem::path& base) {
  std::error_code ec;
  std::filesystem::path dir = base.empty() ? std::filesystem::temp_directory_path(ec) : base;
  if (ec) return fail(fmt::format("temp dir: {}", ec.message()));
  std::string pattern = (dir / fmt::format("malvoss-{}-XXXXXX", prefix)).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(fmt::format("temp dir {}: {}", pattern, std::strerror(errno)));
  }
  return TempDir(std::filesystem::path(pattern));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);  // best effort: a destructor has nobody to tell
  path_.clear();
}

namespace {

// Binds 127.0.0.1:`port` (0: the kernel's choice) and reports the port bound, or 0.
std::uint16_t try_bind(std::uint16_t port, int& err) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
    return 0;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  std::uint16_t got = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    got = ntohs(addr.sin_port);
  } else {
    err = errno;
  }
  ::close(fd);
  return got;
}

// The low end of the kernel's ephemeral range (32768 when unreadable).
unsigned ephemeral_low() {
  unsigned low = 32768;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    unsigned lo = 0, hi = 0;
    if (std::fscanf(f, "%u %u", &lo, &hi) == 2 && lo > 0) low = lo;
    std::fclose(f);
  }
  return low;
}

}  // namespace

Result<std::uint16_t> free_port() {
  // Below the ephemeral range: a server that a test stops and starts again on the same port must
  // not find it taken by some process's outgoing connection in between.
  const unsigned low = ephemeral_low();
  if (low > 12000) {
    static std::atomic<unsigned> seed{static_cast<unsigned>(::getpid()) * 7919u};
    const unsigned span = low - 10000;
    int err = 0;
    for (int i = 0; i < 200; ++i) {
      const unsigned candidate = 10000 + (seed.fetch_add(2654435761u) % span);
      if (auto got = try_bind(static_cast<std::uint16_t>(candidate), err)) return got;
    }
  }
  int err = 0;
  if (auto got = try_bind(0, err)) return got;
  return fail(fmt::format("free port: {}", std::strerror(err)));
}

}  // namespace malvoss::testing
