// Digests computed on a thread of their own, so a copy loop hashes one chunk while it reads and
// writes the next, and two digests of one stream run beside each other instead of in turn.
//
//   DigestWorker md5(Digest::Algorithm::Md5, 1 << 20);   // the first MiB inline: no thread
//   auto t = md5.update(chunk);        // chunk stays untouched until md5.wait(t) returns
//   ...
//   std::string raw = md5.finish();
//
// StagedDigest is for bytes the caller does not keep: it copies them into a few staging
// buffers of its own and hands each full one to its worker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/text/crypto.hpp"

namespace malvoss::platform::crypto {

class DigestWorker {
 public:
  using Ticket = std::uint64_t;

  // The first `inline_bytes` are digested on the caller's thread (a short stream is not worth a
  // thread start); the thread starts with the first chunk past them. A machine that cannot
  // start one gets every chunk digested inline.
  explicit DigestWorker(Digest::Algorithm algorithm, std::size_t inline_bytes = 0);
  // Drops the chunks not yet begun and waits for the one in progress: once it returns, no
  // queued memory is touched.
  ~DigestWorker();
  DigestWorker(const DigestWorker&) = delete;
  DigestWorker& operator=(const DigestWorker&) = delete;

  // Queues `data`; it must stay unchanged until wait() of the returned ticket returns. Chunks
  // are digested in the order given. Unbounded: the caller's buffers bound the queue.
  Ticket update(std::string_view data);
  // Returns once every chunk up to and including `t` is digested (0: at once).
  void wait(Ticket t);
  // Bytes update() would still digest inline.
  std::size_t inline_room() const noexcept { return thread_.joinable() ? 0 : inline_left_; }
  // Waits for every chunk and returns the raw digest; the worker is spent.
  std::string finish();

 private:
  void run();

  Digest digest_;
  std::size_t inline_left_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::string_view> queue_;
  Ticket queued_ = 0;
  Ticket done_ = 0;
  bool stop_ = false;
  bool no_thread_ = false;
  std::thread thread_;
};

class StagedDigest {
 public:
  // `slots` staging buffers of `slot_bytes`, allocated once the stream passes `slot_bytes`
  // (the first are digested inline, with no copy).
  StagedDigest(Digest::Algorithm algorithm, std::size_t slot_bytes, std::size_t slots);

  // Copies `data` as needed; the caller may reuse it on return.
  void update(std::string_view data);
  std::string finish();

 private:
  std::size_t slot_bytes_;
  std::vector<std::unique_ptr<char[]>> slots_;
  std::vector<DigestWorker::Ticket> tickets_;
  std::size_t cur_ = 0;   // slot being filled
  std::size_t fill_ = 0;  // its bytes so far
  DigestWorker worker_;   // last: destroyed first, while the slots it reads still exist
};

}  // namespace malvoss::platform::crypto
