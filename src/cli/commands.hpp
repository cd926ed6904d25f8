// The `project`, `task` and `session` commands: flags, one to six API calls on a background
// task, the result printed; and the `chat` command. The command's own thread waits for the process lifecycle, which ends the
// process after the work: status 1 when the main call failed, 0 otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cli/automation.hpp"
#include "cli/chat.hpp"
#include "cli/client.hpp"
#include "platform/base/context.hpp"
#include "platform/cli/command.hpp"
#include "cli/printers.hpp"
#include "cli/skill.hpp"

namespace malvoss::cli {

// A subcommand's work; false when its main call failed.
using Work = std::function<bool(const platform::Context&)>;

struct ProjectFlags {
  bool json = false;
  std::string keyword, status;
  std::int64_t offset = 0, limit = 0;
};

struct TaskFlags {
  bool json = false;
  std::string keyword, status, project_id, type;
  std::uint64_t assignee_id = 0;
  std::int64_t offset = 0, limit = 0;
};

struct SessionFlags {
  bool json = false;
  std::string keyword, status, type, assistant_id;
  std::int64_t offset = 0, limit = 0;
  std::int64_t page = 0, per_page = 0;
};

struct ClientCommands {
  // Read when a subcommand runs, after the configuration is loaded.
  std::function<Endpoint()> endpoint;
  // Runs the work; unset: run_on_lifecycle.
  std::function<platform::Status(Work)> run;
  ProjectFlags project;
  TaskFlags task;
  SessionFlags session;
  AutomationFlags automation;
  SkillFlags skill;
  // The chat's typed lines; unset: standard input.
  platform::ReadFn chat_input;
  ChatOptions chat;
};

std::unique_ptr<platform::Command> new_project_command(ClientCommands& cc);
std::unique_ptr<platform::Command> new_task_command(ClientCommands& cc);
std::unique_ptr<platform::Command> new_session_command(ClientCommands& cc);
std::unique_ptr<platform::Command> new_chat_command(ClientCommands& cc);

// Runs `work` through cc.run, else on the lifecycle.
platform::Status run_client_work(ClientCommands& cc, Work work);

// A call whose failure is the command's error.
using ClientCall = std::function<platform::Status(const platform::Context&, const Endpoint&, const Printer&)>;
// Runs `call` as the command's work with the endpoint and the command's streams. A failure is
// written as the command runner writes errors ("Error: <message>") and ends the process with
// status 1.
platform::Status run_client_call(ClientCommands& cc, platform::Command& c, bool json, ClientCall call);

// Starts `work` on its own thread with the lifecycle's context and waits for the lifecycle's
// exit, which the work requests when it is done (an interrupt cancels the context first).
[[noreturn]] void run_on_lifecycle(Work work);

}  // namespace malvoss::cli
