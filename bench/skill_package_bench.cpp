// Standardising a Skill package (prepare_skill_package: archive checks, normalisation, every
// entry read and re-deflated by the standard writer, the digest and the content snapshot) on
// standard packages of 1 MiB and 64 MiB of text, beside the floor of the same work done by
// hand: inflate every entry, deflate it again at the same level (zlib) and hash the result once
// (OpenSSL). Bytes per second of the package's files. Goal: prepare within 2x of the floor.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

#include "service/plugin/skill_package.hpp"
#include "skill/cache/cache.hpp"

namespace {

using namespace malvoss;

std::string text(std::mt19937& rng, std::size_t n) {
  static const char* const words[] = {"skill",  "report", "the",   "of",     "return", "value", "const",
                                      "if",     "table",  "render", "page",  "file",   "string", "{",
                                      "}",      "(x);",   "=",     "data",   "for",    "while", "// note"};
  std::string out;
  out.reserve(n + 16);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
  while (out.size() < n) {
    out += words[pick(rng)];
    out += (out.size() % 71 < 6) ? '\n' : ' ';
  }
  out.resize(n);
  return out;
}

struct Package {
  std::string zip;
  std::int64_t bytes = 0;
};

const Package& package(std::size_t total, int files) {
  static std::map<std::size_t, Package> made;
  auto it = made.find(total);
  if (it != made.end()) return it->second;
  std::mt19937 rng(11);
  const std::string md = "---\nname: bench\ndescription: A large skill.\n---\n" + text(rng, 2048) + "\n";
  std::map<std::string, std::string> tree;
  Package p;
  const std::size_t per_file = (total - md.size()) / static_cast<std::size_t>(files);
  for (int i = 0; i < files; ++i) {
    std::string data = text(rng, per_file);
    p.bytes += static_cast<std::int64_t>(data.size());
    tree.emplace("part" + std::to_string(i % 40) + "/file" + std::to_string(i) + ".txt", std::move(data));
  }
  p.bytes += static_cast<std::int64_t>(md.size());
  auto zip = skill::cache::generate_skill_zip(md, tree);
  if (!zip) throw std::runtime_error(zip.error().message());
  p.zip = std::move(*zip);
  return made.emplace(total, std::move(p)).first->second;
}

std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}
std::uint16_t le16(const std::string& s, std::size_t at) {
  std::uint16_t v;
  std::memcpy(&v, s.data() + at, 2);
  return v;
}

// The floor: every local entry inflated, deflated again at level 6 (raw), one SHA-256 at the end.
std::string floor_pass(const std::string& zip) {
  std::string out;
  out.reserve(zip.size());
  std::string plain;
  std::size_t at = 0;
  while (at + 30 <= zip.size() && le32(zip, at) == 0x04034b50) {
    const std::uint32_t csize = le32(zip, at + 18);
    const std::uint32_t usize = le32(zip, at + 22);
    const std::size_t data = at + 30 + le16(zip, at + 26) + le16(zip, at + 28);
    plain.resize(usize);
    z_stream in{};
    inflateInit2(&in, -MAX_WBITS);
    in.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip.data() + data));
    in.avail_in = csize;
    in.next_out = reinterpret_cast<Bytef*>(plain.data());
    in.avail_out = usize;
    inflate(&in, Z_FINISH);
    inflateEnd(&in);
    z_stream def{};
    deflateInit2(&def, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    const std::size_t base = out.size();
    out.resize(base + deflateBound(&def, usize));
    def.next_in = reinterpret_cast<Bytef*>(plain.data());
    def.avail_in = usize;
    def.next_out = reinterpret_cast<Bytef*>(out.data() + base);
    def.avail_out = static_cast<uInt>(out.size() - base);
    deflate(&def, Z_FINISH);
    out.resize(base + def.total_out);
    deflateEnd(&def);
    at = data + csize;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(out.data(), out.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

void BM_PrepareSkillPackage(benchmark::State& state) {
  const auto& p = package(static_cast<std::size_t>(state.range(0)) << 20, static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto prepared = service::plugin::prepare_skill_package(p.zip);
    if (!prepared) {
      state.SkipWithError(prepared.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(prepared->sha256);
  }
  state.SetBytesProcessed(state.iterations() * p.bytes);
}

void BM_FloorInflateDeflateHash(benchmark::State& state) {
  const auto& p = package(static_cast<std::size_t>(state.range(0)) << 20, static_cast<int>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(floor_pass(p.zip));
  state.SetBytesProcessed(state.iterations() * p.bytes);
}

// {MiB, files}
BENCHMARK(BM_PrepareSkillPackage)->Args({1, 50})->Args({64, 1999})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorInflateDeflateHash)->Args({1, 50})->Args({64, 1999})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
