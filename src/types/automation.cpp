/*
 * Converts the model configuration and the automation schedule between memory and JSON columns,
 * picks sampling settings out of a configuration, normalises list queries, and maps the records
 * for models, calls, automations, reliable tasks and events to their tables. Stored values pass
 * through db_value when written and db_scan when read. sampling_params_from_config works on the
 * raw JSON kept in the configuration and leaves out what it cannot use instead of failing. The
 * table() functions each build a static description on first call and return that same object
 * later.
 */
#include "types/automation.hpp"

#include <boost/json/value.hpp>

#include "platform/sql/model.hpp"
#include "types/column_codec.hpp"

namespace malvoss::types {

using detail::scan_error;

// ---- LLMModelConfig ----

Result<sql::Value> LLMModelConfig::db_value() const {
  // An empty configuration is stored as SQL NULL, and db_scan turns NULL back into an empty one,
  // so the round trip holds. An empty JSON object is therefore never written from here.
  if (empty()) return sql::Value();
  // The cast hands the encoder the plain map of keys to raw JSON instead of this class, which has
  // a conversion of its own.
  return detail::json_value(static_cast<const std::map<std::string, json::RawJson>&>(*this));
}

// NULL clears the configuration, bytes are decoded as JSON, and other kinds are refused with an
// error naming the type.
Status LLMModelConfig::db_scan(const sql::Value& src) {
  if (src.is_null()) {
    clear();
    return {};
  }
  if (!detail::is_bytes(src)) return scan_error(src, "LLMModelConfig");
  // Decoding goes into a separate map that is moved in only on success. Broken JSON thus leaves
  // the previous configuration as it was, and a good document replaces it whole, without keys left
  // over from before.
  std::map<std::string, json::RawJson> fresh;
  if (auto st = json::decode_into(src.as_string(), fresh); !st) return st;
  static_cast<std::map<std::string, json::RawJson>&>(*this) = std::move(fresh);
  return {};
}

namespace {

// Parses the raw text of one entry and accepts JSON numbers only. 0.9 and 1 both give a double,
// while the quoted "0.9", null or text that does not parse give nothing.
std::optional<double> number_of(const json::RawJson& raw) {
  auto v = json::parse(raw.text);
  if (!v || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

std::int64_t positive_count(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_number()) return 0;
  double d = it->value().to_number<double>();
  // Written as !(d > 0) so that NaN would be caught too. The upper bound is 2^63, the first double
  // above the int64_t range; converting it or anything larger would be undefined behaviour, so the
  // test has to come before the cast.
  if (!(d > 0) || d >= 9.2233720368547758e18) return 0;
  return static_cast<std::int64_t>(d);
}

}  // namespace

// Never fails: each setting is read on its own, and an unusable one is left unset while the others
// still count. With {"top_p": 0.9, "presence_penalty": "high"} only top_p is filled in.
LLMSamplingParams sampling_params_from_config(const LLMModelConfig& config) {
  LLMSamplingParams out;
  if (config.empty()) return out;
  // Returns an empty optional for a missing key, which keeps "not configured" apart from a
  // configured 0. A penalty of 0 is therefore passed on as 0.
  auto number = [&](std::string_view key) -> std::optional<double> {
    auto it = config.find(std::string(key));
    if (it == config.end()) return std::nullopt;
    return number_of(it->second);
  };
  out.top_p = number("top_p");
  out.frequency_penalty = number("frequency_penalty");
  out.presence_penalty = number("presence_penalty");
  // The limit is a nested object, unlike the plain numbers above, so its raw text is parsed again
  // here. A limit that is not an object is ignored.
  if (auto it = config.find("limit"); it != config.end()) {
    auto v = json::parse(it->second.text);
    if (v && v->is_object()) {
      LLMLimitFields limit{positive_count(v->as_object(), "context"), positive_count(v->as_object(), "output")};
      // One positive side is enough: {"context": 128000, "output": -1} gives a limit of 128000 and
      // 0. If both sides come out as 0, out.limit stays unset, so its presence tells the reader
      // that at least one number is usable.
      if (limit.context > 0 || limit.output > 0) out.limit = limit;
    }
  }
  return out;
}

// ---- AutomationScheduleSpec ----

bool AutomationScheduleSpec::is_zero() const {
  // Zero means that nothing was set at all: a form_config or policy that is present counts as
  // content whatever it holds. A field added to the schedule has to be added to this test as well,
  // or a schedule with only that field would pass as zero.
  const auto& s = spec;
  return !form_config && s.version == 0 && s.mode.empty() && s.expression.empty() && !s.policy &&
         s.anchor_at.empty() && s.origin_at.empty() && s.interval_seconds == 0 && s.timezone.empty();
}

// Has no NULL case like the one in LLMModelConfig, because the schedule_spec column is declared
// NOT NULL; a zero schedule goes through the JSON encoder like any other.
Result<sql::Value> AutomationScheduleSpec::db_value() const { return detail::json_value(*this); }

Status AutomationScheduleSpec::db_scan(const sql::Value& src) {
  if (src.is_null()) return {};
  // Only byte-like values are decoded as JSON; for others the error names the kind received and
  // this type.
  if (!detail::is_bytes(src)) return scan_error(src, "AutomationScheduleSpec");
  return json::decode_into(src.as_string(), *this);
}

// ---- List query ----

void Pagination::fill() {
  // The fields are corrected in place without an error, so a bad page request still yields a
  // usable query. This has to run before offset and limit are used; a negative offset starts at
  // the first row.
  if (offset < 0) offset = 0;
  // A limit out of range falls back to the default page size instead of being cut to the maximum:
  // kPageMaxCount is kept, but kPageMaxCount + 1 becomes kDefaultPageSize, as do 0 and negative
  // values.
  if (limit < 1 || limit > kPageMaxCount) limit = kDefaultPageSize;
  // Comes last so that it overrides whatever limit was given, for example 5. Asking for everything
  // still means a finite limit of kPageMaxCount rows, and the offset keeps its effect.
  if (list_all) limit = kPageMaxCount;
}

// Appends a filter with the exact flag off. Filters are neither merged nor checked: adding the
// same field twice leaves two entries in the order of the calls. The result is the query itself,
// so calls can be chained.
PageQuery& PageQuery::add_filter(std::string field, std::vector<std::string> values) {
  filters.push_back(Filter{std::move(field), std::move(values), false});
  return *this;
}

// Differs from add_filter only in the last flag, which marks the values for exact matching.
PageQuery& PageQuery::add_exact_filter(std::string field, std::vector<std::string> values) {
  filters.push_back(Filter{std::move(field), std::move(values), true});
  return *this;
}

// ---- Tables ----

const sql::Table<LLMModel>& LLMModel::table() {
  using T = LLMModel;
  // A code is unique within an organisation, so two organisations can use the same one.
  // base_url_has_v1 and temperature carry stores_zero because false and 0 are real settings,
  // distinct from the defaults true and 0.7; max_tokens and timeout_sec have defaults without that
  // mark. decimal(4,3) keeps three decimals and one digit before the point, so 0.12345 is rounded
  // to 0.123. The field model_name is stored in the column "model".
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "LLMModel")
          .standard()
          .column("org_id", &T::org_id, [](auto& c) { c.type("integer").not_null().index(); })
          .column("code", &T::code, [](auto& c) { c.type("varchar(128)").not_null(); })
          .column("name", &T::name, [](auto& c) { c.type("varchar(255)").not_null(); })
          .column("description", &T::description, [](auto& c) { c.type("text"); })
          .column("provider", &T::provider, [](auto& c) { c.type("varchar(64)").not_null().index(); })
          .column("model", &T::model_name, [](auto& c) { c.type("varchar(255)").not_null(); })
          .column("base_url", &T::base_url, [](auto& c) { c.type("varchar(500)"); })
          .column("base_url_has_v1", &T::base_url_has_v1,
                  [](auto& c) { c.type("boolean").default_("true").stores_zero(); })
          .column("api_key_encrypted", &T::api_key_encrypted, [](auto& c) { c.type("text").secret(); })
          .column("api_key_masked", &T::api_key_masked, [](auto& c) { c.type("varchar(128)"); })
          .column("max_tokens", &T::max_tokens, [](auto& c) { c.type("integer").default_("4096"); })
          .column("temperature", &T::temperature, [](auto& c) { c.type("decimal(4,3)").default_("0.7").stores_zero(); })
          .column("timeout_sec", &T::timeout_sec, [](auto& c) { c.type("integer").default_("120"); })
          .column("status", &T::status, [](auto& c) { c.type("varchar(32)").not_null().default_("active").index(); })
          .column("purpose", &T::purpose,
                  [](auto& c) { c.type("varchar(32)").not_null().default_("conversation").index(); })
          .column("is_default", &T::is_default, [](auto& c) { c.type("boolean").default_("false").index(); })
          .column("is_system", &T::is_system, [](auto& c) { c.type("boolean").default_("false"); })
          .column("config", &T::config, [](auto& c) { c.type("jsonb"); })
          .unique_index("idx_llm_model_org_code", {"org_id", "code"})
          .build();
  return t;
}

const sql::Table<LLMHistory>& LLMHistory::table() {
  using T = LLMHistory;
  // One row describes one model call. The related ids for project, session, message, assistant and
  // uin use 0 for "none" instead of NULL, so a query for calls outside a project has to compare
  // with 0. model_id is different: it has no default and may be NULL. The index on organisation
  // and start time serves listings of one organisation over a period, as the equal part comes
  // first and the range second. finished_at may be NULL, while started_at is required.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "LLMHistory")
          .standard()
          .column("org_id", &T::org_id, [](auto& c) { c.type("integer").not_null(); })
          .column("model_id", &T::model_id, [](auto& c) { c.type("integer"); })
          .column("provider", &T::provider, [](auto& c) { c.type("varchar(64)").not_null(); })
          .column("model_name", &T::model_name, [](auto& c) { c.type("varchar(255)").not_null(); })
          .column("model_provider", &T::model_provider,
                  [](auto& c) { c.type("varchar(50)").not_null().default_("''"); })
          .column("entry_protocol", &T::entry_protocol, [](auto& c) { c.type("varchar(32)"); })
          .column("is_stream", &T::is_stream, [](auto& c) { c.type("boolean").default_("false"); })
          .column("input_tokens", &T::input_tokens, [](auto& c) { c.type("integer").default_("0"); })
          .column("output_tokens", &T::output_tokens, [](auto& c) { c.type("integer").default_("0"); })
          .column("total_tokens", &T::total_tokens, [](auto& c) { c.type("integer").default_("0"); })
          .column("latency_ms", &T::latency_ms, [](auto& c) { c.type("bigint").default_("0"); })
          .column("prompt_tokens", &T::prompt_tokens, [](auto& c) { c.type("bigint").default_("0"); })
          .column("cache_hit_tokens", &T::cache_hit_tokens, [](auto& c) { c.type("bigint").default_("0"); })
          .column("cache_miss_tokens", &T::cache_miss_tokens, [](auto& c) { c.type("bigint").default_("0"); })
          .column("status_code", &T::status_code, [](auto& c) { c.type("integer").default_("0"); })
          .column("success", &T::success, [](auto& c) { c.type("boolean").default_("false"); })
          .column("status", &T::status, [](auto& c) { c.type("varchar(50)").not_null().default_("''"); })
          .column("message", &T::message, [](auto& c) { c.type("text"); })
          .column("caller_type", &T::caller_type, [](auto& c) { c.type("varchar(64)").not_null(); })
          .column("req_id", &T::req_id, [](auto& c) { c.type("varchar(255)").default_("''"); })
          .column("trace_id", &T::trace_id, [](auto& c) { c.type("varchar(255)").not_null().default_("''"); })
          .column("retry_times", &T::retry_times, [](auto& c) { c.type("bigint").default_("1"); })
          .column("input_len", &T::input_len, [](auto& c) { c.type("integer").default_("0"); })
          .column("output_len", &T::output_len, [](auto& c) { c.type("integer").default_("0"); })
          .column("input_truncated", &T::input_truncated, [](auto& c) { c.type("boolean").default_("false"); })
          .column("output_truncated", &T::output_truncated, [](auto& c) { c.type("boolean").default_("false"); })
          .column("client_ip", &T::client_ip, [](auto& c) { c.type("varchar(64)").default_("''"); })
          .column("project_id", &T::project_id, [](auto& c) { c.type("integer").not_null().default_("0"); })
          .column("session_id", &T::session_id, [](auto& c) { c.type("integer").not_null().default_("0"); })
          .column("message_id", &T::message_id, [](auto& c) { c.type("integer").not_null().default_("0"); })
          .column("assistant_id", &T::assistant_id, [](auto& c) { c.type("integer").not_null().default_("0"); })
          .column("uin", &T::uin, [](auto& c) { c.type("integer").not_null().default_("0"); })
          .column("input", &T::input, [](auto& c) { c.type("text"); })
          .column("output", &T::output, [](auto& c) { c.type("text"); })
          .column("started_at", &T::started_at, [](auto& c) { c.type("timestamp").not_null(); })
          .column("finished_at", &T::finished_at, [](auto& c) { c.type("timestamp"); })
          .index("idx_llm_call_org_started", {"org_id", "started_at"})
          .index("idx_llm_call_model", {"model_id"})
          .index("idx_llm_call_success", {"success"})
          .index("idx_llm_call_caller", {"caller_type"})
          .index("idx_llm_call_project", {"project_id"})
          .index("idx_llm_call_session", {"session_id"})
          .index("idx_llm_call_assistant", {"assistant_id"})
          .index("idx_llm_call_uin", {"uin"})
          .build();
  return t;
}

const sql::Table<Automation>& Automation::table() {
  using T = Automation;
  // The schedule is kept as JSON in schedule_spec, while its mode, the time zone and the next run
  // also have columns of their own, where SQL can filter on them without opening the JSON. Code
  // that changes the schedule has to keep both in step. next_run_at and last_run_at may be NULL,
  // so a comparison such as next_run_at <= now skips rows without a planned run.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "Automation")
          .standard()
          .column("public_id", &T::public_id, [](auto& c) { c.type("varchar(255)").not_null().unique_index(); })
          .column("org_id", &T::org_id, [](auto& c) { c.type("integer").not_null().index(); })
          .column("owner_id", &T::owner_id, [](auto& c) { c.type("integer").not_null().index(); })
          .column("name", &T::name, [](auto& c) { c.type("varchar(100)").not_null(); })
          .column("instruction", &T::instruction, [](auto& c) { c.type("text"); })
          .column("enabled", &T::enabled, [](auto& c) { c.type("boolean").not_null().default_("true"); })
          .column("schedule_mode", &T::schedule_mode, [](auto& c) { c.type("varchar(16)").not_null(); })
          .column("schedule_spec", &T::schedule_spec, [](auto& c) { c.type("jsonb").not_null().default_("'{}'"); })
          .column("timezone", &T::timezone,
                  [](auto& c) { c.type("varchar(64)").not_null().default_("'Asia/Shanghai'"); })
          .column("assistant_id", &T::assistant_id, [](auto& c) { c.type("bigint").not_null().index(); })
          .column("next_run_at", &T::next_run_at, [](auto& c) { c.type("timestamp"); })
          .column("last_run_at", &T::last_run_at, [](auto& c) { c.type("timestamp"); })
          .column("project_id", &T::project_id, [](auto& c) { c.type("bigint").index(); })
          .column("project_generation", &T::project_generation,
                  [](auto& c) { c.type("integer").not_null().default_("0"); })
          .build();
  return t;
}

const sql::Table<AutomationExecution>& AutomationExecution::table() {
  using T = AutomationExecution;
  // One row is one run of an automation. The unique pair of automation and occurrence_key makes
  // creation repeatable: if two workers both insert occurrence "k" of automation 7, the second
  // insert is refused and only one run exists. The snapshot columns hold values on the run itself,
  // so later edits of the automation do not alter it. name_snapshot has the same varchar(100) as
  // the automation's name and must be widened with it, or a long name could be saved there but not
  // copied here. lease_until may be NULL when no worker holds the run.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "AutomationExecution")
          .standard()
          .column("public_id", &T::public_id, [](auto& c) { c.type("varchar(255)").not_null().unique_index(); })
          .column("automation_id", &T::automation_id, [](auto& c) { c.type("bigint").not_null().index(); })
          .column("org_id", &T::org_id, [](auto& c) { c.type("bigint").not_null().index(); })
          .column("owner_id", &T::owner_id, [](auto& c) { c.type("bigint").not_null().index(); })
          .column("trigger_type", &T::trigger_type, [](auto& c) { c.type("varchar(16)").not_null().index(); })
          .column("occurrence_key", &T::occurrence_key, [](auto& c) { c.type("varchar(128)").not_null(); })
          .column("status", &T::status, [](auto& c) { c.type("varchar(16)").not_null().default_("'queued'").index(); })
          .column("scheduled_at", &T::scheduled_at, [](auto& c) { c.not_null().index(); })
          .column("not_after", &T::not_after, [](auto& c) { c.type("timestamp"); })
          .column("started_at", &T::started_at, [](auto& c) { c.type("timestamp"); })
          .column("finished_at", &T::finished_at, [](auto& c) { c.type("timestamp"); })
          .column("name_snapshot", &T::name_snapshot, [](auto& c) { c.type("varchar(100)").not_null(); })
          .column("instruction_snapshot", &T::instruction_snapshot, [](auto& c) { c.type("text"); })
          .column("assistant_id_snapshot", &T::assistant_id_snapshot, [](auto& c) { c.type("bigint").not_null(); })
          .column("missed_count", &T::missed_count, [](auto& c) { c.type("integer").not_null().default_("0"); })
          .column("project_id", &T::project_id, [](auto& c) { c.type("bigint").index(); })
          .column("task_id", &T::task_id, [](auto& c) { c.type("bigint").index(); })
          .column("session_id", &T::session_id, [](auto& c) { c.type("bigint").index(); })
          .column("message_id", &T::message_id, [](auto& c) { c.type("bigint").index(); })
          .column("run_id", &T::run_id, [](auto& c) { c.type("varchar(255)").index(); })
          .column("attempt_count", &T::attempt_count, [](auto& c) { c.type("integer").not_null().default_("0"); })
          .column("lease_owner", &T::lease_owner, [](auto& c) { c.type("varchar(64)"); })
          .column("lease_until", &T::lease_until, [](auto& c) { c.type("timestamp"); })
          .column("error_code", &T::error_code, [](auto& c) { c.type("varchar(64)"); })
          .column("error_msg", &T::error_msg, [](auto& c) { c.type("text"); })
          .column("dispatched_at", &T::dispatched_at, [](auto& c) { c.type("timestamp"); })
          .unique_index("ux_auto_exec_occurrence", {"automation_id", "occurrence_key"})
          .build();
  return t;
}

const sql::Table<ReliableTask>& ReliableTask::table() {
  using T = ReliableTask;
  // The unique index on kind, source_type and source_id admits one task per kind for each source,
  // so queuing the same work twice is refused by the database. That index starts with kind, which
  // is why lookups by source alone have a second index. Finding due work uses status and
  // next_attempt_at in that order: an equal match first, then a range of times. status,
  // next_attempt_at and deadline_at are required and have no default, so the code that creates a
  // task must set them.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "ReliableTask")
          .standard()
          .column("task_id", &T::task_id, [](auto& c) { c.type("varchar(255)").not_null().unique_index(); })
          .column("kind", &T::kind, [](auto& c) { c.type("varchar(64)").not_null(); })
          .column("destination", &T::destination, [](auto& c) { c.type("varchar(512)").not_null(); })
          .column("content_type", &T::content_type,
                  [](auto& c) { c.type("varchar(64)").not_null().default_("'application/json'"); })
          // A run command carries the model's API key.
          .column("payload", &T::payload, [](auto& c) { c.type("jsonb").not_null().secret(); })
          .column("source_type", &T::source_type, [](auto& c) { c.type("varchar(64)").not_null(); })
          .column("source_id", &T::source_id, [](auto& c) { c.type("varchar(255)").not_null(); })
          .column("partition_key", &T::partition_key, [](auto& c) { c.type("varchar(255)").index(); })
          .column("status", &T::status, [](auto& c) { c.type("varchar(32)").not_null(); })
          .column("attempt_count", &T::attempt_count, [](auto& c) { c.not_null().default_("0"); })
          .column("next_attempt_at", &T::next_attempt_at, [](auto& c) { c.not_null(); })
          .column("deadline_at", &T::deadline_at, [](auto& c) { c.not_null().index(); })
          .column("lease_owner", &T::lease_owner, [](auto& c) { c.type("varchar(255)"); })
          .column("lease_until", &T::lease_until, [](auto& c) { c.index(); })
          .column("published_at", &T::published_at)
          .column("last_error", &T::last_error, [](auto& c) { c.type("text"); })
          .unique_index("ux_reliable_task_source", {"kind", "source_type", "source_id"})
          .index("idx_reliable_task_source", {"source_type", "source_id"})
          .index("idx_reliable_task_ready", {"status", "next_attempt_at"})
          .build();
  return t;
}

const sql::Table<ProjectionReceipt>& ProjectionReceipt::table() {
  using T = ProjectionReceipt;
  // A receipt records that a consumer has handled an event. The unique pair allows one row per
  // consumer and event: consumers "a" and "b" can each record event "e1", but a second "a" with
  // "e1" is refused, which lets a repeated delivery be detected. session_id is text here, whereas
  // AutomationExecution stores its session_id as a bigint, so the two cannot be joined without a
  // conversion.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "ProjectionReceipt")
          .standard()
          .column("consumer", &T::consumer, [](auto& c) { c.type("varchar(128)").not_null(); })
          .column("event_id", &T::event_id, [](auto& c) { c.type("varchar(255)").not_null(); })
          .column("run_id", &T::run_id, [](auto& c) { c.type("varchar(255)").index(); })
          .column("session_id", &T::session_id, [](auto& c) { c.type("varchar(255)").not_null().index(); })
          .column("event_type", &T::event_type, [](auto& c) { c.type("varchar(64)").not_null(); })
          .unique_index("ux_projection_receipt", {"consumer", "event_id"})
          .build();
  return t;
}

const sql::Table<SeedRecord>& SeedRecord::table() {
  using T = SeedRecord;
  // Uses id() in place of standard(), so the table has just the id and the columns listed here.
  // fail_line_at is NOT NULL, so a run without a failure still needs a number there. The three
  // time columns name no SQL type and leave it to the type of the member.
  static const auto t =
      sql::TableBuilder<T>(std::string(T::table_name()), "SeedRecord")
          .id(&T::id)
          .column("file_name", &T::file_name, [](auto& c) { c.type("varchar(255)").not_null().index(); })
          .column("exec_status", &T::exec_status, [](auto& c) { c.type("varchar(10)").not_null().index(); })
          .column("error_message", &T::error_message, [](auto& c) { c.type("text"); })
          .column("fail_line_at", &T::fail_line_at, [](auto& c) { c.type("int").not_null(); })
          .column("start_time", &T::start_time)
          .column("end_time", &T::end_time)
          .column("exec_time", &T::exec_time)
          .build();
  return t;
}

const sql::Table<Event>& Event::table() {
  using T = Event;
  // Most columns give no SQL type and so take the one that follows from the member's type;
  // changing a member's type in the header therefore changes the schema too. payload is the
  // exception: it goes through json() and is declared as jsonb. No index is declared here, so a
  // new query that filters on trace_id or type should bring its own.
  static const auto t = sql::TableBuilder<T>(std::string(T::table_name()), "Event")
                            .standard()
                            .column("message_id", &T::message_id)
                            .column("trace_id", &T::trace_id)
                            .column("source", &T::source)
                            .column("type", &T::type)
                            .column("action", &T::action)
                            .column("actor", &T::actor)
                            .column("target", &T::target)
                            .json("payload", &T::payload, [](auto& c) { c.type("jsonb"); })
                            .column("timestamp", &T::timestamp)
                            .build();
  return t;
}

}  // namespace malvoss::types
