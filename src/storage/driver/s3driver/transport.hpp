// The S3 driver's view of HTTP: one exchange at a time, the response body handed back as a
// stream the caller pulls and closes (object bodies are never held in memory whole).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "storage/driver/s3driver/sigv4.hpp"
#include "storage/storage.hpp"

namespace malvoss::storage::driver::s3driver {

struct HttpRequest {
  std::string method;
  std::string url;
  Fields headers;
  std::string body;               // a buffered body, or
  Reader* body_reader = nullptr;  // a streamed one of `content_length` bytes
  std::int64_t content_length = 0;
};

struct HttpResponse {
  int status = 0;
  Fields headers;
  std::unique_ptr<ReadCloser> body;  // always set; closing it early ends the exchange

  // The first value of the header, names compared without case; "" when absent.
  std::string header(std::string_view name) const;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Fails only when no response arrived; any status is a response.
  virtual Result<HttpResponse> round_trip(const Context& ctx, const HttpRequest& req) = 0;
};

// Over the platform HTTP client; shared connections, safe for concurrent use.
std::shared_ptr<Transport> default_transport();

}  // namespace malvoss::storage::driver::s3driver
