// The operations console, embedded from web/console/dist and served on "/": the catch-all of
// the control plane's router. Unknown "/api" paths get a JSON 404, never the page.
#pragma once

#include "platform/httpd/http_server.hpp"
#include "platform/httpd/static_files.hpp"

namespace malvoss::controlplane::webui {

// The handler over the embedded build.
platform::httpd::Handler handler();
// The handler over a tree holding the build's files at its root ("index.html", "_next/…");
// without "index.html" it serves the placeholder page.
platform::httpd::Handler handler_for(platform::EmbeddedFs dist);
// 404 {"code":"not_found","message":"not found"}.
void write_not_found(platform::httpd::Response& res);

}  // namespace malvoss::controlplane::webui
