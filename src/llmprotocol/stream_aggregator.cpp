/*
 * Turns a possibly incomplete sequence of IR stream events into one with the framing a consumer
 * needs. process_ir_event() forwards events and adds a missing message start or part start before
 * them, tracking each part by its index. A done event and finalize() both lead to closing(), which
 * stops the parts still open and emits the final message delta and done. done_sent_ is set there,
 * and from then on both entry points return nothing. Stop reason and usage are remembered along
 * the way so that the closing events can carry them.
 */
#include "llmprotocol/stream_aggregator.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace malvoss::llmprotocol {

namespace {

// A null part or a kind not listed here gives unknown, which ensure_item() may later replace with
// a known type.
ItemType type_of_part(const std::shared_ptr<IRContentPart>& p) {
  if (!p) return ItemType::unknown;
  if (p->type == kPartText) return ItemType::text;
  if (p->type == kPartToolCall) return ItemType::tool_call;
  if (p->type == kPartReasoning) return ItemType::reasoning;
  return ItemType::unknown;
}

// The order of the tests matters: text marked as reasoning wins over JSON, and JSON wins over
// plain text. The last test catches a reasoning delta that has no content yet.
ItemType infer_item_type(const IRStreamEvent& ev) {
  if (!ev.delta_text.empty() && ev.delta_type == kDeltaReasoning) return ItemType::reasoning;
  if (!ev.delta_json.empty()) return ItemType::tool_call;
  if (!ev.delta_text.empty()) return ItemType::text;
  if (ev.delta_type == kDeltaReasoning) return ItemType::reasoning;
  return ItemType::unknown;
}

}  // namespace

// Adds a message start only if none has gone out. A real one sets the same flag, so this is
// harmless to call before each forwarded event.
void StreamAggregator::ensure_preamble(std::vector<IRStreamEvent>& out) {
  if (response_started_) return;
  IRStreamEvent ev;
  ev.type = kEventMessageStart;
  ev.response_id = response_id_;
  ev.response_model = response_model_;
  out.push_back(std::move(ev));
  response_started_ = true;
}

// Finds or creates the item for an index. The first known type sticks: unknown can become text,
// but text never becomes tool_call. Each index enters item_indices_ once, on insertion.
StreamAggregator::Item& StreamAggregator::ensure_item(std::int64_t index, ItemType type) {
  auto [it, inserted] = items_.try_emplace(index);
  if (inserted) {
    it->second.index = index;
    it->second.type = type;
    item_indices_.push_back(index);
  } else if (it->second.type == ItemType::unknown && type != ItemType::unknown) {
    it->second.type = type;
  }
  return it->second;
}

namespace {
// Only non-empty values overwrite, so a later fragment without an id or name does not erase what
// an earlier one gave.
void take_tool_identity(auto& item, const std::shared_ptr<IRContentPart>& p) {
  if (!p || p->type != kPartToolCall || !p->tool_call) return;
  if (!item.tool_call) item.tool_call.emplace();
  if (!p->tool_call->id.empty()) item.tool_call->call_id = p->tool_call->id;
  if (!p->tool_call->name.empty()) item.tool_call->name = p->tool_call->name;
}
}  // namespace

// Builds the start that the source left out. A first JSON delta at index 2 gives a tool_call start
// with the id "item_2" and an empty name. An item of unknown type is announced as text.
IRStreamEvent StreamAggregator::synthesize_start(Item& item) {
  if (item.item_id.empty()) item.item_id = fmt::format("item_{}", item.index);
  IRStreamEvent ev;
  ev.type = kEventPartStart;
  ev.index = item.index;
  auto part = std::make_shared<IRContentPart>();
  if (item.type == ItemType::tool_call) {
    part->type = kPartToolCall;
    auto call = std::make_shared<IRToolCallPart>();
    call->id = item.tool_call && !item.tool_call->call_id.empty() ? item.tool_call->call_id : item.item_id;
    call->name = item.tool_call ? item.tool_call->name : std::string();
    part->id = call->id;
    part->tool_call = std::move(call);
  } else {
    part->type = item.type == ItemType::reasoning ? kPartReasoning : kPartText;
  }
  ev.part = std::move(part);
  return ev;
}

std::vector<IRStreamEvent> StreamAggregator::process_ir_event(IRStreamEvent ev) {
  std::vector<IRStreamEvent> out;
  if (done_sent_) return out;

  if (ev.type == kEventMessageStart) {
    response_id_ = ev.response_id;
    response_model_ = ev.response_model;
    response_started_ = true;
    out.push_back(std::move(ev));
  } else if (ev.type == kEventPartStart) {
    ensure_preamble(out);
    Item& item = ensure_item(ev.index, type_of_part(ev.part));
    if (ev.part) {
      if (!ev.part->id.empty() && item.item_id.empty()) item.item_id = ev.part->id;
      take_tool_identity(item, ev.part);
    }
    item.added = true;
    if (item.type == ItemType::text) item.content_added = true;
    out.push_back(std::move(ev));
  } else if (ev.type == kEventPartDelta) {
    ensure_preamble(out);
    const ItemType t = infer_item_type(ev);
    // A negative index is folded into item 0, and the forwarded event carries the corrected index
    // too.
    if (ev.index < 0) ev.index = 0;
    Item& item = ensure_item(ev.index, t);
    // A consumer must see a part opened before its first delta, so the missing start goes out
    // ahead of it.
    if (!item.added) {
      out.push_back(synthesize_start(item));
      item.added = true;
    }
    if (item.type == ItemType::text) item.content_added = true;
    take_tool_identity(item, ev.part);
    out.push_back(std::move(ev));
  } else if (ev.type == kEventPartStop) {
    ensure_preamble(out);
    Item* item;
    if (auto it = items_.find(ev.index); it != items_.end()) {
      item = &it->second;
    } else {
      // A stop for an index not seen before still needs a matching start, so an empty part is
      // opened and then closed.
      item = &ensure_item(ev.index, ItemType::unknown);
      out.push_back(synthesize_start(*item));
      item->added = true;
    }
    item->stopped = true;
    out.push_back(std::move(ev));
  } else if (ev.type == kEventMessageDelta) {
    // Empty values do not overwrite, so the latest real stop reason and usage remain for
    // closing().
    if (!ev.stop_reason.empty()) stop_reason_ = ev.stop_reason;
    if (ev.usage) usage_ = ev.usage;
    ensure_preamble(out);
    out.push_back(std::move(ev));
  } else if (ev.type == kEventDone) {
    // The incoming done is not forwarded; closing() builds its own after the stops.
    return closing();
  } else if (ev.type == kEventError) {
    // Errors pass through without a message start being added first.
    out.push_back(std::move(ev));
  }
  return out;
}

// For a source that ends without a done event. If one was already handled, this returns an empty
// list.
std::vector<IRStreamEvent> StreamAggregator::finalize() { return closing(); }

std::vector<IRStreamEvent> StreamAggregator::closing() {
  done_received_ = true;
  std::vector<IRStreamEvent> out;
  if (done_sent_) return out;
  ensure_preamble(out);
  // Indices are recorded in order of arrival, so a copy is sorted: parts opened as 4 then 1 are
  // stopped as 1 then 4.
  std::vector<std::int64_t> order = item_indices_;
  std::sort(order.begin(), order.end());
  for (auto idx : order) {
    if (items_[idx].stopped) continue;
    IRStreamEvent stop;
    stop.type = kEventPartStop;
    stop.index = idx;
    out.push_back(std::move(stop));
  }
  IRStreamEvent delta;
  delta.type = kEventMessageDelta;
  delta.stop_reason = stop_reason_;
  delta.usage = usage_;
  out.push_back(std::move(delta));
  IRStreamEvent done;
  done.type = kEventDone;
  done.usage = usage_;
  out.push_back(std::move(done));
  done_sent_ = true;
  // Keeps a copy of the closing events; a repeated call still returns an empty list, not this
  // copy.
  done_result_ = out;
  return out;
}

// Accepts a null aggregator and then returns a null usage pointer, so callers need to check the
// result.
std::shared_ptr<IRUsage> get_usage(const StreamAggregator* agg) { return agg ? agg->usage() : nullptr; }

}  // namespace malvoss::llmprotocol
