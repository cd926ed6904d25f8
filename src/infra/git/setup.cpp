/*
 * Prepares a new project's repository: creates it, then commits the default files into it. Both
 * steps share one retry scheme, a first attempt plus kMaxRetries more, with growing pauses and a
 * fresh deadline per attempt taken from the client's clock. They differ in what ends them:
 * creation follows the caller's context and gives up on a 4xx, while the commit step ignores the
 * caller's cancellation and goes on to the next file after a failure.
 */
#include <fmt/format.h>

#include <chrono>

#include "core/logs/logs.hpp"
#include "infra/git/gitea.hpp"
#include "platform/async/select.hpp"

namespace malvoss::infra::git {

namespace {

namespace logs = core::logs;
using platform::fail;

// Retries after the first attempt: the loops run from 0 up to and including this value, so 2 means
// three attempts.
constexpr int kMaxRetries = 2;
constexpr auto kCallDeadline = std::chrono::seconds(25);
// Multiplied by the attempt number. With three attempts that all reach their deadline, one
// creation takes about 3 × 25 s + 0.2 s + 0.4 s = 75.6 s.
constexpr auto kPauseStep = std::chrono::milliseconds(200);

// Order matters to git, where the last matching pattern wins: "!.env.example" has to follow
// ".env.*" to keep that file tracked. The tests compare this text byte for byte with
// testdata/gitignore.golden, so change both together.
constexpr std::string_view kGitignore =
    "# Runtime directory (its memory folder stays under version control)\n"
    ".tovrin/\n"
    "!.tovrin/memory/\n"
    "\n"
    "# User uploads (kept in object storage)\n"
    "uploads/\n"
    "\n"
    "# Dependencies\n"
    "node_modules/\n"
    "vendor/\n"
    "\n"
    "# Build and cache outputs\n"
    "dist/\n"
    "build/\n"
    "target/\n"
    ".cache/\n"
    ".cache*/\n"
    "tmp/\n"
    "temp/\n"
    "logs/\n"
    "log/\n"
    "\n"
    "# OpenCode workspace\n"
    ".opencode/\n"
    "\n"
    "# Operating system and editor files\n"
    ".DS_Store\n"
    "Thumbs.db\n"
    "*.swp\n"
    "*.swo\n"
    "\n"
    "# Runtime logs\n"
    "*.log\n"
    "\n"
    "# Environment files\n"
    ".env\n"
    ".env.*\n"
    "!.env.example\n";

const platform::Error& nil_client() {
  static const platform::Error e = platform::Error::make("gitea client is nil");
  return e;
}

}  // namespace

// Built on first use and kept until the program ends, so the returned reference stays valid.
const std::vector<InitFile>& default_init_files() {
  static const std::vector<InitFile> files = {
      {".gitignore", std::string(kGitignore), "chore: init .gitignore"},
  };
  return files;
}

Result<Repository> create_repo_with_retry(const Context& ctx, const Client* client, const CreateRepoOption& opt) {
  if (!client) return fail(nil_client());
  platform::Clock& clock = client->clock();
  std::optional<platform::Error> last;
  for (int attempt = 0; attempt <= kMaxRetries; ++attempt) {
    if (attempt > 0) {
      // `last` is set whenever attempt > 0, because the one path into another round passes the
      // assignment at the end of the loop.
      logs::warn_contextf(ctx, "[infra_git] create repo retry attempt {}/{} for {}: {}", attempt, kMaxRetries,
                          opt.name, last->message());
      if (auto s = platform::sleep_for(ctx, clock, kPauseStep * attempt); !s) {
        return fail(platform::wrap(s.error(), fmt::format("create gitea repo {}: context done", opt.name)));
      }
    }
    std::expected<Repository, CallError> got;
    {
      // Derived from ctx, so the call ends at whichever comes first, its own 25 s or the end of
      // ctx. A new one per attempt gives a retry its full time.
      auto [call_ctx, cancel] = platform::with_timeout(ctx, clock, kCallDeadline);
      got = client->create_repo(call_ctx, opt);
      cancel();
    }
    if (got) return std::move(*got);
    const CallError& e = got.error();
    logs::warn_contextf(ctx, "[infra_git] create repo {} failed: status={} response={} err={}", opt.name, e.status,
                        e.response.empty() ? std::string("<nil>") : e.response, e.error.message());
    // Asks ctx and not call_ctx: an attempt that ran out of its own 25 s leaves ctx alive and is
    // retried. Checked before the status, so an ended ctx is reported as such whatever the call
    // returned.
    if (auto done = ctx.err()) {
      return fail(platform::wrap(*done, fmt::format("create gitea repo {}: context done", opt.name)));
    }
    // Gitea understood the request and refused it, as with 422 for an invalid name, so repeating
    // it is pointless. Status 0 (no reply) and 5xx go on to the next attempt.
    if (e.status >= 400 && e.status <= 499) {
      return fail(platform::wrap(e.error, fmt::format("create gitea repo {}", opt.name)));
    }
    last = e.error;
  }
  return fail(platform::wrap(*last, fmt::format("create gitea repo {} after {} retries", opt.name, kMaxRetries)));
}

Status init_repo_structure(const Context& ctx, const Client* client, std::string_view full_name) {
  if (!client) return fail(nil_client());
  const auto slash = full_name.find('/');
  if (slash == std::string_view::npos) return fail(fmt::format("invalid repo full name: {}", full_name));
  // Views into full_name, valid because the calls below finish before this function returns.
  const std::string_view owner = full_name.substr(0, slash);
  const std::string_view repo = full_name.substr(slash + 1);
  platform::Clock& clock = client->clock();
  // A client that went away must not leave the repository without its files.
  const Context bg = platform::without_cancel(ctx);
  std::vector<platform::Error> failed;
  for (const auto& f : default_init_files()) {
    // Starts empty for each file and holds a value after the loop only if every attempt failed; a
    // success clears what earlier attempts left.
    std::optional<platform::Error> last;
    for (int attempt = 0; attempt <= kMaxRetries; ++attempt) {
      if (attempt > 0) {
        logs::warn_contextf(ctx, "[infra_git] init file {} retry attempt {}/{}: {}", f.path, attempt, kMaxRetries,
                            last->message());
        (void)platform::sleep_for(bg, clock, kPauseStep * attempt);
      }
      auto [call_ctx, cancel] = platform::with_timeout(bg, clock, kCallDeadline);
      auto got = client->create_file(call_ctx, owner, repo, f.path, CreateFileOptions{f.content, f.message});
      cancel();
      if (got) {
        last.reset();
        break;
      }
      // The status is not looked at here, so a 4xx uses up the attempts just like a 5xx.
      last = got.error().error;
    }
    if (last) {
      logs::warn_contextf(ctx, "[infra_git] init file {} failed: {}", f.path, last->message());
      failed.push_back(*last);
    }
  }
  // With no failures there is nothing to join, and the step succeeds.
  if (auto joined = platform::join(std::move(failed))) return fail(*joined);
  return {};
}

}  // namespace malvoss::infra::git
