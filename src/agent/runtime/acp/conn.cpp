/*
 * Runs an agent as a child process and talks JSON-RPC with it over its standard input and output.
 * start() repeats start_once(), which spawns the process, sets threads to watch its stderr and its
 * exit, connects the peer to the pipes and completes the initialize handshake before it hands out
 * a connection. From then on, outgoing calls go through the peer, and incoming updates and
 * requests are decoded here and passed to the client. close() takes things down in a fixed order
 * and waits for each step, while the destructor kills the process without waiting.
 */
#include <signal.h>

#include <fmt/format.h>

#include <deque>
#include <exception>
#include <thread>
#include <utility>

#include "agent/runtime/acp/acp.hpp"
#include "agent/runtime/acp/peer.hpp"
#include "core/logs/logs.hpp"
#include "platform/async/select.hpp"
#include "platform/json/json_record.hpp"
#include "platform/process/process.hpp"
#include "platform/text/text.hpp"

namespace malvoss::agent::runtime::acp {

namespace logs = core::logs;
using platform::fail;
using platform::trim_space;

// The agent's last stderr lines, and a signal that its stderr has ended.
struct StderrLines {
  mutable std::mutex mu;
  std::deque<std::string> lines;
  // No value is sent on it; closing it is the signal, so a waiter that comes late still sees it.
  platform::Chan<bool> ended{0};

  void add(std::string line) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(line));
    while (lines.size() > kStderrLines) lines.pop_front();
  }
  // The last n lines in order: with 10 lines kept and n = 3, copying starts at index 7. Zero, a
  // negative n or one beyond the count gives all the lines.
  std::vector<std::string> tail(int n) const {
    std::lock_guard lk(mu);
    std::size_t from = 0;
    if (n > 0 && static_cast<std::size_t>(n) < lines.size()) from = lines.size() - static_cast<std::size_t>(n);
    return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
  }
};

namespace {

// Sent as it stands. The version must agree with kProtocolVersion, against which start_once checks
// the answer. Forms are the one capability offered.
constexpr std::string_view kInitializeParams =
    R"({"protocolVersion":1,"clientCapabilities":{"elicitation":{"form":{}}},"clientInfo":{"name":"tovrin","version":"0.1.0"}})";

// Zero and negative durations both count as unset, so a limit can't be switched off by setting it
// to zero.
Duration or_default(Duration d, Duration def) { return d > Duration::zero() ? d : def; }

// Reads the agent's standard error to its end, keeping the last lines. A line past the limit is
// kept cut at the limit; the rest of it is read and dropped, so the agent never blocks on a full
// pipe.
void capture_stderr(platform::PipeReader pipe, std::shared_ptr<StderrLines> out) {
  // This is the body of a detached thread, where an escaping exception would end the whole
  // program.
  try {
    std::string line;
    bool cut = false;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto n = pipe.read(Context::background(), buf);
      if (!n || *n == 0) break;
      std::string_view chunk(buf.data(), *n);
      while (!chunk.empty()) {
        const auto nl = chunk.find('\n');
        const std::string_view part = chunk.substr(0, nl);
        if (!cut) {
          // Can't wrap below zero, since line never grows past the limit. With 2 bytes of room and
          // a part of 5, 2 are kept and cut is set, which drops the rest up to the next newline.
          const std::size_t room = kMaxStderrLine - line.size();
          line.append(part.substr(0, room));
          if (part.size() > room) cut = true;
        }
        // No newline yet: the partial line and its cut state carry over to the next read.
        if (nl == std::string_view::npos) break;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out->add(std::move(line));
        line.clear();
        cut = false;
        chunk.remove_prefix(nl + 1);
      }
    }
    // Last words without a closing newline are kept as well.
    if (!line.empty()) out->add(std::move(line));
  } catch (const std::exception& e) {
    logs::warnf("acp stderr capture: {}", e.what());
  }
  // Reached after an exception too, so wait_stderr need not run out its full bound.
  out->ended.close();
}

// Waits for `ch` to close, at most `d` on `clock`; true when it closed.
bool wait_closed(const platform::Chan<bool>& ch, platform::Clock& clock, Duration d) {
  platform::RecvCase<bool> closed(ch);
  platform::TimerCase timer(clock, d);
  auto fired = platform::select(Context::background(), closed, timer);
  // select gives the index of the case that fired, and the channel was listed first.
  return fired && *fired == 0;
}

}  // namespace

// The message is for people, the payload for code: retryable_start_error and callers read the code
// back with as<RpcError>(). The text is built first because e is then moved.
Error rpc_error(RpcError e) {
  std::string text = fmt::format("{} (code {})", e.message, e.code);
  return Error::with_payload(std::move(text), std::move(e));
}

// Each counter is loaded by itself, so the values need not belong to one instant.
StatsSnapshot Stats::snapshot() const noexcept {
  return {resume_fallbacks.load(), unknown_updates.load(), dropped_events.load(), protocol_errors.load(),
          form_declines.load()};
}

StatsSnapshot snapshot(const Stats* stats) noexcept { return stats ? stats->snapshot() : StatsSnapshot{}; }

// ---- Frame recording ----

FrameTap::FrameTap(FrameSink sink, std::shared_ptr<std::mutex> sink_mu, std::string dir)
    : sink_(std::move(sink)), sink_mu_(std::move(sink_mu)), dir_(std::move(dir)) {}

// Cuts a byte stream into lines and hands each to the sink as one JSON record. A read may stop in
// the middle of a line, so the unfinished tail stays in buf_ until a later call brings its
// newline; blank lines are skipped.
void FrameTap::observe(std::string_view bytes) {
  if (bytes.empty()) return;
  std::lock_guard lk(mu_);
  buf_.append(bytes);
  std::size_t start = 0;
  for (;;) {
    const auto nl = buf_.find('\n', start);
    if (nl == std::string::npos) break;
    // A view into buf_, which is why consumed bytes are erased only after the loop.
    const std::string_view line = trim_space(std::string_view(buf_).substr(start, nl - start));
    start = nl + 1;
    if (line.empty()) continue;
    std::string record;
    record.reserve(line.size() + 32);
    json::Writer w(record);
    w.begin_object();
    w.key("dir");
    w.string(dir_);
    w.key("line");
    w.string(line);
    w.end_object();
    if (!w.finish()) continue;
    record.push_back('\n');
    // A failing sink costs its record only; the traffic being recorded goes on.
    try {
      std::lock_guard sl(*sink_mu_);
      sink_(record);
    } catch (const std::exception& e) {
      logs::debugf("acp frame sink: {}", e.what());
    }
  }
  buf_.erase(0, start);
}

// ---- Start ----

bool retryable_start_error(const Error& err) {
  // An answer from the agent is judged by its code, and -32000 ends the attempts. Of the rest,
  // only a failed spawn is final, so timeouts and a wrong protocol version are tried again.
  if (const auto* rpc = err.as<RpcError>()) return rpc->code != -32000;
  return !err.is(ErrSpawnFailed);
}

Config normalized(Config cfg) {
  // Only the test for blank is trimmed: "  " becomes the default, while " my-agent " keeps its
  // spaces.
  if (trim_space(cfg.binary).empty()) cfg.binary = std::string(kDefaultBinary);
  if (cfg.args.empty()) cfg.args = {"acp"};
  cfg.startup_timeout = or_default(cfg.startup_timeout, kDefaultStartupTimeout);
  cfg.shutdown_grace = or_default(cfg.shutdown_grace, kDefaultShutdownGrace);
  cfg.kill_wait = or_default(cfg.kill_wait, kDefaultKillWait);
  cfg.prompt_timeout = or_default(cfg.prompt_timeout, kDefaultPromptTimeout);
  cfg.idle_poll_interval = or_default(cfg.idle_poll_interval, kIdlePollInterval);
  if (cfg.notification_queue == 0) cfg.notification_queue = kNotificationQueue;
  if (cfg.clock == nullptr) cfg.clock = &platform::system_clock();
  return cfg;
}

Result<std::shared_ptr<Conn>> start(const Context& ctx, Config cfg) {
  cfg = normalized(std::move(cfg));
  std::optional<Error> last;
  // Attempts don't overlap: start_once closes the connection of a failed handshake before it
  // returns the error.
  for (int attempt = 1; attempt <= kStartMaxAttempts; ++attempt) {
    auto conn = start_once(ctx, cfg);
    if (conn) return conn;
    last = conn.error();
    if (!retryable_start_error(*last)) break;
    logs::debugf("acp start attempt {} failed: {}", attempt, last->message());
  }
  return fail(*last);
}

// Expects a config that went through normalized(), since the clock is dereferenced here.
Result<std::shared_ptr<Conn>> start_once(const Context& ctx, const Config& cfg) {
  platform::ProcessOptions opts;
  opts.program = cfg.binary;
  opts.args = cfg.args;
  opts.dir = cfg.dir;
  std::vector<std::string> env = platform::environment_without_own_secrets();
  env.insert(env.end(), cfg.env.begin(), cfg.env.end());
  opts.env = std::move(env);
  opts.in = platform::Redirect::pipe();
  opts.out = platform::Redirect::pipe();
  opts.err = platform::Redirect::pipe();
  opts.wait_delay = std::nullopt;
  opts.clock = cfg.clock;
  auto proc = platform::Process::start(ctx, std::move(opts));
  if (!proc) {
    std::string args;
    for (const auto& a : cfg.args) {
      if (!args.empty()) args.push_back(' ');
      args.append(a);
    }
    return fail(Error::with_causes(fmt::format("{}: {} {}: {}", ErrSpawnFailed, cfg.binary, args, proc.error()),
                                   {ErrSpawnFailed}));
  }

  std::shared_ptr<Conn> conn(new Conn());
  conn->cfg_ = cfg;
  conn->clock_ = cfg.clock;
  conn->stats_ = std::make_shared<Stats>();
  conn->client_ = std::make_shared<Client>(conn->stats_, *cfg.clock);
  conn->client_->set_permission_policy(cfg.permission_policy);
  conn->client_->touch();
  conn->stderr_ = std::make_shared<StderrLines>();
  conn->prompts_ = std::make_shared<TaskCount>();
  auto in = proc->take_stdin();
  auto out = proc->take_stdout();
  auto err = proc->take_stderr();
  // The pipe ends are taken out above because proc is moved from here.
  conn->cmd_ = std::make_shared<platform::Process>(std::move(*proc));
  conn->stdin_ = std::make_shared<platform::PipeWriter>(std::move(*in));
  conn->stdin_mu_ = std::make_shared<std::mutex>();

  std::thread(capture_stderr, std::move(*err), conn->stderr_).detach();
  // Holds the process and the channel, not the connection, so a running agent doesn't keep a
  // dropped Conn alive. Closing done is what kill() and close() wait for.
  std::thread([cmd = conn->cmd_, done = conn->done_] {
    try {
      (void)cmd->wait();
    } catch (const std::exception& e) {
      logs::warnf("acp process waiter: {}", e.what());
    }
    done.close();
  }).detach();

  std::shared_ptr<FrameTap> c2a, a2c;
  if (cfg.frame_sink) {
    // Both directions share this mutex, so the sink is not entered by the reading and writing
    // sides at once.
    auto sink_mu = std::make_shared<std::mutex>();
    c2a = std::make_shared<FrameTap>(cfg.frame_sink, sink_mu, "c2a");
    a2c = std::make_shared<FrameTap>(cfg.frame_sink, sink_mu, "a2c");
  }
  // Two nested lifetimes: ending life stops reads and writes, while end_writes stops only the
  // writes. That lets close() free a blocked write while the agent's output is still being read.
  auto [life, end_life] = platform::with_cancel(Context::background());
  auto [write_life, end_writes] = platform::with_cancel(life);
  conn->end_writes_ = end_writes;
  auto reader = std::make_shared<platform::PipeReader>(std::move(*out));
  platform::ReadFn read = [reader, life, a2c](std::span<char> buf) -> Result<std::size_t> {
    auto n = reader->read(life, buf);
    if (n && *n > 0 && a2c) a2c->observe(std::string_view(buf.data(), *n));
    return n;
  };
  // The lock keeps each message whole and puts the recorded frames in the order they were written.
  // The open check comes after locking because close() shuts stdin under the same mutex. A failed
  // write is not recorded.
  Peer::WriteFn write = [stdin = conn->stdin_, mu = conn->stdin_mu_, write_life, c2a](std::string_view line) -> Status {
    std::lock_guard lk(*mu);
    if (!stdin->is_open()) return fail(ErrConnClosed);
    auto s = stdin->write(write_life, line);
    if (s && c2a) c2a->observe(line);
    return s;
  };
  // The connection owns the peer, and the peer owns these callbacks. A shared_ptr here would form
  // a cycle, and the destructor would not run. Once the connection is gone, notifications are
  // dropped and requests fail with ErrConnClosed.
  std::weak_ptr<Conn> weak = conn;
  Peer::NotificationFn on_notification = [weak](std::string_view method, json::RawJson params) -> Peer::Task {
    if (auto c = weak.lock()) return c->on_notification(method, params);
    return {};
  };
  Peer::RequestFn on_request = [weak](const Context& rctx, const std::string& method,
                                      const json::RawJson& params) -> Result<std::string> {
    auto c = weak.lock();
    if (!c) return fail(ErrConnClosed);
    return c->on_request(rctx, method, params);
  };
  conn->peer_ = Peer::start(std::move(read), std::move(write), std::move(on_notification), std::move(on_request),
                            Peer::Options{kMaxMessageLine, cfg.notification_queue}, life, end_life);

  auto [hctx, hcancel] = platform::with_timeout(ctx, *cfg.clock, cfg.startup_timeout);
  auto answer = conn->call(hctx, "initialize", kInitializeParams);
  if (!answer) {
    // Must be read before hcancel(), which puts an error in hctx itself and would make every
    // failed handshake look like a timeout.
    const std::optional<Error> timed_out = hctx.err();
    hcancel();
    (void)conn->close();
    // The suffix quotes the agent's last stderr lines, so those have to be in before it is built.
    conn->wait_stderr();
    if (timed_out) {
      return fail(Error::with_causes(fmt::format("{}: {}{}", ErrInitializeTimeout, *timed_out, conn->stderr_suffix()),
                                     {ErrInitializeTimeout, *timed_out}));
    }
    return fail(Error::with_causes(fmt::format("{}: {}{}", ErrInitializeFailed, answer.error(), conn->stderr_suffix()),
                                   {ErrInitializeFailed, answer.error()}));
  }
  hcancel();
  InitializeResponse init;
  if (auto s = json::decode_into(answer->text, init); !s) {
    (void)conn->close();
    conn->wait_stderr();
    return fail(Error::with_causes(fmt::format("{}: {}{}", ErrInitializeFailed, s.error(), conn->stderr_suffix()),
                                   {ErrInitializeFailed, s.error()}));
  }
  if (init.protocol_version != kProtocolVersion) {
    (void)conn->close();
    return fail(Error::with_causes(fmt::format("{}: protocol version {} is not supported (want {})", ErrInitializeFailed,
                                               init.protocol_version, kProtocolVersion),
                                   {ErrInitializeFailed}));
  }
  {
    std::lock_guard lk(conn->init_mu_);
    conn->init_ = std::move(init);
  }
  return conn;
}

// ---- Conn ----

Conn::~Conn() {
  // Dropped without Close: nothing waits here (this may run on one of the connection's threads).
  std::call_once(close_once_, [this] {
    // Shares close_once_ with close(), so this does nothing after a normal close.
    end_writes_();
    if (cmd_) (void)cmd_->signal(SIGKILL);
    if (peer_) peer_->close(Error::make("connection dropped"), false);
  });
}

InitializeResponse Conn::initialize_response() const {
  std::lock_guard lk(init_mu_);
  return init_;
}

pid_t Conn::pid() const {
  if (!cmd_) return 0;
  const pid_t p = cmd_->pid();
  return p > 0 ? p : 0;
}

std::vector<std::string> Conn::stderr_tail(int n) const { return stderr_ ? stderr_->tail(n) : std::vector<std::string>{}; }

// Starts with its own separator and is empty when there are no lines, so callers append it
// unconditionally: e2, e3 and e4 give ": e2 | e3 | e4".
std::string Conn::stderr_suffix() const {
  const auto lines = stderr_tail(static_cast<int>(kStderrSuffixLines));
  if (lines.empty()) return {};
  std::string out = ": ";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.append(" | ");
    out.append(lines[i]);
  }
  return out;
}

// Measured on the system clock, not the configured one, so the bound also runs out under a clock
// that is moved by hand.
void Conn::wait_stderr() const {
  // The process is gone by now, so its stderr ends at once; the bound only covers a descendant
  // that escaped the group and holds the pipe.
  if (stderr_) (void)wait_closed(stderr_->ended, platform::system_clock(), kDefaultKillWait);
}

// Sends a notification, which has no reply: success means it was passed on, not that the turn has
// ended.
Status Conn::cancel(const Context&, std::string_view session_id) {
  if (session_id.empty()) return fail("acp cancel: sessionId is required");
  std::string params;
  json::Writer w(params);
  w.begin_object();
  w.key("sessionId");
  w.string(session_id);
  w.end_object();
  if (auto s = w.finish(); !s) return fail(platform::wrap(s.error(), "acp session/cancel"));
  if (auto s = peer_->notify("session/cancel", params); !s) return fail(platform::wrap(s.error(), "acp session/cancel"));
  return {};
}

// Returns after kill_wait even if the exit was not seen, and leaves stdin and the peer to close().
void Conn::kill() {
  if (!cmd_) return;
  (void)cmd_->signal(SIGKILL);
  (void)wait_closed(done_, *clock_, cfg_.kill_wait);
}

Status Conn::close() {
  std::call_once(close_once_, [this] {
    // A write blocked on a full pipe gives way, then the agent sees the end of its input.
    end_writes_();
    if (stdin_mu_) {
      // A blocked writer holds this mutex, so end_writes_ has to come first; otherwise this would
      // wait until the agent drained its input.
      std::lock_guard lk(*stdin_mu_);
      stdin_->close();
    }
    if (cmd_) {
      cmd_->stop(cfg_.shutdown_grace);  // SIGTERM to the group, SIGKILL after the grace
      (void)done_.recv(Context::background());
    }
    // Fails the calls still open. Waiting for the prompts before this could hang, with nothing
    // left to answer them.
    if (peer_) peer_->close(Error::make("closed"));
    if (prompts_) prompts_->wait();  // their calls failed with the close
    wait_stderr();
  });
  return {};
}

Result<json::RawJson> Conn::call(const Context& ctx, std::string_view method, std::string_view params) {
  return peer_->call(ctx, method, params);
}

std::function<void()> Conn::on_notification(std::string_view method, const json::RawJson& params) {
  if (method != "session/update") return {};
  auto n = std::make_shared<SessionNotification>();
  if (auto s = json::decode_into(params.text, *n); !s) {
    logs::warnf("acp: unreadable session/update: {}", s.error().message());
    return {};
  }
  // Decoding is done by now; applying the update is left to whoever runs the task. The task shares
  // ownership of the client, so it can still run after the connection is gone.
  return [client = client_, n = std::move(n)] { client->session_update(*n); };
}

Result<std::string> Conn::on_request(const Context& ctx, const std::string& method, const json::RawJson& params) {
  // Parameters that can't be decoded are answered with an error object, and the client is not
  // asked.
  auto invalid = [](const Error& e) {
    return fail(rpc_error(RpcError{jsonrpc::kInvalidParams, fmt::format("Invalid params: {}", e), {}}));
  };
  if (method == "session/request_permission") {
    RequestPermissionRequest req;
    if (auto s = json::decode_into(params.text, req); !s) return invalid(s.error());
    auto answer = client_->request_permission(ctx, req);
    if (!answer) return fail(answer.error());
    return json::encode(*answer);
  }
  if (method == "elicitation/create") {
    CreateElicitationRequest req;
    if (auto s = json::decode_into(params.text, req); !s) return invalid(s.error());
    auto answer = client_->create_elicitation(ctx, req);
    if (!answer) return fail(answer.error());
    return json::encode(*answer);
  }
  return fail(Client::method_not_found(method));
}

}  // namespace malvoss::agent::runtime::acp
