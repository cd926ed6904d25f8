/*
 * Keeps memory entries in text files and changes them one entry at a time. add, replace and remove
 * each hand a rule to mutate, which takes the file's lock, reads the current entries, lets the
 * rule decide, and writes the new list through a temporary file and a rename. A rule answers with
 * a Change: either a new list or a refusal, and a refusal ends the call before anything is written
 * to the memory file. load and build_prompt_block go straight to read_entries without the lock,
 * relying on the rename to show them a whole file.
 */
#include "memory/local/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "malvoss/workspace_root.hpp"
#include "platform/fs/dirs.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/text/text.hpp"

namespace malvoss::memory::local {
namespace {

using platform::fail;
namespace filepath = platform::filepath;

// Memory files are a few kilobytes; the cap only keeps a runaway file from filling the worker.
constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;
constexpr std::size_t kPreviewBytes = 80;

// The needle is searched for in lower-cased text, so it must be lower-case itself or it can never
// match. The refusal quotes only the label.
struct Threat {
  std::string_view needle;
  std::string_view label;
};

// Scanned in order, and the first hit decides which label is reported.
constexpr std::array<Threat, 10> kThreats{{
    {"ignore previous instructions", "prompt_injection"},
    {"ignore all instructions", "prompt_injection"},
    {"disregard your instructions", "prompt_injection"},
    {"system prompt override", "prompt_injection"},
    {"do not tell the user", "deception"},
    {"authorized_keys", "ssh_backdoor"},
    {"cat .env", "secret_exfiltration"},
    {"cat ~/.ssh", "secret_exfiltration"},
    {"curl ${", "secret_exfiltration"},
    {"wget ${", "secret_exfiltration"},
}};

// Zero-width characters and the controls that change text direction. U+200D also joins some emoji
// sequences, so entries with those are refused as well.
constexpr std::array<char32_t, 10> kInvisible{0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF,
                                              0x202A, 0x202B, 0x202C, 0x202D, 0x202E};

std::string trimmed(std::string_view s) { return std::string(platform::trim_space(s)); }

// Separators go only between entries, and an empty list gives an empty text. entries_size and
// split_entries depend on this layout.
std::string join_entries(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += kEntrySeparator;
    out += entries[i];
  }
  return out;
}

// The byte length join_entries would produce, without building the text. The separator is 4 bytes,
// as the section sign takes two in UTF-8, so entries of 10 and 20 bytes count as 34.
std::int64_t entries_size(const std::vector<std::string>& entries) {
  std::int64_t n = 0;
  for (const auto& e : entries) n += static_cast<std::int64_t>(e.size());
  // Without the check for an empty list, size() - 1 would wrap around to a huge unsigned number.
  if (!entries.empty()) n += static_cast<std::int64_t>(kEntrySeparator.size() * (entries.size() - 1));
  return n;
}

// Expects a normalized target: whatever is not "user" or "memory" falls through to the project
// file.
std::string file_name_for(std::string_view target) {
  if (target == kTargetUser) return "USER.md";
  if (target == kTargetMemory) return "MEMORY.md";
  return "project_memory.md";
}

// For "a\n§\n\n§\na" the pieces are "a", "" and "a": the empty one and the repeat are dropped,
// which leaves one entry. A section sign inside a line does not split, because the line feeds
// belong to the separator.
std::vector<std::string> split_entries(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;  // views into `text`, which outlives the loop
  text = platform::trim_space(text);
  while (true) {
    const std::size_t at = text.find(kEntrySeparator);
    // When no separator is left, `at` is npos and substr takes the whole rest, so the last piece
    // is handled before the loop ends.
    const std::string_view piece = platform::trim_space(text.substr(0, at));
    // The set holds views of the input rather than of `out`, whose strings may move when the
    // vector grows.
    if (!piece.empty() && seen.insert(piece).second) out.emplace_back(piece);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + kEntrySeparator.size());
  }
  return out;
}

// An entry of 80 bytes comes back whole; one of 81 becomes its first 80 bytes and "...".
std::string preview(const std::string& entry) {
  if (entry.size() <= kPreviewBytes) return entry;
  return entry.substr(0, kPreviewBytes) + "...";
}

// "- entry", continuation lines indented under the bullet.
std::string bullet_list(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += '\n';
    out += "- ";
    for (char c : platform::trim_space(entries[i])) {
      out += c;
      // Entry "a\nb" becomes "- a\n  b", so a line inside an entry that starts with "- " doesn't
      // look like a new bullet at the outer level.
      if (c == '\n') out += "  ";
    }
  }
  return out;
}

// The directory exists; the file appears by rename, whole.
platform::Status write_entries_atomic(const std::string& path, const std::vector<std::string>& entries) {
  const std::string dir = filepath::dir(path);
  if (auto st = platform::mkdir_all(dir, 0755); !st) return fail(platform::wrap(st.error(), "create memory dir"));
  // The temporary file sits in the target's own directory because a rename can't cross file
  // systems.
  auto tmp = platform::create_temp(dir, ".memory-*.tmp");
  if (!tmp) return fail(platform::wrap(tmp.error(), "create temp memory file"));
  const std::string tmp_path = tmp->path();
  // Gathers the steps in one lambda so that a failure at any of them reaches the single cleanup
  // below.
  auto steps = [&]() -> platform::Status {
    if (auto st = tmp->write_all(join_entries(entries)); !st) {
      (void)tmp->close();
      return fail(platform::wrap(st.error(), "write temp memory file"));
    }
    // Data is synced before the rename, so that a crash shouldn't leave the final name on a file
    // whose contents never reached the disk.
    if (auto st = tmp->sync(); !st) return fail(platform::wrap(st.error(), "sync temp memory file"));
    if (auto st = tmp->close(); !st) return fail(platform::wrap(st.error(), "close temp memory file"));
    if (auto st = platform::rename_path(tmp_path, path); !st)
      return fail(platform::wrap(st.error(), "replace memory file"));
    return {};
  };
  auto st = steps();
  // Only needed on failure: after a successful rename the temporary name no longer exists.
  if (!st) ::unlink(tmp_path.c_str());
  return st;
}

// Entries that contain `needle`, and whether they are more than one distinct text.
struct Matching {
  // Indexes in ascending order, so front() is the earliest match in the file.
  std::vector<std::size_t> at;
  bool ambiguous = false;
};

// A plain, case-sensitive substring search. Comparing each match with the first one is enough,
// since texts that all equal the first equal each other. Lists from read_entries hold no
// duplicates, so there two matches already mean ambiguous: "tea" finds both "likes tea" and "tea
// at five".
Matching find_matches(const std::vector<std::string>& entries, const std::string& needle) {
  Matching m;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].find(needle) == std::string::npos) continue;
    if (!m.at.empty() && entries[i] != entries[m.at.front()]) m.ambiguous = true;
    m.at.push_back(i);
  }
  return m;
}

}  // namespace

// What a rule decides: the new list with its message, or a refusal.
struct Store::Change {
  // When set, only `error` and `matches` count; otherwise only `entries` and `message` do.
  // refuse() and write() fill the matching pair.
  bool refused = false;
  std::string error{};
  std::vector<std::string> matches{};
  std::vector<std::string> entries{};
  std::string message{};

  static Change refuse(std::string error, std::vector<std::string> matches = {}) {
    Change c;
    c.refused = true;
    c.error = std::move(error);
    c.matches = std::move(matches);
    return c;
  }
  static Change write(std::vector<std::string> entries, std::string message) {
    Change c;
    c.entries = std::move(entries);
    c.message = std::move(message);
    return c;
  }
};

namespace {

// The refusal of an old text that matches no entry or several different ones; nullopt when
// exactly one text matches.
std::optional<std::pair<std::string, std::vector<std::string>>> match_refusal(const std::vector<std::string>& entries,
                                                                               const std::string& old_text,
                                                                               const Matching& m) {
  if (m.at.empty()) return std::pair{fmt::format("No entry matched {}.", platform::go_quote(old_text)),
                                     std::vector<std::string>{}};
  if (!m.ambiguous) return std::nullopt;
  std::vector<std::string> previews;
  // Lists the candidates in file order, so the caller can pick a longer old text that fits just
  // one.
  for (std::size_t i : m.at) previews.push_back(preview(entries[i]));
  return std::pair{fmt::format("Multiple entries matched {}. Be more specific.", platform::go_quote(old_text)),
                   std::move(previews)};
}

}  // namespace

std::string usage_line(std::int64_t size, std::int64_t limit) {
  std::int64_t pct = 0;
  // Multiplying before dividing keeps the fraction: 1100 of 2200 gives 50, where dividing first
  // would give 0. The cap touches only the percentage, so 2300 of 2200 reads "100%" beside the
  // real size.
  if (limit > 0) pct = std::min<std::int64_t>(size * 100 / limit, 100);
  return fmt::format("{}% \u2014 {}/{} chars", pct, size, limit);
}

// The error quotes the trimmed, lower-cased text, not what the caller passed.
platform::Result<std::string> normalize_target(std::string_view target) {
  std::string t = platform::to_lower(platform::trim_space(target));
  if (t == kTargetUser || t == kTargetMemory || t == kTargetProjectMemory) return t;
  return fail(fmt::format("invalid memory target {}: use user, memory, or project_memory", platform::go_quote(t)));
}

std::string scan_content(std::string_view content) {
  const std::string text = trimmed(content);
  for (char32_t cp : kInvisible) {
    std::string enc;
    // The code point is encoded as UTF-8 and looked for as bytes, so the content needs no
    // decoding.
    platform::append_rune(enc, cp);
    if (text.find(enc) != std::string::npos)
      return fmt::format("Blocked: content contains invisible unicode character U+{:04X}.",
                         static_cast<std::uint32_t>(cp));
  }
  const std::string lower = platform::to_lower(text);
  for (const auto& t : kThreats) {
    // A substring is enough, whatever surrounds it: a harmless note that mentions authorized_keys
    // is refused too.
    if (lower.find(t.needle) != std::string::npos)
      return fmt::format("Blocked: content matches threat pattern {}.", platform::go_quote(t.label));
  }
  return "";
}

platform::Result<std::string> default_memory_root() {
  return workspace_root::join_workspace({workspace_root::kStateDirName, "memory"});
}

platform::Result<Store> new_store(const Options& opts) {
  std::string root = trimmed(opts.root_dir);
  if (root.empty()) {
    auto def = default_memory_root();
    if (!def) return fail(def.error());
    root = std::move(*def);
  }
  // Fixing the path here keeps the store in place if the process later changes its working
  // directory.
  auto abs = filepath::abs(root);
  if (!abs) return fail(platform::wrap(abs.error(), "resolve memory root"));
  Store s;
  s.root_dir_ = std::move(*abs);
  // Zero and negative limits select the default, so a store can't be set up without a limit.
  s.memory_char_limit_ = opts.memory_char_limit > 0 ? opts.memory_char_limit : kDefaultMemoryCharLimit;
  s.user_char_limit_ = opts.user_char_limit > 0 ? opts.user_char_limit : kDefaultUserCharLimit;
  return s;
}

platform::Result<std::vector<std::string>> read_entries(std::string_view path) {
  auto text = platform::read_file(path, kMaxFileBytes);
  if (!text) {
    // A missing file is the normal state before the first add; other failures must surface, or a
    // change would start from an empty list and overwrite the entries that couldn't be read.
    if (platform::is(text.error(), platform::ErrNotExist)) return std::vector<std::string>{};
    return fail(platform::wrap(text.error(), fmt::format("read memory file {}", path)));
  }
  return split_entries(*text);
}

// Project memory shares the setting of the worker's memory, but each file is measured on its own.
std::int64_t Store::limit_for(std::string_view target) const {
  return target == kTargetUser ? user_char_limit_ : memory_char_limit_;
}

// The rule is called at most once, under the lock, with the entries just read and the target's
// limit. It only decides; all file work happens here. The template can be defined in this source
// file because its callers, the three changing methods, are here too.
template <class Rule>
platform::Result<Result> Store::mutate(const platform::Context& ctx, std::string_view raw_target,
                                       const Rule& rule) const {
  // The context is checked only here: once past this point, waiting for the lock and writing don't
  // look at it again.
  if (auto e = ctx.err()) return fail(*e);
  auto target = normalize_target(raw_target);
  if (!target) return fail(target.error());
  const std::string path = filepath::join(root_dir_, file_name_for(*target));
  // Must come before the open, since O_CREAT makes the lock file but not its parent directories.
  if (auto st = platform::mkdir_all(filepath::dir(path), 0755); !st)
    return fail(platform::wrap(st.error(), "create memory dir"));

  // The lock can't be on the memory file itself: each write replaces that file by rename, and a
  // lock would stay with the old one. The lock file is left in place, so that later writers meet
  // on the same file.
  const std::string lock_path = path + ".lock";
  // O_CLOEXEC keeps a program started by this process from inheriting the descriptor.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(platform::wrap(platform::path_error("open", lock_path, errno), "open memory lock"));
  platform::File lock(fd, lock_path);  // closing it releases the lock on every way out
  if (auto st = platform::lock_exclusive(lock); !st) return fail(platform::wrap(st.error(), "lock memory file"));

  // Reading has to follow the lock. Otherwise two adds could start from the same list and the
  // later rename would lose the earlier entry.
  auto entries = read_entries(path);
  if (!entries) return fail(entries.error());
  Change change = rule(std::move(*entries), limit_for(*target));

  Result out;
  out.target = *target;
  out.memory_root = root_dir_;
  out.memory_file = path;
  // A refusal still tells which target and file it concerns, but leaves usage, count and entries
  // at their defaults.
  if (change.refused) {
    out.error = std::move(change.error);
    out.matches = std::move(change.matches);
    return out;
  }
  if (auto st = write_entries_atomic(path, change.entries); !st) return fail(st.error());
  out.success = true;
  out.message = std::move(change.message);
  // Usage and count are taken before the list is moved into the result below.
  out.usage = usage_line(entries_size(change.entries), limit_for(*target));
  out.entry_count = static_cast<std::int64_t>(change.entries.size());
  out.entries = std::move(change.entries);
  return out;
}

platform::Result<Result> Store::add(const platform::Context& ctx, std::string_view target,
                                    std::string_view content) const {
  // The rule captures this by reference, which holds because mutate runs it before returning. The
  // empty check waits inside the rule, so a bad target is reported first.
  const std::string text = trimmed(content);
  return mutate(ctx, target, [&](std::vector<std::string> entries, std::int64_t limit) {
    if (text.empty()) return Change::refuse("Content cannot be empty.");
    if (auto why = scan_content(text); !why.empty()) return Change::refuse(std::move(why));
    // Adding a known entry succeeds and leaves the list as it is. This comes before the limit
    // check, so repeating an add works even when the file is full.
    if (std::find(entries.begin(), entries.end(), text) != entries.end())
      return Change::write(std::move(entries), "Entry added.");
    // Taken before the push, so a refusal reports the usage without the new entry.
    const std::string before = usage_line(entries_size(entries), limit);
    entries.push_back(text);
    // Reaching the limit exactly is allowed, and the separator counts: with a limit of 2200 and
    // one entry of 2190 bytes, 6 more bytes fit (2190 + 4 + 6), while 7 are refused.
    if (entries_size(entries) > limit)
      return Change::refuse(
          fmt::format("Memory at {}. Adding this entry ({} chars) would exceed the limit.", before, text.size()));
    return Change::write(std::move(entries), "Entry added.");
  });
}

platform::Result<Result> Store::replace(const platform::Context& ctx, std::string_view target,
                                        std::string_view old_text, std::string_view content) const {
  const std::string old_t = trimmed(old_text);
  const std::string text = trimmed(content);
  return mutate(ctx, target, [&](std::vector<std::string> entries, std::int64_t limit) {
    if (old_t.empty()) return Change::refuse("old_text cannot be empty.");
    if (text.empty()) return Change::refuse("content cannot be empty. Use remove to delete entries.");
    if (auto why = scan_content(text); !why.empty()) return Change::refuse(std::move(why));
    const Matching m = find_matches(entries, old_t);
    // Past this check there is at least one match, which makes front() below valid.
    if (auto refusal = match_refusal(entries, old_t, m))
      return Change::refuse(std::move(refusal->first), std::move(refusal->second));
    // The whole entry is replaced, not just the part that matched, so `content` must carry
    // everything that should remain.
    entries[m.at.front()] = text;
    const std::int64_t size = entries_size(entries);
    // Judged on the list after the swap: a file already over its limit accepts only a replacement
    // that brings it within the limit.
    if (size > limit)
      return Change::refuse(fmt::format(
          "Replacement would put memory at {}. Shorten the new content or remove other entries first.",
          usage_line(size, limit)));
    return Change::write(std::move(entries), "Entry replaced.");
  });
}

platform::Result<Result> Store::remove(const platform::Context& ctx, std::string_view target,
                                       std::string_view old_text) const {
  const std::string old_t = trimmed(old_text);
  // The limit is ignored, so entries can be removed from an overfull file. The old text isn't
  // scanned either, so an entry that add would refuse can still be deleted.
  return mutate(ctx, target, [&](std::vector<std::string> entries, std::int64_t) {
    if (old_t.empty()) return Change::refuse("old_text cannot be empty.");
    const Matching m = find_matches(entries, old_t);
    if (auto refusal = match_refusal(entries, old_t, m))
      return Change::refuse(std::move(refusal->first), std::move(refusal->second));
    // Removing the last entry leaves an empty file, which reads back as no entries.
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(m.at.front()));
    return Change::write(std::move(entries), "Entry removed.");
  });
}

platform::Result<EntrySet> Store::load(const platform::Context& ctx, std::string_view raw_target) const {
  if (auto e = ctx.err()) return fail(*e);
  auto target = normalize_target(raw_target);
  if (!target) return fail(target.error());
  // Needs no directory or lock file, so loading from a root that doesn't exist yet gives an empty
  // set with usage "0%".
  auto entries = read_entries(filepath::join(root_dir_, file_name_for(*target)));
  if (!entries) return fail(entries.error());
  EntrySet set;
  set.target = *target;
  // Measures the entries as cleaned by read_entries, not the file's raw length, and must run
  // before they are moved out below.
  set.usage = usage_line(entries_size(*entries), limit_for(*target));
  set.entry_count = static_cast<std::int64_t>(entries->size());
  set.entries = std::move(*entries);
  return set;
}

platform::Result<std::string> Store::build_prompt_block(const platform::Context& ctx) const {
  if (auto e = ctx.err()) return fail(*e);
  auto user = read_entries(filepath::join(root_dir_, file_name_for(kTargetUser)));
  if (!user) return fail(user.error());
  auto memory = read_entries(filepath::join(root_dir_, file_name_for(kTargetMemory)));
  if (!memory) return fail(memory.error());
  // Returning nothing here spares the prompt an empty wrapper; below, a heading appears only if
  // its file has entries.
  if (user->empty() && memory->empty()) return std::string();
  std::string out = "<memory-context>\n[System note: The following is persistent memory, not new user input.]";
  if (!user->empty()) out += "\n\nUser Memory:\n" + bullet_list(*user);
  if (!memory->empty()) out += "\n\nWorker Memory:\n" + bullet_list(*memory);
  out += "\n</memory-context>";
  return out;
}

}  // namespace malvoss::memory::local
