/*
 * Implements a tree of commands whose flags write straight into variables owned by the caller,
 * from resolving a command line to running an action. A run starts in execute, which lets find
 * descend the tree by the words that are not flags, then has the chosen command add its default
 * flags, parse, check its arguments and call the nearest hook and its action. Help requests travel
 * as an error value, ErrHelp, that execute turns into printed help and success. Parent links drive
 * inheritance: flags, streams, context, usage renderer and version template are all looked up from
 * the command outwards. Flag values and `changed` bits stay in the tree between runs.
 */
#include "platform/cli/command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <stdexcept>

#include "platform/time/duration.hpp"
#include "platform/text/strconv.hpp"
#include "platform/text/text.hpp"

namespace malvoss::platform {

namespace {

// Returned by flag parsing and by commands without an action; the executor prints help.
const Error ErrHelp = Error::make("help requested");

class StringValue final : public FlagValue {
 public:
  explicit StringValue(std::string& t) : t_(t) {}
  Status set(std::string_view text) override {
    t_ = std::string(text);
    return {};
  }
  std::string string() const override { return t_; }
  std::string type() const override { return "string"; }
  // Only empty text is zero here, so a string default of "0" or "false" still shows in help,
  // unlike under the base class rule.
  bool is_zero(std::string_view text) const override { return text.empty(); }

 private:
  std::string& t_;
};

class BoolValue final : public FlagValue {
 public:
  explicit BoolValue(bool& t) : t_(t) {}
  Status set(std::string_view text) override {
    auto v = parse_bool(text);
    if (!v) return fail(v.error());
    // Assigned only after the parse succeeded, so bad input leaves the target as it was. The other
    // parsing value types below keep the same order.
    t_ = *v;
    return {};
  }
  std::string string() const override { return t_ ? "true" : "false"; }
  std::string type() const override { return "bool"; }
  // A non-empty implicit value makes the parser treat the flag as a switch that never takes the
  // next word: "--flag false" sets true and leaves "false" positional, while "--flag=false" sets
  // false.
  std::string implicit_value() const override { return "true"; }
  bool is_zero(std::string_view text) const override { return text == "false"; }

 private:
  bool& t_;
};

class DurationValue final : public FlagValue {
 public:
  explicit DurationValue(Duration& t) : t_(t) {}
  Status set(std::string_view text) override {
    auto v = parse_duration(text);
    if (!v) return fail(v.error());
    t_ = *v;
    return {};
  }
  std::string string() const override { return format_duration(t_); }
  std::string type() const override { return "duration"; }
  bool is_zero(std::string_view text) const override { return text == "0" || text == "0s"; }

 private:
  Duration& t_;
};

class Uint64Value final : public FlagValue {
 public:
  explicit Uint64Value(std::uint64_t& t) : t_(t) {}
  Status set(std::string_view text) override {
    auto v = parse_uint(text);
    if (!v) return fail(v.error());
    t_ = *v;
    return {};
  }
  std::string string() const override { return std::to_string(t_); }
  std::string type() const override { return "uint64"; }
  bool is_zero(std::string_view text) const override { return text == "0"; }

 private:
  std::uint64_t& t_;
};

class IntValue final : public FlagValue {
 public:
  explicit IntValue(std::int64_t& t) : t_(t) {}
  Status set(std::string_view text) override {
    auto v = parse_int(text);
    if (!v) return fail(v.error());
    t_ = *v;
    return {};
  }
  std::string string() const override { return std::to_string(t_); }
  std::string type() const override { return "int"; }
  bool is_zero(std::string_view text) const override { return text == "0"; }

 private:
  std::int64_t& t_;
};

class StringArrayValue final : public FlagValue {
 public:
  explicit StringArrayValue(std::vector<std::string>& t) : t_(t) {}
  Status set(std::string_view text) override {
    // With a default of {a, b}, the uses c and d give {c, d}: the first call clears the default,
    // later ones append. used_ is never reset, so a further parse of the same flag adds to the
    // earlier values.
    if (!used_) t_.clear();
    used_ = true;
    t_.emplace_back(text);
    return {};
  }
  std::string string() const override {
    std::string s = "[";
    // The comma goes before every element but the first, so an empty list prints as "[]", the text
    // is_zero compares with.
    for (std::size_t i = 0; i < t_.size(); ++i) s += (i ? "," : "") + t_[i];
    return s + "]";
  }
  std::string type() const override { return "stringArray"; }
  bool is_zero(std::string_view text) const override { return text == "[]"; }
  bool repeatable() const override { return true; }

 private:
  std::vector<std::string>& t_;
  bool used_ = false;
};

// The result is a view into the caller's buffer and must be copied before that buffer goes away.
std::string_view rtrim_space(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string rpad(std::string_view s, std::size_t width) {
  std::string out(s);
  // Width counts bytes, and text already at or over the width is returned whole, never cut.
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// Go's %q of one byte as a rune: 'x', '\n', '\x00', '\u0085'.
std::string quote_char(unsigned char c) {
  switch (c) {
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (c < 0x20 || c == 0x7f) return fmt::format("'\\x{:02x}'", c);
  // The cast matters: fmt prints a char as a character but an unsigned char as a number.
  if (c < 0x80) return fmt::format("'{}'", static_cast<char>(c));
  // Bytes 0x80 to 0xa0 and the soft hyphen 0xad have no visible form, so they are escaped.
  if (c < 0xa1 || c == 0xad) return fmt::format("'\\u{:04x}'", c);
  // Latin-1 letters and symbols print as themselves, UTF-8 encoded.
  std::string utf8{static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
  // For 0xe9 the two bytes are 0xc0 | 3 = 0xc3 and 0x80 | 0x29 = 0xa9, which is "é" in UTF-8.
  return "'" + utf8 + "'";
}

// The flags visible on one command, for parsing and lookups.
struct FlagView {
  // Borrowed pointers into the commands' flag sets. Order is precedence, because both lookups
  // return the first match, and the list is a snapshot: flags added later are not seen.
  std::vector<Flag*> flags;
  Flag* by_name(std::string_view n) const {
    for (Flag* f : flags)
      if (f->name == n) return f;
    return nullptr;
  }
  // Compares only the first character of `s`, so "vq" finds the flag with shorthand "v".
  Flag* by_short(std::string_view s) const {
    if (s.empty()) return nullptr;
    for (Flag* f : flags)
      if (!f->shorthand.empty() && f->shorthand == s.substr(0, 1)) return f;
    return nullptr;
  }
  // An unknown flag is not a switch, so takes_next_word assumes that it consumes the following
  // word.
  bool long_is_switch(std::string_view n) const {
    Flag* f = by_name(n);
    return f && !f->value->implicit_value().empty();
  }
  bool short_is_switch(std::string_view n) const {
    Flag* f = by_short(n);
    return f && !f->value->implicit_value().empty();
  }
};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool contains(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

// Whether `s` is a flag word whose value is the next word.
bool takes_next_word(std::string_view s, const FlagView& v) {
  // The value is already inside the word, as in "--name=x", so the next word stands on its own.
  if (contains(s, '=')) return false;
  if (starts_with(s, "--")) return !v.long_is_switch(s.substr(2));
  // Only a lone shorthand such as "-n" qualifies; a longer word such as "-nvalue" is read as
  // carrying its own value.
  return starts_with(s, "-") && s.size() == 2 && !v.short_is_switch(s.substr(1));
}

// The words of `args` that are not flags or flag values, up to "--".
std::vector<std::string> strip_flags(const Command::Args& args, const FlagView& v) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (takes_next_word(s, v)) {
      // Steps over the flag's value, so that in "--name build" the word "build" is not mistaken
      // for a subcommand.
      ++i;
      continue;
    }
    // An empty word or a lone "-" cannot name a command and is dropped here, although parse_flags
    // keeps both as positional arguments.
    if (!s.empty() && s[0] != '-') words.push_back(s);
  }
  return words;
}

// `args` without the first non-flag occurrence of `word`.
Command::Args args_minus_first(const Command::Args& args, std::string_view word, const FlagView& v) {
  // This walk must skip the same words as strip_flags, or it would remove a different word from
  // the one find matched. With {"--name", "build", "build"} and a --name that takes a value, the
  // second "build" is removed.
  for (std::size_t pos = 0; pos < args.size(); ++pos) {
    const std::string& s = args[pos];
    if (s == "--") break;
    if (takes_next_word(s, v)) {
      ++pos;
      continue;
    }
    if (!starts_with(s, "-") && s == word) {
      Command::Args out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(pos));
      // Words before the subcommand are kept too, so flags written ahead of it are still parsed by
      // the command finally chosen.
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(pos) + 1, args.end());
      return out;
    }
  }
  return args;
}

Status set_flag(Flag& f, std::string_view value) {
  auto st = f.value->set(value);
  if (!st) {
    std::string name = f.shorthand.empty() ? "--" + f.name : "-" + f.shorthand + ", --" + f.name;
    return fail(fmt::format("invalid argument {} for {} flag: {}", go_quote(value), go_quote(name),
                            st.error().message()));
  }
  // Reached only when the value was accepted; a rejected value does not count as set on the
  // command line.
  f.changed = true;
  return {};
}

}  // namespace

// --- flags ---------------------------------------------------------------------------------

bool FlagValue::is_zero(std::string_view text) const {
  return text.empty() || text == "0" || text == "false" || text == "<nil>";
}

Flag& FlagSet::add(std::string name, std::string shorthand, std::unique_ptr<FlagValue> value, std::string usage) {
  // Checks this set only. The same name in a command's other set or in an ancestor is allowed, and
  // Command::local_flags and inherited_flags decide which one is visible.
  if (lookup(name)) throw std::logic_error("flag redefined: " + name);
  if (shorthand.size() > 1) throw std::logic_error("flag shorthand is more than one character: " + shorthand);
  if (!shorthand.empty() && lookup_shorthand(shorthand)) throw std::logic_error("flag shorthand redefined: " + shorthand);
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = std::move(shorthand);
  f->usage = std::move(usage);
  // The default is read back from the value, so the target must already hold it when add is
  // called. This is why the typed helpers below assign the target first.
  f->def_value = value->string();
  f->value = std::move(value);
  flags_.push_back(std::move(f));
  // The reference stays valid as more flags are added, because the vector holds pointers and the
  // Flag itself does not move.
  return *flags_.back();
}

Flag& FlagSet::string(std::string& target, std::string name, std::string def, std::string usage, std::string shorthand) {
  target = std::move(def);
  return add(std::move(name), std::move(shorthand), std::make_unique<StringValue>(target), std::move(usage));
}

Flag& FlagSet::boolean(bool& target, std::string name, bool def, std::string usage, std::string shorthand) {
  target = def;
  return add(std::move(name), std::move(shorthand), std::make_unique<BoolValue>(target), std::move(usage));
}

Flag& FlagSet::duration(Duration& target, std::string name, Duration def, std::string usage, std::string shorthand) {
  target = def;
  return add(std::move(name), std::move(shorthand), std::make_unique<DurationValue>(target), std::move(usage));
}

Flag& FlagSet::uint64(std::uint64_t& target, std::string name, std::uint64_t def, std::string usage,
                      std::string shorthand) {
  target = def;
  return add(std::move(name), std::move(shorthand), std::make_unique<Uint64Value>(target), std::move(usage));
}

Flag& FlagSet::integer(std::int64_t& target, std::string name, std::int64_t def, std::string usage,
                       std::string shorthand) {
  target = def;
  return add(std::move(name), std::move(shorthand), std::make_unique<IntValue>(target), std::move(usage));
}

Flag& FlagSet::string_array(std::vector<std::string>& target, std::string name, std::vector<std::string> def,
                            std::string usage, std::string shorthand) {
  // The default goes straight into the target and not through set(), so used_ is still false and
  // the first use on the command line can replace it.
  target = std::move(def);
  return add(std::move(name), std::move(shorthand), std::make_unique<StringArrayValue>(target), std::move(usage));
}

Flag* FlagSet::lookup(std::string_view name) const {
  for (const auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

Flag* FlagSet::lookup_shorthand(std::string_view shorthand) const {
  // Flags without a shorthand store an empty string, so without this test an empty query would
  // match the first of them.
  if (shorthand.empty()) return nullptr;
  for (const auto& f : flags_)
    if (f->shorthand == shorthand) return f.get();
  return nullptr;
}

std::vector<Flag*> FlagSet::all() const {
  std::vector<Flag*> out;
  for (const auto& f : flags_) out.push_back(f.get());
  return out;
}

// Works in two passes, since the usage column depends on the widest flag part. The first pass
// builds each line with a NUL between flag part and usage and records the largest width; the
// second replaces the NUL with padding.
std::string flag_usages(std::vector<Flag*> flags) {
  std::stable_sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::string> lines;
  std::size_t maxlen = 0;
  for (const Flag* f : flags) {
    if (f->hidden) continue;
    // Six spaces take the place of "  -s, ", so long names line up whether or not a flag has a
    // shorthand.
    std::string line = f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    std::string type = f->value->type();
    std::string varname = type == "bool"         ? ""
                          : type == "float64"    ? "float"
                          : type == "int64"      ? "int"
                          : type == "uint64"     ? "uint"
                          : type == "stringSlice" ? "strings"
                                                  : type;
    if (!varname.empty()) line += " " + varname;
    std::string implicit = f->value->implicit_value();
    if (!implicit.empty()) {
      // A plain switch gets no suffix, because its implicit "true" goes without saying; other
      // implicit values appear as "[=value]", quoted for strings.
      if (type == "string") {
        line += "[=\"" + implicit + "\"]";
      } else if (type != "bool" || implicit != "true") {
        line += "[=" + implicit + "]";
      }
    }
    line += '\0';
    maxlen = std::max(maxlen, line.size());
    line += f->usage;
    // Uses the text recorded at definition and not the current value, so help printed after
    // parsing still shows the real default.
    if (!f->value->is_zero(f->def_value)) {
      line += type == "string" ? " (default " + go_quote(f->def_value) + ")" : " (default " + f->def_value + ")";
    }
    lines.push_back(std::move(line));
  }
  std::string out;
  for (const std::string& line : lines) {
    std::size_t sidx = line.find('\0');
    std::string usage = line.substr(sidx + 1);
    // Continuation lines of a multi-line usage line up under the first.
    std::string indented;
    for (char c : usage) {
      indented += c;
      // Usage text starts at column sidx + 1 + (maxlen - sidx) + 1, which is maxlen + 2 for every
      // line. For "  -o, --output string" as the widest, sidx is 21, maxlen counts the NUL and is
      // 22, and the text starts at column 24.
      if (c == '\n') indented.append(maxlen + 2, ' ');
    }
    out += line.substr(0, sidx) + " " + std::string(maxlen - sidx, ' ') + " " + indented + "\n";
  }
  return out;
}

// --- commands ------------------------------------------------------------------------------

std::unique_ptr<Command> new_command(std::string use, std::string short_help, std::string long_help) {
  auto c = std::make_unique<Command>();
  c->use = std::move(use);
  c->short_help = std::move(short_help);
  c->long_help = std::move(long_help);
  return c;
}

// Takes ownership of a non-null child. Names are not checked for duplicates; find_child returns
// the first match in the order of adding.
Command& Command::add_command(std::unique_ptr<Command> child) {
  if (child.get() == this) throw std::logic_error("command cannot be a child of itself");
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

void Command::set_help_command(std::unique_ptr<Command> help) {
  // The help command is also an ordinary child, so find can reach it by name; the stored pointer
  // only lets is_available leave it out of listings.
  help_command_ = &add_command(std::move(help));
}

std::string Command::name() const {
  auto i = use.find(' ');
  return i == std::string::npos ? use : use.substr(0, i);
}

std::string Command::command_path() const {
  return parent_ ? parent_->command_path() + " " + name() : name();
}

Command& Command::root() { return parent_ ? parent_->root() : *this; }
const Command& Command::root() const { return parent_ ? parent_->root() : *this; }

std::vector<Command*> Command::commands() const {
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return out;
}

// Matching is exact. Each child's name and aliases are tried before the next child, so an alias of
// an earlier child wins over the name of a later one.
Command* Command::find_child(std::string_view n) const {
  for (const auto& c : children_) {
    if (c->name() == n) return c.get();
    for (const auto& a : c->aliases)
      if (a == n) return c.get();
  }
  return nullptr;
}

std::vector<Flag*> Command::local_flags() const {
  // On a name clash the local flag hides the command's own persistent one.
  std::vector<Flag*> out = local_.all();
  for (Flag* f : persistent_.all())
    if (!local_.lookup(f->name)) out.push_back(f);
  return out;
}

std::vector<Flag*> Command::inherited_flags() const {
  std::vector<Flag*> out;
  auto seen = [&](std::string_view n) {
    if (local_.lookup(n) || persistent_.lookup(n)) return true;
    return std::any_of(out.begin(), out.end(), [&](const Flag* f) { return f->name == n; });
  };
  // Walks outwards from the parent, so when two ancestors define the same name the nearer one is
  // kept and the farther one is skipped by seen.
  for (const Command* p = parent_; p; p = p->parent_)
    for (Flag* f : p->persistent_.all())
      if (!seen(f->name)) out.push_back(f);
  return out;
}

std::vector<Flag*> Command::all_flags() const {
  // Own flags come before inherited ones. Only names are made unique, so for a shorthand used
  // twice this order decides which flag FlagView finds.
  std::vector<Flag*> out = local_flags();
  for (Flag* f : inherited_flags()) out.push_back(f);
  return out;
}

Flag* Command::lookup_flag(std::string_view n) const { return FlagView{all_flags()}.by_name(n); }

Flag* Command::lookup_shorthand(std::string_view s) const { return FlagView{all_flags()}.by_short(s); }

bool Command::flag_changed(std::string_view n) const {
  const Flag* f = lookup_flag(n);
  return f && f->changed;
}

bool Command::is_available() const {
  if (hidden) return false;
  if (parent_ && parent_->help_command_ == this) return false;
  // Recurses through has_available_subcommands, so a group without an action is listed only while
  // something below it is listed.
  return runnable() || has_available_subcommands();
}

bool Command::has_available_subcommands() const {
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->is_available(); });
}

bool Command::is_additional_help_topic() const {
  if (runnable() || hidden) return false;
  // all_of is true for no children, so a visible leaf without an action is a help topic. One
  // runnable or hidden descendant is enough to make a group stop being one.
  return std::all_of(children_.begin(), children_.end(), [](const auto& c) { return c->is_additional_help_topic(); });
}

std::string Command::default_usage(const Command& c) {
  const std::string path = c.command_path();
  const bool subs = c.has_available_subcommands();
  std::string s = "Usage:";
  if (c.runnable()) {
    s += "\n  " + path + " [options]";
    if (subs) s += " [command]";
  } else if (subs) {
    s += "\n  " + path + " [command]";
  }
  if (!c.aliases.empty()) {
    s += "\n\nAliases:\n  " + c.name();
    for (const auto& a : c.aliases) s += ", " + a;
  }
  if (!c.example.empty()) s += "\n\nExamples:\n" + c.example;
  if (subs) {
    std::size_t pad = 11;
    // The column is at least 11 wide and grows with the longest child name, counting children that
    // are not listed.
    for (const auto& child : c.children_) pad = std::max(pad, child->name().size());
    s += "\n\nAvailable Commands:";
    for (const Command* child : c.commands())
      if (child->is_available()) s += "\n  " + rpad(child->name(), pad) + " " + child->short_help;
  }
  // Guards the headings: flag_usages skips hidden flags, so a set with only hidden ones would
  // leave a heading with nothing under it.
  auto visible = [](const std::vector<Flag*>& fs) {
    return std::any_of(fs.begin(), fs.end(), [](const Flag* f) { return !f->hidden; });
  };
  auto local = c.local_flags();
  // Trims the newline that ends the last flag line, since each later section brings its own blank
  // line. The copy is made while the temporary string that the view points into is still alive.
  if (visible(local)) s += "\n\nOptions:\n" + std::string(rtrim_space(flag_usages(local)));
  auto inherited = c.inherited_flags();
  if (visible(inherited)) s += "\n\nGlobal Options:\n" + std::string(rtrim_space(flag_usages(inherited)));
  auto kids = c.commands();
  if (std::any_of(kids.begin(), kids.end(), [](const Command* k) { return k->is_additional_help_topic(); })) {
    std::size_t pad = 11;
    for (const Command* k : kids) pad = std::max(pad, k->command_path().size());
    s += "\n\nAdditional help topics:";
    for (const Command* k : kids)
      if (k->is_additional_help_topic()) s += "\n  " + rpad(k->command_path(), pad) + " " + k->short_help;
  }
  if (subs) s += "\n\nUse \"" + path + " [command] --help\" for more information about a command.";
  return s + "\n";
}

std::string Command::usage_string() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->usage_func) return c->usage_func(*this);
  return default_usage(*this);
}

std::string Command::help_string() const {
  std::string s;
  const std::string& text = long_help.empty() ? short_help : long_help;
  if (!text.empty()) s = std::string(rtrim_space(text)) + "\n\n";
  // A command with neither an action nor children shows just its text, without a usage block.
  if (runnable() || !children_.empty()) s += usage_string();
  return s;
}

std::ostream& Command::out() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->out_) return *c->out_;
  return std::cout;
}

std::ostream& Command::err() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->err_) return *c->err_;
  return std::cerr;
}

Context Command::context() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->ctx_) return *c->ctx_;
  return Context::background();
}

Status Command::parse_flags(const Args& args) {
  // Only the positional list is reset; flag values and `changed` bits from an earlier parse
  // remain.
  positional_.clear();
  if (disable_flag_parsing) {
    positional_ = args;
    return {};
  }
  // Taken once before the loop, so default flags must be added before this call to be recognised
  // as flags.
  const FlagView view{all_flags()};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') {
      positional_.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--" ends the flags
        positional_.insert(positional_.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        break;
      }
      std::string_view name = std::string_view(s).substr(2);
      if (name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
      // Being optional, this separates "--name=", which passes an empty value, from "--name",
      // which has none yet.
      std::optional<std::string_view> inline_value;
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        inline_value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      Flag* f = view.by_name(name);
      if (!f) {
        // Applies when no help flag has been defined; a defined one is found above and set like
        // any other switch.
        if (name == "help") return fail(ErrHelp);
        return fail("unknown flag: --" + std::string(name));
      }
      std::string value;
      if (inline_value) {
        value = std::string(*inline_value);
      } else if (!f->value->implicit_value().empty()) {
        value = f->value->implicit_value();
      } else if (i + 1 < args.size()) {
        // Takes the next word whatever it looks like: "--name --other" sets name to "--other", and
        // even "--" is consumed as a value.
        value = args[++i];
      } else {
        return fail("flag needs an argument: " + s);
      }
      if (auto st = set_flag(*f, value); !st) return st;
      continue;
    }
    // One or more shorthands: "-abc", "-sVALUE", "-s=VALUE", "-s VALUE".
    std::string_view shorts = std::string_view(s).substr(1);
    // Eats the word from the left. With v a switch and o taking a value, "-vofile" sets v, moves
    // on to "ofile", and gives o the value "file", which ends the word.
    while (!shorts.empty()) {
      const char c = shorts[0];
      Flag* f = view.by_short(shorts.substr(0, 1));
      if (!f) {
        if (c == 'h') return fail(ErrHelp);
        return fail(fmt::format("unknown shorthand flag: {} in -{}", quote_char(static_cast<unsigned char>(c)), shorts));
      }
      std::string value;
      // Needs at least one character after "=". For "-s=" the test fails, and a flag that takes a
      // value then receives "=" through the third branch.
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = std::string(shorts.substr(2));
        shorts = {};
      } else if (!f->value->implicit_value().empty()) {
        value = f->value->implicit_value();
        shorts.remove_prefix(1);
      } else if (shorts.size() > 1) {
        value = std::string(shorts.substr(1));
        shorts = {};
      } else if (i + 1 < args.size()) {
        value = args[++i];
        shorts = {};
      } else {
        return fail(fmt::format("flag needs an argument: {} in -{}", quote_char(static_cast<unsigned char>(c)), shorts));
      }
      if (auto st = set_flag(*f, value); !st) return st;
    }
  }
  return {};
}

Command::Found Command::find(const Args& args) {
  Command* c = this;
  Args rest = args;
  for (;;) {
    // Rebuilt at each level, because whether a flag takes the next word depends on the flags
    // visible at that command.
    const FlagView view{c->all_flags()};
    auto words = strip_flags(rest, view);
    if (words.empty()) break;
    Command* next = c->find_child(words[0]);
    if (!next) break;
    // With {"remote", "-v", "add", "x"} and -v a switch, the first step leaves {"-v", "add", "x"}
    // under remote and the second leaves {"-v", "x"} under add.
    rest = args_minus_first(rest, words[0], view);
    c = next;
  }
  Found found{c, rest, std::nullopt};
  // Only a parentless command with children and no argument check rejects a leftover word here.
  // Elsewhere the word stays in `args` as a positional argument for the command's own check.
  if (!c->args && !c->children_.empty() && !c->parent_) {
    auto words = strip_flags(rest, FlagView{c->all_flags()});
    if (!words.empty())
      found.error = Error::make(
          fmt::format("unknown command {} for {}", go_quote(words[0]), go_quote(c->command_path())));
  }
  return found;
}

void Command::init_default_flags() {
  const std::string what = name().empty() ? std::string("this command") : name();
  // Looks at inherited flags too, so an ancestor's persistent help flag is reused. The test also
  // makes repeated calls harmless, which matters because every execution calls this.
  if (!lookup_flag("help")) {
    help_storage_ = std::make_unique<bool>(false);
    // The bool lives on the heap and is owned by the command, as the flag keeps a reference to it.
    // The shorthand is left out if "h" is already taken, so an existing -h keeps its meaning.
    local_.boolean(*help_storage_, "help", false, "help for " + what, lookup_shorthand("h") ? "" : "h");
  }
  if (!version.empty() && !lookup_flag("version")) {
    version_storage_ = std::make_unique<bool>(false);
    local_.boolean(*version_storage_, "version", false, "version for " + what, lookup_shorthand("v") ? "" : "v");
  }
}

std::string Command::version_text() const {
  // The template may come from an ancestor, but the version filled in is this command's own.
  for (const Command* c = this; c; c = c->parent_) {
    if (c->version_template.empty()) continue;
    std::string s = c->version_template;
    // The search resumes after the inserted version, so a version that itself contains the
    // placeholder cannot cause an endless loop.
    for (auto at = s.find("{{.Version}}"); at != std::string::npos; at = s.find("{{.Version}}", at + version.size()))
      s.replace(at, 12, version);
    return s;
  }
  return name() + " version " + version + "\n";
}

void Command::init_completion_commands(const Args& args) {
  if (!completion_added_ && !children_.empty() && !find_child("completion")) add_completion_command(*this);
  // Set after the first attempt whatever its outcome, so the completion command is considered once
  // per command object.
  completion_added_ = true;
  // The request command joins the tree only when the first word asks for it, and find_child
  // prevents a second one on a repeated execution.
  if (!args.empty() && (args[0] == "__complete" || args[0] == "__completeNoDesc") && !find_child("__complete"))
    add_complete_request_command(*this);
}

Status Command::execute_found(const Args& args) {
  init_default_flags();
  if (auto st = parse_flags(args); !st) return st;
  // Tested after a successful parse but before the runnable and argument checks, so --help works
  // even with a wrong number of arguments. It reads the value and not `changed`, so "--help=false"
  // runs the command normally.
  if (const Flag* h = lookup_flag("help"); h && h->value->string() == "true") return fail(ErrHelp);
  // Without a version of its own, the command may use a flag named "version" for something else,
  // so that flag is not interpreted here.
  if (!version.empty()) {
    if (const Flag* v = lookup_flag("version"); v && v->value->string() == "true") {
      out() << version_text();
      return {};
    }
  }
  if (!runnable()) return fail(ErrHelp);
  if (this->args) {
    if (auto st = this->args(*this, positional_); !st) return st;
  }
  for (Command* p = this; p; p = p->parent_) {
    if (p->persistent_pre_run) {
      // The hook may belong to an ancestor but receives the command being run. The break keeps
      // hooks farther up from running as well.
      if (auto st = p->persistent_pre_run(*this, positional_); !st) return st;
      break;
    }
  }
  return run(*this, positional_);
}

Status Command::execute(const Args& args, const Context& ctx) {
  // Must come before find, which can only resolve the completion commands once they are in the
  // tree.
  init_completion_commands(args);
  Found found = find(args);
  Command* c = found.command;
  if (found.error) {
    if (!c->silence_errors)
      // One write per message: log lines may share the stream from another thread.
      err() << ("Error: " + found.error->message() + "\nRun '" + c->command_path() + " --help' for usage.\n");
    return fail(*found.error);
  }
  ctx_ = ctx;
  // Also set on the found command, because context() prefers a command's own value and would
  // otherwise return the one left from an earlier execution.
  c->ctx_ = ctx;
  auto st = c->execute_found(found.args);
  if (st) return st;
  // Covers an explicit help request as well as a command without an action; both print help to
  // out() and count as success.
  if (is(st.error(), ErrHelp)) {
    c->out() << c->help_string();
    return {};
  }
  // Either the found command or the one execute was called on can silence the output. The error is
  // returned in any case.
  if (!c->silence_errors && !silence_errors) err() << ("Error: " + st.error().message() + "\n");
  if (!c->silence_usage && !silence_usage) err() << (c->usage_string() + "\n");
  return st;
}

// --- positional-argument checks ------------------------------------------------------------

Command::ArgsFn no_args() {
  return [](const Command& c, const Command::Args& a) -> Status {
    // Words the first surplus argument as an unknown command, the same message find gives at the
    // root.
    if (!a.empty()) return fail(fmt::format("unknown command {} for {}", go_quote(a[0]), go_quote(c.command_path())));
    return {};
  };
}

Command::ArgsFn arbitrary_args() {
  // Not the same as leaving `args` unset: on a root with subcommands, setting this turns off the
  // unknown-command check in find, so free words reach the action.
  return [](const Command&, const Command::Args&) -> Status { return {}; };
}

Command::ArgsFn exact_args(std::size_t n) {
  // Captures n by value, since the returned check outlives this call.
  return [n](const Command&, const Command::Args& a) -> Status {
    if (a.size() != n) return fail(fmt::format("accepts {} arg(s), received {}", n, a.size()));
    return {};
  };
}

Command::ArgsFn minimum_args(std::size_t n) {
  return [n](const Command&, const Command::Args& a) -> Status {
    if (a.size() < n) return fail(fmt::format("requires at least {} arg(s), only received {}", n, a.size()));
    return {};
  };
}

Command::ArgsFn maximum_args(std::size_t n) {
  return [n](const Command&, const Command::Args& a) -> Status {
    if (a.size() > n) return fail(fmt::format("accepts at most {} arg(s), received {}", n, a.size()));
    return {};
  };
}

}  // namespace malvoss::platform
