// The server's main road end to end: one spawned `malvoss server` on PostgreSQL, nats-server and
// moto, its model at the strict fake LLM, and `malvoss worker <cli>` processes running the pinned
// coding CLIs. A posted message goes through the outbox, the bus and a real agent run, and comes
// back through the projectors, the live streams, storage and the stored messages.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/http/http_client.hpp"
#include "platform/sql/db.hpp"
#include "testing/fake_llm.hpp"
#include "tests/e2e/spawned_server.hpp"

namespace malvoss::e2e {
namespace {

using malvoss::testing::FakeTurn;
using malvoss::testing::RecordedRequest;
using platform::Context;

// The upper limit for waits on a real CLI run. Waits return as soon as their condition holds, so
// the size costs time just when something fails.
constexpr auto kPatience = std::chrono::seconds(120);
constexpr std::string_view kReportName = "road-report.md";
// Compared byte for byte with the downloaded artifact. The printf script in write_report spells
// the same text out a second time, so the two must be changed together.
constexpr std::string_view kReportBytes = "# Road report\n\nEvery stop reached.\n";
// The word "deliverable" is what check_road_turn looks for in the streamed text and in the stored
// reply.
constexpr std::string_view kFinalText = "The road report is written and declared as the deliverable.";
// Answers the server's title call. check_road_turn expects the task and session titles from here
// in the database.
constexpr std::string_view kTitles =
    R"({"project_title":"Road survey","task_title":"Road report task","session_title":"Road report chat"})";

// One server-sent event.
struct Frame {
  std::string event;
  std::string data;
  // Does not throw: data that is malformed or not an object gives an empty object, and lookups on
  // it simply find nothing.
  boost::json::object json() const {
    boost::system::error_code ec;
    auto v = boost::json::parse(data, ec);
    return !ec && v.is_object() ? v.as_object() : boost::json::object{};
  }
};

// A POSTed event stream read on a thread of its own until the server ends it or `close()`.
class EventStream {
 public:
  EventStream(const SpawnedServer& server, const std::string& path, const std::string& body, const std::string& jwt)
      : state_(std::make_shared<State>()) {
    // The scope gives a context for the reading thread and the function that cancels it, which
    // close() calls to break off a stream the server keeps open.
    auto scope = platform::with_cancel(Context::background());
    cancel_ = scope.second;
    platform::http::Request r;
    r.method = "POST";
    r.url = server.url() + path;
    r.body = body;
    r.headers = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
    r.headers.add("Authorization", "Bearer " + jwt);
    // The thread works on copies and on the shared state, not on `this`, so nothing it uses
    // depends on the members of the stream object.
    auto read = [st = state_, ctx = scope.first, r]() {
      platform::http::Client client;
      platform::http::StreamHandlers h;
      h.on_response = [st](const platform::http::Response& head) {
        std::lock_guard lk(st->mu);
        st->status = head.status;
        return true;
      };
      h.on_data = [st](std::string_view chunk) {
        st->feed(chunk);
        return true;
      };
      (void)client.stream(ctx, r, h);
      {
        std::lock_guard lk(st->mu);
        // Set however the request finished: ended by the server, failed or cancelled. Waiters are
        // woken after it, so none sits out its whole limit on a dead stream.
        st->ended = true;
      }
      st->cv.notify_all();
    };
    thread_ = std::thread(std::move(read));
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream() { close(); }

  // Cancelling comes first, since join() would otherwise wait for the server to end the stream.
  // The joinable() check lets the destructor run after an explicit close.
  void close() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  // A copy taken under the lock. Frames that arrive later are not in it, so a caller should take
  // one copy and do its checks on that.
  std::vector<Frame> frames() const {
    std::lock_guard lk(state_->mu);
    return state_->frames;
  }
  int status() const {
    std::lock_guard lk(state_->mu);
    return state_->status;
  }
  // Waits until `pred` holds over the frames received so far.
  template <class P>
  bool wait(P pred, std::chrono::milliseconds limit = kPatience) const {
    // The wait also ends with the stream, and the condition is then evaluated once more: a stream
    // that finished without the wanted frame returns false at once. `pred` runs with the mutex
    // held, so it must use the vector it is given; calling frames() from it would lock the same
    // mutex twice.
    std::unique_lock lk(state_->mu);
    return state_->cv.wait_for(lk, limit, [&] { return pred(state_->frames) || state_->ended; }) &&
           pred(state_->frames);
  }
  bool wait_for(std::string_view event, std::chrono::milliseconds limit = kPatience) const {
    return wait([event](const std::vector<Frame>& fs) {
      return std::any_of(fs.begin(), fs.end(), [event](const Frame& f) { return f.event == event; });
    }, limit);
  }
  // Any end counts, so callers go on to check the last frame to learn how the run finished.
  bool wait_ended(std::chrono::milliseconds limit = kPatience) const {
    std::unique_lock lk(state_->mu);
    return state_->cv.wait_for(lk, limit, [&] { return state_->ended; });
  }

 private:
  // Shared by the reading thread and the test, with the data guarded by `mu`. `pending` holds a
  // line that has not been finished, `current` a frame whose blank line has not come.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::string pending;
    Frame current;
    std::vector<Frame> frames;
    int status = 0;
    bool ended = false;

    // Network chunks break anywhere, so only complete lines are taken. After "event:run.sta"
    // nothing is parsed; when "rted\n\n" follows, the first line fills current.event and the blank
    // one stores the frame.
    void feed(std::string_view chunk) {
      {
        std::lock_guard lk(mu);
        pending.append(chunk);
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
          std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          // The text after the colon is kept as it stands: "event:run.started" gives
          // "run.started". Lines with neither prefix are dropped.
          if (line.starts_with("event:")) {
            current.event = line.substr(6);
          } else if (line.starts_with("data:")) {
            // An event may carry several data lines; they are joined with a newline between them,
            // as the event-stream format has it.
            if (!current.data.empty()) current.data += '\n';
            current.data += line.substr(5);
          } else if (line.empty() && (!current.event.empty() || !current.data.empty())) {
            // A blank line ends a frame if something was collected. Blank lines with nothing
            // before them, such as those after a keep-alive comment, add no empty frames.
            frames.push_back(std::move(current));
            // The moved-from strings have unspecified contents, so the frame is reset before the
            // next line is added to it.
            current = {};
          }
        }
      }
      cv.notify_all();
    }
  };
  std::shared_ptr<State> state_;
  platform::CancelFunc cancel_;
  std::thread thread_;
};

// The bare order of events, used in failure messages so that they show how far a run came.
std::vector<std::string> events_of(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.event);
  return out;
}
bool has_event(const std::vector<Frame>& frames, std::string_view e) {
  return std::any_of(frames.begin(), frames.end(), [e](const Frame& f) { return f.event == e; });
}
std::size_t count_event(const std::vector<Frame>& frames, std::string_view e) {
  return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [e](const Frame& f) { return f.event == e; }));
}

// The chat request's messages, tools and its last tool result.
struct ChatView {
  boost::json::array messages;
  std::vector<std::string> tools;
  std::map<std::string, std::set<std::string>> params;  // each tool's parameter names
  std::size_t tool_results = 0;
  std::string last_result;
  bool json_answer = false;  // response_format json_object: the server's title call

  // A body that is not a JSON object leaves all fields at their defaults. The scripts then see a
  // request without tools and treat it as a side call.
  explicit ChatView(const RecordedRequest& r) {
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    if (ec || !v.is_object()) return;
    const auto& o = v.as_object();
    if (const auto* m = o.if_contains("messages"); m && m->is_array()) messages = m->as_array();
    if (const auto* t = o.if_contains("tools"); t && t->is_array()) {
      for (const auto& tool : t->as_array()) {
        // Each step down the tool entry is checked, so one without a function object or a string
        // name is skipped instead of throwing inside the fake model's handler.
        const auto* fn = tool.is_object() ? tool.as_object().if_contains("function") : nullptr;
        const auto* name = fn && fn->is_object() ? fn->as_object().if_contains("name") : nullptr;
        if (!name || !name->is_string()) continue;
        tools.emplace_back(name->as_string());
        // The parameter names are kept per tool, because write_report must fill in the spelling
        // this CLI declares.
        const auto* schema = fn->as_object().if_contains("parameters");
        const auto* props = schema && schema->is_object() ? schema->as_object().if_contains("properties") : nullptr;
        if (props && props->is_object())
          for (const auto& p : props->as_object()) params[tools.back()].insert(std::string(p.key()));
      }
    }
    if (const auto* f = o.if_contains("response_format"); f && f->is_object()) {
      const auto* type = f->as_object().if_contains("type");
      json_answer = type && type->is_string() && type->as_string() == "json_object";
    }
    for (const auto& m : messages) {
      if (!m.is_object()) continue;
      const auto* role = m.as_object().if_contains("role");
      // A chat request carries the whole conversation, so the number of "tool" messages says how
      // many calls of the script have been answered. That lets road_turn find its place without
      // keeping state between requests.
      if (!role || !role->is_string() || role->as_string() != "tool") continue;
      ++tool_results;
      last_result = boost::json::serialize(m);
    }
  }
  // Searches the serialised JSON, where quotes and line breaks are escaped. Phrases passed in
  // should be plain words, as they are in the tests here.
  bool mentions(std::string_view s) const { return boost::json::serialize(messages).find(s) != std::string::npos; }
  // The first match in the order the CLI lists its tools, or an empty string.
  std::string tool_named(const std::function<bool(const std::string&)>& pred) const {
    for (const auto& t : tools)
      if (pred(t)) return t;
    return {};
  }
  // The agent's working directory, as its system prompt states it.
  std::string working_dir() const {
    const std::string all = boost::json::serialize(messages);
    std::smatch m;
    // The patterns are tried in turn and the first hit wins. They run over serialised JSON, where
    // a line break is a backslash and an n; excluding the backslash therefore stops the path at
    // the end of its line: from "Working directory: /w/a\nNext" comes "/w/a".
    for (const char* re : {R"(Working directory: (/[^\\"<]+))", R"(<cwd>(/[^\\"<]+)</cwd>)", R"(cwd: (/[^\\"<\s]+))"})
      if (std::regex_search(all, m, std::regex(re))) return m[1].str();
    return {};
  }
};

// The coding CLI's call that writes `path` with the report, by the tools it offers.
std::optional<FakeTurn> write_report(const ChatView& v, const std::string& path) {
  // Both values become complete JSON string literals, quotes included, and are put into the
  // arguments without further quoting.
  const std::string content = boost::json::serialize(boost::json::value(std::string(kReportBytes)));
  const std::string p = boost::json::serialize(boost::json::value(path));
  for (const auto& t : v.tools) {
    if (t != "Write" && t != "write") continue;
    // The path's parameter is named differently by each CLI.
    const auto& names = v.params.count(t) ? v.params.at(t) : std::set<std::string>{};
    // The fallback when the schema names none of the known spellings. The loop does not stop at a
    // hit, so if a tool declared several of them the last one in the list would be used.
    std::string key = "file_path";
    for (const char* k : {"file_path", "filePath", "path"})
      if (names.count(k)) key = k;
    return FakeTurn::tool_call(t, fmt::format(R"({{"{}":{},"content":{}}})", key, p, content));
  }
  // printf reads the escapes: the bytes are the report's.
  const std::string script =
      boost::json::serialize(boost::json::value("printf '# Road report\\n\\nEvery stop reached.\\n' > " + path));
  // Reached when the CLI offers no write tool. The two shell tools take different arguments:
  // "shell" an array that runs bash itself, "exec_command" the script as one string.
  for (const auto& t : v.tools) {
    if (t == "shell") return FakeTurn::tool_call(t, fmt::format(R"({{"command":["bash","-lc",{}]}})", script));
    if (t == "exec_command") return FakeTurn::tool_call(t, fmt::format(R"({{"cmd":{}}})", script));
  }
  // No known tool: road_turn then falls through to the final answer, and the missing artifact
  // makes the test fail.
  return std::nullopt;
}

// The scripted road turn: write the report, declare it, then answer (held half way when `hold`).
FakeTurn road_turn(const RecordedRequest& r, bool hold) {
  const ChatView v(r);
  // Checked first because the title call needs JSON back; the "ok" for side calls would leave the
  // server without titles.
  if (v.json_answer) return FakeTurn::say(std::string(kTitles));
  // Side calls of the CLI (topics, summaries) offer no tools.
  if (v.tools.empty() || !v.mentions("Write the road report")) return FakeTurn::say("ok");
  // Matched by its ending, so whatever prefix a CLI puts before the tool's name does not matter.
  const std::string declare = v.tool_named([](const std::string& n) { return n.ends_with("artifact_declare"); });
  const std::string dir = v.working_dir();
  const std::string path = dir.empty() ? std::string(kReportName) : dir + "/" + std::string(kReportName);
  // The script's position follows from the results so far: 0 asks for the file, 1 declares it, 2
  // or more gives the final text. A CLI with no usable write tool, or without the declare tool,
  // also ends up at the final text, so the run finishes and the artifact checks report what is
  // missing.
  if (v.tool_results == 0) {
    if (auto w = write_report(v, path)) return *w;
  } else if (v.tool_results == 1 && !declare.empty()) {
    // The same path as in the write call, worked out afresh from this request; the declaration has
    // to name the file the first step produced.
    return FakeTurn::tool_call(declare, fmt::format(R"({{"path":{},"title":"Road report"}})",
                                                    boost::json::serialize(boost::json::value(path))));
  }
  // The hold applies to the final answer alone. The tool steps go through at once, so a stalled
  // request means that the run has reached its last stop.
  return hold ? FakeTurn::hold(std::string(kFinalText)) : FakeTurn::say(std::string(kFinalText));
}

// A key that is absent or not a string gives "", which lets callers chain lookups and assert once
// on the result.
std::string str(const boost::json::object& o, std::string_view k) {
  const auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// One fake model and one server serve the suite, and one worker process at a time runs beside
// them. Each test installs its own chat script, which replaces the last one, and starts a session
// of its own, so the sessions and rows that earlier tests left behind do not disturb it.
class ServerRoadIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Created before the server, whose configuration needs the model's address.
    llm_ = new malvoss::testing::FakeLlm(malvoss::testing::FakeLlmOptions{.strict = true});
    server_ = new SpawnedServer("server_road");
    // Returning quietly is enough here: SetUp checks the error and started_ before each test and
    // reports the reason there.
    if (!server_->error().empty()) return;
    started_ = server_->start(SpawnedServer::llm_section(llm_->base_url()));
    if (!started_) return;
    // No scheduler here: the seeded teammate's worker is the one the tests start.
    (void)sql("UPDATE tovrin_worker_deployment SET status = 'ready'");
  }
  static void TearDownTestSuite() {
    // Taken down against the order of dependence: the worker uses the server and the model, and
    // the server uses the model.
    if (worker_) (void)worker_->stop();
    delete worker_;
    worker_ = nullptr;
    if (server_) (void)server_->stop();
    delete server_;
    server_ = nullptr;
    delete llm_;
    llm_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kTestingDir / "node_modules/.bin/claude")) << "run scripts/setup.sh (npm install in testing/)";
    ASSERT_EQ(server_->error(), "");
    ASSERT_TRUE(started_) << server_->last_error();
  }

  // Opens its own connection for each query, so the tables can be read whatever state the server
  // process is in.
  static platform::Result<platform::sql::Rows> sql(const std::string& q, const platform::sql::Args& args = {}) {
    auto db = platform::sql::open_postgres(Context::background(), server_->db_url(), {});
    if (!db) return platform::fail(db.error());
    return db->query(Context::background(), q, args);
  }
  // The first column of the first row as text, or "".
  static std::string sql_text(const std::string& q, const platform::sql::Args& args = {}) {
    // A failed query, no row and a NULL all give "". Inside eventually() that is just a value that
    // does not match yet, and the polling goes on.
    auto rows = sql(q, args);
    if (!rows || rows->empty()) return {};
    auto v = (*rows)[0].get<std::optional<std::string>>(0);
    return v && *v ? **v : std::string();
  }
  // The running worker is of `kind` (another kind's is stopped first: they share worker 1).
  void use_worker(const std::string& kind) {
    // A worker of the right kind that still runs is reused, which spares a start. One that has
    // died is replaced even if the kind is the same.
    if (worker_kind_ == kind && worker_ && worker_->process().running()) return;
    if (worker_) (void)worker_->stop();
    delete worker_;
    worker_ = new SpawnedWorker();
    worker_kind_ = kind;
    // This assertion returns from use_worker alone, so the tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(worker_->start(kind, *server_, server_->nats().url())) << worker_->last_error();
  }

  static std::string jwt() {
    // One login serves the suite, and the token is used again after the server has been killed and
    // restarted. A login that failed leaves it empty, so the next call tries again.
    if (jwt_.empty()) jwt_ = server_->login();
    return jwt_;
  }

  // Posts a first message: the new session's ids ("session_id", "task_id", "project_id").
  boost::json::object post_first(const std::string& content) {
    const auto a = server_->post("/v1/CreateInitialMessage",
                                 boost::json::serialize(boost::json::object{{"content", content}}), jwt());
    // Recorded without ending the test, as the function returns a value. On failure the object is
    // empty, and the callers' check for a session id stops them.
    EXPECT_EQ(a.status, 200) << a.body;
    const auto o = a.json();
    const auto* d = o.if_contains("data");
    return d && d->is_object() ? d->as_object() : boost::json::object{};
  }
  // With `replay` the stream is asked to start from the run's beginning; the field is left out
  // otherwise. The stream is returned by pointer, since it can be neither copied nor moved.
  std::unique_ptr<EventStream> session_events(const std::string& session_id, bool replay = false) {
    boost::json::object body{{"session_id", session_id}};
    if (replay) body["replay"] = true;
    return std::make_unique<EventStream>(*server_, "/v1/SessionEvents", boost::json::serialize(body), jwt());
  }
  // The session's stored messages, in sequence order.
  boost::json::array messages(const std::string& session_id) {
    // Reads through the API, and so covers what a client would be shown; statuses() looks at the
    // table behind it. A failed call gives an empty array.
    const auto a = server_->post("/v1/GetSessionMessages",
                                 boost::json::serialize(boost::json::object{{"session_id", session_id}}), jwt());
    const auto o = a.json();
    const auto* d = o.if_contains("data");
    const auto* items = d && d->is_object() ? d->as_object().if_contains("items") : nullptr;
    return items && items->is_array() ? items->as_array() : boost::json::array{};
  }
  // The message row statuses of a session by role, in sequence order.
  std::vector<std::string> statuses(const std::string& session_id, const std::string& role) {
    // A failed query gives an empty list and a NULL status an empty string, so neither can equal
    // an expected status.
    std::vector<std::string> out;
    auto rows = sql(
        "SELECT m.status FROM tovrin_session_message m JOIN tovrin_session s ON s.id = m.session_id "
        "WHERE s.public_id = ? AND m.role = ? ORDER BY m.sequence",
        {session_id, role});
    if (rows)
      for (const auto& r : *rows) {
        auto s = r.get<std::optional<std::string>>(0);
        out.push_back(s && *s ? **s : std::string());
      }
    return out;
  }

  // Streamed into assertions, so it is built just when one fails. It puts side by side what the
  // model was asked and the tails of the server's and the worker's logs.
  std::string diagnostics() {
    std::string out = "provider saw:\n";
    for (const auto& c : llm_->calls())
      out += "  " + c.request.method + " " + c.request.target + (c.refused.empty() ? "" : " refused: " + c.refused) + "\n";
    out += "server log tail:\n" + server_->process().log_tail(3000);
    if (worker_) {
      out += "\nworker log tail:\n" + worker_->process().log_tail(3000);
      std::istringstream lines(worker_->log());
      out += "\nworker control lines:\n";
      // The first letters are left out of the search words so that "Control" and "control",
      // "Cancel" and "cancel" all match. Long lines are cut at 400 characters.
      for (std::string l; std::getline(lines, l);)
        if (l.find("ontrol") != std::string::npos || l.find("ancel") != std::string::npos) out += l.substr(0, 400) + "\n";
    }
    return out;
  }

  // Row 2 and 3: one turn on the running worker, every stop of the road checked.
  void check_road_turn(const std::string& kind) {
    // Installed before the message is posted, because the run may reach the model at once. `true`
    // holds the final answer half way until release().
    llm_->on_chat([](const RecordedRequest& r) { return road_turn(r, true); });
    // Opened ahead of the post so that the title event near the end of this method cannot slip by
    // before anyone listens.
    EventStream global(*server_, "/v1/GlobalEvents", "{}", jwt());
    const auto ids = post_first("Write the road report for " + kind + ".");
    const std::string sid = str(ids, "session_id");
    const std::string task = str(ids, "task_id");
    ASSERT_FALSE(sid.empty());
    auto stream = session_events(sid);

    // Deltas come while the model is still answering.
    ASSERT_TRUE(llm_->http().wait_for_stalled(1, kPatience)) << diagnostics();
    ASSERT_TRUE(stream->wait_for("message.delta")) << ::testing::PrintToString(events_of(stream->frames())) << diagnostics();
    // The model is still held here, so the delta just seen cannot have been delivered together
    // with a finished run.
    EXPECT_FALSE(has_event(stream->frames(), "run.completed"));
    llm_->release();
    // The server ends a session's stream once the run is over, so the copy taken next is complete
    // and its last frame must be the run's outcome.
    ASSERT_TRUE(stream->wait_ended()) << ::testing::PrintToString(events_of(stream->frames())) << diagnostics();
    const auto frames = stream->frames();
    EXPECT_EQ(stream->status(), 200);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().event, "run.completed") << ::testing::PrintToString(events_of(frames));
    EXPECT_EQ(count_event(frames, "run.completed"), 1u);
    // The deltas are joined before searching, as a word may be split between two of them.
    std::string streamed;
    for (const auto& f : frames)
      if (f.event == "message.delta") {
        const auto o = f.json();
        const auto* payload = o.if_contains("payload");
        if (payload && payload->is_object()) streamed += str(payload->as_object(), "content");
      }
    EXPECT_NE(streamed.find("deliverable"), std::string::npos) << streamed;

    // The stored reply, the user message and the task.
    ASSERT_TRUE(eventually([&] { return statuses(sid, "assistant").size() == 1 && statuses(sid, "assistant")[0] == "completed"; },
                           kPatience))
        << ::testing::PrintToString(statuses(sid, "assistant")) << diagnostics();
    // Exactly one user row, already completed: comparing whole vectors catches a duplicate as well
    // as a wrong status.
    EXPECT_EQ(statuses(sid, "user"), std::vector<std::string>{"completed"});
    const auto items = messages(sid);
    // Fatal, because the next lines index the first two entries; the order is the user's message,
    // then the reply.
    ASSERT_EQ(items.size(), 2u) << boost::json::serialize(items);
    const auto& user = items[0].as_object();
    const auto& reply = items[1].as_object();
    EXPECT_EQ(str(user, "dispatch_state"), "published") << boost::json::serialize(user);
    EXPECT_EQ(str(reply, "role"), "assistant");
    EXPECT_NE(str(reply, "content").find("deliverable"), std::string::npos) << boost::json::serialize(reply);
    const auto* chunks = reply.if_contains("chunks");
    EXPECT_TRUE(chunks && chunks->is_array() && !chunks->as_array().empty()) << boost::json::serialize(reply);
    const auto* usage = reply.if_contains("usage");
    ASSERT_TRUE(usage && usage->is_object()) << boost::json::serialize(reply);
    const auto* total = usage->as_object().if_contains("total_tokens");
    EXPECT_TRUE(total && total->is_int64() && total->as_int64() > 0) << boost::json::serialize(*usage);
    // Polled, as the task changes state apart from the stream's end, which has already been seen.
    EXPECT_TRUE(eventually([&] { return sql_text("SELECT status FROM tovrin_task WHERE public_id = ?", {task}) == "pending_acceptance"; }))
        << sql_text("SELECT status FROM tovrin_task WHERE public_id = ?", {task});

    // The artifact is a project file whose download is the bytes the agent wrote, from moto.
    const auto* arts = reply.if_contains("artifacts");
    ASSERT_TRUE(arts && arts->is_array() && !arts->as_array().empty()) << boost::json::serialize(reply) << diagnostics();
    // The file is looked up through the task's project. The leading % lets the report lie in a sub
    // folder of the project.
    const std::string file_id = sql_text(
        "SELECT f.file_public_id FROM tovrin_project_file f JOIN tovrin_task t ON t.project_id = f.project_id "
        "WHERE t.public_id = ? AND f.relative_path LIKE ?",
        {task, "%" + std::string(kReportName)});
    // An empty id would turn the download below into a different request, so the test stops here.
    ASSERT_FALSE(file_id.empty()) << boost::json::serialize(*arts);
    const auto download = server_->call("GET", "/v1/files/download?public_id=" + file_id, "", jwt());
    EXPECT_EQ(download.status, 200) << download.body;
    // Equality over the whole body: an added line break or a cut tail anywhere between the CLI's
    // write and the download fails here.
    EXPECT_EQ(download.body, kReportBytes);

    // The first turn retitles the work and says so on the organisation's stream.
    EXPECT_TRUE(global.wait_for("work.title.updated")) << ::testing::PrintToString(events_of(global.frames()));
    // The value comes from kTitles, which the fake model gave to the title call. Seeing it in the
    // table shows that the answer was parsed and stored.
    EXPECT_TRUE(eventually([&] { return sql_text("SELECT title FROM tovrin_task WHERE public_id = ?", {task}) == "Road report task"; }))
        << sql_text("SELECT title FROM tovrin_task WHERE public_id = ?", {task});
    EXPECT_EQ(sql_text("SELECT title FROM tovrin_session WHERE public_id = ?", {sid}), "Road report chat");
  }

  static malvoss::testing::FakeLlm* llm_;
  static SpawnedServer* server_;
  static bool started_;
  static SpawnedWorker* worker_;
  static std::string worker_kind_;
  static std::string jwt_;
};

malvoss::testing::FakeLlm* ServerRoadIntegration::llm_ = nullptr;
SpawnedServer* ServerRoadIntegration::server_ = nullptr;
bool ServerRoadIntegration::started_ = false;
SpawnedWorker* ServerRoadIntegration::worker_ = nullptr;
std::string ServerRoadIntegration::worker_kind_;
std::string ServerRoadIntegration::jwt_;

TEST_F(ServerRoadIntegration, TheSeededAdministratorLogsIn) {
  const std::string account = server_->admin_account();
  const auto first = server_->post(
      "/v1/LoginByPassword",
      boost::json::serialize(boost::json::object{{"account", account}, {"password", std::string(kServerAdminPassword)}}));
  ASSERT_EQ(first.status, 200) << first.body;
  // Logging in takes two steps: the password yields a refresh token, and choosing an organisation
  // exchanges that for the jwt.
  const std::string refresh = first.data_string("refresh_token");
  ASSERT_FALSE(refresh.empty()) << first.body;
  const auto chosen = server_->post("/v1/ChooseUin",
                                    boost::json::serialize(boost::json::object{{"refresh_token", refresh}, {"uin", 1}}));
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  // Kept for the tests that follow. When this test is filtered out, jwt() logs in by itself, so
  // they do not depend on it.
  jwt_ = chosen.data_string("jwt_token");
  ASSERT_FALSE(jwt_.empty()) << chosen.body;
  // A wrong password gets no token.
  const auto wrong = server_->post(
      "/v1/LoginByPassword", boost::json::serialize(boost::json::object{{"account", account}, {"password", "nope"}}));
  // Judged by the absence of a token, whatever status the refusal carries.
  EXPECT_EQ(wrong.data_string("refresh_token"), "") << wrong.body;
}

TEST_F(ServerRoadIntegration, AClaudeCodeTurnTravelsTheWholeRoad) {
  ASSERT_NO_FATAL_FAILURE(use_worker("claude"));
  check_road_turn("claude");
}

TEST_F(ServerRoadIntegration, CodexAndOpenCodeTurnsTravelItToo) {
  for (const std::string kind : {"codex", "opencode"}) {
    SCOPED_TRACE(kind);
    ASSERT_NO_FATAL_FAILURE(use_worker(kind));
    // A fatal failure in here returns from check_road_turn alone, so the loop still tries the
    // second CLI, and the trace tells which one failed.
    check_road_turn(kind);
  }
}

TEST_F(ServerRoadIntegration, CancellingAStalledRunEndsItCancelled) {
  ASSERT_NO_FATAL_FAILURE(use_worker("claude"));
  llm_->on_chat([](const RecordedRequest& r) {
    const ChatView v(r);
    if (v.json_answer) return FakeTurn::say(std::string(kTitles));
    // The phrase alone is not enough: a side call of the CLI may quote the conversation. Asking
    // for tools too keeps such calls answered and stalls the agent's own request.
    return !v.tools.empty() && v.mentions("Think about it forever") ? FakeTurn::stall() : FakeTurn::say("ok");
  });
  const auto ids = post_first("Think about it forever.");
  const std::string sid = str(ids, "session_id");
  ASSERT_FALSE(sid.empty());
  auto stream = session_events(sid);
  // The cancel must hit a run that is waiting for the model; sent earlier, it could arrive before
  // there was anything to cancel.
  ASSERT_TRUE(llm_->http().wait_for_stalled(1, kPatience)) << diagnostics();
  // The run answers the posted message: its id is "req_<message id>".
  const std::string run_id = "req_" + str(ids, "message_id");
  const auto cancel = server_->post(
      "/v1/CancelSessionRun", boost::json::serialize(boost::json::object{{"session_id", sid}, {"run_id", run_id}}), jwt());
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  // The body's code is checked besides the HTTP status, as the API reports its own result there.
  EXPECT_NE(cancel.body.find(R"("code":0)"), std::string::npos) << cancel.body;
  // The model has not been released yet, so it is the cancel that ends the stream and not an
  // answer.
  ASSERT_TRUE(stream->wait_ended()) << ::testing::PrintToString(events_of(stream->frames())) << diagnostics();
  const auto frames = stream->frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().event, "run.cancelled") << ::testing::PrintToString(events_of(frames));
  // One assistant row and no other, stored as cancelled: the run neither vanished nor left a
  // second reply.
  EXPECT_TRUE(eventually([&] { return statuses(sid, "assistant") == std::vector<std::string>{"cancelled"}; }, kPatience))
      << ::testing::PrintToString(statuses(sid, "assistant")) << diagnostics();
  llm_->release();
}

TEST_F(ServerRoadIntegration, AServerKilledMidRunStoresTheReplyOnceAndReplaysIt) {
  ASSERT_NO_FATAL_FAILURE(use_worker("claude"));
  llm_->on_chat([](const RecordedRequest& r) {
    const ChatView v(r);
    if (v.json_answer) return FakeTurn::say(std::string(kTitles));
    // Holds the answer half way, so the run is still open while the server is killed and started
    // again.
    return !v.tools.empty() && v.mentions("Survive the crash") ? FakeTurn::hold("The answer outlived its server.") : FakeTurn::say("ok");
  });
  const auto ids = post_first("Survive the crash.");
  const std::string sid = str(ids, "session_id");
  ASSERT_FALSE(sid.empty());
  {
    auto stream = session_events(sid);
    // Both waits matter before the kill: the run's first event must already be out, and the model
    // must be in the middle of its answer.
    ASSERT_TRUE(stream->wait_for("run.started")) << ::testing::PrintToString(events_of(stream->frames())) << diagnostics();
    ASSERT_TRUE(llm_->http().wait_for_stalled(1, kPatience)) << diagnostics();
    // SIGKILL cannot be caught, so no shutdown step runs; what the new server knows must come from
    // the database and the bus.
    ASSERT_EQ(::kill(server_->process().pid(), SIGKILL), 0);
    (void)server_->process().wait();
    stream->close();
  }
  server_->forget();
  // The old process has been waited for by now. The restart uses the same model address, where the
  // held answer is still pending, and a log file of its own, so the first server's log stays
  // readable.
  ASSERT_TRUE(server_->start(SpawnedServer::llm_section(llm_->base_url()), "server-restarted.log"))
      << server_->last_error();

  // The run is still in flight: a replaying stream sends it again from its start, then its end.
  auto replay = session_events(sid, true);
  ASSERT_TRUE(replay->wait_for("message.delta")) << ::testing::PrintToString(events_of(replay->frames())) << diagnostics();
  // The start was sent before the crash, so finding it on a stream opened afterwards shows that it
  // was replayed.
  EXPECT_TRUE(has_event(replay->frames(), "run.started")) << ::testing::PrintToString(events_of(replay->frames()));
  // Let go after the replay was seen in mid-run, which makes the stream pass from replayed to live
  // events within one run.
  llm_->release();
  ASSERT_TRUE(replay->wait_ended()) << ::testing::PrintToString(events_of(replay->frames())) << diagnostics();
  const auto frames = replay->frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().event, "run.completed") << ::testing::PrintToString(events_of(frames));
  // Once each: where the replay meets the live events, nothing may be delivered twice.
  EXPECT_EQ(count_event(frames, "run.started"), 1u) << ::testing::PrintToString(events_of(frames));
  EXPECT_EQ(count_event(frames, "run.completed"), 1u);

  // One reply, though the restarted projectors read the run's events from before the crash too.
  ASSERT_TRUE(eventually([&] { return statuses(sid, "assistant") == std::vector<std::string>{"completed"}; }, kPatience))
      << ::testing::PrintToString(statuses(sid, "assistant")) << diagnostics();
  // The crash must not have reopened or doubled the posted message either.
  EXPECT_EQ(statuses(sid, "user"), std::vector<std::string>{"completed"});
}

// A scheduler in "process" mode: the reconciler starts the seeded teammate's worker itself, with
// a bootstrap token of its own, and a turn posted then runs on it.
TEST(ServerSchedulerIntegration, TheReconcilerStartsTheSeededDeploymentsWorker) {
  ASSERT_TRUE(fs::exists(kTestingDir / "node_modules/.bin/claude")) << "run scripts/setup.sh (npm install in testing/)";
  // Uses no fixture, as the scheduler needs a server configured differently from the shared one.
  // The model is declared before the server and so outlives it when the test ends.
  malvoss::testing::FakeLlm llm(malvoss::testing::FakeLlmOptions{.strict = true});
  llm.on_chat([](const RecordedRequest& r) {
    const ChatView v(r);
    if (v.json_answer) return FakeTurn::say(std::string(kTitles));
    // Anything but the posted phrase gets "ok", so side calls are answered, and no tools are used:
    // the turn is a single reply.
    return FakeTurn::say(v.mentions("Report in") ? "Reporting from the launched worker." : "ok");
  });
  SpawnedServer server("server_scheduler");
  ASSERT_EQ(server.error(), "");
  const std::string scheduler = server.process_scheduler_section();
  ASSERT_TRUE(server.start(SpawnedServer::llm_section(llm.base_url()) + scheduler)) << server.last_error();

  // Asks again on each call, as the polling below needs the current value.
  auto status = [&] { return server.deployment_status(); };
  // No worker is started by the test, so the deployment can become ready just through the one the
  // reconciler launched.
  ASSERT_TRUE(eventually([&] { return status() == "ready"; }, kPatience)) << status() << "\n" << server.process().log_tail();
  // The line a worker prints on starting is found in the server's log, which is where the launched
  // process writes.
  EXPECT_NE(server.log().find(SpawnedWorker::kStarted), std::string::npos) << server.process().log_tail();

  const std::string jwt = server.login();
  ASSERT_FALSE(jwt.empty());
  const auto posted = server.post("/v1/CreateInitialMessage",
                                  boost::json::serialize(boost::json::object{{"content", "Report in."}}), jwt);
  ASSERT_EQ(posted.status, 200) << posted.body;
  const std::string sid = posted.data_string("session_id");
  ASSERT_FALSE(sid.empty()) << posted.body;
  EventStream stream(server, "/v1/SessionEvents", boost::json::serialize(boost::json::object{{"session_id", sid}}), jwt);
  // Waits for the end first and reads the frames afterwards, so the copy holds the whole run.
  ASSERT_TRUE(stream.wait_ended()) << server.process().log_tail();
  const auto frames = stream.frames();
  ASSERT_FALSE(frames.empty()) << server.process().log_tail();
  EXPECT_EQ(frames.back().event, "run.completed") << ::testing::PrintToString(events_of(frames));

  // The launcher stops its worker when the server stops.
  EXPECT_EQ(server.stop(), 0) << server.process().log_tail();
  // Read after stop() has returned, when the shutdown lines have been written.
  EXPECT_NE(server.log().find("Shutting down worker scheduler"), std::string::npos);
}

}  // namespace
}  // namespace malvoss::e2e
