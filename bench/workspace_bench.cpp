// The task workspace beside its floors, in one run:
//   capture_pre_run_tree of a committed repository of 1,000 / 10,000 / 50,000 files  vs  the
//     same three git commands (read-tree HEAD, add --all, write-tree) from one `sh` with a
//     temporary GIT_INDEX_FILE; `git status --porcelain` of the same repository for reference
//   collect_final_artifacts of 1,000 final files of 1 MiB  vs  `sha256sum` over the same files
// The paired benchmarks take ours and the floor in alternation, so a busy machine weighs on
// both alike; their counters give each side's mean and the ratio.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs/files.hpp"
#include "platform/process/process.hpp"
#include "workspace/artifacts.hpp"
#include "workspace/snapshot.hpp"

namespace {

using namespace malvoss;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const platform::Context& bg() {
  static const auto ctx = platform::Context::background();
  return ctx;
}

// Ends the program with the command's own output, since a failed set-up or floor command would
// leave numbers that mean nothing.
void must(const platform::CombinedOutput& r, const char* what) {
  if (!r.ok()) {
    fprintf(stderr, "%s: %s\n%s\n", what, r.status.error().message().c_str(), r.output.c_str());
    std::abort();
  }
}

void run(const std::string& dir, std::vector<std::string> argv, const char* what) {
  must(platform::run_combined(bg(), argv, dir), what);
}

// Everything the benchmark makes lives under one temp dir, removed at exit.
struct Scratch {
  std::string root;
  // The variables are set in this process and inherited by the git commands it starts.
  // repository() calls scratch() before its first git command, so they are in place in time.
  Scratch() {
    root = platform::make_temp_dir("", "workspace-bench-*").value();
    // git reads no user or system configuration and commits under a fixed name.
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "bench@example.com", 1);
    ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "bench@example.com", 1);
  }
  ~Scratch() { fs::remove_all(root); }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// A committed repository of `files` small source-like files, 100 per directory, plus a few
// uncommitted changes, made once per size.
const std::string& repository(int files) {
  static std::map<int, std::string> made;
  if (auto it = made.find(files); it != made.end()) return it->second;
  const std::string repo = scratch().root + "/repo-" + std::to_string(files);
  fs::create_directories(repo);
  run(repo, {"git", "init", "-q", "-b", "main"}, "git init");
  for (int i = 0; i < files; ++i) {
    // File 0 to 99 go to src/d0, 100 to 199 to src/d1, so 1,000 files fill d0 to d9. The directory
    // is made at the first file of each hundred.
    const std::string dir = repo + "/src/d" + std::to_string(i / 100);
    if (i % 100 == 0) fs::create_directories(dir);
    std::ofstream f(dir + "/file" + std::to_string(i) + ".txt");
    f << "// file " << i << "\nint value_" << i << " = " << i * 7 << ";\nconst char* name = \"file " << i
      << "\";\n";
  }
  // Written before the add so that it is part of the commit and does not count among the later
  // changes.
  std::ofstream(repo + "/.gitignore") << "*.o\n.tovrin/tasks/\n";
  run(repo, {"git", "add", "--all"}, "git add");
  run(repo, {"git", "commit", "-q", "-m", "generated"}, "git commit");
  // One changed tracked file and one untracked file are left over, so a snapshot has to differ
  // from HEAD's tree. Each temporary stream closes at the end of its statement, so the contents
  // are on disk before anyone looks.
  std::ofstream(repo + "/src/d0/file0.txt", std::ios::app) << "// changed\n";
  std::ofstream(repo + "/NEW.md") << "new\n";
  return made.emplace(files, repo).first->second;
}

std::string capture_ours(const std::string& repo) {
  auto tree = workspace::capture_pre_run_tree(bg(), repo);
  // A tree name in a SHA-1 repository is 40 hex digits; anything else ends the run instead of
  // being timed.
  if (!tree || tree->size() != 40) {
    fprintf(stderr, "capture: %s\n", tree ? tree->c_str() : tree.error().message().c_str());
    std::abort();
  }
  return *tree;
}

std::string capture_floor(const std::string& repo) {
  const std::string index = scratch().root + "/floor-index";
  // The second "sh" becomes $0 and the index path $1. GIT_INDEX_FILE keeps the repository's own
  // index untouched, so each iteration meets the same uncommitted changes. The exit status is
  // saved in s before rm, so that removing the file cannot hide a failed git command.
  const std::vector<std::string> argv = {
      "sh", "-c",
      "f=$1; : > \"$f\"; export GIT_INDEX_FILE=\"$f\"; git read-tree HEAD && git add --all && git write-tree; "
      "s=$?; rm -f \"$f\"; exit $s",
      "sh", index};
  auto r = platform::run_combined(bg(), argv, repo);
  must(r, "floor");
  // Still ends with the newline that git write-tree prints; capture_ours returns the bare name.
  return r.output;
}

void git_status(const std::string& repo) { run(repo, {"git", "status", "--porcelain"}, "git status"); }

void BM_CapturePreRunTree(benchmark::State& state) {
  // Making the repository is slow, so it happens here, before the timed loop.
  const std::string& repo = repository(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(capture_ours(repo));
}

void BM_FloorShGitIndexFile(benchmark::State& state) {
  const std::string& repo = repository(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(capture_floor(repo));
}

void BM_GitStatusPorcelain(benchmark::State& state) {
  const std::string& repo = repository(static_cast<int>(state.range(0)));
  for (auto _ : state) git_status(repo);
}

void BM_CaptureVsFloorPaired(benchmark::State& state) {
  const std::string& repo = repository(static_cast<int>(state.range(0)));
  // Checks once, untimed, that both sides arrive at the same tree; otherwise their times would not
  // be comparable. The added newline matches the floor's raw output.
  if (capture_ours(repo) + "\n" != capture_floor(repo)) {
    state.SkipWithError("the snapshot and the floor disagree");
    return;
  }
  Clock::duration ours{}, floor{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(capture_ours(repo));
    // One clock reading ends our side and starts the floor's, so the two spans meet without a gap.
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(capture_floor(repo));
    auto t2 = Clock::now();
    ours += t1 - t0;
    floor += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = std::chrono::duration<double, std::milli>(ours).count() / n;
  state.counters["floor_ms"] = std::chrono::duration<double, std::milli>(floor).count() / n;
  // Time over time: above 1 means ours is slower. With 30 ms for ours and 20 ms for the floor it
  // is 1.5.
  state.counters["ratio"] = std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(floor).count();
}

// Starts with an arrow so that it continues the BENCHMARK expression, and further settings can
// follow it. Real time is used because git works in child processes, whose CPU time the
// benchmark's thread does not show.
#define SIZES ->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_CapturePreRunTree) SIZES;
BENCHMARK(BM_FloorShGitIndexFile) SIZES;
BENCHMARK(BM_GitStatusPorcelain) SIZES;
BENCHMARK(BM_CaptureVsFloorPaired) SIZES->MinTime(8);

// ---- collection of 1,000 files of 1 MiB ----

constexpr int kCollectFiles = 1000;
constexpr std::size_t kFileSize = 1 << 20;

struct CollectFixture {
  workspace::TaskWorkspace ws;
  std::vector<std::string> files;
  // Lays out the files, 100 per directory, and a manifest with one JSON line for each. The
  // manifest stream closes when the constructor returns, so the manifest is complete on disk
  // before the first collection reads it.
  CollectFixture() {
    ws.repo_dir = scratch().root + "/collect";
    ws.artifact_manifest_path = ws.repo_dir + "/.tovrin/tasks/t/turns/r/artifacts.jsonl";
    fs::create_directories(fs::path(ws.artifact_manifest_path).parent_path());
    std::ofstream manifest(ws.artifact_manifest_path);
    std::string block(kFileSize, '\0');
    for (int i = 0; i < kCollectFiles; ++i) {
      // Changes one byte in 64, 16,384 per file, instead of filling a whole MiB again. The value
      // is cut to a byte: for i = 3 and j = 128 it is 3 + 2 = 5. The bytes in between stay zero.
      for (std::size_t j = 0; j < block.size(); j += 64) block[j] = static_cast<char>(i + j / 64);
      const std::string rel = "out/d" + std::to_string(i / 100) + "/report" + std::to_string(i) + ".bin";
      fs::create_directories(fs::path(ws.repo_dir + "/" + rel).parent_path());
      std::ofstream(ws.repo_dir + "/" + rel, std::ios::binary) << block;
      // The manifest names files relative to repo_dir, while the files list keeps full paths for
      // sha256sum. The generated paths hold no character that JSON would need escaped.
      manifest << "{\"path\":\"" << rel << "\",\"is_final\":true,\"source\":\"diff\"}\n";
      files.push_back(ws.repo_dir + "/" + rel);
    }
  }
};

CollectFixture& collect_fixture() {
  static CollectFixture f;
  return f;
}

void collect_ours() {
  auto records = workspace::collect_final_artifacts(bg(), &collect_fixture().ws);
  // A collection that missed files would look fast, so a short result ends the program too.
  if (!records || records->size() != kCollectFiles) {
    fprintf(stderr, "collect: %s\n", records ? "short" : records.error().message().c_str());
    std::abort();
  }
  benchmark::DoNotOptimize(records);
}

void collect_floor() {
  // All 1,000 paths go to a single process, so its start-up cost is paid once per pass.
  std::vector<std::string> argv = {"sha256sum"};
  argv.insert(argv.end(), collect_fixture().files.begin(), collect_fixture().files.end());
  run(collect_fixture().ws.repo_dir, argv, "sha256sum");
}

void set_rate(benchmark::State& state) {
  // The product is widened to 64 bits first: one iteration is 1,048,576,000 bytes, so three
  // already exceed a signed 32-bit integer.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kCollectFiles * kFileSize);
}

void BM_CollectFinalArtifacts(benchmark::State& state) {
  // Builds the files here, outside the timed loop.
  collect_fixture();
  collect_ours();  // page cache warm for both sides
  for (auto _ : state) collect_ours();
  set_rate(state);
}

void BM_FloorSha256sum(benchmark::State& state) {
  collect_fixture();
  collect_floor();
  for (auto _ : state) collect_floor();
  set_rate(state);
}

void BM_CollectVsSha256sumPaired(benchmark::State& state) {
  collect_fixture();
  collect_ours();
  Clock::duration ours{}, floor{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    collect_ours();
    auto t1 = Clock::now();
    collect_floor();
    auto t2 = Clock::now();
    ours += t1 - t0;
    floor += t2 - t1;
  }
  // Decimal megabytes: one iteration counts as 1,048.576 MB for each side, so half a second per
  // pass gives about 2,097 MB/s.
  const double mb = static_cast<double>(state.iterations()) * kCollectFiles * kFileSize / 1e6;
  state.counters["ours_MBps"] = mb / std::chrono::duration<double>(ours).count();
  state.counters["floor_MBps"] = mb / std::chrono::duration<double>(floor).count();
  // Floor time over our time, so it compares throughput: above 1 means ours is faster.
  // BM_CaptureVsFloorPaired divides the other way round.
  state.counters["ratio"] = std::chrono::duration<double>(floor).count() / std::chrono::duration<double>(ours).count();
}

BENCHMARK(BM_CollectFinalArtifacts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CollectVsSha256sumPaired)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(20);

}  // namespace
