// The run's reply: what is stored for completed, failed and cancelled runs, the answered
// messages' final status, the activity fields, the title hook, and the sequence a reply takes.
#include <gtest/gtest.h>

#include "infra/db/session_dao.hpp"
#include "platform/json/json.hpp"
#include "service/conversation/session_service.hpp"
#include "service/conversation/test_support.hpp"

namespace malvoss::service::conversation {
namespace {

namespace sql = platform::sql;
namespace db = infra::db;

// jsonb spaces what it prints.
std::string compact(std::string s) {
  // Strips spaces inside string values too, so compare only JSON whose values hold none: ["1",
  // "2"] becomes ["1","2"].
  std::erase(s, ' ');
  return s;
}

class Completion : public test::ConversationDbTest {
 protected:
  void SetUp() override {
    ConversationDbTest::SetUp();
    // A fatal failure in the base SetUp leaves only that function, so without this check the
    // fixture would go on to add rows to a half-built database.
    if (HasFatalFailure()) return;
    alice_ = add_member(1, "alice");
    nova_ = add_assistant(1, "nova", "", 7);
    svc_.db = db_;
    svc_.clock = &clock_;
    // Records each call instead of making a title, as "<public_id>:<status>:with reply" or
    // "...:without", so one string shows the session, the status at the time of the call and the
    // flag.
    svc_.first_turn_title = [this](const platform::Context&, const types::Session& s, const types::SessionMessage& m,
                                   bool include_assistant) {
      titles_.push_back(s.public_id + ":" + m.status + ":" + (include_assistant ? "with reply" : "without"));
    };
  }

  types::SessionMessage user_message(const types::Session& s) {
    auto m = add_message(s, "user", "question");
    // Saved as "processing" so that a change to a final status, or the lack of one, can be told
    // from the starting state.
    m.status = "processing";
    EXPECT_TRUE(sql::save(ctx_, db_, m));
    return m;
  }

  types::SessionMessage last_reply(const types::Session& s) {
    auto page = db::get_session_messages(ctx_, db_, s.id, 1, 100);
    EXPECT_TRUE(page) << page.error().message();
    types::SessionMessage last;
    for (const auto& m : page->rows) {
      // Keeps the last assistant row in the page's order; a session without one gives a default
      // message. Only the first 100 messages are read.
      if (m.role == "assistant") last = m;
    }
    return last;
  }

  std::string status_of(std::uint64_t id) {
    auto m = db::get_message_by_id(ctx_, db_, id);
    // Both the query result and the row inside it are tested, so a failed query and an absent row
    // both read "missing".
    return m && *m ? (*m)->status : "missing";
  }

  std::string extra(const types::SessionMessage& m, const std::string& key) {
    auto it = m.metadata.extra.find(key);
    // The value is raw JSON text, so a stored string comes back with its quotes, as "\"E_RT\""
    // does below. An absent key gives "-".
    return it == m.metadata.extra.end() ? "-" : it->second.text;
  }

  test::Member alice_;
  types::DigitalAssistant nova_;
  SessionServiceImpl svc_;
  std::vector<std::string> titles_;
};

TEST_P(Completion, CompletedReply) {
  auto s = add_session(1, alice_.uin(), "chat");
  auto other = add_session(1, alice_.uin(), "chat");
  auto asked = user_message(s);
  auto second = user_message(s);
  auto foreign = user_message(other);
  auto earlier_reply = add_message(s, "assistant", "earlier");
  const std::string a = std::to_string(asked.id), b = std::to_string(second.id);

  CompleteSessionMessageRequest req;
  req.session_id = s.public_id;
  req.content = "done";
  // Seven entries, four kept: the padded copy of the first id folds into it, and "abc" and "0"
  // name no message. The other session's question and the earlier reply stay in the stored list,
  // though answering must not change the foreign message's status.
  req.reply_to_message_ids = {a, " " + a + " ", "abc", "0", b, std::to_string(foreign.id),
                              std::to_string(earlier_reply.id)};
  // Sequence 2 comes before 1 on purpose, and the second chunk has no payload, so sorting or
  // dropping chunks would show.
  req.chunks = {{2, 3, "message.delta", 1700, json::RawJson{R"({"content":"hi"})"}, "assistant_nova"},
                {1, 1, "run.started", 1600, {}, ""}};
  // The total disagrees with its parts: the stored one must be 10 + 5 = 15, not 999.
  req.usage = types::MessageUsage{.total_tokens = 999, .input_tokens = 10, .output_tokens = 5};
  req.metadata = types::ObjectMetadata{};
  // A list already under this key must give way to the one built from reply_to_message_ids.
  req.metadata->extra["reply_to_message_ids"] = json::RawJson{R"(["stale"])"};
  req.created_at = platform::from_unix_millis(1'750'000'123'456);
  req.run_id = "run-1";
  req.assistant_id = nova_.public_id;
  ASSERT_TRUE(svc_.complete_session_message(ctx_, req));

  const auto reply = last_reply(s);
  EXPECT_EQ(reply.content, "done");
  EXPECT_EQ(reply.status, "completed");
  // The reply goes after the newest row of its session, not after the messages it answers.
  EXPECT_EQ(reply.sequence, earlier_reply.sequence + 1);
  EXPECT_EQ(reply.timestamp, 1'750'000'123'456);
  EXPECT_EQ(reply.usage.total_tokens, 15);
  EXPECT_EQ(reply.assistant_id, nova_.id);
  EXPECT_EQ(reply.sender_name, "nova");
  EXPECT_EQ(reply.run_id, "run-1");
  // Stored as they came, never reordered.
  ASSERT_EQ(reply.chunks.size(), 2u);
  EXPECT_EQ(reply.chunks[0].seq, 2);
  EXPECT_EQ(compact(reply.chunks[0].payload.text), R"({"content":"hi"})");
  EXPECT_EQ(reply.chunks[1].type, "run.started");
  // Order matters in this comparison: ids keep the place of their first appearance in the request.
  const std::string ids = compact(extra(reply, "reply_to_message_ids"));
  EXPECT_EQ(ids, "[\"" + a + "\",\"" + b + "\",\"" + std::to_string(foreign.id) + "\",\"" +
                     std::to_string(earlier_reply.id) + "\"]");
  EXPECT_EQ(status_of(asked.id), "completed");
  EXPECT_EQ(status_of(second.id), "completed");
  EXPECT_EQ(status_of(foreign.id), "processing") << "another session's message";
  auto session = db::get_session_by_id(ctx_, db_, db::unscoped, s.id);
  ASSERT_TRUE(session && *session);
  // The questions and the earlier reply were inserted by the test helper, which leaves the counter
  // alone, so the completed reply accounts for the whole 1.
  EXPECT_EQ((*session)->message_count, 1);
  EXPECT_TRUE((*session)->last_message_at.has_value());
  // Comparing the whole vector also proves that the hook ran exactly once for this completion.
  EXPECT_EQ(titles_, std::vector<std::string>{s.public_id + ":completed:with reply"});
}

TEST_P(Completion, FailedAndCancelledReplies) {
  struct Case {
    std::string name;
    FailedSessionMessageRequest req;
    // Expected values. error_code is compared as raw JSON, and user_status is what the answered
    // question must end with.
    std::string content, status, error_msg, error_code, user_status;
  };
  std::vector<Case> cases = {
      {"failed, empty content takes the error text", {.error_msg = "runtime crashed", .error_code = "E_RT"},
       "runtime crashed", "failed", "runtime crashed", "\"E_RT\"", "failed"},
      {"cancelled", {.content = "已取消", .error_msg = "run cancelled", .status = "cancelled"}, "已取消", "cancelled",
       "run cancelled", "-", "cancelled"},
  };
  // Not const, because the session and message ids exist only once the loop has made them and are
  // then written into the request.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session for each case keeps the expected sequence and message count the same for
    // both.
    auto s = add_session(1, alice_.uin(), "chat");
    auto asked = user_message(s);
    c.req.session_id = s.public_id;
    c.req.reply_to_message_ids = {std::to_string(asked.id)};
    c.req.assistant_id = "0";  // names no teammate
    ASSERT_TRUE(svc_.failed_session_message(ctx_, c.req));
    const auto reply = last_reply(s);
    EXPECT_EQ(reply.content, c.content);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.error_msg, c.error_msg);
    EXPECT_EQ(extra(reply, "error_code"), c.error_code);
    // The question holds 1, so the reply takes 2.
    EXPECT_EQ(reply.sequence, 2);
    EXPECT_EQ(reply.assistant_id, 0u);
    EXPECT_TRUE(reply.usage.is_zero()) << "a missing usage is stored as zeros";
    EXPECT_TRUE(reply.chunks.empty());
    EXPECT_EQ(status_of(asked.id), c.user_status);
    auto session = db::get_session_by_id(ctx_, db_, db::unscoped, s.id);
    ASSERT_TRUE(session && *session);
    EXPECT_EQ((*session)->message_count, 0) << "a failed reply is not counted";
  }
  EXPECT_EQ(titles_.size(), 2u);
  // "without" is seven characters long, hence the 7. The entry at index 1 comes from the cancelled
  // case, as each case adds one.
  EXPECT_EQ(titles_[1].substr(titles_[1].size() - 7), "without");
}

TEST_P(Completion, Errors) {
  auto s = add_session(1, alice_.uin(), "chat");
  struct Case {
    std::string session;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"", "session_id is required"}, {"sess_none", "session sess_none not found"}}) {
    CompleteSessionMessageRequest req;
    req.session_id = c.session;
    auto st = svc_.complete_session_message(ctx_, req);
    // Must stop the test here: the next line reads the error, which a successful status does not
    // have.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
}

// Runs every test above once per dialect, so an expectation has to hold for both PostgreSQL and
// SQLite.
INSTANTIATE_TEST_SUITE_P(Dialects, Completion, ::testing::Values(sql::Dialect::postgres, sql::Dialect::sqlite),
                         db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::conversation
