// Shared by the Codex runtime's tests: an observer that records events, and the check of what
// we sent to an app-server against the protocol schema printed by the pinned Codex.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "platform/json/json.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::agent::runtime::codex::test {

namespace fs = std::filesystem;

// Four parents up from src/agent/runtime/codex is the directory that holds src, so kTestingDir is
// the testing directory beside it. All three paths start from __FILE__, which is the path as the
// compiler was given it: if that was relative, they resolve only from the directory the compiler
// ran in.
inline const fs::path kRoomDir = fs::path(__FILE__).parent_path();
inline const fs::path kSchemaDir = kRoomDir / "testdata" / "app-server-schema";
inline const fs::path kTestingDir = kRoomDir.parent_path().parent_path().parent_path().parent_path() / "testing";

// Keeps a copy of each observed event in arrival order. One mutex guards the list, so a test can
// read it while another thread is still reporting.
class Recorder final : public NodeObserver {
 public:
  Recorder() = default;
  // A mutex cannot be moved, so the new recorder gets its own and takes a copy of the events
  // through the locked accessor. The source keeps its events. Declaring this constructor
  // suppresses the implicit default one, hence the line above.
  Recorder(Recorder&& other) : events_(other.events()) {}
  Status observe(const Context&, const NodeEvent& ev) override {
    std::lock_guard lk(mu_);
    events_.push_back(ev);
    return {};
  }
  // Returns a copy, so callers can loop over it without the lock while observe appends to the
  // original.
  std::vector<NodeEvent> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Filters a snapshot from events() and must not take mu_ itself: events() locks it, and
  // std::mutex is not recursive. The same holds for of_type.
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.type);
    return out;
  }
  std::vector<NodeEvent> of_type(std::string_view type) const {
    std::vector<NodeEvent> out;
    for (const auto& e : events())
      if (e.type == type) out.push_back(e);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<NodeEvent> events_;
};

// Blank lines are dropped. A file that cannot be opened gives an empty list, just as an empty file
// does.
inline std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Checks every line we wrote to an app-server against the schema of its kind: requests and
// notifications by method, answers to its requests by the method of the request they answer
// (`answered`: raw id text → method). Returns the checker's complaints ("" when all pass).
inline std::string schema_complaints(const std::vector<std::string>& sent,
                                     const std::map<std::string, std::string>& answered = {}) {
  // Keyed by the method of a request we send. Sending a new kind of request needs an entry here,
  // or the check reports it as uncovered.
  static const std::map<std::string, std::string> params_schema{
      {"initialize", "v1/InitializeParams.json"},
      {"thread/start", "v2/ThreadStartParams.json"},
      {"thread/resume", "v2/ThreadResumeParams.json"},
      {"turn/start", "v2/TurnStartParams.json"},
  };
  // Keyed by the method of the peer's request, which an answer does not carry; it is found through
  // `answered`.
  static const std::map<std::string, std::string> result_schema{
      {"item/commandExecution/requestApproval", "CommandExecutionRequestApprovalResponse.json"},
      {"item/fileChange/requestApproval", "FileChangeRequestApprovalResponse.json"},
      {"item/permissions/requestApproval", "PermissionsRequestApprovalResponse.json"},
  };
  std::string cases;
  std::string complaints;
  // Queues one case per line. The serializer escapes line feeds inside strings, so a case never
  // spans two lines.
  auto add = [&](const std::string& schema, const boost::json::value& v) {
    cases += boost::json::serialize(boost::json::object{{"schema", schema}, {"value", v}}) + "\n";
  };
  for (const auto& line : sent) {
    auto v = platform::json::parse(line);
    if (!v || !v->is_object()) {
      complaints += "not a JSON object: " + line + "\n";
      continue;
    }
    const auto& o = v->as_object();
    const auto* method = o.if_contains("method");
    if (method && method->is_string()) {
      const std::string m(method->as_string());
      if (o.contains("id")) {
        // A request makes two cases, the envelope as a whole and its params alone: turn/start is
        // checked against JSONRPCRequest.json and then v2/TurnStartParams.json.
        add("JSONRPCRequest.json", *v);
        auto it = params_schema.find(m);
        if (it == params_schema.end()) {
          complaints += "a request no schema here covers: " + m + "\n";
        } else {
          // Missing params are checked as JSON null, so the method's schema decides whether they
          // may be left out.
          add(it->second, o.contains("params") ? o.at("params") : boost::json::value());
        }
      } else {
        add("JSONRPCNotification.json", *v);
        add("ClientNotification.json", *v);
      }
      continue;
    }
    // The id is turned back into JSON text to match the keys of `answered`: the number 7 gives 7,
    // while the string p-1 gives "p-1" with its quotes.
    const std::string id = o.contains("id") ? boost::json::serialize(o.at("id")) : "";
    if (o.contains("error")) {
      add("JSONRPCError.json", *v);
      continue;
    }
    add("JSONRPCResponse.json", *v);
    auto m = answered.find(id);
    // An id missing from `answered` and a method missing from the table both end as
    // result_schema.end(), so m is dereferenced only when it was found.
    auto it = m == answered.end() ? result_schema.end() : result_schema.find(m->second);
    if (it == result_schema.end()) {
      complaints += "an answer to no known request: " + line + "\n";
    } else {
      add(it->second, o.at("result"));
    }
  }
  // The process id keeps test processes running side by side out of each other's directory.
  const auto dir = fs::temp_directory_path() / ("malvoss-schema-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto file = dir / "cases.jsonl";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the checker opens it.
  std::ofstream(file) << cases;
  // Standard error is joined to the output, so a crash of the script itself also comes back as a
  // complaint.
  const std::string cmd = "python3 " + (kTestingDir / "json_schema_check.py").string() + " " + kSchemaDir.string() +
                          " " + file.string() + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = ::pclose(p);
    // A checker that fails without printing would otherwise return "" and count as a pass.
    if (status != 0 && out.empty()) out = "schema checker failed with status " + std::to_string(status);
  } else {
    out = "cannot run the schema checker";
  }
  fs::remove_all(dir);
  return complaints + out;
}

}  // namespace malvoss::agent::runtime::codex::test
