/*
 * Checks the assembled edition in two situations: with no database, where it must still be built
 * and each operation must report the problem itself, and with a fixed phone code, where the log
 * must carry a warning outside development. The second test swaps the process-wide log output for
 * a buffer while an edition is being built.
 */
#include "adapter/edition.hpp"

#include <gtest/gtest.h>

#include "adapter/account/errors.hpp"
#include "core/logs/logs.hpp"

namespace malvoss::adapter {
namespace {

// Every log line written while the object lives.
class CapturedLogs {
 public:
  CapturedLogs() : saved_(core::logs::environment()) {
    auto env = saved_;
    // The lambda holds its own share of the sink, so a logger that keeps it longer than this
    // object still writes to live memory.
    env.stdout_sink = [sink = sink_] { return sink; };
    core::logs::set_environment(env);
    core::logs::set_level(core::logs::Level::Info);
  }
  ~CapturedLogs() {
    core::logs::set_environment(saved_);
    core::logs::set_level(core::logs::Level::Info);
  }
  std::string text() const { return sink_->all; }

 private:
  struct Sink final : core::logs::Sink {
    platform::Status write(std::string_view record) override {
      all += record;
      return {};
    }
    std::string all;
  };
  core::logs::Environment saved_;
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

// A call that unexpectedly succeeds yields "ok", which then fails the comparison; reading the
// error of a successful result is avoided.
template <class T>
std::string message(const platform::Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

TEST(Edition, WithoutADatabase) {
  auto e = new_edition({.jwt_secret = "s"});
  EXPECT_EQ(e->edition(), "oss");
  EXPECT_EQ(e->deploy_mode(), "saas");
  EXPECT_EQ(e->max_orgs_per_user(), 1);
  EXPECT_EQ(e->api_key_issuer(), nullptr);
  ASSERT_TRUE(e->auth() && e->user() && e->org() && e->department() && e->token_parser());

  const platform::Context ctx = platform::Context::background();
  auto auth = e->auth();
  EXPECT_EQ(message(auth->register_by_email(ctx, {.email = "a@b.cn"})), "数据库不可用");
  EXPECT_EQ(message(auth->login_by_password(ctx, {.account = "a@b.cn", .password = "x"})), "数据库不可用");
  EXPECT_EQ(message(auth->send_phone_login_code(ctx, {.phone = "13800001111"})), "数据库不可用");
  EXPECT_EQ(message(auth->login_by_phone_code(ctx, {.phone = "13800001111", .code = "1"})), "数据库不可用");
  EXPECT_EQ(message(auth->choose_uin(ctx, {.refresh_token = "t", .uin = 1})), "数据库不可用");
  EXPECT_EQ(message(auth->refresh_token(ctx, {.refresh_token = "t"})), "数据库不可用");
  EXPECT_EQ(message(auth->auth_session(ctx)), "数据库不可用");
  // These two answer that the edition does not support the feature, not that the database is
  // missing, so the refusal must come before any database check.
  EXPECT_EQ(message(auth->create_organization(ctx, {.name = "n"})), "当前版本不支持此特性");
  EXPECT_EQ(message(auth->switch_organization(ctx, {.uin = 1})), "当前版本不支持此特性");
}

TEST(Edition, WarnsOfAFixedPhoneCode) {
  // An empty environment warns just as production does, "Development" matches whatever its case,
  // and a code of one space counts as none.
  const struct {
    const char* env;
    const char* code;
    bool warns;
  } cases[] = {
      {"production", "246810", true},
      {"", "246810", true},
      {"dev", "246810", false},
      {"Development", "246810", false},
      {"production", " ", false},
  };
  for (const auto& c : cases) {
    // Made afresh in each round, so the text holds only the lines of this case.
    CapturedLogs logs;
    config::AliyunConfig aliyun;
    aliyun.default_code = c.code;
    // The result is dropped because the warning is written during construction. The cases rely on
    // a sender built from just a default code not being enabled.
    new_edition({.env = c.env, .sms_sender = infra::sms::new_sender(aliyun), .aliyun = aliyun});
    const std::string text = logs.text();
    EXPECT_EQ(text.find("one fixed code logs in to every phone number") != std::string::npos, c.warns)
        << c.env << "\n" << text;
    EXPECT_EQ(text.find("246810"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace malvoss::adapter
