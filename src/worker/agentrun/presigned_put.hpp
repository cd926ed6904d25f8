// One HTTP PUT of an object's bytes to a presigned URL: the finaliser's artifacts and the plan
// publisher's plans. Each caller words the failures its own way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace malvoss::platform::http {
class Client;
}

namespace malvoss::worker::agentrun {

struct PutFailure {
  enum class Stage { create, send, status };
  Stage stage = Stage::send;
  platform::Error err = platform::Error::make("");  // create and send
  int status = 0;                                    // status: 300 or more
  std::string body;                                  // status: at most 4096 bytes, trimmed
};

// Sends `bytes` with Content-Type `content_type` (set even when empty) and an explicit
// Content-Length; a status below 300 is success. No time limit besides the context's and
// the client's own. Null client: one process-wide client without a time limit.
std::optional<PutFailure> put_presigned(const platform::Context& ctx, const platform::http::Client* client,
                                        std::string_view url, std::string_view content_type, std::string bytes);

}  // namespace malvoss::worker::agentrun
