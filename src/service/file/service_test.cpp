/*
 * Runs the file service against a real SQLite database and two store drivers, a local directory
 * and an S3-style mock server. The fixture sets up the store, the migrated database and the
 * service afresh for each test, and its helpers act as a given user or organisation. The tests
 * then follow uploads into keys, rows and stored bytes, push the size limits, and check who may
 * download or presign what. Expected results are table entries that hold either a success value or
 * the exact error message.
 */
#include "service/file/file.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "api/auth/identity.hpp"
#include "infra/db/file_upload_dao.hpp"
#include "infra/db/migrate.hpp"
#include "infra/filestore/filestore.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/crypto.hpp"
#include "testing/moto_server.hpp"
#include "testing/tempdir.hpp"
#include "types/caller.hpp"

namespace malvoss::service::file {
namespace {

namespace sql = platform::sql;
namespace filestore = infra::filestore;

// The explicit length 16 is needed because the literal has NUL bytes, at which a plain conversion
// from a C string would stop. With the 64 filler bytes the sample is 80 bytes long.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(64, '\x01');

// Folds a result into one string, so a table can expect "ok" or an error message in the same
// field.
template <class T>
std::string err_text(const platform::Result<T>& r) {
  return r ? "ok" : r.error().message();
}

std::pair<long, std::string> curl_get(const std::string& url) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning anything but `s * n` would make curl abort the transfer.
  curl_easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
        static_cast<std::string*>(out)->append(p, s * n);
        return s * n;
      });
  // Stays 0 when the transfer itself fails, which no HTTP status equals.
  long status = 0;
  if (curl_easy_perform(curl.get()) == CURLE_OK) curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return {status, body};
}

// A body of `n` bytes of 'z', made on the fly, whose length the reader does not announce.
storage::FnReader generated(std::int64_t n, std::int64_t& pos) {
  // `pos` is captured by reference and must outlive the reader; through it the test sees how many
  // bytes were pulled. Once `pos` reaches `n`, `k` is 0, which marks the end of the stream, so n =
  // 0 ends at the first read.
  return storage::FnReader([n, &pos](std::span<char> buf) -> platform::Result<std::size_t> {
    const auto k = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), n - pos));
    std::fill_n(buf.data(), k, 'z');
    pos += static_cast<std::int64_t>(k);
    return k;
  });
}

// The parameter picks the store driver. `dir_` is declared ahead of `db_` and `svc_` and so is
// destroyed after them, which matters because the database file lives under it.
class FileServiceIntegration : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto dir = testing::TempDir::create("file_service");
    ASSERT_TRUE(dir) << dir.error().message();
    dir_.emplace(std::move(*dir));
    config::StorageConfig section;
    if (GetParam() == "local") {
      section.driver = "local";
      section.local_dir = (dir_->path() / "store").string();
      section.base_url = "http://127.0.0.1:9";
    } else {
      auto& moto = testing::MotoServer::shared();
      ASSERT_TRUE(moto.create_bucket("file-service"));
      section.driver = "minio";
      section.endpoint = moto.endpoint();
      section.access_key = "testing";
      section.secret_key = "testing";
      section.region = "us-east-1";
      section.bucket = "file-service";
    }
    // The service finds its store through filestore's default and not through its constructor, so
    // this has to come before any call on `svc_`.
    auto st = filestore::init(&section);
    ASSERT_TRUE(st) << st.error().message();
    auto db = sql::open_sqlite(ctx_, (dir_->path() / "files.db").string(), {});
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    // The tables must exist before the service runs its first query.
    st = infra::db::run_migrations(ctx_, db_);
    ASSERT_TRUE(st) << st.error().message();
    svc_ = new_file_service(db_);
  }

  // Builds a context that carries a user of the organisation; organisation 0 gives a user without
  // one.
  platform::Context as(std::uint64_t uin, std::uint64_t org) const {
    types::Caller c{uin, org, 0, std::string(types::kCallerKindUser), types::kAuthStateSucc};
    return api::auth::with_context(ctx_, std::make_shared<const types::Caller>(c), nullptr);
  }

  // The owner is 10 plus the organisation, so organisation 7 uploads as user 17, a number the row
  // check relies on.
  platform::Result<UploadFileResult> upload(std::uint64_t org, const std::string& name, const std::string& data,
                                            std::string client_type = "application/octet-stream",
                                            std::string source_id = "") {
    storage::BytesReader body(data);
    UploadFileRequest req;
    req.file = &body;
    req.filename = name;
    req.mime_type = std::move(client_type);
    req.purpose = "attachment";
    req.source_id = std::move(source_id);
    return svc_->upload_file(as(10 + org, org), req);
  }

  // Uses EXPECT and a fallback value because gtest's ASSERT macros return without a value and
  // cannot be used in a function that returns one.
  std::string key_of(const UploadFileResult& r) {
    auto bk = filestore::parse_storage_uri(r.storage_uri);
    EXPECT_TRUE(bk) << r.storage_uri;
    return bk ? bk->key : "";
  }
  bool object_exists(const std::string& key) {
    // Any error from the head call counts as absent, not just a missing object.
    return filestore::default_storage()->head_object(ctx_, filestore::default_bucket(), key).has_value();
  }
  // -1 stands for a failed count, so it cannot be taken for an empty table.
  std::int64_t uploads() { return sql::count<types::FileUpload>(ctx_, db_).value_or(-1); }
  std::string read_body(storage::ReadCloser& body) {
    auto all = storage::read_all(body, 1 << 20);
    EXPECT_TRUE(all) << all.error().message();
    return all ? *all : "";
  }

  platform::Context ctx_ = platform::Context::background();
  std::optional<testing::TempDir> dir_;
  sql::Db db_;
  std::shared_ptr<const FileService> svc_;
};

TEST_P(FileServiceIntegration, UploadNamesTypesAndKeys) {
  struct Case {
    std::string name;
    std::string filename;
    std::string data;
    std::string client_type;
    std::string source_id;
    std::string want_type;
    std::string want_ext;  // of the stored name
    std::string want_prefix;  // of the object key
  };
  // The client types are wrong or empty on purpose, so each expected type has to come from the
  // bytes. The last two names try to carry a path separator past the dot.
  const std::vector<Case> cases = {
      {"png sent as octet-stream", "photo.PNG", kPng, "application/octet-stream", "abc", "image/png", ".PNG",
       "attachment/7/abc/uploads/"},
      {"utf-8 text loses its charset", "notes.v2.final.md", "héllo wörld\n", "text/markdown", "", "text/plain",
       ".md", "attachment/7/uploads/"},
      {"no dot, no extension", "README", "plain", "", "", "text/plain", "", "attachment/7/uploads/"},
      {"a dot followed by a slash is no extension", "a.x/../../y", "plain", "", "", "text/plain", "",
       "attachment/7/uploads/"},
      {"backslash after the dot", "a.b\\c", "plain", "", "", "text/plain", "", "attachment/7/uploads/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = upload(7, c.filename, c.data, c.client_type, c.source_id);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->mime_type, c.want_type);
    EXPECT_EQ(r->original_name, c.filename);
    // Sizes count bytes, not characters: the accented text has 12 characters and takes 14 bytes in
    // UTF-8.
    EXPECT_EQ(r->file_size, static_cast<std::int64_t>(c.data.size()));
    EXPECT_EQ(r->sha256, platform::crypto::sha256_hex(c.data));
    EXPECT_TRUE(r->public_id.starts_with("file_"));
    EXPECT_TRUE(r->filename.ends_with(c.want_ext)) << r->filename;
    // Cutting off the expected extension leaves the generated id. A dot or slash found in it would
    // mean that more of the client's name got through than the table allows.
    const std::string stem = r->filename.substr(0, r->filename.size() - c.want_ext.size());
    EXPECT_FALSE(stem.empty());
    EXPECT_EQ(stem.find_first_of("./\\"), std::string::npos) << r->filename;
    const std::string key = key_of(*r);
    EXPECT_EQ(key, c.want_prefix + r->filename);
    EXPECT_EQ(key.find(".."), std::string::npos) << key;
    EXPECT_TRUE(object_exists(key));

    auto row = infra::db::get_file_upload_by_public_id(ctx_, db_, 7, r->public_id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->owner_id, 17u);
    EXPECT_EQ((*row)->mime_type, c.want_type);
    EXPECT_EQ((*row)->purpose, "attachment");
    auto dl = svc_->download_file(as(17, 7), 7, r->public_id);
    ASSERT_TRUE(dl) << dl.error().message();
    // Comparing the full content also proves that the bytes read for sniffing were put back in
    // front of the stream.
    EXPECT_EQ(read_body(*dl->body), c.data);
    EXPECT_EQ(dl->info.file_name, c.filename);
    EXPECT_EQ(dl->info.mime_type, c.want_type);
    EXPECT_EQ(dl->info.size, static_cast<std::int64_t>(c.data.size()));
    EXPECT_EQ(dl->info.public_url, r->storage_uri);
  }
}

TEST_P(FileServiceIntegration, SizeCapAndEmptyFiles) {
  struct Case {
    std::string name;
    std::int64_t size;
    std::string want;  // "ok" or the error
  };
  // The cap is inclusive. Since the reader gives no length, the oversized case can be caught only
  // by counting while streaming.
  const std::vector<Case> cases = {
      {"exactly the cap", filestore::kMaxUploadSize, "ok"},
      {"one byte over", filestore::kMaxUploadSize + 1, "upload file: file size exceeds maximum allowed size"},
      {"empty", 0, "upload file: empty file is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = uploads();
    std::int64_t pos = 0;
    auto body = generated(c.size, pos);
    UploadFileRequest req;
    req.file = &body;
    req.filename = "big.bin";
    req.purpose = "attachment";
    auto r = svc_->upload_file(as(11, 1), req);
    EXPECT_EQ(err_text(r), c.want);
    // One byte past the cap is enough to know that a file is too large, so the upload must stop
    // pulling there.
    EXPECT_LE(pos, filestore::kMaxUploadSize + 1);
    // Objects sit deeper than the listed prefix, under "uploads/", hence the recursive listing.
    const std::array<storage::ListOption, 1> recursive = {storage::with_recursive()};
    auto listed =
        filestore::default_storage()->list_objects(ctx_, filestore::default_bucket(), "attachment/1/", recursive);
    ASSERT_TRUE(listed) << listed.error().message();
    if (r) {
      EXPECT_EQ(r->file_size, c.size);
      EXPECT_EQ(uploads(), before + 1);
      ASSERT_EQ(listed->contents.size(), 1u);
      // The later cases expect this prefix to be empty, so the accepted object has to go first.
      ASSERT_TRUE(filestore::default_storage()->delete_object(ctx_, filestore::default_bucket(), key_of(*r)));
    } else {
      // A refused upload must leave neither a row nor an object behind.
      EXPECT_EQ(uploads(), before);
      EXPECT_TRUE(listed->contents.empty()) << listed->contents.front().path->key();
    }
  }
}

TEST_P(FileServiceIntegration, UploadNeedsACallerWithAnOrganisation) {
  storage::BytesReader body("x");
  UploadFileRequest req;
  req.file = &body;
  req.filename = "a.txt";
  req.purpose = "attachment";
  // The caller check comes before the body is touched, which is why both calls can share one
  // request and reader.
  EXPECT_EQ(err_text(svc_->upload_file(ctx_, req)), "user not authenticated or org not set");
  EXPECT_EQ(err_text(svc_->upload_file(as(5, 0), req)), "user not authenticated or org not set");
}

TEST_P(FileServiceIntegration, WhoReadsWhat) {
  auto own = upload(1, "mine.txt", "org one");
  auto other = upload(2, "theirs.txt", "org two");
  ASSERT_TRUE(own && other);
  // The service stores under the caller's organisation, so a system upload has to be made through
  // the filestore directly.
  filestore::UploadParams sys;
  sys.data = "system bytes";
  sys.filename = "sys.txt";
  sys.mime_type = "text/plain";
  sys.owner_scope = types::kOwnerScopeSystem;
  sys.object_key = "system/sys.txt";
  sys.purpose = "avatar";
  auto system = filestore::upload(ctx_, db_, sys);
  ASSERT_TRUE(system) << system.error().message();

  struct Case {
    std::string name;
    std::uint64_t org;
    std::string public_id;
    std::string want;  // the body, or the error
  };
  const std::vector<Case> downloads = {
      {"own upload", 1, own->public_id, "org one"},
      {"system upload by a member", 1, system->public_id, "system bytes"},
      {"system upload anonymously", 0, system->public_id, "system bytes"},
      {"anonymous caller, organisation upload", 0, own->public_id, "get file download failed"},
      {"another organisation's upload", 1, other->public_id, "get file download failed"},
      {"unknown id", 1, "file_nope", "get file download failed"},
  };
  for (const auto& c : downloads) {
    SCOPED_TRACE(c.name);
    // The context carries no identity here: read access follows the organisation argument alone.
    auto dl = svc_->download_file(ctx_, c.org, c.public_id);
    EXPECT_EQ(dl ? read_body(*dl->body) : dl.error().message(), c.want);
  }

  // In this table `public_id` holds a storage URI. The spaces around the first one check that it
  // is trimmed before the exact lookup.
  const std::vector<Case> by_uri = {
      {"own storage URI", 1, "  " + own->storage_uri + " ", "org one"},
      {"another organisation's storage URI", 1, other->storage_uri, "get file download failed"},
      {"anonymous caller", 0, own->storage_uri, "get file download failed"},
      {"not a storage URI", 1, "http://example.com/x", "get file download failed"},
  };
  for (const auto& c : by_uri) {
    SCOPED_TRACE(c.name);
    auto dl = svc_->download_file_by_uri(ctx_, c.org, c.public_id);
    EXPECT_EQ(dl ? read_body(*dl->body) : dl.error().message(), c.want);
    if (dl) {
      // By URI the stored name comes back, not "mine.txt"; the size 7 is the length of "org one".
      EXPECT_EQ(dl->info.file_name, own->filename);
      EXPECT_EQ(dl->info.size, 7);
      EXPECT_EQ(dl->info.mime_type, "");
      EXPECT_EQ(dl->info.public_url, "");
    }
  }
}

TEST_P(FileServiceIntegration, PresignedDownloads) {
  auto own = upload(1, "photo.PNG", kPng);
  auto other = upload(2, "theirs.txt", "org two");
  ASSERT_TRUE(own && other);
  struct Case {
    std::string name;
    std::uint64_t org;
    std::string public_id;
    std::string uri;
    std::string want;  // "url" or the error
  };
  // The URL text varies, so success is written as "url". Both ways of naming a file are tried
  // against another organisation.
  const std::vector<Case> cases = {
      {"by public id", 1, own->public_id, "", "url"},
      {"by own storage URI", 1, "", own->storage_uri, "url"},
      {"neither", 1, "", "", "publicID or storageURI is required"},
      {"another organisation's public id", 1, other->public_id, "", "get presign download url failed"},
      {"another organisation's storage URI", 1, "", other->storage_uri, "get presign download url failed"},
      {"anonymous caller with a storage URI", 0, "", own->storage_uri, "get presign download url failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = svc_->presign_download_url(ctx_, c.org, c.public_id, c.uri);
    EXPECT_EQ(url ? std::string("url") : url.error().message(), c.want);
    // Only the moto run has a server that can answer the URL, so only there is it fetched and its
    // body compared with the upload.
    if (url && GetParam() == "moto") {
      auto [status, body] = curl_get(*url);
      EXPECT_EQ(status, 200);
      EXPECT_EQ(body, kPng);
    }
  }
}

// The parameter doubles as the test name suffix, where gtest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Drivers, FileServiceIntegration, ::testing::Values("local", "moto"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace malvoss::service::file
