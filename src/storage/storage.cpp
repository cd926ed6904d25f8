#include "storage/storage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/text/text.hpp"
#include "platform/http/url.hpp"

namespace malvoss::storage {

Error with_detail(const Error& err, std::string_view detail) {
  return Error::with_causes(fmt::format("{}: {}", err.message(), detail), {err});
}

// ---- Options ----

PutOption with_content_type(std::string content_type) {
  return [v = std::move(content_type)](PutOptions& o) { o.content_type = v; };
}
PutOption with_content_md5(std::string content_md5) {
  return [v = std::move(content_md5)](PutOptions& o) { o.content_md5 = v; };
}
PutOption with_metadata(Metadata metadata) {
  return [v = std::move(metadata)](PutOptions& o) { o.metadata = v; };
}
PutOption with_storage_class(std::string storage_class) {
  return [v = std::move(storage_class)](PutOptions& o) { o.storage_class = v; };
}
PutOption with_if_not_exists() {
  return [](PutOptions& o) { o.if_not_exists = true; };
}
GetOption with_byte_range(std::int64_t start, std::int64_t end) {
  return [start, end](GetOptions& o) { o.byte_range = ByteRange{start, end}; };
}
ListOption with_max_keys(std::int64_t max_keys) {
  return [max_keys](ListOptions& o) { o.max_keys = max_keys; };
}
ListOption with_start_after(std::string key) {
  return [v = std::move(key)](ListOptions& o) { o.start_after = v; };
}
ListOption with_continuation_token(std::string token) {
  return [v = std::move(token)](ListOptions& o) { o.continuation_token = v; };
}
ListOption with_recursive(bool recursive) {
  return [recursive](ListOptions& o) { o.recursive = recursive; };
}
ParseURLOption with_bucket(std::string bucket) {
  return [v = std::move(bucket)](ParseURLOptions& o) { o.bucket = v; };
}

// ---- Streams ----

Result<std::size_t> BytesReader::read(std::span<char> buf) {
  const std::size_t n = std::min(buf.size(), data_.size() - pos_);
  if (n) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::size_t> FnReader::read(std::span<char> buf) {
  auto n = fn_(buf);
  if (n && size_) *size_ -= static_cast<std::int64_t>(*n);
  return n;
}

Result<std::string> read_all(Reader& r, std::size_t max_bytes) {
  std::string out;
  if (auto n = r.size(); n && *n > 0) out.reserve(static_cast<std::size_t>(std::min<std::int64_t>(*n, max_bytes)) + 1);
  char buf[64 * 1024];
  for (;;) {
    auto n = r.read(buf);
    if (!n) return platform::fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > max_bytes)
      return platform::fail(fmt::format("storage: stream longer than {} bytes", max_bytes));
    out.append(buf, *n);
  }
}

Error bulk_delete_error(std::vector<DeleteFailure> failures) {
  std::string text = fmt::format("storage: {} object(s) failed to delete", failures.size());
  return Error::with_payload(std::move(text), BulkDeleteError{std::move(failures)});
}

// ---- URIs ----

std::string StoragePath::uri() const {
  auto u = build_uri(scheme(), bucket(), key());
  return u ? *u : std::string();
}

Result<std::string> build_uri(std::string_view scheme, std::string_view bucket,
                              std::string_view key) {
  platform::url::Url u;
  if (scheme == "s3" && !bucket.empty()) {
    u.scheme = "s3";
    u.host = bucket;
    if (!key.empty()) u.path = "/" + std::string(key);
    return u.string();
  }
  if (scheme == "file") {
    u.scheme = "file";
    u.path = "/" + std::string(bucket);
    if (!key.empty()) u.path += "/" + std::string(key);
    return u.string();
  }
  return platform::fail(ErrInvalidPath);
}

Result<ParsedURI> parse_uri(std::string_view uri) {
  auto u = platform::url::parse_url(uri);
  if (!u) return platform::fail(ErrInvalidPath);
  ParsedURI out;
  auto drop_slash = [](std::string_view p) {
    return std::string(p.starts_with('/') ? p.substr(1) : p);
  };
  if (u->scheme == "s3") {
    if (u->host.empty()) return platform::fail(ErrInvalidPath);
    out.scheme = "s3";
    out.bucket = u->host;
    out.key = drop_slash(u->path);
    return out;
  }
  if (u->scheme == "file") {
    out.scheme = "file";
    if (!u->host.empty()) {
      out.bucket = u->host;
      out.key = drop_slash(u->path);
      return out;
    }
    std::string rest = drop_slash(u->path);
    auto slash = rest.find('/');
    if (slash == std::string::npos) {
      out.bucket = rest;
    } else {
      out.bucket = rest.substr(0, slash);
      out.key = rest.substr(slash + 1);
    }
    return out;
  }
  return platform::fail(ErrInvalidPath);
}

// ---- Checks ----

Status validate_bucket(std::string_view bucket) {
  if (bucket.empty()) return platform::fail(with_detail(ErrInvalidPath, "bucket is empty"));
  auto inner = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
  auto edge = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  bool ok = bucket.size() >= 3 && bucket.size() <= 63 && edge(bucket.front()) && edge(bucket.back()) &&
            std::all_of(bucket.begin(), bucket.end(), inner);
  if (!ok)
    return platform::fail(
        with_detail(ErrInvalidPath, "invalid bucket " + platform::go_quote(bucket)));
  return {};
}

Status validate_key(std::string_view key) {
  if (key.empty()) return platform::fail(with_detail(ErrInvalidPath, "key is empty"));
  const std::string q = platform::go_quote(key);
  if (key.starts_with('/'))
    return platform::fail(with_detail(ErrInvalidPath, "key " + q + " must not start with /"));
  if (key.find("..") != std::string_view::npos)
    return platform::fail(with_detail(ErrInvalidPath, "key " + q + " must not contain .."));
  if (key.find("//") != std::string_view::npos)
    return platform::fail(with_detail(ErrInvalidPath, "key " + q + " must not contain //"));
  return {};
}

std::string url_join_path(std::string_view base, std::span<const std::string_view> elems) {
  if (base.empty()) return {};
  auto joined = platform::url::join_path_elems(base, elems);
  return joined ? *joined : std::string();
}

}  // namespace malvoss::storage
