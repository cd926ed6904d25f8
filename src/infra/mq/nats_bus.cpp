// The NATS bus: connection and start-up with the system's streams, publish, request, plain
// subjects and close. The stream subscriptions are in nats_subscribe.cpp.
#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <vector>

#include "core/logs/logs.hpp"
#include "infra/mq/nats_internal.hpp"
#include "infra/mq/panic.hpp"
#include "messaging/streams.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace malvoss::infra::mq {

using detail::Inbox;
using detail::nats_error;
using detail::wrap_cause;
using platform::Context;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

using Clock = Context::Clock;

struct StreamInfoDeleter {
  void operator()(jsStreamInfo* p) const noexcept { jsStreamInfo_Destroy(p); }
};
using StreamInfoPtr = std::unique_ptr<jsStreamInfo, StreamInfoDeleter>;

jsRetentionPolicy to_js(messaging::RetentionPolicy p) {
  switch (p) {
    case messaging::RetentionPolicy::limits: return js_LimitsPolicy;
    case messaging::RetentionPolicy::interest: return js_InterestPolicy;
    case messaging::RetentionPolicy::work_queue: return js_WorkQueuePolicy;
  }
  // Reached for a value outside the three enumerators, which a cast could produce; such a value
  // gets the limits policy.
  return js_LimitsPolicy;
}
jsStorageType to_js(messaging::StorageType t) {
  return t == messaging::StorageType::memory ? js_MemoryStorage : js_FileStorage;
}
jsDiscardPolicy to_js(messaging::DiscardPolicy d) {
  return d == messaging::DiscardPolicy::new_messages ? js_DiscardNew : js_DiscardOld;
}

// Streams of the server named anything but `expected` whose subjects overlap `subjects`, as
// "NAME:[s1 s2]", in the server's order.
Result<std::vector<std::string>> find_overlapping_streams(jsCtx* js, std::string_view expected,
                                                          const std::vector<std::string>& subjects) {
  jsStreamNamesList* names = nullptr;
  jsErrCode jerr{};
  if (natsStatus s = js_StreamNames(&names, js, nullptr, &jerr); s != NATS_OK) {
    // No stream at all is reported as "not found".
    if (s == NATS_NOT_FOUND) return std::vector<std::string>{};
    return fail(nats_error(s));
  }
  std::vector<std::string> conflicts;
  // Starts as success, so the loop condition reads "no failure yet". An error breaks out instead
  // of returning, because the name list still has to be destroyed below the loop.
  Status failed;
  for (int i = 0; i < names->Count && failed; ++i) {
    std::string_view name = names->List[i];
    if (name == expected) continue;
    jsStreamInfo* raw = nullptr;
    if (natsStatus s = js_GetStreamInfo(&raw, js, names->List[i], nullptr, &jerr); s != NATS_OK) {
      failed = fail(nats_error(s));
      break;
    }
    StreamInfoPtr info(raw);
    std::vector<std::string> own(info->Config->Subjects, info->Config->Subjects + info->Config->SubjectsLen);
    bool overlaps = false;
    for (const auto& s : own) {
      for (const auto& e : subjects) overlaps = overlaps || detail::subjects_overlap(s, e);
    }
    if (overlaps) conflicts.push_back(fmt::format("{}:{}", name, platform::go_v(own)));
  }
  jsStreamNamesList_Destroy(names);
  if (!failed) return fail(failed.error());
  return conflicts;
}

// Brings each configured stream onto the server: one that can be looked up is updated, otherwise
// creation is tried. If creation fails, the overlap search decides the outcome. With an
// overlapping stream the loop warns and goes on, so success here does not promise that every
// configured stream exists. Without one, the creation error ends start-up.
Status ensure_streams(jsCtx* js) {
  const Context bg = Context::background();
  for (const auto& [name, sc] : messaging::stream_configs()) {
    const std::vector<std::string> subjects{sc.subject};
    // The stream configuration borrows this array and the strings of `sc` and copies nothing, so
    // they must stay alive until the update or create call below has returned.
    const char* subject_ptrs[] = {sc.subject.c_str()};
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = sc.name.c_str();
    cfg.Subjects = subject_ptrs;
    cfg.SubjectsLen = 1;
    cfg.Retention = to_js(sc.retention);
    cfg.Storage = to_js(sc.storage);
    cfg.Discard = to_js(sc.discard);
    // The client library takes the age as a plain nanosecond count: one hour is passed as
    // 3600000000000.
    cfg.MaxAge = std::chrono::nanoseconds(sc.max_age).count();
    cfg.MaxMsgsPerSubject = sc.max_msgs_per_subject;

    jsErrCode jerr{};
    jsStreamInfo* raw = nullptr;
    if (js_GetStreamInfo(&raw, js, cfg.Name, nullptr, &jerr) == NATS_OK) {
      jsStreamInfo_Destroy(raw);
      raw = nullptr;
      if (natsStatus s = js_UpdateStream(&raw, js, &cfg, nullptr, &jerr); s != NATS_OK) {
        return fail(wrap_cause(fmt::format("update JetStream stream {}", platform::go_quote(name)), nats_error(s)));
      }
      jsStreamInfo_Destroy(raw);
      logs::info_contextf(bg, "Updated JetStream stream '{}' with subjects: {}", name, platform::go_v(subjects));
      continue;
    }
    natsStatus s = js_AddStream(&raw, js, &cfg, nullptr, &jerr);
    if (s == NATS_OK) {
      jsStreamInfo_Destroy(raw);
      logs::info_contextf(bg, "Created JetStream stream '{}' with subjects: {}", name, platform::go_v(subjects));
      continue;
    }
    // The creation error is kept here because the overlap search makes server calls of its own; if
    // that search finds nothing, this is the error the caller needs to see.
    const Error add_err = nats_error(s);
    auto conflicts = find_overlapping_streams(js, name, subjects);
    if (!conflicts) {
      return fail(wrap_cause(fmt::format("inspect conflicting streams for {}", platform::go_quote(name)),
                             conflicts.error()));
    }
    if (conflicts->empty()) {
      return fail(wrap_cause(fmt::format("create JetStream stream {}", platform::go_quote(name)), add_err));
    }
    logs::warn_contextf(bg,
                       "JetStream stream {} was not created because existing streams overlap its subjects; "
                       "preserving existing streams: expected_subjects={} conflicts={}",
                       platform::go_quote(name), platform::go_v(subjects), platform::go_v(*conflicts));
  }
  return {};
}

// Sets body.reply_to of a JSON object to `inbox`; anything else comes back unchanged.
std::string inject_reply_to(std::string data, const std::string& inbox) {
  auto v = platform::json::parse(data);
  if (!v || !v->is_object()) return data;
  auto* body = v->as_object().if_contains("body");
  if (!body || !body->is_object()) return data;
  // Overwrites a reply_to that is already there. With inbox "_INBOX.a", {"body":{"x":1}} becomes
  // {"body":{"x":1,"reply_to":"_INBOX.a"}}; a message without a body object never gets the field.
  body->as_object()["reply_to"] = inbox;
  auto out = platform::json::encode(*v);
  if (!out) return data;
  return std::move(*out);
}

// The server's notice that nobody listens: no payload and a first "Status" of "503".
bool is_no_responders(natsMsg* m) {
  if (natsMsg_GetDataLength(m) != 0) return false;
  const char* status = nullptr;
  return natsMsgHeader_Get(m, "Status", &status) == NATS_OK && status && std::string_view(status) == "503";
}

// Flushes within ctx and `deadline`. libnats's flush cannot be interrupted, so ctx is checked
// between short slices; the first one normally succeeds.
Status flush(natsConnection* nc, const Context& ctx, detail::TimePoint deadline) {
  constexpr auto kSlice = std::chrono::milliseconds(50);
  for (;;) {
    if (auto err = ctx.err()) return fail(*err);
    auto left = deadline - Clock::now();
    if (left <= left.zero()) return fail(platform::ErrDeadlineExceeded);
    // Rounding up keeps a slice at 1 ms or more even when only microseconds are left. With 120 ms
    // left and a silent server the slices are about 50, 50 and 20 ms, and then the check above
    // reports the exceeded deadline.
    auto slice = std::min<std::chrono::milliseconds>(std::chrono::ceil<std::chrono::milliseconds>(left), kSlice);
    natsStatus s = natsConnection_FlushTimeout(nc, slice.count());
    if (s == NATS_OK) return {};
    if (s != NATS_TIMEOUT) return fail(nats_error(s));
  }
}

}  // namespace

NatsBus::NatsBus(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Does nothing after an explicit close(), since close() acts just once. Errors have nowhere to go
// from a destructor, so the result is dropped.
NatsBus::~NatsBus() { (void)close(); }

natsConnection* NatsBus::conn() const noexcept { return core_->nc; }

Result<std::unique_ptr<NatsBus>> new_nats(std::string_view url, NatsOptions opts) {
  const Context bg = Context::background();
  auto core = std::make_shared<NatsBus::Core>();
  core->opts = opts;
  natsOptions* no = nullptr;
  natsStatus s = natsOptions_Create(&no);
  const std::string u(url);
  if (s == NATS_OK) s = natsOptions_SetURL(no, u.c_str());
  // Every write goes out at once: request/reply and acknowledgements must not wait for the
  // client's flush timer.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(no, true);
  // Without a limit on attempts: an outage of any length ends when the server is back, not
  // with a bus closed for good.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(no, -1);
  if (s == NATS_OK) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(opts.reconnect_wait);
    // The cast to milliseconds truncates, so a wait of 400 microseconds would become 0; the lower
    // bound turns it, and a negative setting, into 1 ms.
    s = natsOptions_SetReconnectWait(no, std::max<std::int64_t>(wait.count(), 1));
  }
  if (s == NATS_OK) s = natsConnection_Connect(&core->nc, no);
  // The connection works on its own copy of the options, so they can be released here whether or
  // not connecting succeeded.
  natsOptions_Destroy(no);
  if (s != NATS_OK) {
    core->nc = nullptr;
    Error err = nats_error(s);
    logs::error_contextf(bg, "Failed to connect to NATS: {}", err.message());
    return fail(wrap_cause("failed to connect to NATS", err));
  }
  if (s = natsConnection_JetStream(&core->js, core->nc, nullptr); s != NATS_OK) {
    core->js = nullptr;
    Error err = nats_error(s);
    // No bus exists yet whose close() would do this, so the connection is closed by hand. After
    // the bus is built below, failures go through bus->close() instead.
    natsConnection_Close(core->nc);
    logs::error_contextf(bg, "Failed to create JetStream context: {}", err.message());
    return fail(wrap_cause("failed to create JetStream context", err));
  }
  std::unique_ptr<NatsBus> bus(new NatsBus(core));
  if (auto st = ensure_streams(core->js); !st) {
    (void)bus->close();
    logs::error_contextf(bg, "Failed to initialize NATS streams: {}", st.error().message());
    return fail(wrap_cause("failed to initialize NATS streams", st.error()));
  }
  logs::info_contextf(bg, "Successfully connected to NATS with JetStream");
  return bus;
}

// The exclusive lock waits for the senders holding the shared one, so the connection is not closed
// in the middle of their calls. Senders arriving later see `closed` on their second check. The
// lock is released before the answer handlers run, so a handler that calls back into the bus gets
// ErrBusClosed and does not deadlock.
Status NatsBus::close() {
  std::unique_lock lk(core_->mu);
  // The exchange lets one caller through; a second or concurrent close() returns success at once.
  if (core_->closed.exchange(true)) return {};
  natsConnection_Close(core_->nc);
  lk.unlock();
  // No answer comes any more: the waits end now, as a waiting thread's would.
  for (auto& w : core_->replies->take_all()) {
    // take_all() has already removed these waiters from the table, so a cancellation firing now
    // finds no entry and cannot call `done` a second time.
    w->hook.stop();
    w->done(fail(wrap_cause(fmt::format("failed to receive reply on inbox {} for subject '{}'", w->inbox, w->subject),
                            nats_error(NATS_CONNECTION_CLOSED))));
  }
  return {};
}

Status NatsBus::publish(const Context& ctx, std::string_view subject, JsonValue value) {
  return publish_with_id(ctx, subject, value, {});
}

Status NatsBus::publish_with_id(const Context& ctx, std::string_view subject, JsonValue value,
                                std::string_view msg_id) {
  const auto start = Clock::now();
  if (core_->closed.load()) return fail(ErrBusClosed);
  auto data = value.encode();
  if (!data) return fail(wrap_cause("failed to marshal message", data.error()));
  // Fixed before the lock is requested, so time spent waiting for the lock counts against the
  // publish. The elapsed time, measured from the top of the method, also includes encoding.
  const auto deadline = detail::deadline_within(ctx, core_->opts.publish_timeout);
  const std::string topic(subject);
  Status st;
  {
    // Publishers share this lock and run side by side; it keeps out close() alone. The flag is
    // checked again because close() may have completed between the first check and this point. The
    // first check merely saves encoding a message for a closed bus.
    std::shared_lock lk(core_->mu);
    if (core_->closed.load()) return fail(ErrBusClosed);
    st = detail::js_publish(core_, ctx, deadline, topic, *data, msg_id);
  }
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (st) {
    logs::debug_contextf(ctx, "nats publish: topic={} payload_bytes={} elapsed_ms={}", topic, data->size(),
                        elapsed_ms);
    return {};
  }
  // Adds a log line for slow failures: one after 500 ms is only returned, one after 501 ms is also
  // logged. The caller gets the error in both cases.
  if (elapsed_ms > 500) {
    logs::warn_contextf(ctx, "nats publish failed: topic={} payload_bytes={} elapsed_ms={} err={}", topic,
                       data->size(), elapsed_ms, st.error().message());
  }
  return fail(wrap_cause(fmt::format("failed to publish message to topic '{}'", topic), st.error()));
}

namespace {

// Second half of send_publish(): owns the inbox on which the acknowledgement arrives. The deadline
// was set when sending began, so time the caller spends between sending and wait() is taken from
// it.
class NatsPendingPublish final : public PendingPublish {
 public:
  NatsPendingPublish(Inbox inbox, std::string topic, detail::TimePoint deadline)
      : inbox_(std::move(inbox)), topic_(std::move(topic)), deadline_(deadline) {}
  Status wait(const Context& ctx) override {
    if (done_) return fail("publish to topic '" + topic_ + "': acknowledgement already awaited");
    // Set before waiting, so a wait that fails or is cancelled also uses up the object; calling
    // again reports an error and does not wait a second time.
    done_ = true;
    auto st = detail::js_publish_ack(inbox_, ctx, deadline_);
    if (st) return {};
    return fail(wrap_cause(fmt::format("failed to publish message to topic '{}'", topic_), st.error()));
  }

 private:
  Inbox inbox_;
  std::string topic_;
  detail::TimePoint deadline_;
  bool done_ = false;
};

}  // namespace

Result<std::unique_ptr<PendingPublish>> NatsBus::send_publish(const Context& ctx, std::string_view subject,
                                                              JsonValue value, std::string_view msg_id) {
  if (core_->closed.load()) return fail(ErrBusClosed);
  auto data = value.encode();
  if (!data) return fail(wrap_cause("failed to marshal message", data.error()));
  const auto deadline = detail::deadline_within(ctx, core_->opts.publish_timeout);
  std::string topic(subject);
  // Held for the send alone and released on return. The acknowledgement is awaited later without
  // the lock, so an outstanding publish does not hold up close().
  std::shared_lock lk(core_->mu);
  if (core_->closed.load()) return fail(ErrBusClosed);
  auto inbox = detail::js_publish_send(core_, ctx, topic, *data, msg_id);
  if (!inbox) return fail(wrap_cause(fmt::format("failed to publish message to topic '{}'", topic), inbox.error()));
  return std::unique_ptr<PendingPublish>(std::make_unique<NatsPendingPublish>(std::move(*inbox), std::move(topic), deadline));
}

// Publishes the request through JetStream and carries the reply address inside the JSON, as
// body.reply_to, so the responder must read it from there. request_reply() differs: it sends a
// plain message and uses the NATS reply subject.
Result<BusMessage> NatsBus::request(const Context& ctx, std::string_view subject, JsonValue value) {
  if (core_->closed.load()) return fail(ErrBusClosed);
  auto data = value.encode();
  if (!data) return fail(wrap_cause("failed to marshal request event", data.error()));
  const std::string topic(subject);
  // Declared outside the locked block so that the inbox outlives it: opening and sending need the
  // lock, while the wait for the reply must not hold it, or close() would be stuck until the reply
  // came.
  std::optional<Inbox> inbox;
  {
    std::shared_lock lk(core_->mu);
    if (core_->closed.load()) return fail(ErrBusClosed);
    std::string name;
    auto opened = Inbox::open(core_, name);
    if (!opened) return fail(wrap_cause(fmt::format("failed to subscribe to inbox {}", name), opened.error()));
    inbox.emplace(std::move(*opened));
    // The inbox is opened before the request is published; in the other order a fast responder
    // could answer before anyone was subscribed, and the reply would be lost.
    std::string body = inject_reply_to(std::move(*data), inbox->name());
    auto st = detail::js_publish(core_, ctx, detail::deadline_within(ctx, core_->opts.publish_timeout), topic, body);
    if (!st) return fail(wrap_cause(fmt::format("failed to publish request to topic {}", topic), st.error()));
  }
  auto reply = inbox->next(ctx);
  if (!reply) return fail(wrap_cause(fmt::format("failed to receive reply on inbox {}", inbox->name()), reply.error()));
  return detail::to_bus_message(reply->get(), core_);
}

Result<BusMessage> NatsBus::request_reply(const Context& ctx, std::string_view subject, JsonValue value) {
  if (core_->closed.load()) return fail(ErrBusClosed);
  auto data = value.encode();
  if (!data) return fail(wrap_cause("failed to marshal request", data.error()));
  const std::string subj(subject);
  std::optional<Inbox> inbox;
  {
    std::shared_lock lk(core_->mu);
    if (core_->closed.load()) return fail(ErrBusClosed);
    std::string name;
    auto opened = Inbox::open(core_, name);
    if (!opened) return fail(wrap_cause(fmt::format("failed to subscribe to inbox {}", name), opened.error()));
    inbox.emplace(std::move(*opened));
    if (natsStatus s = natsConnection_PublishRequest(core_->nc, subj.c_str(), inbox->name().c_str(), data->data(),
                                                     static_cast<int>(data->size()));
        s != NATS_OK) {
      return fail(wrap_cause(fmt::format("failed to send request to subject {}", subj), nats_error(s)));
    }
  }
  auto reply = inbox->next(ctx);
  if (!reply) {
    return fail(wrap_cause(fmt::format("failed to receive reply on inbox {} for subject {}", inbox->name(), subj),
                           reply.error()));
  }
  // The server's notice arrives as an ordinary message on the inbox, so next() succeeds with it.
  // Without this test the caller would receive an empty reply in place of ErrNoResponders.
  if (is_no_responders(reply->get())) return fail(ErrNoResponders);
  return detail::to_bus_message(reply->get(), core_);
}

namespace {

// A sent request's reply inbox, waited on by wait().
class NatsPendingBytes final : public PendingBytes {
 public:
  NatsPendingBytes(Inbox inbox, std::string subject) : inbox_(std::move(inbox)), subj_(std::move(subject)) {}

  Result<std::string> wait(const Context& ctx) override {
    auto reply = inbox_.next(ctx);
    if (!reply) {
      // The absence of responders can show up in two ways, as an error from next() or as the
      // notice message tested further down. Both get the same wording and ErrNoResponders as their
      // cause.
      if (is(reply.error(), ErrNoResponders)) {
        return fail(wrap_cause(fmt::format("no responders for subject '{}'", subj_), reply.error()));
      }
      return fail(wrap_cause(
          fmt::format("failed to receive reply on inbox {} for subject '{}'", inbox_.name(), subj_), reply.error()));
    }
    if (is_no_responders(reply->get())) {
      return fail(wrap_cause(fmt::format("no responders for subject '{}'", subj_), ErrNoResponders));
    }
    return std::string(detail::payload(reply->get()));
  }

 private:
  Inbox inbox_;
  std::string subj_;
};

}  // namespace

// The context is unnamed because it does not limit the sending; cancellation takes effect in
// wait(), which gets a context of its own. The inbox is subscribed before the request leaves and
// then moves into the returned object.
Result<std::unique_ptr<PendingBytes>> NatsBus::send_request_bytes(const Context&, std::string_view subject,
                                                                  std::string_view data) {
  if (core_->closed.load()) return fail(ErrBusClosed);
  std::string subj(subject);
  std::shared_lock lk(core_->mu);
  if (core_->closed.load()) return fail(ErrBusClosed);
  std::string name;
  auto inbox = Inbox::open(core_, name);
  if (!inbox) return fail(wrap_cause(fmt::format("failed to subscribe to inbox {}", name), inbox.error()));
  if (natsStatus s = natsConnection_PublishRequest(core_->nc, subj.c_str(), inbox->name().c_str(), data.data(),
                                                   static_cast<int>(data.size()));
      s != NATS_OK) {
    Error err = nats_error(s);
    if (is(err, ErrNoResponders)) return fail(wrap_cause(fmt::format("request to subject '{}'", subj), err));
    return fail(wrap_cause(fmt::format("failed to send request to subject '{}'", subj), err));
  }
  return std::unique_ptr<PendingBytes>(std::make_unique<NatsPendingBytes>(std::move(*inbox), std::move(subj)));
}

namespace detail {

// Removing the entry under the lock is what claims a waiter. The delivery callback, the
// cancellation hook, close() and a failed send may compete for the same one; whoever gets the
// non-null pointer decides its outcome, and the others get null and leave `done` alone.
std::shared_ptr<ReplyWaiter> ReplyMux::take(std::uint64_t id) {
  std::lock_guard lk(mu);
  auto it = waiting.find(id);
  if (it == waiting.end()) return nullptr;
  auto w = std::move(it->second);
  waiting.erase(it);
  return w;
}

std::vector<std::shared_ptr<ReplyWaiter>> ReplyMux::take_all() {
  std::lock_guard lk(mu);
  std::vector<std::shared_ptr<ReplyWaiter>> out;
  out.reserve(waiting.size());
  for (auto& [_, w] : waiting) out.push_back(std::move(w));
  waiting.clear();
  return out;
}

// Takes the shared reply subscription down in a fixed order: unsubscribe, wait for the last
// callback, destroy. The callbacks hold a raw pointer to the mux, so it must outlive them. The
// mutex is released before the wait because a running callback needs it in take(); holding it
// would deadlock.
void end_replies(const std::shared_ptr<ReplyMux>& mux) {
  natsSubscription* sub = nullptr;
  {
    std::lock_guard lk(mux->mu);
    sub = mux->sub;
  }
  if (sub == nullptr) return;
  (void)natsSubscription_Unsubscribe(sub);  // fails once the connection is closed: nothing to do then
  if (mux->completes) {
    mux->complete.wait(Context::background());
  } else {
    // Without a completion report a last callback may still be running: its closure stays.
    new std::shared_ptr<ReplyMux>(mux);  // NOLINT: deliberately kept
  }
  natsSubscription_Destroy(sub);
}

}  // namespace detail

namespace {

// Runs once the client has finished with the subscription's callbacks, and releases the wait in
// end_replies().
void reply_complete_cb(void* closure) { static_cast<detail::ReplyMux*>(closure)->complete.fire(); }

// The reply subscription's delivery thread: hands each answer to its waiter.
void reply_mux_cb(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
  auto* mux = static_cast<detail::ReplyMux*>(closure);
  detail::MsgPtr owned(m);
  const std::string_view subj = natsMsg_GetSubject(m);
  // The id is the text after the base and a dot. With base "_INBOX.ab" (9 characters),
  // "_INBOX.ab.17" is parsed from index 10 and gives 17. "_INBOX.ab." has 10 characters and is
  // dropped here; "_INBOX.ab.17x" is dropped below because parsing stops before the end.
  if (subj.size() <= mux->base.size() + 1) return;
  std::uint64_t id = 0;
  const char* first = subj.data() + mux->base.size() + 1;
  const char* last = subj.data() + subj.size();
  if (auto [p, ec] = std::from_chars(first, last, id); ec != std::errc{} || p != last) return;
  auto w = mux->take(id);
  if (!w) return;  // a second answer, or one after the wait ended
  w->hook.stop();
  Result<std::string> answer =
      is_no_responders(m)
          ? Result<std::string>(fail(wrap_cause(fmt::format("no responders for subject '{}'", w->subject), ErrNoResponders)))
          : Result<std::string>(std::string(detail::payload(m)));
  try {
    w->done(std::move(answer));
  } catch (...) {
    // No exception may leave into the client's delivery thread.
    try {
      auto p = detail::current_panic();
      logs::errorf("Panic in answer handler for subject '{}': {}\n{}", w->subject, p.what, p.stack);
    } catch (...) {
    }
  }
}

}  // namespace

// Sends a request whose answer goes to `done` on another path and not to a waiting thread. An
// error return means `done` was not called and will not be. After success it is called at most
// once, by an answer, the end of ctx or close(), and possibly before this method returns. The
// shared lock keeps close() from slipping in between registering the waiter and sending.
Status NatsBus::send_request_then(const Context& ctx, std::string_view subject, std::string_view data,
                                  AnswerHandler done) {
  std::string subj(subject);
  if (!done) return fail(fmt::format("request to subject '{}': answer handler is nil", subj));
  if (core_->closed.load()) return fail(ErrBusClosed);
  std::shared_lock lk(core_->mu);
  if (core_->closed.load()) return fail(ErrBusClosed);
  auto mux = core_->replies;
  auto w = std::make_shared<detail::ReplyWaiter>();
  w->done = std::move(done);
  w->subject = subj;
  std::uint64_t id = 0;
  {
    std::lock_guard ml(mux->mu);
    // The first request creates one wildcard subscription, which later requests reuse. The mutex
    // makes concurrent first requests agree on a single one.
    if (mux->sub == nullptr) {
      mux->base = detail::new_inbox();
      if (mux->base.empty()) return fail(wrap_cause("failed to subscribe to inbox _INBOX", nats_error(NATS_NO_MEMORY)));
      const std::string wildcard = mux->base + ".*";
      natsSubscription* sub = nullptr;
      // The closure is a raw pointer and does not keep the mux alive; end_replies() has to see to
      // that.
      if (natsStatus s = natsConnection_Subscribe(&sub, core_->nc, wildcard.c_str(), reply_mux_cb, mux.get());
          s != NATS_OK) {
        return fail(wrap_cause(fmt::format("failed to subscribe to inbox {}", wildcard), nats_error(s)));
      }
      // Answers of every request share it: no count limit, and the byte limit of the largest
      // answers side by side.
      (void)natsSubscription_SetPendingLimits(sub, -1, -1);
      // Remembers whether completion will be reported, since end_replies() can wait for the last
      // callback only if it is.
      mux->completes = natsSubscription_SetOnCompleteCB(sub, reply_complete_cb, mux.get()) == NATS_OK;
      // Stored last, so that a failed attempt leaves it null and the next request starts over with
      // a fresh base.
      mux->sub = sub;
    }
    // Incremented first, so ids begin at 1 and are not reused for later requests. The waiter is
    // entered under its id before the request is sent; an answer to an unregistered id would be
    // discarded.
    id = ++mux->n;
    w->inbox = mux->base + "." + std::to_string(id);
    mux->waiting.emplace(id, w);
  }
  // Before the request leaves, so that no answer can find the waiter without its hook. An
  // ended ctx runs the hook here: the request still goes, and its answer is dropped.
  w->hook = ctx.on_cancel([mux, id, ctx] {
    // Looks the waiter up by id, so a hook that runs after an answer or close() finds nothing and
    // returns quietly.
    auto gone = mux->take(id);
    if (!gone) return;
    gone->done(fail(wrap_cause(
        fmt::format("failed to receive reply on inbox {} for subject '{}'", gone->inbox, gone->subject),
        ctx.err().value_or(platform::ErrCanceled))));
  });
  if (natsStatus s = natsConnection_PublishRequest(core_->nc, subj.c_str(), w->inbox.c_str(), data.data(),
                                                   static_cast<int>(data.size()));
      s != NATS_OK) {
    // Answered already (the hook ran): the outcome is with `done`.
    if (!mux->take(id)) return {};
    w->hook.stop();
    Error err = nats_error(s);
    if (is(err, ErrNoResponders)) return fail(wrap_cause(fmt::format("request to subject '{}'", subj), err));
    return fail(wrap_cause(fmt::format("failed to send request to subject '{}'", subj), err));
  }
  return {};
}

Result<std::string> NatsBus::request_bytes(const Context& ctx, std::string_view subject, std::string_view data) {
  auto sent = send_request_bytes(ctx, subject, data);
  if (!sent) return fail(sent.error());
  return (*sent)->wait(ctx);
}

Status NatsBus::publish_core(const Context& ctx, std::string_view subject, std::string_view data) {
  if (core_->closed.load()) return fail(ErrBusClosed);
  // A deadline on ctx replaces the configured timeout even when it is later: with a flush timeout
  // of 2 s and a ctx ending in 10 s, the flush may take the full 10 s.
  const auto deadline = ctx.deadline() ? *ctx.deadline() : Clock::now() + core_->opts.flush_timeout;
  const std::string subj(subject);
  std::shared_lock lk(core_->mu);
  if (core_->closed.load()) return fail(ErrBusClosed);
  if (natsStatus s = natsConnection_Publish(core_->nc, subj.c_str(), data.data(), static_cast<int>(data.size()));
      s != NATS_OK) {
    return fail(wrap_cause(fmt::format("failed to publish core message to subject '{}'", subj), nats_error(s)));
  }
  // Publishing only hands the bytes to the client; the flush waits for the server to answer a ping
  // sent after them, which shows it has read the message. A failed flush leaves open whether the
  // message arrived, so a retry may deliver it twice.
  if (auto st = flush(core_->nc, ctx, deadline); !st) {
    return fail(wrap_cause(fmt::format("failed to flush core message to subject '{}'", subj), st.error()));
  }
  return {};
}

namespace {

// Sends `data` to a delivered message's reply subject; a failure is only logged.
void respond(const std::shared_ptr<detail::Core>& core, const Context& ctx, const std::string& subj, const char* to,
             std::string_view data) {
  Status st;
  if (!to || !*to) {
    st = fail(Error::make("nats: message does not have a reply"));
  } else if (natsStatus s = natsConnection_Publish(core->nc, to, data.data(), static_cast<int>(data.size()));
             s != NATS_OK) {
    st = fail(nats_error(s));
  }
  if (!st) logs::warn_contextf(ctx, "Failed to respond on core subject '{}': {}", subj, st.error().message());
}

// Lets a handler answer after its callback has returned. It therefore copies the reply subject,
// whose pointer belongs to the delivered message, and shares ownership of the core.
class NatsReply final : public CoreReply {
 public:
  NatsReply(std::shared_ptr<detail::Core> core, const Context& ctx, const std::string& subj, const char* to)
      : core_(std::move(core)), ctx_(ctx), subj_(subj), to_(to ? to : "") {}
  void send(std::string_view data) override {
    // The first call wins, from whichever thread, and later ones are ignored. The flag is set
    // before sending, so a failed send cannot be repeated.
    if (sent_.exchange(true)) return;
    respond(core_, ctx_, subj_, to_.c_str(), data);
  }

 private:
  std::shared_ptr<detail::Core> core_;
  Context ctx_;
  std::string subj_;
  std::string to_;
  std::atomic<bool> sent_{false};
};

// A plain subscription delivering through `deliver` until ctx ends.
Status subscribe_plain(const std::shared_ptr<detail::Core>& core, const Context& ctx, const std::string& subj,
                       const std::string& q, std::function<void(natsMsg*)> deliver, const std::function<void()>& ready) {
  if (core->closed.load()) return fail(ErrBusClosed);
  auto state = std::make_shared<detail::PushState>();
  state->topic = subj;
  state->ctx = ctx;
  state->deliver = std::move(deliver);
  Result<detail::PushRun> run;
  {
    // Covers the creation of the subscription and ends with this block. The rest of the function
    // lasts as long as the subscription, and holding the lock that long would block close().
    std::shared_lock lk(core->mu);
    if (core->closed.load()) return fail(ErrBusClosed);
    run = detail::start_push(state, [&](natsSubscription** sub, void* closure) {
      // Without a queue name this subscriber receives every message on the subject; with one, the
      // server gives each message to a single member of that queue group.
      if (q.empty()) return natsConnection_Subscribe(sub, core->nc, subj.c_str(), detail::push_message_cb, closure);
      return natsConnection_QueueSubscribe(sub, core->nc, subj.c_str(), q.c_str(), detail::push_message_cb, closure);
    });
  }
  if (!run) {
    return fail(
        wrap_cause(fmt::format("failed to subscribe to core subject '{}' (queue '{}')", subj, q), run.error()));
  }
  if (ready) {
    // The server holds the subscription once it has answered a ping sent after it; publishers
    // on other connections reach it from then on.
    if (natsStatus s = natsConnection_FlushTimeout(core->nc, 5000); s != NATS_OK)
      logs::warn_contextf(ctx, "Flush after subscribing to core subject '{}': {}", subj, natsStatus_GetText(s));
    // Called even when the flush failed, so a caller waiting for it is not left hanging. Messages
    // may already have been delivered by then, so handlers must not depend on it having run.
    ready();
  }
  detail::finish_push(ctx, *run, [&](const Error& err) {
    logs::warn_contextf(ctx, "Failed to unsubscribe from core subject '{}': {}", subj, err.message());
  });
  logs::info_contextf(ctx, "Unsubscribed from core subject: {}", subj);
  // Even an orderly end is reported as an error, namely the reason ctx ended. Dereferencing it
  // relies on finish_push() returning only after ctx has ended.
  return fail(*ctx.err());
}

}  // namespace

Status NatsBus::subscribe_core(const Context& ctx, std::string_view subject, std::string_view queue,
                               CoreHandler handler, std::function<void()> ready) {
  const std::string subj(subject);
  if (!handler) return fail(fmt::format("subscribe core subject '{}': handler is nil", subj));
  // The closure holds copies and a share of the core, not the bus object, because deliveries run
  // on another thread. A handler result without a value sends nothing back.
  auto deliver = [core = core_, ctx, subj, handler = std::move(handler)](natsMsg* m) {
    if (auto reply = handler(ctx, detail::payload(m))) respond(core, ctx, subj, natsMsg_GetReply(m), *reply);
  };
  return subscribe_plain(core_, ctx, subj, std::string(queue), std::move(deliver), ready);
}

Status NatsBus::subscribe_core_replies(const Context& ctx, std::string_view subject, std::string_view queue,
                                       CoreReplyHandler handler, std::function<void()> ready) {
  const std::string subj(subject);
  if (!handler) return fail(fmt::format("subscribe core subject '{}': handler is nil", subj));
  auto deliver = [core = core_, ctx, subj, handler = std::move(handler)](natsMsg* m) {
    // The handler owns the reply object and may keep it to answer later; if it is dropped unused,
    // no answer is sent and the requester waits until its own limit.
    handler(ctx, detail::payload(m), std::make_unique<NatsReply>(core, ctx, subj, natsMsg_GetReply(m)));
  };
  return subscribe_plain(core_, ctx, subj, std::string(queue), std::move(deliver), ready);
}

}  // namespace malvoss::infra::mq
