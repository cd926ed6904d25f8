// A chat upstream's whole answer read without a tree, against the tree read it stands in for:
// refused exactly when a parse is refused or gives no object, and otherwise the same answer for
// a chat client and the same neutral form for any other.
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "fuzz/fuzz_input.hpp"
#include "llmprotocol/adapter.hpp"
#include "llmprotocol/utils.hpp"
#include "platform/base/clock.hpp"
#include "platform/json/json.hpp"
#include "platform/json/json_record.hpp"

using namespace malvoss;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::ManualClock clock(platform::TimePoint{} + std::chrono::seconds(1700000000));
  static const auto chat = [] {
    llmprotocol::init(clock);
    return llmprotocol::openai_chat_adapter();
  }();
  const auto text = fuzz::text(data, size);
  auto tree = platform::json::parse(text);
  auto read = llmprotocol::read_chat_answer(text);
  const bool object = tree && tree->is_object();
  if (read.has_value() != object) std::abort();
  if (!object) return 0;
  auto direct = llmprotocol::chat_response_to_chat(*tree);
  auto written = llmprotocol::write_chat_answer(*read);
  if (!direct || !written || *direct != *written) std::abort();
  auto ir = chat->decode_response(std::make_shared<const boost::json::value>(std::move(*tree)));
  if (!ir) std::abort();
  auto a = platform::json::encode(*ir);
  auto b = platform::json::encode(llmprotocol::decode_chat_answer(*read));
  if (a.has_value() != b.has_value() || (a && *a != *b)) std::abort();
  return 0;
}
