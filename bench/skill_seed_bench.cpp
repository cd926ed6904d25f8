// An unchanged second sync of a 50-Skill worker tree (sync_builtin_worker_skills on a migrated
// SQLite database, file store on local disk): every folder walked, packed and hashed, a few
// queries, no upload and no revision. Beside the floor of packing and hashing the same folders
// alone (read every file, generate_skill_zip, SHA-256). Goal: the sync within 1.5x of the floor.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

#include "config/server.hpp"
#include "infra/db/migrate.hpp"
#include "infra/filestore/filestore.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"
#include "platform/sql/db.hpp"
#include "platform/text/crypto.hpp"
#include "service/plugin/skill_seed.hpp"
#include "skill/cache/cache.hpp"
#include "testing/tempdir.hpp"

namespace {

using namespace malvoss;
namespace fs = std::filesystem;

// Times a repeated sync of 50 generated skill folders against reading, zipping and hashing the
// same folders by hand. The first call to fixture writes the folders, migrates the database, sets
// up the local file store and runs one sync that has to create every skill. The timed syncs then
// find everything already stored, and each one checks that all 50 came back unchanged. The floor
// rebuilds the file names and their number on its own, so a change to the tree in fixture must be
// made there too.
constexpr int kSkills = 50;

std::string text(std::mt19937& rng, std::size_t n) {
  static const char* const words[] = {"skill", "report", "the", "of", "return", "value", "table", "page", "// note"};
  std::string out;
  // Both bounds are inclusive, hence the minus one to stay inside the array.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
  while (out.size() < n) {
    out += words[pick(rng)];
    // Breaks the text into lines by its length so far: after a first word "report" the size is 6
    // and a space follows, while at size 72 the remainder is 1 and a newline does.
    out += (out.size() % 71 < 6) ? '\n' : ' ';
  }
  // The last word and separator can overshoot n by a few characters; cutting them off gives
  // exactly n.
  out.resize(n);
  return out;
}

struct Fixture {
  testing::TempDir dir;
  fs::path tree;
  platform::sql::Db db;
};

// 50 Skills of a SKILL.md and five files of 4 KiB each, synced once.
Fixture& fixture() {
  static Fixture* f = [] {
    auto d = testing::TempDir::create("skill-seed-bench");
    if (!d) throw std::runtime_error(d.error().message());
    auto* out = new Fixture{std::move(*d), {}, {}};
    // The tree gets its own subdirectory, apart from seed.db and store, so the sync does not walk
    // over its own database and files.
    out->tree = out->dir.path() / "worker";
    // A fixed seed repeats the same sequence in each process, and sharing one generator makes
    // successive texts differ.
    std::mt19937 rng(7);
    for (int i = 0; i < kSkills; ++i) {
      const std::string name = "skill-" + std::to_string(i);
      const fs::path root = out->tree / name;
      fs::create_directories(root / "docs");
      std::ofstream(root / "SKILL.md") << "---\nname: " << name << "\ndescription: Skill " << i << "\n---\n"
                                       << text(rng, 2048) << "\n";
      // Five times 4,096 plus the 2,048 in SKILL.md is 22,528 bytes of generated text per skill,
      // or 1,126,400 for all 50.
      for (int j = 0; j < 5; ++j) std::ofstream(root / "docs" / ("f" + std::to_string(j) + ".md")) << text(rng, 4096);
    }
    const auto ctx = platform::Context::background();
    auto db = platform::sql::open_sqlite(ctx, (out->dir.path() / "seed.db").string(), {});
    if (!db) throw std::runtime_error(db.error().message());
    out->db = *db;
    if (auto st = infra::db::run_migrations(ctx, out->db, {}); !st) throw std::runtime_error(st.error().message());
    config::StorageConfig section;
    section.driver = "local";
    section.local_dir = (out->dir.path() / "store").string();
    if (auto st = infra::filestore::init(&section); !st) throw std::runtime_error(st.error().message());
    auto first = service::plugin::sync_builtin_worker_skills(ctx, out->db, out->tree.string());
    // Fewer than 50 created would mean the timed syncs start from an incomplete state, so setup
    // stops here.
    if (!first || first->created != kSkills) throw std::runtime_error("first sync did not create every Skill");
    return out;
  }();
  return *f;
}

void BM_UnchangedWorkerSync(benchmark::State& state) {
  auto& f = fixture();
  const auto ctx = platform::Context::background();
  for (auto _ : state) {
    auto report = service::plugin::sync_builtin_worker_skills(ctx, f.db, f.tree.string());
    // A sync that creates or updates even one skill does other work than the one being measured,
    // so the benchmark ends with an error instead of a time.
    if (!report || report->unchanged != kSkills) {
      state.SkipWithError("second sync was not unchanged");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kSkills);
}
BENCHMARK(BM_UnchangedWorkerSync)->Unit(benchmark::kMillisecond);

// The floor: the same folders read, zipped and hashed, nothing else.
void BM_FloorPackAndHash(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    for (int i = 0; i < kSkills; ++i) {
      const fs::path root = f.tree / ("skill-" + std::to_string(i));
      auto md = platform::read_file((root / "SKILL.md").string(), 1 << 26);
      std::map<std::string, std::string> files;
      for (int j = 0; j < 5; ++j) {
        // Serves both as the path below the skill folder and as the entry's name in the zip.
        const std::string key = "docs/f" + std::to_string(j) + ".md";
        auto data = platform::read_file((root / key).string(), 1 << 26);
        // md is tested here as well, ahead of its use after the loop; the inner loop runs five
        // times, so the test is always reached.
        if (!md || !data) {
          state.SkipWithError("read failed");
          return;
        }
        files.emplace(key, std::move(*data));
      }
      auto zip = skill::cache::generate_skill_zip(*md, files);
      if (!zip) {
        state.SkipWithError("zip failed");
        return;
      }
      benchmark::DoNotOptimize(platform::crypto::sha256_hex(*zip));
    }
  }
  // Counts skills, as the sync benchmark does, so the two items-per-second figures compare
  // directly.
  state.SetItemsProcessed(state.iterations() * kSkills);
}
BENCHMARK(BM_FloorPackAndHash)->Unit(benchmark::kMillisecond);

}  // namespace
