/*
 * Turns node events from a durable stream into phone notifications. run() keeps the subscription
 * going; its callback decodes and filters each payload and puts it in a bounded queue without
 * waiting, and sender threads take events out and pass them to handle(). That builds the
 * notification, claims its key so repeats are dropped, looks up the node's devices and sends the
 * messages. The sender threads share the map of seen keys, which a mutex guards.
 */
#include "controlplane/push/push.hpp"

#include <fmt/format.h>

#include <thread>

#include "core/logs/logs.hpp"
#include "messaging/streams.hpp"
#include "messaging/subjects.hpp"
#include "platform/async/select.hpp"
#include "platform/text/text.hpp"

namespace malvoss::controlplane::push {

using platform::fail;
using platform::wrap;

namespace {

constexpr std::string_view kDurable = "controlplane-push-consumer";
constexpr std::string_view kSep = " \u00b7 ";

struct PermissionData {
  std::string id;
  std::string action;
  std::string message;
  static constexpr auto json_record() {
    using T = PermissionData;
    return json::record("PermissionData", json::field("id", &T::id), json::field("action", &T::action),
                        json::field("message", &T::message));
  }
};

struct TicketDetails {
  std::string error;
  static constexpr auto json_record() {
    using T = TicketDetails;
    return json::record("TicketDetails", json::field("error", &T::error));
  }
};

struct Ticket {
  std::string status;
  std::string message;
  TicketDetails details;
  static constexpr auto json_record() {
    using T = Ticket;
    return json::record("Ticket", json::field("status", &T::status), json::field("message", &T::message),
                        json::field("details", &T::details));
  }
};

struct ExpoResponse {
  std::vector<Ticket> data;
  static constexpr auto json_record() {
    using T = ExpoResponse;
    return json::record("expoResponse", json::field("data", &T::data));
  }
};

class StoreDevices final : public DeviceSource {
 public:
  explicit StoreDevices(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  Result<std::vector<store::Device>> list_devices_for_node(const Context& ctx, std::string_view node_id) override {
    return store_->list_devices_for_node(ctx, node_id);
  }

 private:
  std::shared_ptr<store::Store> store_;
};

// The limit holds for one request, so a send with several batches can take a multiple of it.
platform::http::Client default_client() {
  platform::http::ClientOptions o;
  o.timeout = std::chrono::seconds(10);
  return platform::http::Client(o);
}

}  // namespace

std::shared_ptr<DeviceSource> store_device_source(std::shared_ptr<store::Store> store) {
  return std::make_shared<StoreDevices>(std::move(store));
}

// ---- Expo ----

ExpoSender::ExpoSender(std::string endpoint, std::optional<platform::http::Client> client)
    : endpoint_(std::move(endpoint)), client_(client ? std::move(*client) : default_client()) {}

std::shared_ptr<ExpoSender> new_expo_sender(std::optional<platform::http::Client> client) {
  return new_expo_sender_with_endpoint(std::string(kDefaultExpoEndpoint), std::move(client));
}

std::shared_ptr<ExpoSender> new_expo_sender_with_endpoint(std::string endpoint,
                                                          std::optional<platform::http::Client> client) {
  return std::make_shared<ExpoSender>(std::move(endpoint), std::move(client));
}

Status ExpoSender::send(const Context& ctx, const std::vector<Message>& messages) {
  // With 250 messages the batches start at 0, 100 and 200 and hold 100, 100 and 50. An empty list
  // makes no request and succeeds.
  for (std::size_t i = 0; i < messages.size(); i += kExpoBatch) {
    if (auto st = send_batch(ctx, messages.data() + i, std::min(kExpoBatch, messages.size() - i)); !st) return st;
  }
  return {};
}

Status ExpoSender::send_batch(const Context& ctx, const Message* first, std::size_t count) {
  auto body = json::encode(std::vector<Message>(first, first + count));
  if (!body) return fail(wrap(body.error(), "encode push messages"));
  platform::http::Request req;
  req.method = "POST";
  req.url = endpoint_;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.body = std::move(*body);
  auto resp = client_.send(ctx, req);
  if (!resp) return fail(wrap(resp.error(), "send push request"));
  if (resp->status < 200 || resp->status > 299) return fail(fmt::format("expo push: unexpected status {}", resp->status));
  // A 2xx status covers only the request: a refused message shows up as a ticket with status error
  // inside the body, so the body has to be read too.
  auto decoded = json::decode<ExpoResponse>(resp->body);
  if (!decoded) return fail(wrap(decoded.error(), "decode push response"));
  for (const auto& t : decoded->data) {
    if (t.status != "error") continue;
    return fail(fmt::format("expo push ticket rejected: {}", t.details.error.empty() ? t.message : t.details.error));
  }
  return {};
}

// ---- notifier ----

NotifierOption with_session_title(SessionTitleFn fn) {
  return NotifierOption{[fn = std::move(fn)](Notifier& n) {
    if (fn) n.session_title_ = fn;
  }};
}

// clock_ and queue_ are built from options_, not from the moved parameter. This relies on the
// class declaring options_ before them, because members are initialised in declaration order.
Notifier::Notifier(std::shared_ptr<DeviceSource> devices, std::shared_ptr<Sender> sender, LabelFn label,
                   NotifierOptions options, std::vector<NotifierOption> opts)
    : devices_(std::move(devices)),
      sender_(std::move(sender)),
      label_(std::move(label)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &platform::system_clock()),
      queue_(options_.queue) {
  if (!label_) label_ = [](std::string_view node_id) { return std::string(node_id); };
  // Without at least one thread nothing would empty the queue.
  if (options_.senders <= 0) options_.senders = 1;
  for (auto& o : opts) {
    if (o.apply) o.apply(*this);
  }
}

// Called from the sender threads as well as from run(), so a custom warn function must stand
// concurrent calls.
void Notifier::warn(const std::string& message) const {
  if (options_.warn) {
    options_.warn(message);
  } else {
    core::logs::warnf("{}", message);
  }
}

Status Notifier::run(const Context& ctx, infra::mq::PullSubscriber* subscriber) {
  if (subscriber == nullptr) return fail("push: pull subscriber is required");
  auto [run_ctx, cancel] = platform::with_cancel(ctx);
  std::vector<std::thread> senders;
  for (int i = 0; i < options_.senders; ++i) {
    // Each thread copies the context but reaches the notifier through this, so the object must
    // live until run() has joined the threads.
    senders.emplace_back([this, c = run_ctx] {
      for (;;) {
        auto ev = queue_.recv(c);
        if (!ev) return;
        handle(c, *ev);
      }
    });
  }
  // A subscription ends when the bus loses its server (a NATS restart); the durable consumer
  // keeps its place, so subscribing again after the delay loses nothing.
  const Duration retry = options_.retry_delay > Duration::zero() ? options_.retry_delay : std::chrono::seconds(1);
  while (!ctx.done()) {
    auto st = subscriber->subscribe_pull(ctx, messaging::kControlPlaneEventStream,
                                         messaging::kAllControlPlaneEventSubjects, kDurable,
                                         [this](const Context&, std::string_view payload) { return handle_payload(payload); });
    // An end caused by shutdown is normal and gets no warning or retry.
    if (ctx.done()) break;
    warn(st ? std::string("push: subscribe approval events returned without error; retrying")
            : fmt::format("push: subscribe approval events: {}; retrying", st.error().message()));
    if (!platform::sleep_for(ctx, *clock_, retry)) break;
  }
  // The senders must be told to stop before they are joined, since one may be waiting in recv().
  cancel();
  for (auto& t : senders) t.join();
  return {};
}

Status Notifier::handle_payload(std::string_view payload) {
  auto ev = json::decode<event::Event>(payload);
  if (!ev) {
    // A payload that cannot be decoded would fail again on redelivery, so it is reported and
    // counted as handled.
    warn(fmt::format("push: decode event payload: {}", ev.error().message()));
    return {};
  }
  // Most of the stream notifies nobody: only what can notify takes a place in the queue, so a
  // burst of other events cannot crowd out a permission request.
  if (!may_notify(*ev)) return {};
  // Copied first because the event is moved into the queue and the warning still needs its type.
  const std::string type = ev->type;
  if (!queue_.try_send(std::move(*ev))) warn(fmt::format("push: queue full, dropping {}", type));
  return {};
}

bool Notifier::may_notify(const event::Event& ev) {
  return !ev.session_id.empty() && (ev.type == "permission.asked" || ev.type == "session.execution.succeeded" ||
                                    ev.type == "session.execution.failed");
}

void Notifier::handle(const Context& ctx, const event::Event& ev) {
  // Tested again because handle() is public and can be called without the queue; below, anything
  // but permission.asked is treated as a completion.
  if (!may_notify(ev)) return;
  std::optional<Notification> n;
  if (ev.type == "permission.asked") {
    n = permission_notification(ev);
  } else {
    n = completion_notification(ev);
  }
  if (!n) return;
  // The key is claimed before the slow lookup and send, so a second thread with the same event
  // stops here. A failed lookup or send gives the key back.
  if (!first_seen(n->key)) return;
  auto devices = devices_->list_devices_for_node(ctx, ev.node_id);
  if (!devices) {
    warn(fmt::format("push: list devices: {}", devices.error().message()));
    forget(n->key);  // a later repeat may still get through
    return;
  }
  if (devices->empty()) return;
  std::map<std::string, std::string> data{{"node", ev.node_id}, {"session", ev.session_id}};
  if (!n->permission_id.empty()) data["permission_id"] = n->permission_id;
  if (!n->kind.empty()) data["kind"] = n->kind;
  std::vector<Message> messages;
  messages.reserve(devices->size());
  for (const auto& d : *devices) {
    // Filled by position: most fields are strings, so reordering Message would still compile and
    // put values in the wrong place.
    messages.push_back(Message{d.push_token, n->title, n->body, data, ev.session_id, n->channel_id, n->priority});
  }
  if (auto st = sender_->send(ctx, messages); !st) {
    warn(fmt::format("push: send {} messages: {}", messages.size(), st.error().message()));
    forget(n->key);
  }
}

std::optional<Notifier::Notification> Notifier::permission_notification(const event::Event& ev) const {
  // A request without readable data or an id gives no notification, because the id is the part of
  // the key that tells requests of one session apart.
  if (ev.data.empty()) return std::nullopt;
  auto data = json::decode<PermissionData>(ev.data.text);
  if (!data || data->id.empty()) return std::nullopt;
  Notification n;
  n.key = ev.node_id + "/" + ev.session_id + "/permission/" + data->id;
  n.title = "需要审批" + std::string(kSep) + session_label(ev);
  // Action edit and message a.txt give "edit · a.txt"; with only one of them present the separator
  // is left out.
  if (!data->action.empty() && !data->message.empty()) {
    n.body = data->action + std::string(kSep) + data->message;
  } else {
    n.body = data->action.empty() ? data->message : data->action;
  }
  n.channel_id = "permissions";
  n.priority = "high";
  n.permission_id = data->id;
  return n;
}

Notifier::Notification Notifier::completion_notification(const event::Event& ev) const {
  const bool ok = ev.type == "session.execution.succeeded";
  // The key uses the event time in milliseconds to tell runs apart: redelivery of one event gives
  // the same key, and a run that ends at another millisecond gives a new one.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(ev.time.time_since_epoch()).count();
  Notification n;
  n.key = fmt::format("{}/{}/{}/{}", ev.node_id, ev.session_id, ev.type, ms);
  n.title = std::string(ok ? "执行完成" : "执行失败") + std::string(kSep) + session_label(ev);
  n.body = ok ? "点开查看结果" : "点开查看错误";
  n.channel_id = "completions";
  n.kind = ok ? "done" : "failed";
  return n;
}

std::string Notifier::session_label(const event::Event& ev) const {
  if (session_title_) {
    const std::string title = session_title_(ev.node_id, ev.session_id);
    // The trimmed view points into title, so it is copied before title goes away. A blank title
    // falls through to the node's label.
    const std::string_view trimmed = platform::trim_space(title);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return label_(ev.node_id);
}

// Check and record happen under one lock, so threads with the same key cannot both get true. A
// dropped repeat does not renew the time: with a 120 s window and a first sight at 0, a repeat at
// 100 is dropped and one at 130 passes.
bool Notifier::first_seen(const std::string& key) {
  std::lock_guard lk(mu_);
  const platform::TimePoint now = clock_->now();
  if (auto it = seen_.find(key); it != seen_.end() && now - it->second < options_.repeat_window) return false;
  // Sweeping only from this size on spares smaller maps the full scan. Entries past the window no
  // longer block anything, so removing them changes no result.
  if (seen_.size() >= options_.seen_sweep_at) {
    std::erase_if(seen_, [&](const auto& e) { return now - e.second >= options_.repeat_window; });
  }
  seen_[key] = now;
  return true;
}

// Erasing a key that a sweep has already removed does nothing.
void Notifier::forget(const std::string& key) {
  std::lock_guard lk(mu_);
  seen_.erase(key);
}

}  // namespace malvoss::controlplane::push
