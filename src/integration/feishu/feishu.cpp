/*
 * Talks to the Feishu open API to add records to a bitable table and to upload attachments for it.
 * Both operations check their configuration, obtain a tenant access token, send one request and
 * unwrap the same code/msg/data envelope. The token is cached in the client and shared by both,
 * with its value and expiry guarded by one mutex. Failures come back as errors prefixed with the
 * step that failed.
 */
#include "integration/feishu/feishu.hpp"

#include <fmt/format.h>

#include <utility>

#include "platform/http/http_client.hpp"
#include "platform/http/multipart.hpp"
#include "platform/json/json_record.hpp"
#include "platform/text/text.hpp"

namespace malvoss::integration::feishu {

namespace {

namespace json = platform::json;
namespace http = platform::http;
using platform::Error;
using platform::fail;
using platform::wrap;

constexpr std::string_view kTokenPath = "/open-apis/auth/v3/tenant_access_token/internal";
constexpr std::string_view kUploadPath = "/open-apis/drive/v1/medias/upload_all";
// Taken off the token's lifetime, so a token is renewed before it runs out: with 7200 seconds it
// is reused for 6900.
constexpr auto kTokenMargin = std::chrono::seconds(300);
// Used when the answer gives no positive expire.
constexpr std::int64_t kDefaultTokenLifetime = 7200;

struct TokenRequest {
  std::string app_id;
  std::string app_secret;
  static constexpr auto json_record() {
    return json::record("tokenRequest", json::field("app_id", &TokenRequest::app_id),
                        json::field("app_secret", &TokenRequest::app_secret));
  }
};

struct TokenResponse {
  std::int64_t code = 0;
  std::string msg;
  std::string tenant_access_token;
  std::int64_t expire = 0;
  static constexpr auto json_record() {
    using T = TokenResponse;
    return json::record("tokenResponse", json::field("code", &T::code), json::field("msg", &T::msg),
                        json::field("tenant_access_token", &T::tenant_access_token),
                        json::field("expire", &T::expire));
  }
};

// The envelope shared by record creation and upload. data stays raw JSON because its shape depends
// on the call; it is decoded in a second step, once code is known to be 0.
struct APIResponse {
  std::int64_t code = 0;
  std::string msg;
  json::RawJson data;
  static constexpr auto json_record() {
    using T = APIResponse;
    return json::record("apiResponse", json::field("code", &T::code), json::field("msg", &T::msg),
                        json::field("data", &T::data));
  }
};

struct CreateRecordBody {
  Fields fields;
  static constexpr auto json_record() {
    return json::record("createRecordBody", json::field("fields", &CreateRecordBody::fields));
  }
};

struct RecordRef {
  std::string record_id;
  static constexpr auto json_record() { return json::record("recordRef", json::field("record_id", &RecordRef::record_id)); }
};

// Mirrors the nesting of the answer, where the id sits at data.record.record_id.
struct CreateRecordResponse {
  RecordRef record;
  static constexpr auto json_record() {
    return json::record("createRecordResponse", json::field("record", &CreateRecordResponse::record));
  }
};

struct UploadResponse {
  std::string file_token;
  static constexpr auto json_record() {
    return json::record("uploadResponse", json::field("file_token", &UploadResponse::file_token));
  }
};

std::string trimmed(std::string_view s) { return std::string(platform::trim_space(s)); }

// `what` becomes the prefix of a decoding error. A decoded but empty result is not an error here;
// callers check the member they need.
template <class T>
Result<T> decode_data(const json::RawJson& data, std::string_view what) {
  // An absent data member decodes as null, which leaves the record empty.
  auto got = json::decode<T>(data.empty() ? std::string_view("null") : std::string_view(data.text));
  if (!got) return fail(wrap(got.error(), what));
  return got;
}

}  // namespace

// Defined here so that only this file needs the HTTP client's type; the class holds it through a
// unique_ptr.
struct Client::Http {
  http::Client client;
};

// Trims the identifiers, so a value of only spaces counts as not configured in the checks below.
// Trailing slashes are removed from the base URL because each path starts with one. A null clock
// means the system clock for token expiry.
Client::Client(std::string_view app_id, std::string_view app_secret, std::string_view app_token,
               std::string_view table_id, ClientOptions options)
    : base_url_(trimmed(options.base_url)),
      app_id_(trimmed(app_id)),
      app_secret_(trimmed(app_secret)),
      app_token_(trimmed(app_token)),
      table_id_(trimmed(table_id)),
      http_(std::make_unique<Http>(Http{http::Client(http::ClientOptions{
          .timeout = options.request_timeout, .max_body = kMaxAnswerBytes, .clock = options.clock})})),
      clock_(options.clock ? options.clock : &platform::system_clock()) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

// Must be defined where Http is complete, since destroying the unique_ptr deletes it.
Client::~Client() = default;

// Returns the cached token while it is fresh and otherwise requests a new one. The mutex is held
// only to read and to store, not during the request, so callers who find the token stale together
// may each fetch one; the last to store wins.
Result<std::string> Client::tenant_access_token(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    // token_expiry_ already has the margin taken off, so a plain comparison is enough.
    if (!access_token_.empty() && clock_->now() < token_expiry_) return access_token_;
  }
  if (app_id_.empty() || app_secret_.empty()) return fail("feishu app_id or app_secret is not configured");

  auto body = json::encode(TokenRequest{app_id_, app_secret_});
  if (!body) return fail(wrap(body.error(), "marshal token request"));
  http::Request req;
  req.method = "POST";
  req.url = base_url_ + std::string(kTokenPath);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(*body);
  auto resp = http_->client.send(ctx, req);
  if (!resp) return fail(wrap(resp.error(), "token request failed"));

  auto answer = json::decode<TokenResponse>(resp->body);
  if (!answer) return fail(wrap(answer.error(), "decode token response"));
  // Code 0 with an empty token is also a failure; an empty string in the cache means that there is
  // no token.
  if (answer->code != 0 || answer->tenant_access_token.empty())
    return fail(fmt::format("feishu token failed: code={} msg={}", answer->code, answer->msg));

  const std::int64_t lifetime = answer->expire > 0 ? answer->expire : kDefaultTokenLifetime;
  std::lock_guard lk(mu_);
  access_token_ = answer->tenant_access_token;
  // The lifetime counts from the arrival of the answer. If it is shorter than the margin, say 200
  // seconds, the expiry lies 100 seconds in the past: this caller still gets the token, but the
  // next call fetches a new one.
  token_expiry_ = clock_->now() + std::chrono::seconds(lifetime) - kTokenMargin;
  return access_token_;
}

Result<std::string> Client::create_feedback_record(const Context& ctx, const Fields& fields) {
  // Checked before the token is requested, so an incomplete configuration costs no network call.
  if (app_token_.empty() || table_id_.empty())
    return fail("feishu bitable app_token or table_id is not configured");
  auto token = tenant_access_token(ctx);
  // Passed on without a prefix, as the token errors already name their step.
  if (!token) return fail(token.error());

  auto body = json::encode(CreateRecordBody{fields});
  if (!body) return fail(wrap(body.error(), "marshal create record body"));
  http::Request req;
  req.method = "POST";
  req.url = fmt::format("{}/open-apis/bitable/v1/apps/{}/tables/{}/records", base_url_, app_token_, table_id_);
  req.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json; charset=utf-8"}};
  req.body = std::move(*body);
  auto resp = http_->client.send(ctx, req);
  if (!resp) return fail(wrap(resp.error(), "create record request failed"));

  // The status is not examined: the answer's code decides.
  auto answer = json::decode<APIResponse>(resp->body);
  if (!answer) return fail(wrap(answer.error(), "decode create record response"));
  if (answer->code != 0) return fail(fmt::format("feishu create record failed: code={} msg={}", answer->code, answer->msg));
  auto data = decode_data<CreateRecordResponse>(answer->data, "decode create record data");
  if (!data) return fail(data.error());
  // Missing data ends up here too, because it decodes to an empty record.
  if (data->record.record_id.empty()) return fail("feishu create record returned empty record_id");
  return data->record.record_id;
}

// Sends the file as a multipart form and returns its file token. Only app_token is needed, not
// table_id, because the upload names the app as parent. `image` changes nothing but the
// parent_type field.
Result<std::string> Client::upload_attachment(const Context& ctx, std::string_view file_name, std::string_view bytes,
                                              bool image) {
  if (app_token_.empty()) return fail("feishu bitable app_token is not configured");
  auto token = tenant_access_token(ctx);
  if (!token) return fail(token.error());

  std::string body;
  // Room for the file plus the form's fields and boundaries, to avoid copying a large body as it
  // grows.
  body.reserve(bytes.size() + 1024);
  // The form writes into body through this pointer, so body must stay in place until the form is
  // closed.
  platform::MultipartWriter form(&body);
  // Kept in a named variable because the list below holds only views of its text.
  const std::string size = std::to_string(bytes.size());
  for (const auto& [name, value] : {std::pair<std::string_view, std::string_view>{"file_name", file_name},
                                    {"parent_type", image ? "bitable_image" : "bitable_file"},
                                    {"parent_node", app_token_},
                                    {"size", size}}) {
    if (auto st = form.write_field(name, value); !st) return fail(wrap(st.error(), "create multipart file field"));
  }
  if (auto st = form.create_form_file("file", file_name); !st)
    return fail(wrap(st.error(), "create multipart file field"));
  if (auto st = form.write(bytes); !st) return fail(wrap(st.error(), "write multipart file content"));
  // Writes the closing boundary, so it has to come before body is moved into the request.
  if (auto st = form.close(); !st) return fail(wrap(st.error(), "close multipart writer"));

  http::Request req;
  req.method = "POST";
  req.url = base_url_ + std::string(kUploadPath);
  // The content type comes from the form because it must name the same boundary as the body.
  req.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", form.form_data_content_type()}};
  req.body = std::move(body);
  auto resp = http_->client.send(ctx, req);
  if (!resp) return fail(wrap(resp.error(), "upload attachment request failed"));

  auto answer = json::decode<APIResponse>(resp->body);
  if (!answer) return fail(wrap(answer.error(), "decode upload response"));
  // As with record creation, the answer's code decides and the HTTP status is not examined.
  if (answer->code != 0)
    return fail(fmt::format("feishu upload attachment failed: code={} msg={}", answer->code, answer->msg));
  auto data = decode_data<UploadResponse>(answer->data, "decode upload data");
  if (!data) return fail(data.error());
  if (data->file_token.empty()) return fail("feishu upload attachment returned empty file_token");
  return data->file_token;
}

}  // namespace malvoss::integration::feishu
