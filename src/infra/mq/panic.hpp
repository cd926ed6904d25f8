// What a caught handler exception looks like in a log line: its text and a stack trace.
#pragma once

#include <string>

namespace malvoss::infra::mq::detail {

struct Panic {
  std::string what;   // the exception's what(), or "unknown exception"
  std::string stack;  // the stack at the catch site: the delivery path that called the handler
};

// Call inside a catch block only.
Panic current_panic();

}  // namespace malvoss::infra::mq::detail
