/*
 * Serves a project's files and memory over HTTP. The handlers trim the path and query values,
 * refuse an empty id with a 400 and hand the blocking service call to the pool. Routes with a
 * plain result leave the call and its answer to call_service; the two download routes run the
 * service themselves and pass the opened file to a streaming writer. That writer sends the head,
 * then alternates one read on the pool with one flush until the stream ends. Service failures get
 * their status from one shared error table, which can only work while the head has not gone out.
 */
#include "api/handler/project_file.hpp"

#include <array>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/handler/call.hpp"
#include "platform/text/text.hpp"

namespace malvoss::api::handler {

namespace project = service::project;
using response::ErrorMatch;
using C = const platform::Context&;

namespace {

// 256 << 10 is 262144 bytes: the most one read can return, and so the most one flush carries. Each
// running download holds one buffer of this size.
constexpr std::size_t kChunk = std::size_t{256} << 10;

// The open stream, shared by the reads on the pool and the final close: a read still running
// when the request ends keeps it, and the close waits for that read.
struct SharedStream {
  // Keeps a close from running beside a read. The coroutine looks at buf without this lock, which
  // holds because it does so only after a finished read and starts the next read only after the
  // flush.
  std::mutex mu;
  std::unique_ptr<storage::ReadCloser> body;
  std::vector<char> buf = std::vector<char>(kChunk);

  // Fills buf from its start, over the previous chunk, and returns the byte count. After a close
  // it fails instead of using a null body.
  platform::Result<std::size_t> read() {
    std::lock_guard lock(mu);
    if (!body) return platform::fail(platform::Error::make("stream closed"));
    return body->read(std::span<char>(buf));
  }
  // Takes the same lock as read, so it can block for as long as a running read does and must not
  // be called from the coroutine itself. A second call finds no body and succeeds.
  platform::Status close() {
    std::lock_guard lock(mu);
    if (!body) return {};
    auto st = body->close();
    // Dropped even when the close failed, so the close is tried once and a later read sees that
    // the stream is gone.
    body.reset();
    return st;
  }
};

// Held by pointer in the coroutines: g++ 12 copies an init-captured coroutine value bitwise.
struct Args {
  std::string id;
  // The file's path on the download by path; the file's public id on the versions, restore and
  // download by id routes.
  std::string second;
};

// The result owns its bytes, so it does not depend on the view passed in. A value of blanks only
// becomes empty and is then refused like an absent one.
std::string trimmed(std::string_view s) { return std::string(platform::trim_space(s)); }

const std::string kProjectAndFileRequired = "project_id and file_public_id are required";

void bad_request(httpd::Response& res, std::string_view message) {
  response::abort_error(res, 400, response::kCodeBadRequest, message);
}

}  // namespace

// Built on the first call and shared from then on. Initialising a local static is thread-safe, so
// handlers on several threads may ask for it at once.
const response::ErrorMap& project_file_service_errors() {
  static const response::ErrorMap map([] {
    std::vector<response::ErrorRule> rules = {
        {ErrorMatch::exact("user not authenticated or org not set"), 401, response::kCodeInternal, {}}};
    for (const char* t : {"file not found", "project not found", "directory not found"})
      rules.push_back({ErrorMatch::exact(t), 404, response::kCodeNotFound, {}});
    for (const char* t : {"permission denied", "file access denied"})
      rules.push_back({ErrorMatch::exact(t), 403, response::kCodeInternal, {}});
    for (const char* t : {"invalid parent path", "filename is required", "file path is required", "public_id is required",
                          "file_public_id is required", "cannot download a directory",
                          "only artifact versions can be restored"})
      rules.push_back({ErrorMatch::exact(t), 400, response::kCodeBadRequest, {}});
    // Catches longer texts such as "permission denied: artifact:download", which the exact rules
    // miss. The bare text fits both rules, and both give 403 with the same code.
    rules.push_back({ErrorMatch::contains("permission denied"), 403, response::kCodeInternal, {}});
    return rules;
  }());
  return map;
}

// Compares byte for byte, so "PDF" is refused where "pdf" passes. An empty value is not in the
// list either; the caller must skip the check when no filter was given.
bool valid_project_file_ext(std::string_view ext) {
  static constexpr std::array<std::string_view, 9> kExts = {"md",   "pdf",  "docx",  "html", "pptx",
                                                            "text", "xlsx", "image", "video"};
  for (auto e : kExts)
    if (e == ext) return true;
  return false;
}

// Takes over the file and moves its body into the shared stream. The response, context and pool
// are held by reference across the awaits, so the caller has to keep them alive until this
// coroutine ends.
platform::Awaitable<void> write_project_file_response(httpd::Response& res, const platform::Context& ctx,
                                                      platform::BlockingPool& pool, project::ProjectFileDownload file) {
  auto stream = std::make_shared<SharedStream>();
  stream->body = std::move(file.body);
  res.set_header("Content-Type", file.mime_type);
  // A length of 0 would tell the client to expect no body, but a file recorded with size 0 may
  // still hold bytes, so the header is left out.
  if (file.size > 0) res.set_header("Content-Length", std::to_string(file.size));
  res.set_status(200);
  // The head goes out first: a file of unknown or zero size is sent without a length.
  platform::Status st = co_await res.flush();
  // Ends in one of three ways: a read of 0 bytes, a failed read, or a failed flush, which leaves
  // st false. A failed first flush skips the loop, and the close below it still runs.
  while (st) {
    // A named lambda: g++ 12 copies a temporary one bitwise into the frame.
    auto read = [stream]() { return stream->read(); };
    auto n = co_await pool.run(ctx, std::move(read));
    if (!n) {
      st = platform::fail(n.error());
      break;
    }
    if (*n == 0) break;
    // Only the first *n bytes belong to this read; the rest of buf may be left from an earlier
    // chunk. The view stays valid because the flush is awaited before the next read.
    const std::array<std::string_view, 1> chunk = {std::string_view(stream->buf.data(), *n)};
    st = co_await res.flush_pieces(chunk);
  }
  if (!st) res.add_error(st.error());
  // Closed on the pool: it waits for a read that outlived the request.
  pool.submit([stream]() { (void)stream->close(); });
}

// The pool is kept as a plain pointer, so it has to outlive the handler and the routes registered
// from it.
ProjectFileHandler::ProjectFileHandler(std::shared_ptr<const project::ProjectService> svc, PermGuards guards,
                                       platform::BlockingPool& pool)
    : svc_(std::move(svc)), guards_(std::move(guards)), pool_(&pool) {}

void ProjectFileHandler::register_routes(httpd::Group& org) const {
  // The routes copy these two and not "this", so the handler object may be gone once registration
  // returns.
  auto svc = svc_;
  auto* pool = pool_;
  // One guard value for the six routes.
  auto g = org.group("", {guards_.path("project", "project_id", {"project:view"})});

  g.get("/projects/:project_id/files", [svc, pool](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    const std::string id = trimmed(req.path_value("project_id"));
    if (id.empty()) co_return bad_request(res, "project_id is required");
    auto q = std::make_shared<project::ProjectFileTreeQuery>();
    q->resource_type = trimmed(req.query_value("resource_type"));
    q->task_public_id = trimmed(req.query_value("task_id"));
    q->file_ext = trimmed(req.query_value("file_ext"));
    // An empty value means no filter and passes. The check sees the trimmed value, so " pdf " is
    // accepted.
    if (!q->file_ext.empty() && !valid_project_file_ext(q->file_ext)) co_return bad_request(res, "file_ext is invalid");
    auto pid = std::make_shared<const std::string>(id);
    auto call = [svc, pid, q](C ctx) { return svc->get_project_file_tree(ctx, *pid, *q); };
    co_await call_service(req, res, *pool, project_file_service_errors(), std::move(call));
  });
  // Does not go through call_service, since a success is answered with the file's bytes and not
  // with a result value.
  g.get("/projects/:project_id/files/download",
        [svc, pool](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
          const std::string id = trimmed(req.path_value("project_id"));
          if (id.empty()) co_return bad_request(res, "project_id is required");
          const std::string path = trimmed(req.query_value("path"));
          if (path.empty()) co_return bad_request(res, "file path is required");
          // Lives in the coroutine frame, because the writer holds it by reference until the last
          // chunk is sent.
          const platform::Context ctx = req.context();
          auto a = std::make_shared<const Args>(Args{id, path});
          auto run = [svc, ctx, a]() { return svc->download_project_file(ctx, a->id, a->second); };
          auto r = co_await pool->run(ctx, std::move(run));
          // The last point where a failure can still choose the status; once the writer starts,
          // 200 is on its way.
          if (!r) co_return project_file_service_errors().abort(req, res, r.error());
          co_await write_project_file_response(res, ctx, *pool, std::move(*r));
        });
  g.get("/projects/:project_id/files/:file_public_id/versions",
        [svc, pool](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
          const std::string id = trimmed(req.path_value("project_id"));
          const std::string file = trimmed(req.path_value("file_public_id"));
          if (id.empty() || file.empty()) co_return bad_request(res, kProjectAndFileRequired);
          auto a = std::make_shared<const Args>(Args{id, file});
          auto call = [svc, a](C ctx) { return svc->get_project_file_versions(ctx, a->id, a->second); };
          co_await call_service(req, res, *pool, project_file_service_errors(), std::move(call));
        });
  g.get("/projects/:project_id/files/:file_public_id/download",
        [svc, pool](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
          const std::string id = trimmed(req.path_value("project_id"));
          const std::string file = trimmed(req.path_value("file_public_id"));
          if (id.empty() || file.empty()) co_return bad_request(res, kProjectAndFileRequired);
          const platform::Context ctx = req.context();
          auto a = std::make_shared<const Args>(Args{id, file});
          auto run = [svc, ctx, a]() { return svc->download_project_file_by_public_id(ctx, a->id, a->second); };
          auto r = co_await pool->run(ctx, std::move(run));
          if (!r) co_return project_file_service_errors().abort(req, res, r.error());
          co_await write_project_file_response(res, ctx, *pool, std::move(*r));
        });
  // Both ids come from the path and the request body is not read, so an empty POST is enough.
  g.post("/projects/:project_id/files/:file_public_id/restore",
         [svc, pool](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
           const std::string id = trimmed(req.path_value("project_id"));
           const std::string file = trimmed(req.path_value("file_public_id"));
           if (id.empty() || file.empty()) co_return bad_request(res, kProjectAndFileRequired);
           auto a = std::make_shared<const Args>(Args{id, file});
           auto call = [svc, a](C ctx) { return svc->restore_project_file_version(ctx, a->id, a->second); };
           co_await call_service(req, res, *pool, project_file_service_errors(), std::move(call));
         });
  g.get("/projects/:project_id/memory", [svc, pool](httpd::Request& req, httpd::Response& res) -> platform::Awaitable<void> {
    const std::string id = trimmed(req.path_value("project_id"));
    if (id.empty()) co_return bad_request(res, "project_id is required");
    auto pid = std::make_shared<const std::string>(id);
    auto call = [svc, pid](C ctx) { return svc->get_project_memory(ctx, *pid); };
    co_await call_service(req, res, *pool, project_file_service_errors(), std::move(call));
  });
}

}  // namespace malvoss::api::handler
