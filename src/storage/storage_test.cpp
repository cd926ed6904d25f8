/*
 * Pins the behaviour of the storage contract's shared helpers without a real driver: URIs, bucket
 * and key rules, public URLs in both directions, the driver registry and the bulk-delete error.
 * Most tests walk a table of cases, tag each with its input or expected text, and assert success
 * before dereferencing a result. Expected messages are compared in full in many places, so
 * rewording an error breaks a test. The registry is process-wide, so names registered here stay
 * taken for the rest of the run.
 */
#include "storage/storage.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace malvoss::storage {
namespace {

TEST(StorageURI, BuildAndParse) {
  struct Case {
    std::string scheme, bucket, key, uri;
  };
  // Each row is used in both directions, so its URI must be exactly what build_uri writes. An
  // empty key leaves no trailing slash. In "q?x%y#z" the marks become %3F, %25 and %23; left raw,
  // the "?" would start a query, and parsing drops queries.
  const Case cases[] = {
      {"s3", "b", "dir/a b.txt", "s3://b/dir/a%20b.txt"},
      {"s3", "b", "", "s3://b"},
      {"s3", "b", "q?x%y#z", "s3://b/q%3Fx%25y%23z"},
      {"file", "b", "k", "file:///b/k"},
      {"file", "b", "", "file:///b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto u = build_uri(c.scheme, c.bucket, c.key);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(*u, c.uri);
    auto p = parse_uri(c.uri);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->scheme, c.scheme);
    EXPECT_EQ(p->bucket, c.bucket);
    EXPECT_EQ(p->key, c.key);
  }
  // Every failure is the bare sentinel.
  for (auto [scheme, bucket] : {std::pair{"S3", "b"}, {"s3", ""}, {"gs", "b"}}) {
    // Building takes the scheme literally: "S3" is refused here, although parse_uri accepts it in
    // upper case.
    auto u = build_uri(scheme, bucket, "k");
    ASSERT_FALSE(u);
    // same() demands the sentinel itself, where is() would also accept an error that wraps it. A
    // detail added to these failures would break this check.
    EXPECT_TRUE(u.error().same(ErrInvalidPath));
  }
  // Only "s3" insists on a bucket; with "file", an empty bucket and key still give a URI.
  EXPECT_EQ(*build_uri("file", "", ""), "file:///");
}

TEST(StorageURI, ParseForms) {
  struct Case {
    std::string uri, scheme, bucket, key;
  };
  const Case cases[] = {
      {"S3://b/k", "s3", "b", "k"},
      {"s3://b:9000/k", "s3", "b:9000", "k"},
      {"s3://b//k", "s3", "b", "/k"},
      {"s3://b/k?q=1#f", "s3", "b", "k"},
      {"file://b/k", "file", "b", "k"},
      {"file:///b/k/l", "file", "b", "k/l"},
      {"file:///b", "file", "b", ""},
      {"file:///", "file", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto p = parse_uri(c.uri);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->scheme, c.scheme);
    EXPECT_EQ(p->bucket, c.bucket);
    EXPECT_EQ(p->key, c.key);
  }
  // In order: no bucket, a foreign scheme, no scheme, a broken percent escape and a control
  // character.
  for (auto bad : {"s3:///k", "http://b/k", "b/k", "s3://b/%zz", "s3://b/\x01"}) {
    auto p = parse_uri(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_TRUE(p.error().same(ErrInvalidPath));
  }
}

TEST(StorageValidate, BucketsAndKeys) {
  // 3 and 63 characters are the inclusive length limits; the failing table holds 2 and 64.
  for (const std::string& ok : {std::string("abc"), std::string("a-1"), std::string(63, 'a')})
    EXPECT_TRUE(validate_bucket(ok)) << ok;
  struct Bad {
    std::string bucket, text;
  };
  // An empty text means that only the error's identity is checked, which spares spelling out the
  // message for the 64-character name.
  const Bad buckets[] = {
      {"", "storage: invalid storage path: bucket is empty"},
      {"ab", "storage: invalid storage path: invalid bucket \"ab\""},
      {"aBc", "storage: invalid storage path: invalid bucket \"aBc\""},
      {"a.c", "storage: invalid storage path: invalid bucket \"a.c\""},
      {"-ab", "storage: invalid storage path: invalid bucket \"-ab\""},
      {"ab-", "storage: invalid storage path: invalid bucket \"ab-\""},
      {std::string(64, 'a'), ""},
  };
  for (const auto& b : buckets) {
    auto s = validate_bucket(b.bucket);
    ASSERT_FALSE(s) << b.bucket;
    EXPECT_TRUE(is(s.error(), ErrInvalidPath));
    if (!b.text.empty()) {
      EXPECT_EQ(s.error().message(), b.text);
    }
  }

  for (auto ok : {"a/b/c.txt", "a\\b", "sp ace"}) EXPECT_TRUE(validate_key(ok)) << ok;
  // Bad is reused here, with its bucket field holding the key. "/a/../b" breaks two rules and must
  // report the leading slash, which fixes the order of the checks.
  const Bad keys[] = {
      {"", "storage: invalid storage path: key is empty"},
      {"/a/../b", "storage: invalid storage path: key \"/a/../b\" must not start with /"},
      {"a..b", "storage: invalid storage path: key \"a..b\" must not contain .."},
      {"a/../b", "storage: invalid storage path: key \"a/../b\" must not contain .."},
      {"a//b", "storage: invalid storage path: key \"a//b\" must not contain //"},
  };
  for (const auto& k : keys) {
    auto s = validate_key(k.bucket);
    ASSERT_FALSE(s) << k.bucket;
    EXPECT_TRUE(is(s.error(), ErrInvalidPath));
    EXPECT_EQ(s.error().message(), k.text);
  }
}

TEST(StoragePaths, PublicURLs) {
  auto s3 = [](std::string base, std::string endpoint, std::string region, std::string style) {
    S3PathBuilder b;
    b.base_url = std::move(base);
    b.endpoint = std::move(endpoint);
    b.region = std::move(region);
    b.url_style = std::move(style);
    return b;
  };
  // The trailing slashes are deliberate input: joining must not double them in the URLs expected
  // below.
  LocalPathBuilder with_base;
  with_base.abs_dir = "/srv/store/";
  with_base.base_url = "https://files.example.com/storage/";
  LocalPathBuilder no_base;
  no_base.abs_dir = "/srv/st ore/";

  struct Case {
    StoragePathPtr path;
    std::string url;
  };
  // The S3 builders are temporaries, gone before public_url() is called in the loop, so a built
  // path must not refer back to its builder. A base URL wins over the endpoint, and dot segments
  // collapse: "a/./c/../d" becomes "a/d". An existing "%20" is not escaped again. Without a base
  // URL the local driver answers with a file URL that has "data" between its root and the bucket.
  const Case cases[] = {
      {s3("", "http://minio:9000", "", "path").build("b", "x/y z.png"), "http://minio:9000/b/x/y%20z.png"},
      {s3("", "http://minio:9000", "", "virtual-hosted").build("b", "k"), ""},
      {s3("", "", "ap-guangzhou", "virtual-hosted").build("b", "k"),
       "https://b.cos.ap-guangzhou.myqcloud.com/k"},
      {s3("https://cdn.example.com/", "http://e", "r", "path").build("b", "a/./c/../d"),
       "https://cdn.example.com/b/a/d"},
      {s3("https://cdn.example.com", "", "", "path").build("b", "dir/"), "https://cdn.example.com/b/dir/"},
      {s3("", "", "", "path").build("b", "k"), ""},
      {with_base.build("b", "a%20b/c"), "https://files.example.com/storage/b/a%20b/c"},
      {no_base.build("b", "k\\x?"), "file:///srv/st%20ore/data/b/k%5Cx%3F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(c.path->public_url(), c.url);
  }
  auto p = with_base.build("b", "k");
  EXPECT_TRUE(p->is_local());
  EXPECT_EQ(p->scheme(), "file");
  EXPECT_EQ(p->path(), "b/k");
  EXPECT_EQ(p->uri(), "file:///b/k");
  EXPECT_EQ(s3("", "", "", "").build("b", "k")->uri(), "s3://b/k");
}

TEST(StoragePaths, ParsePublicURL) {
  // This builder has two usable prefixes, the base URL and the endpoint, and the cases exercise
  // both.
  S3PathBuilder path_style;
  path_style.base_url = "https://cdn.example.com/files/";
  path_style.endpoint = "http://minio:9000";
  path_style.url_style = "path";
  S3PathBuilder vhost;
  vhost.endpoint = "https://cos.ap-x.myqcloud.com";
  vhost.url_style = "virtual-hosted";
  // Here the base URL's own host carries the bucket: "media" is what stands before the endpoint's
  // host.
  S3PathBuilder vhost_base = vhost;
  vhost_base.base_url = "https://media.cos.ap-x.myqcloud.com";
  LocalPathBuilder local;
  local.base_url = "http://127.0.0.1:8080/storage/";

  struct Case {
    const PathBuilder* b;
    std::string url, bucket, key;
  };
  // Path-style and local parsing keep the rest of the URL raw, so "k%20x" stays escaped and a
  // local key may even include "?x=1". Virtual-hosted parsing decodes, turning "b%20c" into "b c".
  // When the host has no bucket label in front of the endpoint's host, the whole host becomes the
  // bucket.
  const Case cases[] = {
      {&path_style, "https://cdn.example.com/files/b/x/y.png", "b", "x/y.png"},
      {&path_style, "https://cdn.example.com/files/b", "b", ""},
      {&path_style, "http://minio:9000/b/k%20x", "b", "k%20x"},
      {&vhost, "https://pics.cos.ap-x.myqcloud.com/a/b%20c", "pics", "a/b c"},
      {&vhost, "https://cos.ap-x.myqcloud.com/a/b", "cos.ap-x.myqcloud.com", "a/b"},
      {&vhost_base, "https://media.cos.ap-x.myqcloud.com/k", "media", "k"},
      {&local, "http://127.0.0.1:8080/storage", "", ""},
      {&local, "http://127.0.0.1:8080/storage/b/k%20?x=1", "b", "k%20?x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = c.b->parse_public_url(c.url);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ((*p)->bucket(), c.bucket);
    EXPECT_EQ((*p)->key(), c.key);
  }
  // Neither the host nor the path of this URL shows a bucket, so the one passed as an option is
  // used.
  std::vector<ParseURLOption> with_b{with_bucket("given")};
  S3PathBuilder vhost_noep = vhost;
  vhost_noep.endpoint.clear();
  vhost_noep.base_url = "https://x.example.com";
  EXPECT_EQ((*vhost_noep.parse_public_url("https://x.example.com/k", with_b))->bucket(), "given");

  struct Bad {
    const PathBuilder* b;
    std::string url, text;
  };
  LocalPathBuilder no_base;
  // "/storagex" begins with the text "/storage" but is another path, so a prefix must end at a
  // segment boundary to match.
  const Bad bad[] = {
      {&path_style, "https://other.example.com/b/k",
       "storage: invalid storage path: URL prefix not recognized for this driver"},
      {&path_style, "http://a b/", "storage: invalid storage path: invalid URL: parse \"http://a b/\": invalid character \" \" in host name"},
      {&local, "http://127.0.0.1:8080/storagex/b/k",
       "storage: invalid storage path: URL prefix not recognized for this driver"},
      {&no_base, "http://x/b/k",
       "storage: invalid storage path: BaseURL is required for local driver URL parsing"},
  };
  for (const auto& c : bad) {
    auto p = c.b->parse_public_url(c.url);
    ASSERT_FALSE(p) << c.url;
    EXPECT_TRUE(is(p.error(), ErrInvalidPath));
    EXPECT_EQ(p.error().message(), c.text);
  }
}

class NullStorageFactory {
 public:
  // Fails with a recognisable text, which proves that new_storage reached the factory and passed
  // its error on unwrapped.
  static Result<StoragePtr> make(const Config&) { return platform::fail("made"); }
};

TEST(StorageRegistry, RegisterAndNew) {
  // A driver needs both a storage factory and a path builder factory. One name gets both, and two
  // more get one each, to reach the two half-registered errors.
  register_storage("test-both", NullStorageFactory::make);
  register_path_builder("test-both", [](const Config&) { return std::make_shared<S3PathBuilder>(); });
  register_storage("test-storage-only", NullStorageFactory::make);
  register_path_builder("test-pb-only", [](const Config&) { return std::make_shared<S3PathBuilder>(); });

  auto made = new_storage("test-both", {});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "made");  // the factory's own answer

  struct Case {
    std::string driver, text;
  };
  const Case cases[] = {
      {"", "storage: invalid config: Driver is required"},
      {"test-storage-only",
       "storage: invalid config: driver \"test-storage-only\" path builder factory not registered; "
       "please check driver package"},
      {"test-pb-only",
       "storage: invalid config: driver \"test-pb-only\" storage factory not registered; please "
       "check driver package"},
  };
  for (const auto& c : cases) {
    auto s = new_storage(c.driver, {});
    ASSERT_FALSE(s);
    EXPECT_TRUE(is(s.error(), ErrInvalidConfig));
    EXPECT_EQ(s.error().message(), c.text);
  }
  // No driver called "s3" is registered in this test program. Only the start of the message is
  // compared, leaving the hint after it free to change.
  auto none = new_storage("s3", {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), ErrInvalidConfig));
  EXPECT_TRUE(none.error().message().starts_with("storage: invalid config: driver \"s3\" not registered; "));

  // Returns an empty string when nothing is thrown, so a missing exception shows up as a text
  // mismatch.
  auto thrown = [](auto fn) {
    try {
      fn();
    } catch (const std::logic_error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(thrown([] { register_storage("test-both", NullStorageFactory::make); }),
            "storage: storage factory \"test-both\" already registered");
  EXPECT_EQ(thrown([] { register_storage("", NullStorageFactory::make); }),
            "storage: register storage factory with empty name");
  EXPECT_EQ(thrown([] { register_path_builder("x", nullptr); }),
            "storage: register nil path builder factory");
}

TEST(StorageErrors, BulkDelete) {
  // The count in the message comes from the list, and the payload keeps the order of the failures,
  // so index 1 is "b".
  auto err = bulk_delete_error({{"a", ErrNotFound}, {"b", ErrPermission}});
  EXPECT_EQ(err.message(), "storage: 2 object(s) failed to delete");
  ASSERT_NE(err.as<BulkDeleteError>(), nullptr);
  EXPECT_EQ(err.as<BulkDeleteError>()->failures[1].key, "b");
}

}  // namespace
}  // namespace malvoss::storage
