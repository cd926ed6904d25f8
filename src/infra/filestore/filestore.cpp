/*
 * Keeps uploaded files as objects in a storage driver and describes each in a database record.
 * init picks the driver and fills one process-wide state, which the other calls use; those needing
 * the store fail until it has succeeded. An upload is checked, written to the store and only then
 * recorded, and a failed record normally removes the object again. Reading goes the other way: a
 * public id finds the record, its storage URI gives the object key, and the driver opens the
 * object or signs a URL for it. The last functions serve presigned requests directly, without
 * records.
 */
#include "infra/filestore/filestore.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/logs/logs.hpp"
#include "infra/db/file_upload_dao.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/digest_worker.hpp"
#include "platform/text/encoding.hpp"
#include "platform/fs/paths.hpp"
#include "platform/text/text.hpp"
#include "storage/driver/local/local.hpp"
#include "storage/driver/minio/minio.hpp"

namespace malvoss::infra::filestore {

namespace sql = platform::sql;
namespace logs = core::logs;
namespace local = storage::driver::local;
using platform::fail;
using platform::wrap;
using types::FileUpload;

namespace {

// Written once by init during start-up, read without a lock afterwards.
struct State {
  storage::StoragePtr storage;
  std::string bucket{kDefaultBucket};
  storage::DriverType driver;
  std::string sign_secret{local::kDefaultSignSecret};
};
// The state is built on first use. Before init it already holds the default bucket and signing
// secret, but its storage pointer is null, which is what require_storage tests.
State& state() {
  static State s;
  return s;
}

// Applies to presign_upload and presign_download; the calls that start from a file record take
// their lifetime from the caller.
constexpr auto kPresignLifetime = std::chrono::hours(1);
// Staging for the upload digest: two chunks of 1 MiB.
constexpr std::size_t kShaChunk = 1 << 20;
constexpr std::size_t kShaSlots = 2;

constexpr std::array<std::string_view, 19> kComposerAllowedExtensions = {
    ".pdf", ".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx", ".md",  ".markdown", ".html",
    ".htm", ".png", ".jpg",  ".jpeg", ".gif", ".bmp", ".webp", ".svg", ".txt"};

// Go's standard logger line: "2006/01/02 15:04:05 message" on standard error, local time.
void plain_log(std::string_view message) {
  // The stamp takes 19 characters and a terminator, so it fits the 32-byte buffer. The message is
  // printed with an explicit length because a string_view need not end in a null byte.
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::array<char, 32> stamp{};
  std::strftime(stamp.data(), stamp.size(), "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %.*s\n", stamp.data(), static_cast<int>(message.size()), message.data());
}

// The directory of the running executable, else the working directory.
Result<std::string> program_dir() {
  // The link under /proc exists on Linux only; elsewhere, or when it can't be read, the error code
  // is set and the working directory is used. current_path resets the same error code, so the
  // earlier failure does not leak into the second check.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) return platform::path::dir(exe.string());
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return fail(wrap(Error::make(ec.message()), "get working directory"));
  return cwd.string();
}

// Accepts two combinations: system scope with org_id 0 and owner_id 0, or organisation scope with
// both ids above 0. An empty scope counts as organisation. For example, system with org_id 7 fails
// as an invalid scope, while organisation with org_id 7 and owner_id 0 fails for want of an owner.
Status validate_owner(const types::OwnerScope& scope, std::uint64_t org_id, std::uint64_t owner_id) {
  const std::string_view s = scope.empty() ? types::kOwnerScopeOrganization : std::string_view(scope);
  const bool system = s == types::kOwnerScopeSystem;
  const bool org = s == types::kOwnerScopeOrganization;
  if (!(system && org_id == 0) && !(org && org_id > 0)) {
    return fail(fmt::format("invalid owner scope {} for org_id {}", platform::go_quote(scope), org_id));
  }
  if (system && owner_id != 0) return fail("system owner_id must be zero");
  if (org && owner_id == 0) return fail("organization owner is required");
  return {};
}

types::OwnerScope scope_or_default(const types::OwnerScope& scope) {
  return scope.empty() ? types::OwnerScope(types::kOwnerScopeOrganization) : scope;
}

// Fills the fields that the three ways of making a record share, under a newly generated public
// id. Size, storage URI and SHA-256 are left for the caller to set before the record is saved. An
// empty original name falls back to the filename.
FileUpload new_record(const types::OwnerScope& scope, std::uint64_t org_id, std::uint64_t owner_id,
                      const std::string& filename, const std::string& original_name, const std::string& mime_type,
                      const std::string& purpose, const ExtraMetadata& extra) {
  FileUpload f;
  f.public_id = storage::generate_file_public_id();
  f.owner_scope = scope_or_default(scope);
  f.org_id = org_id;
  f.owner_id = owner_id;
  f.filename = filename;
  f.original_name = original_name.empty() ? filename : original_name;
  f.mime_type = mime_type;
  f.purpose = purpose;
  f.status = "active";
  f.metadata.extra = extra;
  return f;
}

// Called before each use of the storage pointer by the public functions, so an uninitialised store
// yields an error instead of a null dereference.
Status require_storage() {
  if (!state().storage) return fail("file store not initialized");
  return {};
}

// Removes the object whose record could not be written, so nothing is stored unrecorded.
// An existing system artifact may be the very object just written under the same key: it stays.
Error record_failure(const Context& ctx, const std::string& key, const Error& err) {
  if (err.is(db::ErrSystemArtifactAlreadyExists)) return wrap(err, "create file upload record");
  // The database error stays the main one even if this deletion fails too: the message then names
  // both, and the original error is attached as the cause.
  if (auto del = state().storage->delete_object(ctx, state().bucket, key); !del) {
    logs::warn_contextw(ctx, "[filestore] cleanup of unrecorded object failed", "key", key, "error",
                         del.error().message());
    return Error::with_causes(fmt::format("create file upload record: {} (cleanup object failed: {})",
                                          err.message(), del.error().message()),
                              {err});
  }
  return wrap(err, "create file upload record");
}

// Best effort: the caller reports its own failure whatever happens here.
void discard_object(const Context& ctx, const std::string& key) {
  if (auto del = state().storage->delete_object(ctx, state().bucket, key); !del) {
    logs::warn_contextw(ctx, "[filestore] discarding rejected upload failed", "key", key, "error",
                        del.error().message());
  }
}

// Passes at most `limit` bytes of the body through, counting and hashing them. Past the first
// chunk the SHA-256 runs on a worker of its own (on copies: the store reuses its buffers), so it
// overlaps the store's MD5, its writes and the body's reads.
class MeteredReader final : public storage::Reader {
 public:
  // The limit counts bytes passed on, not bytes in the source. Throughout, left_ plus count_
  // equals the limit. The source is held by reference and must outlive this reader.
  MeteredReader(storage::Reader& src, std::int64_t limit)
      : src_(src), left_(limit), digest_(platform::crypto::Digest::Algorithm::Sha256, kShaChunk, kShaSlots) {}

  Result<std::size_t> read(std::span<char> buf) override {
    // Returning 0 is how the end of input is reported, so once the limit is used up the store sees
    // a normal end of body and completes its write. The caller must then compare count() with its
    // own maximum to notice the cut.
    if (left_ <= 0 || buf.empty()) return 0;
    // left_ is above 0 here, so the unsigned conversion keeps its value. Shrinking the buffer
    // stops the source from handing over more than may still pass.
    if (static_cast<std::uint64_t>(buf.size()) > static_cast<std::uint64_t>(left_)) {
      buf = buf.first(static_cast<std::size_t>(left_));
    }
    auto n = src_.read(buf);
    if (!n) return n;
    // Only bytes actually read are counted and hashed; a failed read has already returned and
    // changes none of the totals.
    count_ += static_cast<std::int64_t>(*n);
    left_ -= static_cast<std::int64_t>(*n);
    digest_.update(std::string_view(buf.data(), *n));
    return n;
  }
  // A known size is capped at what may still pass, so the store is not promised more than read()
  // will deliver: a 50-byte source under a limit of 11 reports 11. An unknown size stays unknown.
  std::optional<std::int64_t> size() const override {
    auto s = src_.size();
    if (!s) return std::nullopt;
    return std::min(*s, left_);
  }

  std::int64_t count() const { return count_; }
  // Finishes the digest, so it belongs after the last read, once the store has consumed the body.
  std::string hex_digest() { return platform::hex::encode(digest_.finish()); }

 private:
  storage::Reader& src_;
  std::int64_t left_;
  std::int64_t count_ = 0;
  platform::crypto::StagedDigest digest_;
};

std::string key_of_uri(std::string_view uri) {
  auto parsed = storage::parse_uri(uri);
  return parsed ? parsed->key : std::string();
}

// The lookup is passed in as a callable so that the organisation-bound and unscoped queries share
// one treatment. A query error is passed on, an empty optional becomes "file upload record not
// found", and a found record is moved out.
template <class Lookup>
Result<FileUpload> find_org_file(Lookup&& lookup) {
  auto found = lookup();
  if (!found) return fail(found.error());
  if (!*found) return fail("file upload record not found");
  return std::move(**found);
}

// Takes the lookup's result whole, so a failed lookup passes straight through. The record is moved
// into the answer only after the open has finished reading it.
Result<OpenedFile> open_found(const Context& ctx, Result<FileUpload> file) {
  if (!file) return fail(file.error());
  auto body = open_file_upload(ctx, *file);
  if (!body) return fail(body.error());
  return OpenedFile{std::move(*body), std::move(*file)};
}

Result<PresignedFile> presign_found(const Context& ctx, Result<FileUpload> file, platform::Duration lifetime) {
  if (!file) return fail(file.error());
  auto url = presign_download_for_file_upload(ctx, *file, lifetime);
  if (!url) return fail(url.error());
  return PresignedFile{std::move(*url), std::move(*file)};
}

Result<PresignedURL> presign(const Context& ctx, std::string_view bucket, std::string_view key, bool put) {
  if (auto st = require_storage(); !st) return fail(st.error());
  // Computed here from the system clock and the same lifetime the driver receives; it is not read
  // back from the signed URL.
  const auto expires_at = platform::system_clock().now() + kPresignLifetime;
  auto url = put ? state().storage->presign_put_object(ctx, bucket, key, kPresignLifetime)
                 : state().storage->presign_get_object(ctx, bucket, key, kPresignLifetime);
  if (!url) return fail(url.error());
  return PresignedURL{std::move(*url), expires_at};
}

}  // namespace

// ---- Set-up ----

Status init(config::StorageConfig* section) {
  // Both drivers are registered before new_storage is asked for one by name further down.
  local::register_driver();
  storage::driver::minio::register_driver();

  config::StorageConfig made;
  // Without a section the local driver is used. Its directory is the trimmed environment value, or
  // else kLocalDirName beside the executable; a blank value counts as unset. The pointer is then
  // aimed at the local copy, so the code below handles both cases alike.
  if (section == nullptr) {
    const char* env = std::getenv(std::string(kLocalDirEnv).c_str());
    std::string dir(platform::trim_space(env ? env : ""));
    if (dir.empty()) {
      auto base = program_dir();
      if (!base) return fail(base.error());
      dir = platform::path::join(*base, kLocalDirName);
    }
    made.driver = std::string(local::kDriverName);
    made.local_dir = std::move(dir);
    made.bucket = std::string(kDefaultBucket);
    made.sign_secret = std::string(local::kDefaultSignSecret);
    section = &made;
  }
  // These defaults are written into the section itself, so a caller that passed one finds the
  // effective values in it afterwards. The bucket and secret copied into the state at the end are
  // therefore never left empty by an empty setting.
  if (section->local_dir.empty()) section->local_dir = std::string(kLocalDirName);
  if (section->bucket.empty()) section->bucket = std::string(kDefaultBucket);
  if (section->sign_secret.empty()) section->sign_secret = std::string(local::kDefaultSignSecret);
  const storage::DriverType driver = section->driver.empty() ? std::string(local::kDriverName) : section->driver;

  storage::Config cfg;
  cfg.endpoint = section->endpoint;
  // The S3-compatible drivers sign for a region; an empty one takes the MinIO default.
  cfg.region = section->region;
  cfg.access_key = section->access_key;
  cfg.secret_key = section->secret_key;
  cfg.bucket = section->bucket;
  cfg.use_ssl = section->use_ssl;
  cfg.base_dir = section->local_dir;
  cfg.base_url = section->base_url;
  cfg.sign_secret = section->sign_secret;
  // The driver name is recorded before the storage is made: a failed init leaves the rest of
  // the state as it was, but is_local() already answers for the configured driver.
  state().driver = driver;
  // The new storage stays in a local until it is known to be good; a failure returns before the
  // shared pointer, bucket and secret are replaced.
  auto made_storage = storage::new_storage(driver, cfg);
  if (!made_storage) return fail(wrap(made_storage.error(), "init storage"));

  if (section->driver == local::kDriverName) {
    if (auto abs = platform::filepath::abs(section->local_dir)) plain_log("[filestore] local bucket path: " + *abs);
  }

  State& s = state();
  s.storage = std::move(*made_storage);
  s.bucket = section->bucket;
  s.sign_secret = section->sign_secret;
  return {};
}

bool is_local() { return state().driver == local::kDriverName; }
storage::StoragePtr default_storage() { return state().storage; }
std::string default_bucket() { return state().bucket; }
std::string sign_secret() { return state().sign_secret; }


// Judges the name alone, by its last extension and without regard to case; the content is not
// looked at. " Report.PDF " passes as ".pdf", while "archive.tar.gz" is refused because only ".gz"
// counts.
Status validate_composer_upload_filename(std::string_view filename) {
  const std::string_view name = platform::trim_space(filename);
  std::string ext;
  // Scans from the end and stops at a path separator of either style, so a dot in a directory name
  // is not taken for an extension: "dir.v2/readme" yields none and is refused. The index is tested
  // before it is decremented, which keeps the unsigned counter from wrapping at 0.
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/' || name[i] == '\\') break;
    if (name[i] == '.') {
      ext = std::string(name.substr(i));
      break;
    }
  }
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext.empty() ||
      std::find(kComposerAllowedExtensions.begin(), kComposerAllowedExtensions.end(), ext) ==
          kComposerAllowedExtensions.end()) {
    return fail("unsupported file type");
  }
  return {};
}

// ---- Uploads ----

Result<FileUpload> upload(const Context& ctx, const sql::Db& db, const UploadParams& p) {
  // All argument checks come before the first write, so a refused request leaves nothing in the
  // store or the database.
  if (p.data.empty()) return fail("file data is required");
  if (p.filename.empty()) return fail("filename is required");
  if (p.mime_type.empty()) return fail("mime type is required");
  if (auto st = validate_owner(scope_or_default(p.owner_scope), p.org_id, p.owner_id); !st) return fail(st.error());
  if (p.object_key.empty()) return fail("object key is required");
  if (auto st = require_storage(); !st) return fail(st.error());

  const std::string sha = platform::crypto::sha256_hex(p.data);
  storage::BytesReader body(p.data);
  const std::array<storage::PutOption, 1> opts = {storage::with_content_type(p.mime_type)};
  auto put = state().storage->put_object(ctx, state().bucket, p.object_key, body, opts);
  if (!put) return fail(wrap(put.error(), "put object"));

  FileUpload f = new_record(p.owner_scope, p.org_id, p.owner_id, p.filename, p.original_name, p.mime_type, p.purpose,
                            p.metadata);
  // A positive size from the caller is recorded as given; zero or a negative one is replaced by
  // the length of the data.
  f.file_size = p.size > 0 ? p.size : static_cast<std::int64_t>(p.data.size());
  f.storage_uri = put->info.path ? put->info.path->uri() : std::string();
  f.sha256 = sha;
  // The record comes last, so it is never written for an object that failed to store. If saving it
  // fails, record_failure decides whether the object is removed.
  if (auto st = db::create_file_upload(ctx, db, f); !st) return fail(record_failure(ctx, p.object_key, st.error()));
  return f;
}

// Stores a body of unknown length without holding it in memory, measuring and hashing it as the
// driver reads. Size can therefore be judged only after the write, and a body that turns out too
// long or empty has its object deleted again.
Result<FileUpload> upload_stream(const Context& ctx, const sql::Db& db, const UploadStreamParams& p,
                                 storage::Reader& body, std::int64_t max_size) {
  if (p.filename.empty()) return fail("filename is required");
  if (p.mime_type.empty()) return fail("mime type is required");
  if (p.object_key.empty()) return fail("object key is required");
  if (max_size < 1) return fail("max size must be positive");
  if (auto st = validate_owner(scope_or_default(p.owner_scope), p.org_id, p.owner_id); !st) return fail(st.error());
  if (auto st = require_storage(); !st) return fail(st.error());

  // One byte past the limit is enough to tell that the body is too long.
  MeteredReader metered(body, max_size == INT64_MAX ? max_size : max_size + 1);
  const std::array<storage::PutOption, 1> opts = {storage::with_content_type(p.mime_type)};
  auto put = state().storage->put_object(ctx, state().bucket, p.object_key, metered, opts);
  if (!put) return fail(wrap(put.error(), "put object"));
  // With a maximum of 10, the reader lets 11 bytes through: a 50-byte body stops at a count of 11
  // and is refused, while one of exactly 10 bytes is accepted. At INT64_MAX no extra byte is
  // added, since the sum would overflow.
  if (metered.count() > max_size) {
    discard_object(ctx, p.object_key);
    return fail(ErrUploadTooLarge);
  }
  // An empty body shows itself only now, after the store has already accepted an object for it,
  // hence the deletion before the error.
  if (metered.count() == 0) {
    discard_object(ctx, p.object_key);
    return fail(ErrEmptyFile);
  }

  FileUpload f = new_record(p.owner_scope, p.org_id, p.owner_id, p.filename, p.original_name, p.mime_type, p.purpose,
                            p.metadata);
  f.file_size = metered.count();
  f.storage_uri = put->info.path ? put->info.path->uri() : std::string();
  f.sha256 = metered.hex_digest();
  if (auto st = db::create_file_upload(ctx, db, f); !st) return fail(record_failure(ctx, p.object_key, st.error()));
  return f;
}

// Records an object that is stored already: nothing is read from or written to the store, and the
// hash is taken from the caller as it stands. The storage is still required because its path
// builder makes the URI. A failure to save leaves the object alone, since this call did not create
// it.
Result<FileUpload> record_upload(const Context& ctx, const sql::Db& db, const RecordUploadParams& p) {
  if (p.storage_uri.empty()) return fail("storage uri is required");
  if (p.filename.empty()) return fail("filename is required");
  if (auto st = validate_owner(scope_or_default(p.owner_scope), p.org_id, p.owner_id); !st) return fail(st.error());
  if (auto st = require_storage(); !st) return fail(st.error());

  FileUpload f = new_record(p.owner_scope, p.org_id, p.owner_id, p.filename, p.original_name, p.mime_type, p.purpose,
                            p.metadata);
  // The record always names the default bucket in the default storage's scheme.
  f.storage_uri = state().storage->path_builder()->build(state().bucket, key_of_uri(p.storage_uri))->uri();
  const std::string_view given_id = platform::trim_space(p.public_id);
  // A non-blank id from the caller replaces the one new_record generated.
  if (!given_id.empty()) f.public_id = std::string(given_id);
  // A negative size is recorded as 0.
  f.file_size = std::max<std::int64_t>(p.file_size, 0);
  f.sha256 = p.sha256;
  if (auto st = db::create_file_upload(ctx, db, f); !st) return fail(wrap(st.error(), "create file upload record"));
  return f;
}

// ---- Reading and signing ----

Result<OpenedFile> open_file_by_public_id(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                          std::string_view public_id) {
  return open_found(ctx, find_org_file([&] { return db::get_file_upload_by_public_id(ctx, db, org_id, public_id); }));
}

// Unlike the overload above, this lookup carries no organisation id, so the caller must have
// settled that the file may be opened.
Result<OpenedFile> open_file_by_public_id(const Context& ctx, const sql::Db& db, db::Unscoped,
                                          std::string_view public_id) {
  return open_found(ctx,
                    find_org_file([&] { return db::get_file_upload_by_public_id(ctx, db, db::unscoped, public_id); }));
}

// Opens the object through the key in the record's URI and hands the caller ownership of the body
// stream. An unparsable URI is reported before the store is consulted.
Result<std::unique_ptr<storage::ReadCloser>> open_file_upload(const Context& ctx, const FileUpload& file) {
  auto parsed = storage::parse_uri(file.storage_uri);
  if (!parsed) {
    return fail(wrap(wrap(parsed.error(), "invalid storage uri " + platform::go_quote(file.storage_uri)),
                     "parse storage path"));
  }
  if (auto st = require_storage(); !st) return fail(st.error());
  // Objects live in the default bucket whatever bucket an older URI names.
  auto got = state().storage->get_object(ctx, state().bucket, parsed->key);
  if (!got) return fail(wrap(got.error(), "get object"));
  return std::move(got->body);
}

Result<PresignedURL> presign_upload(const Context& ctx, std::string_view bucket, std::string_view key) {
  return presign(ctx, bucket, key, true);
}

Result<PresignedURL> presign_download(const Context& ctx, std::string_view bucket, std::string_view key) {
  return presign(ctx, bucket, key, false);
}

Result<PresignedFile> presign_download_by_public_id(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                                    std::string_view public_id, platform::Duration lifetime) {
  return presign_found(
      ctx, find_org_file([&] { return db::get_file_upload_by_public_id(ctx, db, org_id, public_id); }), lifetime);
}

Result<PresignedFile> presign_download_by_public_id(const Context& ctx, const sql::Db& db, db::Unscoped,
                                                    std::string_view public_id, platform::Duration lifetime) {
  return presign_found(
      ctx, find_org_file([&] { return db::get_file_upload_by_public_id(ctx, db, db::unscoped, public_id); }),
      lifetime);
}

// Signs for the bucket and key named in the record's URI. The record is not looked up again, and
// the object's existence is not checked here.
Result<std::string> presign_download_for_file_upload(const Context& ctx, const FileUpload& file,
                                                     platform::Duration lifetime) {
  auto parsed = storage::parse_uri(file.storage_uri);
  if (!parsed) return fail(wrap(parsed.error(), "parse storage path"));
  if (auto st = require_storage(); !st) return fail(st.error());
  auto url = state().storage->presign_get_object(ctx, parsed->bucket, parsed->key, lifetime);
  if (!url) return fail(wrap(url.error(), "presign url"));
  return url;
}

// Asks the store about the object first, so a failed head request is an error and not a URL. The
// result is an empty string when the store answers without a path, and callers must allow for
// that.
Result<std::string> resolve_public_url(const Context& ctx, std::string_view storage_uri) {
  auto parsed = storage::parse_uri(storage_uri);
  if (!parsed) return fail(wrap(parsed.error(), "parse storage uri"));
  if (auto st = require_storage(); !st) return fail(st.error());
  auto head = state().storage->head_object(ctx, parsed->bucket, parsed->key);
  if (!head) return fail(wrap(head.error(), fmt::format("head object {}/{}", parsed->bucket, parsed->key)));
  return head->path ? head->path->public_url() : std::string();
}

Result<BucketKey> parse_storage_uri(std::string_view storage_uri) {
  auto parsed = storage::parse_uri(storage_uri);
  if (!parsed) return fail(wrap(parsed.error(), "parse storage uri"));
  return BucketKey{std::move(parsed->bucket), std::move(parsed->key)};
}

// ---- The local driver's presigned routes ----

Status verify_presigned_token(std::string_view secret, std::string_view bucket, std::string_view key,
                              std::string_view op, std::string_view token, std::string_view expires,
                              platform::TimePoint now) {
  // The driver's check, in the same order, reported with the file store's own values.
  auto st = local::verify_presign_token(secret, bucket, key, op, token, expires, now);
  // Success returns at once. Below, each known driver error is exchanged for the file store's own
  // value, so callers can test for those without knowing the driver; an unrecognised error is
  // returned unchanged.
  if (st) return {};
  const Error& e = st.error();
  if (e.is(local::ErrPresignExpired)) return fail(ErrPresignExpired);
  if (e.is(local::ErrPresignOpMismatch)) return fail(ErrPresignOpMismatch);
  if (e.is(local::ErrPresignKeyMismatch)) return fail(ErrPresignKeyMismatch);
  if (e.is(local::ErrPresignInvalidToken)) return fail(ErrPresignInvalidToken);
  return st;
}

// Checks against the current system time; the overload above takes the instant as an argument,
// which allows a fixed one.
Status verify_presigned_token(std::string_view secret, std::string_view bucket, std::string_view key,
                              std::string_view op, std::string_view token, std::string_view expires) {
  return verify_presigned_token(secret, bucket, key, op, token, expires, platform::system_clock().now());
}

// Checks no token itself: verify_presigned_token is a separate call, to be made before this one.
// The bucket and key are used as given, no database record is created, and an empty content type
// is left out of the options.
Result<storage::PutObjectResult> handle_presigned_put(const Context& ctx, std::string_view bucket,
                                                      std::string_view key, storage::Reader& body,
                                                      std::string_view content_type) {
  if (auto st = require_storage(); !st) return fail(st.error());
  std::vector<storage::PutOption> opts;
  if (!content_type.empty()) opts.push_back(storage::with_content_type(std::string(content_type)));
  return state().storage->put_object(ctx, bucket, key, body, opts);
}

// The same precondition holds here: the token must have been verified by the caller. The driver's
// result is returned as it is, including any error.
Result<storage::GetObjectResult> handle_presigned_get(const Context& ctx, std::string_view bucket,
                                                      std::string_view key) {
  if (auto st = require_storage(); !st) return fail(st.error());
  return state().storage->get_object(ctx, bucket, key);
}

}  // namespace malvoss::infra::filestore
