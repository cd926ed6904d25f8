/*
 * Cuts a byte stream into lines in two ways that keep the same length rule. The pulling side
 * searches the unread range from start_ to end_ of one buffer for "\n", and only when none is
 * there does it compact, grow and read again. The pushing side hands out views into the caller's
 * chunk and copies to pending_ only what a chunk boundary cuts. Both latch a final state, done_ or
 * stopped_, after which calls return false.
 */
#include "platform/text/line_scanner.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace malvoss::platform {

namespace {

std::string_view drop_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

LineScanner::LineScanner(ReadFn read, LineLimits limits)
    : read_(std::move(read)), max_(std::max<std::size_t>(limits.max, 1)) {
  // One byte past the limit is enough to tell a last line of exactly `max` bytes from one
  // that is too long.
  buf_.resize(std::clamp<std::size_t>(limits.initial, 1, max_ + 1));
}

bool LineScanner::scan() {
  line_ = {};
  if (done_) return false;
  while (true) {
    const std::size_t avail = end_ - start_;
    const char* base = buf_.data() + start_;
    if (const void* nl = std::memchr(base, '\n', avail)) {
      const auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
      if (len + 1 > max_) break;
      line_ = drop_cr({base, len});
      start_ += len + 1;
      return true;
    }
    if (avail > max_) break;
    // A read error also sets eof_, so the unread bytes still come out as a last line before scan()
    // returns false.
    if (eof_) {
      done_ = true;
      if (avail == 0) return false;
      line_ = drop_cr({base, avail});
      start_ = end_;
      return true;
    }
    if (start_ > 0) {
      std::memmove(buf_.data(), base, avail);
      start_ = 0;
      end_ = avail;
    }
    // Doubling stops at max_ + 1: limits {2, 9} give 2, 4, 8, 10. As avail is at most max_ here,
    // the read gets at least one byte of room.
    if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, max_ + 1));
    auto n = read_(std::span<char>(buf_.data() + end_, buf_.size() - end_));
    if (!n) {
      err_ = n.error();
      eof_ = true;
    } else if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
  done_ = true;
  err_ = ErrTooLong;
  return false;
}

LineSplitter::LineSplitter(LineLimits limits) : max_(std::max<std::size_t>(limits.max, 1)) {
  pending_.reserve(std::min(limits.initial, max_ + 1));
}

bool LineSplitter::feed(std::string_view chunk, const OnLine& on_line) {
  if (stopped_) return false;
  while (!chunk.empty()) {
    const auto nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      if (pending_.size() + chunk.size() > max_) break;
      pending_.append(chunk);
      return true;
    }
    if (pending_.size() + nl + 1 > max_) break;
    std::string_view line;
    if (pending_.empty()) {
      line = chunk.substr(0, nl);
    } else {
      pending_.append(chunk.substr(0, nl));
      line = pending_;
    }
    chunk.remove_prefix(nl + 1);
    const bool go_on = on_line(drop_cr(line));
    // Cleared only after the callback, as line may be a view into pending_.
    pending_.clear();
    if (!go_on) {
      stopped_ = true;
      return false;
    }
  }
  // Only the two breaks above leave chunk non-empty, so this is the too-long case.
  if (!chunk.empty()) {
    stopped_ = true;
    err_ = ErrTooLong;
    pending_.clear();
    return false;
  }
  return true;
}

bool LineSplitter::finish(const OnLine& on_line) {
  if (stopped_) return false;
  stopped_ = true;
  if (pending_.empty()) return true;
  std::string last = std::move(pending_);
  pending_.clear();
  return on_line(drop_cr(last));
}

}  // namespace malvoss::platform
