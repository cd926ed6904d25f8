// Skill packages on a 64 MiB tree of 1999 text files plus its SKILL.md (2000 entries, the
// package limit): packing with generate_skill_zip beside `zip -6 -X -q -r` over the same tree,
// extract beside `unzip -q` of the same package, and validate. Bytes per second of the tree.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "platform/base/context.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/process/process.hpp"
#include "skill/archive/archive.hpp"
#include "skill/cache/cache.hpp"

namespace {

using namespace malvoss;
namespace fs = std::filesystem;

// Builds one pseudo-random skill tree in a temporary directory, once per process, and measures
// packing, extracting and validating it. fixture() holds what the benchmarks share: the texts in
// memory for the packer, the same tree on disk for zip, and the finished package both in memory
// and on disk. The command-line tools go through run(), which reports failures on the benchmark
// state. All five benchmarks credit the uncompressed tree size per iteration, so their byte rates
// can be compared directly.
constexpr std::size_t kTreeBytes = 64u << 20;
constexpr int kFiles = 1999;

// Owns the temporary directory: destroying the fixture deletes it with everything the benchmarks
// wrote there. `bytes` counts the uncompressed texts including SKILL.md, not the package.
struct Fixture {
  std::string dir;  // holds skill/, the packages and the extraction targets
  std::string skill_md;
  std::map<std::string, std::string> files;
  std::string package;
  std::int64_t bytes = 0;

  ~Fixture() { fs::remove_all(dir); }
};

// Text that compresses about as source code and prose do.
std::string text(std::mt19937& rng, std::size_t n) {
  static const char* const words[] = {"skill",  "report", "the",   "of",     "return", "value",
                                      "const",  "if",     "table", "render", "page",   "file",
                                      "string", "{",      "}",     "(x);",   "=",      "data",
                                      "for",    "while",  "and",   "to",     "in",     "// note"};
  std::string out;
  // The loop overshoots n by at most 10 bytes (a 7-byte word, a separator and 3 digits starting
  // from n - 1), so the 16 spare bytes avoid a reallocation.
  out.reserve(n + 16);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
  std::uniform_int_distribution<int> digit(0, 999);
  while (out.size() < n) {
    out += words[pick(rng)];
    // The length so far decides the separator, which gives irregular lines without a column
    // counter: at 75 bytes, 75 % 71 = 4 gives a newline, at 80 the remainder 9 gives a space.
    out += (out.size() % 71 < 6) ? '\n' : ' ';
    if (out.size() % 13 == 0) out += std::to_string(digit(rng));
  }
  // The loop ends at n or a little above it, so this only ever cuts, perhaps in the middle of a
  // word.
  out.resize(n);
  return out;
}

Fixture& fixture() {
  // Built on the first call and destroyed at process exit. If a step throws, unwinding deletes the
  // half-made tree and the next call starts over.
  static std::unique_ptr<Fixture> f = [] {
    auto made = platform::make_temp_dir("", "malvoss-skillzip-bench-*");
    if (!made) throw std::runtime_error(made.error().message());
    auto fx = std::make_unique<Fixture>();
    fx->dir = *made;
    // The fixed seed repeats the same tree from run to run. The draws are sequential, so changing
    // the SKILL.md length or the file order changes all the text that follows.
    std::mt19937 rng(7);
    fx->skill_md = "---\nname: bench\ndescription: A large skill.\n---\n" + text(rng, 2048) + "\n";
    // SKILL.md takes 2097 bytes, which leaves (67108864 - 2097) / 1999 = 33570 bytes per file. The
    // division drops 337 bytes, so the tree is that much short of 64 MiB.
    const std::size_t per_file = (kTreeBytes - fx->skill_md.size()) / kFiles;
    fs::create_directories(fx->dir + "/skill");
    // The temporary stream closes at the end of the statement, so the file is flushed before any
    // tool reads it.
    std::ofstream(fx->dir + "/skill/SKILL.md", std::ios::binary) << fx->skill_md;
    for (int i = 0; i < kFiles; ++i) {
      // Spreads the files over 40 directories: file 41 becomes part1/file41.txt.
      const std::string rel = "part" + std::to_string(i % 40) + "/file" + std::to_string(i) + ".txt";
      std::string data = text(rng, per_file);
      fs::create_directories(fs::path(fx->dir + "/skill/" + rel).parent_path());
      std::ofstream(fx->dir + "/skill/" + rel, std::ios::binary) << data;
      // The size has to be taken before the text is moved into the map below.
      fx->bytes += static_cast<std::int64_t>(data.size());
      fx->files.emplace(rel, std::move(data));
    }
    fx->bytes += static_cast<std::int64_t>(fx->skill_md.size());
    auto pkg = skill::cache::generate_skill_zip(fx->skill_md, fx->files);
    if (!pkg) throw std::runtime_error(pkg.error().message());
    fx->package = *std::move(pkg);
    // Checked once here, so the extract and validate benchmarks start from a package known to
    // pass.
    if (auto s = skill::archive::validate(fx->package); !s) throw std::runtime_error(s.error().message());
    std::ofstream(fx->dir + "/package.zip", std::ios::binary) << fx->package;
    return fx;
  }();
  return *f;
}

// Runs a tool to completion in `dir`. Nothing is returned: a failed start or a failed exit is
// recorded on `state`. The time a caller measures includes starting the process.
void run(const std::string& program, std::vector<std::string> args, const std::string& dir,
         benchmark::State& state) {
  auto p = platform::Process::start(platform::Context::background(),
                                    {.program = program, .args = std::move(args), .dir = dir});
  if (!p) return state.SkipWithError(p.error().message().c_str());
  if (auto s = p->wait(); !s) state.SkipWithError((program + ": " + s.error().message()).c_str());
}

void BM_GenerateSkillZip(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto zip = skill::cache::generate_skill_zip(f.skill_md, f.files);
    if (!zip) return state.SkipWithError(zip.error().message().c_str());
    // Uses the result, so the compiler can't drop the packing as dead work.
    benchmark::DoNotOptimize(zip->data());
  }
  state.SetBytesProcessed(state.iterations() * f.bytes);
}

// Floor: Info-ZIP at the same level, without extra fields, over the tree on disk.
void BM_Floor_ZipTool(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    // zip updates an archive that already exists, so a leftover from the previous iteration would
    // change the work being measured. Deleting it is kept off the clock.
    fs::remove(f.dir + "/tool.zip");
    state.ResumeTiming();
    // The relative name "skill" resolves against f.dir, the working directory given to run().
    run("zip", {"-6", "-X", "-q", "-r", f.dir + "/tool.zip", "skill"}, f.dir, state);
  }
  state.SetBytesProcessed(state.iterations() * f.bytes);
}

void BM_Extract(benchmark::State& state) {
  auto& f = fixture();
  const std::string dest = f.dir + "/out";
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration extracts into a path that doesn't exist yet; deleting some 2000 files from
    // the last one is not timed.
    fs::remove_all(dest);
    state.ResumeTiming();
    if (auto s = skill::archive::extract(f.package, dest); !s)
      return state.SkipWithError(s.error().message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * f.bytes);
}

// Floor: Info-ZIP's unzip of the same package (read from the page cache).
void BM_Floor_Unzip(benchmark::State& state) {
  auto& f = fixture();
  const std::string dest = f.dir + "/unzipped";
  for (auto _ : state) {
    state.PauseTiming();
    // unzip asks before overwriting existing files, so the old target must be gone before it
    // starts.
    fs::remove_all(dest);
    state.ResumeTiming();
    run("unzip", {"-q", f.dir + "/package.zip", "-d", dest}, f.dir, state);
  }
  state.SetBytesProcessed(state.iterations() * f.bytes);
}

void BM_Validate(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    if (auto s = skill::archive::validate(f.package); !s)
      return state.SkipWithError(s.error().message().c_str());
  }
  // Credited with the tree's size although the input is the smaller package, which keeps the
  // figure on the same scale as extraction.
  state.SetBytesProcessed(state.iterations() * f.bytes);
}

BENCHMARK(BM_GenerateSkillZip)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time matters most for the two tools: their work happens in a child process, which this
// process's own CPU time would leave out.
BENCHMARK(BM_Floor_ZipTool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Extract)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Floor_Unzip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
