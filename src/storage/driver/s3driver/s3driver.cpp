/*
 * Turns storage calls into signed S3 requests, and the answers back into storage results and
 * errors. A method checks its names, fills a Call and passes it to send_read(), or to send() when
 * the answer body goes to the caller; send() repeats send_once(), which works out the address,
 * signs and runs the transport. A failed answer travels as an error carrying S3Failure until the
 * storage method maps it with wrap_s3_err(), so the retry and create-only checks look at it before
 * that. The presign methods stop after signing and send nothing.
 */
#include "storage/driver/s3driver/s3driver.hpp"

#include <fmt/format.h>

#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "platform/async/select.hpp"
#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/strconv.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "platform/http/url.hpp"
#include "storage/driver/s3driver/sigv4.hpp"
#include "storage/driver/s3driver/transport.hpp"

namespace malvoss::storage::driver::s3driver {

using platform::fail;

namespace {

// 16 << 20 is 16,777,216 bytes (16 MiB), given to read_all() as its limit.
constexpr std::size_t kMaxAnswerBytes = 16 << 20;    // XML answers and error bodies
// 5LL << 30 is 5,368,709,120, which doesn't fit in 32 bits; without the LL the shift would
// overflow an int.
constexpr std::int64_t kMaxBufferedPart = 5LL << 30;  // S3's largest part

// Status and error code of a failed S3 answer, carried by the errors made from it.
struct S3Failure {
  int status = 0;
  std::string code;
};

// Changes ASCII letters only, whatever the locale; other bytes, UTF-8 included, stay as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Strips the double quotes that S3 puts round an ETag, so a quoted abc becomes plain abc. Both
// loops stop on an empty view, so a text of nothing but quotes gives an empty string.
std::string trim_etag(std::string_view e) {
  while (e.starts_with('"')) e.remove_prefix(1);
  while (e.ends_with('"')) e.remove_suffix(1);
  return std::string(e);
}

// The literal is a layout written as a sample date, not a time that is used. A value that doesn't
// parse gives kZeroTime instead of failing a call that otherwise succeeded.
TimePoint parse_http_time(std::string_view v) {
  auto t = platform::parse_time("Mon, 02 Jan 2006 15:04:05 GMT", v);
  return t ? *t : platform::kZeroTime;
}

TimePoint parse_iso_time(std::string_view v) {
  auto t = platform::parse_rfc3339(v);
  return t ? *t : platform::kZeroTime;
}

// Text that parse_int() refuses becomes 0, so a caller can't tell a real 0 from an unreadable
// number.
std::int64_t parse_i64(std::string_view v) {
  auto n = platform::parse_int(v, 10);
  return n ? *n : 0;
}

// The failure of a non-2xx answer (or a 200 whose body is an <Error>): "<op>: StatusCode: N,
// api error Code: Message", carrying S3Failure.
Error s3_failure(std::string_view op, int status, std::string_view body) {
  // Both stay empty when the body is empty or isn't XML, as with a HEAD answer, which has no body;
  // the error then gives the status alone. child_value() returns an empty string for a missing
  // node, so no null checks are needed.
  std::string code, message;
  pugi::xml_document doc;
  if (!body.empty() && doc.load_buffer(body.data(), body.size())) {
    auto e = doc.child("Error");
    code = e.child_value("Code");
    message = e.child_value("Message");
  }
  std::string text = fmt::format("{}: StatusCode: {}", op, status);
  if (!code.empty()) text += fmt::format(", api error {}: {}", code, message);
  return Error::with_payload(std::move(text), S3Failure{status, code});
}

// Maps a client failure onto the storage error values.
Error wrap_s3_err(const Error& err) {
  // The status decides when there is one, because a failed HEAD has nothing else to go by. A 412
  // has no case of its own and becomes a plain error, so create-only puts ask is_already_exists()
  // first. The text search below is for errors without S3Failure; what it doesn't recognise is
  // returned unchanged.
  if (const auto* f = err.as<S3Failure>()) {
    switch (f->status) {
      case 403: return with_detail(ErrPermission, err.message());
      case 404: return with_detail(ErrNotFound, err.message());
      case 409: return with_detail(ErrAlreadyExists, err.message());
      default: return Error::make(fmt::format("s3 error (status={}): {}", f->status, err.message()));
    }
  }
  const std::string& text = err.message();
  if (text.find("NoSuchKey") != std::string::npos || text.find("NoSuchBucket") != std::string::npos)
    return with_detail(ErrNotFound, text);
  if (text.find("AccessDenied") != std::string::npos) return with_detail(ErrPermission, text);
  return err;
}

// A create-only put refused because the object exists: told by status and code.
bool is_already_exists(const Error& err) {
  const auto* f = err.as<S3Failure>();
  if (f == nullptr) return false;
  // The code is compared as well because send_read() can make a failure from a 200 answer: status
  // 200 with code PreconditionFailed still counts as "exists".
  return f->status == 412 || f->status == 409 || f->code == "PreconditionFailed" ||
         f->code == "ConditionalRequestConflict";
}

Status check_pair(std::string_view bucket, std::string_view key) {
  // The bucket is checked first, so when both names are bad the error is about the bucket.
  if (auto s = validate_bucket(bucket); !s) return s;
  return validate_key(key);
}

// Goes through the text once, character by character, so the ampersand of an escape just written
// isn't escaped again. Bytes of multi-byte UTF-8 characters fall to the default case and stay
// whole.
std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// One S3 request before signing.
struct Call {
  // stream and stream_len aren't parameters: the methods that have a reader of known size set them
  // afterwards.
  Call(std::string op_, std::string method_, std::string_view bucket_, std::string_view key_,
       Fields query_ = {}, Fields headers_ = {}, std::string body_ = {})
      : op(std::move(op_)), method(std::move(method_)), bucket(bucket_), key(key_),
        query(std::move(query_)), headers(std::move(headers_)), body(std::move(body_)) {}

  std::string op;  // for error texts ("GetObject")
  std::string method;
  std::string bucket;
  std::string key;  // may be empty
  Fields query;
  Fields headers;
  std::string body;            // buffered body (signed), or
  // Borrowed, so the reader has to live until send() returns. When this is set, send_once()
  // doesn't look at body.
  Reader* stream = nullptr;    // streamed body of stream_len bytes (unsigned payload)
  std::int64_t stream_len = 0;
};

// Holds the settings for one endpoint. No method assigns a field after construction; what changes
// during a call lives in its Call and its locals. pb_ must not be null, since put, get, head and
// list all fill info.path through it.
class Driver final : public Storage {
 public:
  // The settings are copied out of cfg, which needn't outlive the constructor. The clock is kept
  // as a raw pointer, so one given by the caller has to outlive the driver; the transport is
  // shared.
  Driver(const Config& cfg, PathBuilderPtr pb, Options o)
      : signer_{{cfg.access_key, cfg.secret_key, ""}, cfg.region, "s3"},
        endpoint_(cfg.endpoint), region_(cfg.region), pb_(std::move(pb)),
        path_style_(use_path_style(cfg.endpoint)),
        clock_(o.clock ? o.clock : &platform::system_clock()),
        transport_(o.transport ? o.transport : default_transport()) {}

  PathBuilderPtr path_builder() const override { return pb_; }

  Result<PutObjectResult> put_object(const Context& ctx, std::string_view bucket,
                                     std::string_view key, Reader& body,
                                     std::span<const PutOption> opts) override;
  Result<GetObjectResult> get_object(const Context& ctx, std::string_view bucket,
                                     std::string_view key,
                                     std::span<const GetOption> opts) override;
  Result<ObjectInfo> head_object(const Context& ctx, std::string_view bucket,
                                 std::string_view key) override;
  Status delete_object(const Context& ctx, std::string_view bucket, std::string_view key) override;
  Status delete_objects(const Context& ctx, std::string_view bucket,
                        std::span<const std::string> keys) override;
  Result<ListObjectsOutput> list_objects(const Context& ctx, std::string_view bucket,
                                         std::string_view prefix,
                                         std::span<const ListOption> opts) override;
  Status copy_object(const Context& ctx, std::string_view src_bucket, std::string_view src_key,
                     std::string_view dst_bucket, std::string_view dst_key) override;
  Result<std::string> create_multipart_upload(const Context& ctx, std::string_view bucket,
                                              std::string_view key,
                                              std::span<const PutOption> opts) override;
  Result<CompletedPart> upload_part(const Context& ctx, std::string_view bucket,
                                    std::string_view key, std::string_view upload_id,
                                    int part_number, Reader& body) override;
  Status complete_multipart_upload(const Context& ctx, std::string_view bucket,
                                   std::string_view key, std::string_view upload_id,
                                   std::span<const CompletedPart> parts) override;
  Status abort_multipart_upload(const Context& ctx, std::string_view bucket, std::string_view key,
                                std::string_view upload_id) override;
  Result<std::string> presign_get_object(const Context& ctx, std::string_view bucket,
                                         std::string_view key, Duration lifetime,
                                         std::span<const GetOption> opts) override;
  Result<std::string> presign_put_object(const Context& ctx, std::string_view bucket,
                                         std::string_view key, Duration lifetime,
                                         std::span<const PutOption> opts) override;

 private:
  // One resolved address serves both the URL and the signature. The two have to agree on host and
  // path, or the service works out a different signature and refuses the request.
  struct Target {
    std::string origin;  // scheme://host[:port]
    std::string host;    // the Host header
    std::string path;    // encoded
  };
  Result<Target> target(std::string_view bucket, std::string_view key) const;
  // Sends a signed request; a non-2xx answer becomes an S3Failure error (body read). Passing
  // trouble of the service is retried.
  Result<HttpResponse> send(const Context& ctx, const Call& c);
  Result<HttpResponse> send_once(const Context& ctx, const Call& c);
  // send() and the whole (small) answer body.
  Result<std::pair<HttpResponse, std::string>> send_read(const Context& ctx, const Call& c);
  ObjectInfo info_from_headers(std::string_view bucket, std::string_view key,
                               const HttpResponse& r, bool with_metadata) const;
  Result<PutObjectResult> put_multipart(const Context& ctx, std::string_view bucket,
                                        std::string_view key, const PutOptions& o,
                                        std::string first, Reader& rest);
  Result<std::string> presign(std::string_view method, std::string_view bucket,
                              std::string_view key, Fields headers, Duration lifetime) const;

  Signer signer_;
  std::string endpoint_;
  std::string region_;
  PathBuilderPtr pb_;
  bool path_style_;
  platform::Clock* clock_;
  std::shared_ptr<Transport> transport_;
};

Result<Driver::Target> Driver::target(std::string_view bucket, std::string_view key) const {
  auto u = platform::url::parse_url(endpoint_);
  if (!u || u->scheme.empty() || u->host.empty())
    return platform::fail(
        fmt::format("s3: endpoint {} is not an absolute URL", platform::go_quote(endpoint_)));
  Target t;
  // Trailing slashes are dropped because the pieces added below bring their own; otherwise the
  // path would get a double slash and name another key.
  std::string base = u->escaped_path();
  while (base.ends_with('/')) base.pop_back();
  // The key is encoded here once, and the result goes unchanged into both the URL and the
  // signature. It's empty for calls on the bucket itself, such as listing.
  const std::string k = key.empty() ? "" : "/" + uri_encode(key, false);
  if (path_style_) {
    t.host = u->host;
    t.path = base + "/" + std::string(bucket) + k;
  } else {
    // The bucket moves into the host name, so the path holds only the key. Without a key it still
    // has to be at least "/".
    t.host = std::string(bucket) + "." + u->host;
    t.path = base + (k.empty() ? "/" : k);
  }
  t.origin = u->scheme + "://" + t.host;
  return t;
}

// The client's default retry: an answer of 500, 502, 503 or 504 is the service's own passing
// trouble ("InternalError", "SlowDown"), so the request goes again, up to three sends in all, after
// 50 then 100 ms (each halved at random, so that writers that collided spread out). A streamed
// body must be able to start again.
constexpr int kMaxSends = 3;
constexpr Duration kFirstBackoff = std::chrono::milliseconds(50);

// Only an error made from an S3 answer can qualify; one without S3Failure gives false and ends the
// retries at once.
bool is_passing_trouble(const Error& err) {
  const auto* f = err.as<S3Failure>();
  return f && (f->status == 500 || f->status == 502 || f->status == 503 || f->status == 504);
}

// sent counts the sends made so far and starts at 1: after the first the full wait is 50 ms and
// the result lies between 25 and 50, after the second it's 100 ms and the result lies between 50
// and 100. Each thread seeds a generator of its own, so no lock is needed.
Duration backoff(int sent) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  const auto full = kFirstBackoff * (1 << (sent - 1));
  std::uniform_int_distribution<std::int64_t> half(full.count() / 2, full.count());
  return Duration(half(rng));
}

Result<HttpResponse> Driver::send(const Context& ctx, const Call& c) {
  for (int sent = 1;; ++sent) {
    auto r = send_once(ctx, c);
    // Ends on success, on the third send, or on a failure that repeating wouldn't cure. In each
    // case the caller gets the outcome of the latest send.
    if (r || sent == kMaxSends || !is_passing_trouble(r.error())) return r;
    // The failed send may have used up part of the stream. If it can't go back to its start, the
    // S3 failure already at hand is returned, which tells more than a rewind error would.
    if (c.stream && !c.stream->rewind()) return r;
    // When the wait itself fails, for instance because ctx was cancelled, its error replaces the
    // S3 failure.
    if (auto s = platform::sleep_for(ctx, *clock_, backoff(sent)); !s) return fail(s.error());
  }
}

// Makes one attempt. Signing happens in here and not in send(), so each retry is signed with the
// current time and doesn't go out under an old date.
Result<HttpResponse> Driver::send_once(const Context& ctx, const Call& c) {
  auto t = target(c.bucket, c.key);
  if (!t) return fail(t.error());
  HttpRequest req;
  req.method = c.method;
  req.url = t->origin + t->path;
  if (!c.query.empty()) {
    // The URL and the signer both take their pairs from c.query; a change to one alone would break
    // the signature. The equals sign is written even for an empty value, so the flag uploads goes
    // out as "uploads=".
    std::string q;
    for (const auto& [k, v] : c.query) {
      if (!q.empty()) q += '&';
      q += uri_encode(k, true) + "=" + uri_encode(v, true);
    }
    req.url += "?" + q;
  }
  SignableRequest s{c.method, t->host, t->path, c.query, c.headers, ""};
  if (c.stream) {
    // Hashing a stream would mean reading it through before sending, so this marker takes the
    // place of the hash and the signature doesn't cover the body. A buffered body is hashed below.
    s.payload_hash = std::string(kUnsignedPayload);
    req.body_reader = c.stream;
    req.content_length = c.stream_len;
  } else {
    s.payload_hash = platform::crypto::sha256_hex(c.body);
    req.body = c.body;
  }
  // Added before signing so that the signature covers it. The fields that sign_headers() returns
  // are appended only afterwards.
  s.headers.emplace_back("x-amz-content-sha256", s.payload_hash);
  req.headers = s.headers;
  for (auto& h : sign_headers(signer_, s, clock_->now())) req.headers.push_back(std::move(h));
  // The signer got the same t->host through the SignableRequest; a different value here would make
  // the signature fail.
  req.headers.emplace_back("Host", t->host);

  auto r = transport_->round_trip(ctx, req);
  if (!r) return fail(r.error());
  if (r->status / 100 != 2) {
    // The error code is in the body, so it's read before the close. If reading fails, the error is
    // made from the status alone.
    auto body = read_all(*r->body, kMaxAnswerBytes);
    (void)r->body->close();
    return fail(s3_failure(c.op, r->status, body ? *body : std::string()));
  }
  return r;
}

Result<std::pair<HttpResponse, std::string>> Driver::send_read(const Context& ctx, const Call& c) {
  auto r = send(ctx, c);
  if (!r) return fail(r.error());
  auto body = read_all(*r->body, kMaxAnswerBytes);
  // The body is closed before either result is looked at, so a failed read doesn't leave it open.
  // The read error is reported ahead of a close error.
  auto closed = r->body->close();
  if (!body) return fail(body.error());
  if (!closed) return fail(closed.error());
  // CopyObject and CompleteMultipartUpload may fail after answering 200.
  if (std::string_view(*body).find("<Error>") != std::string_view::npos) {
    // The text search above spares ordinary answers a parse. child() looks only at the top level,
    // so the Error entries inside a DeleteResult aren't taken for a failed request;
    // delete_objects() reads those itself.
    pugi::xml_document doc;
    if (doc.load_buffer(body->data(), body->size()) && doc.child("Error"))
      return fail(s3_failure(c.op, r->status, *body));
  }
  // The response's own body is already read and closed at this point: callers use its headers and
  // take the content from the string.
  return std::pair{std::move(*r), std::move(*body)};
}

// Serves both GET and HEAD. Values that are missing or malformed don't fail the call; size and
// time then take the fallbacks of parse_i64() and parse_http_time().
ObjectInfo Driver::info_from_headers(std::string_view bucket, std::string_view key,
                                     const HttpResponse& r, bool with_metadata) const {
  ObjectInfo info;
  info.path = pb_->build(bucket, key);
  info.size = parse_i64(r.header("Content-Length"));
  info.etag = trim_etag(r.header("ETag"));
  info.content_type = r.header("Content-Type");
  info.last_modified = parse_http_time(r.header("Last-Modified"));
  if (with_metadata) {
    for (const auto& [k, v] : r.headers) {
      const std::string name = lower(k);
      // "x-amz-meta-" has 11 characters, so substr(11) turns "x-amz-meta-owner" into "owner".
      // Header names ignore case, hence the lowering first; metadata names therefore come back in
      // lower case.
      if (name.starts_with("x-amz-meta-")) info.metadata.emplace(name.substr(11), v);
    }
  }
  return info;
}

// Options left empty produce no header at all. With all false the list ends after Content-Type.
Fields put_headers(const PutOptions& o, bool all) {
  Fields h;
  if (!o.content_type.empty()) h.emplace_back("Content-Type", o.content_type);
  if (!all) return h;
  if (!o.content_md5.empty()) h.emplace_back("Content-MD5", o.content_md5);
  for (const auto& [k, v] : o.metadata) h.emplace_back("x-amz-meta-" + k, v);
  if (!o.storage_class.empty()) h.emplace_back("x-amz-storage-class", o.storage_class);
  return h;
}

// Chooses among three routes. A body of known size is streamed in one request, a short one of
// unknown size is buffered and sent in one request, and a longer one goes to put_multipart()
// together with the bytes already read.
Result<PutObjectResult> Driver::put_object(const Context& ctx, std::string_view bucket,
                                           std::string_view key, Reader& body,
                                           std::span<const PutOption> opts) {
  if (auto s = check_pair(bucket, key); !s) return fail(s.error());
  const PutOptions o = apply_options<PutOptions>(opts);
  Call c{"PutObject", "PUT", std::string(bucket), std::string(key), {}, put_headers(o, true)};
  // Makes the service itself refuse the write when the key exists. Looking first with a HEAD would
  // leave a gap in which another writer could create the object.
  if (o.if_not_exists) c.headers.emplace_back("If-None-Match", "*");

  auto known = body.size();
  if (known) {
    c.stream = &body;
    c.stream_len = *known;
  } else {
    // A stream of unknown length: what fits in one part goes in one request with its exact
    // length; anything longer goes up in parts.
    std::string first(kUploadPartSize + 1, '\0');
    // read() may give fewer bytes than asked for, so the loop goes on until the buffer is full or
    // a read gives 0, the end. The buffer's one extra byte tells "exactly one part" from "more": a
    // stream of kUploadPartSize bytes stops with got equal to that size and goes as one PUT, while
    // one byte more takes the multipart route.
    std::size_t got = 0;
    while (got < first.size()) {
      auto n = body.read({first.data() + got, first.size() - got});
      if (!n) return fail(n.error());
      if (*n == 0) break;
      got += *n;
    }
    // Cuts off the zero bytes the buffer was created with; they would otherwise become part of the
    // object.
    first.resize(got);
    if (got > kUploadPartSize) return put_multipart(ctx, bucket, key, o, std::move(first), body);
    c.body = std::move(first);
  }

  auto r = send_read(ctx, c);
  if (!r) {
    // Has to come before wrap_s3_err(), which would turn a 412 into a plain error.
    if (o.if_not_exists && is_already_exists(r.error()))
      return fail(with_detail(ErrAlreadyExists, r.error().message()));
    return fail(wrap_s3_err(r.error()));
  }
  const HttpResponse& h = r->first;
  PutObjectResult out;
  out.info.path = pb_->build(bucket, key);
  out.info.size = parse_i64(h.header("x-amz-object-size"));
  out.info.etag = trim_etag(h.header("ETag"));
  // Type and metadata repeat what the caller asked for, and the time is this driver's clock, not
  // one reported by the service.
  out.info.content_type = o.content_type;
  out.info.metadata = o.metadata;
  out.info.last_modified = clock_->now();
  out.version_id = h.header("x-amz-version-id");
  return out;
}

// Expects first to hold the kUploadPartSize + 1 bytes that put_object() took from the stream, with
// rest standing right behind them. With P for the part size, a stream of 2P + 1 bytes becomes
// parts of P, P and 1, and one of 2P bytes becomes two parts of P with no empty part at the end.
Result<PutObjectResult> Driver::put_multipart(const Context& ctx, std::string_view bucket,
                                              std::string_view key, const PutOptions& o,
                                              std::string first, Reader& rest) {
  Call create{"CreateMultipartUpload", "POST", std::string(bucket), std::string(key),
              {{"uploads", ""}}, put_headers(o, true)};
  // Content-MD5 describes the body of the request that carries it, and this request has none. The
  // caller's value is compared with the digest of all the parts further down instead.
  std::erase_if(create.headers, [](const auto& h) { return h.first == "Content-MD5"; });
  auto created = send_read(ctx, create);
  if (!created) return fail(wrap_s3_err(created.error()));
  pugi::xml_document doc;
  doc.load_buffer(created->second.data(), created->second.size());
  // An answer of another shape gives an empty id, which the next line catches. Without an id there
  // is no upload to abort, so that failure returns directly.
  const std::string id = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
  if (id.empty()) return platform::fail("s3: CreateMultipartUpload answered no upload id");

  // S3 keeps uploaded parts until the upload is completed or aborted, so failures from here on go
  // through this. The abort runs without the caller's cancellation, since a cancelled ctx may be
  // the very cause, and its own result is dropped so that the first error is the one reported.
  auto abort = [&](Error err) -> Result<PutObjectResult> {
    (void)abort_multipart_upload(platform::without_cancel(ctx), bucket, key, id);
    return fail(std::move(err));
  };
  platform::crypto::Digest md5(platform::crypto::Digest::Algorithm::Md5);
  std::vector<CompletedPart> parts;
  // `cur` holds more than a part while more parts follow, at most one for the last.
  std::string cur = std::move(first);
  // S3 numbers parts from 1.
  for (int n = 1;; ++n) {
    const bool last = cur.size() <= kUploadPartSize;
    std::string next;
    if (!last) {
      // Copies everything behind the first kUploadPartSize bytes, so it has to run before the
      // resize that discards them.
      next.assign(cur, kUploadPartSize);
      cur.resize(kUploadPartSize);
    }
    // Parts are added in order and with the same bytes that are uploaded, so the digest at the end
    // is that of the whole object.
    md5.update(cur);
    // Reads out of cur, which therefore must not change until upload_part() returns.
    BytesReader part(cur);
    auto done = upload_part(ctx, bucket, key, id, n, part);
    // upload_part() has already mapped this error, so it's passed on without wrap_s3_err().
    if (!done) return abort(done.error());
    parts.push_back(*done);
    if (last) break;
    cur = std::move(next);
    // Refills until cur is one byte over a part or the stream ends. It starts with the byte left
    // over from before, reads in behind it, and trims to what really arrived; a read of 0 leaves
    // cur as the last part.
    while (cur.size() <= kUploadPartSize) {
      const std::size_t at = cur.size();
      cur.resize(kUploadPartSize + 1);
      auto got = rest.read({cur.data() + at, cur.size() - at});
      if (!got) return abort(got.error());
      cur.resize(at + *got);
      if (*got == 0) break;
    }
  }
  // Compared before completion, while the object doesn't exist yet, so a mismatch leaves nothing
  // under the key. The digest is encoded in base64 first because that is the form of Content-MD5.
  if (!o.content_md5.empty() &&
      !platform::crypto::constant_time_equal(o.content_md5, platform::base64::Std.encode(md5.finish())))
    return abort(Error::make("content md5 mismatch"));

  std::string xml = "<CompleteMultipartUpload>";
  for (const auto& p : parts)
    xml += fmt::format("<Part><ETag>{}</ETag><PartNumber>{}</PartNumber></Part>", xml_escape(p.etag),
                       p.part_number);
  xml += "</CompleteMultipartUpload>";
  Call complete{"CompleteMultipartUpload", "POST", std::string(bucket), std::string(key),
                {{"uploadId", id}}, {}, std::move(xml)};
  // The condition belongs on this request, as completing the upload is what makes the object
  // appear.
  if (o.if_not_exists) complete.headers.emplace_back("If-None-Match", "*");
  auto r = send_read(ctx, complete);
  if (!r) {
    if (o.if_not_exists && is_already_exists(r.error()))
      return abort(with_detail(ErrAlreadyExists, r.error().message()));
    return abort(wrap_s3_err(r.error()));
  }
  pugi::xml_document res;
  // The ETag of the finished object is in the XML body here, not in a header as with a single PUT.
  res.load_buffer(r->second.data(), r->second.size());
  PutObjectResult out;
  out.info.path = pb_->build(bucket, key);
  out.info.etag = trim_etag(res.child("CompleteMultipartUploadResult").child_value("ETag"));
  out.info.content_type = o.content_type;
  out.info.metadata = o.metadata;
  out.info.last_modified = clock_->now();
  out.version_id = r->first.header("x-amz-version-id");
  return out;
}

// Uses send() instead of send_read(), so the content isn't held in memory: the open body passes to
// the caller, who reads and closes it. Retries cover only the time until the answer's headers
// arrive, not trouble while the body is being read.
Result<GetObjectResult> Driver::get_object(const Context& ctx, std::string_view bucket,
                                           std::string_view key, std::span<const GetOption> opts) {
  if (auto s = check_pair(bucket, key); !s) return fail(s.error());
  const GetOptions o = apply_options<GetOptions>(opts);
  Call c{"GetObject", "GET", std::string(bucket), std::string(key)};
  if (o.byte_range)
    c.headers.emplace_back("Range", fmt::format("bytes={}-{}", o.byte_range->start, o.byte_range->end));
  // Both ends of an HTTP range are included, so start 1 and end 3 ask for three bytes.
  auto r = send(ctx, c);
  if (!r) return fail(wrap_s3_err(r.error()));
  GetObjectResult out;
  out.info = info_from_headers(bucket, key, *r, false);
  out.body = std::move(r->body);
  return out;
}

Result<ObjectInfo> Driver::head_object(const Context& ctx, std::string_view bucket,
                                       std::string_view key) {
  if (auto s = check_pair(bucket, key); !s) return fail(s.error());
  // A HEAD answer has no body, so a failure carries its status and no code; 404 becomes
  // ErrNotFound through the status alone.
  auto r = send_read(ctx, Call{"HeadObject", "HEAD", std::string(bucket), std::string(key)});
  if (!r) return fail(wrap_s3_err(r.error()));
  return info_from_headers(bucket, key, r->first, true);
}

Status Driver::delete_object(const Context& ctx, std::string_view bucket, std::string_view key) {
  if (auto s = check_pair(bucket, key); !s) return s;
  // S3 also answers with success when the key doesn't exist, so deleting twice isn't an error
  // there.
  auto r = send_read(ctx, Call{"DeleteObject", "DELETE", std::string(bucket), std::string(key)});
  if (!r) return fail(wrap_s3_err(r.error()));
  return {};
}

Status Driver::delete_objects(const Context& ctx, std::string_view bucket,
                              std::span<const std::string> keys) {
  // All names are checked before anything is sent, so one bad key means that nothing is deleted.
  // An empty list succeeds without a request, but only after the bucket name has passed.
  if (auto s = validate_bucket(bucket); !s) return s;
  for (const auto& k : keys)
    if (auto s = validate_key(k); !s) return s;
  if (keys.empty()) return {};
  std::string xml = "<Delete>";
  for (const auto& k : keys) xml += "<Object><Key>" + xml_escape(k) + "</Key></Object>";
  xml += "</Delete>";
  // The digest has to be taken before xml is moved away. A braced list is evaluated from left to
  // right, even for a constructor call; with parentheses that order wouldn't be guaranteed.
  Call c{"DeleteObjects", "POST", std::string(bucket), "", {{"delete", ""}},
         {{"Content-MD5", platform::base64::Std.encode(platform::crypto::md5(xml))},
          {"Content-Type", "application/xml"}},
         std::move(xml)};
  auto r = send_read(ctx, c);
  if (!r) return fail(wrap_s3_err(r.error()));
  pugi::xml_document doc;
  doc.load_buffer(r->second.data(), r->second.size());
  // The request as a whole can succeed while single keys fail. Those come back as Error entries
  // and are gathered into one error that names each key; keys without an entry raise no complaint.
  std::vector<DeleteFailure> failures;
  for (auto e : doc.child("DeleteResult").children("Error"))
    failures.push_back({e.child_value("Key"),
                        Error::make(fmt::format("{}: {}", e.child_value("Code"), e.child_value("Message")))});
  if (failures.empty()) return {};
  return fail(bulk_delete_error(std::move(failures)));
}

Result<ListObjectsOutput> Driver::list_objects(const Context& ctx, std::string_view bucket,
                                               std::string_view prefix,
                                               std::span<const ListOption> opts) {
  if (auto s = validate_bucket(bucket); !s) return fail(s.error());
  const ListOptions o = apply_options<ListOptions>(opts);
  // Fetches a single page. The prefix is sent even when it's empty, while the optional parameters
  // below are added only when set.
  Call c{"ListObjectsV2", "GET", std::string(bucket), "", {{"list-type", "2"}, {"prefix", std::string(prefix)}}};
  if (!o.start_after.empty()) c.query.emplace_back("start-after", o.start_after);
  if (!o.continuation_token.empty()) c.query.emplace_back("continuation-token", o.continuation_token);
  // Zero or less leaves the limit to the service. Larger values are capped before the narrowing
  // cast so that they can't wrap round: 3,000,000,000 goes out as 2,147,483,647.
  if (o.max_keys > 0)
    c.query.emplace_back("max-keys", std::to_string(static_cast<std::int32_t>(
                                         std::min<std::int64_t>(o.max_keys, INT32_MAX))));
  // With the delimiter, deeper keys are folded together: for prefix "a/" the key "a/b/c" is
  // reported as the common prefix "a/b/" and not as an object.
  if (!o.recursive) c.query.emplace_back("delimiter", "/");
  auto r = send_read(ctx, c);
  if (!r) return fail(wrap_s3_err(r.error()));
  pugi::xml_document doc;
  // An unreadable answer has to fail here, or it would look like an empty last page and end the
  // caller's paging early.
  if (!doc.load_buffer(r->second.data(), r->second.size()))
    return platform::fail("s3: ListObjectsV2 answered no XML");
  auto root = doc.child("ListBucketResult");
  ListObjectsOutput out;
  for (auto e : root.children("Contents")) {
    const std::string key = e.child_value("Key");
    if (key.empty()) continue;
    ObjectInfo info;
    info.path = pb_->build(bucket, key);
    info.size = parse_i64(e.child_value("Size"));
    info.etag = e.child_value("ETag");
    info.last_modified = parse_iso_time(e.child_value("LastModified"));
    out.contents.push_back(std::move(info));
  }
  for (auto p : root.children("CommonPrefixes")) out.common_prefixes.emplace_back(p.child_value("Prefix"));
  // Anything but the exact text "true", a missing element included, means that this is the last
  // page. Otherwise the token below goes into the next call as its continuation_token.
  out.is_truncated = std::string_view(root.child_value("IsTruncated")) == "true";
  out.next_continuation_token = root.child_value("NextContinuationToken");
  return out;
}

Status Driver::copy_object(const Context& ctx, std::string_view src_bucket,
                           std::string_view src_key, std::string_view dst_bucket,
                           std::string_view dst_key) {
  // The destination is the address of the request and the source travels only in a header, so both
  // pairs are checked before either is used. The service copies the bytes itself; none pass
  // through here.
  if (auto s = validate_bucket(src_bucket); !s) return s;
  if (auto s = validate_bucket(dst_bucket); !s) return s;
  if (auto s = validate_key(src_key); !s) return s;
  if (auto s = validate_key(dst_key); !s) return s;
  // The copy source is a URL path: keys with spaces, "+", "?" or "%" must be escaped.
  Call c{"CopyObject", "PUT", std::string(dst_bucket), std::string(dst_key), {},
         {{"x-amz-copy-source", "/" + std::string(src_bucket) + "/" + uri_encode(src_key, false)}}};
  auto r = send_read(ctx, c);
  if (!r) return fail(wrap_s3_err(r.error()));
  return {};
}

Result<std::string> Driver::create_multipart_upload(const Context& ctx, std::string_view bucket,
                                                    std::string_view key,
                                                    std::span<const PutOption> opts) {
  if (auto s = check_pair(bucket, key); !s) return fail(s.error());
  const PutOptions o = apply_options<PutOptions>(opts);
  Call c{"CreateMultipartUpload", "POST", std::string(bucket), std::string(key),
         {{"uploads", ""}}, put_headers(o, false)};
  auto r = send_read(ctx, c);
  if (!r) return fail(wrap_s3_err(r.error()));
  pugi::xml_document doc;
  doc.load_buffer(r->second.data(), r->second.size());
  return std::string(doc.child("InitiateMultipartUploadResult").child_value("UploadId"));
}

// Sends one part of an upload begun earlier and returns the number with the ETag. The caller keeps
// that pair, because completion has to list it.
Result<CompletedPart> Driver::upload_part(const Context& ctx, std::string_view bucket,
                                          std::string_view key, std::string_view upload_id,
                                          int part_number, Reader& body) {
  if (auto s = check_pair(bucket, key); !s) return fail(s.error());
  Call c{"UploadPart", "PUT", std::string(bucket), std::string(key),
         {{"partNumber", std::to_string(part_number)}, {"uploadId", std::string(upload_id)}}};
  // Asks whether the size is known, not whether it's above zero. If it isn't known, the part is
  // read into memory first, because the request states its length ahead of the body.
  if (auto n = body.size()) {
    c.stream = &body;
    c.stream_len = *n;
  } else {
    auto all = read_all(body, kMaxBufferedPart);
    if (!all) return fail(all.error());
    c.body = std::move(*all);
  }
  auto r = send_read(ctx, c);
  if (!r) return fail(wrap_s3_err(r.error()));
  return CompletedPart{part_number, trim_etag(r->first.header("ETag"))};
}

// Lists the parts in the order given. S3 wants them by ascending part number, so a caller that
// uploads in parallel has to sort them first.
Status Driver::complete_multipart_upload(const Context& ctx, std::string_view bucket,
                                         std::string_view key, std::string_view upload_id,
                                         std::span<const CompletedPart> parts) {
  if (auto s = check_pair(bucket, key); !s) return s;
  std::string xml = "<CompleteMultipartUpload>";
  for (const auto& p : parts)
    xml += fmt::format("<Part><ETag>{}</ETag><PartNumber>{}</PartNumber></Part>", xml_escape(p.etag),
                       p.part_number);
  xml += "</CompleteMultipartUpload>";
  Call c{"CompleteMultipartUpload", "POST", std::string(bucket), std::string(key),
         {{"uploadId", std::string(upload_id)}}, {}, std::move(xml)};
  auto r = send_read(ctx, c);
  if (!r) return fail(wrap_s3_err(r.error()));
  return {};
}

Status Driver::abort_multipart_upload(const Context& ctx, std::string_view bucket,
                                      std::string_view key, std::string_view upload_id) {
  if (auto s = check_pair(bucket, key); !s) return s;
  // The uploadId in the query is what makes this drop the upload's parts; a DELETE without it
  // would remove the object under the key.
  auto r = send_read(ctx, Call{"AbortMultipartUpload", "DELETE", std::string(bucket),
                               std::string(key), {{"uploadId", std::string(upload_id)}}});
  if (!r) return fail(wrap_s3_err(r.error()));
  return {};
}

// Works entirely on this side, so a missing bucket or a refused key shows only when the URL is
// used. The headers go into the signature but not into the URL as usable values: whoever uses it
// has to send the same names and values again. The validity period starts at the time of clock_.
Result<std::string> Driver::presign(std::string_view method, std::string_view bucket,
                                    std::string_view key, Fields headers,
                                    Duration lifetime) const {
  auto t = target(bucket, key);
  if (!t) return fail(t.error());
  SignableRequest s{std::string(method), t->host, t->path, {}, std::move(headers), ""};
  return t->origin + t->path + "?" + presign_query(signer_, s, clock_->now(), lifetime);
}

Result<std::string> Driver::presign_get_object(const Context&, std::string_view bucket,
                                               std::string_view key, Duration lifetime,
                                               std::span<const GetOption> opts) {
  if (auto s = check_pair(bucket, key); !s) return fail(s.error());
  const GetOptions o = apply_options<GetOptions>(opts);
  // A range is signed in as a header, so the URL is good for a request that sends this same Range.
  Fields h;
  if (o.byte_range)
    h.emplace_back("Range", fmt::format("bytes={}-{}", o.byte_range->start, o.byte_range->end));
  return presign("GET", bucket, key, std::move(h), lifetime);
}

Result<std::string> Driver::presign_put_object(const Context&, std::string_view bucket,
                                               std::string_view key, Duration lifetime,
                                               std::span<const PutOption> opts) {
  if (auto s = check_pair(bucket, key); !s) return fail(s.error());
  const PutOptions o = apply_options<PutOptions>(opts);
  // Type, digest and metadata are fixed at signing, so an upload through the URL can't choose
  // others.
  Fields h;
  if (!o.content_type.empty()) h.emplace_back("Content-Type", o.content_type);
  if (!o.content_md5.empty()) h.emplace_back("Content-MD5", o.content_md5);
  for (const auto& [k, v] : o.metadata) h.emplace_back("x-amz-meta-" + k, v);
  return presign("PUT", bucket, key, std::move(h), lifetime);
}

}  // namespace

// The option stores the pointer only; the clock has to outlive each driver built with it.
Option with_clock(platform::Clock* clock) {
  return [clock](Options& o) { o.clock = clock; };
}

// Only the host name is searched, so a port or a path in the endpoint has no influence. An
// endpoint that can't be parsed counts as path style, and target() then reports it when a call is
// made.
bool use_path_style(std::string_view endpoint) {
  auto u = platform::url::parse_url(endpoint);
  if (!u) return true;
  return lower(u->hostname()).find(kVirtualHostedDomain) == std::string::npos;
}

// Checks only that these settings are present; no connection is made, so a wrong key or an
// unreachable host shows at the first call.
Result<StoragePtr> new_driver(const Config& cfg, PathBuilderPtr pb, std::span<const Option> opts) {
  const Options o = apply_options<Options>(opts);
  if (cfg.endpoint.empty()) return fail(with_detail(ErrInvalidConfig, "Endpoint is required"));
  if (cfg.access_key.empty()) return fail(with_detail(ErrInvalidConfig, "AccessKey is required"));
  if (cfg.region.empty()) return fail(with_detail(ErrInvalidConfig, "Region is required"));
  return StoragePtr(std::make_shared<Driver>(cfg, std::move(pb), o));
}

}  // namespace malvoss::storage::driver::s3driver
