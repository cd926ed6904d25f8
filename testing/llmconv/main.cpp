// llmconv: converts LLM wire bodies and stream transcripts between protocols the way the model
// router does, and rewrites the golden files of the translation library (--update).
#include <filesystem>
#include <iostream>
#include <iterator>

#include "llmprotocol/adapter.hpp"
#include "platform/base/clock.hpp"
#include "platform/cli/command.hpp"
#include "platform/fs/files.hpp"
#include "testing/llmconv/convert.hpp"

namespace {

using namespace malvoss;
namespace fs = std::filesystem;
using testing::llmconv::Kind;

constexpr std::size_t kMaxInput = 64u << 20;

// Writes only goldens whose bytes changed, so a second run with nothing new prints nothing. The
// first failure stops it, and goldens written before that stay. It deletes nothing; leftovers are
// reported by the stale check in golden_test.cpp.
platform::Status update(const fs::path& testdata, std::ostream& out) {
  for (const auto& g : testing::llmconv::goldens(testdata)) {
    auto in = platform::read_file(g.source.string(), kMaxInput);
    if (!in) return platform::fail(in.error());
    auto conv = testing::llmconv::convert(g.kind, g.from, g.to, *in);
    if (!conv) return platform::fail(platform::wrap(conv.error(), g.source.string() + " to " + g.to));
    // A golden that can't be read counts as absent: it is written and reported as "created".
    auto old = platform::read_file(g.golden.string(), kMaxInput);
    if (old && *old == *conv) continue;
    std::error_code ec;
    // The error_code overload does not throw; the write that follows decides whether this golden
    // succeeded.
    fs::create_directories(g.golden.parent_path(), ec);
    if (auto s = platform::write_file_atomic(g.golden.string(), *conv, 0644, false); !s) return s;
    out << (old ? "updated " : "created ") << g.golden.string() << "\n";
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::string from, to, testdata = LLMCONV_TESTDATA;
  bool response = false, stream = false, do_update = false;
  // The same time as in golden_test.cpp. Running --update with another --now can write goldens
  // that the tests then reject.
  std::uint64_t now_secs = 1700000000;

  platform::Command root;
  root.use = "llmconv [file]";
  root.short_help = "Convert LLM request bodies, responses and stream transcripts between protocols";
  root.silence_usage = true;
  root.flags().string(from, "from", "", "protocol of the input");
  root.flags().string(to, "to", "", "protocol of the output");
  root.flags().boolean(response, "response", false, "the input is a complete response body");
  root.flags().boolean(stream, "stream", false, "the input is an SSE transcript");
  root.flags().uint64(now_secs, "now", now_secs, "the current time in Unix seconds");
  root.flags().boolean(do_update, "update", false, "rewrite the golden files from their sources");
  root.flags().string(testdata, "testdata", testdata, "the folder of sources and goldens");
  root.run = [&](platform::Command& cmd, const platform::Command::Args& args) -> platform::Status {
    // Built inside run because now_secs has its final value only after the flags are parsed. It
    // lives until run returns, which covers the conversion.
    platform::ManualClock clock(platform::TimePoint{} + std::chrono::seconds(now_secs));
    llmprotocol::init(clock);
    // Comes before the check of --from and --to, since the goldens bring their own protocols.
    if (do_update) return update(testdata, cmd.out());
    if (from.empty() || to.empty()) return platform::fail("--from and --to are required");
    std::string input;
    if (args.empty()) {
      // Stream buffer iterators take the bytes as they are; formatted reading would drop
      // whitespace, and with it the blank lines between SSE frames.
      input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
      auto in = platform::read_file(args[0], kMaxInput);
      if (!in) return platform::fail(in.error());
      input = std::move(*in);
    }
    // If both flags are given, --stream wins over --response; with neither, the input is a
    // request.
    const Kind kind = stream ? Kind::stream : response ? Kind::response : Kind::request;
    auto out = testing::llmconv::convert(kind, from, to, input);
    if (!out) return platform::fail(out.error());
    // No newline is added, so redirected output is exactly what convert returned.
    cmd.out() << *out;
    return {};
  };
  std::vector<std::string> args(argv + 1, argv + argc);
  return root.execute(args) ? 0 : 1;
}
