// Scene, output format and attachment-role rules of new and added messages, and the titles and
// stored messages built from them.
#include <gtest/gtest.h>

#include "platform/base/clock.hpp"
#include "service/conversation/messages.hpp"

namespace malvoss::service::conversation {
namespace {

types::MessageAttachment role(std::string r) {
  types::MessageAttachment a;
  a.attachment_role = std::move(r);
  return a;
}

// Builds one attachment per listed role, in order, then appends `compares` more with the role
// "compare": roles({"main"}, 11) gives 12 attachments, 11 of them to compare.
std::vector<types::MessageAttachment> roles(std::initializer_list<std::string> main_then_compare, int compares = 0) {
  std::vector<types::MessageAttachment> out;
  for (const auto& r : main_then_compare) out.push_back(role(r));
  for (int i = 0; i < compares; ++i) out.push_back(role("compare"));
  return out;
}

TEST(Scenes, Table) {
  struct Case {
    std::string name, scene, format;
    std::vector<types::MessageAttachment> attachments;
    std::string want;  // "scene|format" or the error text
  };
  // Besides the plain refusals, the rows fix the order of the checks and both sides of the upper
  // limit: two mains with no compare report the main count, ten compares pass and eleven fail.
  const std::vector<Case> cases = {
      {"empty", "", "", {}, "|"},
      {"normal in any case", "  NoRmAl ", "", {}, "|"},
      {"bid comparison upper case", " BID_COMPARISON ", " PDF ", roles({"Main", "compare", "COMPARE "}),
       "bid_comparison|pdf"},
      {"chat refused", "chat", "", {}, R"(invalid new message: unsupported scene "chat")"},
      {"quoted as given", " Chat\n", "", {}, R"(invalid new message: unsupported scene " Chat\n")"},
      {"format doc", "bid_comparison", "doc", roles({"main", "compare"}),
       "invalid new message: bid_comparison requires output_format docx, pdf, pptx, or md"},
      {"no format", "bid_comparison", "", roles({"main", "compare"}),
       "invalid new message: bid_comparison requires output_format docx, pdf, pptx, or md"},
      {"two mains before bad compares", "bid_comparison", "md", roles({"main", "main"}),
       "invalid new message: bid_comparison requires exactly 1 main attachment, got 2"},
      {"eleven compares", "bid_comparison", "docx", roles({"main"}, 11),
       "invalid new message: bid_comparison requires 1-10 compare attachments, got 11"},
      {"no compare", "bid_comparison", "pptx", roles({"main", "other"}),
       "invalid new message: bid_comparison requires 1-10 compare attachments, got 0"},
      {"ten compares", "bid_comparison", "md", roles({"main"}, 10), "bid_comparison|md"},
      {"ordinary keeps any format", "", " XLSX ", roles({" Whatever "}), "|xlsx"},
  };
  // Each case is copied because validation rewrites the attachment roles in place, and the table
  // is const.
  for (auto c : cases) {
    auto r = validate_message_scene(c.scene, c.format, c.attachments);
    // Success and failure are folded into one string, so a single comparison covers both. An
    // ordinary scene with no format gives just "|".
    const std::string got = r ? r->scene + "|" + r->output_format : r.error().message();
    EXPECT_EQ(got, c.want) << c.name;
    if (!r) {
      EXPECT_TRUE(r.error().is(ErrInvalidNewMessage)) << c.name;
    }
  }
  // Roles are normalised for an ordinary scene too, although no rule there looks at them.
  std::vector<types::MessageAttachment> mixed = roles({" Whatever "});
  ASSERT_TRUE(validate_message_scene("", "", mixed));
  EXPECT_EQ(mixed[0].attachment_role, "whatever");
}

// Checks what the request wrappers add to the table above: on success the caller's own request
// holds the normalised values, not just the returned scene.
TEST(Scenes, RequestsGetTheNormalisedValues) {
  AddMessageRequest add{.role = "user", .content = "x", .scene = " Bid_Comparison", .output_format = "PDF "};
  add.attachments = roles({"MAIN", "compare"});
  auto s = validate_add_message_scene(&add);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, "bid_comparison");
  EXPECT_EQ(add.scene, "bid_comparison");
  EXPECT_EQ(add.output_format, "pdf");
  EXPECT_EQ(add.attachments[0].attachment_role, "main");

  NewMessageRequest first{.scene = "normal", .output_format = " MD"};
  ASSERT_TRUE(validate_new_message_scene(&first));
  EXPECT_EQ(first.scene, "");
  EXPECT_EQ(first.output_format, "md");

  // A null request has to come back as an ordinary error, without being dereferenced.
  auto none = validate_new_message_scene(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "invalid new message: request is required");
}

TEST(Builders, TitlesAndStoredMessage) {
  // Each of these characters takes three bytes in UTF-8, so the input is 180 bytes and the
  // expected title 150. The cut is therefore at 50 characters; a limit of 50 bytes would fail
  // here.
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "汉";
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "汉";
  struct Case {
    std::string text, want;
  };
  // A chip with a blank body is replaced by its data-code, while a chip with text gives that text
  // with its entities decoded. Blank input gives an empty title.
  const std::vector<Case> titles = {
      {R"(<skill-chip data-code="pdf"> </skill-chip>)", "pdf"},
      {R"(  Use <skill-chip data-code="pdf">PDF &amp; more</skill-chip> now  )", "Use PDF & more now"},
      {sixty, fifty},
      {"   ", ""},
  };
  for (const auto& c : titles) EXPECT_EQ(fallback_work_title(c.text), c.want) << c.text;

  // A fixed clock lets the timestamp be compared to the exact millisecond.
  platform::ManualClock clock(platform::TimePoint(std::chrono::milliseconds(1'700'000'000'123)));
  // The scene is padded and no validator runs first, so the expected value shows that
  // build_message trims it itself. The given scene replaces "old" in the metadata, while the empty
  // output format leaves "keep" alone.
  AddMessageRequest req{.role = "assistant", .content = "c", .scene = " bid_comparison ", .output_format = ""};
  req.metadata = types::ObjectMetadata{};
  req.metadata->type = "t";
  req.metadata->scene = "old";
  req.metadata->output_format = "keep";
  // The total of 99 is wrong on purpose: the stored message must hold 10 + 5 = 15, with the 3
  // cached tokens not added.
  req.usage = types::MessageUsage{.total_tokens = 99, .input_tokens = 10, .output_tokens = 5, .cache_input_tokens = 3};
  const auto m = build_message(req, 4, clock);
  EXPECT_EQ(m.message_type, "text");
  EXPECT_EQ(m.status, "pending");
  EXPECT_EQ(m.sequence, 4);
  EXPECT_EQ(m.timestamp, 1'700'000'000'123);
  EXPECT_EQ(m.metadata.type, "t");
  EXPECT_EQ(m.metadata.scene, "bid_comparison");
  EXPECT_EQ(m.metadata.output_format, "keep");
  EXPECT_EQ(m.usage.total_tokens, 15);
  EXPECT_EQ(m.usage.cache_input_tokens, 3);
  // Without usage in the request the stored counts are zero.
  EXPECT_TRUE(build_message(AddMessageRequest{.role = "user", .content = "c"}, 1, clock).usage.is_zero());
}

}  // namespace
}  // namespace malvoss::service::conversation
