#include "core/logs/behind.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace malvoss::core::logs {

namespace {

// How often the thread looks for new calls after a busy spell, and for how many looks.
constexpr std::chrono::milliseconds kLook{1};
constexpr int kLooks = 200;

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
        if (looks < kLooks) {
          ++looks;
          wake_.wait_for(lk, kLook);
        } else {
          sleeping_ = true;
          wake_.wait(lk, [&] { return !sleeping_; });
          looks = 0;
        }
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

}  // namespace

void behind(std::move_only_function<void()> fn) { Runner::get().push(std::move(fn)); }

void drain_behind() { Runner::get().drain(); }

}  // namespace malvoss::core::logs
