// The conversions the model router performs, as a test tool: a request (decode, normalise for
// the target, encode), a complete response, or an SSE transcript (decode, aggregate, encode,
// frame). The golden files under src/llmprotocol/testdata are its output.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace malvoss::testing::llmconv {

enum class Kind { request, response, stream };

// Output bytes for `input` of protocol `from` converted to protocol `to`.
platform::Result<std::string> convert(Kind kind, std::string_view from, std::string_view to, std::string_view input);

// One golden file: a source under <testdata>/<from>/ named "<kind>_<name>.<ext>" converted to
// `to`, kept at <testdata>/golden/<from>_to_<to>/<same name>.
struct Golden {
  std::filesystem::path source;
  std::filesystem::path golden;
  Kind kind;
  std::string from;
  std::string to;
};
// Every source against every registered protocol, in name order.
std::vector<Golden> goldens(const std::filesystem::path& testdata);

}  // namespace malvoss::testing::llmconv
