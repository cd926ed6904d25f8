/*
 * Checks the login flows end to end, first the input rules as plain tables, then the operations
 * against a database in both SQL dialects. The integration tests share one path: a login or
 * registration returns a refresh token, choose_uin trades it for a membership token and a JWT, and
 * refresh_token trades that token for the next pair. Adapters built in one test work on the same
 * database and the same hand-moved clock, so a token or failure count left by one is seen by
 * another. Time passes for them only through clock_.advance, which lets the tests hit the
 * throttle, resend and expiry limits to the second.
 */
#include "adapter/auth.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "adapter/account/errors.hpp"
#include "adapter/department_repo.hpp"
#include "adapter/org_repo.hpp"
#include "adapter/test_support.hpp"
#include "adapter/user_repo.hpp"
#include "api/auth/token.hpp"
#include "core/logs/logs.hpp"
#include "infra/db/auth_dao.hpp"
#include "platform/text/bcrypt.hpp"
#include "testing/log_capture.hpp"

namespace malvoss::adapter {
namespace {

namespace ae = account::accounterror;
namespace sql = platform::sql;
using platform::TimePoint;
using namespace std::chrono_literals;

constexpr std::string_view kSecret = "login-test-secret";

TEST(AuthRules, Passwords) {
  // Rows that break several rules pin the order of the checks: three blanks are "required" and not
  // "too short", and the overlong row with an ideograph is "too long". "Abcdef1中" is 7 + 3 = 10
  // bytes, within the length limits, so the ideograph alone decides it.
  const struct {
    const char* name;
    std::string password;
    const platform::Error* err;
  } cases[] = {
      {"three classes in eight", "Abcdefg1", nullptr},
      {"lower and digits only", "abcdefg12", &ae::ErrPasswordStrength},
      {"21 bytes, read no further", "aaaaaaaaaaaaaaaaaaaa中", &ae::ErrPasswordTooLong},
      {"space inside", "Abcd efg1", &ae::ErrPasswordContainsWhitespace},
      {"tab inside", "Abcd\tefg1", &ae::ErrPasswordContainsWhitespace},
      {"seven ASCII and one two-byte", "Abcdef1\xC3\xA9", nullptr},
      {"CJK ideograph", "Abcdef1中", &ae::ErrPasswordContainsChinese},
      {"seven bytes", "Abcde1!", &ae::ErrPasswordTooShort},
      {"blank", "   ", &ae::ErrPasswordRequired},
      {"twenty bytes", "Abcdefghij1234567890", nullptr},
  };
  for (const auto& c : cases) {
    auto st = validate_password(c.password);
    if (c.err) {
      // Ends the test if a password is wrongly accepted, since the next line reads an error that a
      // success does not hold.
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(platform::is(st.error(), *c.err)) << c.name << ": " << st.error().message();
    } else {
      // The streamed message is evaluated only when the check fails, so error() is not read on a
      // success.
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    }
  }
}

TEST(AuthRules, PhonesAndEmails) {
  // "+86" and "86" are both dropped and outer blanks trimmed. "12812345678" also has eleven
  // digits, so it is refused for its leading digits and not for its length.
  const struct {
    const char* in;
    const char* out;  // null: fails with err
    const platform::Error* err;
  } phones[] = {
      {"+8613812345678", "13812345678", nullptr},
      {"8613812345678", "13812345678", nullptr},
      {"  13812345678 ", "13812345678", nullptr},
      {"12812345678", nullptr, &ae::ErrInvalidPhoneFormat},
      {" ", nullptr, &ae::ErrPhoneRequired},
  };
  for (const auto& c : phones) {
    auto r = normalize_login_phone(c.in);
    if (c.out) {
      // value_or turns an unexpected failure into the mismatch "?" and lets the remaining rows
      // run.
      EXPECT_EQ(r.value_or("?"), c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_TRUE(platform::is(r.error(), *c.err)) << c.in;
    }
  }
  // A blank inside a quoted local part is kept, while a display name before "<...>" is refused
  // even though the address within it is well formed.
  const struct {
    const char* in;
    const char* out;
    const platform::Error* err;
  } emails[] = {
      {" New.User@Example.COM ", "new.user@example.com", nullptr},
      {"\"john doe\"@example.com", "\"john doe\"@example.com", nullptr},
      {"John Doe <john@example.com>", nullptr, &ae::ErrInvalidEmailFormat},
      {"john.example.com", nullptr, &ae::ErrInvalidEmailFormat},
      {"  ", nullptr, &ae::ErrEmailRequired},
  };
  for (const auto& c : emails) {
    auto r = normalize_login_email(c.in);
    if (c.out) {
      EXPECT_EQ(r.value_or("?"), c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_TRUE(platform::is(r.error(), *c.err)) << c.in;
    }
  }
}

using malvoss::testing::CapturedLogs;

// Records what would be delivered.
struct RecordingSms final : infra::sms::SmsSender {
  // True makes the adapter draw a code and deliver it here; with a sender that is not enabled it
  // would use the fixed default code.
  bool enabled() const override { return true; }
  platform::Status send_verification_code(const platform::Context&, std::string_view phone,
                                          std::string_view code) const override {
    std::lock_guard lk(mu);
    sent.emplace_back(std::string(phone), std::string(code));
    return {};
  }
  std::string last_code() const {
    std::lock_guard lk(mu);
    // Returns a copy made under the lock, or an empty string when nothing has been sent yet.
    return sent.empty() ? "" : sent.back().second;
  }
  // Mutable, like the list below, because the interface's send method is const and the adapter
  // holds the sender through a pointer to const.
  mutable std::mutex mu;
  mutable std::vector<std::pair<std::string, std::string>> sent;
};

// Runs `attempt` on two threads at once: exactly one must succeed and the other fail with
// `loser` (a one-time credential spent twice).
template <class Attempt>
void expect_one_winner(Attempt attempt, const platform::Error& loser) {
  // Atomic, as both threads may count at the same moment. The expected result, one win and one
  // loss, is the same whether the two calls overlap or run one after the other.
  std::atomic<int> won{0}, lost{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // Captures by reference, which holds because the threads are joined before this function
    // returns. `attempt` itself is shared, so it must bear being called from two threads at once.
    threads.emplace_back([&] {
      auto r = attempt();
      if (r) {
        ++won;
      } else if (platform::is(r.error(), loser)) {
        ++lost;
      } else {
        // A third outcome, such as a database error, is reported with its own text; otherwise it
        // would show up only as a wrong count below.
        ADD_FAILURE() << r.error().message();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), 1);
}

// Fixture for the tests that need tables. Its adapters hold pointers to clock_ and to the fixture
// itself, so they must not outlive the test body.
class AuthIntegration : public test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // Adds the tables for refresh tokens, failed logins and phone codes to what the base fixture
    // has set up.
    migrate<types::AuthRefreshToken, types::AuthLoginAttempt, types::AuthPhoneVerificationCode>();
  }

  // Builds an adapter over the shared database, by default with no SMS sender, no fixed code and
  // no provisioner. Calling it twice in a test gives two adapters that differ in settings but see
  // the same rows.
  std::shared_ptr<const account::AuthProvider> make_auth(std::string_view secret = kSecret,
                                                         std::shared_ptr<const infra::sms::SmsSender> sms = nullptr,
                                                         std::string default_code = "") {
    AuthOptions o;
    o.default_phone_code = std::move(default_code);
    o.clock = &clock_;
    // Replaces the random source with a counter, so the codes of a test are known: the first is
    // 4321, the next 4322. The bound of 1,000,000 gives the range 0 to 999999, that is, at most
    // six digits.
    o.random_int = [this](std::uint64_t n) -> platform::Result<std::uint64_t> {
      EXPECT_EQ(n, 1'000'000u);
      return next_code_++;
    };
    return new_auth(db_, secret, std::move(sms), nullptr, std::move(o));
  }

  // A user with a password (cost 4 keeps the tests quick; verification reads the cost).
  types::User user_with_password(const std::string& name, const std::string& phone, const std::string& email,
                                 const std::string& password) {
    types::User u = make_user(name, phone, email);
    u.password = platform::crypto::bcrypt_hash(password, 4).value();
    EXPECT_TRUE(sql::save(ctx_, db_, u));
    return u;
  }

  // The identifier must be in its normalised form, a lower-cased address or eleven bare digits,
  // because that is the key the failures are stored under. A missing row gives 0, and so does a
  // failed query, so a 0 alone does not prove that the row was read.
  std::int64_t failures(const std::string& identifier) {
    auto row = infra::db::get_auth_login_attempt(ctx_, db_, identifier);
    return row && *row ? (*row)->failure_count : 0;
  }

  std::atomic<std::uint64_t> next_code_{4321};
};

template <class T>
void expect_err(const platform::Result<T>& r, const platform::Error& want, const char* what = "") {
  // ASSERT leaves only this helper, not the test that called it, so the lines after a failed
  // expect_err still run.
  ASSERT_FALSE(r) << what;
  EXPECT_TRUE(platform::is(r.error(), want)) << what << ": " << r.error().message();
}

TEST_P(AuthIntegration, RegistrationPlacesTheUserInTheDefaultOrganization) {
  auto auth = make_auth();
  // Without the seed organisation the user stays and is told to create a company.
  auto early = auth->register_by_email(ctx_, {.email = "first@example.com", .password = "Passw0rd",
                                              .confirm_password = "Passw0rd"});
  ASSERT_TRUE(early) << early.error().message();
  EXPECT_EQ(early->login_status, "need_create_company");
  EXPECT_EQ(early->refresh_token.size(), 43u);
  EXPECT_TRUE(early->organizations.empty());

  types::Organization org = make_org("default_org");
  auto r = auth->register_by_email(ctx_, {.email = " New.User@Example.com ", .password = "Passw0rd",
                                          .confirm_password = "Passw0rd"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->login_status, "success");
  EXPECT_EQ(r->user_info.email, "new.user@example.com");
  EXPECT_EQ(r->user_info.name, "new.user");
  EXPECT_TRUE(r->user_info.public_id.starts_with("usr_"));
  // Registration does not choose a membership, even when there is just one: uin stays 0 and no JWT
  // is issued until choose_uin is called.
  EXPECT_EQ(r->uin, 0u);
  EXPECT_TRUE(r->jwt_token.empty());
  ASSERT_EQ(r->organizations.size(), 1u);
  const auto& info = r->organizations[0];
  EXPECT_EQ(info.id, org.id);
  EXPECT_TRUE(info.is_default);
  EXPECT_EQ(info.uin_name, "new.user");

  // From here the rows themselves are read back: the membership must belong to the new user, and
  // its one department link must be primary and point at the organisation's root department.
  auto m = UserOrgRepo(db_).get_by_uin(ctx_, info.uin);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->user_id, r->user_info.id);
  auto root = DepartmentRepo(db_).get_default_root(ctx_, org.id);
  ASSERT_TRUE(root && *root);
  EXPECT_EQ((*root)->name, org.name);
  EXPECT_EQ((*root)->sort, 1000u);
  auto links = MemberDeptRepo(db_).list_by_uin(ctx_, info.uin);
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].department_id, (*root)->id);
  EXPECT_TRUE((*links)[0].is_primary);

  auto stored = UserRepo(db_).get_by_email(ctx_, "new.user@example.com");
  ASSERT_TRUE(stored && *stored);
  // The prefix of a bcrypt hash names its variant and cost, so this pins cost 10 for registered
  // passwords, unlike the cost 4 of user_with_password.
  EXPECT_TRUE((*stored)->password.starts_with("$2b$10$"));

  // The address differs from the stored one only in case, so the duplicate is found after
  // lower-casing.
  expect_err(auth->register_by_email(ctx_, {.email = "NEW.USER@example.com", .password = "Passw0rd",
                                            .confirm_password = "Passw0rd"}),
             ae::ErrEmailAlreadyExists);
  // The trailing blank counts: the two passwords are compared as typed, without trimming.
  expect_err(auth->register_by_email(ctx_, {.email = "x@example.com", .password = "Passw0rd",
                                            .confirm_password = "Passw0rd "}),
             ae::ErrPasswordsDoNotMatch);
}

TEST_P(AuthIntegration, FailedLoginsAreThrottled) {
  auto auth = make_auth();
  user_with_password("ann", "13812345678", "ann@example.com", "Right-pass1");
  const TimePoint first = clock_.now();
  // Failures fall at 0, 10, 20, 30 and 40 s, and the loop leaves the clock at 50 s. The mixed-case
  // account is counted under the lower-cased address that the later checks use.
  for (int i = 1; i <= 5; ++i) {
    auto r = auth->login_by_password(ctx_, {.account = "Ann@Example.com", .password = "wrong-pass1"});
    expect_err(r, ae::ErrInvalidAccountOrPassword, "wrong password");
    EXPECT_EQ(r.error().message(), "账号或密码错误");
    clock_.advance(10s);
  }
  // With five failures on record the right password is refused too, so the throttle takes
  // precedence over the password.
  expect_err(auth->login_by_password(ctx_, {.account = "ann@example.com", .password = "Right-pass1"}),
             ae::ErrLoginAttemptsExceeded, "sixth, right password");
  EXPECT_EQ(failures("ann@example.com"), 5);  // a blocked attempt is not counted
  // Moves on by 250 s to exactly 300 s after the first failure. The last failure was at 40 s, so a
  // window measured from it would still block until 340 s; the login below shows that the first
  // one counts.
  clock_.advance(first + 300s - clock_.now());
  auto ok = auth->login_by_password(ctx_, {.account = "ann@example.com", .password = "Right-pass1"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->login_way, 1);
  // A successful login clears the counter, so earlier failures do not add to later ones.
  EXPECT_EQ(failures("ann@example.com"), 0);

  // An unknown account and a password with a trailing blank fail alike.
  expect_err(auth->login_by_password(ctx_, {.account = "nobody@example.com", .password = "Right-pass1"}),
             ae::ErrInvalidAccountOrPassword);
  expect_err(auth->login_by_password(ctx_, {.account = "ann@example.com", .password = "Right-pass1 "}),
             ae::ErrInvalidAccountOrPassword);
}

TEST_P(AuthIntegration, PasswordAndCodeFailuresOfOnePhoneShareACounter) {
  auto sms = std::make_shared<RecordingSms>();
  auto auth = make_auth(kSecret, sms);
  user_with_password("bob", "13900001111", "", "Right-pass1");
  for (int i = 0; i < 3; ++i) {
    // The "+86" form is normalised to the same eleven digits that the code login uses; without
    // that the two kinds of failure would be counted apart.
    expect_err(auth->login_by_password(ctx_, {.account = "+8613900001111", .password = "wrong-pass1"}),
               ae::ErrInvalidAccountOrPassword);
  }
  ASSERT_TRUE(auth->send_phone_login_code(ctx_, {.phone = "13900001111"}));
  for (int i = 0; i < 2; ++i) {
    // "999999" is sure to be wrong, as the counter in make_auth hands out 004321 first.
    expect_err(auth->login_by_phone_code(ctx_, {.phone = "13900001111", .code = "999999"}), ae::ErrInvalidPhoneCode);
  }
  // Three wrong passwords and two wrong codes make 5, the limit, so the login below is refused
  // even with the code that was really sent.
  EXPECT_EQ(failures("13900001111"), 5);
  expect_err(auth->login_by_phone_code(ctx_, {.phone = "13900001111", .code = sms->last_code()}),
             ae::ErrLoginAttemptsExceeded);
}

TEST_P(AuthIntegration, PhoneCodes) {
  make_org("default_org");
  auto sms = std::make_shared<RecordingSms>();
  auto auth = make_auth(kSecret, sms);
  // Capturing starts before the first send, so the log check at the end covers the whole flow.
  CapturedLogs logs;

  auto sent = auth->send_phone_login_code(ctx_, {.phone = " +8613700002222 "});
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->phone, "13700002222");
  EXPECT_EQ(sent->expires_in, 300);
  EXPECT_EQ(sent->resend_after, 120);
  EXPECT_EQ(sms->last_code(), "004321");  // below 100000: six digits all the same
  // One second short of the 120 s resend wait, and well within the 300 s for which the code is
  // valid.
  clock_.advance(119s);
  expect_err(auth->send_phone_login_code(ctx_, {.phone = "13700002222"}), ae::ErrPhoneCodeSendTooOften);

  // Blanks around the code are trimmed. The phone has no user yet, so this login creates one and
  // names it after the phone.
  auto in = auth->login_by_phone_code(ctx_, {.phone = "13700002222", .code = " 004321 "});
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->login_status, "success");
  EXPECT_EQ(in->edition, "oss");
  EXPECT_EQ(in->uin, 0u);
  EXPECT_EQ(in->org, account::AuthOrgInfo{});
  EXPECT_EQ(in->user_info.name, "13700002222");
  EXPECT_EQ(in->user_info.phone, "13700002222");
  ASSERT_EQ(in->organizations.size(), 1u);  // placed in the default organisation

  // Used once; the second time it is wrong and counted.
  expect_err(auth->login_by_phone_code(ctx_, {.phone = "13700002222", .code = "004321"}), ae::ErrInvalidPhoneCode);
  EXPECT_EQ(failures("13700002222"), 1);
  // After a login with the code a new one may be asked for at once.
  ASSERT_TRUE(auth->send_phone_login_code(ctx_, {.phone = "13700002222"}));
  auto again = auth->login_by_phone_code(ctx_, {.phone = "13700002222", .code = sms->last_code()});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->user_info.id, in->user_info.id);  // the existing user, not a new one
  EXPECT_EQ(again->organizations.size(), 1u);

  const std::string text = logs.text();
  // The masked phone must appear first; this proves that the flow did log something, without which
  // the searches below would pass on an empty text.
  EXPECT_NE(text.find("137****2222"), std::string::npos) << text;
  for (const std::string& secret : {std::string("13700002222"), std::string("004321"), sms->last_code(),
                                   in->refresh_token, again->refresh_token}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
}

TEST_P(AuthIntegration, OneCodeRacedByTwoLogins) {
  make_org("default_org");
  auto sms = std::make_shared<RecordingSms>();
  auto auth = make_auth(kSecret, sms);
  // The user exists beforehand, so the two logins compete for the code alone and not also for
  // creating the account.
  user_with_password("carl", "13600003333", "", "Right-pass1");
  ASSERT_TRUE(auth->send_phone_login_code(ctx_, {.phone = "13600003333"}));
  // Read once before the threads start, so both present the same code. The loser gets the same
  // error as for a wrong code.
  const std::string code = sms->last_code();
  expect_one_winner([&] { return auth->login_by_phone_code(ctx_, {.phone = "13600003333", .code = code}); }, ae::ErrInvalidPhoneCode);
}

TEST_P(AuthIntegration, CodesWithoutAnSmsProvider) {
  make_org("default_org");
  // Neither delivered nor configured: refused, and nothing stored that could log in.
  auto none = make_auth(kSecret, nullptr, "");
  expect_err(none->send_phone_login_code(ctx_, {.phone = "13500004444"}), ae::ErrSMSDeliveryFailed);
  // Looks past the adapter into the table, since a code that was stored but not delivered could
  // still be used to log in.
  auto row = infra::db::get_active_auth_phone_verification_code(ctx_, db_, "13500004444", clock_.now());
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);

  // Here the sender exists but has no configuration, and the fixed code steps in: sending succeeds
  // and "246810" logs in.
  auto fixed = make_auth(kSecret, infra::sms::new_sender(std::nullopt), "246810");
  ASSERT_TRUE(fixed->send_phone_login_code(ctx_, {.phone = "13500004444"}));
  auto in = fixed->login_by_phone_code(ctx_, {.phone = "13500004444", .code = "246810"});
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->login_status, "success");
}

TEST_P(AuthIntegration, MembershipChoiceAndRefresh) {
  auto auth = make_auth();
  types::User dana = user_with_password("dana", "", "dana@example.com", "Right-pass1");
  types::Organization a = make_org("alpha");
  types::Organization b = make_org("beta");
  types::UserOrg in_a = join(dana, a.id, true);
  types::UserOrg in_b = join(dana, b.id);
  // Erin belongs to beta, as Dana does, so the refusal of her uin below rests on the user and not
  // on the organisation.
  test::Member other = add_member(b, "erin");

  auto login = auth->login_by_password(ctx_, {.account = "dana@example.com", .password = "Right-pass1"});
  ASSERT_TRUE(login) << login.error().message();
  ASSERT_EQ(login->organizations.size(), 2u);
  const std::string lt = login->refresh_token;

  // The token is garbage too, yet the error is about the uin: a uin of 0 is turned down before the
  // token is looked at.
  expect_err(auth->choose_uin(ctx_, {.refresh_token = "garbage", .uin = 0}), ae::ErrUserOrgNotFound, "uin 0");
  // A token from a login carries no membership yet, so it can be given to choose_uin but not
  // refreshed.
  expect_err(auth->refresh_token(ctx_, {.refresh_token = lt}), ae::ErrRefreshTokenInvalid, "login token refresh");
  expect_err(auth->choose_uin(ctx_, {.refresh_token = lt, .uin = other.membership.id}), ae::ErrUserOrgNotAllowed);

  auto first = auth->choose_uin(ctx_, {.refresh_token = lt, .uin = in_a.id, .login_way = 1});
  ASSERT_TRUE(first) << first.error().message();  // the token survived the refusals above
  EXPECT_EQ(first->uin, in_a.id);
  EXPECT_EQ(first->org.id, a.id);
  EXPECT_EQ(first->org.uin_name, "");
  EXPECT_EQ(first->user_info.uin_name, "dana");
  EXPECT_EQ(first->organizations.size(), 2u);
  // Parsed with the test clock, because the expiry was set from it; the system clock would judge
  // the token by another time.
  auto claims = api::auth::parse_user_token(first->jwt_token, kSecret, clock_);
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(claims->uin, in_a.id);
  EXPECT_EQ(claims->login_way, 1);
  EXPECT_EQ(first->expired_at, claims->expires_at);
  EXPECT_EQ(first->expired_at, std::chrono::duration_cast<std::chrono::seconds>(
                                   (clock_.now() + 24h).time_since_epoch()).count());
  // The successful choice above used the token up, unlike the refusals before it.
  expect_err(auth->choose_uin(ctx_, {.refresh_token = lt, .uin = in_a.id}), ae::ErrRefreshTokenInvalid, "used");

  // A membership token moves to another membership of the same user.
  auto moved = auth->choose_uin(ctx_, {.refresh_token = " " + first->refresh_token + " ", .uin = in_b.id,
                                       .login_way = 1});
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->uin, in_b.id);
  EXPECT_EQ(moved->org.id, b.id);

  auto renewed = auth->refresh_token(ctx_, {.refresh_token = moved->refresh_token});
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_EQ(renewed->uin, in_b.id);
  // The refresh request does not pass a login way, so the 1 given to choose_uin must have been
  // carried along with the token.
  EXPECT_EQ(api::auth::parse_user_token(renewed->jwt_token, kSecret, clock_)->login_way, 1);
  expect_err(auth->refresh_token(ctx_, {.refresh_token = moved->refresh_token}), ae::ErrRefreshTokenInvalid);
  expect_err(auth->refresh_token(ctx_, {.refresh_token = " "}), ae::ErrRefreshTokenRequired);

  // A token past its seven days is gone.
  clock_.advance(24h * 7);
  expect_err(auth->refresh_token(ctx_, {.refresh_token = renewed->refresh_token}), ae::ErrRefreshTokenInvalid);
}

TEST_P(AuthIntegration, WithoutTheSecretTheTokenStaysUsable) {
  types::User fay = user_with_password("fay", "", "fay@example.com", "Right-pass1");
  types::Organization a = make_org("alpha");
  types::UserOrg m = join(fay, a.id, true);
  // The secret is trimmed to nothing. Logging in still works, as it issues no JWT; the lack shows
  // only when choose_uin has to sign one.
  auto unset = make_auth("  ");
  auto login = unset->login_by_password(ctx_, {.account = "fay@example.com", .password = "Right-pass1"});
  ASSERT_TRUE(login) << login.error().message();
  auto refused = unset->choose_uin(ctx_, {.refresh_token = login->refresh_token, .uin = m.id});
  expect_err(refused, ae::ErrJWTSecretRequired);
  EXPECT_EQ(refused.error().message(), "登录配置缺失");
  // A second adapter, with the secret, accepts the same token: the refused choice did not spend
  // it, and tokens live in the database and not in the adapter.
  auto set = make_auth();
  auto ok = set->choose_uin(ctx_, {.refresh_token = login->refresh_token, .uin = m.id});
  ASSERT_TRUE(ok) << ok.error().message();
}

TEST_P(AuthIntegration, OneRefreshTokenRacedByTwoRefreshes) {
  auto auth = make_auth();
  types::User gus = user_with_password("gus", "", "gus@example.com", "Right-pass1");
  types::UserOrg m = join(gus, make_org("alpha").id, true);
  auto login = auth->login_by_password(ctx_, {.account = "gus@example.com", .password = "Right-pass1"});
  ASSERT_TRUE(login);
  // The choice comes first because a login token cannot be refreshed; the race needs a membership
  // token.
  auto chosen = auth->choose_uin(ctx_, {.refresh_token = login->refresh_token, .uin = m.id});
  ASSERT_TRUE(chosen) << chosen.error().message();
  expect_one_winner([&] { return auth->refresh_token(ctx_, {.refresh_token = chosen->refresh_token}); }, ae::ErrRefreshTokenInvalid);
}

TEST_P(AuthIntegration, SessionFallsBackToTheMembershipByUin) {
  auto auth = make_auth();
  types::Organization a = make_org("alpha");
  types::Organization moved_to = make_org("beta");
  test::Member hal = add_member(a, "hal");
  // The caller names Hal's membership together with an organisation he has not joined. The session
  // follows the uin and answers with alpha.
  auto s = auth->auth_session(as(test::caller_of(hal.membership.id, moved_to.id)));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->org.id, a.id);
  EXPECT_EQ(s->org.uin, hal.membership.id);
  EXPECT_EQ(s->user_info.uin_name, "hal");
  ASSERT_EQ(s->organizations.size(), 1u);
  // A context without a caller means not logged in, while a caller whose uin has no membership
  // gets a different error, as the next check shows.
  expect_err(auth->auth_session(ctx_), ae::ErrLoginRequired);
  expect_err(auth->auth_session(as(test::caller_of(999999, a.id))), ae::ErrUserOrgNotFound);
}

// Notes the organisation it is asked about and then fails, to show that a provisioning error does
// not stop the choice of a membership.
struct FailingProvisioner final : account::WorkerProvisioner {
  platform::Result<types::WorkerDeployment> ensure_default_worker_for_org(const platform::Context&, const sql::Db& db,
                                                                          std::uint64_t org_id,
                                                                          std::uint64_t) const override {
    // The call must come outside a transaction, so that its failure cannot roll back the login's
    // own writes.
    EXPECT_FALSE(db.in_transaction());
    calls.push_back(org_id);
    return platform::fail("worker store down");
  }
  mutable std::vector<std::uint64_t> calls;
};

// As a new user: register, log in, choose the membership, refresh twice, replay the first token.
TEST_P(AuthIntegration, NewUserWalkthrough) {
  types::Organization org = make_org("default_org");
  auto provisioner = std::make_shared<FailingProvisioner>();
  // Built by hand because make_auth passes no provisioner. The random source can stay unset, as no
  // phone code is sent here.
  AuthOptions o;
  o.clock = &clock_;
  auto auth = new_auth(db_, kSecret, nullptr, provisioner, o);
  CapturedLogs logs;
  auto reg = auth->register_by_email(ctx_, {.email = " New.User@Example.com ", .password = "Walk-through1",
                                            .confirm_password = "Walk-through1"});
  ASSERT_TRUE(reg) << reg.error().message();
  auto login = auth->login_by_password(ctx_, {.account = "new.user@example.com", .password = "Walk-through1"});
  ASSERT_TRUE(login) << login.error().message();
  ASSERT_EQ(login->organizations.size(), 1u);
  auto chosen = auth->choose_uin(ctx_, {.refresh_token = login->refresh_token, .uin = login->organizations[0].uin,
                                        .login_way = login->login_way});
  ASSERT_TRUE(chosen) << chosen.error().message();  // the provisioner's failure only logs
  // Checks for exactly one call, for the chosen organisation, so neither registration nor login
  // has triggered provisioning.
  EXPECT_EQ(provisioner->calls, std::vector<std::uint64_t>{org.id});
  auto r1 = auth->refresh_token(ctx_, {.refresh_token = chosen->refresh_token});
  ASSERT_TRUE(r1) << r1.error().message();
  // Each refresh spends its token and hands out the next, so the chain runs from chosen to r1 to
  // r2 while the uin stays the same.
  auto r2 = auth->refresh_token(ctx_, {.refresh_token = r1->refresh_token});
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(r2->uin, chosen->uin);
  // Replaying a spent token fails, whether it was used up by a refresh, as here, or by choose_uin,
  // as in the next check.
  expect_err(auth->refresh_token(ctx_, {.refresh_token = chosen->refresh_token}), ae::ErrRefreshTokenInvalid);
  expect_err(auth->choose_uin(ctx_, {.refresh_token = login->refresh_token, .uin = chosen->uin}),
             ae::ErrRefreshTokenInvalid);

  const std::string text = logs.text();
  // The failure is swallowed for the caller, so the log line is the one place where it must be
  // seen, with the organisation and the cause.
  EXPECT_NE(text.find(fmt::format("ChooseUin: ensure default worker for org {}: worker store down", org.id)),
            std::string::npos)
      << text;
  for (const std::string& secret : {std::string("Walk-through1"), login->refresh_token, chosen->refresh_token,
                                    chosen->jwt_token, r1->refresh_token, r2->jwt_token}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

// Runs each TEST_P once on PostgreSQL and once on SQLite, so the one-time use of codes and tokens
// is raced on both.
INSTANTIATE_TEST_SUITE_P(Dialects, AuthIntegration, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::adapter
