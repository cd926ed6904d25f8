// What the project, task and session commands print: aligned text (elastic columns) or, with
// --json, two-space indented JSON and a line break. Totals of lists go to the error stream so
// that redirected output keeps only the table.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/client.hpp"
#include "platform/time/time.hpp"

namespace malvoss::cli {

struct Printer {
  std::ostream& out;
  std::ostream& err;
  bool json = false;
};

// "1023 B", "1.0 KB", "1024.0 KB", "1.0 MB".
std::string format_size(std::int64_t size);
inline std::string format_task_size(std::int64_t size) { return format_size(size); }
// Over 120 bytes: the longest valid UTF-8 prefix of at most 120 bytes, then "...".
std::string truncate_content(std::string_view content);
// UTC to the second: 2025-01-31T08:05:09Z.
std::string format_utc(platform::TimePoint t);
// The name of the member that is the owner, else the owner id in decimal.
std::string resolve_owner_name(const ProjectDetail& d);

// A record's text as it came, two-space indented, then a line break; null when empty.
void print_raw_json(std::ostream& out, std::string_view raw);

// The list answer's `items` as it came, null when absent; the JSON writer's text plus "\n".
std::string list_items_json(const std::string& raw_data);

struct TaskDetailOutput {
  Fetched<Task> task;
  std::optional<Fetched<Project>> project;
  Fetched<std::vector<FileTreeNode>> files;
  std::optional<Fetched<Teammate>> assignee;
  std::string owner_name;
  std::string assignee_name;
};

struct SessionDetailOutput {
  Fetched<Session> session;
  std::optional<Fetched<MessageList>> messages;  // the first page, when it could be read
  std::string user_name;
};

void print_projects(const Printer& p, const Fetched<ProjectList>& list);
void print_tasks(const Printer& p, const Fetched<TaskList>& list);
// `files`: the project's files, empty when they could not be listed.
void print_project_detail(const Printer& p, const Fetched<ProjectDetail>& detail,
                          const std::vector<FileTreeNode>& files);
void print_task_detail(const Printer& p, const TaskDetailOutput& d);
void print_sessions(const Printer& p, const Fetched<SessionList>& list);
void print_session_detail(const Printer& p, const SessionDetailOutput& d);
// JSON: total, page and per message its role, whole content, type and attachments; `items`
// is [] on an empty page.
void print_session_messages(const Printer& p, const Fetched<MessageList>& list);

}  // namespace malvoss::cli
