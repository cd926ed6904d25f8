// Shell completion for the command tree.
//
// The scripts ask the program itself for completions: the shell calls
// "<program> __complete <words before the cursor> <word at the cursor>", which prints one
// candidate per line ("name<TAB>description"), then ":<directive>" telling the script whether
// to fall back to file names, add no space, or give up.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <string>

#include "platform/cli/command.hpp"
#include "platform/text/text.hpp"

namespace malvoss::platform {

namespace {

// These bits travel as the number after the final ":" and the generated scripts test them with
// hard-coded numbers (1, 2, 4 and 16). Changing a value here therefore also means changing the
// scripts, including copies users have already installed. complete() sends kDefault, kError or
// kNoFileComp.
enum Directive : unsigned {
  kDefault = 0,
  kError = 1,
  kNoSpace = 2,
  kNoFileComp = 4,
  kFilterFileExt = 8,
  kFilterDirs = 16,
  kKeepOrder = 32,
};

std::string directive_name(unsigned d) {
  // Table order sets the order of the joined text: 6 gives "ShellCompDirectiveNoSpace,
  // ShellCompDirectiveNoFileComp". kDefault has no bit to test, so it is left out here and handled
  // by the empty-string case at the end.
  static constexpr std::pair<unsigned, const char*> names[] = {
      {kError, "ShellCompDirectiveError"},           {kNoSpace, "ShellCompDirectiveNoSpace"},
      {kNoFileComp, "ShellCompDirectiveNoFileComp"}, {kFilterFileExt, "ShellCompDirectiveFilterFileExt"},
      {kFilterDirs, "ShellCompDirectiveFilterDirs"}, {kKeepOrder, "ShellCompDirectiveKeepOrder"},
  };
  std::string out;
  for (const auto& [bit, name] : names)
    if (d & bit) out += (out.empty() ? "" : ", ") + std::string(name);
  return out.empty() ? "ShellCompDirectiveDefault" : out;
}

// substr clamps its length, so an s shorter than p just compares unequal. An empty p matches
// everything, which is how an empty word at the cursor brings up the full list of candidates.
bool has_prefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Whether `word` is a flag of `c` whose value is the next word.
bool flag_wants_value(const Command& c, std::string_view word) {
  // "--name=v" already carries its value, and a bare "-" is an ordinary argument, so neither
  // claims the next word.
  if (word.find('=') != std::string_view::npos || word.size() < 2 || word[0] != '-') return false;
  // A single-dash word is looked up only when it is two characters long. A longer one, such as
  // "-nv" with its value attached, gives nullptr and counts as wanting nothing.
  const Flag* f = has_prefix(word, "--") ? c.lookup_flag(word.substr(2))
                  : word.size() == 2      ? c.lookup_shorthand(word.substr(1))
                                          : nullptr;
  // A flag with an implicit value, such as a switch, can stand alone, so the word after it is not
  // taken as its value.
  return f && f->value->implicit_value().empty();
}

// Needs at least one word, because it reads words.back(); the request commands ensure that with
// minimum_args(1). The reply goes to out for the scripts and a readable summary goes to err.
// Failure to find a command is reported through the directive, so the returned status is success
// in both cases.
Status complete(Command& request, const Command::Args& words, bool descriptions) {
  Command& root = request.root();
  const std::string to_complete = words.back();
  // The word at the cursor is still being typed, so the command is looked up from the finished
  // words alone.
  Command::Args before(words.begin(), words.end() - 1);
  auto found = root.find(before);
  std::ostream& out = request.out();
  if (found.error) {
    out << ":" << kError << "\n";
    request.err() << "Completion ended with directive: " << directive_name(kError) << "\n";
    return {};
  }
  Command& c = *found.command;
  // Done before parsing and listing so that flags added here are both recognised and offered.
  c.init_default_flags();
  std::vector<std::string> candidates;
  unsigned directive = kDefault;
  // A value is being typed either inside the word ("--name=v") or after a flag that waits for one
  // ("--name" and then the cursor). Both leave the candidates empty and the directive at kDefault,
  // so the reply is ":0" and the shell completes file names.
  const bool value_wanted = (has_prefix(to_complete, "-") && to_complete.find('=') != std::string::npos) ||
                            (!found.args.empty() && flag_wants_value(c, found.args.back()));
  if (!value_wanted) {
    // Parsing marks the flags already given; a word that does not parse only loses that.
    (void)c.parse_flags(found.args);
    // Only reached when no "=" is present, since a dash word containing one was taken as a value
    // above.
    if (has_prefix(to_complete, "-")) {
      auto offer = [&](const Flag* f) {
        // A flag already on the line is not offered again unless it can be repeated: after "--tag
        // a", the word "--t" still brings up --tag.
        if (f->hidden || (f->changed && !f->value->repeatable())) return;
        // The long and short spellings are separate candidates. Typing "-" matches both, while
        // "--" matches just the long one, because "-h" does not begin with "--".
        if (has_prefix("--" + f->name, to_complete)) candidates.push_back("--" + f->name + "\t" + f->usage);
        if (!f->shorthand.empty() && has_prefix("-" + f->shorthand, to_complete))
          candidates.push_back("-" + f->shorthand + "\t" + f->usage);
      };
      // Takes the vector by value, so sorting reorders a copy of the pointers and the flags
      // themselves are untouched.
      auto by_name = [](std::vector<Flag*> fs) {
        std::stable_sort(fs.begin(), fs.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
        return fs;
      };
      // The command's own flags come first and inherited ones after them, each group sorted by
      // name, so "worker -" lists --help before --verbose.
      for (const Flag* f : by_name(c.local_flags())) offer(f);
      for (const Flag* f : by_name(c.inherited_flags())) offer(f);
      // Set even when no flag matches, so that a mistyped flag does not turn into a list of file
      // names.
      directive = kNoFileComp;
    } else if (c.positional().empty()) {
      // Subcommands are offered only until a positional argument appears. After "worker claude x"
      // nothing is offered and the directive stays kDefault, which leaves the shell to complete
      // files.
      for (const Command* sub : c.commands()) {
        if (!sub->is_available()) continue;
        if (has_prefix(sub->name(), to_complete)) candidates.push_back(sub->name() + "\t" + sub->short_help);
        // Set before knowing whether any name matches: one available subcommand is enough to rule
        // out file names. A command without any keeps kDefault.
        directive = kNoFileComp;
      }
    }
  }
  // Copied on purpose, since each candidate is cut down in place before printing.
  for (std::string comp : candidates) {
    if (!descriptions) comp = comp.substr(0, comp.find('\t'));
    // The protocol allows one line per candidate, so a usage text such as "multi\nline" is cut to
    // "multi". Without the cut, the second line would reach the shell as a candidate of its own.
    comp = comp.substr(0, comp.find('\n'));
    out << trim_space(comp) << "\n";
  }
  // The directive must be the last line, because the scripts read it from the end of the output.
  out << ":" << directive << "\n";
  request.err() << "Completion ended with directive: " << directive_name(directive) << "\n";
  return {};
}

// Makes a name usable in a shell function: every byte that is not alphanumeric becomes "_", so
// "my-app" gives "my_app". The scripts still register completion under the unchanged program name.
// The cast to unsigned char is needed because isalnum is undefined for negative values.
std::string identifier(std::string_view name) {
  std::string s(name);
  for (char& ch : s)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return s;
}

std::string bash_script(std::string_view program, bool descriptions) {
  (void)descriptions;  // bash lists names only
  // Doubled braces are fmt escapes that print as single ones. The script splits the reply at its
  // last colon: "worker\n:4" yields directive 4 and the list "worker". Stderr is discarded, which
  // hides the summary line. Setting IFS to a newline keeps a candidate containing spaces in one
  // piece, and "$cur" is quoted so that an empty word still reaches the program as an argument.
  return fmt::format(R"SH(# bash completion for {0}                          -*- shell-script -*-

__{1}_complete() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}"
    local out directive
    out=$("${{COMP_WORDS[0]}}" __completeNoDesc "${{COMP_WORDS[@]:1:COMP_CWORD-1}}" "$cur" 2>/dev/null) || return
    directive=${{out##*:}}
    out=${{out%:*}}
    (( directive & 1 )) && return
    local IFS=$'\n'
    COMPREPLY=($(compgen -W "$out" -- "$cur"))
    (( directive & 2 )) && compopt -o nospace
    if (( ${{#COMPREPLY[@]}} == 0 && (directive & 4) == 0 )); then
        compopt -o filenames
        if (( directive & 16 )); then
            COMPREPLY=($(compgen -d -- "$cur"))
        else
            COMPREPLY=($(compgen -f -- "$cur"))
        fi
    fi
}}

complete -F __{1}_complete {0}
)SH",
                     program, identifier(program));
}

std::string zsh_script(std::string_view program, bool descriptions) {
  // The "#compdef" line must stay first for zsh to autoload the file. Colons inside names are
  // escaped because _describe splits name from description at a colon. The closing test covers
  // both ways of loading: autoloaded, the file is itself the body of the function and calls it at
  // once; sourced, it registers the function with compdef.
  return fmt::format(R"SH(#compdef {0}
# zsh completion for {0}                                  -*- shell-script -*-

_{1}() {{
    local out directive line name desc
    local -a lines comps opts
    out=$("${{words[1]}}" {2} "${{(@)words[2,CURRENT]}}" 2>/dev/null) || return 1
    lines=("${{(@f)out}}")
    directive=${{lines[-1]#:}}
    lines=("${{(@)lines[1,-2]}}")
    (( directive & 1 )) && return 1
    for line in "${{lines[@]}}"; do
        [[ -z $line ]] && continue
        name=${{line%%$'\t'*}}
        desc=
        [[ $line == *$'\t'* ]] && desc=${{line#*$'\t'}}
        comps+=("${{name//:/\\:}}${{desc:+:$desc}}")
    done
    (( directive & 2 )) && opts+=(-S '')
    if (( ${{#comps}} )); then
        _describe -t completions 'completions' comps "${{opts[@]}}"
    elif (( (directive & 4) == 0 )); then
        if (( directive & 16 )); then _files -/; else _files; fi
    fi
}}

if [ "$funcstack[1]" = "_{1}" ]; then
    _{1} "$@"
else
    compdef _{1} {0}
fi
)SH",
                     program, identifier(program), descriptions ? "__complete" : "__completeNoDesc");
}

std::string fish_script(std::string_view program, bool descriptions) {
  // Fish reads "name<TAB>description" itself, so the candidates are printed unchanged once the
  // directive line is removed. The -f option turns off fish's own file completion, so paths appear
  // only through __fish_complete_path, when there are no candidates and bit 4 is clear.
  return fmt::format(R"SH(# fish completion for {0}                                 -*- shell-script -*-

function __{1}_complete
    set -l args (commandline -opc)
    set -e args[1]
    set -l cur (commandline -ct)
    set -l out ({0} {2} $args $cur 2>/dev/null)
    test (count $out) -gt 0; or return
    set -l directive (string replace -r '^:' '' -- $out[-1])
    set -e out[-1]
    test (math "bitand($directive, 1)") -eq 0; or return
    if test (count $out) -gt 0
        printf '%s\n' $out
    else if test (math "bitand($directive, 4)") -eq 0
        __fish_complete_path $cur
    end
end

complete -c {0} -f -a '(__{1}_complete)'
)SH",
                     program, identifier(program), descriptions ? "__complete" : "__completeNoDesc");
}

std::string powershell_script(std::string_view program, bool descriptions) {
  // No function name is needed here, so {1} is the request command rather than the identifier. The
  // typed line is cut at the cursor, and an empty word is added back as "" because the text alone
  // does not show it. A missing description becomes a space, since CompletionResult rejects an
  // empty tooltip.
  return fmt::format(R"SH(# powershell completion for {0}                           -*- shell-script -*-

Register-ArgumentCompleter -Native -CommandName '{0}' -ScriptBlock {{
    param($WordToComplete, $CommandAst, $CursorPosition)
    $Command = "$CommandAst"
    $Command = $Command.Substring(0, [Math]::Min($CursorPosition - $CommandAst.Extent.StartOffset, $Command.Length))
    $Program, $Arguments = $Command.Split(" ", 2)
    $Request = "$Program {1} $Arguments"
    if ($WordToComplete -eq "") {{ $Request += ' ""' }}
    $Out = @(Invoke-Expression -Command "$Request" 2>$null)
    if ($Out.Count -eq 0) {{ return }}
    $Directive = [int]($Out[-1].TrimStart(':'))
    if ($Directive -band 1) {{ return }}
    $Out | Select-Object -SkipLast 1 | Where-Object {{ $_ -ne '' }} | ForEach-Object {{
        $Name, $Description = $_.Split("`t", 2)
        if (-not $Description) {{ $Description = " " }}
        [System.Management.Automation.CompletionResult]::new($Name, $Name, 'ParameterValue', $Description)
    }}
}}
)SH",
                     program, descriptions ? "__complete" : "__completeNoDesc");
}

// Builds one "completion <shell>" command. The script is generated when the command runs, while
// the long help arrives already formatted.
std::unique_ptr<Command> shell_command(std::string shell, std::string long_help,
                                       std::string (*script)(std::string_view, bool)) {
  auto c = std::make_unique<Command>();
  c->use = shell;
  c->short_help = "Generate the autocompletion script for " + shell;
  c->long_help = std::move(long_help);
  c->args = no_args();
  auto no_desc = std::make_shared<bool>(false);
  c->flags().boolean(*no_desc, "no-descriptions", false, "disable completion descriptions");
  c->run = [no_desc, script](Command& self, const Command::Args&) -> Status {
    // The name comes from the root because self is the shell's subcommand, such as "bash". The
    // flag is negative, so it is inverted: without --no-descriptions the generator receives true.
    self.out() << script(self.root().name(), !*no_desc);
    return {};
  };
  // The flag's storage lives as long as the command through the run function's capture.
  return c;
}

}  // namespace

// Call this after root.use is set, because the help texts are formatted with the root's name here.
// The root takes ownership of the finished command.
void add_completion_command(Command& root) {
  const std::string name = root.name();
  auto completion = std::make_unique<Command>();
  completion->use = "completion";
  completion->short_help = "Generate the autocompletion script for the specified shell";
  completion->long_help = fmt::format(
      "Generate the autocompletion script for {} for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.\n",
      name);
  completion->args = no_args();
  // Generating a script needs none of the program's start-up work.
  completion->persistent_pre_run = [](Command&, const Command::Args&) -> Status { return {}; };
  // The shell commands set no start-up hook of their own, so they pick up the empty one on their
  // parent rather than the root's.
  completion->add_command(shell_command("bash",
                                        fmt::format(R"SH(Generate the autocompletion script for the bash shell.

This script depends on the 'bash-completion' package.
If it is not installed already, you can install it via your OS's package manager.

To load completions in your current shell session:

	source <({0} completion bash)

To load completions for every new session, execute once:

#### Linux:

	{0} completion bash > /etc/bash_completion.d/{0}

#### macOS:

	{0} completion bash > $(brew --prefix)/etc/bash_completion.d/{0}

You will need to start a new shell for this setup to take effect.
)SH",
                                                    name),
                                        bash_script));
  completion->add_command(shell_command("fish",
                                        fmt::format(R"SH(Generate the autocompletion script for the fish shell.

To load completions in your current shell session:

	{0} completion fish | source

To load completions for every new session, execute once:

	{0} completion fish > ~/.config/fish/completions/{0}.fish

You will need to start a new shell for this setup to take effect.
)SH",
                                                    name),
                                        fish_script));
  completion->add_command(shell_command("powershell",
                                        fmt::format(R"SH(Generate the autocompletion script for powershell.

To load completions in your current shell session:

	{0} completion powershell | Out-String | Invoke-Expression

To load completions for every new session, add the output of the above command
to your powershell profile.
)SH",
                                                    name),
                                        powershell_script));
  // The doubled braces print as "${fpath[1]}/_app" for a program called app. The file name keeps
  // its leading underscore because zsh looks for completion functions under such names.
  completion->add_command(shell_command("zsh",
                                        fmt::format(R"SH(Generate the autocompletion script for the zsh shell.

If shell completion is not already enabled in your environment you will need
to enable it.  You can execute the following once:

	echo "autoload -U compinit; compinit" >> ~/.zshrc

To load completions in your current shell session:

	source <({0} completion zsh)

To load completions for every new session, execute once:

#### Linux:

	{0} completion zsh > "${{fpath[1]}}/_{0}"

#### macOS:

	{0} completion zsh > $(brew --prefix)/share/zsh/site-functions/_{0}

You will need to start a new shell for this setup to take effect.
)SH",
                                                    name),
                                        zsh_script));
  root.add_command(std::move(completion));
}

// Registers the two commands the generated scripts call. They differ only in whether descriptions
// are printed.
void add_complete_request_command(Command& root) {
  for (bool descriptions : {true, false}) {
    auto c = std::make_unique<Command>();
    c->use = descriptions ? "__complete [command-line]" : "__completeNoDesc [command-line]";
    c->short_help = "Request shell completion choices for the specified command-line";
    // Reads c->name(), so it has to follow the assignment of use.
    c->long_help = fmt::format(
        "{} is a special command that is used by the shell completion logic\n"
        "to request completion choices for the specified command-line.",
        c->name());
    // Keeps these internal commands out of the help and out of their own candidates.
    c->hidden = true;
    // The words belong to some other command's line and must arrive untouched. If they were parsed
    // here, an unfinished "--o" would be refused as an unknown flag before complete() saw it.
    c->disable_flag_parsing = true;
    // Guarantees the last word that complete() reads. The scripts satisfy it by passing the cursor
    // word even when it is empty.
    c->args = minimum_args(1);
    // Pressing Tab must not trigger the application's start-up hook, so the root's hook is
    // replaced with an empty one.
    c->persistent_pre_run = [](Command&, const Command::Args&) -> Status { return {}; };
    // Captured by value, because the loop variable is gone by the time the command runs.
    c->run = [descriptions](Command& self, const Command::Args& words) { return complete(self, words, descriptions); };
    root.add_command(std::move(c));
  }
}

}  // namespace malvoss::platform
