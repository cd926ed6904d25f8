/*
 * Checks the Chinese display-text path of Skills in two layers. Plain tests feed strings to the
 * parsing, threshold, hashing and validation functions, while the parameterised fixture runs the
 * translator, the display service and the plugin catalogue against a real database and a fake
 * model server. In the fixture tests a source travels from the service through the cache table to
 * the translator and the model, then back through validation into a cache row and the returned
 * texts. The tests look at both ends of that path: the requests the fake model recorded and the
 * rows, results and log lines left behind. Most fixture tests must insert a translation model row
 * and set the model's answer before the first call, since the translator looks its model up in the
 * database.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>
#include <regex>

#include "infra/db/plugin_marketplace_dao.hpp"
#include "llm/caller_framework.hpp"
#include "llm/manager_db.hpp"
#include "service/plugin/skill_translation.hpp"
#include "service/plugin/test_support.hpp"
#include "testing/fake_llm.hpp"
#include "testing/log_capture.hpp"

namespace malvoss::service::plugin {
namespace {

using ::testing::HasSubstr;
using testing::FakeLlm;
using testing::FakeTurn;

// Both texts are entirely Chinese, so they clear the 0.8 share asked of a name as well as the
// lower 0.6 asked of a description. An answer built from them is accepted whatever the English
// source was.
constexpr std::string_view kZhName = "中文技能名称";
constexpr std::string_view kZhDesc = "这是一段中文描述内容";

// The items of a metadata request: the JSON array after the template's last line.
boost::json::array request_items(const malvoss::testing::RecordedRequest& r) {
  // The search runs from the end because the marker closes the instructions and the data follows
  // it. A prompt without the marker gives an empty array, which handlers below use to tell a
  // document request from a metadata request. Text after the marker that is not a JSON array makes
  // the parse throw.
  const std::string text = FakeLlm::last_user_text(r);
  const auto at = text.rfind("输入数据：\n");
  if (at == std::string::npos) return {};
  return boost::json::parse(text.substr(at + std::string("输入数据：\n").size())).as_array();
}

// Chinese texts for every asked item.
std::string answer_all(const boost::json::array& items) {
  // The ids are echoed from the request, so the answer fits whichever batch arrives. That matters
  // because batches run in parallel and a handler cannot know which one it serves.
  boost::json::array out;
  for (const auto& it : items) {
    out.push_back(boost::json::object{{"skill_id", it.at("skill_id")},
                                      {"display_name", kZhName},
                                      {"description", kZhDesc}});
  }
  return boost::json::serialize(boost::json::object{{"items", out}});
}

bool asks_for(const boost::json::array& items, std::string_view id) {
  for (const auto& it : items)
    if (it.at("skill_id").as_string() == id) return true;
  return false;
}

// ---- Pure parts ----

TEST(SkillTranslation, FencesAndAnswerParsing) {
  // Trimming happens outside and inside the fence: the spaces around the block and the newlines
  // next to the backticks all go. In the document case the inner front-matter dashes must survive,
  // because the result is parsed as a SKILL.md afterwards.
  EXPECT_EQ(clean_json_content("  ```json\n[1]\n```  "), "[1]");
  EXPECT_EQ(clean_json_content("```\n{}\n```"), "{}");
  EXPECT_EQ(clean_translated_content("```markdown\n---\nname: a\n---\nx\n```"), "---\nname: a\n---\nx");
  EXPECT_EQ(clean_translated_content("```md\nbody\n```"), "body");
  EXPECT_EQ(clean_translated_content("plain"), "plain");

  // The second row mixes member-name case, carries an unknown member and leaves out display_name,
  // and still counts two records. An empty items array is a valid answer with no records, but a
  // null one is an error: it does not count as present, and the object around it is no bare array
  // either.
  struct Row {
    std::string text;
    bool ok;
    std::size_t count;
  } rows[] = {
      {"```json\n{\"items\":[{\"skill_id\":\"a\",\"display_name\":\"甲\"}]}\n```", true, 1},
      {R"([{"SKILL_ID":"a","Display_Name":"甲","extra":1},{"skill_id":"b"}])", true, 2},
      {R"({"items":[]})", true, 0},
      {R"({"items":null})", false, 0},
      {"not json", false, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto got = parse_translation_responses(r.text);
    // This has to be an ASSERT: the branches below read either the value or the error of the
    // result, and reading the wrong one is not allowed.
    ASSERT_EQ(got.has_value(), r.ok);
    if (r.ok) {
      EXPECT_EQ(got->size(), r.count);
    } else {
      EXPECT_THAT(got.error().message(), ::testing::StartsWith("parse Skill translation response: "));
    }
  }
  auto ci = parse_translation_responses(rows[1].text);
  ASSERT_TRUE(ci);
  EXPECT_EQ((*ci)[0].skill_id, "a");
  EXPECT_EQ((*ci)[0].display_name, "甲");
  auto docs = parse_document_translation_responses(R"({"items":null})");
  ASSERT_FALSE(docs);
  EXPECT_THAT(docs.error().message(), ::testing::StartsWith("parse Skill document translation response: "));
}

TEST(SkillTranslation, Thresholds) {
  // The limits are inclusive: 4 Chinese characters of 5 is 0.8 and enough for a name, 3 of 5 is
  // 0.6 and enough for a description or document, and 2 of 4 is 0.5 and too little for all three.
  // In the last row the body is fully Chinese, yet the English front-matter description sets
  // twelve Latin letters against its four characters, so the document still needs translation.
  struct Row {
    std::string text;
    bool name_needs, desc_needs, doc_needs;
  } rows[] = {
      {"中文中文x", false, false, false},               // name share exactly 0.8
      {"中文中ab", true, false, false},                 // 0.6: a description needs none
      {"中文ab", true, true, true},
      {"   ", false, false, false},                     // blank never needs translation
      {"---\nname: x\n---\n中文中ab", true, true, false},  // document: body 0.6 (front matter not counted)
      {"---\nname: x\ndescription: english words\n---\n中文中文", true, true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(display_name_needs_chinese_translation(r.text), r.name_needs);
    EXPECT_EQ(description_needs_chinese_translation(r.text), r.desc_needs);
    EXPECT_EQ(skill_document_needs_chinese_translation(r.text), r.doc_needs);
  }
  // A whitespace name keeps no display name; a Chinese name is not retranslated.
  auto v = validated_metadata_translation("  ", "English text", "名字", "中文描述");
  // The blank source name needs no translation, so the offered name is dropped and its absence
  // does not make the result incomplete.
  EXPECT_TRUE(v.complete);
  EXPECT_EQ(v.display_name, "");
  EXPECT_EQ(v.description, "中文描述");
  v = validated_metadata_translation("pdf-tools", "English text", " ", "中文描述");
  // Here the name does need translation and the model's answer for it is blank, so a good
  // description alone does not make the result complete.
  EXPECT_FALSE(v.complete);

  // The explicit length keeps the zero byte; building the string from the literal alone would stop
  // at it and give just "a". The separator makes the boundary between name and description part of
  // the hash, and the next check shows that a trailing space changes it too.
  std::string nul_joined("a\0b", 3);
  EXPECT_EQ(skill_metadata_hash("a", "b"), platform::crypto::sha256_hex(nul_joined));
  EXPECT_NE(skill_metadata_hash("a ", "b"), skill_metadata_hash("a", "b"));
}

TEST(SkillTranslation, TranslatedDocumentBody) {
  const std::string source = "---\nname: pdf\ndescription: Work with PDF files\n---\nUse this to read PDF files.";
  // Each refused row breaks one rule. The renamed document is Chinese enough, the English one
  // keeps its name, and the last never closes its front matter. Errors are compared by prefix
  // because the parse error goes on with the parser's own detail.
  struct Row {
    std::string translated;
    std::string want_error;  // "" when accepted
  } rows[] = {
      {"---\nname: pdf\ndescription: 处理文件\n---\n用它来读取文件内容。", ""},
      {"---\nname: pdf-zh\ndescription: 处理文件\n---\n用它来读取文件内容。", "translated SKILL.md changed frontmatter name"},
      {"---\nname: pdf\ndescription: Work with PDF files\n---\nUse this 读取.", "translated SKILL.md remains below Chinese threshold"},
      {"---\nname: pdf\n", "parse translated SKILL.md: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.translated);
    auto got = translated_skill_document_body(r.translated, source);
    if (r.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, "用它来读取文件内容。");
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), ::testing::StartsWith(r.want_error));
    }
  }
}

// ---- Against the fake model ----

class SkillTranslationDbTest : public test::PluginDbTest {
 protected:
  // The early return is needed because a fatal failure in the base set-up ends just that function,
  // and the lines below would go on with an unusable database. The manager comes before the caller
  // and the caller before the translator, since each is handed to the next. The service borrows
  // the fixture's clock by pointer, so it must not outlive the fixture.
  void SetUp() override {
    test::PluginDbTest::SetUp();
    if (HasFatalFailure()) return;
    org_ = make_org("acme");
    manager_ = llm::new_manager(db_, platform::http::Client());
    caller_ = std::make_shared<llm::CallerFramework>(manager_, nullptr);
    translator_ = std::make_shared<DefaultSkillDescriptionTranslator>(db_, caller_);
    svc_.db = db_;
    svc_.translator = translator_;
    svc_.clock = &clock_;
  }

  // Points the organisation's active system model for translation at the fake server. Without such
  // a row the translator refuses with "system translation model is not configured". The ASSERT
  // inside leaves this helper alone, so a failed insert does not end the calling test by itself.
  void add_translation_model(std::uint64_t org) {
    types::LLMModel m;
    m.org_id = org;
    m.code = "translator";
    m.name = "Translator";
    m.provider = "openai";
    m.model_name = "fake-model";
    m.base_url = llm_.root_url();
    m.base_url_has_v1 = true;
    m.api_key_encrypted = "sk-test-key";
    m.purpose = "translation";
    m.is_system = true;
    m.status = "active";
    auto st = platform::sql::create(ctx_, db_, m);
    ASSERT_TRUE(st) << st.error().message();
  }

  // `n` English organisation Skills, revision row ids 1000+i.
  std::vector<SkillTranslationSource> english_sources(std::size_t n) {
    // The returned sources point into revisions_, so the fixture has to keep that vector alive.
    // Another call refills it, after which sources from an earlier call must not be used. Index 3,
    // for example, gives source id 4 and revision row id 1003, known to the model as
    // "organization:4:1003".
    revisions_.assign(n, {});
    std::vector<SkillTranslationSource> out;
    for (std::size_t i = 0; i < n; ++i) {
      revisions_[i].id = 1000 + i;
      revisions_[i].revision = 1;
      out.push_back({"organization", 1 + i, &revisions_[i], "tool-" + std::to_string(i),
                     "Works with files number " + std::to_string(i), ""});
    }
    return out;
  }

  // Asks for source ids 1 to n, the ids english_sources gives out. Callers index the result by
  // position, taking rows[3] for source id 4, so they depend on the rows coming back in source id
  // order. A failed read is recorded with EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  std::vector<types::PluginTranslation> cached_rows(std::uint64_t org, std::size_t n) {
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back(1 + i);
    auto rows = infra::db::list_plugin_translations(ctx_, db_, org, "organization", ids, "zh-CN");
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<types::PluginTranslation>{};
  }

  void exec(const std::string& sql) {
    auto r = db_.exec(ctx_, sql, {});
    ASSERT_TRUE(r) << r.error().message();
  }

  // Makes every insert and update of the cache table fail.
  void break_cache_writes() {
    // PostgreSQL needs a trigger function, and one trigger can then cover both events. SQLite
    // triggers name a single event, hence two of them. Reads stay possible, so a test sees a cache
    // that answers lookups but refuses to store.
    if (db_.dialect() == platform::sql::Dialect::postgres) {
      exec("CREATE FUNCTION refuse_write() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'cache is read-only'; END; "
           "$$ LANGUAGE plpgsql");
      exec("CREATE TRIGGER refuse_write BEFORE INSERT OR UPDATE ON tovrin_plugin_translation "
           "FOR EACH ROW EXECUTE FUNCTION refuse_write()");
    } else {
      exec("CREATE TRIGGER refuse_insert BEFORE INSERT ON tovrin_plugin_translation "
           "BEGIN SELECT RAISE(ABORT, 'cache is read-only'); END");
      exec("CREATE TRIGGER refuse_update BEFORE UPDATE ON tovrin_plugin_translation "
           "BEGIN SELECT RAISE(ABORT, 'cache is read-only'); END");
    }
  }

  FakeLlm llm_;
  std::uint64_t org_ = 0;
  std::shared_ptr<llm::ManagerDb> manager_;
  std::shared_ptr<llm::Caller> caller_;
  std::shared_ptr<DefaultSkillDescriptionTranslator> translator_;
  SkillDisplayTranslationService svc_;
  // Owns the revisions that sources from english_sources point to.
  std::vector<types::PluginRevision> revisions_;
};

// Follows one list of sources through three states: nothing cached, everything cached, and one row
// gone stale. The thirty sources make two batches, 25 and 5.
TEST_P(SkillTranslationDbTest, ListingTranslatesInBatchesThenServesTheCache) {
  add_translation_model(org_);
  llm_.on_chat([](const malvoss::testing::RecordedRequest& r) { return FakeTurn::say(answer_all(request_items(r))); });
  auto sources = english_sources(30);

  auto first = svc_.translate_metadata(ctx_, org_, sources);
  ASSERT_EQ(first.size(), 30u);
  EXPECT_EQ(first.at({"organization", 1, 1000}), (TranslatedSkillText{std::string(kZhName), std::string(kZhDesc)}));
  auto calls = llm_.calls();
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::size_t> sizes{request_items(calls[0].request).size(), request_items(calls[1].request).size()};
  // The two batches are sent in parallel and may be recorded in either order, so the sizes are
  // sorted before they are compared.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5, 25}));
  // The request as the model sees it: strict JSON, the system prompt, the low temperature.
  auto body = boost::json::parse(calls[0].request.body).as_object();
  EXPECT_EQ(body.at("response_format").at("type").as_string(), "json_object");
  EXPECT_EQ(body.at("max_tokens").as_int64(), 8192);
  EXPECT_THAT(calls[0].system, HasSubstr("你是严格遵守输出约束的简体中文界面翻译器。"));
  EXPECT_THAT(FakeLlm::last_user_text(calls[0].request), HasSubstr("items 数组必须恰好包含"));
  EXPECT_THAT(FakeLlm::last_user_text(calls[0].request), HasSubstr("至少占 80%。"));

  auto rows = cached_rows(org_, 30);
  ASSERT_EQ(rows.size(), 30u);
  EXPECT_EQ(rows[0].translated_name, kZhName);
  EXPECT_EQ(rows[0].metadata_source_hash, skill_metadata_hash("tool-0", "Works with files number 0"));
  EXPECT_EQ(rows[0].source_revision, 1);

  // Served from the cache: no model call.
  auto second = svc_.translate_metadata(ctx_, org_, sources);
  // Equality with the first result shows that cached texts pass the same checks as fresh ones, and
  // the call count staying at two shows where they came from.
  EXPECT_EQ(second, first);
  EXPECT_EQ(llm_.calls().size(), 2u);

  // An edited description: one new call for that source only.
  malvoss::testing::CapturedLogs logs;
  sources[3].description = "Edited description";
  auto third = svc_.translate_metadata(ctx_, org_, sources);
  // Still thirty: 29 texts come from the cache and one from the new call. The stale row is found
  // by its hash, as the revision row id has not changed, and the write that follows replaces the
  // hash in that row.
  EXPECT_EQ(third.size(), 30u);
  calls = llm_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(request_items(calls[2].request).size(), 1u);
  EXPECT_THAT(logs.text(), HasSubstr("source_id=4 revision_id=1003 use=false reason=source_hash_changed"));
  EXPECT_EQ(cached_rows(org_, 30)[3].metadata_source_hash, skill_metadata_hash("tool-3", "Edited description"));
}

// What a listing works out from a source's texts is kept between listings: a text edited after
// a listing, even one whose joined bytes stay the same, is judged afresh.
TEST_P(SkillTranslationDbTest, EditedTextsAreJudgedAfreshAfterAListing) {
  add_translation_model(org_);
  llm_.on_chat([](const malvoss::testing::RecordedRequest& r) { return FakeTurn::say(answer_all(request_items(r))); });
  auto sources = english_sources(4);
  ASSERT_EQ(svc_.translate_metadata(ctx_, org_, sources).size(), 4u);
  ASSERT_EQ(llm_.calls().size(), 1u);

  struct Edit {
    std::size_t at;
    std::string name, description;
    std::string want_log;
    bool want_text;
  };
  // Source 0 is left alone as the control. Of the three edits two still need a translation, so the
  // second call carries two items. The third has become Chinese in both texts, so it is not asked
  // for and gets no entry in the result, although a cached row for its revision exists.
  const std::vector<Edit> edits = {
      {1, "tool-1-renamed", "Works with files number 1", "source_id=2 revision_id=1001 use=false reason=source_hash_changed",
       true},
      // "tool-2" + "Works with…" and "tool-2W" + "orks with…" join to the same bytes.
      {2, "tool-2W", "orks with files number 2", "source_id=3 revision_id=1002 use=false reason=source_hash_changed",
       true},
      {3, "文件工具", "处理文件的工具", "source_id=4 revision_id=1003 use=false reason=source_already_fully_chinese",
       false},
  };
  for (const auto& e : edits) {
    sources[e.at].name = e.name;
    sources[e.at].description = e.description;
  }
  malvoss::testing::CapturedLogs logs;
  auto got = svc_.translate_metadata(ctx_, org_, sources);
  auto calls = llm_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(request_items(calls[1].request).size(), 2u);
  EXPECT_TRUE(got.contains({"organization", 1, 1000}));
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    EXPECT_THAT(logs.text(), HasSubstr(e.want_log));
    EXPECT_EQ(got.contains({"organization", 1 + e.at, 1000 + e.at}), e.want_text);
  }
  EXPECT_EQ(cached_rows(org_, 4)[2].metadata_source_hash, skill_metadata_hash("tool-2W", "orks with files number 2"));
}

TEST_P(SkillTranslationDbTest, AtMostFourBatchesOpen) {
  add_translation_model(org_);
  std::atomic<int> seen{0};
  llm_.on_chat([&](const malvoss::testing::RecordedRequest& r) {
    // The first four calls to arrive are held open and later ones are answered. With 101 items
    // there are five batches, four of 25 and one of a single item, so exactly one is left to wait
    // for a slot.
    if (seen.fetch_add(1) < 4) return FakeTurn::stall();
    return FakeTurn::say(answer_all(request_items(r)));
  });
  std::vector<TranslateItem> items;
  for (int i = 0; i < 101; ++i) items.push_back({"id" + std::to_string(i), "name " + std::to_string(i), "text"});
  auto done = std::async(std::launch::async, [&] { return translator_->translate(ctx_, org_, items); });
  // Held, not merely recorded: a release before a call is held would leave it stalled.
  const bool four_held = llm_.wait_for_stalled(4);
  // The fifth batch waits for a slot while four calls are held open.
  EXPECT_EQ(llm_.chat_requests().size(), 4u);
  // The calls are released before the ASSERT on purpose. Leaving the test destroys the future, and
  // the destructor of a future from std::async waits for its task, so a failed ASSERT with calls
  // still stalled would hang instead of reporting.
  llm_.release();
  ASSERT_TRUE(four_held);
  auto out = done.get();
  ASSERT_EQ(llm_.chat_requests().size(), 5u);
  std::multiset<std::size_t> sizes;
  for (const auto& r : llm_.chat_requests()) sizes.insert(request_items(r).size());
  EXPECT_EQ(sizes, (std::multiset<std::size_t>{1, 25, 25, 25, 25}));
  // Index 100 is the 101st item and sits alone in the fifth batch, so its presence proves the
  // waiting batch was sent and answered once a slot came free.
  EXPECT_TRUE(out.translations.contains("id100"));
}

// Thirty items give two batches, and the handler never answers either. Only the cancelled context
// can end the calls.
TEST_P(SkillTranslationDbTest, CancelledRequestStopsCallsInFlight) {
  add_translation_model(org_);
  llm_.on_chat([](const malvoss::testing::RecordedRequest&) { return FakeTurn::stall(); });
  auto [ctx, cancel] = platform::with_cancel(ctx_);
  std::vector<TranslateItem> items;
  for (int i = 0; i < 30; ++i) items.push_back({"id" + std::to_string(i), "name", "text"});
  auto done = std::async(std::launch::async, [&, c = ctx] { return translator_->translate(c, org_, items); });
  // Cancelling has to wait until both requests have reached the server; an earlier cancel could
  // stop a batch before it was sent and would not test a call in flight.
  ASSERT_TRUE(llm_.wait_for_chats(2));
  cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto out = done.get();
  EXPECT_TRUE(out.translations.empty());
  ASSERT_TRUE(out.err);
  EXPECT_THAT(out.err->message(), HasSubstr("translate Skill marketplace copy: "));
}

TEST_P(SkillTranslationDbTest, FailingBatchKeepsTheOthers) {
  add_translation_model(org_);
  llm_.on_chat([](const malvoss::testing::RecordedRequest& r) {
    auto items = request_items(r);
    // The failure is tied to an id and not to arrival order, since the batches race. Source 30 is
    // in the second batch, made of sources 26 to 30, so five texts are lost and 25 are kept. The
    // failed five get no cache row, and the log names the translator's error for them.
    if (asks_for(items, "organization:30:1029")) return FakeTurn::fail(500, "model overloaded");
    return FakeTurn::say(answer_all(items));
  });
  malvoss::testing::CapturedLogs logs;
  auto out = svc_.translate_metadata(ctx_, org_, english_sources(30));
  EXPECT_EQ(out.size(), 25u);
  EXPECT_TRUE(out.contains({"organization", 1, 1000}));
  EXPECT_FALSE(out.contains({"organization", 30, 1029}));
  EXPECT_EQ(cached_rows(org_, 30).size(), 25u);
  EXPECT_THAT(logs.text(), HasSubstr("source_id=30 revision_id=1029 use=false reason=translator_error: "
                                     "translate Skill marketplace copy: "));
}

TEST_P(SkillTranslationDbTest, ResponseRecordsCheckedOneByOne) {
  add_translation_model(org_);
  // The answer has four records for three items. The first "a" is kept with an empty description,
  // because one non-empty text is enough for the translator; judging completeness is left to the
  // service. The second "a" does not replace it. The record for "b" is blank after trimming, so it
  // is reported as empty and again as missing. Errors come in a fixed order: length, then records
  // as answered, then missing ids as asked.
  llm_.script({FakeTurn::say(R"({"items":[
      {"skill_id":"a","display_name":"甲名","description":""},
      {"skill_id":"a","display_name":"重复","description":"重复"},
      {"skill_id":"zz","display_name":"外来","description":"外来"},
      {"skill_id":"b","display_name":" ","description":"  "}]})")});
  std::vector<TranslateItem> batch{{"a", "alpha", "x"}, {"b", "beta", "y"}, {"c", "gamma", "z"}};
  auto out = translator_->translate(ctx_, org_, batch);
  ASSERT_EQ(out.translations.size(), 1u);
  EXPECT_EQ(out.translations.at("a"), (TranslatedSkillText{"甲名", ""}));
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->message(),
            "Skill translation response length 4 != input length 3\n"
            "Skill translation response contains duplicate skill_id \"a\"\n"
            "Skill translation response contains unknown skill_id \"zz\"\n"
            "Skill translation response for \"b\" is empty\n"
            "Skill translation response is missing skill_id \"b\"\n"
            "Skill translation response is missing skill_id \"c\"");
}

TEST_P(SkillTranslationDbTest, DocumentsCheckedBeforeUse) {
  add_translation_model(org_);
  const std::string src = "---\nname: pdf\ndescription: Work with PDF files\n---\nUse this to read PDF files.";
  const std::string good = "---\nname: pdf\ndescription: 处理文件\n---\n用它来读取文件内容。";
  const std::string renamed = "---\nname: pdf-zh\ndescription: 处理文件\n---\n用它来读取文件内容。";
  const std::string english = "---\nname: pdf\ndescription: Work with PDF files\n---\nStill English.";
  // One answer mixes a good document in a Markdown fence, a renamed one and one left in English.
  // Each is judged alone, so the two refusals do not cost the first its place.
  boost::json::array items{
      boost::json::object{{"skill_id", "a"}, {"content", "```markdown\n" + good + "\n```"}},
      boost::json::object{{"skill_id", "b"}, {"content", renamed}},
      boost::json::object{{"skill_id", "c"}, {"content", english}},
  };
  llm_.script({FakeTurn::say(boost::json::serialize(boost::json::object{{"items", items}}))});
  auto out = translator_->translate_document(ctx_, org_, {{"a", src}, {"b", src}, {"c", src}});
  ASSERT_EQ(out.translations.size(), 1u);
  // The translator hands back the whole document with the fence removed. Cutting it down to the
  // body is done later by the service.
  EXPECT_EQ(out.translations.at("a"), good);
  ASSERT_TRUE(out.err);
  EXPECT_THAT(out.err->message(), HasSubstr("translated SKILL.md for \"b\" changed frontmatter name"));
  EXPECT_THAT(out.err->message(), HasSubstr("translated SKILL.md for \"c\" remains below Chinese threshold"));
  auto body = boost::json::parse(llm_.chat_requests()[0].body).as_object();
  EXPECT_EQ(body.at("max_tokens").as_int64(), 32768);
  EXPECT_THAT(FakeLlm::last_user_text(llm_.chat_requests()[0]), HasSubstr("=== DOCUMENT 2 (ID: b) ===\n---\nname: pdf"));
}

TEST_P(SkillTranslationDbTest, DocumentPhaseCacheAndRefusals) {
  add_translation_model(org_);
  const std::string src = "---\nname: pdf\ndescription: Work with PDF files\n---\nUse this to read PDF files.";
  const std::string good = "---\nname: pdf\ndescription: 处理文件\n---\n用它来读取文件内容。";
  types::PluginRevision rev;
  rev.id = 77;
  rev.revision = 3;
  // Name and description are left empty because the document phase works from the content alone.
  SkillTranslationSource source{"organization", 9, &rev, "", "", src};

  // A cached translation that renamed the Skill is refused and translated again.
  types::PluginTranslation row;
  row.org_id = org_;
  row.source_type = "organization";
  row.source_id = 9;
  row.plugin_revision_id = 77;
  row.locale = "zh-CN";
  // The hash matches the source, so this row is taken as current and gets as far as validation. It
  // is refused there because its front matter says "other" where the source says "pdf": cached
  // documents are checked on reading, not just when written.
  row.skill_md_source_hash = skill_document_hash(src);
  row.translated_skill_md = "---\nname: other\n---\n用它来读取文件内容。";
  ASSERT_TRUE(infra::db::upsert_plugin_translation_document(ctx_, db_, row));
  llm_.on_chat([&](const malvoss::testing::RecordedRequest&) {
    return FakeTurn::say(boost::json::serialize(boost::json::array{
        boost::json::object{{"skill_id", "organization:9:77"}, {"content", good}}}));
  });
  malvoss::testing::CapturedLogs logs;
  auto body = svc_.translate_document_body(ctx_, org_, source);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "用它来读取文件内容。");
  EXPECT_THAT(logs.text(), HasSubstr("reason=cached_result_invalid: translated SKILL.md changed frontmatter name"));
  EXPECT_EQ(llm_.calls().size(), 1u);
  // Now cached.
  body = svc_.translate_document_body(ctx_, org_, source);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "用它来读取文件内容。");
  // The count is still one, so the fresh answer was stored over the refused row and the second
  // opening was served from it.
  EXPECT_EQ(llm_.calls().size(), 1u);
}

// The two phases treat a failed write differently. Translated names and descriptions are still
// returned for this request, while a document that could not be stored is given up and the caller
// gets an error.
TEST_P(SkillTranslationDbTest, FailedCacheWriteKeepsMetadataButNotDocuments) {
  add_translation_model(org_);
  const std::string good = "---\nname: tool-0\ndescription: 处理文件\n---\n用它来读取文件内容。";
  llm_.on_chat([&](const malvoss::testing::RecordedRequest& r) {
    auto items = request_items(r);
    // A document prompt lacks the marker request_items looks for, so an empty array means the
    // document phase and gets a SKILL.md in reply.
    if (!items.empty()) return FakeTurn::say(answer_all(items));
    return FakeTurn::say(boost::json::serialize(boost::json::array{
        boost::json::object{{"skill_id", "organization:1:1000"}, {"content", good}}}));
  });
  break_cache_writes();
  malvoss::testing::CapturedLogs logs;
  auto sources = english_sources(1);
  auto texts = svc_.translate_metadata(ctx_, org_, sources);
  EXPECT_EQ(texts.size(), 1u);
  EXPECT_THAT(logs.text(), HasSubstr("applied but cache not saved: org="));

  sources[0].content = "---\nname: tool-0\ndescription: Works\n---\nRead the files.";
  auto body = svc_.translate_document_body(ctx_, org_, sources[0]);
  ASSERT_FALSE(body);
  EXPECT_THAT(logs.text(), HasSubstr("phase=document source_type=organization source_id=1 revision_id=1000 "
                                     "use=false reason=cache_write_failed: "));
}

TEST_P(SkillTranslationDbTest, RefusalsAndLogLines) {
  // Organisation 1 has no translation model row and gets none.
  auto none = translator_->translate(ctx_, 1, {{"a", "alpha", "text"}});
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err->message(), "system translation model is not configured for organization 1");
  auto zero = translator_->translate(ctx_, 0, {{"a", "alpha", "text"}});
  ASSERT_TRUE(zero.err);
  EXPECT_EQ(zero.err->message(), "organization is required for Skill translation");
  // An empty request succeeds before the organisation is looked at, so even organisation 0 gives
  // no error here.
  EXPECT_FALSE(translator_->translate(ctx_, 0, {}).err);

  malvoss::testing::CapturedLogs logs;
  EXPECT_TRUE(svc_.translate_metadata(ctx_, 0, english_sources(1)).empty());
  EXPECT_THAT(logs.text(), HasSubstr("Skill display translation not used: phase=metadata use=false "
                                     "reason=organization_missing"));

  // A Chinese name with an English description: only the description is asked for.
  std::vector<SkillTranslationSource> mixed = english_sources(2);
  mixed[1].name = "中文名字";
  // Stands in for the translator so that a test can leave an answer out without any error. It
  // replies for the last item alone and keeps what it was asked. The record is mutable because the
  // interface's methods are const.
  struct Scripted final : SkillDescriptionTranslator {
    mutable std::vector<TranslateItem> asked;
    TranslateOutcome translate(const Context&, std::uint64_t, const std::vector<TranslateItem>& items) const override {
      asked = items;
      TranslateOutcome out;
      out.translations[items.back().skill_id] = {"", std::string(kZhDesc)};
      return out;
    }
    TranslateDocumentOutcome translate_document(const Context&, std::uint64_t,
                                                const std::vector<TranslateDocumentItem>&) const override {
      return {};
    }
  };
  auto scripted = std::make_shared<Scripted>();
  SkillDisplayTranslationService mixed_svc{db_, scripted, &clock_};
  auto got = mixed_svc.translate_metadata(ctx_, org_, mixed);
  ASSERT_EQ(got.size(), 1u);
  // The empty display name does not spoil the result: the source name is already Chinese, so the
  // description is the one text that had to come back.
  EXPECT_EQ(got.at({"organization", 2, 1001}), (TranslatedSkillText{"", std::string(kZhDesc)}));
  ASSERT_EQ(scripted->asked.size(), 2u);
  // The other source's answer never came and the translator reported nothing.
  EXPECT_THAT(logs.text(), HasSubstr("source_id=1 revision_id=1000 use=false reason=result_missing"));

  // A failed cache read translates nothing.
  exec("ALTER TABLE tovrin_plugin_translation RENAME TO tovrin_plugin_translation_gone");
  // EXPECT and not ASSERT, so that the statement renaming the table back is reached even when a
  // check fails.
  EXPECT_TRUE(svc_.translate_metadata(ctx_, org_, english_sources(2)).empty());
  EXPECT_THAT(logs.text(), HasSubstr("phase=metadata source_type=organization use=false reason=cache_read_failed: "));
  exec("ALTER TABLE tovrin_plugin_translation_gone RENAME TO tovrin_plugin_translation");
}


// As a member sees it: the organisation's Skills listed and opened in Chinese, then English again
// with a warning once the model fails.
TEST_P(SkillTranslationDbTest, CatalogueShowsTranslatedSkills) {
  add_translation_model(org_);
  auto alice = add_member(org_, "alice");
  auto skill = make_plugin(org_, "pdf-tools", "skill", "public", {{alice.uin, "owner"}});
  const std::string md = "---\nname: pdf-tools\ndescription: Work with PDF files\n---\nUse this to read PDF files.";
  types::PluginRevision rev;
  rev.plugin_id = skill.id;
  rev.revision = 1;
  rev.definition.text = R"({"schema":"skill/v1"})";
  rev.published_by_type = "user";
  rev.published_by_id = alice.uin;
  rev.published_at = clock_.now();
  ASSERT_TRUE(infra::db::create_plugin_revision(ctx_, db_, rev));
  types::PluginRevisionContent content;
  content.plugin_revision_id = rev.id;
  content.schema = "skill-content/v1";
  content.entrypoint_path = "SKILL.md";
  content.entrypoint_content = md;
  content.file_index = {{"SKILL.md", static_cast<std::int64_t>(md.size()), std::string(64, 'a')}};
  ASSERT_TRUE(infra::db::create_plugin_revision_content(ctx_, db_, content));
  ASSERT_TRUE(infra::db::set_plugin_current_revision(ctx_, db_, infra::db::unscoped, skill.id, 1, alice.uin));

  // Switched by the test while the fake model's handler reads it, hence atomic.
  std::atomic<bool> failing{false};
  llm_.on_chat([&](const malvoss::testing::RecordedRequest& r) {
    if (failing) return FakeTurn::fail(503, "model unavailable");
    auto items = request_items(r);
    if (!items.empty()) return FakeTurn::say(answer_all(items));
    const std::string id = "organization:" + std::to_string(skill.id) + ":" + std::to_string(rev.id);
    const std::string zh = "---\nname: pdf-tools\ndescription: 处理文件\n---\n用它来读取文件内容。";
    return FakeTurn::say(boost::json::serialize(
        boost::json::object{{"items", boost::json::array{boost::json::object{{"skill_id", id}, {"content", zh}}}}}));
  });
  // The catalogue gets its own copy of the service, sharing the same translator. A later change to
  // a field of svc_ would not reach it.
  service_.display_translation = std::make_shared<SkillDisplayTranslationService>(svc_);

  for (int round = 0; round < 2; ++round) {
    auto listed = service_.list_plugins(ctx_, org_, alice.uin, {});
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->plugins.size(), 1u);
    EXPECT_EQ(listed->plugins[0].display_name, kZhName);
  }
  EXPECT_EQ(llm_.calls().size(), 1u);  // the second listing came from the cache
  auto opened = service_.get_plugin(ctx_, org_, alice.uin, skill.public_id);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->plugin.display_name, kZhName);
  ASSERT_TRUE(opened->content);
  // Opening the Skill shows the translated body without its front matter. The name comes from the
  // row the listing cached, and the document takes a model call of its own.
  EXPECT_EQ(opened->content->skill_md, "用它来读取文件内容。");

  // A new revision whose text the failing model cannot translate: English, with a warning.
  failing = true;
  // Clearing the id makes the insert create a new row instead of reusing the first revision's id.
  // Cached texts belong to a revision row id, so the translation of revision 1 does not serve
  // revision 2, even though the name, description and document are the same.
  rev.id = 0;
  rev.revision = 2;
  ASSERT_TRUE(infra::db::create_plugin_revision(ctx_, db_, rev));
  content.id = 0;
  content.plugin_revision_id = rev.id;
  ASSERT_TRUE(infra::db::create_plugin_revision_content(ctx_, db_, content));
  ASSERT_TRUE(infra::db::set_plugin_current_revision(ctx_, db_, infra::db::unscoped, skill.id, 2, alice.uin));
  malvoss::testing::CapturedLogs logs;
  opened = service_.get_plugin(ctx_, org_, alice.uin, skill.public_id);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->plugin.display_name, "");
  EXPECT_EQ(opened->content->skill_md, "Use this to read PDF files.");
  EXPECT_THAT(logs.text(), HasSubstr("reason=translator_error: translate Skill marketplace copy: "));
  EXPECT_THAT(logs.text(), HasSubstr("translate organization Skill document: org="));

  // A cache table that cannot be read still lists the Skill, in English, and says why.
  exec("ALTER TABLE tovrin_plugin_translation RENAME TO tovrin_plugin_translation_gone");
  auto listed = service_.list_plugins(ctx_, org_, alice.uin, {});
  // The table gets its name back before the result is asserted, so a failed listing cannot leave
  // it renamed.
  exec("ALTER TABLE tovrin_plugin_translation_gone RENAME TO tovrin_plugin_translation");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->plugins.size(), 1u);
  EXPECT_EQ(listed->plugins[0].display_name, "");
  EXPECT_THAT(logs.text(), HasSubstr("phase=metadata source_type=organization use=false reason=cache_read_failed: "));
}

// Built-in Skills show organisation 0's "system" rows for their current revisions, nothing else.
TEST_P(SkillTranslationDbTest, BuiltinSkillsShowSystemRowsOnly) {
  // One built-in Skill for each state its cache row can be in: current, out of date, absent. The
  // codes start with a, b and c because the results are matched to the cases by position in the
  // listing.
  struct Case {
    std::string code;
    std::string row_hash;  // "" : no row; "match": the source's own hash
    std::string want_name;
    std::string want_log;
  };
  const std::vector<Case> cases = {
      {"a-cached", "match", "内置技能", ""},
      {"b-stale", "stale", "", "reason=system_source_hash_changed"},
      {"c-missing", "", "", "reason=system_cache_missing"},
  };
  for (const auto& c : cases) {
    types::Plugin p;
    p.public_id = "plugin_" + c.code;
    p.owner_scope = "system";
    p.org_id = 0;
    p.code = c.code;
    p.kind = "skill";
    p.name = c.code;
    p.description = "A built-in Skill";
    p.origin = std::string(kOriginBuiltinWorker);
    ASSERT_TRUE(infra::db::create_plugin(ctx_, db_, p));
    types::PluginRevision rev;
    rev.plugin_id = p.id;
    rev.revision = 1;
    rev.definition.text = R"({"schema":"skill/v1"})";
    rev.published_by_type = "system";
    rev.published_at = clock_.now();
    ASSERT_TRUE(infra::db::create_plugin_revision(ctx_, db_, rev));
    ASSERT_TRUE(infra::db::set_plugin_current_revision(ctx_, db_, infra::db::unscoped, p.id, 1, 0));
    if (c.row_hash.empty()) continue;
    types::PluginTranslation t;
    t.org_id = 0;
    t.source_type = "system";
    t.source_id = p.id;
    t.plugin_revision_id = rev.id;
    t.source_revision = 1;
    t.locale = "zh-CN";
    // For "match" the hash is taken from the plugin's own name and description. The word "stale"
    // is stored as it is and can never equal a hex digest, so that row is read but not used.
    t.metadata_source_hash = c.row_hash == "match" ? skill_metadata_hash(p.name, p.description) : c.row_hash;
    t.translated_name = "内置技能";
    t.translated_description = "一个内置的技能说明";
    ASSERT_TRUE(infra::db::upsert_plugin_translation_metadata(ctx_, db_, t));
  }
  service_.display_translation = std::make_shared<SkillDisplayTranslationService>(svc_);
  malvoss::testing::CapturedLogs logs;
  auto listed = service_.list_builtin_skills(ctx_);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->plugins.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].code);
    EXPECT_EQ(listed->plugins[i].display_name, cases[i].want_name);
    // Name and description fall back together: without a usable row the display name stays empty
    // and the English description is shown.
    EXPECT_EQ(listed->plugins[i].description, cases[i].want_name.empty() ? "A built-in Skill" : "一个内置的技能说明");
    if (!cases[i].want_log.empty()) EXPECT_THAT(logs.text(), HasSubstr(cases[i].want_log));
  }
  // The service does have a translator here, so the absence of calls shows that a missing or
  // outdated system row is not filled in by asking the model.
  EXPECT_TRUE(llm_.calls().empty());
}

// Runs every fixture test once on each database. The tests declared with plain TEST touch no
// database and run once.
INSTANTIATE_TEST_SUITE_P(Dialects, SkillTranslationDbTest,
                         ::testing::Values(platform::sql::Dialect::postgres, platform::sql::Dialect::sqlite),
                         infra::db::test::dialect_param_name);

}  // namespace
}  // namespace malvoss::service::plugin
