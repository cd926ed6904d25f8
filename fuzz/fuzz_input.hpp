// Small helpers for fuzz targets: the input as text, cut into pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace malvoss::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The first byte, for choosing among variants; 0 for empty input.
inline std::uint8_t selector(std::string_view& in) {
  if (in.empty()) return 0;
  auto b = static_cast<std::uint8_t>(in.front());
  in.remove_prefix(1);
  return b;
}

// Pieces of at most 1 + (step % 61) bytes, so that streaming readers see every way of cutting.
inline std::vector<std::string_view> chunks(std::string_view in, std::uint8_t step) {
  std::vector<std::string_view> out;
  const std::size_t n = 1 + step % 61;
  for (std::size_t i = 0; i < in.size(); i += n) out.push_back(in.substr(i, n));
  return out;
}

// Split at NUL bytes.
inline std::vector<std::string_view> fields(std::string_view in) {
  std::vector<std::string_view> out;
  for (;;) {
    auto z = in.find('\0');
    out.push_back(in.substr(0, z));
    if (z == std::string_view::npos) return out;
    in.remove_prefix(z + 1);
  }
}

}  // namespace malvoss::fuzz
