/*
 * Settles the password and port an agent run uses for its OpenCode service. A configured password
 * beats one from the lookup, and a random one is made when neither source has any. Whether the
 * password was generated then steers the port check, which connects first, next reads the kernel's
 * socket tables for the listener's owner, and sends the password over HTTP as the last step. A
 * port judged foreign is replaced by one the kernel picks.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "cmd/malvoss/agent_run/runtime.hpp"
#include "platform/http/http_client.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/text.hpp"

namespace malvoss::cmd::agent_run {

using platform::Context;
using platform::fail;
using platform::Result;

// A variable that is set but empty comes back as an empty string, not as nullopt. The name is
// copied because getenv needs a terminating NUL, which a string_view does not promise.
EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

namespace {

// An empty entry in the map counts as absent and falls through to the lookup. A null lookup gives
// the empty string, so callers test one condition, empty or not.
std::string effective(const EnvMap& env, std::string_view name, const EnvLookup& lookup) {
  if (auto it = env.find(std::string(name)); it != env.end() && !it->second.empty()) return it->second;
  return lookup ? lookup(name).value_or("") : std::string();
}

}  // namespace

// The name outranks the source: kOpenCodePassword found by the lookup beats
// kOpenCodeServerPassword set in the map. The flag in the result is true just for a password made
// here.
Result<ResolvedPassword> resolve_open_code_password(const EnvMap& env, const EnvLookup& lookup) {
  if (auto p = effective(env, kOpenCodePassword, lookup); !p.empty()) return ResolvedPassword{p, false};
  if (auto p = effective(env, kOpenCodeServerPassword, lookup); !p.empty()) return ResolvedPassword{p, false};
  auto raw = platform::crypto::random_bytes(32);
  if (!raw) return fail(platform::wrap(raw.error(), "generate opencode password"));
  return ResolvedPassword{platform::base64::RawUrl.encode(*raw), true};
}

Result<OpenCodeEnv> open_code_env(const std::optional<EnvMap>& configured, const EnvLookup& lookup) {
  OpenCodeEnv out;
  if (configured) out.env = *configured;
  // Empty entries are erased so that the returned environment does not hold a blank password next
  // to the one resolved below.
  for (auto name : {kOpenCodePassword, kOpenCodeServerPassword}) {
    if (auto it = out.env.find(std::string(name)); it != out.env.end() && it->second.empty()) out.env.erase(it);
  }
  auto pw = resolve_open_code_password(out.env, lookup);
  if (!pw) return fail(pw.error());
  out.password = pw->password;
  out.generated = pw->generated;
  // A generated password exists nowhere else, so it has to be put into the environment. One found
  // by the lookup is returned in out.password but not added to out.env.
  if (pw->generated) out.env[std::string(kOpenCodeServerPassword)] = pw->password;
  return out;
}

std::vector<std::string> env_slice(const EnvMap& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);  // std::map keeps byte order
  return out;
}

std::vector<uid_t> listener_uids(std::string_view proc_net, int port) {
  // Local addresses that a connection to 127.0.0.1 reaches, as the kernel prints them.
  static const std::vector<std::string> v4 = {"0100007F", "00000000"};
  // The kernel prints each 32-bit word in host order. On a little-endian machine the bytes 7F 00
  // 00 01 read as 0100007F, and the second entry is the IPv4-mapped form of the same address.
  static const std::vector<std::string> v6 = {"00000000000000000000000000000000",
                                              "0000000000000000FFFF00000100007F"};
  std::vector<uid_t> uids;
  for (const auto& [file, addrs] : {std::pair{"tcp", &v4}, std::pair{"tcp6", &v6}}) {
    std::ifstream in(std::string(proc_net) + "/" + file);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string sl, local, remote, state, queues, timer, retr, uid;
      // The queue pair and the timer pair are each joined by a colon and so read as one field,
      // which makes the uid the eighth. Shorter rows are skipped.
      if (!(ls >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid)) continue;
      if (state != "0A") continue;  // LISTEN
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The port is hexadecimal: a local field of 0100007F:1F90 means port 8080.
      const long p = std::strtol(local.c_str() + colon + 1, nullptr, 16);
      if (p != port) continue;
      std::string addr = local.substr(0, colon);
      std::transform(addr.begin(), addr.end(), addr.begin(), ::toupper);
      if (std::find(addrs->begin(), addrs->end(), addr) == addrs->end()) continue;
      uids.push_back(static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10)));
    }
  }
  return uids;
}

namespace {

// Whether a TCP connection to 127.0.0.1:port opens within `limit` (and the context).
bool can_connect(const Context& ctx, int port, platform::Duration limit) {
  // The earlier of the limit and the context's deadline ends the wait.
  auto until = Context::Clock::now() + limit;
  if (auto d = ctx.deadline(); d && *d < until) until = *d;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (!ok && errno == EINPROGRESS) {
    while (!ctx.done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Context::Clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      // Waiting in slices of at most 50 ms lets the loop notice a cancelled context: with 120 ms
      // left it polls for 50 and then checks again. An interrupted poll just goes round once more.
      const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
      if (n < 0 && errno != EINTR) break;
      if (n > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        // The socket also turns writable when the connection fails, so SO_ERROR tells success from
        // refusal.
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        break;
      }
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

// True means the port must not be used for this run. False means either that nothing accepted a
// connection or that the service there answered 200 to this password.
bool port_occupied_by_foreign(const Context& ctx, int port, const std::string& password, bool generated,
                              const PortProbe& probe) {
  if (!can_connect(ctx, port, probe.connect_timeout)) return false;
  // A password made by this run opens no earlier service: whatever listens is someone else's.
  if (generated) return true;
  // The password goes only to a listener of this user.
  const uid_t me = probe.uid == static_cast<uid_t>(-1) ? ::getuid() : probe.uid;
  const auto uids = listener_uids(probe.proc_net, port);
  // An owner that cannot be determined counts as foreign, and one listener of another user among
  // several is enough. Both cases return before the password is sent.
  if (uids.empty() || std::any_of(uids.begin(), uids.end(), [me](uid_t u) { return u != me; })) return true;

  platform::http::Request req;
  req.url = fmt::format("http://127.0.0.1:{}/api/info", port);
  req.basic_auth = platform::http::BasicAuth{"opencode", password};
  req.timeout = probe.request_timeout;
  req.max_body = 1 << 16;
  auto [rctx, cancel] = platform::with_timeout(ctx, probe.request_timeout);
  platform::http::Client client;
  auto res = client.send(rctx, req);
  cancel();
  if (!res) return true;
  return res->status != 200;
}

// The flag is true when the port was changed. If no free port can be found, the requested one
// comes back with false, just as a usable one does.
std::pair<int, bool> resolve_open_code_port(const Context& ctx, int port, const std::string& password,
                                            bool generated, const PortProbe& probe) {
  if (!port_occupied_by_foreign(ctx, port, password, generated, probe)) return {port, false};
  auto free = free_local_port();
  if (!free) return {port, false};
  return {*free, true};
}

Result<int> free_local_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("listen tcp 127.0.0.1:0: {}", std::strerror(errno)));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0) {
    // close may overwrite errno, so the cause is saved first.
    const int e = errno;
    ::close(fd);
    return fail(fmt::format("listen tcp 127.0.0.1:0: {}", std::strerror(e)));
  }
  // Binding to port 0 made the kernel choose, and getsockname reads the choice back. The socket is
  // closed before returning so that the caller's service can bind the port.
  sockaddr_storage got{};
  socklen_t len = sizeof got;
  const bool named = ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len) == 0;
  ::close(fd);
  if (!named || got.ss_family != AF_INET) return fail("agent: unexpected listener address type");
  return static_cast<int>(ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port));
}

}  // namespace malvoss::cmd::agent_run
