// The long-term memory store: an agent's memory as small text files of entries ("USER.md",
// "MEMORY.md", "project_memory.md") under one root. Changes add, replace or remove one entry
// under a byte limit per file, refuse content that looks like prompt injection or
// exfiltration, and run under an exclusive lock on a ".lock" file beside the target, so that
// writers in any thread, store value or process take turns. Nothing is cached: every operation
// reads the file again, and files are replaced by rename, so lock-free readers never see half
// a file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::memory::local {

namespace json = platform::json;

inline constexpr std::string_view kTargetUser = "user";
inline constexpr std::string_view kTargetMemory = "memory";
inline constexpr std::string_view kTargetProjectMemory = "project_memory";

inline constexpr std::int64_t kDefaultMemoryCharLimit = 2200;
inline constexpr std::int64_t kDefaultUserCharLimit = 1375;

// Entries in a file are joined with line feed, section sign, line feed.
inline constexpr std::string_view kEntrySeparator = "\n\xC2\xA7\n";

struct Options {
  std::string root_dir{};                // blank: default_memory_root()
  std::int64_t memory_char_limit = 0;    // 0 or less: 2200 bytes
  std::int64_t user_char_limit = 0;      // 0 or less: 1375 bytes
};

// One file's state.
struct EntrySet {
  std::string target{};
  std::vector<std::string> entries{};
  std::string usage{};
  std::int64_t entry_count = 0;

  static constexpr auto json_record() {
    using T = EntrySet;
    return json::record("EntrySet", json::field("target", &T::target), json::field("entries", &T::entries),
                        json::field("usage", &T::usage), json::field("entry_count", &T::entry_count));
  }
};

// The outcome of a change: a success, or a refusal (success false, `error` saying why) that
// left the file untouched.
struct Result {
  bool success = false;
  std::string message{};
  std::string target{};
  std::vector<std::string> entries{};
  std::string usage{};
  std::int64_t entry_count = 0;
  std::string error{};
  std::vector<std::string> matches{};
  std::string memory_root{};
  std::string memory_file{};

  static constexpr auto json_record() {
    using T = Result;
    return json::record("Result", json::field("success", &T::success),
                        json::field("message", &T::message, json::omitempty),
                        json::field("target", &T::target, json::omitempty),
                        json::field("entries", &T::entries, json::omitempty),
                        json::field("usage", &T::usage, json::omitempty),
                        json::field("entry_count", &T::entry_count, json::omitempty),
                        json::field("error", &T::error, json::omitempty),
                        json::field("matches", &T::matches, json::omitempty),
                        json::field("memory_root", &T::memory_root, json::omitempty),
                        json::field("memory_file", &T::memory_file, json::omitempty));
  }
};

class Store {
 public:
  // The absolute root directory.
  const std::string& root_dir() const noexcept { return root_dir_; }
  std::int64_t memory_char_limit() const noexcept { return memory_char_limit_; }
  std::int64_t user_char_limit() const noexcept { return user_char_limit_; }

  // A refusal is a Result with success false; an error means nothing ran (the context ended,
  // a bad target, a file-system failure).
  platform::Result<Result> add(const platform::Context& ctx, std::string_view target, std::string_view content) const;
  platform::Result<Result> replace(const platform::Context& ctx, std::string_view target, std::string_view old_text,
                                   std::string_view content) const;
  platform::Result<Result> remove(const platform::Context& ctx, std::string_view target,
                                  std::string_view old_text) const;

  // Lock-free reads.
  platform::Result<EntrySet> load(const platform::Context& ctx, std::string_view target) const;
  // The user and worker memories as a "<memory-context>" block for the system prompt; "" when
  // both are empty. Project memory is never part of it.
  platform::Result<std::string> build_prompt_block(const platform::Context& ctx) const;

 private:
  friend platform::Result<Store> new_store(const Options& opts);
  struct Change;
  template <class Rule>
  platform::Result<Result> mutate(const platform::Context& ctx, std::string_view target, const Rule& rule) const;
  std::int64_t limit_for(std::string_view target) const;

  std::string root_dir_;
  std::int64_t memory_char_limit_ = kDefaultMemoryCharLimit;
  std::int64_t user_char_limit_ = kDefaultUserCharLimit;
};

// Creates nothing on disk. Errors: default_memory_root()'s, "resolve memory root: <cause>".
platform::Result<Store> new_store(const Options& opts);

// <workspace root>/.tovrin/memory.
platform::Result<std::string> default_memory_root();

// The entries of one memory file: the text trimmed, split at every separator, pieces trimmed,
// empty pieces and later duplicates dropped. A missing file has none; another failure is
// "read memory file <path>: <cause>".
platform::Result<std::vector<std::string>> read_entries(std::string_view path);

// "<pct>% — <size>/<limit> chars": size × 100 ÷ limit rounded down, at most 100, 0 for a
// limit of 0 or less.
std::string usage_line(std::int64_t size, std::int64_t limit);

// "user", "memory" or "project_memory" from the target trimmed and lower-cased. Failure:
// "invalid memory target %q: use user, memory, or project_memory".
platform::Result<std::string> normalize_target(std::string_view target);

// The refusal text for content that carries an invisible code point or a threat pattern; ""
// when the content passes.
std::string scan_content(std::string_view content);

}  // namespace malvoss::memory::local
