/*
 * Supplies the shared helpers for endpoint roots, upstream errors and typed context values, and
 * the default coroutine forms of RawChunkSink and Caller. Apart from async_request_sent, which
 * does nothing, those defaults run the matching blocking virtual inline, so an implementation that
 * overrides just the blocking one can still be awaited.
 */
#include "llm/llm.hpp"

#include <fmt/format.h>

namespace malvoss::llm {

std::string build_llm_endpoint_url(std::string_view base_url, bool has_v1) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // "host/api//" has become "host/api" by now, and gives "host/api/v1" with `has_v1`.
  std::string out(base_url);
  if (has_v1) out += "/v1";
  return out;
}

Error upstream_error(int status, std::string body, std::string retry_after) {
  // The text must be built before `body` is moved into the payload; the error then carries the
  // body in both.
  auto text = fmt::format("upstream returned status {}: {}", status, body);
  return Error::with_payload(std::move(text), UpstreamError{status, std::move(body), std::move(retry_after)});
}

Context with_ctx_string(const Context& ctx, const CtxKey& key, std::string val) {
  if (val.empty()) return ctx;
  return platform::with_value(ctx, key.key, CtxValue{std::move(val)});
}

Context with_ctx_uint(const Context& ctx, const CtxKey& key, std::uint64_t val) {
  if (val == 0) return ctx;
  return platform::with_value(ctx, key.key, CtxValue{val});
}

std::string get_ctx_string(const Context& ctx, const CtxKey& key) {
  const CtxValue* v = ctx.value(key.key);
  if (v == nullptr) return {};
  const auto* s = std::get_if<std::string>(v);
  return s != nullptr ? *s : std::string{};
}

std::uint64_t get_ctx_uint(const Context& ctx, const CtxKey& key) {
  const CtxValue* v = ctx.value(key.key);
  if (v == nullptr) return 0;
  const auto* n = std::get_if<std::uint64_t>(v);
  return n != nullptr ? *n : 0;
}

boost::asio::awaitable<Status> RawChunkSink::async_flush(const Context& ctx) { co_return flush(ctx); }

boost::asio::awaitable<void> RawChunkSink::async_request_sent(const Context&) { co_return; }

boost::asio::awaitable<void> RawChunkSink::async_upstream_answered(const Context& ctx, bool) {
  upstream_answered(ctx);
  co_return;
}

// Parameters are taken by value so that the coroutine frame owns them while it is suspended.
boost::asio::awaitable<RawOutcome> Caller::async_call_raw(Context ctx, std::uint64_t org_id, ModelConfig cfg,
                                                          std::string body) {
  co_return call_raw(ctx, org_id, cfg, body);
}

// Unlike the other arguments, `sink` is not owned by the frame and must outlive the await.
boost::asio::awaitable<RawOutcome> Caller::async_stream_raw(Context ctx, std::uint64_t org_id, ModelConfig cfg,
                                                            std::string body, RawChunkSink* sink) {
  co_return stream_raw(ctx, org_id, cfg, body, sink);
}

}  // namespace malvoss::llm
