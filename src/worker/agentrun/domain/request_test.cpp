/*
 * Checks the run request's domain code: the prompt text built from messages and attachments, the
 * visual-type and disabled-plugin tests, deep cloning, and the JSON form of requests and results.
 * The text builders and the JSON encoder are held to exact strings, so a change in wording, key
 * order or spacing fails here. Two small builders supply messages and fetched attachments; the
 * tests share no state and can run in any order.
 */
#include "worker/agentrun/domain/request.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace malvoss::worker::agentrun::domain {
namespace {

// The bytes sit behind a shared pointer to a const string, which lets the clone test compare
// addresses and the JSON test search the output for the content.
Attachment fetched(std::string name, std::string bytes) {
  Attachment a;
  a.name = std::move(name);
  a.data = std::make_shared<const std::string>(std::move(bytes));
  return a;
}

InputMessage msg(std::string id, std::string role, std::string content, std::string sender = "") {
  InputMessage m;
  m.id = std::move(id);
  m.role = std::move(role);
  m.content = std::move(content);
  m.sender_name = std::move(sender);
  return m;
}

// Positions start at 1 and count skipped messages, so the third message is shown as
// message_index=3 although the blank first one is dropped. An id of one space falls back to the
// position, while " m1" is printed with its leading space. The assistant role is matched by exact
// case, and a blank sender gives way to the role, then to "user".
TEST(BuildUserInput, Rows) {
  struct Row {
    const char* name;
    std::vector<InputMessage> messages;
    std::string want;
  } rows[] = {
      {"blank skipped, positions count it",
       {msg("", "user", "  \t"), msg("m2", "assistant", "done", "Ann"), msg("", "user", "next?")},
       "【AI 队友回复】\n[message_id=m2] AI 队友「Ann」发送：「done」\n【用户问题】\n[message_index=3] 用户「user」发送：「next?」"},
      {"capital Assistant is a user", {msg("", "Assistant", " hi ")},
       "【用户问题】\n[message_index=1] 用户「Assistant」发送：「 hi 」"},
      {"no sender, no role", {msg(" ", "", "x", "  ")}, "【用户问题】\n[message_index=1] 用户「user」发送：「x」"},
      {"sender trimmed, id as given", {msg(" m1", "user", "x", " Bo ")},
       "【用户问题】\n[message_id= m1] 用户「Bo」发送：「x」"},
      {"nothing", {}, ""},
  };
  for (const auto& r : rows) {
    RunRequest req;
    req.input.messages = r.messages;
    EXPECT_EQ(build_user_input(&req), r.want) << r.name;
  }
  EXPECT_EQ(build_user_input(nullptr), "");
}

// An attachment goes to the first group when its type is visual and its bytes are present. The jpg
// has a visual type but no data, so it is listed with the pdf as a file to read from disk. The
// bracketed role is trimmed and lower-cased ("Input" gives [input]), whereas the "Attachment role"
// line prints it as given.
TEST(BuildAttachmentText, VisualThenFiles) {
  Attachment png;
  png.name = "shot.png";
  png.mime_type = "image/png";
  png.attachment_role = " Reference ";
  // The hex escape ends at "P", which is no hex digit, so the string is the byte 0x89 followed by
  // "PNG".
  png.data = std::make_shared<const std::string>("\x89PNG");
  Attachment pdf;
  pdf.name = "a.pdf";
  pdf.mime_type = "application/pdf";
  pdf.url = "https://files.example/a.pdf";
  Attachment unfetched;
  unfetched.name = "b.jpg";
  unfetched.mime_type = "image/jpeg";
  unfetched.attachment_role = "Input";

  EXPECT_EQ(build_attachment_text({png, pdf, unfetched}),
            "\n[Attachments]\n"
            "The user attached the following files. Their visual content is already provided in this message, you can "
            "see them directly (do NOT call the read tool on them):\n"
            "- shot.png [reference] (image/png)\n"
            "The following files were attached by the user in this message, read them on disk to understand their "
            "content:\n"
            "- a.pdf\n"
            "  Location: uploads/a.pdf\n"
            "  URL: https://files.example/a.pdf\n"
            "  Type: application/pdf\n"
            "- b.jpg [input]\n"
            "  Location: uploads/b.jpg\n"
            "  Type: image/jpeg\n"
            "  Attachment role: Input\n");
  EXPECT_EQ(build_attachment_text({}), "");
}

TEST(IsVisualMime, Rows) {
  EXPECT_TRUE(is_visual_mime(" IMAGE/PNG "));
  // The bare prefix is enough; no subtype is required.
  EXPECT_TRUE(is_visual_mime("image/"));
  EXPECT_FALSE(is_visual_mime(""));
  EXPECT_FALSE(is_visual_mime("application/pdf"));
}

TEST(IsPluginDisabled, Rows) {
  RunRequest req;
  req.policy.disabled_plugins = {{"mcp", "github"}, {"", "bare"}};
  // The arguments are trimmed and compared without regard to case, so " MCP " and " GitHub " find
  // the entry mcp/github.
  EXPECT_TRUE(req.is_plugin_disabled(" MCP ", " GitHub "));
  EXPECT_FALSE(req.is_plugin_disabled("skill", "github"));
  EXPECT_TRUE(req.is_plugin_disabled("", "BARE")) << "an empty kind matches an empty kind";
  // A name that is blank after trimming matches neither entry, not even together with the empty
  // kind of the second one.
  EXPECT_FALSE(req.is_plugin_disabled("mcp", "  "));
  EXPECT_FALSE(req.is_plugin_disabled("", " "));
}

TEST(CloneRequest, SharesNoListButTheFetchedBytes) {
  RunRequest src;
  src.assistant.skills = {"s1"};
  src.input.messages = {msg("m1", "user", "hi")};
  src.input.attachments.push_back(fetched("a.png", "px"));
  src.policy.disabled_plugins = {{"mcp", "x"}};
  src.plugins = {{"plugin_1", "c", "skill", 2, json::RawJson{R"({"a":1})"}}};
  src.project.members.resize(1);
  src.project.members[0].name = "Ann";

  auto clone = clone_request(&src);
  // A fatal check, because the lines below dereference the clone.
  ASSERT_TRUE(clone);
  clone->input.messages[0].content = "edited";
  clone->input.messages.push_back(msg("m2", "user", "more"));
  clone->assistant.skills.push_back("s2");
  clone->policy.disabled_plugins.clear();
  // Editing an element in place catches a clone that copied the list but still shares what its
  // elements hold.
  clone->plugins[0].definition.text = "{}";

  EXPECT_EQ(src.input.messages.size(), 1u);
  EXPECT_EQ(src.input.messages[0].content, "hi");
  EXPECT_EQ(src.assistant.skills.size(), 1u);
  EXPECT_EQ(src.policy.disabled_plugins.size(), 1u);
  EXPECT_EQ(src.plugins[0].definition.text, R"({"a":1})");
  EXPECT_EQ(clone->project.members[0].name, "Ann");
  // Comparing addresses rather than content proves that the bytes were not copied. They are const,
  // so sharing them cannot let one request change the other.
  EXPECT_EQ(clone->input.attachments[0].data.get(), src.input.attachments[0].data.get()) << "bytes are shared";
  EXPECT_EQ(clone_request(nullptr), nullptr);
}

TEST(RunRequestJson, KeyOrderOmissionsAndNoSecrets) {
  RunRequest empty;
  // Empty sections stay as {} instead of vanishing, and the fields printed with "" or 0 are those
  // written even when unset.
  EXPECT_EQ(*json::encode(empty),
            R"({"run_id":"","assistant":{},"actor":{"user_id":""},"conversation":{},"workspace":{},"project":{},)"
            R"("input":{"type":""},"runtime":{},"model":{},"capability":{},"policy":{},)"
            R"("business_keys":{"project_pk_id":0,"session_pk_id":0,"message_pk_id":0,"uin_pk":0}})");

  RunRequest req;
  req.run_id = "run_1";
  req.model.model = "m";
  req.model.api_key = "sk-secret-123";
  req.model.top_p = 0.5;
  req.input.attachments.push_back(fetched("a.png", "BYTES"));
  auto text = json::encode(req);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("sk-secret"), std::string::npos) << *text;
  EXPECT_EQ(text->find("BYTES"), std::string::npos) << *text;
  // The whole model object is matched, so an additional key in it would fail the test; 0.5 is
  // exact in binary and prints without rounding digits.
  EXPECT_NE(text->find(R"("model":{"model":"m","top_p":0.5})"), std::string::npos) << *text;

  auto back = json::decode<RunRequest>(R"({"run_id":"r","model":{"api_key":"k","model":"m"}})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->model.api_key, "") << "the key is never read either";
  EXPECT_EQ(back->model.model, "m");
}

// Once usage is present, its two cache counts are written even at 0. Times that were not set
// appear as the first instant of year 1 instead of being left out.
TEST(RunResultJson, Shape) {
  RunResult r;
  r.run_id = "run_1";
  r.status = std::string(kRunStatusFailed);
  r.usage = Usage{.total_tokens = 3, .input_tokens = 1, .output_tokens = 2};
  EXPECT_EQ(*json::encode(r),
            R"({"run_id":"run_1","status":"failed","usage":{"total_tokens":3,"input_tokens":1,"output_tokens":2,)"
            R"("cache_input_tokens":0,"cache_output_tokens":0},"started_at":"0001-01-01T00:00:00Z",)"
            R"("completed_at":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace malvoss::worker::agentrun::domain
