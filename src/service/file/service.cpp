/*
 * Moves files between callers, the file store and the upload records in the database. An upload
 * peeks at the head of its stream to pick a media type, then replays those bytes through
 * PeekReader into the store under a generated name. Downloads and presigned URLs settle access
 * first, by public id through resolve_for_access or by storage URI through owned_by, and touch the
 * store after that. Lookup and store failures on the read paths reach the caller as one fixed
 * error per operation, so a missing file and another organisation's file look the same.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "adapter/permission/service.hpp"
#include "core/logs/logs.hpp"
#include "core/snowflake/snowflake.hpp"
#include "infra/db/file_upload_dao.hpp"
#include "infra/filestore/filestore.hpp"
#include "platform/text/mime.hpp"
#include "platform/text/text.hpp"
#include "service/file/file.hpp"

namespace malvoss::service::file {

namespace logs = core::logs;
namespace filestore = infra::filestore;
using platform::fail;
using platform::wrap;
using types::FileUpload;

namespace {

// Holds the first bytes of a stream so they can be looked at, then hands them out ahead of the
// rest. Only this window is ever buffered.
class PeekReader final : public storage::Reader {
 public:
  // Keeps a reference, so the inner reader must outlive this object.
  explicit PeekReader(storage::Reader& inner) : inner_(inner) {}

  // Reads until `n` bytes are held or the stream ends.
  Result<std::string_view> peek(std::size_t n) {
    // One inner read may return fewer bytes than asked, hence the loop. The buffer grows to `n` to
    // give the read room, then shrinks to what arrived: with n = 512, 100 bytes held and 50 read,
    // it ends at 150.
    while (buf_.size() < n && !eof_) {
      const std::size_t have = buf_.size();
      buf_.resize(n);
      auto got = inner_.read(std::span<char>(buf_.data() + have, n - have));
      if (!got) {
        // Drops the unwritten tail, so a failed read leaves just the bytes held before it.
        buf_.resize(have);
        return fail(got.error());
      }
      buf_.resize(have + *got);
      if (*got == 0) eof_ = true;
    }
    // The view points into `buf_`, so a later peek that resizes the buffer can invalidate it. It
    // starts at byte 0 whatever read() has handed out, so peek belongs before the first read.
    return std::string_view(buf_).substr(0, std::min(n, buf_.size()));
  }

  Result<std::size_t> read(std::span<char> out) override {
    // A call serves either the window or the inner stream, never both: with 512 bytes held, a
    // 4096-byte span gets 512 and the next call moves on to `inner_`.
    if (pos_ < buf_.size()) {
      const std::size_t n = std::min(out.size(), buf_.size() - pos_);
      std::memcpy(out.data(), buf_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    if (eof_) return std::size_t{0};
    return inner_.read(out);
  }

  std::optional<std::int64_t> size() const override {
    const auto buffered = static_cast<std::int64_t>(buf_.size() - pos_);
    if (eof_) return buffered;
    // The sum is right when the inner size counts the bytes still unread there. An unknown inner
    // size makes the whole unknown, except after the end was seen, when the window is all that is
    // left.
    auto rest = inner_.size();
    if (!rest) return std::nullopt;
    return *rest + buffered;
  }

 private:
  storage::Reader& inner_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

// The sniffed type without parameters; the client's type when that does not parse.
std::string choose_mime_type(std::string_view head, std::string_view client_type) {
  // Sniffing wins over the client: text sent as "text/markdown" is recorded as "text/plain", and
  // taking `type` alone drops a charset parameter.
  auto mt = platform::parse_media_type(platform::detect_content_type(head));
  if (!mt) return std::string(client_type);
  return mt->type;
}

// Purpose "attachment", organisation 7 and source "abc" give "attachment/7/abc/uploads/<stored
// name>"; an empty source drops its segment instead of leaving "//" in the key.
std::string upload_object_key(std::string_view purpose, std::uint64_t org, std::string_view source_id,
                              std::string_view stored_name) {
  if (!source_id.empty()) return fmt::format("{}/{}/{}/uploads/{}", purpose, org, source_id, stored_name);
  return fmt::format("{}/{}/uploads/{}", purpose, org, stored_name);
}

class FileServiceImpl final : public FileService {
 public:
  explicit FileServiceImpl(platform::sql::Db db) : db_(std::move(db)) {}

  Result<UploadFileResult> upload_file(const Context& ctx, const UploadFileRequest& req) const override {
    auto caller = adapter::permission::must_caller_org(ctx);
    if (!caller) return fail(caller.error());
    if (req.file == nullptr) return fail("upload file: file is required");

    PeekReader body(*req.file);
    auto head = body.peek(platform::kSniffLen);
    if (!head) return fail(wrap(head.error(), "upload file"));
    const std::string mime = choose_mime_type(*head, req.mime_type);
    // The generated id keeps equal client names apart; of the client's name, the extension alone
    // gets into the key.
    const std::string stored_name = core::snowflake::generate_id_base58() + file_name_extension(req.filename);

    filestore::UploadStreamParams p;
    p.filename = stored_name;
    p.original_name = req.filename;
    p.mime_type = mime;
    p.org_id = caller->org_id;
    p.owner_id = caller->uin;
    p.object_key = upload_object_key(req.purpose, caller->org_id, req.source_id, stored_name);
    p.purpose = req.purpose;
    // Pass `body`, not `*req.file`: the peeked bytes are already gone from the request's reader,
    // and the stored file would lack its head.
    auto f = filestore::upload_stream(ctx, db_, p, body, filestore::kMaxUploadSize);
    if (!f) return fail(wrap(f.error(), "upload file"));

    UploadFileResult out;
    out.public_id = f->public_id;
    out.filename = f->filename;
    out.original_name = req.filename;
    out.mime_type = f->mime_type;
    out.file_size = f->file_size;
    out.sha256 = f->sha256;
    out.storage_uri = f->storage_uri;
    return out;
  }

  Result<FileDownload> download_file(const Context& ctx, std::uint64_t org_id,
                                     std::string_view public_id) const override {
    auto f = resolve_for_access(ctx, org_id, public_id);
    // A failed query and an absent record differ in the log line alone; the caller gets the same
    // error.
    if (!f || !*f) {
      logs::error_contextf(ctx, "resolve file upload by public id failed: {}",
                           f ? std::string("file upload not found") : f.error().message());
      return fail(ErrGetFileDownload);
    }
    auto body = filestore::open_file_upload(ctx, **f);
    if (!body) {
      logs::error_contextf(ctx, "open file by public id failed: {}", body.error().message());
      return fail(ErrGetFileDownload);
    }
    FileDownload out;
    out.body = std::move(*body);
    out.info.file_name = (*f)->original_name;
    out.info.mime_type = (*f)->mime_type;
    out.info.size = (*f)->file_size;
    out.info.public_url = std::string(platform::trim_space((*f)->storage_uri));
    return out;
  }

  Result<FileDownload> download_file_by_uri(const Context& ctx, std::uint64_t org_id,
                                            std::string_view storage_uri) const override {
    const std::string uri(platform::trim_space(storage_uri));
    auto bk = filestore::parse_storage_uri(uri);
    if (!bk) {
      logs::error_contextf(ctx, "parse storage URI failed: {}", bk.error().message());
      return fail(ErrGetFileDownload);
    }
    // Ownership is checked on the trimmed URI, since the lookup wants an exact match, and before
    // the store is asked for anything.
    if (!owned_by(ctx, org_id, uri)) return fail(ErrGetFileDownload);
    auto st = filestore::default_storage();
    if (!st) {
      logs::error_contextf(ctx, "get object failed: {}", "storage is not initialized");
      return fail(ErrGetFileDownload);
    }
    auto obj = st->get_object(ctx, bk->bucket, bk->key);
    if (!obj) {
      logs::error_contextf(ctx, "get object failed: {}", obj.error().message());
      return fail(ErrGetFileDownload);
    }
    FileDownload out;
    out.body = std::move(obj->body);
    // No upload record is kept here, so the name is the last key segment, the stored name and not
    // the client's, and the media type and public URL stay empty.
    const auto slash = bk->key.rfind('/');
    out.info.file_name = slash == std::string::npos ? bk->key : bk->key.substr(slash + 1);
    out.info.size = obj->info.size;
    return out;
  }

  Result<std::string> presign_download_url(const Context& ctx, std::uint64_t org_id, std::string_view public_id,
                                           std::string_view storage_uri) const override {
    std::string uri;
    bool given_by_caller = false;
    if (!public_id.empty()) {
      auto f = resolve_for_access(ctx, org_id, public_id);
      if (!f) {
        logs::error_contextf(ctx, "get file upload by publicID failed: {}", f.error().message());
        return fail(ErrGetPresignDownloadURL);
      }
      if (!*f) return fail(ErrGetPresignDownloadURL);
      uri = (*f)->storage_uri;
    } else {
      uri = std::string(storage_uri);
      given_by_caller = true;
    }
    uri = std::string(platform::trim_space(uri));
    if (uri.empty()) return fail(ErrPublicIDOrStorageURIRequired);
    // A URI taken from a record has passed resolve_for_access. Checking it again here would refuse
    // system uploads to anonymous callers, as owned_by is false for organisation 0.
    if (given_by_caller && !owned_by(ctx, org_id, uri)) return fail(ErrGetPresignDownloadURL);
    auto bk = filestore::parse_storage_uri(uri);
    if (!bk) {
      logs::error_contextf(ctx, "parse storage URI failed: {}", bk.error().message());
      return fail(ErrGetPresignDownloadURL);
    }
    auto url = filestore::presign_download(ctx, bk->bucket, bk->key);
    if (!url) {
      logs::error_contextf(ctx, "presign download failed: {}", url.error().message());
      return fail(ErrGetPresignDownloadURL);
    }
    // `url->url` is a member, which a plain return would copy; the move avoids that.
    return std::move(url->url);
  }

 private:
  // The organisation's own upload, else a system upload; never another organisation's.
  Result<std::optional<FileUpload>> resolve_for_access(const Context& ctx, std::uint64_t org_id,
                                                       std::string_view public_id) const {
    if (org_id != 0) {
      auto own = infra::db::get_file_upload_by_public_id(ctx, db_, org_id, public_id);
      // An error ends the lookup just as a hit does. Only a clean miss falls through to system
      // uploads, so a database failure is not hidden by the second query.
      if (!own || *own) return own;
    }
    return infra::db::get_system_file_upload_by_public_id(ctx, db_, public_id);
  }

  // Whether an upload of the organisation holds exactly this storage URI. An anonymous caller
  // owns nothing.
  bool owned_by(const Context& ctx, std::uint64_t org_id, std::string_view uri) const {
    if (org_id == 0) return false;
    auto f = infra::db::get_file_upload_by_storage_uri(ctx, db_, org_id, uri);
    if (!f) {
      logs::error_contextf(ctx, "get file upload by storage URI failed: {}", f.error().message());
      return false;
    }
    return f->has_value();
  }

  platform::sql::Db db_;
};

}  // namespace

std::string file_name_extension(std::string_view name) {
  // "notes.v2.final.md" gives ".md"; in "a.x/../../y" the last dot is followed by "/y", so the
  // result is empty.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view ext = name.substr(dot);
  if (ext.find_first_of("/\\") != std::string_view::npos) return {};
  return std::string(ext);
}

std::shared_ptr<const FileService> new_file_service(platform::sql::Db db) {
  return std::make_shared<FileServiceImpl>(std::move(db));
}

}  // namespace malvoss::service::file
