/*
 * Builds errors as handles to shared, constant nodes, so copying an error copies a pointer, and
 * causes nest as further handles. The searches for an identity and for a payload type look at the
 * node itself first, then recurse into its causes in order. `wrap` and `join` compose the text and
 * leave building the node to `with_causes`.
 */
#include "platform/base/error.hpp"

namespace malvoss::platform {

struct Error::Node {
  std::string message;
  std::vector<Error> causes;
  std::shared_ptr<PayloadBase> payload;
};

Error::Error(std::string message, std::vector<Error> causes, std::shared_ptr<PayloadBase> payload)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::move(causes), std::move(payload)})) {}

Error Error::make(std::string message) { return Error(std::move(message), {}, nullptr); }

Error Error::with_causes(std::string message, std::vector<Error> causes) {
  return Error(std::move(message), std::move(causes), nullptr);
}

const std::string& Error::message() const noexcept { return node_->message; }

const std::vector<Error>& Error::causes() const noexcept { return node_->causes; }

bool Error::is(const Error& target) const noexcept {
  // Compares node pointers, so equal text alone does not match.
  if (node_ == target.node_) return true;
  for (const auto& c : node_->causes) {
    if (c.is(target)) return true;
  }
  return false;
}

const void* Error::find_payload(const std::type_info& type) const noexcept {
  if (node_->payload && node_->payload->type() == type) return node_->payload->get();
  for (const auto& c : node_->causes) {
    if (const void* p = c.find_payload(type)) return p;
  }
  return nullptr;
}

const void* Error::own_payload(const std::type_info& type) const noexcept {
  if (node_->payload && node_->payload->type() == type) return node_->payload->get();
  return nullptr;
}

Error wrap(const Error& cause, std::string_view context) {
  std::string text;
  // The 2 is for ": ": "load" around "sentinel" takes 4 + 2 + 8 = 14 characters.
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return Error::with_causes(std::move(text), {cause});
}

std::optional<Error> join(std::vector<Error> errors) {
  if (errors.empty()) return std::nullopt;
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) text.push_back('\n');
    text.append(errors[i].message());
  }
  // Moved only after the loop has read the messages. A single error also gets a new node around
  // it.
  return Error::with_causes(std::move(text), std::move(errors));
}

}  // namespace malvoss::platform
