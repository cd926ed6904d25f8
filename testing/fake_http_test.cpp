/*
 * Checks FakeHttpServer from the outside, with WireClient on a real loopback connection. The first
 * test sends five requests in turn over one connection and compares both replies and records; the
 * second opens a connection for each fault, as a dropped one can't be used again. Held requests
 * are awaited with wait_for_stalled() before release() is called.
 */
#include "testing/fake_http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/fake_http_client.hpp"

namespace malvoss::testing {
namespace {

using ::testing::HasSubstr;

TEST(FakeHttpServer, ScriptsRecordsAndComputes) {
  FakeHttpServer fake;
  fake.on("POST /v1/chat/completions", {FakeReply::json(500, R"({"error":"busy"})"), FakeReply::json(200, R"({"ok":true})")});
  fake.on("GET /v1/models/{name...}", [](const RecordedRequest& r) {
    return FakeReply::text(200, "model " + r.path + " key=" + r.query_value("key"));
  });
  EXPECT_THAT(fake.url(), ::testing::StartsWith("http://127.0.0.1:"));

  auto c = WireClient::connect(fake.port());
  ASSERT_TRUE(c);
  auto r1 = c->request("POST", "/v1/chat/completions", {"Authorization: Bearer k"}, R"({"model":"m"})");
  auto r2 = c->request("POST", "/v1/chat/completions", {}, "{}");
  auto r3 = c->request("POST", "/v1/chat/completions", {}, "{}");
  auto r4 = c->request("GET", "/v1/models/a/b?key=7");
  auto r5 = c->request("GET", "/elsewhere");
  ASSERT_TRUE(r1 && r2 && r3 && r4 && r5);
  EXPECT_EQ(r1->status, 500);
  EXPECT_EQ(r1->header("Content-Type"), "application/json");
  EXPECT_EQ(r2->body, R"({"ok":true})");
  EXPECT_EQ(r3->body, R"({"ok":true})") << "the last reply repeats";
  EXPECT_EQ(r4->body, "model /v1/models/a/b key=7");
  EXPECT_EQ(r5->status, 404);

  ASSERT_TRUE(fake.wait_for_requests(5));
  // One connection and one request at a time fix the order, so index 3 is the GET with the query
  // and 4 the unmatched path.
  auto reqs = fake.requests();
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer k");
  EXPECT_EQ(reqs[0].body, R"({"model":"m"})");
  EXPECT_EQ(reqs[0].pattern, "POST /v1/chat/completions");
  EXPECT_EQ(reqs[3].target, "/v1/models/a/b?key=7");
  EXPECT_EQ(reqs[4].path, "/elsewhere");
  EXPECT_EQ(reqs[4].pattern, "");
}

TEST(FakeHttpServer, Faults) {
  FakeHttpServer fake;
  fake.on("GET /reset", FakeReply::text(200, "never").with_fault(Fault::reset));
  fake.on("GET /stall", FakeReply::text(200, "late").with_fault(Fault::stall));
  fake.on("GET /stream-stall", FakeReply::sse({"data: 1\n\n"}).with_fault(Fault::stall_stream));
  fake.on("GET /cut", FakeReply::sse({"data: 1\n\n", "data: 2\n\n"}).with_fault(Fault::cut));

  {
    SCOPED_TRACE("reset: no answer at all");
    auto c = WireClient::connect(fake.port());
    ASSERT_TRUE(c);
    auto r = c->request("GET", "/reset");
    ASSERT_FALSE(r);
    // The text comes from the client's end-of-stream case, so a read timeout would not pass.
    EXPECT_THAT(r.error().message(), HasSubstr("closed"));
  }
  {
    SCOPED_TRACE("stall: held until released, then answered");
    auto c = WireClient::connect(fake.port());
    ASSERT_TRUE(c);
    // Sent raw because request() would block on the answer, which can't come until this same
    // thread calls release().
    ASSERT_TRUE(c->send("GET /stall HTTP/1.1\r\nHost: x\r\n\r\n"));
    // A release() before the request is held would fire a signal it never took, leaving it to wait
    // on the next.
    ASSERT_TRUE(fake.wait_for_stalled(1));
    fake.release();
    auto r = c->read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "late");
    // hold() lowers the count before the reply is written, so having the reply means it is already
    // down.
    EXPECT_EQ(fake.stalled(), 0u);
  }
  {
    SCOPED_TRACE("stall_stream: the first frames, then silence until released");
    auto c = WireClient::connect(fake.port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send("GET /stream-stall HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(c->read_until("data: 1\n\n"));
    ASSERT_TRUE(fake.wait_for_stalled(1));
    fake.release();
    // The end of the last chunk and the zero chunk: proof that the stream finished rather than
    // broke off.
    EXPECT_TRUE(c->read_until("\r\n0\r\n\r\n"));
  }
  {
    SCOPED_TRACE("cut: frames, then the connection drops mid-body");
    auto c = WireClient::connect(fake.port());
    ASSERT_TRUE(c);
    auto r = c->request("GET", "/cut");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("closed"));
  }
  {
    SCOPED_TRACE("a client that gives up on a stall frees it");
    auto c = WireClient::connect(fake.port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send("GET /stall HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(fake.wait_for_stalled(1));
    c->close();
    // The server notices the departure in its own time and there is no wait for a falling count,
    // so this polls, for at least ten seconds before giving up.
    for (int i = 0; i < 10000 && fake.stalled() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(fake.stalled(), 0u);
  }
}

}  // namespace
}  // namespace malvoss::testing
