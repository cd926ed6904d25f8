// The far end of bench/acp_bench: a stand-in ACP agent on its standard input and output that
// answers every request at once. initialize, session/new and session/prompt get the smallest
// answers the protocol allows; a prompt whose text is "flood:N" first sends N session/update
// message chunks. Any other request gets {}. Notifications are read and ignored.
#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>

namespace {

// One streamed chunk of an answer, as an agent sends it.
constexpr std::string_view kChunk =
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","messageId":"msg_01","content":{"type":"text","text":"Let me read the failing test in `src/parser.cpp` first, "}}}})"
    "\n";

// The id's text: a number or a quoted string.
std::string_view id_of(std::string_view line) {
  const auto at = line.find(R"("id":)");
  if (at == std::string_view::npos) return {};
  auto rest = line.substr(at + 5);
  std::size_t n = 0;
  if (!rest.empty() && rest[0] == '"') {
    n = rest.find('"', 1);
    return n == std::string_view::npos ? std::string_view{} : rest.substr(0, n + 1);
  }
  while (n < rest.size() && (rest[n] == '-' || (rest[n] >= '0' && rest[n] <= '9'))) ++n;
  return rest.substr(0, n);
}

std::string_view method_of(std::string_view line) {
  const auto at = line.find(R"("method":")");
  if (at == std::string_view::npos) return {};
  auto rest = line.substr(at + 10);
  return rest.substr(0, rest.find('"'));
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
      const auto id = id_of(line);
      if (id.empty()) continue;  // a notification
      const auto method = method_of(line);
      std::string_view result = "{}";
      if (method == "initialize") {
        result = R"({"protocolVersion":1,"agentCapabilities":{},"authMethods":[]})";
      } else if (method == "session/new") {
        result = R"({"sessionId":"s1"})";
      } else if (method == "session/prompt") {
        result = R"({"stopReason":"end_turn"})";
        if (const auto at = line.find(R"("text":"flood:)"); at != std::string_view::npos) {
          std::size_t count = 0;
          const char* p = line.data() + at + 14;
          std::from_chars(p, line.data() + line.size(), count);
          for (std::size_t i = 0; i < count; ++i) {
            out.append(kChunk);
            if (out.size() > (1 << 16)) {
              write_all(out);
              out.clear();
            }
          }
        }
      }
      out.append(R"({"jsonrpc":"2.0","id":)");
      out.append(id);
      out.append(R"(,"result":)");
      out.append(result);
      out.append("}\n");
    }
    buf.erase(0, start);
    write_all(out);
  }
}
