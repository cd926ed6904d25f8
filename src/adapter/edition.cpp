/*
 * Builds the account services of the "oss" edition over one database handle and hands them out
 * behind a single interface. The configuration becomes a set of dependencies, the constructor
 * makes each service once, and the accessors return those same shared instances from then on.
 */
#include "adapter/edition.hpp"

#include <string>
#include <utility>

#include "adapter/auth.hpp"
#include "adapter/department.hpp"
#include "adapter/org.hpp"
#include "adapter/token_parser.hpp"
#include "adapter/user.hpp"
#include "core/logs/logs.hpp"
#include "platform/text/text.hpp"

namespace malvoss::adapter {

namespace {

// Ignores case and surrounding spaces. An empty name is not a development environment, so a server
// with no environment set still gets the warning below.
bool is_development_env(std::string_view env) {
  const std::string e = platform::to_lower(platform::trim_space(env));
  return e == "dev" || e == "development" || e == "local";
}

class OssEdition final : public account::Edition {
 public:
  explicit OssEdition(const account::Deps& d) {
    const platform::Clock& clock = d.clock ? *d.clock : platform::system_clock();
    // A code of nothing but spaces trims to empty and counts as not set.
    std::string default_code = d.aliyun ? std::string(platform::trim_space(d.aliyun->default_code)) : std::string();
    const bool sms_enabled = d.sms_sender && d.sms_sender->enabled();
    // The log names the environment but leaves out the code itself, since anyone reading it could
    // log in with it.
    if (!default_code.empty() && !sms_enabled && !is_development_env(d.env)) {
      core::logs::warnf(
          "phone login is in test mode: aliyun.default_code is set and no SMS provider is configured, so one fixed "
          "code logs in to every phone number (env={})",
          d.env);
    }
    // `default_code` is moved away here, so the check above has to come first.
    auth_ = new_auth(d.db, d.jwt_secret, d.sms_sender, d.worker_provisioning,
                     AuthOptions{.default_phone_code = std::move(default_code), .clock = &clock});
    user_ = new_user(d.db);
    org_ = new_org(d.db, d.worker_provisioning);
    department_ = new_department(d.db);
    token_parser_ = new_token_parser(d.db, d.jwt_secret, d.worker_auth, clock);
  }

  // Null means this edition issues no API keys, so callers must test the pointer before using it.
  std::shared_ptr<const account::APIKeyIssuer> api_key_issuer() const override { return nullptr; }
  std::shared_ptr<const account::AuthProvider> auth() const override { return auth_; }
  std::shared_ptr<const account::DepartmentRepository> department() const override { return department_; }
  std::string_view deploy_mode() const override { return "saas"; }
  std::string_view edition() const override { return "oss"; }
  int max_orgs_per_user() const override { return 1; }
  std::shared_ptr<const account::OrgRepository> org() const override { return org_; }
  std::shared_ptr<const account::TokenParser> token_parser() const override { return token_parser_; }
  std::shared_ptr<const account::UserRepository> user() const override { return user_; }

 private:
  std::shared_ptr<const account::AuthProvider> auth_;
  std::shared_ptr<const account::UserRepository> user_;
  std::shared_ptr<const account::OrgRepository> org_;
  std::shared_ptr<const account::DepartmentRepository> department_;
  std::shared_ptr<const account::TokenParser> token_parser_;
};

}  // namespace

std::shared_ptr<const account::Edition> new_edition(const account::Config& config) {
  return std::make_shared<const OssEdition>(account::to_deps(config));
}

}  // namespace malvoss::adapter
