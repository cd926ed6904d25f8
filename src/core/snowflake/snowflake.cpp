/*
 * Turns a clock reading, a fixed node number and a per-millisecond sequence into 64-bit ids.
 * Generator::next does this under its lock, since the last time and the sequence must change
 * together. The free functions draw from one shared generator, and to_base58 turns the number into
 * text.
 */
#include "core/snowflake/snowflake.hpp"

#include <algorithm>
#include <array>
#include <random>
#include <stdexcept>

namespace malvoss::core::snowflake {
namespace {

std::int64_t unix_millis(const platform::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
}

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

}  // namespace

Generator::Generator(std::int64_t node_id, const platform::Clock& clock) : clock_(clock), node_id_(node_id) {
  if (node_id < 0 || node_id > kMaxNode) {
    throw std::invalid_argument("snowflake node id must be within 0..1023, got " + std::to_string(node_id));
  }
}

std::uint64_t Generator::next() {
  std::lock_guard lk(mu_);
  std::int64_t now = unix_millis(clock_);
  if (now == last_time_) {
    // The mask wraps 4095 + 1 to 0, which means this millisecond is used up and a later one must
    // be awaited.
    seq_ = (seq_ + 1) & kSeqMask;
    if (seq_ == 0) {
      while (now <= last_time_) now = unix_millis(clock_);
    }
  } else {
    seq_ = 0;
  }
  last_time_ = now;
  // Unsigned arithmetic: a clock before the epoch wraps instead of invoking undefined shifts.
  return (static_cast<std::uint64_t>(now - kEpochMillis) << (kNodeBits + kSeqBits)) |
         (static_cast<std::uint64_t>(node_id_) << kSeqBits) | static_cast<std::uint64_t>(seq_);
}

Generator& process_generator() {
  // The generator is never deleted, so ids can still be drawn during static destruction.
  static Generator* g = [] {
    std::mt19937_64 rng(std::random_device{}());
    return new Generator(std::uniform_int_distribution<std::int64_t>(0, kMaxNode)(rng));
  }();
  return *g;
}

std::uint64_t generate_id() { return process_generator().next(); }

std::string generate_id_base58() { return to_base58(generate_id()); }

std::string to_base58(std::uint64_t id) {
  std::string out;
  // For id 1, seven zero bytes give seven '1's and the digit loop adds "2"; id 0 gives eight '1's
  // and no digits.
  for (int shift = 56; shift >= 0 && ((id >> shift) & 0xff) == 0; shift -= 8) out.push_back('1');
  std::string digits;
  for (; id > 0; id /= 58) digits.push_back(kAlphabet[id % 58]);
  std::reverse(digits.begin(), digits.end());
  return out + digits;
}

}  // namespace malvoss::core::snowflake
