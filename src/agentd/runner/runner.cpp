/*
 * Drives one session with the control plane over a Transport: it says hello, waits for the
 * welcome, then runs until something ends it. A reader task hands frames to the main loop, which
 * answers requests one at a time, while separate tasks send heartbeats, service events and
 * terminal events. They share one Session of channels and a context, and their frames go out
 * through one locked write. The first read error, failed answer or finished worker stops the loop;
 * the context is then cancelled, the tasks are waited for and the terminals are closed last.
 */
#include "agentd/runner/runner.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "agentd/opencode/errors.hpp"
#include "agentd/protocol/methods.hpp"
#include "agentd/protocol/payloads.hpp"
#include "platform/async/ticker.hpp"
#include "platform/json/json_record.hpp"
#include "platform/time/time.hpp"

namespace malvoss::agentd::runner {

namespace json = platform::json;
using platform::Awaitable;
using platform::Context;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;
using protocol::Frame;

namespace {

// 1048576 bytes. A smaller result is taken to fit without being encoded just to be measured, which
// holds only while this stays well under kMaxMessageBytes.
constexpr std::size_t kMeasureFrom = 1 << 20;

Error wrapf(const Error& cause, std::string_view what) { return platform::wrap(cause, what); }

std::string unix_nanos(platform::TimePoint t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

}  // namespace

// The method names announced to the gateway in the hello. Built once on first use and returned by
// reference for the life of the program; a method added to the handler is not announced until it
// is listed here.
const std::vector<std::string>& capabilities() {
  namespace p = protocol;
  static const std::vector<std::string> list = {
      std::string(p::kNodeInfo.name),         std::string(p::kOpenCodeStatus.name),
      std::string(p::kOpenCodeStart.name),    std::string(p::kOpenCodeRestart.name),
      std::string(p::kOpenCodeStop.name),     std::string(p::kProjectList.name),
      std::string(p::kProjectCreate.name),    std::string(p::kCapabilitiesList.name),
      std::string(p::kSessionList.name),      std::string(p::kSessionChildren.name),
      std::string(p::kSessionCreate.name),    std::string(p::kSessionRename.name),
      std::string(p::kSessionDelete.name),    std::string(p::kSessionPrompt.name),
      std::string(p::kSessionMessages.name),  std::string(p::kSessionDiff.name),
      std::string(p::kSessionInterrupt.name), std::string(p::kPermissionReply.name),
      std::string(p::kPermissionList.name),   std::string(p::kFileList.name),
      std::string(p::kFileRead.name),         std::string(p::kPtyCreate.name),
      std::string(p::kPtyAttach.name),        std::string(p::kPtyWrite.name),
      std::string(p::kPtyResize.name),        std::string(p::kPtyClose.name),
  };
  return list;
}

// Names the system the binary was built for, chosen by the preprocessor, in Go's spelling;
// build_arch does the same for the processor, so x86-64 is amd64.
std::string_view build_os() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

std::string_view build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// Swaps an oversized response for a small error with the same id, so the requester still gets an
// answer. With the newline counted, an encoding of exactly kMaxMessageBytes bytes is already one
// too long. If encoding fails, the frame goes back unchanged.
Frame fit_response_frame(Frame frame) {
  if (frame.result.text.size() < kMeasureFrom) return frame;
  auto encoded = json::encode(frame);
  // The transport adds a newline to the encoding, and the gateway counts it.
  if (encoded && encoded->size() + 1 > kMaxMessageBytes) {
    Frame out;
    out.type = std::string(protocol::kFrameResponse);
    out.id = std::move(frame.id);
    out.error = protocol::FrameError{std::string(kCodeResponseTooLarge),
                                     fmt::format("response exceeds {} bytes; narrow the request", kMaxMessageBytes)};
    return out;
  }
  return frame;
}

struct Runner::Session {
  explicit Session(std::pair<Context, platform::CancelFunc> c) : ctx(std::move(c.first)), cancel(std::move(c.second)) {}
  Context ctx;
  platform::CancelFunc cancel;
  // No buffer: read_frames waits until the main loop takes a frame, so requests do not pile up
  // here while one is being answered.
  platform::Chan<Frame> frames{0};
  platform::Chan<Error> read_errs{1};
  // Room for one status from each of the three possible workers, so try_send finds space while the
  // main loop is busy; a further worker needs a larger buffer here and in finished.
  platform::Chan<Status> results{3};
  // One slot per task started; each task puts one token when it has finished.
  platform::Chan<int> finished{4};
  int started = 0;
};

Runner::Runner(Transport& transport, RequestHandler* handler, EventSource* events, RunnerConfig cfg,
               platform::BlockingPool& pool, platform::Clock& clock)
    : transport_(transport), handler_(handler), events_(events), cfg_(std::move(cfg)), pool_(pool), clock_(clock) {
  // Zero or negative settings take the defaults. The last check must follow the others: a retry of
  // 60 s with no maximum first gets a cap of 30 s, which is then raised to 60 s.
  if (cfg_.heartbeat <= platform::Duration::zero()) cfg_.heartbeat = std::chrono::seconds(10);
  if (cfg_.events_retry <= platform::Duration::zero()) cfg_.events_retry = std::chrono::seconds(1);
  if (cfg_.events_retry_max <= platform::Duration::zero()) cfg_.events_retry_max = std::chrono::seconds(30);
  if (cfg_.events_retry_max < cfg_.events_retry) cfg_.events_retry_max = cfg_.events_retry;
}

// The lock keeps the Transport's rule of one write at a time, as heartbeats, events and answers
// come from different tasks. An invalid frame is turned away before waiting for the lock.
Awaitable<Status> Runner::write(Context ctx, Frame frame) {
  if (auto st = frame.validate(); !st) co_return fail(wrapf(st.error(), "agentd: invalid frame"));
  if (auto st = co_await platform::async_acquire(write_mu_, ctx); !st) co_return st;
  auto st = co_await transport_.write(std::move(ctx), std::move(frame));
  write_mu_.release();
  co_return st;
}

Awaitable<Status> Runner::send_hello(Context ctx) {
  protocol::HelloParams p{cfg_.node_name, cfg_.agent_version, std::string(build_os()), std::string(build_arch()),
                          capabilities(), cfg_.workspace_roots};
  auto params = json::encode(p);
  if (!params) co_return fail(wrapf(params.error(), "agentd: encode hello params"));
  Frame hello;
  hello.type = std::string(protocol::kFrameHello);
  hello.id = "hello-" + unix_nanos(clock_.now());
  hello.params.text = std::move(*params);
  if (auto st = co_await write(ctx, std::move(hello)); !st) co_return fail(wrapf(st.error(), "agentd: send hello"));
  co_return Status{};
}

// Drops valid frames of other types until the welcome comes. It reads the transport itself, so it
// must be over before read_frames starts: two reads may not run at once.
Awaitable<Status> Runner::await_welcome(Context ctx) {
  for (;;) {
    auto f = co_await transport_.read(ctx);
    if (!f) co_return fail(wrapf(f.error(), "agentd: read welcome"));
    if (auto st = f->validate(); !st) co_return fail(wrapf(st.error(), "agentd: invalid frame"));
    if (f->type == protocol::kFrameWelcome) co_return apply_welcome(*f);
  }
}

// Keeps the node id in cfg_, where the event frames take it from; an empty result or id leaves the
// old one. A credential that cannot be stored fails the session, with both causes attached so a
// caller can test for either.
Status Runner::apply_welcome(const Frame& frame) {
  if (frame.result.empty()) return {};
  auto w = json::decode<protocol::WelcomeResult>(frame.result.text);
  if (!w) return fail(wrapf(w.error(), "agentd: decode welcome result"));
  if (!w->node_id.empty()) cfg_.node_id = w->node_id;
  if (!w->credential.empty() && cfg_.credential_sink) {
    if (auto st = cfg_.credential_sink(w->credential); !st) {
      return fail(Error::with_causes(
          fmt::format("agentd: {}: {}", ErrCredentialPersist.message(), st.error().message()),
          {ErrCredentialPersist, st.error()}));
    }
  }
  return {};
}

// The end of the caller's context counts as a normal stop and gives success, even if it shows up
// as a failed read or write.
Awaitable<Status> Runner::run(Context ctx) {
  if (ctx.done()) co_return Status{};
  if (auto st = co_await send_hello(ctx); !st) {
    if (ctx.done()) co_return Status{};
    co_return st;
  }
  if (auto st = co_await await_welcome(ctx); !st) {
    if (ctx.done()) co_return Status{};
    co_return st;
  }

  auto s = std::make_shared<Session>(platform::with_cancel(ctx));
  auto ex = co_await boost::asio::this_coro::executor;
  auto start = [&](std::string name, std::function<Awaitable<Status>()> task) {
    ++s->started;
    // The coroutine lambda must capture nothing: its parameters are kept in the coroutine's frame,
    // while captures would die with the lambda object at the end of this statement.
    platform::spawn(
        ex,
        [](std::shared_ptr<Session> s, std::function<Awaitable<Status>()> task) -> Awaitable<void> {
          Status result = Status{};
          try {
            result = co_await task();
          } catch (const std::exception& e) {
            // An exception becomes a failed status, so the two sends below still happen; without
            // the finished token, run would wait for ever at its end.
            result = fail(std::string("agentd: ") + e.what());
          }
          s->results.try_send(std::move(result));
          s->finished.try_send(1);
        }(s, std::move(task)),
        std::move(name));
  };
  ++s->started;
  platform::spawn(
      ex,
      [](Runner* self, std::shared_ptr<Session> s) -> Awaitable<void> {
        co_await self->read_frames(s);
        s->finished.try_send(1);
      }(this, s),
      "agentd: read frames");
  start("agentd: heartbeat", [this, c = s->ctx] { return heartbeat(c); });
  if (events_) start("agentd: forward events", [this, c = s->ctx] { return forward_events(c); });
  if (handler_) start("agentd: forward pty events", [this, c = s->ctx] { return forward_pty_events(c); });

  Status result = Status{};
  for (;;) {
    platform::RecvCase<Frame> frame_case(s->frames);
    platform::RecvCase<Error> err_case(s->read_errs);
    platform::RecvCase<Status> worker_case(s->results);
    // The index follows the argument order: 0 a frame, 1 a read error, 2 a worker's status. While
    // respond runs inside this loop, the other two wait in their buffers.
    auto fired = co_await platform::async_select(ctx, frame_case, err_case, worker_case);
    if (!fired || ctx.done()) break;
    if (*fired == 0) {
      if (!frame_case.value) continue;
      if (frame_case.value->type != protocol::kFrameRequest) continue;
      if (auto st = co_await respond(s->ctx, *frame_case.value); !st) {
        if (!ctx.done()) result = st;
        break;
      }
      continue;
    }
    if (*fired == 1) {
      if (err_case.value) result = fail(wrapf(*err_case.value, "agentd: read frame"));
      break;
    }
    // A worker that ends stops the session whatever its status, and that status becomes the result
    // of run.
    if (worker_case.value) result = *worker_case.value;
    break;
  }
  if (ctx.done()) result = Status{};

  // g++ 12: no temporaries inside co_await expressions.
  const Context bg = Context::background();
  // Cancelling comes first, as the tasks run until their context ends. Then one token is taken for
  // each started task, four when events and handler are both set, on a background context because
  // the caller's may already be over. The tasks use this Runner, so run must not return before
  // them.
  s->cancel();
  for (int i = 0; i < s->started; ++i) (void)co_await platform::async_recv(s->finished, bg);
  if (handler_) {
    // Only now: the exits of the closed terminals stay queued for the next session instead of
    // going to this one's dead connection. Closing may block; keep it off the I/O threads.
    auto close_ptys = [h = handler_] { h->close_ptys(); };
    co_await pool_.run(bg, close_ptys);
  }
  co_return result;
}

// Stops at the first failed read or invalid frame, leaving one error, which the buffer of one can
// hold. If the session is cancelled while a frame waits to be taken, it ends without an error.
Awaitable<void> Runner::read_frames(std::shared_ptr<Session> s) {
  for (;;) {
    auto f = co_await transport_.read(s->ctx);
    if (!f) {
      s->read_errs.try_send(f.error());
      co_return;
    }
    if (auto st = f->validate(); !st) {
      s->read_errs.try_send(wrapf(st.error(), "invalid frame"));
      co_return;
    }
    if (!co_await platform::async_send(s->frames, s->ctx, std::move(*f))) co_return;
  }
}

Awaitable<Status> Runner::respond(Context sctx, const Frame& req) {
  // Holds its own copies of method and params, since the job runs on the pool. Without a handler
  // each request gets ErrUnknownMethod, which becomes method_not_found below.
  auto call = [h = handler_, sctx, method = req.method, params = req.params.text]() -> Result<json::RawJson> {
    if (!h) return fail(Error::with_causes(fmt::format("{} \"{}\"", ErrUnknownMethod.message(), method),
                                           {ErrUnknownMethod}));
    return h->handle(sctx, method, params);
  };
  auto handled = co_await pool_.run(sctx, call);
  Frame resp;
  resp.type = std::string(protocol::kFrameResponse);
  resp.id = req.id;
  // A failing handler only produces an error response and the session goes on; respond itself
  // fails only when the write does.
  if (!handled) {
    const Error& e = handled.error();
    resp.error = protocol::FrameError{platform::is(e, ErrUnknownMethod) ? "method_not_found" : "internal_error",
                                      e.message()};
  } else if (handled->empty()) {
    resp.result.text = "null";
  } else if (!json::valid(handled->text)) {
    resp.error = protocol::FrameError{"internal_error", "encode response result"};
  } else {
    resp.result = std::move(*handled);
  }
  Frame fitted = fit_response_frame(std::move(resp));
  if (auto st = co_await write(sctx, std::move(fitted)); !st) {
    co_return fail(wrapf(st.error(), "agentd: write response"));
  }
  co_return Status{};
}

Awaitable<Status> Runner::heartbeat(Context sctx) {
  platform::Ticker ticker(clock_, cfg_.heartbeat);
  for (;;) {
    auto tick = co_await platform::async_recv(ticker.chan(), sctx);
    if (!tick) co_return Status{};
    Frame hb;
    hb.type = std::string(protocol::kFrameHeartbeat);
    if (auto st = co_await write(sctx, std::move(hb)); !st) {
      if (sctx.done()) co_return Status{};
      co_return fail(wrapf(st.error(), "agentd: write heartbeat"));
    }
  }
}

Awaitable<Status> Runner::write_resync(Context sctx) {
  Frame resync;
  resync.type = std::string(protocol::kFrameEvent);
  resync.event = protocol::Event{
      .node_id = cfg_.node_id, .session_id = {}, .type = "agent.resync_required", .data = {}, .time = now_local()};
  co_return co_await write(std::move(sctx), std::move(resync));
}

// OpenCode's events for the session's life. OpenCode going away (killed, restarting) does not
// end the session: the control plane keeps its link to the node, whose calls answer that
// OpenCode is unavailable, and the stream is opened again once OpenCode answers. Each gap is
// closed by a resync notice, so the browsers reload what they show. Only a refused password ends
// the session (the agent then stops: retrying cannot help).
Awaitable<Status> Runner::forward_events(Context sctx) {
  // With the defaults the pauses run 1, 2, 4, 8, 16, 30, 30 s while subscribing keeps failing; a
  // success sets the pause back to the first.
  platform::Duration pause = cfg_.events_retry;
  bool gap = false;  // a stream ended or could not be opened since the last notice
  for (;;) {
    auto subscribe = [src = events_, sctx] { return src->subscribe_events(sctx); };
    auto sub = co_await pool_.run(sctx, subscribe);
    if (sctx.done()) co_return Status{};
    if (!sub) {
      if (platform::is(sub.error(), opencode::ErrUnauthorized)) {
        co_return fail(wrapf(sub.error(), "agentd: subscribe opencode events"));
      }
      gap = true;
      auto slept = co_await platform::async_sleep_for(sctx, clock_, pause);
      if (!slept) co_return Status{};
      pause = std::min(pause * 2, cfg_.events_retry_max);
      continue;
    }
    pause = cfg_.events_retry;
    if (gap) {
      // Back after an outage: what was shown before may have changed.
      if (auto st = co_await write_resync(sctx); !st) co_return fail(wrapf(st.error(), "agentd: write resync event"));
      gap = false;
    }
    auto ch = std::move(*sub);
    for (;;) {
      auto ev = co_await platform::async_recv(ch, sctx);
      if (!ev) {
        // Only a closed channel counts as the end of the stream and leads to a new subscribe; a
        // cancelled session or another receive error ends this worker with success.
        if (sctx.done() || !platform::is(ev.error(), platform::ErrChanClosed)) co_return Status{};
        // The notice goes out at once and gap stays false, so a reopening that works the first
        // time sends no second one; a failed reopening sets gap and brings another after recovery.
        if (auto st = co_await write_resync(sctx); !st) {
          co_return fail(wrapf(st.error(), "agentd: write resync event"));
        }
        break;
      }
      Frame f;
      f.type = std::string(protocol::kFrameEvent);
      f.event = protocol::Event{.node_id = cfg_.node_id,
                                .session_id = std::move(ev->session_id),
                                .type = std::move(ev->type),
                                .data = std::move(ev->data),
                                .time = now_local()};
      if (auto st = co_await write(sctx, std::move(f)); !st) co_return fail(wrapf(st.error(), "agentd: write event"));
    }
    // A stream that ended is opened again after a pause: OpenCode is usually going down.
    auto slept = co_await platform::async_sleep_for(sctx, clock_, cfg_.events_retry);
    if (!slept) co_return Status{};
  }
}

// Started only when there is a handler. Its channel outlives the session, so events still queued
// when this ends are left for the next one.
Awaitable<Status> Runner::forward_pty_events(Context sctx) {
  auto ch = handler_->pty_events();
  for (;;) {
    auto ev = co_await platform::async_recv(ch, sctx);
    if (!ev) co_return Status{};
    if (ev->node_id.empty()) ev->node_id = cfg_.node_id;
    // Fills an unset time from the clock; otherwise keeps the event's instant and only changes the
    // zone it is shown in.
    ev->time = platform::in_zone(platform::is_zero(ev->time) ? clock_.now() : ev->time.at, cfg_.location);
    Frame f;
    f.type = std::string(protocol::kFrameEvent);
    f.event = std::move(*ev);
    if (auto st = co_await write(sctx, std::move(f)); !st) co_return fail(wrapf(st.error(), "agentd: write pty event"));
  }
}

}  // namespace malvoss::agentd::runner
