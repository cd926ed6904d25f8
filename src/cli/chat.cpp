/*
 * Runs a command-line conversation over HTTP: `chat` posts a message, then follows the returned
 * session's event stream and prints it until the turn ends. Body chunks go through
 * `SseTurnReader::feed`, which splits them into lines; `line` gathers the fields of one event and
 * hands it to `handle_sse_event` at an empty line. The flag for an open output line lives in the
 * reader and is passed by reference, so streamed text and whole-line notices don't run together.
 * Once feeding stops, `finish` must be called, since it turns the reader's state and the
 * transport's error into the turn's result.
 */
#include "cli/chat.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/logs/logs.hpp"
#include "platform/http/http_client.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace malvoss::cli {

namespace {

using platform::fail;
using platform::wrap;
namespace http = platform::http;

// Shared by the stream reader and the typed input, so both accept lines up to the same length.
constexpr platform::LineLimits kLineLimits{.initial = 4096, .max = kChatMaxLine};

// Ends the open line of streamed text.
void end_line(bool& print_inline, std::ostream& out) {
  // Without this check, two notices in a row would have a blank line between them.
  if (!print_inline) return;
  out << '\n';
  print_inline = false;
}


struct SessionEventsRequest {
  std::string session_id;
  static constexpr auto json_record() {
    namespace json = platform::json;
    return json::record("SessionEventsRequest", json::field("session_id", &SessionEventsRequest::session_id));
  }
};

}  // namespace

bool handle_sse_event(const SseEvent& ev, bool& print_inline, std::ostream& out) {
  const std::string_view t = ev.event;
  bool ended = false;
  if (t == "message.delta") {
    if (!ev.data.empty()) {
      // No newline here: the next delta continues the same line. An empty delta skips the flag as
      // well, so it can't cause a stray newline later.
      out << ev.data;
      print_inline = true;
    }
  } else if (t == "reasoning.delta") {
    if (!ev.data.empty()) {
      // The reset follows every fragment, so an answer delta that comes next on the same line
      // prints in normal style.
      out << "\33[2m" << ev.data << "\33[0m";
      print_inline = true;
    }
  } else if (t == "tool_call.started") {
    end_line(print_inline, out);
    out << "[tool_call] " << ev.data << '\n';
  } else if (t == "tool_call.completed" || t == "tool_call.result") {
    end_line(print_inline, out);
    out << "[tool_call/ok] " << ev.data << '\n';
  } else if (t == "tool_call.failed") {
    end_line(print_inline, out);
    out << "[tool_call/err] " << ev.data << '\n';
  } else if (t == "todo.updated") {
    end_line(print_inline, out);
    out << "[todo/updated] " << ev.data << '\n';
  } else if (t == "todo.snapshot") {
    end_line(print_inline, out);
    out << "[todo] " << ev.data << '\n';
  } else if (t == "message.completed" || t == "message.result") {
    end_line(print_inline, out);
    if (!ev.data.empty()) out << ev.data << '\n';
  } else if (t == "run.completed") {
    end_line(print_inline, out);
    ended = true;
  } else if (t == "run.failed") {
    end_line(print_inline, out);
    out << "[run/failed] " << ev.data << '\n';
    ended = true;
  } else if (t == "run.cancelled") {
    end_line(print_inline, out);
    out << "[run/cancelled]\n";
    ended = true;
  }
  // Deltas carry no newline, so the flush is what makes partial text show up at once. Unknown
  // event types also get here, having printed nothing, and leave the turn running.
  out.flush();
  return ended;
}

SseTurnReader::SseTurnReader(std::ostream& out) : out_(out), lines_(kLineLimits) {}

bool SseTurnReader::line(std::string_view line) {
  if (line.starts_with("event:")) {
    ev_.event = std::string(platform::trim_space(line.substr(6)));
    return true;
  }
  if (line.starts_with("data:")) {
    const std::string_view text = platform::trim_space(line.substr(5));
    // Trimming comes before decoding, so spaces inside the quotes survive: `data: " world"` yields
    // a leading space, `data:  world` does not. Text that starts with a quote but fails to decode
    // falls through and is kept as it came.
    if (text.starts_with('"')) {
      if (auto s = platform::json::decode<std::string>(text); s) {
        ev_.data = std::move(*s);
        return true;
      }
    }
    ev_.data = std::string(text);
    return true;
  }
  if (!line.empty()) return true;  // comments, id:, retry:
  // Repeated empty lines, or one that follows only comments, close no event.
  if (ev_.event.empty() && ev_.data.empty()) return true;
  if (handle_sse_event(ev_, print_inline_, out_)) {
    ended_ = true;
    return false;
  }
  // Clears both fields, so an event without data doesn't print the previous one's.
  ev_ = SseEvent{};
  return true;
}

bool SseTurnReader::feed(std::string_view chunk) {
  if (ended_) return false;
  return lines_.feed(chunk, [this](std::string_view l) { return line(l); });
}

platform::Status SseTurnReader::finish(const std::optional<platform::Error>& read_error) {
  // An ended turn comes first: a read error that arrives after the run event doesn't make the turn
  // fail.
  if (ended_) return {};
  if (lines_.err()) return fail(wrap(*lines_.err(), "SSE scan error"));
  if (read_error) {
    if (read_error->message().find("use of closed network connection") != std::string::npos) return {};
    return fail(wrap(*read_error, "SSE scan error"));
  }
  // A last line without its line end is still a line; the event it belongs to stays unclosed.
  (void)lines_.finish([this](std::string_view l) { return line(l); });
  if (ended_) return {};
  // Reached when the body ended without a run event. The error returns above leave streamed text
  // on its open line.
  end_line(print_inline_, out_);
  out_.flush();
  return {};
}

platform::Status parse_sse(const platform::ReadFn& body, std::ostream& out) {
  SseTurnReader reader(out);
  std::array<char, 16 * 1024> buf{};
  for (;;) {
    auto n = body(buf);
    if (!n) return reader.finish(n.error());
    if (*n == 0) return reader.finish(std::nullopt);
    // `feed` stops for an ended turn or for a line that is too long; `finish` tells the two apart.
    if (!reader.feed(std::string_view(buf.data(), *n))) return reader.finish(std::nullopt);
  }
}

platform::Result<NewMessageResponse> send_new_message(const platform::Context& ctx, const Endpoint& ep,
                                                      const std::string& content, const std::string& project_id,
                                                      const std::string& task_id) {
  NewMessageRequest req;
  req.content = content;
  req.project_id = project_id;
  req.task_id = task_id;
  auto r = do_list_request<NewMessageResponse>(ctx, ep, "CreateInitialMessage", {}, req);
  if (!r) return fail(r.error());
  return std::move(r->value);
}

platform::Status stream_session_events(const platform::Context& ctx, const Endpoint& ep, const std::string& session_id,
                                       std::ostream& out, platform::Duration timeout) {
  auto body = platform::json::encode(SessionEventsRequest{session_id});
  if (!body) return fail(wrap(body.error(), "marshal request"));
  http::Request req;
  req.method = "POST";
  req.url = base_url(ep.server_addr) + "/v1/SessionEvents";
  // The parsed value is dropped; the call is there to reject a malformed address before
  // connecting, with its own error prefix.
  if (auto u = platform::url::parse_url(req.url); !u) return fail(wrap(u.error(), "create SSE request"));
  req.body = std::move(*body);
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Accept", "text/event-stream");
  req.headers.set("Cache-Control", "no-cache");
  if (!ep.auth_token.empty()) req.headers.set("Authorization", "Bearer " + ep.auth_token);
  req.timeout = timeout;

  SseTurnReader reader(out);
  // Stays 0 until a response head arrives, which later separates a failed connection from a stream
  // that broke off.
  int status = 0;
  std::string error_body;
  constexpr std::size_t kErrorBodyCap = 1 << 20;
  http::StreamHandlers h;
  h.on_response = [&status](const http::Response& head) {
    status = head.status;
    return true;
  };
  h.on_data = [&](std::string_view chunk) {
    if (status != 200) {
      // Keeps at most 1 MiB of an error reply and discards the rest. With 1,048,570 bytes held, 6
      // more are taken from the next chunk.
      error_body.append(chunk.substr(0, kErrorBodyCap - std::min(kErrorBodyCap, error_body.size())));
      return true;
    }
    return reader.feed(chunk);
  };
  auto resp = detail::shared_client(ep.ca_file, false).stream(ctx, req, h);
  if (status == 0) {
    if (!resp) return fail(wrap(resp.error(), "connect SSE"));
    return fail("connect SSE: no response");
  }
  // Checked before `resp`, so a refused request is reported by its status and body even if reading
  // that body failed.
  if (status != 200) return fail(fmt::format("SSE unexpected status {}: {}", status, error_body));
  return reader.finish(resp ? std::nullopt : std::optional<platform::Error>(resp.error()));
}

platform::Status chat(const platform::Context& ctx, const Endpoint& ep, const std::string& first_message,
                      const ChatIO& io, const ChatOptions& options) {
  // Captured by reference in `turn`, so the ids from the first reply go out with the later
  // messages.
  std::string project_id, task_id;
  auto turn = [&](const std::string& content) -> platform::Status {
    auto reply = send_new_message(ctx, ep, content, project_id, task_id);
    if (!reply) return fail(reply.error());
    if (project_id.empty()) project_id = reply->project_id;
    if (task_id.empty()) task_id = reply->task_id;
    // Printed once the post has succeeded, so a failed post leaves the output untouched.
    io.out << '\n';
    io.out.flush();
    return stream_session_events(ctx, ep, reply->session_id, io.out, options.stream_timeout);
  };

  if (!first_message.empty()) {
    if (auto st = turn(first_message); !st) return fail(wrap(st.error(), "initial message failed"));
  }
  platform::LineScanner input(io.input, kLineLimits);
  for (;;) {
    io.out << "\n> ";
    io.out.flush();
    if (!input.scan()) {
      // Moves off the prompt's line at end of input.
      io.out << '\n';
      io.out.flush();
      return {};
    }
    const std::string line(platform::trim_space(input.line()));
    if (line.empty()) continue;
    // An exact match after trimming: ` /exit ` leaves, `/EXIT` is sent as a message.
    if (line == "/exit" || line == "/quit") return {};
    if (auto st = turn(line); !st) core::logs::errorf("message failed: {}", st.error());
  }
}

}  // namespace malvoss::cli
