// Helpers of the anthropic_messages adapter that callers and tests reach directly.
#pragma once

#include <string>
#include <string_view>

namespace malvoss::llmprotocol {

// Removes a leading "x-anthropic-billing-header:" line and at most one blank line after it.
std::string strip_leading_anthropic_billing_header(std::string_view text);
// "low", "medium", "high", "xhigh", "max" (trimmed, lower-cased), "minimal" as "low"; else "".
std::string normalize_anthropic_effort(std::string_view effort);

}  // namespace malvoss::llmprotocol
