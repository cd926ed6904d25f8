#include "controlplane/event/event.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <boost/container/small_vector.hpp>

#include "core/logs/logs.hpp"
#include "messaging/subjects.hpp"
#include "platform/async/select.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"

namespace malvoss::controlplane::event {

namespace logs = core::logs;

using platform::Context;
using platform::Error;
using platform::fail;
using platform::Status;

bool is_live_event(std::string_view type) {
  return type == "session.text.delta" || type == "session.reasoning.delta" || type == "session.tool.input.delta" ||
         type == "session.tool.progress";
}

bool is_terminal_event(std::string_view type) { return type == "pty.output" || type == "pty.exit"; }

// ---- Hub ------------------------------------------------------------------------------------

namespace {
struct Sub {
  platform::Chan<Event> ch;
  bool include_live = false;
};
}  // namespace

namespace detail {

struct StreamState {
  std::mutex mu;
  StreamFilter filter;             // `visible` is the hub's copy, replaced by set_visible
  std::vector<StreamSubscription::Item> queue;  // keeps its capacity once drained
  std::uint64_t markers = 0;       // recompute markers queued so far
  std::uint64_t handled = 0;       // markers the stream has recomputed through
  bool dropped = false;
  bool woken = false;
  bool notified = false;           // notify ran since the last take
  StreamNotifier* notifier = nullptr;  // see set_notify; kept alive by `notifier_ref`
  std::uint64_t token = 0;
  std::shared_ptr<StreamNotifier> notifier_ref;
  std::size_t index = 0;  // place in the hub's list, under the hub's lock
  std::move_only_function<void()> on_ready;  // set while the stream is parked

  // With `mu` held: the parked stream's callback, to be called after unlocking.
  std::move_only_function<void()> ready_locked() { return std::exchange(on_ready, nullptr); }
};

struct HubState {
  mutable std::mutex mu;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<Sub>> subs;
  std::map<std::uint64_t, std::function<void(const Event&)>> observers;
  std::vector<std::shared_ptr<StreamState>> streams;

  // With `mu` held.
  void remove_stream(StreamState* s) {
    if (s->index >= streams.size() || streams[s->index].get() != s) return;
    const std::size_t i = s->index;
    streams[i] = std::move(streams.back());
    streams[i]->index = i;
    streams.pop_back();
  }
};

}  // namespace detail

namespace {

enum class Take { Skip, Queue, Recompute };

// What classify() needs of an event, worked out once per publish rather than per stream.
struct EventTraits {
  explicit EventTraits(const Event& ev)
      : ev(ev), member(ev.type.starts_with("node.member.")), node(ev.type.starts_with("node.")) {}
  const Event& ev;
  bool member;
  bool node;
};

// With the stream's lock held.
Take classify(const detail::StreamState& s, const EventTraits& t) {
  const auto& f = s.filter;
  const Event& ev = t.ev;
  if (ev.node_id.empty()) return Take::Skip;
  if (ev.live && !f.include_live) return Take::Skip;
  if (!f.session.empty() && !ev.session_id.empty() && ev.session_id != f.session) return Take::Skip;
  if (t.member) return Take::Recompute;
  const bool visible = f.visible.contains(ev.node_id);
  if (!visible && t.node && (f.node.empty() || f.node == ev.node_id)) return Take::Recompute;
  if (visible || s.handled < s.markers) return Take::Queue;
  return Take::Skip;
}

}  // namespace

StreamSubscription& StreamSubscription::operator=(StreamSubscription&& other) noexcept {
  if (this != &other) {
    StreamSubscription old(std::move(*this));
    hub_ = std::move(other.hub_);
    st_ = std::move(other.st_);
  }
  return *this;
}

StreamSubscription::~StreamSubscription() {
  if (!st_) return;
  if (auto hub = hub_.lock()) {
    std::lock_guard lk(hub->mu);
    hub->remove_stream(st_.get());
  }
  std::lock_guard lk(st_->mu);
  st_->queue.clear();
  st_->on_ready = nullptr;
}

bool StreamSubscription::take(std::vector<Item>& out, bool& dropped) {
  bool woken = false;
  return take(out, dropped, woken);
}

bool StreamSubscription::take(std::vector<Item>& out, bool& dropped, bool& woken) {
  out.clear();
  std::lock_guard lk(st_->mu);
  dropped = st_->dropped;
  woken = std::exchange(st_->woken, false);
  st_->notified = false;
  out.swap(st_->queue);
  return !out.empty() || dropped || woken;
}

bool StreamSubscription::park(std::move_only_function<void()>& on_ready) {
  std::lock_guard lk(st_->mu);
  if (!st_->queue.empty() || st_->dropped || st_->woken) return false;
  st_->on_ready = std::move(on_ready);
  return true;
}

namespace {
void wake_stream(detail::StreamState& st) {
  std::move_only_function<void()> ready;
  {
    std::lock_guard lk(st.mu);
    st.woken = true;
    ready = st.ready_locked();
  }
  if (ready) ready();
}
}  // namespace

void StreamSubscription::wake() { wake_stream(*st_); }

std::function<void()> StreamSubscription::waker() const {
  return [st = st_] { wake_stream(*st); };
}

void StreamSubscription::set_notify(std::shared_ptr<StreamNotifier> notifier, std::uint64_t token) {
  std::lock_guard lk(st_->mu);
  st_->notifier = notifier.get();
  st_->token = token;
  st_->notifier_ref = std::move(notifier);
}

namespace {
// Every cache line of `*p`.
template <class T>
void prefetch_lines(const T* p) {
  const auto* b = reinterpret_cast<const char*>(p);
  for (std::size_t at = 0; at < sizeof(T); at += 64) __builtin_prefetch(b + at);
}
}  // namespace

void StreamSubscription::prefetch() const noexcept {
  if (st_) prefetch_lines(st_.get());
}

void StreamSubscription::set_visible(NodeSet visible, std::uint64_t through) {
  std::lock_guard lk(st_->mu);
  st_->filter.visible = std::move(visible);
  st_->handled = std::max(st_->handled, through);
}

Hub::Hub() : st_(std::make_shared<detail::HubState>()) {}

Subscription Hub::subscribe(int buffer, std::initializer_list<SubscribeOption> opts) {
  auto sub = std::make_shared<Sub>(Sub{platform::Chan<Event>(static_cast<std::size_t>(std::max(buffer, 0)))});
  for (const auto& o : opts) sub->include_live = sub->include_live || o.include_live;
  std::uint64_t id = 0;
  {
    std::lock_guard lk(st_->mu);
    id = ++st_->next_id;
    st_->subs.emplace(id, sub);
  }
  std::weak_ptr<detail::HubState> weak = st_;
  auto ch = sub->ch;
  return Subscription{ch, [weak, id, ch] {
                        if (auto st = weak.lock()) {
                          std::lock_guard lk(st->mu);
                          st->subs.erase(id);
                          ch.close();  // once: a closed channel ignores a second close
                        } else {
                          ch.close();
                        }
                      }};
}

std::function<void()> Hub::observe(std::function<void(const Event&)> fn) {
  std::uint64_t id = 0;
  {
    std::lock_guard lk(st_->mu);
    id = ++st_->next_id;
    st_->observers.emplace(id, std::move(fn));
  }
  std::weak_ptr<detail::HubState> weak = st_;
  return [weak, id] {
    if (auto st = weak.lock()) {
      std::lock_guard lk(st->mu);
      st->observers.erase(id);
    }
  };
}

StreamSubscription Hub::subscribe_stream(StreamFilter filter) {
  auto s = std::make_shared<detail::StreamState>();
  s->filter = std::move(filter);
  s->filter.queue = std::max<std::size_t>(1, s->filter.queue);
  StreamSubscription sub;
  sub.hub_ = st_;
  sub.st_ = s;
  std::lock_guard lk(st_->mu);
  s->index = st_->streams.size();
  st_->streams.push_back(std::move(s));
  return sub;
}

namespace {
// The tokens one publish call has for each notifier; notifiers are few (one per I/O shard).
// A notifier is told every kBatch streams while the hub goes on, so that with many streams its
// writer starts before the last stream is queued, and once more with the rest at the end.
// Held inline for a few notifiers and streams, so that a publish to a few streams allocates
// nothing for it.
struct Notices {
  static constexpr std::size_t kBatch = 128;
  using Tokens = boost::container::small_vector<std::uint64_t, 8>;
  boost::container::small_vector<std::pair<StreamNotifier*, Tokens>, 2> by_notifier;
  boost::container::small_vector<std::shared_ptr<StreamNotifier>, 2> keep;  // alive until told, whatever ends meanwhile

  // With the hub's lock held.
  void add(detail::StreamState& s) {
    for (auto& [n, tokens] : by_notifier) {
      if (n == s.notifier) {
        if (tokens.size() == tokens.capacity()) tokens.reserve(kBatch);
        tokens.push_back(s.token);
        if (tokens.size() >= kBatch) {
          n->ready(std::span<const std::uint64_t>(tokens.data(), tokens.size()));
          tokens.clear();
        }
        return;
      }
    }
    by_notifier.emplace_back(s.notifier, Tokens{s.token});
    keep.push_back(s.notifier_ref);
  }

  void flush() {
    for (auto& [n, tokens] : by_notifier) {
      if (!tokens.empty()) n->ready(std::span<const std::uint64_t>(tokens.data(), tokens.size()));
    }
  }
};
}  // namespace

void Hub::publish(const Event& ev) { publish_as(ev, nullptr); }

void Hub::publish(Event&& ev) {
  // Handed over: the framed event takes it as it is, rather than a copy of it.
  auto own = std::make_shared<FramedEvent>();
  own->event = std::move(ev);
  const Event& held = own->event;
  publish_as(held, std::move(own));
}

void Hub::publish_encoded(const Event& ev, std::string_view encoded) {
  auto own = std::make_shared<FramedEvent>(FramedEvent{ev, {}});
  const Event& held = own->event;
  publish_as(held, std::move(own), encoded);
}

void Hub::publish_as(const Event& ev, std::shared_ptr<FramedEvent> own, std::string_view encoded) {
  // Callbacks of parked streams and notifiers run after the locks are released: they resume
  // other threads.
  std::vector<std::move_only_function<void()>> ready;
  Notices notices;
  {
    std::lock_guard lk(st_->mu);
    if (!ev.live) {
      for (auto& [_, fn] : st_->observers) fn(ev);
    }
    for (auto it = st_->subs.begin(); it != st_->subs.end();) {
      auto& sub = *it->second;
      if (ev.live && !sub.include_live) {
        ++it;
        continue;
      }
      if (sub.ch.try_send(ev) || ev.live) {
        ++it;
        continue;
      }
      // A state event it cannot take: the subscriber has lost the thread and must resubscribe.
      sub.ch.close();
      it = st_->subs.erase(it);
    }

    FramedEventPtr framed;
    bool unframable = false;
    const EventTraits traits(ev);
    for (std::size_t i = 0; i < st_->streams.size();) {
      // The streams' states are scattered: fetch a few ahead.
      if (i + 8 < st_->streams.size()) prefetch_lines(st_->streams[i + 8].get());
      auto& s = *st_->streams[i];
      std::unique_lock slk(s.mu);
      const Take take = classify(s, traits);
      if (take == Take::Skip) {
        ++i;
        continue;
      }
      if (s.queue.size() >= s.filter.queue) {
        if (ev.live) {
          ++i;
          continue;
        }
        // A state event it cannot take: the stream has lost the thread and must resync.
        s.dropped = true;
        if (auto r = s.ready_locked()) ready.push_back(std::move(r));
        slk.unlock();
        st_->remove_stream(&s);
        continue;
      }
      if (!framed && !unframable && !encoded.empty()) {
        own->frame.reserve(encoded.size() + 8);
        own->frame.append("data: ").append(encoded).append("\n\n");
        framed = own;
      } else if (!framed && !unframable) {
        auto f = own ? own : std::make_shared<FramedEvent>(FramedEvent{ev, {}});
        // Room for the members' names and the fixed-size values too, so the frame is written
        // without growing.
        f->frame.reserve(ev.node_id.size() + ev.session_id.size() + ev.type.size() + ev.data.text.size() +
                         ev.owner.size() + 192);
        f->frame = "data: ";
        if (json::encode_to(f->frame, ev)) {
          f->frame += "\n\n";
          framed = std::move(f);
        } else {
          unframable = true;
        }
      }
      if (unframable) break;
      s.queue.push_back({framed, take == Take::Recompute ? ++s.markers : 0});
      if (s.notifier != nullptr) {
        if (!std::exchange(s.notified, true)) notices.add(s);
      } else if (auto r = s.ready_locked()) {
        ready.push_back(std::move(r));
      }
      ++i;
    }
  }
  notices.flush();
  for (auto& r : ready) r();
}

std::size_t Hub::subscriber_count() const {
  std::lock_guard lk(st_->mu);
  return st_->subs.size() + st_->streams.size();
}

// ---- Hand-over from publisher to bridge ------------------------------------------------------

namespace {

// The bytes that the encoder copies as they are, inside a string and out: printable ASCII but
// for what it escapes.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7f; ++c) t[c] = c != '<' && c != '>' && c != '&';
  return t;
}();

// A string the encoder writes as it is and the decoder reads back as it was.
bool plain_text(std::string_view s) {
  for (const unsigned char c : s) {
    if (!kPlain[c] || c == '"' || c == '\\') return false;
  }
  return true;
}

// JSON text that the encoder copies as it is (compact: no space outside strings; nothing it
// escapes), so the decoder's raw text of it is the same text.
bool plain_raw(std::string_view s) {
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kPlain[c]) return false;
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, copied with it
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == ' ') {
      return false;
    } else if (c == '"') {
      in_string = true;
    }
  }
  return !in_string;
}

// Whether decoding the encoding of `ev` gives `ev` back, member for member, judged
// conservatively (any doubt says no). Owner and sequence must be set: they tell the bridge
// which event its payload encodes.
bool round_trips(const Event& ev) {
  return !ev.owner.empty() && ev.cluster_seq != 0 && plain_text(ev.node_id) && plain_text(ev.session_id) &&
         plain_text(ev.type) && plain_text(ev.owner) && plain_raw(ev.data.text);
}

}  // namespace

// The event a Publisher is handing to the bus on this thread. The in-process bus runs the
// bridge's handler inside that publish call with the event's encoding; the bridge then takes
// the event as it stands, and that encoding as its frame, instead of decoding the bytes back
// into the same event and encoding it once more. Any other bus delivers on its own threads.
struct Publisher::Handing {
  explicit Handing(const Event& ev) : ev(&ev), outer(current) { current = this; }
  ~Handing() { current = outer; }
  Handing(const Handing&) = delete;
  Handing& operator=(const Handing&) = delete;

  // The event `payload` encodes, when it is the one handed over on this thread: the encoding
  // begins with its node and ends with its owner and sequence (the encoder's member order),
  // which no other event of this publisher shares. Whether it round-trips is asked only here,
  // so a bus that delivers elsewhere costs the publisher nothing.
  static const Event* of(std::string_view payload) {
    const Handing* h = current;
    if (h == nullptr) return nullptr;
    const Event& ev = *h->ev;
    static constexpr std::string_view kHead = R"({"node_id":")";
    if (!payload.starts_with(kHead) || !payload.substr(kHead.size()).starts_with(ev.node_id) ||
        payload.substr(kHead.size() + ev.node_id.size(), 1) != "\"") {
      return nullptr;
    }
    std::string_view rest = payload;
    auto cut = [&rest](std::string_view tail) {
      if (!rest.ends_with(tail)) return false;
      rest.remove_suffix(tail.size());
      return true;
    };
    char digits[24];
    const auto seq = std::to_chars(digits, digits + sizeof digits, ev.cluster_seq);
    if (!cut(ev.live ? R"(,"live":true})" : "}") || !cut(std::string_view(digits, seq.ptr)) ||
        !cut(R"(","cluster_seq":)") || !cut(ev.owner) || !cut(R"(,"owner":")")) {
      return nullptr;
    }
    return round_trips(ev) ? &ev : nullptr;
  }

  const Event* ev;
  const Handing* outer;
  static thread_local const Handing* current;
};

thread_local const Publisher::Handing* Publisher::Handing::current = nullptr;

namespace {
const Event* handed_over(std::string_view payload) { return Publisher::Handing::of(payload); }
}  // namespace

// ---- Publisher ------------------------------------------------------------------------------

std::string new_owner_id(platform::Clock& clock) {
  if (auto b = platform::crypto::random_bytes(8)) return platform::hex::encode(*b);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
  return fmt::format("{:016x}", static_cast<std::uint64_t>(ns));
}

Publisher::Publisher(infra::mq::Publisher& bus, infra::mq::CorePublisher& core, platform::Clock& clock)
    : Publisher(bus, core, new_owner_id(clock)) {}

Publisher::Publisher(infra::mq::Publisher& bus, infra::mq::CorePublisher& core, std::string owner)
    : bus_(bus), core_(core), owner_(std::move(owner)) {}

Status Publisher::publish_event(const Context& ctx, Event ev) {
  if (is_terminal_event(ev.type)) return publish_terminal(ctx, ev);
  if (is_live_event(ev.type)) return publish_live(ctx, std::move(ev));
  const std::string* subject = nullptr;
  {
    std::lock_guard lk(mu_);
    auto& n = nodes_[ev.node_id];
    ev.cluster_seq = ++n.seq;
    subject = subject_locked(ev.node_id, n);
  }
  ev.owner = owner_;
  return publish_durable(ctx, ev, subject);
}

Status Publisher::publish_snapshot(const Context& ctx, const Event& ev) {
  const std::string* subject = nullptr;
  {
    std::lock_guard lk(mu_);
    subject = subject_locked(ev.node_id, nodes_[ev.node_id]);
  }
  return publish_durable(ctx, ev, subject);
}

const std::string* Publisher::subject_locked(std::string_view node_id, NodeState& n) {
  if (n.subject.empty()) {
    auto subject = messaging::control_plane_event_subject(node_id);
    if (!subject) return nullptr;
    n.subject = std::move(*subject);
  }
  return &n.subject;
}

Status Publisher::publish_durable(const Context& ctx, const Event& ev, const std::string* subject) {
  if (subject == nullptr) {
    // Not kept: the same id fails the same way every time.
    auto made = messaging::control_plane_event_subject(ev.node_id);
    if (!made) return fail(platform::wrap(made.error(), fmt::format("publish event {}", ev.type)));
    return publish_durable(ctx, ev, &*made);
  }
  const Handing handing(ev);
  if (auto s = bus_.publish(ctx, *subject, ev); !s)
    return fail(platform::wrap(s.error(), fmt::format("publish event {} to {}", ev.type, *subject)));
  return {};
}

Status Publisher::publish_live(const Context& ctx, Event ev) {
  auto subject = messaging::control_plane_live_subject(ev.node_id);
  if (!subject) return fail(platform::wrap(subject.error(), fmt::format("publish {}", ev.type)));
  ev.live = true;
  auto body = json::encode(ev);
  if (!body) return fail(platform::wrap(body.error(), fmt::format("publish {}: marshal event", ev.type)));
  if (auto s = core_.publish_core(ctx, *subject, *body); !s)
    return fail(platform::wrap(s.error(), fmt::format("publish {} to {}", ev.type, *subject)));
  return {};
}

namespace {
struct PtyRef {
  std::string pty_id;
  static constexpr auto json_record() { return json::record("PtyRef", json::field("pty_id", &PtyRef::pty_id)); }
};
}  // namespace

namespace {
// Terminal output at least this long is carried apart from the rest of its event.
constexpr std::size_t kSplitOutputBytes = 256;

// The event's body and terminal, with its output (`"data":"<base64>"` in the data) carried over
// as it stands, or false when the event is not that plain and the general way decides. Base64
// holds no byte that could end its string or that the encoder would rewrite, so the data
// decodes and encodes alike with that literal emptied: only its other bytes, a few dozen, go
// through the JSON passes (three of them over the output otherwise).
bool encode_output_apart(const Event& ev, std::string& pty_id, std::string& body) {
  static constexpr std::string_view kOutputKey = R"("data":")";
  const std::string_view data = ev.data.text;
  if (data.size() < kSplitOutputBytes) return false;  // no search through short events
  // Skips ahead by the key's length where string_view::find stops at every quote.
  static const std::boyer_moore_horspool_searcher kFindKey(kOutputKey.begin(), kOutputKey.end());
  const auto found = std::search(data.begin(), data.end(), kFindKey);
  if (found == data.end()) return false;
  const auto key = static_cast<std::size_t>(found - data.begin());
  const std::size_t open = key + kOutputKey.size() - 1;  // the literal's opening quote
  const auto close = data.find('"', open + 1);
  if (close == std::string_view::npos || close - open - 1 < kSplitOutputBytes) return false;
  const std::string_view literal = data.substr(open + 1, close - open - 1);
  // The decoder skips line breaks, which a JSON string cannot hold as they are.
  if (std::memchr(literal.data(), '\n', literal.size()) || std::memchr(literal.data(), '\r', literal.size())) {
    return false;
  }
  auto scratch = std::make_unique_for_overwrite<char[]>(platform::base64::Encoding::decode_room(literal.size()));
  if (!platform::base64::Std.decode_to(literal, scratch.get())) return false;

  Event rest;
  rest.node_id = ev.node_id;
  rest.session_id = ev.session_id;
  rest.seq = ev.seq;
  rest.type = ev.type;
  rest.time = ev.time;
  rest.owner = ev.owner;
  rest.cluster_seq = ev.cluster_seq;
  rest.live = ev.live;
  rest.data.text.reserve(data.size() - literal.size());
  rest.data.text.append(data.substr(0, open + 1)).append(data.substr(close));
  // The emptied data must leave the encoder as it came: nothing to compact or escape.
  for (const unsigned char c : rest.data.text) {
    if (c <= ' ' || c >= 0x80 || c == '<' || c == '>' || c == '&') return false;
  }
  auto ref = json::decode<PtyRef>(rest.data.text);
  if (!ref) return false;
  auto text = json::encode(rest);
  if (!text) return false;
  // The first "data" member of the body is the event's own: no value before it can hold one.
  static constexpr std::string_view kDataMember = R"("data":)";
  const auto at = text->find(kDataMember);
  if (at == std::string::npos || text->compare(at + kDataMember.size(), rest.data.text.size(), rest.data.text) != 0)
    return false;
  const std::size_t cut = at + kDataMember.size() + open + 1;
  body.reserve(text->size() + literal.size());
  body.assign(*text, 0, cut).append(literal).append(*text, cut);
  pty_id = std::move(ref->pty_id);
  return true;
}
}  // namespace

Status Publisher::publish_terminal(const Context& ctx, const Event& ev) {
  std::string pty_id;
  std::string body;
  if (!encode_output_apart(ev, pty_id, body)) {
    auto ref = json::decode<PtyRef>(ev.data.text);
    if (!ref) return fail(platform::wrap(ref.error(), fmt::format("publish {}: parse pty_id", ev.type)));
    pty_id = std::move(ref->pty_id);
    body.clear();
  }
  if (pty_id.empty()) return fail(fmt::format("publish {}: pty_id is required", ev.type));
  auto subject = messaging::control_plane_pty_subject(ev.node_id, pty_id);
  if (!subject) return fail(platform::wrap(subject.error(), fmt::format("publish {}", ev.type)));
  if (body.empty()) {
    auto text = json::encode(ev);
    if (!text) return fail(platform::wrap(text.error(), fmt::format("publish {}: marshal event", ev.type)));
    body = std::move(*text);
  }
  if (auto s = core_.publish_core(ctx, *subject, body); !s)
    return fail(platform::wrap(s.error(), fmt::format("publish {} to {}", ev.type, *subject)));
  return {};
}

// ---- Bridges --------------------------------------------------------------------------------

namespace {
platform::Duration positive_or_second(platform::Duration d) {
  return d > platform::Duration::zero() ? d : platform::Duration(std::chrono::seconds(1));
}
}  // namespace

Bridge::Bridge(infra::mq::BytesSubscriber& sub, Hub& hub, platform::Clock& clock, platform::Duration retry_delay)
    : sub_(sub), hub_(hub), clock_(clock), retry_delay_(retry_delay) {}

void Bridge::run(const Context& ctx) {
  const std::string_view pattern = messaging::kAllControlPlaneEventSubjects;
  auto handler = [this](const Context& hctx, std::string_view payload) -> Status {
    if (const Event* handed = handed_over(payload)) {
      hub_.publish_encoded(*handed, payload);
      return {};
    }
    auto ev = json::decode<Event>(payload);
    if (!ev) {
      logs::warn_contextf(hctx, "event bridge: skip malformed event: {}", ev.error().message());
      return {};
    }
    hub_.publish(std::move(*ev));
    return {};
  };
  // The first attempt takes what is new. Later ones start where the first meant to, so what the
  // stream stored while a failed attempt waited is delivered, not skipped; only they go by this
  // instance's clock, and a retry comes seconds later, beyond any ordinary skew with the server's.
  // An attempt that was set up runs until ctx ends; the bus carries it across reconnections.
  const platform::TimePoint since = clock_.now();
  bool first = true;
  while (!ctx.done()) {
    auto s = first ? sub_.subscribe_bytes(ctx, pattern, 0, handler) : sub_.subscribe_bytes_since(ctx, pattern, since, handler);
    first = false;
    if (ctx.done()) return;
    if (!s)
      logs::warn_contextf(ctx, "event bridge: subscribe {}: {}; retrying", pattern, s.error().message());
    else
      logs::warn_contextf(ctx, "event bridge: subscribe {} returned without error; retrying", pattern);
    if (!platform::sleep_for(ctx, clock_, positive_or_second(retry_delay_))) return;
  }
}

LiveSubscriber::LiveSubscriber(Hub* hub, platform::Clock& clock, platform::Duration retry_delay)
    : hub_(hub), clock_(clock), retry_delay_(retry_delay) {}

Status LiveSubscriber::run(const Context& ctx, infra::mq::CoreSubscriber* sub) {
  if (sub == nullptr) return fail("event: live subscriber is required");
  if (hub_ == nullptr) return fail("event: live subscriber hub is required");
  const std::string_view pattern = messaging::kAllControlPlaneLiveSubjects;
  auto handler = [this](const Context& hctx, std::string_view payload) -> std::optional<std::string> {
    auto ev = json::decode<Event>(payload);
    if (!ev) {
      logs::warn_contextf(hctx, "event live: skip malformed event: {}", ev.error().message());
      return std::nullopt;
    }
    ev->live = true;
    hub_->publish(std::move(*ev));
    return std::nullopt;
  };
  while (!ctx.done()) {
    auto s = sub->subscribe_core(ctx, pattern, "", handler);
    if (ctx.done()) return {};
    if (!s)
      logs::warn_contextf(ctx, "event live: subscribe {}: {}; retrying", pattern, s.error().message());
    else
      logs::warn_contextf(ctx, "event live: subscribe {} returned without error; retrying", pattern);
    if (!platform::sleep_for(ctx, clock_, positive_or_second(retry_delay_))) return {};
  }
  return {};
}

}  // namespace malvoss::controlplane::event
