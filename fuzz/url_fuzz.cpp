// URLs, escapes and queries, and the write-back of what parsed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/http/url.hpp"

using namespace malvoss::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)url::path_unescape(in);
  (void)url::query_unescape(in);
  (void)url::parse_query(in);
  auto u = url::parse_url(in);
  // Text that does not parse ends the run here, as the calls below read the parsed URL; what
  // string() writes goes through the parser again and its result is ignored.
  if (!u) return 0;
  (void)url::parse_url(u->string());
  (void)u->redacted();
  (void)u->escaped_path();
  return 0;
}
