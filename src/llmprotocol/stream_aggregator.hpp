// Turns whatever event order a decoder produced into a well-formed stream: one message start
// ahead of all content, a start before and a stop after every part, and one closing
// message_delta + done.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llmprotocol/ir.hpp"

namespace malvoss::llmprotocol {

enum class ItemType : std::uint8_t { unknown = 0, text = 1, tool_call = 2, reasoning = 3 };

class StreamAggregator {
 public:
  // The events to encode in place of `ev`, in order (possibly none, possibly synthesised ones
  // ahead of it).
  std::vector<IRStreamEvent> process_ir_event(IRStreamEvent ev);
  // The closing sequence, once; empty afterwards.
  std::vector<IRStreamEvent> finalize();
  bool is_done() const { return done_sent_; }
  // Usage of the last message_delta that carried one.
  std::shared_ptr<IRUsage> usage() const { return usage_; }

 private:
  struct ToolCallLifecycle {
    std::string call_id;
    std::string name;
  };
  struct Item {
    std::int64_t index = 0;
    std::string item_id;
    ItemType type = ItemType::unknown;
    bool added = false;
    bool content_added = false;
    bool stopped = false;
    std::optional<ToolCallLifecycle> tool_call;
  };

  void ensure_preamble(std::vector<IRStreamEvent>& out);
  Item& ensure_item(std::int64_t index, ItemType type);
  IRStreamEvent synthesize_start(Item& item);
  std::vector<IRStreamEvent> closing();

  bool response_started_ = false;
  std::string response_id_;
  std::string response_model_;
  std::string stop_reason_;
  std::shared_ptr<IRUsage> usage_;
  bool done_received_ = false;
  bool done_sent_ = false;
  std::vector<IRStreamEvent> done_result_;
  std::map<std::int64_t, Item> items_;
  std::vector<std::int64_t> item_indices_;
};

// Usage of an aggregator that may be missing.
std::shared_ptr<IRUsage> get_usage(const StreamAggregator* agg);

}  // namespace malvoss::llmprotocol
