/*
 * Delivers messages between handlers in one process by walking lists of registered subscriptions
 * on the publisher's thread. A subscribe call puts a shared record into one of the lists and,
 * except in the detached form, blocks until its context ends; then it takes the record out and
 * waits for running handlers. A publish or request picks the matching records under mu_, takes a
 * hold on them, and calls the handlers once the lock is gone. Holding and removing both happen
 * under mu_, and draining comes after removal: a handler cannot start after its subscription ended
 * because of that order.
 */
#include "infra/mq/local/bus.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "platform/async/chan.hpp"

namespace malvoss::infra::mq::local {

using platform::Context;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// Splits at every "."; "" is one empty token and ".." gives an empty token between.
Error wrap_cause(std::string text, const Error& cause) {
  // Puts the cause's message behind the text and also attaches the cause itself: "local: publish
  // x.y" over "bytes down" reads "local: publish x.y: bytes down".
  text += ": ";
  text += cause.message();
  return Error::with_causes(std::move(text), {cause});
}

}  // namespace

bool match_subject(std::string_view pattern, std::string_view subject) {
  // Token by token without splitting: a last ">" needs the tokens before it, dot included, and
  // one more token (possibly empty, so anything may follow); otherwise the texts are equal.
  if (pattern == ">") return true;
  if (pattern.ends_with(".>")) {
    // Only the ">" goes and the dot stays: "cp.live.>" becomes "cp.live.", which "cp.live.nodeA"
    // starts with, while "cp.live" and "cp.liveX.a" do not.
    pattern.remove_suffix(1);
    return subject.starts_with(pattern);
  }
  return pattern == subject;
}

namespace detail {

// A subscription's registration. Publishers take a hold on it while they call its handler; the
// subscription, once removed from its list, waits for the holds to end, so no handler runs
// after its subscription call returned.
struct Record {
  explicit Record(std::string_view s) : subject(s) {}
  std::string subject;
  // Handler calls pending or running on this record. It goes up under mu_, while the record is
  // still in its list, and goes down without the lock.
  std::atomic<int> holds{0};
  std::atomic<bool> removed{false};

  void take() noexcept { holds.fetch_add(1); }
  // Lowers holds and then reads removed, while drain sets removed and then reads holds. With the
  // default sequentially consistent order, either drain sees the zero or the last release sees
  // removed and wakes it; a weaker order could lose the wake-up. A live subscription costs no
  // notify.
  void release() noexcept {
    if (holds.fetch_sub(1) == 1 && removed.load()) holds.notify_all();
  }
  // Call it only after the record has left its list, since new holds are taken from the list and
  // could otherwise keep coming. If n is 2, the drop to 1 sends no notify and the wait may sleep
  // through it; the notify at 0 ends it. There is no time limit: a handler that does not return
  // blocks this call.
  void drain() noexcept {
    removed.store(true);
    for (int n = holds.load(); n != 0; n = holds.load()) holds.wait(n);
  }
};

struct ByteSub : Record {
  ByteSub(std::string_view s, BytesHandler h) : Record(s), handler(std::move(h)) {}
  BytesHandler handler;
};
struct PullSub : Record {
  PullSub(std::string group_, std::string_view s, BytesHandler h)
      : Record(s), group(std::move(group_)), handler(std::move(h)) {}
  std::string group;  // stream, NUL, durable
  BytesHandler handler;
};
struct CoreSub : Record {
  CoreSub(std::string_view s, std::string_view q, CoreHandler h) : Record(s), queue(q), handler(std::move(h)) {}
  CoreSub(std::string_view s, std::string_view q, CoreReplyHandler h) : Record(s), queue(q), replies(std::move(h)) {}
  std::string queue;
  // One of the two.
  CoreHandler handler;
  CoreReplyHandler replies;
};
struct PushSub : Record {
  PushSub(std::string_view s, MessageHandler h) : Record(s), handler(std::move(h)) {}
  MessageHandler handler;
};

}  // namespace detail

namespace {

// A hold on a record, ended once the handler call is over (or never made).
template <class R>
class Held {
 public:
  // Must run under mu_ with the record still in its list; a hold taken later could miss a drain
  // that has already seen zero.
  explicit Held(std::shared_ptr<R> r) : r_(std::move(r)) { r_->take(); }
  // The moved-from shared_ptr is null, so its destructor releases nothing and each take is matched
  // by one release, also when a vector moves its elements.
  Held(Held&& o) noexcept = default;
  Held& operator=(Held&& o) noexcept {
    if (this != &o) {
      release();
      r_ = std::exchange(o.r_, nullptr);
    }
    return *this;
  }
  ~Held() { release(); }
  R& operator*() const { return *r_; }
  R* operator->() const { return r_.get(); }
  void release() {
    // Empties r_ first, so a second call or the destructor does nothing. The temporary pointer
    // keeps the record alive until its release, including the notify, has finished.
    if (r_) std::exchange(r_, nullptr)->release();
  }

 private:
  std::shared_ptr<R> r_;
};

// The answer of a published message: nobody asked.
class DroppedReply final : public CoreReply {
 public:
  void send(std::string_view) override {}
};

// The answer a requester waits for; destroyed unanswered, it says so.
class WaitedReply final : public CoreReply {
 public:
  explicit WaitedReply(platform::Chan<std::optional<std::string>> slot) : slot_(std::move(slot)) {}
  ~WaitedReply() override { answer(std::nullopt); }
  void send(std::string_view data) override { answer(std::string(data)); }

 private:
  void answer(std::optional<std::string> a) {
    // The first answer wins: a send sets done_, so the destructor's nullopt is then skipped. As
    // one object sends at most once into a channel with room for one, try_send finds space even if
    // the requester has already given up.
    if (!done_.exchange(true)) (void)slot_.try_send(std::move(a));
  }
  platform::Chan<std::optional<std::string>> slot_;
  std::atomic<bool> done_{false};
};

}  // namespace

struct Bus::CoreSnapshot {
  std::vector<Held<detail::CoreSub>> subs;
};

// Inline for the few handlers a subject usually has, so that a publish allocates nothing here.
struct Bus::Selected {
  boost::container::small_vector<Held<detail::ByteSub>, 4> bytes;
  boost::container::small_vector<Held<detail::PullSub>, 4> pulls;
};

Bus::Bus() = default;
Bus::~Bus() = default;

Bus::Selected Bus::select_handlers(std::string_view subject) {
  Selected out;
  // Exclusive although it mostly reads, because the turns in cursor_ are changed below.
  std::unique_lock lk(mu_);
  for (const auto& b : bytes_subs_) {
    if (match_subject(b->subject, subject)) out.bytes.emplace_back(b);
  }
  // Matching pull members grouped by stream and durable, groups in order of first appearance;
  // in each group the member whose turn it is.
  boost::container::small_vector<const std::shared_ptr<detail::PullSub>*, 8> matching;
  // Keeps pointers into pull_subs_ instead of copies; they stay valid because the lock is held
  // until the function returns.
  for (const auto& p : pull_subs_) {
    if (match_subject(p->subject, subject)) matching.push_back(&p);
  }
  for (std::size_t i = 0; i < matching.size(); ++i) {
    const std::string& group = (*matching[i])->group;
    bool seen = false;
    // A group is handled at its first matching member; later members find an equal name before
    // them and are skipped.
    for (std::size_t j = 0; j < i && !seen; ++j) seen = (*matching[j])->group == group;
    if (seen) continue;
    std::uint64_t members = 0;
    // Counts only members whose pattern matches this subject, so one group can have different
    // sizes for different subjects. It is at least 1, because member i counts itself, so the
    // modulo below never divides by zero.
    for (std::size_t j = i; j < matching.size(); ++j) members += (*matching[j])->group == group ? 1 : 0;
    auto c = cursor_.find(group);
    if (c == cursor_.end()) c = cursor_.emplace(group, 0).first;
    // With members a and b, a stored 0 picks a and stores 1, then 1 picks b and stores 2, then 2 %
    // 2 = 0 picks a again. The modulo also fits an old turn to a group that has shrunk: 2 with one
    // member left gives 0.
    const std::uint64_t turn = c->second % members;
    c->second = turn + 1;
    for (std::size_t j = i, k = 0; j < matching.size(); ++j) {
      // k advances only on members of this group. For a, a member of another group, then b, turn 1
      // passes a with k = 0, skips the other and takes b.
      if ((*matching[j])->group == group && k++ == turn) {
        out.pulls.emplace_back(*matching[j]);
        break;
      }
    }
  }
  return out;
}

Bus::CoreSnapshot Bus::snapshot_core_subs(std::string_view subject) {
  CoreSnapshot out;
  // A shared lock is enough: the list is only read and holds are atomic, while removal needs the
  // exclusive lock and so cannot slip in between match and hold.
  std::shared_lock lk(mu_);
  for (const auto& c : core_subs_) {
    if (match_subject(c->subject, subject)) out.subs.emplace_back(c);
  }
  return out;
}

template <class R>
Status Bus::hold(const Context& ctx, std::vector<std::shared_ptr<R>>& list, std::shared_ptr<R> rec,
                 const std::function<void()>& ready) {
  {
    std::unique_lock lk(mu_);
    list.push_back(rec);
  }
  // Called after registration and without the lock, so ready may itself use the bus and a message
  // sent from it already reaches this record.
  if (ready) ready();
  ctx.wait();
  {
    std::unique_lock lk(mu_);
    // Erases by pointer identity, so equal subjects are no problem. The result of find is used
    // unchecked because this call added the record and nothing else takes it out.
    list.erase(std::find(list.begin(), list.end(), rec));
  }
  // Must stay outside the lock: a running handler may itself publish or request, which needs mu_,
  // and draining under it would deadlock.
  rec->drain();
  return fail(*ctx.err());
}

Status Bus::publish(const Context& ctx, std::string_view subject, JsonValue value) {
  auto data = value.encode();
  if (!data) return fail(wrap_cause(fmt::format("local: marshal {}", subject), data.error()));
  // The turns move here, before a handler has run, so a failed publish still uses them up.
  // Handlers are held from this point: one whose subscription ends during the walk can still get
  // this message, and its subscribe call waits for that.
  Selected sel = select_handlers(subject);
  auto call = [&](auto& held) -> Status {
    Status st = held->handler(ctx, *data);
    // Released right after its own call, so that the end of this subscription need not wait for
    // the handlers behind it. On an early return the destructors release the rest.
    held.release();
    if (!st) return fail(wrap_cause(fmt::format("local: publish {}", subject), st.error()));
    return {};
  };
  for (auto& b : sel.bytes) {
    if (auto st = call(b); !st) return st;
  }
  for (auto& p : sel.pulls) {
    if (auto st = call(p); !st) return st;
  }
  return {};
}

Result<BusMessage> Bus::request(const Context&, std::string_view, JsonValue) {
  return fail("local: JetStream request is not supported; use RequestBytes");
}

Status Bus::subscribe_push(const Context& ctx, std::string_view subject, MessageHandler handler) {
  if (!handler) return fail("local: subscribe handler is nil");
  return hold(ctx, push_subs_, std::make_shared<detail::PushSub>(subject, std::move(handler)));
}

Status Bus::subscribe(const Context& ctx, std::string_view subject, std::string_view, MessageHandler handler) {
  return subscribe_push(ctx, subject, std::move(handler));
}

Status Bus::subscribe_from(const Context& ctx, std::string_view subject, std::int64_t, MessageHandler handler) {
  return subscribe_push(ctx, subject, std::move(handler));
}

Status Bus::subscribe_manual_durable(const Context& ctx, std::string_view subject, std::string_view,
                                     MessageHandler handler) {
  return subscribe_push(ctx, subject, std::move(handler));
}

Status Bus::subscribe_bytes(const Context& ctx, std::string_view subject, std::int64_t, BytesHandler handler) {
  if (!handler) return fail("local: subscribe bytes handler is nil");
  return hold(ctx, bytes_subs_, std::make_shared<detail::ByteSub>(subject, std::move(handler)));
}

Status Bus::subscribe_bytes_since(const Context& ctx, std::string_view subject, platform::TimePoint,
                                  BytesHandler handler) {
  return subscribe_bytes(ctx, subject, 0, std::move(handler));
}

Status Bus::subscribe_pull(const Context& ctx, std::string_view stream, std::string_view subject,
                           std::string_view durable, BytesHandler handler) {
  if (!handler) return fail("local: subscribe pull handler is nil");
  std::string group;
  group.reserve(stream.size() + 1 + durable.size());
  // The NUL keeps the two names apart: stream "ab" with durable "c" and stream "a" with durable
  // "bc" would both give "abc" without it. push_back adds it as a character, where appending a C
  // string would stop at it.
  group.append(stream).push_back('\0');
  group.append(durable);
  return hold(ctx, pull_subs_, std::make_shared<detail::PullSub>(std::move(group), subject, std::move(handler)));
}

Status Bus::subscribe_core(const Context& ctx, std::string_view subject, std::string_view queue,
                           CoreHandler handler, std::function<void()> ready) {
  if (!handler) return fail("local: subscribe core handler is nil");
  return hold(ctx, core_subs_, std::make_shared<detail::CoreSub>(subject, queue, std::move(handler)), ready);
}

// Returns at once and leaves removal to a hook on ctx. The hook uses this bus, so the bus must
// outlive the end of ctx. It also drains, so the thread that ends ctx blocks until running
// handlers have returned.
void Bus::subscribe_core_detached(const Context& ctx, std::string_view subject, std::string_view queue,
                                  CoreHandler handler, std::function<void()> ready, std::function<void()> ended) {
  if (!handler) {
    // There is no status to report a missing handler with, so both callbacks run in their usual
    // order and a caller waiting for ended is not left hanging.
    if (ready) ready();
    if (ended) ended();
    return;
  }
  auto rec = std::make_shared<detail::CoreSub>(subject, queue, std::move(handler));
  {
    std::unique_lock lk(mu_);
    core_subs_.push_back(rec);
  }
  if (ready) ready();
  // The hook keeps ctx alive until it ends, as a subscribing thread would: a context that
  // nobody else holds any more still ends with its parent, or by its cancel function.
  (void)ctx.on_cancel([this, rec, keep = ctx, ended = std::move(ended)] {
    {
      std::unique_lock lk(mu_);
      if (auto it = std::find(core_subs_.begin(), core_subs_.end(), rec); it != core_subs_.end()) core_subs_.erase(it);
    }
    rec->drain();
    // Runs after the drain, so the owner may free what the handler uses from here on.
    if (ended) ended();
  });
}

Status Bus::subscribe_core_replies(const Context& ctx, std::string_view subject, std::string_view queue,
                                   CoreReplyHandler handler, std::function<void()> ready) {
  if (!handler) return fail("local: subscribe core handler is nil");
  return hold(ctx, core_subs_, std::make_shared<detail::CoreSub>(subject, queue, std::move(handler)), ready);
}

Status Bus::publish_core(const Context& ctx, std::string_view subject, std::string_view data) {
  // The loop binds to a member of the returned temporary, which by the language's rules keeps the
  // whole snapshot, and so its holds, alive until the loop ends.
  for (auto& s : snapshot_core_subs(subject).subs) {
    if (s->handler) {
      (void)s->handler(ctx, data);
    } else {
      s->replies(ctx, data, std::make_unique<DroppedReply>());
    }
    s.release();
  }
  return {};
}

Result<std::string> Bus::request_bytes(const Context& ctx, std::string_view subject, std::string_view data) {
  std::set<std::string, std::less<>> queues;
  for (auto& s : snapshot_core_subs(subject).subs) {
    // Records come in registration order, so the first matching member takes the queue's only try,
    // even if it gives no answer. An empty queue name means no group, and such subscribers are
    // each asked.
    if (!s->queue.empty() && !queues.insert(s->queue).second) continue;
    std::optional<std::string> reply;
    if (s->handler) {
      reply = s->handler(ctx, data);
      s.release();
    } else {
      // The answer may come later, from another thread; the hold ends with the handler call.
      platform::Chan<std::optional<std::string>> slot(1);
      s->replies(ctx, data, std::make_unique<WaitedReply>(slot));
      s.release();
      // Waits for an answer, for nullopt when the handler drops the reply object unsent, or for
      // the end of ctx. The last one fails the whole request instead of moving on to the next
      // subscriber.
      auto got = slot.recv(ctx);
      if (!got) return fail(wrap_cause(fmt::format("local: request {}", subject), got.error()));
      reply = std::move(*got);
    }
    // An empty string is still an answer and ends the walk; only nullopt moves on.
    if (reply) return std::move(*reply);
  }
  return fail(wrap_cause(fmt::format("local: request {}", subject), ErrNoResponders));
}

Status Bus::close() { return {}; }

}  // namespace malvoss::infra::mq::local
