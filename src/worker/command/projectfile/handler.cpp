/*
 * Puts one file version back into a project's repository: it checks the command, streams the
 * download into a temporary file, renames that over the target, then stages, commits and pushes
 * it. Handler passes each command to Impl, whose restore runs these steps in order and stops at
 * the first failure. The outcome, good or bad, is collected in one result that is sent as the
 * reply at the end. The repository lock is taken for the git steps, and the commit id in the reply
 * is read while it is still held.
 */
#include "worker/command/projectfile/handler.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "infra/mq/bus.hpp"
#include "platform/fs/dirs.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/http/http_client.hpp"
#include "platform/http/url.hpp"
#include "platform/httpd/http_server.hpp"
#include "platform/json/json_record.hpp"
#include "platform/process/process.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "worker/identity/identity.hpp"
#include "worker/identity/repo_lock.hpp"
#include "workspace/workspace.hpp"

namespace malvoss::worker::command::projectfile {

namespace http = platform::http;
namespace msg = messaging;
using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;

namespace {

// Returns an owning string, so a caller may pass a temporary, as git_error does with the redacted
// output.
std::string trimmed(std::string_view s) { return std::string(platform::trim_space(s)); }

struct Identity {
  std::string name;
  std::string email;
};

Identity commit_identity(const msg::ProjectFileRestoreCommandPayload& p) {
  Identity id{trimmed(p.author_name), trimmed(p.author_email)};
  if (id.name.empty()) id.name = std::string(kRestoreAuthorName);
  if (id.email.empty()) {
    auto domain = trimmed(identity::get()->git_email_domain);
    if (domain.empty()) domain = std::string(identity::kDefaultGitEmailDomain);
    id.email = fmt::format("{}@{}", kRestoreEmailLocalPart, domain);
  }
  return id;
}

// One git command in the repository, output and error together, killed when ctx ends.
struct Git {
  // Held by reference, so a Git must not outlive the context it was made with.
  const Context& ctx;
  std::string dir;

  // Each argument stays its own argv element, so a path with spaces needs no quoting.
  platform::CombinedOutput run(const std::vector<std::string>& args,
                               std::optional<std::vector<std::string>> env = std::nullopt) const {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    return platform::run_combined(ctx, argv, dir, std::move(env));
  }
};

// Call this only for a failed run, since it reads out.status.error(). For {"add", "--", "a.md"}
// the text starts with "git add -- a.md: ", then come the status message and git's output.
// Passwords in URLs are redacted from that output because git may print the remote's URL, and this
// text ends up in the reply.
Error git_error(const std::vector<std::string>& args, const platform::CombinedOutput& out) {
  return Error::with_causes(fmt::format("git {}: {}: {}", fmt::join(args, " "), out.status.error().message(),
                                        trimmed(platform::url::redact_url_passwords(out.output))),
                            {out.status.error()});
}

}  // namespace

// The handler's state. Its methods are const and keep what belongs to one command in locals, so
// commands share only the publisher, the push environment, the options, the clock and the HTTP
// client.
struct Handler::Impl {
  std::shared_ptr<ReplyPublisher> publisher;
  std::vector<std::string> remote_env;
  HandlerOptions o;
  // A clock passed in the options is referred to, not copied, so it must outlive this object.
  const platform::Clock& clock;
  http::Client client;

  // Members are initialised in the order they are declared, and clock and client both read o, so o
  // has to stay declared before them.
  Impl(std::shared_ptr<ReplyPublisher> p, std::vector<std::string> env, HandlerOptions opts)
      : publisher(std::move(p)),
        remote_env(std::move(env)),
        o(opts),
        clock(o.clock ? *o.clock : platform::system_clock()),
        // Presigned download URLs may redirect, as a browser would follow them.
        client(http::ClientOptions{.timeout = o.download_timeout, .max_redirects = 10}) {}

  // Sends success and failure alike. The subject is trimmed first, so " reply.x " is published on
  // "reply.x", and a blank one is refused before anything is encoded.
  Status reply(const Context& ctx, std::string_view reply_to, const msg::ProjectFileRestoreResult& result) const {
    const auto subject = platform::trim_space(reply_to);
    if (subject.empty()) return platform::fail("reply_to is required");
    auto data = platform::json::encode(result);
    if (!data) return platform::fail(platform::wrap(data.error(), "marshal project file command result"));
    if (auto s = publisher->publish(ctx, subject, *data); !s) {
      return platform::fail(platform::wrap(s.error(), "publish project file command result"));
    }
    return {};
  }

  // Writes into the target's own directory because a rename replaces a file atomically only within
  // one filesystem; a reader then finds the old content or the new, not a part of it. After the
  // stream three things are tested in turn: failed for a local error noted by a callback, resp for
  // the transfer, and status for an answer outside 2xx.
  Status download_atomic(const Context& ctx, const std::string& url, const std::string& target) const {
    const std::string dir = platform::filepath::dir(target);
    std::optional<platform::File> tmp;
    // A callback can only return false to stop the stream, so it leaves the reason here.
    std::optional<Error> failed;
    int status = 0;
    std::uint64_t written = 0;

    http::Request req;
    req.method = "GET";
    req.url = url;
    http::StreamHandlers handlers;
    // The directory and the temporary file are made only once a 2xx head has arrived, so a 404
    // leaves neither behind.
    handlers.on_response = [&](const http::Response& head) {
      status = head.status;
      if (status < 200 || status > 299) return false;
      if (auto s = platform::mkdir_all(dir, 0755); !s) {
        failed = platform::wrap(s.error(), "create project file directory");
        return false;
      }
      auto f = platform::create_temp(dir, ".tovrin-restore-*");
      if (!f) {
        failed = platform::wrap(f.error(), "create restored project file");
        return false;
      }
      tmp.emplace(std::move(*f));
      return true;
    };
    handlers.on_data = [&](std::string_view chunk) {
      if (!tmp) return false;
      // Counted before the write, so the chunk that crosses the limit never reaches the file. With
      // a limit of 4, a body of exactly 4 bytes passes and a fifth byte fails it.
      written += chunk.size();
      if (written > o.max_download_bytes) {
        failed = platform::wrap(Error::make(fmt::format("restored file is larger than {} bytes", o.max_download_bytes)),
                                "write restored project file");
        return false;
      }
      if (auto s = tmp->write_all(chunk); !s) {
        failed = platform::wrap(s.error(), "write restored project file");
        return false;
      }
      return true;
    };
    auto resp = client.stream(ctx, req, handlers);

    // Results are ignored here so that a cleanup problem doesn't hide the error being returned.
    auto discard = [&] {
      if (!tmp) return;
      (void)tmp->close();
      (void)platform::remove_path(tmp->path());
    };
    // Tested before resp: a stream stopped by a callback may also come back as a failed response,
    // and the noted error says more exactly what happened.
    if (failed) {
      discard();
      return platform::fail(*failed);
    }
    if (!resp) {
      // Before the head the download failed; after it, the copy into the file did.
      const bool copying = tmp.has_value();
      discard();
      return platform::fail(
          platform::wrap(resp.error(), copying ? "write restored project file" : "download restored project file"));
    }
    // No temporary file exists for such a status, so there is nothing to discard. Beyond this
    // check tmp holds a file, because the head was 2xx and no callback noted an error.
    if (status < 200 || status > 299) {
      return platform::fail(fmt::format("download restored project file: unexpected status {} {}", status,
                                        platform::httpd::status_text(status)));
    }
    // Set before the rename, so the file doesn't appear at the target with the temporary file's
    // mode.
    if (auto s = tmp->chmod(0644); !s) {
      discard();
      return platform::fail(platform::wrap(s.error(), "set restored project file mode"));
    }
    const std::string tmp_path = tmp->path();
    // Closed before the rename, so a write error that shows only on close fails the restore while
    // the old file is still in place.
    if (auto s = tmp->close(); !s) {
      (void)platform::remove_path(tmp_path);
      return platform::fail(platform::wrap(s.error(), "close restored project file"));
    }
    if (auto s = platform::rename_path(tmp_path, target); !s) {
      (void)platform::remove_path(tmp_path);
      return platform::fail(platform::wrap(s.error(), "replace project file with restored version"));
    }
    return {};
  }

  // Returns HEAD after the commit, or the unchanged HEAD when the content was already the
  // committed one. The guard lives until the return, so the id read last can't be that of another
  // holder's commit. The "--" before rel keeps a file name that starts with a dash from being read
  // as an option.
  Result<std::string> commit_and_push(const Context& ctx, const std::string& repo, const std::string& rel,
                                      const msg::ProjectFileRestoreCommandPayload& p) const {
    // The finaliser's push in this repository would fail one of us on index.lock.
    auto guard = identity::repo_lock(ctx, repo);
    if (!guard) return platform::fail(platform::wrap(guard.error(), "lock project repository"));
    const Git git{ctx, repo};

    const std::vector<std::string> add{"add", "--", rel};
    if (auto out = git.run(add); !out.ok()) {
      return platform::fail(platform::wrap(git_error(add, out), "stage restored project file"));
    }
    // With --quiet git answers by exit code: 0 when the index matches HEAD for this path, 1 when
    // it differs.
    const std::vector<std::string> diff{"diff", "--cached", "--quiet", "--", rel};
    auto probe = git.run(diff);
    if (!probe.ok()) {
      // Only exit code 1 means there is something to commit. Another code, such as 128, or no code
      // at all is a failed check.
      if (!probe.exit || probe.exit->code != 1) {
        return platform::fail(platform::wrap(git_error(diff, probe), "check restored project file diff"));
      }
      const auto who = commit_identity(p);
      // Git prefers these variables to user.name and user.email, so the repository's own
      // configuration doesn't decide who the commit is from.
      const std::vector<std::string> author{
          "GIT_AUTHOR_NAME=" + who.name, "GIT_AUTHOR_EMAIL=" + who.email,
          "GIT_COMMITTER_NAME=" + who.name, "GIT_COMMITTER_EMAIL=" + who.email};
      // The path limits the commit to this file; changes staged for other files stay staged and
      // out of the restore commit.
      const std::vector<std::string> commit{"commit", "-m", "restore: " + rel, "--", rel};
      if (auto out = git.run(commit, platform::environment_with(author)); !out.ok()) {
        return platform::fail(platform::wrap(git_error(commit, out), "commit restored project file"));
      }
    }
    // Also reached when nothing was committed, so repeating a command whose push failed still
    // sends the earlier commit. If the lookup fails, the push is skipped and the commit stays
    // local.
    if (git.run({"remote", "get-url", "origin"}).ok()) {
      std::string branch = trimmed(p.branch);
      if (branch.empty()) branch = "main";
      // Pushes the current commit whatever the local branch is called. It is not forced, so a
      // remote branch that has moved on refuses it and the restore fails.
      const std::vector<std::string> push{"push", "origin", "HEAD:" + branch};
      if (auto out = git.run(push, platform::environment_with(remote_env)); !out.ok()) {
        return platform::fail(platform::wrap(git_error(push, out), "push restored project file"));
      }
    }
    const std::vector<std::string> head{"rev-parse", "HEAD"};
    auto out = git.run(head);
    if (!out.ok()) return platform::fail(platform::wrap(git_error(head, out), "resolve restored project commit"));
    return trimmed(out.output);
  }

  // The normalised relative path and the commit id.
  Result<std::pair<std::string, std::string>> restore(const Context& ctx, std::uint64_t org_id, std::uint64_t worker_id,
                                                      const msg::ProjectFileRestoreCommandPayload& p) const {
    // A blank limit means no expiry. The comparison is strict: at 01:00:00Z a limit of 01:00:00Z
    // still passes, while 00:59:59Z is expired. This is tested before the download starts.
    if (const auto limit = trimmed(p.not_after); !limit.empty()) {
      auto t = platform::parse_rfc3339(limit);
      if (!t) return platform::fail(platform::wrap(t.error(), "invalid not_after"));
      // The server stopped waiting: a late restore would commit what the user saw fail.
      if (clock.now() > *t) return platform::fail("expired");
    }
    const auto public_id = trimmed(p.project_public_id);
    if (public_id.empty()) return platform::fail("project_public_id is required");
    auto rel = workspace::normalize_relative_path(p.relative_path);
    if (!rel) return platform::fail(platform::wrap(rel.error(), "validate relative path"));
    const auto url = trimmed(p.download_url);
    if (url.empty()) return platform::fail("download_url is required");
    auto repo = workspace::project_repo_path(org_id, worker_id, public_id);
    if (!repo) return platform::fail(repo.error());
    const std::string git_dir = platform::filepath::join(*repo, ".git");
    struct stat st {};
    // Needed before the download, which creates missing directories and would otherwise build a
    // folder tree for a repository that isn't there. Only existence is tested, so .git may be a
    // directory or a file.
    if (::stat(git_dir.c_str(), &st) != 0) {
      return platform::fail(platform::wrap(platform::path_error("stat", git_dir, errno), "project repository is unavailable"));
    }
    // A second check on the path: ".git/config" passes the normalisation above and is refused
    // here.
    auto target = workspace::safe_join(*repo, *rel);
    if (!target) return platform::fail(platform::wrap(target.error(), "resolve restore path"));
    if (auto s = download_atomic(ctx, url, *target); !s) return platform::fail(s.error());
    auto sha = commit_and_push(ctx, *repo, *rel, p);
    if (!sha) return platform::fail(sha.error());
    return std::pair{*rel, *sha};
  }
};

Status CoreReplyPublisher::publish(const Context& ctx, std::string_view subject, std::string_view data) {
  return bus_.publish_core(ctx, subject, data);
}

// Each branch is a step that can fail and leaves its message in result.error; success is set only
// in the last one. The variables declared in the conditions stay in scope in the later branches,
// which is how restore gets the decoded payload.
Status Handler::handle_file_command(const Context& ctx, msg::WorkerCommandEnvelope cmd) {
  msg::ProjectFileRestoreResult result;
  try {
    if (cmd.body.command_type != msg::kCommandProjectFileRestore) {
      result.error = fmt::format("unsupported file command: {}", cmd.body.command_type);
    } else if (auto payload = msg::decode_command_payload<msg::ProjectFileRestoreCommandPayload>(&cmd.body);
               !payload) {
      result.error = payload.error().message();
    } else if (auto restored = impl_->restore(ctx, cmd.route.org_id, cmd.route.worker_id, *payload); !restored) {
      result.error = restored.error().message();
    } else {
      result.success = true;
      result.relative_path = restored->first;
      result.commit_sha = restored->second;
    }
  } catch (const std::exception& e) {
    // Cleared first, because the exception may come after success or the path has been set.
    result = {};
    result.error = fmt::format("restore project file: {}", e.what());
  }
  return impl_->reply(ctx, cmd.body.reply_to, result);
}

// The publisher is refused here when null because reply uses it without a check.
Result<std::unique_ptr<Handler>> new_handler(std::shared_ptr<ReplyPublisher> publisher, std::vector<std::string> remote_env,
                                             HandlerOptions options) {
  if (!publisher) return platform::fail("reply publisher is required");
  return std::make_unique<Handler>(std::make_shared<Handler::Impl>(std::move(publisher), std::move(remote_env), options));
}

}  // namespace malvoss::worker::command::projectfile
