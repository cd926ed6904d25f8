/*
 * Stores objects as plain files under a data tree and keeps a JSON record for each in a parallel
 * meta tree. Single-object operations check the bucket and key, take that object's lock from a
 * shared map (shared to read, exclusive to write or delete), and only then turn the key into a
 * path. A put streams to a temporary file, renames it into place and writes the record last. Reads
 * go through sync_meta, which reuses the record while its saved time and size still match the data
 * file and otherwise hashes the file and writes a new one.
 */
#include "storage/driver/local/local.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/json_record.hpp"
#include "platform/fs/paths.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "storage/driver/local/local_fs.hpp"
#include "storage/driver/local/local_meta.hpp"

namespace malvoss::storage::driver::local {

namespace path = platform::path;
using platform::fail;

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";
// Passed to read_file as the size limit for a sidecar: 4 << 20 is 4,194,304 bytes, or 4 MiB.
constexpr std::size_t kMaxMetaBytes = 4 << 20;

// The object's bytes, or a range of them, read from its open data file.
class FileBody final : public ReadCloser {
 public:
  // Both offsets are inclusive, and the descriptor must already stand at pos, because read() never
  // seeks. A pos above end makes an empty stream.
  FileBody(platform::File f, std::int64_t pos, std::int64_t end)
      : f_(std::move(f)), pos_(pos), end_(end) {}
  ~FileBody() override { (void)close(); }

  Result<std::size_t> read(std::span<char> buf) override {
    if (!f_.is_open() || pos_ > end_) return std::size_t{0};
    // The + 1 is there because end_ is inclusive: with pos_ 10, end_ 14 and a 100-byte buffer,
    // want is 5, so a range never runs into the bytes after it.
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), end_ - pos_ + 1));
    for (;;) {
      const ssize_t n = ::read(f_.fd(), buf.data(), want);
      // A signal can interrupt the call before any byte arrives; that is no failure, so the read
      // is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(platform::path_error("read", f_.path(), errno));
      pos_ += n;
      if (n == 0) pos_ = end_ + 1;  // the file shrank under us: end of stream
      return static_cast<std::size_t>(n);
    }
  }
  // Counts what is left, not the whole length: after 3 bytes of a 5-byte range it gives 2, and 0
  // once the file is closed.
  std::optional<std::int64_t> size() const override {
    return f_.is_open() ? std::max<std::int64_t>(0, end_ - pos_ + 1) : 0;
  }
  Status close() override { return f_.is_open() ? f_.close() : Status{}; }

 private:
  platform::File f_;
  std::int64_t pos_;
  std::int64_t end_;
};


Error not_found(std::string_view key) { return with_detail(ErrNotFound, key); }

}  // namespace

bool uses_default_sign_secret(std::string_view secret) { return secret == kDefaultSignSecret; }

// ---- Construction ----

Result<std::shared_ptr<Driver>> new_driver(const Config& cfg, Options opts) {
  // Without this check the data and meta folders would be joined onto an empty base.
  if (cfg.base_dir.empty())
    return fail(with_detail(ErrInvalidConfig, "BaseDir is required for local driver"));
  if (auto s = mkdir_all(cfg.base_dir, 0755); !s) return fail(s.error());
  // The constructor is private and open to this friend function only, so std::make_shared could
  // not call it.
  std::shared_ptr<Driver> d(new Driver());
  d->base_dir_ = cfg.base_dir;
  d->base_url_ = cfg.base_url;
  d->sign_secret_ = cfg.sign_secret;
  // The driver keeps a plain pointer and does not own the clock; a clock passed in must outlive
  // the driver.
  d->clock_ = opts.clock ? opts.clock : &platform::system_clock();
  // An unset zone and a zone set to nullptr differ: the first becomes the local zone, the second
  // is kept as nullptr.
  d->zone_ = opts.zone ? *opts.zone : platform::local_location();
  auto pb = std::make_shared<LocalPathBuilder>();
  pb->abs_dir = cfg.base_dir;
  pb->base_url = cfg.base_url;
  d->pb_ = std::move(pb);
  // Anyone can read the built-in secret and forge URLs with it. Written to the plain process
  // log (standard error, date and time first) as the storage set-up's other lines are.
  if (uses_default_sign_secret(cfg.sign_secret)) {
    // The layout is written as Go's reference time, so the digits name the fields to print and are
    // not a fixed date.
    const std::string line = platform::format_time(d->clock_->now(), "2006/01/02 15:04:05",
                                                   platform::local_location()) +
                             " [storage] warning: presigned URLs are signed with the built-in "
                             "secret; set storage.sign_secret\n";
    std::fputs(line.c_str(), stderr);
  }
  return d;
}

PathBuilderPtr new_path_builder(const Config& cfg) {
  auto pb = std::make_shared<LocalPathBuilder>();
  pb->abs_dir = cfg.base_dir;
  pb->base_url = cfg.base_url;
  return pb;
}

void register_driver() {
  static std::once_flag once;
  std::call_once(once, [] {
    register_storage(kDriverName, [](const Config& cfg) -> Result<StoragePtr> {
      // Drivers made through the registry get default Options, hence the system clock and the
      // local zone.
      auto d = new_driver(cfg);
      if (!d) return fail(d.error());
      return StoragePtr(std::move(*d));
    });
    register_path_builder(kDriverName, new_path_builder);
  });
}

// ---- Paths, locks, sidecars ----

std::shared_mutex& Driver::lock_for(const std::string& name) {
  // Held for the map lookup only, not while the caller waits for the object's lock. The returned
  // reference stays good after later inserts because each mutex has its own heap allocation;
  // erasing an entry that someone holds or waits on would leave them a dangling reference.
  std::lock_guard lock(keys_mu_);
  auto& slot = keys_[name];
  if (!slot) slot = std::make_unique<std::shared_mutex>();
  return *slot;
}

// Works out the path and refuses bad keys, but creates nothing: writers make the parent folders
// themselves.
Result<std::string> Driver::data_path(std::string_view bucket, std::string_view key) const {
  const std::string bucket_dir = path::join(base_dir_, "data", bucket);
  const std::string q = platform::go_quote(key);
  // The key itself is checked whether or not the bucket has a folder yet: a NUL would cut the
  // file name short, and a key that cleaning changes ("a/./b", "c/") would share another's file.
  if (key.find('\0') != std::string_view::npos)
    return fail(with_detail(ErrInvalidPath, "key " + q + " must not contain a NUL byte"));
  const std::string rel = path::clean(key);
  // A key such as "." would stand for the bucket's own folder, not for a file in it.
  if (rel == ".") return fail(with_detail(ErrInvalidPath, "key " + q + " names no object"));
  if (rel != key) return fail(with_detail(ErrInvalidPath, "key " + q + " is not a clean path"));
  // Links placed inside the tree must not lead a key outside it; a folder not made yet holds none.
  struct stat st{};
  if (::stat(bucket_dir.c_str(), &st) != 0) return path::join(bucket_dir, rel);
  return platform::confine(bucket_dir, rel);
}

// Hashing gives a flat name of fixed length, 40 hex digits plus ".json", however long the key is
// or however many slashes it has. The key cannot be read back from that name, which is why listing
// walks the data tree instead.
std::string Driver::meta_path(std::string_view bucket, std::string_view key) const {
  return path::join(base_dir_, "meta", bucket, platform::crypto::sha1_hex(key) + ".json");
}

Status Driver::write_meta(std::string_view bucket, std::string_view key, const Meta& m) {
  const std::string p = meta_path(bucket, key);
  if (auto s = mkdir_all(path::dir(p), 0755); !s) return s;
  auto text = platform::json::encode_indent(m);
  if (!text) return fail(text.error());
  // Replaced by rename, so a reader or a crash never meets half a sidecar.
  return platform::write_file_atomic(p, *text, 0644, /*fsync=*/false);
}

namespace {

// Fails both when the file can't be read and when its JSON doesn't decode. Callers take either as
// having no usable sidecar: sync_meta builds a new one, list_objects leaves the file out.
Result<Driver::Meta> read_meta(const std::string& p) {
  auto text = platform::read_file(p, kMaxMetaBytes);
  if (!text) return fail(platform::wrap(text.error(), "read meta"));
  return platform::json::decode<Driver::Meta>(*text);
}

}  // namespace

Result<Driver::Meta> Driver::sync_meta(std::string_view bucket, std::string_view key,
                                       const std::string& data, const std::string* content_type,
                                       const Metadata* metadata, bool force) {
  // Taken before the hash on purpose. If the file is replaced while it is being hashed, the record
  // holds the older time, no longer matches, and the next call builds it again. A missing data
  // file also ends here, with the error that get and head turn into not found.
  auto st = stat_object(data);
  if (!st) return fail(st.error());
  if (!force) {
    // Time and size must both match. A record saying 10 bytes for a file that now has 12 is
    // dropped even if the times agree.
    if (auto m = read_meta(meta_path(bucket, key));
        m && m->data_mtime.at == mtime_of(*st) && m->data_size == st->st_size)
      return *m;
  }
  auto sum = md5_file(data);
  if (!sum) return fail(sum.error());
  Meta m;
  m.key = std::string(key);
  m.size = sum->size;
  m.data_size = sum->size;
  m.etag = sum->hex;
  // Built from the arguments alone: a null or empty content_type gives the octet-stream default,
  // and null metadata leaves the map empty.
  m.content_type = content_type && !content_type->empty() ? *content_type : std::string(kOctetStream);
  m.last_modified = clock_->now();
  if (metadata) m.metadata = *metadata;
  // The freshness check compares only the instant, so zone_ has no say in whether a record counts
  // as current.
  m.data_mtime = {mtime_of(*st), zone_};
  if (auto s = write_meta(bucket, key, m); !s) return fail(s.error());
  return m;
}

// Metadata is optional because get_object leaves it out, while put, head and list include it.
ObjectInfo Driver::info_of(std::string_view bucket, std::string_view key, const Meta& m,
                           bool with_metadata) const {
  ObjectInfo info;
  info.path = pb_->build(bucket, key);
  info.size = m.size;
  info.etag = m.etag;
  info.content_type = m.content_type;
  info.last_modified = m.last_modified;
  if (with_metadata) info.metadata = m.metadata;
  return info;
}

// ---- Object operations ----

Result<PutObjectResult> Driver::put_object(const Context& ctx, std::string_view bucket,
                                           std::string_view key, Reader& body,
                                           std::span<const PutOption> opts) {
  if (auto s = validate_bucket(bucket); !s) return fail(s.error());
  if (auto s = validate_key(key); !s) return fail(s.error());
  // Checked once, before the lock and any disk work, so a cancelled call leaves nothing behind.
  if (auto e = ctx.err()) return fail(*e);
  const PutOptions o = apply_options<PutOptions>(opts);
  // Held while the whole body is streamed, so a slow upload keeps readers and writers of this key
  // waiting until it ends.
  std::unique_lock lock(lock_for(lock_name(bucket, key)));

  auto data = data_path(bucket, key);
  if (!data) return fail(data.error());
  struct stat st{};
  // This test and the rename below run under the same exclusive lock, so two if_not_exists puts of
  // one key through this driver cannot both succeed.
  if (o.if_not_exists && ::stat(data->c_str(), &st) == 0) return fail(ErrAlreadyExists);
  if (auto s = mkdir_all(path::dir(*data), 0755); !s) return fail(s.error());

  // Written in the destination's own folder, because rename cannot move a file across filesystems.
  // Size and MD5 come back with the path, so the data need not be read again.
  auto written = write_new_file(path::dir(*data), body);
  if (!written) return fail(written.error());
  TempFile tmp(written->path);
  // The expected value is base64 of the 16 raw digest bytes, 24 characters, while the ETag below
  // is hex of the same digest. Comparing before the rename means a mismatch leaves the existing
  // object as it was.
  if (!o.content_md5.empty() &&
      !platform::crypto::constant_time_equal(o.content_md5,
                                             platform::base64::Std.encode(written->md5)))
    return platform::fail("content md5 mismatch");
  if (auto s = rename_file(tmp.path(), *data); !s) return fail(s.error());
  tmp.release();

  // The time saved must be the one the final file shows, or the next sync_meta would find the
  // record stale and hash the file for nothing.
  auto after = stat_object(*data);
  if (!after) return fail(after.error());
  Meta m;
  m.key = std::string(key);
  m.size = written->size;
  m.data_size = written->size;
  m.etag = platform::hex::encode(written->md5);
  m.content_type = o.content_type.empty() ? std::string(kOctetStream) : o.content_type;
  m.last_modified = clock_->now();
  m.metadata = o.metadata;
  m.data_mtime = {mtime_of(*after), zone_};
  if (auto s = write_meta(bucket, key, m); !s) return fail(s.error());
  return PutObjectResult{info_of(bucket, key, m, true), ""};
}

Result<GetObjectResult> Driver::get_object(const Context&, std::string_view bucket,
                                           std::string_view key, std::span<const GetOption> opts) {
  if (auto s = validate_bucket(bucket); !s) return fail(s.error());
  if (auto s = validate_key(key); !s) return fail(s.error());
  const GetOptions o = apply_options<GetOptions>(opts);
  // Released on return, before the caller has read the body. That works because writers rename a
  // new file into place and deletes only unlink the name; the open descriptor goes on reading the
  // old bytes.
  std::shared_lock lock(lock_for(lock_name(bucket, key)));

  auto data = data_path(bucket, key);
  if (!data) return fail(data.error());
  auto m = sync_meta(bucket, key, *data, nullptr, nullptr, false);
  if (!m) {
    if (is(m.error(), platform::ErrNotExist)) return fail(not_found(key));
    return fail(m.error());
  }
  auto f = open_read(*data);
  if (!f) return fail(f.error());
  std::int64_t start = 0;
  // Inclusive, so an empty object gives end = -1 and falls into the empty-body branch below.
  std::int64_t end = m->size - 1;
  if (o.byte_range) {
    // Ranges are clamped, not rejected. For a 100-byte object, 90 to 200 becomes 90 to 99, ten
    // bytes; a range starting at 100 has start > end and yields an empty body with no error.
    start = std::max<std::int64_t>(0, o.byte_range->start);
    end = std::min(o.byte_range->end, m->size - 1);
    if (start <= end) ::lseek(f->fd(), start, SEEK_SET);
  }
  GetObjectResult r;
  if (start > end) {
    (void)f->close();
    r.body = std::make_unique<FileBody>(platform::File(), 1, 0);
  } else {
    r.body = std::make_unique<FileBody>(std::move(*f), start, end);
  }
  // The size reported is that of the whole object even when a range was asked for; the body's own
  // size() gives the range length.
  r.info = info_of(bucket, key, *m, false);
  return r;
}

Result<ObjectInfo> Driver::head_object(const Context&, std::string_view bucket,
                                       std::string_view key) {
  if (auto s = validate_bucket(bucket); !s) return fail(s.error());
  if (auto s = validate_key(key); !s) return fail(s.error());
  std::shared_lock lock(lock_for(lock_name(bucket, key)));
  auto data = data_path(bucket, key);
  if (!data) return fail(data.error());
  // Usually just a stat and a small read, but a missing or stale sidecar makes this call hash the
  // whole file.
  auto m = sync_meta(bucket, key, *data, nullptr, nullptr, false);
  if (!m) {
    if (is(m.error(), platform::ErrNotExist)) return fail(not_found(key));
    return fail(m.error());
  }
  return info_of(bucket, key, *m, true);
}

Status Driver::delete_object(const Context&, std::string_view bucket, std::string_view key) {
  if (auto s = validate_bucket(bucket); !s) return s;
  if (auto s = validate_key(key); !s) return s;
  std::unique_lock lock(lock_for(lock_name(bucket, key)));
  auto data = data_path(bucket, key);
  if (!data) return fail(data.error());
  // A missing data file is not an error: the sidecar is still removed and the call succeeds, so
  // deletes can be repeated. Data goes first, so an interruption between the two steps leaves only
  // a sidecar, which listing never sees.
  auto st = stat_object(*data);
  if (!st && !is(st.error(), platform::ErrNotExist)) return fail(st.error());
  if (st) {
    if (auto s = remove_file(*data); !s && !is(s.error(), platform::ErrNotExist)) return s;
  }
  if (auto s = remove_file(meta_path(bucket, key)); !s && !is(s.error(), platform::ErrNotExist))
    return s;
  return {};
}

Status Driver::delete_objects(const Context& ctx, std::string_view bucket,
                              std::span<const std::string> keys) {
  std::vector<DeleteFailure> failures;
  // A failure doesn't stop the loop. Each key takes its own lock, so the batch is not atomic, and
  // keys deleted before or after a failed one stay deleted.
  for (const auto& k : keys)
    if (auto s = delete_object(ctx, bucket, k); !s) failures.push_back({k, s.error()});
  if (failures.empty()) return {};
  return fail(bulk_delete_error(std::move(failures)));
}

Result<ListObjectsOutput> Driver::list_objects(const Context&, std::string_view bucket,
                                               std::string_view prefix,
                                               std::span<const ListOption> opts) {
  if (auto s = validate_bucket(bucket); !s) return fail(s.error());
  const ListOptions o = apply_options<ListOptions>(opts);
  std::shared_lock lock(lock_for(std::string(bucket) + ":"));

  ListObjectsOutput out;
  const std::string root = path::join(base_dir_, "data", bucket);
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0) {
    // A bucket's folder appears with its first write, so a missing one is an empty listing and not
    // an error.
    if (errno == ENOENT) return out;
    return fail(platform::path_error("stat", root, errno));
  }
  // The token wins when both are given; start_after is then ignored.
  const std::string& marker = o.continuation_token.empty() ? o.start_after : o.continuation_token;
  const bool group = !o.recursive;

  struct Item {
    std::string key;
    std::optional<Meta> meta;  // nullopt: a common prefix
  };
  std::vector<Item> items;
  std::vector<std::string> prefixes_seen;

  auto walked = platform::filepath::walk_dir(
      root, [&](const std::string& p, const platform::filepath::DirEntry& e,
                const std::optional<Error>& err) -> platform::filepath::WalkAction {
        if (err) {
          // Entries may vanish during the walk, since writers and deletes hold other locks.
          if (is(*err, platform::ErrNotExist)) return platform::filepath::WalkAction::Continue;
          return *err;
        }
        if (p == root) return platform::filepath::WalkAction::Continue;
        // The + 1 drops the slash after root: with root "/r/data/b", the path "/r/data/b/x/y"
        // gives the key "x/y".
        const std::string key = p.substr(root.size() + 1);
        if (e.is_dir()) {
          // A directory can only hold matching keys when it lies on the prefix's way.
          const std::string dir = key + "/";
          // With prefix "a/b", folder "a/" is entered because the prefix runs through it and
          // "a/bc/" because it begins with the prefix, while "c/" is skipped with everything below
          // it.
          if (!dir.starts_with(prefix) && !prefix.starts_with(dir))
            return platform::filepath::WalkAction::SkipDir;
          return platform::filepath::WalkAction::Continue;
        }
        if (!key.starts_with(prefix)) return platform::filepath::WalkAction::Continue;
        if (!marker.empty() && !(key > marker)) return platform::filepath::WalkAction::Continue;
        if (group) {
          // Only the part after the prefix decides. With prefix "a/", the key "a/b/c.txt" leaves
          // "b/c.txt" and is folded into "a/b/", while "a/d" has no further slash and is listed as
          // an object.
          const std::string_view after = std::string_view(key).substr(prefix.size());
          if (auto slash = after.find('/'); slash != std::string_view::npos) {
            std::string cp = std::string(prefix) + std::string(after.substr(0, slash + 1));
            if (std::find(prefixes_seen.begin(), prefixes_seen.end(), cp) == prefixes_seen.end()) {
              prefixes_seen.push_back(cp);
              items.push_back({std::move(cp), std::nullopt});
            }
            return platform::filepath::WalkAction::Continue;
          }
        }
        // Temporary files and files without a readable sidecar are not objects.
        if (auto m = read_meta(meta_path(bucket, key)); m) items.push_back({key, std::move(*m)});
        return platform::filepath::WalkAction::Continue;
      });
  if (!walked) return fail(walked.error());

  // Sorted by whole key, since a walk by folder can give another order: "a.txt" comes before "a/b"
  // because '.' is less than '/'. It must precede the cut below, or the page would hold the wrong
  // items.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
  std::size_t n = items.size();
  // Objects and common prefixes count together, and zero or less means no limit. With max_keys 2
  // and five items, n becomes 2 and the token is the key of items[1]; exactly two items would not
  // count as truncated.
  if (o.max_keys > 0 && static_cast<std::size_t>(o.max_keys) < n) {
    n = static_cast<std::size_t>(o.max_keys);
    out.is_truncated = true;
    out.next_continuation_token = items[n - 1].key;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (items[i].meta) {
      out.contents.push_back(info_of(bucket, items[i].key, *items[i].meta, true));
    } else {
      out.common_prefixes.push_back(items[i].key);
    }
  }
  return out;
}

Status Driver::copy_object(const Context&, std::string_view src_bucket, std::string_view src_key,
                           std::string_view dst_bucket, std::string_view dst_key) {
  if (auto s = validate_bucket(src_bucket); !s) return s;
  if (auto s = validate_bucket(dst_bucket); !s) return s;
  if (auto s = validate_key(src_key); !s) return s;
  if (auto s = validate_key(dst_key); !s) return s;

  // Both locks in name order, so two crossing copies cannot block each other.
  std::string a = lock_name(src_bucket, src_key);
  std::string b = lock_name(dst_bucket, dst_key);
  // Locking one std::shared_mutex twice from the same thread is undefined behaviour, so a copy
  // onto itself takes a single lock.
  const bool same = a == b;
  if (b < a) std::swap(a, b);
  std::unique_lock first(lock_for(a));
  std::unique_lock<std::shared_mutex> second;
  if (!same) second = std::unique_lock(lock_for(b));

  auto src = data_path(src_bucket, src_key);
  if (!src) return fail(src.error());
  // Comes before the shortcut for equal names, so copying a missing object onto itself still
  // reports not found.
  if (!stat_object(*src)) return fail(not_found(src_key));
  if (same) return {};
  auto dst = data_path(dst_bucket, dst_key);
  if (!dst) return fail(dst.error());
  if (auto s = mkdir_all(path::dir(*dst), 0755); !s) return s;

  if (src_bucket == dst_bucket) {
    // Every write replaces a data file by rename, so linked keys never change each other.
    if (auto s = link_replace(*src, *dst); !s) return s;
  } else {
    auto f = open_read(*src);
    if (!f) return fail(f.error());
    // Another bucket gets its own copy of the bytes, streamed through a temporary file and renamed
    // as in put_object.
    FdReader in(f->fd());
    auto written = write_new_file(path::dir(*dst), in);
    if (!written) return fail(written.error());
    TempFile tmp(written->path);
    if (auto s = rename_file(tmp.path(), *dst); !s) return s;
    tmp.release();
  }

  // A source sidecar that is missing or stale is rebuilt rather than copied wrong.
  auto m = sync_meta(src_bucket, src_key, *src, nullptr, nullptr, false);
  if (!m) return fail(m.error());
  // The destination's own time and size go into its record; a streamed copy has a newer time than
  // its source, and the source's value would make the new record stale at once.
  auto st = stat_object(*dst);
  if (!st) return fail(st.error());
  // ETag, content type and metadata carry over from the source; the fields set below belong to the
  // destination.
  Meta d = *m;
  d.key = std::string(dst_key);
  d.last_modified = clock_->now();
  d.data_mtime = {mtime_of(*st), zone_};
  d.data_size = st->st_size;
  return write_meta(dst_bucket, dst_key, d);
}

}  // namespace malvoss::storage::driver::local
