/*
 * Turns calls about assistants into SQL conditions and hands them to the platform::sql helpers,
 * passing their failures back to the caller. Lookups and checks build a short query with
 * sql::where, while the listing gathers its conditions one by one in a detail::PageList and runs
 * it once at the end. Filter values travel as placeholder arguments, so the arguments must stand
 * in the same order as the question marks in the text. Nothing is kept between calls; the context
 * and the database handle come from the caller.
 */
#include "infra/db/digital_assistant_dao.hpp"

#include <charconv>

#include "infra/db/log.hpp"
#include "infra/db/page_list.hpp"
#include "infra/db/save.hpp"
#include "platform/sql/model.hpp"
#include "platform/text/text.hpp"
#include "types/accounts.hpp"

namespace malvoss::infra::db {

namespace sql = platform::sql;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;
using types::DigitalAssistant;

namespace {

// A failed count stays a failure, so a caller cannot mistake a database error for "does not
// exist".
Result<bool> any(const Result<std::int64_t>& n) {
  if (!n) return fail(n.error());
  return *n > 0;
}

// A filter value for an integer column: the number when it is one, else the text as given
// (the database then judges it).
sql::Value id_value(const std::string& v) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Both checks are needed: from_chars stops at the first character that is not a digit, so "12a"
  // parses as 12 without an error but leaves `end` before the "a". "12" gives the number 12;
  // "12a", "-3", an empty text and a number beyond 64 bits stay text.
  if (ec == std::errc() && end == v.data() + v.size()) return n;
  return v;
}

std::string lowered_trim(std::string_view s) { return platform::to_lower(platform::trim_space(s)); }

}  // namespace

Status create_digital_assistant(const Context& ctx, const sql::Db& db, DigitalAssistant& assistant) {
  // The column's default, set on the record too: a later whole-record save of this record must
  // not write an empty visibility, which the table's check refuses.
  if (platform::trim_space(assistant.visibility).empty()) assistant.visibility = "private";
  return sql::create(ctx, db, assistant);
}

Result<std::optional<DigitalAssistant>> get_digital_assistant_by_id(const Context& ctx, const sql::Db& db, Unscoped,
                                                                    std::uint64_t id) {
  return sql::first<DigitalAssistant>(ctx, db, sql::where("id = ?", {id}));
}

Result<std::optional<DigitalAssistant>> get_digital_assistant_by_public_id(const Context& ctx, const sql::Db& db,
                                                                           Unscoped, std::string_view public_id) {
  return sql::first<DigitalAssistant>(ctx, db, sql::where("public_id = ?", {public_id}));
}

Status update_digital_assistant(const Context& ctx, const sql::Db& db, DigitalAssistant& assistant) {
  return save_live(ctx, db, assistant);
}

Status delete_digital_assistant(const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t id) {
  // The result is a row count; it is dropped, so removing 0 rows succeeds just like removing 1.
  auto n = sql::remove<DigitalAssistant>(ctx, db, sql::where("id = ?", {id}));
  if (!n) return fail(n.error());
  return {};
}

Result<bool> digital_assistant_public_id_exists(const Context& ctx, const sql::Db& db, Unscoped,
                                                std::string_view public_id, std::uint64_t exclude_id) {
  sql::Query q = sql::where("public_id = ?", {public_id});
  // On an edit the record's own row would match its own public id; excluding its id prevents that.
  // 0 adds no condition, as for a new record that has no id yet.
  if (exclude_id != 0) {
    q.where += " AND id <> ?";
    q.args.emplace_back(exclude_id);
  }
  return any(sql::count<DigitalAssistant>(ctx, db, q));
}

Result<bool> digital_assistant_name_exists(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                           std::string_view name, std::uint64_t exclude_id) {
  // Both sides must be normalised alike: SQL trims and lowers the stored name, lowered_trim does
  // it for the argument. "  ALPHA " is compared as "alpha" and finds a stored "Alpha".
  sql::Query q = sql::where("org_id = ? AND LOWER(TRIM(name)) = ?", {org_id, lowered_trim(name)});
  if (exclude_id != 0) {
    q.where += " AND id <> ?";
    q.args.emplace_back(exclude_id);
  }
  return any(sql::count<DigitalAssistant>(ctx, db, q));
}

Result<Page<DigitalAssistant>> list_digital_assistant(const Context& ctx, const sql::Db& db, std::uint64_t org_id,
                                                      std::uint64_t uin, const types::PageQuery& q) {
  detail::PageList list(db.dialect(), DigitalAssistant::table().def(), "a");
  // 18 is the length of kDefaultAssistantPublicIDPrefix, and the two must change together: with
  // another length the cut text could never equal the prefix and default assistants would show up.
  // Comparing a substring also takes the underscores literally, where LIKE would read each as any
  // one character.
  list.where("substr(" + list.col("public_id") + ", 1, 18) <> ? AND " + list.col("deleted_at") + " IS NULL",
             {kDefaultAssistantPublicIDPrefix});
  if (org_id != 0) list.where(list.col("org_id") + " = ?", {org_id});
  if (uin != 0) list.where(list.col("owner_id") + " = ?", {uin});
  for (const auto& f : q.filters) {
    // Null when the filter has no value. The field is then still recognised, so it adds no
    // condition and logs no warning.
    const std::string* v = detail::first_value(f);
    if (f.field == "source" || f.field == "status") {
      // The field name becomes part of the SQL text here, which is possible because the branch
      // admits just the two column names above.
      if (v) list.where(list.col(f.field) + " = ?", {*v});
    } else if (f.field == "owner_id") {
      if (v) list.where(list.col("owner_id") + " = ?", {id_value(*v)});
    } else if (f.field == "keyword") {
      if (!v) continue;
      const std::string p = "%" + *v + "%";
      // Five placeholders, so the same pattern is passed five times; another searched column needs
      // another `p`.
      list.where("(" + list.col("name") + " LIKE ? OR " + list.col("role_name") + " LIKE ? OR " +
                     list.col("public_id") + " LIKE ? OR " + list.col("description") + " LIKE ? OR " +
                     list.col("system_prompt") + " LIKE ?)",
                 {p, p, p, p, p});
    } else if (f.field == "viewer_uin") {
      if (!v) continue;
      // Two ways in: the assistant is public and active, or a live resource row of the same
      // organisation has a live binding for the member. The second ignores visibility, status and
      // the binding's role. EXISTS keeps an assistant with several bindings to one row, where a
      // join would repeat it.
      list.where("((" + list.col("visibility") + " = ? AND " + list.col("status") +
                     " = ?) OR EXISTS (SELECT 1 FROM tovrin_resource AS r"
                     " INNER JOIN tovrin_resource_binding AS rb ON rb.resource_id = r.id AND rb.deleted_at IS NULL"
                     " WHERE r.type = ? AND r.biz_id = " + list.col("id") + " AND r.org_id = " + list.col("org_id") +
                     " AND r.deleted_at IS NULL AND rb.uin = ?))",
                 {"public", "active", types::kResourceTypeAssistant, id_value(*v)});
    } else if (f.field == "owner_or_public_uin") {
      if (!v) continue;
      // The outer parentheses hold the OR together; without them a neighbouring AND would bind to
      // one side only. An owned assistant matches whatever its visibility or status.
      list.where("(" + list.col("owner_id") + " = ? OR (" + list.col("visibility") + " = ? AND " +
                     list.col("status") + " = ?))",
                 {id_value(*v), "public", "active"});
    } else {
      warn_context(ctx, "[digital_assistant][ListDigitalAssistant] invalid filter field: " + f.field);
    }
  }
  return list.run<DigitalAssistant>(ctx, db, q, list.col("created_at") + " DESC");
}

Result<std::vector<DigitalAssistant>> get_assistants_by_ids(const Context& ctx, const sql::Db& db, Unscoped,
                                                            std::span<const std::uint64_t> ids) {
  // With no ids there is nothing to put in the IN list, so the query is skipped.
  if (ids.empty()) return std::vector<DigitalAssistant>();
  return sql::find<DigitalAssistant>(ctx, db, sql::where("id IN (?)", {sql::list_of(ids)}));
}

Result<std::vector<DigitalAssistant>> get_assistants_by_public_ids(const Context& ctx, const sql::Db& db, Unscoped,
                                                                   std::span<const std::string> public_ids) {
  if (public_ids.empty()) return std::vector<DigitalAssistant>();
  return sql::find<DigitalAssistant>(ctx, db, sql::where("public_id IN (?)", {sql::list_of(public_ids)}));
}

// ---- Prompt context ----

Result<std::vector<types::DigitalAssistantPromptBlock>> list_digital_assistant_prompt_blocks(
    const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t assistant_id, std::string_view query, int limit) {
  if (assistant_id == 0) return std::vector<types::DigitalAssistantPromptBlock>();
  sql::Query q = sql::where("assistant_id = ? AND enabled = ?", {assistant_id, true});
  // A query of blanks only counts as no query and leaves all enabled blocks in.
  if (const std::string text = lowered_trim(query); !text.empty()) {
    const std::string p = "%" + text + "%";
    q.where += " AND (block_type IN (?) OR LOWER(title) LIKE ? OR LOWER(content) LIKE ?)";
    // The core types are one list argument for the single question mark in IN (?), followed by the
    // two patterns for title and content.
    q.args.push_back(sql::list({"identity", "boundary", "style"}));
    q.args.emplace_back(p);
    q.args.emplace_back(p);
  }
  // The id settles ties, so the limit cuts at the same place on each read.
  q.order = "priority DESC, block_type ASC, id ASC";
  q.limit = limit <= 0 ? 6 : limit;
  return sql::find<types::DigitalAssistantPromptBlock>(ctx, db, q);
}

Result<std::vector<types::DigitalAssistantMemory>> list_relevant_digital_assistant_memories(
    const Context& ctx, const sql::Db& db, Unscoped, std::uint64_t assistant_id, std::string_view query, int limit) {
  if (assistant_id == 0) return std::vector<types::DigitalAssistantMemory>();
  const std::string keyword = lowered_trim(query);
  // Both passes share the enabled condition, the order and the limit; they differ only in the
  // keyword condition.
  auto read = [&](bool with_keyword) {
    sql::Query q = sql::where("assistant_id = ? AND enabled = ?", {assistant_id, true});
    if (with_keyword) {
      const std::string p = "%" + keyword + "%";
      q.where += " AND (LOWER(content) LIKE ? OR LOWER(memory_type) LIKE ? OR LOWER(source_type) LIKE ?)";
      q.args.emplace_back(p);
      q.args.emplace_back(p);
      q.args.emplace_back(p);
    }
    q.order = "confidence DESC, updated_at DESC, id ASC";
    q.limit = limit <= 0 ? 5 : limit;
    return sql::find<types::DigitalAssistantMemory>(ctx, db, q);
  };
  if (!keyword.empty()) {
    auto matched = read(true);
    // Returns on a failure as well as on a hit. Only a keyword read that succeeded with no rows
    // goes on to the read without a keyword.
    if (!matched || !matched->empty()) return matched;
  }
  return read(false);
}

Status create_assistant_prompt_trace(const Context& ctx, const sql::Db& db, types::AssistantPromptTrace& trace) {
  return sql::create(ctx, db, trace);
}

}  // namespace malvoss::infra::db
