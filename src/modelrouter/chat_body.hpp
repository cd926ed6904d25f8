// A chat-completions request read once, without a tree, and the chat upstream's body written
// straight from it: the bytes the chat adapter's decode, normalise and encode would give, at a
// fraction of their work.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace malvoss::modelrouter {

// The top-level members of a body that a tree parse accepts, each as its exact text, sorted
// by key, one per key (the last, as a tree keeps it).
struct ChatBody {
  struct Member {
    std::string key;
    std::string_view raw;
  };
  std::vector<Member> members;
  std::string model;  // "model" trimmed; "" when absent or not a text
  bool stream = false;  // "stream" is true
};

// Nullopt when `body` is not a JSON object or a tree parse would refuse it (a number beyond a
// float64). The members point into `body`.
std::optional<ChatBody> read_chat_body(std::string_view body);

// The upstream body for a chat upstream with `model` as its model, byte for byte what the
// conversion through the neutral form writes. Nullopt where that conversion refuses the
// request (an image with neither data nor an address) or a value nests deeper than 200 levels
// (the conversion's writer has limits of its own): the caller runs the conversion for its answer.
std::optional<std::string> chat_upstream_body(const ChatBody& body, std::string_view model);

}  // namespace malvoss::modelrouter
