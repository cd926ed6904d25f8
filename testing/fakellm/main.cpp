// malvoss-fake-llm: the fake LLM provider as a program of its own, for test suites that are not
// C++ (the browser suite under web/e2e) and for trying local mode without a model account. It
// speaks OpenAI chat completions (and Anthropic messages and Gemini) under /v1, prints
// "listening <base url>" on stdout and runs until SIGTERM/SIGINT, or until its standard input,
// when that is a pipe, closes (a parent test runner went away).
//
//   malvoss-fake-llm [--listen 127.0.0.1:0] [--reply TEXT] [--rules FILE]
//
// Control routes (JSON):
//   PUT /_control/rules   [{"match": "<text in the last user message>",   // "" matches anything
//                           "tool": {"name": "bash", "arguments": "{\"command\":\"ls\"}"},  // optional
//                           "say": "<text>",                               // default: the reply
//                           "hold": true,                                   // optional
//                           "error": {"status": 400, "message": "<text>"}}] // optional
//     A chat request takes the first rule whose match occurs in its last user message. A rule with
//     a tool calls it first; once the conversation carries the tool's result, it says its text.
//     With no rule matching, the answer is the reply (--reply, default "ok").
//     A "hold" rule streams the first part of its text and holds the rest until a release.
//     An "error" rule answers that status with an OpenAI error object carrying the message.
//     --rules FILE loads the same array at start.
//   POST /_control/release    lets every held answer go on
//   GET  /_control/requests   the bodies of every chat request so far, as a JSON array
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <atomic>
#include <memory>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/cli/command.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/json.hpp"
#include "testing/fake_llm.hpp"

namespace {

namespace bj = boost::json;
using malvoss::testing::FakeLlm;
using malvoss::testing::FakeReply;
using malvoss::testing::FakeTurn;
using malvoss::testing::RecordedRequest;

struct Rule {
  std::string match;
  std::string tool_name;
  std::string tool_arguments;
  std::string say;  // empty: the reply
  bool hold = false;
  int error_status = 0;  // 0: no error
  std::string error_message;
};

std::mutex mu;
std::vector<Rule> rules;
std::string reply = "ok";

std::string str(const bj::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

bool tool_result_after_last_user(const std::string& body) {
  const auto tool = body.rfind("\"role\":\"tool\"");
  const auto user = body.rfind("\"role\":\"user\"");
  return tool != std::string::npos && (user == std::string::npos || tool > user);
}

FakeTurn answer(const RecordedRequest& r) {
  const std::string text = FakeLlm::last_user_text(r);
  std::lock_guard lk(mu);
  for (const auto& rule : rules) {
    if (!rule.match.empty() && text.find(rule.match) == std::string::npos) continue;
    if (rule.error_status != 0) {
      bj::object err{{"message", rule.error_message}, {"type", "invalid_request_error"}};
      auto body = malvoss::platform::json::encode(bj::value(bj::object{{"error", std::move(err)}}));
      return FakeTurn::error(rule.error_status, body ? *body : "{}");
    }
    if (!rule.tool_name.empty() && !tool_result_after_last_user(r.body)) {
      return FakeTurn::tool_call(rule.tool_name, rule.tool_arguments);
    }
    const std::string& text = rule.say.empty() ? reply : rule.say;
    return rule.hold ? FakeTurn::hold(text) : FakeTurn::say(text);
  }
  return FakeTurn::say(reply);
}

// The rules of a JSON array, or the problem with it.
std::string parse_rules(std::string_view text, std::vector<Rule>& out) {
  auto v = malvoss::platform::json::parse(text);
  if (!v || !v->is_array()) return "want a JSON array of rules";
  std::vector<Rule> next;
  for (const auto& item : v->as_array()) {
    if (!item.is_object()) return "a rule is an object";
    const auto& o = item.as_object();
    Rule rule;
    rule.match = str(o, "match");
    if (const auto* t = o.if_contains("tool"); t && t->is_object()) {
      rule.tool_name = str(t->as_object(), "name");
      rule.tool_arguments = str(t->as_object(), "arguments");
      if (rule.tool_arguments.empty()) rule.tool_arguments = "{}";
    }
    if (auto say = str(o, "say"); !say.empty()) rule.say = say;
    if (const auto* h = o.if_contains("hold"); h && h->is_bool()) rule.hold = h->as_bool();
    if (const auto* e = o.if_contains("error"); e && e->is_object()) {
      const auto& eo = e->as_object();
      const auto* st = eo.if_contains("status");
      rule.error_status = st && st->is_int64() ? static_cast<int>(st->as_int64()) : 500;
      if (rule.error_status < 400 || rule.error_status > 599) return "an error status is 400 to 599";
      rule.error_message = str(eo, "message");
    }
    next.push_back(std::move(rule));
  }
  out = std::move(next);
  return "";
}

FakeReply set_rules(const RecordedRequest& r) {
  std::vector<Rule> next;
  if (auto problem = parse_rules(r.body, next); !problem.empty()) {
    return FakeReply::json(400, R"({"error":")" + problem + R"("})");
  }
  std::lock_guard lk(mu);
  rules = std::move(next);
  return FakeReply::json(200, R"({"ok":true})");
}

// Runs the provider until a signal, or until a piped standard input closes.
int serve(const std::string& listen, sigset_t stop) {
  std::unique_ptr<FakeLlm> made;
  try {
    malvoss::testing::FakeLlmOptions options;
    options.listen = listen;
    made = std::make_unique<FakeLlm>(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "malvoss-fake-llm: listen %s: %s\n", listen.c_str(), e.what());
    return 1;
  }
  FakeLlm& llm = *made;
  llm.on_chat(answer);
  llm.http().on("PUT /_control/rules", set_rules);
  llm.http().on("POST /_control/release", [&llm](const RecordedRequest&) {
    llm.release();
    return FakeReply::json(200, R"({"ok":true})");
  });
  llm.http().on("GET /_control/requests", [&llm](const RecordedRequest&) {
    bj::array bodies;
    for (const auto& r : llm.chat_requests()) bodies.emplace_back(r.body);
    auto text = malvoss::platform::json::encode(bj::value(std::move(bodies)));
    return FakeReply::json(200, text ? *text : "[]");
  });

  std::printf("listening %s\n", llm.base_url().c_str());
  std::fflush(stdout);

  // A parent that goes away closes the pipe it gave us; a terminal or /dev/null is no parent.
  struct stat in {};
  const bool piped = ::fstat(STDIN_FILENO, &in) == 0 && S_ISFIFO(in.st_mode);
  std::atomic<bool> done{false};
  std::thread stdin_watch([&] {
    char buf[256];
    while (piped && !done) {
      pollfd p{STDIN_FILENO, POLLIN, 0};
      if (::poll(&p, 1, 200) > 0 && ::read(STDIN_FILENO, buf, sizeof buf) <= 0) {
        ::kill(::getpid(), SIGTERM);
        return;
      }
    }
  });
  int sig = 0;
  sigwait(&stop, &sig);
  done = true;
  stdin_watch.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts, so all inherit it

  std::string listen, rules_file;
  int code = 0;
  malvoss::platform::Command root;
  root.use = "malvoss-fake-llm";
  root.short_help = "A fake LLM provider (OpenAI chat completions under /v1) answering from scripts";
  root.long_help =
      "A fake LLM provider for tests and for trying Malvoss without a model account. It answers\n"
      "OpenAI chat completions (and Anthropic messages and Gemini) under /v1 with the reply, or\n"
      "with the rules of --rules or PUT /_control/rules, and prints \"listening <base url>\".\n"
      "Point a model provider at that URL, with any key and the model \"fake-model\".";
  root.example =
      "  malvoss-fake-llm --listen 127.0.0.1:9999 --reply \"Hello from the fake model.\"\n"
      "  malvoss-fake-llm --rules rules.json";
  root.silence_usage = true;
  root.args = malvoss::platform::no_args();
  root.flags().string(listen, "listen", "127.0.0.1:0", "address to listen on (port 0: a free port)");
  root.flags().string(reply, "reply", "ok", "the answer to every chat request that no rule matches");
  root.flags().string(rules_file, "rules", "", "a JSON file with the rules of PUT /_control/rules");
  root.run = [&](malvoss::platform::Command&, const malvoss::platform::Command::Args&) -> malvoss::platform::Status {
    if (!rules_file.empty()) {
      auto text = malvoss::platform::read_file(rules_file, 16 << 20);
      if (!text) return malvoss::platform::fail(text.error());
      std::vector<Rule> loaded;
      if (auto problem = parse_rules(*text, loaded); !problem.empty()) {
        return malvoss::platform::fail("rules " + rules_file + ": " + problem);
      }
      rules = std::move(loaded);
    }
    code = serve(listen, stop);
    return {};
  };
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!root.execute(args)) return 2;
  return code;
}
