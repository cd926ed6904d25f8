#include "core/logs/behind.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace malvoss::core::logs {

namespace {

// How often the thread looks for new calls after a busy spell, and for how many looks.
constexpr std::chrono::milliseconds kLook{1};
constexpr int kLooks = 200;

// One wait of an idle logging thread: a look every kLook for kLooks looks, then sleep until a
// caller clears `sleeping`.
void idle_wait(std::condition_variable& wake, std::unique_lock<std::mutex>& lk, int& looks, bool& sleeping) {
  if (looks < kLooks) {
    ++looks;
    wake.wait_for(lk, kLook);
  } else {
    sleeping = true;
    wake.wait(lk, [&] { return !sleeping; });
    looks = 0;
  }
}

class Runner {
 public:
  // Never destroyed: threads may log while the process is exiting.
  static Runner& get() {
    static Runner* r = [] {
      auto* runner = new Runner;
      // A child made by fork() has no logging thread and must not run its parent's calls.
      ::pthread_atfork([] { Runner::get().mu_.lock(); }, [] { Runner::get().mu_.unlock(); },
                       [] { Runner::get().reset_in_child(); });
      return runner;
    }();
    return *r;
  }

  void push(std::move_only_function<void()> fn) {
    std::unique_lock lk(mu_);
    if (!started_) {
      started_ = true;
      std::thread t([this] { loop(); });
      thread_id_ = t.get_id();
      t.detach();
      if (!exit_hook_) {
        exit_hook_ = true;
        std::atexit([] { Runner::get().drain(); });
      }
    }
    queue_.push_back(std::move(fn));
    if (!sleeping_) return;
    sleeping_ = false;
    lk.unlock();
    wake_.notify_one();
  }

  void reset_in_child() {
    queue_.clear();
    started_ = sleeping_ = running_ = false;
    thread_id_ = {};
    mu_.unlock();
  }

  void drain() {
    if (std::this_thread::get_id() == thread_id_) return;  // a call that waits for itself
    std::unique_lock lk(mu_);
    if (queue_.empty() && !running_) return;
    if (sleeping_) {
      sleeping_ = false;
      wake_.notify_one();
    }
    done_.wait(lk, [&] { return queue_.empty() && !running_; });
  }

 private:
  void loop() {
    std::vector<std::move_only_function<void()>> batch;
    int looks = 0;
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        idle_wait(wake_, lk, looks, sleeping_);
        continue;
      }
      looks = 0;
      batch.swap(queue_);
      running_ = true;
      lk.unlock();
      for (auto& fn : batch) {
        try {
          fn();
        } catch (...) {
        }
      }
      batch.clear();
      lk.lock();
      running_ = false;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::move_only_function<void()>> queue_;
  bool started_ = false;
  bool sleeping_ = false;  // waits for a call to wake it
  bool running_ = false;   // a batch is being run
  std::thread::id thread_id_;
  bool exit_hook_ = false;
};

// The queue of descriptor sinks' records: one text, cut into runs of consecutive records for
// the same descriptor. The thread takes the whole queue at once and writes each run with one
// write, so a busy server makes one system call per batch rather than one per line.
constexpr std::size_t kFdMaxQueued = 8 * 1024 * 1024;

std::atomic<bool> fd_writes_behind{false};

class FdWriter {
 public:
  // Never destroyed, as the Runner.
  static FdWriter& get() {
    static FdWriter* w = [] {
      auto* writer = new FdWriter;
      ::pthread_atfork([] { FdWriter::get().mu_.lock(); }, [] { FdWriter::get().mu_.unlock(); },
                       [] { FdWriter::get().reset_in_child(); });
      return writer;
    }();
    return *w;
  }

  // False when no writing thread can be started: the caller then writes in place.
  bool push(int fd, std::string_view record) {
    std::unique_lock lk = lock_for_push();
    if (!started_ && !start()) [[unlikely]] return false;  // tried again with the next record
    if (text_.size() >= kFdMaxQueued) [[unlikely]] wait_for_room(lk);
    if (!runs_.empty() && runs_.back().fd == fd) {
      runs_.back().size += record.size();
    } else {
      runs_.push_back(Run{fd, record.size()});
    }
    text_.append(record);
    if (!sleeping_) return true;
    sleeping_ = false;
    lk.unlock();
    wake_.notify_one();
    return true;
  }

  void drain() {
    if (std::this_thread::get_id() == thread_id_) return;
    std::unique_lock lk(mu_);
    if (runs_.empty() && !writing_) return;
    if (sleeping_) {
      sleeping_ = false;
      wake_.notify_one();
    }
    done_.wait(lk, [&] { return runs_.empty() && !writing_; });
  }

  void reset_in_child() {
    text_.clear();
    runs_.clear();
    started_ = sleeping_ = writing_ = false;
    thread_id_ = {};
    mu_.unlock();
  }

 private:
  struct Run {
    int fd;
    std::size_t size;
  };

  // Starts the writing thread, with mu_ held; false when it cannot be started.
  [[gnu::cold]] [[gnu::noinline]] bool start() {
    std::thread t;
    try {
      t = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
      return false;
    }
    started_ = true;
    thread_id_ = t.get_id();
    t.detach();
    // Behind calls may still log, so they run first.
    std::atexit([] {
      drain_behind();
      FdWriter::get().drain();
    });
    return true;
  }

  [[gnu::cold]] [[gnu::noinline]] void wait_for_room(std::unique_lock<std::mutex>& lk) {
    room_.wait(lk, [&] { return text_.size() < kFdMaxQueued; });
  }

  // Every request thread appends its records under mu_, which is held only for an append: far
  // shorter than sleeping on the lock and being woken, which a busy server would otherwise do
  // for a few in every hundred records. So a pusher finding it taken tries again for a while.
  std::unique_lock<std::mutex> lock_for_push() {
    for (int i = 0; i < kPushTries; ++i) {
      if (mu_.try_lock()) return std::unique_lock<std::mutex>(mu_, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    return std::unique_lock<std::mutex>(mu_);
  }
  static constexpr int kPushTries = 64;

  static void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // As a sink writing in place reports it (see logger.cpp).
        std::string line = std::string("write error: write: ") + std::strerror(errno) + "\n";
        [[maybe_unused]] auto r = ::write(STDERR_FILENO, line.data(), line.size());
        return;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void loop() {
    std::string text;
    std::vector<Run> runs;
    int looks = 0;
    std::unique_lock lk(mu_);
    for (;;) {
      if (runs_.empty()) {
        idle_wait(wake_, lk, looks, sleeping_);
        continue;
      }
      looks = 0;
      text.swap(text_);
      runs.swap(runs_);
      writing_ = true;
      lk.unlock();
      room_.notify_all();
      std::size_t at = 0;
      for (const Run& r : runs) {
        write_all(r.fd, std::string_view(text).substr(at, r.size));
        at += r.size;
      }
      text.clear();
      runs.clear();
      if (text.capacity() > 2 * kFdMaxQueued) std::string().swap(text);
      lk.lock();
      writing_ = false;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::condition_variable room_;
  std::string text_;
  std::vector<Run> runs_;
  bool started_ = false;
  bool sleeping_ = false;
  bool writing_ = false;
  std::thread::id thread_id_;
};

}  // namespace

void behind(std::move_only_function<void()> fn) { Runner::get().push(std::move(fn)); }

void drain_behind() { Runner::get().drain(); }

void write_fds_behind() { fd_writes_behind.store(true, std::memory_order_release); }

void drain_fd_writes() {
  if (fd_writes_behind.load(std::memory_order_acquire)) FdWriter::get().drain();
}

namespace detail {

bool queue_fd_write(int fd, std::string_view record) {
  if (!fd_writes_behind.load(std::memory_order_acquire)) return false;
  return FdWriter::get().push(fd, record);
}

}  // namespace detail

}  // namespace malvoss::core::logs
