/*
 * Turns the scene, output format and attachment roles of a message request into trimmed lower-case
 * values and checks the rules of the bid comparison scene. Both public request checks go through
 * one template, which runs validate_message_scene and writes scene and format back only on
 * success. Attachment roles are the exception: they are rewritten in place before the bid
 * comparison rules run, so a refused request can come back with changed roles.
 */
#include <array>
#include <algorithm>

#include <fmt/format.h>

#include "platform/text/text.hpp"
#include "service/conversation/messages.hpp"

namespace malvoss::service::conversation {

namespace {

using platform::fail;

constexpr std::array<std::string_view, 4> kBidComparisonFormats = {"md", "docx", "pptx", "pdf"};
// The limit is spelled out again as "1-10" in the error text below, so the two have to change
// together.
constexpr int kMaxCompareAttachments = 10;

std::string lower_trimmed(std::string_view s) { return std::string(platform::trim_space(platform::to_lower(s))); }

// Keeps ErrInvalidNewMessage as a cause, so a caller can match the error with is() whatever the
// detail says.
platform::Error invalid(std::string detail) {
  return platform::Error::with_causes(fmt::format("{}: {}", ErrInvalidNewMessage.message(), detail),
                                      {ErrInvalidNewMessage});
}

void normalize_attachment_roles(std::vector<types::MessageAttachment>& attachments) {
  for (auto& a : attachments) a.attachment_role = lower_trimmed(a.attachment_role);
}

platform::Status validate_bid_comparison_output_format(std::string_view format) {
  if (std::find(kBidComparisonFormats.begin(), kBidComparisonFormats.end(), format) == kBidComparisonFormats.end()) {
    return fail(invalid("bid_comparison requires output_format docx, pdf, pptx, or md"));
  }
  return {};
}

platform::Status validate_bid_comparison_attachments(const std::vector<types::MessageAttachment>& attachments) {
  int main = 0;
  int compare = 0;
  for (const auto& a : attachments) {
    // Roles are compared exactly, so they must be normalised first. Any other role is left out of
    // both counts and does not fail the check.
    if (a.attachment_role == "main") ++main;
    else if (a.attachment_role == "compare") ++compare;
  }
  if (main != 1) return fail(invalid(fmt::format("bid_comparison requires exactly 1 main attachment, got {}", main)));
  if (compare < 1 || compare > kMaxCompareAttachments) {
    return fail(invalid(fmt::format("bid_comparison requires 1-10 compare attachments, got {}", compare)));
  }
  return {};
}

template <class Request>
platform::Result<std::string> validate_request_scene(Request* req) {
  if (req == nullptr) return fail(invalid("request is required"));
  auto n = validate_message_scene(req->scene, req->output_format, req->attachments);
  if (!n) return fail(n.error());
  req->scene = n->scene;
  req->output_format = n->output_format;
  return std::move(n->scene);
}

}  // namespace

platform::Result<std::string> normalize_message_scene(std::string_view scene) {
  std::string s = lower_trimmed(scene);
  // Empty and "normal" both become the empty string, so later code has one value to test for an
  // ordinary scene.
  if (s.empty() || s == "normal") return std::string();
  if (s == kSceneBidComparison) return s;
  // Quotes the scene as it was given, not the lowered copy, so blanks and line breaks show up in
  // the error.
  return fail(invalid("unsupported scene " + platform::go_quote(scene)));
}

platform::Result<NormalizedScene> validate_message_scene(std::string_view scene, std::string_view output_format,
                                                         std::vector<types::MessageAttachment>& attachments) {
  auto s = normalize_message_scene(scene);
  if (!s) return fail(s.error());
  NormalizedScene out{std::move(*s), lower_trimmed(output_format)};
  normalize_attachment_roles(attachments);
  // Other scenes skip both checks and keep any format: " XLSX " comes out as "xlsx".
  if (out.scene == kSceneBidComparison) {
    if (auto st = validate_bid_comparison_output_format(out.output_format); !st) return fail(st.error());
    if (auto st = validate_bid_comparison_attachments(attachments); !st) return fail(st.error());
  }
  return out;
}

platform::Result<std::string> validate_new_message_scene(NewMessageRequest* req) { return validate_request_scene(req); }
platform::Result<std::string> validate_add_message_scene(AddMessageRequest* req) { return validate_request_scene(req); }

}  // namespace malvoss::service::conversation
