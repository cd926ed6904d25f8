// Per-request capture of every translation stage, for troubleshooting by hand. Each event adds a
// summary line and a compact JSON record line to "<dir>/<uuid>.jsonl". The files hold whole
// prompts and answers, so the folder is 0700 and the files 0600.
#pragma once

#include <boost/json/object.hpp>
#include <mutex>
#include <string>
#include <string_view>

#include "llmprotocol/ir.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace malvoss::modelrouter {

inline constexpr std::string_view kDefaultDebugDir = "./logs/modelrouter";

class DebugLogger {
 public:
  // Off when `enabled` is false or the folder or file cannot be made; never fails.
  explicit DebugLogger(bool enabled, std::string_view dir = kDefaultDebugDir);
  ~DebugLogger();
  DebugLogger(const DebugLogger&) = delete;
  DebugLogger& operator=(const DebugLogger&) = delete;

  bool enabled() const noexcept { return enabled_; }
  const std::string& file_path() const noexcept { return file_path_; }
  const std::string& request_id() const noexcept { return request_id_; }

  void log_request_meta(std::string_view entry, std::string_view upstream, std::string_view model, bool stream);
  void log_original_request(std::string_view body) { write_json_event("request_original", body); }
  void log_upstream_request(std::string_view body) { write_json_event("request_upstream", body); }
  void log_upstream_response(std::string_view body) { write_json_event("response_upstream", body); }
  void log_upstream_error_response(std::string_view body) { write_json_event("response_upstream_error", body); }
  void log_entry_response(std::string_view body) { write_json_event("response_entry", body); }
  void log_ir_decoded(const llmprotocol::IRRequest& req) { write_ir_event("ir_decoded", req); }
  void log_ir_normalized(const llmprotocol::IRRequest& req) { write_ir_event("ir_normalized", req); }
  void log_upstream_stream_chunk(std::string_view data);
  void log_entry_stream_chunk(std::string_view data);
  void log_stream_chunk_separator();
  void log_error(std::string_view stage, const platform::Error& err);
  // Writes "done", closes the file and names it on standard error.
  void close();

 private:
  void write_event(std::string_view event, boost::json::object data);
  void write_json_event(std::string_view event, std::string_view body);
  void write_ir_event(std::string_view event, const llmprotocol::IRRequest& req);

  bool enabled_ = false;
  std::string request_id_;
  std::string file_path_;
  int fd_ = -1;
  std::mutex mu_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace malvoss::modelrouter
