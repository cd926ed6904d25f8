// Files: the file service contract and its records, and the service over the server database
// and the file store (uploads, downloads by public id or storage URI, presigned download URLs).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"
#include "platform/sql/db.hpp"
#include "storage/storage.hpp"

namespace malvoss::service::file {

using platform::Context;
using platform::Result;
namespace json = platform::json;

// The HTTP layer answers these two as "file not found"; the cause goes to the error log only.
inline const platform::Error ErrGetFileDownload = platform::Error::make("get file download failed");
inline const platform::Error ErrGetPresignDownloadURL = platform::Error::make("get presign download url failed");
inline const platform::Error ErrPublicIDOrStorageURIRequired =
    platform::Error::make("publicID or storageURI is required");

// Built by the upload route; organisation and owner come from the caller in the context.
struct UploadFileRequest {
  std::uint64_t org_id = 0;    // unused
  std::uint64_t owner_id = 0;  // unused
  storage::Reader* file = nullptr;
  std::string filename{};   // the client's name
  std::string mime_type{};  // the client's type, used only when sniffing gives none
  std::string purpose{};    // first key segment, checked by the route
  std::string source_id{};  // optional key segment, checked by the route
  std::string relative_path{};  // unused
};

struct UploadFileResult {
  std::string public_id{};
  std::string filename{};  // the stored name
  std::string original_name{};
  std::string mime_type{};
  std::int64_t file_size = 0;
  std::string sha256{};
  std::string storage_uri{};
  static constexpr auto json_record() {
    using T = UploadFileResult;
    return json::record("UploadFileResult", json::field("public_id", &T::public_id),
                        json::field("filename", &T::filename), json::field("original_name", &T::original_name),
                        json::field("mime_type", &T::mime_type), json::field("file_size", &T::file_size),
                        json::field("sha256", &T::sha256), json::field("storage_uri", &T::storage_uri));
  }
};

// What the download route turns into response headers.
struct FileDownloadInfo {
  std::string file_name{};
  std::string mime_type{};
  std::int64_t size = 0;
  std::string public_url{};
};

struct FileDownload {
  std::unique_ptr<storage::ReadCloser> body;  // the caller closes it
  FileDownloadInfo info;
};

class FileService {
 public:
  virtual ~FileService() = default;
  virtual Result<UploadFileResult> upload_file(const Context& ctx, const UploadFileRequest& req) const = 0;
  // Organisation 0: an anonymous caller, who reaches system uploads only.
  virtual Result<FileDownload> download_file(const Context& ctx, std::uint64_t org_id,
                                             std::string_view public_id) const = 0;
  virtual Result<FileDownload> download_file_by_uri(const Context& ctx, std::uint64_t org_id,
                                                    std::string_view storage_uri) const = 0;
  // The public id wins over the storage URI when both are given.
  virtual Result<std::string> presign_download_url(const Context& ctx, std::uint64_t org_id,
                                                   std::string_view public_id,
                                                   std::string_view storage_uri) const = 0;
};

std::shared_ptr<const FileService> new_file_service(platform::sql::Db db);

// The extension of a client file name: from its last "." to the end, dot and letter case kept,
// only when no "/" or "\" follows that dot (so a name cannot add key segments); else empty.
std::string file_name_extension(std::string_view name);

}  // namespace malvoss::service::file
