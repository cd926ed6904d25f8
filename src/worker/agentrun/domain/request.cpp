/*
 * Works on a run request without changing it: answers whether a plugin is switched off, copies the
 * request, and turns its messages and attachments into text for the agent. The text builders skip
 * what is blank and return an empty string when there is nothing to tell.
 */
#include "worker/agentrun/domain/request.hpp"

#include <fmt/format.h>

#include "platform/text/text.hpp"

namespace malvoss::worker::agentrun::domain {

namespace {

using platform::trim_space;

// The attachment's place under the folder attachment ingest stores it in.
constexpr std::string_view kUploadsDir = "uploads";

}  // namespace

bool RunRequest::is_plugin_disabled(std::string_view kind, std::string_view code) const {
  const std::string_view want_code = trim_space(code);
  // Without this test a blank code would match a policy entry whose own code is blank.
  if (want_code.empty()) return false;
  const std::string want_kind = platform::to_lower(trim_space(kind));
  for (const auto& p : policy.disabled_plugins) {
    if (platform::to_lower(trim_space(p.kind)) == want_kind && platform::equal_fold(trim_space(p.code), want_code)) {
      return true;
    }
  }
  return false;
}

std::shared_ptr<RunRequest> clone_request(const RunRequest* request) {
  if (request == nullptr) return nullptr;
  // Every list is a value here, so a copy already owns all of them; the attachments' bytes stay
  // shared through their pointer.
  return std::make_shared<RunRequest>(*request);
}

std::string build_user_input(const RunRequest* request) {
  if (request == nullptr) return {};
  std::string out;
  std::size_t i = 0;
  for (const auto& m : request->input.messages) {
    ++i;  // counts skipped messages too
    if (trim_space(m.content).empty()) continue;
    // Falls back from name to role to "user", so a nameless message of role "assistant" is spoken
    // by "assistant".
    std::string_view speaker = trim_space(m.sender_name);
    if (speaker.empty()) speaker = m.role;
    if (speaker.empty()) speaker = "user";
    // The index counts from 1 and includes skipped messages: after one blank message, a second
    // without an id becomes message_index=2.
    const std::string ref = trim_space(m.id).empty() ? fmt::format("message_index={}", i)
                                                     : fmt::format("message_id={}", m.id);
    if (!out.empty()) out += '\n';
    // Exactly "assistant" selects the teammate form; other roles, the empty one included, are
    // shown as the user's.
    if (m.role == "assistant") {
      out += fmt::format("【AI 队友回复】\n[{}] AI 队友「{}」发送：「{}」", ref, speaker, m.content);
    } else {
      out += fmt::format("【用户问题】\n[{}] 用户「{}」发送：「{}」", ref, speaker, m.content);
    }
  }
  return out;
}

// Splits the attachments in two. Only an image whose bytes are present is announced as visible;
// one not fetched joins the files to be read from disk. The lists hold pointers into
// `attachments`, which stays unchanged meanwhile.
std::string build_attachment_text(const std::vector<Attachment>& attachments) {
  if (attachments.empty()) return {};
  std::vector<const Attachment*> visual;
  std::vector<const Attachment*> files;
  for (const auto& a : attachments) {
    (is_visual_mime(a.mime_type) && a.has_data() ? visual : files).push_back(&a);
  }
  std::string out = "\n[Attachments]\n";
  if (!visual.empty()) {
    out +=
        "The user attached the following files. Their visual content is already provided in this message, you can "
        "see them directly (do NOT call the read tool on them):\n";
    for (const Attachment* a : visual) {
      out += "- " + a->name;
      if (auto label = attachment_role_label(a->attachment_role); !label.empty()) out += " [" + label + "]";
      if (!a->mime_type.empty()) out += " (" + a->mime_type + ")";
      out += '\n';
    }
  }
  if (!files.empty()) {
    out += "The following files were attached by the user in this message, read them on disk to understand their "
           "content:\n";
    for (const Attachment* a : files) {
      out += "- " + a->name;
      if (auto label = attachment_role_label(a->attachment_role); !label.empty()) out += " [" + label + "]";
      out += '\n';
      // The location is built from the name alone, so an attachment without a name gets no such
      // line.
      if (!a->name.empty()) out += fmt::format("  Location: {}/{}\n", kUploadsDir, a->name);
      if (!a->url.empty()) out += fmt::format("  URL: {}\n", a->url);
      if (!a->mime_type.empty()) out += fmt::format("  Type: {}\n", a->mime_type);
      if (!a->attachment_role.empty()) out += fmt::format("  Attachment role: {}\n", a->attachment_role);
    }
  }
  return out;
}

bool is_visual_mime(std::string_view mime) {
  // " Image/PNG " passes, while "image" without the slash does not.
  return platform::to_lower(trim_space(mime)).starts_with("image/");
}

std::string attachment_role_label(std::string_view role) { return platform::to_lower(trim_space(role)); }

}  // namespace malvoss::worker::agentrun::domain
