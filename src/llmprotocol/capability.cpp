/*
 * Keeps one capability table per protocol and fits a decoded request to a target's table.
 * normalize_request() first refuses tools the target cannot call, then has split tool messages
 * repaired, refuses empty images and finally removes parts the target cannot take, with a warning
 * for each. That order matters, because the later steps work on the repaired messages. Messages
 * are copied only once something has to change.
 */
#include "llmprotocol/capability.hpp"

#include <fmt/format.h>

#include <optional>

#include "llmprotocol/utils.hpp"

namespace malvoss::llmprotocol {

namespace {

struct Tables {
  CapabilitySet chat, responses, anthropic, gemini;
};

Tables& tables() {
  static Tables t;
  return t;
}

// Only audio and file input differ between the protocols; every other capability is on for all of
// them.
CapabilitySet make_set(bool audio, bool file) {
  CapabilitySet s;
  s.caps = {{std::string(kCapText), true},  {std::string(kCapToolCall), true},
            {std::string(kCapReasoning), true}, {std::string(kCapImage), true},
            {std::string(kCapAudio), audio}, {std::string(kCapFile), file},
            {std::string(kCapParallelToolCalls), true}};
  return s;
}

// Ties a part type to the capability it needs and to the warning given when it is dropped.
struct Removal {
  std::string_view part_type;
  std::string_view cap;
  std::string_view message;
};

constexpr Removal kRemovals[] = {
    {kPartFile, kCapFile, "file content removed: target protocol does not support file inputs"},
    {kPartAudio, kCapAudio, "audio content removed: target protocol does not support audio inputs"},
    {kPartImage, kCapImage, "image content removed: target protocol does not support image inputs"},
    {kPartReasoning, kCapReasoning, "reasoning content removed: target protocol does not support reasoning inputs"},
};

}  // namespace

namespace detail {
// Until this has run the tables are empty, so has() answers false for everything. init() calls it
// before it registers the adapters.
void init_capabilities() {
  auto& t = tables();
  t.chat = make_set(false, false);
  t.responses = make_set(false, false);
  t.anthropic = make_set(false, true);
  t.gemini = make_set(true, true);
}
}  // namespace detail

bool CapabilitySet::has(std::string_view cap) const {
  auto it = caps.find(cap);
  return it != caps.end() && it->second;
}

const CapabilitySet& capabilities_for_protocol(std::string_view protocol) {
  auto& t = tables();
  if (protocol == kGemini) return t.gemini;
  if (protocol == kOpenAIResponses) return t.responses;
  if (protocol == kAnthropicMessages) return t.anthropic;
  return t.chat;
}

ToolMessageRepair normalize_tool_messages(const IRRequest& req) {
  ToolMessageRepair out;
  std::optional<std::vector<IRMessage>> copy;
  // Only tool messages with several parts are looked at. For example, [result, text "x", image]
  // becomes [result with "x" appended to its content, image].
  for (std::size_t i = 0; i < req.messages.size(); ++i) {
    const IRMessage& msg = req.messages[i];
    if (msg.role != kRoleTool || msg.parts.size() <= 1) continue;

    const IRContentPart* result = nullptr;
    std::vector<std::string> orphans;
    // Every part that is neither the first tool result nor an orphan text stays, after the
    // merged result: dropping a second result or an image would lose what the client sent.
    std::vector<const IRContentPart*> kept;
    for (const auto& p : msg.parts) {
      if (p.type == kPartToolResult && !result) {
        result = &p;
      } else if (p.type == kPartText) {
        orphans.push_back(p.text);
      } else {
        // A second tool result lands here as well, since result is already set.
        kept.push_back(&p);
      }
    }
    if (!result || orphans.empty()) {
      out.warnings.push_back({fmt::format("messages[{}]", i),
                              fmt::format("tool message has {} parts but no ToolResult — cannot normalize",
                                          msg.parts.size())});
      continue;
    }
    out.warnings.push_back({fmt::format("messages[{}]", i),
                            fmt::format("merged {} orphan text parts into ToolResult.Content", orphans.size())});
    // This is the same record the part in req points to, so the texts appended below show up for
    // everyone holding it. Only the part lists are rebuilt in a copy.
    std::shared_ptr<IRToolResultPart> rec = result->tool_result;
    if (!rec) {
      rec = std::make_shared<IRToolResultPart>();
      rec->status = "completed";
    }
    for (auto& t : orphans) {
      IRContentPart tp;
      tp.type = kPartText;
      tp.text = std::move(t);
      rec->content.push_back(std::move(tp));
    }
    // Copied at the first repair and shared by later ones. The loop keeps reading req, so msg and
    // the pointers in kept stay valid while the copy is edited.
    if (!copy) copy = req.messages;
    IRContentPart merged;
    merged.type = kPartToolResult;
    merged.tool_result = rec;
    std::vector<IRContentPart> parts;
    parts.reserve(1 + kept.size());
    parts.push_back(std::move(merged));
    for (const auto* p : kept) parts.push_back(*p);
    (*copy)[i].parts = std::move(parts);
    out.changed = true;
  }
  // Filled even when nothing was repaired; changed tells the two cases apart.
  out.messages = copy ? std::move(*copy) : req.messages;
  return out;
}

Result<Normalized> normalize_request(IRRequest& req, const CapabilitySet& target) {
  if (!req.tools.empty() && !target.has(kCapToolCall)) {
    return platform::fail(
        fmt::format("target protocol does not support tool calls ({} tools defined)", req.tools.size()));
  }
  Normalized out;
  bool changed = false;
  bool repaired = false;
  // A cheap scan first, because normalize_tool_messages() copies the message list even when it
  // repairs nothing.
  for (const auto& m : req.messages) {
    if (m.role == kRoleTool && m.parts.size() > 1) {
      repaired = true;
      break;
    }
  }
  if (repaired) {
    auto fix = normalize_tool_messages(req);
    out.warnings = std::move(fix.warnings);
    if (fix.changed) {
      req.messages = std::move(fix.messages);
      changed = true;
    }
  }

  // An image with nothing to show is refused here: every upstream refuses it too, and a clear
  // answer beats the provider's.
  for (std::size_t i = 0; i < req.messages.size(); ++i) {
    for (const auto& p : req.messages[i].parts) {
      // Applies only if the target takes images; otherwise the part is left for the removal step
      // below, which drops it with a warning.
      if (p.type == kPartImage && target.has(kCapImage) && image_url_of(p).empty()) {
        return platform::fail(fmt::format("messages[{}]: image has neither data nor a url", i));
      }
    }
  }

  // Copies are made on two levels, both on first need: kept for one message's parts and messages
  // for the whole list.
  std::optional<std::vector<IRMessage>> messages;
  for (std::size_t i = 0; i < req.messages.size(); ++i) {
    const auto& parts = req.messages[i].parts;
    std::optional<std::vector<IRContentPart>> kept;
    for (std::size_t j = 0; j < parts.size(); ++j) {
      const Removal* rm = nullptr;
      for (const auto& r : kRemovals) {
        if (parts[j].type == r.part_type && !target.has(r.cap)) rm = &r;
      }
      if (!rm) {
        if (kept) kept->push_back(parts[j]);
        continue;
      }
      // The first removal copies the parts before it, and later survivors are appended. With
      // [text, audio, text] and no audio support, kept starts as the first text at j = 1 and gains
      // the second at j = 2.
      if (!kept) kept.emplace(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(j));
      // The path names the part's type, not its index.
      out.warnings.push_back({fmt::format("messages[{}].parts[{}]", i, rm->part_type), std::string(rm->message)});
    }
    // A message that loses all its parts stays in the list with none, so message positions do not
    // shift.
    if (kept) {
      if (!messages) messages = req.messages;
      (*messages)[i].parts = std::move(*kept);
    }
  }
  // Warnings can be present even when no new request is returned.
  if (!changed && !messages) return out;
  out.request = req;
  // This list was copied from req after the repair, so it carries both the repairs and the
  // removals.
  if (messages) out.request->messages = std::move(*messages);
  return out;
}

}  // namespace malvoss::llmprotocol
