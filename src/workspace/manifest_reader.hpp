// Reads an artifact manifest line by line: lines trimmed, blank ones skipped, each line capped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/text/line_scanner.hpp"

namespace malvoss::workspace::detail {

class ManifestReader {
 public:
  // False for a missing file; the open error ("open <path>: <reason>") otherwise.
  platform::Result<bool> open(const std::string& path);
  // Moves to the next non-blank line; false at the end or on a read error (see err()).
  bool next();
  // The current line, trimmed.
  std::string_view line() const noexcept { return line_; }
  // Its number, counting every line from 1 (blank ones too).
  std::size_t line_number() const noexcept { return number_; }
  const std::optional<platform::Error>& err() const;

 private:
  platform::File file_;
  std::optional<platform::LineScanner> scanner_;
  std::string_view line_;
  std::size_t number_ = 0;
};

}  // namespace malvoss::workspace::detail
