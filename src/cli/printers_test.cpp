// Printer goldens over fixed records, decoded from the JSON the server sends.
#include "cli/printers.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace malvoss::cli {
namespace {

// Decodes raw first and moves it into f.raw afterwards; the other order would decode an emptied
// string. Printers under test thus get both the typed value and the exact text it came from.
// EXPECT is used because ASSERT can only return from a void function, so after a failed decode the
// test goes on with whatever was decoded.
template <class T>
Fetched<T> fetched(std::string raw) {
  Fetched<T> f;
  auto st = platform::json::decode_into(raw, f.value);
  EXPECT_TRUE(st) << st.error().message();
  f.raw = std::move(raw);
  return f;
}

// Owns the two streams that the Printers refer to, so it must outlive each Printer taken from it.
// Both text() and json() write to the same pair and nothing resets them, which is why the tests
// take a fresh Printed for each output they compare.
struct Printed {
  std::ostringstream out, err;
  Printer text() { return Printer{out, err, false}; }
  Printer json() { return Printer{out, err, true}; }
};

TEST(Printers, SizesAndContentCut) {
  struct Size {
    std::int64_t bytes;
    const char* want;
  };
  // The unit is picked before rounding: 1048575 is one byte below a megabyte, so it stays in KB,
  // and 1048575 / 1024 = 1023.999 rounds to "1024.0 KB". One byte more gives "1.0 MB". The last
  // case is 5 * 1048576 + 524288, five and a half megabytes.
  for (const auto& c : std::vector<Size>{{0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1048575, "1024.0 KB"},
                                         {1048576, "1.0 MB"}, {5 * 1048576 + 524288, "5.5 MB"}}) {
    EXPECT_EQ(format_size(c.bytes), c.want) << c.bytes;
  }
  const std::string s120(120, 'a');
  // The limit is inclusive: 120 bytes pass unchanged, and the 121st brings the cut. The dots come
  // on top of the limit, so a cut text can be 123 bytes long.
  EXPECT_EQ(truncate_content(s120), s120);
  EXPECT_EQ(truncate_content(s120 + "b"), s120 + "...");
  // 50 three-byte characters: the cut keeps 40 of them (120 bytes) and never splits one.
  std::string chinese;
  for (int i = 0; i < 50; ++i) chinese += "中";
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "中";
  EXPECT_EQ(truncate_content(chinese), forty + "...");
  // The leading "a" shifts the characters off the limit: 1 + 39 * 3 = 118 bytes fit, and a 40th
  // character would end at byte 121. The cut therefore falls back to 118 bytes, and 117 is the
  // length of those 39 characters.
  EXPECT_EQ(truncate_content("a" + chinese), "a" + forty.substr(0, 117) + "...");
}

// The first record carries what text and JSON treat differently: angle brackets in the name, and a
// time with half a second and a +08:00 offset.
constexpr const char* kProjects = R"({"total":2,"offset":0,"limit":20,"items":[
  {"public_id":"prj_1","name":"Alpha <launch>","description":"","owner_id":7,"status":"active","task_count":0,
   "created_at":"2025-01-31T16:05:09.5+08:00","updated_at":"2025-01-31T08:05:09Z"},
  {"public_id":"prj_22","name":"B","description":"","owner_id":7,"status":"archived","task_count":1,
   "created_at":"2025-02-01T00:00:00Z","updated_at":"2025-02-01T00:00:00Z"}]})";

TEST(Printers, ProjectList) {
  Printed p;
  print_projects(p.text(), fetched<ProjectList>(kProjects));
  // A column is as wide as its longest cell plus three spaces: "Alpha <launch>" has 14 characters,
  // so STATUS starts 17 after NAME. The time 16:05:09.5+08:00 becomes 08:05:09Z, moved to UTC with
  // the half second dropped.
  EXPECT_EQ(p.out.str(),
            "PUBLIC_ID   NAME             STATUS     CREATED_AT\n"
            "prj_1       Alpha <launch>   active     2025-01-31T08:05:09Z\n"
            "prj_22      B                archived   2025-02-01T00:00:00Z\n");
  // The totals stand on the error stream behind a blank line, so the table on the output stream
  // has exactly the header and its rows.
  EXPECT_EQ(p.err.str(), "\nTotal: 2, Offset: 0, Limit: 20\n");

  Printed j;
  print_projects(j.json(), fetched<ProjectList>(kProjects));
  EXPECT_TRUE(j.out.str().starts_with("[\n  {\n    \"public_id\": \"prj_1\",\n    \"name\": \"Alpha \\u003claunch\\u003e\",\n"))
      << j.out.str();
  // Times keep the server's spelling here, fraction and offset included, because the items are
  // written from the raw text and not from the decoded value.
  EXPECT_NE(j.out.str().find("\"created_at\": \"2025-01-31T16:05:09.5+08:00\""), std::string::npos) << j.out.str();
  EXPECT_TRUE(j.out.str().ends_with("}\n]\n"));
  EXPECT_EQ(j.err.str(), "");

  struct Empty {
    const char* raw;
    const char* json;
  };
  // In JSON a missing list and an explicit null both print null, and only a real empty array
  // prints []. Text makes no such difference: each case gives the same sentence and leaves the
  // error stream empty, so no totals follow it.
  for (const auto& c : std::vector<Empty>{{R"({"total":0})", "null\n"},
                                          {R"({"total":0,"items":null})", "null\n"},
                                          {R"({"total":0,"items":[]})", "[]\n"}}) {
    Printed e, ej;
    print_projects(e.text(), fetched<ProjectList>(c.raw));
    EXPECT_EQ(e.out.str(), "No projects found.\n");
    EXPECT_EQ(e.err.str(), "");
    print_projects(ej.json(), fetched<ProjectList>(c.raw));
    EXPECT_EQ(ej.out.str(), c.json) << c.raw;
  }
}

TEST(Printers, TaskList) {
  Printed p;
  print_tasks(p.text(), fetched<TaskList>(R"({"total":1,"offset":5,"limit":10,"items":[
    {"public_id":"tsk_1","org_id":1,"owner_id":7,"project_id":"prj_1","title":"写报告","status":"pending",
     "task_type":"normal","created_at":"2025-01-31T08:05:09Z","updated_at":"2025-01-31T08:05:09Z"},
    {"public_id":"tsk_long","org_id":1,"owner_id":7,"project_id":"","title":"x","status":"done",
     "task_type":"cron","created_at":"2025-01-31T08:05:09Z","updated_at":"2025-01-31T08:05:09Z"}]})"));
  // Widths count characters, not bytes or screen cells: the three-character title takes nine bytes
  // in UTF-8 but is padded with five spaces to reach the column width of 8, which is "TITLE" plus
  // three. The second task has an empty project id and gets a blank cell, which keeps its time
  // under the right heading.
  EXPECT_EQ(p.out.str(),
            "PUBLIC_ID   TITLE   STATUS    TYPE     PROJECT_ID   CREATED_AT\n"
            "tsk_1       写报告     pending   normal   prj_1        2025-01-31T08:05:09Z\n"
            "tsk_long    x       done      cron                  2025-01-31T08:05:09Z\n");
  // The footer repeats the numbers of the answer and does not count rows: the total is 1 here
  // although two tasks are listed.
  EXPECT_EQ(p.err.str(), "\nTotal: 1, Offset: 5, Limit: 10\n");
}

TEST(Printers, ProjectDetail) {
  // The owner, id 7, is the second member, so printing the first member's name would give Bot
  // instead of Ann. Only the first task has a session, which shows that the Session line under a
  // task is optional.
  const auto detail = fetched<ProjectDetail>(R"({"public_id":"prj_1","name":"Alpha","description":"d","objective":"o",
    "owner_id":7,"status":"active","task_count":2,"created_at":"2025-01-31T16:05:09+08:00",
    "updated_at":"2025-02-01T00:00:00Z",
    "session":{"session_id":"ses_p","type":"project","status":"active","title":"Main","message_count":3},
    "tasks":[{"public_id":"t1","title":"First","status":"pending",
              "session":{"session_id":"ses_t","status":"idle","message_count":12}},
             {"public_id":"t2","title":"Second task","status":"done"}],
    "members":[{"member_id":9,"member_type":"assistant","member_role":"member","name":"Bot"},
               {"member_id":7,"member_type":"user","member_role":"owner","name":"Ann"}]})");
  // The files are not part of the project answer and reach the printer as a separate argument, so
  // they are built by hand here.
  std::vector<FileTreeNode> files(2);
  files[0].name = "report.pdf";
  files[0].mime_type = "application/pdf";
  files[0].size = 1023;
  files[1].name = "data.csv";
  files[1].mime_type = "text/csv";
  files[1].size = 1048576;
  Printed p;
  print_project_detail(p.text(), detail, files);
  // The whole text is one run of columns. The widest first cell, "--- Project Files (2) ---", has
  // 25 characters, so values start at 28, and headings are padded as well, which leaves them with
  // trailing spaces. The member type follows the role after 9 characters ("member" plus three):
  // the longer file cells above end their lines and so do not widen that column.
  EXPECT_EQ(p.out.str(),
            "PublicID:                   prj_1\n"
            "Name:                       Alpha\n"
            "Description:                d\n"
            "Objective:                  o\n"
            "Status:                     active\n"
            "Owner:                      Ann\n"
            "CreatedAt:                  2025-01-31T08:05:09Z\n"
            "UpdatedAt:                  2025-02-01T00:00:00Z\n"
            "--- Session ---             \n"
            "  SessionID:                ses_p\n"
            "  Type:                     project\n"
            "  Status:                   active\n"
            "  Title:                    Main\n"
            "  MessageCount:             3\n"
            "--- Tasks (2) ---           \n"
            "  [1] First                 pending\n"
            "    Session:                ses_t (idle, 12 msgs)\n"
            "  [2] Second task           done\n"
            "--- Project Files (2) ---   \n"
            "  [1] report.pdf            application/pdf (1023 B)\n"
            "  [2] data.csv              text/csv (1.0 MB)\n"
            "--- Members (2) ---         \n"
            "  Bot                       member   assistant\n"
            "  Ann                       owner    user\n");
  EXPECT_EQ(p.err.str(), "");

  // JSON is the answer alone, offsets kept, files left out.
  Printed j;
  print_project_detail(j.json(), detail, files);
  EXPECT_TRUE(j.out.str().starts_with("{\n  \"public_id\": \"prj_1\",\n")) << j.out.str();
  EXPECT_NE(j.out.str().find("\"created_at\": \"2025-01-31T16:05:09+08:00\""), std::string::npos);
  EXPECT_EQ(j.out.str().find("report.pdf"), std::string::npos);

  // The owner falls back to the id without a named member, and sections without content go.
  Printed bare;
  print_project_detail(bare.text(), fetched<ProjectDetail>(R"({"public_id":"p","owner_id":7,
    "members":[{"member_id":7,"name":""}],"created_at":"2025-01-31T08:05:09Z","updated_at":"2025-01-31T08:05:09Z"})"),
                       {});
  // Empty fields keep their label rows, while the session, tasks and files sections disappear. The
  // members section stays because it has one entry, even a nameless one. Its row is blank: the
  // indent padded to 22 ("--- Members (1) ---" is 19, plus three), then an empty role cell of
  // width three, 25 spaces in all.
  EXPECT_EQ(bare.out.str(),
            "PublicID:             p\nName:                 \nDescription:          \nObjective:            \n"
            "Status:               \nOwner:                7\nCreatedAt:            2025-01-31T08:05:09Z\n"
            "UpdatedAt:            2025-01-31T08:05:09Z\n--- Members (1) ---   \n" + std::string(25, ' ') + "\n");
}

TEST(Printers, TaskDetail) {
  // An empty `want` marks a case that checks a single line instead of the whole text.
  struct Case {
    const char* name;
    TaskDetailOutput d;
    std::string want;
  };
  // All cases but the last share this task, so the differences in their output come only from what
  // was looked up besides it.
  const auto task = fetched<Task>(R"({"public_id":"tsk_1","org_id":3,"owner_id":7,"project_id":"prj_1",
    "session_id":55,"task_type":"normal","assignee_id":9,"title":"T","description":"D","status":"pending",
    "deadline":"2025-03-01T08:00:00+08:00","created_at":"2025-01-31T08:05:09Z","updated_at":"2025-01-31T08:05:09Z"})");
  const auto bare = fetched<Task>(R"({"public_id":"tsk_2","org_id":3,"owner_id":7,"project_id":"","title":"T",
    "status":"pending","task_type":"normal","created_at":"2025-01-31T08:05:09Z","updated_at":"2025-01-31T08:05:09Z"})");
  // Everything was looked up here, so names appear with ids behind them: "Ann (id=7)", "Alpha
  // (prj_1)" and the teammate's two ids. Without a lookup the rows change their labels to OwnerID
  // and ProjectID and show the bare id.
  TaskDetailOutput full;
  full.task = task;
  full.owner_name = "Ann";
  full.project = fetched<Project>(R"({"public_id":"prj_1","name":"Alpha"})");
  full.assignee = fetched<Teammate>(R"({"id":9,"public_id":"da_9","name":"Bot"})");
  full.files = fetched<std::vector<FileTreeNode>>(R"([{"name":"a.md","mime_type":"text/markdown","size":2048}])");
  // The assignee has a name but no teammate record, which gives the shorter form "Bob (id=9)".
  TaskDetailOutput person;
  person.task = task;
  person.assignee_name = "Bob";
  // With neither a teammate nor a name the row becomes AssigneeID with the number alone.
  TaskDetailOutput unknown;
  unknown.task = task;
  // An empty project id still prints its ProjectID row, whereas an absent assignee, session or
  // deadline takes its row away.
  TaskDetailOutput no_project;
  no_project.task = bare;
  const std::vector<Case> cases = {
      {"everything fetched", full,
       "PublicID:           tsk_1\n"
       "Title:              T\n"
       "Description:        D\n"
       "Status:             pending\n"
       "TaskType:           normal\n"
       "OrgID:              3\n"
       "Owner:              Ann (id=7)\n"
       "Project:            Alpha (prj_1)\n"
       "Assignee:           Bot (ID=9, PublicID=da_9)\n"
       "SessionID:          55 (internal)\n"
       "Deadline:           2025-03-01T00:00:00Z\n"
       "CreatedAt:          2025-01-31T08:05:09Z\n"
       "UpdatedAt:          2025-01-31T08:05:09Z\n"
       "--- Files (1) ---   \n"
       "  [1] a.md          text/markdown (2.0 KB)\n"},
      {"assignee a person", person,
       "PublicID:      tsk_1\nTitle:         T\nDescription:   D\nStatus:        pending\nTaskType:      normal\n"
       "OrgID:         3\nOwnerID:       7\nProjectID:     prj_1\nAssignee:      Bob (id=9)\n"
       "SessionID:     55 (internal)\nDeadline:      2025-03-01T00:00:00Z\n"
       "CreatedAt:     2025-01-31T08:05:09Z\nUpdatedAt:     2025-01-31T08:05:09Z\n"},
      {"assignee unresolved", unknown, ""},
      {"no project", no_project,
       "PublicID:      tsk_2\nTitle:         T\nDescription:   \nStatus:        pending\nTaskType:      normal\n"
       "OrgID:         3\nOwnerID:       7\nProjectID:     \n"
       "CreatedAt:     2025-01-31T08:05:09Z\nUpdatedAt:     2025-01-31T08:05:09Z\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Printed p;
    print_task_detail(p.text(), c.d);
    // The line breaks on both sides of the searched text make it match a full line, padding
    // included: "AssigneeID:" is 11 characters and four spaces bring it to the column width of 15.
    if (c.want.empty()) EXPECT_NE(p.out.str().find("\nAssigneeID:    9\n"), std::string::npos) << p.out.str();
    else EXPECT_EQ(p.out.str(), c.want);
  }

  Printed j;
  print_task_detail(j.json(), full);
  const std::string s = j.out.str();
  // The two spaces after each line break place project, files and assignee at the top level beside
  // task. The last part also shows that an empty assignee name is left out, as owner_name is
  // directly followed by the closing brace. The deadline keeps its +08:00 offset, while the text
  // form shows it in UTC.
  for (const char* part : {"{\n  \"task\": {\n    \"public_id\": \"tsk_1\",", "\"deadline\": \"2025-03-01T08:00:00+08:00\"",
                           "\n  \"project\": {\n", "\n  \"files\": [\n", "\n  \"assignee\": {\n",
                           "\n  \"owner_name\": \"Ann\"\n}\n"})
    EXPECT_NE(s.find(part), std::string::npos) << part << "\n" << s;
  Printed jb;
  print_task_detail(jb.json(), no_project);
  // The closing quote in the search matters: the task itself has a "project_id" key, which must
  // not count as a match.
  EXPECT_EQ(jb.out.str().find("\"project\""), std::string::npos);
  EXPECT_EQ(jb.out.str().find("\"files\""), std::string::npos);
}

// The total of 3 is larger than the two listed sessions, as on a page cut off by its limit. The
// second session has an empty title to test a blank cell in the middle of a row.
constexpr const char* kSessions = R"({"total":3,"offset":0,"limit":2,"items":[
  {"session_id":"ses_1","type":"task","uin":7,"org_id":1,"status":"active","title":"Draft <notes>",
   "title_manually_set":false,"message_count":12,"created_at":"2025-01-31T16:05:09+08:00","updated_at":"2025-01-31T08:05:09Z"},
  {"session_id":"ses_long_id","type":"project","uin":7,"org_id":1,"status":"archived","title":"",
   "title_manually_set":true,"message_count":0,"created_at":"2025-02-01T00:00:00Z","updated_at":"2025-02-01T00:00:00Z"}]})";

TEST(Printers, SessionList) {
  Printed p;
  print_sessions(p.text(), fetched<SessionList>(kSessions));
  // The empty title of the second row is padded like any other cell, so its count of 0 stays under
  // MSG_COUNT.
  EXPECT_EQ(p.out.str(),
            "PUBLIC_ID     TYPE      STATUS     TITLE           MSG_COUNT   CREATED_AT\n"
            "ses_1         task      active     Draft <notes>   12          2025-01-31T08:05:09Z\n"
            "ses_long_id   project   archived                   0           2025-02-01T00:00:00Z\n");
  EXPECT_EQ(p.err.str(), "\nTotal: 3, Offset: 0, Limit: 2\n");

  Printed j;
  print_sessions(j.json(), fetched<SessionList>(kSessions));
  // As with projects, JSON is the items array alone, with brackets escaped and the time's offset
  // kept, and no totals are printed.
  EXPECT_TRUE(j.out.str().starts_with("[\n  {\n    \"session_id\": \"ses_1\",\n")) << j.out.str();
  EXPECT_NE(j.out.str().find("\"title\": \"Draft \\u003cnotes\\u003e\""), std::string::npos) << j.out.str();
  EXPECT_NE(j.out.str().find("\"created_at\": \"2025-01-31T16:05:09+08:00\""), std::string::npos) << j.out.str();
  EXPECT_EQ(j.err.str(), "");

  Printed e, ej;
  print_sessions(e.text(), fetched<SessionList>(R"({"total":0,"items":[]})"));
  EXPECT_EQ(e.out.str(), "No sessions found.\n");
  EXPECT_EQ(e.err.str(), "");
  // A missing items key prints null here too, not [].
  print_sessions(ej.json(), fetched<SessionList>(R"({"total":0})"));
  EXPECT_EQ(ej.out.str(), "null\n");
}

TEST(Printers, SessionDetail) {
  const std::string c121 = std::string(118, 'x') + "中";  // 121 bytes: the cut may not split the character
  SessionDetailOutput full;
  full.session = fetched<Session>(R"({"session_id":"ses_1","type":"task","uin":7,"org_id":3,"status":"active",
    "title":"T","title_manually_set":true,"message_count":5,"last_message_at":"2025-01-31T16:05:09+08:00",
    "expired_at":"2025-03-01T00:00:00Z","created_at":"2025-01-31T08:05:09Z","updated_at":"2025-01-31T08:05:10Z"})");
  full.user_name = "Ann";
  // The page holds two of five messages, the second of them with the 121-byte content, which is
  // spliced into the JSON text and so must not contain characters that need escaping.
  full.messages = fetched<MessageList>(R"({"total":5,"page":1,"items":[
    {"role":"user","content":"hello","sequence":1,"created_at":"2025-01-31T08:05:09Z"},
    {"role":"assistant","content":")" + c121 + R"(","sequence":2,"created_at":"2025-01-31T08:05:09Z"}]})");
  Printed p;
  print_session_detail(p.text(), full);
  // The heading gives the messages shown and the total, "last 2/5", and with 27 characters plus
  // three it sets the column width of 30. In the second message byte 120 falls inside the
  // three-byte character, so the character is dropped whole and 118 bytes remain before the dots.
  EXPECT_EQ(p.out.str(),
            "SessionID:                    ses_1\n"
            "Type:                         task\n"
            "Status:                       active\n"
            "Title:                        T\n"
            "TitleManuallySet:             true\n"
            "User:                         Ann (uin=7)\n"
            "OrgID:                        3\n"
            "MessageCount:                 5\n"
            "LastMessageAt:                2025-01-31T08:05:09Z\n"
            "ExpiredAt:                    2025-03-01T00:00:00Z\n"
            "CreatedAt:                    2025-01-31T08:05:09Z\n"
            "UpdatedAt:                    2025-01-31T08:05:10Z\n"
            "--- Messages (last 2/5) ---   \n"
            "  [1] user                    hello\n"
            "  [2] assistant               " + std::string(118, 'x') + "...\n");

  // Without a user name, times or a message page.
  SessionDetailOutput bare;
  bare.session = fetched<Session>(R"({"session_id":"ses_2","type":"project","uin":9,"org_id":3,"status":"active",
    "title":"","title_manually_set":false,"message_count":0,"created_at":"2025-01-31T08:05:09Z",
    "updated_at":"2025-01-31T08:05:09Z"})");
  Printed b;
  print_session_detail(b.text(), bare);
  // Without a user name the row changes from "User: Ann (uin=7)" to a bare Uin. The rows for the
  // last message and the expiry go when those times are absent, but an empty title and a count of
  // 0 are still printed. The column is now set by "TitleManuallySet:", 17 characters plus three.
  EXPECT_EQ(b.out.str(),
            "SessionID:          ses_2\nType:               project\nStatus:             active\nTitle:              \n"
            "TitleManuallySet:   false\nUin:                9\nOrgID:              3\nMessageCount:       0\n"
            "CreatedAt:          2025-01-31T08:05:09Z\nUpdatedAt:          2025-01-31T08:05:09Z\n");

  Printed j;
  print_session_detail(j.json(), full);
  const std::string s = j.out.str();
  // The messages key holds the whole page object, total included, and not just its items. Times
  // inside the session keep their offset.
  for (const char* part : {"{\n  \"session\": {\n    \"session_id\": \"ses_1\",",
                           "\"last_message_at\": \"2025-01-31T16:05:09+08:00\"", "\n  \"messages\": {\n    \"total\": 5,",
                           "\n  \"user_name\": \"Ann\"\n}\n"})
    EXPECT_NE(s.find(part), std::string::npos) << part << "\n" << s;
  Printed jb;
  print_session_detail(jb.json(), bare);
  // A page that could not be read and an empty user name leave their keys out of the object; they
  // do not appear as null or "".
  EXPECT_EQ(jb.out.str().find("\"messages\""), std::string::npos) << jb.out.str();
  EXPECT_EQ(jb.out.str().find("\"user_name\""), std::string::npos) << jb.out.str();
}

TEST(Printers, SessionMessages) {
  const std::string c120(120, 'a');
  // The two contents sit on both sides of the limit: 120 bytes, printed whole, and 121 bytes, cut.
  // The ids differ from the sequence numbers, so the SEQ column can only come from the latter.
  const auto page = fetched<MessageList>(R"({"total":42,"page":3,"items":[
    {"id":"1","role":"user","content":")" + c120 + R"(","message_type":"text","sequence":21,
     "attachments":[{"public_id":"f_1","name":"a.png"}],"created_at":"2025-01-31T16:05:09+08:00"},
    {"id":"2","role":"assistant","content":")" + c120 + R"(b","sequence":22,"attachments":[],
     "created_at":"2025-01-31T08:05:10Z"}]})");
  Printed p;
  print_session_messages(p.text(), page);
  // The content column is 126 wide: 120 bytes, three dots and three spaces of padding. The heading
  // "CONTENT" fills 7 of that and needs 119 spaces, which is the sum 120 - 7 + 3 + 3; the uncut
  // first row needs six.
  EXPECT_EQ(p.out.str(), "SEQ   ROLE        CONTENT" + std::string(120 - 7 + 3 + 3, ' ') + "CREATED\n" +
                             "21    user        " + c120 + "      2025-01-31T08:05:09Z\n" +
                             "22    assistant   " + c120 + "...   2025-01-31T08:05:10Z\n");
  EXPECT_EQ(p.err.str(), "\nTotal: 42, Page: 3\n");

  // JSON: whole contents; type and attachments only when there are any.
  Printed j;
  print_session_messages(j.json(), page);
  // This JSON is built anew from selected fields, unlike the list printers that pass the items
  // through: id, sequence and created_at of the messages do not appear. The second message has no
  // type and an empty attachments array, so both keys are left out.
  EXPECT_EQ(j.out.str(), "{\n  \"total\": 42,\n  \"page\": 3,\n  \"items\": [\n    {\n      \"role\": \"user\",\n"
                         "      \"content\": \"" + c120 + "\",\n      \"message_type\": \"text\",\n"
                         "      \"attachments\": [\n        {\n          \"public_id\": \"f_1\",\n"
                         "          \"name\": \"a.png\"\n        }\n      ]\n    },\n"
                         "    {\n      \"role\": \"assistant\",\n      \"content\": \"" + c120 + "b\"\n    }\n  ]\n}\n");
  EXPECT_EQ(j.err.str(), "");

  // An absent items key gives [] here, where the project and session lists print null. Readers of
  // this output can loop over items without testing for null.
  for (const char* raw : {R"({"total":0,"page":1,"items":[]})", R"({"total":0,"page":1})"}) {
    Printed e, ej;
    print_session_messages(e.text(), fetched<MessageList>(raw));
    EXPECT_EQ(e.out.str(), "No messages found.\n");
    EXPECT_EQ(e.err.str(), "");
    print_session_messages(ej.json(), fetched<MessageList>(raw));
    EXPECT_EQ(ej.out.str(), "{\n  \"total\": 0,\n  \"page\": 1,\n  \"items\": []\n}\n") << raw;
  }
}

}  // namespace
}  // namespace malvoss::cli
