/*
 * Pins down the command tree's behaviour from flag parsing and subcommand lookup to execution,
 * help text and shell completion, mostly by comparing exact output. The tests that need a command
 * tree build a fresh one whose flags write into its own members, whose output goes to string
 * streams and whose hooks and actions append to a trace. Most tests are tables: a row gives the
 * words of a command line and the expected results. A new tree per row matters because parsing
 * leaves values and "changed" marks behind. The trace shows which hooks and actions ran, and in
 * what order.
 */
#include "platform/cli/command.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace malvoss::platform {
namespace {

using namespace std::chrono_literals;

// A small tree: app (flags --name/-n, --timeout, --id, --tag, -b, -c; persistent --verbose/-V)
//   ├ worker (persistent --org, runnable, no args) ─ claude (runnable)
//   ├ hidden-cmd (hidden)
//   └ topic (not runnable, no children: a help topic)
struct Tree {
  // The flags write directly into these members and the hooks capture this, so a Tree must stay
  // where it was constructed. Copying or moving it would leave both pointing at the old object.
  std::string name;
  Duration timeout{};
  std::uint64_t id = 0;
  std::vector<std::string> tags;
  bool b = false, c = false, verbose = false;
  std::string org;
  std::vector<std::string> trace;  // hooks and actions, in order
  std::unique_ptr<Command> root = std::make_unique<Command>();
  std::ostringstream out, err;

  Tree() {
    root->use = "app";
    root->short_help = "The app";
    root->version = "1.2.3";
    // The placeholder is replaced with the version, so --version prints "app 1.2.3".
    root->version_template = "app {{.Version}}\n";
    // Lets the root accept loose words, so "anything" runs it instead of failing as an unknown
    // command.
    root->args = arbitrary_args();
    root->flags().string(name, "name", "def", "the name", "n");
    root->flags().duration(timeout, "timeout", 30s, "a timeout");
    root->flags().uint64(id, "id", 0, "an id");
    // The default {"x"} gives way to the first value on the command line and is not added to:
    // "--tag a --tag=b" ends as {"a", "b"}.
    root->flags().string_array(tags, "tag", {"x"}, "tags (repeatable)");
    root->flags().boolean(b, "bee", false, "switch b", "b");
    root->flags().boolean(c, "cee", false, "switch c", "c");
    root->persistent_flags().boolean(verbose, "verbose", false, "verbose output", "V");
    // Records the path of the command being run, not of the root that owns the hook, which shows
    // that descendants use it too.
    root->persistent_pre_run = [this](Command& cmd, const Command::Args&) -> Status {
      trace.push_back("pre:" + cmd.command_path());
      return {};
    };
    // Logs the number of positional arguments. The other runnable commands copy this action, and
    // the path in the entry tells them apart.
    root->run = [this](Command& cmd, const Command::Args& a) -> Status {
      trace.push_back("run:" + cmd.command_path() + ":" + std::to_string(a.size()));
      return {};
    };
    auto worker = std::make_unique<Command>();
    worker->use = "worker";
    worker->short_help = "Start a worker";
    worker->args = no_args();
    worker->persistent_flags().string(org, "org", "", "organisation");
    worker->run = root->run;
    auto claude = std::make_unique<Command>();
    claude->use = "claude";
    claude->short_help = "Claude worker";
    claude->run = root->run;
    // Lets the tests check that an error from this command is printed without the usage text after
    // it.
    claude->silence_usage = true;
    // Children are attached before their parent is moved into the tree, since the local pointer is
    // empty after the move.
    worker->add_command(std::move(claude));
    root->add_command(std::move(worker));
    auto hidden = std::make_unique<Command>();
    hidden->use = "hidden-cmd";
    hidden->hidden = true;
    hidden->run = root->run;
    root->add_command(std::move(hidden));
    auto topic = std::make_unique<Command>();
    // Has no action and no children, which makes it a help topic: it is listed separately and left
    // out of completion.
    topic->use = "topic";
    topic->short_help = "About things";
    root->add_command(std::move(topic));
    // Supplies a hidden help command, so no help entry appears in the listings that are compared
    // word for word. Its long name still counts towards the column width in the root help.
    auto help = std::make_unique<Command>();
    help->use = "__help_disabled";
    help->hidden = true;
    root->set_help_command(std::move(help));
    // Set on the root alone, yet output and errors of subcommands arrive here as well.
    root->set_out(out);
    root->set_err(err);
  }
};

TEST(CommandFlags, ParsesTheConventionalForms) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    Duration timeout;
    std::vector<std::string> tags;
    bool b, c;
    std::vector<std::string> positional;
    std::vector<std::string> changed;
  };
  // Some rows need a closer look. In "-bnv" the switch b takes no value, so n follows and takes
  // the remaining "v". In "-n=v" the "=" is dropped. Everything after "--" is positional, even
  // "--name", while a lone "-" is an ordinary argument. "--name=" sets an empty string and still
  // counts as given.
  const Case cases[] = {
      {{}, "def", 30s, {"x"}, false, false, {}, {}},
      {{"--name=v"}, "v", 30s, {"x"}, false, false, {}, {"name"}},
      {{"--name", "v", "pos"}, "v", 30s, {"x"}, false, false, {"pos"}, {"name"}},
      {{"a", "-n", "v", "b"}, "v", 30s, {"x"}, false, false, {"a", "b"}, {"name"}},
      {{"-nv"}, "v", 30s, {"x"}, false, false, {}, {"name"}},
      {{"-n=v"}, "v", 30s, {"x"}, false, false, {}, {"name"}},
      {{"-bc"}, "def", 30s, {"x"}, true, true, {}, {"bee", "cee"}},
      {{"-bnv"}, "v", 30s, {"x"}, true, false, {}, {"bee", "name"}},
      {{"--bee=false", "--cee"}, "def", 30s, {"x"}, false, true, {}, {"bee", "cee"}},
      {{"--timeout", "1m30s"}, "def", 90s, {"x"}, false, false, {}, {"timeout"}},
      {{"--tag", "a", "--tag=b"}, "def", 30s, {"a", "b"}, false, false, {}, {"tag"}},
      {{"--", "--name", "v"}, "def", 30s, {"x"}, false, false, {"--name", "v"}, {}},
      {{"-", "x"}, "def", 30s, {"x"}, false, false, {"-", "x"}, {}},
      {{"--name="}, "", 30s, {"x"}, false, false, {}, {"name"}},
  };
  for (const auto& tc : cases) {
    Tree t;
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    ASSERT_TRUE(t.root->parse_flags(tc.args));
    EXPECT_EQ(t.name, tc.name);
    EXPECT_EQ(t.timeout, tc.timeout);
    EXPECT_EQ(t.tags, tc.tags);
    EXPECT_EQ(t.b, tc.b);
    EXPECT_EQ(t.c, tc.c);
    EXPECT_EQ(t.root->positional(), tc.positional);
    // Checks that a flag counts as changed because it was given, not because its value differs:
    // "--bee=false" leaves b at its default and is still marked. No row gives "id", so it must
    // stay unmarked throughout.
    for (const char* n : {"name", "timeout", "id", "tag", "bee", "cee"}) {
      bool want = std::find(tc.changed.begin(), tc.changed.end(), n) != tc.changed.end();
      EXPECT_EQ(t.root->flag_changed(n), want) << n;
    }
  }
}

TEST(CommandFlags, ReportsBadInputInTheConventionalWords) {
  // In "-bx" the b is consumed first, so the message quotes only what is left, "-x". "--id=-1"
  // delivers "-1" as a value, which then fails as an unsigned number. A flag with a shorthand is
  // named by both spellings, as in "-b, --bee".
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-bx"}, "unknown shorthand flag: 'x' in -x"},
      {{"--name"}, "flag needs an argument: --name"},
      {{"-n"}, "flag needs an argument: 'n' in -n"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--timeout", "abc"}, R"(invalid argument "abc" for "--timeout" flag: time: invalid duration "abc")"},
      {{"--id=-1"}, R"(invalid argument "-1" for "--id" flag: strconv.ParseUint: parsing "-1": invalid syntax)"},
      {{"-b=maybe"}, R"(invalid argument "maybe" for "-b, --bee" flag: strconv.ParseBool: parsing "maybe": invalid syntax)"},
  };
  for (const auto& [args, want] : cases) {
    Tree t;
    auto st = t.root->parse_flags(args);
    // Stops the test here if parsing succeeded, because the next line reads the error.
    ASSERT_FALSE(st) << want;
    EXPECT_EQ(st.error().message(), want);
  }
}

TEST(CommandFind, PicksTheSubcommandAmongNonFlagWords) {
  // rest holds the words left once the command names are taken out, in their original order. In
  // the first row the lookup must know that --org takes a value, so that it skips "1" and still
  // reaches "claude". A "--" ends the search, so "worker" after it is not a command.
  const struct {
    std::vector<std::string> args;
    std::string path;
    std::vector<std::string> rest;
  } cases[] = {
      {{"worker", "--org", "1", "claude"}, "app worker claude", {"--org", "1"}},
      {{"--name", "worker"}, "app", {"--name", "worker"}},  // a flag's value is not a command
      {{"-V", "worker"}, "app worker", {"-V"}},             // switches take no value
      {{"--", "worker"}, "app", {"--", "worker"}},
      {{"worker", "extra"}, "app worker", {"extra"}},
      {{"hidden-cmd"}, "app hidden-cmd", {}},
  };
  for (const auto& tc : cases) {
    Tree t;
    auto found = t.root->find(tc.args);
    EXPECT_EQ(found.command->command_path(), tc.path);
    EXPECT_EQ(found.args, tc.rest);
    // Lookup does not judge leftover words: "extra" after worker is simply passed on. Refusing it
    // is left to the argument check during execution.
    EXPECT_FALSE(found.error);
  }
}

TEST(CommandExecute, HelpUsageErrorsAndHooks) {
  // The completion command and the --help and --version flags are not defined by Tree, so their
  // presence here shows that execution adds them. Command names are padded to 15 characters, the
  // length of the hidden "__help_disabled", and followed by one space; "worker" therefore gets ten
  // spaces.
  const std::string root_help =
      "The app\n"
      "\n"
      "Usage:\n"
      "  app [options] [command]\n"
      "\n"
      "Available Commands:\n"
      "  completion      Generate the autocompletion script for the specified shell\n"
      "  worker          Start a worker\n"
      "\n"
      "Options:\n"
      "  -b, --bee                switch b\n"
      "  -c, --cee                switch c\n"
      "  -h, --help               help for app\n"
      "      --id uint            an id\n"
      "  -n, --name string        the name (default \"def\")\n"
      "      --tag stringArray    tags (repeatable) (default [x])\n"
      "      --timeout duration   a timeout (default 30s)\n"
      "  -V, --verbose            verbose output\n"
      "  -v, --version            version for app\n"
      "\n"
      "Additional help topics:\n"
      "  app topic           About things\n"  // padded to the longest sibling path, hidden ones too
      "\n"
      "Use \"app [command] --help\" for more information about a command.\n";
  // Own and inherited flags form separate blocks, and each aligns its descriptions to its own
  // longest entry.
  const std::string claude_usage =
      "Usage:\n"
      "  app worker claude [options]\n"
      "\n"
      "Options:\n"
      "  -h, --help   help for claude\n"
      "\n"
      "Global Options:\n"
      "      --org string   organisation\n"
      "  -V, --verbose      verbose output\n";
  // Help and version text belong on out, and errors on err. With "-h --nope" the bad flag wins
  // over the help request. In the last row -V is parsed as a flag, so the action counts one
  // argument.
  const struct {
    std::vector<std::string> args;
    bool ok;
    std::string out, err;
    bool usage_follows;  // the error line is followed by the usage and a blank line
    std::vector<std::string> trace;
  } cases[] = {
      {{"--help"}, true, root_help, "", false, {}},
      {{"-h", "--nope"}, false, "", "Error: unknown flag: --nope\n", true, {}},
      {{"--version"}, true, "app 1.2.3\n", "", false, {}},
      {{"worker", "claude", "-h"}, true, "Claude worker\n\n" + claude_usage, "", false, {}},
      {{"topic"}, true, "About things\n\n", "", false, {}},  // not runnable: help without usage
      {{"worker", "claude", "x"}, true, "", "", false, {"pre:app worker claude", "run:app worker claude:1"}},
      {{"worker", "--org=1", "claude", "--bogus"}, false, "", "Error: unknown flag: --bogus\n", false, {}},
      {{"worker", "x"}, false, "", "Error: unknown command \"x\" for \"app worker\"\n", true, {}},
      {{"anything", "-V"}, true, "", "", false, {"pre:app", "run:app:1"}},
  };
  for (const auto& tc : cases) {
    Tree t;
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    auto st = t.root->execute(tc.args);
    EXPECT_EQ(static_cast<bool>(st), tc.ok);
    EXPECT_EQ(t.out.str(), tc.out);
    if (tc.usage_follows) {
      // The expected usage comes from the same tree after execution, so it includes the flags that
      // execution added.
      Command* c = t.root->find(tc.args).command;
      EXPECT_EQ(t.err.str(), tc.err + c->usage_string() + "\n");
    } else {
      EXPECT_EQ(t.err.str(), tc.err);
    }
    // Rows that show help, show the version or fail must leave the trace empty, which proves that
    // neither hook nor action ran.
    EXPECT_EQ(t.trace, tc.trace);
  }
}

TEST(CommandExecute, OwnPreRunHookReplacesTheAncestorsAndRunsAfterArgumentChecks) {
  Tree t;
  Command& worker = *t.root->find_child("worker");
  worker.persistent_pre_run = [&](Command& c, const Command::Args&) -> Status {
    t.trace.push_back("worker-pre:" + c.name());
    return fail("no config");
  };
  // claude has no hook of its own, so the nearest one above it, worker's, runs in place of the
  // root's. Its failure stops the action, hence the single trace entry. The usage text is missing
  // because claude silences it.
  EXPECT_FALSE(t.root->execute({"worker", "claude"}));
  EXPECT_EQ(t.trace, std::vector<std::string>{"worker-pre:claude"});
  EXPECT_EQ(t.err.str(), "Error: no config\n");
  t.trace.clear();
  // worker accepts no arguments, so "stray" is refused before the hook is called and the cleared
  // trace stays empty.
  EXPECT_FALSE(t.root->execute({"worker", "stray"}));
  EXPECT_TRUE(t.trace.empty());
}

TEST(CommandFlags, UsageLinesShowDefaultsTheConventionalWay) {
  std::string s, hidden, blank;
  bool sw = true;
  std::uint64_t n = 7;
  FlagSet fs;
  fs.string(s, "token", "secret", "a token");
  fs.string(blank, "blank", "", "multi\nline");
  // A hidden flag is still defined, but must not show up in the usage lines.
  fs.string(hidden, "old", "", "deprecated").hidden = true;
  fs.boolean(sw, "on", true, "a switch on by default", "o");
  fs.uint64(n, "count", 7, "a count");
  // Clears only the text shown as the default, so "secret" does not appear in the output.
  fs.lookup("token")->def_value.clear();  // secrets are blanked after definition
  // Lines are sorted by name, not by order of definition. An empty default is not shown, and the
  // second line of a usage text is indented to the description column.
  EXPECT_EQ(flag_usages(fs.all()),
            "      --blank string   multi\n"
            "                       line\n"
            "      --count uint     a count (default 7)\n"
            "  -o, --on             a switch on by default (default true)\n"
            "      --token string   a token\n");
}

TEST(CommandCompletion, AnswersCompletionRequests) {
  // The last line of the output is the directive: 4 means no file names and 0 leaves the choice to
  // the shell. Completing "-" after "worker --org 1" omits --org because it was already given, and
  // lists worker's own flags ahead of the inherited ones.
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"__complete", ""}, "completion\tGenerate the autocompletion script for the specified shell\n"
                           "worker\tStart a worker\n:4\n"},
      {{"__completeNoDesc", "w"}, "worker\n:4\n"},
      {{"__complete", "worker", "--o"}, "--org\torganisation\n:4\n"},
      {{"__complete", "worker", "--org", "1", "-"},
       "--help\thelp for worker\n-h\thelp for worker\n--verbose\tverbose output\n-V\tverbose output\n:4\n"},
      {{"__complete", "--name", ""}, ":0\n"},             // a flag value: the shell's own (file) completion
      {{"__complete", "--tag", "a", "--t"}, "--tag\ttags (repeatable)\n--timeout\ta timeout\n:4\n"},
      {{"__complete", "worker", "claude", "x", ""}, ":0\n"},
  };
  for (const auto& tc : cases) {
    Tree t;
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    ASSERT_TRUE(t.root->execute(tc.args));
    EXPECT_EQ(t.out.str(), tc.out);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(t.err.str().rfind("Completion ended with directive: ", 0), 0u);
    EXPECT_TRUE(t.trace.empty());  // completion runs no application hooks
  }
}

TEST(CommandCompletion, BashScriptIsValidShell) {
  Tree t;
  ASSERT_TRUE(t.root->execute({"completion", "bash"}));
  EXPECT_TRUE(t.trace.empty());
  const std::string path = ::testing::TempDir() + "/completion.bash";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before bash opens it.
  std::ofstream(path) << t.out.str();
  // With -n bash checks the syntax without running the script. The test needs bash on the machine.
  EXPECT_EQ(std::system(("bash -n " + path).c_str()), 0) << t.out.str();
  std::remove(path.c_str());
}

}  // namespace
}  // namespace malvoss::platform
