// What passes between the steps of one run: the workspace facts and the prepared execution.
#pragma once

#include <memory>
#include <string>

#include "agent/types.hpp"
#include "worker/agentrun/domain/request.hpp"

namespace malvoss::worker::agentrun {

struct WorkspacePreparation {
  std::string work_dir{};      // where the runtime works
  std::string project_root{};  // the project's directory above the repository
  std::string repo_dir{};
  std::string task_dir{};  // the task's directory inside the repository
  std::string skill_dir{};
  std::string artifact_manifest_path{};  // this turn's manifest
  std::string pre_run_tree_sha{};        // empty when taking it failed
};

struct ArtifactBaseline {
  std::string ref{};
};

struct PreparedRun {
  // The request handed to preparation, unchanged (not the prepared copy).
  std::shared_ptr<const domain::RunRequest> request;
  agent::ExecutionRequest execution;
  WorkspacePreparation workspace;
  ArtifactBaseline baseline;  // left empty by preparation
};

}  // namespace malvoss::worker::agentrun
