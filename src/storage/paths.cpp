// Storage paths of the two kinds and their builders.
#include <fmt/format.h>

#include <array>

#include "core/snowflake/snowflake.hpp"
#include "platform/text/text.hpp"
#include "platform/http/url.hpp"
#include "storage/storage.hpp"

namespace malvoss::storage {
namespace {

std::string trim_right_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

class S3Path final : public StoragePath {
 public:
  S3Path(std::string bucket, std::string key, const S3PathBuilder& b)
      : bucket_(std::move(bucket)), key_(std::move(key)), base_url_(b.base_url),
        endpoint_(b.endpoint), region_(b.region), url_style_(b.url_style) {}

  std::string bucket() const override { return bucket_; }
  bool is_local() const override { return false; }
  std::string key() const override { return key_; }
  std::string scheme() const override { return "s3"; }

  std::string public_url() const override {
    const bool virtual_hosted = url_style_ == kURLStyleVirtualHosted;
    std::string base = base_url_;
    if (base.empty() && !virtual_hosted) base = endpoint_;
    if (base.empty() && virtual_hosted && !region_.empty() && !bucket_.empty())
      base = fmt::format("https://{}.cos.{}.{}", bucket_, region_, kVirtualHostedDomain);
    if (base.empty()) return {};
    if (virtual_hosted) {
      const std::array<std::string_view, 1> elems{key_};
      return url_join_path(base, elems);
    }
    const std::array<std::string_view, 2> elems{bucket_, key_};
    return url_join_path(base, elems);
  }

 private:
  std::string bucket_, key_, base_url_, endpoint_, region_;
  URLStyle url_style_;
};

class FilePath final : public StoragePath {
 public:
  FilePath(std::string abs_dir, std::string bucket, std::string key, std::string http_base)
      : abs_dir_(std::move(abs_dir)), bucket_(std::move(bucket)), key_(std::move(key)),
        http_base_(std::move(http_base)) {}

  std::string bucket() const override { return bucket_; }
  bool is_local() const override { return true; }
  std::string key() const override { return key_; }
  std::string scheme() const override { return "file"; }

  std::string public_url() const override {
    if (!http_base_.empty()) {
      const std::array<std::string_view, 2> elems{bucket_, key_};
      return url_join_path(http_base_, elems);
    }
    platform::url::Url u;
    u.scheme = "file";
    u.path = trim_right_slashes(abs_dir_) + "/data/" + bucket_ + "/" + key_;
    return u.string();
  }

 private:
  std::string abs_dir_, bucket_, key_, http_base_;
};

// The bucket in `host` when it is "<bucket>.<endpoint host>".
std::string bucket_from_host(std::string_view host, std::string_view endpoint_host) {
  if (endpoint_host.empty() || host == endpoint_host) return {};
  const std::string suffix = "." + std::string(endpoint_host);
  if (host.size() > suffix.size() && host.ends_with(suffix))
    return std::string(host.substr(0, host.size() - suffix.size()));
  return {};
}

Error unrecognized_prefix() {
  return with_detail(ErrInvalidPath, "URL prefix not recognized for this driver");
}

}  // namespace

StoragePathPtr S3PathBuilder::build(std::string_view bucket, std::string_view key) const {
  return std::make_shared<S3Path>(std::string(bucket), std::string(key), *this);
}

Result<StoragePathPtr> S3PathBuilder::parse_public_url(std::string_view raw,
                                                       std::span<const ParseURLOption> opts) const {
  auto u = platform::url::parse_url(raw);
  if (!u)
    return platform::fail(
        with_detail(ErrInvalidPath, "invalid URL: " + platform::go_v(u.error())));
  const ParseURLOptions o = apply_options<ParseURLOptions>(opts);
  const bool virtual_hosted = url_style == kURLStyleVirtualHosted;
  auto make = [&](std::string bucket, std::string key) -> StoragePathPtr {
    return std::make_shared<S3Path>(std::move(bucket), std::move(key), *this);
  };

  std::string prefix;
  if (auto b = trim_right_slashes(base_url); !b.empty() && raw.starts_with(b)) {
    prefix = b;
  } else if (auto e = trim_right_slashes(endpoint); !endpoint.empty() && raw.starts_with(e)) {
    prefix = e;
  } else {
    if (virtual_hosted) {
      if (auto ep = platform::url::parse_url(endpoint); ep) {
        std::string bucket = bucket_from_host(u->hostname(), ep->hostname());
        if (!bucket.empty()) {
          std::string_view p = u->path;
          if (p.starts_with('/')) p.remove_prefix(1);
          return make(std::move(bucket), std::string(p));
        }
      }
    }
    return platform::fail(unrecognized_prefix());
  }

  std::string text = u->string();
  std::string_view rest = text;
  if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);

  if (!virtual_hosted) {
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return make(std::string(rest), "");
    return make(std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1)));
  }

  std::string endpoint_host;
  if (!endpoint.empty())
    if (auto ep = platform::url::parse_url(endpoint); ep) endpoint_host = ep->hostname();
  std::string bucket;
  if (!base_url.empty())
    if (auto bu = platform::url::parse_url(base_url); bu)
      bucket = bucket_from_host(bu->hostname(), endpoint_host);
  if (bucket.empty()) bucket = bucket_from_host(u->hostname(), endpoint_host);
  if (bucket.empty()) bucket = o.bucket;
  if (bucket.empty()) bucket = u->hostname();
  return make(std::move(bucket), std::string(rest));
}

StoragePathPtr LocalPathBuilder::build(std::string_view bucket, std::string_view key) const {
  return std::make_shared<FilePath>(abs_dir, std::string(bucket), std::string(key), base_url);
}

Result<StoragePathPtr> LocalPathBuilder::parse_public_url(std::string_view raw,
                                                          std::span<const ParseURLOption>) const {
  const std::string base = trim_right_slashes(base_url);
  if (base.empty())
    return platform::fail(
        with_detail(ErrInvalidPath, "BaseURL is required for local driver URL parsing"));
  if (raw != base && !raw.starts_with(base + "/")) return platform::fail(unrecognized_prefix());
  std::string_view rest = raw.substr(base.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  auto slash = rest.find('/');
  std::string bucket(rest.substr(0, slash));
  std::string key = slash == std::string_view::npos ? "" : std::string(rest.substr(slash + 1));
  return std::make_shared<FilePath>(abs_dir, std::move(bucket), std::move(key), base_url);
}

std::string generate_file_public_id() { return "file_" + core::snowflake::generate_id_base58(); }

}  // namespace malvoss::storage
