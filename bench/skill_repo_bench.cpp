// A post-run skill pass with nothing changed on a 100-skill repository, beside the floor: the
// same git commands a reset needs (status, restore, clean), spawned directly in the same root.
// The counter "git_spawns" is the number of git programs one pass starts.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "infra/mq/bus.hpp"
#include "platform/base/context.hpp"
#include "platform/fs/dirs.hpp"
#include "platform/fs/files.hpp"
#include "platform/process/process.hpp"
#include "worker/skillsync/processor.hpp"

namespace {

using namespace malvoss;
namespace fs = std::filesystem;
namespace sync = worker::skillsync;

// Times Processor::process on a repository whose skills all match the last commit, against three
// git commands run in the same root. Fixture writes and commits 100 skills of five files each,
// then builds the processor over that repository and a publisher that throws when used. Ahead of
// its timed loop, the pass benchmark makes one extra pass with a wrapper script in front of git to
// count the processes started. Both benchmarks share the fixture, so neither may leave a change
// behind in the root.
constexpr int kSkills = 100;

// Guards the premise of the benchmark: a pass that tries to send something throws instead of being
// timed as an unchanged one.
class NoPublisher final : public infra::mq::Publisher {
 public:
  platform::Status publish(const platform::Context&, std::string_view, infra::mq::JsonValue) override {
    throw std::runtime_error("nothing should be published");
  }
  platform::Result<infra::mq::BusMessage> request(const platform::Context&, std::string_view,
                                                  infra::mq::JsonValue) override {
    throw std::runtime_error("no requests");
  }
};

void write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << content;
}

struct Fixture {
  std::string dir, root, view;
  // repo and publisher are passed to the processor by address, so they are declared before it:
  // members are destroyed in reverse order, and the processor goes first.
  sync::Repository repo;
  NoPublisher publisher;
  std::unique_ptr<sync::Processor> processor;

  Fixture() {
    auto made = platform::make_temp_dir("", "malvoss-skillrepo-bench-*");
    if (!made) throw std::runtime_error(made.error().message());
    dir = *made;
    root = dir + "/skills";
    view = dir + "/view";
    fs::create_directories(view);
    repo = *sync::Repository::open(root);
    const auto ctx = platform::Context::background();
    if (!repo.ensure(ctx)) throw std::runtime_error("ensure");
    std::string manifest;
    std::vector<std::string> codes;
    for (int i = 0; i < kSkills; ++i) {
      const std::string code = "skill-" + std::to_string(i);
      write(root + "/" + code + "/SKILL.md", "---\nname: " + code + "\n---\nDo step " + std::to_string(i) + ".\n");
      // Four files of 2,000 equal letters, a to d, add 8,000 bytes to each skill; with SKILL.md
      // that makes 500 skill files in the repository.
      for (int f = 0; f < 4; ++f)
        write(root + "/" + code + "/ref/file" + std::to_string(f) + ".md", std::string(2000, 'a' + f));
      manifest += code + ":" + std::string(64, 'a') + ":1:publish\n";
      codes.push_back(code);
    }
    write(root + "/.seed-manifest", manifest);
    // This has to follow the last write: a skill file written after the commit would count as a
    // change in every pass.
    if (!repo.commit_installed(ctx, codes)) throw std::runtime_error("commit");
    auto p = sync::Processor::create(1, 1, "127.0.0.1:1", "", &repo, &publisher);
    if (!p) throw std::runtime_error(p.error().message());
    processor = std::move(*p);
  }
  ~Fixture() { fs::remove_all(dir); }

  sync::RunContext run() const {
    sync::RunContext rc;
    rc.run_id = "run-bench";
    rc.publish_changes = true;
    rc.task_skill_dir = view;
    return rc;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs one pass with a counting "git" first on PATH.
int count_spawns(Fixture& f) {
  // Script and counter lie beside the root, not inside it, so git does not see them as untracked
  // files of the measured repository.
  const std::string bin = f.dir + "/bin";
  const std::string counter = f.dir + "/spawns";
  fs::create_directories(bin);
  // Each start of git appends one line, then exec hands over to the real program. The absolute
  // path is needed because a lookup on PATH would find this script again and loop.
  write(bin + "/git", "#!/bin/sh\necho x >> " + counter + "\nexec /usr/bin/git \"$@\"\n");
  fs::permissions(bin + "/git", fs::perms::owner_all);
  // The script only appends, and the library may call the benchmark function several times to
  // settle its iteration count, so lines from an earlier call must go first.
  fs::remove(counter);
  // Copied into a string because the setenv below may invalidate the pointer getenv returns.
  const std::string old_path = std::getenv("PATH");
  setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  (void)f.processor->process(platform::Context::background(), f.run());
  // Restored before the timed loop starts, so the extra shell per git call is not measured.
  setenv("PATH", old_path.c_str(), 1);
  int n = 0;
  // Three starts leave three lines and give 3; if git was never started the file does not exist,
  // the first getline fails and the count is 0.
  std::ifstream in(counter);
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

void BM_PostRunPassNothingChanged(benchmark::State& state) {
  auto& f = fixture();
  const int spawns = count_spawns(f);
  for (auto _ : state) {
    auto s = f.processor->process(platform::Context::background(), f.run());
    if (!s) state.SkipWithError(s.error().message().c_str());
  }
  state.counters["git_spawns"] = spawns;
}
// The git child processes do their work outside this process's CPU time, so only wall time shows
// their cost.
BENCHMARK(BM_PostRunPassNothingChanged)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorStatusRestoreClean(benchmark::State& state) {
  auto& f = fixture();
  const std::vector<std::vector<std::string>> commands = {
      {"git", "status", "--porcelain=v1", "-z", "--untracked-files=all", "--", "."},
      {"git", "restore", "--source=HEAD", "--staged", "--worktree", "--", "."},
      {"git", "clean", "-fdx", "-e", "/.system/", "--", "."},
  };
  const auto ctx = platform::Context::background();
  for (auto _ : state) {
    for (const auto& argv : commands) {
      auto r = platform::run_combined(ctx, argv, f.root);
      if (!r.ok()) state.SkipWithError(r.output.c_str());
    }
  }
  // Each entry of commands is one process per pass, so this is 3 and needs no wrapper to count.
  state.counters["git_spawns"] = static_cast<double>(commands.size());
}
BENCHMARK(BM_FloorStatusRestoreClean)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
