// Skills a user invoked with chips in a message: each user message that invokes skills becomes
// an instruction naming them, followed by each skill's document, directory and supporting
// files. A skill is loaded once per run, in the first message that invokes it; a switched-off
// skill is not loaded and stays in the text as its plain code.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "skill/catalog/catalog.hpp"
#include "worker/agentrun/domain/request.hpp"

namespace malvoss::worker::agentrun::context {

// Rewrites the content of the request's input messages of role exactly "user" in place. A
// catalog that cannot be opened ("resolve run skill catalog: …") or a chip naming a skill the
// catalog lacks fails it; messages rewritten before stay rewritten.
platform::Status apply_invoked_skills(const platform::Context& ctx, domain::RunRequest* request);

// The run's skill directory when the workspace names one, else the worker's skill root.
platform::Result<skill::catalog::Catalog> catalog_for_request(const domain::RunRequest* request);

// Later entries equal to an earlier one ignoring case dropped; the first spelling kept.
std::vector<std::string> dedupe_ordered_lower(const std::vector<std::string>& values);

std::string build_skill_invoke_prompt(const std::vector<std::string>& names,
                                      const std::vector<skill::catalog::Entry>& entries,
                                      const std::map<std::string, std::vector<std::string>>& files,
                                      const std::string& user_text);

}  // namespace malvoss::worker::agentrun::context
