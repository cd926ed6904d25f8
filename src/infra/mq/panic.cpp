/*
 * Turns the exception being handled into loggable text plus a stack trace.
 */
#include "infra/mq/panic.hpp"

#include <boost/stacktrace.hpp>

#include <exception>
#include <typeinfo>

namespace malvoss::infra::mq::detail {

Panic current_panic() {
  Panic p;
  try {
    // With no exception being handled, a bare throw calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    p.what = e.what();
  } catch (...) {
    p.what = "unknown exception";
  }
  // Skip this function's own frame.
  p.stack = boost::stacktrace::to_string(boost::stacktrace::stacktrace(1, 64));
  return p;
}

}  // namespace malvoss::infra::mq::detail
