/*
 * Turns the decoded answers of the client's calls into aligned text or JSON on the streams that a
 * Printer carries. Functions given a Printer check its json flag before they print anything: JSON
 * is mostly the raw text of the answer passed on, so it keeps fields the client does not decode,
 * while text is collected as tab-separated rows in one string and aligned in a single step at the
 * end. Totals of the list tables go to the error stream, so that standard output holds the table
 * alone and can be piped.
 */
#include "cli/printers.hpp"

#include <fmt/format.h>

#include <sstream>

#include "platform/json/json.hpp"
#include "platform/text/columns.hpp"
#include "platform/text/text.hpp"

namespace malvoss::cli {

namespace {

namespace json = platform::json;

// Counted in bytes, not characters, because it is compared with the size of a string_view.
constexpr std::size_t kContentCut = 120;

json::EncodeOptions indented() {
  json::EncodeOptions o;
  o.indent = true;
  return o;
}

// Writes `fill`'s JSON and a line break.
template <class Fill>
void print_json(std::ostream& out, Fill&& fill) {
  // `fill` has to write exactly one JSON value. The text is complete before it goes to the stream
  // in a single write.
  std::string s;
  {
    // The writer works on s, so this block ends its life before the line break is appended to the
    // same string.
    json::Writer w(s, indented());
    fill(w);
    (void)w.finish();
  }
  s += '\n';
  out << s;
}

// Keeps the document valid when an answer carried no data: a key that was already written still
// needs a value, and gets null. Text that is not empty is taken to be JSON already.
void raw_or_null(json::Writer& w, std::string_view raw) {
  if (raw.empty()) w.null();
  else w.raw(raw);
}

// Expects the whole output at once, since the width of a column depends on the other rows. Passing
// rows one at a time would lose the alignment.
void print_aligned(std::ostream& out, const std::string& text) { out << platform::elastic_columns(text, 3); }

// Gives an empty string when there are no files, so callers append the result without a check. The
// heading ends in a tab to make it a first-column cell like the rows below, and its width
// therefore counts for the column.
std::string files_section(std::string_view title, const std::vector<FileTreeNode>& files) {
  if (files.empty()) return {};
  std::string s = fmt::format("--- {} ({}) ---\t\n", title, files.size());
  for (std::size_t i = 0; i < files.size(); ++i)
    s += fmt::format("  [{}] {}\t{} ({})\n", i + 1, files[i].name, files[i].mime_type, format_size(files[i].size));
  return s;
}

}  // namespace

// Steps at 1024 bytes and at 1048576: 1023 gives `1023 B`, 1536 gives `1.5 KB` and 1048576 gives
// `1.0 MB`. Just below the second step rounding shows, as 1048575 prints `1024.0 KB`.
std::string format_size(std::int64_t size) {
  if (size > 1048575) return fmt::format("{:.1f} MB", static_cast<double>(size) / 1048576);
  if (size < 1024) return fmt::format("{} B", size);
  return fmt::format("{:.1f} KB", static_cast<double>(size) / 1024);
}

// Content of exactly 120 bytes comes back whole; from 121 on it is shortened and marked with dots.
// The cut goes through valid_utf8_prefix so that it does not end inside a multibyte character.
std::string truncate_content(std::string_view content) {
  if (content.size() <= kContentCut) return std::string(content);
  return std::string(platform::valid_utf8_prefix(content, kContentCut)) + "...";
}

std::string format_utc(platform::TimePoint t) { return platform::format_rfc3339(t); }

// Looks for the owner among the members and falls back to the numeric id, so the result is not
// empty. The search ends at the first member with that id, even when its name is empty and the
// number is used.
std::string resolve_owner_name(const ProjectDetail& d) {
  for (const auto& m : d.members) {
    if (m.member_id != d.owner_id) continue;
    if (!m.name.empty()) return m.name;
    break;
  }
  return std::to_string(d.owner_id);
}

void print_raw_json(std::ostream& out, std::string_view raw) {
  print_json(out, [&](json::Writer& w) { raw_or_null(w, raw); });
}

// Picks the items array out of a list answer and drops the total and paging fields around it. The
// array is kept as raw text, so its elements are not reduced to the fields the tables know.
std::string list_items_json(const std::string& raw_data) {
  struct Items {
    json::RawJson items;
    static constexpr auto json_record() { return json::record("list", json::field("items", &Items::items)); }
  };
  Items items;
  // The decode result is not looked at: if no items were read, the text stays empty and null is
  // printed below.
  if (!raw_data.empty()) (void)json::decode_into(raw_data, items);
  std::ostringstream out;
  // An absent list and a literal null come out the same way, as null; an empty array stays an
  // array.
  print_json(out, [&](json::Writer& w) { raw_or_null(w, items.items.text == "null" ? "" : items.items.text); });
  return out.str();
}

// JSON is handled before the check for an empty list, so scripts get JSON and not the notice. The
// totals line is written just after a table, with the offset and limit taken from the answer.
void print_projects(const Printer& p, const Fetched<ProjectList>& list) {
  if (p.json) {
    p.out << list_items_json(list.raw);
    return;
  }
  const auto& l = list.value;
  if (l.items.empty()) {
    p.out << "No projects found.\n";
    return;
  }
  std::string s = "PUBLIC_ID\tNAME\tSTATUS\tCREATED_AT\n";
  for (const auto& it : l.items)
    s += fmt::format("{}\t{}\t{}\t{}\n", it.public_id, it.name, it.status, format_utc(it.created_at));
  print_aligned(p.out, s);
  p.err << fmt::format("\nTotal: {}, Offset: {}, Limit: {}\n", l.total, l.offset, l.limit);
}

void print_tasks(const Printer& p, const Fetched<TaskList>& list) {
  if (p.json) {
    p.out << list_items_json(list.raw);
    return;
  }
  const auto& l = list.value;
  if (l.items.empty()) {
    p.out << "No tasks found.\n";
    return;
  }
  std::string s = "PUBLIC_ID\tTITLE\tSTATUS\tTYPE\tPROJECT_ID\tCREATED_AT\n";
  for (const auto& it : l.items)
    s += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", it.public_id, it.title, it.status, it.task_type, it.project_id,
                     format_utc(it.created_at));
  print_aligned(p.out, s);
  p.err << fmt::format("\nTotal: {}, Offset: {}, Limit: {}\n", l.total, l.offset, l.limit);
}

// `files` shows up in the text form alone; the JSON form is the project answer as received.
void print_project_detail(const Printer& p, const Fetched<ProjectDetail>& detail,
                          const std::vector<FileTreeNode>& files) {
  if (p.json) {
    print_json(p.out, [&](json::Writer& w) { raw_or_null(w, detail.raw); });
    return;
  }
  const auto& d = detail.value;
  std::string s = fmt::format("PublicID:\t{}\nName:\t{}\nDescription:\t{}\nObjective:\t{}\nStatus:\t{}\n", d.public_id,
                              d.name, d.description, d.objective, d.status);
  s += fmt::format("Owner:\t{}\n", resolve_owner_name(d));
  s += fmt::format("CreatedAt:\t{}\nUpdatedAt:\t{}\n", format_utc(d.created_at), format_utc(d.updated_at));
  if (d.session) {
    const auto& ss = *d.session;
    // The tab gives the heading an empty second cell, so the rows above and below remain one
    // aligned block.
    s += "--- Session ---\t\n";
    s += fmt::format("  SessionID:\t{}\n  Type:\t{}\n  Status:\t{}\n  Title:\t{}\n", ss.session_id, ss.type, ss.status,
                     ss.title);
    s += fmt::format("  MessageCount:\t{}\n", ss.message_count);
  }
  if (!d.tasks.empty()) {
    s += fmt::format("--- Tasks ({}) ---\t\n", d.tasks.size());
    for (std::size_t i = 0; i < d.tasks.size(); ++i) {
      const auto& t = d.tasks[i];
      s += fmt::format("  [{}] {}\t{}\n", i + 1, t.title, t.status);
      if (t.session)
        s += fmt::format("    Session:\t{} ({}, {} msgs)\n", t.session->session_id, t.session->status,
                         t.session->message_count);
    }
  }
  s += files_section("Project Files", files);
  if (!d.members.empty()) {
    s += fmt::format("--- Members ({}) ---\t\n", d.members.size());
    for (const auto& m : d.members) s += fmt::format("  {}\t{}\t{}\n", m.name, m.member_role, m.member_type);
  }
  print_aligned(p.out, s);
}

// Combines several answers into one. The task is required; the other parts may be missing, and
// then their JSON key is left out, while the text form shows the plain id in place of the name
// where there is one.
void print_task_detail(const Printer& p, const TaskDetailOutput& d) {
  if (p.json) {
    print_json(p.out, [&](json::Writer& w) {
      w.begin_object();
      w.key("task");
      raw_or_null(w, d.task.raw);
      if (d.project) {
        w.key("project");
        raw_or_null(w, d.project->raw);
      }
      // Decided by the decoded list and not by the raw text, so an answer with an empty array adds
      // no key.
      if (!d.files.value.empty()) {
        w.key("files");
        w.raw(d.files.raw);
      }
      if (d.assignee) {
        w.key("assignee");
        raw_or_null(w, d.assignee->raw);
      }
      if (!d.owner_name.empty()) {
        w.key("owner_name");
        w.string(d.owner_name);
      }
      if (!d.assignee_name.empty()) {
        w.key("assignee_name");
        w.string(d.assignee_name);
      }
      w.end_object();
    });
    return;
  }
  const auto& t = d.task.value;
  std::string s = fmt::format("PublicID:\t{}\nTitle:\t{}\nDescription:\t{}\nStatus:\t{}\nTaskType:\t{}\n", t.public_id,
                              t.title, t.description, t.status, t.task_type);
  s += fmt::format("OrgID:\t{}\n", t.org_id);
  if (!d.owner_name.empty()) s += fmt::format("Owner:\t{} (id={})\n", d.owner_name, t.owner_id);
  else s += fmt::format("OwnerID:\t{}\n", t.owner_id);
  if (d.project) s += fmt::format("Project:\t{} ({})\n", d.project->value.name, t.project_id);
  else s += fmt::format("ProjectID:\t{}\n", t.project_id);
  // An absent assignee and the id 0 are treated alike: both mean that there is none.
  const std::uint64_t assignee_id = t.assignee_id.value_or(0);
  // The richest source wins: teammate record, then member name, then the bare id. Id 8 with the
  // name `bob` prints `bob (id=8)`, without a name just 8, and id 0 prints no row.
  if (d.assignee)
    s += fmt::format("Assignee:\t{} (ID={}, PublicID={})\n", d.assignee->value.name, d.assignee->value.id,
                     d.assignee->value.public_id);
  else if (!d.assignee_name.empty())
    s += fmt::format("Assignee:\t{} (id={})\n", d.assignee_name, assignee_id);
  else if (assignee_id != 0)
    s += fmt::format("AssigneeID:\t{}\n", assignee_id);
  // Zero counts as no session, just like an absent value.
  if (t.session_id && *t.session_id != 0) s += fmt::format("SessionID:\t{} (internal)\n", *t.session_id);
  if (t.deadline) s += fmt::format("Deadline:\t{}\n", format_utc(*t.deadline));
  s += fmt::format("CreatedAt:\t{}\nUpdatedAt:\t{}\n", format_utc(t.created_at), format_utc(t.updated_at));
  s += files_section("Files", d.files.value);
  print_aligned(p.out, s);
}

void print_sessions(const Printer& p, const Fetched<SessionList>& list) {
  if (p.json) {
    p.out << list_items_json(list.raw);
    return;
  }
  const auto& l = list.value;
  if (l.items.empty()) {
    p.out << "No sessions found.\n";
    return;
  }
  std::string s = "PUBLIC_ID\tTYPE\tSTATUS\tTITLE\tMSG_COUNT\tCREATED_AT\n";
  for (const auto& it : l.items)
    s += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", it.session_id, it.type, it.status, it.title, it.message_count,
                     format_utc(it.created_at));
  print_aligned(p.out, s);
  p.err << fmt::format("\nTotal: {}, Offset: {}, Limit: {}\n", l.total, l.offset, l.limit);
}

void print_session_detail(const Printer& p, const SessionDetailOutput& d) {
  if (p.json) {
    print_json(p.out, [&](json::Writer& w) {
      w.begin_object();
      w.key("session");
      raw_or_null(w, d.session.raw);
      // Written whenever the messages were fetched, even if the page is empty; the text form below
      // skips its section in that case.
      if (d.messages) {
        w.key("messages");
        raw_or_null(w, d.messages->raw);
      }
      if (!d.user_name.empty()) {
        w.key("user_name");
        w.string(d.user_name);
      }
      w.end_object();
    });
    return;
  }
  const auto& ss = d.session.value;
  std::string s = fmt::format("SessionID:\t{}\nType:\t{}\nStatus:\t{}\nTitle:\t{}\n", ss.session_id, ss.type,
                              ss.status, ss.title);
  s += fmt::format("TitleManuallySet:\t{}\n", ss.title_manually_set);
  if (!d.user_name.empty()) s += fmt::format("User:\t{} (uin={})\n", d.user_name, ss.uin);
  else s += fmt::format("Uin:\t{}\n", ss.uin);
  s += fmt::format("OrgID:\t{}\nMessageCount:\t{}\n", ss.org_id, ss.message_count);
  if (ss.last_message_at) s += fmt::format("LastMessageAt:\t{}\n", format_utc(*ss.last_message_at));
  if (ss.expired_at) s += fmt::format("ExpiredAt:\t{}\n", format_utc(*ss.expired_at));
  s += fmt::format("CreatedAt:\t{}\nUpdatedAt:\t{}\n", format_utc(ss.created_at), format_utc(ss.updated_at));
  if (d.messages && !d.messages->value.items.empty()) {
    const auto& m = d.messages->value;
    // Shows how many messages are listed against the total, such as 2/2. The numbers in brackets
    // count the rows printed here and are not the sequence numbers of the messages.
    s += fmt::format("--- Messages (last {}/{}) ---\t\n", m.items.size(), m.total);
    for (std::size_t i = 0; i < m.items.size(); ++i)
      s += fmt::format("  [{}] {}\t{}\n", i + 1, m.items[i].role, truncate_content(m.items[i].content));
  }
  print_aligned(p.out, s);
}

void print_session_messages(const Printer& p, const Fetched<MessageList>& list) {
  const auto& l = list.value;
  if (p.json) {
    // Unlike the lists above, this is rebuilt from the decoded fields, so a new message field has
    // to be added here to appear. Content is written in full; the cut applies to the table alone.
    print_json(p.out, [&](json::Writer& w) {
      w.begin_object();
      w.key("total");
      w.integer(l.total);
      w.key("page");
      w.integer(l.page);
      w.key("items");
      w.begin_array();
      for (const auto& m : l.items) {
        w.begin_object();
        w.key("role");
        w.string(m.role);
        w.key("content");
        w.string(m.content);
        if (!m.message_type.empty()) {
          w.key("message_type");
          w.string(m.message_type);
        }
        const std::string_view att = platform::trim_space(m.attachments.text);
        // Trimmed first, so surrounding blanks do not hide an empty value. Nothing, null and []
        // lead to no key at all.
        if (!att.empty() && att != "null" && att != "[]") {
          w.key("attachments");
          w.raw(att);
        }
        w.end_object();
      }
      w.end_array();
      w.end_object();
    });
    return;
  }
  if (l.items.empty()) {
    p.out << "No messages found.\n";
    return;
  }
  std::string s = "SEQ\tROLE\tCONTENT\tCREATED\n";
  for (const auto& m : l.items)
    s += fmt::format("{}\t{}\t{}\t{}\n", m.sequence, m.role, truncate_content(m.content), format_utc(m.created_at));
  print_aligned(p.out, s);
  p.err << fmt::format("\nTotal: {}, Page: {}\n", l.total, l.page);
}

}  // namespace malvoss::cli
