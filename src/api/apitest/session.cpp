/*
 * Runs the session service against a live nats-server and lets tests read the commands that come
 * out. start() brings up the server, the bus and a separate inspecting connection, seeds the rows,
 * then builds the service and, with dispatch on, a dispatcher on its own thread. The service's
 * on_queued hook wakes that dispatcher, which works from the same database and bus, and
 * next_command() reads the stream through the inspecting connection. The fixture borrows the
 * Assembly's clock and database, so the Assembly must outlive it.
 */
#include "api/apitest/session.hpp"

#include <nats/nats.h>

#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "adapter/org.hpp"
#include "adapter/permission/service.hpp"
#include "adapter/user.hpp"
#include "infra/mq/nats_bus.hpp"
#include "platform/json/json.hpp"
#include "platform/sql/model.hpp"
#include "service/conversation/dispatcher.hpp"
#include "service/conversation/session_service.hpp"
#include "service/deployment/resolution.hpp"
#include "testing/nats_server.hpp"
#include "types/automation.hpp"

namespace malvoss::api::apitest {

namespace conv = service::conversation;
using platform::fail;
using platform::Result;

// The nats-server is declared first and so destroyed last, after the bus and the connection that
// talk to it.
struct SessionFixture::Impl {
  std::unique_ptr<testing::NatsServer> nats;
  std::shared_ptr<infra::mq::NatsBus> bus;
  std::shared_ptr<const adapter::permission::PermissionService> perm;
  std::shared_ptr<conv::SessionServiceImpl> service;
  std::shared_ptr<conv::ReliableTaskDispatcher> dispatcher;
  types::DigitalAssistant teammate;
  platform::CancelFunc stop;
  std::thread runner;

  // The inspecting connection and one consumer per subject asked about.
  std::mutex mu;
  // Raw handles owned by the fixture and null until start() connects; the NATS destroy functions
  // accept null.
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  // The transparent comparator lets find() take a string_view without building a string.
  std::map<std::string, natsSubscription*, std::less<>> subs;
};

SessionFixture::SessionFixture() : impl_(std::make_unique<Impl>()) {}

// Also runs on a fixture that start() gave up on halfway. The dispatcher thread is cancelled and
// joined before anything it uses is released, and the subscriptions go before the context and
// connection they belong to.
SessionFixture::~SessionFixture() {
  Impl& m = *impl_;
  m.stop();  // a no-op when never set
  if (m.runner.joinable()) m.runner.join();
  for (auto& [_, s] : m.subs) natsSubscription_Destroy(s);
  jsCtx_Destroy(m.js);
  natsConnection_Destroy(m.nc);
  // A route handler may still hold the service after the reset below, so the hook is taken off
  // explicitly.
  if (m.service) m.service->on_queued = nullptr;
  m.dispatcher.reset();
  m.service.reset();
  m.bus.reset();
}

Result<std::unique_ptr<SessionFixture>> SessionFixture::start(Assembly& a, SessionOptions opts) {
  std::unique_ptr<SessionFixture> f(new SessionFixture());
  Impl& m = *f->impl_;
  auto nats = testing::NatsServer::start();
  if (!nats) return fail(nats.error());
  m.nats = std::make_unique<testing::NatsServer>(std::move(*nats));
  infra::mq::NatsOptions no;
  no.publish_timeout = opts.publish_timeout;
  // A short pause between attempts brings the bus back soon after a stopped server returns.
  no.reconnect_wait = std::chrono::milliseconds(100);
  auto bus = infra::mq::new_nats(m.nats->url(), no);
  if (!bus) return fail(bus.error());
  m.bus = std::move(*bus);
  // Both handles are stored in Impl at once, so the destructor frees the connection even when the
  // JetStream step fails.
  if (natsConnection_ConnectTo(&m.nc, m.nats->url().c_str()) != NATS_OK ||
      natsConnection_JetStream(&m.js, m.nc, nullptr) != NATS_OK) {
    return fail(platform::Error::make(std::string("inspecting NATS connection: ") + nats_GetLastError(nullptr)));
  }

  const auto& db = a.db();
  const auto& ctx = a.ctx();
  // Has to come before the service is built, since the inferrer below is made from this teammate's
  // id.
  if (opts.default_teammate) {
    auto t = a.add_teammate("default", 1);
    if (!t) return fail(t.error());
    m.teammate = *t;
  }
  // The run command carries the organisation's default model.
  types::LLMModel model;
  model.org_id = a.default_org().id;
  model.code = "gpt";
  model.name = "GPT";
  model.provider = "openai";
  model.model_name = "gpt-4o";
  model.base_url = "https://api.example.com/v1";
  model.base_url_has_v1 = true;
  model.api_key_encrypted = "sk-apitest-model-key";
  model.max_tokens = 4096;
  model.is_default = true;
  if (auto st = platform::sql::create(ctx, db, model); !st) return fail(st.error());

  m.perm = adapter::permission::new_permission_service(db);
  auto inferrer = std::make_shared<const service::deployment::DefaultAssistantInferrer>(m.teammate.id);
  m.service = conv::new_session_service(db, m.perm, m.bus, inferrer, nullptr, nullptr, "test", nullptr,
                                        adapter::new_user(db), adapter::new_org(db, nullptr), opts.dispatch);
  // Service and dispatcher share the assembly's clock, so the times one writes and the other
  // compares agree.
  m.service->clock = &a.clock();
  if (opts.dispatch) {
    conv::ReliableTaskDispatcherOptions dopts;
    dopts.clock = &a.clock();
    m.dispatcher = std::make_shared<conv::ReliableTaskDispatcher>(
        db, m.bus, std::make_shared<const conv::SessionMessageTaskExpiryProjector>(db), dopts);
    // The hook lives in the service, so a strong pointer here would keep the dispatcher alive as
    // long as the service. Once the dispatcher is gone, lock() gives null and the hook does
    // nothing.
    std::weak_ptr<conv::ReliableTaskDispatcher> wake = m.dispatcher;
    m.service->on_queued = [wake] {
      if (auto d = wake.lock()) d->wake();
    };
    auto [run_ctx, cancel] = platform::with_cancel(ctx);
    // Stored before the thread starts, so the destructor can always end the run it has to join.
    m.stop = std::move(cancel);
    // The thread holds its own reference, which keeps the dispatcher alive until run() returns.
    auto d = m.dispatcher;
    m.runner = std::thread([d, run_ctx] { d->run(run_ctx); });
  }
  return f;
}

const std::shared_ptr<conv::SessionServiceImpl>& SessionFixture::service() const noexcept { return impl_->service; }
const std::shared_ptr<const adapter::permission::PermissionService>& SessionFixture::perm() const noexcept {
  return impl_->perm;
}
infra::mq::NatsBus& SessionFixture::bus() noexcept { return *impl_->bus; }
testing::NatsServer& SessionFixture::nats() noexcept { return *impl_->nats; }
conv::ReliableTaskDispatcher* SessionFixture::dispatcher() noexcept { return impl_->dispatcher.get(); }
const types::DigitalAssistant& SessionFixture::default_teammate() const noexcept { return impl_->teammate; }

void SessionFixture::wake() const {
  if (impl_->dispatcher) impl_->dispatcher->wake();
}

// The lock is held through the wait as well, so concurrent callers take turns, even on different
// subjects.
Result<std::string> SessionFixture::next_command(std::string_view subject, platform::Duration wait) {
  Impl& m = *impl_;
  std::lock_guard lock(m.mu);
  auto it = m.subs.find(subject);
  if (it == m.subs.end()) {
    natsSubscription* sub = nullptr;
    jsErrCode jerr{};
    const std::string s(subject);
    if (js_SubscribeSync(&sub, m.js, s.c_str(), nullptr, nullptr, &jerr) != NATS_OK) {
      return fail(platform::Error::make("consumer on " + s + ": " + nats_GetLastError(nullptr)));
    }
    // Stored only after the subscription succeeded, so a failed attempt is tried afresh on the
    // next call.
    it = m.subs.emplace(s, sub).first;
  }
  natsMsg* msg = nullptr;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  // The wait is in whole milliseconds, so 5 s is passed as 5000. After a timeout the subscription
  // stays in the map and a later call goes on from the same place.
  if (auto st = natsSubscription_NextMsg(&msg, it->second, ms); st != NATS_OK) {
    return fail(platform::Error::make("no command on " + it->first + ": " + natsStatus_GetText(st)));
  }
  // The data belongs to the message, so it is copied, by its explicit length, before the message
  // is destroyed.
  std::string out(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  // Without the acknowledgement JetStream would deliver the same command again, and a later call
  // could return it twice.
  natsMsg_Ack(msg, nullptr);
  natsMsg_Destroy(msg);
  return out;
}

// Organisation 3, worker 1 and lane "run" give "org.3.worker.1.cmd.run"; the lane is not checked.
std::string worker_lane(std::uint64_t org_id, std::uint64_t worker_id, std::string_view lane) {
  return "org." + std::to_string(org_id) + ".worker." + std::to_string(worker_id) + ".cmd." + std::string(lane);
}

}  // namespace malvoss::api::apitest
