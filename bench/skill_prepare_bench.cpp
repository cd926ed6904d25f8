// Preparing and cleaning up a run's skill view over 100 current skills (no download), one run
// and ten at once, beside the floor: the same links made and removed by a bare loop plus the
// git commands of the cleanup's reset (status, restore, clean) spawned directly in the root.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/fs/files.hpp"
#include "platform/process/process.hpp"
#include "worker/agentrun/skill_preparer.hpp"
#include "worker/skillsync/baseline_committer.hpp"
#include "worker/skillsync/repository.hpp"

namespace {

using namespace malvoss;
namespace fs = std::filesystem;
namespace ar = worker::agentrun;

// Times batches of threads that each build and remove one view of the same 100 committed skills,
// through the preparer in one benchmark and through plain links and git in the other. A single
// Fixture, built on first use, holds the repository on disk, the plugin snapshots that match it
// and the preparer. at_once starts the threads and gives each a slot number, which run_once or
// floor_once turns into a directory of its own. The repository root is shared by all threads of a
// batch.
constexpr int kSkills = 100;

void write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream is closed at the end of this statement, so the content is written out
  // before the fixture commits it.
  std::ofstream(path) << content;
}

struct Fixture {
  std::string dir, root;
  worker::skillsync::Repository repo;
  std::shared_ptr<ar::SkillPreparer> preparer;
  std::vector<worker::agentrun::domain::PluginSnapshot> snapshots;
  std::vector<std::string> codes;

  Fixture() {
    auto made = platform::make_temp_dir("", "malvoss-skillprep-bench-*");
    if (!made) throw std::runtime_error(made.error().message());
    dir = *made;
    root = dir + "/skills";
    repo = *worker::skillsync::Repository::open(root);
    const auto ctx = platform::Context::background();
    if (!repo.ensure(ctx)) throw std::runtime_error("ensure");
    std::string manifest;
    // The same 64 characters go into the manifest and the snapshots, as does the 1 beside them, so
    // the installed skills match the requested ones.
    const std::string sha(64, 'a');
    for (int i = 0; i < kSkills; ++i) {
      const std::string code = "skill-" + std::to_string(i);
      write(root + "/" + code + "/SKILL.md", "---\nname: " + code + "\n---\nDo step " + std::to_string(i) + ".\n");
      manifest += code + ":" + sha + ":1:publish\n";
      codes.push_back(code);
      snapshots.push_back({"p-" + code, code, "skill", 1,
                           {R"({"schema":"skill/v1","artifact":{"file_upload_id":"f","sha256":")" + sha + R"("}})"}});
    }
    write(root + "/.seed-manifest", manifest);
    if (!repo.commit_installed(ctx, codes)) throw std::runtime_error("commit");
    // The lambda below captures this copy by value and so holds no reference into the fixture.
    std::string r = root;
    preparer = ar::new_plugin_skill_preparer({.server_addr = "127.0.0.1:1",
                                              .auth_token = "",
                                              .baseline_committer = worker::skillsync::new_baseline_committer(repo),
                                              .skills_root = [r] { return platform::Result<std::string>(r); }});
  }
  ~Fixture() { fs::remove_all(dir); }

  void run_once(int slot) const {
    worker::agentrun::domain::RunRequest req;
    req.plugins = snapshots;
    // Slot 3 works in dir/task3: threads of one batch never share a task directory, while the next
    // iteration uses it again.
    ar::WorkspacePreparation ws{.task_dir = dir + "/task" + std::to_string(slot)};
    auto p = preparer->prepare_skills(platform::Context::background(), &req, ws);
    if (!p || p->view_dir.empty()) throw std::runtime_error("prepare");
    p->cleanup();
  }

  void floor_once(int slot) const {
    const std::string view = dir + "/floor" + std::to_string(slot);
    fs::create_directories(view);
    for (const auto& c : codes) ::symlink((root + "/" + c).c_str(), (view + "/" + c).c_str());
    // With -x, clean also removes ignored files, but the -e pattern still spares the top-level
    // .system directory.
    static const std::vector<std::vector<std::string>> commands = {
        {"git", "status", "--porcelain=v1", "-z", "--untracked-files=all", "--", "."},
        {"git", "restore", "--source=HEAD", "--staged", "--worktree", "--", "."},
        {"git", "clean", "-fdx", "-e", "/.system/", "--", "."},
    };
    for (const auto& argv : commands) (void)platform::run_combined(platform::Context::background(), argv, root);
    // remove_all deletes the links without following them, so the skills stay intact, and the next
    // iteration can create the same link names again.
    fs::remove_all(view);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

template <class F>
void at_once(int n, F f) {
  // i is captured by value because it changes while threads are still starting; f is captured by
  // reference, which holds because every thread is joined before return.
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) ts.emplace_back([&, i] { f(i); });
  for (auto& t : ts) t.join();
}

void BM_PrepareAndCleanup(benchmark::State& state) {
  auto& f = fixture();
  const int n = static_cast<int>(state.range(0));
  // One iteration is a whole batch: with Arg(10) the reported time covers ten runs side by side,
  // plus starting and joining their threads.
  for (auto _ : state) at_once(n, [&](int i) { f.run_once(i); });
  state.counters["runs"] = n;
}
// The work happens on other threads and in child processes, which the calling thread's CPU time
// would miss, so wall time is used.
BENCHMARK(BM_PrepareAndCleanup)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorLinksAndGit(benchmark::State& state) {
  auto& f = fixture();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) at_once(n, [&](int i) { f.floor_once(i); });
  state.counters["runs"] = n;
}
BENCHMARK(BM_FloorLinksAndGit)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
