// Scratch directories and loopback ports for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/base/error.hpp"

namespace malvoss::testing {

// A fresh directory, removed with everything in it when the TempDir is destroyed.
class TempDir {
 public:
  // Makes <base>/malvoss-<prefix>-XXXXXX (mode 0700). `base` defaults to the system temp dir.
  static platform::Result<TempDir> create(std::string_view prefix = "test",
                                          const std::filesystem::path& base = {});

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  void remove() noexcept;

  std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel's pick for port 0).
platform::Result<std::uint16_t> free_port();

}  // namespace malvoss::testing
