// The object-storage contract: one `Storage` interface over buckets and keys, served by
// interchangeable drivers (local filesystem, S3-compatible), with its option and result records,
// the shared error values, storage paths and URIs, and the process-wide driver registry.
//
// Drivers register under a name at start-up (their `register_driver()`), then `new_storage`
// builds the process's storage from its configuration. Records keep storage URIs
// (s3://bucket/key or file:///bucket/key) rather than driver-specific paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::storage {

using platform::Context;
using platform::Duration;
using platform::Error;
using platform::Result;
using platform::Status;
using platform::TimePoint;

using Metadata = std::map<std::string, std::string>;

// ---- Error values (matched by identity through any wrapping) ----

inline const Error ErrNotFound = Error::make("storage: object not found");
inline const Error ErrAlreadyExists = Error::make("storage: object already exists");
inline const Error ErrNotSupported = Error::make("storage: operation not supported");
inline const Error ErrInvalidPath = Error::make("storage: invalid storage path");
inline const Error ErrInvalidConfig = Error::make("storage: invalid config");
inline const Error ErrPermission = Error::make("storage: permission denied");
inline const Error ErrMultipartAborted = Error::make("storage: multipart upload was aborted");

// ---- Configuration ----

// What a driver factory gets. Which driver reads which field is noted beside it.
struct Config {
  std::string endpoint;    // S3-compatible
  std::string region;      // S3-compatible
  std::string access_key;  // S3-compatible
  std::string secret_key;  // S3-compatible
  std::string bucket;      // no driver
  bool use_ssl = false;    // no driver: the endpoint's scheme decides
  std::string base_dir;    // local: root directory
  std::string sign_secret; // local: key of its presigned URLs
  std::string base_url;    // local (public and presigned URLs), S3-compatible (public URLs)
  std::int64_t max_retries = 0;  // no driver
  Duration timeout{};            // no driver
  std::map<std::string, std::string> extra_options;  // no driver
};

using DriverType = std::string;

// How public URLs of S3-compatible storage are formed: "virtual-hosted" puts the bucket in the
// host name; anything else means path style.
using URLStyle = std::string;
inline constexpr std::string_view kURLStyleVirtualHosted = "virtual-hosted";
inline constexpr std::string_view kURLStylePath = "path";

// Public domain of the one provider whose endpoints switch to virtual-hosted addressing.
inline constexpr std::string_view kVirtualHostedDomain = "myqcloud.com";

// ---- Options ----

struct ByteRange {
  std::int64_t start = 0;  // first byte wanted
  std::int64_t end = 0;    // last byte wanted, inclusive ("bytes=start-end")
};

struct PutOptions {
  std::string content_type;
  std::string content_md5;  // standard padded Base64 of the body's MD5 digest
  Metadata metadata;
  std::string storage_class;
  bool if_not_exists = false;
};

struct GetOptions {
  std::optional<ByteRange> byte_range;
};

struct ListOptions {
  std::int64_t max_keys = 0;  // > 0: most items per call; else the driver's default
  std::string start_after;
  std::string continuation_token;
  bool recursive = false;  // false: keys are grouped at "/" into common prefixes
};

struct ParseURLOptions {
  std::string bucket;  // assumed when a public URL does not show one
};

using PutOption = std::function<void(PutOptions&)>;
using GetOption = std::function<void(GetOptions&)>;
using ListOption = std::function<void(ListOptions&)>;
using ParseURLOption = std::function<void(ParseURLOptions&)>;

PutOption with_content_type(std::string content_type);
PutOption with_content_md5(std::string content_md5);
PutOption with_metadata(Metadata metadata);
PutOption with_storage_class(std::string storage_class);
PutOption with_if_not_exists();
GetOption with_byte_range(std::int64_t start, std::int64_t end);
ListOption with_max_keys(std::int64_t max_keys);
ListOption with_start_after(std::string key);
ListOption with_continuation_token(std::string token);
ListOption with_recursive(bool recursive = true);
ParseURLOption with_bucket(std::string bucket);

// Applies `opts` in order to an empty record.
template <class Record>
Record apply_options(std::span<const std::function<void(Record&)>> opts) {
  Record r{};
  for (const auto& o : opts)
    if (o) o(r);
  return r;
}

// ---- Streams ----

// A readable byte stream. read() fills up to buf.size() bytes; 0 means the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
  // The number of bytes still to come, when the stream knows it. Drivers that must announce a
  // length up front (S3) stream directly when it is known and buffer or split otherwise.
  virtual std::optional<std::int64_t> size() const { return std::nullopt; }
  // Starts the stream again from where it began, so that a refused request can be sent again;
  // false when it cannot (the request is then not retried).
  virtual bool rewind() { return false; }
};

// A stream its reader must close. Destruction closes it too, dropping the close error.
class ReadCloser : public Reader {
 public:
  virtual Status close() = 0;
};

// Reads a caller-owned byte string; its size is known.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  Result<std::size_t> read(std::span<char> buf) override;
  std::optional<std::int64_t> size() const override {
    return static_cast<std::int64_t>(data_.size() - pos_);
  }
  bool rewind() override {
    pos_ = 0;
    return true;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Adapts a read function (an HTTP body, a pipe) whose length may be unknown.
class FnReader final : public Reader {
 public:
  using ReadFn = std::function<Result<std::size_t>(std::span<char>)>;
  explicit FnReader(ReadFn fn, std::optional<std::int64_t> size = std::nullopt)
      : fn_(std::move(fn)), size_(size) {}
  Result<std::size_t> read(std::span<char> buf) override;
  std::optional<std::int64_t> size() const override { return size_; }

 private:
  ReadFn fn_;
  std::optional<std::int64_t> size_;
};

// Everything left in `r`, failing with "storage: stream longer than N bytes" past `max_bytes`.
Result<std::string> read_all(Reader& r, std::size_t max_bytes);

// ---- Paths ----

// A bucket and key with their storage URI and public URL.
class StoragePath {
 public:
  virtual ~StoragePath() = default;
  virtual std::string bucket() const = 0;
  virtual bool is_local() const = 0;
  virtual std::string key() const = 0;
  std::string path() const { return bucket() + "/" + key(); }
  // Empty where no public URL can be formed.
  virtual std::string public_url() const = 0;
  virtual std::string scheme() const = 0;
  // build_uri of the scheme, bucket and key; empty on failure.
  std::string uri() const;
};
using StoragePathPtr = std::shared_ptr<const StoragePath>;

class PathBuilder {
 public:
  virtual ~PathBuilder() = default;
  // Never fails and checks nothing.
  virtual StoragePathPtr build(std::string_view bucket, std::string_view key) const = 0;
  virtual Result<StoragePathPtr> parse_public_url(std::string_view raw,
                                                  std::span<const ParseURLOption> opts = {}) const = 0;
};
using PathBuilderPtr = std::shared_ptr<const PathBuilder>;

// Path builder of S3-compatible storage.
class S3PathBuilder final : public PathBuilder {
 public:
  std::string base_url;
  std::string endpoint;
  std::string region;
  URLStyle url_style;

  StoragePathPtr build(std::string_view bucket, std::string_view key) const override;
  Result<StoragePathPtr> parse_public_url(std::string_view raw,
                                          std::span<const ParseURLOption> opts = {}) const override;
};

// Path builder of the local driver: AbsDir is its root, BaseURL where its objects are served.
class LocalPathBuilder final : public PathBuilder {
 public:
  std::string abs_dir;
  std::string base_url;

  StoragePathPtr build(std::string_view bucket, std::string_view key) const override;
  Result<StoragePathPtr> parse_public_url(std::string_view raw,
                                          std::span<const ParseURLOption> opts = {}) const override;
};

// ---- Results ----

struct ObjectInfo {
  StoragePathPtr path;
  std::int64_t size = 0;
  std::string etag;
  std::string content_type;
  TimePoint last_modified{};
  Metadata metadata;
};

struct PutObjectResult {
  ObjectInfo info;
  std::string version_id;  // empty where the driver keeps no versions
};

struct GetObjectResult {
  std::unique_ptr<ReadCloser> body;  // the caller closes it
  ObjectInfo info;
};

struct CompletedPart {
  int part_number = 0;
  std::string etag;
};

struct ListObjectsOutput {
  std::vector<ObjectInfo> contents;
  std::vector<std::string> common_prefixes;
  bool is_truncated = false;
  std::string next_continuation_token;
};

struct DeleteFailure {
  std::string key;
  Error err;
};

// Payload of the error a bulk delete returns when any key failed: find it with
// `err.as<BulkDeleteError>()`. The error's text is "storage: N object(s) failed to delete".
struct BulkDeleteError {
  std::vector<DeleteFailure> failures;
};
Error bulk_delete_error(std::vector<DeleteFailure> failures);

// ---- The contract ----

class Storage {
 public:
  virtual ~Storage() = default;

  virtual Status abort_multipart_upload(const Context& ctx, std::string_view bucket,
                                        std::string_view key, std::string_view upload_id) = 0;
  virtual Status complete_multipart_upload(const Context& ctx, std::string_view bucket,
                                           std::string_view key, std::string_view upload_id,
                                           std::span<const CompletedPart> parts) = 0;
  virtual Status copy_object(const Context& ctx, std::string_view src_bucket,
                             std::string_view src_key, std::string_view dst_bucket,
                             std::string_view dst_key) = 0;
  virtual Result<std::string> create_multipart_upload(const Context& ctx, std::string_view bucket,
                                                      std::string_view key,
                                                      std::span<const PutOption> opts = {}) = 0;
  virtual Status delete_object(const Context& ctx, std::string_view bucket,
                               std::string_view key) = 0;
  // Fails with a BulkDeleteError when any key failed.
  virtual Status delete_objects(const Context& ctx, std::string_view bucket,
                                std::span<const std::string> keys) = 0;
  virtual Result<GetObjectResult> get_object(const Context& ctx, std::string_view bucket,
                                             std::string_view key,
                                             std::span<const GetOption> opts = {}) = 0;
  virtual Result<ObjectInfo> head_object(const Context& ctx, std::string_view bucket,
                                         std::string_view key) = 0;
  virtual Result<ListObjectsOutput> list_objects(const Context& ctx, std::string_view bucket,
                                                 std::string_view prefix,
                                                 std::span<const ListOption> opts = {}) = 0;
  virtual PathBuilderPtr path_builder() const = 0;
  virtual Result<std::string> presign_get_object(const Context& ctx, std::string_view bucket,
                                                 std::string_view key, Duration lifetime,
                                                 std::span<const GetOption> opts = {}) = 0;
  virtual Result<std::string> presign_put_object(const Context& ctx, std::string_view bucket,
                                                 std::string_view key, Duration lifetime,
                                                 std::span<const PutOption> opts = {}) = 0;
  virtual Result<PutObjectResult> put_object(const Context& ctx, std::string_view bucket,
                                             std::string_view key, Reader& body,
                                             std::span<const PutOption> opts = {}) = 0;
  virtual Result<CompletedPart> upload_part(const Context& ctx, std::string_view bucket,
                                            std::string_view key, std::string_view upload_id,
                                            int part_number, Reader& body) = 0;
};
using StoragePtr = std::shared_ptr<Storage>;

// ---- URIs and checks ----

// s3://<bucket>/<key> (bucket required) or file:///<bucket>/<key>. Any other scheme, or "s3"
// without a bucket, fails with ErrInvalidPath itself.
Result<std::string> build_uri(std::string_view scheme, std::string_view bucket,
                              std::string_view key);

// "file_" + a Base58 Snowflake id: the public id of a stored file, also of files that others
// upload through presigned URLs.
std::string generate_file_public_id();

struct ParsedURI {
  std::string scheme;
  std::string bucket;
  std::string key;
};
// The inverse of build_uri; every failure is the bare ErrInvalidPath.
Result<ParsedURI> parse_uri(std::string_view uri);

// 3 to 63 characters of [a-z0-9-], beginning and ending with a letter or digit.
Status validate_bucket(std::string_view bucket);
// Non-empty, no leading "/", no ".." anywhere, no "//".
Status validate_key(std::string_view key);

// Go's url.JoinPath onto `base`, written back; empty when `base` is empty or does not parse.
std::string url_join_path(std::string_view base, std::span<const std::string_view> elems);

// "<err>: <detail>", wrapping `err` (the "%w: ..." form of the storage messages).
Error with_detail(const Error& err, std::string_view detail);

// ---- Registry ----

using StorageFactory = std::function<Result<StoragePtr>(const Config&)>;
using PathBuilderFactory = std::function<PathBuilderPtr(const Config&)>;

// An empty name, an empty factory or a name already taken is a programming error: it throws
// std::logic_error with the registry's text, which stops start-up.
void register_storage(std::string_view name, StorageFactory factory);
void register_path_builder(std::string_view name, PathBuilderFactory factory);

// The storage of the named driver; every failure wraps ErrInvalidConfig.
Result<StoragePtr> new_storage(std::string_view driver, const Config& cfg);

}  // namespace malvoss::storage
