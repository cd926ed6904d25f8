// The path of an invocation's session updates (inside the room; the invoker and its bench use
// it): the update queue, the translator on a thread of its own, and the event stream that the
// driver reads. The sink never blocks: a full update queue drops the update (counted in the
// connection's statistics; the caller is told of the first drop). The translator and `emit`
// wait while the event stream is full and give up when the context ends. After
// `close_updates` and `close_events` late updates and events are dropped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/runtime/acp/protocol.hpp"
#include "agent/runtime/acp/translator.hpp"
#include "platform/async/chan.hpp"

namespace malvoss::agent::runtime::opencode {

class UpdatePath {
 public:
  // `on_first_drop` runs once, on the sink's thread, at the first dropped update.
  UpdatePath(platform::Context ctx, std::shared_ptr<acp::Stats> stats, const std::string& work_dir,
             std::size_t event_buffer, std::size_t update_buffer, std::function<void()> on_first_drop);
  ~UpdatePath();
  UpdatePath(const UpdatePath&) = delete;
  UpdatePath& operator=(const UpdatePath&) = delete;

  void start();
  // Called for every session notification; never blocks.
  void sink(const acp::SessionNotification& n);
  // One event onto the stream, waiting while it is full; the context's error when it ends
  // first. An event after the stream was closed is dropped.
  platform::Status emit(NodeEvent ev);
  // Until every update queued so far has been translated and its events are on the stream (or
  // the translator has ended).
  void flush();
  // Closes the update queue and waits until the translator has handled what it holds.
  void close_updates();
  void close_events();

  const platform::Chan<NodeEvent>& events() const { return events_; }
  acp::Translator& translator() { return translator_; }

 private:
  // The most updates the translator takes off the queue at once.
  static constexpr std::size_t kBatch = 256;

  void translate();

  const platform::Context ctx_;
  const std::shared_ptr<acp::Stats> stats_;
  const std::function<void()> on_first_drop_;
  platform::Chan<NodeEvent> events_;
  platform::Chan<acp::SessionNotification> updates_;
  acp::Translator translator_;
  std::thread thread_;
  std::atomic<bool> dropped_once_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  bool updates_closed_ = false;
  bool events_closed_ = false;
  bool ended_ = false;
  std::uint64_t queued_ = 0;
  std::atomic<std::uint64_t> handled_{0};
  std::atomic<int> flushing_{0};  // flushes waiting (changed under mu_)
};

}  // namespace malvoss::agent::runtime::opencode
