// send_stream reads one chunk ahead of its sends: every way out (the end, a failed read, a
// client gone mid-stream) must close the body once, never while a read is still running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "api/handler/storage.hpp"
#include "platform/httpd/http_server.hpp"
#include "platform/httpd/router.hpp"
#include "storage/storage.hpp"
#include "testing/fake_http_client.hpp"

namespace malvoss::api::handler {
namespace {

using namespace std::chrono_literals;
using malvoss::testing::WireClient;

// `chunks` reads of `chunk` bytes (byte i of the stream is i % 251), then the end, or a failure
// at read `fail_at`. Each read takes a little while so that the next send overlaps it.
class ScriptedBody final : public storage::ReadCloser {
 public:
  ScriptedBody(std::size_t chunk, int chunks, int fail_at) : chunk_(chunk), chunks_(chunks), fail_at_(fail_at) {}
  platform::Result<std::size_t> read(std::span<char> buf) override {
    if (busy_.exchange(true)) overlapped_ = true;
    if (closes_ > 0) read_after_close_ = true;
    std::this_thread::sleep_for(2ms);
    platform::Result<std::size_t> out = std::size_t{0};
    if (reads_ == fail_at_) {
      out = platform::fail("disk gone");
    } else if (reads_ < chunks_) {
      const std::size_t n = std::min(buf.size(), chunk_);
      for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>((pos_ + i) % 251);
      pos_ += n;
      out = n;
    }
    ++reads_;
    busy_ = false;
    return out;
  }
  platform::Status close() override {
    if (busy_) overlapped_ = true;
    ++closes_;
    return {};
  }

  std::atomic<int> closes_{0};
  std::atomic<bool> overlapped_{false};
  std::atomic<bool> read_after_close_{false};

 private:
  std::size_t chunk_;
  int chunks_, fail_at_;
  int reads_ = 0;
  std::size_t pos_ = 0;
  std::atomic<bool> busy_{false};
};

std::string scripted_stream_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

TEST(SendStream, ClosesOnceAfterTheLastReadOnEveryPath) {
  struct Case {
    const char* name;
    int chunks;
    int fail_at;         // -1: never
    bool client_resets;  // the client goes after the head
  };
  const Case cases[] = {
      {"whole body, last chunk short", 4, -1, false},
      {"read fails after two chunks", 6, 2, false},
      {"first read fails", 3, 0, false},
      {"client gone mid-stream", 400, -1, true},
  };
  constexpr std::size_t kChunk = 256 << 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::IoShards shards{1};
    platform::BlockingPool pool{2};
    auto body = std::make_shared<ScriptedBody>(kChunk, c.chunks, c.fail_at);
    httpd::Router router;
    router.handle("GET /s", [&pool, body](httpd::Request&, httpd::Response& res) -> platform::Awaitable<void> {
      res.set_status(200);
      co_await send_stream(res, pool, body);
    });
    httpd::Server server(shards, router.handler());
    ASSERT_TRUE(server.listen("127.0.0.1:0"));
    server.start();

    auto client = WireClient::connect(server.port());
    ASSERT_TRUE(client);
    if (c.client_resets) {
      ASSERT_TRUE(client->send("GET /s HTTP/1.1\r\nHost: t\r\n\r\n"));
      ASSERT_TRUE(client->read_until("\r\n\r\n"));
      client->reset();
    } else {
      auto r = client->request("GET", "/s");
      if (c.fail_at < 0) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->status, 200);
        EXPECT_TRUE(r->body == scripted_stream_bytes(kChunk * static_cast<std::size_t>(c.chunks)));
      } else {
        EXPECT_FALSE(r && r->status == 200 && r->body.size() == kChunk * static_cast<std::size_t>(c.chunks))
            << "a failed copy must not look complete";
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (body->closes_ == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // a stray read or second close would land now
    EXPECT_EQ(body->closes_, 1);
    EXPECT_FALSE(body->overlapped_);
    EXPECT_FALSE(body->read_after_close_);
    server.close();
  }
}

}  // namespace
}  // namespace malvoss::api::handler
