#include "platform/text/digest_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace malvoss::platform::crypto {
namespace {

// Bytes that never repeat at a chunk's period, so a chunk digested twice, dropped or out of
// order changes the digest.
std::string stream_bytes(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 7;
  for (char& c : s) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  return s;
}

struct StreamCase {
  const char* name;
  std::size_t size;
  std::size_t step;    // bytes per update
  std::size_t inline_bytes;
};

const StreamCase kStreams[] = {
    {"empty", 0, 1, 1 << 10},
    {"all inline", 3000, 1000, 1 << 20},
    {"one step past the inline stretch", 5000, 1000, 4000},
    {"straddling the inline stretch", 10000, 3000, 4000},
    {"many chunks on the worker", (3 << 20) + 17, 64 << 10, 64 << 10},
    {"odd steps, no inline stretch", (1 << 20) + 5, 77777, 0},
};

// The caller keeps its chunk only until wait() of its ticket, then overwrites it: a worker that
// reads a chunk after saying it is done digests the wrong bytes.
TEST(DigestWorker, ChunksInOrderAndReusableAfterWait) {
  for (const auto& c : kStreams) {
    SCOPED_TRACE(c.name);
    const std::string want = stream_bytes(c.size);
    for (auto alg : {Digest::Algorithm::Md5, Digest::Algorithm::Sha256}) {
      constexpr std::size_t kSlots = 3;
      std::vector<std::string> ring(kSlots, std::string(c.step, '\0'));
      std::vector<DigestWorker::Ticket> tickets(kSlots, 0);
      DigestWorker w(alg, c.inline_bytes);
      std::size_t i = 0;
      for (std::size_t pos = 0; pos < want.size(); pos += c.step, i = (i + 1) % kSlots) {
        w.wait(tickets[i]);
        std::fill(ring[i].begin(), ring[i].end(), '\xee');
        const std::size_t n = std::min(c.step, want.size() - pos);
        std::memcpy(ring[i].data(), want.data() + pos, n);
        tickets[i] = w.update({ring[i].data(), n});
      }
      Digest one(alg);
      one.update(want);
      EXPECT_EQ(w.finish(), one.finish());
    }
  }
}

// The staged form copies: the caller scribbles over its buffer as soon as update returns.
TEST(DigestWorker, StagedDigestOwnsItsCopies) {
  for (const auto& c : kStreams) {
    SCOPED_TRACE(c.name);
    const std::string want = stream_bytes(c.size);
    for (std::size_t slots : {std::size_t{1}, std::size_t{2}}) {
      StagedDigest d(Digest::Algorithm::Sha256, std::max<std::size_t>(c.inline_bytes, 1000), slots);
      std::string buf(c.step, '\0');
      for (std::size_t pos = 0; pos < want.size(); pos += c.step) {
        const std::size_t n = std::min(c.step, want.size() - pos);
        std::memcpy(buf.data(), want.data() + pos, n);
        d.update({buf.data(), n});
        std::fill(buf.begin(), buf.end(), '\xee');
      }
      EXPECT_EQ(d.finish(), sha256(want));
    }
  }
}

// Dropped with chunks still queued (an upload that failed): the destructor returns only once
// the worker is off the caller's memory, which is freed right after (ASan sees any late read).
TEST(DigestWorker, DestroyedMidStreamLeavesTheBuffers) {
  auto buf = std::make_unique<char[]>(16 << 20);
  std::memset(buf.get(), 'a', 16 << 20);
  {
    DigestWorker w(Digest::Algorithm::Md5, 0);
    for (int i = 0; i < 16; ++i) w.update({buf.get() + (static_cast<std::size_t>(i) << 20), 1 << 20});
  }
  buf.reset();
}

}  // namespace
}  // namespace malvoss::platform::crypto
