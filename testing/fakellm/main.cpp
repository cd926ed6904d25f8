// The fake LLM provider as a program of its own, for test suites that are not C++ (the browser
// suite under web/e2e). Prints "listening <base url>" on stdout and runs until SIGTERM/SIGINT or
// until stdin closes.
//
// Control routes (JSON):
//   PUT /_control/rules   [{"match": "<text in the last user message>",   // "" matches anything
//                           "tool": {"name": "bash", "arguments": "{\"command\":\"ls\"}"},  // optional
//                           "say": "<text>",                               // default "ok"
//                           "hold": true}]                                  // optional
//     A chat request takes the first rule whose match occurs in its last user message. A rule with
//     a tool calls it first; once the conversation carries the tool's result, it says its text.
//     With no rule matching, the answer is "ok".
//     A "hold" rule streams the first part of its text and holds the rest until a release.
//   POST /_control/release    lets every held answer go on
//   GET  /_control/requests   the bodies of every chat request so far, as a JSON array
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  std::string say = "ok";
  bool hold = false;
};

std::mutex mu;
std::vector<Rule> rules;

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
    if (!rule.tool_name.empty() && !tool_result_after_last_user(r.body)) {
      return FakeTurn::tool_call(rule.tool_name, rule.tool_arguments);
    }
    return rule.hold ? FakeTurn::hold(rule.say) : FakeTurn::say(rule.say);
  }
  return FakeTurn::say("ok");
}

FakeReply set_rules(const RecordedRequest& r) {
  auto v = malvoss::platform::json::parse(r.body);
  if (!v || !v->is_array()) return FakeReply::json(400, R"({"error":"want a JSON array of rules"})");
  std::vector<Rule> next;
  for (const auto& item : v->as_array()) {
    if (!item.is_object()) return FakeReply::json(400, R"({"error":"a rule is an object"})");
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
    next.push_back(std::move(rule));
  }
  std::lock_guard lk(mu);
  rules = std::move(next);
  return FakeReply::json(200, R"({"ok":true})");
}

}  // namespace

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts, so all inherit it

  FakeLlm llm;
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

  // A parent that goes away closes our stdin; a signal ends us as well.
  std::atomic<bool> done{false};
  std::thread stdin_watch([&] {
    char buf[256];
    while (!done) {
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
