// The session fixtures of the API test assembly: a real nats-server with the NATS bus on it, the
// real session service over the assembly's database and clock, and the run-command outbox
// dispatcher running on the same clock, woken by every committed post.
//
//   auto s = apitest::SessionFixture::start(**a);                  // ASSERT_TRUE(s)
//   handler::PermGuards guards((*s)->perm(), (*a)->pool(), handler::perm_caller_via_db((*a)->db()));
//   handler::SessionHandler((*s)->service(), guards, (*a)->pool()).register_routes((*a)->engine().org());
//   (*a)->serve();
//   auto run = (*s)->next_command(subject, 5s);                    // what the worker would get
//
// Start it after Assembly::start and before serve(). It seeds what a post needs: the default
// teammate (worker 1) unless told not to, and the organisation's default model.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/apitest/assembly.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"
#include "types/catalogue.hpp"

namespace malvoss::adapter::permission {
class PermissionService;
}
namespace malvoss::infra::mq {
class NatsBus;
}
namespace malvoss::service::conversation {
class SessionServiceImpl;
class ReliableTaskDispatcher;
}
namespace malvoss::testing {
class NatsServer;
}

namespace malvoss::api::apitest {

struct SessionOptions {
  // False: the service as the server builds it with its event consumers off (posts fail with
  // "run dispatch unavailable") and no dispatcher runs.
  bool dispatch = true;
  // Seed the default teammate "default" on worker 1 (false when the test adds its own).
  bool default_teammate = true;
  // A publish waits this long for the stream's answer: short, so that a stopped nats-server
  // fails an attempt quickly.
  platform::Duration publish_timeout = std::chrono::milliseconds(300);
};

class SessionFixture {
 public:
  static platform::Result<std::unique_ptr<SessionFixture>> start(Assembly& a, SessionOptions opts = {});
  // Stops the dispatcher, then the bus and nats-server.
  ~SessionFixture();
  SessionFixture(const SessionFixture&) = delete;
  SessionFixture& operator=(const SessionFixture&) = delete;

  const std::shared_ptr<service::conversation::SessionServiceImpl>& service() const noexcept;
  const std::shared_ptr<const adapter::permission::PermissionService>& perm() const noexcept;
  infra::mq::NatsBus& bus() noexcept;
  testing::NatsServer& nats() noexcept;
  // The dispatcher (null without dispatch); it scans on every post and on wake().
  service::conversation::ReliableTaskDispatcher* dispatcher() noexcept;
  // One dispatcher scan soon (after the clock moved); no-op without dispatch.
  void wake() const;
  // The default teammate when seeded.
  const types::DigitalAssistant& default_teammate() const noexcept;

  // The next command on `subject` ("org.<o>.worker.<w>.cmd.<lane>") as a JetStream consumer of
  // the worker command stream sees it, from the first one stored; its JSON text. The consumer is
  // made on the first call for a subject and kept, so each call gives the next command.
  platform::Result<std::string> next_command(std::string_view subject,
                                             platform::Duration wait = std::chrono::seconds(5));

 private:
  SessionFixture();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "org.<org>.worker.<worker>.cmd.<lane>", lane "run", "control", "interaction" or "file".
std::string worker_lane(std::uint64_t org_id, std::uint64_t worker_id, std::string_view lane);

}  // namespace malvoss::api::apitest
