/*
 * Serves uploads and downloads at presigned addresses, plus tokenless reads of keys under
 * configured public prefixes. Both handlers take bucket and key from the path and check the
 * request before the store is touched; blocking store calls then run on the pool while the
 * coroutine waits. An upload is read straight from the request by the pool job, so the request
 * must outlive that job. A download passes the opened object to send_stream, which overlaps
 * reading and sending and closes the body once no read is running.
 */
#include "api/handler/storage.hpp"

#include <array>
#include <exception>
#include <memory>
#include <span>
#include <utility>

#include "api/response/response.hpp"
#include "infra/filestore/filestore.hpp"
#include "platform/async/chan.hpp"
#include "platform/text/text.hpp"
#include "storage/storage.hpp"

namespace malvoss::api::handler {

namespace filestore = infra::filestore;
using platform::Awaitable;
using platform::Context;

namespace {

// 1 MiB. A running download holds two buffers of this size, so raising it costs twice the increase
// per open transfer.
constexpr std::size_t kCopyChunk = 1 << 20;

// Tells which bytes may stand unescaped in the extended filename* parameter. Others, such as
// space, '/' and '%', must be percent-encoded there.
bool attr_char(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The request body as a store reader; its length is announced when the client gave one.
class BodyReader final : public storage::Reader {
 public:
  explicit BodyReader(httpd::Request& req) : req_(req), size_(req.content_length()) {}
  platform::Result<std::size_t> read(std::span<char> buf) override {
    // Blocks until the client sends data, so it belongs on a pool thread and not in the coroutine.
    return req_.read_some_sync(buf.data(), buf.size());
  }
  std::optional<std::int64_t> size() const override {
    if (!size_) return std::nullopt;
    return static_cast<std::int64_t>(*size_);
  }

 private:
  httpd::Request& req_;
  std::optional<std::uint64_t> size_;
};

void plain(httpd::Response& res, int status, std::string_view text) {
  res.headers().set("Content-Type", "text/plain; charset=utf-8");
  res.set_status(status);
  res.write(text);
}

// Names the three causes a caller can act on; other failures share the last text.
std::string_view presign_failure_text(const platform::Error& err) {
  if (err.is(filestore::ErrPresignExpired)) return "presigned url expired";
  if (err.is(filestore::ErrPresignOpMismatch)) return "operation mismatch";
  if (err.is(filestore::ErrPresignKeyMismatch)) return "key mismatch";
  return "invalid presigned token";
}

struct Target {
  std::string bucket;
  std::string key;
};

Target target_of(const httpd::Request& req) {
  Target t{std::string(platform::trim_space(req.path_value("bucket"))), std::string(req.path_value("key"))};
  // Removes a single leading slash, so "/a/b.txt" becomes "a/b.txt". The token is verified against
  // this exact key, so a change here would stop addresses already handed out from matching.
  if (t.key.starts_with('/')) t.key.erase(0, 1);
  return t;
}

// A tokenless read: only keys under a public prefix, and never through a ".." segment.
bool public_key(std::string_view key, const std::vector<std::string>& prefixes) {
  // Looks for ".." as a whole segment: "a/../b" is refused, while "a..b" is an ordinary name.
  if (key == ".." || key.starts_with("../") || key.ends_with("/..") || key.find("/../") != std::string_view::npos) {
    return false;
  }
  for (const auto& p : prefixes) {
    // Every string starts with the empty one, so an empty prefix left in the configuration would
    // make each key public if it were not skipped.
    if (!p.empty() && key.starts_with(p)) return true;
  }
  return false;
}

Awaitable<void> presigned_put(httpd::Request& req, httpd::Response& res, platform::BlockingPool& pool) {
  const std::string token(platform::trim_space(req.query_value("token")));
  const std::string expires(platform::trim_space(req.query_value("expires")));
  if (token.empty() || expires.empty()) {
    response::abort_error(res, 400, response::kCodeBadRequest, "missing token or expires query parameter");
    co_return;
  }
  auto t = std::make_shared<Target>(target_of(req));
  if (t->bucket.empty() || t->key.empty()) {
    response::abort_error(res, 400, response::kCodeBadRequest, "bucket and key are required");
    co_return;
  }
  // Checked before the body is read. The token is tied to the bucket, the key and the operation,
  // so one signed for "get" does not permit an upload.
  if (auto st = filestore::verify_presigned_token(filestore::sign_secret(), t->bucket, t->key, "put", token, expires);
      !st) {
    response::abort_error(res, 403, response::kCodeInternal, presign_failure_text(st.error()));
    co_return;
  }
  const Context ctx = req.context();
  auto content_type = std::make_shared<std::string>(req.header("Content-Type"));
  httpd::Request* rq = &req;
  // Waits for the store whatever happens to the request: the body reader borrows the request.
  Context bg = Context::background();
  // Target and content type are owned by the job through shared pointers, but the request is a
  // bare pointer. That is why the wait below must not end early.
  auto put = [ctx, t, content_type, rq]() {
    BodyReader body(*rq);
    return filestore::handle_presigned_put(ctx, t->bucket, t->key, body, *content_type);
  };
  auto r = co_await pool.run(bg, std::move(put));
  if (!r) {
    response::abort_internal(req, res, platform::wrap(r.error(), "upload failed"));
    co_return;
  }
  struct Uri {
    std::string uri;
    static constexpr auto json_record() { return platform::json::record("presignedPut", platform::json::field("uri", &Uri::uri)); }
  };
  response::success(res, Uri{r->info.path ? r->info.path->uri() : std::string()});
}

Awaitable<void> presigned_get(httpd::Request& req, httpd::Response& res, platform::BlockingPool& pool,
                              const std::vector<std::string>& public_prefixes) {
  auto t = std::make_shared<Target>(target_of(req));
  if (t->bucket.empty() || t->key.empty()) {
    plain(res, 400, "bucket and key are required");
    co_return;
  }
  const std::string token(platform::trim_space(req.query_value("token")));
  const std::string expires(platform::trim_space(req.query_value("expires")));
  // With neither parameter the read counts as public and the prefixes decide. With just one of
  // them the address is damaged and gets 400, even for a public key.
  if (token.empty() && expires.empty()) {
    if (!public_key(t->key, public_prefixes)) {
      plain(res, 403, "invalid presigned token");
      co_return;
    }
  } else if (token.empty() || expires.empty()) {
    plain(res, 400, "missing token or expires query parameter");
    co_return;
  } else if (auto st = filestore::verify_presigned_token(filestore::sign_secret(), t->bucket, t->key, "get", token,
                                                         expires);
             !st) {
    plain(res, 403, presign_failure_text(st.error()));
    co_return;
  }
  const Context ctx = req.context();
  auto open = [ctx, t]() { return filestore::handle_presigned_get(ctx, t->bucket, t->key); };
  auto obj = co_await pool.run(ctx, std::move(open));
  if (!obj) {
    plain(res, 404, "object not found");
    co_return;
  }
  // Headers and status must be set before send_stream, whose first flush sends them. A size of 0
  // sends no Content-Length. The file name offered is the whole key, slashes included.
  if (!obj->info.content_type.empty()) res.headers().set("Content-Type", obj->info.content_type);
  res.headers().set("Content-Disposition", attachment_disposition(t->key));
  if (obj->info.size > 0) res.headers().set("Content-Length", std::to_string(obj->info.size));
  res.set_status(200);
  // Shared ownership, because read jobs and the close job each hold the body.
  co_await send_stream(res, pool, std::shared_ptr<storage::ReadCloser>(std::move(obj->body)));
}

}  // namespace

// Builds a quoted name and, for non-ASCII input, a UTF-8 form beside it. Control characters are
// dropped, so a line break in a key cannot split the header. The loop variable is unsigned: as
// signed char, bytes from 0x80 up could be negative and be dropped as well.
std::string attachment_disposition(std::string_view filename) {
  std::string quoted;
  bool ascii = true;
  for (unsigned char c : filename) {
    if (c < 0x20 || c == 0x7f) continue;
    if (c >= 0x80) ascii = false;
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(static_cast<char>(c));
  }
  std::string out = "attachment; filename=\"" + quoted + "\"";
  if (!ascii) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "; filename*=UTF-8''";
    for (unsigned char c : filename) {
      if (c < 0x20 || c == 0x7f) continue;
      if (attr_char(c)) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back('%');
        // One hex digit per half byte: "é" is the bytes C3 A9 and becomes %C3%A9.
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  }
  return out;
}

Awaitable<void> send_stream(httpd::Response& res, platform::BlockingPool& pool,
                            std::shared_ptr<storage::ReadCloser> body) {
  // Two buffers: the pool reads the next chunk while this coroutine sends the last one. A read
  // job owns what it touches, and a read still running is waited for before the close, so the
  // body is never read and closed at once.
  auto bufs = std::make_shared<std::array<std::string, 2>>();
  for (auto& b : *bufs) b.resize(kCopyChunk);
  struct Read {
    platform::Result<std::size_t> n = std::size_t{0};
    std::exception_ptr thrown;  // rethrown here, as the caller's handler expects
  };
  // One slot is enough: a new read starts only after the last result was taken, so try_send finds
  // room and the pool thread does not block.
  const platform::Chan<Read> reads(1);
  const auto start_read = [&pool, &body, &bufs, &reads](std::size_t i) {
    pool.submit([body, bufs, reads, i] {
      Read r;
      try {
        r.n = body->read(std::span<char>((*bufs)[i].data(), (*bufs)[i].size()));
      } catch (...) {
        r.thrown = std::current_exception();
      }
      (void)reads.try_send(std::move(r));
    });
  };
  Context bg = Context::background();
  std::size_t cur = 0;
  start_read(cur);
  bool reading = true;
  for (;;) {
    // Waits on the background context, so a cancelled request cannot leave this loop while a job
    // is still reading.
    auto got = co_await platform::async_recv(reads, bg);
    reading = false;
    platform::Result<std::size_t> n = std::size_t{0};
    if (got) {
      if (got->thrown) std::rethrow_exception(got->thrown);
      n = std::move(got->n);
    } else {
      n = platform::fail(got.error());
    }
    if (!n) {
      res.add_error(platform::wrap(n.error(), "copy download"));
      // The 200 may already be with the client, so the response is cut instead of ending like a
      // complete file.
      res.cut();
      break;
    }
    if (*n == 0) break;
    // The buffers alternate: with cur 0, the read fills buffer 1 while buffer 0 is sent, then cur
    // becomes 1. The flush must finish before the flip, because the next round reads into the
    // buffer just sent.
    start_read(cur ^ 1);
    reading = true;
    const std::string_view piece((*bufs)[cur].data(), *n);
    auto st = co_await res.flush_pieces(std::span<const std::string_view>(&piece, 1));
    if (!st) {
      res.add_error(platform::wrap(st.error(), "copy download"));
      break;
    }
    cur ^= 1;
  }
  // A failed send leaves the loop with the next read still running; its result is taken here and
  // dropped, so that the close comes after it.
  if (reading) (void)co_await platform::async_recv(reads, bg);
  auto close = [body]() { return body->close(); };
  auto st = co_await pool.run(bg, std::move(close));
  (void)st;
}

void register_presigned_routes(httpd::Group& root, platform::BlockingPool& pool,
                               std::vector<std::string> public_prefixes) {
  auto prefixes = std::make_shared<const std::vector<std::string>>(std::move(public_prefixes));
  // The routes keep this bare pointer, so the pool must outlive them. The prefixes are shared
  // instead and live as long as the handler.
  platform::BlockingPool* p = &pool;
  root.put("/:bucket/*key", [p](httpd::Request& req, httpd::Response& res) -> Awaitable<void> {
    co_await presigned_put(req, res, *p);
  });
  root.get("/:bucket/*key", [p, prefixes](httpd::Request& req, httpd::Response& res) -> Awaitable<void> {
    bool failed = false;
    try {
      co_await presigned_get(req, res, *p, *prefixes);
    } catch (...) {
      failed = true;
    }
    if (failed) {
      // Once the head is out, the status cannot change and cutting is all that is left. Before
      // that, the object's headers are removed, or its length would be announced for the 14 bytes
      // of "internal error".
      if (res.head_sent()) {
        res.cut();
      } else {
        res.headers().del("Content-Disposition");
        res.headers().del("Content-Length");
        plain(res, 500, "internal error");
      }
    }
  });
}

}  // namespace malvoss::api::handler
