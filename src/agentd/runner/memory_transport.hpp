// For tests: a connection held in memory. The test scripts what the other side sends (frames
// or read errors) and sees every frame written.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentd/runner/interfaces.hpp"

namespace malvoss::agentd::runner {

class MemoryTransport final : public Transport {
 public:
  platform::Chan<platform::Result<protocol::Frame>> in{64};
  platform::Chan<protocol::Frame> out{8192};
  std::function<std::optional<platform::Error>(const protocol::Frame&)> write_fails;

  platform::Status close() override { return {}; }
  platform::Awaitable<platform::Result<protocol::Frame>> read(platform::Context ctx) override {
    auto r = co_await platform::async_recv(in, ctx);
    if (!r) co_return platform::fail(platform::wrap(r.error(), "read frame"));
    co_return std::move(*r);
  }
  platform::Awaitable<platform::Status> write(platform::Context ctx, protocol::Frame f) override {
    if (auto e = ctx.err()) co_return platform::fail(platform::wrap(*e, "write frame"));
    if (write_fails) {
      if (auto e = write_fails(f)) co_return platform::fail(*e);
    }
    out.try_send(std::move(f));
    co_return platform::Status{};
  }
  void push(protocol::Frame f) { in.try_send(platform::Result<protocol::Frame>(std::move(f))); }
  void push_error(std::string text) { push_error(platform::Error::make(std::move(text))); }
  void push_error(platform::Error e) { in.try_send(platform::Result<protocol::Frame>(platform::fail(std::move(e)))); }
  std::vector<protocol::Frame> sent() {
    std::vector<protocol::Frame> v;
    while (auto f = out.try_recv()) v.push_back(std::move(*f));
    return v;
  }
  // Blocks until a frame of `type` was written; frames of other types are dropped.
  protocol::Frame next_of(std::string_view type) {
    for (;;) {
      auto f = out.recv(platform::Context::background());
      if (!f || f->type == type) return f ? std::move(*f) : protocol::Frame{};
    }
  }
};

}  // namespace malvoss::agentd::runner
