/*
 * Runs workers as containers through the `docker` tool and keeps a table of those it started.
 * start() frees the container name, creates and starts the container, reads its PID, enters it in
 * the table and launches a detached monitor thread; stop() ends the monitor and removes both
 * container and entry. The monitor polls the container and drops the entry once it is not running
 * or cannot be inspected. The table lock comes before an instance's lock, and the monitor count
 * lets the destructor wait for the threads.
 */
#include "worker/scheduler/docker_scheduler.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "core/logs/logs.hpp"
#include "platform/async/select.hpp"
#include "platform/process/process.hpp"
#include "platform/text/strconv.hpp"
#include "platform/text/text.hpp"

namespace malvoss::worker::scheduler {

namespace logs = core::logs;
using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;

namespace {

constexpr std::string_view kTokenKey = "MALVOSS_WORKER_BOOTSTRAP_TOKEN";

struct DockerRun {
  std::string out;  // trimmed when the tool succeeded
  std::string err;
  Status status;
};

// One started container, shared by the table, its monitor thread and calls in progress, so it can
// outlive its table entry. The fields above the mutex are set in start() before the instance is
// shared and stay unchanged, which is why they are read without a lock.
struct Instance {
  std::string key;
  platform::TimePoint started_at;
  std::string image;
  Context monitor_ctx = Context::background();
  platform::CancelFunc end_monitor;

  mutable std::shared_mutex mu;  // guards what follows
  std::string container_id;
  std::string status;
  int pid = 0;
  platform::TimePoint last_seen;

  // Takes mu itself, so the caller must not already hold it.
  WorkerInstance report() const {
    std::shared_lock lk(mu);
    return WorkerInstance{key, key, status, pid, started_at, ""};
  }
};

}  // namespace

struct DockerCLIScheduler::State {
  config::SchedulerConfig cfg;
  DockerSchedulerOptions o;
  // Refers to the caller's clock when one is given, so that clock must outlive the scheduler and
  // its monitors.
  platform::Clock& clock;

  std::shared_mutex mu;  // the table; taken before any instance's lock
  std::map<std::string, std::shared_ptr<Instance>, std::less<>> instances;

  std::mutex mon_mu;
  std::condition_variable mon_cv;
  // Monitor threads that have not finished yet; guarded by mon_mu.
  int monitors = 0;

  State(config::SchedulerConfig c, DockerSchedulerOptions opts)
      : cfg(std::move(c)), o(std::move(opts)), clock(o.clock ? *o.clock : platform::system_clock()) {}
};

namespace {

using State = DockerCLIScheduler::State;

// One `docker` invocation, bounded; `token` (when given) goes only into its environment.
DockerRun exec_docker(const Context& ctx, platform::Duration bound, std::vector<std::string> args,
                      const std::string& token = {}) {
  DockerRun r;
  // Derived from the caller's context, so the run ends at the caller's cancellation or at the
  // bound, whichever comes first.
  auto [run_ctx, cancel] = platform::with_timeout(ctx, bound);
  platform::ProcessOptions opts;
  opts.program = "docker";
  opts.args = std::move(args);
  if (!token.empty()) {
    // The token is added to a copy of this process's environment, so the tool still gets the other
    // variables.
    auto env = platform::environment();
    env.push_back(std::string(kTokenKey) + "=" + token);
    opts.env = std::move(env);
  }
  // The capture callbacks share ownership of the buffers, so these exist for as long as a callback
  // does.
  auto out = std::make_shared<std::string>();
  auto err = std::make_shared<std::string>();
  opts.out = platform::Redirect::capture([out](std::string_view c) { out->append(c); });
  opts.err = platform::Redirect::capture([err](std::string_view c) { err->append(c); });
  auto proc = platform::Process::start(run_ctx, std::move(opts));
  if (!proc) {
    r.status = platform::fail(proc.error());
  } else {
    r.status = proc->wait();
    // An exit that looks successful still counts as a failure if the context ended in the
    // meantime, because the output may be incomplete.
    if (r.status && run_ctx.err()) r.status = platform::fail(*run_ctx.err());
  }
  cancel();
  r.out = r.status ? std::string(platform::trim_space(*out)) : *out;
  r.err = std::string(platform::trim_space(*err));
  return r;
}

Result<std::string> container_status(const Context& ctx, const State& st, const std::string& container_id) {
  auto r = exec_docker(ctx, st.o.command_timeout,
                       {"inspect", "--format", "{{.State.Status}}", container_id});
  if (!r.status) {
    return platform::fail(Error::with_causes(fmt::format("{} (stderr: {})", r.status.error().message(), r.err),
                                             {r.status.error()}));
  }
  // Lower case lets callers compare with "running" directly; "Exited\n" becomes "exited".
  return platform::to_lower(platform::trim_space(r.out));
}

// Stop and remove; failures are only logged.
void stop_container(const Context& ctx, const State& st, Instance& inst) {
  std::string id;
  {
    // Only the id is read under the lock; the docker calls below can take up to command_timeout
    // each and would otherwise block report().
    std::shared_lock lk(inst.mu);
    id = inst.container_id;
  }
  if (id.empty()) return;
  if (auto r = exec_docker(ctx, st.o.command_timeout, {"stop", id}); !r.status) {
    logs::warnf("Failed to stop container {}: {} (stderr: {})", id, r.status.error(), r.err);
  }
  // Tried even when "stop" failed, since the container may have exited already and still need
  // removing.
  if (auto r = exec_docker(ctx, st.o.command_timeout, {"rm", id}); !r.status) {
    logs::warnf("Failed to remove container {}: {} (stderr: {})", id, r.status.error(), r.err);
  }
  logs::infof("Container {} stopped and removed", id);
}

// Compares the instance as well as the key. If key "k" was restarted, the table holds a new
// instance, and a late monitor of the old one must not erase it.
void remove_if_current(State& st, const std::shared_ptr<Instance>& inst) {
  std::unique_lock lk(st.mu);
  if (auto it = st.instances.find(inst->key); it != st.instances.end() && it->second == inst) st.instances.erase(it);
}

void monitor_container(const std::shared_ptr<State>& st, const std::shared_ptr<Instance>& inst) {
  for (;;) {
    if (!platform::sleep_for(inst->monitor_ctx, st->clock, st->o.monitor_interval)) return;
    std::string id;
    {
      std::shared_lock lk(inst->mu);
      id = inst->container_id;
    }
    // Runs on the background context, so ending the monitor does not interrupt an inspect under
    // way; command_timeout still bounds it, and the destructor may have to wait that long.
    auto state = container_status(Context::background(), *st, id);
    // stop() cancels first and removes the container afterwards, so an error or "exited" read in
    // that window is expected and must not be reported as a failure.
    if (inst->monitor_ctx.err()) return;  // stopped meanwhile
    if (!state) {
      logs::errorf("Failed to get status for container {}: {}", id, state.error());
      remove_if_current(*st, inst);
      return;
    }
    if (*state != "running") {
      logs::infof("Container {} is no longer running (status: {})", id, *state);
      {
        // The inner scope releases the instance lock before remove_if_current() takes the table
        // lock; holding both here would reverse the lock order and could deadlock with list().
        std::unique_lock lk(inst->mu);
        inst->status = *state;
      }
      remove_if_current(*st, inst);
      return;
    }
    std::unique_lock lk(inst->mu);
    inst->last_seen = st->clock.now();
  }
}

Status create_and_start(const Context& ctx, const State& st, Instance& inst, const WorkerSpec& spec, const std::string& name) {
  const auto env = docker_worker_env(spec, st.cfg);
  std::vector<std::string> args{"create", "--name", name, "-v",
                                st.cfg.working_dir + "/workspace/" + inst.key + ":/workspace", "-w",
                                spec.working_dir.empty() ? std::string("/workspace") : spec.working_dir};
  std::string token;
  for (const auto& [k, v] : env) {
    args.push_back("-e");
    if (k == kTokenKey) {
      // The value travels in the invocation's environment: argv is readable by every local user.
      token = v;
      // With `-e NAME` and no value, docker copies the variable from its own environment, which
      // exec_docker() fills with the token.
      args.push_back(k);
    } else {
      args.push_back(k + "=" + v);
    }
  }
  // The image has to follow all options: docker takes whatever comes after it as the command and
  // arguments for the container.
  args.push_back(spec.image);
  args.insert(args.end(), spec.command.begin(), spec.command.end());
  args.insert(args.end(), spec.args.begin(), spec.args.end());

  auto created = exec_docker(ctx, st.o.create_timeout, std::move(args), token);
  if (!created.status) {
    return platform::fail(Error::with_causes(
        fmt::format("docker create failed: {} (stderr: {})", created.status.error().message(), created.err),
        {created.status.error()}));
  }
  if (created.out.empty()) return platform::fail("no container ID returned from docker create");
  const std::string id = created.out;
  {
    std::unique_lock lk(inst.mu);
    inst.container_id = id;
    inst.status = kStatusCreated;
  }
  logs::infof("Container created: {}", id);
  auto started = exec_docker(ctx, st.o.command_timeout, {"start", id});
  if (!started.status) {
    return platform::fail(Error::with_causes(
        fmt::format("docker start failed: {} (stderr: {})", started.status.error().message(), started.err),
        {started.status.error()}));
  }
  logs::infof("Container started: {}", id);
  return {};
}

// Also moves the status on to running. On failure the instance keeps pid 0 and the created status,
// and start() only logs a warning; a later successful health() sets the status to running.
Status read_pid(const Context& ctx, const State& st, Instance& inst) {
  std::string id;
  {
    std::shared_lock lk(inst.mu);
    id = inst.container_id;
  }
  auto r = exec_docker(ctx, st.o.command_timeout, {"inspect", "--format", "{{.State.Pid}}", id});
  if (!r.status) return platform::fail(platform::wrap(r.status.error(), "failed to inspect container PID"));
  auto pid = platform::parse_int(r.out, 10);
  if (!pid) return platform::fail(platform::wrap(pid.error(), "failed to parse PID"));
  std::unique_lock lk(inst.mu);
  inst.pid = static_cast<int>(*pid);
  inst.status = kStatusRunning;
  inst.last_seen = st.clock.now();
  return {};
}

}  // namespace

std::map<std::string, std::string> docker_worker_env(const WorkerSpec& spec, const config::SchedulerConfig& cfg) {
  std::map<std::string, std::string> env = cfg.env;
  for (const auto& [k, v] : spec.env) env[k] = v;
  // A blank address counts as absent: " api:8080 " becomes "api:8080", and when both sources are
  // blank a value already in the map stays.
  std::string server_addr(platform::trim_space(spec.server_addr));
  if (server_addr.empty()) server_addr = std::string(platform::trim_space(cfg.server_addr));
  if (!server_addr.empty()) env["MALVOSS_SERVER_ADDR"] = server_addr;
  if (!spec.bootstrap_token.empty()) env[std::string(kTokenKey)] = spec.bootstrap_token;
  // An org id of 0 leaves the map's entry alone, whereas the worker id is always overwritten:
  // worker_id 0 with id "wrk9" gives "wrk9".
  if (spec.org_id != 0) env["MALVOSS_ORG_ID"] = std::to_string(spec.org_id);
  env["MALVOSS_WORKER_ID"] = spec.worker_id != 0 ? std::to_string(spec.worker_id) : spec.id;
  return env;
}

DockerCLIScheduler::DockerCLIScheduler(std::optional<config::SchedulerConfig> cfg, DockerSchedulerOptions options)
    : st_(std::make_shared<State>(cfg.value_or(config::SchedulerConfig{}), std::move(options))) {}

DockerCLIScheduler::~DockerCLIScheduler() {
  {
    std::shared_lock lk(st_->mu);
    for (const auto& [k, inst] : st_->instances) inst->end_monitor();
  }
  // The table lock is released by now, because a finishing monitor may need it in
  // remove_if_current() before it can lower the count.
  std::unique_lock lk(st_->mon_mu);
  st_->mon_cv.wait(lk, [&] { return st_->monitors == 0; });
}

Result<WorkerInstance> DockerCLIScheduler::start(const Context& ctx, const WorkerSpec& spec) {
  if (!spec.env_type.empty() && spec.env_type != kWorkerEnvDocker) {
    return platform::fail(
        fmt::format("unsupported env type: {}, DockerCLIScheduler only supports docker runtime", spec.env_type));
  }
  // Held until start() returns, docker calls included, so two starts of one key cannot interleave.
  // Other calls that need the table wait meanwhile, possibly as long as an image pull.
  std::unique_lock lk(st_->mu);
  const auto now = st_->clock.now();
  const std::string key =
      spec.id.empty()
          ? fmt::format("worker_{}",
                        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count())
          : spec.id;
  const std::string name = std::string(kContainerNamePrefix) + key;

  if (auto it = st_->instances.find(key); it != st_->instances.end()) {
    logs::infof("Worker {} is already running; stopping it before starting again", key);
    auto old = it->second;
    // Cancelled before the container is stopped, so the old monitor takes the exit as intended.
    old->end_monitor();
    stop_container(ctx, *st_, *old);
    {
      std::unique_lock ilk(old->mu);
      old->status = kStatusStopped;
    }
    st_->instances.erase(it);
  }
  // A container of this name left by an earlier run (one that exited by itself, or failed to
  // start) would make "create" fail on the name.
  if (auto rm = exec_docker(ctx, st_->o.command_timeout, {"rm", "-f", name});
      !rm.status && rm.err.find("No such container") == std::string::npos) {
    return platform::fail(Error::with_causes(
        fmt::format("failed to create container: remove leftover container {}: {} (stderr: {})", name,
                    rm.status.error().message(), rm.err),
        {rm.status.error()}));
  }

  auto inst = std::make_shared<Instance>();
  inst->key = key;
  inst->started_at = now;
  inst->last_seen = now;
  inst->image = spec.image;
  inst->status = kStatusInitializing;
  // Not derived from ctx: the monitor has to go on after the call that started the worker has
  // ended.
  auto [mctx, cancel] = platform::with_cancel(Context::background());
  inst->monitor_ctx = mctx;
  inst->end_monitor = cancel;

  // The instance is not in the table yet, so a failed start leaves no entry behind.
  if (auto s = create_and_start(ctx, *st_, *inst, spec, name); !s) {
    return platform::fail(platform::wrap(s.error(), "failed to create container"));
  }
  if (auto s = read_pid(ctx, *st_, *inst); !s) {
    std::shared_lock ilk(inst->mu);
    logs::warnf("Failed to inspect container {}: {}", inst->container_id, s.error());
  }
  st_->instances[key] = inst;
  {
    std::shared_lock ilk(inst->mu);
    logs::infof("Docker container {} for worker {} started", inst->container_id, key);
  }
  {
    // Counted before the thread exists; if the thread counted itself, a destructor called right
    // after start() could see zero and not wait.
    std::lock_guard mlk(st_->mon_mu);
    ++st_->monitors;
  }
  // The thread holds its own reference to the state, so the mutex and condition variable still
  // exist while it signals and unlocks, even if the destructor has just finished waiting. Standard
  // exceptions are caught because one leaving a thread would terminate the process, and the count
  // must still drop.
  std::thread([st = st_, inst] {
    try {
      monitor_container(st, inst);
    } catch (const std::exception& e) {
      logs::errorf("Container monitor {}: {}", inst->key, e.what());
    }
    std::lock_guard mlk(st->mon_mu);
    --st->monitors;
    st->mon_cv.notify_all();
  }).detach();
  return inst->report();
}

Status DockerCLIScheduler::stop(const Context& ctx, std::string_view key) {
  std::unique_lock lk(st_->mu);
  auto it = st_->instances.find(key);
  if (it == st_->instances.end()) return platform::fail(worker_not_found(key));
  // This copy keeps the instance alive after the entry is erased. Docker failures are only logged,
  // so a known key ends in success.
  auto inst = it->second;
  inst->end_monitor();
  stop_container(ctx, *st_, *inst);
  {
    std::unique_lock ilk(inst->mu);
    inst->status = kStatusStopped;
  }
  st_->instances.erase(it);
  logs::infof("Worker {} stopped", key);
  return {};
}

// Holds no lock during the inspect, so a slow tool does not block the table. A container found not
// running is reported, but its entry is left for the monitor to remove.
Status DockerCLIScheduler::health(const Context& ctx, std::string_view key) {
  std::shared_ptr<Instance> inst;
  {
    std::shared_lock lk(st_->mu);
    auto it = st_->instances.find(key);
    if (it == st_->instances.end()) return platform::fail(worker_not_found(key));
    inst = it->second;
  }
  std::string id;
  {
    std::shared_lock ilk(inst->mu);
    id = inst->container_id;
  }
  auto state = container_status(ctx, *st_, id);
  if (!state) return platform::fail(platform::wrap(state.error(), "container health check failed"));
  if (*state != "running") return platform::fail(fmt::format("container is not running (status: {})", *state));
  std::unique_lock ilk(inst->mu);
  inst->last_seen = st_->clock.now();
  inst->status = kStatusRunning;
  return {};
}

Result<std::vector<WorkerInstance>> DockerCLIScheduler::list(const Context&) {
  std::shared_lock lk(st_->mu);
  std::vector<WorkerInstance> out;
  out.reserve(st_->instances.size());
  for (const auto& [k, inst] : st_->instances) out.push_back(inst->report());
  return out;
}

Status DockerCLIScheduler::shutdown(const Context& ctx) {
  std::vector<std::string> keys;
  {
    std::shared_lock lk(st_->mu);
    // Keys are copied first because stop() takes the table lock exclusively and erases entries.
    // Its result is dropped below, since a monitor may already have removed the key.
    for (const auto& [k, inst] : st_->instances) keys.push_back(k);
  }
  for (const auto& key : keys) (void)stop(ctx, key);
  return {};
}

}  // namespace malvoss::worker::scheduler
