/*
 * Runs the agent's side of a pairing session and keeps the claim file that records a pending one.
 * run sends a hello, spawns a heartbeat coroutine on the same connection, then reads frames until
 * a result, an unusable frame or an error ends the loop. A pending frame is written to the claim
 * file before the user is told; a usable result removes that file and yields the credential. Both
 * coroutines share a cancellable context and a Beat, through which a failed heartbeat hands over
 * its error. run returns only after the heartbeat has finished, because that coroutine borrows the
 * connection and the clock.
 */
#include "agentd/pair/pair.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

#include "agentd/config/userdirs.hpp"
#include "agentd/protocol/payloads.hpp"
#include "agentd/runner/runner.hpp"
#include "platform/async/ticker.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/http/url.hpp"
#include "platform/httpd/websocket.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/text.hpp"

namespace malvoss::agentd::pair {

namespace json = platform::json;
using platform::Awaitable;
using platform::Context;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;
using platform::wrap;
using protocol::Frame;

namespace {

// Bounds the hello and each heartbeat on its own, so a stalled peer cannot hold a write open
// indefinitely.
constexpr auto kWriteLimit = std::chrono::seconds(10);

// A blank path means that no claim file is in use. The result of the removal is ignored, so a file
// that is already gone is no error.
void remove_claim(std::string_view path) {
  if (platform::trim_space(path).empty()) return;
  std::remove(std::string(path).c_str());
}

// The link is built first, so a bad control plane URL leaves no claim file behind, and the
// callback runs last, so the user never sees a code whose claim could not be recorded.
Status handle_pending(const std::string& key, const Frame& f, const Options& opts) {
  auto p = json::decode<protocol::PairPendingResult>(f.result.text);
  if (!p) return fail(wrap(p.error(), "agentd: pair: decode pair.pending"));
  auto l = link(opts.control_plane_url, p->code);
  if (!l) return fail(wrap(l.error(), "agentd: pair: build pairing link"));
  if (!platform::trim_space(opts.claim_path).empty()) {
    // Filled by position in the order of Claim's fields. The first four are all strings, so a
    // swapped pair would still compile.
    Claim c{*l, key, p->code, std::string(platform::trim_space(opts.control_plane_url)), p->expires_at};
    if (auto st = write_claim(opts.claim_path, c); !st) {
      // Both errors are attached as causes, so a caller can test for ErrClaimWrite and still find
      // the underlying failure.
      return fail(Error::with_causes(fmt::format("agentd: pair: {}: {}", ErrClaimWrite.message(), st.error().message()),
                                     {ErrClaimWrite, st.error()}));
    }
  }
  if (opts.on_pending) opts.on_pending(p->code, *l);
  return {};
}

// The claim file is removed only after the credential has proved usable; a bad result leaves it in
// place. Trimming serves the blank check alone, and the credential is returned exactly as
// received.
Result<std::string> handle_result(const std::string& claim_path, const Frame& f) {
  auto r = json::decode<protocol::PairResult>(f.result.text);
  if (!r) return fail(wrap(r.error(), "agentd: pair: decode pair.result"));
  if (platform::trim_space(r->credential).empty()) return fail("agentd: pair: pair.result carries an empty credential");
  remove_claim(claim_path);
  return r->credential;
}

// What the heartbeat tells run: errs carries the write error that stopped it, done says that it
// has finished. Each gets at most one value per session, so a capacity of 1 lets try_send succeed
// with no receiver waiting.
struct Beat {
  platform::Chan<Error> errs{1};
  platform::Chan<int> done{1};
};

// Beats until the context is cancelled or a write fails. The context and the Beat are held by
// value, but conn and clock are references, so whoever spawns this must wait for done before
// letting either go.
Awaitable<void> heartbeat_loop(Context ctx, Conn& conn, platform::Clock& clock, platform::Duration interval,
                               std::shared_ptr<Beat> beat, platform::CancelFunc cancel) {
  {
    // The inner scope destroys the ticker before done is sent, so the clock is no longer in use
    // once run moves on.
    platform::Ticker ticker(clock, interval);
    for (;;) {
      auto tick = co_await platform::async_recv(ticker.chan(), ctx);
      if (!tick) break;
      auto [wctx, wcancel] = platform::with_timeout(ctx, kWriteLimit);
      Frame hb;
      hb.type = std::string(protocol::kFrameHeartbeat);
      auto st = co_await conn.write(wctx, std::move(hb));
      wcancel();
      if (!st) {
        // The error is stored before the cancel. In the other order, run could wake from its read,
        // find errs empty and report the cancellation in place of the cause.
        beat->errs.try_send(st.error());
        cancel();
        break;
      }
    }
  }
  beat->done.try_send(1);
}

}  // namespace

// Only an error with a close payload can be replaced, and the whole trimmed reason must match: "
// pairing expired " becomes ErrPairingExpired, while "pair complete" leaves the error as it was.
Error classify(const Error& err) {
  const auto* ce = err.as<platform::WebSocketCloseError>();
  if (!ce) return err;
  auto reason = platform::trim_space(ce->reason);
  for (const Error* e : {&ErrPairingExpired, &ErrClaimCodeUnavailable, &ErrPairConnReplaced, &ErrCredentialAlreadyIssued,
                         &ErrClaimAttemptsExceeded}) {
    if (reason == e->message()) return *e;
  }
  return err;
}

Awaitable<Result<std::string>> run(Context ctx, Conn& conn, Options opts) {
  std::string key(platform::trim_space(opts.pair_key));
  if (key.empty()) {
    auto k = new_pair_key();
    if (!k) co_return fail(wrap(k.error(), "agentd: pair"));
    key = std::move(*k);
  }
  const std::string code(platform::trim_space(opts.code));
  const bool claim_mode = !code.empty();
  platform::Clock& clock = opts.clock ? *opts.clock : platform::system_clock();

  // Filled by position. In pair mode code is the empty string.
  protocol::PairHelloParams hp{claim_mode ? "claim" : "pair",
                               key,
                               code,
                               opts.node_name,
                               opts.agent_version,
                               std::string(runner::build_os()),
                               std::string(runner::build_arch()),
                               runner::capabilities(),
                               opts.workspace_roots};
  auto params = json::encode(hp);
  if (!params) co_return fail(wrap(params.error(), "agentd: pair: encode hello params"));
  Frame hello;
  hello.type = std::string(protocol::kFrameHello);
  hello.id = "pair-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count());
  hello.params.text = std::move(*params);
  {
    auto [wctx, wcancel] = platform::with_timeout(ctx, kWriteLimit);
    auto st = co_await conn.write(wctx, std::move(hello));
    wcancel();
    // Returning here needs no clean-up, since the heartbeat has not been started yet.
    if (!st) co_return fail(wrap(st.error(), "agentd: pair: send hello"));
  }

  // Cancelled by the caller's context, by a failed heartbeat or at the end of this function; each
  // of these ends both the read and the heartbeat.
  auto [rctx, rcancel] = platform::with_cancel(ctx);
  auto beat = std::make_shared<Beat>();
  const platform::Duration interval = opts.heartbeat > platform::Duration::zero() ? opts.heartbeat : std::chrono::seconds(15);
  auto ex = co_await boost::asio::this_coro::executor;
  // Spawned only after the hello has been written, so no heartbeat can go out ahead of it.
  platform::spawn(ex, heartbeat_loop(rctx, conn, clock, interval, beat, rcancel), "agentd: pair heartbeat");

  // A placeholder: each way out of the loop sets the real outcome first.
  Result<std::string> out = fail("agentd: pair: unfinished");
  for (;;) {
    auto f = co_await conn.read(rctx);
    if (!f) {
      // A failed heartbeat makes the read fail too, by cancelling it, so its stored error is
      // looked for first and reported as the cause.
      if (auto hb = beat->errs.try_recv()) {
        out = fail(wrap(*hb, "agentd: pair: heartbeat"));
      } else {
        out = fail(wrap(classify(f.error()), "agentd: pair"));
      }
      break;
    }
    const bool is_result = f->type == protocol::kFramePairResult;
    const bool is_pending = f->type == protocol::kFramePairPending && !claim_mode;
    // Other frames are skipped, and so is a pending notice in claim mode, where the user already
    // has the code.
    if (!is_result && !is_pending) continue;
    if (f->result.empty()) {
      out = fail(fmt::format("agentd: pair: {} frame requires result", f->type));
      break;
    }
    if (is_result) {
      out = handle_result(opts.claim_path, *f);
      break;
    }
    // A handled pending frame does not end the session; the loop goes on reading until the result
    // comes.
    if (auto st = handle_pending(key, *f, opts); !st) {
      out = fail(st.error());
      break;
    }
  }
  rcancel();
  // A fresh context, because the caller's may already be cancelled and would cut this wait short
  // while the heartbeat still uses conn and clock.
  const Context bg = Context::background();
  (void)co_await platform::async_recv(beat->done, bg);
  co_return out;
}

Result<std::string> new_pair_key() {
  auto b = platform::crypto::random_bytes(32);
  if (!b) return fail(wrap(b.error(), "generate pair key"));
  // 256 bits at 6 bits per character fill 42 characters and part of a 43rd.
  return platform::base64::RawUrl.encode(*b);
}

Result<std::string> link(std::string_view control_plane_url, std::string_view code) {
  auto u = platform::url::parse_url(platform::trim_space(control_plane_url));
  if (!u) return fail(wrap(u.error(), "parse control plane url"));
  std::string scheme = u->scheme;
  // The link is for a browser, so the WebSocket schemes become their HTTP counterparts; http and
  // https pass unchanged.
  if (scheme == "ws") {
    scheme = "http";
  } else if (scheme == "wss") {
    scheme = "https";
  } else if (scheme != "http" && scheme != "https") {
    return fail(fmt::format("control plane url scheme {} must be ws or wss", platform::go_quote(u->scheme)));
  }
  if (u->host.empty()) return fail("control plane url has no host");
  constexpr std::string_view kEndpoint = "/api/agent/connect";
  std::string prefix;
  // Only what stands before the endpoint is kept: "/base/api/agent/connect" gives "/base". A path
  // that does not end in the endpoint is dropped entirely, so "/base" alone gives an empty prefix.
  if (std::string_view(u->path).ends_with(kEndpoint)) prefix = u->path.substr(0, u->path.size() - kEndpoint.size());
  // "//api/agent/connect" leaves a lone slash, which would otherwise end the base URL.
  if (prefix == "/") prefix.clear();
  const std::string base = scheme + "://" + u->host + prefix;
  platform::url::Values q{{"code", {std::string(code)}}, {"url", {base}}};
  return "tovrin://node/pair?" + platform::url::encode_values(q);
}

std::string claim_path(std::string_view credential_path) {
  if (platform::trim_space(credential_path).empty()) return "node.claim";
  return platform::path::join(platform::path::dir(platform::trim_space(credential_path)), "node.claim");
}

Result<ClaimRead> read_claim(std::string_view path, platform::TimePoint now) {
  ClaimRead out;
  if (platform::trim_space(path).empty()) return out;
  auto text = platform::read_file(path, 1 << 20);
  if (!text) {
    // No file simply means no pending pairing, so found stays false and no error is returned.
    if (platform::is(text.error(), platform::ErrNotExist)) return out;
    return fail(wrap(text.error(), fmt::format("read node claim {}", path)));
  }
  auto c = json::decode<Claim>(*text);
  if (!c) return fail(wrap(c.error(), fmt::format("parse node claim {}", path)));
  out.claim = std::move(*c);
  // A zero time means no expiry. A claim that expires exactly now still counts as found; one that
  // expired a second ago does not.
  out.found = platform::is_zero(out.claim.expires_at) || !(out.claim.expires_at < now);
  return out;
}

Status write_claim(std::string_view path, const Claim& claim) {
  const std::string dir = platform::path::dir(path);
  if (auto st = config::mkdir_all(dir, 0700); !st) return fail(wrap(st.error(), fmt::format("create claim directory {}", dir)));
  // Created in the target's own folder, because rename replaces a file atomically only within one
  // file system.
  auto tmp = platform::create_temp(dir, ".node.claim-*");
  if (!tmp) return fail(wrap(tmp.error(), fmt::format("create claim temp file in {}", dir)));
  const std::string tmp_path = tmp->path();
  // Shared exit for failures before the rename: closes the file if it is still open, removes it
  // and passes the error on.
  auto abandon = [&](Error e) {
    if (tmp->is_open()) (void)tmp->close();
    std::remove(tmp_path.c_str());
    return fail(std::move(e));
  };
  // Restricted before any content is written, since the claim holds the pair key.
  if (auto st = tmp->chmod(0600); !st) return abandon(wrap(st.error(), "chmod claim temp file"));
  auto data = json::encode(claim);
  if (!data) return abandon(wrap(data.error(), "encode claim"));
  *data += '\n';
  if (auto st = tmp->write_all(*data); !st) return abandon(wrap(st.error(), "write claim temp file"));
  // Flushed before the rename, so that a crash cannot leave the final name pointing at incomplete
  // data.
  if (auto st = tmp->sync(); !st) return abandon(wrap(st.error(), "sync claim temp file"));
  if (auto st = tmp->close(); !st) return abandon(wrap(st.error(), "close claim temp file"));
  if (std::rename(tmp_path.c_str(), std::string(path).c_str()) != 0) {
    // errno is read before std::remove, which may overwrite it.
    auto e = platform::link_error("rename", tmp_path, path, errno);
    std::remove(tmp_path.c_str());
    return fail(wrap(e, fmt::format("replace node claim {}", path)));
  }
  config::sync_dir(dir);
  return {};
}

}  // namespace malvoss::agentd::pair
