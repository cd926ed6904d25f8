// Regular expressions with RE2 semantics (linear time, no backreferences): the one way this code
// base matches patterns. Syntax is RE2's Perl-like dialect in UTF-8 (\d \w \s \b, (?i) (?s) (?m),
// named groups (?P<name>...)); '.' does not match '\n' unless (?s); ^ and $ anchor the whole text
// unless (?m). Matching is leftmost-first, as Perl and Go do.
//
// A Regex is immutable and cheap to copy; one compiled pattern may be used from many threads.
// Fixed patterns are compiled once, at namespace scope or in a function-local static:
//   static const Regex kVersion = Regex::must_compile(R"((\d+)\.(\d+)\.(\d+))");
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace re2 {
class RE2;
}

namespace malvoss::platform {

class Regex {
 public:
  // Compiles `pattern`; a failure carries RE2's description:
  // "error parsing regexp: missing ): (a".
  static Result<Regex> compile(std::string_view pattern);

  // For fixed patterns written in code: a pattern that does not compile is a programming error
  // and throws std::invalid_argument.
  static Regex must_compile(std::string_view pattern);

  const std::string& pattern() const;

  // Number of capturing groups.
  int num_groups() const;

  // Whether the pattern matches anywhere in `text`.
  bool match(std::string_view text) const;

  // Whether the pattern matches the whole of `text`.
  bool full_match(std::string_view text) const;

  // The leftmost match, or nullopt.
  std::optional<std::string> find(std::string_view text) const;

  // The leftmost match followed by its groups (a group that took no part is ""), or nullopt.
  std::optional<std::vector<std::string>> find_submatch(std::string_view text) const;

  // Successive non-overlapping matches, at most `n` when n >= 0. An empty match right after the
  // previous match is skipped.
  std::vector<std::string> find_all(std::string_view text, int n = -1) const;

  // `text` with every match replaced by `repl`, in which "$1" / "${1}" insert a group by number,
  // "$name" / "${name}" by name and "$$" a '$'. A reference takes the longest run of letters,
  // digits and '_' after '$' ("$1x" names the group "1x"); a missing group inserts nothing.
  std::string replace_all(std::string_view text, std::string_view repl) const;

  // `text` with every match replaced by what `fn` returns for it (no '$' expansion).
  std::string replace_all_func(std::string_view text,
                               const std::function<std::string(std::string_view)>& fn) const;

  // The compiled RE2, for the rare call that needs more.
  const re2::RE2& re2() const { return *re_; }

 private:
  explicit Regex(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}

  std::shared_ptr<const re2::RE2> re_;
};

// Several patterns tried in one pass over the text (RE2::Set): which of them match anywhere.
// Same syntax and options as Regex. For tables of rules where the first matching row decides,
// the lowest index that matches gives the same answer as trying the rows in order, without a
// pass per row. Immutable; one set may be used from many threads.
class RegexSet {
 public:
  // Fails with the first pattern's error: "error parsing regexp: …".
  static Result<RegexSet> compile(std::span<const std::string_view> patterns);
  // For fixed tables written in code; throws std::invalid_argument.
  static RegexSet must_compile(std::span<const std::string_view> patterns);

  std::size_t size() const;

  // The indices, ascending, of the patterns that match anywhere in `text`.
  std::vector<std::size_t> matches(std::string_view text) const;
  // The lowest such index, or nullopt.
  std::optional<std::size_t> first_match(std::string_view text) const;

 private:
  struct Impl;
  explicit RegexSet(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace malvoss::platform
