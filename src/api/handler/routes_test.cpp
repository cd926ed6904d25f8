// The account, teammate and model routes through the API test assembly: PostgreSQL, the real
// edition and services, the engine on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <string>

#include "api/apitest/assembly.hpp"
#include "api/handler/account.hpp"
#include "api/handler/auth.hpp"
#include "api/handler/llm_model.hpp"
#include "api/handler/teammate.hpp"
#include "chatflow/model.hpp"
#include "llm/manager_db.hpp"
#include "platform/http/outbound_guard.hpp"
#include "platform/sql/model.hpp"
#include "testing/fake_http.hpp"
#include "testing/fake_llm.hpp"
#include "testing/log_capture.hpp"
#include "types/catalogue.hpp"

namespace malvoss::api::handler {
namespace {

namespace account = adapter::account;
using apitest::Assembly;
using apitest::Member;
using malvoss::testing::FakeHttpServer;
using malvoss::testing::FakeReply;
using malvoss::testing::WireResponse;

// Uses the parse overload that reports through an error code, so a malformed body is recorded as a
// test failure with its text instead of throwing. On an error, or when the body is valid JSON but
// not an object, the caller gets an empty object; a later at() on it throws, which gtest reports
// as a failure of that test.
boost::json::object parse(const WireResponse& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  EXPECT_FALSE(ec) << r.body;
  return v.is_object() ? v.as_object() : boost::json::object{};
}
// Works for string values only: as_string() throws on another kind, so a number where text is
// expected fails the test rather than being converted.
std::string str(const boost::json::value& v) { return std::string(v.as_string()); }
// A missing message comes back as "", so comparing it with an expected text fails cleanly instead
// of throwing.
std::string message(const WireResponse& r) {
  auto o = parse(r);
  return o.contains("message") ? str(o.at("message")) : "";
}

// Status, code and message of an answer.
#define EXPECT_ANSWER(resp, st, cd, msg)                                   \
  do {                                                                     \
    const WireResponse& r_ = (resp);                                       \
    EXPECT_EQ(r_.status, st) << r_.body;                                   \
    auto o_ = parse(r_);                                                   \
    EXPECT_EQ(o_.contains("code") ? o_.at("code").to_number<std::int64_t>() : -1, cd) << r_.body; \
    EXPECT_EQ(message(r_), msg) << r_.body;                                \
  } while (0)

// The edition's provider, counting the calls that reach it.
class CountingAuth final : public account::AuthProvider {
 public:
  // Shares ownership of the wrapped provider, so it stays alive as long as this wrapper does.
  explicit CountingAuth(std::shared_ptr<const account::AuthProvider> p) : p_(std::move(p)) {}
  // Mutable because the forwarding methods are const, and atomic because the thread serving a
  // request need not be the thread of the test that reads the count.
  mutable std::atomic<int> calls{0};
// Generates one counting forwarder from a result type, a method name and an input type. The count
// goes up before the call is passed on, so calls the provider refuses are counted as well. The
// override keyword makes the build fail if a signature drifts from the interface.
#define FWD(R, name, In)                                                                   \
  platform::Result<R> name(const platform::Context& ctx, const In& in) const override { \
    ++calls;                                                                               \
    return p_->name(ctx, in);                                                              \
  }
  FWD(account::AuthTokens, register_by_email, account::RegisterByEmailInput)
  FWD(account::LoginByPasswordOutput, login_by_password, account::LoginByPasswordInput)
  FWD(account::SendPhoneLoginCodeOutput, send_phone_login_code, account::SendPhoneLoginCodeInput)
  FWD(account::AuthTokens, login_by_phone_code, account::LoginByPhoneCodeInput)
  FWD(account::AuthTokens, choose_uin, account::ChooseUinInput)
  FWD(account::AuthTokens, refresh_token, account::RefreshTokenInput)
  FWD(account::AuthTokens, create_organization, account::CreateOrganizationInput)
  FWD(account::AuthTokens, switch_organization, account::SwitchOrganizationInput)
#undef FWD
  platform::Result<account::AuthSessionOutput> auth_session(const platform::Context& ctx) const override {
    // Written out by hand because this method takes no input, which the FWD macro requires.
    ++calls;
    return p_->auth_session(ctx);
  }

 private:
  std::shared_ptr<const account::AuthProvider> p_;
};

// Bridges the LLM side's creator check to the account repository, so the permission tests on model
// routes run against the organisation rows in the database rather than a canned answer.
class CreatorChecker final : public llm::OrgCreatorChecker {
 public:
  explicit CreatorChecker(std::shared_ptr<const account::OrgRepository> orgs) : orgs_(std::move(orgs)) {}
  platform::Result<bool> is_org_creator(const platform::Context& ctx, std::uint64_t org, std::uint64_t uin) override {
    return orgs_->is_org_creator(ctx, org, uin);
  }

 private:
  std::shared_ptr<const account::OrgRepository> orgs_;
};

// gtest builds a new fixture for each test, so every test starts its own assembly, SMS fake and
// call counter. Tests therefore share no throttle counters or clock shifts through these members.
class RoutesIntegration : public ::testing::Test {
 protected:
  // The order matters: the SMS fake has to be scripted and its address put in the configuration
  // before the assembly starts, and the routes are registered before serve(). An ASSERT that fails
  // here ends SetUp, and gtest then skips the test body.
  void SetUp() override {
    config::AliyunConfig sms;
    sms.access_key_id = "key-id";
    sms.access_key_secret = "key-secret";
    sms.sign_name = "Malvoss";
    sms.template_code = "SMS_1";
    // Sends the SMS client to the loopback fake, so that a test can read what would have gone out
    // to the provider.
    sms.endpoint = sms_.url() + "/";
    // The scripted answer reports success with Code "OK"; the phone login test relies on it to
    // have its send request accepted.
    sms_.on("GET /", FakeReply::json(200, R"({"Message":"OK","RequestId":"r1","BizId":"b1","Code":"OK"})"));
    auto a = Assembly::start({.name = "api_handler", .aliyun = sms});
    ASSERT_TRUE(a) << a.error().message();
    a_ = std::move(*a);
    auto& e = a_->engine();
    const auto& ed = a_->edition();
    // The wrapper sits between the handler and the edition's provider, and the fixture keeps a
    // pointer to it so that a test can compare counts before and after its requests.
    auth_ = std::make_shared<CountingAuth>(ed->auth());
    // The login routes go on the v1() group, where a caller without a token still reaches the
    // handler. The handlers registered on org() sit behind the organisation gate, which answers
    // 401 with code 40101 by itself when there is no token.
    AuthHandler(auth_, a_->pool()).register_routes(e.v1());
    UserHandler(ed->user(), a_->pool()).register_routes(e.org());
    OrgHandler(ed->org(), a_->pool()).register_routes(e.org());
    DepartmentHandler(ed->department(), a_->pool()).register_routes(e.org());
    DigitalAssistantHandler(service::teammate::new_digital_assistant_service(a_->db(), nullptr, nullptr, ed->user()),
                            a_->pool())
        .register_routes(e.org());
    templates_ = service::teammate::new_ai_teammate_template_service(a_->db());
    AITeammateTemplateHandler(templates_, a_->pool()).register_routes(e.org());
    // Lets outbound calls reach loopback addresses. The fake model servers listen there, and the
    // model routes call them through the client built from this guard.
    auto guard = platform::http::OutboundGuard::create({"127.0.0.0/8"});
    ASSERT_TRUE(guard);
    // The manager receives a plain pointer to the assembly's clock and does not own it, so the
    // assembly has to outlive the manager's use of it.
    auto manager = std::make_shared<llm::ManagerDb>(a_->db(), chatflow::new_chat_http_client(*guard), nullptr,
                                                    &a_->clock());
    LLMModelHandler(std::make_shared<llm::ContractAdapter>(manager, std::make_shared<CreatorChecker>(ed->org())),
                    a_->pool())
        .register_routes(e.org());
    // Comes last, once all routes are in place; requests sent by the tests depend on it.
    ASSERT_TRUE(a_->serve());
  }

  // Uses EXPECT because a fatal ASSERT can't be used in a function that returns a value. After a
  // failed sign-up the caller gets a default Member, so later requests fail too, but the first
  // recorded failure names the cause.
  Member member(const std::string& email) {
    auto m = a_->sign_up(email);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : Member{};
  }

  // Declared before a_ on purpose to be kept so: members are destroyed in reverse order, so the
  // assembly goes down while the SMS server it is configured to call still exists.
  FakeHttpServer sms_;
  std::unique_ptr<Assembly> a_;
  std::shared_ptr<CountingAuth> auth_;
  std::shared_ptr<const service::teammate::AITeammateTemplateService> templates_;
};

// ---- login ----

TEST_F(RoutesIntegration, LoginRoad) {
  // Follows one account through the tokens: registration, login giving a refresh token, ChooseUin
  // trading it for a JWT and a second refresh token, and RefreshToken trading that one in turn.
  // Each step needs a value from the step before.
  auto reg = a_->post("/v1/RegisterByEmail",
                      R"({"email":"ann@example.com","password":"Passw0rd!","confirm_password":"Passw0rd!"})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  EXPECT_EQ(str(parse(reg).at("data").at("login_status")), "success");

  auto login = a_->post("/v1/LoginByPassword", R"({"account":"ann@example.com","password":"Passw0rd!"})");
  ASSERT_EQ(login.status, 200) << login.body;
  // Copies the object, since parse() returns a temporary that is gone at the end of the statement.
  auto data = parse(login).at("data").as_object();
  const std::string refresh = str(data.at("refresh_token"));
  // The uin identifies Ann's membership in the first organisation of the list, and ChooseUin takes
  // it as a bare JSON number.
  const auto uin = data.at("organizations").as_array().at(0).at("uin").to_number<std::uint64_t>();

  auto chosen = a_->post("/v1/ChooseUin", R"({"refresh_token":")" + refresh + R"(","uin":)" + std::to_string(uin) + "}");
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  auto tokens = parse(chosen).at("data").as_object();
  const std::string jwt = str(tokens.at("jwt_token"));
  const std::string refresh2 = str(tokens.at("refresh_token"));
  // The login refresh token is spent.
  EXPECT_ANSWER(a_->post("/v1/ChooseUin", R"({"refresh_token":")" + refresh + R"(","uin":)" + std::to_string(uin) + "}"),
                401, 50001, "登录已过期，请重新登录");

  // The token reads the session and passes the organisation gate.
  auto session = a_->get("/v1/AuthSession", jwt);
  ASSERT_EQ(session.status, 200) << session.body;
  EXPECT_EQ(str(parse(session).at("data").at("user_info").at("email")), "ann@example.com");
  // ListUin is registered behind the organisation gate, so a 200 here shows that the JWT from
  // ChooseUin carries enough to pass it.
  EXPECT_EQ(a_->post("/v1/ListUin", "{}", jwt).status, 200);

  // The second refresh token is single use as well: this first exchange succeeds and the repeat
  // below gets the same 401 as an expired login.
  auto refreshed = a_->post("/v1/RefreshToken", R"({"refresh_token":")" + refresh2 + R"("})");
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_FALSE(str(parse(refreshed).at("data").at("jwt_token")).empty());
  EXPECT_ANSWER(a_->post("/v1/RefreshToken", R"({"refresh_token":")" + refresh2 + R"("})"), 401, 50001,
                "登录已过期，请重新登录");

  // A membership of someone else, or none at all.
  Member bob = member("bob@example.com");
  // Bob's uin exists but belongs to another user, while 0 matches no membership. Both answer 401
  // with code 50001, so only the text tells the two cases apart.
  for (const auto& [choice, text] : {std::pair{bob.uin, "用户未加入该组织"}, std::pair{std::uint64_t{0}, "用户组织信息不存在"}}) {
    // Logs in again on each pass to have an unspent refresh token. With a used one the answer
    // would be the expired-login text and the uin would not be what is tested.
    auto again = a_->post("/v1/LoginByPassword", R"({"account":"ann@example.com","password":"Passw0rd!"})");
    ASSERT_EQ(again.status, 200) << again.body;
    const std::string rt = str(parse(again).at("data").at("refresh_token"));
    EXPECT_ANSWER(a_->post("/v1/ChooseUin", R"({"refresh_token":")" + rt + R"(","uin":)" + std::to_string(choice) + "}"),
                  401, 50001, text);
  }

  // The edition lacks the organisation operations.
  EXPECT_ANSWER(a_->post("/v1/SwitchOrganization", R"({"uin":1})", jwt), 400, 40001, "当前版本不支持此特性");
  EXPECT_ANSWER(a_->post("/v1/CreateOrganization", R"({"name":"x"})", jwt), 400, 40001, "当前版本不支持此特性");

  // A day later the token is expired.
  a_->clock().advance(std::chrono::hours(25));
  // The clock has moved 25 hours past the issue of the JWT. An expired token and a missing one get
  // the same status, code and text, so a client can't tell them apart from the answer.
  EXPECT_ANSWER(a_->get("/v1/AuthSession", jwt), 401, 50001, "请先登录");
  EXPECT_ANSWER(a_->get("/v1/AuthSession"), 401, 50001, "请先登录");
}

TEST_F(RoutesIntegration, BodiesThatDoNotBindNeverReachTheProvider) {
  // Takes the count first, so the check below holds whatever calls were made earlier.
  const int before = auth_->calls;
  // Four ways to fail binding: no content, text that is not JSON, JSON that is not an object, and
  // an object whose account is a number instead of a string.
  for (const char* body : {"", "not json", "[1]", R"({"account":5})"}) {
    auto r = a_->post("/v1/LoginByPassword", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(parse(r).at("code").to_number<std::int64_t>(), 40001) << body;
  }
  EXPECT_EQ(message(a_->post("/v1/RegisterByEmail", "")), "EOF");
  // Compared before the AuthSession request, which has no body to bind and may reach the provider,
  // raising the count.
  EXPECT_EQ(auth_->calls, before);
  // No body at all is read by the session route.
  EXPECT_EQ(a_->get("/v1/AuthSession").status, 401);
}

TEST_F(RoutesIntegration, PasswordAndCodeThrottles) {
  member("bob@example.com");
  // Capturing starts before the first wrong password and lasts to the end of the test, so the
  // checks on passwords and on the SMS code all look at the same log text.
  malvoss::testing::CapturedLogs logs;
  // Uses up the allowed failures. Attempts one to five each answer 401; the sixth is refused with
  // 429 below although its password is right, so the throttle is decided ahead of the password.
  for (int i = 0; i < 5; ++i)
    EXPECT_ANSWER(a_->post("/v1/LoginByPassword", R"({"account":"bob@example.com","password":"Wrong-pass1"})"), 401,
                  50001, "账号或密码错误");
  const std::string right = R"({"account":"bob@example.com","password":"Passw0rd!"})";
  EXPECT_ANSWER(a_->post("/v1/LoginByPassword", right), 429, 50001, "登录失败次数过多，请稍后再试");
  // Moves the assembly's clock by 301 seconds instead of waiting; by then the lock has lapsed and
  // the same correct login succeeds.
  a_->clock().advance(std::chrono::seconds(301));
  EXPECT_EQ(a_->post("/v1/LoginByPassword", right).status, 200);
  // Neither the rejected password nor the correct one may show up in the logs, including on the
  // throttled attempt.
  EXPECT_EQ(logs.text().find("Wrong-pass1"), std::string::npos);
  EXPECT_EQ(logs.text().find("Passw0rd!"), std::string::npos);

  // SMS codes through the provider's wire.
  auto sent = a_->post("/v1/SendPhoneLoginCode", R"({"phone":"13812345678"})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  // The client is told to wait 120 seconds. The clock is not moved before the second send below,
  // so that one falls inside the wait and gets 429.
  EXPECT_EQ(parse(sent).at("data").at("resend_after").to_number<std::int64_t>(), 120);
  // Fatal on purpose, since the next line reads requests()[0]. It also shows that one send makes
  // exactly one call to the provider.
  ASSERT_EQ(sms_.request_count(), 1u);
  // Reads the code from the outgoing provider request, where TemplateParam is a query value that
  // itself holds JSON text.
  auto param = boost::json::parse(sms_.requests()[0].query_value("TemplateParam"));
  const std::string code = str(param.at("code"));
  EXPECT_ANSWER(a_->post("/v1/SendPhoneLoginCode", R"({"phone":"13812345678"})"), 429, 50001,
                "验证码发送太频繁，请稍后再试");
  EXPECT_ANSWER(a_->post("/v1/LoginByPhoneCode", R"({"phone":"13812345678","code":"000000x"})"), 401, 50001,
                "验证码错误或已过期");
  // Succeeds after the wrong code above, so one failed try does not use up the code that was sent.
  auto in = a_->post("/v1/LoginByPhoneCode", R"({"phone":"13812345678","code":")" + code + R"("})");
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_FALSE(str(parse(in).at("data").at("refresh_token")).empty());
  EXPECT_EQ(logs.text().find(code), std::string::npos);
}

// ---- users, organisations, departments ----

TEST_F(RoutesIntegration, UserRoutes) {
  Member ann = member("ann@example.com");
  member("cat@example.com");
  struct Paging {
    const char* body;
    std::int64_t offset, limit;
  };
  // Out-of-range values fall back to the default instead of being clamped: limits 0, -1 and 151
  // all become 10, while 150 is accepted as the maximum. Offset -4 becomes 0. With list_all the
  // limit of 5 is replaced by 150, but offset 1 is kept.
  for (const Paging& p : {Paging{R"({"limit":0})", 0, 10}, Paging{R"({"limit":-1,"offset":-4})", 0, 10},
                          Paging{R"({"limit":151})", 0, 10}, Paging{R"({"limit":150})", 0, 150},
                          Paging{R"({"limit":5,"list_all":true,"offset":1})", 1, 150}}) {
    auto r = a_->post("/v1/ListUser", p.body, ann.token);
    ASSERT_EQ(r.status, 200) << r.body;
    auto d = parse(r).at("data").as_object();
    EXPECT_EQ(d.at("offset").to_number<std::int64_t>(), p.offset) << p.body;
    EXPECT_EQ(d.at("limit").to_number<std::int64_t>(), p.limit) << p.body;
  }
  EXPECT_ANSWER(a_->post("/v1/GetUser", "{}", ann.token), 400, 40001, "参数无效");
  EXPECT_ANSWER(a_->post("/v1/GetUser", R"({"public_id":"usr_nobody"})", ann.token), 404, 40401, "用户不存在");
  EXPECT_EQ(a_->post("/v1/GetUser", R"({"public_id":")" + ann.public_id + R"("})", ann.token).status, 200);
  // The validator's text is part of the answer and is compared in full, including the request and
  // field names inside it.
  EXPECT_ANSWER(a_->post("/v1/UpdateUser", R"({"name":"x"})", ann.token), 400, 40001,
                "Key: 'UpdateUserRequest.PublicID' Error:Field validation for 'PublicID' failed on the 'required' tag");

  // ListUin needs no fields, yet an empty body is still a binding error; a client has to send at
  // least "{}".
  EXPECT_EQ(a_->post("/v1/ListUin", "", ann.token).status, 400);
  auto uins = a_->post("/v1/ListUin", "{}", ann.token);
  ASSERT_EQ(uins.status, 200) << uins.body;
  auto list = parse(uins).at("data").at("uin").as_array();
  // Fatal because list[0] is read next. The single entry also shows that Ann sees her own
  // membership and not that of the second user.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("uin").to_number<std::uint64_t>(), ann.uin);

  // A blank name keeps the stored one; a worker has no membership.
  auto upd = a_->post("/v1/UpdateCurrentUser", R"({"name":"  ","avatar_url":""})", ann.token);
  ASSERT_EQ(upd.status, 200) << upd.body;
  // A worker token gets past the organisation gate, as the refusal below carries code 50001 and
  // not the gate's 40101. The handler is the one that turns it away for want of a member.
  auto worker = a_->worker_token(1);
  ASSERT_TRUE(worker);
  EXPECT_ANSWER(a_->post("/v1/UpdateCurrentUser", R"({"name":"w"})", *worker), 401, 50001, "请先登录");
}

TEST_F(RoutesIntegration, OrgAndDepartmentRoutes) {
  Member ann = member("ann@example.com");
  const std::string org_id = std::to_string(a_->default_org().id);
  auto listed = a_->post("/v1/ListDepartment", R"({"limit":151})", ann.token);
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto ld = parse(listed).at("data").as_object();
  EXPECT_EQ(ld.at("limit").to_number<std::int64_t>(), 10);
  // A fresh organisation has exactly one department, the root. Its id serves twice below: as the
  // parent of the new department and as the one that must not be deleted.
  ASSERT_EQ(ld.at("items").as_array().size(), 1u) << listed.body;
  const std::string root = std::to_string(ld.at("items").as_array()[0].at("id").to_number<std::uint64_t>());
  auto dept = a_->post("/v1/CreateDepartment", R"({"name":"R&D","parent_id":)" + root + R"(,"org_id":)" + org_id + "}",
                       ann.token);
  ASSERT_EQ(dept.status, 200) << dept.body;
  const auto id = parse(dept).at("data").at("id").to_number<std::uint64_t>();
  auto del = a_->post("/v1/DeleteDepartment", R"({"id":)" + std::to_string(id) + "}", ann.token);
  ASSERT_EQ(del.status, 200) << del.body;
  // A delete leaves the data key out of the answer altogether; it is not sent as null.
  EXPECT_FALSE(parse(del).contains("data"));
  EXPECT_ANSWER(a_->post("/v1/DeleteDepartment", "{}", ann.token), 400, 40001,
                "Key: 'deleteDepartmentRequest.ID' Error:Field validation for 'ID' failed on the 'required' tag");

  // Repository refusals are internal failures: the generic text out, theirs in the log.
  malvoss::testing::CapturedLogs logs;
  // An unknown organisation gives 500 with the generic text, unlike an unknown user, which gives
  // 404 with its own text.
  EXPECT_ANSWER(a_->post("/v1/GetOrg", R"({"public_id":"org_missing"})", ann.token), 500, 50001,
                std::string(response::kInternalMessage));
  EXPECT_ANSWER(a_->post("/v1/GetOrgMember", "{}", ann.token), 500, 50001, std::string(response::kInternalMessage));
  EXPECT_ANSWER(a_->post("/v1/DeleteDepartment", R"({"id":)" + root + "}", ann.token), 500, 50001,
                std::string(response::kInternalMessage));
  // The first text belongs to GetOrgMember called without id or uin, the second to deleting the
  // root department. Both answers above showed only the generic message, so the log is where a
  // maintainer finds the reason.
  for (const char* text : {"id或uin不能为空", "禁止删除根部门"}) EXPECT_NE(logs.text().find(text), std::string::npos) << text;
  auto orgs = a_->post("/v1/ListOrgs", R"({"list_all":true})", ann.token);
  ASSERT_EQ(orgs.status, 200) << orgs.body;
  EXPECT_EQ(parse(orgs).at("data").at("limit").to_number<std::int64_t>(), 150);
  // Without a token the organisation gate answers first.
  EXPECT_ANSWER(a_->post("/v1/ListOrgs", "{}"), 401, 40101, "not authenticated");
}

// ---- teammates and templates ----

TEST_F(RoutesIntegration, TeammateRoutes) {
  Member ann = member("ann@example.com");
  Member bob = member("bob@example.com");
  types::AITeammateTemplate active, inactive;
  active.code = "writer";
  active.name = "Writer";
  active.system_prompt = "You write.";
  active.status = "active";
  inactive.code = "retired";
  inactive.name = "Retired";
  inactive.status = "inactive";
  // The templates are written straight to the database, and the ids are read from the same structs
  // later, so both inserts have to succeed before the requests that use them.
  ASSERT_TRUE(platform::sql::create(a_->ctx(), a_->db(), active));
  ASSERT_TRUE(platform::sql::create(a_->ctx(), a_->db(), inactive));

  auto created = a_->post("/v1/CreateDigitalAssistant", R"({"name":"Helper"})", ann.token);
  ASSERT_EQ(created.status, 200) << created.body;
  auto body = parse(created);
  // Boost.JSON objects keep the order in which keys were read, so comparing this list pins the
  // order of the envelope's fields as well as their names.
  std::vector<std::string> keys;
  for (const auto& kv : body) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"req_id", "code", "message", "data"}));
  const auto id = body.at("data").at("id").to_number<std::uint64_t>();
  EXPECT_EQ(str(body.at("data").at("visibility")), "private");

  // A name made only of spaces counts as missing.
  EXPECT_ANSWER(a_->post("/v1/CreateDigitalAssistant", R"({"name":"   "})", ann.token), 400, 40001, "name is required");
  EXPECT_ANSWER(a_->post("/v1/CreateDigitalAssistant", R"({"name":"Helper"})", ann.token), 400, 40001,
                "digital assistant name already exists");
  EXPECT_ANSWER(a_->post("/v1/GetDigitalAssistant", "{}", ann.token), 400, 40001, "id or public_id is required");
  // An id of 0 counts as absent, so the lookup goes on to public_id "x" and ends in 404 rather
  // than in the 400 for a missing key.
  EXPECT_ANSWER(a_->post("/v1/GetDigitalAssistant", R"({"id":0,"public_id":"x"})", ann.token), 404, 40401,
                "digital assistant not found");
  const std::string by_id = R"({"id":)" + std::to_string(id) + "}";
  EXPECT_EQ(a_->post("/v1/GetDigitalAssistant", by_id, ann.token).status, 200);
  // Private, and bob holds no role on it.
  EXPECT_ANSWER(a_->post("/v1/GetDigitalAssistant", by_id, bob.token), 404, 40401, "digital assistant not found");
  // The assistant does not exist, yet the answer is 400 about the visibility: the value is checked
  // before the lookup.
  EXPECT_ANSWER(a_->post("/v1/UpdateDigitalAssistantPermissions",
                         R"({"public_id":"assistant_nothere","visibility":"team","members":[]})", ann.token),
                400, 40001, "visibility must be public or private");

  EXPECT_ANSWER(a_->post("/v1/CreateDigitalAssistantFromTemplate", R"({"template_id":999999})", ann.token), 404, 40401,
                "ai teammate template not found");
  EXPECT_ANSWER(a_->post("/v1/CreateDigitalAssistantFromTemplate",
                         R"({"template_id":)" + std::to_string(inactive.id) + "}", ann.token),
                400, 40001, "ai teammate template is inactive");
  // The name in the request applies to the new assistant; only the active template may be used, as
  // the refusal just above shows.
  auto made = a_->post("/v1/CreateDigitalAssistantFromTemplate",
                       R"({"template_id":)" + std::to_string(active.id) + R"(,"name":"Scribe"})", ann.token);
  ASSERT_EQ(made.status, 200) << made.body;
  auto made_body = parse(made);
  EXPECT_EQ(made_body.size(), 4u) << made.body;
  EXPECT_EQ(str(made_body.at("data").at("status")), "active");

  auto listed = a_->post("/v1/ListDigitalAssistant", R"({"limit":0})", ann.token);
  ASSERT_EQ(listed.status, 200) << listed.body;
  // Counts Helper and Scribe. The refused requests, with a blank name, a duplicate name, and an
  // unknown or inactive template, left no rows behind.
  EXPECT_EQ(parse(listed).at("data").at("total").to_number<std::int64_t>(), 2);
  EXPECT_EQ(parse(listed).at("data").at("limit").to_number<std::int64_t>(), 10);

  const std::string made_id = std::to_string(made_body.at("data").at("id").to_number<std::uint64_t>());
  // Changes the assistant made from the template, while the delete below removes the first one, so
  // the two operations don't interfere.
  auto status =
      a_->post("/v1/UpdateDigitalAssistantStatus", R"({"id":)" + made_id + R"(,"status":"inactive"})", ann.token);
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_FALSE(parse(status).contains("data"));
  auto gone = a_->post("/v1/DeleteDigitalAssistant", by_id, ann.token);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_FALSE(parse(gone).contains("data"));

  // Templates: by code when id is 0; the use count goes up by one.
  EXPECT_ANSWER(a_->post("/v1/GetAITeammateTemplate", "{}", ann.token), 400, 40001, "id or code is required");
  auto got = a_->post("/v1/GetAITeammateTemplate", R"({"id":0,"code":"writer"})", ann.token);
  ASSERT_EQ(got.status, 200) << got.body;
  // Reads the present count instead of assuming 0, because an assistant was already made from this
  // template earlier in the test.
  const auto uses = parse(got).at("data").at("use_count").to_number<std::int64_t>();
  auto inc = a_->post("/v1/IncrementAITeammateTemplateUseCount", R"({"code":"writer"})", ann.token);
  ASSERT_EQ(inc.status, 200) << inc.body;
  EXPECT_EQ(parse(inc).at("data").at("use_count").to_number<std::int64_t>(), uses + 1);
  auto tl = a_->post("/v1/ListAITeammateTemplates", R"({"limit":151})", ann.token);
  ASSERT_EQ(tl.status, 200) << tl.body;
  EXPECT_EQ(parse(tl).at("data").at("total").to_number<std::int64_t>(), 1);  // active ones only

}

// ---- LLM models ----

constexpr const char* kChatReply =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";

// Splices its arguments into the JSON without escaping, so they must not contain quotes or
// backslashes. The purpose is fixed to "conversation", which makes all models created here compete
// for the same default.
std::string create_body(const std::string& base_url, const std::string& key, const std::string& name = "m1") {
  return R"({"name":")" + name + R"(","model":"gpt-test","provider":"openai","base_url":")" + base_url +
         R"(","api_key":")" + key + R"(","purpose":"conversation"})";
}

TEST_F(RoutesIntegration, LLMModelRoutes) {
  Member owner = member("owner@example.com");
  Member other = member("other@example.com");
  // Only the owner is made the organisation's creator. The other member stays an ordinary one and
  // is used at the end for the refusals.
  ASSERT_TRUE(a_->make_creator(owner));

  // The fakes stand for three kinds of base URL: v1 is given by its root and is recognised as
  // having a /v1 path, plain answers directly at /chat/completions, and silent has no scripted
  // reply, so creating a model on it fails.
  malvoss::testing::FakeLlm v1;
  v1.on_chat([](const malvoss::testing::RecordedRequest&) {
    malvoss::testing::FakeTurn turn;
    turn.text = "ok";
    return turn;
  });
  FakeHttpServer plain, silent;
  plain.on("POST /chat/completions", FakeReply::json(200, kChatReply));

  auto a = a_->post("/v1/CreateLLMModel", create_body(v1.root_url(), "abcdefgh"), owner.token);
  ASSERT_EQ(a.status, 200) << a.body;
  auto ma = parse(a).at("data").as_object();
  EXPECT_TRUE(ma.at("base_url_has_v1").as_bool());
  // Shows the key masking at its boundary. The 8 characters of "abcdefgh" are hidden completely,
  // while the 9 of "abc12wxyz" below keep the first three and last four, giving "abc***wxyz".
  EXPECT_EQ(str(ma.at("api_key")), "***");
  auto b = a_->post("/v1/CreateLLMModel", create_body(plain.url(), "abc12wxyz", "m2"), owner.token);
  ASSERT_EQ(b.status, 200) << b.body;
  auto mb = parse(b).at("data").as_object();
  EXPECT_FALSE(mb.at("base_url_has_v1").as_bool());
  EXPECT_EQ(str(mb.at("api_key")), "abc***wxyz");
  auto refused = a_->post("/v1/CreateLLMModel", create_body(silent.url(), "abcdefghij", "m3"), owner.token);
  EXPECT_EQ(refused.status, 500) << refused.body;
  // All missing fields are reported at once, one per line. Provider is absent from the request too
  // but is not listed, so it is not a required field.
  EXPECT_ANSWER(a_->post("/v1/CreateLLMModel", R"({"name":"x"})", owner.token), 400, 40001,
                "Key: 'CreateLLMModelRequest.Model' Error:Field validation for 'Model' failed on the 'required' tag\n"
                "Key: 'CreateLLMModelRequest.BaseURL' Error:Field validation for 'BaseURL' failed on the 'required' tag\n"
                "Key: 'CreateLLMModelRequest.APIKey' Error:Field validation for 'APIKey' failed on the 'required' tag\n"
                "Key: 'CreateLLMModelRequest.Purpose' Error:Field validation for 'Purpose' failed on the 'required' tag");

  const std::string ida = std::to_string(ma.at("id").to_number<std::uint64_t>());
  // An empty string fails the required check just as a missing field would.
  EXPECT_ANSWER(a_->post("/v1/UpdateLLMModel", R"({"id":)" + ida + R"(,"name":"n","purpose":""})", owner.token), 400,
                40001,
                "Key: 'UpdateLLMModelRequest.Purpose' Error:Field validation for 'Purpose' failed on the 'required' tag");
  // The body is valid this time, so the refusal comes from the model's state: a newly created
  // model is active and can't be edited until it is disabled.
  EXPECT_ANSWER(a_->post("/v1/UpdateLLMModel", R"({"id":)" + ida + R"(,"name":"n","purpose":"conversation"})",
                         owner.token),
                400, 40001, "启用中的模型不可编辑，请先禁用");
  const std::string idb = std::to_string(mb.at("id").to_number<std::uint64_t>());
  // Presence decides the handler's check; the service refuses id 0 itself.
  EXPECT_ANSWER(a_->post("/v1/GetLLMModel", "{}", owner.token), 400, 40001, "id or code is required");
  EXPECT_ANSWER(a_->post("/v1/GetLLMModel", R"({"id":0})", owner.token), 400, 40001, "id or code is required");
  EXPECT_EQ(a_->post("/v1/GetLLMModel", R"({"id":)" + ida + "}", owner.token).status, 200);
  // The body is not JSON and the answer is still 200, so this route does not bind its body.
  EXPECT_EQ(a_->post("/v1/GetDefaultLLMModel", "ignored", owner.token).status, 200);

  EXPECT_ANSWER(a_->post("/v1/SetLLMModelStatus", R"({"id":)" + ida + R"(,"status":"paused"})", owner.token), 400,
                40001, "invalid status");
  // The first model is the purpose's default and the only other one is active too: hand over works,
  // then disabling the last active default is refused.
  EXPECT_ANSWER(a_->post("/v1/DeleteLLMModel", R"({"id":)" + ida + "}", owner.token), 400, 40001,
                "启用中的模型不可删除，请先禁用");
  // Sets up the next three steps. Once inactive, the second model can't be made default, it leaves
  // the first as the only active one for the purpose, and it becomes deletable.
  ASSERT_EQ(a_->post("/v1/SetLLMModelStatus", R"({"id":)" + idb + R"(,"status":"inactive"})", owner.token).status, 200);
  EXPECT_ANSWER(a_->post("/v1/SetDefaultLLMModel", R"({"id":)" + idb + "}", owner.token), 400, 40001,
                "只能将启用中的模型设为默认");
  EXPECT_ANSWER(a_->post("/v1/SetLLMModelStatus", R"({"id":)" + ida + R"(,"status":"inactive"})", owner.token), 400,
                40001, "该用途下没有其他启用中的模型可设为默认，无法禁用当前默认模型");
  // Allowed where the delete of the first model was refused, because this one is now inactive.
  auto del = a_->post("/v1/DeleteLLMModel", R"({"id":)" + idb + "}", owner.token);
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_FALSE(parse(del).contains("data"));

  // Tries a configuration that is not stored, against a port where no server is expected. A failed
  // connection is a result and not a request error: the route answers 200 with success false and a
  // message.
  auto tested = a_->post(
      "/v1/TestLLMModel", R"({"provider":"openai","model":"m","base_url":"http://127.0.0.1:1","api_key":"k-123456789"})",
      owner.token);
  ASSERT_EQ(tested.status, 200) << tested.body;
  auto t = parse(tested).at("data").as_object();
  EXPECT_FALSE(t.at("success").as_bool());
  EXPECT_FALSE(str(t.at("message")).empty());
  // Looks for host and port only, so the check does not depend on the path the client adds to the
  // base URL.
  EXPECT_NE(str(t.at("endpoint")).find("127.0.0.1:1"), std::string::npos);

  auto listed = a_->post("/v1/ListLLMModels", R"({"limit":-1})", owner.token);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(parse(listed).at("data").at("limit").to_number<std::int64_t>(), 10);

  // Not the organisation's creator: refused on every route.
  for (const char* path : {"/v1/CreateLLMModel", "/v1/GetLLMModel", "/v1/GetDefaultLLMModel", "/v1/UpdateLLMModel",
                           "/v1/SetDefaultLLMModel", "/v1/SetLLMModelStatus", "/v1/DeleteLLMModel", "/v1/ListLLMModels",
                           "/v1/TestLLMModel"}) {
    // CreateLLMModel gets a complete body of its own; the other routes share one with id, name,
    // purpose and status, so that a missing field is not what gets the update or status request
    // refused.
    const std::string body = std::string(path) == "/v1/CreateLLMModel" ? create_body(v1.root_url(), "abcdefghij", "m9")
                                                                       : R"({"id":)" + ida +
                                                                             R"(,"name":"n","purpose":"conversation","status":"active"})";
    // The token is valid and passes the organisation gate, which is why the answer is 403 and not
    // 401.
    EXPECT_ANSWER(a_->post(path, body, other.token), 403, 40301, "permission denied");
  }
}

}  // namespace
}  // namespace malvoss::api::handler
