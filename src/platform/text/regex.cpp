#include "platform/text/regex.hpp"

#include <re2/re2.h>
#include <re2/set.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace malvoss::platform {
namespace {

// One match as byte offsets into the text: [begin, end) for the whole match and each group;
// -1 for a group that took no part.
using Offsets = std::vector<std::ptrdiff_t>;

// RE2 marks a group that did not participate with a null data pointer, so the text must never
// be a null view even when empty.
std::string_view non_null(std::string_view text) {
  return text.data() != nullptr ? text : std::string_view("", 0);
}

// The leftmost match starting the search at `pos` (context before `pos` still counts for ^ and
// \b), with `groups` capturing groups.
std::optional<Offsets> match_at(const re2::RE2& re, std::string_view text, std::size_t pos,
                                int groups) {
  std::vector<re2::StringPiece> sp(static_cast<std::size_t>(groups) + 1);
  if (!re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, sp.data(),
                static_cast<int>(sp.size())))
    return std::nullopt;
  Offsets off;
  off.reserve(sp.size() * 2);
  for (const auto& g : sp) {
    if (g.data() == nullptr) {
      off.push_back(-1);
      off.push_back(-1);
    } else {
      off.push_back(g.data() - text.data());
      off.push_back(g.data() - text.data() + static_cast<std::ptrdiff_t>(g.size()));
    }
  }
  return off;
}

// Byte length of the UTF-8 sequence at text[pos] (1 for an invalid byte, 0 at the end).
std::size_t rune_width(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t i = static_cast<std::int32_t>(pos);
  UChar32 c;
  U8_NEXT(s, i, static_cast<std::int32_t>(text.size()), c);
  return c < 0 ? 1 : static_cast<std::size_t>(i) - pos;
}

// Calls `deliver` for successive non-overlapping matches, at most n (all when n < 0).
template <class Deliver>
void all_matches(const re2::RE2& re, std::string_view text, int n, int groups, Deliver deliver) {
  std::ptrdiff_t prev_end = -1;
  int count = 0;
  for (std::size_t pos = 0; (n < 0 || count < n) && pos <= text.size();) {
    auto m = match_at(re, text, pos, groups);
    if (!m) break;
    bool accept = true;
    if (static_cast<std::size_t>((*m)[1]) == pos) {
      // Empty match: not right after the previous one; step one character on.
      if ((*m)[0] == prev_end) accept = false;
      std::size_t w = rune_width(text, pos);
      pos += w > 0 ? w : 1;
    } else {
      pos = static_cast<std::size_t>((*m)[1]);
    }
    prev_end = (*m)[1];
    if (accept) {
      deliver(*m);
      ++count;
    }
  }
}

// Replaces every match, skipping an empty match right after a previous match so that patterns
// matching both empty and non-empty text do not replace twice.
template <class Repl>
std::string replace_matches(const re2::RE2& re, std::string_view text, int groups, Repl repl) {
  std::string out;
  std::size_t last_end = 0;
  std::size_t search = 0;
  while (search <= text.size()) {
    auto m = match_at(re, text, search, groups);
    if (!m) break;
    const auto begin = static_cast<std::size_t>((*m)[0]);
    const auto end = static_cast<std::size_t>((*m)[1]);
    out.append(text.substr(last_end, begin - last_end));
    if (end > last_end || begin == 0) repl(out, *m);
    last_end = end;
    const std::size_t w = rune_width(text, search);
    if (search + w > end) {
      search += w;
    } else if (search + 1 > end) {
      ++search;  // only at the end of the text, where the width is 0
    } else {
      search = end;
    }
  }
  out.append(text.substr(last_end));
  return out;
}

std::string group_text(std::string_view text, const Offsets& m, std::size_t g) {
  if (2 * g + 1 >= m.size() || m[2 * g] < 0) return {};
  return std::string(text.substr(static_cast<std::size_t>(m[2 * g]),
                                 static_cast<std::size_t>(m[2 * g + 1] - m[2 * g])));
}

// A "name" or "{name}" reference after '$': the name, the bytes consumed, or nullopt when
// malformed (the '$' is then literal).
std::optional<std::pair<std::string_view, std::size_t>> extract_ref(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t start = 0;
  const bool brace = s[0] == '{';
  if (brace) start = 1;
  std::size_t i = start;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  while (i < s.size()) {
    std::int32_t next = static_cast<std::int32_t>(i);
    UChar32 c;
    U8_NEXT(p, next, static_cast<std::int32_t>(s.size()), c);
    if (c < 0 || !(u_isalpha(c) || u_isdigit(c) || c == '_')) break;
    i = static_cast<std::size_t>(next);
  }
  if (i == start) return std::nullopt;
  std::string_view name = s.substr(start, i - start);
  if (brace) {
    if (i >= s.size() || s[i] != '}') return std::nullopt;
    ++i;
  }
  return std::pair{name, i};
}

// A group number by Go's rules: decimal digits only, no leading zero, below 1e8; else -1.
long group_number(std::string_view name) {
  long num = 0;
  for (char c : name) {
    if (c < '0' || c > '9' || num >= 100'000'000) return -1;
    num = num * 10 + (c - '0');
  }
  if (name.size() > 1 && name[0] == '0') return -1;
  return num;
}

void expand(std::string& out, std::string_view tmpl, const re2::RE2& re, std::string_view text,
            const Offsets& m) {
  while (!tmpl.empty()) {
    const std::size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) break;
    out.append(tmpl.substr(0, dollar));
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      out.push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    auto ref = extract_ref(tmpl);
    if (!ref) {
      out.push_back('$');
      continue;
    }
    tmpl.remove_prefix(ref->second);
    if (long num = group_number(ref->first); num >= 0) {
      out += group_text(text, m, static_cast<std::size_t>(num));
    } else {
      const auto& named = re.NamedCapturingGroups();
      if (auto it = named.find(std::string(ref->first)); it != named.end())
        out += group_text(text, m, static_cast<std::size_t>(it->second));
    }
  }
  out.append(tmpl);
}

}  // namespace

namespace {

re2::RE2::Options regex_options() {
  re2::RE2::Options opts;
  opts.set_encoding(re2::RE2::Options::EncodingUTF8);
  opts.set_posix_syntax(false);  // full Perl-like syntax: \d \b (?s) and friends
  opts.set_longest_match(false);
  opts.set_log_errors(false);
  return opts;
}

}  // namespace

Result<Regex> Regex::compile(std::string_view pattern) {
  const re2::RE2::Options opts = regex_options();
  auto re =
      std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return fail("error parsing regexp: " + re->error());
  return Regex(std::move(re));
}

Regex Regex::must_compile(std::string_view pattern) {
  auto re = compile(pattern);
  if (!re) throw std::invalid_argument(re.error().message());
  return *std::move(re);
}

const std::string& Regex::pattern() const { return re_->pattern(); }

int Regex::num_groups() const { return re_->NumberOfCapturingGroups(); }

bool Regex::match(std::string_view text) const {
  text = non_null(text);
  return re_->Match(text, 0, text.size(), re2::RE2::UNANCHORED, nullptr, 0);
}

bool Regex::full_match(std::string_view text) const {
  text = non_null(text);
  return re_->Match(text, 0, text.size(), re2::RE2::ANCHOR_BOTH, nullptr, 0);
}

std::optional<std::string> Regex::find(std::string_view text) const {
  text = non_null(text);
  auto m = match_at(*re_, text, 0, 0);
  if (!m) return std::nullopt;
  return group_text(text, *m, 0);
}

std::optional<std::vector<std::string>> Regex::find_submatch(std::string_view text) const {
  text = non_null(text);
  const int groups = num_groups();
  auto m = match_at(*re_, text, 0, groups);
  if (!m) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(groups) + 1);
  for (int g = 0; g <= groups; ++g)
    out.push_back(group_text(text, *m, static_cast<std::size_t>(g)));
  return out;
}

std::vector<std::string> Regex::find_all(std::string_view text, int n) const {
  text = non_null(text);
  std::vector<std::string> out;
  all_matches(*re_, text, n, 0, [&](const Offsets& m) { out.push_back(group_text(text, m, 0)); });
  return out;
}

std::string Regex::replace_all(std::string_view text, std::string_view repl) const {
  text = non_null(text);
  // Without a '$' the replacement is literal and the groups need not be tracked.
  const bool literal = repl.find('$') == std::string_view::npos;
  const int groups = literal ? 0 : num_groups();
  return replace_matches(*re_, text, groups, [&](std::string& out, const Offsets& m) {
    if (literal)
      out.append(repl);
    else
      expand(out, repl, *re_, text, m);
  });
}

std::string Regex::replace_all_func(std::string_view text,
                                    const std::function<std::string(std::string_view)>& fn) const {
  text = non_null(text);
  return replace_matches(*re_, text, 0, [&](std::string& out, const Offsets& m) {
    out += fn(group_text(text, m, 0));
  });
}

struct RegexSet::Impl {
  re2::RE2::Set set{regex_options(), re2::RE2::UNANCHORED};
  // Tried one by one when the set's automaton runs out of its memory budget on some text.
  std::vector<Regex> each;
};

Result<RegexSet> RegexSet::compile(std::span<const std::string_view> patterns) {
  auto impl = std::make_shared<Impl>();
  impl->each.reserve(patterns.size());
  for (const auto p : patterns) {
    auto re = Regex::compile(p);
    if (!re) return fail(re.error());
    impl->each.push_back(*std::move(re));
    std::string err;
    if (impl->set.Add(re2::StringPiece(p.data(), p.size()), &err) < 0) return fail("error parsing regexp: " + err);
  }
  if (!impl->set.Compile()) return fail("regexp set: out of memory");
  return RegexSet(std::move(impl));
}

RegexSet RegexSet::must_compile(std::span<const std::string_view> patterns) {
  auto set = compile(patterns);
  if (!set) throw std::invalid_argument(set.error().message());
  return *std::move(set);
}

std::size_t RegexSet::size() const { return impl_->each.size(); }

std::vector<std::size_t> RegexSet::matches(std::string_view text) const {
  std::vector<std::size_t> out;
  std::vector<int> hits;
  re2::RE2::Set::ErrorInfo info{};
  if (impl_->set.Match(non_null(text), &hits, &info)) {
    out.assign(hits.begin(), hits.end());
    std::sort(out.begin(), out.end());
    return out;
  }
  if (info.kind == re2::RE2::Set::kNoError) return out;
  for (std::size_t i = 0; i < impl_->each.size(); ++i) {
    if (impl_->each[i].match(text)) out.push_back(i);
  }
  return out;
}

std::optional<std::size_t> RegexSet::first_match(std::string_view text) const {
  auto all = matches(text);
  if (all.empty()) return std::nullopt;
  return all.front();
}

}  // namespace malvoss::platform
