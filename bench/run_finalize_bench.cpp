// The run finaliser beside its floor, in one run, taken in alternation so a busy machine weighs
// on both alike:
//   finalize_required over a task repository with 20 new final files of 1 MiB: diff reconcile,
//     collection (hashing), storage configuration, 20 presigns and PUTs into moto through the
//     storage-route stand-in, git status/add/diff/commit/remote/push to a bare origin
//   vs the same 20 presigned PUTs (URLs fetched beforehand) from a bare http::Client loop plus
//     the same six git commands spawned directly on an equal repository
// Counters give each side's mean and the ratio.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/fs/files.hpp"
#include "platform/http/http_client.hpp"
#include "platform/process/process.hpp"
#include "testing/moto_server.hpp"
#include "testing/storage_api/fake_storage_api.hpp"
#include "worker/agentrun/finalizer.hpp"
#include "worker/identity/identity.hpp"
#include "workspace/snapshot.hpp"
#include "workspace/workspace.hpp"

namespace {

using namespace malvoss;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 20;
// Must stay a multiple of 8: write_files fills its block in 8-byte steps. At 1 << 20 that is
// 131,072 draws from the generator per file.
constexpr std::size_t kFileSize = 1 << 20;

const platform::Context& bg() {
  static const auto ctx = platform::Context::background();
  return ctx;
}

// Aborts instead of throwing, so a failed setup step or upload can never end up in the averages.
// Static destructors do not run on abort, so the directory made by Rig stays on disk.
[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

void must(const platform::CombinedOutput& r, const char* what) {
  if (!r.ok()) die(std::string(what) + ": " + r.status.error().message() + "\n" + r.output);
}

// Callers pass the arguments without the program name. It is put in front here, and dir becomes
// the working directory, so no -C is needed.
platform::CombinedOutput git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  return platform::run_combined(bg(), args, dir);
}

// Moto, the stand-in, two bare origins and the worker's identity, made once.
struct Rig {
  std::string root;
  std::optional<testing::MotoServer> moto;
  std::unique_ptr<testing::FakeStorageApi> api;
  std::string ours_origin, floor_origin, floor_repo;
  // One generator feeds both sides and is never reseeded, so each file gets new bytes and neither
  // repository can reuse an earlier blob. The fixed seed repeats the same sequence in the next
  // process.
  std::mt19937_64 rng{42};
  // Shared by both sides, so it rises by two per iteration: the first pair works in out/r1 and
  // out/f2, the second in out/r3 and out/f4.
  int turn = 0;

  Rig() {
    root = platform::make_temp_dir("", "run-finalize-bench-*").value();
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "bench@example.com", 1);
    ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "bench@example.com", 1);
    ::setenv("MALVOSS_WORKSPACE_ROOT", (root + "/ws").c_str(), 1);
    auto m = testing::MotoServer::start();
    if (!m) die("moto: " + m.error().message());
    moto.emplace(std::move(*m));
    auto a = testing::FakeStorageApi::start(moto->endpoint(), {.bucket = "bench-artifacts", .auth_token = "tok"});
    if (!a) die("stand-in: " + a.error().message());
    api = std::move(*a);
    ours_origin = bare("ours");
    floor_origin = bare("floor");
    floor_repo = root + "/floor-repo";
    must(git(root, {"clone", "-q", floor_origin, floor_repo}), "clone floor");
    worker::identity::set({.org_id = 12, .worker_id = 7, .server_addr = api->addr()});
  }
  ~Rig() { fs::remove_all(root); }

  std::string bare(const std::string& name) {
    const std::string seed = root + "/" + name + "-seed", out = root + "/" + name + ".git";
    fs::create_directories(seed);
    must(git(seed, {"init", "-q", "-b", "main"}), "init");
    // The temporary stream closes at the end of the statement, so the file is complete before git
    // add reads it. The same holds for the line below.
    std::ofstream(seed + "/README.md") << "seed\n";
    std::ofstream(seed + "/.gitignore") << "*.log\n";
    must(git(seed, {"add", "--all"}), "add");
    must(git(seed, {"commit", "-q", "-m", "seed"}), "commit");
    must(git(root, {"clone", "-q", "--bare", seed, out}), "clone bare");
    return "file://" + out;
  }

  // 20 new files of 1 MiB of fresh bytes under `dir`; their repository-relative paths.
  std::vector<std::string> write_files(const std::string& repo, const std::string& dir) {
    std::vector<std::string> rels;
    std::string block(kFileSize, '\0');
    for (int i = 0; i < kFiles; ++i) {
      // Random content hardly compresses, so uploads and git objects stay near 1 MiB per file.
      for (std::size_t j = 0; j < block.size(); j += 8) {
        const std::uint64_t v = rng();
        std::memcpy(block.data() + j, &v, 8);
      }
      const std::string rel = dir + "/report" + std::to_string(i) + ".bin";
      fs::create_directories(fs::path(repo + "/" + rel).parent_path());
      std::ofstream(repo + "/" + rel, std::ios::binary) << block;
      rels.push_back(rel);
    }
    return rels;
  }
};

// Built on first use, which is the first prepare_ours call and so outside both timed sections.
Rig& rig() {
  static Rig r;
  return r;
}

// A new turn of the task with 20 declared final files, its tree taken before they were written.
worker::agentrun::PreparedRun prepare_ours() {
  Rig& r = rig();
  const std::string request_id = "r" + std::to_string(++r.turn);
  workspace::TaskWorkspaceRequest req;
  req.org_id = 12;
  req.project_id = "prj_bench";
  req.task_id = "t1";
  req.request_id = request_id;
  req.clone_url = r.ours_origin;
  auto ws = workspace::prepare_task_workspace(bg(), req);
  if (!ws) die("prepare: " + ws.error().message());
  worker::agentrun::PreparedRun p;
  auto request = std::make_shared<worker::agentrun::domain::RunRequest>();
  request->run_id = "run-" + request_id;
  request->workspace.project_id = "prj_bench";
  p.request = request;
  p.execution.runtime = "claude";
  p.workspace.work_dir = ws->effective_work_dir;
  p.workspace.repo_dir = ws->repo_dir;
  p.workspace.task_dir = ws->task_dir;
  p.workspace.artifact_manifest_path = ws->artifact_manifest_path;
  // Has to run before write_files: the finaliser compares against this tree, and files already in
  // it would not count as new.
  p.workspace.pre_run_tree_sha = workspace::capture_pre_run_tree(bg(), ws->repo_dir).value();
  // One JSON object per line, such as {"path":"out/r1/report0.bin","is_final":true}. The stream
  // closes when the function returns, so the manifest is fully written before finalize_ours
  // starts.
  std::ofstream manifest(ws->artifact_manifest_path, std::ios::app);
  for (const auto& rel : r.write_files(ws->repo_dir, "out/" + request_id)) {
    manifest << "{\"path\":\"" << rel << "\",\"is_final\":true}\n";
  }
  return p;
}

// A successful return is not enough: the result must list exactly 20 artifacts, each completed and
// with a storage URI. Otherwise a turn that skipped uploads would look fast.
void finalize_ours(const std::shared_ptr<worker::agentrun::Finalizer>& fin, const worker::agentrun::PreparedRun& p) {
  agent::ExecutionResult exec;
  exec.message = "done";
  auto f = fin->finalize_required(bg(), &p, &exec, {});
  if (!f) die("finalize: " + f.error().message());
  if (f->result->artifacts.size() != kFiles) die("finalize: short");
  for (const auto& a : f->result->artifacts) {
    if (a.status != "completed" || a.storage_uri.empty()) die("finalize: upload of " + a.relative_path + " failed");
  }
}

// The two vectors run in parallel: urls[i] is the presigned target for paths[i].
struct FloorTurn {
  std::vector<std::string> paths;
  std::vector<std::string> urls;
};

FloorTurn prepare_floor() {
  Rig& r = rig();
  FloorTurn t;
  const std::string dir = "out/f" + std::to_string(++r.turn);
  for (const auto& rel : r.write_files(r.floor_repo, dir)) {
    t.paths.push_back(r.floor_repo + "/" + rel);
    // Presigned here, outside the timed part, so the floor pays for the PUTs alone. The one-hour
    // lifetime only has to cover the wait until this turn's uploads.
    auto url = r.api->storage().presign_put_object(bg(), r.api->bucket(), "floor/" + rel, std::chrono::hours(1));
    if (!url) die("presign: " + url.error().message());
    t.urls.push_back(*url);
  }
  return t;
}

void finalize_floor(const platform::http::Client& client, FloorTurn& t) {
  for (std::size_t i = 0; i < t.paths.size(); ++i) {
    platform::http::Request put;
    put.method = "PUT";
    put.url = t.urls[i];
    put.headers.set("Content-Type", "application/octet-stream");
    put.body = platform::read_file(t.paths[i], kFileSize * 2).value();
    put.content_length = put.body.size();
    auto sent = client.send(bg(), put);
    if (!sent || sent->status >= 300) die("floor put failed");
  }
  const std::string& repo = rig().floor_repo;
  // These commands run in the order of a normal commit and push. The diff result is dropped on
  // purpose: with --quiet, git exits with 1 when something is staged, which is the expected case
  // here.
  must(git(repo, {"status", "--porcelain", "--untracked-files=all"}), "status");
  must(git(repo, {"add", "--all"}), "add");
  (void)git(repo, {"diff", "--cached", "--quiet"});
  must(git(repo, {"commit", "-m", "task: agent run workspace"}), "commit");
  must(git(repo, {"remote", "get-url", "origin"}), "remote");
  // Only this clone pushes to the floor origin, so each push is a fast-forward.
  must(git(repo, {"push", "origin", "HEAD:main"}), "push");
}

template <class F>
Clock::duration timed(F&& f) {
  const auto t0 = Clock::now();
  f();
  return Clock::now() - t0;
}

void BM_FinalizeVsFloorPaired(benchmark::State& state) {
  auto fin = worker::agentrun::new_finalizer({.auth_token = "tok"});
  const platform::http::Client client;
  Clock::duration ours{}, floor{};
  int turn = 0;
  for (auto _ : state) {
    // Both sides are prepared before either is timed, so workspace setup, file writing and
    // presigning stay out of both durations.
    worker::agentrun::PreparedRun p = prepare_ours();
    FloorTurn t = prepare_floor();
    // Odd turns run the floor first, so neither side always meets moto after the other.
    const bool floor_first = (++turn % 2) == 1;
    Clock::duration o{}, f{};
    if (floor_first) f = timed([&] { finalize_floor(client, t); });
    o = timed([&] { finalize_ours(fin, p); });
    if (!floor_first) f = timed([&] { finalize_floor(client, t); });
    ours += o;
    floor += f;
    // Manual time takes only our side, so the benchmark's own time column is the finaliser. The
    // floor shows up in the counters alone.
    state.SetIterationTime(std::chrono::duration<double>(o).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = std::chrono::duration<double, std::milli>(ours).count() / n;
  state.counters["floor_ms"] = std::chrono::duration<double, std::milli>(floor).count() / n;
  // A ratio of the sums, not a mean of per-turn ratios, so one odd turn weighs only by its
  // duration. With 9 s against 7.5 s over 15 turns the counters read 600 ms, 500 ms and 1.2.
  state.counters["ratio"] = std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(floor).count();
}

// With 15 turns the floor goes first in 8 and second in 7.
BENCHMARK(BM_FinalizeVsFloorPaired)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

}  // namespace
