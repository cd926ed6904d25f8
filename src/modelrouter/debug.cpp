/*
 * Writes a request's debug events to a file of its own. The constructor makes the folder and opens
 * the file; when that fails, logging turns itself off and the request goes on. Apart from the
 * chunk separator, the log methods end in write_event(), which builds both lines of an event first
 * and then writes them under mu_. close() records the duration and gives up the descriptor, after
 * which fd_ is -1 and events write nothing.
 */
#include "modelrouter/debug.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>

#include "platform/fs/paths.hpp"
#include "platform/json/json.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/crypto.hpp"
#include "platform/time/time.hpp"

namespace malvoss::modelrouter {
namespace {

namespace bj = boost::json;

// Creates `dir` and its missing parents with mode 0700.
bool make_private_dirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  // Grows one part at a time, so parents are made before children: "./logs/modelrouter" makes
  // "./logs", then "./logs/modelrouter". EEXIST counts as success, and a folder already there
  // keeps its mode.
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (cur.empty() || part == "." || part == "/") continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // mkdir also reports EEXIST for a plain file of that name, so the final path is checked to be a
  // directory.
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Text for a summary line: an absent field gives nothing, a string loses its quotes, and other
// kinds appear as JSON.
std::string plain(const bj::value* v) {
  if (v == nullptr) return "";
  if (v->is_string()) return std::string(v->as_string());
  if (v->is_bool()) return v->as_bool() ? "true" : "false";
  return bj::serialize(*v);
}

// Missing fields leave gaps rather than fail, and an event with no wording here is shown by its
// own name.
std::string summary(std::string_view event, const bj::object& d) {
  if (event == "meta")
    return fmt::format("[模型路由] 入口={} → 上游={}, 模型={}, 流式={}", plain(d.if_contains("entry_protocol")),
                       plain(d.if_contains("upstream_protocol")), plain(d.if_contains("model")),
                       plain(d.if_contains("stream")));
  if (event == "error")
    return fmt::format("[错误] {}: {}", plain(d.if_contains("stage")), plain(d.if_contains("message")));
  if (event == "done")
    return fmt::format("[完成] {}ms, {}", plain(d.if_contains("duration_ms")), plain(d.if_contains("file_path")));
  static const std::pair<std::string_view, std::string_view> fixed[] = {
      {"request_original", "[原始请求]"},       {"ir_decoded", "[IR 解码]"},
      {"ir_normalized", "[IR 归一化]"},         {"request_upstream", "[上游请求]"},
      {"response_upstream", "[上游响应]"},      {"response_upstream_error", "[上游错误响应]"},
      {"response_entry", "[入口响应]"},         {"stream_upstream_chunk", "[上游流数据]"},
      {"stream_entry_chunk", "[入口流数据]"},
  };
  for (const auto& [name, text] : fixed)
    if (name == event) return std::string(text);
  return std::string(event);
}

// write() may take only part of the text, so the loop goes on with the rest: 4 of 10 bytes taken
// leaves 6. An interrupted call is repeated; on another error the rest is dropped without a
// report.
void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    auto n = ::write(fd, s.data(), s.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

DebugLogger::DebugLogger(bool enabled, std::string_view dir)
    : enabled_(enabled), start_(std::chrono::steady_clock::now()) {
  if (!enabled_) return;
  request_id_ = platform::crypto::uuid_v4();
  std::string d(dir);
  if (!make_private_dirs(d)) {
    enabled_ = false;
    return;
  }
  file_path_ = platform::filepath::join(std::string_view(d), std::string_view(request_id_ + ".jsonl"));
  // O_NOFOLLOW refuses a symbolic link in the file's place, O_APPEND puts each write at the end,
  // and O_CLOEXEC keeps the descriptor out of programs started later.
  fd_ = ::open(file_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) enabled_ = false;
}

// Closes the file when close() was not called; the capture then has no "done" event.
DebugLogger::~DebugLogger() {
  if (fd_ >= 0) ::close(fd_);
}

void DebugLogger::write_event(std::string_view event, bj::object data) {
  if (!enabled_ || fd_ < 0) return;
  // Has to come before the loop below, which moves the values out of data.
  auto sum = summary(event, data);
  bj::object rec;
  rec["ts"] = platform::format_rfc3339_nano(std::chrono::system_clock::now());
  rec["event"] = event;
  for (auto& kv : data) rec[kv.key()] = std::move(kv.value());
  platform::json::EncodeOptions opts;
  opts.escape_html = false;
  auto text = platform::json::encode(bj::value(std::move(rec)), opts);
  // Nothing has been written yet, so an event that cannot be encoded leaves no lone summary line.
  if (!text) return;
  // One lock covers both writes, so another event cannot land between a summary and its record.
  std::lock_guard lk(mu_);
  write_all(fd_, sum + " \n");
  write_all(fd_, *text + "\n");
}

void DebugLogger::write_json_event(std::string_view event, std::string_view body) {
  if (!enabled_ || fd_ < 0) return;
  auto v = platform::json::parse(body);
  // A body that is not JSON is kept whole as a string, so it still shows in the capture.
  bj::value val = v ? std::move(*v) : bj::value(bj::string(body));
  write_event(event, bj::object{{"body", std::move(val)}});
}

void DebugLogger::write_ir_event(std::string_view event, const llmprotocol::IRRequest& req) {
  if (!enabled_ || fd_ < 0) return;
  auto text = platform::json::encode(req);
  if (!text) return;
  // The encoder gives text, so it is parsed back to nest as JSON under "body"; if that fails, the
  // body is null.
  auto v = platform::json::parse(*text);
  write_event(event, bj::object{{"body", v ? std::move(*v) : bj::value()}});
}

void DebugLogger::log_request_meta(std::string_view entry, std::string_view upstream, std::string_view model,
                                   bool stream) {
  if (!enabled_) return;
  write_event("meta", bj::object{{"entry_protocol", entry}, {"upstream_protocol", upstream}, {"model", model},
                                 {"stream", stream}});
}

void DebugLogger::log_upstream_stream_chunk(std::string_view data) {
  if (!enabled_) return;  // per event: build nothing when capture is off
  write_event("stream_upstream_chunk", bj::object{{"data", data}});
}

void DebugLogger::log_entry_stream_chunk(std::string_view data) {
  if (!enabled_) return;  // per event: build nothing when capture is off
  write_event("stream_entry_chunk", bj::object{{"data", data}});
}

void DebugLogger::log_stream_chunk_separator() {
  if (!enabled_ || fd_ < 0) return;
  std::lock_guard lk(mu_);
  write_all(fd_, "\n");
}

void DebugLogger::log_error(std::string_view stage, const platform::Error& err) {
  if (!enabled_) return;
  write_event("error", bj::object{{"stage", stage}, {"message", err.message()}});
}

void DebugLogger::close() {
  if (!enabled_) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  // Must run before the descriptor is closed and outside the lock below, since write_event() takes
  // mu_ itself and std::mutex cannot be locked twice by one thread.
  write_event("done", bj::object{{"duration_ms", ms}, {"file_path", file_path_}});
  {
    std::lock_guard lk(mu_);
    if (fd_ >= 0) ::close(fd_);
    // Keeps the destructor from closing the same number again, which could by then belong to
    // another open file.
    fd_ = -1;
  }
  std::fprintf(stderr, "[modelrouter-debug] 日志已写入: %s (耗时 %lldms)\n", file_path_.c_str(),
               static_cast<long long>(ms));
}

}  // namespace malvoss::modelrouter
