// The far end of bench/codex_rpc_bench: a stand-in app-server that answers every request line
// at once with a fixed result, and a "bench/flood" request with N notification lines first.
// Invoked as `codex_rpc_peer_main app-server --listen stdio://`, like the Codex CLI. With
// CODEX_RPC_PEER_CPU=<n> it pins itself to that core, apart from the bench's own.
#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// The streamed-text notification the flood repeats: what Codex sends per chunk of an answer.
constexpr std::string_view kDelta =
    R"({"jsonrpc":"2.0","method":"item/agentMessage/delta","params":{"threadId":"01a28f95-b97f-7513-9222-e4edd2a25e7d","turnId":"01a28f95-b9a3-7a13-ba9c-81b0d0072e40","itemId":"msg_stream_0","delta":"Let me read the failing test in `src/parser.cpp` first, "}})"
    "\n";

std::string_view number_after(std::string_view line, std::string_view key) {
  const auto at = line.find(key);
  if (at == std::string_view::npos) return {};
  auto rest = line.substr(at + key.size());
  std::size_t n = 0;
  while (n < rest.size() && (rest[n] == '-' || (rest[n] >= '0' && rest[n] <= '9'))) ++n;
  return rest.substr(0, n);
}

void write_all(std::string_view s) {
  while (!s.empty()) {
    const auto n = ::write(1, s.data(), s.size());
    if (n <= 0) _exit(1);
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main() {
  if (const char* cpu = std::getenv("CODEX_RPC_PEER_CPU"); cpu != nullptr && *cpu != '\0') {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(std::atoi(cpu), &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
      std::perror("sched_setaffinity");
      return 1;
    }
  }
  std::string buf;
  char chunk[65536];
  std::string out;
  while (true) {
    const auto n = ::read(0, chunk, sizeof chunk);
    if (n <= 0) return 0;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    out.clear();
    for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n', start)) {
      const std::string_view line(buf.data() + start, nl - start);
      start = nl + 1;
      const auto id = number_after(line, R"("id":)");
      if (id.empty()) continue;  // a notification
      if (line.find(R"("method":"bench/flood")") != std::string_view::npos) {
        std::size_t count = 0;
        const auto digits = number_after(line, R"("n":)");
        std::from_chars(digits.data(), digits.data() + digits.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
          out.append(kDelta);
          if (out.size() > (1 << 16)) {
            write_all(out);
            out.clear();
          }
        }
      }
      out.append(R"({"jsonrpc":"2.0","id":)");
      out.append(id);
      out.append(R"(,"result":{"ok":true}})" "\n");
    }
    buf.erase(0, start);
    write_all(out);
  }
}
