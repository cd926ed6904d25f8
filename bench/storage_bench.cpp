// Local driver throughput: put (stream in, digest, temp file, rename, sidecar) and get (sidecar
// check, stream out) of one object, next to a plain copy of a file of the same size.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "storage/driver/local/local.hpp"
#include "testing/tempdir.hpp"

namespace {

using namespace malvoss;
namespace fs = std::filesystem;

// Measures writing and reading one object through the local storage driver against a plain file
// copy, at 64 KiB, 8 MiB and 64 MiB. Each benchmark asks fixture() for its size; the first request
// builds the directory, driver, data and source file, and later ones share them. Put and get use
// different keys, and get stores its object before timing starts, so the benchmarks do not depend
// on their order.
struct Fixture {
  // Declared first, so destroyed last, after the driver that works inside it.
  testing::TempDir dir;
  std::shared_ptr<storage::driver::local::Driver> drv;
  std::string data;
  fs::path source;
};

Fixture& fixture(std::size_t size) {
  // Holds pointers, so a returned reference stays valid as other sizes are added. If setup throws,
  // the slot stays null and the next call tries again.
  static std::map<std::size_t, std::unique_ptr<Fixture>> all;
  auto& f = all[size];
  if (!f) {
    auto dir = testing::TempDir::create("storage-bench");
    if (!dir) throw std::runtime_error(dir.error().message());
    storage::Config cfg;
    cfg.base_dir = (dir->path() / "store").string();
    auto d = storage::driver::local::new_driver(cfg);
    if (!d) throw std::runtime_error(d.error().message());
    std::string data(size, '\0');
    // Keeps bits 24 to 31 of the product: i = 1 gives 0x9E, i = 2 gives 0x3C.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 2654435761u >> 24);
    fs::path source = dir->path() / "source.bin";
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is copied.
    std::ofstream(source, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
    f = std::make_unique<Fixture>(Fixture{std::move(*dir), *d, std::move(data), source});
  }
  return *f;
}

void BM_LocalPut(benchmark::State& state) {
  auto& f = fixture(static_cast<std::size_t>(state.range(0)));
  storage::Storage& s = *f.drv;
  auto ctx = platform::Context::background();
  for (auto _ : state) {
    // A new reader each round, to start from the first byte again. The key stays the same, so
    // later rounds replace the object.
    storage::BytesReader r(f.data);
    auto res = s.put_object(ctx, "bench", "obj/put", r);
    if (!res) state.SkipWithError(res.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_LocalGet(benchmark::State& state) {
  auto& f = fixture(static_cast<std::size_t>(state.range(0)));
  storage::Storage& s = *f.drv;
  auto ctx = platform::Context::background();
  storage::BytesReader seed(f.data);
  if (!s.put_object(ctx, "bench", "obj/get", seed)) state.SkipWithError("seed failed");
  // Allocated once, outside the timing. An 8 MiB object needs at least eight reads to fill it,
  // plus the one that returns 0.
  std::string buf(1 << 20, '\0');
  for (auto _ : state) {
    auto g = s.get_object(ctx, "bench", "obj/get");
    if (!g) {
      state.SkipWithError(g.error().message().c_str());
      break;
    }
    std::size_t total = 0;
    for (;;) {
      auto n = g->body->read(buf);
      if (!n || *n == 0) break;
      total += *n;
    }
    // Keeps the compiler from discarding the total.
    benchmark::DoNotOptimize(total);
    (void)g->body->close();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The floor: the kernel copying the same file (copy_file_range/sendfile).
void BM_PlainCopyFile(benchmark::State& state) {
  auto& f = fixture(static_cast<std::size_t>(state.range(0)));
  const fs::path dst = f.dir.path() / "copy.bin";
  // The target exists from the second round on, and without this option the copy would throw.
  for (auto _ : state) fs::copy_file(f.source, dst, fs::copy_options::overwrite_existing);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Wall-clock time, because time spent waiting for the disk is not CPU time.
BENCHMARK(BM_LocalPut)->Arg(64 << 10)->Arg(8 << 20)->Arg(64 << 20)->UseRealTime();
BENCHMARK(BM_LocalGet)->Arg(64 << 10)->Arg(8 << 20)->Arg(64 << 20)->UseRealTime();
BENCHMARK(BM_PlainCopyFile)->Arg(64 << 10)->Arg(8 << 20)->Arg(64 << 20)->UseRealTime();

}  // namespace
