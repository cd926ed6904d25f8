/*
 * Moves files between HTTP and the file service. An upload is parsed and stored in one blocking
 * pass on a pool thread, which returns an Answer for the coroutine to write to the response.
 * Download and preview share read_ids for their checks, then run one blocking service call on the
 * pool and either stream the object or redirect to a signed URL. The route lambdas copy the
 * service and pool pointers, so they do not need the FileHandler after registration.
 */
#include "api/handler/file.hpp"

#include <span>
#include <utility>

#include <re2/re2.h>

#include "api/auth/identity.hpp"
#include "api/handler/storage.hpp"
#include "api/response/response.hpp"
#include "core/logs/logs.hpp"
#include "infra/filestore/filestore.hpp"
#include "platform/httpd/multipart_reader.hpp"
#include "platform/text/text.hpp"

namespace malvoss::api::handler {

namespace filestore = infra::filestore;
namespace file = service::file;
using platform::Awaitable;
using platform::Context;
namespace logs = core::logs;

namespace {

// These are caps on the bytes read for each form field, applied before the value is looked at.
// Going over one is a malformed request: a 65-byte purpose fails here, not in valid_key_segment.
constexpr std::size_t kPurposeLimit = 64;
// Wider than the 64 bytes that valid_key_segment allows, so a 100-byte source_id is read in full
// and then refused as "invalid source_id".
constexpr std::size_t kSourceIDLimit = 256;
constexpr std::size_t kLocalPathLimit = 1024;

// Single dots are fine but two in a row are not: "a.b" passes and "a..b" fails, so a segment
// cannot step up a directory. An empty string fails as well, which is why upload handles absent
// fields before it calls this.
bool valid_key_segment(std::string_view s) {
  static const re2::RE2 kSegment("^[A-Za-z0-9_.-]+$");
  return !s.empty() && s.size() <= 64 && s.find("..") == std::string_view::npos && re2::RE2::FullMatch(s, kSegment);
}

// The file part as the service's stream.
class PartReader final : public storage::Reader {
 public:
  // Borrows the multipart reader and reads from whichever part it stands at, so it must be built
  // after the file part was reached and must not outlive the reader.
  explicit PartReader(httpd::MultipartReader& mr) : mr_(mr) {}
  platform::Result<std::size_t> read(std::span<char> buf) override { return mr_.read(buf.data(), buf.size()); }

 private:
  httpd::MultipartReader& mr_;
};

// The result of the pool work. The thread never touches the response; the coroutine writes it from
// these fields, using `result` for a 200 and `code` and `message` otherwise.
struct Answer {
  int status = 200;
  std::int64_t code = response::kCodeSuccess;
  std::string message;
  file::UploadFileResult result;
};

Answer refuse(int status, std::int64_t code, std::string message) { return {status, code, std::move(message), {}}; }

// Reads the fields up to the file part, streams that part to the service and drains the rest.
// Runs on a pool thread: the body is read with read_some_sync.
Answer upload(const Context& ctx, httpd::Request& req, const file::FileService& svc, const std::string& boundary) {
  // The parser pulls the body as it needs it, so a large file passes through in pieces and is not
  // gathered in memory first.
  httpd::MultipartReader mr([&req](char* p, std::size_t n) { return req.read_some_sync(p, n); }, boundary);
  std::string purpose, source_id, local_path;
  std::optional<httpd::MultipartPart> file_part;
  // Stops at the first file part, since its bytes must be consumed where they stand in the stream.
  // Fields sent after the file are therefore not seen: file first, then purpose "../x", is stored
  // under the default purpose.
  for (;;) {
    auto part = mr.next_part();
    // Two levels of outcome: a failed result is a broken body, an empty optional is the regular
    // end of the form.
    if (!part) return refuse(400, response::kCodeBadRequest, "invalid multipart request");
    if (!*part) break;
    const std::string name = (*part)->form_name();
    // Points at the variable to fill, so the read below is written once. A field sent twice keeps
    // its last value.
    std::string* field = nullptr;
    std::size_t limit = 0;
    if (name == "purpose") {
      field = &purpose, limit = kPurposeLimit;
    } else if (name == "source_id") {
      field = &source_id, limit = kSourceIDLimit;
    } else if (name == "local-path") {
      field = &local_path, limit = kLocalPathLimit;
    } else if (name == "file") {
      // The loop ends without reading the part's content, which leaves the reader at the first
      // byte of the file for PartReader.
      file_part = std::move(**part);
      break;
    } else {
      continue;  // next_part skips it
    }
    auto v = httpd::read_multipart_field(mr, limit);
    if (!v) return refuse(400, response::kCodeBadRequest, "invalid multipart request");
    *field = std::move(*v);
  }
  if (!file_part) return refuse(400, response::kCodeBadRequest, "file is required");
  // Must come before the check, which refuses an empty segment. An empty purpose field is treated
  // like an absent one.
  if (purpose.empty()) purpose = "attachment";
  if (!valid_key_segment(purpose)) return refuse(400, response::kCodeInvalidFile, "invalid purpose");
  if (!source_id.empty() && !valid_key_segment(source_id)) {
    return refuse(400, response::kCodeInvalidFile, "invalid source_id");
  }
  // The path is optional, and only a given one has its file type checked; "/tmp/x/setup.exe" is
  // refused here before any file byte is stored.
  if (!local_path.empty() && !filestore::validate_composer_upload_filename(local_path)) {
    return refuse(400, response::kCodeInvalidFile, "unsupported file type");
  }

  const auto caller = auth::from_context(ctx).caller;
  PartReader body(mr);
  file::UploadFileRequest r;
  // Zero stands for no caller, as in read_ids.
  r.org_id = caller ? caller->org_id : 0;
  r.owner_id = caller ? caller->uin : 0;
  // Points at a local object, so the service can use the stream only during the upload_file call.
  r.file = &body;
  r.filename = file_part->file_name();
  r.mime_type = std::string(file_part->headers.get("Content-Type"));
  r.purpose = std::move(purpose);
  r.source_id = std::move(source_id);
  r.relative_path = std::move(local_path);
  auto res = svc.upload_file(ctx, r);
  if (!res) {
    // The two refusals a client can act on are told apart by identity. Everything else is logged
    // with its text, and the client gets just a general message.
    if (res.error().is(filestore::ErrUploadTooLarge)) {
      return refuse(400, response::kCodeInvalidFile, "file size exceeds maximum allowed size");
    }
    if (res.error().is(filestore::ErrEmptyFile)) {
      return refuse(400, response::kCodeInvalidFile, "empty file is not allowed");
    }
    logs::error_contextf(ctx, "upload file failed: {}", res.error().message());
    return refuse(500, response::kCodeInternal, "upload file failed");
  }
  (void)mr.drain();
  return {200, response::kCodeSuccess, {}, std::move(*res)};
}

// Carriage returns and line feeds become blanks.
std::string header_safe(std::string_view v) {
  std::string out(v);
  for (auto& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

struct Ids {
  std::string public_id;
  std::string storage_uri;
  std::uint64_t org_id = 0;
};

// The two read routes' shared checks; false when answered.
bool read_ids(httpd::Request& req, httpd::Response& res, Ids& ids) {
  // Trimmed first, so a public_id of "%20" counts as absent.
  ids.public_id = std::string(platform::trim_space(req.query_value("public_id")));
  ids.storage_uri = std::string(platform::trim_space(req.query_value("storage_uri")));
  if (ids.public_id.empty() && ids.storage_uri.empty()) {
    response::abort_error(res, 400, response::kCodeBadRequest, "public_id or storage_uri is required");
    return false;
  }
  const auto caller = auth::from_context(req.context()).caller;
  ids.org_id = caller ? caller->org_id : 0;
  // A public_id may be tried without an organisation and the service decides what it reaches; a
  // storage_uri alone needs one. With both given, an anonymous request passes this check.
  if (ids.public_id.empty() && ids.org_id == 0) {
    response::abort_error(res, 401, response::kCodeInternal, "not authenticated");
    return false;
  }
  return true;
}

}  // namespace

FileHandler::FileHandler(std::shared_ptr<const file::FileService> service, platform::BlockingPool& pool)
    : service_(std::move(service)), pool_(&pool) {}

void FileHandler::register_routes(httpd::Group& org) const {
  auto svc = service_;
  platform::BlockingPool* pool = pool_;
  org.post("/files/upload", [svc, pool](httpd::Request& req, httpd::Response& res) -> Awaitable<void> {
    // The boundary is taken from the header before any work is queued, so a JSON post to this
    // route never occupies a pool thread.
    auto boundary = httpd::multipart_boundary(req.header("Content-Type"));
    if (!boundary) {
      response::abort_error(res, 400, response::kCodeBadRequest, "invalid multipart request");
      co_return;
    }
    const Context ctx = req.context();
    auto b = std::make_shared<std::string>(std::move(*boundary));
    httpd::Request* rq = &req;
    // The work borrows the request, so the handler waits for it whatever happens to the client
    // (a client gone makes its body reads fail).
    Context bg = Context::background();
    auto work = [ctx, rq, svc, b]() { return upload(ctx, *rq, *svc, *b); };
    // An error here means the work gave no Answer at all; the refusals made in upload arrive
    // inside `a` as a status other than 200.
    auto a = co_await pool->run(bg, std::move(work));
    if (!a) {
      response::abort_internal(req, res, a.error());
      co_return;
    }
    if (a->status != 200) {
      response::abort_error(res, a->status, a->code, a->message);
      co_return;
    }
    response::success(res, a->result);
  });
}

void FileHandler::register_anonymous_routes(httpd::Group& v1) const {
  auto svc = service_;
  platform::BlockingPool* pool = pool_;
  v1.get("/files/download", [svc, pool](httpd::Request& req, httpd::Response& res) -> Awaitable<void> {
    auto ids = std::make_shared<Ids>();
    if (!read_ids(req, res, *ids)) co_return;
    const Context ctx = req.context();
    // The public_id wins when both ids were sent. The lambda holds shared or copied values and
    // nothing of the request, so it can run under the request's own context, unlike the upload.
    auto open = [ctx, svc, ids]() {
      return ids->public_id.empty() ? svc->download_file_by_uri(ctx, ids->org_id, ids->storage_uri)
                                    : svc->download_file(ctx, ids->org_id, ids->public_id);
    };
    auto dl = co_await pool->run(ctx, std::move(open));
    if (!dl) {
      // Compared by whole text, so only the service's unwrapped error is a 404; the same error
      // inside a longer text answers 500.
      if (dl.error().message() == file::ErrGetFileDownload.message()) {
        response::abort_error(res, 404, response::kCodeNotFound, "file not found");
      } else {
        response::abort_error(res, 500, response::kCodeInternal, "get file download failed");
      }
      co_return;
    }
    const auto& info = dl->info;
    // The stored type can stem from the uploader's own part header, hence header_safe. An unknown
    // type is sent as plain bytes.
    res.headers().set("Content-Type",
                      info.mime_type.empty() ? std::string("application/octet-stream") : header_safe(info.mime_type));
    res.headers().set("Content-Disposition", attachment_disposition(info.file_name));
    // A size of zero or less sets no length here.
    if (info.size > 0) res.headers().set("Content-Length", std::to_string(info.size));
    res.set_status(200);
    // Ownership of the body moves to send_stream. Headers and status are set before it, because
    // they cannot change once the body has begun.
    co_await send_stream(res, *pool, std::shared_ptr<storage::ReadCloser>(std::move(dl->body)));
  });
  v1.get("/files/preview", [svc, pool](httpd::Request& req, httpd::Response& res) -> Awaitable<void> {
    auto ids = std::make_shared<Ids>();
    if (!read_ids(req, res, *ids)) co_return;
    const Context ctx = req.context();
    auto sign = [ctx, svc, ids]() {
      return svc->presign_download_url(ctx, ids->org_id, ids->public_id, ids->storage_uri);
    };
    auto url = co_await pool->run(ctx, std::move(sign));
    if (!url) {
      if (url.error().message() == file::ErrGetPresignDownloadURL.message()) {
        response::abort_error(res, 404, response::kCodeNotFound, "file not found");
      } else {
        response::abort_error(res, 500, response::kCodeInternal, "get presign download url failed");
      }
      co_return;
    }
    // Only the part before '?' is logged, as the query holds the signature that grants access.
    // Without a '?', find returns npos and the whole URL is logged.
    logs::info_contextf(ctx, "redirect to presigned url: {}", std::string_view(*url).substr(0, url->find('?')));
    httpd::redirect(req, res, *url, 302);
  });
}

}  // namespace malvoss::api::handler
