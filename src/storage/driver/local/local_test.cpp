// Behaviour of the local driver that the shared contract suite does not see: the layout on disk,
// sidecar rebuilding, hard-linked copies, multipart part files and the presigned-URL token.
#include "storage/driver/local/local.hpp"

#include "platform/text/text.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/time/time.hpp"
#include "platform/http/url.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::storage::driver::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test a driver on its own temporary directory, with a clock that moves only when the
// test moves it. Tests act through the storage interface and then look at, or change, the files
// under root_ directly, so the helpers below spell out the disk layout the driver must keep.
class LocalDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testing::TempDir::create("storage-local");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    // One level below the temporary directory, which leaves room beside the root for things that
    // must stay out of the driver's reach, as in KeysStayInsideTheBucket.
    root_ = (dir_->path() / "root").string();
    Config cfg;
    cfg.base_dir = root_;
    // Ends in a slash; PresignedURLs expects no double slash to come of it.
    cfg.base_url = "http://127.0.0.1:8080/storage/";
    cfg.sign_secret = "s3cret";
    auto d = new_driver(cfg, {&clock_});
    ASSERT_TRUE(d) << d.error().message();
    drv_ = *d;
  }

  Storage& s() { return *drv_; }

  // A failed ASSERT here ends only this helper, not the test that called it.
  void put(std::string_view key, std::string_view body, std::vector<PutOption> opts = {}) {
    BytesReader r(body);
    auto res = s().put_object(ctx_, "bkt", key, r, opts);
    ASSERT_TRUE(res) << res.error().message();
  }

  // Errors come back as "<message>" in place of the body, so a failed comparison shows the reason.
  // It uses EXPECT because ASSERT cannot be used in a function that returns a value.
  std::string get(std::string_view key, std::vector<GetOption> opts = {}) {
    auto r = s().get_object(ctx_, "bkt", key, opts);
    if (!r) return "<" + r.error().message() + ">";
    auto all = read_all(*r->body, 1 << 20);
    EXPECT_TRUE(r->body->close());
    return all ? *all : "<" + all.error().message() + ">";
  }

  std::string data(std::string_view key) const { return root_ + "/data/bkt/" + std::string(key); }
  // The sidecar is named by the SHA-1 of the key, so a key with slashes still maps to a single
  // flat file name.
  std::string meta(std::string_view key) const {
    return root_ + "/meta/bkt/" + platform::crypto::sha1_hex(key) + ".json";
  }
  // Writes behind the driver's back, making parent directories as needed and replacing what was
  // there.
  static void write(const std::string& p, std::string_view body) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << body;
  }
  // A file that cannot be read gives "", the same as an empty one.
  static std::string slurp(const std::string& p) {
    auto t = platform::read_file(p, 1 << 20);
    return t ? *t : "";
  }
  // For bodies above slurp's 1 MiB limit; this one allows 64 MiB.
  static std::string slurp_big(const std::string& p) {
    auto t = platform::read_file(p, 64 << 20);
    return t ? *t : "";
  }
  // Searches the whole tree, because temporary files are made in whichever directory the writer
  // was given. Both ".upload-*.tmp" and ".link-*.tmp" match; the ".merge-*" directories do not.
  std::vector<std::string> leftovers(const std::string& dir) const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir))
      if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().string());
    return out;
  }

  // The driver is given a pointer to this clock. Members are destroyed in reverse order, so drv_
  // lets go of its driver before the directory and the clock go away.
  platform::ManualClock clock_;
  Context ctx_ = Context::background();
  std::optional<testing::TempDir> dir_;
  std::string root_;
  std::shared_ptr<Driver> drv_;
};

TEST_F(LocalDriver, LayoutAndSidecar) {
  put("dir/a.txt", "hello", {with_content_type("text/plain"), with_metadata({{"k", "v"}})});
  EXPECT_EQ(slurp(data("dir/a.txt")), "hello");
  const std::string side = slurp(meta("dir/a.txt"));
  // Pins the exact text: two-space indent, field order, and an etag that is the MD5 of "hello" in
  // lower-case hex.
  EXPECT_NE(side.find("{\n  \"key\": \"dir/a.txt\",\n  \"size\": 5,\n  \"etag\": \"5d41402abc4b2a76b9719d911017c592\""),
            std::string::npos)
      << side;
  EXPECT_NE(side.find("\"metadata\": {\n    \"k\": \"v\"\n  }"), std::string::npos);
  EXPECT_NE(side.find("\"data_size\": 5"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(data("dir/a.txt").c_str(), &st), 0);
  // write_new_file sets the mode with chmod, so the umask of the test run does not change the
  // result.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  put("empty", "");
  // data_size is written with omitempty, so a size of 0 drops the field.
  EXPECT_EQ(slurp(meta("empty")).find("data_size"), std::string::npos);
  EXPECT_EQ(get("empty"), "");
  EXPECT_TRUE(leftovers(root_).empty());
}

// data_mtime keeps the offset of the zone the file time was read in; the sidecar stays trusted.
TEST_F(LocalDriver, SidecarMtimeCarriesTheZoneOffset) {
  auto shanghai = platform::load_location("Asia/Shanghai");
  ASSERT_TRUE(shanghai) << shanghai.error().message();
  Config cfg;
  cfg.base_dir = root_;
  cfg.sign_secret = "s3cret";
  Options opts;
  opts.clock = &clock_;
  opts.zone = *shanghai;
  // A second driver on the same root, differing in its zone. It has no base URL, which only
  // presigning asks for.
  auto d = new_driver(cfg, opts);
  ASSERT_TRUE(d) << d.error().message();
  BytesReader body("zoned");
  ASSERT_TRUE((*d)->put_object(ctx_, "bkt", "z", body, {}));
  const std::string side = slurp(meta("z"));
  const auto at = side.find("\"data_mtime\": \"");
  ASSERT_NE(at, std::string::npos) << side;
  // The searched text `"data_mtime": "` is 15 characters long, so at + 15 is the first character
  // of the value, which runs up to the next quote.
  const std::string mtime = side.substr(at + 15, side.find('"', at + 15) - at - 15);
  EXPECT_TRUE(mtime.ends_with("+08:00")) << mtime;
  auto parsed = platform::parse_rfc3339(mtime);
  ASSERT_TRUE(parsed);
  struct stat st{};
  ASSERT_EQ(::stat(data("z").c_str(), &st), 0);
  // Compared with seconds and nanoseconds together, so losing the fraction or misreading the
  // offset would fail.
  EXPECT_EQ(*parsed, TimePoint{std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec}});
  // Read back as the same instant: the sidecar is not rewritten.
  ASSERT_TRUE((*d)->head_object(ctx_, "bkt", "z"));
  // Byte equality shows that head_object accepted the sidecar: the offset in the text did not make
  // the file look changed.
  EXPECT_EQ(slurp(meta("z")), side);
}

TEST_F(LocalDriver, WrongContentMD5KeepsPrevious) {
  put("k", "old");
  BytesReader r("new");
  // A well-formed digest of different bytes, so it is the comparison that fails and not the
  // decoding.
  std::vector<PutOption> o{with_content_md5(platform::base64::Std.encode(platform::crypto::md5("other")))};
  auto res = s().put_object(ctx_, "bkt", "k", r, o);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "content md5 mismatch");
  EXPECT_EQ(get("k"), "old");
  EXPECT_TRUE(leftovers(root_).empty());

  BytesReader ok("new");
  // The same body with its own digest goes through, which ties the earlier refusal to the digest
  // alone.
  o = {with_content_md5(platform::base64::Std.encode(platform::crypto::md5("new")))};
  EXPECT_TRUE(s().put_object(ctx_, "bkt", "k", ok, o));
  EXPECT_EQ(get("k"), "new");
}

// Hands out `body` in reads of at most `step` bytes, failing once `fail_at` bytes are gone.
class SteppedReader final : public Reader {
 public:
  SteppedReader(std::string_view body, std::size_t step, std::size_t fail_at)
      : body_(body), step_(step), fail_at_(fail_at) {}
  Result<std::size_t> read(std::span<char> buf) override {
    // Tested before each read. pos_ stops at the body's size, so a fail_at of size + 1 is never
    // reached and the reader ends normally with 0, while a fail_at equal to the size would fail
    // instead of ending.
    if (pos_ >= fail_at_) return platform::fail("source broke");
    const std::size_t n = std::min({buf.size(), step_, body_.size() - pos_});
    std::memcpy(buf.data(), body_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  // Only a view: the body must outlive the reader.
  std::string_view body_;
  std::size_t step_, fail_at_, pos_ = 0;
};

// Bodies of several copy buffers: the ETag is the MD5 of every byte in order, and a source that
// fails midway leaves the previous object and no temporary file.
TEST_F(LocalDriver, LargeBodiesDigestEveryByteInOrder) {
  // 5,242,883 bytes: five full 1 MiB buffers and 3 bytes over. Read in 1 MiB steps, that is six
  // chunks on a ring of three slots, so each slot is filled twice and a slot reused too early
  // would spoil the digest.
  std::string body((5 << 20) + 3, '\0');
  // i * 131 alone would repeat every 253 bytes. The i / 4099 term shifts the pattern as it goes,
  // so misplaced chunks are more likely to show.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + i / 4099) % 253);
  // 700 KiB leaves each buffer partly filled and takes eight reads; 1 MiB fills it exactly; the
  // full body size asks for more than fits, so the buffer sets the limit.
  for (std::size_t step : {std::size_t{700} << 10, std::size_t{1} << 20, body.size()}) {
    SCOPED_TRACE(step);
    SteppedReader r(body, step, body.size() + 1);
    auto res = s().put_object(ctx_, "bkt", "big", r, {});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->info.etag, platform::crypto::md5_hex(body));
    EXPECT_EQ(res->info.size, static_cast<std::int64_t>(body.size()));
    // EXPECT_TRUE on == keeps a failure from printing megabytes, as EXPECT_EQ would.
    EXPECT_TRUE(slurp_big(data("big")) == body);
  }
  // Delivers three 1 MiB reads and fails on the fourth, when every slot of the ring has been used
  // once.
  SteppedReader broken(body, 1 << 20, 3 << 20);
  auto res = s().put_object(ctx_, "bkt", "big", broken, {});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "source broke");
  // Still the object stored by the last round of the loop above.
  EXPECT_TRUE(slurp_big(data("big")) == body);
  EXPECT_TRUE(leftovers(root_).empty());
}

TEST_F(LocalDriver, SidecarRebuiltWhenDataChangesOutside) {
  put("k", "0123456789", {with_content_type("text/plain"), with_metadata({{"a", "b"}})});
  // A file replaced by hand with another size.
  write(data("k"), "changed");
  auto info = s().head_object(ctx_, "bkt", "k");
  ASSERT_TRUE(info);
  // The sidecar recorded 10 bytes and the file now has 7, so the record no longer describes it.
  // Size and etag come from the new file; content type and metadata belonged to the old one and
  // fall back to the defaults.
  EXPECT_EQ(info->size, 7);
  EXPECT_EQ(info->etag, platform::crypto::md5_hex("changed"));
  EXPECT_EQ(info->content_type, "application/octet-stream");
  EXPECT_TRUE(info->metadata.empty());

  // A file placed without a sidecar is not listed until a read makes its sidecar.
  write(data("hand/made"), "x");
  std::vector<ListOption> rec{with_recursive()};
  auto before = s().list_objects(ctx_, "bkt", "hand/", rec);
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->contents.empty());
  // This read is what creates the sidecar, and so what makes the key appear in the second listing.
  EXPECT_EQ(get("hand/made"), "x");
  auto after = s().list_objects(ctx_, "bkt", "hand/", rec);
  ASSERT_EQ(after->contents.size(), 1u);

  // A torn sidecar reads as none.
  write(meta("k"), "{\"key\":");
  // The cut-off JSON causes no error; the etag is worked out again from the data file.
  EXPECT_EQ(s().head_object(ctx_, "bkt", "k")->etag, platform::crypto::md5_hex("changed"));
}

TEST_F(LocalDriver, CopyWithinBucketIsALinkThatWritesDoNotShare) {
  put("src", "one", {with_content_type("text/csv")});
  ASSERT_TRUE(s().copy_object(ctx_, "bkt", "src", "bkt", "dst"));
  struct stat a{}, b{};
  ASSERT_EQ(::stat(data("src").c_str(), &a), 0);
  ASSERT_EQ(::stat(data("dst").c_str(), &b), 0);
  // Equal inode numbers mean that both names are one file, linked and not copied.
  EXPECT_EQ(a.st_ino, b.st_ino);
  // The write must put a new file under "src" rather than change the shared one in place;
  // otherwise "dst" would turn into "two" as well.
  put("src", "two");
  EXPECT_EQ(get("dst"), "one");
  EXPECT_EQ(s().head_object(ctx_, "bkt", "dst")->content_type, "text/csv");
}

TEST_F(LocalDriver, FileAndDirectoryConflicts) {
  put("a", "file");
  BytesReader r("x");
  // "a" is a file, so it cannot also be the directory that "a/b" needs.
  EXPECT_FALSE(s().put_object(ctx_, "bkt", "a/b", r, {}));
  put("c/d", "x");
  BytesReader r2("y");
  // The reverse case: "c" is already a directory holding "d", and a file cannot take its place.
  EXPECT_FALSE(s().put_object(ctx_, "bkt", "c", r2, {}));
  // A directory on the way to other keys is no object.
  auto head = s().head_object(ctx_, "bkt", "c");
  ASSERT_FALSE(head);
  EXPECT_TRUE(is(head.error(), ErrNotFound));
  // Deleting such a key succeeds, as for an object that is not there, and must leave the keys
  // below it alone.
  EXPECT_TRUE(s().delete_object(ctx_, "bkt", "c"));
  EXPECT_EQ(get("c/d"), "x");
}

TEST_F(LocalDriver, KeysStayInsideTheBucket) {
  BytesReader r("x");
  // "." would name the bucket's own folder instead of something in it.
  auto dot = s().put_object(ctx_, "bkt", ".", r, {});
  ASSERT_FALSE(dot);
  EXPECT_TRUE(is(dot.error(), ErrInvalidPath));
  // A link planted inside the tree does not lead a key outside it.
  put("seed", "x");
  const std::string outside = (dir_->path() / "outside").string();
  fs::create_directories(outside);
  // data("evil") lies in the bucket's folder, which exists only because "seed" was stored first.
  fs::create_directory_symlink(outside, data("evil"));
  BytesReader r2("x");
  auto escaped = s().put_object(ctx_, "bkt", "evil/f", r2, {});
  ASSERT_FALSE(escaped);
  // The text of "evil/f" is a valid key. It is refused with a different error from "." because the
  // link is what leads out of the root.
  EXPECT_TRUE(is(escaped.error(), platform::ErrEscapesRoot));
  EXPECT_FALSE(fs::exists(outside + "/f"));
}

TEST_F(LocalDriver, KeysAreCheckedTheSameInANewBucket) {
  // "fresh" has no folder on disk and "bkt" gets one from the seed, so the checks must not depend
  // on the folder being there.
  for (std::string bucket : {"fresh", "bkt"}) {
    SCOPED_TRACE(bucket);
    if (bucket == "bkt") put("seed", "x");  // the bucket's folder exists
    // The length 3 is needed for the first key, since a plain literal would stop at the NUL and
    // give just "x".
    for (std::string key : {std::string("x\0y", 3), std::string("a/./b"), std::string("c/"), std::string("./d")}) {
      SCOPED_TRACE(platform::go_quote(key));
      BytesReader r("x");
      auto res = s().put_object(ctx_, bucket, key, r, {});
      ASSERT_FALSE(res);
      EXPECT_TRUE(is(res.error(), ErrInvalidPath)) << res.error().message();
      EXPECT_FALSE(s().head_object(ctx_, bucket, key));
    }
    // "x" is what would appear if a key were cut at its NUL, and "c" if the trailing slash were
    // dropped instead of refused.
    EXPECT_FALSE(fs::exists(root_ + "/data/" + bucket + "/x"));
    EXPECT_FALSE(fs::exists(root_ + "/data/" + bucket + "/c"));
  }
}

TEST_F(LocalDriver, MultipartPartFiles) {
  auto id = s().create_multipart_upload(ctx_, "bkt", "big", {});
  ASSERT_TRUE(id);
  // A UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(id->size(), 36u);
  BytesReader r("seven");
  auto part = s().upload_part(ctx_, "bkt", "big", *id, 7, r);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->etag, "part-7");
  // The file name is padded to four digits, while the etag above stays "part-7".
  EXPECT_EQ(slurp(root_ + "/.multipart/" + *id + "/part-0007"), "seven");

  // A part never uploaded: the upload stays whole and can be completed later.
  std::vector<CompletedPart> parts{{7, "part-7"}, {8, "part-8"}};
  // Part 7 is already joined when part 8 turns out to be absent, yet neither the object nor the
  // upload may be affected.
  auto missing = s().complete_multipart_upload(ctx_, "bkt", "big", *id, parts);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing multipart part 8");
  EXPECT_FALSE(fs::exists(data("big")));
  BytesReader r8("eight");
  ASSERT_TRUE(s().upload_part(ctx_, "bkt", "big", *id, 8, r8));
  // The same id and list work now, as the failed attempt kept the entry and the part files.
  ASSERT_TRUE(s().complete_multipart_upload(ctx_, "bkt", "big", *id, parts));
  EXPECT_EQ(get("big"), "seveneight");
  EXPECT_FALSE(fs::exists(root_ + "/.multipart/" + *id));
  // leftovers() looks for names ending in ".tmp" and would miss a merge directory, so these are
  // searched for by prefix.
  for (auto& e : fs::directory_iterator(root_))
    EXPECT_FALSE(e.path().filename().string().starts_with(".merge-"));

  auto id2 = s().create_multipart_upload(ctx_, "bkt", "other", {});
  ASSERT_TRUE(s().abort_multipart_upload(ctx_, "bkt", "other", *id2));
  EXPECT_FALSE(fs::exists(root_ + "/.multipart/" + *id2));
}

TEST_F(LocalDriver, PresignedURLs) {
  auto url = s().presign_get_object(ctx_, "bkt", "dir/a b.txt", 1h, {});
  ASSERT_TRUE(url) << url.error().message();
  auto u = platform::url::parse_url(*url);
  ASSERT_TRUE(u);
  // The space in the key is escaped, its slash is kept, and the base URL's trailing slash is not
  // doubled.
  EXPECT_EQ(url->substr(0, url->find('?')), "http://127.0.0.1:8080/storage/bkt/dir/a%20b.txt");
  EXPECT_TRUE(u->raw_query.starts_with("expires=")) << u->raw_query;
  EXPECT_NE(u->raw_query.find("%3D"), std::string::npos);  // the token's padding, form-encoded
  auto q = u->query();
  const std::string token = q["token"][0];
  const std::string expires = q["expires"][0];
  EXPECT_EQ(expires, std::to_string(platform::unix_seconds(clock_.now() + 1h)));

  struct Case {
    std::string key, op, token, expires;
    const Error* want;  // nullptr: valid
  };
  std::string flipped = token;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  // Signed with another secret and made for another key, so it breaks two rules at once; the table
  // shows which one is reported.
  const std::string other_key =
      make_presign_token("wrong", "bkt/other", "get", platform::unix_seconds(clock_.now() + 1h));
  // The first row is valid and the others depart from it. Moving `expires` by one second breaks
  // its match with the signed value, and "!!!" is not base64. The row with the altered signature
  // ending gets past the payload checks and fails on the signature. The last row reports the key,
  // because the key is compared before the signature.
  const Case cases[] = {
      {"dir/a b.txt", "get", token, expires, nullptr},
      {"dir/a b.txt", "put", token, expires, &ErrPresignOpMismatch},
      {"other", "get", token, expires, &ErrPresignKeyMismatch},
      {"dir/a b.txt", "get", token, std::to_string(std::stoll(expires) + 1), &ErrPresignInvalidToken},
      {"dir/a b.txt", "get", token, "x", &ErrPresignInvalidToken},
      {"dir/a b.txt", "get", flipped.substr(0, flipped.size() - 3) + "AA=", expires, &ErrPresignInvalidToken},
      {"dir/a b.txt", "get", "nodot", expires, &ErrPresignInvalidToken},
      {"dir/a b.txt", "get", "!!!." + token.substr(token.find('.') + 1), expires, &ErrPresignInvalidToken},
      {"dir/a b.txt", "get", other_key, expires, &ErrPresignKeyMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.op + " " + c.token);
    auto v = drv_->verify_presigned_token("bkt", c.key, c.op, c.token, c.expires);
    if (c.want == nullptr) {
      EXPECT_TRUE(v) << v.error().message();
    } else {
      ASSERT_FALSE(v);
      EXPECT_TRUE(v.error().same(*c.want)) << v.error().message();
    }
  }
  // 3599 seconds on, the token is still good; one more second reaches the expiry itself, which
  // counts as expired.
  clock_.advance(1h - 1s);
  EXPECT_TRUE(drv_->verify_presigned_token("bkt", "dir/a b.txt", "get", token, expires));
  clock_.advance(1s);
  auto expired = drv_->verify_presigned_token("bkt", "dir/a b.txt", "get", token, expires);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().same(ErrPresignExpired));
  // The empty secret is refused before the token is looked at, so neither the expired token nor
  // the different key changes the message.
  EXPECT_EQ(verify_presign_token("", "bkt", "k", "get", token, expires, clock_.now()).error().message(),
            "sign secret not configured");
}

TEST(LocalDriverConfig, Refusals) {
  auto no_dir = new_driver({});
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message(), "storage: invalid config: BaseDir is required for local driver");
  auto tmp = testing::TempDir::create("storage-local");
  ASSERT_TRUE(tmp);
  Config cfg;
  cfg.base_dir = (tmp->path() / "r").string();
  auto no_secret = new_driver(cfg);
  // A missing secret does not stop the driver from being built; only presigning is refused.
  ASSERT_TRUE(no_secret);
  Storage& s = **no_secret;
  auto ctx = Context::background();
  EXPECT_TRUE(s.presign_get_object(ctx, "b", "k", 1h).error().same(ErrNotSupported));
  EXPECT_TRUE(s.presign_put_object(ctx, "b", "k", 1h).error().same(ErrNotSupported));
  cfg.sign_secret = "x";
  auto no_base = new_driver(cfg);
  // With a secret set, the call gets past the ErrNotSupported check and reaches the one for the
  // base URL.
  auto err = (*no_base)->presign_put_object(ctx, "b", "k", 1h, {});
  ASSERT_FALSE(err);
  EXPECT_TRUE(is(err.error(), ErrInvalidConfig));
  EXPECT_EQ(err.error().message(), "storage: invalid config: BaseURL is required for presigned URL");

  EXPECT_TRUE(uses_default_sign_secret("qiravu-tokem-bandfix"));
  EXPECT_FALSE(uses_default_sign_secret("x"));
  ::testing::internal::CaptureStderr();
  (void)new_driver(cfg);
  // Both drivers are built while stderr is captured: the one with secret "x" must stay silent and
  // the one with the built-in secret must warn.
  cfg.sign_secret = std::string(kDefaultSignSecret);
  (void)new_driver(cfg);
  const std::string warned = ::testing::internal::GetCapturedStderr();
  // The first and last match being the same means at most one warning; the next check makes sure
  // there is one.
  EXPECT_EQ(warned.find("[storage] warning"), warned.rfind("[storage] warning"));  // the default only
  EXPECT_NE(warned.find("[storage] warning: presigned URLs are signed with the built-in secret"),
            std::string::npos);
  register_driver();
  // A repeated call must do no harm, and the driver can still be found by the name "local" below.
  register_driver();  // once only
  cfg.base_url = "http://h";
  auto made = new_storage("local", cfg);
  ASSERT_TRUE(made);
  EXPECT_TRUE((*made)->path_builder()->build("b", "k")->is_local());
}

}  // namespace
}  // namespace malvoss::storage::driver::local
