// Request heads of the common form, read without Beast's parser: a token method, an origin or
// absolute target, HTTP/1.0 or 1.1, and fields of plain bytes, with no body or a body of one
// plain Content-Length. That is nearly every GET a browser, a load balancer or an API client
// sends and every small JSON POST, and the parser's own bookkeeping (a node per field, the target
// copied, a coroutine per body read) is most of what a small answer costs. Anything else (chunked
// bodies, an upgrade, Expect, a folded line, bytes outside the printable range, a head not yet
// whole) is declined and goes to Beast, so the two never disagree on what they both accept. The
// server takes a body this way only when it is whole in the buffer behind the head.
// Internal to the HTTP server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace malvoss::platform::httpd::detail {

struct SimpleHead {
  std::string_view method;
  std::string_view target;
  int version = 11;  // 10 or 11
  bool keep_alive = true;
  // One Content-Length of plain decimal digits (no sign, no leading zero): the body's length.
  std::optional<std::uint64_t> content_length;
  // In the order received, except that fields of one name stay together (Beast's order); names
  // as sent.
  std::vector<std::pair<std::string_view, std::string_view>> fields;
};

// The head's length (through the blank line) when `data` starts with a whole head that
// parse_simple_head takes: 0 when there is none below `limit` bytes.
std::size_t simple_head_length(std::string_view data, std::size_t limit) noexcept;

// Parses `head` (simple_head_length's bytes); the views point into it. False: not of the common
// form, `out` is partly filled and Beast's parser must read the request.
bool parse_simple_head(std::string_view head, SimpleHead& out);

}  // namespace malvoss::platform::httpd::detail
