// Line reading with Go bufio.Scanner (ScanLines) rules: a line ends at "\n", a "\r" right before
// it (or at the very end of the input) is dropped, the last line may lack its "\n", empty lines
// are lines. The buffer starts at an initial size and grows up to a maximum; a line that does
// not fit, together with its "\n", ends the scan with ErrTooLong. A last line without "\n" may
// fill the buffer exactly.
//
// LineScanner pulls from a read function (a pipe, a file); LineSplitter is pushed chunks (an
// HTTP body arriving through a callback). Both apply the same limits.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace malvoss::platform {

inline const Error ErrTooLong = Error::make("bufio.Scanner: token too long");

struct LineLimits {
  std::size_t initial = 4096;       // first buffer size
  std::size_t max = 64 * 1024;      // longest line including its "\n"
};

// Reads up to buf.size() bytes; 0 means end of input.
using ReadFn = std::function<Result<std::size_t>(std::span<char> buf)>;

class LineScanner {
 public:
  explicit LineScanner(ReadFn read, LineLimits limits = {});

  // Advances to the next line. False at the end of input, on a read error or a line that is
  // too long; err() tells which.
  bool scan();
  // The current line, without its line ending; valid until the next scan().
  std::string_view line() const noexcept { return line_; }
  // nullopt at a clean end of input; the read error or ErrTooLong otherwise.
  const std::optional<Error>& err() const noexcept { return err_; }

 private:
  ReadFn read_;
  std::size_t max_;
  std::vector<char> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  bool done_ = false;
  std::string_view line_;
  std::optional<Error> err_;
};

class LineSplitter {
 public:
  // Receives each line; returns false to stop.
  using OnLine = std::function<bool(std::string_view line)>;

  explicit LineSplitter(LineLimits limits = {});

  // Splits `chunk` onto what is pending and hands over every complete line. Returns false once
  // `on_line` asked to stop or a line was too long (err() is then ErrTooLong); later calls do
  // nothing and return false.
  bool feed(std::string_view chunk, const OnLine& on_line);
  // End of input: hands over a last line that had no "\n". Returns false as feed() does.
  bool finish(const OnLine& on_line);

  const std::optional<Error>& err() const noexcept { return err_; }

 private:
  std::size_t max_;
  std::string pending_;
  bool stopped_ = false;
  std::optional<Error> err_;
};

}  // namespace malvoss::platform
