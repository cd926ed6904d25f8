// The OpenCode client against the real OpenCode (npm @opencode/cli 2.1.2) with the fake LLM
// provider behind it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "agentd/opencode/client.hpp"
#include "platform/async/async.hpp"
#include "platform/json/json.hpp"
#include "testing/fake_llm.hpp"
#include "testing/opencode_server.hpp"

namespace malvoss::agentd::opencode {
namespace {

using ::testing::HasSubstr;
using malvoss::testing::FakeLlm;
using malvoss::testing::FakeTurn;
using malvoss::testing::OpenCodeServer;
using platform::Context;
namespace fs = std::filesystem;

// One OpenCode per suite: it takes a few seconds to come up.
class OpenCodeIntegration : public ::testing::Test {
 protected:
  // Runs once before the tests. The fake LLM comes first because OpenCode is started with its URL.
  // A failure is stored in start_error_ instead of asserted here, so that SetUp can report it in
  // each test.
  static void SetUpTestSuite() {
    llm_ = new FakeLlm();
    auto srv = OpenCodeServer::start(OpenCodeServer::Options{.llm_base_url = llm_->base_url()});
    if (!srv) {
      start_error_ = new std::string(srv.error().message());
      return;
    }
    server_ = new OpenCodeServer(std::move(*srv));
    pool_ = new platform::BlockingPool(4);
    io_ = new platform::IoRuntime(2);
    // The client gets plain pointers to the pool and the runtime, so both have to outlive it.
    client_ = new Client(server_->url(), std::nullopt, ClientOptions{.password = "pw", .pool = pool_, .io = io_});
    // Wait for the API to answer.
    for (int i = 0; i < 300; ++i) {
      // Up to 300 tries with 100 ms between them give OpenCode about 30 seconds, plus the time the
      // calls themselves take.
      if (client_->health(Context::background())) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    start_error_ = new std::string("opencode never answered /api/info\n" + server_->log_tail());
  }
  // Users go before what they use: the client before its server, runtime and pool, and OpenCode
  // before the LLM it calls. After a failed start the later pointers are still null, which delete
  // accepts.
  static void TearDownTestSuite() {
    delete client_;
    delete server_;
    delete io_;
    delete pool_;
    delete llm_;
  }
  void SetUp() override {
    // The message is evaluated only when the assertion fails, so the null pointer of a good start
    // is never dereferenced.
    ASSERT_EQ(start_error_, nullptr) << *start_error_;
  }

  static std::string work() { return server_->workspace().string(); }
  static Client& client() { return *client_; }

  static inline FakeLlm* llm_ = nullptr;
  static inline OpenCodeServer* server_ = nullptr;
  static inline platform::BlockingPool* pool_ = nullptr;
  static inline platform::IoRuntime* io_ = nullptr;
  static inline Client* client_ = nullptr;
  static inline std::string* start_error_ = nullptr;
};

// One error has to answer both questions: is() finds the ErrUnauthorized sentinel that stops the
// reconnect loop, and as<StatusError>() finds the HTTP status behind it.
TEST_F(OpenCodeIntegration, WrongPasswordIsUnauthorized) {
  Client wrong(server_->url(), std::nullopt, ClientOptions{.password = "nope"});
  auto h = wrong.health(Context::background());
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().is(ErrUnauthorized));
  ASSERT_NE(h.error().as<StatusError>(), nullptr);
  EXPECT_EQ(h.error().as<StatusError>()->code, 401);
  EXPECT_THAT(h.error().message(), ::testing::StartsWith("opencode: unauthorized: opencode GET /api/info: status 401"));
  // Subscribing has to report the refusal from the call itself, not through a stream that opens
  // and then stays silent.
  auto ev = wrong.subscribe_events(Context::background());
  ASSERT_FALSE(ev);
  EXPECT_TRUE(ev.error().is(ErrUnauthorized));
}

TEST_F(OpenCodeIntegration, SessionsPagedAndRenamed) {
  // A directory of its own keeps the sessions of the other tests out of the listing, which is
  // compared for exact equality below.
  const std::string dir = (server_->workspace() / "paging").string();
  fs::create_directories(dir);
  auto ctx = Context::background();
  std::set<std::string> made;
  for (int i = 0; i < 60; ++i) {
    auto s = client().create_session(ctx, dir);
    ASSERT_TRUE(s) << s.error().message();
    made.insert(s->id);
  }
  auto list = client().list_sessions(ctx, dir);
  ASSERT_TRUE(list) << list.error().message();
  std::set<std::string> seen;
  for (const auto& s : *list) seen.insert(s.id);
  // The set drops repeated ids, so a session returned on both pages would make it smaller than the
  // list.
  EXPECT_EQ(seen.size(), list->size()) << "no session twice";
  EXPECT_EQ(seen, made) << "60 sessions over two pages of 50";

  const std::string id = *made.begin();
  ASSERT_TRUE(client().rename_session(ctx, id, "renamed"));
  auto again = client().list_sessions(ctx, dir);
  ASSERT_TRUE(again);
  bool found = false;
  for (const auto& s : *again) {
    // Finding the id is not enough: found turns true only if the listing also carries the new
    // title.
    if (s.id == id) found = s.title == "renamed";
  }
  EXPECT_TRUE(found);
  ASSERT_TRUE(client().delete_session(ctx, id));
  // Asking for the children of a session that was just deleted has to give an empty list, not an
  // error.
  auto kids = client().list_child_sessions(ctx, id, "");
  ASSERT_TRUE(kids) << kids.error().message();
  EXPECT_TRUE(kids->empty());
  auto projects = client().list_projects(ctx);
  ASSERT_TRUE(projects) << projects.error().message();
}

TEST_F(OpenCodeIntegration, FilesAndRanges) {
  const fs::path dir = server_->workspace() / "files";
  fs::create_directories(dir / "sub");
  // 3 << 20 is 3145728 bytes. A newline at every 4096th byte, starting with the first, makes 768
  // lines, so the file is large without being one endless line.
  std::string big(3 << 20, 'a');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = '\n';
  // Each temporary stream closes at the end of its statement, so the contents are on disk before
  // OpenCode is asked for them.
  std::ofstream(dir / "sub/big.txt") << big;
  std::ofstream(dir / "small.txt") << "hello";
  std::ofstream(dir / "empty.txt").flush();
  auto ctx = Context::background();

  auto files = client().list_files(ctx, dir.string(), "");
  ASSERT_TRUE(files) << files.error().message();
  std::set<std::string> paths;
  for (const auto& f : *files) paths.insert(f.path);
  // The path may come back relative to the directory or absolute; either form passes.
  EXPECT_TRUE(paths.count("small.txt") || paths.count(dir.string() + "/small.txt")) << *json::encode(*files);

  // With a limit of 1000 the data is cut, but size still reports the full 3145728 bytes, and
  // truncated tells the two cases apart.
  auto part = client().read_file(ctx, dir.string(), "sub/big.txt", 1000);
  ASSERT_TRUE(part) << part.error().message();
  EXPECT_EQ(part->data.size(), 1000u);
  EXPECT_EQ(part->size, static_cast<std::int64_t>(big.size()));
  EXPECT_TRUE(part->truncated);
  auto whole = client().read_file(ctx, dir.string(), "small.txt", 0);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->data, "hello");
  EXPECT_FALSE(whole->truncated);
  // An empty file is a successful read of zero bytes, so callers can tell it from a failed one.
  auto empty = client().read_file(ctx, dir.string(), "empty.txt", 0);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->data, "");
  EXPECT_EQ(empty->size, 0);
}

TEST_F(OpenCodeIntegration, CapabilityLists) {
  auto ctx = Context::background();
  // A fresh OpenCode loads its agents a moment after it answers (the reason for the capability
  // retry).
  auto agents = client().list_agents(ctx, work());
  // Waits at most 200 times 50 ms, about 10 seconds, and stops early on an error, which the
  // assertion below then prints.
  for (int i = 0; i < 200 && agents && agents->empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    agents = client().list_agents(ctx, work());
  }
  ASSERT_TRUE(agents) << agents.error().message();
  EXPECT_FALSE(agents->empty());
  auto commands = client().list_commands(ctx, work());
  ASSERT_TRUE(commands) << commands.error().message();
  auto skills = client().list_skills(ctx, work());
  ASSERT_TRUE(skills) << skills.error().message();
  // The configuration as this OpenCode serves it: its documents under "/api/config".
  auto caps = client().capabilities(ctx, work());
  ASSERT_TRUE(caps) << caps.error().message();
  // The model is written as provider/model, the same form the prompt test passes to
  // with_model_override.
  EXPECT_EQ(caps->model, "fake/fake-model");
  ASSERT_EQ(caps->providers.size(), 1u);
  EXPECT_EQ(caps->providers[0].name, "Fake");
  ASSERT_EQ(caps->providers[0].models.size(), 2u);
  EXPECT_EQ(caps->providers[0].models[0].id, "fake-model");
  EXPECT_EQ(caps->providers[0].models[1].id, "fake-reasoner");
  EXPECT_FALSE(caps->agents.empty());
}

TEST_F(OpenCodeIntegration, PromptReachesTheModelWithEvents) {
  auto ctx = Context::background();
  auto [sub_ctx, cancel] = platform::with_cancel(ctx);
  // Subscribed before the session exists, so that the events of its creation and prompts can reach
  // the stream.
  auto events = client().subscribe_events(sub_ctx);
  ASSERT_TRUE(events) << events.error().message();

  llm_->on_chat([](const malvoss::testing::RecordedRequest&) { return FakeTurn::say("hello from the fake"); });
  auto session = client().create_session(ctx, work());
  ASSERT_TRUE(session) << session.error().message();

  struct Case {
    std::string override_spec;
    std::string want_model;
  };
  // The model reaches the model: the configured one, a chosen one, and the configured one again
  // (the chosen one was the session's until then).
  std::size_t round = 1;
  for (const auto& c : std::vector<Case>{{"", "fake-model"}, {"fake/fake-reasoner", "fake-reasoner"}, {"", "fake-model"}}) {
    SCOPED_TRACE(c.override_spec);
    // Forgets the previous round's requests; otherwise wait_for_chats(1) would return at once and
    // the model check could match an old request.
    llm_->http().clear_requests();
    auto admitted = client().prompt(with_model_override(ctx, c.override_spec), session->id, "say hi");
    ASSERT_TRUE(admitted) << admitted.error().message();
    EXPECT_FALSE(admitted->empty());
    ASSERT_TRUE(llm_->wait_for_chats(1)) << server_->log_tail();
    bool seen = false;
    std::string models;
    // A prompt may lead to more than one chat request, so one with the wanted model is enough; the
    // others are listed if none matches.
    for (const auto& r : llm_->chat_requests()) {
      seen = seen || FakeLlm::model_of(r) == c.want_model;
      models += FakeLlm::model_of(r) + " ";
    }
    EXPECT_TRUE(seen) << models;
    // Wait for the answer to land before the next prompt.
    for (int i = 0; i < 400; ++i) {
      auto page = client().messages(ctx, session->id, 50, "");
      std::size_t idle = 0;
      // A failed call counts as a page without messages and is simply tried again, for about 10
      // seconds in all.
      for (const auto& m : page ? page->messages : std::vector<Message>{}) idle += m.role == "idle";
      if (idle >= round) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ++round;
  }
  auto page = client().messages(ctx, session->id, 0, "");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_THAT(*json::encode(*page), HasSubstr("hello from the fake"));
  // The cursor check below indexes with n - 4, which would wrap around on an unsigned size below
  // four.
  ASSERT_GE(page->messages.size(), 4u);
  const auto first_user = std::find_if(page->messages.begin(), page->messages.end(),
                                       [](const Message& m) { return m.role == "user"; });
  ASSERT_NE(first_user, page->messages.end());
  EXPECT_EQ(first_user->text, "say hi") << "oldest first";
  EXPECT_EQ(page->messages.front().role, "model-switched") << "OpenCode notes the session's model";
  auto first_two = client().messages(ctx, session->id, 2, "");
  ASSERT_TRUE(first_two);
  EXPECT_EQ(first_two->messages.size(), 2u);
  // The newest page's cursor leads to the two messages before it.
  ASSERT_FALSE(first_two->next.empty());
  auto older = client().messages(ctx, session->id, 2, first_two->next);
  ASSERT_TRUE(older) << older.error().message();
  ASSERT_EQ(older->messages.size(), 2u);
  const auto n = page->messages.size();
  // Pages are oldest first inside but are walked from the newest end. With n = 10, the first page
  // holds indexes 8 and 9 of the full list and the cursor gives 6 and 7.
  EXPECT_EQ(older->messages[0].id, page->messages[n - 4].id);
  EXPECT_EQ(older->messages[1].id, page->messages[n - 3].id);

  // The event stream carried this session's events.
  bool session_event = false;
  // The stream may also carry events of other sessions, which are passed over. With nothing
  // waiting, the loop sleeps 5 ms before it looks again.
  for (int i = 0; i < 1000 && !session_event; ++i) {
    auto ev = events->try_recv();
    if (!ev) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    session_event = ev->session_id == session->id && !ev->type.empty();
  }
  EXPECT_TRUE(session_event);
  // Ends the subscription, then drains it until recv yields nothing. The drain uses the background
  // context because the stream's end, not a cancelled wait, has to stop it.
  cancel();
  while (events->recv(Context::background())) {
  }
}

TEST_F(OpenCodeIntegration, TerminalEchoResizeClose) {
  auto ctx = Context::background();
  auto session = client().create_session(ctx, work());
  ASSERT_TRUE(session);
  CreateTerminalRequest req;
  req.command = "/bin/sh";
  req.cwd = work();
  req.title = "t";
  req.size = {80, 24};
  auto term = client().create_persistent_terminal(ctx, session->id, req);
  ASSERT_TRUE(term) << term.error().message();
  ASSERT_FALSE(term->id.empty());
  auto conn = client().connect_persistent_terminal(ctx, term->id);
  ASSERT_TRUE(conn) << conn.error().message();
  // The shell has to compute the 42. The terminal may echo the typed line back, but that text
  // holds "$((40+2))" and cannot match "hi-42".
  ASSERT_TRUE((*conn)->write_input(ctx, "echo hi-$((40+2))\n"));
  std::string out;
  // One deadline covers the whole loop, so a silent terminal fails the test after 20 seconds.
  // Output is collected in out because the text can be split across messages.
  auto [rctx, rcancel] = platform::with_timeout(ctx, std::chrono::seconds(20));
  while (out.find("hi-42") == std::string::npos) {
    auto m = (*conn)->read(rctx);
    ASSERT_TRUE(m) << m.error().message() << " after " << out;
    out += m->data;
  }
  ASSERT_TRUE((*conn)->resize(ctx, {120, 40}));
  (void)(*conn)->close();
  // Closing is repeatable: the second call finds no terminal and still has to succeed.
  ASSERT_TRUE(client().close_persistent_terminal(ctx, term->id));
  EXPECT_TRUE(client().close_persistent_terminal(ctx, term->id)) << "already gone";
}

}  // namespace
}  // namespace malvoss::agentd::opencode
