/*
 * Each HTTP request is answered by one run of git's CGI program, whose output is parsed back into
 * a reply, so a real git client can talk to repositories in a temp dir. start() lays out that
 * directory, computes the expected Authorization value and only then registers the routes that
 * lead to Impl::serve. create_repository() and log() do not go through HTTP: they run git directly
 * on the same directories, so a test can seed a repository and check what a push left behind.
 * Everything shared between these paths sits in Impl.
 */
#include "testing/git_http_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "platform/base/context.hpp"
#include "platform/process/process.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/text.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::testing {

namespace {

// git for the fixture itself: no user or system configuration, a fixed identity.
std::vector<std::string> git_env(std::vector<std::string> extra = {}) {
  // With the global configuration pointed at /dev/null there is no user.name to fall back on, so
  // commits need the author and committer given here. Callers add their own variables after the
  // fixed ones.
  std::vector<std::string> env = {"GIT_CONFIG_NOSYSTEM=1",      "GIT_CONFIG_GLOBAL=/dev/null",
                                  "GIT_AUTHOR_NAME=Fixture",    "GIT_AUTHOR_EMAIL=fixture@example.com",
                                  "GIT_COMMITTER_NAME=Fixture", "GIT_COMMITTER_EMAIL=fixture@example.com"};
  env.insert(env.end(), extra.begin(), extra.end());
  return platform::environment_with(env);
}

// `args` must hold at least the subcommand: after "git" is put in front, args[1] is that
// subcommand and names the failure, so a failing {"init", "-q"} reports "git init: ..." followed
// by the output.
platform::Result<std::string> run_git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  auto r = platform::run_combined(platform::Context::background(), args, dir, git_env());
  if (!r.ok()) return platform::fail("git " + args[1] + ": " + r.status.error().message() + ": " + r.output);
  return r.output;
}

// The CGI answer of git http-backend: "Status:" and other header lines, a blank line, the body.
FakeReply cgi_reply(const std::string& out) {
  FakeReply reply;
  std::size_t at = 0;
  while (at < out.size()) {
    // A last line without a newline runs to the end of the output and leaves `at` at size + 1. The
    // loop condition and the body check below both take that as the end, so substr is not called
    // out of range.
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = end + 1;
    // `at` is already past the blank line here, so the body starts at the next byte and is copied
    // unchanged, which binary pack data needs.
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name(line.substr(0, colon));
    const std::string value(platform::trim_space(line.substr(colon + 1)));
    if (platform::equal_fold(name, "Status")) {
      // atoi stops at the first non-digit, so "404 Not Found" gives 404. Without a Status line the
      // reply keeps its default status.
      reply.status = std::atoi(value.c_str());
    } else {
      reply.headers.emplace_back(name, value);
    }
  }
  reply.body = at < out.size() ? out.substr(at) : std::string();
  return reply;
}

}  // namespace

struct GitHttpServer::Impl {
  // Members are destroyed in reverse order, so the directory, declared first, outlives the HTTP
  // server whose handlers use it.
  std::optional<TempDir> dir;
  std::string root;
  std::string scratch;
  std::string authorization;
  std::string user;
  FakeHttpServer http;
  std::atomic<std::size_t> refused{0};
  std::mutex run_mu;  // one backend at a time: git's own client sends one request at a time

  FakeReply serve(const RecordedRequest& req) {
    // The whole header value is compared, scheme included, so "basic" in lower case counts as a
    // different credential. The challenge in the reply tells the client which scheme to retry
    // with.
    if (req.header("Authorization") != authorization) {
      // Counted before run_mu is taken, hence the atomic.
      ++refused;
      return std::move(FakeReply::text(401, "unauthorized\n")).with_header("WWW-Authenticate", "Basic realm=\"git\"");
    }
    // Held until the reply is built, because every request writes its body to the same file and
    // the backend reads from it.
    std::lock_guard lk(run_mu);
    const std::string body_path = scratch + "/request-body";
    {
      // The enclosing block closes the stream, and so flushes it, before the file is opened for
      // reading; otherwise git could see a truncated body.
      std::ofstream f(body_path, std::ios::binary | std::ios::trunc);
      f << req.body;
    }
    const int in = ::open(body_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return FakeReply::text(500, "open request body\n");
    // http-backend joins GIT_PROJECT_ROOT and PATH_INFO to find the repository.
    // GIT_HTTP_EXPORT_ALL lifts its demand for a git-daemon-export-ok file, and a set REMOTE_USER
    // is what makes it accept pushes by default. The length is that of the recorded body, which is
    // exactly what stdin will deliver.
    std::vector<std::string> extra = {
        "GIT_PROJECT_ROOT=" + root,
        "GIT_HTTP_EXPORT_ALL=1",
        "REQUEST_METHOD=" + req.method,
        "PATH_INFO=" + req.path,
        "QUERY_STRING=" + req.raw_query,
        "CONTENT_TYPE=" + req.header("Content-Type"),
        "CONTENT_LENGTH=" + std::to_string(req.body.size()),
        "REMOTE_USER=" + user,
        "REMOTE_ADDR=127.0.0.1",
        "GIT_PROTOCOL=" + req.header("Git-Protocol"),
    };
    // Git clients may gzip larger request bodies; the backend inflates them only when told of the
    // encoding.
    if (const std::string enc = req.header("Content-Encoding"); !enc.empty()) {
      extra.push_back("HTTP_CONTENT_ENCODING=" + enc);
    }
    std::string out;
    std::string err;
    platform::ProcessOptions po;
    po.program = "git";
    po.args = {"http-backend"};
    po.env = git_env(extra);
    po.in = platform::Redirect::fd(in);
    po.out = platform::Redirect::capture([&out](std::string_view c) { out.append(c); });
    po.err = platform::Redirect::capture([&err](std::string_view c) { err.append(c); });
    // The parent's descriptor is closed straight after the start, whether or not that succeeded,
    // so none of the returns below leaves it open. `out` and `err` are declared before `p` and so
    // outlive it, as the capture callbacks refer to them.
    auto p = platform::Process::start(platform::Context::background(), std::move(po));
    ::close(in);
    if (!p) return FakeReply::text(500, "start git http-backend: " + p.error().message() + "\n");
    if (auto st = p->wait(); !st) return FakeReply::text(500, "git http-backend: " + st.error().message() + ": " + err);
    return cgi_reply(out);
  }
};

GitHttpServer::GitHttpServer() : impl_(std::make_shared<Impl>()) {}

platform::Result<std::unique_ptr<GitHttpServer>> GitHttpServer::start(std::string user, std::string password) {
  if (!platform::look_path("git")) return platform::fail("git is not installed (Debian package git)");
  auto dir = TempDir::create("git-http");
  if (!dir) return platform::fail(dir.error());
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<GitHttpServer> s(new GitHttpServer());
  Impl* im = s->impl_.get();
  im->dir.emplace(std::move(*dir));
  im->root = (im->dir->path() / "repos").string();
  im->scratch = (im->dir->path() / "scratch").string();
  std::filesystem::create_directories(im->root);
  std::filesystem::create_directories(im->scratch);
  im->user = user;
  // This is the exact string serve() compares with: user "a" and password "b" give "Basic YTpi".
  im->authorization = "Basic " + platform::base64::Std.encode(user + ":" + password);
  // Smart HTTP needs only these two: GET for the ref advertisement and POST for the fetch and push
  // services. The handlers capture a raw pointer, since a shared_ptr stored inside Impl's own
  // server would keep Impl alive for good.
  for (const char* method : {"GET", "POST"}) {
    im->http.on(std::string(method) + " /{path...}", [im](const RecordedRequest& r) { return im->serve(r); });
  }
  return s;
}

GitHttpServer::~GitHttpServer() = default;

std::string GitHttpServer::url() const { return impl_->http.url(); }
const std::string& GitHttpServer::root() const { return impl_->root; }

platform::Status GitHttpServer::create_repository(const std::string& path,
                                                  const std::vector<std::pair<std::string, std::string>>& files) {
  // Hashing flattens a path with slashes into one directory name. Anything left there by an
  // earlier call that returned early is removed first.
  const std::string seed = impl_->scratch + "/seed-" + std::to_string(std::hash<std::string>{}(path));
  std::filesystem::remove_all(seed);
  std::filesystem::create_directories(seed);
  if (auto r = run_git(seed, {"init", "-q", "-b", "main"}); !r) return platform::fail(r.error());
  for (const auto& [rel, data] : files) {
    const std::filesystem::path p = std::filesystem::path(seed) / rel;
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before git
    // adds it.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  }
  if (auto r = run_git(seed, {"add", "--all"}); !r) return platform::fail(r.error());
  // --allow-empty makes an empty `files` still produce a commit, without which "main" would not
  // exist.
  if (auto r = run_git(seed, {"commit", "-q", "--allow-empty", "-m", "seed"}); !r) return platform::fail(r.error());
  const std::string bare = impl_->root + "/" + path;
  std::filesystem::create_directories(std::filesystem::path(bare).parent_path());
  // A bare target accepts pushes to "main", which git refuses by default for a checked-out branch.
  // Cloning onto an existing non-empty path fails, so a second call with the same path returns an
  // error.
  auto r = run_git(impl_->scratch, {"clone", "-q", "--bare", seed, bare});
  std::filesystem::remove_all(seed);
  if (!r) return platform::fail(r.error());
  return {};
}

platform::Result<std::vector<std::string>> GitHttpServer::log(const std::string& path,
                                                              const std::string& branch) const {
  auto r = run_git(impl_->root + "/" + path, {"log", "--format=%s", branch});
  if (!r) return platform::fail(r.error());
  const std::string& out = *r;
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    // Empty lines are skipped, so "b\na\n" gives {"b", "a"} and a commit with an empty subject
    // does not appear.
    if (end > at) lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

std::vector<RecordedRequest> GitHttpServer::requests() const { return impl_->http.requests(); }
std::size_t GitHttpServer::refused() const { return impl_->refused.load(); }

}  // namespace malvoss::testing
