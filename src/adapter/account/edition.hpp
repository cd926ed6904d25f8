// The account edition: the one object through which the server reaches accounts (login flows,
// users, organisations, departments, token parsing). The composition root builds it once, after
// the SMS sender and before the seed data; the HTTP API takes its parts and reports its facts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapter/account/auth.hpp"
#include "adapter/account/department.hpp"
#include "adapter/account/org.hpp"
#include "adapter/account/token_parser.hpp"
#include "adapter/account/user.hpp"
#include "config/server.hpp"
#include "infra/sms/sms.hpp"
#include "platform/base/clock.hpp"
#include "platform/sql/db.hpp"

namespace malvoss::adapter::account {

struct CreateAPIKeyRequest {
  std::string name;
  std::string purpose;
  std::string resource_type;
  std::uint64_t resource_id = 0;
  int expire_hours = 0;  // 0: never expires
};

struct IssuedAPIKey {
  std::uint64_t id = 0;
  std::string api_key;
};

// Issues API-key credentials to connectors; editions without one answer null.
class APIKeyIssuer {
 public:
  virtual ~APIKeyIssuer() = default;
  virtual platform::Result<IssuedAPIKey> create_api_key(const platform::Context& ctx,
                                                        const CreateAPIKeyRequest& req) const = 0;
};

// What an edition is built from.
struct Config {
  platform::sql::Db db{};  // closed (default) when the server runs without a database
  std::string jwt_secret{};
  std::optional<config::IAMConfig> iam{};  // not used by the "oss" edition
  std::string env{};
  std::shared_ptr<const WorkerProvisioner> worker_provisioning{};
  std::shared_ptr<const infra::sms::SmsSender> sms_sender{};
  std::optional<config::WorkerAuthConfig> worker_auth{};
  // The `aliyun` section: its `default_code` is the fixed phone login code of servers without
  // an SMS provider.
  std::optional<config::AliyunConfig> aliyun{};
  // Times tokens, codes and throttle windows; null: the system clock. Must outlive the edition.
  const platform::Clock* clock = nullptr;
};

// The same fields, as the constructor works from them.
struct Deps {
  platform::sql::Db db{};
  std::string jwt_secret{};
  std::optional<config::IAMConfig> iam{};
  std::string env{};
  std::shared_ptr<const WorkerProvisioner> worker_provisioning{};
  std::shared_ptr<const infra::sms::SmsSender> sms_sender{};
  std::optional<config::WorkerAuthConfig> worker_auth{};
  std::optional<config::AliyunConfig> aliyun{};
  const platform::Clock* clock = nullptr;
};

inline Deps to_deps(const Config& c) {
  return Deps{c.db, c.jwt_secret, c.iam, c.env, c.worker_provisioning, c.sms_sender, c.worker_auth, c.aliyun, c.clock};
}

// Built once, then only read: shared by all requests.
class Edition {
 public:
  virtual ~Edition() = default;
  virtual std::shared_ptr<const APIKeyIssuer> api_key_issuer() const = 0;
  virtual std::shared_ptr<const AuthProvider> auth() const = 0;
  virtual std::shared_ptr<const DepartmentRepository> department() const = 0;
  virtual std::string_view deploy_mode() const = 0;
  virtual std::string_view edition() const = 0;
  virtual int max_orgs_per_user() const = 0;
  virtual std::shared_ptr<const OrgRepository> org() const = 0;
  virtual std::shared_ptr<const TokenParser> token_parser() const = 0;
  virtual std::shared_ptr<const UserRepository> user() const = 0;
};

}  // namespace malvoss::adapter::account
