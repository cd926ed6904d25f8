// JSON answers through the kit's writer (platform/json/json_record.hpp). Include this only where
// answers are written; it pulls in the record machinery.
#pragma once

#include <string>
#include <string_view>

#include "platform/httpd/http_server.hpp"
#include "platform/json/json_record.hpp"

namespace malvoss::platform::httpd {

namespace detail {

// The room answers are encoded in before they join the body, reused by the thread's next answer
// so that encoding costs no allocation; a large one is let go rather than kept.
inline std::string& json_room() {
  thread_local std::string room;
  room.clear();
  return room;
}
inline void release_json_room(std::string& room) {
  if (room.capacity() > (64 << 10)) std::string().swap(room);
}

}  // namespace detail

// Go's json.NewEncoder(w).Encode after the status: "Content-Type: application/json", the value
// and a newline. An encoding failure leaves the body empty (the status is already decided).
template <class T>
void write_json(Response& res, int status, const T& value, const json::EncodeOptions& opts = {}) {
  res.set_header("Content-Type", "application/json");
  res.set_status(status);
  std::string& out = detail::json_room();
  if (json::encode_to(out, value, opts)) {
    out.push_back('\n');
    res.write(out);
  }
  detail::release_json_room(out);
}

// Pre-encoded JSON relayed as it is: "Content-Type: application/json", the bytes and a newline;
// "null" for no bytes.
inline void write_raw_json(Response& res, int status, std::string_view raw) {
  res.set_header("Content-Type", "application/json");
  res.set_status(status);
  res.write(raw.empty() ? std::string_view("null") : raw);
  res.write("\n");
}

// The API engines' rendering: "Content-Type: application/json; charset=utf-8" and the value
// without a trailing newline.
template <class T>
void render_json(Response& res, int status, const T& value, const json::EncodeOptions& opts = {}) {
  res.set_header("Content-Type", "application/json; charset=utf-8");
  res.set_status(status);
  std::string& out = detail::json_room();
  if (json::encode_to(out, value, opts)) res.write(out);
  detail::release_json_room(out);
}

}  // namespace malvoss::platform::httpd
