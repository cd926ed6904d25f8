// The JSON column types: what each writes for empty and filled values, and what each reads
// from NULL, bytes, text and other scan sources.
#include <gtest/gtest.h>

#include <functional>

#include "types/automation.hpp"
#include "types/catalogue.hpp"
#include "types/work.hpp"

namespace malvoss::types {
namespace {

using sql::Blob;
using sql::Value;

// Flattens the outcome of db_value into one string so that a table row can state it. The bare word
// NULL is not valid JSON and therefore cannot be mistaken for an encoded value, and a failure
// shows up as "err: " plus its message.
template <class T>
std::string written(const T& v) {
  auto r = v.db_value();
  if (!r) return "err: " + r.error().message();
  if (r->is_null()) return "NULL";
  return r->as_string();
}

// Scans `src` into `v` and shows the result as JSON (viewed as Base), or the error.
template <class Base, class T>
std::string scanned(T v, const Value& src) {
  // v is a by-value parameter, so the scan changes a copy. That lets one fixture such as
  // old_headers serve several rows, each starting from the same contents.
  auto st = v.db_scan(src);
  if (!st) return "err: " + st.error().message();
  // The cast encodes the plain container beneath a column type instead of going through db_value.
  // An emptied chunk list therefore shows as "[]" here, although the same list would be written as
  // NULL.
  auto s = json::encode(static_cast<const Base&>(v));
  return s ? *s : "encode failed";
}

// Pins the written form of each column type, above all the empty one, which differs by type:
// metadata and headers give "{}", message lists, skill strings and the model config give NULL, and
// plugin lists give "[]". Changing one of these changes what lands in stored rows.
TEST(ColumnCodecTest, Writes) {
  MessageChunk chunk;
  chunk.seq = 1;
  chunk.type = "message.update";
  // The space after the colon is deliberate: the expected output has {"a":1}, so the raw payload
  // is embedded as JSON and compacted, not quoted as a string.
  chunk.payload.text = R"({"a": 1})";
  MessageArtifact artifact;
  artifact.title = "t";
  MessageAttachment attachment;
  attachment.public_url = "u";
  MessageUsage usage;
  usage.input_tokens = 10;
  usage.output_tokens = 5;
  // 99 disagrees with 10 + 5 on purpose. The expected row holds 15, which proves that the total is
  // derived on write, and the 7 cached tokens are not added to it.
  usage.total_tokens = 99;
  usage.cache_input_tokens = 7;
  ObjectMetadata meta;
  meta.tags = {"a"};
  meta.extra["k"] = json::RawJson{"1"};
  MCPChannelAuthConfigJSON auth;
  auth.handler = "quelbo";

  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"empty metadata", written(ObjectMetadata{}), "{}"},
      {"metadata", written(meta), R"({"tags":["a"],"extra":{"k":1}})"},
      {"no chunks", written(MessageChunkSlice{}), "NULL"},
      {"chunks", written(MessageChunkSlice{chunk}), R"([{"seq":1,"type":"message.update","payload":{"a":1}}])"},
      {"no artifacts", written(MessageArtifactSlice{}), "NULL"},
      {"artifacts", written(MessageArtifactSlice{artifact}), R"([{"title":"t","created_at":"0001-01-01T00:00:00Z"}])"},
      {"no attachments", written(MessageAttachmentSlice{}), "NULL"},
      {"attachments", written(MessageAttachmentSlice{attachment}),
       R"([{"file_upload_id":"","name":"","mime_type":"","size":0,"PublicURL":"u","relative_path":""}])"},
      {"usage total recomputed", written(usage),
       R"({"total_tokens":15,"input_tokens":10,"output_tokens":5,"cache_input_tokens":7,"cache_output_tokens":0})"},
      {"no skill strings", written(SkillStringList{}), "NULL"},
      {"skill strings", written(SkillStringList{"x"}), R"(["x"])"},
      {"no plugin strings", written(PluginStringList{}), "[]"},
      {"no revision files", written(PluginRevisionFileList{}), "[]"},
      {"revision files", written(PluginRevisionFileList{{"SKILL.md", 3, "ab"}}),
       R"([{"path":"SKILL.md","size_bytes":3,"sha256":"ab"}])"},
      {"no headers", written(MCPChannelHeaders{}), "{}"},
      {"headers", written(MCPChannelHeaders{{"X-Key", "v"}}), R"({"X-Key":"v"})"},
      {"empty auth config", written(MCPChannelAuthConfigJSON{}), R"({"bindings":{}})"},
      {"auth config", written(auth), R"({"bindings":{},"handler":"quelbo"})"},
      {"no model config", written(LLMModelConfig{}), "NULL"},
      {"empty schedule", written(AutomationScheduleSpec{}),
       R"({"form_config":null,"spec":{"version":0,"mode":"","timezone":""}})"},
  };
  // EXPECT_EQ lets the loop run on after a mismatch, so one run reports every broken row by its
  // name.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Pins two read rules that are easy to mix up. Metadata, usage and the schedule keep their old
// value on NULL and merge decoded bytes into it, while lists, headers and the auth config become
// empty on NULL and are replaced by new input. The rows also fix which types take text as well as
// bytes.
TEST(ColumnCodecTest, Reads) {
  const Value null;
  // An integer is neither a blob nor text, so even the types that accept both must refuse it, with
  // int64 named in the error.
  const Value number(std::int64_t{7});
  // The same JSON is wrapped as a blob or as text, because the kind of the Value, not its
  // contents, decides whether a scan accepts it.
  auto bytes = [](std::string s) { return Value(Blob{std::move(s)}); };
  auto text = [](std::string s) { return Value(std::move(s)); };

  // The starting values are filled in so that keeping, merging and clearing give different
  // results. From an empty value all three could look alike.
  ObjectMetadata tagged;
  tagged.tags = {"keep"};
  // The key "Old" must be gone after {"A":"b"} is scanned. If it survived, the scan would be
  // merging instead of replacing.
  MCPChannelHeaders old_headers{{"Old", "1"}};
  MCPChannelAuthConfigJSON old_auth;
  old_auth.handler = "old";
  MessageUsage old_usage;
  old_usage.input_tokens = 3;
  AutomationScheduleSpec old_spec;
  // Scanning {"spec":{"version":2}} must leave this mode in place, which shows that the merge
  // reaches into the nested spec and does not stop at the top level.
  old_spec.spec.mode = "interval";

  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      // Metadata and usage: NULL leaves the value, bytes decode into it, text is refused.
      {"metadata null keeps", scanned<ObjectMetadata>(tagged, null), R"({"tags":["keep"]})"},
      {"metadata bytes merge", scanned<ObjectMetadata>(tagged, bytes(R"({"scene":"s"})")),
       R"({"tags":["keep"],"scene":"s"})"},
      {"metadata text", scanned<ObjectMetadata>(tagged, text("{}")), "err: cannot scan string into ObjectMetadata"},
      {"usage null keeps", scanned<MessageUsage>(old_usage, null),
       R"({"total_tokens":0,"input_tokens":3,"output_tokens":0,"cache_input_tokens":0,"cache_output_tokens":0})"},
      {"usage text", scanned<MessageUsage>(old_usage, text("{}")), "err: cannot scan string into MessageUsage"},
      // Message lists and skill strings: NULL is empty, bytes only.
      {"chunks null", scanned<std::vector<MessageChunk>>(MessageChunkSlice{MessageChunk{}}, null), "[]"},
      {"chunks bytes", scanned<std::vector<MessageChunk>>(MessageChunkSlice{}, bytes(R"([{"type":"x","seq":2}])")),
       R"([{"seq":2,"type":"x"}])"},
      {"chunks text", scanned<std::vector<MessageChunk>>(MessageChunkSlice{}, text(R"([{"type":"x"}])")),
       "err: cannot scan string into MessageChunkSlice"},
      {"artifacts number", scanned<std::vector<MessageArtifact>>(MessageArtifactSlice{}, number),
       "err: cannot scan int64 into MessageArtifactSlice"},
      {"attachments text", scanned<std::vector<MessageAttachment>>(MessageAttachmentSlice{}, text("[]")),
       "err: cannot scan string into MessageAttachmentSlice"},
      {"skill strings text", scanned<std::vector<std::string>>(SkillStringList{}, text(R"(["a"])")),
       "err: cannot scan string into SkillStringList"},
      {"skill strings bytes", scanned<std::vector<std::string>>(SkillStringList{}, bytes(R"(["a"])")), R"(["a"])"},
      // Plugin lists and headers: bytes or text.
      {"plugin strings null", scanned<std::vector<std::string>>(PluginStringList{"x"}, null), "[]"},
      {"plugin strings text", scanned<std::vector<std::string>>(PluginStringList{}, text(R"(["a","b"])")),
       R"(["a","b"])"},
      {"plugin strings number", scanned<std::vector<std::string>>(PluginStringList{}, number),
       "err: cannot scan int64 into PluginStringList"},
      {"revision files text", scanned<std::vector<PluginRevisionFile>>(PluginRevisionFileList{}, text("[]")), "[]"},
      {"headers null", scanned<std::map<std::string, std::string>>(old_headers, null), "{}"},
      {"headers text replace", scanned<std::map<std::string, std::string>>(old_headers, text(R"({"A":"b"})")),
       R"({"A":"b"})"},
      {"headers number", scanned<std::map<std::string, std::string>>(old_headers, number),
       "err: cannot scan int64 into MCPChannelHeaders"},
      // Auth config: NULL is the empty configuration; text or bytes replace it.
      {"auth null", scanned<MCPChannelAuthConfig>(old_auth, null), R"({"bindings":{}})"},
      {"auth text replaces", scanned<MCPChannelAuthConfig>(old_auth, text(R"({"description":"d"})")),
       R"({"description":"d","bindings":{}})"},
      {"auth number", scanned<MCPChannelAuthConfig>(old_auth, number),
       "err: cannot scan int64 into MCPChannelAuthConfigJSON"},
      // Model config: bytes only, into a new map.
      {"model config text", scanned<std::map<std::string, json::RawJson>>(LLMModelConfig{}, text("{}")),
       "err: cannot scan string into LLMModelConfig"},
      {"model config bytes", scanned<std::map<std::string, json::RawJson>>(LLMModelConfig{}, bytes(R"({"top_p":0.9})")),
       R"({"top_p":0.9})"},
      // Schedule: NULL leaves, bytes decode into it, text refused.
      {"schedule null keeps", scanned<AutomationScheduleSpec>(old_spec, null),
       R"({"form_config":null,"spec":{"version":0,"mode":"interval","timezone":""}})"},
      {"schedule bytes", scanned<AutomationScheduleSpec>(old_spec, bytes(R"({"spec":{"version":2}})")),
       R"({"form_config":null,"spec":{"version":2,"mode":"interval","timezone":""}})"},
      {"schedule text", scanned<AutomationScheduleSpec>(old_spec, text("{}")),
       "err: cannot scan string into AutomationScheduleSpec"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Records whose JSON form is their column names.
TEST(RecordJsonTest, ActivityAndTemplate) {
  // version and request_id are left unset: the expected JSON shows version 1 as the default and no
  // request_id key at all. The payload lists that stay empty still appear, as [].
  ProjectActivity a;
  a.id = 3;
  a.project_id = "prj_1";
  a.action_type = "project.created";
  a.payload.added_skill_ids = {"s"};
  EXPECT_EQ(*json::encode(a),
            R"({"id":3,"project_id":"prj_1","operator_id":"","action_type":"project.created","payload":{)"
            R"("added_skill_ids":["s"],"removed_skill_ids":[],"added_mcp_ids":[],"removed_mcp_ids":[],)"
            R"("added_member_ids":[],"removed_member_ids":[],"added_ai_teammate_ids":[],)"
            R"("removed_ai_teammate_ids":[]},"version":1,"created_at":"0001-01-01T00:00:00Z"})");
  AITeammateTemplate t;
  t.code = "c";
  t.expertise = {"go"};
  auto text = json::encode(t);
  // This must be an ASSERT, since the lines below dereference the result.
  ASSERT_TRUE(text);
  // Matching the start of the text pins the order and spelling of the leading keys, capitals
  // included, while the later find calls check only that a key and its value occur.
  EXPECT_TRUE(text->starts_with(
      R"({"ID":0,"CreatedAt":"0001-01-01T00:00:00Z","UpdatedAt":"0001-01-01T00:00:00Z","DeletedAt":null,"code":"c")"))
      << *text;
  EXPECT_NE(text->find(R"("code":"c")"), std::string::npos);
  EXPECT_NE(text->find(R"("expertise":["go"])"), std::string::npos);
  // The test never sets is_system, so true is its default.
  EXPECT_NE(text->find(R"("is_system":true)"), std::string::npos);
}

// Reading the config is lenient: an unusable entry is dropped and the others still count. The
// string "0.9", a null, an array as limit and a context of -1 all yield no value, whereas an
// output of 1.9 is cut to 1 and a missing context becomes 0.
TEST(SamplingParamsTest, FromConfig) {
  auto config = [](std::string text) {
    LLMModelConfig c;
    // The text goes in as a Blob because LLMModelConfig refuses text. EXPECT is used since ASSERT
    // cannot appear in a lambda that returns a value.
    EXPECT_TRUE(c.db_scan(Value(Blob{std::move(text)})));
    return c;
  };
  struct Case {
    std::string config;
    std::optional<double> top_p, frequency;
    std::optional<LLMLimitFields> limit;
  } cases[] = {
      {R"({"top_p":0.9,"limit":{"context":128000,"output":0}})", 0.9, {}, LLMLimitFields{128000, 0}},
      {R"({"top_p":"0.9","frequency_penalty":null})", {}, {}, {}},
      {R"({"limit":{"context":-1}})", {}, {}, {}},
      {R"({"limit":[1],"frequency_penalty":-0.5})", {}, -0.5, {}},
      {R"({"limit":{"output":1.9}})", {}, {}, LLMLimitFields{0, 1}},
      {"{}", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto p = sampling_params_from_config(config(c.config));
    EXPECT_EQ(p.top_p, c.top_p) << c.config;
    EXPECT_EQ(p.frequency_penalty, c.frequency) << c.config;
    // No row sets a presence penalty, so it must stay absent throughout.
    EXPECT_FALSE(p.presence_penalty) << c.config;
    // Stops the test on a mismatch, because the block below dereferences both limits.
    ASSERT_EQ(p.limit.has_value(), c.limit.has_value()) << c.config;
    if (c.limit) {
      EXPECT_EQ(p.limit->context, c.limit->context) << c.config;
      EXPECT_EQ(p.limit->output, c.limit->output) << c.config;
    }
  }
}

// The rows fix the paging bounds. An offset of -5 becomes 0, and a limit of 0 or 500 falls back to
// 10 instead of being clamped, while 150 is still accepted. With list_all the limit of 20 is
// raised to 150 and the offset of 3 is kept.
TEST(PageQueryTest, FillAndFilters) {
  struct Case {
    std::int64_t offset, limit;
    bool list_all;
    std::int64_t want_offset, want_limit;
  } cases[] = {{-5, 0, false, 0, 10}, {0, 500, false, 0, 10}, {3, 20, true, 3, 150}, {0, 150, false, 0, 150}};
  for (const auto& c : cases) {
    PageQuery q;
    q.offset = c.offset;
    q.limit = c.limit;
    q.list_all = c.list_all;
    q.fill();
    EXPECT_EQ(q.offset, c.want_offset);
    EXPECT_EQ(q.limit, c.want_limit);
  }
  // A fresh query that is never filled: its untouched offset and list_all do not appear in the
  // JSON.
  PageQuery q;
  q.add_filter("name", {"a"}).add_exact_filter("status", {"x", "y"});
  q.limit = 5;
  EXPECT_EQ(*json::encode(q),
            R"({"filters":[{"field":"name","value":["a"],"exact_match":false},)"
            R"({"field":"status","value":["x","y"],"exact_match":true}],"limit":5})");

  // A new automation counts as enabled before anything is set.
  Automation a;
  EXPECT_TRUE(a.is_enabled());
  a.set_enabled(false);
  EXPECT_FALSE(a.is_enabled());
}

}  // namespace
}  // namespace malvoss::types
