/*
 * Tests the base of the tool layer: the registry, the trimming in BaseTool, the JSON helpers, the
 * schema encoding and the ToolContext carried by a Context. The registry tests swap the
 * process-wide log environment for one that records messages, because the log lines are part of
 * what they check. The other tests need no fixture and compare exact texts, since the model and
 * callers see those texts.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <mutex>

#include "core/logs/logs.hpp"
#include "tools/json.hpp"
#include "tools/registry.hpp"
#include "tools/tool.hpp"

namespace malvoss::tools {
namespace {

namespace logs = core::logs;
using platform::Context;

// A tool whose name is whatever it was given, untrimmed.
class NamedTool : public Tool {
 public:
  // The type is kept as a view, so the text passed in must outlive the tool; the tests pass string
  // literals.
  NamedTool(std::string name, std::string_view type) : name_(std::move(name)), type_(type) {}
  std::string description() const override { return "d"; }
  platform::Result<std::string> execute(const Context&, std::string_view) const override {
    return std::string("{}");
  }
  const Schema& input_schema() const override { return schema_; }
  std::string name() const override { return name_; }
  std::string_view type_name() const override { return type_; }

 private:
  std::string name_;
  std::string_view type_;
  Schema schema_{"object", {}, {}};
};

// The type text lets a test tell two tools with the same name apart after one has replaced the
// other.
ToolPtr named(std::string name, std::string_view type = "*test.NamedTool") {
  return std::make_shared<NamedTool>(std::move(name), type);
}

std::vector<std::string> names_of(const std::vector<ToolPtr>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->name());
  return out;
}

// A log sink that parses each record as JSON and keeps its "msg" field. The list is returned as a
// copy made under the lock, so a reader is not disturbed by later writes.
class Records : public logs::Sink {
 public:
  platform::Status write(std::string_view record) override {
    std::lock_guard lk(mu_);
    auto v = boost::json::parse(record);
    messages_.emplace_back(v.as_object().at("msg").as_string());
    return {};
  }
  std::vector<std::string> messages() {
    std::lock_guard lk(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
};

// Points the global logging at records_ for the length of one test and puts the earlier
// environment back afterwards.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be read before set_environment below replaces it, or TearDown would restore the
    // recording sink.
    saved_ = logs::environment();
    logs::Environment env = logs::default_environment();
    // The lambda holds its own shared_ptr, so the sink stays alive as long as the environment
    // refers to it, even past the fixture.
    env.stdout_sink = [r = records_] { return r; };
    logs::set_environment(env);
    logs::set_level(logs::Level::Info);
  }
  void TearDown() override {
    logs::set_environment(saved_);
    logs::set_level(logs::Level::Info);
  }
  std::shared_ptr<Records> records_ = std::make_shared<Records>();
  logs::Environment saved_;
};

TEST_F(RegistryTest, RegisterReplaceListAndLookup) {
  auto reg = new_registry();
  // A null tool and an empty name are refused with an error; neither leaves a log line, as the
  // message count further down shows.
  EXPECT_EQ(reg->register_tool(nullptr).error().message(), "tool is nil");
  EXPECT_EQ(reg->register_tool(named("")).error().message(), "tool name is required");

  ASSERT_TRUE(reg->register_tool(named("write")));
  ASSERT_TRUE(reg->register_tool(named("read", "*test.First")));
  ASSERT_TRUE(reg->register_tool(named("terminal")));
  ASSERT_TRUE(reg->register_tool(named("Zeta")));
  ASSERT_TRUE(reg->register_tool(named("read", "*test.Second")));  // replaces, not an error
  ASSERT_TRUE(reg->register_tool(named(" read ")));                // a different, untrimmed name

  // The order is by byte value: the space (0x20) sorts before "Z" (0x5A), which sorts before the
  // lower-case letters. Five names remain from six registrations because the second "read"
  // replaced the first.
  EXPECT_EQ(names_of(reg->list()),
            (std::vector<std::string>{" read ", "Zeta", "read", "terminal", "write"}));
  EXPECT_EQ(reg->get("read").value()->type_name(), "*test.Second");
  EXPECT_EQ(reg->get(" read ").value()->name(), " read ");
  // Lookup is case-sensitive, and the error repeats the name as it was asked for.
  EXPECT_EQ(reg->get("READ").error().message(), "tool READ not found");

  const auto msgs = records_->messages();
  // One message for each successful registration. Index 4 is the fifth of them, the replacement of
  // "read", which has its own wording and names both types.
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[0], "Registered tool: name=write current=*test.NamedTool");
  EXPECT_EQ(msgs[4], "Overwrote tool registration: name=read previous=*test.First current=*test.Second");
}

// Requested names are trimmed here, although registration and get() take them exactly as given.
TEST_F(RegistryTest, AvailableToolNames) {
  auto reg = new_registry();
  EXPECT_TRUE(reg->available_tool_names(std::vector<std::string>{"read"}).empty());
  ASSERT_TRUE(reg->register_tool(named("read")));
  ASSERT_TRUE(reg->register_tool(named("write")));
  // " read" and "read" both trim to the same name and are returned once, as are "write" and
  // "\twrite ". The empty and the unregistered name are dropped without an error.
  const std::vector<std::string> asked{" read", "read", "", "nonexistent", "write", "\twrite "};
  EXPECT_EQ(reg->available_tool_names(asked), (std::vector<std::string>{"read", "write"}));
  EXPECT_TRUE(reg->available_tool_names({}).empty());
}

TEST(BaseToolTest, TrimsNameAndDescription) {
  struct T : BaseTool {
    using BaseTool::BaseTool;
    platform::Result<std::string> execute(const Context&, std::string_view) const override { return ""; }
    std::string_view type_name() const override { return "*test.T"; }
  };
  // U+3000 is the ideographic space, so the trimming must cover Unicode white space and not just
  // ASCII.
  T t(" read\n", "\u3000reads ", Schema{"object", {"path"}, {}});
  EXPECT_EQ(t.name(), "read");
  EXPECT_EQ(t.description(), "reads");
  EXPECT_EQ(t.input_schema().required, std::vector<std::string>{"path"});
}

// The result has two layers: an error for input that is not an object or null, and an empty
// optional for empty text or null. "{}" is present but empty, which is not the same as absent.
TEST(ToolJson, DecodeInput) {
  struct Row {
    std::string in;
    bool absent;
    std::string error;  // "" = success
  } rows[] = {
      {"", true, ""},
      {"null", true, ""},
      {" {} ", false, ""},
      {"[1,2]", false, "decode tool input: json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"\"x\"", false, "decode tool input: json: cannot unmarshal string into Go value of type map[string]interface {}"},
      {"{\"a\":", false, "decode tool input: unexpected end of JSON input"},
      {"{\"a\":1} x", false, "decode tool input: invalid character 'x' after top-level value"},
  };
  for (const auto& r : rows) {
    auto got = decode_input(r.in);
    if (!r.error.empty()) {
      ASSERT_FALSE(got) << r.in;
      EXPECT_EQ(got.error().message(), r.error);
      // A failed result has no value, so the checks below must not be reached for these rows.
      continue;
    }
    ASSERT_TRUE(got) << r.in << ": " << got.error().message();
    EXPECT_EQ(!got->has_value(), r.absent) << r.in;
  }
  // Every number decodes as a double, also inside arrays and objects, so tools need to handle just
  // one numeric kind. The big value is 2^64-1, which a double cannot hold exactly, so large
  // integers lose precision.
  auto nums = decode_input(R"({"n":3,"big":18446744073709551615,"list":[-2],"o":{"f":2.5}})");
  ASSERT_TRUE(nums && *nums);
  const auto& obj = **nums;
  EXPECT_TRUE(obj.at("n").is_double());
  EXPECT_EQ(obj.at("n").get_double(), 3.0);
  EXPECT_TRUE(obj.at("big").is_double());
  EXPECT_TRUE(obj.at("list").as_array()[0].is_double());
  EXPECT_EQ(obj.at("o").as_object().at("f").get_double(), 2.5);
}

TEST(ToolJson, JsonStringSortsAndEscapes) {
  boost::json::object o;
  o["z"] = "<b>&amp;</b>";
  // The byte 0xff is never valid in UTF-8; it becomes U+FFFD in the output instead of making the
  // call fail.
  o["B"] = std::string("bad\xff byte");
  o["a"] = boost::json::object{{"y", 1}, {"x", true}};
  o["n"] = nullptr;
  EXPECT_EQ(json_string(o).value(),
            "{\"B\":\"bad\\ufffd byte\",\"a\":{\"x\":true,\"y\":1},\"n\":null,"
            "\"z\":\"\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e\"}");
  EXPECT_EQ(json_string(nullptr).value(), "null");
  // JSON has no form for NaN, so this is an error. Only the prefix is compared: rfind with
  // position 0 matches at the start of the text or not at all.
  auto bad = json_string(boost::json::value(std::nan("")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("marshal tool output: ", 0), 0u) << bad.error().message();
}

TEST(ToolJson, ValueText) {
  auto in = decode_input(R"({"s":"x y","n":3,"f":0.5,"e":1e21,"t":true,"z":null,"l":[1,"a",[false]],"o":{"b":2,"a":{"c":"d"}}})");
  ASSERT_TRUE(in && *in);
  // The first dereference opens the Result, the second the optional inside it.
  const auto& o = **in;
  EXPECT_EQ(value_text(o.at("s")), "x y");
  // Whole numbers print without a decimal point although they are held as doubles.
  EXPECT_EQ(value_text(o.at("n")), "3");
  EXPECT_EQ(value_text(o.at("f")), "0.5");
  EXPECT_EQ(value_text(o.at("e")), "1e+21");
  EXPECT_EQ(value_text(o.at("t")), "true");
  // Null gives visible text, not "", so callers that want null to mean empty must test for it
  // first.
  EXPECT_EQ(value_text(o.at("z")), "<nil>");
  EXPECT_EQ(value_text(o.at("l")), "[1 a [false]]");
  // Map keys are sorted, so a comes before b although the input has b first.
  EXPECT_EQ(value_text(o.at("o")), "map[a:map[c:d] b:2]");
}

// Covers each part that can be left out: mode has no description, path has no enum, and only tags
// has an element type. The properties are given with path first but come out in key order,
// starting with mode.
TEST(ToolSchema, EncodesWithOmissions) {
  Property items{"string", "", {}, nullptr};
  Schema s{"object",
           {"path"},
           {{"path", {"string", "File path", {}, nullptr}},
            {"mode", {"string", "", {"a", "b"}, nullptr}},
            {"tags", {"array", "Tags", {}, std::make_shared<Property>(items)}}}};
  EXPECT_EQ(encode_schema(s),
            R"({"type":"object","required":["path"],"properties":{"mode":{"type":"string","enum":["a","b"]},)"
            R"("path":{"type":"string","description":"File path"},)"
            R"("tags":{"type":"array","description":"Tags","items":{"type":"string"}}}})");
  // With no required names and no properties, only the type remains.
  EXPECT_EQ(encode_schema(Schema{"object", {}, {}}), R"({"type":"object"})");
}

TEST(ToolContextTest, CarriedByTheCallContext) {
  const Context bare = Context::background();
  EXPECT_FALSE(tool_context_from(bare).has_value());
  // A call without a ToolContext can fall back to a default one, whose work_dir is empty.
  EXPECT_EQ(tool_context_from(bare).value_or(ToolContext{}).work_dir, "");

  ToolContext tc;
  tc.run_id = "run-1";
  tc.work_dir = "/ws/run";
  tc.metadata.model.max_tokens = 9;
  const Context ctx = context_with_tool_context(bare, tc);
  auto got = tool_context_from(ctx);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->run_id, "run-1");
  EXPECT_EQ(got->work_dir, "/ws/run");
  EXPECT_EQ(got->metadata.model.max_tokens, 9);
  EXPECT_FALSE(tool_context_from(bare).has_value());  // the parent is untouched
}

}  // namespace
}  // namespace malvoss::tools
