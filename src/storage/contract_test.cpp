// One table of storage operations, run against every driver: the local filesystem driver
// (StorageContract) and the MinIO driver over a real S3-compatible server (moto,
// StorageContractIntegration). What differs by design between drivers is tested beside each
// driver instead.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"
#include "storage/driver/local/local.hpp"
#include "storage/driver/minio/minio.hpp"
#include "storage/storage.hpp"
#include "testing/moto_server.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::storage {
namespace {

// Gives an operation its driver, bucket and Context. The Storage is held by reference, so the
// caller's handle must outlive this. put() uses ASSERT, which returns from put() alone: the
// operation goes on after a failed put.
struct Env {
  Storage& s;
  std::string bucket;
  Context ctx = Context::background();

  void put(std::string_view key, std::string_view body, std::vector<PutOption> opts = {}) {
    BytesReader r(body);
    auto res = s.put_object(ctx, bucket, key, r, opts);
    ASSERT_TRUE(res) << key << ": " << res.error().message();
    EXPECT_EQ(res->info.path->bucket(), bucket);
    EXPECT_EQ(res->info.path->key(), key);
  }
  // A failure comes back as its message in angle brackets, so comparing it with the expected body
  // fails and shows the reason. The body is closed whether or not the read succeeded.
  std::string get(std::string_view key, std::vector<GetOption> opts = {}) {
    auto r = s.get_object(ctx, bucket, key, opts);
    if (!r) return "<" + r.error().message() + ">";
    auto all = read_all(*r->body, 64 << 20);
    EXPECT_TRUE(r->body->close());
    return all ? *all : "<" + all.error().message() + ">";
  }
  std::vector<std::string> keys(const ListObjectsOutput& out) {
    std::vector<std::string> k;
    for (const auto& o : out.contents) k.push_back(o.path->key());
    return k;
  }
};

struct Op {
  const char* name;
  std::function<void(Env&)> run;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in Op's namespace; without
// it a failure would print the raw bytes of the Op.
void PrintTo(const Op& op, std::ostream* os) { *os << op.name; }

// Each entry runs once per driver with a bucket name of its own, so it can start from an empty
// bucket and need not clean up. The names become part of the test names and must be unique,
// without spaces or punctuation.
const Op kOps[] = {
    {"PutGetHead",
     [](Env& e) {
       e.put("dir/a b+c.txt", "hello", {with_content_type("text/plain"), with_metadata({{"owner", "ann"}})});
       EXPECT_EQ(e.get("dir/a b+c.txt"), "hello");
       auto g = e.s.get_object(e.ctx, e.bucket, "dir/a b+c.txt");
       ASSERT_TRUE(g);
       // For an object put in one piece the ETag is the MD5 of the body in hex, here without the
       // quotes HTTP puts around it.
       EXPECT_EQ(g->info.etag, platform::crypto::md5_hex("hello"));
       EXPECT_EQ(g->info.content_type, "text/plain");
       EXPECT_EQ(g->info.size, 5);
       auto h = e.s.head_object(e.ctx, e.bucket, "dir/a b+c.txt");
       ASSERT_TRUE(h);
       EXPECT_EQ(h->size, 5);
       EXPECT_EQ(h->etag, platform::crypto::md5_hex("hello"));
       EXPECT_EQ(h->metadata, (Metadata{{"owner", "ann"}}));
       EXPECT_NE(h->last_modified, TimePoint{});
       // Replacing keeps one object with the new bytes.
       e.put("dir/a b+c.txt", "bye");
       EXPECT_EQ(e.get("dir/a b+c.txt"), "bye");
     }},
    {"Missing",
     [](Env& e) {
       auto g = e.s.get_object(e.ctx, e.bucket, "no/such");
       ASSERT_FALSE(g);
       EXPECT_TRUE(is(g.error(), ErrNotFound)) << g.error().message();
       auto h = e.s.head_object(e.ctx, e.bucket, "no/such");
       ASSERT_FALSE(h);
       EXPECT_TRUE(is(h.error(), ErrNotFound)) << h.error().message();
       auto c = e.s.copy_object(e.ctx, e.bucket, "no/such", e.bucket, "dst");
       ASSERT_FALSE(c);
       EXPECT_TRUE(is(c.error(), ErrNotFound)) << c.error().message();
       // Deleting a missing key succeeds, unlike reading or copying it.
       EXPECT_TRUE(e.s.delete_object(e.ctx, e.bucket, "no/such"));
     }},
    {"InvalidPaths",
     [](Env& e) {
       BytesReader r("x");
       // The first entry spells out std::pair to give the list its element type, which the bare
       // braces after it could not do. The keys that follow have a ".." segment, a leading slash,
       // and no characters.
       for (auto [bucket, key] : {std::pair{std::string("Bad_Bucket"), std::string("k")},
                                  {e.bucket, "a/../b"}, {e.bucket, "/abs"}, {e.bucket, ""}}) {
         auto p = e.s.put_object(e.ctx, bucket, key, r, {});
         ASSERT_FALSE(p);
         EXPECT_TRUE(is(p.error(), ErrInvalidPath)) << p.error().message();
       }
       auto l = e.s.list_objects(e.ctx, "x", "", {});
       ASSERT_FALSE(l);
       EXPECT_TRUE(is(l.error(), ErrInvalidPath));
     }},
    {"Ranges",
     [](Env& e) {
       e.put("ten", "0123456789");
       // Both ends are inclusive, so 2 to 5 is four bytes. The next range ends at 100, past the
       // last offset 9, and is cut back to offsets 8 and 9.
       std::vector<GetOption> mid{with_byte_range(2, 5)};
       EXPECT_EQ(e.get("ten", mid), "2345");
       std::vector<GetOption> tail{with_byte_range(8, 100)};
       EXPECT_EQ(e.get("ten", tail), "89");
     }},
    {"ListGroupsAndPrefixes",
     [](Env& e) {
       for (auto k : {"a/1", "a/2", "b", "c/d/e"}) e.put(k, k);
       // Without with_recursive() keys are grouped at the first slash after the prefix: a/1 and
       // a/2 fold into "a/", c/d/e into "c/" and not "c/d/", and "b" stays an object.
       auto flat = e.s.list_objects(e.ctx, e.bucket, "", {});
       ASSERT_TRUE(flat) << flat.error().message();
       EXPECT_EQ(e.keys(*flat), std::vector<std::string>{"b"});
       EXPECT_EQ(flat->common_prefixes, (std::vector<std::string>{"a/", "c/"}));
       EXPECT_FALSE(flat->is_truncated);
       EXPECT_EQ(flat->contents[0].size, 1);

       std::vector<ListOption> rec{with_recursive()};
       auto all = e.s.list_objects(e.ctx, e.bucket, "", rec);
       ASSERT_TRUE(all);
       EXPECT_EQ(e.keys(*all), (std::vector<std::string>{"a/1", "a/2", "b", "c/d/e"}));
       EXPECT_TRUE(all->common_prefixes.empty());

       auto under = e.s.list_objects(e.ctx, e.bucket, "a/", {});
       ASSERT_TRUE(under);
       EXPECT_EQ(e.keys(*under), (std::vector<std::string>{"a/1", "a/2"}));
       auto none = e.s.list_objects(e.ctx, e.bucket, "zzz/", {});
       ASSERT_TRUE(none);
       EXPECT_TRUE(none->contents.empty() && none->common_prefixes.empty());
     }},
    {"ListPaging",
     [](Env& e) {
       for (auto k : {"p/1", "p/2", "p/3"}) e.put(k, "x");
       std::vector<std::string> seen;
       std::string token;
       std::vector<bool> truncated;
       // With two keys a page, the first page gives p/1, p/2 and a token, the second gives p/3 and
       // ends the loop. The bound of 5 stops a driver that keeps reporting more pages.
       do {
         std::vector<ListOption> o{with_recursive(), with_max_keys(2)};
         if (!token.empty()) o.push_back(with_continuation_token(token));
         auto page = e.s.list_objects(e.ctx, e.bucket, "p/", o);
         ASSERT_TRUE(page) << page.error().message();
         for (auto& k : e.keys(*page)) seen.push_back(k);
         truncated.push_back(page->is_truncated);
         token = page->next_continuation_token;
         if (!page->is_truncated) break;
       } while (truncated.size() < 5);
       EXPECT_EQ(seen, (std::vector<std::string>{"p/1", "p/2", "p/3"}));
       EXPECT_EQ(truncated, (std::vector<bool>{true, false}));
       // The start key is exclusive, so p/1 itself is left out.
       std::vector<ListOption> after{with_recursive(), with_start_after("p/1")};
       auto rest = e.s.list_objects(e.ctx, e.bucket, "p/", after);
       ASSERT_TRUE(rest);
       EXPECT_EQ(e.keys(*rest), (std::vector<std::string>{"p/2", "p/3"}));
     }},
    {"Copy",
     [](Env& e) {
       // Space, plus and question mark have meanings of their own in URLs, so a driver that sent
       // the source key unescaped would ask for another object.
       e.put("src dir/a+b?.txt", "copied", {with_content_type("text/csv")});
       ASSERT_TRUE(e.s.copy_object(e.ctx, e.bucket, "src dir/a+b?.txt", e.bucket, "dst/c.txt"));
       EXPECT_EQ(e.get("dst/c.txt"), "copied");
       auto h = e.s.head_object(e.ctx, e.bucket, "dst/c.txt");
       ASSERT_TRUE(h);
       EXPECT_EQ(h->content_type, "text/csv");
       // Rewriting the source leaves the copy alone.
       e.put("src dir/a+b?.txt", "changed");
       EXPECT_EQ(e.get("dst/c.txt"), "copied");
     }},
    {"Delete",
     [](Env& e) {
       for (auto k : {"d/1", "d/2", "d/3"}) e.put(k, "x");
       ASSERT_TRUE(e.s.delete_object(e.ctx, e.bucket, "d/1"));
       EXPECT_TRUE(is(e.s.head_object(e.ctx, e.bucket, "d/1").error(), ErrNotFound));
       // d/never does not exist, and a missing key must not fail the batch.
       const std::vector<std::string> rest{"d/2", "d/3", "d/never"};
       ASSERT_TRUE(e.s.delete_objects(e.ctx, e.bucket, rest));
       std::vector<ListOption> rec{with_recursive()};
       EXPECT_TRUE(e.s.list_objects(e.ctx, e.bucket, "d/", rec)->contents.empty());
     }},
    {"CreateOnlyAndDigest",
     [](Env& e) {
       e.put("once", "first");
       BytesReader again("second");
       std::vector<PutOption> only{with_if_not_exists()};
       auto dup = e.s.put_object(e.ctx, e.bucket, "once", again, only);
       ASSERT_FALSE(dup);
       EXPECT_TRUE(is(dup.error(), ErrAlreadyExists)) << dup.error().message();
       BytesReader fresh("new");
       EXPECT_TRUE(e.s.put_object(e.ctx, e.bucket, "fresh", fresh, only));

       // A matching digest is accepted (a wrong one is refused by the service itself, which
       // moto does not check; the local driver's refusal is tested beside it).
       std::vector<PutOption> md5;
       BytesReader right("second");
       // Content-MD5 is the base64 of the 16 raw digest bytes, not the hex form used for ETags.
       md5 = {with_content_md5(platform::base64::Std.encode(platform::crypto::md5("second")))};
       EXPECT_TRUE(e.s.put_object(e.ctx, e.bucket, "once", right, md5));
       EXPECT_EQ(e.get("once"), "second");
     }},
    {"UnknownLengthStreams",
     [](Env& e) {
       // Longer than one upload part, so a driver that must announce lengths splits it.
       std::string big(9 << 20, '\0');
       // 5 MiB into the text the letter is 'g' and not 'a' (5242880 % 26 is 6), so parts of that
       // size joined in the wrong order would change the content.
       for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
       for (const std::string& body : {std::string("short stream"), big}) {
         BytesReader src(body);
         // Hands out at most 7000 bytes a call and hides the total length, so a driver must read
         // on to the real end and not take a short read for it.
         FnReader r([&](std::span<char> b) { return src.read(b.subspan(0, std::min<std::size_t>(b.size(), 7000))); });
         auto res = e.s.put_object(e.ctx, e.bucket, "stream", r, {});
         ASSERT_TRUE(res) << res.error().message();
         auto got = e.get("stream");
         EXPECT_EQ(got.size(), body.size());
         // EXPECT_TRUE keeps 9 MiB of text out of a failure message; the size check above still
         // gives a number.
         EXPECT_TRUE(got == body);
       }
     }},
    {"Multipart",
     [](Env& e) {
       std::vector<PutOption> ct{with_content_type("application/x-test")};
       auto id = e.s.create_multipart_upload(e.ctx, e.bucket, "mp/obj", ct);
       ASSERT_TRUE(id) << id.error().message();
       // S3 wants at least 5 MiB in each part but the last, so the first part is exactly that and
       // the second can be three bytes.
       const std::string one(5 << 20, '1');
       BytesReader r1(one), r2("two");
       auto p1 = e.s.upload_part(e.ctx, e.bucket, "mp/obj", *id, 1, r1);
       auto p2 = e.s.upload_part(e.ctx, e.bucket, "mp/obj", *id, 2, r2);
       ASSERT_TRUE(p1 && p2);
       const std::vector<CompletedPart> parts{*p1, *p2};
       ASSERT_TRUE(e.s.complete_multipart_upload(e.ctx, e.bucket, "mp/obj", *id, parts));
       EXPECT_TRUE(e.get("mp/obj") == one + "two");
       EXPECT_EQ(e.s.head_object(e.ctx, e.bucket, "mp/obj")->content_type, "application/x-test");

       auto gone = e.s.create_multipart_upload(e.ctx, e.bucket, "mp/aborted", {});
       ASSERT_TRUE(gone);
       ASSERT_TRUE(e.s.abort_multipart_upload(e.ctx, e.bucket, "mp/aborted", *gone));
       BytesReader late("x");
       // After the abort the upload id takes no more parts.
       EXPECT_FALSE(e.s.upload_part(e.ctx, e.bucket, "mp/aborted", *gone, 1, late));
       EXPECT_TRUE(is(e.s.head_object(e.ctx, e.bucket, "mp/aborted").error(), ErrNotFound));
     }},
    {"PresignNamesTheObject",
     [](Env& e) {
       auto g = e.s.presign_get_object(e.ctx, e.bucket, "p/a b", std::chrono::hours(1));
       auto p = e.s.presign_put_object(e.ctx, e.bucket, "p/a b", std::chrono::hours(1));
       ASSERT_TRUE(g && p) << (g ? p.error().message() : g.error().message());
       // The URLs are compared but not fetched, and no object was stored, so signing must not
       // depend on one. The slash inside the key stays, the space becomes %20 and the query
       // follows directly.
       EXPECT_NE(g->find("/" + e.bucket + "/p/a%20b?"), std::string::npos) << *g;
       EXPECT_NE(*g, *p);
     }},
};

std::string op_name(const ::testing::TestParamInfo<Op>& info) { return info.param.name; }

// The process id separates test processes running at once and the counter separates operations
// within one, as in "contract-4242-0". Lowercase letters, digits and hyphens keep the name valid
// as a bucket.
std::string next_bucket() {
  static std::atomic<int> n{0};
  return "contract-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// ---- The local driver ----

class StorageContract : public ::testing::TestWithParam<Op> {};

TEST_P(StorageContract, Local) {
  auto dir = testing::TempDir::create("storage-contract");
  ASSERT_TRUE(dir);
  // Must come before new_storage asks for "local". It runs again for each operation, so repeated
  // registration has to be harmless.
  driver::local::register_driver();
  Config cfg;
  cfg.base_dir = (dir->path() / "store").string();
  cfg.base_url = "http://127.0.0.1:1/storage";
  cfg.sign_secret = "contract";
  auto s = new_storage("local", cfg);
  ASSERT_TRUE(s) << s.error().message();
  Env e{**s, next_bucket()};
  GetParam().run(e);
}

INSTANTIATE_TEST_SUITE_P(Ops, StorageContract, ::testing::ValuesIn(kOps), op_name);

// ---- The MinIO driver against moto ----

testing::MotoServer& moto() { return testing::MotoServer::shared(); }

class StorageContractIntegration : public ::testing::TestWithParam<Op> {};

TEST_P(StorageContractIntegration, MinIO) {
  driver::minio::register_driver();
  Config cfg;
  cfg.endpoint = moto().endpoint();
  cfg.access_key = "testing";
  cfg.secret_key = "testing";
  auto s = new_storage("minio", cfg);
  ASSERT_TRUE(s) << s.error().message();
  Env e{**s, next_bucket()};
  // S3 needs the bucket to exist before the first put; the local test gets by without this step.
  ASSERT_TRUE(moto().create_bucket(e.bucket));
  GetParam().run(e);
}

INSTANTIATE_TEST_SUITE_P(Ops, StorageContractIntegration, ::testing::ValuesIn(kOps), op_name);

}  // namespace
}  // namespace malvoss::storage
