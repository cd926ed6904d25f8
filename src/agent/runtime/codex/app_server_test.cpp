/*
 * Drives the app-server client against a scripted fake process, to check how calls share the
 * reading of one output stream. Each test writes its steps to a script file, starts the fake
 * through start_fake, sets hooks and then makes calls. In the script "expect" names the method the
 * fake waits for, "send" writes a line of its own and "reply" answers the request. The tests
 * remove the hooks before the locals they refer to go out of scope.
 */
#include "agent/runtime/codex/app_server.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "agent/runtime/codex/test_support.hpp"
#include "platform/json/json.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::agent::runtime::codex {
namespace {

namespace bj = boost::json;

std::shared_ptr<AppServer> start_fake(const testing::TempDir& dir, const bj::array& steps) {
  // The handshake comes first in each script, because starting the client already sends initialize
  // and initialized.
  bj::array script{bj::object{{"expect", "initialize"}}, bj::object{{"reply", bj::object{}}},
                   bj::object{{"expect", "initialized"}}};
  for (const auto& s : steps) script.push_back(s);
  const auto script_file = dir.path() / "script.json";
  // The temporary stream is closed at the end of this statement, so the script is whole on disk
  // before the fake starts.
  std::ofstream(script_file) << bj::serialize(script);
  const std::vector<std::string> env{"PATH=/usr/bin:/bin", "FAKE_CODEX_SCRIPT=" + script_file.string(),
                                     "FAKE_CODEX_RECEIVED=" + (dir.path() / "received.jsonl").string()};
  auto srv = start_app_server(Context::background(), (test::kTestingDir / "fake_codex_app_server.py").string(),
                              dir.path().string(), env, {}, {}, dir.path().string());
  // EXPECT rather than ASSERT, since ASSERT needs a void function; on failure the tests get a null
  // pointer and stop at their own check.
  EXPECT_TRUE(srv) << srv.error().message();
  return srv ? *srv : nullptr;
}

// Calls waiting together read the output in turns with the reader thread. Whoever reads a line,
// every line is handled once and in the order it was written: a call's answer reaches it only
// after the hooks of the lines before it ran, and the hooks run on the reader thread alone.
TEST(AppServerTransport, WaitingCallsReadTheOutputWithoutLosingOrReorderingLines) {
  // The script holds one block per call, so kCalls has to divide evenly by kCallers: 240 / 4 gives
  // 60 calls each.
  constexpr int kCalls = 240;
  constexpr int kCallers = 4;
  auto dir = *testing::TempDir::create("codexleader");
  bj::array script;
  for (int i = 0; i < kCalls; ++i) {
    script.push_back(bj::object{{"expect", "bench/echo"}});
    const bj::object params{{"i", i}};
    if (i % 7 == 3) {
      script.push_back(bj::object{
          {"send", bj::object{{"jsonrpc", "2.0"}, {"id", "r" + std::to_string(i)}, {"method", "ask"}, {"params", params}}}});
    } else {
      script.push_back(bj::object{{"send", bj::object{{"jsonrpc", "2.0"}, {"method", "note"}, {"params", params}}}});
    }
    // The reply carries the same i as the line sent just before it, which tells a caller whose
    // hook must have run by then.
    script.push_back(bj::object{{"reply", params}});
  }
  auto srv = start_fake(dir, script);
  ASSERT_TRUE(srv);

  // Guards all the locals below that the hooks and the callers share.
  std::mutex mu;
  std::vector<int> handled;  // the i of each line's hook, in the order they ran
  std::set<std::thread::id> caller_threads;
  bool hook_on_caller = false;
  auto index_of = [](const json::RawJson& params) {
    return static_cast<int>(platform::json::parse(params.text)->as_object().at("i").as_int64());
  };
  auto record = [&](int i) {
    std::lock_guard lk(mu);
    hook_on_caller = hook_on_caller || caller_threads.contains(std::this_thread::get_id());
    handled.push_back(i);
  };
  srv->set_hooks([&](const std::string&, const json::RawJson& params) { record(index_of(params)); },
                    [&](const ServerRequest& req) { record(index_of(req.params)); },
                    nullptr);

  std::vector<int> answers;
  std::vector<std::string> faults;
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      {
        std::lock_guard lk(mu);
        // Registered before the first call, so that a hook run on this thread would be noticed.
        caller_threads.insert(std::this_thread::get_id());
      }
      for (int k = 0; k < kCalls / kCallers; ++k) {
        auto r = srv->call(Context::background(), "bench/echo", R"({"k":1})");
        std::lock_guard lk(mu);
        if (!r) {
          faults.push_back(r.error().message());
          return;
        }
        // All callers send the same params; which step answered is known only from the i in the
        // answer.
        const int i = index_of(*r);
        answers.push_back(i);
        if (std::find(handled.begin(), handled.end(), i) == handled.end()) {
          faults.push_back("answer " + std::to_string(i) + " came before the hook of the line before it");
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  srv->remove_hooks();
  srv->close();

  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_FALSE(hook_on_caller);
  std::vector<int> all(kCalls);
  for (int i = 0; i < kCalls; ++i) all[i] = i;
  // Compared unsorted, as the order of the hooks is what is tested; the answers are sorted first
  // because the callers finish in any order.
  EXPECT_EQ(handled, all);
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, all);
}

// A call that ends with its context while nothing answers it gives the output up: the next
// call is answered, and the late answer of the first reaches no one.
TEST(AppServerTransport, ACancelledCallLeavesTheOutputToTheNext) {
  auto dir = *testing::TempDir::create("codexleader");
  auto srv = start_fake(dir, {bj::object{{"expect", "first"}},
                              bj::object{{"send", bj::object{{"jsonrpc", "2.0"}, {"method", "started"}}}},
                              bj::object{{"expect", "second"}},
                              bj::object{{"send", bj::object{{"jsonrpc", "2.0"}, {"id", 2}, {"result", "late"}}}},
                              bj::object{{"reply", "second's"}}});
  ASSERT_TRUE(srv);
  auto [ctx, cancel] = platform::with_cancel(Context::background());
  // The hook keeps its own copy of cancel and ends the context from the reader thread.
  srv->set_hooks([cancel = cancel](const std::string&, const json::RawJson&) { cancel(); }, nullptr, nullptr);
  auto first = srv->call(ctx, "first", "");
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is(platform::ErrCanceled)) << first.error().message();
  auto second = srv->call(Context::background(), "second", "");
  ASSERT_TRUE(second) << second.error().message();
  // The result is raw JSON text, so the quotes belong to the string compared.
  EXPECT_EQ(second->text, R"("second's")");
  srv->remove_hooks();
  srv->close();
}

}  // namespace
}  // namespace malvoss::agent::runtime::codex
