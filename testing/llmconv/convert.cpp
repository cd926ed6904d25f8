/*
 * Conversion goes through a neutral form: the source protocol's adapter decodes into it and the
 * target's encodes out of it. convert() handles requests and responses as single JSON documents
 * and hands transcripts to a Relay, which works event by event and keeps state for both sides.
 * goldens() does no conversion; it lists which source file, target and output path belong
 * together.
 */
#include "testing/llmconv/convert.hpp"

#include <boost/json/value.hpp>
#include <algorithm>

#include "llmprotocol/adapter.hpp"
#include "llmprotocol/capability.hpp"
#include "llmprotocol/stream_aggregator.hpp"
#include "llmprotocol/utils.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace malvoss::testing::llmconv {

namespace lp = llmprotocol;
using platform::Result;

namespace {

Result<lp::JsonPtr> parse(std::string_view text) {
  auto v = platform::json::parse(text);
  if (!v) return platform::fail(v.error());
  return std::make_shared<const boost::json::value>(std::move(*v));
}

// Takes the encoder's Result as it is, so an encoding error passes through without a check at each
// call.
Result<std::string> serialise(const Result<boost::json::value>& v) {
  if (!v) return platform::fail(v.error());
  return lp::marshal_json(*v);
}

// The router's stream relay in conversion mode, writing frames to a string.
class Relay {
 public:
  // The states are created from the members, not the parameters, which have been moved from by
  // then. This depends on up_ and entry_ being declared before them.
  Relay(lp::AdapterPtr up, lp::AdapterPtr entry, std::string entry_proto)
      : up_(std::move(up)), entry_(std::move(entry)), entry_proto_(std::move(entry_proto)),
        up_state_(up_->new_stream_state()), entry_state_(entry_->new_stream_state()) {}

  void feed(std::string_view text) {
    std::size_t pos = 0;
    // The <= gives text ending in a newline one more, empty line, which flushes the last event:
    // for "data: {}\n" (9 bytes) pos becomes 9 and the pass still runs.
    while (pos <= text.size()) {
      std::size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) nl = text.size();
      std::string_view line = platform::trim_space(text.substr(pos, nl - pos));
      pos = nl + 1;
      // Other fields such as "event:" match neither branch and are ignored.
      if (line.starts_with("data: ")) {
        std::string_view data = line.substr(6);
        // The pending event goes out before finalize(), and whatever follows the marker is not
        // read.
        if (data == "[DONE]") {
          flush();
          write(agg_.finalize());
          return;
        }
        current_ += data;
      } else if (line.empty()) {
        flush();
      }
    }
  }

  // The flush is for a transcript whose last data line has no newline, as feed() then leaves it
  // pending. The output is moved out, so a Relay serves one transcript.
  std::string finish_after(std::string_view transcript) {
    feed(transcript);
    flush();
    write(agg_.finalize());
    return std::move(out_);
  }

 private:
  // An event that does not parse or decode is dropped and the stream goes on. The early return
  // makes repeated blank lines harmless.
  void flush() {
    if (current_.empty()) return;
    std::string data = std::move(current_);
    current_.clear();
    auto obj = parse(data);
    if (!obj) return;
    auto evs = up_->decode_stream_event(*obj, up_state_.get());
    if (!evs) return;
    for (auto& e : *evs) write(agg_.process_ir_event(std::move(e)));
  }

  // After an error the client has its answer: nothing follows it.
  void write(const std::vector<lp::IRStreamEvent>& evs) {
    for (const auto& e : evs) {
      if (failed_) return;
      auto payloads = entry_->encode_stream_event(e, entry_state_.get());
      if (!payloads) continue;
      for (const auto& p : *payloads) {
        auto text = lp::marshal_json(p);
        if (!text) continue;
        out_ += lp::entry_frame(entry_proto_, e.type, p, *text);
      }
      // Set only when the target could encode the error; one that yields no payload does not
      // silence later events. All payloads of the error itself are written first, because the flag
      // is tested per event.
      if (e.type == lp::kEventError && !payloads->empty()) failed_ = true;
      // The marker is not JSON, so it is added outside the framing.
      if (e.type == lp::kEventDone && entry_proto_ == lp::kOpenAIChat) out_ += "data: [DONE]\n\n";
    }
  }

  lp::AdapterPtr up_, entry_;
  std::string entry_proto_;
  std::unique_ptr<lp::StreamState> up_state_, entry_state_;
  lp::StreamAggregator agg_;
  std::string current_;
  std::string out_;
  bool failed_ = false;
};

}  // namespace

Result<std::string> convert(Kind kind, std::string_view from, std::string_view to, std::string_view input) {
  // Both adapters are looked up before the input is parsed, so an unknown protocol is reported
  // whatever the kind. After that a stream has no error result of its own.
  auto src = lp::get_adapter(from);
  if (!src) return platform::fail(src.error());
  auto dst = lp::get_adapter(to);
  if (!dst) return platform::fail(dst.error());
  if (kind == Kind::stream) return Relay(*src, *dst, std::string(to)).finish_after(input);
  auto body = parse(input);
  if (!body) return platform::fail(platform::wrap(body.error(), "parse input"));
  Result<std::string> out;
  if (kind == Kind::request) {
    auto req = (*src)->decode_request(*body);
    if (!req) return platform::fail(req.error());
    // The capabilities are those of the target, since it has to accept the request.
    auto norm = lp::normalize_request(*req, lp::capabilities_for_protocol(to));
    if (!norm) return platform::fail(norm.error());
    out = serialise((*dst)->encode_request(norm->or_original(*req)));
  } else {
    auto resp = (*src)->decode_response(*body);
    if (!resp) return platform::fail(resp.error());
    out = serialise((*dst)->encode_response(*resp));
  }
  if (!out) return out;
  return *out + "\n";
}

std::vector<Golden> goldens(const std::filesystem::path& testdata) {
  namespace fs = std::filesystem;
  std::vector<Golden> out;
  std::vector<std::string> protocols;
  for (auto p : {lp::kAnthropicMessages, lp::kGemini, lp::kOpenAIChat, lp::kOpenAIResponses}) {
    // A protocol without an adapter is left out both as source and as target.
    if (lp::get_adapter(p)) protocols.emplace_back(p);
  }
  for (const auto& from : protocols) {
    const fs::path dir = testdata / from;
    if (!fs::is_directory(dir)) continue;
    std::vector<fs::path> sources;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_regular_file()) sources.push_back(e.path());
    }
    // Directory iteration has no specified order; sorting keeps the list the same between runs.
    std::sort(sources.begin(), sources.end());
    for (const auto& s : sources) {
      const std::string name = s.filename().string();
      Kind kind;
      if (name.starts_with("request_")) {
        kind = Kind::request;
      } else if (name.starts_with("response_")) {
        kind = Kind::response;
      } else if (name.starts_with("stream_")) {
        kind = Kind::stream;
      } else {
        continue;
      }
      // The source protocol is also a target, so with four protocols registered each source file
      // gives four entries, one of them a round trip.
      for (const auto& to : protocols) {
        out.push_back({s, testdata / "golden" / (from + "_to_" + to) / name, kind, from, to});
      }
    }
  }
  return out;
}

}  // namespace malvoss::testing::llmconv
