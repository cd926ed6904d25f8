// Catalog listing over 500 skills with 2 KiB documents (front matter and body), beside the
// floor of a bare loop that reads the same documents and hands their front matter to yaml-cpp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fs/files.hpp"
#include "skill/catalog/catalog.hpp"

namespace {

using namespace malvoss;
namespace fs = std::filesystem;

constexpr int kSkills = 500;

struct Fixture {
  std::string root;
  std::vector<std::string> documents;
  // root is the skills directory inside the temporary directory, so its parent is what has to go:
  // removing root alone would leave the empty outer directory behind.
  ~Fixture() { fs::remove_all(fs::path(root).parent_path()); }
};

// Names are unique and match the directory fixture() writes to, while the patch number cycles: i =
// 37 gives skill-37 with version 1.2.7.
std::string document(int i) {
  std::string d = "---\nname: skill-" + std::to_string(i) +
                  "\ndescription: Turns quarterly figures into a report with charts and a summary "
                  "for the board.\nversion: 1.2." +
                  std::to_string(i % 10) +
                  "\nmetadata:\n  category: documents\n  tags: [report, charts, pdf]\n  always: false\n"
                  "  requires_tools: [read, write, terminal]\n---\n# Skill " +
                  std::to_string(i) + "\n\n";
  while (d.size() < 2048) d += "Read the figures, check every total, then write the section. ";
  // The filler loop overshoots, so the text is cut to 2047 bytes and the newline brings it to
  // exactly 2048, whatever the number of digits in i.
  d.resize(2047);
  d += "\n";
  return d;
}

Fixture& fixture() {
  // Built on the first call and shared by both benchmarks, so the writes happen once. A throw
  // destroys the partly filled Fixture, which removes its directory, and leaves f uninitialised
  // for the next call to try again.
  static std::unique_ptr<Fixture> f = [] {
    auto made = platform::make_temp_dir("", "malvoss-catalog-bench-*");
    if (!made) throw std::runtime_error(made.error().message());
    auto fx = std::make_unique<Fixture>();
    fx->root = *made + "/skills";
    for (int i = 0; i < kSkills; ++i) {
      const std::string dir = fx->root + "/skill-" + std::to_string(i);
      fs::create_directories(dir);
      // The temporary stream closes at the end of this statement, so the document is flushed
      // before a benchmark opens it.
      std::ofstream(dir + "/SKILL.md", std::ios::binary) << document(i);
      fx->documents.push_back(dir + "/SKILL.md");
    }
    return fx;
  }();
  return *f;
}

void BM_List(benchmark::State& state) {
  auto& f = fixture();
  auto c = skill::catalog::new_catalog(f.root);
  if (!c) return state.SkipWithError(c.error().message().c_str());
  for (auto _ : state) {
    auto got = c->list();
    // Checked in each iteration so that a short listing ends the run instead of being timed as a
    // fast one.
    if (!got || got->size() != kSkills) return state.SkipWithError("list failed");
    benchmark::DoNotOptimize(got->data());
  }
  state.SetItemsProcessed(state.iterations() * kSkills);
}

// Floor: open, read and parse each front matter, nothing else.
void BM_Floor_ReadAndYaml(benchmark::State& state) {
  auto& f = fixture();
  // Allocated once outside the timed loop; 8192 bytes leave ample room for a 2048-byte document in
  // one read.
  std::string buf(8192, '\0');
  for (auto _ : state) {
    for (const auto& path : f.documents) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      ::close(fd);
      const std::string_view text(buf.data(), static_cast<std::size_t>(n));
      // Searching from 3 starts at the newline that ends the opening marker. The length end - 3
      // keeps the last newline of the front matter: with end = 200, substr takes 197 characters,
      // indexes 4 to 200.
      const std::size_t end = text.find("\n---\n", 3);
      YAML::Node node = YAML::Load(std::string(text.substr(4, end - 3)));
      benchmark::DoNotOptimize(node);
    }
  }
  state.SetItemsProcessed(state.iterations() * kSkills);
}

BENCHMARK(BM_List)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_ReadAndYaml)->Unit(benchmark::kMillisecond);

}  // namespace
