// The local filesystem driver: each object is a plain file under <root>/data/<bucket>/<key>,
// with a JSON sidecar under <root>/meta/<bucket>/<sha1(key)>.json holding its ETag, content
// type, times and metadata. Per-object reader-writer locks keep writers of one object apart
// inside the process; data and sidecars are replaced by rename, so readers never see a part.
//
// It also keeps multipart uploads (parts under <root>/.multipart/<upload id>/, the upload table
// in memory) and makes presigned URLs for the server's presigned storage routes, signed with
// HMAC-SHA256 over a small JSON payload.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/base/clock.hpp"
#include "platform/time/time.hpp"
#include "storage/storage.hpp"

namespace malvoss::storage::driver::local {

inline constexpr std::string_view kDriverName = "local";

// The built-in signing secret: the default value of the storage section's `sign_secret`.
inline constexpr std::string_view kDefaultSignSecret = "qiravu-tokem-bandfix";
// True when `secret` is the built-in one, which anyone can read and so forge URLs with.
bool uses_default_sign_secret(std::string_view secret);

// Presigned-URL verification failures, returned as they are (not wrapped).
inline const Error ErrPresignExpired = Error::make("presigned url expired");
inline const Error ErrPresignOpMismatch = Error::make("presigned url operation mismatch");
inline const Error ErrPresignKeyMismatch = Error::make("presigned url key mismatch");
inline const Error ErrPresignInvalidToken = Error::make("presigned url invalid token");

// The token of a presigned URL: base64url(JSON {"key","op","exp"}) "." base64url(HMAC-SHA256),
// both padded. `object` is "<bucket>/<key>", `op` "get" or "put", `expires` Unix seconds.
std::string make_presign_token(std::string_view secret, std::string_view object,
                               std::string_view op, std::int64_t expires);
// Checks a token and the "expires" text of its URL against the object and operation, in the
// order key, operation, expiry text, time, signature. Fails with one of the four values above,
// or "sign secret not configured" when `secret` is empty.
Status verify_presign_token(std::string_view secret, std::string_view bucket,
                            std::string_view key, std::string_view op, std::string_view token,
                            std::string_view expires, TimePoint now);

struct Options {
  platform::Clock* clock = nullptr;  // "now" of sidecars and presigned URLs; nullptr: system
  // The zone file times are read in (a sidecar's data_mtime carries its offset); unset: the
  // process's local zone; nullptr: UTC.
  std::optional<const date::time_zone*> zone{};
};

class Driver final : public Storage {
 public:
  Status abort_multipart_upload(const Context& ctx, std::string_view bucket, std::string_view key,
                                std::string_view upload_id) override;
  Status complete_multipart_upload(const Context& ctx, std::string_view bucket,
                                   std::string_view key, std::string_view upload_id,
                                   std::span<const CompletedPart> parts) override;
  Status copy_object(const Context& ctx, std::string_view src_bucket, std::string_view src_key,
                     std::string_view dst_bucket, std::string_view dst_key) override;
  Result<std::string> create_multipart_upload(const Context& ctx, std::string_view bucket,
                                              std::string_view key,
                                              std::span<const PutOption> opts) override;
  Status delete_object(const Context& ctx, std::string_view bucket, std::string_view key) override;
  Status delete_objects(const Context& ctx, std::string_view bucket,
                        std::span<const std::string> keys) override;
  Result<GetObjectResult> get_object(const Context& ctx, std::string_view bucket,
                                     std::string_view key,
                                     std::span<const GetOption> opts) override;
  Result<ObjectInfo> head_object(const Context& ctx, std::string_view bucket,
                                 std::string_view key) override;
  Result<ListObjectsOutput> list_objects(const Context& ctx, std::string_view bucket,
                                         std::string_view prefix,
                                         std::span<const ListOption> opts) override;
  PathBuilderPtr path_builder() const override { return pb_; }
  Result<std::string> presign_get_object(const Context& ctx, std::string_view bucket,
                                         std::string_view key, Duration lifetime,
                                         std::span<const GetOption> opts) override;
  Result<std::string> presign_put_object(const Context& ctx, std::string_view bucket,
                                         std::string_view key, Duration lifetime,
                                         std::span<const PutOption> opts) override;
  Result<PutObjectResult> put_object(const Context& ctx, std::string_view bucket,
                                     std::string_view key, Reader& body,
                                     std::span<const PutOption> opts) override;
  Result<CompletedPart> upload_part(const Context& ctx, std::string_view bucket,
                                    std::string_view key, std::string_view upload_id,
                                    int part_number, Reader& body) override;

  // Checks the token and expiry text of a presigned URL for this driver's secret and clock.
  Status verify_presigned_token(std::string_view bucket, std::string_view key,
                                std::string_view op, std::string_view token,
                                std::string_view expires) const;

  struct Meta;  // the sidecar record
  struct Upload;

 private:
  friend Result<std::shared_ptr<Driver>> new_driver(const Config& cfg, Options opts);
  Driver() = default;

  std::shared_mutex& lock_for(const std::string& name);
  Result<std::string> data_path(std::string_view bucket, std::string_view key) const;
  std::string meta_path(std::string_view bucket, std::string_view key) const;
  Result<Meta> sync_meta(std::string_view bucket, std::string_view key,
                         const std::string& data_path, const std::string* content_type,
                         const Metadata* metadata, bool force);
  Status write_meta(std::string_view bucket, std::string_view key, const Meta& m);
  ObjectInfo info_of(std::string_view bucket, std::string_view key, const Meta& m,
                     bool with_metadata) const;
  Result<Upload> validate_upload(std::string_view upload_id, std::string_view bucket,
                                 std::string_view key);
  std::string upload_dir(std::string_view upload_id) const;
  Result<std::string> presign(std::string_view bucket, std::string_view key, std::string_view op,
                              Duration lifetime) const;

  std::string base_dir_;
  std::string base_url_;
  std::string sign_secret_;
  platform::Clock* clock_ = nullptr;
  const date::time_zone* zone_ = nullptr;
  std::shared_ptr<const LocalPathBuilder> pb_;

  std::mutex keys_mu_;  // guards keys_ only
  std::map<std::string, std::unique_ptr<std::shared_mutex>, std::less<>> keys_;

  std::mutex mp_mu_;  // guards uploads_ only
  std::map<std::string, std::shared_ptr<const Upload>, std::less<>> uploads_;
};

// The driver over cfg.base_dir (created with its parents), reading base_url and sign_secret.
Result<std::shared_ptr<Driver>> new_driver(const Config& cfg, Options opts = {});
// LocalPathBuilder{abs_dir = base_dir, base_url = base_url}.
PathBuilderPtr new_path_builder(const Config& cfg);

// Registers "local" with the storage registry; later calls do nothing.
void register_driver();

}  // namespace malvoss::storage::driver::local
