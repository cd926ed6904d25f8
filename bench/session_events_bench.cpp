// Public session events: a worker's run event read from the bus, projected and written as the
// client's event, beside a floor that reads and writes the same envelope with the same reader
// and writer; and a page of 20 stored replies of 2,000 chunks each turned into message views.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "service/conversation/session_events.hpp"
#include "service/conversation/session_service.hpp"

namespace {

namespace conv = malvoss::service::conversation;
namespace json = malvoss::platform::json;
namespace msg = malvoss::messaging;

// Adjacent raw literals join into one JSON text, so a comma or brace at a piece's edge belongs to
// the envelope. This is the small case: one short text delta as payload.
const std::string kDelta =
    R"({"id":"evt_1","type":"run.event","created_at":"2026-12-20T10:00:00.123456789Z","trace":{"trace_id":"tr_1","run_id":"run_1"},)"
    R"("route":{"org_id":1,"session_id":"sess_abc","worker_id":3,"assistant_id":2,"assistant_public_id":"assistant_x"},)"
    R"("body":{"seq":1234,"event":"message.delta","payload":{"message_id":"m_1","role":"assistant","content":"The quick brown fox jumps over the lazy dog, again and again. "},)"
    R"("reply_to_message_ids":["41"]}})";

// Inside a raw literal \n stays a backslash and an n, which JSON reads as an escaped newline. The
// decoder therefore has escapes to undo here, which kDelta does not ask of it.
const std::string kToolResult =
    R"({"id":"evt_2","type":"run.event","created_at":"2026-12-20T10:00:00.123456789Z","trace":{"trace_id":"tr_1","run_id":"run_1"},)"
    R"("route":{"org_id":1,"session_id":"sess_abc","worker_id":3,"assistant_id":2,"assistant_public_id":"assistant_x"},)"
    R"("body":{"seq":1235,"event":"tool_call.finished","payload":{"tool_result":{"tool_call_id":"call_1","name":"bash",)"
    R"("result":{"stdout":"total 8\ndrwxr-xr-x 2 a a 4096 .\n-rw-r--r-- 1 a a 12 README.md\n","exit_code":0},"elapsed_ms":12}},)"
    R"("reply_to_message_ids":["41"]}})";

// 0 picks the delta and any other value the tool result. It returns a reference to a constant, so
// picking an input copies nothing.
const std::string& input(int which) { return which == 0 ? kDelta : kToolResult; }

// Times decode, projection and encode together. Set it against BM_FloorEnvelopeRoundTrip at the
// same argument: the gap is the projection plus whatever differs between writing the public event
// and writing the envelope.
void BM_ProjectRunEvent(benchmark::State& state) {
  const std::string& in = input(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    auto ev = json::decode<msg::RunEventEnvelope>(in);
    auto pub = conv::project_run_event(*ev);
    // clear() keeps the capacity, so once the first pass has grown the string, later passes need
    // not pay for growth.
    out.clear();
    (void)json::encode_to(out, *pub);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ProjectRunEvent)->Arg(0)->Arg(1)->ArgName("delta0_tool1");

// Must keep the same inputs, buffer reuse and loop shape as BM_ProjectRunEvent, or the difference
// between the two stops meaning the projection.
void BM_FloorEnvelopeRoundTrip(benchmark::State& state) {
  const std::string& in = input(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    auto ev = json::decode<msg::RunEventEnvelope>(in);
    out.clear();
    (void)json::encode_to(out, *ev);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FloorEnvelopeRoundTrip)->Arg(0)->Arg(1)->ArgName("delta0_tool1");

// 20 replies × 2,000 chunks (mostly deltas, some tool calls and todos), converted from the row.
void BM_MessagePage(benchmark::State& state) {
  // Built before the timed loop and only read inside it, so each iteration converts identical rows
  // and the building is not measured.
  std::vector<malvoss::types::SessionMessage> page(20);
  for (std::size_t i = 0; i < page.size(); ++i) {
    auto& m = page[i];
    m.id = i + 1;
    m.role = "assistant";
    m.content = "done";
    for (int c = 0; c < 2000; ++c) {
      malvoss::types::MessageChunk ch;
      ch.seq = c + 1;
      ch.timestamp = 1766224800000 + c;
      ch.assistant_id = "assistant_x";
      if (c % 100 == 99) {
        ch.type = "tool_call.finished";
        ch.payload.text = R"({"tool_call_id":"call_1","name":"bash","result":{"stdout":"ok","exit_code":0}})";
      } else if (c % 100 == 50) {
        ch.type = "todo.updated";
        ch.payload.text = R"([{"id":"1","title":"plan","status":"done"},{"id":"2","title":"build","status":"pending"}])";
      } else {
        ch.type = "message.delta";
        ch.payload.text = R"({"message_id":"m_1","role":"assistant","content":"The quick brown fox jumps. "})";
      }
      m.chunks.push_back(std::move(ch));
    }
  }
  std::string out;
  for (auto _ : state) {
    // A fresh list each pass, so allocating the views counts towards the time, unlike the reused
    // output buffer.
    conv::MessageList list;
    list.total = 20;
    list.page = 1;
    for (const auto& m : page) list.items.push_back(conv::convert_to_contract_session_message(m, "sess_abc", "assistant_x"));
    out.clear();
    (void)json::encode_to(out, list);
    benchmark::DoNotOptimize(out.data());
  }
  // Size of the last pass's JSON, which stands for every pass because the page never changes.
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_MessagePage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
