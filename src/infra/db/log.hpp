// Warnings of the data-access functions (an unknown list filter, say).
//
// They go to the logger that the request's Context carries (core/logs). Tests install their own
// sink to see them; a null sink drops them.
#pragma once

#include <functional>
#include <string>

#include "platform/base/context.hpp"

namespace malvoss::infra::db {

using WarnSink = std::function<void(const platform::Context& ctx, const std::string& message)>;

// Replaces the process's sink (null drops warnings).
void set_warn_sink(WarnSink sink);
void warn_context(const platform::Context& ctx, const std::string& message);

}  // namespace malvoss::infra::db
