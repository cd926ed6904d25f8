/*
 * Wraps the NATS C client for the bus: JetStream publishing and API requests, push subscription
 * lifecycle, and acknowledging received messages. A request opens an Inbox, publishes with the
 * inbox name as its reply subject, then waits in Inbox::next; an answered inbox goes back to the
 * pool in Core for the next request. Push subscriptions run from start_push to finish_push, with
 * PushState as the raw closure that the library's callbacks use in between. Acknowledgements go
 * through settle, which publishes to the message's reply subject and uses the settled flag in the
 * shared Delivery to let one final answer through.
 */
#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "core/logs/logs.hpp"
#include "infra/mq/nats_internal.hpp"
#include "infra/mq/panic.hpp"
#include "platform/json/json.hpp"
#include "platform/time/time.hpp"

namespace malvoss::infra::mq {

using platform::Context;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;

// Teardown goes from dependents to the connection: pooled inboxes and replies are dealt with while
// nc still exists, and the JetStream context is destroyed before the connection it works on.
NatsBus::Core::~Core() {
  inboxes.clear();
  detail::end_replies(replies);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}

namespace detail {

namespace {

const Error ErrNotJSMessage = Error::make("nats: not a jetstream message");
const Error ErrMsgNoReply = Error::make("nats: message does not have a reply");
const Error ErrMsgNotBound = Error::make("nats: message is not bound to subscription/connection");
const Error ErrMsgAlreadyAcked = Error::make("nats: message was already acknowledged");
const Error ErrNoStreamResponse = Error::make("nats: no response from stream");
const Error ErrNoMatchingStream = Error::make("nats: no stream matches subject");

// Upper limit for one JetStream API wait; a nearer ctx deadline shortens it.
constexpr std::int64_t kApiWaitMs = 5000;
// One day, 86,400,000 ms. A wait without a deadline is made of slices this long, and Inbox::next
// starts another slice when one times out, so this is not a limit on the wait.
constexpr std::int64_t kForeverSliceMs = 24LL * 3600 * 1000;

// Cuts a subject at its dots. The tokens are views into s, so its storage must outlive them. Empty
// tokens are kept: "a..b" gives "a", "" and "b", and an empty subject gives one empty token, so
// the result has at least one element.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Milliseconds until `when`, rounded up, so a wait that times out has reached it.
std::int64_t ms_until(TimePoint when) {
  auto left = when - Context::Clock::now();
  // Zero is returned only once `when` has been reached, and Inbox::next takes it as expiry. With
  // 0.2 ms left the rounding below gives 1, not 0.
  if (left <= left.zero()) return 0;
  return std::chrono::ceil<std::chrono::milliseconds>(left).count();
}

// The server's error member of a JetStream API answer, as the Go client words it.
std::optional<Error> api_error(const boost::json::value& v) {
  const auto* obj = v.if_object();
  // Anything but an object counts as a failure, so a caller that gets nullopt may use as_object()
  // without a further check.
  if (!obj) return Error::make("nats: invalid jetstream response");
  const auto* err = obj->if_contains("error");
  // An "error" member that is not an object, such as null, counts as no error.
  if (!err || !err->is_object()) return std::nullopt;
  std::string text = "nats: ";
  if (const auto* d = err->as_object().if_contains("description"); d && d->is_string()) {
    text += std::string_view(d->as_string());
  } else {
    text += "jetstream api error";
  }
  return Error::make(std::move(text));
}

}  // namespace

// Puts the cause both in the text and in the list of causes: "nats metadata" around a failed parse
// reads "nats metadata: nats: not a jetstream message".
Error wrap_cause(std::string text, const Error& cause) {
  text += ": ";
  text += cause.message();
  return Error::with_causes(std::move(text), {cause});
}

Error nats_error(natsStatus s) {
  switch (s) {
    // Returned as the shared ErrNoResponders value because js_publish_ack and js_api test for it
    // and give it a more specific meaning.
    case NATS_NO_RESPONDERS: return ErrNoResponders;
    case NATS_CONNECTION_CLOSED: return Error::make("nats: connection closed");
    case NATS_TIMEOUT: return Error::make("nats: timeout");
    case NATS_NO_SERVER: return Error::make("nats: no servers available for connection");
    case NATS_INVALID_SUBSCRIPTION: return Error::make("nats: invalid subscription");
    case NATS_MAX_PAYLOAD: return Error::make("nats: maximum payload exceeded");
    case NATS_INVALID_SUBJECT: return Error::make("nats: invalid subject");
    case NATS_SLOW_CONSUMER: return Error::make("nats: slow consumer, messages dropped");
    default: break;
  }
  // The library's own description of the failure on this thread (JetStream API failures
  // carry the server's text there), else the status's.
  natsStatus last_status = NATS_OK;
  const char* last = nats_GetLastError(&last_status);
  std::string text = "nats: ";
  // The thread's last error may stem from an earlier call, so its text is used only when its
  // status matches the one being reported.
  if (last && *last && last_status == s) {
    // The library puts where it failed first: "(js.c:2202): subject ...".
    std::string_view detail = last;
    if (detail.starts_with("(")) {
      // Skips the three characters of "): " as well, so "(js.c:2202): subject x" ends up as "nats:
      // subject x".
      if (auto end = detail.find("): "); end != std::string_view::npos) detail.remove_prefix(end + 3);
    }
    text += detail;
  } else {
    text += natsStatus_GetText(s);
  }
  return Error::make(std::move(text));
}

// The view points into the message's own memory and is valid only while m lives. A message without
// data gives an empty view.
std::string_view payload(natsMsg* m) noexcept {
  const char* d = natsMsg_GetData(m);
  return d ? std::string_view(d, static_cast<std::size_t>(natsMsg_GetDataLength(m))) : std::string_view();
}

BusMessage to_bus_message(natsMsg* m, const std::shared_ptr<Core>& core) {
  BusMessage b;
  if (const char* s = natsMsg_GetSubject(m)) b.subject = s;
  if (const char* r = natsMsg_GetReply(m)) b.reply = r;
  b.data = payload(m);
  const char** keys = nullptr;
  int nkeys = 0;
  // A message without headers does not return NATS_OK here, which leaves b.headers untouched.
  if (natsMsgHeader_Keys(m, &keys, &nkeys) == NATS_OK) {
    for (int i = 0; i < nkeys; ++i) {
      const char** values = nullptr;
      int nvalues = 0;
      if (natsMsgHeader_Values(m, keys[i], &values, &nvalues) != NATS_OK) continue;
      auto& list = b.headers[keys[i]];
      list.assign(values, values + nvalues);
      // Only the array is the caller's to free, here and for keys below; the strings it points to
      // belong to the message.
      std::free(static_cast<void*>(values));
    }
    std::free(static_cast<void*>(keys));
  }
  // One Delivery per converted message. Holders of this pointer share its settled flag, and its
  // core gives settle the connection to publish on.
  b.delivery = std::make_shared<Delivery>(core);
  return b;
}

// Picks the earlier of now plus bound and the ctx deadline: with a bound of 5 s and 2 s left in
// ctx, the result is the ctx deadline.
TimePoint deadline_within(const Context& ctx, platform::Duration bound) {
  auto when = Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(bound);
  if (auto d = ctx.deadline(); d && *d < when) return *d;
  return when;
}

jsOptions js_options(const Context& ctx) {
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = kApiWaitMs;
  // Keeps the wait between 1 and 5000 ms: 12 s left gives 5000, and a deadline already passed, for
  // which ms_until returns 0, gives 1.
  if (auto d = ctx.deadline()) o.Wait = std::clamp<std::int64_t>(ms_until(*d), 1, kApiWaitMs);
  return o;
}

// Returns an empty string when the library cannot create a name; Inbox::open tests for that. The
// library's buffer is copied before it is destroyed.
std::string new_inbox() {
  natsInbox* inbox = nullptr;
  if (natsInbox_Create(&inbox) != NATS_OK) return {};
  std::string name(inbox);
  natsInbox_Destroy(inbox);
  return name;
}

std::unique_ptr<ReplyInbox> ReplyInboxes::take() {
  std::lock_guard lk(mu_);
  // Null tells Inbox::open to create and subscribe a new inbox.
  if (free_.empty()) return nullptr;
  auto in = std::move(free_.back());
  free_.pop_back();
  return in;
}

void ReplyInboxes::give_back(std::unique_ptr<ReplyInbox> inbox) {
  std::unique_lock lk(mu_);
  if (free_.size() < kKept) {
    free_.push_back(std::move(inbox));
    return;
  }
  // The pool is full, so this inbox is dropped. The lock is released first, so that other threads
  // using the pool do not wait for the library call.
  lk.unlock();
  natsSubscription_Unsubscribe(inbox->sub);
}

void ReplyInboxes::clear() {
  std::lock_guard lk(mu_);
  free_.clear();
}

// Takes a pooled inbox or subscribes a new one, then gives this request a subject of its own below
// the base. On failure too, name is set, so the caller has a reply subject in either case.
Result<Inbox> Inbox::open(std::shared_ptr<Core> core, std::string& name) {
  auto in = core->inboxes.take();
  if (!in) {
    in = std::make_unique<ReplyInbox>();
    in->base = new_inbox();
    if (in->base.empty()) {
      name = "_INBOX";
      return fail(nats_error(NATS_NO_MEMORY));
    }
    // One wildcard subscription covers the numbered subjects of successive requests, so reusing an
    // inbox needs no new subscription.
    const std::string wildcard = in->base + ".*";
    if (natsStatus s = natsConnection_SubscribeSync(&in->sub, core->nc, wildcard.c_str()); s != NATS_OK) {
      in->sub = nullptr;
      name = in->base + ".1";
      return fail(nats_error(s));
    }
  }
  name = in->base;
  name += '.';
  // The counter lives in the pooled ReplyInbox and keeps rising across uses. A late answer to
  // "<base>.3" therefore cannot be mistaken for the answer to "<base>.4".
  name += std::to_string(++in->n);
  return Inbox(std::move(core), std::move(in), name);
}

Inbox::~Inbox() {
  // Moving an Inbox empties in_, so the moved-from object has nothing to release.
  if (!in_) return;
  // Only an answered inbox is reused. After a cancelled, expired or failed request, an answer or a
  // wake-up message may still be on its way, so the subscription is ended instead.
  if (answered_) {
    core_->inboxes.give_back(std::move(in_));
  } else {
    natsSubscription_Unsubscribe(in_->sub);
  }
}

Result<MsgPtr> Inbox::next(const Context& ctx, std::optional<TimePoint> deadline) {
  // A cancelled wait is woken by a message of its own; the inbox is not reused afterwards.
  auto hook = ctx.on_cancel([core = core_, to = name_] { natsConnection_Publish(core->nc, to.c_str(), nullptr, 0); });
  for (;;) {
    std::int64_t wait_ms = kForeverSliceMs;
    if (deadline) {
      // Computed anew on each pass, so skipped messages and timeouts do not extend the total wait.
      wait_ms = ms_until(*deadline);
      if (wait_ms == 0) {
        hook.stop();
        return fail(platform::ErrDeadlineExceeded);
      }
    }
    natsMsg* m = nullptr;
    natsStatus s = natsSubscription_NextMsg(&m, in_->sub, wait_ms);
    // Takes ownership at once, so the message is freed on the early returns and when a stale
    // answer is skipped.
    MsgPtr msg(m);
    // Must come before the status check: the wake-up message carries this request's own subject
    // and would otherwise be returned as an empty answer.
    if (auto err = ctx.err()) return fail(*err);
    if (s == NATS_OK) {
      // An answer to an earlier request through this inbox.
      if (name_ != natsMsg_GetSubject(m)) continue;
      hook.stop();
      answered_ = true;
      return msg;
    }
    // Not reported from here: the next pass finds the deadline reached and returns
    // ErrDeadlineExceeded, or begins another slice when there is none.
    if (s == NATS_TIMEOUT) continue;
    hook.stop();
    // The server's no-responders notice is the answer too.
    answered_ = s == NATS_NO_RESPONDERS;
    return fail(nats_error(s));
  }
}

// Publishes with a fresh inbox as reply subject and returns that inbox without waiting. The caller
// passes it to js_publish_ack to learn whether the message was stored; success here means only
// that the client accepted it for sending.
Result<Inbox> js_publish_send(const std::shared_ptr<Core>& core, const Context& ctx, const std::string& subject,
                              std::string_view data, std::string_view msg_id) {
  // An ended ctx stores nothing.
  if (auto err = ctx.err()) return fail(*err);
  std::string name;
  auto inbox = Inbox::open(core, name);
  if (!inbox) return fail(inbox.error());
  // Without an id no header is needed, so the data is published directly instead of through a
  // message object.
  if (msg_id.empty()) {
    if (natsStatus s = natsConnection_PublishRequest(core->nc, subject.c_str(), inbox->name().c_str(), data.data(),
                                                     static_cast<int>(data.size()));
        s != NATS_OK) {
      return fail(nats_error(s));
    }
  } else {
    natsMsg* raw = nullptr;
    natsStatus s = natsMsg_Create(&raw, subject.c_str(), inbox->name().c_str(), data.data(),
                                  static_cast<int>(data.size()));
    // Owns the message before s is looked at, so it is freed on each path; after a failed create
    // there is nothing to free.
    MsgPtr msg(raw);
    // The header call needs a terminated string, which a string_view does not promise.
    const std::string id(msg_id);
    // JetStream drops a message whose Nats-Msg-Id it has already seen within the stream's
    // duplicate window, so a resend with the same id is not stored twice.
    if (s == NATS_OK) s = natsMsgHeader_Set(msg.get(), "Nats-Msg-Id", id.c_str());
    if (s == NATS_OK) s = natsConnection_PublishMsg(core->nc, msg.get());
    if (s != NATS_OK) return fail(nats_error(s));
  }
  return std::move(*inbox);
}

Status js_publish_ack(Inbox& inbox, const Context& ctx, TimePoint deadline) {
  auto ack = inbox.next(ctx, deadline);
  if (!ack) {
    // No responders to a JetStream publish means that no stream listens on the subject, so the
    // error says that.
    if (is(ack.error(), ErrNoResponders)) return fail(ErrNoStreamResponse);
    return fail(ack.error());
  }
  auto v = platform::json::parse(payload(ack->get()));
  if (!v) return fail(Error::make("nats: invalid jetstream publish response"));
  if (auto err = api_error(*v)) return fail(*err);
  const auto* stream = v->as_object().if_contains("stream");
  // A real publish ack names the stream that stored the message. A reply such as {} from some
  // other subscriber is refused.
  if (!stream || !stream->is_string() || stream->as_string().empty()) {
    return fail(Error::make("nats: invalid jetstream publish response"));
  }
  return {};
}

// Sends and waits for the ack in one call. The deadline bounds only the wait; ctx is also checked
// before anything is sent.
Status js_publish(const std::shared_ptr<Core>& core, const Context& ctx, TimePoint deadline,
                  const std::string& subject, std::string_view data, std::string_view msg_id) {
  auto inbox = js_publish_send(core, ctx, subject, data, msg_id);
  if (!inbox) return fail(inbox.error());
  return js_publish_ack(*inbox, ctx, deadline);
}

namespace {

// One JetStream API request and its answer as a JSON object (its "error" member unread).
Result<boost::json::value> js_api(const std::shared_ptr<Core>& core, const Context& ctx, const std::string& api,
                                  std::string_view req) {
  std::string name;
  auto inbox = Inbox::open(core, name);
  if (!inbox) return fail(inbox.error());
  if (natsStatus s = natsConnection_PublishRequest(core->nc, api.c_str(), inbox->name().c_str(), req.data(),
                                                   static_cast<int>(req.size()));
      s != NATS_OK) {
    return fail(nats_error(s));
  }
  auto answer = inbox->next(ctx, deadline_within(ctx, std::chrono::milliseconds(kApiWaitMs)));
  if (!answer) {
    // Nobody listening on an API subject means JetStream is not available to this connection.
    if (is(answer.error(), ErrNoResponders)) return fail(Error::make("nats: jetstream not enabled"));
    return fail(answer.error());
  }
  auto v = platform::json::parse(payload(answer->get()));
  // Callers use as_object() on the result without checking, so anything but an object must fail
  // here.
  if (!v || !v->is_object()) return fail(Error::make("nats: invalid jetstream response"));
  return std::move(*v);
}

}  // namespace

// Asks the server which streams take the subject, with a request like {"subject":"orders.new"},
// and returns the first name listed. A missing or empty list gives ErrNoMatchingStream.
Result<std::string> stream_by_subject(const std::shared_ptr<Core>& core, const Context& ctx,
                                      std::string_view subject) {
  std::string req = "{\"subject\":";
  platform::json::append_quoted(req, subject);
  req += "}";
  auto v = js_api(core, ctx, "$JS.API.STREAM.NAMES", req);
  if (!v) return fail(v.error());
  if (auto err = api_error(*v)) return fail(*err);
  const auto* streams = v->as_object().if_contains("streams");
  if (!streams || !streams->is_array() || streams->as_array().empty() || !streams->as_array()[0].is_string()) {
    return fail(ErrNoMatchingStream);
  }
  return std::string(streams->as_array()[0].as_string());
}

// Finds the first message at or after seq whose subject matches, with a request like
// {"seq":42,"next_by_subj":"orders.*"}. An empty optional is a successful result meaning there is
// none.
Result<std::optional<StoredAt>> next_stored(const std::shared_ptr<Core>& core, const Context& ctx,
                                            const std::string& stream, std::uint64_t seq,
                                            std::string_view subject) {
  std::string req = "{\"seq\":" + std::to_string(seq) + ",\"next_by_subj\":";
  platform::json::append_quoted(req, subject);
  req += "}";
  auto v = js_api(core, ctx, "$JS.API.STREAM.MSG.GET." + stream, req);
  if (!v) return fail(v.error());
  // Looked at before api_error, which would turn the 404 into a failure. Other error codes fall
  // through to it.
  if (const auto* err = v->as_object().if_contains("error"); err && err->is_object()) {
    // Nothing at or after seq: the server's "no message found".
    if (const auto* code = err->as_object().if_contains("code"); code && code->is_int64() && code->as_int64() == 404) {
      return std::optional<StoredAt>{};
    }
  }
  if (auto err = api_error(*v)) return fail(*err);
  const auto* msg = v->as_object().if_contains("message");
  const auto* got_seq = msg && msg->is_object() ? msg->as_object().if_contains("seq") : nullptr;
  const auto* got_time = msg && msg->is_object() ? msg->as_object().if_contains("time") : nullptr;
  if (!got_seq || !got_seq->is_number() || !got_time || !got_time->is_string()) {
    return fail(Error::make("nats: invalid jetstream response"));
  }
  auto when = platform::parse_rfc3339(got_time->as_string());
  if (!when) return fail(Error::make("nats: invalid jetstream response"));
  return std::optional<StoredAt>{StoredAt{got_seq->to_number<std::uint64_t>(), *when}};
}

void push_message_cb(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
  auto* st = static_cast<PushState*>(closure);
  // The callback owns m, which is freed when this function returns, also after an exception.
  // deliver must not keep the raw pointer.
  MsgPtr owned(m);
  try {
    st->deliver(m);
  } catch (...) {
    // No exception may leave into the client's delivery thread.
    try {
      auto p = current_panic();
      logs::error_contextf(st->ctx, "Panic in handler for topic '{}': {}\n{}", st->topic, p.what, p.stack);
    } catch (...) {
    }
  }
}

namespace {
// The library calls this once the subscription will deliver no more messages; finish_push waits
// for it before letting go of the state.
void push_complete_cb(void* closure) { static_cast<PushState*>(closure)->complete.fire(); }
}  // namespace

Result<PushRun> start_push(std::shared_ptr<PushState> state,
                           const std::function<natsStatus(natsSubscription**, void*)>& make) {
  PushRun run;
  // The library gets a raw pointer to the state. The shared pointer in PushRun keeps it alive, so
  // the run must be kept until finish_push is done with it.
  if (natsStatus s = make(&run.sub, state.get()); s != NATS_OK) return fail(nats_error(s));
  // Fails only when the subscription is closed already (the connection went).
  run.completes = natsSubscription_SetOnCompleteCB(run.sub, push_complete_cb, state.get()) == NATS_OK;
  run.state = std::move(state);
  return run;
}

// Blocks until ctx ends, then stops the subscription and waits for its last callback before
// destroying it. On return run.sub is null.
void finish_push(const Context& ctx, PushRun& run, const std::function<void(const Error&)>& unsubscribe_failed) {
  ctx.wait();
  if (run.ordered) {
    // Unsubscribing would delete the consumer, reading its name while a reset after a reconnect
    // may be replacing (and freeing) it on the library's own thread. Destroying without
    // unsubscribing removes the interest and leaves the consumer alone.
    natsSubscription_Destroy(run.sub);
    // Makes the destroy at the end a no-op for ordered runs, instead of a second release.
    run.sub = nullptr;
  } else if (natsStatus s = natsSubscription_Unsubscribe(run.sub); s != NATS_OK) {
    // Reported but not fatal: the cleanup below still runs.
    unsubscribe_failed(nats_error(s));
  }
  if (run.completes) {
    // Uses the background context because ctx has already ended and could not hold the wait.
    // Returning earlier could release the state while a callback is still using its raw pointer.
    run.state->complete.wait(Context::background());
  } else {
    // Without a completion report a last callback may still be running: its closure stays.
    new std::shared_ptr<PushState>(run.state);  // NOLINT: deliberately kept
  }
  natsSubscription_Destroy(run.sub);
  run.sub = nullptr;
}

// Publishes an acknowledgement body to the reply subject. A final one (+ACK, -NAK, +TERM) settles
// the message; a non-final one (+WPI) may be repeated until then.
Status settle(const std::shared_ptr<Delivery>& d, const std::string& reply, std::string_view body, bool final) {
  if (!d) return fail(ErrMsgNotBound);
  if (reply.empty()) return fail(ErrMsgNoReply);
  // The exchange claims the message in one atomic step, so of two threads settling it at once only
  // one publishes and the other gets ErrMsgAlreadyAcked.
  if (final ? d->settled.exchange(true) : d->settled.load()) return fail(ErrMsgAlreadyAcked);
  natsStatus s = natsConnection_Publish(d->core->nc, reply.c_str(), body.data(), static_cast<int>(body.size()));
  if (s != NATS_OK) {
    // Nothing was sent, so the claim is given back and the caller can try again.
    if (final) d->settled.store(false);
    return fail(nats_error(s));
  }
  return {};
}

// Asks for redelivery with a delay that doubles with each delivery up to a maximum. With a base of
// 1 s and a maximum of 10 s, the third delivery waits 4 s, and the fifth reaches 16 s and is cut
// to 10 s.
void nak_after_panic(const Core& core, const std::shared_ptr<Delivery>& d, const std::string& reply) {
  std::uint64_t delivered = 1;
  // A reply subject that cannot be parsed counts as a first delivery and gets the base delay.
  if (auto md = parse_ack_subject(reply)) delivered = std::max<std::uint64_t>(md->num_delivered, 1);
  platform::Duration delay = core.opts.panic_backoff;
  // Stopping at the maximum also keeps a high delivery count from doubling the delay without end.
  for (std::uint64_t i = 1; i < delivered && delay < core.opts.panic_backoff_max; ++i) delay *= 2;
  delay = std::min(delay, core.opts.panic_backoff_max);
  if (delay <= delay.zero()) {
    (void)settle(d, reply, "-NAK", true);
    return;
  }
  (void)settle(d, reply, fmt::format("-NAK {{\"delay\": {}}}", delay.count()), true);
}

bool subjects_overlap(std::string_view s1, std::string_view s2) {
  if (s1 == s2) return true;
  const auto t1 = split(s1);
  const auto t2 = split(s2);
  if (t1.size() == t2.size()) {
    // With equal token counts the subjects are compared position by position: "orders.*" and
    // "*.new" overlap because a wildcard on either side accepts the other token, while
    // "orders.new" and "orders.old" differ in the second.
    for (std::size_t i = 0; i < t1.size(); ++i) {
      if (t1[i] == "*" || t2[i] == "*") continue;
      if (t1[i] == ">" || t2[i] == ">") return true;
      if (t1[i] != t2[i]) return false;
    }
    return true;
  }
  // One walk per side: a ">" decides overlap, a differing token that is not "*" decides none.
  auto walk = [](const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) -> std::optional<bool> {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] == ">") return true;
      if (i < b.size() && a[i] != "*" && a[i] != b[i]) return false;
    }
    return std::nullopt;
  };
  if (auto r = walk(t1, t2)) return *r;
  if (auto r = walk(t2, t1)) return *r;
  return false;
}

// Reads the counters that JetStream puts in a message's reply subject.
// "$JS.ACK.ORDERS.worker.2.57.41.<time>.0" has nine tokens and gives num_delivered 2, stream 57
// and consumer 41.
Result<Metadata> parse_ack_subject(std::string_view reply) {
  const auto t = split(reply);
  if (t.size() < 2 || t[0] != "$JS" || t[1] != "ACK") return fail(ErrNotJSMessage);
  // $JS.ACK.<stream>.<consumer>.<delivered>.<sseq>.<cseq>.<time>.<pending>, or with
  // <domain>.<account hash> after ACK (and a trailing token) on newer servers.
  std::size_t at = 0;
  if (t.size() == 9) {
    at = 4;
  } else if (t.size() >= 11) {
    // Domain and account hash move the delivery count from index 4 to 6. Ten tokens fit neither
    // layout and are refused.
    at = 6;
  } else {
    return fail(ErrNotJSMessage);
  }
  auto num = [](std::string_view s, std::uint64_t& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole token must be a number: "12x", "-1" and an empty token fail.
    return ec == std::errc() && p == s.data() + s.size();
  };
  Metadata md;
  if (!num(t[at], md.num_delivered) || !num(t[at + 1], md.stream) || !num(t[at + 2], md.consumer)) {
    return fail(ErrNotJSMessage);
  }
  return md;
}

}  // namespace detail

namespace {

// Acknowledges one message by hand. It shares the Delivery with the BusMessage it was made from,
// so after ack() a term() fails with ErrMsgAlreadyAcked, even through a second object made from
// the same message.
class NatsDelivery final : public ManualDelivery {
 public:
  explicit NatsDelivery(const BusMessage& m) : reply_(m.reply), d_(m.delivery) {}

  Status ack() override { return detail::settle(d_, reply_, "+ACK", true); }
  // Not final: it tells the server that work goes on and leaves the message open for a later ack
  // or nak.
  Status in_progress() override { return detail::settle(d_, reply_, "+WPI", false); }
  Result<Metadata> metadata() const override {
    auto md = detail::parse_ack_subject(reply_);
    if (!md) return fail(detail::wrap_cause("nats metadata", md.error()));
    return md;
  }
  Status nak() override { return detail::settle(d_, reply_, "-NAK", true); }
  Status nak_with_delay(platform::Duration delay) override {
    // A zero or negative delay becomes a plain nak without a delay.
    if (delay <= delay.zero()) return nak();
    return detail::settle(d_, reply_, fmt::format("-NAK {{\"delay\": {}}}", delay.count()), true);
  }
  Status term() override { return detail::settle(d_, reply_, "+TERM", true); }

 private:
  std::string reply_;
  std::shared_ptr<detail::Delivery> d_;
};

}  // namespace

// The result holds its own copy of the reply subject and a share of the Delivery, so it may
// outlive msg.
std::unique_ptr<ManualDelivery> new_manual_delivery(const BusMessage& msg) {
  return std::make_unique<NatsDelivery>(msg);
}

}  // namespace malvoss::infra::mq
