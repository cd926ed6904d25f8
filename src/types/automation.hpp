// Records of LLM models and the call history, automations and their executions, the
// run-dispatch outbox and projection receipts, seed script runs and the generic event; and the
// list query the services pass to the data access.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/work.hpp"

namespace malvoss::types {

// ---- JSON column types ----

// Extra model settings: NULL when empty, read from bytes only into a new map.
struct LLMModelConfig : std::map<std::string, json::RawJson> {
  using std::map<std::string, json::RawJson>::map;
  // An empty map and a NULL column are the same state: a config cleared to no keys is stored as
  // NULL, so a reader can't tell "never set" from "emptied".
  Result<sql::Value> db_value() const;
  Status db_scan(const sql::Value& src);
};

// Both counts use 0 as "not set". A value of {8192, 0} is written as {"context": 8192}, and one
// with both at 0 as an empty object.
struct LLMLimitFields {
  std::int64_t context = 0;
  std::int64_t output = 0;
  static constexpr auto json_record() {
    using T = LLMLimitFields;
    // The member pointers sit in a function body because the class counts as complete there.
    return json::record("LLMLimitFields", json::field("context", &T::context, json::omitempty),
                        json::field("output", &T::output, json::omitempty));
  }
};

struct LLMSamplingParams {
  std::optional<double> top_p;
  std::optional<double> frequency_penalty;
  std::optional<double> presence_penalty;
  // Truncation comes before the test for absence: a context of 8192.7 gives 8192, while 0.9 gives
  // 0, and with no positive output beside it the whole limit is left empty.
  std::optional<LLMLimitFields> limit;
};

// Numbers under "top_p", "frequency_penalty", "presence_penalty"; "limit" {"context",
// "output"} counts above 0, truncated (absent when both end at 0 or below).
LLMSamplingParams sampling_params_from_config(const LLMModelConfig& config);

// AutomationScheduleSpecItem starts at version 0, not at this value, so code that builds a
// schedule has to set the version itself.
inline constexpr std::int64_t kAutomationScheduleVersion = 2;

struct AutomationCalendarConfig {
  std::string preset;
  std::int64_t hour = 0;
  std::int64_t minute = 0;
  std::vector<std::int64_t> days_of_week;
  std::vector<std::int64_t> days_of_month;
  static constexpr auto json_record() {
    using T = AutomationCalendarConfig;
    // hour and minute have no omitempty, because 0 is a real time: midnight is written as "hour":
    // 0, "minute": 0. Only the two day lists are dropped when empty.
    return json::record("AutomationCalendarConfig", json::field("preset", &T::preset), json::field("hour", &T::hour),
                        json::field("minute", &T::minute),
                        json::field("days_of_week", &T::days_of_week, json::omitempty),
                        json::field("days_of_month", &T::days_of_month, json::omitempty));
  }
};

// All four keys are optional in the JSON, so a default value is written as an empty object.
struct AutomationIntervalConfig {
  std::int64_t interval_seconds = 0;
  std::string anchor_at;
  // Held independently of interval_seconds: setting 15 here doesn't make the other 900. Code that
  // fills or reads the form must choose between them or convert.
  std::int64_t interval_minutes = 0;
  std::string interval_unit;
  static constexpr auto json_record() {
    using T = AutomationIntervalConfig;
    return json::record("AutomationIntervalConfig",
                        json::field("interval_seconds", &T::interval_seconds, json::omitempty),
                        json::field("anchor_at", &T::anchor_at, json::omitempty),
                        json::field("interval_minutes", &T::interval_minutes, json::omitempty),
                        json::field("interval_unit", &T::interval_unit, json::omitempty));
  }
};

// Both calendar and interval can be held at once or be absent; the type doesn't tie either to
// mode, so test the optional before reading it.
struct AutomationScheduleFormConfig {
  std::string mode;
  std::optional<AutomationCalendarConfig> calendar;
  std::optional<AutomationIntervalConfig> interval;
  std::string timezone;
  static constexpr auto json_record() {
    using T = AutomationScheduleFormConfig;
    return json::record("AutomationScheduleFormConfig", json::field("mode", &T::mode),
                        json::field("calendar", &T::calendar, json::omitempty),
                        json::field("interval", &T::interval, json::omitempty),
                        json::field("timezone", &T::timezone, json::omitempty));
  }
};

struct AutomationSchedulePolicy {
  std::string month_day_overflow;
  static constexpr auto json_record() {
    using T = AutomationSchedulePolicy;
    return json::record("AutomationSchedulePolicy",
                        json::field("month_day_overflow", &T::month_day_overflow, json::omitempty));
  }
};

// Only version, mode and timezone are written unconditionally; the rest appear when set. A reader
// must therefore take a missing interval_seconds as 0 and a missing origin_at as empty.
struct AutomationScheduleSpecItem {
  std::int64_t version = 0;
  std::string mode;
  std::string expression;
  // Absent and present-but-empty differ in the JSON: no policy drops the key, while a policy with
  // an empty month_day_overflow is written as an empty object.
  std::optional<AutomationSchedulePolicy> policy;
  std::string anchor_at;  // legacy interval anchor
  std::string origin_at;  // RFC 3339 instant of version 2 interval schedules
  std::int64_t interval_seconds = 0;
  std::string timezone;
  static constexpr auto json_record() {
    using T = AutomationScheduleSpecItem;
    // An empty timezone is still written here as "", whereas the form config above leaves the key
    // out.
    return json::record("AutomationScheduleSpecItem", json::field("version", &T::version),
                        json::field("mode", &T::mode), json::field("expression", &T::expression, json::omitempty),
                        json::field("policy", &T::policy, json::omitempty),
                        json::field("anchor_at", &T::anchor_at, json::omitempty),
                        json::field("origin_at", &T::origin_at, json::omitempty),
                        json::field("interval_seconds", &T::interval_seconds, json::omitempty),
                        json::field("timezone", &T::timezone));
  }
};

// The schedule of an automation: always written as an object; NULL leaves it as it was; bytes
// are decoded into it.
struct AutomationScheduleSpec {
  std::optional<AutomationScheduleFormConfig> form_config;  // written as null when absent
  AutomationScheduleSpecItem spec;

  bool is_zero() const;
  // A default schedule doesn't become NULL as an empty LLMModelConfig does. It gives
  // {"form_config": null, "spec": {"version": 0, "mode": "", "timezone": ""}}.
  Result<sql::Value> db_value() const;
  // Scan into a fresh object: since NULL changes nothing, an object reused across rows would keep
  // the schedule of the row before.
  Status db_scan(const sql::Value& src);
  static constexpr auto json_record() {
    using T = AutomationScheduleSpec;
    return json::record("AutomationScheduleSpec", json::field("form_config", &T::form_config),
                        json::field("spec", &T::spec));
  }
};

// ---- List query ----

inline constexpr std::int64_t kDefaultPageSize = 10;
// Also the ceiling for list_all, so a caller that needs more than 150 rows has to page with offset
// even then.
inline constexpr std::int64_t kPageMaxCount = 150;

// One field can be matched against several values, hence the list. All three keys are written even
// when empty or false.
struct Filter {
  std::string field;
  std::vector<std::string> value;
  bool exact_match = false;
  static constexpr auto json_record() {
    using T = Filter;
    return json::record("Filter", json::field("field", &T::field), json::field("value", &T::value),
                        json::field("exact_match", &T::exact_match));
  }
};

// The default limit of 0 is out of range on purpose of use: it stands for "not given" until fill()
// turns it into 10. A limit of 200 also becomes 10, not 150.
struct Pagination {
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  bool list_all = false;
  // Offset below 0 -> 0; limit outside 1..150 -> 10; list_all -> 150.
  void fill();
};

// The list query of the services. The pagination's keys sit at the top level of its JSON.
struct PageQuery : Pagination {
  std::vector<Filter> filters;
  std::vector<std::string> order_by;
  // Left out of json_record, so a decoded query arrives with this empty and the calling code must
  // fill it in.
  std::vector<std::uint64_t> project_ids;  // not in JSON

  // Returns the query by reference so that calls can be chained; the arguments are taken by value,
  // which lets callers move their strings and lists in.
  PageQuery& add_filter(std::string field, std::vector<std::string> values);
  PageQuery& add_exact_filter(std::string field, std::vector<std::string> values);

  static constexpr auto json_record() {
    using T = PageQuery;
    // offset, limit and list_all are inherited, so &T::offset has the type of a Pagination member
    // pointer. The casts turn them into PageQuery member pointers, giving the record one owner
    // type for all its fields.
    return json::record("PageQuery", json::field("filters", &T::filters, json::omitempty),
                        json::field("order_by", &T::order_by, json::omitempty),
                        json::field("offset", static_cast<std::int64_t T::*>(&T::offset), json::omitempty),
                        json::field("limit", static_cast<std::int64_t T::*>(&T::limit), json::omitempty),
                        json::field("list_all", static_cast<bool T::*>(&T::list_all), json::omitempty));
  }
};

// ---- Kinds kept in text columns ----

using LLMModelPurpose = std::string;  // "conversation", "translation"
using AutomationExecutionTriggerType = std::string;  // "scheduled", "manual"
using AutomationExecutionStatus = std::string;       // "queued", ...
using ReliableTaskStatus = std::string;
using SeedExecStatus = std::string;  // "succ", "fail"

// ---- Tables ----

struct LLMModel : sql::Model {
  std::uint64_t org_id = 0;
  std::string code;  // unique per organisation
  std::string name;
  std::string description;
  std::string provider;
  std::string model_name;  // column model
  std::string base_url;
  bool base_url_has_v1 = true;  // written as held: false is storable
  // The encrypted and masked forms are separate fields with nothing here deriving one from the
  // other, so a key change has to set both.
  std::string api_key_encrypted;
  std::string api_key_masked;
  // Zero marks "unset" here and in timeout_sec, so neither can store a real 0, unlike temperature
  // below.
  std::int64_t max_tokens = 0;  // 4096 when left 0
  double temperature = 0.7;     // written as held: 0 is storable
  std::int64_t timeout_sec = 0;  // 120 when left 0
  std::string status;            // "active" when empty
  LLMModelPurpose purpose;       // "conversation" when empty
  bool is_default = false;
  bool is_system = false;
  LLMModelConfig config;
  static constexpr std::string_view table_name() { return "tovrin_llm_model"; }
  static const sql::Table<LLMModel>& table();
};

struct LLMHistory : sql::Model {
  std::uint64_t org_id = 0;
  std::uint64_t model_id = 0;
  std::string provider;
  std::string model_name;
  std::string model_provider;
  std::string entry_protocol;
  bool is_stream = false;
  // The token counts are plain independent fields. total_tokens isn't computed from input_tokens
  // and output_tokens here, so the writer sets each one.
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t total_tokens = 0;
  std::int64_t latency_ms = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t cache_hit_tokens = 0;
  std::int64_t cache_miss_tokens = 0;
  std::int64_t status_code = 0;
  bool success = false;
  std::string status;
  std::string message;
  std::string caller_type;
  std::string req_id;
  std::string trace_id;
  std::int64_t retry_times = 0;  // 1 when left 0
  std::int64_t input_len = 0;
  std::int64_t output_len = 0;
  bool input_truncated = false;
  bool output_truncated = false;
  std::string client_ip;
  std::uint64_t project_id = 0;
  std::uint64_t session_id = 0;
  std::uint64_t message_id = 0;
  std::uint64_t assistant_id = 0;
  std::uint64_t uin = 0;
  std::string input;
  std::string output;
  // Starts at the zero time instead of being absent, while finished_at is empty until set. Check
  // for each state differently before computing a duration.
  TimePoint started_at = platform::kZeroTime;
  std::optional<TimePoint> finished_at;
  static constexpr std::string_view table_name() { return "tovrin_llm_history"; }
  static const sql::Table<LLMHistory>& table();
};

struct Automation : sql::Model {
  std::string public_id;  // "auto_" + Base58 Snowflake id
  std::uint64_t org_id = 0;
  std::uint64_t owner_id = 0;
  std::string name;
  std::string instruction;
  // Three states: empty, true and false. The empty one lets a row created without a choice differ
  // from an explicit false.
  std::optional<bool> enabled;  // unset counts as enabled
  std::string schedule_mode;
  AutomationScheduleSpec schedule_spec;
  std::string timezone;  // "Asia/Shanghai" when empty
  std::uint64_t assistant_id = 0;
  std::optional<TimePoint> next_run_at;
  std::optional<TimePoint> last_run_at;
  std::optional<std::uint64_t> project_id;
  std::int64_t project_generation = 0;

  // The emptiness test must come first, since it keeps *enabled from being read when unset. Empty
  // and true give true; only a stored false gives false.
  bool is_enabled() const { return !enabled || *enabled; }
  // After this call the value is always explicit; it can't put the field back to unset.
  void set_enabled(bool v) { enabled = v; }
  static constexpr std::string_view table_name() { return "tovrin_automation"; }
  static const sql::Table<Automation>& table();
};

struct AutomationExecution : sql::Model {
  std::string public_id;  // "autoexec_" + Base58 Snowflake id
  std::uint64_t automation_id = 0;
  std::uint64_t org_id = 0;
  std::uint64_t owner_id = 0;
  AutomationExecutionTriggerType trigger_type;
  // Two automations may hold the same key, but a second execution with that key under one
  // automation conflicts.
  std::string occurrence_key;  // unique per automation
  AutomationExecutionStatus status;  // "queued" when empty
  TimePoint scheduled_at = platform::kZeroTime;
  std::optional<TimePoint> not_after;
  std::optional<TimePoint> started_at;
  std::optional<TimePoint> finished_at;
  std::string name_snapshot;
  std::string instruction_snapshot;
  std::uint64_t assistant_id_snapshot = 0;
  std::int64_t missed_count = 0;
  std::optional<std::uint64_t> project_id;
  // Numeric, whereas ReliableTask::task_id is a string, so the two can't be compared directly.
  std::optional<std::uint64_t> task_id;
  std::optional<std::uint64_t> session_id;
  std::optional<std::uint64_t> message_id;
  std::string run_id;
  std::int64_t attempt_count = 0;
  std::string lease_owner;
  std::optional<TimePoint> lease_until;
  std::string error_code;
  std::string error_msg;
  std::optional<TimePoint> dispatched_at;
  static constexpr std::string_view table_name() { return "tovrin_automation_execution"; }
  static const sql::Table<AutomationExecution>& table();
};

// One outbox entry of the run dispatch.
struct ReliableTask : sql::Model {
  std::string task_id;
  std::string kind;         // "worker.run", ...
  std::string destination;  // bus subject
  std::string content_type;  // "application/json" when empty
  json::RawJson payload;
  std::string source_type;
  std::string source_id;
  std::string partition_key;
  ReliableTaskStatus status;
  std::int64_t attempt_count = 0;
  // Never absent, only possibly the zero time, which sorts before later instants. lease_until and
  // published_at are optional and need a test before use.
  TimePoint next_attempt_at = platform::kZeroTime;
  TimePoint deadline_at = platform::kZeroTime;
  std::string lease_owner;
  std::optional<TimePoint> lease_until;
  std::optional<TimePoint> published_at;
  std::string last_error;
  static constexpr std::string_view table_name() { return "tovrin_reliable_task"; }
  static const sql::Table<ReliableTask>& table();
};

struct ProjectionReceipt : sql::Model {
  std::string consumer;
  // One event can have a receipt from several consumers, but a second receipt for the same
  // consumer and event conflicts, which exposes a repeated delivery.
  std::string event_id;  // unique per consumer
  std::string run_id;
  // Text here, while the call history and the executions hold session_id as a number; convert
  // before matching them.
  std::string session_id;
  std::string event_type;
  static constexpr std::string_view table_name() { return "tovrin_projection_receipt"; }
  static const sql::Table<ProjectionReceipt>& table();
};

// Own id only.
struct SeedRecord {
  // Declared here because this type doesn't derive from sql::Model, unlike the other tables, so
  // code written against that base doesn't accept it.
  std::uint64_t id = 0;
  std::string file_name;
  SeedExecStatus exec_status;
  std::string error_message;
  std::int64_t fail_line_at = 0;
  TimePoint start_time = platform::kZeroTime;
  TimePoint end_time = platform::kZeroTime;
  // Fractional, so short runs keep their length: 250 ms is 0.25.
  double exec_time = 0;  // seconds
  static constexpr std::string_view table_name() { return "tovrin_seed_record"; }
  static const sql::Table<SeedRecord>& table();
};

// The generic event table: created by the migration, read and written by nothing.
struct Event : sql::Model {
  std::string message_id;
  std::string trace_id;
  std::string source;
  std::string type;
  std::string action;
  std::string actor;
  std::string target;
  std::map<std::string, json::RawJson> payload;
  // A bare integer, not a TimePoint like the times of the other tables, so the type carries no
  // unit.
  std::int64_t timestamp = 0;
  static constexpr std::string_view table_name() { return "events"; }
  static const sql::Table<Event>& table();
};

}  // namespace malvoss::types
