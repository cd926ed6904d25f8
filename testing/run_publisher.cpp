/*
 * Builds scripted runs and publishes them as JSON event envelopes to a JetStream stream. The
 * fixture functions produce a ScriptedRun holding bare event bodies; run_envelopes() numbers and
 * stamps them, copies the route into each one and collects an archive for the terminal event to
 * carry. RunPublisher::connect() opens the connection and ensures that the stream exists before it
 * hands out a publisher. publish() then sends the envelopes one at a time in order, each to a
 * subject derived from its route and event type.
 */
#include "testing/run_publisher.hpp"

#include <nats/nats.h>

#include <fmt/format.h>

#include <map>

#include "messaging/streams.hpp"
#include "messaging/subjects.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::testing {

namespace msg = messaging;
namespace json = platform::json;
using platform::fail;
using platform::Result;

namespace {

// These types end a run: run_envelopes() keeps them out of the archive, and publish_envelope()
// gives them a message id.
bool is_terminal(std::string_view t) {
  return t == msg::kRunCompleted || t == msg::kRunFailed || t == msg::kRunCancelled;
}
// Events of these types that share a type and message id are folded into one archive record.
bool is_delta(std::string_view t) { return t == msg::kMessageDelta || t == msg::kReasoningDelta; }

// The message form a delta record keeps.
struct CompactMessage {
  std::string message_id;
  std::string role;
  std::string content;
  std::optional<msg::UsagePayload> usage;
  static constexpr auto json_record() {
    using T = CompactMessage;
    constexpr unsigned o = json::omitempty;
    return json::record("CompactMessage", json::field("message_id", &T::message_id, o),
                        json::field("role", &T::role, o), json::field("content", &T::content, o),
                        json::field("usage", &T::usage, o));
  }
};

// A value that cannot be encoded becomes JSON null, so building an archive has no error path.
template <class T>
json::RawJson raw(const T& v) {
  auto text = json::encode(v);
  return json::RawJson{text ? std::move(*text) : std::string("null")};
}
// A missing part is written as an explicit null.
template <class T>
json::RawJson part(const std::optional<T>& v) {
  return v ? raw(*v) : json::RawJson{"null"};
}

// Picks what the archive keeps of an event that is neither terminal nor a delta. Known types are
// reduced to the one part that matters to them, for example a started tool call to its tool_call
// object, and a started run keeps no payload. Any other type keeps the whole payload.
json::RawJson archive_payload(const msg::RunEventBody& b) {
  const auto& p = b.payload;
  const std::string_view t = b.event;
  if (t == msg::kRunStarted) return {};
  if (t == msg::kMessageCompleted) return raw(CompactMessage{p.message_id, p.role, p.content, p.usage});
  // An empty list is stored as null, not as [].
  if (t == msg::kTodoUpdated || t == msg::kTodoSnapshot) return p.todos.empty() ? json::RawJson{"null"} : raw(p.todos);
  if (t == msg::kToolCallStarted) return part(p.tool_call);
  if (t == msg::kToolCallFinished) return part(p.tool_result);
  if (t == msg::kPlanPublished) return part(p.plan_published);
  if (t == msg::kArtifactDeclared) return part(p.artifact);
  if (t == msg::kWorkTitleUpdated) return part(p.work_title);
  return raw(p);
}

msg::RunEventBody body(std::string_view event) {
  msg::RunEventBody b;
  b.event = std::string(event);
  return b;
}

msg::RunEventBody delta(std::string message_id, std::string content) {
  auto b = body(msg::kMessageDelta);
  b.payload.message_id = std::move(message_id);
  b.payload.role = "assistant";
  b.payload.content = std::move(content);
  return b;
}

// The total is not the sum of the parts: code that recomputes it gets 15 instead of 999.
msg::UsagePayload fixture_usage() {
  return msg::UsagePayload{.total_tokens = 999, .input_tokens = 10, .output_tokens = 5};
}

}  // namespace

// Yields six events. Both deltas belong to m1 and join to "Hello, world", the text the completed
// message repeats, so the archive on the last event has four records: start, joined delta, tool
// call and completed message.
ScriptedRun completed_run(RunRoute route) {
  ScriptedRun run{.route = std::move(route)};
  run.events.push_back(body(msg::kRunStarted));
  run.events.push_back(delta("m1", "Hello, "));
  run.events.push_back(delta("m1", "world"));
  auto tool = body(msg::kToolCallStarted);
  tool.payload.tool_call = msg::ToolCallPayload{"call-1", "use_skill", json::RawJson{R"({"skill":"pdf"})"}};
  run.events.push_back(std::move(tool));
  auto done_msg = body(msg::kMessageCompleted);
  done_msg.payload.message_id = "m1";
  done_msg.payload.role = "assistant";
  done_msg.payload.content = "Hello, world";
  done_msg.payload.usage = fixture_usage();
  run.events.push_back(std::move(done_msg));
  auto end = body(msg::kRunCompleted);
  // Its event list stays empty here, which is what makes run_envelopes() fill in the archive.
  end.run_completed = msg::RunCompletedPayload{};
  end.run_completed->status = "completed";
  end.run_completed->result.message = "done";
  end.run_completed->usage = fixture_usage();
  end.run_completed->metadata = msg::RunMetadataPayload{.runtime = "opencode", .phase = "final"};
  run.events.push_back(std::move(end));
  return run;
}

// The last event has no run_completed part, so no archive is attached to it; cancelled_run() ends
// the same way.
ScriptedRun failed_run(RunRoute route) {
  ScriptedRun run{.route = std::move(route)};
  run.events.push_back(body(msg::kRunStarted));
  run.events.push_back(delta("m1", "partial"));
  auto end = body(msg::kRunFailed);
  end.payload.content = "boom";
  end.error = msg::RunEventError{"E_RUNTIME", "runtime crashed"};
  run.events.push_back(std::move(end));
  return run;
}

ScriptedRun cancelled_run(RunRoute route) {
  ScriptedRun run{.route = std::move(route)};
  run.events.push_back(body(msg::kRunStarted));
  run.events.push_back(delta("m1", "partial"));
  auto end = body(msg::kRunCancelled);
  end.error = msg::RunEventError{"", "stopped by user"};
  run.events.push_back(std::move(end));
  return run;
}

ScriptedRun artifact_run(RunRoute route, msg::ArtifactPayload artifact) {
  ScriptedRun run{.route = std::move(route)};
  run.events.push_back(body(msg::kRunStarted));
  auto declared = body(msg::kArtifactDeclared);
  // This is a copy because the artifact is needed again below, where the filename is read before
  // the final move.
  declared.payload.artifact = artifact;
  run.events.push_back(std::move(declared));
  auto end = body(msg::kRunCompleted);
  end.run_completed = msg::RunCompletedPayload{};
  end.run_completed->status = "completed";
  end.run_completed->result.message = "wrote " + artifact.filename;
  end.run_completed->artifacts.push_back(std::move(artifact));
  end.run_completed->usage = fixture_usage();
  run.events.push_back(std::move(end));
  return run;
}

// Works from the script alone, without a clock or a connection, so the same run gives the same
// envelopes each time. The script itself is not changed.
std::vector<msg::RunEventEnvelope> run_envelopes(const ScriptedRun& run) {
  const RunRoute& r = run.route;
  std::vector<msg::RunEventEnvelope> out;
  // `archive` and `deltas` grow together, so one index addresses the same record in both, and
  // by_key stores that index.
  std::vector<msg::RunEventRecord> archive;
  std::vector<CompactMessage> deltas;  // beside archive; empty message id: not a delta
  std::map<std::string, std::size_t> by_key;
  std::int64_t seq = 0;
  for (const auto& draft : run.events) {
    msg::RunEventEnvelope env;
    env.body = draft;
    // Numbers start at 1 and replace whatever the script put there.
    env.body.seq = ++seq;
    // An event that brings its own reply ids keeps them; the route's are only the default.
    if (env.body.reply_to_message_ids.empty()) env.body.reply_to_message_ids = r.reply_to_message_ids;
    // Events are one millisecond apart: number 1 happens at started_at, number 3 two milliseconds
    // later.
    const auto at = run.started_at + std::chrono::milliseconds(seq - 1);
    const std::string_view type = env.body.event;
    if (is_terminal(type)) {
      // A script that supplies its own event list keeps it unchanged.
      if (env.body.run_completed && env.body.run_completed->events.empty()) {
        auto& events = env.body.run_completed->events;
        events = archive;
        for (std::size_t i = 0; i < events.size(); ++i) {
          // Delta payloads are encoded only now, because their text can grow until the terminal
          // event arrives.
          if (!deltas[i].message_id.empty()) events[i].payload = raw(deltas[i]);
        }
      }
    } else {
      const auto& p = env.body.payload;
      // The key includes the type so that a message delta and a reasoning delta with the same id
      // stay apart; the NUL keeps the two parts from running together.
      const std::string key = std::string(type) + '\0' + p.message_id;
      if (is_delta(type) && !p.message_id.empty() && by_key.contains(key)) {
        const std::size_t i = by_key[key];
        // Only the text and last_seq change; role, usage and timestamp stay those of the first
        // delta. In completed_run() the event numbered 3 joins the record of number 2, which then
        // spans 2 to 3 and reads "Hello, world".
        deltas[i].content += p.content;
        archive[i].last_seq = seq;
      } else {
        msg::RunEventRecord rec{.seq = seq, .last_seq = seq, .type = env.body.event,
                                .timestamp = platform::unix_millis(at), .payload = {},
                                .assistant_id = r.assistant_public_id};
        CompactMessage cm;
        if (is_delta(type)) {
          cm = CompactMessage{p.message_id, p.role, p.content, p.usage};
          // The size before the push is the index the new record will get. A delta without a
          // message id cannot be joined later and is skipped by the terminal step, so its payload
          // is encoded right away.
          if (!p.message_id.empty()) by_key[key] = archive.size();
          else rec.payload = raw(cm);
        } else {
          rec.payload = archive_payload(env.body);
        }
        archive.push_back(std::move(rec));
        deltas.push_back(std::move(cm));
      }
    }
    // The id combines run and number, so it is the same when the same script is sent again.
    // Terminal events rely on this for deduplication.
    env.id = fmt::format("{}:{}", r.run_id, seq);
    env.type = std::string(msg::kMessageTypeRunEvent);
    env.created_at = at;
    env.trace.trace_id = r.trace_id;
    env.trace.request_id = r.request_id;
    env.trace.task_id = r.task_id;
    env.trace.run_id = r.run_id;
    env.route.org_id = r.org_id;
    env.route.session_id = r.session_id;
    env.route.worker_id = r.worker_id;
    env.route.worker_public_id = r.worker_public_id;
    env.route.assistant_id = r.assistant_id;
    env.route.assistant_public_id = r.assistant_public_id;
    env.route.client_ip = r.client_ip;
    // The names differ between route and body: the body's assistant_id takes the public id, and
    // assistant_pk_id takes the route's assistant_id.
    env.body.assistant_pk_id = r.assistant_id;
    env.body.assistant_id = r.assistant_public_id;
    out.push_back(std::move(env));
  }
  return out;
}

struct RunPublisher::Conn {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  ~Conn() {
    // The context was created from the connection, so it is destroyed first.
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
  }
};

namespace {

// Joins the status text with the library's last error for this thread, and adds the JetStream code
// when it is not 0.
std::string nats_error(natsStatus s, jsErrCode jerr = jsErrCode(0)) {
  std::string text = natsStatus_GetText(s);
  if (const char* last = nats_GetLastError(nullptr); last && *last) text += std::string(": ") + last;
  if (jerr != 0) text += fmt::format(" (jetstream error {})", static_cast<int>(jerr));
  return text;
}

platform::Status ensure_run_stream(jsCtx* js) {
  const auto configs = msg::stream_configs();
  const auto it = configs.find(msg::kSessionRunStream);
  if (it == configs.end()) return fail("no session run stream configuration");
  const auto& c = it->second;
  jsStreamInfo* si = nullptr;
  jsErrCode jerr{};
  // An existing stream is accepted as it is; its settings are not compared with the configuration.
  // Any failure of the lookup leads on to the attempt to create it.
  if (js_GetStreamInfo(&si, js, c.name.c_str(), nullptr, &jerr) == NATS_OK) {
    jsStreamInfo_Destroy(si);
    return {};
  }
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = c.name.c_str();
  // The config only borrows these strings and this array, so they have to stay alive until
  // js_AddStream() returns.
  const char* subjects[] = {c.subject.c_str()};
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = c.storage == msg::StorageType::memory ? js_MemoryStorage : js_FileStorage;
  cfg.Retention = js_LimitsPolicy;
  cfg.Discard = js_DiscardOld;
  // JetStream counts the age in nanoseconds, so one hour becomes 3600000000000.
  cfg.MaxAge = std::chrono::duration_cast<std::chrono::nanoseconds>(c.max_age).count();
  cfg.MaxMsgsPerSubject = c.max_msgs_per_subject;
  jerr = {};
  const natsStatus s = js_AddStream(&si, js, &cfg, nullptr, &jerr);
  // Another test process may create the stream between the lookup and this call; that error counts
  // as success.
  if (s != NATS_OK && jerr != JSStreamNameExistErr) return fail("create session run stream: " + nats_error(s, jerr));
  jsStreamInfo_Destroy(si);
  return {};
}

}  // namespace

// The special members are defined here because deleting a Conn through unique_ptr needs its
// complete type.
RunPublisher::RunPublisher(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
RunPublisher::RunPublisher(RunPublisher&&) noexcept = default;
RunPublisher& RunPublisher::operator=(RunPublisher&&) noexcept = default;
RunPublisher::~RunPublisher() = default;

Result<RunPublisher> RunPublisher::connect(const std::string& url) {
  auto conn = std::make_unique<Conn>();
  // On this and the later early returns, the destructor of Conn releases what was opened so far.
  if (auto s = natsConnection_ConnectTo(&conn->nc, url.c_str()); s != NATS_OK) {
    return fail("connect to " + url + ": " + nats_error(s));
  }
  if (auto s = natsConnection_JetStream(&conn->js, conn->nc, nullptr); s != NATS_OK) {
    return fail("jetstream context: " + nats_error(s));
  }
  if (auto st = ensure_run_stream(conn->js); !st) return fail(st.error());
  return RunPublisher(std::move(conn));
}

namespace {

// Publishes and waits for the acknowledgement, then returns the sequence number the stream
// assigned, which is unrelated to the number inside an event body.
Result<std::uint64_t> js_publish(jsCtx* js, const std::string& subject, std::string_view data, const std::string& msg_id) {
  natsMsg* m = nullptr;
  if (auto s = natsMsg_Create(&m, subject.c_str(), nullptr, data.data(), static_cast<int>(data.size())); s != NATS_OK) {
    return fail("create message: " + nats_error(s));
  }
  // The server drops a second message with the same Nats-Msg-Id within its duplicate window;
  // without the header every send is stored.
  if (!msg_id.empty()) natsMsgHeader_Set(m, "Nats-Msg-Id", msg_id.c_str());
  jsPubAck* ack = nullptr;
  jsErrCode jerr{};
  const natsStatus s = js_PublishMsg(&ack, js, m, nullptr, &jerr);
  // Publishing does not take ownership of the message, so it is destroyed before the status is
  // checked, on success and failure alike.
  natsMsg_Destroy(m);
  if (s != NATS_OK) return fail("publish to " + subject + ": " + nats_error(s, jerr));
  const std::uint64_t seq = ack->Sequence;
  jsPubAck_Destroy(ack);
  return seq;
}

}  // namespace

// A subject that cannot be built or an envelope that cannot be encoded fails here, before anything
// is sent.
Result<PublishedEvent> RunPublisher::publish_envelope(const msg::RunEventEnvelope& envelope) {
  auto subject = msg::run_event_subject(envelope.route.org_id, envelope.route.session_id,
                                        msg::classify_run_event(envelope.body.event));
  if (!subject) return fail(subject.error());
  auto data = json::encode(envelope);
  if (!data) return fail(data.error());
  // Terminal events go out under their id: the stream keeps a resend once.
  const std::string msg_id = is_terminal(envelope.body.event) ? envelope.id : std::string();
  auto seq = js_publish(conn_->js, *subject, *data, msg_id);
  if (!seq) return fail(seq.error());
  return PublishedEvent{*subject, envelope.id, envelope.body.event, *seq};
}

Result<std::vector<PublishedEvent>> RunPublisher::publish(const ScriptedRun& run) {
  std::vector<PublishedEvent> out;
  for (const auto& env : run_envelopes(run)) {
    auto p = publish_envelope(env);
    // Stops at the first failure and returns only the error; events already sent stay in the
    // stream.
    if (!p) return fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

// Sends the bytes as given, without an envelope or a message id, so repeated sends are not
// deduplicated.
Result<std::uint64_t> RunPublisher::publish_raw(const std::string& subject, std::string_view data) {
  return js_publish(conn_->js, subject, data, "");
}

}  // namespace malvoss::testing
