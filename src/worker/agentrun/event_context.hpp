// The facts of the run command that come with each run; the journal copies them into every
// run-event envelope.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace malvoss::worker::agentrun {

struct EventContext {
  std::uint64_t org_id = 0;
  std::uint64_t worker_id = 0;
  std::string worker_public_id{};
  std::string session_id{};  // whose run-event subjects receive the events
  std::uint64_t assistant_id = 0;
  std::string assistant_public_id{};
  std::string trace_id{};
  std::string request_id{};
  std::string task_id{};
  std::string run_id{};  // as known to the caller
  std::string parent_id{};
  std::vector<std::string> reply_to_message_ids{};  // the messages the run answers
  std::vector<std::string> member_command_ids{};    // the submissions merged into this run
  std::string client_ip{};
};

}  // namespace malvoss::worker::agentrun
