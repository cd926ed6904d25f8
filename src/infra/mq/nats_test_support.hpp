// A real nats-server with a NATS bus on it and a raw libnats connection beside it, to look at
// streams and consumers the way an operator would. Header-only; tests include it.
#pragma once

#include <nats/nats.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "infra/mq/nats_bus.hpp"
#include "infra/mq/test_support.hpp"
#include "testing/nats_server.hpp"

namespace malvoss::infra::mq::testing {

class NatsPeer {
 public:
  // Starts the server; ASSERTs inside, so call through ASSERT_NO_FATAL_FAILURE.
  void start() {
    auto started = malvoss::testing::NatsServer::start();
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::make_unique<malvoss::testing::NatsServer>(std::move(*started));
    ASSERT_EQ(natsConnection_ConnectTo(&nc_, server_->url().c_str()), NATS_OK) << nats_GetLastError(nullptr);
    ASSERT_EQ(natsConnection_JetStream(&js_, nc_, nullptr), NATS_OK);
  }
  ~NatsPeer() {
    jsCtx_Destroy(js_);
    natsConnection_Destroy(nc_);
  }

  const std::string& url() const { return server_->url(); }
  malvoss::testing::NatsServer& server() { return *server_; }
  natsConnection* conn() const { return nc_; }
  jsCtx* js() const { return js_; }

  std::unique_ptr<NatsBus> bus(NatsOptions opts = {}) {
    auto b = new_nats(url(), opts);
    EXPECT_TRUE(b) << b.error().message();
    return b ? std::move(*b) : nullptr;
  }

  std::uint64_t last_seq(const std::string& stream) const {
    jsStreamInfo* si = nullptr;
    jsErrCode jerr{};
    if (js_GetStreamInfo(&si, js_, stream.c_str(), nullptr, &jerr) != NATS_OK) return 0;
    auto seq = si->State.LastSeq;
    jsStreamInfo_Destroy(si);
    return seq;
  }

  // Waits until the consumer has no message awaiting acknowledgement: "acked", or what it
  // still has ("ack_pending=N", "no consumer"). With `undelivered`, messages not yet delivered
  // count too.
  std::string settled(const std::string& stream, const std::string& consumer, bool undelivered = false) const {
    std::string last;
    const auto end = std::chrono::steady_clock::now() + kPatience;
    do {
      jsConsumerInfo* ci = nullptr;
      jsErrCode jerr{};
      if (js_GetConsumerInfo(&ci, js_, stream.c_str(), consumer.c_str(), nullptr, &jerr) != NATS_OK) {
        return "no consumer";
      }
      const auto pending = ci->NumAckPending + (undelivered ? ci->NumPending : 0);
      jsConsumerInfo_Destroy(ci);
      if (pending == 0) return "acked";
      last = "ack_pending=" + std::to_string(pending);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < end);
    return last;
  }

 private:
  std::unique_ptr<malvoss::testing::NatsServer> server_;
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

// Error texts with the random inbox names replaced by "_INBOX".
inline std::string without_inbox(std::string s) {
  for (auto at = s.find("_INBOX."); at != std::string::npos; at = s.find("_INBOX.", at + 6)) {
    auto end = at + 7;
    while (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '.')) ++end;
    s.replace(at, end - at, "_INBOX");
  }
  return s;
}

}  // namespace malvoss::infra::mq::testing
