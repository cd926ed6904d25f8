/*
 * Launches worker programs as local child processes and keeps a table of them by key. A start
 * works out the endpoint, refuses one that another live key holds, stops an older process under
 * the same key, then launches the child and hands it to a detached monitor thread. That thread
 * waits for the exit, fires the instance's exited signal and takes the entry out of the table.
 * Code that stops a process waits on that signal instead of reaping the child itself. The table,
 * the options and the count of monitors sit in one State that the scheduler and its monitors own
 * together.
 */
#include "worker/scheduler/process_scheduler.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "core/logs/logs.hpp"
#include "platform/async/sync.hpp"
#include "platform/fs/paths.hpp"
#include "platform/http/http_client.hpp"
#include "platform/process/process.hpp"
#include "platform/text/text.hpp"

namespace malvoss::worker::scheduler {

namespace logs = core::logs;
namespace http = platform::http;
using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;

namespace {

constexpr std::string_view kListenAddrKey = "MALVOSS_WORKER_LISTEN_ADDR";
constexpr std::string_view kDefaultBinary = "./bundles/malvoss";

// A missing key and a blank value both come back empty, so the caller moves on to its next source.
std::string env_value(const std::map<std::string, std::string>& env, std::string_view key) {
  auto it = env.find(std::string(key));
  if (it == env.end()) return {};
  return std::string(platform::trim_space(it->second));
}

// The key, start time and endpoint are filled in before the instance is shared and do not change
// afterwards, which is why they are read without mu.
struct Instance {
  std::string key;
  platform::TimePoint started_at;
  std::string endpoint;
  // Set once before the monitor starts, never replaced; its own calls are thread-safe.
  std::optional<platform::Process> process;
  platform::Signal exited;  // fired by the monitor once the process ended

  mutable std::shared_mutex mu;  // guards what follows
  std::string status;
  platform::TimePoint last_seen;
  int pid = 0;

  // Takes mu itself, so a caller must not hold it. The key fills both the id and the worker id.
  WorkerInstance report() const {
    std::shared_lock lk(mu);
    return WorkerInstance{key, key, status, pid, started_at, endpoint};
  }
};

}  // namespace

struct ProcessScheduler::State {
  config::SchedulerConfig cfg;
  ProcessSchedulerOptions o;
  platform::Clock& clock;
  http::Client client;

  std::shared_mutex mu;  // the table; taken before any instance's lock
  std::map<std::string, std::shared_ptr<Instance>, std::less<>> instances;

  // Guards the count below, apart from the table lock, so a monitor can sign off while the table
  // is in use.
  std::mutex mon_mu;
  std::condition_variable mon_cv;
  int monitors = 0;

  // The clock and the client are built from o, not from opts, which has been moved from by then.
  // Members initialise in declaration order, so o has to stay declared ahead of them.
  State(config::SchedulerConfig c, ProcessSchedulerOptions opts)
      : cfg(std::move(c)),
        o(std::move(opts)),
        clock(o.clock ? *o.clock : platform::system_clock()),
        client(http::ClientOptions{.timeout = o.health_timeout}) {}
};

namespace {

using State = ProcessScheduler::State;

// Interrupt, the grace, then SIGKILL to the group. Waits until the process has ended.
Status stop_process(const Context& ctx, State& st, Instance& inst) {
  // Nothing to signal: a process that never started or has already ended counts as stopped.
  if (!inst.process || inst.exited.fired()) return {};
  int pid = 0;
  {
    std::shared_lock lk(inst.mu);
    pid = inst.pid;
  }
  // SIGINT is the interrupt a worker shuts down on (drain, then exit).
  if (auto s = inst.process->signal(SIGINT); !s) logs::warnf("Failed to send interrupt to PID {}: {}", pid, s.error());
  // The grace runs on the scheduler's clock, so a manual clock can drive it. A failed interrupt
  // was only logged; the wait and the kill below still follow.
  auto [grace_ctx, cancel] = platform::with_timeout(ctx, st.clock, st.o.stop_grace);
  const bool ended = inst.exited.wait(grace_ctx).has_value();
  cancel();
  if (!ended) {
    logs::warnf("Process {} did not exit gracefully, force killing", pid);
    // The process may end between the grace running out and this signal, so ErrProcessDone is no
    // failure. The wait after it uses the background context: a cancelled caller must not return
    // before the exit is seen.
    if (auto k = inst.process->signal(SIGKILL); !k && !k.error().is(platform::ErrProcessDone)) {
      return platform::fail(platform::wrap(k.error(), "failed to stop process group"));
    }
    (void)inst.exited.wait(Context::background());
  }
  logs::infof("Worker process group for {} stopped", inst.key);
  return {};
}

// Runs on the monitor thread. The order is fixed: record the status, fire exited, call the hook,
// then remove the entry.
void monitor_process(const std::shared_ptr<State>& st, const std::shared_ptr<Instance>& inst) {
  try {
    auto s = inst->process->wait();
    {
      std::unique_lock lk(inst->mu);
      if (!s) {
        logs::errorf("Worker process {} exited with error: {}", inst->key, s.error());
        inst->status = kStatusError;
      } else {
        logs::infof("Worker process {} exited normally", inst->key);
        inst->status = kStatusStopped;
      }
    }
    // Fired before the table lock is requested, because start and stop wait for this signal while
    // holding that lock. The other order would deadlock. The status is already written, so a stop
    // that wakes up here can overwrite it.
    inst->exited.fire();
    if (st->o.on_exited) st->o.on_exited(inst->key);
    std::unique_lock lk(st->mu);
    // A later start under the same key put its own instance there: leave that one.
    if (auto it = st->instances.find(inst->key); it != st->instances.end() && it->second == inst) {
      st->instances.erase(it);
    }
  } catch (const std::exception& e) {
    // Without this, a stop_process waiting on the background context would hang after an exception
    // from wait().
    inst->exited.fire();
    logs::errorf("Worker process monitor {}: {}", inst->key, e.what());
  }
}

Status start_process(const std::shared_ptr<State>& st, const std::shared_ptr<Instance>& inst,
                     const WorkerSpec& spec) {
  const auto& cfg = st->cfg;
  std::string binary = cfg.worker_binary.empty() ? std::string(kDefaultBinary) : cfg.worker_binary;
  struct stat sb {};
  // Only a missing file is turned away here; other stat errors are left for the launch itself to
  // report.
  if (::stat(binary.c_str(), &sb) != 0 && errno == ENOENT) {
    return platform::fail(fmt::format("worker binary not found: {}", binary));
  }
  // The child changes into its working directory before it runs the program, so a relative
  // program path would be looked up from there.
  std::string program = binary;
  if (auto abs = platform::filepath::abs(binary)) program = std::move(*abs);

  // Order matters: the inherited environment, then the configuration, then the token and parent
  // PID, so that the later value of a name prevails. The token goes in here and not into the
  // arguments, where a process listing would show it.
  std::vector<std::string> env = platform::environment();
  for (const auto& [k, v] : cfg.env) env.push_back(k + "=" + v);
  if (!spec.bootstrap_token.empty()) env.push_back("MALVOSS_WORKER_BOOTSTRAP_TOKEN=" + spec.bootstrap_token);
  env.push_back(fmt::format("MALVOSS_PARENT_PID={}", ::getpid()));

  std::vector<std::string> args{"worker"};
  if (!platform::trim_space(cfg.worker_config).empty()) {
    args.insert(args.end(), {"--config", cfg.worker_config});
  }
  // An id of zero means unset, and its flag is left out.
  if (spec.org_id != 0) args.insert(args.end(), {"--org-id", std::to_string(spec.org_id)});
  if (spec.worker_id != 0) args.insert(args.end(), {"--worker-id", std::to_string(spec.worker_id)});
  std::string server_addr(platform::trim_space(spec.server_addr));
  if (server_addr.empty()) server_addr = std::string(platform::trim_space(cfg.server_addr));
  if (!server_addr.empty()) args.insert(args.end(), {"--server-addr", server_addr});
  std::string listen = inst->endpoint;
  if (listen.starts_with("http://")) listen.erase(0, 7);
  args.insert(args.end(), {"--listen-addr", listen});

  platform::ProcessOptions opts;
  opts.program = program;
  opts.args = std::move(args);
  opts.env = std::move(env);
  opts.dir = cfg.working_dir.empty() ? platform::filepath::dir(program) : cfg.working_dir;
  opts.out = platform::Redirect::inherit();
  opts.err = platform::Redirect::inherit();
  // The worker's agent programs run in groups of their own; a forced stop reaches them too.
  opts.kill_descendants = true;
  // The worker outlives the call that started it.
  auto proc = platform::Process::start(Context::background(), std::move(opts));
  if (!proc) return platform::fail(platform::wrap(proc.error(), "failed to start command"));
  const int pid = static_cast<int>(proc->pid());
  // Done without a lock: the instance is not in the table yet and its monitor has not started.
  inst->process.emplace(std::move(*proc));
  {
    std::unique_lock lk(inst->mu);
    inst->pid = pid;
    inst->status = kStatusRunning;
    inst->last_seen = st->clock.now();
  }
  logs::infof("Worker process for assistant {} started with PID {}", inst->key, pid);
  {
    // Counted before the thread exists; otherwise the destructor could see zero while a monitor
    // was still on its way.
    std::lock_guard lk(st->mon_mu);
    ++st->monitors;
  }
  // The captured pointers keep the state and the instance alive for the detached thread. The count
  // drops only after monitor_process returns, so waiting for zero also waits for the on_exited
  // hook.
  std::thread([st, inst] {
    monitor_process(st, inst);
    std::lock_guard lk(st->mon_mu);
    --st->monitors;
    st->mon_cv.notify_all();
  }).detach();
  return {};
}

}  // namespace

Result<std::string> process_worker_endpoint(const WorkerSpec& spec, const config::SchedulerConfig& cfg) {
  std::string addr = env_value(spec.env, kListenAddrKey);
  if (addr.empty()) addr = env_value(cfg.env, kListenAddrKey);
  if (addr.empty()) {
    const std::uint64_t worker = spec.worker_id == 0 ? 1 : spec.worker_id;
    // 128 bits keep a huge org from wrapping into a plausible port. In 64-bit arithmetic org
    // 184467440737095517 times 100 would wrap to 84 and, with worker 1, give port 18165.
    const unsigned __int128 port =
        static_cast<unsigned __int128>(18080) + static_cast<unsigned __int128>(spec.org_id) * 100 + worker;
    if (port > 65535) {
      return platform::fail(fmt::format("worker port {} out of range for org {} worker {}",
                                        fmt::to_string(port), spec.org_id, spec.worker_id));
    }
    addr = fmt::format("127.0.0.1:{}", static_cast<unsigned>(port));
  }
  if (addr.starts_with("http://") || addr.starts_with("https://")) return std::string(platform::trim_right(addr, "/"));
  if (addr.starts_with(":")) addr = "127.0.0.1" + addr;
  return "http://" + std::string(platform::trim_right(addr, "/"));
}

ProcessScheduler::ProcessScheduler(std::optional<config::SchedulerConfig> cfg, ProcessSchedulerOptions options)
    : st_(std::make_shared<State>(cfg.value_or(config::SchedulerConfig{}), std::move(options))) {}

ProcessScheduler::~ProcessScheduler() {
  // Copied out so that the table lock is free again before the wait below; the monitors need it to
  // remove their entries and finish.
  std::vector<std::shared_ptr<Instance>> live;
  {
    std::shared_lock lk(st_->mu);
    for (const auto& [k, inst] : st_->instances) live.push_back(inst);
  }
  for (const auto& inst : live) {
    if (inst->process) (void)inst->process->signal(SIGKILL);
  }
  std::unique_lock lk(st_->mon_mu);
  st_->mon_cv.wait(lk, [&] { return st_->monitors == 0; });
}

Result<WorkerInstance> ProcessScheduler::start(const Context& ctx, const WorkerSpec& spec) {
  if (!spec.env_type.empty() && spec.env_type != kWorkerEnvProcess) {
    return platform::fail(
        fmt::format("unsupported env type: {}, ProcessScheduler only supports process runtime", spec.env_type));
  }
  // Held to the end, through a possible stop and the launch, so that the endpoint check, the
  // replacement and the insert act as one step against other calls.
  std::unique_lock lk(st_->mu);
  const auto now = st_->clock.now();
  std::string key = spec.id.empty()
                        ? fmt::format("worker_{}", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                       now.time_since_epoch())
                                                       .count())
                        : spec.id;
  // Worked out before an older process is touched, so a refused endpoint leaves that one running.
  auto endpoint = process_worker_endpoint(spec, st_->cfg);
  if (!endpoint) return platform::fail(endpoint.error());
  for (const auto& [other_key, other] : st_->instances) {
    // The same key is passed over because its process is about to be replaced. An exited one may
    // still be listed until its monitor removes it, but it no longer holds the endpoint.
    if (other_key != key && other->endpoint == *endpoint && !other->exited.fired()) {
      return platform::fail(fmt::format("worker endpoint {} already used by {}", *endpoint, other_key));
    }
  }
  if (auto it = st_->instances.find(key); it != st_->instances.end()) {
    logs::infof("Worker process for assistant {} is already running; stopping it before starting again", key);
    if (auto s = stop_process(ctx, *st_, *it->second); !s) {
      return platform::fail(platform::wrap(s.error(), "failed to stop process"));
    }
    {
      std::unique_lock ilk(it->second->mu);
      it->second->status = kStatusStopped;
    }
    // The old entry goes before the launch, so if the launch fails the key is left with no
    // instance.
    st_->instances.erase(it);
  }

  auto inst = std::make_shared<Instance>();
  inst->key = key;
  inst->started_at = now;
  inst->endpoint = *endpoint;
  inst->status = kStatusInitializing;
  inst->last_seen = now;
  if (auto s = start_process(st_, inst, spec); !s) {
    return platform::fail(platform::wrap(s.error(), "failed to start process"));
  }
  // A child that dies at once cannot be missed: its monitor needs the table lock held here, so it
  // finds this entry first and then erases it.
  st_->instances[key] = inst;
  return inst->report();
}

Status ProcessScheduler::stop(const Context& ctx, std::string_view key) {
  // Held while waiting for the exit, so the monitor cannot erase the entry and the iterator stays
  // valid for the erase below.
  std::unique_lock lk(st_->mu);
  auto it = st_->instances.find(key);
  if (it == st_->instances.end()) return platform::fail(worker_not_found(key));
  auto inst = it->second;
  if (auto s = stop_process(ctx, *st_, *inst); !s) return platform::fail(platform::wrap(s.error(), "failed to stop process"));
  {
    std::unique_lock ilk(inst->mu);
    // Replaces the error status the monitor may have set when the signal ended the process.
    inst->status = kStatusStopped;
  }
  st_->instances.erase(it);
  return {};
}

Status ProcessScheduler::health(const Context& ctx, std::string_view key) {
  std::shared_ptr<Instance> inst;
  {
    std::shared_lock lk(st_->mu);
    auto it = st_->instances.find(key);
    if (it == st_->instances.end()) return platform::fail(worker_not_found(key));
    // The shared pointer keeps the instance alive once the table lock is dropped, so a slow probe
    // does not hold up starts and stops.
    inst = it->second;
  }
  const std::string endpoint(platform::trim_space(inst->endpoint));
  if (endpoint.empty()) return platform::fail("worker endpoint is not configured");
  // Covers the gap between the end of the process and the removal of its entry; after that the
  // lookup above reports not found.
  if (!inst->process || inst->process->exited()) return platform::fail("process exited");

  http::Request req;
  req.method = "GET";
  req.url = endpoint + "/health";
  auto resp = st_->client.send(ctx, req);
  if (!resp) return platform::fail(platform::wrap(resp.error(), "worker health request failed"));
  if (resp->status < 200 || resp->status > 299) {
    return platform::fail(fmt::format("worker health status {}", resp->status));
  }
  std::unique_lock ilk(inst->mu);
  inst->last_seen = st_->clock.now();
  inst->status = kStatusRunning;
  return {};
}

Result<std::vector<WorkerInstance>> ProcessScheduler::list(const Context&) {
  std::shared_lock lk(st_->mu);
  std::vector<WorkerInstance> out;
  out.reserve(st_->instances.size());
  for (const auto& [k, inst] : st_->instances) out.push_back(inst->report());
  return out;
}

// Stops the workers one after another, each with its own grace, and leaves the erasing to their
// monitors. Entries can therefore still be listed for a moment after it returns.
Status ProcessScheduler::shutdown(const Context& ctx) {
  std::vector<std::string> keys;
  {
    std::shared_lock lk(st_->mu);
    for (const auto& [k, inst] : st_->instances) keys.push_back(k);
  }
  if (keys.empty()) return {};
  logs::infof("Shutting down {} worker process(es)", keys.size());
  std::vector<std::string> errors;
  for (const auto& key : keys) {
    std::shared_ptr<Instance> inst;
    {
      std::shared_lock lk(st_->mu);
      // Looked up again because the monitor may have removed the entry since the keys were copied.
      auto it = st_->instances.find(key);
      if (it == st_->instances.end()) continue;
      inst = it->second;
    }
    // A failure is collected, not returned, so the remaining workers are still stopped.
    if (auto s = stop_process(ctx, *st_, *inst); !s) errors.push_back(fmt::format("stop {}: {}", key, s.error()));
  }
  if (errors.empty()) return {};
  return platform::fail(fmt::format("shutdown errors: [{}]", fmt::join(errors, " ")));
}

}  // namespace malvoss::worker::scheduler
