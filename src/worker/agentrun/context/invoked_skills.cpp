/*
 * Turns the skill chips in user messages into loaded skill text, editing the request in place.
 * Each message's codes are parsed, rid of repeats, and sorted into switched off, loaded earlier
 * and fresh. Fresh ones are fetched from the catalog and written into the message together with
 * the user's own words. The set of loaded names lives for one call and links the messages, so they
 * must be handled in order.
 */
#include "worker/agentrun/context/invoked_skills.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>
#include <utility>

#include "core/logs/logs.hpp"
#include "platform/text/text.hpp"
#include "skill/chip.hpp"

namespace malvoss::worker::agentrun::context {

namespace logs = core::logs;
using platform::Result;
using platform::Status;
using skill::catalog::Catalog;
using skill::catalog::Entry;

namespace {

// Go's %v of a list of texts.
std::string list_v(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, " ")); }

}  // namespace

// A null request and a blank directory both lead to the default catalog.
Result<Catalog> catalog_for_request(const domain::RunRequest* request) {
  if (request) {
    const std::string_view dir = platform::trim_space(request->workspace.skill_dir);
    if (!dir.empty()) return skill::catalog::new_catalog(dir);
  }
  return skill::catalog::new_catalog_from_default();
}

// The set holds lower-cased keys and the output takes the original spelling: "Pdf", "docx", "PDF"
// gives "Pdf", "docx".
std::vector<std::string> dedupe_ordered_lower(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& v : values) {
    if (seen.insert(platform::to_lower(v)).second) out.push_back(v);
  }
  return out;
}

// `names` fills the headline and `entries` the blocks, so callers pass them in matching order.
// `files` is keyed by manifest name.
std::string build_skill_invoke_prompt(const std::vector<std::string>& names, const std::vector<Entry>& entries,
                                      const std::map<std::string, std::vector<std::string>>& files,
                                      const std::string& user_text) {
  std::string out = fmt::format(
      "[IMPORTANT: The user has invoked {} skill(s): {}. Treat every skill below as active guidance for this turn.]",
      names.size(), fmt::join(names, ", "));
  out += "\n\nUser instruction:\n\n";
  out += user_text;
  for (const auto& e : entries) {
    out += fmt::format("\n\n[Loaded as part of the \"{}\" skill bundle.]\n\n", e.manifest.name);
    out += e.body;
    out += fmt::format("\n\n[Skill directory: {}]\n", e.absolute_dir.empty() ? e.dir : e.absolute_dir);
    out += "\n[This skill has supporting files:]\n";
    auto it = files.find(e.manifest.name);
    // A skill whose listing failed has no key here, and prints the same "None" as one with no
    // files.
    if (it == files.end() || it->second.empty()) {
      out += "None\n";
    } else {
      for (const auto& f : it->second) {
        out += f;
        out += '\n';
      }
    }
  }
  return out;
}

// A null request or an empty message list counts as success.
Status apply_invoked_skills(const platform::Context& ctx, domain::RunRequest* request) {
  if (!request || request->input.messages.empty()) return {};
  std::set<std::string, std::less<>> loaded;
  bool any_codes = false;
  auto& messages = request->input.messages;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto& msg = messages[i];
    if (msg.role != "user") continue;
    std::vector<std::string> codes = skill::parse_tokens_only(msg.content);
    // Messages without codes still pass through plain_text, so user messages all go through the
    // same conversion.
    if (codes.empty()) {
      msg.content = skill::plain_text(msg.content);
      continue;
    }
    any_codes = true;
    // Taken before the content is overwritten. Chips show up in it as their codes, which is how a
    // skill that isn't loaded stays visible.
    const std::string user_text = skill::plain_text(msg.content);
    logs::info_contextf(ctx, "Skill invoke codes: msg_index={} codes={} content_len={}", i, list_v(codes),
                        msg.content.size());

    std::vector<std::string> deduped = dedupe_ordered_lower(codes);
    if (deduped.size() < codes.size()) {
      logs::debug_contextf(ctx, "Skill invoke intra-message dedup: msg_index={} before={} after={}", i, codes.size(),
                           deduped.size());
    }
    std::vector<std::string> fresh;
    std::vector<std::string> skipped;
    for (const auto& code : deduped) {
      // Tested before the loaded set, so a switched-off code is neither fetched nor reported as a
      // repeat.
      if (request->is_plugin_disabled("skill", code)) {
        // The set holds manifest names, so a code counts as loaded when it equals such a name
        // ignoring case.
        logs::info_contextf(ctx, "disabled Skill invocation kept as plain text: msg_index={} skill={}", i,
                            platform::go_quote(code));
      } else if (loaded.contains(platform::to_lower(code))) {
        skipped.push_back(code);
      } else {
        fresh.push_back(code);
      }
    }
    if (!skipped.empty()) {
      logs::debug_contextf(ctx, "Skill invoke cross-message dedup: msg_index={} skipped={}", i, list_v(skipped));
    }
    // With nothing left to load the catalog isn't opened, so a bad skill directory fails only runs
    // that need a skill from it.
    if (fresh.empty()) {
      msg.content = user_text;
      continue;
    }

    auto catalog = catalog_for_request(request);
    if (!catalog) return platform::fail(platform::wrap(catalog.error(), "resolve run skill catalog"));

    std::vector<std::string> names;
    std::vector<Entry> entries;
    std::map<std::string, std::vector<std::string>> files;
    for (const auto& code : fresh) {
      auto entry = catalog->get(code);
      if (!entry) {
        logs::warn_contextf(ctx, "Skill invoke load failed: msg_index={} skill={} error={}", i,
                            platform::go_quote(code), entry.error());
        // Returns before this message's content is assigned, so it keeps its chips.
        return platform::fail(entry.error());
      }
      logs::info_contextf(ctx, "Skill invoke loaded: msg_index={} skill={} body_len={} dir={}", i,
                          platform::go_quote(entry->manifest.name), entry->body.size(), entry->absolute_dir);
      loaded.insert(platform::to_lower(entry->manifest.name));
      names.push_back(entry->manifest.name);
      // The entry is moved from here, so its name has to be copied and logged first.
      entries.push_back(std::move(*entry));
    }
    // Runs after every entry has been found, so a missing skill fails the call before any files
    // are listed.
    for (const auto& e : entries) {
      auto listed = catalog->list_files(e.manifest.name, 0);
      if (!listed) {
        logs::warn_contextf(ctx, "Skill invoke list files failed: skill={} error={}",
                            platform::go_quote(e.manifest.name), listed.error());
        // A failed listing is not worth failing the run: the skill's body is already loaded.
        continue;
      }
      if (!listed->empty()) {
        logs::debug_contextf(ctx, "Skill invoke supporting files: skill={} count={} files={}",
                             platform::go_quote(e.manifest.name), listed->size(), list_v(*listed));
      }
      files[e.manifest.name] = std::move(*listed);
    }
    msg.content = build_skill_invoke_prompt(names, entries, files, user_text);
    logs::info_contextf(ctx, "Skill invoke message rewritten: msg_index={} loaded={} new_prompt_len={}", i,
                        list_v(names), msg.content.size());
  }
  // Counts distinct skills over all messages, and is also logged as 0 when each code was switched
  // off.
  if (any_codes) logs::info_contextf(ctx, "Applied invoked skills: loaded={}", loaded.size());
  return {};
}

}  // namespace malvoss::worker::agentrun::context
