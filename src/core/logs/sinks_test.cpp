/*
 * Checks the remote log sinks against HTTP servers faked in the test, from the bytes sent to the
 * errors returned. Uploads to the Log Service are decoded by a small protobuf reader, while
 * webhook messages are checked as JSON text. In the producer tests a manual clock drives
 * lingering, backoff and the wait for buffer space, and real durations only limit how long a test
 * waits for another thread. The last test builds both sinks from configuration, which means
 * changing the process-wide environment for a moment and putting it back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "core/logs/logs.hpp"
#include "platform/json/json.hpp"
#include "platform/time/time.hpp"
#include "platform/http/url.hpp"
#include "testing/fake_http.hpp"

namespace malvoss::core::logs {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

// ---- a reader for what the Log Service receives ----------------------------------------------

struct Proto {
  // The unread rest of the input. It is a view, as are the bytes next() hands out, so the body
  // must outlive both.
  std::string_view in;
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; !in.empty(); shift += 7) {
      auto b = static_cast<unsigned char>(in[0]);
      in.remove_prefix(1);
      // Seven bits per byte, lowest group first, with the high bit set while more follow: 0xAC
      // 0x02 gives 44 + (2 << 7) = 300.
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    return v;
  }
  // Next field: number, wire type, and the bytes (length-delimited) or value (varint).
  bool next(int& field, std::string_view& bytes, std::uint64_t& value) {
    if (in.empty()) return false;
    std::uint64_t tag = varint();
    // The low three bits are the wire type and the rest is the field number: 0x0A is field 1 with
    // a length, 0x10 is field 2 as a varint.
    field = static_cast<int>(tag >> 3);
    if ((tag & 7) == 0) {
      value = varint();
    } else {
      auto n = varint();
      // Only the output that matches the wire type is set; the other keeps its earlier value.
      bytes = in.substr(0, n);
      in.remove_prefix(n);
    }
    return true;
  }
};

struct ReceivedLog {
  std::int64_t time = 0;
  // A list of pairs and not a map, so order and repeated keys stay visible to the tests.
  std::vector<std::pair<std::string, std::string>> contents;
};

// Unwraps four levels: the list holds groups, a group holds logs in field 1, a log holds its time
// in field 1 and its contents in field 2, and a content holds a key and a value. The loops share f
// and v, which works because each next() sets f again before it is read.
std::vector<ReceivedLog> decode_log_group_list(std::string_view body) {
  std::vector<ReceivedLog> logs;
  Proto list{body};
  int f;
  std::string_view group_bytes;
  std::uint64_t v;
  while (list.next(f, group_bytes, v)) {
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_EQ(f, 1);
    Proto group{group_bytes};
    std::string_view log_bytes;
    while (group.next(f, log_bytes, v)) {
      if (f != 1) continue;  // only logs
      ReceivedLog log;
      Proto lp{log_bytes};
      std::string_view content_bytes;
      while (lp.next(f, content_bytes, v)) {
        if (f == 1) log.time = static_cast<std::int64_t>(v);
        if (f != 2) continue;
        Proto cp{content_bytes};
        std::string_view kv;
        std::string key, value;
        while (cp.next(f, kv, v)) (f == 1 ? key : value) = std::string(kv);
        log.contents.emplace_back(key, value);
      }
      logs.push_back(std::move(log));
    }
  }
  return logs;
}

std::string content(const ReceivedLog& log, std::string_view key) {
  for (const auto& [k, v] : log.contents) {
    if (k == key) return v;
  }
  // Lets a test tell a missing key from an empty value.
  return "<absent>";
}

TEST(ClsWire, SignatureAndRecordContents) {
  // Known answer computed independently from the published signing steps.
  EXPECT_EQ(detail::cls_authorization("AKIDexample", "secretKEY", "POST", "/structuredlog", {{"topic_id", "topic-1"}},
                                      {{"Content-Type", "application/x-protobuf"}, {"Host", "127.0.0.1:8080"}},
                                      1700000000, 1700000300),
            "q-sign-algorithm=sha1&q-ak=AKIDexample&q-sign-time=1700000000;1700000300&q-key-time=1700000000;"
            "1700000300&q-header-list=content-type;host&q-url-param-list=topic_id&q-signature="
            "2ec935029d41a6b3698f614ebf2bf79df194f61d");

  // The key n appears twice: the later value 4 wins but stays in the place of the first. Other
  // values become plain text: 1e21 is written out in digits, strings lose their quotes and
  // escapes, and a nested object stays JSON.
  auto c = detail::record_contents(
      R"({"lvl":"INFO","n":3,"f":1.5,"big":1e21,"ok":true,"nil":null,"obj":{"a":[1,2]},"s":"x\"y","n":4})");
  ASSERT_TRUE(c.has_value());
  EXPECT_THAT(*c, ElementsAre(Pair("lvl", "INFO"), Pair("n", "4"), Pair("f", "1.5"),
                              Pair("big", "1000000000000000000000"), Pair("ok", "true"), Pair("nil", "<nil>"),
                              Pair("obj", R"({"a":[1,2]})"), Pair("s", "x\"y")));
  EXPECT_FALSE(detail::record_contents("not json").has_value());
  // Valid JSON is not enough; the record must be an object.
  EXPECT_FALSE(detail::record_contents("[1]").has_value());
}

// The Log Service's upload route and its answers: nothing on success, an error document otherwise.
constexpr const char* kClsUpload = "POST /structuredlog";

testing::FakeReply cls_reply(int status) {
  return testing::FakeReply::json(status, status == 200 ? "" : R"({"errorcode":"InternalError"})");
}

// The tests rebuild signatures from these fixed values and search the header for the secret, so
// both places must change together.
TencentCLSConfig cls_config(const std::string& endpoint) {
  TencentCLSConfig c;
  c.secret_id = "AKIDtest";
  c.secret_key = "very-secret-key";
  c.region = "ap-guangzhou";
  c.endpoint = endpoint;
  c.topic_id = "topic-1";
  return c;
}

TEST(ClsSink, BatchesByLingerAndCountAndSignsUploads) {
  testing::FakeHttpServer fake;
  fake.on(kClsUpload, cls_reply(200));
  platform::ManualClock clock(platform::from_unix_millis(1797424892123));
  ClsProducerSettings settings;
  settings.send_workers = 2;
  // Two records stay below the count and have to wait for the linger time, while three fill a
  // batch.
  settings.batch_max_count = 3;
  auto sink = new_tencent_cls_syncer(cls_config(fake.url()), settings, clock);
  ASSERT_TRUE(sink.has_value());
  Logger logger({Output{Layout::Std, Level::Info, *sink, nullptr}}, clock);

  // Two records wait for the linger time; the third of another batch fills it at once.
  logger.infow("first", "n", 3, "ok", true);
  logger.warnw("second");
  // The manual clock stands still, so 50 ms of real time must not release the batch.
  EXPECT_FALSE(fake.wait_for_requests(1, 50ms));
  clock.advance(2s);
  ASSERT_TRUE(fake.wait_for_requests(1, 5s));
  for (int i = 0; i < 3; ++i) logger.infof("burst {}", i);
  ASSERT_TRUE(fake.wait_for_requests(2, 5s));

  // The first upload arrived before the second batch was written, so the order of the two is
  // fixed.
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& req = reqs[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/structuredlog");
  EXPECT_EQ(req.raw_query, "topic_id=topic-1");
  EXPECT_EQ(req.header("Content-Type"), "application/x-protobuf");
  std::string auth = req.header("Authorization");
  EXPECT_THAT(auth, Not(HasSubstr("very-secret-key")));
  // The clock has not moved since the advance, so this is still the signing time. It is two
  // seconds later than the time in the records, which is taken when they are logged.
  auto signed_at = platform::unix_seconds(clock.now());  // when the batch left
  EXPECT_EQ(auth, detail::cls_authorization("AKIDtest", "very-secret-key", "POST", "/structuredlog",
                                            {{"topic_id", "topic-1"}},
                                            {{"Content-Type", "application/x-protobuf"}, {"Host", req.header("Host")}},
                                            signed_at, signed_at + 300));

  auto logs = decode_log_group_list(req.body);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].time, 1797424892) << "whole Unix seconds";
  EXPECT_EQ(content(logs[0], "msg"), "first");
  EXPECT_EQ(content(logs[0], "n"), "3");
  EXPECT_EQ(content(logs[0], "ok"), "true");
  EXPECT_EQ(content(logs[0], "lvl"), "INFO");
  EXPECT_EQ(content(logs[1], "lvl"), "WARN");
  EXPECT_EQ(decode_log_group_list(reqs[1].body).size(), 3u);
  EXPECT_EQ((*sink)->region(), "ap-guangzhou");
  EXPECT_TRUE((*sink)->close().has_value());
  // Closing twice must succeed both times.
  EXPECT_TRUE((*sink)->close().has_value());
  EXPECT_FALSE((*sink)->write(R"({"msg":"late"})").has_value()) << "a closed producer takes nothing";
}

TEST(ClsSink, RetriesServerErrorsButNotRefusals) {
  testing::FakeHttpServer fake;
  // One reply for each request in turn: three for the first record, the 400 for the second. The
  // last is a spare, so a wrong retry would show up as a fifth request.
  fake.on(kClsUpload, {cls_reply(500), cls_reply(503), cls_reply(200), cls_reply(400), cls_reply(200)});
  platform::ManualClock clock;
  ClsProducerSettings settings;
  // One worker and one record per batch make the requests arrive one after another.
  settings.send_workers = 1;
  settings.batch_max_count = 1;
  auto sink = new_tencent_cls_syncer(cls_config(fake.url()), settings, clock);
  ASSERT_TRUE(sink.has_value());

  ASSERT_TRUE((*sink)->write(R"({"msg":"a"})").has_value());
  // 500 and 503 are retried after 100 ms and 200 ms of backoff; the third attempt succeeds.
  for (int i = 0; i < 100 && fake.requests().size() < 3; ++i) {
    // Small steps, because the backoff starts only once the sink has handled the reply; a single
    // big advance could come before that and be wasted. The loop ends after 100 rounds at the
    // latest.
    fake.wait_for_requests(fake.requests().size() + 1, 20ms);
    clock.advance(50ms);
  }
  ASSERT_EQ(fake.requests().size(), 3u);
  ASSERT_TRUE((*sink)->write(R"({"msg":"b"})").has_value());  // refused with 400: not retried
  ASSERT_TRUE(fake.wait_for_requests(4, 5s));
  // Far beyond any backoff seen above, so a retry would be due by now.
  clock.advance(60s);
  EXPECT_FALSE(fake.wait_for_requests(5, 100ms));
  for (const auto& r : fake.requests()) EXPECT_EQ(decode_log_group_list(r.body).size(), 1u);
  EXPECT_TRUE((*sink)->close().has_value());
}

TEST(ClsSink, DeadServiceBlocksWritersOnlyForTheBufferBound) {
  testing::FakeHttpServer fake;
  // The request gets no proper answer, so the only worker stays occupied and the buffer cannot
  // empty.
  fake.on(kClsUpload, cls_reply(503).with_fault(testing::Fault::stall));
  platform::ManualClock clock;
  ClsProducerSettings settings;
  settings.send_workers = 1;
  settings.batch_max_count = 1;
  settings.total_size_limit = 200;
  auto sink = new_tencent_cls_syncer(cls_config(fake.url()), settings, clock);
  ASSERT_TRUE(sink.has_value());

  // The first record is stuck in flight, the next fill the buffer.
  std::string record = R"({"msg":")" + std::string(40, 'x') + R"("})";
  int accepted = 0;
  while (accepted < 10) {
    // A full buffer blocks write(), so it runs on another thread while this one moves the clock
    // that releases it.
    auto writing = std::async(std::launch::async, [&] { return (*sink)->write(record); });
    // Not returning within 200 ms of real time is taken to mean that the writer is blocked.
    if (writing.wait_for(200ms) != std::future_status::ready) {
      clock.advance(5s);  // the writer gives up after exactly the bound
      auto st = writing.get();
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), "tencent cls producer buffer is full");
      break;
    }
    ASSERT_TRUE(writing.get().has_value());
    ++accepted;
  }
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, 10);

  auto closing = std::async(std::launch::async, [&] { return (*sink)->close(); });
  // close() also waits on the manual clock, so time has to be moved on until it returns, for 100
  // rounds at most.
  for (int i = 0; i < 100 && closing.wait_for(10ms) != std::future_status::ready; ++i) clock.advance(100ms);
  EXPECT_TRUE(closing.get().has_value());
}

TEST(ClsSink, BadEndpointFailsTheBuild) {
  // An empty address, a scheme that is not HTTP and a URL without a host must each fail when the
  // sink is built, not at the first upload.
  for (std::string endpoint : {"", "ftp://host", "http://"}) {
    auto sink = new_tencent_cls_syncer(cls_config(endpoint));
    EXPECT_FALSE(sink.has_value()) << endpoint;
  }
}

// ---- WeChat Work ------------------------------------------------------------------------------

constexpr const char* kWorkwxSend = "POST /cgi-bin/webhook/send";

TEST(WorkwxSink, PostsEachRecordAsATextMessage) {
  // Atomic, since the reply handler may read them on a server thread while the test changes them.
  std::atomic<int> errcode{0};
  std::atomic<bool> stall{false};
  testing::FakeHttpServer fake;
  fake.on(kWorkwxSend, [&](const testing::RecordedRequest&) {
    if (stall) return testing::FakeReply{}.with_fault(testing::Fault::stall);
    return testing::FakeReply::json(200, fmt::format(R"({{"errcode":{},"errmsg":"{}"}})", errcode.load(),
                                                     errcode ? "invalid webhook url" : "ok"));
  });
  WorkwxSettings settings;
  // The extra slash must not be doubled in the request path checked below.
  settings.base_url = fake.url() + "/";
  settings.timeout = 300ms;
  // The slash and the plus have to be escaped in the query, as %2F and %2B.
  auto sink = std::make_shared<WorkwxSink>("robot-key/+1", settings);
  platform::ManualClock clock;
  Logger logger({Output{Layout::Std, Level::Error, sink, nullptr}}, clock);

  logger.warnf("not for the robot");
  logger.errorf("disk <full>");
  // Read without waiting, because the sink posts within the logging call. The warning lies below
  // the output's level and sends nothing.
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/cgi-bin/webhook/send");
  EXPECT_EQ(reqs[0].raw_query, "key=robot-key%2F%2B1");
  EXPECT_TRUE(platform::json::valid(reqs[0].body)) << reqs[0].body;
  EXPECT_THAT(reqs[0].body, HasSubstr(R"("msgtype":"text")"));
  // The record is itself a JSON line inside a JSON string, so its quotes and newline appear
  // escaped. The single backslash before u003c shows that the angle bracket was escaped by the
  // outer encoding only.
  EXPECT_THAT(reqs[0].body, HasSubstr(R"(\"msg\":\"disk \u003cfull\u003e\"}\n")"));

  // The HTTP status stays 200, so the sink has to find the failure in the body.
  errcode = 93000;
  auto st = sink->write("x\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "workwx: errcode 93000: invalid webhook url");

  stall = true;
  auto started = std::chrono::steady_clock::now();
  st = sink->write("y\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "bounded by the sink's time-out";
  // The key is part of the request URL, and an error text that quotes the URL would reveal it.
  EXPECT_THAT(st.error().message(), Not(HasSubstr("robot-key")));
}

// ---- built from configuration -------------------------------------------------------------------

TEST(RemoteSinks, BuiltFromConfigurationAndClosedAtExit) {
  testing::FakeHttpServer fake;
  fake.on(kClsUpload, cls_reply(200));
  testing::FakeHttpServer webhook;
  webhook.on(kWorkwxSend, testing::FakeReply::json(200, R"({"errcode":0})"));
  // The environment is shared by the whole process. It is restored as soon as the entry is built
  // and before the assertion that could leave the test early.
  Environment saved = environment();
  Environment env = saved;
  env.workwx.base_url = webhook.url();
  env.cls.linger = 1h;  // only close() sends
  set_environment(env);

  LogConfig cls;
  cls.writer = "tencent";
  cls.encoder = "access";
  cls.tencent_cls = cls_config(fake.url());
  LogConfig robot;
  robot.writer = "workwx";
  robot.key = "k";
  robot.level = Level::Error;
  auto entry = load_entry("malvoss-server", "alerts", {cls, robot});
  set_environment(saved);
  ASSERT_TRUE(entry.has_value());

  entry->logger.errorw("both", "code", 7);
  ASSERT_TRUE(webhook.wait_for_requests(1, 5s));
  // Closes the sinks built from configuration and so sends the batch that the linger time of one
  // hour was holding back.
  close();
  ASSERT_TRUE(fake.wait_for_requests(1, 5s));
  auto logs = decode_log_group_list(fake.requests()[0].body);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(content(logs[0], "reqid"), "<absent>");
  // The number 7 arrives as text, like the other contents.
  EXPECT_EQ(content(logs[0], "code"), "7");
  // The two names passed to load_entry() are found in the record as module and logger.
  EXPECT_EQ(content(logs[0], "module"), "malvoss-server");
  EXPECT_EQ(content(logs[0], "logger"), "alerts");
}

}  // namespace
}  // namespace malvoss::core::logs
