// The S3 driver's requests and its mapping of answers, over a recording fake transport.
#include "storage/driver/s3driver/s3driver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "storage/driver/s3driver/transport.hpp"

namespace malvoss::storage::driver::s3driver {
namespace {

// s_ must stay declared before r_: members are initialised in declaration order, and r_ is built
// from s_.
class StringBody final : public ReadCloser {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)), r_(s_) {}
  Result<std::size_t> read(std::span<char> buf) override { return r_.read(buf); }
  Status close() override { return {}; }

 private:
  std::string s_;
  BytesReader r_;
};

// Left untouched, this is a 200 with no headers and an empty body.
struct Canned {
  int status = 200;
  Fields headers;
  std::string body;
};

// Stands in for the network: each call records the request and hands back the oldest queued
// answer. With the queue empty it answers a plain 200, so a test queues answers only where the
// reply matters.
class FakeTransport final : public Transport {
 public:
  Result<HttpResponse> round_trip(const Context&, const HttpRequest& req) override {
    HttpRequest copy = req;
    // Draining the stream records the exact bytes and also uses it up, as a real send would. A
    // resend therefore shows the same bytes only if the driver rewound or buffered the body. The
    // pointer is cleared in the copy because the reader belongs to the caller and may be gone when
    // the test looks at the record.
    if (req.body_reader) {
      auto all = read_all(*req.body_reader, 1 << 30);
      copy.body = *all;
      copy.body_reader = nullptr;
    }
    sent.push_back(copy);
    Canned c = answers.empty() ? Canned{} : answers.front();
    if (!answers.empty()) answers.pop_front();
    HttpResponse r;
    r.status = c.status;
    r.headers = c.headers;
    r.body = std::make_unique<StringBody>(c.body);
    return r;
  }

  // Borrows HttpResponse's own lookup by placing the recorded request headers in a response. An
  // index past the last request throws from at() instead of reading out of bounds.
  std::string header(std::size_t i, std::string_view name) const {
    HttpResponse view;
    view.headers = sent.at(i).headers;
    return view.header(name);
  }

  std::deque<Canned> answers;
  std::vector<HttpRequest> sent;
};

class S3Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg;
    cfg.endpoint = "http://minio:9000";
    cfg.region = "us-east-1";
    cfg.access_key = "AK";
    cfg.secret_key = "SK";
    auto pb = std::make_shared<S3PathBuilder>();
    // The test keeps its own share of fake_, so it can queue answers and inspect requests after
    // the driver is built. The clock is handed over as a bare pointer, so clock_ has to outlive
    // the driver.
    std::vector<Option> opts{[this](Options& o) {
      o.transport = fake_;
      o.clock = &clock_;
    }};
    auto d = new_driver(cfg, pb, opts);
    ASSERT_TRUE(d) << d.error().message();
    s_ = *d;
  }

  static std::string error_xml(std::string_view code, std::string_view msg) {
    return "<?xml version=\"1.0\"?><Error><Code>" + std::string(code) + "</Code><Message>" +
           std::string(msg) + "</Message></Error>";
  }

  // Runs `op` while moving the driver's clock past every wait it starts before a resend.
  template <class F>
  auto past_waits(F op) {
    // The operation runs on the calling thread while the ticker moves the clock, since a wait on a
    // manual clock would otherwise not end. done is declared before ticker so that it outlives the
    // thread. The jthread joins on return, which is what makes it sound for the caller to read the
    // plain int waits_ afterwards.
    std::atomic<bool> done{false};
    std::jthread ticker([&] {
      while (!done.load()) {
        if (clock_.pending() > 0) {
          // waits_ counts one-second steps, so it equals the number of waits only while one step
          // is enough to end each of them.
          clock_.advance(std::chrono::seconds(1));
          ++waits_;
        } else {
          std::this_thread::yield();
        }
      }
    });
    auto r = op();
    done = true;
    return r;
  }

  // Members are destroyed in reverse order, so keeping the clock above s_ means it is still there
  // when the fixture releases the driver.
  platform::ManualClock clock_;
  int waits_ = 0;
  std::shared_ptr<FakeTransport> fake_ = std::make_shared<FakeTransport>();
  StoragePtr s_;
  Context ctx_ = Context::background();
};

// Checks which failures become storage error values and which stay plain text. A 412 depends on
// the request: with if-not-exists it means the object already exists, without it the failure is
// only reported as text.
TEST_F(S3Driver, ErrorMapping) {
  struct Case {
    int status;
    std::string code;
    bool if_not_exists;
    const Error* want;  // nullptr: a plain "s3 error" text
  };
  const Case cases[] = {
      {403, "AccessDenied", false, &ErrPermission},
      {404, "NoSuchKey", false, &ErrNotFound},
      {409, "OperationAborted", false, &ErrAlreadyExists},
      {412, "PreconditionFailed", true, &ErrAlreadyExists},
      {412, "PreconditionFailed", false, nullptr},
      {500, "InternalError", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A 5xx is sent three times before its failure is given.
    for (int i = 0; i < (c.status >= 500 ? 3 : 1); ++i)
      fake_->answers.push_back({c.status, {}, error_xml(c.code, "the message")});
    // A fresh body for each case, because the previous one has been read. It can be sent again,
    // which the 500 case needs to reach its three sends.
    BytesReader body("x");
    std::vector<PutOption> opts;
    if (c.if_not_exists) opts.push_back(with_if_not_exists());
    auto r = past_waits([&] { return s_->put_object(ctx_, "bkt", "k", body, opts); });
    ASSERT_FALSE(r);
    if (c.want) {
      EXPECT_TRUE(is(r.error(), *c.want)) << r.error().message();
    } else {
      // An unmapped failure must match none of the storage errors, and its text carries the status
      // twice, then the service's code and message, as in "s3 error (status=412): PutObject:
      // StatusCode: 412, api error PreconditionFailed: the message".
      for (const Error* e : {&ErrNotFound, &ErrPermission, &ErrAlreadyExists})
        EXPECT_FALSE(is(r.error(), *e));
      EXPECT_EQ(r.error().message(),
                "s3 error (status=" + std::to_string(c.status) + "): PutObject: StatusCode: " +
                    std::to_string(c.status) + ", api error " + c.code + ": the message");
    }
  }
  // Index 3 is the conditional 412 case, as the three cases before it took one request each. The
  // total is five single sends plus three for the 500, which gives 8.
  EXPECT_EQ(fake_->header(3, "If-None-Match"), "*");
  EXPECT_EQ(fake_->sent.size(), 8u);
  // A HEAD answer has no body: the status alone decides.
  fake_->answers.push_back({404, {}, ""});
  // No ticker is needed here because a 404 is not retried and so starts no wait.
  auto head = s_->head_object(ctx_, "bkt", "gone");
  ASSERT_FALSE(head);
  EXPECT_TRUE(is(head.error(), ErrNotFound));
}

// One request follows another on the same fake, so the indexes into sent depend on the order of
// the calls: 0 is the GET, 1 the HEAD, 2 the listing and 3 the copy. A call added in between
// shifts the later ones.
TEST_F(S3Driver, RequestsAndAnswers) {
  // GET with a range.
  fake_->answers.push_back({206, {{"Content-Length", "4"}, {"ETag", "\"abc\""}, {"Content-Type", "text/plain"},
                                  {"Last-Modified", "Tue, 02 Jan 2024 03:04:05 GMT"}}, "2345"});
  std::vector<GetOption> range{with_byte_range(0, 99)};
  auto g = s_->get_object(ctx_, "bkt", "dir/a b", range);
  ASSERT_TRUE(g);
  // The slash inside the key stays a path separator while the space is escaped.
  EXPECT_EQ(fake_->sent[0].url, "http://minio:9000/bkt/dir/a%20b");
  EXPECT_EQ(fake_->header(0, "Range"), "bytes=0-99");
  EXPECT_EQ(g->info.etag, "abc");
  // The size comes from the answer's Content-Length of 4, not from the 100 bytes asked for.
  EXPECT_EQ(g->info.size, 4);
  EXPECT_EQ(*read_all(*g->body, 100), "2345");

  // HEAD: metadata from x-amz-meta-*, ETag trimmed; a listing keeps the quotes.
  fake_->answers.push_back({200, {{"ETag", "\"e1\""}, {"X-Amz-Meta-Owner", "ann"}}, ""});
  auto h = s_->head_object(ctx_, "bkt", "k");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->etag, "e1");
  // The prefix is removed and the rest of the header name lowered, so X-Amz-Meta-Owner becomes
  // "owner".
  EXPECT_EQ(h->metadata, (Metadata{{"owner", "ann"}}));
  fake_->answers.push_back(
      {200, {}, R"(<ListBucketResult><Contents><Key>docs/a</Key><ETag>"e1"</ETag><Size>3</Size>)"
                R"(<LastModified>2024-01-02T03:04:05.000Z</LastModified></Contents><Contents><Key></Key></Contents>)"
                R"(<CommonPrefixes><Prefix>docs/sub/</Prefix></CommonPrefixes><IsTruncated>true</IsTruncated>)"
                R"(<NextContinuationToken>tok</NextContinuationToken></ListBucketResult>)"});
  auto l = s_->list_objects(ctx_, "bkt", "docs/", {});
  ASSERT_TRUE(l);
  // The delimiter is sent although the call passes no list options.
  EXPECT_NE(fake_->sent[2].url.find("delimiter=%2F"), std::string::npos);
  EXPECT_NE(fake_->sent[2].url.find("prefix=docs%2F"), std::string::npos);
  // The answer holds two Contents entries; the one with an empty key is dropped.
  ASSERT_EQ(l->contents.size(), 1u);
  EXPECT_EQ(l->contents[0].etag, "\"e1\"");
  EXPECT_EQ(l->contents[0].size, 3);
  EXPECT_EQ(l->common_prefixes, std::vector<std::string>{"docs/sub/"});
  EXPECT_TRUE(l->is_truncated);
  EXPECT_EQ(l->next_continuation_token, "tok");

  // The copy source is escaped.
  ASSERT_TRUE(s_->copy_object(ctx_, "src", "a b+c.txt", "bkt", "d"));
  // A plus sign has to be escaped as well as the space, since a raw one can be decoded as a space
  // and name another object.
  EXPECT_EQ(fake_->header(3, "x-amz-copy-source"), "/src/a%20b%2Bc.txt");

  // Bulk deletes: nothing to send for no keys; a bad key stops before any request.
  const std::size_t before = fake_->sent.size();
  EXPECT_TRUE(s_->delete_objects(ctx_, "bkt", std::vector<std::string>{}));
  // The valid key ahead of the bad one is not sent either: the whole batch is checked first.
  auto bad = s_->delete_objects(ctx_, "bkt", std::vector<std::string>{"ok", "/bad"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(is(bad.error(), ErrInvalidPath));
  EXPECT_EQ(fake_->sent.size(), before);
  fake_->answers.push_back({200, {}, R"(<DeleteResult><Deleted><Key>a</Key></Deleted><Error><Key>b</Key>)"
                                     R"(<Code>AccessDenied</Code><Message>no</Message></Error></DeleteResult>)"});
  // The service answers 200 even when single keys fail, so the driver has to read the body to find
  // them. Here "a" was deleted and only "b" is listed, with its code and message joined as
  // "AccessDenied: no".
  auto partial = s_->delete_objects(ctx_, "bkt", std::vector<std::string>{"a", "b"});
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message(), "storage: 1 object(s) failed to delete");
  ASSERT_EQ(partial.error().as<BulkDeleteError>()->failures.size(), 1u);
  EXPECT_EQ(partial.error().as<BulkDeleteError>()->failures[0].err.message(), "AccessDenied: no");

  // Multipart creation sends only the content type.
  fake_->answers.push_back({200, {}, "<InitiateMultipartUploadResult><UploadId>u1</UploadId></InitiateMultipartUploadResult>"});
  std::vector<PutOption> po{with_content_type("text/plain"), with_metadata({{"a", "b"}}),
                            with_content_md5("x"), with_storage_class("GLACIER"), with_if_not_exists()};
  auto id = s_->create_multipart_upload(ctx_, "bkt", "k", po);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "u1");
  // This refers into the sent vector, so no further request may be made while it is in use: growth
  // could move the elements.
  const auto& create = fake_->sent.back();
  EXPECT_EQ(fake_->header(fake_->sent.size() - 1, "Content-Type"), "text/plain");
  for (const auto& [k, v] : create.headers) {
    EXPECT_NE(k, "Content-MD5");
    EXPECT_NE(k, "x-amz-meta-a");
    EXPECT_NE(k, "If-None-Match");
  }
}

// Covers both paths for a stream whose length is not known: a short one goes as a single put, a
// longer one as a multipart upload.
TEST_F(S3Driver, UnknownLengthBodies) {
  // Short: one request carrying the exact bytes.
  std::string small(1000, 's');
  BytesReader src(small);
  // Built without a length argument, the reader leaves the driver unable to tell the size in
  // advance.
  FnReader unknown([&](std::span<char> b) { return src.read(b); });
  ASSERT_TRUE(s_->put_object(ctx_, "bkt", "small", unknown, {}));
  EXPECT_EQ(fake_->sent.back().body, small);

  // Longer than a part: created, sent in parts, completed.
  fake_->sent.clear();
  // Two full parts and 5 bytes, 16777221 in all, so the last part is a short one. The X is the
  // first byte of the second part and shows up at index 0 there only if the cut falls exactly on
  // the part size.
  std::string big(kUploadPartSize * 2 + 5, 'b');
  big[kUploadPartSize] = 'X';
  BytesReader src2(big);
  FnReader unknown2([&](std::span<char> b) { return src2.read(b); });
  fake_->answers.push_back({200, {}, "<InitiateMultipartUploadResult><UploadId>u2</UploadId></InitiateMultipartUploadResult>"});
  fake_->answers.push_back({200, {{"ETag", "\"p1\""}}, ""});
  fake_->answers.push_back({200, {{"ETag", "\"p2\""}}, ""});
  fake_->answers.push_back({200, {{"ETag", "\"p3\""}}, ""});
  fake_->answers.push_back({200, {}, "<CompleteMultipartUploadResult><ETag>\"all-3\"</ETag></CompleteMultipartUploadResult>"});
  auto r = s_->put_object(ctx_, "bkt", "big", unknown2, {});
  ASSERT_TRUE(r) << r.error().message();
  // The result's ETag is the one from the completion answer, with its quotes removed, not that of
  // a part.
  EXPECT_EQ(r->info.etag, "all-3");
  // One create, three parts and one complete.
  ASSERT_EQ(fake_->sent.size(), 5u);
  EXPECT_EQ(fake_->sent[1].body.size(), kUploadPartSize);
  EXPECT_EQ(fake_->sent[2].body[0], 'X');
  EXPECT_EQ(fake_->sent[3].body.size(), 5u);
  EXPECT_EQ(fake_->sent[1].body + fake_->sent[2].body + fake_->sent[3].body, big);
  // Part numbers start at 1, and each is paired with the ETag its own upload returned, here
  // without quotes.
  EXPECT_NE(fake_->sent[4].body.find("<Part><ETag>p3</ETag><PartNumber>3</PartNumber></Part>"),
            std::string::npos);
}

// The service's passing trouble (500, 502, 503, 504) is retried with the same body, when the body
// can be sent again; other refusals and streams that cannot start again are not.
TEST_F(S3Driver, PassingTroubleIsSentAgain) {
  // Some cases queue a 200 beyond the point where the driver should stop. An extra send would pick
  // it up and turn the expected failure into a success.
  struct Case {
    std::string name;
    std::vector<int> statuses;  // the answers, in order
    bool rewindable;            // a known-length stream that can start again, or one that cannot
    bool ok;
    std::size_t sends;
  };
  const Case cases[] = {
      {"503 then 200", {503, 200}, true, true, 2},
      {"500, 502, 200", {500, 502, 200}, true, true, 3},
      {"504 three times", {504, 504, 504, 200}, true, false, 3},
      {"404 is final", {404, 200}, true, false, 1},
      {"412 is final", {412, 200}, true, false, 1},
      {"stream that cannot start again", {500, 200}, false, false, 1},
  };
  const std::string data = "the object's bytes";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->sent.clear();
    // Cases that stop early leave answers behind, which the next case would otherwise receive.
    fake_->answers.clear();
    for (int st : c.statuses) fake_->answers.push_back({st, {}, st == 200 ? "" : error_xml("E", "m")});
    BytesReader bytes(data);
    // The length is given, so this takes the known-length path, but a bare read function offers no
    // way back to the start.
    FnReader once([&](std::span<char> b) { return bytes.read(b); },
                  static_cast<std::int64_t>(data.size()));
    // The cast gives both arms the common type Reader; the two classes are otherwise unrelated and
    // the conditional would not compile.
    Reader& body = c.rewindable ? static_cast<Reader&>(bytes) : once;
    waits_ = 0;
    auto r = past_waits([&] { return s_->put_object(ctx_, "bkt", "k", body, {}); });
    EXPECT_EQ(static_cast<bool>(r), c.ok);
    ASSERT_EQ(fake_->sent.size(), c.sends);
    // For 500, 502, 200 that is three sends and two waits; a final refusal gives one send and
    // none.
    EXPECT_EQ(waits_, static_cast<int>(c.sends) - 1) << "a wait before each resend, on the driver's clock";
    for (const auto& sent : fake_->sent) EXPECT_EQ(sent.body, data);
  }

  // A buffered body (a small stream of unknown length) goes again too.
  fake_->sent.clear();
  fake_->answers = {{503, {}, ""}, {200, {}, ""}};
  BytesReader src(data);
  FnReader unknown([&](std::span<char> b) { return src.read(b); });
  ASSERT_TRUE(past_waits([&] { return s_->put_object(ctx_, "bkt", "k", unknown, {}); }));
  ASSERT_EQ(fake_->sent.size(), 2u);
  // The source itself cannot be rewound, so the second send must come from the driver's buffer.
  EXPECT_EQ(fake_->sent[1].body, data);

  // A context ended while waiting gives its own error and sends nothing more.
  fake_->sent.clear();
  fake_->answers = {{500, {}, ""}, {200, {}, ""}};
  auto [ctx, cancel] = platform::with_cancel(ctx_);
  // Cancelled before the call, yet one request still goes out because the fake ignores the
  // context; the wait after the 500 is where the cancellation is noticed. No ticker is needed, as
  // the ended context stops the wait without the clock moving.
  cancel();
  auto gone = s_->delete_object(ctx, "bkt", "k");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(is(gone.error(), platform::ErrCanceled)) << gone.error().message();
  EXPECT_EQ(fake_->sent.size(), 1u);
}

// Each case fills in one more setting than the last, so the error named shows the order of the
// checks: with everything empty, only the endpoint is reported.
TEST(S3DriverConfig, ChecksAndAddressing) {
  struct Case {
    Config cfg;
    std::string text;
  };
  auto cfg = [](std::string ep, std::string ak, std::string region) {
    Config c;
    c.endpoint = std::move(ep);
    c.access_key = std::move(ak);
    c.region = std::move(region);
    return c;
  };
  const Case cases[] = {
      {cfg("", "", ""), "storage: invalid config: Endpoint is required"},
      {cfg("http://e", "", ""), "storage: invalid config: AccessKey is required"},
      {cfg("http://e", "ak", ""), "storage: invalid config: Region is required"},
  };
  for (const auto& c : cases) {
    auto d = new_driver(c.cfg, std::make_shared<S3PathBuilder>());
    ASSERT_FALSE(d);
    EXPECT_TRUE(is(d.error(), ErrInvalidConfig));
    EXPECT_EQ(d.error().message(), c.text);
  }
  EXPECT_TRUE(use_path_style("http://minio:9000"));
  // The host is matched without regard to case.
  EXPECT_FALSE(use_path_style("https://COS.AP-GUANGZHOU.MYQCLOUD.COM"));
  // An endpoint that is not a valid URL, or that lacks a scheme as below, falls back to path
  // style.
  EXPECT_TRUE(use_path_style("http://a b"));
  EXPECT_TRUE(use_path_style("minio:9000"));
}

}  // namespace
}  // namespace malvoss::storage::driver::s3driver
