// The teammate evolution context: the few prompt blocks and memories that fit a message, rendered
// into one tagged block appended to the teammate's system prompt, and the trace of what went in.
#include <string>

#include "core/logs/logs.hpp"
#include "infra/db/digital_assistant_dao.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/text.hpp"
#include "prompts/prompts.hpp"
#include "service/conversation/run_command_parts.hpp"

namespace malvoss::service::conversation {

namespace db = infra::db;
using platform::trim_space;

namespace {

// Appended on top of the byte limit, so it adds 14 bytes to a cut text.
constexpr std::string_view kTruncatedMark = "...(truncated)";

// Rows with id 0 are left out, so the list can be shorter than the rows: ids 3 and 0 give just
// "3". Such a row is still rendered in the prompt; it is missing from the id lists alone.
template <class Rows>
std::vector<std::string> ids_of(const Rows& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows)
    if (r.id != 0) out.push_back(std::to_string(r.id));
  return out;
}

}  // namespace

// The limit counts bytes of content, without the mark. With a limit of 1,200, a text of 1,300
// ASCII bytes comes back as 1,200 bytes plus the mark, 1,214 in all, while a text of exactly 1,200
// bytes is returned whole.
std::string truncate_evolution_content(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  // A cut inside a multi-byte character would leave invalid UTF-8 in the prompt.
  std::string out(platform::valid_utf8_prefix(s, limit));
  out += kTruncatedMark;
  return out;
}

// Works on the rows alone, in the order given, and touches no database. With no rows at all it
// returns an empty context instead of a bare pair of tags; with one kind of row, the heading of
// the other kind is left out.
AssistantEvolutionContext render_evolution_context(std::span<const types::DigitalAssistantPromptBlock> blocks,
                                                   std::span<const types::DigitalAssistantMemory> memories) {
  AssistantEvolutionContext out;
  if (blocks.empty() && memories.empty()) return out;
  std::string text = "<teammate_evolution_context>\n";
  text += prompts::get(prompts::kAssistantEvolutionInstruction);
  text += '\n';
  if (!blocks.empty()) {
    text += '\n';
    text += prompts::get(prompts::kAssistantEvolutionBlocksHeading);
    text += '\n';
    for (const auto& b : blocks) {
      text += "- [";
      text += b.block_type;
      text += "] ";
      // Trimming decides whether there is a title, but the stored title is what gets written, so "
      // Core " keeps its spaces and a title of blanks leaves no stray colon.
      if (!trim_space(b.title).empty()) {
        text += b.title;
        text += ": ";
      }
      // Trimmed before it is measured, so that surrounding blanks don't use up the byte limit.
      text += truncate_evolution_content(trim_space(b.content), kEvolutionBlockBytes);
      text += '\n';
    }
  }
  if (!memories.empty()) {
    text += '\n';
    text += prompts::get(prompts::kAssistantEvolutionMemoriesHeading);
    text += '\n';
    for (const auto& m : memories) {
      text += "- [";
      text += m.memory_type;
      if (!m.source_type.empty()) {
        text += '/';
        text += m.source_type;
      }
      text += "] ";
      text += truncate_evolution_content(trim_space(m.content), kEvolutionMemoryBytes);
      text += '\n';
    }
  }
  text += "</teammate_evolution_context>";
  out.prompt_extension = std::string(trim_space(text));
  out.prompt_block_ids = ids_of(blocks);
  out.memory_ids = ids_of(memories);
  return out;
}

// Id 0 means no teammate and gives an empty context without a query. If either lookup fails, the
// whole call fails, so a caller can't mistake a half-filled context for a complete one.
Result<AssistantEvolutionContext> build_assistant_evolution_context(const MessagePoster& p, const Context& ctx,
                                                                    std::uint64_t assistant_id,
                                                                    std::string_view query) {
  if (assistant_id == 0) return AssistantEvolutionContext{};
  auto blocks = db::list_digital_assistant_prompt_blocks(ctx, p.db, db::unscoped, assistant_id, query,
                                                         kEvolutionBlockLimit);
  if (!blocks) return platform::fail(blocks.error());
  auto memories = db::list_relevant_digital_assistant_memories(ctx, p.db, db::unscoped, assistant_id, query,
                                                               kEvolutionMemoryLimit);
  if (!memories) return platform::fail(memories.error());
  return render_evolution_context(*blocks, *memories);
}

// Returns nothing: a failed write ends up as a warning in the log, and the caller goes on with its
// prompt.
void write_assistant_prompt_trace(const MessagePoster& p, const Context& ctx, const types::Session* session,
                                  const types::SessionMessage* message, std::uint64_t assistant_id,
                                  std::string_view final_prompt, const AssistantEvolutionContext& evo) {
  if (!p.db.is_open() || !session || !message) return;
  // Decided by the id lists, not by the text: a context rendered from rows that all have id 0
  // leaves no trace.
  if (evo.prompt_block_ids.empty() && evo.memory_ids.empty()) return;
  types::AssistantPromptTrace trace;
  trace.session_id = session->id;
  trace.message_id = message->id;
  trace.assistant_id = assistant_id;
  trace.core_prompt_version = kCorePromptVersion;
  trace.injected_block_ids.assign(evo.prompt_block_ids.begin(), evo.prompt_block_ids.end());
  trace.injected_memory_ids.assign(evo.memory_ids.begin(), evo.memory_ids.end());
  // Hashes the full prompt passed in, not just the extension, so a change in the teammate's own
  // prompt changes the hash too.
  trace.prompt_hash = platform::crypto::sha256_hex(final_prompt);
  if (auto st = db::create_assistant_prompt_trace(ctx, p.db, trace); !st)
    core::logs::warn_contextf(ctx, "assistant prompt trace write failed: session={} message={} assistant={} error={}",
                              session->id, message->id, assistant_id, st.error().message());
}

}  // namespace malvoss::service::conversation
