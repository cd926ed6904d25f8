// The local storage driver's signed-URL routes at the root of the server, PUT and GET on
// "/:bucket/*key", and the "Content-Disposition" value every download answer carries.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/async.hpp"
#include "platform/httpd/router.hpp"

namespace malvoss::storage {
class ReadCloser;
}

namespace malvoss::api::handler {

namespace httpd = platform::httpd;

// The keys a GET without `token` and `expires` may read (avatars, logos, template pictures).
inline const std::vector<std::string> kDefaultPublicPrefixes = {"avatar/"};

// `attachment; filename="…"` with `"` and `\` escaped and control characters dropped, so no
// name can break the header; a non-ASCII name is also given as filename*=UTF-8''….
std::string attachment_disposition(std::string_view filename);

// Sends the answer's head as it stands and copies `body` to the client as it is read (reads on
// `pool`, one chunk ahead of the sends), closing it in every case (an exception thrown by a read
// reaches the caller, the body closed by its destructor). A failure after the head is recorded on the response and
// cuts the connection, so the client sees a short body rather than a complete-looking one.
platform::Awaitable<void> send_stream(httpd::Response& res, platform::BlockingPool& pool,
                                      std::shared_ptr<storage::ReadCloser> body);

// Registers the two routes on `root` (a group without a prefix); call only when the file store's
// driver is local. Object reads and writes run on `pool`.
void register_presigned_routes(httpd::Group& root, platform::BlockingPool& pool,
                               std::vector<std::string> public_prefixes = kDefaultPublicPrefixes);

}  // namespace malvoss::api::handler
