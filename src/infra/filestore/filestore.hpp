// The file store: the server's one door to object storage.
//
// `init` sets up, once at start-up, the process-wide default storage, bucket, driver name and
// signing secret from the `storage` section (the local driver under "tovrin-storage" when the
// section is absent); everything else reads them without a lock afterwards. Uploads go into the
// default bucket and are recorded as FileUpload rows; an upload whose row cannot be written
// removes its object again, so no stored object is left without its record (except a system
// artifact that already exists, whose row may name the very object just written).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "config/server.hpp"
#include "infra/db/scope.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json.hpp"
#include "platform/sql/db.hpp"
#include "storage/storage.hpp"
#include "types/work.hpp"

namespace malvoss::infra::filestore {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;

inline const Error ErrUploadTooLarge = Error::make("file size exceeds maximum allowed size");
inline const Error ErrEmptyFile = Error::make("empty file is not allowed");
// Presigned-URL check failures of the file store, distinct from the local driver's values.
inline const Error ErrPresignExpired = Error::make("presigned url expired");
inline const Error ErrPresignOpMismatch = Error::make("presigned url operation mismatch");
inline const Error ErrPresignKeyMismatch = Error::make("presigned url key mismatch");
inline const Error ErrPresignInvalidToken = Error::make("presigned url invalid token");

inline constexpr std::string_view kDefaultBucket = "dev-bucket";
inline constexpr std::string_view kLocalDirName = "tovrin-storage";
// Overrides the directory of the local storage used when the configuration has no section.
inline constexpr std::string_view kLocalDirEnv = "MALVOSS_STORAGE_LOCAL_DIR";
// What the file service allows one upload to be: 500 MiB.
inline constexpr std::int64_t kMaxUploadSize = 524'288'000;

// ---- Set-up and process-wide state ----

// Builds the default storage from `section` (nullptr: absent), writing the defaults it fills
// (local_dir, bucket, sign_secret) back into it. A driver failure is "init storage: ..." and
// leaves the previous state in place.
Status init(config::StorageConfig* section);
// Whether the configured driver is "local" (the presigned routes are served only then).
bool is_local();
// Null before a successful init.
storage::StoragePtr default_storage();
std::string default_bucket();
std::string sign_secret();

// Accepts only the composer's document and image extensions; else "unsupported file type".
Status validate_composer_upload_filename(std::string_view filename);

// ---- Uploads ----

// Kept as the record's metadata `extra`.
using ExtraMetadata = std::map<std::string, platform::json::RawJson>;

struct UploadParams {
  std::string data;  // the whole file
  std::string filename;
  std::string original_name;  // empty: filename
  std::string mime_type;
  types::OwnerScope owner_scope;  // empty: "organization"
  std::uint64_t org_id = 0;
  std::uint64_t owner_id = 0;
  std::string object_key;
  std::string purpose;
  std::int64_t size = 0;  // <= 0: the length of data
  ExtraMetadata metadata;
};

struct UploadStreamParams {
  std::string filename;
  std::string original_name;
  std::string mime_type;
  types::OwnerScope owner_scope;
  std::uint64_t org_id = 0;
  std::uint64_t owner_id = 0;
  std::string object_key;
  std::string purpose;
  ExtraMetadata metadata;
};

// An object some other party already stored (presigned uploads of the worker).
struct RecordUploadParams {
  std::string storage_uri;
  std::string filename;
  std::string original_name;
  std::string mime_type;
  types::OwnerScope owner_scope;
  std::uint64_t org_id = 0;
  std::uint64_t owner_id = 0;
  std::int64_t file_size = 0;  // negative: 0
  std::string sha256;          // recorded as given
  std::string purpose;
  ExtraMetadata metadata;
  std::string public_id;  // blank: a new one
};

// Stores the bytes under the default bucket and object key and records them.
Result<types::FileUpload> upload(const Context& ctx, const platform::sql::Db& db, const UploadParams& p);
// Streams `body` into storage in one pass, reading at most max_size + 1 bytes, hashing and
// counting on the way. Too long a body fails with ErrUploadTooLarge, an empty one with
// ErrEmptyFile; either way the object is removed.
Result<types::FileUpload> upload_stream(const Context& ctx, const platform::sql::Db& db, const UploadStreamParams& p,
                                        storage::Reader& body, std::int64_t max_size);
// Records an object already in storage; the record names it in the default bucket.
Result<types::FileUpload> record_upload(const Context& ctx, const platform::sql::Db& db, const RecordUploadParams& p);

// ---- Reading and signing ----

struct OpenedFile {
  std::unique_ptr<storage::ReadCloser> body;  // the caller closes it
  types::FileUpload file;
};
// The organisation's file (never a system file); "file upload record not found" when none.
Result<OpenedFile> open_file_by_public_id(const Context& ctx, const platform::sql::Db& db, std::uint64_t org_id,
                                          std::string_view public_id);
// The same across every organisation, for callers that have tied the id to their tenant.
Result<OpenedFile> open_file_by_public_id(const Context& ctx, const platform::sql::Db& db, db::Unscoped,
                                          std::string_view public_id);
// Reads the record's object from the default bucket, whatever bucket its URI names.
Result<std::unique_ptr<storage::ReadCloser>> open_file_upload(const Context& ctx, const types::FileUpload& file);

struct PresignedURL {
  std::string url;
  platform::TimePoint expires_at{};
};
// One-hour URLs for the bucket and key; the driver's error unchanged.
Result<PresignedURL> presign_upload(const Context& ctx, std::string_view bucket, std::string_view key);
Result<PresignedURL> presign_download(const Context& ctx, std::string_view bucket, std::string_view key);

struct PresignedFile {
  std::string url;
  types::FileUpload file;
};
Result<PresignedFile> presign_download_by_public_id(const Context& ctx, const platform::sql::Db& db,
                                                    std::uint64_t org_id, std::string_view public_id,
                                                    platform::Duration lifetime);
Result<PresignedFile> presign_download_by_public_id(const Context& ctx, const platform::sql::Db& db, db::Unscoped,
                                                    std::string_view public_id, platform::Duration lifetime);
// A download URL of the bucket and key the record's URI names.
Result<std::string> presign_download_for_file_upload(const Context& ctx, const types::FileUpload& file,
                                                     platform::Duration lifetime);

// The public URL of an existing object; may be empty where the driver can form none.
Result<std::string> resolve_public_url(const Context& ctx, std::string_view storage_uri);

struct BucketKey {
  std::string bucket;
  std::string key;
};
Result<BucketKey> parse_storage_uri(std::string_view storage_uri);

// ---- The local driver's presigned routes ----

// Checks a local presigned URL's token and expiry text for the bucket, key and operation
// ("put" or "get"); fails with one of the four presign values above, unwrapped, or "sign secret
// not configured".
Status verify_presigned_token(std::string_view secret, std::string_view bucket, std::string_view key,
                              std::string_view op, std::string_view token, std::string_view expires,
                              platform::TimePoint now);
Status verify_presigned_token(std::string_view secret, std::string_view bucket, std::string_view key,
                              std::string_view op, std::string_view token, std::string_view expires);
Result<storage::PutObjectResult> handle_presigned_put(const Context& ctx, std::string_view bucket,
                                                      std::string_view key, storage::Reader& body,
                                                      std::string_view content_type);
Result<storage::GetObjectResult> handle_presigned_get(const Context& ctx, std::string_view bucket,
                                                      std::string_view key);

}  // namespace malvoss::infra::filestore
