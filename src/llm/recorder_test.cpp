/*
 * Pins down how call records are bounded, encoded, published and stored. The pure functions come
 * first, checked against exact strings and byte counts. Next, the publisher is driven through
 * lambdas that stand for the bus, so the tests see just what would be sent. Last, RecorderDb runs
 * against real databases, where rows are counted after shutdown has drained the writer.
 */
#include "llm/recorder.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>

#include "infra/db/llm_model_dao.hpp"
#include "infra/db/test_support.hpp"
#include "platform/time/time.hpp"

namespace malvoss::llm {
namespace {

using namespace std::chrono_literals;

// Spelled out instead of using kTruncationMarker, so a change to that constant fails these tests.
// The ellipsis takes 3 bytes in UTF-8 and "[truncated]" 11, which gives the 14 bytes subtracted in
// the expected lengths below.
const std::string kMarker = "\u2026[truncated]";

// Each row gives an input record and the bounded copy expected from it. A cut text keeps its cap
// minus the 14-byte marker: 20480 - 14 = 20466 for input, 1024 - 14 = 1010 for the message.
// input_len holds the byte length before any change.
TEST(UsageBounding, GoldenTable) {
  struct Row {
    const char* name;
    CallRecord in;
    std::string input, output, message;
    bool input_truncated, output_truncated;
    std::int64_t input_len;
  };
  CallRecord ascii;
  ascii.input = std::string(100000, 'a');
  CallRecord invalid;
  // Two literals are joined because "\xffe" would be read as one longer hex escape. The original
  // is 10 bytes; the replacement character makes the result 12, yet input_len must stay 10.
  invalid.input = std::string("abcd\xff") + "efghi";
  CallRecord bad_message;
  // The record has no truncation flag for its message, so a replaced byte is signalled by
  // appending the marker, even though the text is far below its cap.
  bad_message.message = "bad\xff";
  CallRecord long_message;
  long_message.message = std::string(2000, 'm');
  // Within the caps, but '<' is written as \u003c, and the request id is not a capped text.
  CallRecord escaped;
  // Each '<' grows from 1 byte to 6, so the texts take 2 * 122880 + 6144 = 251904 bytes and the
  // request id adds 15000, which passes the 262144 budget. Input and output tie for longest and
  // input is cut first: 20480 / 2 = 10240, less the marker, leaves 10226. One halving is enough.
  escaped.input = std::string(20480, '<');
  escaped.output = std::string(20480, '<');
  escaped.message = std::string(1024, '<');
  escaped.req_id = std::string(15000, 'r');
  const std::vector<Row> rows = {
      {"100000 ASCII bytes", ascii, std::string(20466, 'a') + kMarker, "", "", true, false, 100000},
      {"one invalid byte", invalid, "abcd\uFFFDefghi", "", "", true, false, 10},
      {"invalid message byte", bad_message, "", "", "bad\uFFFD" + kMarker, false, false, 0},
      {"clean 2000-byte message", long_message, "", "", std::string(1010, 'm') + kMarker, false, false, 0},
      {"escaped texts halved, input first", escaped, std::string(10226, '<') + kMarker, std::string(20480, '<'),
       std::string(1024, '<'), true, false, 20480},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto b = bounded_usage_record(row.in);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->record.input, row.input);
    EXPECT_EQ(b->record.output, row.output);
    EXPECT_EQ(b->record.message, row.message);
    EXPECT_EQ(b->record.input_truncated, row.input_truncated);
    EXPECT_EQ(b->record.output_truncated, row.output_truncated);
    EXPECT_EQ(b->record.input_len, row.input_len);
    auto encoded = encode_bus_record(b->record);
    ASSERT_TRUE(encoded);
    // The reported size must be that of the final copy, measured after all cutting and with
    // escapes counted.
    EXPECT_EQ(b->size, encoded->size());
    EXPECT_LE(b->size, kUsageBudgetBytes);
  }
}

TEST(UsageBounding, Refusals) {
  CallRecord negative;
  negative.output_len = -1;
  EXPECT_EQ(bounded_usage_record(negative).error().message(),
            "LLM usage record has a negative original content length");
  CallRecord metadata;
  // A trace id is not among the texts that may be cut, so no halving can bring this record under
  // the budget and it is refused. With the other texts empty, bounding changes nothing, so the
  // size in the error equals that of the plain record.
  metadata.trace_id = std::string(300000, 't');
  auto b = bounded_usage_record(metadata);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "LLM usage metadata exceeds 262144-byte budget (serialized=" +
                                     std::to_string(encode_bus_record(metadata)->size()) + ")");
}

// Each euro sign takes 3 bytes, so most limits fall inside a character. A limit of 14 leaves
// nothing beside the marker and gives a bare prefix: 4 characters in 12 bytes. A limit of 5 keeps
// one character, 3 bytes.
TEST(UsageBounding, TruncateUtf8NeverSplitsACharacter) {
  const std::string euro = "\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac";  // 21 bytes
  EXPECT_EQ(truncate_utf8(euro, 0), "");
  EXPECT_EQ(truncate_utf8(euro, -3), "");
  EXPECT_EQ(truncate_utf8(euro, 21), euro);
  EXPECT_EQ(truncate_utf8(euro, 20), "\u20ac\u20ac" + kMarker);  // 6 bytes of room, 2 characters
  EXPECT_EQ(truncate_utf8(euro, 14), "\u20ac\u20ac\u20ac\u20ac");  // no room for the marker
  EXPECT_EQ(truncate_utf8(euro, 5), "\u20ac");
}

TEST(UsageBusForm, AllKeysInOrderAndLenientRead) {
  CallRecord r;
  r.org_id = 7;
  r.input = "<b>";
  // The fraction is written without trailing zeros, so 120 ms appears as ".12" in the expected
  // text.
  r.started_at = platform::TimePoint{} + std::chrono::seconds(1'700'000'000) + 120ms;
  auto text = encode_bus_record(r);
  ASSERT_TRUE(text);
  auto v = boost::json::parse(*text).as_object();
  const std::vector<std::string> keys = {
      "ID", "OrgID", "ModelID", "Provider", "ModelName", "ModelProvider", "EntryProtocol", "IsStream",
      "InputTokens", "OutputTokens", "TotalTokens", "LatencyMS", "PromptTokens", "CacheHitTokens",
      "CacheMissTokens", "StatusCode", "Success", "Status", "Message", "CallerType", "ReqID", "TraceID",
      "RetryTimes", "InputLen", "OutputLen", "InputTruncated", "OutputTruncated", "ClientIP", "ProjectID",
      "SessionID", "MessageID", "AssistantID", "Uin", "Input", "Output", "StartedAt", "FinishedAt"};
  // Boost.JSON iterates an object in insertion order, so this compares the order of keys in the
  // text as well as their names.
  std::vector<std::string> got;
  for (const auto& kv : v) got.emplace_back(kv.key());
  EXPECT_EQ(got, keys);
  EXPECT_NE(text->find(R"("Input":"\u003cb\u003e")"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("StartedAt":"2023-11-14T22:13:20.12Z")"), std::string::npos) << *text;

  auto back = decode_bus_record(R"({"orgid":9,"INPUT":"x","Unknown":1,"StartedAt":"2023-11-14T22:13:20.12Z"})");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->org_id, 9u);
  EXPECT_EQ(back->input, "x");
  EXPECT_EQ(back->started_at, r.started_at);
  EXPECT_FALSE(decode_bus_record("not json"));
}

TEST(UsagePublisher, PublishesTheBoundedCopyOnly) {
  std::vector<std::pair<std::string, CallRecord>> sent;
  // Keeps a copy of every record handed to the bus, so a refused publish shows as an unchanged
  // count.
  LLMUsagePublisher pub([&](const Context&, std::string_view subject, const CallRecord& r) -> Status {
    sent.emplace_back(std::string(subject), r);
    return {};
  });
  CallRecord r;
  r.org_id = 7;
  r.input = std::string(30000, 'x');
  ASSERT_TRUE(pub.publish_usage(Context::background(), r));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "org.7.usage.llm");
  // Exactly the cap: 20466 bytes of text plus the 14-byte marker.
  EXPECT_EQ(sent[0].second.input.size(), kUsagePreviewCap);
  EXPECT_EQ(r.input.size(), 30000u);  // the caller's record is untouched
  EXPECT_EQ(r.input_len, 0);

  // Organisation 0 counts as missing and is refused before the publish function runs, as the count
  // of sent records confirms.
  CallRecord no_org;
  EXPECT_EQ(pub.publish_usage(Context::background(), no_org).error().message(), "org_id is required");
  EXPECT_EQ(sent.size(), 1u);

  LLMUsagePublisher none(nullptr);
  EXPECT_EQ(none.publish_usage(Context::background(), r).error().message(), "LLM usage publisher is unavailable");

  LLMUsagePublisher failing([](const Context&, std::string_view, const CallRecord&) -> Status {
    return platform::fail("nats: timeout");
  });
  CallRecord small;
  small.org_id = 7;
  // The error text carries the size of the bounded bus form, so it is worked out the same way here
  // instead of being fixed as a number.
  auto size = bounded_usage_record(small)->size;
  EXPECT_EQ(failing.publish_usage(Context::background(), small).error().message(),
            "publish LLM usage payload_bytes=" + std::to_string(size) + ": nats: timeout");

  RecorderNATS silent(nullptr, 7);
  EXPECT_TRUE(silent.record_call(Context::background(), r));
  auto page = silent.list_calls(Context::background(), 7, 0, 10, {});
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->records.empty());
  EXPECT_EQ(page->total, 0);
}

// The history cap counts characters, not bytes: 25000 characters of 3 bytes are cut to 20000,
// which is 60000 bytes, plus "...". The recorded length is still the original 75000 bytes.
TEST(HistoryRow, Mapping) {
  std::string chars;
  for (int i = 0; i < 25000; ++i) chars += "\u4e2d";  // 3 bytes each
  CallRecord big;
  big.input = chars;
  big.success = true;
  auto h = history_from_record(big);
  EXPECT_EQ(h.input, chars.substr(0, 60000) + "...");
  EXPECT_TRUE(h.input_truncated);
  EXPECT_EQ(h.input_len, 75000);
  EXPECT_EQ(h.status, "success");
  EXPECT_FALSE(h.output_truncated);

  struct Row {
    const char* name;
    bool success;
    std::string status, provider, model_provider;
    std::string want_status, want_model_provider;
  };
  // An empty status is derived from the success flag, and an empty model provider falls back to
  // the provider. Values already present are kept.
  for (const auto& row : std::vector<Row>{
           {"empty status, success", true, "", "openai", "", "success", "openai"},
           {"empty status, failure", false, "", "openai", "azure", "error", "azure"},
           {"status kept", false, "timeout", "p", "", "timeout", "p"},
       }) {
    SCOPED_TRACE(row.name);
    CallRecord r;
    r.success = row.success;
    r.status = row.status;
    r.provider = row.provider;
    r.model_provider = row.model_provider;
    auto m = history_from_record(r);
    EXPECT_EQ(m.status, row.want_status);
    EXPECT_EQ(m.model_provider, row.want_model_provider);
  }
  CallRecord given;
  given.input = "abc";
  // A length that is already set wins over the actual size of the text, 3 bytes here, so a record
  // shortened earlier keeps its original length.
  given.input_len = 99;
  EXPECT_EQ(history_from_record(given).input_len, 99);
}

// ---- RecorderDb on both databases ----

class RecorderDbTest : public infra::db::test::DaoTest {
 protected:
  void SetUp() override {
    open_db("recorder_db");
    migrate<types::LLMHistory>();
  }
  // Counts the rows of organisation 7, the one record() uses. A failed read gives -1, which cannot
  // match an expected count.
  std::int64_t count_rows() {
    auto page = infra::db::list_llm_history(ctx_, db_, 7, 0, 1000, {});
    EXPECT_TRUE(page) << page.error().message();
    return page ? page->total : -1;
  }
  static CallRecord record(int i) {
    CallRecord r;
    r.org_id = 7;
    r.model_id = 3;
    r.provider = "openai";
    r.caller_type = "work_title_updater";
    r.success = true;
    r.input = "in " + std::to_string(i);
    // Start times rise by one second with i, so the newest-first order is fully determined: the
    // highest i comes first.
    r.started_at = platform::TimePoint{} + std::chrono::seconds(1'700'000'000 + i);
    r.finished_at = r.started_at + 1s;
    return r;
  }
};

TEST_P(RecorderDbTest, WritesInTheBackgroundAndDrainsOnShutdown) {
  RecorderDb rec(db_);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(rec.record_call(ctx_, record(i)));
  // The count below relies on this wait. Without it, rows still in the queue might not have been
  // written yet.
  ASSERT_TRUE(rec.shutdown(ctx_));
  EXPECT_EQ(count_rows(), 60);
  EXPECT_TRUE(rec.shutdown(ctx_));  // a second call returns at once

  auto page = rec.list_calls(ctx_, 7, 0, 0, {});  // limit 0 reads 50
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->total, 60);
  ASSERT_EQ(page->records.size(), 50u);
  EXPECT_EQ(page->records[0].input, "in 59");  // newest start first
  // record() sets just the provider; the model provider was filled in when the record was mapped
  // to its row.
  EXPECT_EQ(page->records[0].model_provider, "openai");
  EXPECT_EQ(page->records[0].finished_at, record(59).finished_at);

  // After shutdown a record is written on the caller's thread.
  ASSERT_TRUE(rec.record_call(ctx_, record(60)));
  // No wait is needed before this count, because the write finished before record_call returned.
  EXPECT_EQ(count_rows(), 61);
}

INSTANTIATE_TEST_SUITE_P(Dialects, RecorderDbTest,
                         ::testing::Values(platform::sql::Dialect::sqlite, platform::sql::Dialect::postgres),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::llm
