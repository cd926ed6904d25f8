/*
 * Runs the file store against a PostgreSQL database and a local-driver storage in a temporary
 * directory, and checks its argument rules without either. The fixture first initialises the
 * process-wide storage, then opens and migrates a database. Its tests judge an upload by what it
 * returned, by the FileUpload rows and by whether the object is in storage, so that a record and
 * its object are seen to come and go together. The plain tests need failures that occur before the
 * database is used, or call functions that take no database. Since init changes state shared by
 * the whole process, a test that depends on the storage calls init itself.
 */
#include "infra/filestore/filestore.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "infra/db/file_upload_dao.hpp"
#include "infra/db/migrate.hpp"
#include "platform/text/crypto.hpp"
#include "platform/sql/model.hpp"
#include "platform/time/time.hpp"
#include "storage/driver/local/local.hpp"
#include "testing/postgres_server.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::infra::filestore {
namespace {

namespace sql = platform::sql;
using types::FileUpload;

// A body that counts what was asked of it, so tests see how far the store read.
struct CountingSource {
  std::string data;
  // Bytes handed out so far. Tests read it after the call to see how much the store took.
  std::size_t pos = 0;
  // The reader captures this source by pointer, so the source must outlive it and stay where it
  // is. Once the data is used up, n is 0, which marks the end of the body; an empty body gives 0
  // on the first read.
  storage::FnReader reader() {
    return storage::FnReader([this](std::span<char> buf) -> platform::Result<std::size_t> {
      const std::size_t n = std::min(buf.size(), data.size() - pos);
      std::copy_n(data.data() + pos, n, buf.data());
      pos += n;
      return n;
    });
  }
};

// Success becomes an empty string, so a call that wrongly succeeds shows up as a mismatch with the
// expected text.
std::string err_text(const platform::Status& st) { return st ? "" : st.error().message(); }
template <class T>
std::string err_text(const platform::Result<T>& r) {
  return r ? "" : r.error().message();
}

class FileStoreIntegration : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use the storage and
  // db_ without checking them again.
  void SetUp() override {
    auto dir = testing::TempDir::create("filestore");
    ASSERT_TRUE(dir) << dir.error().message();
    dir_.emplace(std::move(*dir));
    config::StorageConfig section;
    section.driver = "local";
    section.local_dir = (dir_->path() / "store").string();
    ASSERT_TRUE(init(&section));
    // The section names no bucket, so init has to supply the default. The storage URIs expected
    // further down are built on this name.
    ASSERT_EQ(default_bucket(), "dev-bucket");

    auto pg = testing::PostgresServer::shared();
    ASSERT_TRUE(pg) << pg.error().message();
    auto url = (*pg)->create_database("filestore");
    ASSERT_TRUE(url) << url.error().message();
    auto db = sql::open_postgres(ctx_, *url, {});
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    auto st = db::run_migrations(ctx_, db_);
    ASSERT_TRUE(st) << st.error().message();
  }

  // Only ErrNotFound counts as proof that the object is absent. Another head failure also returns
  // false, but fails the test, so a storage fault cannot pass for a removed object.
  bool object_exists(std::string_view key) {
    auto head = default_storage()->head_object(ctx_, default_bucket(), key);
    if (!head) {
      EXPECT_TRUE(head.error().is(storage::ErrNotFound)) << head.error().message();
    }
    return head.has_value();
  }
  // A failed count gives -1, which no expected row count can equal.
  std::int64_t rows() {
    auto n = sql::count<FileUpload>(ctx_, db_);
    EXPECT_TRUE(n) << n.error().message();
    return n.value_or(-1);
  }

  // Leaves owner_scope and original_name empty on purpose: the upload must fill in "organization"
  // and the filename, and the limit test checks both.
  static UploadStreamParams stream_params(std::string key) {
    UploadStreamParams p;
    p.filename = "a.txt";
    p.mime_type = "text/plain";
    p.org_id = 3;
    p.owner_id = 7;
    p.object_key = std::move(key);
    p.purpose = "upload";
    return p;
  }

  platform::Context ctx_ = platform::Context::background();
  std::optional<testing::TempDir> dir_;
  sql::Db db_;
};

TEST_F(FileStoreIntegration, UploadStreamKeepsWithinTheLimit) {
  struct Case {
    std::string name;
    std::string body;
    std::int64_t limit;
    std::optional<platform::Error> want_err;  // nullopt: recorded
    std::string want_text;                    // for failures without an error value
    // For a body that is too long this is the limit plus one, because the store must see one byte
    // past the limit to know it was crossed: limit 10 allows 11 bytes, even when 4096 are on
    // offer.
    std::size_t max_read;                     // bytes the store may take from the body
  };
  const std::string big(4096, 'x');
  // Past the first MiB the digest runs beside the reads; bytes that never repeat show a block
  // hashed twice, dropped or out of order.
  std::string large(3 * (1 << 20) + 5, '\0');
  // Unsigned arithmetic wraps modulo 2^32, so each run produces the same bytes. The shift keeps
  // the top byte, since the low bits of such a generator repeat after short periods. The first
  // step gives 1,015,568,748, whose top byte is 60.
  std::uint32_t x = 1;
  for (char& ch : large) ch = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  // 3 * 1,048,576 + 5 = 3,145,733 bytes, so the content does not end on a MiB boundary and a short
  // last piece has to be hashed too.
  const auto large_size = static_cast<std::int64_t>(large.size());
  const std::vector<Case> cases = {
      {"exactly the limit", "0123456789", 10, std::nullopt, "", 10},
      {"one byte over", "0123456789a", 10, ErrUploadTooLarge, "", 11},
      {"far over, read stops past the limit", big, 10, ErrUploadTooLarge, "", 11},
      {"large, exactly the limit", large, large_size, std::nullopt, "", large.size()},
      {"large, over a limit past the first MiB", large, 2 << 20, ErrUploadTooLarge, "", (2 << 20) + 1},
      {"empty body", "", 10, ErrEmptyFile, "", 0},
      {"no limit", "abc", 0, std::nullopt, "max size must be positive", 0},
  };
  std::int64_t recorded = 0;
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own key, so an object left by one case cannot answer for the next.
    const std::string key = "uploads/" + std::to_string(i++) + ".txt";
    CountingSource src{c.body};
    auto body = src.reader();
    auto got = upload_stream(ctx_, db_, stream_params(key), body, c.limit);
    // Checked for failures as well as successes. The case with limit 0 allows no bytes at all, so
    // that refusal has to come before the first read.
    EXPECT_LE(src.pos, c.max_read);
    // Success is expected only when neither an error value nor a text is given. The "no limit"
    // case has no error value to compare and is told apart by its text alone.
    if (!c.want_err && c.want_text.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      ++recorded;
      EXPECT_EQ(got->file_size, static_cast<std::int64_t>(c.body.size()));
      EXPECT_EQ(got->sha256, platform::crypto::sha256_hex(c.body));
      EXPECT_EQ(got->storage_uri, "file:///dev-bucket/" + key);
      EXPECT_EQ(got->owner_scope, "organization");
      EXPECT_EQ(got->original_name, "a.txt");
      EXPECT_TRUE(got->public_id.starts_with("file_"));
      // Reads the row back under organisation 3, the one stream_params sets. The condition needs
      // both a query that worked and a row that was found.
      auto row = db::get_file_upload_by_public_id(ctx_, db_, 3, got->public_id);
      ASSERT_TRUE(row && *row);
      EXPECT_EQ((*row)->file_size, got->file_size);
      EXPECT_EQ((*row)->status, "active");
      EXPECT_TRUE(object_exists(key));
    } else {
      ASSERT_FALSE(got);
      if (c.want_err) {
        EXPECT_TRUE(got.error().same(*c.want_err)) << got.error().message();  // unwrapped
      } else {
        EXPECT_EQ(got.error().message(), c.want_text);
      }
      EXPECT_FALSE(object_exists(key));
    }
    // Counted after every case, so a failed upload that leaves a row is caught in its own case.
    // Two of the seven cases record a row, so the count ends at 2.
    EXPECT_EQ(rows(), recorded);
  }
}

TEST_F(FileStoreIntegration, FailedRecordRemovesTheObjectUnlessTheArtifactExists) {
  UploadParams artifact;
  artifact.data = "skill package";
  artifact.filename = "skill.zip";
  artifact.mime_type = "application/zip";
  // The system scope requires org_id and owner_id to be zero, so both keep their defaults here.
  artifact.owner_scope = "system";
  artifact.object_key = "skills/first.zip";
  artifact.purpose = "artifact";
  auto first = upload(ctx_, db_, artifact);
  ASSERT_TRUE(first) << first.error().message();

  // The same content again: its row exists, and the new object may be what a caller reuses.
  artifact.object_key = "skills/second.zip";
  // Only the object key differs from the first upload, so the refusal comes from the artifact's
  // content and not from a clash of keys.
  auto second = upload(ctx_, db_, artifact);
  ASSERT_FALSE(second);
  // The store puts a prefix before this error, so the test looks for the cause with is() and
  // checks the full text separately.
  EXPECT_TRUE(second.error().is(db::ErrSystemArtifactAlreadyExists));
  EXPECT_EQ(second.error().message(), "create file upload record: system artifact already exists");
  EXPECT_TRUE(object_exists("skills/second.zip"));

  // Any other record failure: the object goes.
  ASSERT_TRUE(db_.exec(ctx_, "ALTER TABLE tovrin_file_upload RENAME TO file_upload_away"));
  // With the table renamed, storage still works and only writing the row fails. The five bytes
  // stay under the limit of 10, so the limit cannot be the reason for the failure.
  CountingSource src{"hello"};
  auto body = src.reader();
  auto streamed = upload_stream(ctx_, db_, stream_params("uploads/orphan.txt"), body, 10);
  ASSERT_FALSE(streamed);
  EXPECT_TRUE(streamed.error().message().starts_with("create file upload record: ")) << streamed.error().message();
  EXPECT_FALSE(object_exists("uploads/orphan.txt"));

  // The upload that takes the whole file at once must clean up after a failed record just as the
  // streaming one does.
  UploadParams plain;
  plain.data = "x";
  plain.filename = "x.txt";
  plain.mime_type = "text/plain";
  plain.org_id = 3;
  plain.owner_id = 7;
  plain.object_key = "uploads/plain.txt";
  EXPECT_FALSE(upload(ctx_, db_, plain));
  EXPECT_FALSE(object_exists("uploads/plain.txt"));
}

TEST_F(FileStoreIntegration, RecordUploadNamesTheDefaultBucket) {
  struct Case {
    std::string name;
    RecordUploadParams p;
    std::string want_uri, want_id;
    std::int64_t want_size;
  };
  // Leaves mime_type and purpose empty, which recording accepts. The test puts no object in
  // storage either, so a record can be made without the object being found.
  auto params = [](std::string uri, std::string id, std::int64_t size) {
    RecordUploadParams p;
    p.storage_uri = std::move(uri);
    p.filename = "b.txt";
    p.org_id = 3;
    p.owner_id = 7;
    p.public_id = std::move(id);
    p.file_size = size;
    p.sha256 = "given";
    return p;
  };
  const std::vector<Case> cases = {
      {"other bucket and scheme", params("s3://other-bucket/a/b.txt", " file_given\t", -1),
       "file:///dev-bucket/a/b.txt", "file_given", 0},
      {"unparsable uri", params("nowhere", "", 5), "file:///dev-bucket", "", 5},
  };
  // The first case keeps only the key "a/b.txt" of its URI, trims the blanks around the given id
  // and raises size -1 to 0. The second yields no key, so its URI stops at the bucket, and its
  // blank id is replaced by a new one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = record_upload(ctx_, db_, c.p);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->storage_uri, c.want_uri);
    if (c.want_id.empty()) {
      EXPECT_TRUE(got->public_id.starts_with("file_"));
    } else {
      EXPECT_EQ(got->public_id, c.want_id);
    }
    EXPECT_EQ(got->file_size, c.want_size);
    EXPECT_EQ(got->sha256, "given");
  }
}

TEST(FileStore, ArgumentAndOwnerChecks) {
  const auto ctx = platform::Context::background();
  // A handle that was never opened: each case has to be refused before the database is needed.
  sql::Db none;
  auto base = [] {
    UploadParams p;
    p.data = "d";
    p.filename = "f";
    p.mime_type = "text/plain";
    p.org_id = 3;
    p.owner_id = 5;
    p.object_key = "k";
    return p;
  };
  // Applies one edit to parameters that are otherwise complete, so the error text belongs to that
  // edit.
  auto with = [&](auto edit) {
    auto p = base();
    edit(p);
    return err_text(upload(ctx, none, p));
  };
  CountingSource src{"abc"};
  auto body = src.reader();
  UploadStreamParams sp;
  sp.filename = "f";
  sp.mime_type = "text/plain";
  sp.object_key = "k";
  sp.org_id = 3;
  sp.owner_id = 5;
  RecordUploadParams rp;
  rp.filename = "f";

  struct Case {
    std::string name, got, want;
  };
  // The uploads run while this table is built. The first case clears both data and filename to fix
  // which check comes first. The two system cases each break one half of the rule: owner 5 with
  // organisation 0, then organisation 3 with owner 0.
  const std::vector<Case> cases = {
      {"no data first", with([](UploadParams& p) { p.data.clear(), p.filename.clear(); }), "file data is required"},
      {"no mime", with([](UploadParams& p) { p.mime_type.clear(); }), "mime type is required"},
      {"system owner", with([](UploadParams& p) { p.owner_scope = "system", p.org_id = 0; }),
       "system owner_id must be zero"},
      {"system in org", with([](UploadParams& p) { p.owner_scope = "system", p.owner_id = 0; }),
       R"(invalid owner scope "system" for org_id 3)"},
      {"org without owner", with([](UploadParams& p) { p.owner_id = 0; }), "organization owner is required"},
      {"no key", with([](UploadParams& p) { p.object_key.clear(); }), "object key is required"},
      {"stream limit first", err_text(upload_stream(ctx, none, sp, body, 0)), "max size must be positive"},
      {"record without uri", err_text(record_upload(ctx, none, rp)), "storage uri is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // Only the streaming case uses this body, and its limit of 0 must be refused before anything is
  // read.
  EXPECT_EQ(src.pos, 0u);
}

TEST(FileStore, ComposerFileNames) {
  // Surrounding blanks and letter case do not matter, and dots in folder names are ignored.
  for (std::string_view ok : {" Report.PDF ", "notes.markdown", "a/b.c/picture.jpeg"}) {
    EXPECT_TRUE(validate_composer_upload_filename(ok)) << ok;
  }
  // The last extension decides, so "archive.tar.gz" is judged by "gz". It must belong to the last
  // path segment, with either slash as separator, so "dir.pdf/file" has none.
  for (std::string_view bad : {"README", "archive.tar.gz", "dir.pdf/file", "dir.pdf\\file", ""}) {
    EXPECT_EQ(err_text(validate_composer_upload_filename(bad)), "unsupported file type") << bad;
  }
}

// A failed init has already recorded the driver name; the storage and bucket stay as they were.
TEST(FileStore, FailedInitRecordsTheDriverNameOnly) {
  auto dir = testing::TempDir::create("filestore-init");
  ASSERT_TRUE(dir) << dir.error().message();
  config::StorageConfig local;
  local.driver = "local";
  local.local_dir = (dir->path() / "store").string();
  local.bucket = "first";
  ASSERT_TRUE(init(&local));
  // Kept to compare pointers later: the failed init must leave the very same storage object in
  // place.
  const auto before = default_storage();
  ASSERT_TRUE(is_local());

  config::StorageConfig minio;
  minio.driver = "minio";  // no endpoint: the driver refuses
  minio.bucket = "second";
  auto st = init(&minio);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("init storage: ", 0), 0u) << st.error().message();
  EXPECT_FALSE(is_local());
  EXPECT_EQ(default_storage(), before);
  EXPECT_EQ(default_bucket(), "first");
}

TEST(FileStore, PresignedTokensUseTheStoresOwnValues) {
  const auto now = platform::from_unix_seconds(1'750'000'000);
  // Sixty seconds after now, so the token is still valid in the cases that pass now.
  const std::int64_t exp = 1'750'000'060;
  const std::string token = storage::driver::local::make_presign_token("s3cret", "bkt/k", "put", exp);
  const std::string expires = std::to_string(exp);
  struct Case {
    std::string name;
    platform::Status got;
    std::optional<platform::Error> want;  // nullopt: accepted
  };
  // The token signs bucket and key joined as "bkt/k". The expiry case passes the expiry second
  // itself as the current time, which already counts as expired, and also a wrong secret, so it
  // shows that expiry is reported ahead of a bad signature.
  const std::vector<Case> cases = {
      {"valid", verify_presigned_token("s3cret", "bkt", "k", "put", token, expires, now), std::nullopt},
      {"op", verify_presigned_token("s3cret", "bkt", "k", "get", token, expires, now), ErrPresignOpMismatch},
      {"key", verify_presigned_token("s3cret", "bkt", "other", "put", token, expires, now), ErrPresignKeyMismatch},
      {"expired before signature",
       verify_presigned_token("wrong", "bkt", "k", "put", token, expires, platform::from_unix_seconds(exp)),
       ErrPresignExpired},
      {"signature", verify_presigned_token("wrong", "bkt", "k", "put", token, expires, now), ErrPresignInvalidToken},
      {"garbage", verify_presigned_token("s3cret", "bkt", "k", "put", "x", expires, now), ErrPresignInvalidToken},
  };
  for (const auto& c : cases) {
    if (!c.want) {
      EXPECT_TRUE(c.got) << c.name << ": " << c.got.error().message();
    } else {
      ASSERT_FALSE(c.got) << c.name;
      EXPECT_TRUE(c.got.error().same(*c.want)) << c.name << ": " << c.got.error().message();
    }
  }
  EXPECT_EQ(err_text(verify_presigned_token("", "bkt", "k", "put", token, expires, now)),
            "sign secret not configured");
}

}  // namespace
}  // namespace malvoss::infra::filestore
