/*
 * Builds the `skill` command with its subcommands ls, add and remove. Flags are parsed into
 * cc.skill, which all three share; a run function trims and checks them, copies what it needs into
 * a ClientCall and hands that to run_client_call. The checks come first, so bad input ends the
 * command before a request is made. The call then sends the request and prints the answer, as text
 * or JSON. The run functions keep references to cc, so it must outlive the command tree.
 */
#include "cli/skill.hpp"

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "platform/text/columns.hpp"
#include "platform/text/text.hpp"

namespace malvoss::cli {

namespace {

namespace json = platform::json;
namespace sp = service::project;
using platform::Command;
using platform::fail;
using platform::Status;
using platform::trim_space;

template <class T>
void print_indented(std::ostream& out, const T& v) {
  json::EncodeOptions o;
  o.indent = true;
  // A value that cannot be encoded prints null. The + binds tighter than <<, so the text and its
  // line break are joined first and written as one string.
  auto s = json::encode(v, o);
  out << (s ? *s : std::string("null")) + "\n";
}

// Serves both listings, whose element types need only share these member names. The values are
// matched to SkillListItem by position, and six of them are strings, so reordering its fields
// would mix them up without a compile error.
template <class Plugin>
SkillListItem item_of(const Plugin& p) {
  return {p.code, p.name, p.display_name, p.description, p.origin, p.status, p.current_revision};
}


// Add and remove take the same flags, request and answer, so one factory makes both and `add`
// picks the call and the wording.
Command::RunFn mutation(ClientCommands& cc, bool add) {
  return [&cc, add](Command& c, const Command::Args& args) -> Status {
    const auto& f = cc.skill;
    // Shared ownership keeps the request alive inside the call after this function has returned.
    auto req = std::make_shared<sp::UpdateProjectPluginRequest>();
    req->public_id = trim_space(f.project_id);
    if (req->public_id.empty()) return fail("--project-id is required");
    // Indexing args[0] relies on the exact_args(1) set on both commands.
    req->plugin_code = trim_space(args[0]);
    if (req->plugin_code.empty()) return fail("skill code is required");
    req->kind = "skill";
    ClientCall call = [req, add](const platform::Context& ctx, const Endpoint& ep, const Printer& p) -> Status {
      auto r = add ? add_project_plugin(ctx, ep, *req) : remove_project_plugin(ctx, ep, *req);
      if (!r) return fail(platform::wrap(r.error(), add ? "add project skill" : "remove project skill"));
      const auto& v = r->value;
      if (p.json) {
        print_indented(p.out, SkillMutationOutput{v.project_id, v.plugin_code, v.associated, v.changed});
      } else {
        // The wording follows the state in the answer, not the command that was typed. Adding a
        // skill that is already there succeeds and says "no change".
        p.out << fmt::format("Skill {} {} project {} ({}).\n", v.plugin_code,
                             v.associated ? "associated with" : "removed from", v.project_id,
                             v.changed ? "changed" : "no change");
      }
      return {};
    };
    return run_client_call(cc, c, f.json, std::move(call));
  };
}

}  // namespace

void print_skill_list(const Printer& p, const std::vector<SkillListItem>& items) {
  // JSON is handled before the empty check, so an empty list prints [] and not the sentence.
  if (p.json) {
    print_indented(p.out, items);
    return;
  }
  if (items.empty()) {
    p.out << "No skills found.\n";
    return;
  }
  std::string s = "CODE\tNAME\tORIGIN\tREVISION\tSTATUS\n";
  for (const auto& it : items) {
    // Trimming only decides whether the display name is blank; the name itself is printed
    // untrimmed. Both choices are fields of the item, so the reference needs no copy.
    const std::string& name = trim_space(it.display_name).empty() ? it.name : it.display_name;
    s += fmt::format("{}\t{}\t{}\t{}\t{}\n", it.code, name, it.origin, it.current_revision, it.status);
  }
  p.out << platform::elastic_columns(s, 3);
}

std::unique_ptr<Command> new_skill_command(ClientCommands& cc) {
  auto skill = platform::new_command("skill", "Manage project skills");
  auto& f = cc.skill;
  // Persistent flags also apply to the subcommands and may stand before them, as in `skill
  // --project-id prj_1 remove pdf`.
  skill->persistent_flags().boolean(f.json, "json", false, "Output in JSON format");
  skill->persistent_flags().string(f.project_id, "project-id", "", "Project public ID");

  auto ls = platform::new_command("ls", "List organization skills or skills associated with a project");
  ls->args = platform::arbitrary_args();
  ls->flags().string(f.keyword, "keyword", "", "Filter by skill code, name, or description");
  ls->flags().integer(f.offset, "offset", 0, "Pagination offset");
  ls->flags().integer(f.limit, "limit", 20, "Pagination limit");
  ls->run = [&cc, &f](Command& c, const Command::Args&) -> Status {
    if (f.offset < 0 || f.limit <= 0) return fail("--offset must be >= 0 and --limit must be > 0");
    // Copied by value so that the call does not depend on the flags once it is made.
    const std::string project(trim_space(f.project_id));
    const std::string keyword(trim_space(f.keyword));
    const std::int64_t offset = f.offset, limit = f.limit;
    ClientCall call = [project, keyword, offset, limit](const platform::Context& ctx, const Endpoint& ep,
                                                  const Printer& p) -> Status {
      std::vector<SkillListItem> items;
      // A blank project id selects the organisation's skills.
      if (!project.empty()) {
        sp::ListProjectPluginsRequest req;
        req.public_id = project;
        req.kind = "skill";
        req.keyword = keyword;
        req.offset = static_cast<int>(offset);
        req.limit = static_cast<int>(limit);
        auto r = list_project_plugins(ctx, ep, req);
        if (!r) return fail(platform::wrap(r.error(), "list project skills"));
        for (const auto& pl : r->value) items.push_back(item_of(pl));
      } else {
        service::plugin::ListPluginsRequest req;
        req.kind = "skill";
        // Only this listing filters by status; the project request sets none.
        req.status = "active";
        req.keyword = keyword;
        req.offset = offset;
        req.limit = limit;
        auto r = list_organization_plugins(ctx, ep, &req);
        if (!r) return fail(platform::wrap(r.error(), "list organization skills"));
        for (const auto& pl : r->value.plugins) items.push_back(item_of(pl));
      }
      print_skill_list(p, items);
      return {};
    };
    return run_client_call(cc, c, f.json, std::move(call));
  };
  skill->add_command(std::move(ls));

  auto add = platform::new_command("add <skill_code>", "Associate an organization skill with a project");
  add->args = platform::exact_args(1);
  add->run = mutation(cc, true);
  skill->add_command(std::move(add));

  auto remove = platform::new_command("remove <skill_code>", "Remove a skill association from a project");
  remove->args = platform::exact_args(1);
  remove->run = mutation(cc, false);
  skill->add_command(std::move(remove));
  return skill;
}

}  // namespace malvoss::cli
