#include "cli/commands.hpp"

#include <thread>

#include "cli/printers.hpp"
#include "core/lifecycle/lifecycle.hpp"
#include "core/logs/logs.hpp"

namespace malvoss::cli {

namespace {

using platform::Command;
using platform::Status;

std::unique_ptr<Command> make(std::string use, std::string short_help, std::string long_help) {
  auto c = std::make_unique<Command>();
  c->use = std::move(use);
  c->short_help = std::move(short_help);
  c->long_help = std::move(long_help);
  return c;
}

Status run_work(ClientCommands& cc, Work work) {
  if (cc.run) return cc.run(std::move(work));
  run_on_lifecycle(std::move(work));
}

// The subcommand's runner: the work gets the endpoint and a printer on the command's streams.
template <class Fn>
Command::RunFn runner(ClientCommands& cc, const bool& json, Fn fn) {
  return [&cc, &json, fn](Command& c, const Command::Args& args) -> Status {
    Printer printer{c.out(), c.err(), json};
    const Endpoint ep = cc.endpoint ? cc.endpoint() : Endpoint{"127.0.0.1:8080", ""};
    const bool given_project = c.flag_changed("project-id");
    const bool given_assignee = c.flag_changed("assignee-id");
    const std::string arg = args.empty() ? std::string() : args[0];
    auto flags_given = std::make_shared<std::pair<bool, bool>>(given_project, given_assignee);
    auto state = std::make_shared<std::tuple<Printer, Endpoint, std::string>>(printer, ep, arg);
    Work work = [fn, state, flags_given](const platform::Context& ctx) {
      auto& [p, e, a] = *state;
      return fn(ctx, e, p, a, *flags_given);
    };
    return run_work(cc, std::move(work));
  };
}

}  // namespace

void run_on_lifecycle(Work work) {
  auto& lc = core::lifecycle::std_lifecycle();
  auto shared = std::make_shared<Work>(std::move(work));
  std::thread([shared, &lc] {
    bool ok = false;
    try {
      ok = (*shared)(lc.context());
    } catch (const std::exception& e) {
      core::logs::errorf("command failed: {}", e.what());
    } catch (...) {
      core::logs::errorf("command failed");
    }
    lc.exit(ok ? 0 : 1);
  }).detach();
  lc.wait_exit();
}

std::unique_ptr<Command> new_project_command(ClientCommands& cc) {
  auto project = make("project", "Manage projects", "Manage projects in the Malvoss platform.");
  auto& f = cc.project;
  project->persistent_flags().boolean(f.json, "json", false, "Output in JSON format");

  auto ls = make("ls", "List projects", "List all projects with optional filtering.");
  ls->args = platform::arbitrary_args();
  ls->flags().string(f.keyword, "keyword", "", "Filter by name keyword");
  ls->flags().string(f.status, "status", "", "Filter by status");
  ls->flags().integer(f.offset, "offset", 0, "Pagination offset");
  ls->flags().integer(f.limit, "limit", 20, "Pagination limit");
  ls->run = runner(cc, f.json,
                   [&f](const platform::Context& ctx, const Endpoint& ep, const Printer& p, const std::string&,
                        std::pair<bool, bool>) {
                     ListProjectsRequest req;
                     req.keyword = f.keyword;
                     req.status = f.status;
                     req.offset = f.offset;
                     req.limit = f.limit;
                     req.fill();
                     auto list = list_projects(ctx, ep, req);
                     if (!list) {
                       core::logs::errorf("list projects: {}", list.error());
                       return false;
                     }
                     print_projects(p, *list);
                     return true;
                   });
  project->add_command(std::move(ls));

  auto get = make("get <project_id>", "Get project details",
                  "Get detailed information about a specific project by its public ID.");
  get->args = platform::exact_args(1);
  get->run = runner(cc, f.json,
                    [](const platform::Context& ctx, const Endpoint& ep, const Printer& p, const std::string& id,
                       std::pair<bool, bool>) {
                      auto detail = detail_project(ctx, ep, id);
                      if (!detail) {
                        core::logs::errorf("get project: {}", detail.error());
                        return false;
                      }
                      std::vector<FileTreeNode> files;
                      if (auto f = list_project_files(ctx, ep, id, "artifact", ""); f) files = std::move(f->value);
                      else core::logs::warnf("list project files: {}", f.error());
                      print_project_detail(p, *detail, files);
                      return true;
                    });
  project->add_command(std::move(get));
  return project;
}

std::unique_ptr<Command> new_task_command(ClientCommands& cc) {
  auto task = make("task", "Manage tasks", "Manage tasks in the Malvoss platform.");
  auto& f = cc.task;
  task->persistent_flags().boolean(f.json, "json", false, "Output in JSON format");

  auto ls = make("ls", "List tasks", "List all tasks with optional filtering.");
  ls->args = platform::arbitrary_args();
  auto& lf = ls->flags();
  lf.string(f.keyword, "keyword", "", "Filter by title/description keyword");
  lf.string(f.status, "status", "", "Filter by status");
  lf.string(f.project_id, "project-id", "", "Filter by project ID");
  lf.string(f.type, "type", "", "Filter by task type");
  lf.uint64(f.assignee_id, "assignee-id", 0, "Filter by assignee ID");
  lf.integer(f.offset, "offset", 0, "Pagination offset");
  lf.integer(f.limit, "limit", 20, "Pagination limit");
  ls->run = runner(cc, f.json,
                   [&f](const platform::Context& ctx, const Endpoint& ep, const Printer& p, const std::string&,
                        std::pair<bool, bool> given) {
                     ListTasksRequest req;
                     if (!f.keyword.empty()) req.keyword = f.keyword;
                     if (!f.status.empty()) req.status = f.status;
                     if (given.first) req.project_id = f.project_id;
                     if (!f.type.empty()) req.task_type = f.type;
                     if (given.second) req.assignee_id = f.assignee_id;
                     req.offset = f.offset;
                     req.limit = f.limit;
                     req.fill();
                     auto list = list_tasks(ctx, ep, req);
                     if (!list) {
                       core::logs::errorf("list tasks: {}", list.error());
                       return false;
                     }
                     print_tasks(p, *list);
                     return true;
                   });
  task->add_command(std::move(ls));

  auto get = make("get <task_id>", "Get task details",
                  "Get detailed information about a specific task by its public ID.");
  get->args = platform::exact_args(1);
  get->run = runner(cc, f.json,
                    [](const platform::Context& ctx, const Endpoint& ep, const Printer& p, const std::string& id,
                       std::pair<bool, bool>) {
                      auto t = get_task(ctx, ep, id);
                      if (!t) {
                        core::logs::errorf("get task: {}", t.error());
                        return false;
                      }
                      TaskDetailOutput out;
                      out.task = std::move(*t);
                      const auto& task = out.task.value;
                      if (task.owner_id != 0) out.owner_name = resolve_user_name(ctx, ep, task.owner_id);
                      if (!task.project_id.empty()) {
                        if (auto pr = get_project(ctx, ep, task.project_id); pr) out.project = std::move(*pr);
                        else core::logs::warnf("get project: {}", pr.error());
                        if (auto files = list_project_files(ctx, ep, task.project_id, "artifact", id); files)
                          out.files = std::move(*files);
                        else core::logs::warnf("list task files: {}", files.error());
                      }
                      if (const std::uint64_t a = task.assignee_id.value_or(0); a != 0) {
                        if (auto mate = get_digital_assistant_by_id(ctx, ep, a); mate) out.assignee = std::move(*mate);
                        else out.assignee_name = resolve_user_name(ctx, ep, a);
                      }
                      print_task_detail(p, out);
                      return true;
                    });
  task->add_command(std::move(get));
  return task;
}

}  // namespace malvoss::cli
