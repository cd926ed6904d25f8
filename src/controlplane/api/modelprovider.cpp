// Model-provider endpoints: presets, OpenCode's provider file on this machine, and the
// connectivity probe. No answer carries an API key; only administrators may change the file or
// make this machine send a stored key anywhere.
#include <string>

#include "controlplane/api/api.hpp"
#include "controlplane/modelconfig/modelconfig.hpp"
#include "controlplane/modelconfig/probe.hpp"
#include "platform/text/text.hpp"

namespace malvoss::controlplane::api {

namespace {

namespace mc = modelconfig;

// Body shared by the save and the test endpoint. Fields the caller leaves out stay empty, and each
// endpoint gives emptiness its own meaning: a save may keep the stored key, a test fills the gaps
// from the stored provider.
struct ProviderUpdateRequest {
  std::string id;
  std::string name;
  std::string base_url;
  std::string api_key;
  std::vector<std::string> models;
  std::string default_model;

  static constexpr auto json_record() {
    using T = ProviderUpdateRequest;
    return json::record("providerUpdateRequest", json::field("id", &T::id), json::field("name", &T::name),
                        json::field("base_url", &T::base_url), json::field("api_key", &T::api_key),
                        json::field("models", &T::models), json::field("default_model", &T::default_model));
  }
};

struct PresetsResponse {
  std::vector<mc::Preset> presets;
  static constexpr auto json_record() {
    using T = PresetsResponse;
    return json::record("presetsResponse", json::field("presets", &T::presets));
  }
};

// An answer computed off the I/O thread, written afterwards.
struct Answer {
  int status = 200;
  std::string body;
};

// If even the error body cannot be encoded, the status is kept and the body is left empty.
Answer error_answer(int status, std::string code, std::string message) {
  auto body = json::encode(ErrorResponse{std::move(code), std::move(message)});
  return Answer{status, body ? std::move(*body) : std::string()};
}

// Encoded whole before anything is written.
template <class T>
Answer ok_answer(const T& value) {
  auto body = json::encode(value);
  // Since nothing has been sent yet, a failed encoding can still become a clean 500.
  if (!body) return error_answer(500, "internal_error", "failed to encode response");
  return Answer{200, std::move(*body)};
}

// `unreadable` is the message for the caller. The load error itself is dropped, and the text lets
// each endpoint say what the failure means for it.
Answer read_snapshot(const std::string& path, const char* unreadable) {
  auto snap = mc::load(path);
  if (!snap) return error_answer(500, "model_config_unreadable", unreadable);
  return ok_answer(*snap);
}

Answer path_missing() { return error_answer(500, "internal_error", "cannot locate the model config path"); }

// Saves, then loads the file again, so the answer shows what is now stored and not what was sent.
// Blocks on file access, so handlers run it on the pool.
Answer put_provider(const ProviderUpdateRequest& body) {
  auto path = mc::default_path();
  if (!path) return path_missing();
  mc::Provider in{body.id, body.name, body.base_url, body.api_key, body.models, body.default_model};
  // Every save failure becomes a 400 carrying the save's own message, such as the one for a new
  // provider without a key.
  if (auto st = mc::save(*path, in); !st) return error_answer(400, "model_config_invalid", st.error().message());
  // The file has already changed here, so a 500 from this step does not mean the save was undone.
  return read_snapshot(*path, "the config was written but could not be read back");
}

// Fills whatever the request leaves empty from the stored primary provider, then probes. For
// example, {} tests the stored address, key and first model, while an address, key and model given
// together never touch the file.
Answer test_provider(const platform::Context& ctx, const ProviderUpdateRequest& body, Duration timeout) {
  std::string base(mc::trim_trailing_slashes(platform::trim_space(body.base_url)));
  std::string key(platform::trim_space(body.api_key));
  std::string model(platform::trim_space(body.default_model));
  if (base.empty() || key.empty() || model.empty()) {
    auto path = mc::default_path();
    if (!path) return path_missing();
    auto primary = mc::load_primary(*path);
    if (!primary) return error_answer(400, "no_provider", "还没有可测试的模型配置，请先填写并保存");
    // Trimmed the same way as the requested address, so blanks around it or slashes at its end do
    // not make the same address look foreign.
    std::string stored_base(mc::trim_trailing_slashes(platform::trim_space(primary->base_url)));
    // The address must be settled before the key: an omitted one becomes the stored one and so
    // qualifies for the stored key in the next step.
    if (base.empty()) base = stored_base;
    // The stored key goes only to the address it was stored for.
    if (key.empty() && base == stored_base) key = primary->api_key;
    // Takes the first entry of the stored model list.
    if (model.empty() && !primary->models.empty()) model = primary->models.front();
  }
  // Still reachable after the fill-in, for instance when another address was given without a key.
  if (base.empty() || key.empty() || model.empty()) {
    return error_answer(400, "invalid_request", "base_url、api_key 与模型名都必须有值");
  }
  mc::ProbeOptions opts;
  opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  // A probe that fails is still a 200 here; the outcome is in the body, as with ok:false and
  // status 401 for a rejected key.
  return ok_answer(mc::probe_provider(ctx, base, key, model, opts));
}

// False means the handler must stop at once. A signed-in account that is not an administrator gets
// its 403 here; without a principal nothing is written at this level.
bool require_admin(Request& req, Response& res) {
  auto p = API::require_user(req, res);
  if (!p) return false;
  if (!p->is_admin()) {
    API::write_api_error(res, 403, "forbidden", "forbidden");
    return false;
  }
  return true;
}

}  // namespace

// Runs straight on the I/O thread, as it touches neither the file nor the network.
Awaitable<void> API::handle_list_model_presets(Request&, Response& res) {
  Answer a = ok_answer(PresetsResponse{mc::presets()});
  write_raw_json(res, a.status, a.body);
  co_return;
}

// Open to accounts that are not administrators: the snapshot says only whether a key is stored,
// through has_key. The file is read on the pool.
Awaitable<void> API::handle_get_model_provider(Request& req, Response& res) {
  auto fn = []() -> Answer {
    auto path = mc::default_path();
    if (!path) return path_missing();
    return read_snapshot(*path, "the OpenCode config file could not be read");
  };
  auto ctx = req.context();
  auto a = co_await pool->run(ctx, std::move(fn));
  if (!a) co_return;  // the caller has gone
  write_raw_json(res, a->status, a->body);
}

Awaitable<void> API::handle_put_model_provider(Request& req, Response& res) {
  // Comes before the body is read, so a caller without the right gets 403 whatever was sent.
  if (!require_admin(req, res)) co_return;
  ProviderUpdateRequest body;
  if (auto st = co_await decode_request(req, res, body); !st) {
    write_api_error(res, 400, "invalid_request", "invalid request body");
    co_return;
  }
  // The body is moved into the closure, which may run on another thread while this coroutine is
  // suspended.
  auto fn = [body = std::move(body)]() { return put_provider(body); };
  auto ctx = req.context();
  auto a = co_await pool->run(ctx, std::move(fn));
  if (!a) co_return;
  write_raw_json(res, a->status, a->body);
}

Awaitable<void> API::handle_test_model_provider(Request& req, Response& res) {
  if (!require_admin(req, res)) co_return;
  ProviderUpdateRequest body;
  if (auto st = co_await decode_request(req, res, body); !st) {
    write_api_error(res, 400, "invalid_request", "invalid request body");
    co_return;
  }
  auto ctx = req.context();
  // Carries the request's context into the probe, along with the configured timeout that limits
  // it.
  auto fn = [ctx, body = std::move(body), timeout = model_probe_timeout]() { return test_provider(ctx, body, timeout); };
  auto a = co_await pool->run(ctx, std::move(fn));
  if (!a) co_return;
  write_raw_json(res, a->status, a->body);
}

}  // namespace malvoss::controlplane::api
