// A 4000×3000 PNG to a JPEG of at most 1600 pixels a side at quality 85: ours (read the file,
// decode, Catmull-Rom resize, encode, write the file) beside ImageMagick
// (`convert -filter Catrom -resize 1600x1600 -quality 85`) and `vipsthumbnail`, each run as a
// whole from file to file in the same process run. bench/image_downscale_peers.sh installs the
// two tools and runs this.
#include <benchmark/benchmark.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/fs/files.hpp"
#include "platform/process/process.hpp"
#include "worker/agentrun/attachments.hpp"

namespace {

using namespace malvoss;

void append_to(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size);
}

// A photo-like picture: broad gradients and shapes with a little sensor noise, so that the PNG
// compresses as photographs do (far from a flat fill, far from pure noise).
std::string photo_png(int w, int h) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> noise(-6, 6);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int dx = x - w / 2;
      const int dy = y - h / 3;
      const bool disc = dx * dx + dy * dy < (h / 4) * (h / 4);
      const int base[3] = {x * 200 / w + (disc ? 40 : 0), y * 180 / h + 30, (x + y) * 120 / (w + h) + (disc ? 0 : 60)};
      for (int c = 0; c < 3; ++c) {
        px[(static_cast<std::size_t>(y) * w + x) * 3 + c] =
            static_cast<unsigned char>(std::clamp(base[c] + noise(rng), 0, 255));
      }
    }
  }
  std::string out;
  stbi_write_png_to_func(append_to, &out, w, h, 3, px.data(), w * 3);
  return out;
}

struct Fixture {
  std::string dir, input;
  Fixture() {
    auto made = platform::make_temp_dir("", "malvoss-downscale-bench-*");
    if (!made) throw std::runtime_error(made.error().message());
    dir = *made;
    input = dir + "/in.png";
    if (!platform::write_file_atomic(input, photo_png(4000, 3000), 0644, false))
      throw std::runtime_error("write input");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void run_tool(benchmark::State& state, const std::vector<std::string>& argv) {
  const auto ctx = platform::Context::background();
  for (auto _ : state) {
    auto r = platform::run_combined(ctx, argv);
    if (!r.ok()) {
      state.SkipWithError((argv[0] + " failed (bench/image_downscale_peers.sh installs it): " + r.output).c_str());
      return;
    }
  }
}

void BM_Ours(benchmark::State& state) {
  auto& f = fixture();
  const std::string out = f.dir + "/ours.jpg";
  for (auto _ : state) {
    auto bytes = platform::read_file(f.input, std::size_t{1} << 30);
    if (!bytes) {
      state.SkipWithError(bytes.error().message().c_str());
      return;
    }
    auto scaled = worker::agentrun::downscale_multimodal_image(*bytes, "image/png");
    if (!scaled || !scaled->bytes) {
      state.SkipWithError("not downscaled");
      return;
    }
    if (!platform::write_file_atomic(out, *scaled->bytes, 0644, false)) {
      state.SkipWithError("write output");
      return;
    }
  }
}

void BM_ImageMagick(benchmark::State& state) {
  auto& f = fixture();
  run_tool(state,
           {"convert", f.input, "-filter", "Catrom", "-resize", "1600x1600", "-quality", "85", f.dir + "/im.jpg"});
}

void BM_Vipsthumbnail(benchmark::State& state) {
  auto& f = fixture();
  run_tool(state, {"vipsthumbnail", f.input, "-s", "1600", "-o", f.dir + "/vips.jpg[Q=85]"});
}

BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_ImageMagick)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Vipsthumbnail)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
