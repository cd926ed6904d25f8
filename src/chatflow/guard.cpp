/*
 * Sits between the HTTP client's stream callbacks and the caller's handlers, holding back the
 * response head and the first body bytes until the first non-blank byte shows whether the reply is
 * markup. When a reply passes, its head and then its held bytes are replayed to the caller, and
 * later chunks go straight through. A page is cut to a snippet and returned as an error instead.
 * guarded_send builds on guarded_stream with a handler that collects the body under a size cap.
 * The small helpers shape the error's URL and snippet.
 */
#include "chatflow/guard.hpp"

#include <fmt/format.h>

#include "platform/http/url.hpp"
#include "platform/text/text.hpp"

namespace malvoss::chatflow {
namespace http = platform::http;

std::string UpstreamNotJSONError::message() const {
  std::string ct = platform::trim_space(content_type).empty() ? std::string("unknown") : content_type;
  return fmt::format(
      "上游返回的不是 JSON 而是 HTML/XML 等页面内容（status {}, content-type {}, url {}, 响应开头 {}）；"
      "请确认 base_url 指向 API 根地址，且必需的路径前缀（如 /v1）已补全",
      status_code, ct, url, platform::go_quote(truncate_snippet(snippet)));
}

Error upstream_not_json(UpstreamNotJSONError details) {
  // The text is built before details moves into the payload, because message() reads its fields.
  std::string msg = details.message();
  return Error::with_payload(std::move(msg), std::move(details), {ErrUpstreamNotJSON});
}

bool is_upstream_not_json(const Error& err) { return platform::is(err, ErrUpstreamNotJSON); }

bool looks_like_markup(std::string_view head) {
  auto t = platform::trim_space(head);
  return !t.empty() && t.front() == '<';
}

std::string safe_url(std::string_view raw_url) {
  if (raw_url.empty()) return {};
  auto u = platform::url::parse_url(raw_url);
  if (!u) return {};
  return u->scheme + "://" + u->host + u->escaped_path();
}

std::string truncate_snippet(std::string_view s) {
  // Split at runs of white space (Unicode White_Space, as trim_space reads it).
  std::string joined;
  std::string_view rest = s;
  bool pending_blank = false;
  while (!rest.empty()) {
    auto r = platform::decode_rune(rest);
    // A zero width still advances one byte, so the loop ends on any input.
    std::size_t n = r.width == 0 ? 1 : r.width;
    if (platform::is_space(r.rune)) {
      // A blank is only noted here and written before the next visible rune, so leading and
      // trailing runs vanish: "  a   b " gives "a b".
      pending_blank = !joined.empty();
    } else {
      if (pending_blank) joined.push_back(' ');
      pending_blank = false;
      joined.append(rest.substr(0, n));
    }
    rest.remove_prefix(n);
  }
  if (platform::rune_count(joined) <= 120) return joined;
  std::string_view j = joined;
  std::size_t off = 0;
  // Steps by rune so that the cut does not fall inside a multi-byte character; 121 code points
  // become the first 120 plus the dots.
  for (int i = 0; i < 120; ++i) {
    auto r = platform::decode_rune(j.substr(off));
    off += r.width == 0 ? 1 : r.width;
  }
  return std::string(j.substr(0, off)) + "...";
}

namespace {

enum class Verdict { undecided, pass, markup };

// Holds the body's first bytes until they show what the reply is.
struct Guard {
  const http::StreamHandlers& user;
  std::optional<http::Response> head{};
  std::string held{};
  Verdict verdict = Verdict::undecided;
  bool stopped_by_user = false;

  // Settles the verdict once; later calls change nothing. Blank bytes alone stay undecided until
  // 256 are held or the body ends, and then pass, so an empty body is no error here.
  void decide(bool at_end) {
    if (verdict != Verdict::undecided) return;
    auto t = platform::trim_space(held);
    if (!t.empty() && t.front() != '<') {
      verdict = Verdict::pass;
    } else if (!t.empty()) {
      // A page: read on for the snippet.
      if (held.size() >= kGuardHeadBytes || at_end) {
        if (held.size() > kGuardHeadBytes) held.resize(kGuardHeadBytes);
        verdict = Verdict::markup;
      }
    } else if (held.size() >= kGuardHeadBytes || at_end) {
      verdict = Verdict::pass;
    }
  }

  // Hands what is held to the caller once the reply passed; false when the caller stopped.
  bool release() {
    // The head goes out first and is cleared, so a second release cannot deliver it twice. If the
    // caller refuses it, the held bytes are not delivered.
    if (head) {
      auto h = std::move(*head);
      head.reset();
      if (user.on_response && !user.on_response(h)) return !(stopped_by_user = true);
    }
    if (!held.empty()) {
      std::string out = std::move(held);
      held.clear();
      if (user.on_data && !user.on_data(out)) return !(stopped_by_user = true);
    }
    return true;
  }
};

}  // namespace

Result<http::Response> guarded_stream(const Context& ctx, const http::Client& client, const http::Request& req,
                                      const http::StreamHandlers& handlers) {
  Guard g{handlers};
  http::StreamHandlers inner;
  inner.on_response = [&](const http::Response& r) {
    // Kept rather than forwarded, because a page must reach the caller as an error and not as a
    // response.
    g.head = r;
    return true;
  };
  inner.on_data = [&](std::string_view chunk) {
    if (g.verdict == Verdict::pass) {
      if (handlers.on_data && !handlers.on_data(chunk)) return !(g.stopped_by_user = true);
      return true;
    }
    g.held.append(chunk);
    g.decide(false);
    if (g.verdict == Verdict::markup) return false;
    if (g.verdict == Verdict::pass) return g.release();
    return true;
  };
  auto res = client.stream(ctx, req, inner);
  if (g.stopped_by_user) return res;
  // Settles bodies that ended before 256 bytes. After a failed read, a held '<' still yields the
  // markup error; with nothing held, the client's own error stands.
  if (g.verdict == Verdict::undecided && (res || !g.held.empty())) g.decide(true);
  if (g.verdict == Verdict::markup) {
    // The early stop at a page may leave res without a value, so the saved head stands in for it.
    const http::Response* head = res ? &*res : (g.head ? &*g.head : nullptr);
    UpstreamNotJSONError e;
    e.url = safe_url(req.url);
    e.status_code = head ? head->status : 0;
    e.content_type = head ? std::string(head->headers.get("Content-Type")) : std::string{};
    e.snippet = std::move(g.held);
    return std::unexpected(upstream_not_json(std::move(e)));
  }
  // A reply that passed (or a read that failed first): whatever is held still reaches the caller.
  if (g.head || !g.held.empty()) g.release();
  return res;
}

Result<http::Response> guarded_send(const Context& ctx, const http::Client& client, const http::Request& req,
                                    std::size_t max_body) {
  std::string body;
  bool too_large = false;
  http::StreamHandlers h;
  h.on_data = [&](std::string_view chunk) {
    // Tested before appending, so body never grows past the cap; exactly max_body bytes are
    // accepted.
    if (body.size() + chunk.size() > max_body) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto res = guarded_stream(ctx, client, req, h);
  if (!res) return res;
  if (too_large)
    return std::unexpected(Error::with_causes(
        fmt::format("http: response body too large (limit {} bytes)", max_body), {http::ErrBodyTooLarge}));
  res->body = std::move(body);
  return res;
}

}  // namespace malvoss::chatflow
