// Snowflake identifiers: 64-bit, time-ordered, unique per process without coordination.
//
// Layout, most significant bit first: 42 bits of milliseconds since 2025-01-01T00:00:00Z,
// 10 bits of node number, 12 bits of sequence within the millisecond. Public identifiers are a
// short prefix plus the Base58 text of the number ("prj_" + generate_id_base58()).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/base/clock.hpp"

namespace malvoss::core::snowflake {

inline constexpr std::int64_t kEpochMillis = 1735689600000;  // 2025-01-01T00:00:00Z
inline constexpr int kNodeBits = 10;
inline constexpr int kSeqBits = 12;
inline constexpr std::int64_t kMaxNode = (1 << kNodeBits) - 1;
inline constexpr std::int64_t kSeqMask = (1 << kSeqBits) - 1;

class Generator {
 public:
  // `node_id` must lie in 0..1023 (std::invalid_argument otherwise).
  explicit Generator(std::int64_t node_id, const platform::Clock& clock = platform::system_clock());
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  // Thread-safe. More than 4096 calls in one millisecond spin (holding the lock) until the
  // clock shows the next millisecond. A clock that steps back is used as it reads.
  std::uint64_t next();

  std::int64_t node_id() const noexcept { return node_id_; }

 private:
  const platform::Clock& clock_;
  const std::int64_t node_id_;
  std::int64_t seq_ = 0;
  std::int64_t last_time_ = 0;
  std::mutex mu_;
};

// The process-wide generator: real clock, node number drawn at random on first use.
Generator& process_generator();

std::uint64_t generate_id();
std::string generate_id_base58();

// Bitcoin Base58 of the id's 8 big-endian bytes; one "1" per leading zero byte.
std::string to_base58(std::uint64_t id);

}  // namespace malvoss::core::snowflake
