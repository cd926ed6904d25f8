// Command tree: nested commands with local and persistent flags, help, usage and version texts,
// and shell completion.
//
// Parsing follows the conventions of Go command-line tools, which our users and scripts rely
// on: flags may stand before or after positional arguments; "--" ends the flags;
// "--name=value", "--name value", "-s value", "-svalue" and "-abc" (switches) are accepted; a
// subcommand is found by name among the words that are not flags. Every flag records whether
// the command line set it (`changed`), which is what precedence rules between flags, files and
// defaults rest on.
//
// Output: help and version go to `out()`; errors, and the usage printed after an error, go to
// `err()`. Both default to the process's standard streams and are inherited from the parent.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::platform {

// The value behind a flag: parses command-line text into its target and prints it back.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual Status set(std::string_view text) = 0;
  virtual std::string string() const = 0;
  // Type name; help shows it as the value placeholder ("string", "duration", "uint64" shown
  // as "uint", "bool" shown as nothing).
  virtual std::string type() const = 0;
  // The value that the bare flag stands for ("true" for switches); empty when a value is needed.
  virtual std::string implicit_value() const { return {}; }
  // Whether a default printed as `text` is this type's zero value (help then shows no default).
  virtual bool is_zero(std::string_view text) const;
  // List values take every use on the command line; completion offers them again.
  virtual bool repeatable() const { return false; }
};

struct Flag {
  std::string name;
  std::string shorthand;  // one character or empty
  std::string usage;
  std::string def_value;  // the default as help prints it; may be blanked after definition
  bool hidden = false;
  bool changed = false;   // set on the command line
  std::unique_ptr<FlagValue> value;
};

// The flags one command defines, either local or persistent. Targets bound with the typed
// helpers must outlive the set. Defining a name twice is a programming error (throws).
class FlagSet {
 public:
  Flag& add(std::string name, std::string shorthand, std::unique_ptr<FlagValue> value, std::string usage);
  Flag& string(std::string& target, std::string name, std::string def, std::string usage,
               std::string shorthand = {});
  Flag& boolean(bool& target, std::string name, bool def, std::string usage, std::string shorthand = {});
  Flag& duration(Duration& target, std::string name, Duration def, std::string usage,
                 std::string shorthand = {});
  Flag& uint64(std::uint64_t& target, std::string name, std::uint64_t def, std::string usage,
               std::string shorthand = {});
  // A signed integer ("int" in help).
  Flag& integer(std::int64_t& target, std::string name, std::int64_t def, std::string usage,
                std::string shorthand = {});
  // Repeatable; each use appends one element (the first use replaces the default).
  Flag& string_array(std::vector<std::string>& target, std::string name, std::vector<std::string> def,
                     std::string usage, std::string shorthand = {});

  Flag* lookup(std::string_view name) const;
  Flag* lookup_shorthand(std::string_view shorthand) const;
  std::vector<Flag*> all() const;  // in definition order
  bool empty() const { return flags_.empty(); }

 private:
  std::vector<std::unique_ptr<Flag>> flags_;
};

// The aligned option lines of a help text ("  -s, --name type   usage (default …)"), one per
// visible flag, sorted by name.
std::string flag_usages(std::vector<Flag*> flags);

class Command {
 public:
  using Args = std::vector<std::string>;
  using RunFn = std::function<Status(Command&, const Args&)>;
  using ArgsFn = std::function<Status(const Command&, const Args&)>;
  using UsageFn = std::function<std::string(const Command&)>;

  std::string use;         // first word is the name: "chat [message]"
  std::string short_help;
  std::string long_help;
  std::string example;
  std::vector<std::string> aliases;
  // A non-empty version gives the command a --version flag printing `version_template`, in
  // which "{{.Version}}" stands for the version.
  std::string version;
  std::string version_template;
  bool hidden = false;
  bool silence_usage = false;   // print no usage after an error (this command)
  bool silence_errors = false;  // print no "Error: …" line (this command)
  bool disable_flag_parsing = false;  // every argument is positional
  // Checks positional arguments; unset means: any, except that a root with subcommands
  // rejects an unknown first word.
  ArgsFn args;
  RunFn run;  // unset: not runnable; running it prints its help
  // Runs before `run` of this command and of every descendant that has none of its own.
  RunFn persistent_pre_run;
  // Renders the usage text; unset means the parent's, at the root the default below.
  UsageFn usage_func;

  Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  Command& add_command(std::unique_ptr<Command> child);
  // The command that stands where the parser's help subcommand would; hidden ones are typical.
  void set_help_command(std::unique_ptr<Command> help);

  std::string name() const;
  std::string command_path() const;
  Command* parent() const { return parent_; }
  Command& root();
  const Command& root() const;
  // Children sorted by name.
  std::vector<Command*> commands() const;
  Command* find_child(std::string_view name) const;

  FlagSet& flags() { return local_; }                  // this command only
  FlagSet& persistent_flags() { return persistent_; }  // this command and its descendants
  // A flag usable on this command: local, own persistent, or an ancestor's persistent flag.
  Flag* lookup_flag(std::string_view name) const;
  Flag* lookup_shorthand(std::string_view shorthand) const;
  bool flag_changed(std::string_view name) const;
  std::vector<Flag*> local_flags() const;      // local and own persistent
  std::vector<Flag*> inherited_flags() const;  // ancestors' persistent, not shadowed

  bool runnable() const { return static_cast<bool>(run); }
  // Listed in help: not hidden, not the help command, and runnable or with listed children.
  bool is_available() const;
  bool has_available_subcommands() const;
  bool is_additional_help_topic() const;

  std::string usage_string() const;
  std::string help_string() const;
  static std::string default_usage(const Command& c);

  std::ostream& out() const;
  std::ostream& err() const;
  void set_out(std::ostream& os) { out_ = &os; }
  void set_err(std::ostream& os) { err_ = &os; }
  // The context of the current execution (background before one).
  Context context() const;

  // Parses `args` as this command's flags, setting values and `changed` bits. Positional
  // arguments are kept in `positional()`.
  Status parse_flags(const Args& args);
  // Adds --help (and --version when the command has a version) unless already defined; the
  // executor does this before parsing.
  void init_default_flags();
  const Args& positional() const { return positional_; }

  struct Found {
    Command* command;
    Args args;  // what remains for the command: its flags and positional arguments
    std::optional<Error> error;
  };
  // The command that `args` names below this one.
  Found find(const Args& args);

  // Runs the command line `args` (without the program name) from this root: finds the
  // command, parses its flags, prints help or version when asked, runs the hooks and the
  // action. Errors are printed ("Error: …" and, unless silenced, the usage) and returned.
  Status execute(const Args& args, const Context& ctx = Context::background());

 private:
  Status execute_found(const Args& args);
  void init_completion_commands(const Args& args);
  std::vector<Flag*> all_flags() const;  // the parse view: local, own persistent, inherited
  std::string version_text() const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  Command* help_command_ = nullptr;
  FlagSet local_;
  FlagSet persistent_;
  Args positional_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  std::optional<Context> ctx_;
  bool completion_added_ = false;
  std::unique_ptr<bool> help_storage_;
  std::unique_ptr<bool> version_storage_;
};

// A command with its use line and help texts, for building trees.
std::unique_ptr<Command> new_command(std::string use, std::string short_help, std::string long_help = {});

// Positional-argument checks with the conventional messages.
Command::ArgsFn no_args();
Command::ArgsFn arbitrary_args();
Command::ArgsFn exact_args(std::size_t n);
Command::ArgsFn minimum_args(std::size_t n);
Command::ArgsFn maximum_args(std::size_t n);

// Shell completion: the "completion" command with its bash, zsh, fish and powershell scripts,
// and the hidden "__complete" request command those scripts call. Added to a root with
// subcommands when it executes.
void add_completion_command(Command& root);
void add_complete_request_command(Command& root);

}  // namespace malvoss::platform
