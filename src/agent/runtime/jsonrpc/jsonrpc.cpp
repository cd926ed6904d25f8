/*
 * Turns JSON-RPC lines into Message values and back, and matches responses to the calls that wait
 * for them. A caller adds its id to PendingCalls before the request goes out, since a response
 * that arrives first finds no entry, and then waits in await_reply on the channel it got. The
 * reading side parses the line, turns its id into an integer and hands the reply to deliver. The
 * table and its closing error share one mutex, and replies are sent after it is released.
 */
#include "agent/runtime/jsonrpc/jsonrpc.hpp"

#include <charconv>
#include <chrono>
#include <utility>

#include "agent/runtime/jsonrpc/typed.hpp"

namespace malvoss::agent::runtime::jsonrpc {

using platform::fail;

namespace {

// The line as read; params kept as their exact text.
using WireMessage = TypedMessage<json::RawJson>;

// Ends an encoder: errors met while writing, such as invalid raw JSON, come out here in place of
// the text. `out` is a reference, so without the move the text would be copied.
Result<std::string> finish(std::string& out, json::Writer& w) {
  if (auto s = w.finish(); !s) return fail(s.error());
  return std::move(out);
}

}  // namespace

Result<Message> parse_message(std::string_view line) {
  WireMessage wire;
  if (auto s = json::decode_into(line, wire); !s) return fail(s.error());
  // With the null id dropped below, {"id":null,"method":"n"} ends with an empty id and classifies
  // as a notification.
  Message m;
  // A null id is no id a request could carry or a call could wait for.
  if (wire.id.text != "null") m.id = std::move(wire.id);
  m.method = std::move(wire.method);
  m.params = std::move(wire.params);
  m.result = std::move(wire.result);
  if (wire.error) m.error = ErrorObject{wire.error->code, std::move(wire.error->message), std::move(wire.error->data)};
  return m;
}

std::optional<std::int64_t> integer_id(std::string_view raw_id) {
  std::int64_t v = 0;
  const char* end = raw_id.data() + raw_id.size();
  auto [p, ec] = std::from_chars(raw_id.data(), end, v);
  // The whole text must be consumed: "1.5" stops at the point and is refused, a quoted "12" fails
  // at its first character, and a number beyond 64 bits sets ec.
  if (ec != std::errc() || p != end || raw_id.empty()) return std::nullopt;
  return v;
}

Result<std::string> encode_request(std::int64_t id, std::string_view method, std::string_view params) {
  std::string out;
  out.reserve(48 + method.size() + params.size());
  json::Writer w(out);
  w.begin_object();
  w.key("jsonrpc");
  w.string("2.0");
  // Zero stands for no id, which is how encode_notification uses this function, so ids of real
  // requests must not be 0.
  if (id != 0) {
    w.key("id");
    w.integer(id);
  }
  if (!method.empty()) {
    w.key("method");
    w.string(method);
  }
  if (!params.empty()) {
    w.key("params");
    w.raw(params);
  }
  w.end_object();
  return finish(out, w);
}

Result<std::string> encode_notification(std::string_view method, std::string_view params) {
  return encode_request(0, method, params);
}

Result<std::string> encode_result(std::string_view raw_id, std::string_view result) {
  std::string out;
  out.reserve(40 + raw_id.size() + result.size());
  json::Writer w(out);
  w.begin_object();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("id");
  w.raw(raw_id);
  w.key("result");
  // A success response must carry a result member, so an empty result is written as null and not
  // left out.
  if (result.empty()) {
    w.null();
  } else {
    w.raw(result);
  }
  w.end_object();
  return finish(out, w);
}

Result<std::string> encode_error(std::string_view raw_id, std::int64_t code, std::string_view message,
                                 std::string_view data) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("id");
  w.raw(raw_id);
  w.key("error");
  w.begin_object();
  w.key("code");
  w.integer(code);
  w.key("message");
  w.string(message);
  if (!data.empty()) {
    w.key("data");
    w.raw(data);
  }
  w.end_object();
  w.end_object();
  return finish(out, w);
}

// The closed check and the insert share one lock, so no call can slip in after close has emptied
// the table. Adding an id again replaces its channel, and the earlier waiter is no longer reached,
// so an id must be unique among waiting calls.
Result<platform::Chan<Reply>> PendingCalls::add(std::int64_t id) {
  std::lock_guard lk(mu_);
  if (closed_) return fail(*closed_);
  platform::Chan<Reply> ch(1);
  calls_.insert_or_assign(id, ch);
  return ch;
}

// Neither deliver nor reading the reply erases an entry, so it stays until this call or close. An
// unknown id is ignored.
void PendingCalls::remove(std::int64_t id) {
  std::lock_guard lk(mu_);
  calls_.erase(id);
}

bool PendingCalls::deliver(std::int64_t id, Reply reply) {
  std::optional<platform::Chan<Reply>> ch;
  {
    std::lock_guard lk(mu_);
    auto it = calls_.find(id);
    if (it == calls_.end()) return false;
    ch = it->second;
  }
  // Sends on a copy of the channel, outside the lock. The result is false too when the slot still
  // holds an earlier reply.
  return ch->try_send(std::move(reply));
}

void PendingCalls::close(const Error& why) {
  std::unordered_map<std::int64_t, platform::Chan<Reply>> calls;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = why;
    // Swapping the table out lets the failures be sent without the lock. A slot that already holds
    // a reply keeps it, as the failed try_send is ignored.
    calls.swap(calls_);
  }
  for (auto& [id, ch] : calls) (void)ch.try_send(Reply{.failure = why});
}

bool PendingCalls::closed() const {
  std::lock_guard lk(mu_);
  return closed_.has_value();
}

// The slot is tried before the context is looked at, so a reply that has already arrived is
// returned even when ctx is done.
Result<Reply> await_reply(const platform::Chan<Reply>& slot, const platform::Context& ctx) {
  constexpr auto kSpin = std::chrono::microseconds(50);
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (unsigned i = 1;; ++i) {
    if (auto r = slot.try_recv()) return std::move(*r);
    // The context and clock are read only on every 64th try, to keep the loop tight. Both exits
    // lead to the blocking recv, which gets ctx as well.
    if ((i & 63) == 0 && (ctx.done() || std::chrono::steady_clock::now() >= until)) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return slot.recv(ctx);
}

}  // namespace malvoss::agent::runtime::jsonrpc
