#include "testing/fake_llm.hpp"

#include <boost/json.hpp>

#include <thread>
#include <utility>

#include "platform/json/json_record.hpp"

namespace malvoss::testing {

namespace bj = boost::json;
namespace json = platform::json;

namespace {

std::string encode(const bj::value& v) {
  auto s = json::encode(v);
  return s ? *s : std::string("null");
}

constexpr std::int64_t kCreated = 1700000000;

bj::array tool_calls_json(const std::vector<FakeToolCall>& calls, bool streamed) {
  bj::array out;
  int index = 0;
  for (const auto& c : calls) {
    bj::object call;
    if (streamed) call["index"] = index;
    call["id"] = c.id;
    call["type"] = "function";
    call["function"] = bj::object{{"name", c.name}, {"arguments", c.arguments}};
    out.push_back(std::move(call));
    ++index;
  }
  return out;
}

std::string chunk(const std::string& model, bj::object delta, const char* finish) {
  bj::object choice{{"index", 0}, {"delta", std::move(delta)}};
  choice["finish_reason"] = finish ? bj::value(finish) : bj::value(nullptr);
  bj::object c{{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"created", kCreated},
               {"model", model}, {"choices", bj::array{std::move(choice)}}};
  return "data: " + encode(c) + "\n\n";
}

}  // namespace

FakeTurn FakeTurn::say(std::string text) {
  FakeTurn t;
  t.text = std::move(text);
  return t;
}

FakeTurn FakeTurn::tool_call(std::string name, std::string arguments, std::string id) {
  FakeTurn t;
  t.tool_calls.push_back(FakeToolCall{std::move(id), std::move(name), std::move(arguments)});
  return t;
}

FakeTurn FakeTurn::error(int status, std::string body) {
  FakeTurn t;
  t.mode = Mode::error;
  t.status = status;
  t.error_body = std::move(body);
  return t;
}

FakeTurn FakeTurn::stall() {
  FakeTurn t;
  t.mode = Mode::stall;
  return t;
}

FakeTurn FakeTurn::cut(std::string text) {
  FakeTurn t;
  t.mode = Mode::cut;
  t.text = std::move(text);
  return t;
}

FakeLlm::FakeLlm() : http_(std::make_unique<FakeHttpServer>()) {
  http_->on("POST /v1/chat/completions", [this](const RecordedRequest& r) { return answer(r); });
  http_->on("GET /v1/models", [this](const RecordedRequest&) {
    bj::array data;
    {
      std::lock_guard lk(mu_);
      for (const auto& id : models_) data.push_back(bj::object{{"id", id}, {"object", "model"}, {"owned_by", "fake"}});
    }
    return FakeReply::json(200, encode(bj::object{{"object", "list"}, {"data", std::move(data)}}));
  });
}

FakeLlm::~FakeLlm() = default;

std::string FakeLlm::base_url() const { return http_->url() + "/v1"; }

void FakeLlm::script(std::vector<FakeTurn> turns) {
  std::lock_guard lk(mu_);
  turns_ = std::move(turns);
  next_ = 0;
  fn_ = nullptr;
}

void FakeLlm::on_chat(std::function<FakeTurn(const RecordedRequest&)> fn) {
  std::lock_guard lk(mu_);
  fn_ = std::move(fn);
}

void FakeLlm::set_models(std::vector<std::string> ids) {
  std::lock_guard lk(mu_);
  models_ = std::move(ids);
}

std::vector<RecordedRequest> FakeLlm::chat_requests() const {
  std::vector<RecordedRequest> out;
  for (auto& r : http_->requests()) {
    if (r.method == "POST" && r.path == "/v1/chat/completions") out.push_back(std::move(r));
  }
  return out;
}

bool FakeLlm::wait_for_chats(std::size_t n, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (chat_requests().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string FakeLlm::model_of(const RecordedRequest& r) {
  auto v = json::parse(r.body);
  if (!v || !v->is_object()) return "";
  const auto* m = v->as_object().if_contains("model");
  return m && m->is_string() ? std::string(m->as_string()) : "";
}

std::string FakeLlm::last_user_text(const RecordedRequest& r) {
  auto v = json::parse(r.body);
  if (!v || !v->is_object()) return "";
  const auto* msgs = v->as_object().if_contains("messages");
  if (!msgs || !msgs->is_array()) return "";
  std::string text;
  for (const auto& m : msgs->as_array()) {
    if (!m.is_object()) continue;
    const auto* role = m.as_object().if_contains("role");
    if (!role || !role->is_string() || role->as_string() != "user") continue;
    text.clear();
    const auto* content = m.as_object().if_contains("content");
    if (!content) continue;
    if (content->is_string()) {
      text = std::string(content->as_string());
    } else if (content->is_array()) {
      for (const auto& part : content->as_array()) {
        if (!part.is_object()) continue;
        const auto* t = part.as_object().if_contains("text");
        if (t && t->is_string()) text += std::string(t->as_string());
      }
    }
  }
  return text;
}

bool FakeLlm::has_tool_result(const RecordedRequest& r, const std::string& call_id) {
  auto v = json::parse(r.body);
  if (!v || !v->is_object()) return false;
  const auto* msgs = v->as_object().if_contains("messages");
  if (!msgs || !msgs->is_array()) return false;
  for (const auto& m : msgs->as_array()) {
    if (!m.is_object()) continue;
    const auto* role = m.as_object().if_contains("role");
    const auto* id = m.as_object().if_contains("tool_call_id");
    if (role && role->is_string() && role->as_string() == "tool" && id && id->is_string() && id->as_string() == call_id) {
      return true;
    }
  }
  return false;
}

FakeReply FakeLlm::completion(const FakeTurn& turn, const std::string& model) {
  bj::object message{{"role", "assistant"}};
  message["content"] = turn.tool_calls.empty() ? bj::value(turn.text) : bj::value(nullptr);
  if (!turn.tool_calls.empty()) message["tool_calls"] = tool_calls_json(turn.tool_calls, false);
  bj::object choice{{"index", 0}, {"message", std::move(message)},
                    {"finish_reason", turn.tool_calls.empty() ? "stop" : "tool_calls"}};
  bj::object body{{"id", "chatcmpl-fake"}, {"object", "chat.completion"}, {"created", kCreated}, {"model", model},
                  {"choices", bj::array{std::move(choice)}},
                  {"usage", bj::object{{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
  return FakeReply::json(200, encode(body));
}

FakeReply FakeLlm::stream(const FakeTurn& turn, const std::string& model) {
  std::vector<std::string> frames;
  frames.push_back(chunk(model, bj::object{{"role", "assistant"}, {"content", ""}}, nullptr));
  if (!turn.text.empty()) {
    // Two pieces, so clients see a real delta stream.
    const std::size_t half = turn.text.size() / 2;
    if (half > 0) frames.push_back(chunk(model, bj::object{{"content", turn.text.substr(0, half)}}, nullptr));
    frames.push_back(chunk(model, bj::object{{"content", turn.text.substr(half)}}, nullptr));
  }
  if (!turn.tool_calls.empty()) {
    frames.push_back(chunk(model, bj::object{{"tool_calls", tool_calls_json(turn.tool_calls, true)}}, nullptr));
  }
  frames.push_back(chunk(model, bj::object{}, turn.tool_calls.empty() ? "stop" : "tool_calls"));
  bj::object usage{{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"created", kCreated},
                   {"model", model}, {"choices", bj::array{}},
                   {"usage", bj::object{{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
  frames.push_back("data: " + encode(usage) + "\n\n");
  frames.push_back("data: [DONE]\n\n");
  return FakeReply::sse(std::move(frames));
}

FakeReply FakeLlm::answer(const RecordedRequest& r) {
  FakeTurn turn;
  {
    std::lock_guard lk(mu_);
    if (fn_) {
      turn = fn_(r);
    } else if (!turns_.empty()) {
      turn = turns_[std::min(next_, turns_.size() - 1)];
      if (next_ < turns_.size()) ++next_;
    } else {
      turn = FakeTurn::say("ok");
    }
    for (auto& c : turn.tool_calls) {
      if (c.id.empty()) c.id = "call_" + std::to_string(++call_seq_);
    }
  }
  bool streamed = false;
  std::string model = "fake-model";
  if (auto v = json::parse(r.body); v && v->is_object()) {
    if (const auto* s = v->as_object().if_contains("stream"); s && s->is_bool()) streamed = s->as_bool();
    if (const auto* m = v->as_object().if_contains("model"); m && m->is_string()) model = std::string(m->as_string());
  }
  switch (turn.mode) {
    case FakeTurn::Mode::error:
      return FakeReply::json(turn.status, turn.error_body);
    case FakeTurn::Mode::stall:
      return (streamed ? stream(FakeTurn::say(""), model) : completion(FakeTurn::say(""), model))
          .with_fault(Fault::stall);
    case FakeTurn::Mode::cut: {
      FakeReply full = stream(turn, model);
      full.chunks.resize(std::min<std::size_t>(full.chunks.size(), 2));
      return std::move(full).with_fault(Fault::cut);
    }
    case FakeTurn::Mode::answer:
      break;
  }
  return streamed ? stream(turn, model) : completion(turn, model);
}

}  // namespace malvoss::testing
