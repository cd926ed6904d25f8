// `malvoss chat` spawned against a spawned `malvoss server` whose runs go to a spawned
// `malvoss worker claude`, the pinned Claude Code reaching the strict fake LLM through the
// worker's own router. The chat's input is a pipe the test types into; its standard output is
// read as the terminal would show it.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/process.hpp"
#include "platform/sql/db.hpp"
#include "testing/fake_llm.hpp"
#include "tests/e2e/spawned_server.hpp"

namespace malvoss::e2e {
namespace {

using malvoss::testing::FakeTurn;
using malvoss::testing::RecordedRequest;
using platform::Context;

constexpr auto kPatience = std::chrono::seconds(180);

bool contains(const RecordedRequest& r, std::string_view s) { return r.body.find(s) != std::string::npos; }

// One `malvoss chat` process: input typed through a pipe, output and log read as they grow.
class ChatProcess {
 public:
  ChatProcess(const fs::path& home, std::vector<std::string> args) {
    platform::ProcessOptions o;
    o.program = MALVOSS_BINARY;
    o.args = {"chat"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = platform::environment_with(std::vector<std::string>{
        "HOME=" + home.string(), "MALVOSS_SERVER_ADDR=", "MALVOSS_SERVER_URL=", "MALVOSS_AUTH_TOKEN="});
    o.dir = home.string();
    o.in = platform::Redirect::pipe();
    o.out = platform::Redirect::capture([this](std::string_view s) { append(out_, s); });
    o.err = platform::Redirect::capture([this](std::string_view s) { append(err_, s); });
    auto p = platform::Process::start(Context::background(), std::move(o));
    if (!p) {
      error_ = p.error().message();
      return;
    }
    proc_.emplace(std::move(*p));
    in_ = proc_->take_stdin();
  }
  ~ChatProcess() {
    if (proc_ && !proc_->exited()) proc_->stop(std::chrono::seconds(5));
    if (proc_) (void)proc_->wait();
  }

  const std::string& error() const { return error_; }
  std::string out() const {
    std::lock_guard lk(mu_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lk(mu_);
    return err_;
  }
  // Waits until standard output holds `n` prompts.
  bool prompts(std::size_t n, std::chrono::milliseconds limit = kPatience) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return count(out_, "\n> ") >= n; });
  }
  bool type(std::string_view line) { return in_ && in_->write(Context::background(), line).has_value(); }
  void close_input() {
    if (in_) in_->close();
  }
  // The exit code, or 128 + the signal.
  int wait() {
    (void)proc_->wait();
    const auto st = proc_->exit_status();
    if (!st) return -1;
    return st->signal != 0 ? 128 + st->signal : st->code;
  }

  static std::size_t count(const std::string& s, std::string_view what) {
    std::size_t n = 0;
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
    return n;
  }

 private:
  void append(std::string& to, std::string_view s) {
    {
      std::lock_guard lk(mu_);
      to.append(s);
    }
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string out_, err_;
  std::string error_;
  std::optional<platform::Process> proc_;
  std::optional<platform::PipeWriter> in_;
};

class CliChatIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server_.error(), "");
    ASSERT_TRUE(fs::exists(kTestingDir / "node_modules/.bin/claude")) << "run scripts/setup.sh (npm install in testing/)";
    // Claude Code resumes its session, so a turn's request holds the earlier ones: the newest
    // prompt decides, everything else (the first turn, title requests) is greeted.
    llm_.on_chat([](const RecordedRequest& r) {
      if (contains(r, "/EXIT")) return FakeTurn::say("Noted.");
      if (contains(r, "Tool done: listed")) return FakeTurn::say("The listing ran.");
      if (contains(r, "List the files") && contains(r, "\"name\":\"Bash\"")) {
        FakeTurn t = FakeTurn::tool_call("Bash", R"({"command":"echo Tool done: listed","description":"List"})");
        t.text = "Listing now.";
        return t;
      }
      if (contains(r, "Second line")) return FakeTurn::say_in_pieces("Second answer.", 2);
      return FakeTurn::say_in_pieces("Hello there, friend.", 3);
    });
    ASSERT_TRUE(server_.start(SpawnedServer::llm_section(llm_.base_url()))) << server_.last_error();
    // Nothing here provisions workers: the seeded deployment of worker 1 is the spawned one.
    auto db = platform::sql::open_postgres(Context::background(), server_.db_url(), {});
    ASSERT_TRUE(db) << db.error().message();
    auto st = db->exec(Context::background(), "UPDATE tovrin_worker_deployment SET status = 'ready' WHERE worker_id = 1");
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(worker_.start("claude", server_, server_.nats().url())) << worker_.last_error();
    jwt_ = server_.login();
    ASSERT_NE(jwt_, "");
    write_cli_config(jwt_);
  }
  void TearDown() override {
    (void)worker_.stop();
    (void)server_.stop();
  }

  fs::path home() const { return server_.dir() / "chat-home"; }
  void write_cli_config(const std::string& token) const {
    fs::create_directories(home() / ".malvoss");
    std::ofstream(home() / ".malvoss" / "config.yaml")
        << "server_addr: 127.0.0.1:" << server_.port() << "\nauth_token: " << token << "\n";
  }

  // One organisation call's "data" (null when the call failed).
  boost::json::value data(const std::string& action, const boost::json::object& body) const {
    const auto a = server_.post("/v1/" + action, boost::json::serialize(body), jwt_);
    const auto o = a.json();
    const auto* d = o.if_contains("data");
    EXPECT_TRUE(d != nullptr && o.at("code") == 0) << action << ": " << a.status << " " << a.body;
    return d != nullptr ? *d : boost::json::value();
  }
  std::string provider_calls() const {
    std::string out;
    for (const auto& c : llm_.calls())
      out += c.request.method + " " + c.request.target + (c.refused.empty() ? "" : " refused: " + c.refused) + "\n";
    return out;
  }

  malvoss::testing::FakeLlm llm_{malvoss::testing::FakeLlmOptions{.strict = true}};
  SpawnedServer server_{"cli_chat"};
  SpawnedWorker worker_;
  std::string jwt_;
};

std::string str(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* s = o != nullptr ? o->if_contains(key) : nullptr;
  return s != nullptr && s->is_string() ? std::string(s->as_string()) : std::string();
}

std::vector<std::string> lines_of(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    const auto nl = s.find('\n');
    out.emplace_back(s.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    s.remove_prefix(nl + 1);
  }
}

// The JSON values a line holds one after another (event texts printed without a break); empty
// when the line is anything else.
std::vector<boost::json::value> json_values(std::string_view line) {
  std::vector<boost::json::value> out;
  boost::json::stream_parser p;
  while (!line.empty()) {
    boost::system::error_code ec;
    const std::size_t used = p.write_some(line.data(), line.size(), ec);
    if (ec || !p.done()) return {};
    out.push_back(p.release());
    p.reset();
    line.remove_prefix(used);
  }
  return out;
}

// The streamed text of a line of "message.delta" events, of the message `id` (every message but
// the warnings when empty); nullopt when the line is not one. Claude Code's warnings on standard error (a model
// name it does not know) come as messages of their own, "[claude-code:…]".
std::optional<std::string> deltas(std::string_view line, const std::string& id = "") {
  const auto values = json_values(line);
  if (values.empty()) return std::nullopt;
  std::string text;
  for (const auto& v : values) {
    if (str(v, "type") != "message.delta") return std::nullopt;
    const auto* payload = v.as_object().if_contains("payload");
    if (payload == nullptr) return std::nullopt;
    const std::string content = str(*payload, "content");
    const bool warning = content.starts_with("[claude-code:");
    if (id.empty() ? !warning : str(*payload, "message_id") == id) {
      text += content;
    } else if (!warning) {
      return std::nullopt;
    }
  }
  return text;
}

// A turn's answer as printed: the empty line after the post, the deltas on one line and its line
// break, the whole answer ("message.result") on a line of its own. The answer's text; nullopt
// (and a failure) when the turn printed anything else.
std::optional<std::string> answer_of(const std::string& turn) {
  const auto lines = lines_of(turn);
  EXPECT_EQ(lines.size(), 4u) << turn;
  if (lines.size() != 4u) return std::nullopt;
  EXPECT_EQ(lines[0], "") << turn;
  EXPECT_EQ(lines[3], "") << turn;
  const auto result = json_values(lines[2]);
  EXPECT_EQ(result.size(), 1u) << turn;
  if (result.size() != 1u || str(result[0], "type") != "message.result") return std::nullopt;
  const auto& payload = result[0].as_object().at("payload");
  const auto streamed = deltas(lines[1], str(payload, "message_id"));
  EXPECT_EQ(streamed, str(payload, "content")) << turn;
  return streamed;
}

// What one turn printed: from the empty line after the post up to the prompt that follows.
std::string turn_text(const std::string& out, std::size_t turn_prompt) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < turn_prompt; ++i) at = out.find("\n> ", at) + 3;
  const auto end = out.find("\n> ", at);
  return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST_F(CliChatIntegration, ConversationStaysInOneProjectAndTask) {
  ChatProcess chat(home(), {"hi"});
  ASSERT_EQ(chat.error(), "");
  ASSERT_TRUE(chat.prompts(1)) << chat.out() << "\nstderr:\n" << chat.err() << provider_calls() << worker_.log();

  // Sent before the first prompt.
  ASSERT_TRUE(chat.out().ends_with("\n> ")) << chat.out();
  EXPECT_EQ(answer_of(turn_text(chat.out(), 0)), "Hello there, friend.");

  // Spaces only prompt again; the second line is trimmed and goes to the same project and task.
  ASSERT_TRUE(chat.type("   \n  Second line  \n"));
  ASSERT_TRUE(chat.prompts(3)) << chat.out() << "\nstderr:\n" << chat.err() << provider_calls();
  EXPECT_EQ(turn_text(chat.out(), 1), "") << chat.out();
  EXPECT_EQ(answer_of(turn_text(chat.out(), 2)), "Second answer.");

  // A tool call after streamed text starts a fresh line.
  ASSERT_TRUE(chat.type("List the files\n"));
  ASSERT_TRUE(chat.prompts(4)) << chat.out() << "\nstderr:\n" << chat.err() << provider_calls();
  {
    const std::string turn = turn_text(chat.out(), 3);
    const auto lines = lines_of(turn);
    auto call = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("[tool_call] "); });
    ASSERT_NE(call, lines.end()) << turn;
    const auto v = json_values(std::string_view(*call).substr(12));
    ASSERT_EQ(v.size(), 1u) << *call;
    EXPECT_EQ(str(v[0], "type"), "tool_call.started");
    EXPECT_EQ(str(v[0].as_object().at("payload"), "name"), "Bash") << *call;
    ASSERT_NE(call, lines.begin());
    EXPECT_EQ(deltas(*(call - 1)), "Listing now.") << turn;
    EXPECT_NE(turn.find("The listing ran."), std::string::npos) << turn;
  }

  // "/EXIT" is a message; " /exit " ends the chat without another prompt.
  ASSERT_TRUE(chat.type("/EXIT\n"));
  ASSERT_TRUE(chat.prompts(5)) << chat.out() << "\nstderr:\n" << chat.err() << provider_calls();
  ASSERT_TRUE(chat.type(" /exit \n"));
  EXPECT_EQ(chat.wait(), 0) << chat.err();
  EXPECT_TRUE(chat.out().ends_with("\n> ")) << chat.out();
  EXPECT_EQ(ChatProcess::count(chat.out(), "\n> "), 5u) << chat.out();

  // Through the API: one project and one task, whose session holds every message sent.
  const auto projects = data("ListProjects", {{"offset", 0}, {"limit", 50}});
  const auto tasks = data("ListTasks", {{"list_all", true}, {"limit", 50}});
  ASSERT_TRUE(projects.is_object() && tasks.is_object());
  const auto& project_items = projects.at("items").as_array();
  const auto& task_items = tasks.at("items").as_array();
  ASSERT_EQ(project_items.size(), 1u) << boost::json::serialize(projects);
  ASSERT_EQ(task_items.size(), 1u) << boost::json::serialize(tasks);
  EXPECT_EQ(str(task_items[0], "project_id"), str(project_items[0], "public_id")) << boost::json::serialize(tasks);
  const auto* task_session = task_items[0].as_object().if_contains("session");
  const std::string session = task_session != nullptr ? str(*task_session, "session_id") : std::string();
  ASSERT_NE(session, "") << boost::json::serialize(tasks);
  const auto messages = data("GetSessionMessages", {{"session_id", session}, {"per_page", 100}});
  std::vector<std::string> sent;
  for (const auto& m : messages.at("items").as_array())
    if (str(m, "role") == "user") sent.push_back(str(m, "content"));
  EXPECT_EQ(sent, (std::vector<std::string>{"hi", "Second line", "List the files", "/EXIT"}))
      << boost::json::serialize(messages);
}

// Without a first message the prompt comes at once; end of input after a turn prints a line
// break and ends the process with status 0. A refused first message ends it with status 1.
TEST_F(CliChatIntegration, EndOfInputAndARefusedFirstMessage) {
  {
    ChatProcess chat(home(), {});
    ASSERT_EQ(chat.error(), "");
    ASSERT_TRUE(chat.prompts(1)) << chat.err();
    EXPECT_EQ(chat.out(), "\n> ");
    ASSERT_TRUE(chat.type("hi\n"));
    ASSERT_TRUE(chat.prompts(2)) << chat.out() << "\nstderr:\n" << chat.err() << provider_calls();
    chat.close_input();
    EXPECT_EQ(chat.wait(), 0) << chat.err();
    EXPECT_TRUE(chat.out().ends_with("\n> \n")) << chat.out();
    EXPECT_EQ(answer_of(turn_text(chat.out(), 1)), "Hello there, friend.");
  }
  {
    write_cli_config("not-a-token");
    ChatProcess chat(home(), {"hi"});
    ASSERT_EQ(chat.error(), "");
    EXPECT_EQ(chat.wait(), 1) << chat.out() << chat.err();
    EXPECT_EQ(ChatProcess::count(chat.out(), "\n> "), 0u) << chat.out();
    // Without --json the log shares standard output.
    EXPECT_NE(chat.out().find("chat: initial message failed: unexpected status 401: "), std::string::npos)
        << chat.out();
  }
}

}  // namespace
}  // namespace malvoss::e2e
