// The steps of the seed run, for seed.cpp and the tests.
#pragma once

#include <optional>
#include <string>

#include "cmd/malvoss/seed/seed.hpp"
#include "types/automation.hpp"

namespace malvoss::cmd::seed::detail {

struct AdminCredentials {
  std::string email;
  std::string password;  // empty in production without MALVOSS_ADMIN_PASSWORD
  bool builtin_password = false;
};

// From MALVOSS_ADMIN_EMAIL, MALVOSS_ADMIN_PASSWORD and MALVOSS_ENV.
AdminCredentials admin_credentials(const Options& options);

platform::Status seed_account(const platform::Context& ctx, const platform::sql::Db& db, const Options& options);
platform::Status seed_llm(const platform::Context& ctx, const platform::sql::Db& db, const Options& options);

// The system translation model the configuration asks for (probed); none without a key.
std::optional<types::LLMModel> build_system_translation_llm_model_spec(const platform::Context& ctx,
                                                                       const Options& options);

}  // namespace malvoss::cmd::seed::detail
