// The NATS bus's stream subscriptions: ordered, durable (bus- or handler-settled), from a
// sequence, new-only, bytes and the durable pull consumer.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "core/logs/logs.hpp"
#include "infra/mq/nats_internal.hpp"
#include "infra/mq/panic.hpp"
#include "platform/time/time.hpp"

namespace malvoss::infra::mq {

using detail::Core;
using detail::nats_error;
using detail::wrap_cause;
using platform::Context;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

using Deliver = std::function<void(natsMsg*)>;
using Make = std::function<natsStatus(natsSubscription**, void*)>;

// Gives `unique_ptr` libnats's own release call, so a consumer info is freed on each return path.
// After a failed lookup the pointer is null, and `unique_ptr` then skips the deleter.
struct ConsumerInfoDeleter {
  void operator()(jsConsumerInfo* p) const noexcept { jsConsumerInfo_Destroy(p); }
};
using ConsumerInfoPtr = std::unique_ptr<jsConsumerInfo, ConsumerInfoDeleter>;

struct StreamInfoDeleter {
  void operator()(jsStreamInfo* p) const noexcept { jsStreamInfo_Destroy(p); }
};
using StreamInfoPtr = std::unique_ptr<jsStreamInfo, StreamInfoDeleter>;

// libnats may report a missing consumer through the status or through the JetStream error code, so
// either one counts. Other failures, such as a timeout, leave open whether the consumer exists;
// the callers then return the error instead of trying to create it.
bool consumer_not_found(natsStatus s, jsErrCode jerr) { return s == NATS_NOT_FOUND || jerr == JSConsumerNotFoundErr; }

// The frame every push subscription shares: set up under the read lock, wait for ctx, end.
// `check_first`: look at `closed` before taking the lock too. `ordered`: the library's ordered
// consumer.
Status run_push(const std::shared_ptr<Core>& core, const Context& ctx, bool check_first, bool ordered,
                const std::string& topic, Deliver deliver,
                const std::function<Result<Make>()>& prepare, const std::function<Error(const Error&)>& setup_error,
                const std::function<void()>& closing_line) {
  // Spares a caller the wait for the lock when the bus has already closed. It doesn't replace the
  // check under the lock, since the bus can close between the two.
  if (check_first && core->closed.load()) return fail(ErrBusClosed);
  auto state = std::make_shared<detail::PushState>();
  state->deliver = std::move(deliver);
  state->topic = topic;
  state->ctx = ctx;
  Result<detail::PushRun> run;
  {
    // Held from the closed check through `prepare` and `start_push`, so an exclusive holder of
    // `mu` can't come in halfway through the setup. The scope ends before `finish_push`, because
    // that waits as long as ctx lives and would otherwise keep the lock for all that time.
    std::shared_lock lk(core->mu);
    if (core->closed.load()) return fail(ErrBusClosed);
    // `ErrBusClosed` goes back bare so that callers can compare against it, while a ctx that has
    // already ended is reported through `setup_error`, like other setup failures.
    if (auto err = ctx.err()) return fail(setup_error(*err));
    auto make = prepare();
    if (!make) return fail(setup_error(make.error()));
    run = detail::start_push(state, *make);
  }
  if (!run) return fail(setup_error(run.error()));
  run->ordered = ordered;
  // Blocks until ctx ends. A failed unsubscribe is only logged, because the caller is to receive
  // the reason ctx ended.
  detail::finish_push(ctx, *run, [&](const Error& err) {
    logs::warn_contextf(ctx, "Failed to unsubscribe from topic '{}': {}", topic, err.message());
  });
  closing_line();
  // Dereferencing `err()` relies on `finish_push` returning only once ctx has ended. It also means
  // this function never returns success: even an orderly end by cancellation comes back as ctx's
  // error.
  return fail(*ctx.err());
}

// A JetStream push subscription on `topic` with `so`, made while the read lock is held.
Make js_subscribe(const std::shared_ptr<Core>& core, const Context& ctx, const std::string& topic, jsSubOptions so) {
  // Everything is captured by value because the returned function outlives this call. `so` is
  // copied with whatever pointers it holds, so callers must not put the address of a local string
  // in it. The lambda is `mutable` because `js_Subscribe` takes the options by non-const pointer.
  return [core, ctx, topic, so](natsSubscription** sub, void* closure) mutable {
    jsOptions jo = detail::js_options(ctx);
    jsErrCode jerr{};
    return js_Subscribe(sub, core->js, topic.c_str(), detail::push_message_cb, closure, &jo, &so, &jerr);
  };
}

// What a subscriber needs to bind to a durable push consumer: `stream` goes into `so.Stream`, and
// `grouped` decides whether `so.Queue` is set.
struct PushConsumer {
  std::string stream;
  bool grouped = false;  // delivers to the queue group named after the consumer
};

// Makes the durable push consumer `durable` for `topic` unless it exists, delivering to the
// queue group of the same name: every process that binds it shares its messages.
Result<PushConsumer> ensure_push_consumer(const std::shared_ptr<Core>& core, const Context& ctx,
                                          const std::string& topic, const std::string& durable) {
  // Consumers belong to a stream, but callers name only the topic, so the stream is looked up
  // first and passed back in the result for the later bind.
  auto stream = detail::stream_by_subject(core, ctx, topic);
  if (!stream) return fail(stream.error());
  // A consumer made before deliver groups keeps its plain delivery: one process at a time.
  auto existing = [&](const jsConsumerInfo& info) -> PushConsumer {
    // Only a deliver group equal to the durable name counts. For durable "billing", group
    // "billing" gives `grouped` true; no group, or a group "other", gives false.
    return PushConsumer{*stream, info.Config != nullptr && info.Config->DeliverGroup != nullptr &&
                                     durable == info.Config->DeliverGroup};
  };
  jsOptions jo = detail::js_options(ctx);
  jsErrCode jerr{};
  jsConsumerInfo* raw = nullptr;
  natsStatus s = js_GetConsumerInfo(&raw, core->js, stream->c_str(), durable.c_str(), &jo, &jerr);
  ConsumerInfoPtr info(raw);
  // An existing consumer is used as it stands. A changed `ack_wait` in the options, for example,
  // is not applied to it.
  if (s == NATS_OK) return existing(*info);
  if (!consumer_not_found(s, jerr)) return fail(nats_error(s));
  // A push consumer needs a subject to deliver to, and a new inbox keeps it apart from other
  // consumers. `cfg` stores raw pointers into `deliver_to`, `durable` and `topic`, so all three
  // must stay alive until `js_AddConsumer` returns.
  const std::string deliver_to = detail::new_inbox();
  jsConsumerConfig cfg;
  jsConsumerConfig_Init(&cfg);
  cfg.Durable = durable.c_str();
  cfg.DeliverSubject = deliver_to.c_str();
  cfg.DeliverGroup = durable.c_str();
  // A newly made consumer begins with the oldest message the stream still holds on `topic`, so
  // messages stored before the first subscriber came are delivered too. `ensure_pull_consumer`
  // chooses the opposite.
  cfg.DeliverPolicy = js_DeliverAll;
  cfg.AckPolicy = js_AckExplicit;
  cfg.FilterSubject = topic.c_str();
  // Zero or a negative value leaves the field as initialised, and the server's default wait
  // applies.
  if (core->opts.ack_wait > core->opts.ack_wait.zero()) cfg.AckWait = core->opts.ack_wait.count();
  raw = nullptr;
  s = js_AddConsumer(&raw, core->js, stream->c_str(), &cfg, &jo, &jerr);
  info.reset(raw);
  if (s == NATS_OK) return PushConsumer{*stream, true};
  // Taken before the second lookup, so that the error returned at the end describes the failed add
  // and not the outcome of that lookup.
  const Error add_err = nats_error(s);
  // Another subscriber may have made it meanwhile.
  raw = nullptr;
  if (js_GetConsumerInfo(&raw, core->js, stream->c_str(), durable.c_str(), &jo, &jerr) == NATS_OK) {
    info.reset(raw);
    return existing(*info);
  }
  return fail(add_err);
}

// Reads only what is stored after the subscription is made. `subscribe_from_seq` falls back to it
// when it has no usable start sequence.
Status subscribe_new_only(const std::shared_ptr<Core>& core, const Context& ctx, const std::string& topic, Deliver deliver) {
  return run_push(
      core, ctx, true, true, topic, std::move(deliver),
      [&]() -> Result<Make> {
        jsSubOptions so;
        jsSubOptions_Init(&so);
        so.Config.DeliverPolicy = js_DeliverNew;
        // Ordered: after a reconnect, a lost consumer or a gap the client makes a new consumer
        // from the stream sequence after the last one delivered, so nothing is skipped or
        // delivered twice.
        so.Ordered = true;
        return js_subscribe(core, ctx, topic, so);
      },
      [&](const Error& err) { return wrap_cause(fmt::format("failed to subscribe to topic '{}' (new only)", topic), err); },
      [&] { logs::info_contextf(ctx, "Unsubscribed from topic: {}", topic); });
}

// `start_seq` is inclusive: 42 asks for message 42 first. Zero or less means new messages only.
// The stream check ahead of the subscription is best effort: if the stream can't be found or
// inspected, that is logged and the subscription is still tried by sequence.
Status subscribe_from_seq(const std::shared_ptr<Core>& core, const Context& ctx, const std::string& topic, std::int64_t start_seq,
                          Deliver deliver) {
  if (start_seq <= 0) return subscribe_new_only(core, ctx, topic, std::move(deliver));
  // Carries the decision out of the locked block. `run_push` takes the same lock itself, and one
  // thread must not lock a shared mutex twice, so neither subscription may start inside that
  // block.
  bool beyond = false;
  {
    std::shared_lock lk(core->mu);
    if (core->closed.load()) return fail(ErrBusClosed);
    auto stream = detail::stream_by_subject(core, ctx, topic);
    if (!stream) {
      logs::debug_contextf(ctx, "Skip stream sequence precheck for topic {}: {}", topic, stream.error().message());
    } else {
      jsOptions jo = detail::js_options(ctx);
      jsErrCode jerr{};
      jsStreamInfo* raw = nullptr;
      natsStatus s = js_GetStreamInfo(&raw, core->js, stream->c_str(), &jo, &jerr);
      StreamInfoPtr info(raw);
      if (s != NATS_OK) {
        logs::warn_contextf(ctx, "Failed to inspect stream {} before subscribing to {} from seq {}: {}", *stream, topic,
                           start_seq, nats_error(s).message());
      } else if (static_cast<std::uint64_t>(start_seq) > info->State.LastSeq + 1) {
        // With a last sequence of 100, start 101 is simply the next message to be stored and
        // passes the check, while 102 lies beyond it and ends up here.
        logs::warn_contextf(ctx,
                           "Local recovery seq {} for topic {} is beyond stream {} last seq {}; subscribing to new "
                           "messages only",
                           start_seq, topic, *stream, info->State.LastSeq);
        beyond = true;
      }
    }
  }
  if (beyond) return subscribe_new_only(core, ctx, topic, std::move(deliver));
  // `check_first` is false because the block above has just looked at `closed`; `run_push` looks
  // again under its own lock.
  return run_push(
      core, ctx, false, true, topic, std::move(deliver),
      [&]() -> Result<Make> {
        jsSubOptions so;
        jsSubOptions_Init(&so);
        so.Config.DeliverPolicy = js_DeliverByStartSequence;
        // The cast keeps the value, since zero and negative sequences were sent to
        // `subscribe_new_only` at the top.
        so.Config.OptStartSeq = static_cast<std::uint64_t>(start_seq);
        so.Ordered = true;  // resumes after the last delivered message, as above
        return js_subscribe(core, ctx, topic, so);
      },
      [&](const Error& err) {
        return wrap_cause(fmt::format("failed to subscribe from seq {} on topic '{}'", start_seq, topic), err);
      },
      [&] { logs::info_contextf(ctx, "Unsubscribed from topic: {} (from seq {})", topic, start_seq); });
}

// The stream sequence a reader of `topic` from `since` starts at: after every message on
// `topic` stored before `since`, found by bisecting on the stored times (a stream's times do not
// go back). Ordered readers start from a sequence, never from a time: the library remakes an
// ordered consumer from the sequence after the last one delivered but keeps its start time,
// which the server refuses, so a reader from a time would never come back after a reconnect.
Result<std::int64_t> first_seq_since(const std::shared_ptr<Core>& core, const Context& ctx, const std::string& topic,
                                     platform::TimePoint since) {
  // Held for the whole search, which asks the server once per step: about 20 lookups for a range
  // of a million sequences. It is released on return, before `subscribe_since` goes on to code
  // that locks again.
  std::shared_lock lk(core->mu);
  if (core->closed.load()) return fail(ErrBusClosed);
  auto stream = detail::stream_by_subject(core, ctx, topic);
  if (!stream) return fail(stream.error());
  jsOptions jo = detail::js_options(ctx);
  jsErrCode jerr{};
  jsStreamInfo* raw = nullptr;
  natsStatus s = js_GetStreamInfo(&raw, core->js, stream->c_str(), &jo, &jerr);
  StreamInfoPtr info(raw);
  if (s != NATS_OK) return fail(nats_error(s));
  // The answer lies in [lo, hi]: the first message on topic from hi on is not before since.
  std::uint64_t lo = std::max<std::uint64_t>(info->State.FirstSeq, 1);
  // One past the last message, so that "everything is older than `since`" has an answer too: the
  // next message to be stored.
  std::uint64_t hi = info->State.LastSeq + 1;
  // Example: sequences 1 to 8, with `topic` at 2 (10:00), 5 (10:05) and 7 (10:10), and `since`
  // 10:03. Start with lo 1, hi 9. Mid 5 finds 5, not before `since`, so hi becomes 5. Mid 3 finds
  // 5 again, so hi becomes 3. Mid 2 finds 2, too old, so lo becomes 3 and the search ends. The
  // result 3 isn't itself on `topic`, but the first message on `topic` from there is 5. An empty
  // stream gives lo = hi = 1 and skips the loop.
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    auto next = detail::next_stored(core, ctx, *stream, mid, topic);
    if (!next) return fail(next.error());
    // No message on `topic` from `mid` on is treated like one that is new enough: nothing at or
    // after `mid` has to be skipped, so the upper bound can come down.
    if (!*next || (*next)->time >= since) {
      hi = mid;
    } else {
      // Jumps past the message found rather than just past `mid`, because the sequences between
      // them hold nothing on `topic`.
      lo = (*next)->seq + 1;
    }
  }
  // At least 1, because `lo` starts there and only grows. A 0 would make `subscribe_from_seq` read
  // new messages only.
  return static_cast<std::int64_t>(lo);
}

Status subscribe_since(const std::shared_ptr<Core>& core, const Context& ctx, const std::string& topic,
                       platform::TimePoint since, Deliver deliver) {
  if (core->closed.load()) return fail(ErrBusClosed);
  auto seq = first_seq_since(core, ctx, topic, since);
  if (!seq) {
    // Kept unwrapped, as in the other subscriptions, so that a closed bus looks the same to the
    // caller whichever step noticed it.
    if (is(seq.error(), ErrBusClosed)) return fail(seq.error());
    return fail(wrap_cause(
        fmt::format("failed to subscribe from {} on topic '{}'", platform::format_rfc3339_nano(since), topic),
        seq.error()));
  }
  return subscribe_from_seq(core, ctx, topic, *seq, std::move(deliver));
}

// A handler error is only logged: the message counts as handled.
Deliver bytes_deliver(const Context& ctx, const std::string& topic, BytesHandler handler) {
  // Captures copies because the callback runs after this function has returned. Both byte readers
  // use ordered consumers, which don't acknowledge messages, so a failed one has nothing to be
  // rejected with and isn't delivered again.
  return [ctx, topic, handler = std::move(handler)](natsMsg* m) {
    if (auto st = handler(ctx, detail::payload(m)); !st) {
      logs::warn_contextf(ctx, "Bytes handler failed for topic '{}': {}", topic, st.error().message());
    }
  };
}

// Settles a message by publishing `body`, such as "+ACK" or "-NAK", to its reply subject. Success
// means that the client accepted the publish, not that the server has processed it.
Status ack_raw(natsConnection* nc, const char* reply, std::string_view body) {
  if (!reply || !*reply) return fail(Error::make("nats: message does not have a reply"));
  if (natsStatus s = natsConnection_Publish(nc, reply, body.data(), static_cast<int>(body.size())); s != NATS_OK) {
    return fail(nats_error(s));
  }
  return {};
}

// Makes the durable pull consumer unless it exists; an existing one is kept as it is. Returns
// the subject to bind with: the consumer's own filter, which may differ from `subject` when the
// consumer was made earlier.
Result<std::string> ensure_pull_consumer(const std::shared_ptr<Core>& core, const Context& ctx, const std::string& stream,
                                         const std::string& subject, const std::string& durable) {
  jsOptions jo = detail::js_options(ctx);
  jsErrCode jerr{};
  // Takes ownership of `ci` and copies the filter out before the info is freed. If "orders.new"
  // was asked for but the consumer was made with "orders.>", the result is "orders.>"; a missing
  // or empty filter gives `subject`.
  auto existing = [&](jsConsumerInfo* ci) {
    ConsumerInfoPtr info(ci);
    const char* filter = info->Config ? info->Config->FilterSubject : nullptr;
    return filter && *filter ? std::string(filter) : subject;
  };
  jsConsumerInfo* raw = nullptr;
  natsStatus s = js_GetConsumerInfo(&raw, core->js, stream.c_str(), durable.c_str(), &jo, &jerr);
  if (s == NATS_OK) return existing(raw);
  if (!consumer_not_found(s, jerr)) {
    return fail(wrap_cause(fmt::format("inspect consumer '{}' on stream '{}'", durable, stream), nats_error(s)));
  }
  jsConsumerConfig cfg;
  jsConsumerConfig_Init(&cfg);
  cfg.Durable = durable.c_str();
  cfg.AckPolicy = js_AckExplicit;
  // A newly made pull consumer skips what the stream already holds. From then on the server keeps
  // its position, so messages stored while no process is fetching wait for the next one.
  cfg.DeliverPolicy = js_DeliverNew;
  cfg.FilterSubject = subject.c_str();
  raw = nullptr;
  s = js_AddConsumer(&raw, core->js, stream.c_str(), &cfg, &jo, &jerr);
  if (s == NATS_OK) return existing(raw);
  const Error add_err = nats_error(s);
  // Another instance may have made it meanwhile.
  raw = nullptr;
  if (js_GetConsumerInfo(&raw, core->js, stream.c_str(), durable.c_str(), &jo, &jerr) == NATS_OK) return existing(raw);
  return fail(wrap_cause(fmt::format("add consumer '{}' on stream '{}'", durable, stream), add_err));
}

// A pull subscription shared with the cancellation hook, which ends it to wake a fetch.
struct PullHandle {
  // Null until the subscribe call fills it. The handle is held through a `shared_ptr` by both the
  // fetch loop and the cancellation hook, so the subscription is destroyed only after both have
  // let go.
  natsSubscription* sub = nullptr;
  std::atomic<bool> unsubscribed{false};
  // True for the call that unsubscribed; `s` is libnats's answer.
  bool unsubscribe(natsStatus& s) {
    // The atomic exchange lets exactly one caller through when a cancellation and the normal end
    // meet. The other gets false and its `s` stays untouched, so callers must initialise it.
    if (unsubscribed.exchange(true)) return false;
    s = natsSubscription_Unsubscribe(sub);
    return true;
  }
  ~PullHandle() { natsSubscription_Destroy(sub); }
};

}  // namespace

// Without a consumer name the reader is ordered and the server keeps no position for it after it
// ends. With a name the position is durable, and each message is acknowledged once the handler
// returns.
Status NatsBus::subscribe(const Context& ctx, std::string_view subject, std::string_view consumer,
                          MessageHandler handler) {
  if (consumer.empty()) return subscribe_ordered(ctx, subject, std::move(handler));
  return subscribe_durable(ctx, subject, consumer, std::move(handler), false);
}

// Same path as the named form of `subscribe`, except that a handler that returns normally must
// settle the message itself. If it throws, the bus still rejects the message.
Status NatsBus::subscribe_manual_durable(const Context& ctx, std::string_view subject, std::string_view consumer,
                                         MessageHandler handler) {
  return subscribe_durable(ctx, subject, consumer, std::move(handler), true);
}

// Sets no delivery policy, so JetStream's default applies and each call reads from the oldest
// message still stored on the topic.
Status NatsBus::subscribe_ordered(const Context& ctx, std::string_view subject, MessageHandler handler) {
  const std::string topic(subject);
  if (!handler) return fail(fmt::format("failed to subscribe to topic '{}': handler is nil", topic));
  Deliver deliver = [core = core_, handler = std::move(handler)](natsMsg* m) {
    handler(detail::to_bus_message(m, core));
  };
  return run_push(
      core_, ctx, true, true, topic, std::move(deliver),
      [&]() -> Result<Make> {
        jsSubOptions so;
        jsSubOptions_Init(&so);
        so.Ordered = true;
        return js_subscribe(core_, ctx, topic, so);
      },
      [&](const Error& err) { return wrap_cause(fmt::format("failed to subscribe to topic '{}'", topic), err); },
      [&] { logs::info_contextf(ctx, "Unsubscribed from topic: {}", topic); });
}

Status NatsBus::subscribe_durable(const Context& ctx, std::string_view subject, std::string_view consumer,
                                  MessageHandler handler, bool manual) {
  const std::string topic(subject);
  const std::string name(consumer);
  auto setup_error = [&](const Error& err) {
    if (manual) {
      return wrap_cause(fmt::format("failed to manually subscribe to topic '{}' with consumer '{}'", topic, name), err);
    }
    return wrap_cause(fmt::format("failed to subscribe to topic '{}' with consumer '{}'", topic, name), err);
  };
  if (!handler) return fail(setup_error(Error::make("handler is nil")));
  // The callback owns copies of all it uses, because it runs for as long as the subscription does.
  // It converts the message once, so that the handler and the settling code below work on the same
  // `delivery`.
  Deliver deliver = [core = core_, ctx, topic, name, manual, handler = std::move(handler)](natsMsg* m) {
    BusMessage msg = detail::to_bus_message(m, core);
    try {
      handler(msg);
    } catch (...) {
      auto p = detail::current_panic();
      if (manual) {
        logs::error_contextf(ctx, "Panic in manual handler for topic '{}', consumer '{}': {}\n{}", topic, name, p.what,
                            p.stack);
      } else {
        logs::error_contextf(ctx, "Panic in handler for topic '{}', consumer '{}': {}\n{}", topic, name, p.what,
                            p.stack);
      }
      // The early return after this keeps a message whose handler threw from reaching the
      // acknowledgement below. This applies in manual mode too, since a handler that threw may not
      // have settled it.
      detail::nak_after_panic(*core, msg.delivery, msg.reply);
      return;
    }
    // The acknowledgement follows the handler, so a crash in between leaves the message unsettled
    // and JetStream delivers it again after the ack wait. Handlers must therefore cope with seeing
    // a message twice.
    if (!manual) (void)detail::settle(msg.delivery, msg.reply, "+ACK", true);
  };
  return run_push(
      core_, ctx, false, false, topic, std::move(deliver),
      [&]() -> Result<Make> {
        // Done inside `prepare`, so that it runs under the lock `run_push` holds and its errors
        // get the same wording from `setup_error`.
        auto consumer = ensure_push_consumer(core_, ctx, topic, name);
        if (!consumer) return fail(consumer.error());
        // Bound to the consumer made above, so that ending the subscription keeps it; as a
        // member of its queue group when it has one, beside the other processes bound to it.
        return [core = core_, ctx, topic, name, c = *consumer](natsSubscription** sub, void* closure) {
          // Built inside the lambda because `so` holds raw pointers: they must point into the
          // captured `c` and `name`, which live as long as the lambda, and not into locals of
          // `prepare`.
          jsSubOptions so;
          jsSubOptions_Init(&so);
          so.Stream = c.stream.c_str();
          so.Consumer = name.c_str();
          // Otherwise libnats would acknowledge each message itself when the callback returns,
          // even one that the handler had rejected or, in manual mode, not settled yet.
          so.ManualAck = true;
          jsOptions jo = detail::js_options(ctx);
          jsErrCode jerr{};
          // libnats refuses a queue name for a consumer that has no deliver group, so the name is
          // set only for grouped ones.
          if (c.grouped) so.Queue = name.c_str();
          return js_Subscribe(sub, core->js, topic.c_str(), detail::push_message_cb, closure, &jo, &so, &jerr);
        };
      },
      setup_error, [&] { logs::info_contextf(ctx, "Unsubscribed from topic: {} (consumer: {})", topic, name); });
}

Status NatsBus::subscribe_from(const Context& ctx, std::string_view subject, std::int64_t start_seq,
                               MessageHandler handler) {
  const std::string topic(subject);
  if (!handler) return fail(fmt::format("failed to subscribe from seq {} on topic '{}': handler is nil", start_seq, topic));
  Deliver deliver = [core = core_, handler = std::move(handler)](natsMsg* m) {
    handler(detail::to_bus_message(m, core));
  };
  return subscribe_from_seq(core_, ctx, topic, start_seq, std::move(deliver));
}

Status NatsBus::subscribe_bytes(const Context& ctx, std::string_view subject, std::int64_t start_seq,
                                BytesHandler handler) {
  const std::string topic(subject);
  if (!handler) return fail(fmt::format("subscribe bytes subject '{}': handler is nil", topic));
  Deliver deliver = bytes_deliver(ctx, topic, std::move(handler));
  return subscribe_from_seq(core_, ctx, topic, start_seq, std::move(deliver));
}

// Turns the time into a sequence first and then reads by sequence, so both byte subscriptions
// share the same ordered reader and the same logging of handler errors.
Status NatsBus::subscribe_bytes_since(const Context& ctx, std::string_view subject, platform::TimePoint since,
                                      BytesHandler handler) {
  const std::string topic(subject);
  if (!handler) return fail(fmt::format("subscribe bytes subject '{}': handler is nil", topic));
  Deliver deliver = bytes_deliver(ctx, topic, std::move(handler));
  return subscribe_since(core_, ctx, topic, since, std::move(deliver));
}

// Fetches and handles messages on the calling thread, one at a time, and returns when ctx ends or
// a fetch fails for a reason other than a timeout. The durable consumer stays on the server, so a
// later call with the same name continues from its position.
Status NatsBus::subscribe_pull(const Context& ctx, std::string_view stream_name, std::string_view subject,
                               std::string_view durable_name, BytesHandler handler) {
  const std::string stream(stream_name);
  const std::string subj(subject);
  const std::string durable(durable_name);
  if (!handler) return fail(fmt::format("subscribe pull subject '{}': handler is nil", subj));
  if (core_->closed.load()) return fail(ErrBusClosed);
  auto h = std::make_shared<PullHandle>();
  {
    // Covers only the setup. The fetch loop runs without it and can last as long as ctx does.
    std::shared_lock lk(core_->mu);
    if (core_->closed.load()) return fail(ErrBusClosed);
    auto bind_subject = ensure_pull_consumer(core_, ctx, stream, subj, durable);
    if (!bind_subject) return fail(bind_subject.error());
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = stream.c_str();
    so.Consumer = durable.c_str();
    so.ManualAck = true;
    jsOptions jo = detail::js_options(ctx);
    jsErrCode jerr{};
    if (natsStatus s = js_PullSubscribe(&h->sub, core_->js, bind_subject->c_str(), durable.c_str(), &jo, &so, &jerr);
        s != NATS_OK) {
      h->sub = nullptr;
      return fail(wrap_cause(
          fmt::format("failed to pull subscribe to stream '{}' subject '{}' (durable '{}')", stream, subj, durable),
          nats_error(s)));
    }
  }
  // Ending the subscription wakes a fetch that waits.
  auto hook = ctx.on_cancel([h] {
    // The result is dropped here: this call only has to wake the fetch, and the loop then reports
    // ctx's error.
    natsStatus ignored = NATS_OK;
    h->unsubscribe(ignored);
  });
  const auto fetch_wait = std::chrono::duration_cast<std::chrono::milliseconds>(core_->opts.fetch_wait);
  Status result;
  for (;;) {
    auto wait = fetch_wait;
    if (auto d = ctx.deadline()) {
      // Never waits past ctx's deadline. Rounding up matters near the end: 0.4 ms left becomes 1
      // ms, where truncation would give 0 and count the deadline as passed too early. With a
      // `fetch_wait` of 5000 ms and 1200.3 ms left, the wait is 1201 ms.
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*d - Context::Clock::now()));
      if (wait.count() <= 0) {
        // The clock can reach the deadline slightly before ctx records its end. Waiting here makes
        // sure that `ctx.err()` holds a value when it is dereferenced.
        ctx.wait();
        result = fail(*ctx.err());
        break;
      }
    }
    natsMsgList list{};
    jsErrCode jerr{};
    natsStatus s = natsSubscription_Fetch(&list, h->sub, 16, wait.count(), &jerr);
    if (s != NATS_OK) {
      natsMsgList_Destroy(&list);
      // Checked before the status, because cancelling unsubscribes and makes the fetch fail with
      // an error of its own. The caller should see the cancellation instead of that side effect.
      if (auto err = ctx.err()) {
        result = fail(*err);
        break;
      }
      // A timeout only means that no message came within `wait`, so the loop fetches again with a
      // newly computed wait.
      if (s == NATS_TIMEOUT) continue;
      result = fail(wrap_cause(fmt::format("fetch from stream '{}' subject '{}'", stream, subj), nats_error(s)));
      break;
    }
    // ctx isn't looked at between messages, so a batch of up to 16 is worked through even after a
    // cancellation. A handler that should stop sooner has to watch the ctx it is given.
    for (int i = 0; i < list.Count; ++i) {
      natsMsg* m = list.Msgs[i];
      bool threw = false;
      Status st;
      try {
        st = handler(ctx, detail::payload(m));
      } catch (...) {
        threw = true;
        auto p = detail::current_panic();
        logs::error_contextf(ctx, "Panic in pull handler for subject '{}': {}\n{}", subj, p.what, p.stack);
        // Turns the exception into an ordinary failure, so that one bad message is rejected below
        // and the loop carries on with the next.
        st = fail(Error::make("exception: " + p.what));
      }
      // Points into `m`, so it is valid only until the list is destroyed after the loop.
      const char* reply = natsMsg_GetReply(m);
      if (!st) {
        logs::warn_contextf(ctx, "Pull handler failed for subject '{}': {}", subj, st.error().message());
        // Stays a success when the handler threw, since `nak_after_panic` returns nothing to check
        // here; the warning below is then skipped.
        Status nak;
        if (threw) {
          detail::nak_after_panic(*core_, std::make_shared<detail::Delivery>(core_), reply ? reply : "");
        } else {
          nak = ack_raw(core_->nc, reply, "-NAK");
        }
        if (!nak) logs::warn_contextf(ctx, "Failed to Nak message on subject '{}': {}", subj, nak.error().message());
      } else if (auto ack = ack_raw(core_->nc, reply, "+ACK"); !ack) {
        logs::warn_contextf(ctx, "Failed to Ack message on subject '{}': {}", subj, ack.error().message());
      }
    }
    natsMsgList_Destroy(&list);
  }
  // Once cancelled, the hook has already unsubscribed, so `unsubscribe` returns false and no
  // warning is logged. After a fetch error this is the call that ends the subscription.
  hook.stop();
  if (natsStatus s = NATS_OK; h->unsubscribe(s) && s != NATS_OK) {
    logs::warn_contextf(ctx, "Failed to unsubscribe from pull subject '{}': {}", subj, nats_error(s).message());
  }
  logs::info_contextf(ctx, "Unsubscribed from pull subject: {} (durable: {})", subj, durable);
  return result;
}

}  // namespace malvoss::infra::mq
