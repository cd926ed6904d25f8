// The request-id splice on envelope answers of 1 KB, 100 KB and 5 MB, beside boost::json::parse
// of the same bytes (the floor it must stay well under: it checks and walks, it builds no tree).
#include <benchmark/benchmark.h>

#include <string>

#include <boost/json/parse.hpp>

#include "api/response/response.hpp"

namespace {

std::string envelope(std::size_t bytes) {
  std::string data = "[";
  for (int i = 0; data.size() < bytes; ++i) {
    if (i) data += ',';
    data += R"({"id":)" + std::to_string(i) +
            R"(,"name":"项目 project \"alpha\"","status":"active","tags":["a","b"],"score":12.5,"ok":true})";
  }
  data += ']';
  return R"({"code":0,"message":"success","data":{"total":1,"list":)" + data + "}}";
}

void args(benchmark::internal::Benchmark* b) { b->Arg(1 << 10)->Arg(100 << 10)->Arg(5 << 20); }

void BM_Splice(benchmark::State& state) {
  const std::string body = envelope(static_cast<std::size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(malvoss::api::response::inject_request_id(body, "0123456789abcdef0123456789abcdef", out));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Splice)->Apply(args);

void BM_BoostJsonParse(benchmark::State& state) {
  const std::string body = envelope(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BoostJsonParse)->Apply(args);

}  // namespace
