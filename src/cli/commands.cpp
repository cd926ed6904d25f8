/*
 * Builds the command trees for projects, tasks, sessions and chat, and runs their work away from
 * the thread that parsed the command line. Flags are bound to fields of the caller's
 * ClientCommands, and the closures keep references to it, so that object must outlive the
 * commands. When a subcommand runs, its endpoint, streams and first argument are put into shared
 * state, wrapped in a Work and handed to cc.run or to the process lifecycle. The Work's boolean
 * becomes the exit status on the lifecycle path; failed side lookups only log a warning or leave a
 * field empty.
 */
#include "cli/commands.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <thread>

#include "cli/printers.hpp"
#include "core/lifecycle/lifecycle.hpp"
#include "core/logs/logs.hpp"

namespace malvoss::cli {

namespace {

using platform::Command;
using platform::Status;

Status run_work(ClientCommands& cc, Work work) { return run_client_work(cc, std::move(work)); }

// Flags whose presence, not only their value, decides what is sent.
struct Given {
  // The default values cannot tell an omitted flag from one set to "" or 0, so these record
  // whether the flag was typed. With --assignee-id 0 the filter is sent as 0; without the flag it
  // is left unset.
  bool project_id = false;
  bool assignee_id = false;
  bool assistant_id = false;
};

// The subcommand's runner: the work gets the endpoint and a printer on the command's streams.
template <class Fn>
Command::RunFn runner(ClientCommands& cc, const bool& json, Fn fn) {
  // `cc` and `json` are captured by reference because the command is built before the flags are
  // parsed; their values are read when the command runs. `json` must therefore refer to a field
  // that lasts, as the callers' f.json does, and not to a temporary.
  return [&cc, &json, fn](Command& c, const Command::Args& args) -> Status {
    Printer printer{c.out(), c.err(), json};
    const Endpoint ep = cc.endpoint ? cc.endpoint() : Endpoint{"127.0.0.1:8080", ""};
    // Asked on whichever command is running, including those that define none of these flags. Work
    // functions that have no use for the answer leave the Given parameter unnamed.
    const Given given{c.flag_changed("project-id"), c.flag_changed("assignee-id"), c.flag_changed("assistant-id")};
    // Only the first argument is passed on. For the get commands, exact_args(1) makes it the id;
    // the ls commands accept arguments but ignore them.
    const std::string arg = args.empty() ? std::string() : args[0];
    // The work may run on another thread after this function's locals are gone, so what it needs
    // lives on the heap. Work is a std::function and may be copied; copies share this one state.
    auto state = std::make_shared<std::tuple<Printer, Endpoint, std::string, Given>>(printer, ep, arg, given);
    Work work = [fn, state](const platform::Context& ctx) {
      auto& [p, e, a, g] = *state;
      return fn(ctx, e, p, a, g);
    };
    return run_work(cc, std::move(work));
  };
}

}  // namespace

// With cc.run set, its Status is the command's result. Otherwise control does not come back, which
// is why no return follows the second call: run_on_lifecycle is declared noreturn and must stay
// so.
Status run_client_work(ClientCommands& cc, Work work) {
  if (cc.run) return cc.run(std::move(work));
  run_on_lifecycle(std::move(work));
}

// Unlike runner, this takes a call that returns a Status and writes its failure to the command's
// error stream instead of the log. The endpoint and streams are gathered here, before the work
// starts, and kept in shared state because the call may run on another thread.
Status run_client_call(ClientCommands& cc, Command& c, bool json, ClientCall call) {
  struct State {
    Endpoint ep;
    Printer printer;
    ClientCall call;
  };
  auto st = std::make_shared<State>(State{cc.endpoint ? cc.endpoint() : Endpoint{"127.0.0.1:8080", ""},
                                          Printer{c.out(), c.err(), json}, std::move(call)});
  Work work = [st](const platform::Context& ctx) {
    Status s = st->call(ctx, st->ep, st->printer);
    // A true result from the work leads to exit status 0 on the lifecycle path.
    if (s) return true;
    // One write: log lines may share the stream from another thread.
    st->printer.err << ("Error: " + s.error().message() + "\n");
    return false;
  };
  return run_client_work(cc, std::move(work));
}

void run_on_lifecycle(Work work) {
  auto& lc = core::lifecycle::std_lifecycle();
  // Owned jointly by this frame and the thread, so the callable lives as long as either needs it.
  auto shared = std::make_shared<Work>(std::move(work));
  std::thread([shared, &lc] {
    bool ok = false;
    // An exception that escapes a thread's function terminates the process. Catching it here
    // leaves `ok` false, so the failure is logged and still goes through the normal exit with
    // status 1.
    try {
      ok = (*shared)(lc.context());
    } catch (const std::exception& e) {
      core::logs::errorf("command failed: {}", e.what());
    } catch (...) {
      core::logs::errorf("command failed");
    }
    // Has to be reached after success, failure and exception alike: the thread below waits for
    // this request, and the detached thread has no other way to report that it is done.
    lc.exit(ok ? 0 : 1);
  }).detach();
  // The worker is detached, so nothing joins it; this wait is what keeps the process alive while
  // the work runs.
  lc.wait_exit();
}

// The returned tree stays tied to `cc`: parsing writes into cc.project, and the handlers read from
// it later.
std::unique_ptr<Command> new_project_command(ClientCommands& cc) {
  auto project = platform::new_command("project", "Manage projects", "Manage projects in the Malvoss platform.");
  auto& f = cc.project;
  // Declared on the parent as a persistent flag, so ls and get share one f.json, the same field
  // whose reference is passed to runner.
  project->persistent_flags().boolean(f.json, "json", false, "Output in JSON format");

  auto ls = platform::new_command("ls", "List projects", "List all projects with optional filtering.");
  ls->args = platform::arbitrary_args();
  ls->flags().string(f.keyword, "keyword", "", "Filter by name keyword");
  ls->flags().string(f.status, "status", "", "Filter by status");
  ls->flags().integer(f.offset, "offset", 0, "Pagination offset");
  ls->flags().integer(f.limit, "limit", 20, "Pagination limit");
  // `f` is itself a reference to cc.project, so the closure refers to that object and not to this
  // function's frame. The filters are read when the work runs, by which time parsing has filled
  // them in.
  ls->run = runner(cc, f.json,
                   [&f](const platform::Context& ctx, const Endpoint& ep, const Printer& p, const std::string&,
                        Given) {
                     ListProjectsRequest req;
                     // Keyword and status are copied even when empty, unlike in the task and
                     // session lists, which leave an empty filter unset.
                     req.keyword = f.keyword;
                     req.status = f.status;
                     req.offset = f.offset;
                     req.limit = f.limit;
                     req.fill();
                     auto list = list_projects(ctx, ep, req);
                     if (!list) {
                       // The list is the main call, so its failure is logged and makes the work
                       // return false.
                       core::logs::errorf("list projects: {}", list.error());
                       return false;
                     }
                     print_projects(p, *list);
                     return true;
                   });
  project->add_command(std::move(ls));

  auto get = platform::new_command("get <project_id>", "Get project details",
                  "Get detailed information about a specific project by its public ID.");
  get->args = platform::exact_args(1);
  get->run = runner(cc, f.json,
                    [](const platform::Context& ctx, const Endpoint& ep, const Printer& p, const std::string& id,
                       Given) {
                      auto detail = detail_project(ctx, ep, id);
                      if (!detail) {
                        core::logs::errorf("get project: {}", detail.error());
                        return false;
                      }
                      // Files are an addition to the project's details. If fetching them fails,
                      // the vector stays empty, a warning is logged, and the project is still
                      // printed with a successful result.
                      std::vector<FileTreeNode> files;
                      if (auto f = list_project_files(ctx, ep, id, "artifact", ""); f) files = std::move(f->value);
                      else core::logs::warnf("list project files: {}", f.error());
                      print_project_detail(p, *detail, files);
                      return true;
                    });
  project->add_command(std::move(get));
  return project;
}

// Follows the same pattern as the project commands, with cc.task holding the flags. The get
// subcommand is the involved one: it gathers owner, project, files and assignee around the task
// before printing.
std::unique_ptr<Command> new_task_command(ClientCommands& cc) {
  auto task = platform::new_command("task", "Manage tasks", "Manage tasks in the Malvoss platform.");
  auto& f = cc.task;
  task->persistent_flags().boolean(f.json, "json", false, "Output in JSON format");

  auto ls = platform::new_command("ls", "List tasks", "List all tasks with optional filtering.");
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
                        Given given) {
                     ListTasksRequest req;
                     // An empty keyword, status or type means no filter, so --keyword "" has the
                     // same effect as leaving the flag out.
                     if (!f.keyword.empty()) req.keyword = f.keyword;
                     if (!f.status.empty()) req.status = f.status;
                     // Decided by presence and not by value: --project-id "" is sent as an empty
                     // project id, whereas omitting the flag leaves the field unset. The assignee
                     // id below works the same way.
                     if (given.project_id) req.project_id = f.project_id;
                     if (!f.type.empty()) req.task_type = f.type;
                     if (given.assignee_id) req.assignee_id = f.assignee_id;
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

  auto get = platform::new_command("get <task_id>", "Get task details",
                  "Get detailed information about a specific task by its public ID.");
  get->args = platform::exact_args(1);
  get->run = runner(cc, f.json,
                    [](const platform::Context& ctx, const Endpoint& ep, const Printer& p, const std::string& id,
                       Given) {
                      // The only call whose failure ends the command; the lookups after it fill in
                      // what they can.
                      auto t = get_task(ctx, ep, id);
                      if (!t) {
                        core::logs::errorf("get task: {}", t.error());
                        return false;
                      }
                      TaskDetailOutput out;
                      out.task = std::move(*t);
                      // Bound to the copy inside `out`, since `t` has been moved from. The steps
                      // below write only to other members of `out`, so the reference stays good.
                      const auto& task = out.task.value;
                      // An id of 0 means there is no owner to look up. A failed lookup leaves the
                      // name empty, as resolve_user_name reports no error.
                      if (task.owner_id != 0) out.owner_name = resolve_user_name(ctx, ep, task.owner_id);
                      // Both lookups need the project id, so a task without a project skips them.
                      // They are independent of each other: if the project cannot be fetched, the
                      // files are still requested, here narrowed to this task by its id.
                      if (!task.project_id.empty()) {
                        if (auto pr = get_project(ctx, ep, task.project_id); pr) out.project = std::move(*pr);
                        else core::logs::warnf("get project: {}", pr.error());
                        if (auto files = list_project_files(ctx, ep, task.project_id, "artifact", id); files)
                          out.files = std::move(*files);
                        else core::logs::warnf("list task files: {}", files.error());
                      }
                      // An unset assignee and an assignee of 0 are treated alike: no lookup is
                      // made.
                      if (const std::uint64_t a = task.assignee_id.value_or(0); a != 0) {
                        // The id may belong to a digital assistant or to a user, so the assistant
                        // is tried first. A failure of whatever kind falls back to the user's name
                        // without a warning. A task with an owner, a project and a user as
                        // assignee thus goes through six lookups in turn, the task itself
                        // included.
                        if (auto mate = get_digital_assistant_by_id(ctx, ep, a); mate) out.assignee = std::move(*mate);
                        else out.assignee_name = resolve_user_name(ctx, ep, a);
                      }
                      print_task_detail(p, out);
                      return true;
                    });
  task->add_command(std::move(get));
  return task;
}

// Besides ls and get, this tree has a messages subcommand that pages through a session's history;
// the three share cc.session, including its json flag.
std::unique_ptr<Command> new_session_command(ClientCommands& cc) {
  auto session = platform::new_command("session", "Manage sessions", "Manage sessions in the Malvoss platform.");
  auto& f = cc.session;
  session->persistent_flags().boolean(f.json, "json", false, "Output in JSON format");

  auto ls = platform::new_command("ls", "List sessions", "List all sessions with optional filtering.");
  ls->args = platform::arbitrary_args();
  auto& lf = ls->flags();
  lf.string(f.keyword, "keyword", "", "Filter by title or public_id keyword");
  lf.string(f.status, "status", "", "Filter by status");
  lf.string(f.type, "type", "", "Filter by session type");
  lf.string(f.assistant_id, "assistant-id", "", "Filter by assistant public ID");
  lf.integer(f.offset, "offset", 0, "Pagination offset");
  lf.integer(f.limit, "limit", 20, "Pagination limit");
  ls->run = runner(cc, f.json,
                   [&f](const platform::Context& ctx, const Endpoint& ep, const Printer& p, const std::string&,
                        Given given) {
                     ListSessionsRequest req;
                     if (!f.keyword.empty()) req.keyword = f.keyword;
                     if (!f.status.empty()) req.status = f.status;
                     if (!f.type.empty()) req.type = f.type;
                     // Sent when the flag was typed, even with an empty value, while the filters
                     // above need a non-empty one.
                     if (given.assistant_id) req.assistant_id = f.assistant_id;
                     req.offset = f.offset;
                     req.limit = f.limit;
                     req.fill();
                     auto list = list_sessions(ctx, ep, req);
                     if (!list) {
                       core::logs::errorf("list sessions: {}", list.error());
                       return false;
                     }
                     print_sessions(p, *list);
                     return true;
                   });
  session->add_command(std::move(ls));

  auto get = platform::new_command("get <session_id>", "Get session details",
                  "Get detailed information about a specific session by its public ID.");
  get->args = platform::exact_args(1);
  get->run = runner(cc, f.json,
                    [](const platform::Context& ctx, const Endpoint& ep, const Printer& p, const std::string& id,
                       Given) {
                      auto s = get_session(ctx, ep, id);
                      if (!s) {
                        core::logs::errorf("get session: {}", s.error());
                        return false;
                      }
                      SessionDetailOutput out;
                      out.session = std::move(*s);
                      // A uin of 0 means no user is attached, so the name stays empty and no
                      // request is made.
                      if (const auto uin = out.session.value.uin; uin != 0)
                        out.user_name = resolve_user_name(ctx, ep, uin);
                      // Shows only page 1 with up to 10 messages, whatever the paging flags of the
                      // messages subcommand hold. A failure costs the message list, not the
                      // command's success.
                      if (auto m = get_session_messages(ctx, ep, id, 1, 10); m) out.messages = std::move(*m);
                      else core::logs::warnf("get session messages: {}", m.error());
                      print_session_detail(p, out);
                      return true;
                    });
  session->add_command(std::move(get));

  auto messages = platform::new_command("messages <session_id>", "List session messages",
                       "List persisted messages for a session in page-delimited batches.\n"
                       "\n"
                       "Requires a session ID argument:\n"
                       "  malvoss session messages <session_id> --json --page 1 --per-page 20");
  messages->args = platform::exact_args(1);
  // Page and page size belong to this subcommand alone; the defaults ask for the first 20
  // messages.
  messages->flags().integer(f.page, "page", 1, "Page number (1-based)");
  messages->flags().integer(f.per_page, "per-page", 20, "Items per page");
  messages->run = runner(cc, f.json,
                         [&f](const platform::Context& ctx, const Endpoint& ep, const Printer& p,
                              const std::string& id, Given) {
                           // The messages are the main result here, so a failure ends the work
                           // with false, where get would only warn.
                           auto list = get_session_messages(ctx, ep, id, f.page, f.per_page);
                           if (!list) {
                             core::logs::errorf("list session messages: {}", list.error());
                             return false;
                           }
                           print_session_messages(p, *list);
                           return true;
                         });
  session->add_command(std::move(messages));
  return session;
}

namespace {

// Standard input, read as it comes.
platform::ReadFn stdin_reader() {
  // Hands back whatever one read delivers, which may be part of a line or several lines, so the
  // consumer has to find the line ends. A size of 0 from a non-empty buffer means end of input and
  // is a success, not an error.
  return [](std::span<char> buf) -> platform::Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      // A read interrupted by a signal is tried again; other errors are returned with the system's
      // text.
      if (errno != EINTR) return platform::fail(std::string("read /dev/stdin: ") + std::strerror(errno));
    }
  };
}

}  // namespace

// Does not use runner, because a chat needs an input source and options in place of a printer and
// flags.
std::unique_ptr<Command> new_chat_command(ClientCommands& cc) {
  auto chat_cmd = platform::new_command("chat [message]", "Start an interactive chat session with Malvoss",
                       "Start an interactive chat session with a running Malvoss server.\n"
                       "Streams assistant responses in real-time via SSE.\n"
                       "\n"
                       "If a message is provided as a positional argument, it will be sent as the\n"
                       "first message. After that, you can continue typing messages interactively.\n"
                       "Type /exit or /quit to end the session.\n"
                       "\n"
                       "The server must be running.");
  chat_cmd->args = platform::arbitrary_args();
  chat_cmd->run = [&cc](Command& c, const Command::Args& args) -> Status {
    struct State {
      Endpoint ep;
      std::string first;
      platform::ReadFn input;
      ChatOptions options;
      std::ostream* out;
    };
    // The options and the input reader are copied when the command starts, so later changes to
    // `cc` do not reach a running chat. The output is kept as a pointer to the command's stream,
    // which must stay alive until the work ends.
    auto st = std::make_shared<State>(State{cc.endpoint ? cc.endpoint() : Endpoint{"127.0.0.1:8080", ""},
                                            args.empty() ? std::string() : args[0],
                                            cc.chat_input ? cc.chat_input : stdin_reader(), cc.chat, &c.out()});
    Work work = [st](const platform::Context& ctx) {
      auto r = chat(ctx, st->ep, st->first, ChatIO{st->input, *st->out}, st->options);
      // An error returned by the chat is logged and makes the work return false, as with a failed
      // main call in the other commands.
      if (!r) {
        core::logs::errorf("chat: {}", r.error());
        return false;
      }
      return true;
    };
    return run_work(cc, std::move(work));
  };
  return chat_cmd;
}

}  // namespace malvoss::cli
