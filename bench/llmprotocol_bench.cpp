// LLM protocol translation: a chat body through decode, normalise, encode and sorted
// serialisation at 10 KB, 200 KB and 1 MB (written by our writer, and as a JavaScript client
// writes it: <, > and & as they are), plus the model router's one-message request (size 0); the
// same bytes from the router's direct chat writer beside them; and a stream of 10,000 small deltas with tool
// arguments through decode, aggregate, encode and framing. Each runs beside a plain parse +
// serialise of the same bytes, the floor any relay pays; the ratio is the translation's cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "llmprotocol/adapter.hpp"
#include "llmprotocol/capability.hpp"
#include "llmprotocol/stream_aggregator.hpp"
#include "llmprotocol/utils.hpp"
#include "modelrouter/chat_body.hpp"
#include "platform/base/clock.hpp"
#include "platform/json/json.hpp"

namespace lp = malvoss::llmprotocol;
namespace json = malvoss::platform::json;

namespace {

// Needs at least one value, since it dereferences the iterator it finds.
double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// A function-local static runs its initialiser once, so each benchmark that uses the adapters can
// call this first and still work when a filter selects it alone.
void init_once() {
  static bool done = [] {
    lp::init(malvoss::platform::system_clock());
    return true;
  }();
  (void)done;
}

// An agent conversation: file reads as tool calls and results, until `target` bytes.
std::string chat_body(std::size_t target, bool js) {
  boost::json::array msgs;
  msgs.push_back({{"role", "system"}, {"content", "You are a coding agent. Use the tools."}});
  msgs.push_back({{"role", "user"}, {"content", "Fix the failing test in <pkg/server>."}});
  boost::json::array tools;
  for (int i = 0; i < 12; ++i) {
    tools.push_back({{"type", "function"},
                     {"function",
                      {{"name", "tool_" + std::to_string(i)},
                       {"description", "Does thing number " + std::to_string(i) + " to the workspace."},
                       {"parameters",
                        {{"type", "object"},
                         {"properties", {{"path", {{"type", "string"}}}, {"limit", {{"type", "integer"}}}}},
                         {"required", {"path"}}}}}}});
  }
  // 91 bytes with quotes, &, < and a newline, so the tool results are full of characters that a
  // writer may have to escape.
  const std::string line = "func handler(w http.ResponseWriter, r *http.Request) { if r.Method != \"POST\" && x < 3 {} }\n";
  // An estimate and not the encoded length: each turn adds 20 * 91 = 1820 bytes of file plus 200
  // for the rest, 2020 in all. A 10 KB target (10240) therefore stops after 6 turns, as 5 turns
  // reach only 10100. Escapes and the tool list are not counted, and the number of turns is the
  // same for both values of js.
  std::size_t size = 0;
  for (int turn = 0; size < target; ++turn) {
    // The tool message below must carry the same id as the call it answers; the turn number keeps
    // ids distinct within the body.
    const std::string id = "call_" + std::to_string(turn);
    msgs.push_back({{"role", "assistant"},
                    {"content", "Reading file " + std::to_string(turn) + "."},
                    {"tool_calls",
                     {{{"id", id},
                       {"type", "function"},
                       {"function", {{"name", "tool_1"}, {"arguments", "{\"path\":\"pkg/f" + std::to_string(turn) + ".go\"}"}}}}}}});
    std::string file;
    for (int i = 0; i < 20; ++i) file += line;
    msgs.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", file}});
    size += file.size() + 200;
  }
  boost::json::object body{{"model", "gpt-4o"}, {"stream", true}, {"messages", std::move(msgs)},
                           {"tools", std::move(tools)}, {"temperature", 0.2}, {"max_tokens", 4096}};
  json::EncodeOptions o;
  // The only effect of js: both variants hold the same conversation and differ just in how it is
  // escaped.
  o.escape_html = !js;
  return *json::encode(boost::json::value(std::move(body)), o);
}

// Returns the body for a size and escaping pair, building it on first use; an empty string marks
// one not built yet. References into a std::map stay valid when other entries are added, so
// callers may keep theirs. The map has no lock, so it relies on these benchmarks running on one
// thread.
const std::string& body_of(const benchmark::State& state) {
  static std::map<std::pair<std::int64_t, std::int64_t>, std::string> bodies;
  const auto kb = state.range(0), js = state.range(1);
  auto& b = bodies[{kb, js}];
  if (b.empty()) {
    // Size 0 is a fixed request, so js has no effect on it.
    b = kb == 0 ? R"({"model":"bench:r1","messages":[{"role":"user","content":"Say something."}]})"
                : chat_body(static_cast<std::size_t>(kb) * 1024, js != 0);
  }
  return b;
}

// Gives seven runs: the fixed request once, then three sizes for each of the two escapings. The
// three chat benchmarks share this list, so their rows can be compared one to one.
void body_args(benchmark::internal::Benchmark* b) {
  b->Args({0, 0});
  for (std::int64_t js : {0, 1})
    for (std::int64_t kb : {10, 200, 1024}) b->Args({kb, js});
}

// The upstream body of the translation, as the router's conversion makes it.
std::string translate(const std::string& body) {
  auto chat = *lp::get_adapter(lp::kOpenAIChat);
  const auto& caps = lp::capabilities_for_protocol(lp::kOpenAIChat);
  // The decoder takes the tree as a shared pointer to const, so the parsed value is moved to the
  // heap before the call.
  auto tree = std::make_shared<const boost::json::value>(*json::parse(body));
  auto req = chat->decode_request(tree);
  auto norm = lp::normalize_request(*req, caps);
  // req is read again here after normalising, so it must stay intact and must not be moved into
  // normalize_request.
  auto out = chat->encode_request(norm->or_original(*req));
  return *lp::marshal_json(*out);
}

void BM_ChatTranslate(benchmark::State& state) {
  init_once();
  const std::string& body = body_of(state);
  for (auto _ : state) {
    auto text = translate(body);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  // The real length of the body, since the size in the benchmark's name is only the target.
  state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ChatTranslate)->Apply(body_args)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);

// The model router's chat body for a chat upstream: the same bytes, read once without a tree.
void BM_ChatDirect(benchmark::State& state) {
  init_once();
  const std::string& body = body_of(state);
  // Copied into a std::string because the parsed tree is a temporary that is gone at the end of
  // this statement. Taking the name from the body itself gives the direct writer the same model as
  // the translation sees.
  const auto model = std::string(json::parse(body)->as_object().at("model").as_string());
  // Checked once per run, before the timed loop. The two timings are comparable only if both paths
  // produce identical bytes, so a difference ends the benchmark with an error and not with a
  // number.
  if (malvoss::modelrouter::chat_upstream_body(*malvoss::modelrouter::read_chat_body(body), model) != translate(body)) {
    state.SkipWithError("the direct writer's bytes differ from the translation's");
    return;
  }
  for (auto _ : state) {
    auto read = malvoss::modelrouter::read_chat_body(body);
    auto text = malvoss::modelrouter::chat_upstream_body(*read, model);
    benchmark::DoNotOptimize(text->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ChatDirect)->Apply(body_args)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);

// Calls nothing from the protocol library, so it needs no init_once.
void BM_ChatPlainPass(benchmark::State& state) {
  const std::string& body = body_of(state);
  json::EncodeOptions o;
  // The translation's output is sorted as well, so the floor has to pay for sorting too.
  o.sort_keys = true;
  for (auto _ : state) {
    auto tree = json::parse(body);
    auto text = json::encode(*tree, o);
    benchmark::DoNotOptimize(text->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ChatPlainPass)->Apply(body_args)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);

// 10,000 upstream chunks: half text deltas, then one call whose arguments come in small pieces.
const std::vector<std::string>& stream_chunks() {
  // The pieces add up to exactly 10,000: one role chunk, 5000 text deltas, one chunk opening the
  // call, 4997 argument pieces and one closing chunk. Change one of the loops and another has to
  // make up for it.
  static const std::vector<std::string> chunks = [] {
    std::vector<std::string> out;
    const std::string head = R"({"id":"chatcmpl-b","object":"chat.completion.chunk","created":1,"model":"gpt-4o","choices":[{"index":0,"delta":)";
    out.push_back(head + R"({"role":"assistant","content":""},"finish_reason":null}]})");
    for (int i = 0; i < 5000; ++i) out.push_back(head + R"({"content":"word )" + std::to_string(i) + R"( "},"finish_reason":null}]})");
    // Only this chunk carries the call's id and name. The later pieces refer to it by index 0
    // alone, so it has to come before them.
    out.push_back(head + R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"write_file","arguments":""}}]},"finish_reason":null}]})");
    // The arguments are JSON text inside a JSON string, hence the escaped quotes. For i = 3 the
    // decoded piece is "k3":1, which is a fragment and not valid JSON by itself.
    for (int i = 0; i < 4997; ++i) out.push_back(head + R"({"tool_calls":[{"index":0,"function":{"arguments":"\"k)" + std::to_string(i) + R"(\":1,"}}]},"finish_reason":null}]})");
    out.push_back(head + R"({},"finish_reason":"tool_calls"}]})");
    return out;
  }();
  return chunks;
}

void BM_StreamTranslate(benchmark::State& state) {
  init_once();
  const auto& chunks = stream_chunks();
  auto chat = *lp::get_adapter(lp::kOpenAIChat);
  for (auto _ : state) {
    // One state serves decoding the upstream and the other encoding for the client. Both are made
    // anew on each pass, like the aggregator, so nothing carries over from the stream before.
    auto up = chat->new_stream_state();
    auto entry = chat->new_stream_state();
    lp::StreamAggregator agg;
    std::string out;
    // Captures entry and out by reference, so it is valid only within this pass. One event may
    // encode to several payloads, and each gets its own frame.
    auto write = [&](const std::vector<lp::IRStreamEvent>& evs) {
      for (const auto& e : evs) {
        auto payloads = chat->encode_stream_event(e, entry.get());
        for (const auto& p : *payloads) {
          out += lp::sse_frame(lp::kOpenAIChat, lp::sse_event_name(p), *lp::marshal_json(p));
        }
      }
    };
    for (const auto& c : chunks) {
      auto tree = std::make_shared<const boost::json::value>(*json::parse(c));
      auto evs = chat->decode_stream_event(tree, up.get());
      // Each event is moved into the aggregator, and what comes back is written at once, which
      // keeps the output in stream order.
      for (auto& e : *evs) write(agg.process_ir_event(std::move(e)));
    }
    // Has to follow the last chunk: it ends the aggregation, and the events it returns belong to
    // the output as well.
    write(agg.finalize());
    benchmark::DoNotOptimize(out.data());
  }
  // Counts chunks and not bytes, so the rate reads as chunks per second here and in the plain
  // pass.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * chunks.size()));
}
BENCHMARK(BM_StreamTranslate)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", min_of);

void BM_StreamPlainPass(benchmark::State& state) {
  const auto& chunks = stream_chunks();
  json::EncodeOptions o;
  o.sort_keys = true;
  for (auto _ : state) {
    std::string out;
    for (const auto& c : chunks) {
      auto tree = json::parse(c);
      // Frames each chunk by hand as one server-sent event, where the blank line marks its end.
      out += "data: " + *json::encode(*tree, o) + "\n\n";
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * chunks.size()));
}
BENCHMARK(BM_StreamPlainPass)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", min_of);

}  // namespace
