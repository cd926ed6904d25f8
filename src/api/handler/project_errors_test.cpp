// The project, task and project file error tables, by the services' own error values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter/permission/service.hpp"
#include "api/handler/project.hpp"
#include "api/handler/project_file.hpp"
#include "api/handler/task.hpp"
#include "api/response/response.hpp"
#include "service/deployment/resolution.hpp"

namespace malvoss::api::handler {
namespace {

namespace project = service::project;
namespace task = service::task;
namespace perm = adapter::permission;
using platform::Error;

// One case: the error given to a map and the status and code that must come back. The expected
// message is not a field, since expect_rows works it out from the status.
struct Row {
  Error err;
  int status;
  std::int64_t code;
};

// An error made from text alone, with no service error value behind it. It lets a row show whether
// a rule goes by the text or by the value.
Error text(const char* t) { return Error::make(t); }

// A row answers its status and code with the error's own text; a 500 never shows the text.
void expect_rows(const response::ErrorMap& map, const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    // Names the row by its error text in a failure; the EXPECT_ checks let the rows after it run
    // all the same.
    SCOPED_TRACE(r.err.message());
    const auto a = map.answer(r.err);
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.code, r.code);
    // The missing project row, a 404, expects its own text back, while the wrapped "boom" row, a
    // 500, expects kInternalMessage and nothing of its cause.
    EXPECT_EQ(a.message, r.status == 500 ? std::string(response::kInternalMessage) : r.err.message());
  }
}

// Goes through the 401, 400, 404 and 403 answers, then errors that fit no rule. ErrProjectNotFound
// shows the limit: bare it is a 404, wrapped with "create gitea repo" it is a 500.
TEST(ProjectErrorMaps, ProjectService) {
  expect_rows(project_service_errors(), {
      {perm::ErrCallerOrgRequired, 401, 40101},
      {project::ErrInvalidCursor, 400, 40001},
      {project::ErrNameRequired, 400, 40001},
      {project::ErrNameEmpty, 400, 40001},
      {project::ErrPublicIDRequired, 400, 40001},
      {project::ErrProjectIDRequired, 400, 40001},
      {project::ErrTaskNotInProject, 400, 40001},
      {perm::ErrProjectNotFound, 404, 40401},
      {perm::ErrTaskNotFound, 404, 40401},
      {text("permission denied: not a member"), 403, 40301},
      // The whole text: wrapped forms are internal failures.
      {platform::wrap(text("boom"), "get users"), 500, 50001},
      {text("invalid member type: robot"), 500, 50001},
      {platform::wrap(perm::ErrProjectNotFound, "create gitea repo"), 500, 50001},
  });
  // Errors that the project service map answers with 404 and 403 are both a 500 under the plugin
  // map.
  expect_rows(project_plugin_errors(), {{perm::ErrProjectNotFound, 500, 50001}, {text("permission denied"), 500, 50001}});
}

// Conflicts go by the error value: ErrAssistantWorkerNotReady stays a 409 even when wrapped with
// "run task". ErrTaskNotFound goes by its whole text, so wrapping it turns the 404 into a 500.
TEST(ProjectErrorMaps, TaskService) {
  expect_rows(task_service_errors(), {
      {perm::ErrCallerOrgRequired, 401, 40101},
      {perm::ErrTaskNotFound, 404, 40401},
      {perm::ErrProjectNotFound, 404, 40401},
      {task::ErrTitleRequired, 400, 40001},
      {task::ErrTaskIDRequired, 400, 40001},
      {task::ErrTitleEmpty, 400, 40001},
      {task::ErrAcceptanceNoteRequired, 400, 40001},
      {task::ErrAssigneeNotFound, 400, 40001},
      {text("digital assistant is not active"), 400, 40001},
      {text("permission denied"), 403, 40301},
      {task::ErrTaskNotPendingAcceptance, 409, 40901},
      {task::validate_task_status_transition("completed", "in_progress").error(), 409, 40901},
      {platform::wrap(service::deployment::ErrAssistantWorkerNotReady, "run task"), 409, 40901},
      // The same text without the service's error value is not a conflict.
      {text("invalid task status transition"), 500, 50001},
      {platform::wrap(perm::ErrTaskNotFound, "load task"), 500, 50001},
  });
}

// The 401 and 403 rows carry 50001 here, where the project and task maps answer 40101 and 40301.
// ErrTaskNotFound is a 500 because this table has no rule for its text.
TEST(ProjectErrorMaps, ProjectFileService) {
  expect_rows(project_file_service_errors(), {
      {perm::ErrCallerOrgRequired, 401, 50001},
      {project::ErrFileNotFound, 404, 40401},
      {perm::ErrProjectNotFound, 404, 40401},
      {text("directory not found"), 404, 40401},
      {perm::ErrPermissionDenied, 403, 50001},
      {project::ErrFileAccessDenied, 403, 50001},
      {text("permission denied: artifact:download"), 403, 50001},
      {text("file path is required"), 400, 40001},
      {text("file_public_id is required"), 400, 40001},
      {project::ErrOnlyArtifactRestore, 400, 40001},
      {text("worker restore project file failed: disk full"), 500, 50001},
      {perm::ErrTaskNotFound, 500, 50001},
      {text("task does not belong to this project"), 500, 50001},
  });
}

// Blanks count as empty: two refs of " " are refused as missing, and a kind of " " beside a code
// is refused as no kind. A plugin id alone needs no kind.
TEST(ProjectErrorMaps, PluginMutationCheck) {
  struct R {
    project::UpdateProjectPluginRequest in;
    const char* want;  // "" passes
  };
  for (const auto& r : std::vector<R>{
           {{"prj", " ", " ", ""}, "plugin_id or plugin_code is required"},
           {{"prj", "", "code", " "}, "kind is required with plugin_code"},
           {{"prj", "plg", "code", "skill"}, "plugin_id and plugin_code cannot be used together"},
           {{"prj", "plg", "", ""}, ""},
           {{"prj", "", "code", "mcp"}, ""},
       }) {
    auto bad = validate_project_plugin_mutation(r.in);
    // A request that passes gives no error, which becomes "" here so that it compares equal to
    // want.
    EXPECT_EQ(bad ? bad->message() : "", r.want);
  }
}

}  // namespace
}  // namespace malvoss::api::handler
