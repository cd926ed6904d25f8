// The handler and the supervisor against the real OpenCode (npm @opencode/cli 2.1.2) with the
// fake LLM provider behind it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/value.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "agentd/handler/handler.hpp"
#include "agentd/opencode/client.hpp"
#include "agentd/supervisor/supervisor.hpp"
#include "platform/async/async.hpp"
#include "platform/json/json.hpp"
#include "platform/text/encoding.hpp"
#include "testing/fake_llm.hpp"
#include "testing/opencode_server.hpp"

namespace malvoss::agentd::handler {
namespace {

using ::testing::HasSubstr;
using malvoss::testing::FakeLlm;
using malvoss::testing::FakeTurn;
using malvoss::testing::OpenCodeServer;
using malvoss::testing::RecordedRequest;
namespace fs = std::filesystem;

// Gives "" for text that does not parse, is not an object, lacks the key or holds something other
// than a string there, so callers see a missing id as an empty string instead of an exception.
std::string field(const json::RawJson& raw, const char* key) {
  auto v = json::parse(raw.text);
  if (!v || !v->is_object()) return "";
  const auto* f = v->as_object().if_contains(key);
  return f && f->is_string() ? std::string(f->as_string()) : "";
}

// One OpenCode process, one fake model and one client serve the whole suite, because starting the
// program is slow. Each test gets its own Supervisor and Handler on top of them. Sessions of
// earlier tests stay on the server, so a test works in a session it made itself.
class HandlerIntegration : public ::testing::Test {
 protected:
  // A failure here cannot fail a test by itself. It is kept in error_ and each SetUp checks it.
  // After an early return the pointers not yet set stay null.
  static void SetUpTestSuite() {
    llm_ = new FakeLlm();
    // The fake model has to exist first: its address is part of the server's options.
    auto srv = OpenCodeServer::start(OpenCodeServer::Options{.llm_base_url = llm_->base_url()});
    if (!srv) {
      error_ = new std::string(srv.error().message());
      return;
    }
    server_ = new OpenCodeServer(std::move(*srv));
    pool_ = new platform::BlockingPool(4);
    io_ = new platform::IoRuntime(2);
    client_ = new opencode::Client(server_->url(), std::nullopt,
                                   opencode::ClientOptions{.password = "pw", .pool = pool_, .io = io_});
    // Up to 300 tries with 100 ms between them, so about 30 seconds plus the time of the calls.
    // The first good answer returns with error_ still null.
    for (int i = 0; i < 300; ++i) {
      if (client_->health(Context::background())) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error_ = new std::string("opencode never answered\n" + server_->log_tail());
  }
  static void TearDownTestSuite() {
    // The client goes first because it was given the raw pool_ and io_ pointers. The fake model
    // goes last because the server was started with its address. Deleting a null pointer does
    // nothing, which covers a set-up that ended early.
    delete client_;
    delete server_;
    delete io_;
    delete pool_;
    delete llm_;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running. The streamed text is evaluated
    // only when the check fails, so a null error_ is not dereferenced.
    ASSERT_EQ(error_, nullptr) << *error_;
    health_ = std::make_unique<supervisor::ClientHealth<opencode::Client>>(*client_);
    // The port is that of the server already running and no binary is named, so this supervisor
    // can find a service but has none of its own to start.
    sup_ = std::make_unique<supervisor::Supervisor>(health_.get(), nullptr, supervisor::ServiceConfig{.port = server_->port()});
    handler_ = std::make_unique<Handler>(opencode_api(*client_), supervisor_api(*sup_),
                                         HandlerOptions{.workspace_roots = {server_->workspace().string()}});
  }
  // The handler ends before the supervisor and health check, which its APIs were built over.
  void TearDown() override { handler_.reset(); }

  Result<json::RawJson> call(std::string_view method, const std::string& params, const Context& ctx = Context::background()) {
    return handler_->handle(ctx, method, params);
  }
  std::string new_session() {
    auto s = call("session.create", R"({"directory":")" + server_->workspace().string() + R"("})");
    // EXPECT and not ASSERT, since ASSERT only works in functions returning void. On failure the
    // caller gets "" as the id.
    EXPECT_TRUE(s) << s.error().message();
    return s ? field(*s, "id") : "";
  }
  // Waits until the session went idle `n` times.
  void wait_idle(const std::string& sid, std::size_t n) {
    // 600 rounds of 25 ms, about 15 seconds. The count covers the whole session, so a second
    // prompt waits for n = 2, not for 1 again.
    for (int i = 0; i < 600; ++i) {
      auto page = client_->messages(Context::background(), sid, 200, "");
      std::size_t idle = 0;
      // A message with a non-empty outcome marks one finished turn. A page that could not be
      // fetched counts as zero and is asked for again.
      for (const auto& m : page ? page->messages : std::vector<opencode::Message>{}) idle += !m.outcome.empty();
      if (idle >= n) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Fetched once more so that the failure shows the session's content. ADD_FAILURE does not stop
    // the test; the caller goes on.
    auto page = client_->messages(Context::background(), sid, 200, "");
    ADD_FAILURE() << "session " << sid << " never went idle " << n << " times: " << (page ? *json::encode(*page) : "");
  }

  static inline FakeLlm* llm_ = nullptr;
  static inline OpenCodeServer* server_ = nullptr;
  static inline platform::BlockingPool* pool_ = nullptr;
  static inline platform::IoRuntime* io_ = nullptr;
  static inline opencode::Client* client_ = nullptr;
  // Null means the server answered; otherwise it holds the reason with which every test of the
  // suite fails.
  static inline std::string* error_ = nullptr;
  // sup_ holds a raw pointer to health_, so health_ is declared before it and destroyed after it.
  std::unique_ptr<supervisor::ClientHealth<opencode::Client>> health_;
  std::unique_ptr<supervisor::Supervisor> sup_;
  std::unique_ptr<Handler> handler_;
};

TEST_F(HandlerIntegration, OnePromptPerKey) {
  llm_->on_chat([](const RecordedRequest&) { return FakeTurn::say("answer"); });
  const std::string sid = new_session();
  // The key is also part of the text, which lets the check at the end find the k2 prompt among the
  // model's requests.
  auto prompt_params = [&](const std::string& key) {
    return R"({"session_id":")" + sid + R"(","idempotency_key":")" + key + R"(","text":"count me )" + key + R"("})";
  };
  // What OpenCode was asked: one user message per prompt that reached it.
  auto user_messages = [&] {
    auto page = client_->messages(Context::background(), sid, 200, "");
    std::size_t n = 0;
    for (const auto& m : page ? page->messages : std::vector<opencode::Message>{}) n += m.role == "user";
    return n;
  };
  // Requests left by earlier tests would otherwise be searched for k2 as well.
  llm_->http().clear_requests();

  // A failed call stores nothing: here the request's context has already ended.
  auto [dead, cancel] = platform::with_cancel(Context::background());
  cancel();
  // The same key is used again right below with a live context. Had this failure been stored under
  // k1, that call would get it back instead of a receipt.
  EXPECT_FALSE(call("session.prompt", prompt_params("k1"), dead));

  auto first = call("session.prompt", prompt_params("k1"));
  ASSERT_TRUE(first) << first.error().message();
  auto second = call("session.prompt", prompt_params("k1"));
  ASSERT_TRUE(second);
  // Equal text shows that the receipt was replayed; the count of user messages further down shows
  // that the second call did not prompt again.
  EXPECT_EQ(first->text, second->text);
  wait_idle(sid, 1);

  // Concurrent requests with one key: one call.
  auto a = std::async(std::launch::async, [&] { return call("session.prompt", prompt_params("k2")); });
  auto b = std::async(std::launch::async, [&] { return call("session.prompt", prompt_params("k2")); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->text, rb->text);
  // One finished turn for k1 and one for k2.
  wait_idle(sid, 2);
  // Four calls had a live context, two for each key, and OpenCode holds two user messages.
  EXPECT_EQ(user_messages(), 2u) << "one prompt per key";
  bool model_saw_k2 = false;
  for (const auto& r : llm_->chat_requests()) model_saw_k2 = model_saw_k2 || FakeLlm::last_user_text(r) == "count me k2";
  EXPECT_TRUE(model_saw_k2);
}

TEST_F(HandlerIntegration, PermissionAnsweredOnceAlwaysReject) {
  // The three rounds share one session. "once" and "reject" are each followed by a round that must
  // be asked again; "always" comes last, so no round after it relies on being asked.
  const fs::path work = server_->workspace();
  std::ofstream(work / ".env") << "SECRET=1\n";
  const std::string sid = new_session();
  // Each turn of the model first reads .env (which asks), then says done once the tool ran.
  llm_->on_chat([&](const RecordedRequest& r) {
    // The request carries the whole conversation, so finding a tool result is not enough: in round
    // two the result of round one is still there. Only when the last tool message stands after the
    // last user message has this turn's tool been answered.
    if (r.body.find("\"role\":\"tool\"") != std::string::npos && r.body.find("read-") != std::string::npos &&
        r.body.rfind("\"role\":\"tool\"") > r.body.rfind("\"role\":\"user\"")) {
      return FakeTurn::say("done");
    }
    // The counter gives every tool call an id of its own, across turns too.
    static int n = 0;
    return FakeTurn::tool_call("read", R"({"path":")" + (work / ".env").string() + R"("})", "read-" + std::to_string(++n));
  });
  for (const std::string decision : {"once", "reject", "always"}) {
    SCOPED_TRACE(decision);
    // The decision is part of the idempotency key. With one key for all rounds, the second would
    // get the first one's receipt and no new prompt.
    ASSERT_TRUE(call("session.prompt", R"({"session_id":")" + sid + R"(","idempotency_key":"perm-)" + decision +
                                           R"(","text":"read the env file"})"));
    std::string pid;
    // The permission appears some time after the prompt was accepted, so the list is polled, for
    // about 10 seconds at most.
    for (int i = 0; i < 400 && pid.empty(); ++i) {
      auto list = call("permission.list", R"({"session_id":")" + sid + R"("})");
      ASSERT_TRUE(list) << list.error().message();
      auto v = json::parse(list->text);
      // The first entry is this round's request, since the round before ended by checking that the
      // list was empty.
      if (v && v->is_array() && !v->as_array().empty()) pid = std::string(v->as_array()[0].at("id").as_string());
      if (pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (pid.empty()) {
      auto page = client_->messages(Context::background(), sid, 20, "");
      ADD_FAILURE() << "no permission asked\n" << (page ? *json::encode(*page) : page.error().message());
      return;
    }
    auto reply = call("permission.reply", R"({"session_id":")" + sid + R"(","permission_id":")" + pid +
                                              R"(","decision":")" + decision + R"("})");
    ASSERT_TRUE(reply) << reply.error().message();
    // The tool ran (once, always) or was declined (reject).
    const std::string marker = decision == "reject" ? "The user declined this tool call" : R"("status":"completed")";
    // The page covers the whole session, so completed calls add up: "once" leaves one and "always"
    // brings the second. The marker for "reject" is another text and is expected once.
    const std::size_t want = decision == "always" ? 2 : 1;
    std::size_t seen = 0;
    for (int i = 0; i < 400 && seen < want; ++i) {
      auto page = client_->messages(Context::background(), sid, 200, "");
      std::string text = page ? *json::encode(*page) : "";
      // Every poll counts the full page anew; without the reset the same matches would be added
      // again.
      seen = 0;
      for (auto pos = text.find(marker); pos != std::string::npos; pos = text.find(marker, pos + 1)) ++seen;
      if (seen < want) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_GE(seen, want);
    auto after = call("permission.list", R"({"session_id":")" + sid + R"("})");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->text, "[]");
  }
}

TEST_F(HandlerIntegration, TerminalThroughHandle) {
  const std::string sid = new_session();
  auto created = call("pty.create", R"({"session_id":")" + sid + R"(","directory":")" + server_->workspace().string() +
                                        R"(","command":"/bin/sh"})");
  ASSERT_TRUE(created) << created.error().message();
  const std::string pty = field(*created, "id");
  // Input is accepted only for an attached terminal, so attach comes before write.
  ASSERT_TRUE(call("pty.attach", R"({"pty_id":")" + pty + R"("})"));
  // Terminal data travels as base64 inside the JSON, so the newline and any other byte pass
  // without escaping.
  ASSERT_TRUE(call("pty.write", R"({"pty_id":")" + pty + R"(","data":")" +
                                    platform::base64::Std.encode("echo hi\n") + R"("})"));
  ASSERT_TRUE(call("pty.resize", R"({"pty_id":")" + pty + R"(","cols":100,"rows":30})"));
  std::string out;
  // One deadline for the whole loop: if the output never comes, recv ends with the context and the
  // assertion shows what had arrived.
  auto [ctx, cancel] = platform::with_timeout(Context::background(), std::chrono::seconds(20));
  // Output may be cut anywhere, so the pieces are joined before searching. A terminal usually
  // turns \n into \r\n; both forms are accepted.
  while (out.find("hi\r\n") == std::string::npos && out.find("hi\n") == std::string::npos) {
    auto ev = handler_->pty_events().recv(ctx);
    ASSERT_TRUE(ev) << "output so far: " << out;
    ASSERT_EQ(ev->type, "pty.output");
    EXPECT_EQ(ev->session_id, sid);
    auto v = json::parse(ev->data.text);
    EXPECT_EQ(v->at("pty_id").as_string(), pty);
    out += *platform::base64::Std.decode(std::string(v->at("data").as_string()));
  }
  ASSERT_TRUE(call("pty.close", R"({"pty_id":")" + pty + R"("})"));
  // The exit is queued by the time pty.close returns, so try_recv needs no waiting. Output events
  // still in the queue add zero.
  std::size_t exits = 0;
  while (auto ev = handler_->pty_events().try_recv()) exits += ev->type == "pty.exit";
  EXPECT_EQ(exits, 1u);
}

TEST_F(HandlerIntegration, ServiceStatusAttached) {
  auto st = call("opencode.start", "");
  ASSERT_TRUE(st) << st.error().message();
  // The full text is compared, so the capitalised keys and their order are part of what callers
  // get. The mode is "attached" because the suite started the server, not this supervisor.
  EXPECT_EQ(st->text, R"({"Running":true,"Mode":"attached","BaseURL":")" + server_->url() + R"("})");
  EXPECT_TRUE(call("opencode.stop", ""));
  // The address stays in the status after the stop, while the mode becomes empty.
  EXPECT_EQ(call("opencode.status", "")->text, R"({"Running":false,"Mode":"","BaseURL":")" + server_->url() + R"("})");
}

// ---- The supervisor managing the real program ----

TEST(SupervisorIntegration, ManagedAttachedRejectedRestartedStopped) {
  // The steps form one story on one port: start, attach, refuse, restart, stop. Later steps need
  // the process and pid of earlier ones, so their order matters.
  auto bin = OpenCodeServer::binary();
  ASSERT_TRUE(bin) << bin.error().message();
  auto home = malvoss::testing::TempDir::create("oc-managed");
  ASSERT_TRUE(home);
  ASSERT_TRUE(OpenCodeServer::write_config(home->path(), {}));
  auto port = malvoss::testing::free_port();
  ASSERT_TRUE(port);
  supervisor::ServiceConfig cfg{.binary = bin->string(), .port = *port, .env = {}, .dir = home->path().string()};
  // The pairs become KEY=value strings. The password given here has to match the client's below,
  // or the health check would be refused.
  for (const auto& [k, v] : OpenCodeServer::environment(home->path(), "pw")) cfg.env.push_back(k + "=" + v);

  const std::string url = "http://127.0.0.1:" + std::to_string(*port);
  opencode::Client client(url, std::nullopt, opencode::ClientOptions{.password = "pw"});
  supervisor::ClientHealth<opencode::Client> health(client);
  // A 50 ms poll keeps the test short, while 60 seconds leave the real program time to start.
  supervisor::SupervisorOptions fast;
  fast.poll_interval = std::chrono::milliseconds(50);
  fast.startup_timeout = std::chrono::seconds(60);
  supervisor::Supervisor managed(&health, nullptr, cfg, fast);
  auto ctx = Context::background();

  auto st = managed.ensure(ctx);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*st, (supervisor::ServiceStatus{true, "managed", url}));
  // Asks whoever answers on the port for its pid, so the number belongs to the serving process. A
  // failed request or an unreadable body gives 0.
  auto pid_of = [&] {
    platform::http::Client http;
    platform::http::Request req;
    req.url = url + "/api/info";
    req.basic_auth = platform::http::BasicAuth{"opencode", "pw"};
    auto res = http.send(ctx, req);
    if (!res) return 0;
    auto v = json::parse(res->body);
    return v ? static_cast<int>(v->at("pid").to_number<std::int64_t>()) : 0;
  };
  const int first = pid_of();
  // Zero must not get through: kill(-first, 0) would then address the test's own process group.
  ASSERT_GT(first, 0);

  {
    SCOPED_TRACE("a second supervisor attaches and never stops it");
    // Same configuration and port as managed, but something already answers there, so this one
    // attaches. The health check after its stop shows that the process was left running.
    supervisor::Supervisor other(&health, nullptr, cfg, fast);
    auto a = other.ensure(ctx);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->mode, "attached");
    EXPECT_TRUE(other.stop(ctx));
    EXPECT_TRUE(client.health(ctx));
  }
  {
    SCOPED_TRACE("another password is rejected");
    opencode::Client wrong(url, std::nullopt, opencode::ClientOptions{.password = "other"});
    supervisor::ClientHealth<opencode::Client> wrong_health(wrong);
    supervisor::Supervisor refused(&wrong_health, nullptr, cfg, fast);
    auto r = refused.ensure(ctx);
    ASSERT_FALSE(r);
    // Both the error's kind and its text are checked: wrapping the message must not lose
    // ErrUnauthorized.
    EXPECT_TRUE(r.error().is(opencode::ErrUnauthorized));
    EXPECT_THAT(r.error().message(), HasSubstr("rejected credentials"));
  }

  ASSERT_TRUE(managed.restart(ctx));
  EXPECT_EQ(managed.status().mode, "managed");
  const int second = pid_of();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  // Signal 0 delivers nothing and only asks whether the target exists; a negative pid names a
  // process group. Asking for the group also catches helpers that the child started and left
  // behind.
  EXPECT_EQ(::kill(-first, 0), -1) << "the first child's group is gone";

  ASSERT_TRUE(managed.stop(ctx));
  EXPECT_FALSE(managed.status().running);
  EXPECT_EQ(::kill(-second, 0), -1) << "no process left in the child's group";
  // The port has to be silent too, not just the known pid gone.
  EXPECT_FALSE(client.health(ctx));
}

}  // namespace
}  // namespace malvoss::agentd::handler
