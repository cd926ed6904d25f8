// The `skill` command: the Skills of the caller's organisation or of one project, and binding a
// Skill to a project or removing it. A failed check or call is the command's error ("add project
// skill: ..."), and the process ends with status 1.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/printers.hpp"
#include "platform/cli/command.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::cli {

struct ClientCommands;

struct SkillFlags {
  bool json = false;
  std::string project_id, keyword;
  std::int64_t offset = 0, limit = 0;
};

// One listed Skill.
struct SkillListItem {
  std::string code, name, display_name, description, origin, status;
  std::int64_t current_revision = 0;
  static constexpr auto json_record() {
    namespace json = platform::json;
    using T = SkillListItem;
    return json::record("skillListItem", json::field("code", &T::code), json::field("name", &T::name),
                        json::field("display_name", &T::display_name, json::omitempty),
                        json::field("description", &T::description, json::omitempty),
                        json::field("origin", &T::origin), json::field("status", &T::status),
                        json::field("current_revision", &T::current_revision));
  }
};

// The JSON result of add and remove.
struct SkillMutationOutput {
  std::string project_id, skill_code;
  bool associated = false, changed = false;
  static constexpr auto json_record() {
    namespace json = platform::json;
    using T = SkillMutationOutput;
    return json::record("skillMutationOutput", json::field("project_id", &T::project_id),
                        json::field("skill_code", &T::skill_code), json::field("associated", &T::associated),
                        json::field("changed", &T::changed));
  }
};

// JSON: the list ("[]" when empty); text: "No skills found." or the table, the display name
// standing in for the name unless it is blank.
void print_skill_list(const Printer& p, const std::vector<SkillListItem>& items);

std::unique_ptr<platform::Command> new_skill_command(ClientCommands& cc);

}  // namespace malvoss::cli
