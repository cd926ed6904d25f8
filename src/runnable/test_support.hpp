// The fixture of this room's tests: the migrated server database on PostgreSQL, a real
// nats-server with the bus on it, the session service, the test publisher, and the projectors
// running on threads of their own with a short redelivery delay. Every durable delivery is
// recorded (consumer, envelope id or raw data, times delivered) once its handler returned.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "infra/mq/nats_bus.hpp"
#include "platform/json/json.hpp"
#include "runnable/projectors.hpp"
#include "service/conversation/session_service.hpp"
#include "service/conversation/test_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/nats_server.hpp"
#include "testing/run_publisher.hpp"

namespace malvoss::runnable::test {

namespace mq = infra::mq;
namespace msg = messaging;
using namespace std::chrono_literals;

// Small against the 15 s that eventually() waits by default, so a message that is turned down can
// come back many times before a test gives up: at most 100 such delays fit.
inline constexpr auto kNakDelay = 150ms;

// What the durable consumers were handed: key → deliveries, per consumer.
class Deliveries {
 public:
  // Keeps the highest delivery number for each key instead of counting calls: numbers 1, 3, 2 in
  // that order leave 3. operator[] starts a new key at 0, so the first number replaces it.
  void add(const std::string& consumer, const std::string& key, std::uint64_t num_delivered) {
    std::lock_guard lk(mu_);
    auto& n = seen_[consumer][key];
    n = std::max<std::uint64_t>(n, num_delivered);
  }
  // Looks up with find() so that asking for an unknown consumer or key adds no entry. 0 means not
  // recorded, or recorded without a delivery number.
  std::uint64_t count(const std::string& consumer, const std::string& key) const {
    std::lock_guard lk(mu_);
    auto c = seen_.find(consumer);
    if (c == seen_.end()) return 0;
    auto k = c->second.find(key);
    return k == c->second.end() ? 0 : k->second;
  }

 private:
  // Handlers record while a test may be asking, so both sides lock; mutable lets the const count()
  // do it.
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::uint64_t>> seen_;
};

// The NATS bus, with each durable delivery recorded after its handler.
class RecordingBus final : public mq::EventBus {
 public:
  // The bus is owned here alone, while the record is shared, so the counts can still be read after
  // the bus is gone.
  RecordingBus(std::unique_ptr<mq::NatsBus> bus, std::shared_ptr<Deliveries> seen)
      : bus_(std::move(bus)), seen_(std::move(seen)) {}
  // Passed straight on, like the next three methods; deliveries are recorded for manual durable
  // subscriptions alone.
  platform::Status publish(const platform::Context& ctx, std::string_view subject, mq::JsonValue v) override {
    return bus_->publish(ctx, subject, v);
  }
  platform::Result<mq::BusMessage> request(const platform::Context& ctx, std::string_view subject,
                                           mq::JsonValue v) override {
    return bus_->request(ctx, subject, v);
  }
  platform::Status subscribe(const platform::Context& ctx, std::string_view subject, std::string_view consumer,
                             mq::MessageHandler h) override {
    return bus_->subscribe(ctx, subject, consumer, std::move(h));
  }
  platform::Status subscribe_from(const platform::Context& ctx, std::string_view subject, std::int64_t start,
                                  mq::MessageHandler h) override {
    return bus_->subscribe_from(ctx, subject, start, std::move(h));
  }
  platform::Status subscribe_manual_durable(const platform::Context& ctx, std::string_view subject,
                                            std::string_view consumer, mq::MessageHandler h) override {
    // The wrapper owns its copy of the consumer name and a share of the record, since the
    // string_view argument may be gone when a message arrives. It does not hold this.
    auto recorded = [seen = seen_, name = std::string(consumer), h = std::move(h)](const mq::BusMessage& m) {
      // The delivery data is read before the handler runs and stored after it, so a recorded
      // number tells a test that the handler has returned for that message.
      auto md = mq::new_manual_delivery(m)->metadata();
      h(m);
      msg::RunEventEnvelope env;
      // A body that does not decode, or has no envelope id, is recorded under its raw bytes, so a
      // test looks up a malformed message by exactly what it published.
      const bool decoded = platform::json::decode_into(m.data, env) && !env.id.empty();
      seen->add(name, decoded ? env.id : m.data, md ? md->num_delivered : 0);
    };
    return bus_->subscribe_manual_durable(ctx, subject, consumer, recorded);
  }

 private:
  std::unique_ptr<mq::NatsBus> bus_;
  std::shared_ptr<Deliveries> seen_;
};

// A projector on a thread of its own until stop().
class Running {
 public:
  // The thread starts at once. fn is moved into it, so whatever fn captured lives as long as the
  // thread's own closure.
  explicit Running(std::function<void(const platform::Context&)> fn) {
    auto [ctx, cancel] = platform::with_cancel(platform::Context::background());
    cancel_ = cancel;
    thread_ = std::thread([fn = std::move(fn), ctx = ctx] { fn(ctx); });
  }
  // Destroying a std::thread that is still joinable ends the process, so the destructor goes
  // through stop() as well.
  ~Running() { stop(); }
  // Cancels first, then waits until fn returns; the other order would hang on a projector that
  // runs until its context ends. After an explicit stop() the thread is no longer joinable, so the
  // destructor does not join twice.
  void stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

 private:
  platform::CancelFunc cancel_;
  std::thread thread_;
};

inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds patience = 15s) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts, and a patience of zero still checks once.
  return cond();
}

// One server process: its own bus connection, database pool and session service.
struct Server {
  std::shared_ptr<Deliveries> seen = std::make_shared<Deliveries>();
  std::shared_ptr<mq::EventBus> bus;
  std::shared_ptr<service::conversation::SessionServiceImpl> svc;
  platform::sql::Db db;
  // Held by pointer because a Running can be neither copied nor moved, which a growing vector
  // would need.
  std::vector<std::unique_ptr<Running>> running;

  // ASSERT_TRUE leaves this function alone, so a caller has to check for a fatal failure itself.
  // The clock is not owned and must outlive the projector threads.
  void start(const std::string& nats_url, platform::sql::Db handle, platform::Clock* clock, bool stream = true) {
    auto nb = mq::new_nats(nats_url, {});
    ASSERT_TRUE(nb) << nb.error().message();
    bus = std::make_shared<RecordingBus>(std::move(*nb), seen);
    db = std::move(handle);
    svc = std::make_shared<service::conversation::SessionServiceImpl>();
    // Database and clock are set before the first thread starts, because the projectors share this
    // service.
    svc->db = db;
    svc->clock = clock;
    ProjectorOptions opts;
    opts.nak_delay = kNakDelay;
    opts.run.restart_delay = 50ms;
    opts.clock = clock;
    // Each closure copies the shared pointers and the database handle instead of holding this, so
    // a projector keeps what it uses alive by itself.
    running.push_back(std::make_unique<Running>(
        [svc = svc, bus = bus, db = db, opts](const platform::Context& c) {
          start_session_run_state_projector(c, svc, bus, db, opts);
        }));
    running.push_back(std::make_unique<Running>(
        [bus = bus, db = db, opts](const platform::Context& c) { start_task_run_state_projector(c, bus, db, opts); }));
    if (stream) {
      running.push_back(std::make_unique<Running>([svc = svc, bus = bus, opts](const platform::Context& c) {
        start_session_run_stream_projector(c, svc, bus, opts);
      }));
    }
  }
  // Dropping the elements cancels and joins each projector in turn; bus, service and database
  // handle stay set. Without a start() there is nothing to do.
  void stop() { running.clear(); }
  ~Server() { stop(); }
};

class ProjectorTest : public service::conversation::test::ConversationDbTest {
 protected:
  void SetUp() override {
    ConversationDbTest::SetUp();
    // A fatal failure in the base SetUp only returns from that call, so it is checked here before
    // anything is built on the database.
    if (HasFatalFailure()) return;
    auto nats = malvoss::testing::NatsServer::start();
    ASSERT_TRUE(nats) << nats.error().message();
    nats_.emplace(std::move(*nats));
    auto pub = malvoss::testing::RunPublisher::connect(nats_->url());
    ASSERT_TRUE(pub) << pub.error().message();
    pub_.emplace(std::move(*pub));
    alice_ = add_member(1, "alice");
    nova_ = add_assistant(1, "nova", "", 7);
    project_ = add_project(1, "apollo", alice_.uin());
  }
  void TearDown() override { server_.stop(); }

  // Kept out of SetUp so that a test can store rows or publish events before the projectors run.
  void start() { ASSERT_NO_FATAL_FAILURE(server_.start(nats_->url(), db_, &clock_)); }

  // A pending user message in a new task session of a new task.
  struct Work {
    types::Task task;
    types::Session session;
    types::SessionMessage asked;
  };
  // The helpers create the rows first; the wanted status and type are then set and saved over
  // them. EXPECT is used because ASSERT cannot leave a function that returns a value.
  Work add_work(const std::string& name, std::string task_status = "in_progress", std::string task_type = "general") {
    Work w;
    w.task = add_task(1, project_.project.id, name);
    w.task.status = std::move(task_status);
    w.task.task_type = std::move(task_type);
    EXPECT_TRUE(platform::sql::save(ctx_, db_, w.task));
    w.session = add_session(1, alice_.uin(), "task", project_.project.id, w.task.id);
    w.asked = add_message(w.session, "user", "please");
    w.asked.status = "pending";
    EXPECT_TRUE(platform::sql::save(ctx_, db_, w.asked));
    return w;
  }

  // Session, task and assistant go by public id, but the message answered goes by its database id
  // in decimal text.
  malvoss::testing::RunRoute route(const Work& w, const std::string& run_id) {
    return malvoss::testing::RunRoute{.org_id = 1,
                                      .session_id = w.session.public_id,
                                      .worker_id = 7,
                                      .assistant_public_id = nova_.public_id,
                                      .run_id = run_id,
                                      .task_id = w.task.public_id,
                                      .reply_to_message_ids = {std::to_string(w.asked.id)}};
  }

  std::uint64_t publish(const msg::RunEventEnvelope& env) {
    auto p = pub_->publish_envelope(env);
    EXPECT_TRUE(p) << p.error().message();
    return p ? p->stream_seq : 0;
  }
  // The same bytes again, as a redelivery of the stream would bring them.
  void republish(const msg::RunEventEnvelope& env) {
    auto data = platform::json::encode(env);
    ASSERT_TRUE(data);
    auto subject = msg::run_event_subject(env.route.org_id, env.route.session_id,
                                          msg::classify_run_event(env.body.event));
    ASSERT_TRUE(subject);
    ASSERT_TRUE(pub_->publish_raw(*subject, *data));
  }

  // A failed read and a missing row both give nullopt, so inside eventually() either one just
  // means try again.
  std::optional<types::SessionMessage> message(std::uint64_t id) {
    auto m = infra::db::get_message_by_id(ctx_, db_, id);
    if (!m || !*m) return std::nullopt;
    return **m;
  }
  std::vector<types::SessionMessage> replies(const types::Session& s) {
    std::vector<types::SessionMessage> out;
    auto page = infra::db::get_session_messages(ctx_, db_, s.id, 1, 100);
    if (!page) return out;
    for (auto& m : page->rows)
      if (m.role == "assistant") out.push_back(m);
    return out;
  }
  types::Task task(std::uint64_t id) {
    auto t = infra::db::get_task_by_id(ctx_, db_, 1, id);
    return t && *t ? **t : types::Task{};
  }
  // -1 marks a failed query, which keeps it apart from a true count of 0.
  std::int64_t count(const std::string& sql_text) {
    auto row = db_.query_row(ctx_, sql_text);
    if (!row) return -1;
    auto n = row->get<std::int64_t>(0);
    return n ? *n : -1;
  }
  bool has_receipt(const std::string& consumer, const std::string& event_id) {
    return count("SELECT COUNT(*) FROM tovrin_projection_receipt WHERE consumer = '" + consumer +
                 "' AND event_id = '" + event_id + "'") == 1;
  }
  // Gives the raw JSON text, so a string value comes with its quotes; "-" stands for a missing key
  // and so differs from an empty value.
  static std::string extra(const types::SessionMessage& m, const std::string& key) {
    auto it = m.metadata.extra.find(key);
    return it == m.metadata.extra.end() ? "-" : it->second.text;
  }

  // Members are destroyed in reverse order: the projectors end first, then the publisher, and the
  // NATS server they talk to goes after both.
  std::optional<malvoss::testing::NatsServer> nats_;
  std::optional<malvoss::testing::RunPublisher> pub_;
  service::conversation::test::Member alice_;
  types::DigitalAssistant nova_;
  service::conversation::test::ProjectRows project_;
  Server server_;
};

}  // namespace malvoss::runnable::test
