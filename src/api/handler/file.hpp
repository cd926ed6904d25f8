// The file routes: the multipart upload on the organisation-required group, and the download and
// preview routes that need no organisation (an anonymous caller reaches system uploads only).
#pragma once

#include <memory>

#include "platform/async/async.hpp"
#include "platform/httpd/router.hpp"
#include "service/file/file.hpp"

namespace malvoss::api::handler {

namespace httpd = platform::httpd;

class FileHandler {
 public:
  // Uploads, downloads and signing run on `pool`, which must outlive the routes.
  FileHandler(std::shared_ptr<const service::file::FileService> service, platform::BlockingPool& pool);
  // POST "/files/upload". The file part streams to the service, so the server's body limit must
  // stay above the file store's upload cap (the JSON routes keep their own).
  void register_routes(httpd::Group& org) const;
  // GET "/files/download" and "/files/preview".
  void register_anonymous_routes(httpd::Group& v1) const;

 private:
  std::shared_ptr<const service::file::FileService> service_;
  platform::BlockingPool* pool_;
};

}  // namespace malvoss::api::handler
