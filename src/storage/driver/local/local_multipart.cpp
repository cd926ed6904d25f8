// Multipart uploads and presigned URLs of the local driver.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/json_record.hpp"
#include "platform/fs/paths.hpp"
#include "platform/text/strconv.hpp"
#include "platform/time/time.hpp"
#include "platform/http/url.hpp"
#include "storage/driver/local/local.hpp"
#include "storage/driver/local/local_fs.hpp"
#include "storage/driver/local/local_meta.hpp"

namespace malvoss::storage::driver::local {

namespace path = platform::path;
using platform::fail;

// What create_multipart_upload was told about an upload, kept in uploads_ under its id until the
// upload completes or is aborted. The bucket and key tie the id to one object, while the content
// type and metadata wait here until completion hands them to sync_meta.
struct Driver::Upload {
  std::string bucket;
  std::string key;
  std::string content_type;
  Metadata metadata;
  TimePoint created_at{};
};

namespace {


// File name of a part inside the upload's directory. Four digits are the least width, not a limit:
// 7 gives "part-0007" and 12345 gives "part-12345".
std::string part_name(int n) { return fmt::format("part-{:04d}", n); }

// The signed half of a presign token, carried as JSON. `key` holds "bucket/key" rather than the
// bare key, and `exp` is in Unix seconds.
struct PresignPayload {
  std::string key;
  std::string op;
  std::int64_t exp = 0;

  static constexpr auto json_record() {
    namespace json = platform::json;
    using T = PresignPayload;
    return json::record("presignPayload", json::field("key", &T::key),
                        json::field("op", &T::op), json::field("exp", &T::exp));
  }
};

// Signs the encoded text, not the JSON behind it, so verification can recompute the signature from
// the token's own characters without encoding the payload again.
std::string sign(std::string_view secret, std::string_view payload_b64) {
  return platform::base64::Url.encode(platform::crypto::hmac_sha256(secret, payload_b64));
}

}  // namespace

std::string Driver::upload_dir(std::string_view upload_id) const {
  return path::join(base_dir_, ".multipart", upload_id);
}

// Looks the id up under mp_mu_ and returns a copy, which stays usable after the mutex is released
// and the entry erased. An unknown id gives ErrMultipartAborted; this also covers uploads already
// completed or aborted, since both erase their entry.
Result<Driver::Upload> Driver::validate_upload(std::string_view upload_id,
                                               std::string_view bucket, std::string_view key) {
  std::lock_guard lock(mp_mu_);
  auto it = uploads_.find(upload_id);
  if (it == uploads_.end()) return fail(ErrMultipartAborted);
  // An id works only for the object it was created for. The callers lock by object name, so this
  // check also makes sure that they hold the one lock that serialises work on this upload.
  if (it->second->bucket != bucket || it->second->key != key)
    return platform::fail("multipart upload target mismatch");
  return *it->second;
}

Result<std::string> Driver::create_multipart_upload(const Context&, std::string_view bucket,
                                                    std::string_view key,
                                                    std::span<const PutOption> opts) {
  if (auto s = validate_bucket(bucket); !s) return fail(s.error());
  if (auto s = validate_key(key); !s) return fail(s.error());
  const PutOptions o = apply_options<PutOptions>(opts);
  // Lock order in this file is the object's lock first, then mp_mu_ for the short time the map is
  // touched. Taking them the other way round could deadlock.
  std::unique_lock lock(lock_for(lock_name(bucket, key)));
  const std::string id = platform::crypto::uuid_v4();
  // The directory is made before the id is registered, so upload_part can open a file in it
  // without creating it, and a failed mkdir leaves no entry.
  if (auto s = mkdir_all(upload_dir(id), 0755); !s) return fail(s.error());
  auto up = std::make_shared<Upload>(
      Upload{std::string(bucket), std::string(key), o.content_type, o.metadata, clock_->now()});
  std::lock_guard mp(mp_mu_);
  uploads_.emplace(id, std::move(up));
  return id;
}

Result<CompletedPart> Driver::upload_part(const Context&, std::string_view bucket,
                                          std::string_view key, std::string_view upload_id,
                                          int part_number, Reader& body) {
  if (auto s = validate_bucket(bucket); !s) return fail(s.error());
  if (auto s = validate_key(key); !s) return fail(s.error());
  std::unique_lock lock(lock_for(lock_name(bucket, key)));
  if (auto up = validate_upload(upload_id, bucket, key); !up) return fail(up.error());

  const std::string p = path::join(upload_dir(upload_id), part_name(part_number));
  // O_TRUNC lets a part be sent again under the same number: the new bytes replace the old, and a
  // shorter body leaves no tail of the longer one.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(platform::path_error("open", p, errno));
  platform::File f(fd, p);
  char buf[256 * 1024];
  for (;;) {
    auto n = body.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto s = f.write_all({buf, *n}); !s) return fail(s.error());
  }
  // Closed explicitly so that an error reported only at close fails the part instead of being
  // lost.
  if (auto s = f.close(); !s) return fail(s.error());
  // The etag is a label made from the number, such as "part-7", not a digest. Completion finds
  // parts by part_number and does not read it.
  return CompletedPart{part_number, fmt::format("part-{}", part_number)};
}

Status Driver::complete_multipart_upload(const Context&, std::string_view bucket,
                                         std::string_view key, std::string_view upload_id,
                                         std::span<const CompletedPart> parts) {
  if (auto s = validate_bucket(bucket); !s) return s;
  if (auto s = validate_key(key); !s) return s;
  std::unique_lock lock(lock_for(lock_name(bucket, key)));
  // The copy in `up` is needed to the end: its content type and metadata are used after the map
  // entry is gone.
  auto up = validate_upload(upload_id, bucket, key);
  if (!up) return fail(up.error());
  auto data = data_path(bucket, key);
  if (!data) return fail(data.error());

  // The parts are joined in a fresh directory under base_dir_, away from the object's path, so
  // readers of the key do not see a half-joined file. The later rename works only within one
  // filesystem.
  auto merge_dir = platform::make_temp_dir(base_dir_, ".merge-*");
  if (!merge_dir) return fail(merge_dir.error());
  // Removes the merge directory on every way out, early error returns included. After success the
  // joined file has already been moved out of it.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { (void)remove_all(dir); }
  } cleanup{*merge_dir};

  // Join the listed parts, in list order, into one file.
  const std::string obj = path::join(*merge_dir, "obj");
  const std::string tmp = obj + ".tmp";
  {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(platform::path_error("open", tmp, errno));
    platform::File out(fd, tmp);
    // The list alone decides the content: parts are not sorted by number, and uploaded parts that
    // are not listed are left out.
    for (const auto& part : parts) {
      const std::string p = path::join(upload_dir(upload_id), part_name(part.part_number));
      auto in = open_read(p);
      if (!in) {
        // Nothing of the upload has been touched yet, so the caller can send the absent part and
        // complete again with the same id.
        if (is(in.error(), platform::ErrNotExist))
          return platform::fail(fmt::format("missing multipart part {}", part.part_number));
        return fail(in.error());
      }
      // FdReader only borrows the descriptor, so `in` has to stay alive for the whole copy loop.
      FdReader r(in->fd());
      char buf[256 * 1024];
      for (;;) {
        auto n = r.read(buf);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        if (auto s = out.write_all({buf, *n}); !s) return s;
      }
    }
    if (auto s = out.close(); !s) return s;
  }
  if (auto s = rename_file(tmp, obj); !s) return s;
  if (auto s = remove_all(upload_dir(upload_id)); !s) return s;
  {
    std::lock_guard mp(mp_mu_);
    // Erasing end() would be undefined, so the entry must still exist. validate_upload found it,
    // and the object lock held since then keeps out another complete or abort of this upload.
    uploads_.erase(uploads_.find(upload_id));
  }
  // A key such as "dir/a.txt" needs its parent directories before the rename can place the file.
  if (auto s = mkdir_all(path::dir(*data), 0755); !s) return s;
  if (auto s = rename_file(obj, *data); !s) return s;
  auto m = sync_meta(bucket, key, *data, &up->content_type, &up->metadata, /*force=*/true);
  if (!m) return fail(m.error());
  return {};
}

Status Driver::abort_multipart_upload(const Context&, std::string_view bucket,
                                      std::string_view key, std::string_view upload_id) {
  if (auto s = validate_bucket(bucket); !s) return s;
  if (auto s = validate_key(key); !s) return s;
  std::unique_lock lock(lock_for(lock_name(bucket, key)));
  if (auto up = validate_upload(upload_id, bucket, key); !up) return fail(up.error());
  {
    std::lock_guard mp(mp_mu_);
    // From here on the id is unknown, and a further call with it gets ErrMultipartAborted.
    uploads_.erase(uploads_.find(upload_id));
  }
  return remove_all(upload_dir(upload_id));
}

// ---- Presigned URLs ----

std::string make_presign_token(std::string_view secret, std::string_view object,
                               std::string_view op, std::int64_t expires) {
  auto json = platform::json::encode(PresignPayload{std::string(object), std::string(op), expires});
  // The token is "<payload>.<signature>", both in URL-safe base64. That alphabet has no '.', so
  // the first dot in a token is the separator.
  const std::string p = platform::base64::Url.encode(json ? *json : std::string());
  return p + "." + sign(secret, p);
}

// Accepts a token only if its payload names this bucket, key and operation, agrees with `expires`,
// has not run out and carries a matching signature. The signature is compared last, so a wrong key
// or operation is reported as such even when the signature would not match either.
Status verify_presign_token(std::string_view secret, std::string_view bucket,
                            std::string_view key, std::string_view op, std::string_view token,
                            std::string_view expires, TimePoint now) {
  if (secret.empty()) return platform::fail("sign secret not configured");
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return fail(ErrPresignInvalidToken);
  const std::string_view p = token.substr(0, dot);
  const std::string_view sig = token.substr(dot + 1);
  auto raw = platform::base64::Url.decode(p);
  if (!raw) return fail(ErrPresignInvalidToken);
  auto payload = platform::json::decode<PresignPayload>(*raw);
  if (!payload) return fail(ErrPresignInvalidToken);
  if (payload->key != std::string(bucket) + "/" + std::string(key))
    return fail(ErrPresignKeyMismatch);
  if (payload->op != op) return fail(ErrPresignOpMismatch);
  // The plain `expires` value must equal the signed one, so changing it in the URL does not
  // lengthen the lifetime.
  auto exp = platform::parse_int(expires, 10);
  if (!exp || *exp != payload->exp) return fail(ErrPresignInvalidToken);
  // The expiry second itself is already too late: a one-hour token is good after 3599 seconds and
  // refused after 3600.
  if (platform::unix_seconds(now) >= payload->exp) return fail(ErrPresignExpired);
  // Compared in constant time, so that the duration does not tell how much of a signature was
  // right.
  if (!platform::crypto::constant_time_equal(sign(secret, p), sig))
    return fail(ErrPresignInvalidToken);
  return {};
}

Result<std::string> Driver::presign(std::string_view bucket, std::string_view key,
                                    std::string_view op, Duration lifetime) const {
  if (base_url_.empty())
    return fail(with_detail(ErrInvalidConfig, "BaseURL is required for presigned URL"));
  // The same number goes into the token and the query, as verify_presign_token demands that the
  // two agree.
  const std::int64_t exp = platform::unix_seconds(clock_->now() + lifetime);
  const std::string token =
      make_presign_token(sign_secret_, std::string(bucket) + "/" + std::string(key), op, exp);
  // Strips trailing slashes from a view, leaving base_url_ as it is, so "…/storage/" and
  // "…/storage" give the same URL.
  std::string_view base = base_url_;
  while (base.ends_with('/')) base.remove_suffix(1);
  auto u = platform::url::parse_url(fmt::format("{}/{}/{}", base, bucket, key));
  if (!u) return fail(u.error());
  platform::url::Values q;
  q["token"].push_back(token);
  q["expires"].push_back(std::to_string(exp));
  u->raw_query = platform::url::encode_values(q);
  return u->string();
}

Result<std::string> Driver::presign_get_object(const Context&, std::string_view bucket,
                                               std::string_view key, Duration lifetime,
                                               std::span<const GetOption>) {
  // Checked before presign looks at the base URL, so a driver lacking both reports
  // ErrNotSupported. The options are ignored.
  if (sign_secret_.empty()) return fail(ErrNotSupported);
  return presign(bucket, key, "get", lifetime);
}

Result<std::string> Driver::presign_put_object(const Context&, std::string_view bucket,
                                               std::string_view key, Duration lifetime,
                                               std::span<const PutOption>) {
  if (sign_secret_.empty()) return fail(ErrNotSupported);
  return presign(bucket, key, "put", lifetime);
}

Status Driver::verify_presigned_token(std::string_view bucket, std::string_view key,
                                      std::string_view op, std::string_view token,
                                      std::string_view expires) const {
  return verify_presign_token(sign_secret_, bucket, key, op, token, expires, clock_->now());
}

}  // namespace malvoss::storage::driver::local
