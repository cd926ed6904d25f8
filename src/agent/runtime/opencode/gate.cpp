/*
 * Finds out which OpenCode version is installed, by running the program or from a small cache
 * file, and decides whether the runtime may use it. Creation resolves the gate from a valid cache
 * entry; start-up then enforces that version or probes briefly, and hands a probe that timed out
 * to a detached thread. Resolution happens once under the mutex and closes a channel, which wakes
 * the callers waiting for it. The cache is written only after a version has passed enforcement,
 * and failing to write it is merely logged.
 */
#include "agent/runtime/opencode/gate.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cstdlib>
#include <thread>

#include "core/logs/logs.hpp"
#include "platform/fs/dirs.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/json/json_record.hpp"
#include "platform/process/process.hpp"
#include "platform/text/regex.hpp"
#include "platform/text/strconv.hpp"
#include "platform/text/text.hpp"
#include "platform/time/duration.hpp"

namespace malvoss::agent::runtime::opencode {

namespace logs = core::logs;
namespace json = platform::json;
namespace filepath = platform::filepath;
using platform::fail;
using platform::trim_space;

namespace {

// Compiled on first use. The initialisation of a local static is thread-safe, which matters
// because the background probe parses versions on its own thread.
const platform::Regex& version_pattern() {
  static const platform::Regex re = platform::Regex::must_compile(R"((\d+)\.(\d+)\.(\d+))");
  return re;
}

constexpr std::size_t kMaxCacheBytes = 64 * 1024;

// The cache file's one object.
struct ProbeCache {
  // The path, size and modification time together identify the executable that was probed;
  // load_cache discards the entry when one of them differs.
  std::string binary{};
  std::int64_t size = 0;
  std::int64_t mod_time = 0;  // Unix nanoseconds
  std::string version{};
  // The zero time stands for "not recorded", and load_cache treats such an entry as stale.
  platform::TimePoint checked_at = platform::kZeroTime;

  static constexpr auto json_record() {
    using T = ProbeCache;
    return json::record("probeCache", json::field("binary", &T::binary), json::field("size", &T::size),
                        json::field("mod_time", &T::mod_time), json::field("version", &T::version),
                        json::field("checked_at", &T::checked_at));
  }
};

struct FileStamp {
  std::int64_t size = 0;
  std::int64_t mod_time = 0;
};

// Follows symbolic links, so the stamp belongs to the program behind a link. The path is used as
// given with no search through PATH; without a stamp the cache is neither read nor written.
Result<FileStamp> stat_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(platform::path_error("stat", path, errno));
  // Seconds are widened to 64 bits before the multiplication: 1700000000 s and 5 ns give
  // 1700000000000000005.
  return FileStamp{static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::string executable_or_default(std::string_view executable) {
  const auto exe = trim_space(executable);
  return exe.empty() ? std::string("opencode") : std::string(exe);
}

}  // namespace

// ---- Versions ----

std::string Version::string() const { return fmt::format("{}.{}.{}", major, minor, patch); }

// So 2.1.0 and 2.1.99 pass, while 2.2.0 and 3.1.0 do not.
bool Version::acp_compatible() const noexcept { return major == kRequiredMajor && minor == kRequiredMinor; }

Status Version::require_acp_compatible() const {
  if (acp_compatible()) return {};
  return fail(fmt::format("opencode v{}.{}.x required, found {}; run: {}", kRequiredMajor, kRequiredMinor, string(),
                          kUpgradeCommand));
}

std::optional<Version> parse_version(std::string_view text) {
  auto m = version_pattern().find_submatch(text);
  // Four entries are needed: the whole match at index 0 and the three groups, which is why the
  // loop reads at i + 1.
  if (!m || m->size() < 4) return std::nullopt;
  Version v;
  std::int64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = platform::parse_int((*m)[i + 1], 10);
    // Digits that do not convert to 64 bits give no version at all instead of a partly filled one.
    if (!n) return std::nullopt;
    *parts[i] = *n;
  }
  return v;
}

std::string version_error_detail(std::string_view output) {
  std::string joined;
  // A blank is held back until the next visible character arrives, so trailing white space is
  // never written: "  a \n\n b " becomes "a b".
  bool pending_blank = false;
  while (!output.empty()) {
    const auto r = platform::decode_rune(output);
    // A width of 0 is raised to 1 so that each round removes something and the loop ends.
    const std::size_t width = r.width == 0 ? 1 : r.width;
    if (platform::is_space(r.rune) && r.width > 0) {
      // While nothing has been written yet the blank is dropped, which trims the front.
      pending_blank = !joined.empty();
    } else {
      if (pending_blank) joined.push_back(' ');
      pending_blank = false;
      joined.append(output.substr(0, width));
    }
    output.remove_prefix(width);
  }
  // Counted in code points so that the cut cannot fall inside a multi-byte character. A text of
  // 301 is cut to 300 and, with the dots, comes out at 303.
  if (platform::rune_count(joined) <= kVersionDetailMax) return joined;
  std::string out;
  std::string_view rest = joined;
  for (std::size_t i = 0; i < kVersionDetailMax; ++i) {
    const auto r = platform::decode_rune(rest);
    platform::append_rune(out, r.rune);
    rest.remove_prefix(r.width == 0 ? 1 : r.width);
  }
  out += "...";
  return out;
}

// Failing to start and failing to finish are collected in one status and reported by the same
// branch below. The order of the checks there decides which error a caller sees.
Result<Version> probe_version(const Context& ctx, std::string_view executable, Duration timeout,
                              const GateSettings& settings) {
  if (timeout <= Duration::zero()) timeout = kDefaultProbeTimeout;
  platform::Clock& clock = settings.clock != nullptr ? *settings.clock : platform::system_clock();
  auto [probe_ctx, cancel] = platform::with_timeout(ctx, clock, timeout);
  // Releases the timed context on whichever return is taken; it refers to the cancel function
  // above, which therefore has to be declared first.
  struct CancelOnReturn {
    platform::CancelFunc& f;
    ~CancelOnReturn() { f(); }
  } cancel_on_return{cancel};

  const std::string exe = executable_or_default(executable);
  platform::ProcessOptions cmd;
  cmd.program = exe;
  cmd.args = {"--version"};
  cmd.env = platform::environment_without_own_secrets();
  // Shared with the capture callback, so the buffer exists for as long as the callback does, even
  // if that is longer than this call.
  auto out = std::make_shared<std::string>();
  cmd.out = platform::Redirect::capture([out](std::string_view chunk) { out->append(chunk); });
  cmd.err = platform::Redirect::to_stdout();
  cmd.wait_delay = settings.probe_wait_delay;
  cmd.clock = &clock;

  Status status;
  if (auto p = platform::Process::start(probe_ctx, std::move(cmd)); !p) {
    status = fail(p.error());
  } else {
    status = p->wait();
  }
  const std::string output(trim_space(*out));
  if (!status) {
    // The program has ended but something, such as a child it left behind, still holds its pipes
    // open. If the version was already printed the answer counts, and the error is ignored.
    if (status.error().is(platform::ErrWaitDelay)) {
      if (auto v = parse_version(output)) return *v;
    }
    // Asked before the program's own failure is reported, because a killed program fails too.
    // start_up looks for the deadline error to choose the background probe, and would refuse the
    // runtime if it saw another one.
    if (auto done = probe_ctx.err()) return fail(platform::wrap(*done, fmt::format("probe {} --version", exe)));
    if (auto detail = version_error_detail(output); !detail.empty()) {
      // The message includes the program's output, while the original error stays attached as
      // cause for callers that test with is().
      return fail(Error::with_causes(fmt::format("probe {} --version: {}: {}", exe, status.error().message(), detail),
                                     {status.error()}));
    }
    return fail(platform::wrap(status.error(), fmt::format("probe {} --version", exe)));
  }
  if (auto v = parse_version(output)) return *v;
  // The program succeeded but printed no version; quoting makes an empty answer or control
  // characters visible.
  return fail(fmt::format("probe {} --version: unrecognized output {}", exe, platform::go_quote(output)));
}

bool version_gate_warn() {
  // A string_view need not end in a null character, so the name is copied into a string for
  // getenv. The variable is read on each call, not remembered.
  const char* raw = std::getenv(std::string(kVersionGateEnv).c_str());
  if (raw == nullptr) return false;
  const std::string v = platform::to_lower(trim_space(raw));
  return v == "warn" || v == "off";
}

// ---- The gate ----

VersionGate::VersionGate(std::string binary, std::string data_dir, GateSettings settings)
    : binary_(std::move(binary)), data_dir_(std::move(data_dir)), settings_(settings) {}

// The constructor is private, so the object is made with new and not with make_shared. It must be
// owned by a shared_ptr before start_background_probe can call shared_from_this.
std::shared_ptr<VersionGate> VersionGate::create(std::string binary, std::string data_dir, GateSettings settings) {
  std::shared_ptr<VersionGate> gate(new VersionGate(std::move(binary), std::move(data_dir), settings));
  if (auto v = gate->load_cache()) {
    // Resolved without an error even if the version is unsuitable, since it may have been cached
    // while the gate only warned; start_up enforces it.
    gate->resolve(*v, std::nullopt);
    logs::debugf("opencode version {} loaded from probe cache", v->string());
  }
  return gate;
}

platform::Clock& VersionGate::clock() const {
  return settings_.clock != nullptr ? *settings_.clock : platform::system_clock();
}

Status VersionGate::start_up() {
  if (auto cached = cached_version()) return enforce(*cached);
  auto probed = probe_version(Context::background(), binary_, settings_.quick_probe_timeout, settings_);
  if (!probed) {
    // Only a time-out is forgiven. A program that is missing or prints no version would not get
    // better by waiting, so start-up fails.
    if (!probed.error().is(platform::ErrDeadlineExceeded)) return fail(probed.error());
    logs::warnf("opencode version probe timed out after {}; registering runtime without blocking startup: {}",
                platform::format_duration(settings_.quick_probe_timeout), probed.error().message());
    start_background_probe();
    return {};
  }
  // Enforced before anything is stored: a refused version is neither resolved nor cached, so the
  // next start probes again after an upgrade.
  if (auto s = enforce(*probed); !s) return s;
  resolve(*probed, std::nullopt);
  if (auto s = save_cache(*probed); !s) logs::debugf("opencode version probe cache write skipped: {}", s.error().message());
  return {};
}

VersionGate::Waited VersionGate::wait(Duration d) const {
  if (d < Duration::zero()) d = Duration::zero();
  // Nothing is sent on this channel; it is closed on resolution. A closed channel is ready for
  // every receiver, so several waiters wake together and a later call returns at once.
  platform::RecvCase<bool> done(done_);
  platform::TimerCase limit(clock(), d);
  (void)platform::select(Context::background(), done, limit);
  // Which case won is ignored, and the fields decide: a resolution that arrives just as the time
  // runs out is still reported.
  std::lock_guard lk(mu_);
  return Waited{version_, err_, resolved_};
}

void VersionGate::resolve(Version version, std::optional<Error> err) {
  std::lock_guard lk(mu_);
  // Keeps the first outcome when two probes finish, and also ensures that the channel is closed
  // only once.
  if (resolved_) return;
  resolved_ = true;
  version_ = version;
  err_ = std::move(err);
  // Closed after the fields are set and still under the lock, so a woken waiter reads the complete
  // outcome.
  done_.close();
}

// Gives the version even when the gate was resolved with an error, so the caller has to enforce
// it, as start_up does.
std::optional<Version> VersionGate::cached_version() const {
  std::lock_guard lk(mu_);
  if (!resolved_) return std::nullopt;
  return version_;
}

// Both "warn" and "off" end up here with a log line and success; "off" is not silent.
Status VersionGate::enforce(const Version& version) const {
  auto s = version.require_acp_compatible();
  if (!s && version_gate_warn()) {
    logs::warnf("opencode version gate downgraded to warning: {}", s.error().message());
    return {};
  }
  return s;
}

void VersionGate::start_background_probe() {
  platform::Chan<bool> done(0);
  {
    // The channel is stored before the thread starts, so wait_background can find it as soon as
    // this method has returned.
    std::lock_guard lk(mu_);
    background_done_ = done;
  }
  // The thread is detached and may outlast the runtime; its own shared_ptr keeps the gate alive
  // until the probe is over.
  std::thread([self = shared_from_this(), done] {
    // An exception leaving a thread's function ends the whole process, so it is logged here and
    // the channel below is still closed.
    try {
      self->background_probe();
    } catch (const std::exception& e) {
      logs::warnf("opencode version probe still failing in background: {}", e.what());
    }
    // Comes after the cache write as well, so a true result from wait_background means that this
    // attempt is over too.
    done.close();
  }).detach();
}

void VersionGate::background_probe() {
  auto [ctx, cancel] = platform::with_timeout(Context::background(), clock(), settings_.lazy_probe_timeout);
  auto probed = probe_version(ctx, binary_, settings_.lazy_probe_timeout, settings_);
  cancel();
  // The gate stays unresolved, so waiting callers run to the end of their time and see resolved as
  // false.
  if (!probed) {
    logs::warnf("opencode version probe still failing in background: {}", probed.error().message());
    return;
  }
  if (auto s = enforce(*probed); !s) {
    logs::warnf("opencode backend version check failed: {}", s.error().message());
    // Unlike start_up, which can return the error, this thread has no caller; the refusal is
    // stored so that later waits report it. The version is not cached.
    resolve(*probed, s.error());
    return;
  }
  resolve(*probed, std::nullopt);
  if (auto s = save_cache(*probed); !s) logs::debugf("opencode version probe cache write skipped: {}", s.error().message());
}

bool VersionGate::wait_background(const Context& ctx) const {
  std::optional<platform::Chan<bool>> done;
  {
    std::lock_guard lk(mu_);
    // Copied under the lock and waited on without it, since the probe needs the same mutex in
    // resolve and could otherwise not finish.
    done = background_done_;
  }
  if (!done) return false;
  auto got = done->recv(ctx);
  // The receive is expected to fail: "closed" means the probe has ended, while another error means
  // the caller's context ended first.
  return !got && got.error().is(platform::ErrChanClosed);
}

std::string VersionGate::cache_path() const {
  const auto dir = trim_space(data_dir_);
  if (dir.empty()) return {};
  return filepath::join(dir, kProbeCacheFile);
}

// Every failure on the way, from a missing file to bad JSON, counts as a cache miss and leads to a
// fresh probe.
std::optional<Version> VersionGate::load_cache() const {
  const std::string path = cache_path();
  if (path.empty()) return std::nullopt;
  auto stamp = stat_file(binary_);
  if (!stamp) return std::nullopt;
  auto text = platform::read_file(path, kMaxCacheBytes);
  if (!text) return std::nullopt;
  ProbeCache cache;
  if (auto s = json::decode_into(*text, cache); !s) return std::nullopt;
  // An upgrade in place keeps the path but changes the size or the time, which makes the old
  // answer invalid.
  if (cache.binary != binary_ || cache.size != stamp->size || cache.mod_time != stamp->mod_time) return std::nullopt;
  // With the default of seven days, an entry checked eight days ago is ignored even though the
  // executable is unchanged.
  if (cache.checked_at == platform::kZeroTime || clock().now() - cache.checked_at > settings_.probe_cache_ttl) {
    return std::nullopt;
  }
  return parse_version(cache.version);
}

// A blank data directory means no cache and is a success. The stamp is taken now, after the probe,
// and not when the program was started.
Status VersionGate::save_cache(const Version& version) const {
  const std::string path = cache_path();
  if (path.empty()) return {};
  auto stamp = stat_file(binary_);
  if (!stamp) return fail(stamp.error());
  // Created for the owner alone, as the directory may not exist yet on a first run.
  if (auto s = platform::mkdir_all(trim_space(data_dir_), 0700); !s) return s;
  ProbeCache cache{binary_, stamp->size, stamp->mod_time, version.string(), clock().now()};
  auto text = json::encode(cache);
  if (!text) return fail(text.error());
  return platform::write_file_atomic(path, *text, 0644, false);
}

}  // namespace malvoss::agent::runtime::opencode
